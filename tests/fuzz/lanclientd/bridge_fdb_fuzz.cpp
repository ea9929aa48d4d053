// Any bytes as the kernel's forwarding records and port list: every record must be
// found again by its MAC in the hash built from them, on its bridge, and the port
// look-up must only return a port of that bridge and number.
//
// Input: [bridge count][port count][port rows: bridge index, port number]
// [records of 16 bytes...]
#include "observe/bridge_fdb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const int bridges = 1 + data[0] % 4;
	const int ports = data[1] % (PORT_MAX + 1);
	size_t off = 2;
	bridge_list = BridgeList{};
	port_table = PortTable{};
	// Records are read per bridge in bridge_list order; row counts say how many.
	for (int b = 0; b < bridges; b++)
		snprintf(bridge_list.rows[b].name, IFNAME_FIELD, "br%d", b);
	for (int i = 0; i < ports && off + 2 <= size; i++, off += 2) {
		PortRow &r = port_table.rows[i];
		snprintf(r.bridge, IFNAME_FIELD, "br%d", data[off] % bridges);
		r.port_no = data[off + 1];
		snprintf(r.ifname, IFNAME_FIELD, "eth%d", i);
	}
	const size_t count = (size - off) / sizeof(FdbEntry);
	auto *records = static_cast<FdbEntry *>(malloc(count ? count * sizeof(FdbEntry) : 1));
	memcpy(records, data + off, count * sizeof(FdbEntry));
	for (size_t i = 0, b = 0; i < count; i++) {
		// spread the records over the bridges the way the reader counts them
		bridge_list.rows[b].count++;
		b = (b + 1 < size_t(bridges) && (records[i].pad0 & 1)) ? b + 1 : b;
	}
	auto *nodes = static_cast<FdbNode *>(calloc(count ? count : 1, sizeof(FdbNode)));
	FdbNode *heads[FDB_BUCKETS] = {};
	fdb_hash_build(records, nodes, count, heads);
	for (size_t i = 0; i < count; i++) {
		const FdbNode *n = fdb_find(records[i].mac_addr, heads);
		if (!n || memcmp(n->mac, records[i].mac_addr, 6) != 0 || fdb_bucket_index(n->mac) >= FDB_BUCKETS)
			abort();
		// the first record of this MAC, named by the bridge whose records hold it
		size_t first = 0;
		while (memcmp(records[first].mac_addr, records[i].mac_addr, 6) != 0)
			first++;
		size_t end = 0;
		int b = 0;
		while (b < bridges - 1 && first >= end + bridge_list.rows[b].count)
			end += bridge_list.rows[b++].count;
		if (n != &nodes[first] || strcmp(n->bridge, bridge_list.rows[b].name) != 0)
			abort();
		char ifname[IFNAME_FIELD];
		if (port_table_lookup(ifname, n->port_no, n->bridge) == 0) {
			bool listed = false;
			for (const PortRow &r : port_table.rows)
				listed |= r.port_no == n->port_no && strcmp(r.bridge, n->bridge) == 0 &&
					  strcmp(r.ifname, ifname) == 0;
			if (!listed)
				abort();
		}
	}
	free(nodes);
	free(records);
	return 0;
}
