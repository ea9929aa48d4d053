/*
 * Indexes forwarding records by MAC and resolves a port number to an interface name.
 * fdb_hash_build links nodes of the caller's array into chains, so that array must outlive the
 * look-ups, and the bucket heads must be null before the first build. The bridge name stored in a
 * node is what port_table_lookup needs beside the port number.
 */
#include "observe/bridge_fdb.h"

#include "core/client_table.h"

#include <cstring>

BridgeList bridge_list;
PortTable port_table;

static uint32_t le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

unsigned fdb_bucket_index(const uint8_t *mac)
{
	// The two words overlap in bytes 2 and 3, so all six bytes of the MAC take part.
	uint32_t x = le32(mac) * le32(mac + 2);
	return (x ^ (x >> 8) ^ (x >> 16) ^ (x >> 24)) & 0xffu;
}

void fdb_hash_build(const FdbEntry *records, FdbNode *nodes, size_t count, FdbNode **heads)
{
	int bridge = 0;
	size_t range_end = bridge_list.rows[0].count;  // records [.., range_end) belong to `bridge`
	for (size_t j = 0; j < count; j++) {
		FdbNode &n = nodes[j];
		const FdbEntry &r = records[j];
		memcpy(n.mac, r.mac_addr, 6);
		n.port_no = r.port_no;
		n.is_local = r.is_local;
		n.ageing_timer_value = r.ageing_timer_value;
		n.port_hi = r.port_hi;
		n.next = nullptr;
		// A loop, because bridges may have no records: with counts 3, 0, 2 record 3 moves from row
		// 0 straight to row 2.
		while (j >= range_end && bridge < BRIDGE_MAX - 1) {
			bridge++;
			range_end += bridge_list.rows[bridge].count;
		}
		memcpy(n.bridge, bridge_list.rows[bridge].name, IFNAME_FIELD);
		FdbNode **link = &heads[fdb_bucket_index(n.mac)];
		// Appending at the tail keeps record order, so fdb_find returns the first record of a
		// repeated MAC.
		while (*link)
			link = &(*link)->next;
		*link = &n;
	}
}

const FdbNode *fdb_find(const uint8_t *mac, FdbNode *const *heads)
{
	for (const FdbNode *n = heads[fdb_bucket_index(mac)]; n; n = n->next)
		if (mac_equal(n->mac, mac))
			return n;
	return nullptr;
}

int port_table_lookup(char out[IFNAME_FIELD], uint8_t port_no, const char *bridge)
{
	for (const PortRow &row : port_table.rows) {
		if (row.port_no == port_no && strncmp(row.bridge, bridge, IFNAME_FIELD) == 0) {
			memcpy(out, row.ifname, IFNAME_FIELD);
			out[IFNAME_FIELD - 1] = '\0';
			return 0;
		}
	}
	return -1;
}
