// Any bytes as a stored neighbour dump, with the LAN prefix and the stations of
// the wireless interfaces around it. The walker, the datagram scan and the
// check that a datagram answers our request must agree with the dump rules
// spelt out here, never reading outside the dump (an exact-size copy). The
// merge must then turn the dump into exactly the entries, probe candidates and
// slot changes those rules give, and mac_has_single_ip must count as they say;
// the association lists reach it through fake library backends that hand out
// MACs of the dump, fail, or report nothing.
//
// Input: [prefix][flags][seq: 4][port: 4][associated][backend modes][filler]
// [dump...]. flags bit 0: check the reply against the first message's own
// sequence number and port; bits 1-2: one to four wireless interfaces.
// associated: bit j % 8 puts the MAC of the j-th record that has one on an
// interface's list (round robin). backend modes: two bits per interface (ok,
// failure, empty, a partial entry after the last). filler: twice as many MACs
// of no record ahead of each interface's list, to pass the bounds of the
// library's buffer and of the list.
#include "core/refresh_cycle.h"
#include "observe/arp_probe.h"
#include "observe/assoc_list.h"
#include "observe/neigh_walk.h"

#include <arpa/inet.h>

extern "C" {
#include <iwinfo.h>
}

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t HEADER = 13;
constexpr int IFACES_MAX = 4;
constexpr uint32_t LAN_ADDRESS = 0xC0A80101;  // 192.168.1.1
constexpr uint16_t STATE_NOARP = 0x40, STATE_FAILED = 0x20;

uint32_t u32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

uint16_t u16(const uint8_t *p)
{
	uint16_t v;
	memcpy(&v, p, 2);
	return v;
}

struct Message {
	size_t off;
	uint32_t len;
	uint16_t type;
	uint32_t seq, port;
};

struct Walk {
	std::vector<Message> messages;
	bool whole;  // the walk reached the end, no malformed message or remnant
};

// Messages: while 16 bytes remain, a length of at least 16 within what remains;
// steps rounded up to 4.
Walk walk(const uint8_t *b, size_t len)
{
	Walk w{{}, true};
	size_t off = 0;
	while (off < len) {
		const size_t left = len - off;
		const uint32_t l = left >= 16 ? u32(b + off) : 0;
		if (left < 16 || l < 16 || l > left) {
			w.whole = false;
			break;
		}
		w.messages.push_back({off, l, u16(b + off + 4), u32(b + off + 8), u32(b + off + 12)});
		const size_t step = (l + 3u) & ~3u;
		if (step >= left)
			break;
		off += step;
	}
	return w;
}

struct Record {
	int32_t ifindex;
	uint16_t state;
	bool has_dst, has_lladdr;
	uint32_t dst;
	uint8_t lladdr[6];
};

// IPv4 records: family 2 in a message of a whole neighbour header (28 bytes);
// attributes from there while 4 bytes remain, each of at least 4 bytes within
// them, rounded up to 4. The last address of each kind counts.
std::vector<Record> records(const uint8_t *b, const Walk &w)
{
	std::vector<Record> out;
	for (const Message &m : w.messages) {
		if (m.len < 28 || b[m.off + 16] != 2)
			continue;
		Record r{};
		memcpy(&r.ifindex, b + m.off + 20, 4);
		r.state = u16(b + m.off + 24);
		const uint8_t *a = b + m.off + 28;
		long rem = static_cast<long>(m.len) - 28;
		while (rem >= 4) {
			const uint16_t alen = u16(a), atype = u16(a + 2);
			if (alen < 4 || alen > rem)
				break;
			if (atype == 1 && alen - 4 >= 4) {
				r.has_dst = true;
				memcpy(&r.dst, a + 4, 4);
			} else if (atype == 2 && alen - 4 >= 6) {
				r.has_lladdr = true;
				memcpy(r.lladdr, a + 4, 6);
			}
			const long step = (alen + 3) & ~3;
			rem -= step;
			a += step;
		}
		out.push_back(r);
	}
	return out;
}

bool in_lan(uint32_t dst, int prefix)
{
	const int shift = 32 - prefix;
	const uint32_t a = ntohl(dst);
	if (shift >= 32)
		return true;
	if (shift <= 0)
		return a == LAN_ADDRESS;
	return (a >> shift) == (LAN_ADDRESS >> shift);
}

// The fake backends: one list of MACs per interface, and how each answers.
struct Backend {
	std::vector<std::array<uint8_t, 6>> macs[IFACES_MAX];
	int mode[IFACES_MAX];  // 0 ok, 1 failure, 2 nothing, 3 a partial entry after the last
	int count;
} backend;

int iface_index(const char *ifname)
{
	return ifname[0] == 'w' && ifname[1] == 'l' && ifname[2] >= '0' && ifname[2] < '0' + IFACES_MAX ? ifname[2] - '0'
													  : -1;
}

int fake_assoclist(const char *ifname, char *buf, int *len)
{
	const int i = iface_index(ifname);
	if (i < 0 || backend.mode[i] == 1)
		return -1;
	const size_t step = sizeof(struct iwinfo_assoclist_entry);
	size_t n = 0;
	for (const auto &mac : backend.macs[i]) {
		if ((n + 1) * step > IWINFO_BUFSIZE)
			break;
		struct iwinfo_assoclist_entry e = {};
		memcpy(e.mac, mac.data(), 6);
		memcpy(buf + n * step, &e, step);
		n++;
	}
	*len = backend.mode[i] == 2 ? 0 : static_cast<int>(n * step) + (backend.mode[i] == 3 ? 20 : 0);
	return 0;
}

const struct iwinfo_ops fake_ops = {"fake", nullptr, fake_assoclist, nullptr};

const struct iwinfo_ops *fake_backend(const char *ifname)
{
	// one more name than the interfaces with lists: an interface without a backend
	return iface_index(ifname) >= 0 ? &fake_ops : nullptr;
}

// What the association list must hold: the lists that answered, in interface
// order, up to the bound.
std::vector<std::array<uint8_t, 6>> expected_assoc()
{
	std::vector<std::array<uint8_t, 6>> out;
	const size_t fit = IWINFO_BUFSIZE / sizeof(struct iwinfo_assoclist_entry);
	for (int i = 0; i < backend.count; i++) {
		if (backend.mode[i] == 1 || backend.mode[i] == 2)
			continue;
		for (size_t k = 0; k < backend.macs[i].size() && k < fit; k++)
			if (out.size() < ASSOC_LIST_MAX)
				out.push_back(backend.macs[i][k]);
	}
	return out;
}

struct Pair {
	uint32_t ip;
	uint8_t mac[6];
};

std::string text_of(uint32_t ip)
{
	const auto *o = reinterpret_cast<const uint8_t *>(&ip);
	char t[16];
	snprintf(t, sizeof t, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
	return t;
}

void check_walks(const uint8_t *buf, size_t size, const Walk &w, const uint8_t *data)
{
	DatagramScan want = w.whole ? DatagramScan::More : DatagramScan::Remnant;
	for (const Message &m : w.messages) {
		if (m.type == NETLINK_MSG_DONE || m.type == NETLINK_MSG_ERROR) {
			want = m.type == NETLINK_MSG_DONE ? DatagramScan::Done : DatagramScan::Error;
			break;
		}
	}
	if (netlink_datagram_scan(buf, size) != want)
		abort();

	uint32_t seq = u32(data + 2), port = u32(data + 6);
	if ((data[1] & 1) && !w.messages.empty())
		seq = w.messages[0].seq, port = w.messages[0].port;
	bool answers = true;
	for (const Message &m : w.messages)
		answers &= m.seq == seq && m.port == port;
	if (netlink_datagram_answers(buf, size, seq, port) != answers)
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < HEADER)
		return 0;
	const int prefix = data[0] % 33;
	const uint8_t *dump = data + HEADER;
	const size_t len = size - HEADER;
	// An exact-size copy, so that any read past the end is caught.
	uint8_t *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
	memcpy(buf, dump, len);

	const Walk w = walk(buf, len);
	check_walks(buf, len, w, data);
	const std::vector<Record> want = records(buf, w);
	size_t seen = 0;
	neigh_for_each_ipv4(buf, len, [&](const NeighRecord &r) {
		const Record *m = seen < want.size() ? &want[seen] : nullptr;
		seen++;
		if (!m || r.family != NEIGH_FAMILY_IPV4 || r.ifindex != m->ifindex || r.state != m->state ||
		    r.has_dst != m->has_dst || r.has_lladdr != m->has_lladdr || (m->has_dst && r.dst != m->dst) ||
		    (m->has_lladdr && memcmp(r.lladdr, m->lladdr, 6) != 0))
			abort();
	});
	if (seen != want.size())
		abort();

	// The interfaces and their lists.
	backend = Backend{};
	backend.count = 1 + (data[1] >> 1) % IFACES_MAX;
	wireless_ifnames = WirelessIfnameList{};
	for (int i = 0; i < backend.count; i++) {
		snprintf(wireless_ifnames.names[i], WIRELESS_IFNAME_SIZE, "wl%d", i);
		backend.mode[i] = (data[11] >> (2 * i)) & 3;
	}
	snprintf(wireless_ifnames.names[backend.count], WIRELESS_IFNAME_SIZE, "eth0");
	wireless_ifnames.count = backend.count + 1;
	for (int i = 0; i < backend.count; i++)
		for (int k = 0; k < 2 * data[12]; k++)
			backend.macs[i].push_back({0x02, 0xff, static_cast<uint8_t>(i), 0, static_cast<uint8_t>(k >> 8),
						   static_cast<uint8_t>(k)});
	size_t with_mac = 0;
	for (const Record &r : want) {
		if (!r.has_lladdr)
			continue;
		if ((data[10] >> (with_mac % 8)) & 1) {
			std::array<uint8_t, 6> mac;
			memcpy(mac.data(), r.lladdr, 6);
			backend.macs[with_mac % backend.count].push_back(mac);
		}
		with_mac++;
	}

	// The table, the slots (every one filled) and the probe list before the merge.
	ClientTable table = {};
	ArpSlotTable slots;
	for (int i = 0; i < ARP_SLOT_COUNT; i++)
		slots.slots[i] = ArpSlot{{2, 0, 0, 0, 0, static_cast<uint8_t>(i)}, htonl(0x0A000000u | unsigned(i)), 1};
	ArpSlotTable want_slots = slots;
	for (ArpSlot &s : want_slots.slots)
		s.active = 0;
	probe_list_clear();
	CycleWork work = {};
	work.table = &table;
	work.slots = &slots;
	snprintf(work.lan_ipaddr, sizeof work.lan_ipaddr, "192.168.1.1");
	work.lan_prefix_len = prefix;

	merge_neighbours(buf, len, work, fake_backend);

	const auto assoc = expected_assoc();
	if (assoc_list.count != static_cast<int>(assoc.size()))
		abort();
	for (size_t i = 0; i < assoc.size(); i++)
		if (memcmp(assoc_list.macs[i], assoc[i].data(), 6) != 0)
			abort();
	auto associated = [&](const uint8_t *mac) {
		for (const auto &a : assoc)
			if (memcmp(a.data(), mac, 6) == 0)
				return true;
		return false;
	};
	auto single = [&](const uint8_t *mac) {
		int n = 0;
		for (const Record &r : want)
			n += r.state != STATE_NOARP && r.state != STATE_FAILED && r.has_dst && r.has_lladdr &&
			     in_lan(r.dst, prefix) && memcmp(r.lladdr, mac, 6) == 0;
		return n <= 1;
	};
	std::vector<Pair> entries, probes;
	for (const Record &r : want) {
		if (r.state == STATE_NOARP)
			continue;
		if (r.has_dst && r.has_lladdr) {
			if (mac_has_single_ip(r.lladdr, buf, len, work) != single(r.lladdr))
				abort();
			if (!in_lan(r.dst, prefix))
				continue;
			Pair p{r.dst, {}};
			memcpy(p.mac, r.lladdr, 6);
			if (associated(r.lladdr) && single(r.lladdr)) {
				entries.push_back(p);
				if (r.dst != 0) {
					ArpSlot &slot = want_slots.slots[ntohl(r.dst) & 0xff];
					memcpy(slot.mac, r.lladdr, 6);
					slot.ip = r.dst;
					slot.active = 1;
				}
			} else {
				probes.push_back(p);
			}
		} else if (r.has_dst && (r.state & STATE_FAILED) && r.dst != 0) {
			want_slots.slots[ntohl(r.dst) & 0xff] = ArpSlot{};
		}
	}

	size_t i = 0;
	for (const ClientEntry *e = table.head; e; e = e->next, i++)
		if (i >= entries.size() || e->ip != entries[i].ip || memcmp(e->mac, entries[i].mac, 6) != 0)
			abort();
	if (i != entries.size())
		abort();
	for (int s = 0; s < ARP_SLOT_COUNT; s++) {
		const ArpSlot &a = slots.slots[s], &b = want_slots.slots[s];
		if (a.ip != b.ip || a.active != b.active || memcmp(a.mac, b.mac, 6) != 0)
			abort();
	}
	// The first candidate heads the list, each later one goes right behind it.
	i = 0;
	for (const ProbeCandidate *c = probe_list.head; c; c = c->next, i++) {
		const size_t k = i == 0 ? 0 : probes.size() - i;
		if (i >= probes.size() || text_of(probes[k].ip) != c->ip || memcmp(c->mac, probes[k].mac, 6) != 0)
			abort();
	}
	if (i != probes.size())
		abort();

	probe_list_clear();
	client_table_clear(table);
	free(buf);
	return 0;
}
