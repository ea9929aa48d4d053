// What the kernel tells about bridges and the LAN bridge's own address, as the
// input describes it: a sysfs tree of interfaces in a private tmpfs (bridge
// directories, forwarding files, port directories and port numbers in every
// form) and the legacy requests behind it (bridge and port lists by index,
// forwarding records in chunks, failures and EAGAIN). bridge_fdb_read_all must
// return exactly the bridges, records and port rows the description gives by
// the reading rules; bridge_address_read exactly the name, address and MAC of
// the interface list's "br-lan" entry, as far as its requests succeed.
//
// Input: [interface count][bridge-list request][address requests: 2]
//        per interface: [name][flags][port number: 2][records][ports][requests]
//        [the records' bytes...]
#include "observe/arp_probe.h"
#include "observe/bridge_fdb.h"
#include "../scratch_dir.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Six is also the limit of Entry::ports: bits 0 to 5 pick entries, and bit 7 must stay free for
// the extra name.
constexpr int ENTRIES_MAX = 6;
constexpr size_t ENTRY_BYTES = 7;
const char *const kNames[] = {"br-lan", "br0", "br1", "eth0", "eth1", "lan1", "wl0", "wl1"};
// port_no texts the kernel does not write, with what the reader makes of them
const struct { const char *text; int value; } kOddPortNo[] = {
	{"", -1}, {"x\n", -1}, {"-5\n", -5}, {"0x1f0\n", 0x1f0}, {"  017", 15},
};

// One interface as seen through both sources. The brforward, brif and brport flags decide what
// exists in the tree; the failure and count fields steer the answers of fake_request. An entry
// need not be flagged as a bridge to be returned by the bridge-list request.
struct Entry {
	std::string name;
	bool bridge, brforward, brif, brport, port_no_file;
	int form;  // of port_no: decimal, hexadecimal, octal, one of kOddPortNo
	uint16_t port_no;
	int records;
	bool partial;          // a piece of a record after the last whole one
	uint8_t ports;         // which entries brif lists (bit per entry), bit 7: one more name
	bool fdb_fails, port_list_fails, always_again;
	int again;             // EAGAIN answers before each chunk
	int listed_ports;      // ports the port-list request reports
};

// Set by describe, then read by the tree builder, the fake requests and the expectations, so that
// all three follow one description. During a run only calls_left changes.
struct System {
	std::vector<Entry> entries;
	bool bridges_fail, bridges_unknown;
	int bridges_listed;  // indexes the bridge-list request returns
	uint8_t address[2];
	const uint8_t *pool;
	size_t pool_len;
	int calls_left;  // EAGAIN answers still due for the chunk being read
} sys_model;

// Builds record j of a bridge from its arguments and the pool alone. The forwarding file, the
// chunked request and expected() all call it, which lets the results be compared byte for byte.
// Bridge and j are part of the MAC, so no two records of a run's entries share one. The pool
// wraps: with 5 bytes, j = 4 takes bytes 4 and 0 for the MAC and byte 1 for is_local. An empty
// pool gives zeros.
FdbEntry record_of(int bridge, int j)
{
	FdbEntry r = {};
	const uint8_t *p = sys_model.pool;
	const size_t n = sys_model.pool_len;
	const uint8_t mac[6] = {0x02, static_cast<uint8_t>(bridge), static_cast<uint8_t>(j >> 8), static_cast<uint8_t>(j),
				n ? p[j % n] : uint8_t(0), n ? p[(j + 1) % n] : uint8_t(0)};
	memcpy(r.mac_addr, mac, 6);
	r.port_no = static_cast<uint8_t>(j);
	r.is_local = n ? p[(j + 2) % n] & 1 : 0;
	r.ageing_timer_value = static_cast<uint32_t>(j * 7);
	r.port_hi = static_cast<uint8_t>(j >> 8);
	return r;
}

int index_of(const char *name)
{
	for (size_t i = 0; i < sys_model.entries.size(); i++)
		if (sys_model.entries[i].name == name)
			return static_cast<int>(i);
	return -1;
}

// Interface indexes count from 1, so index i is entries[i - 1]. Index 0 and those past the last
// entry fail, which is how a listed but unknown bridge or port shows up.
char *fake_index_name(unsigned index, char *name)
{
	if (index < 1 || index > sys_model.entries.size()) {
		errno = ENXIO;
		return nullptr;
	}
	snprintf(name, IF_NAMESIZE, "%s", sys_model.entries[index - 1].name.c_str());
	return name;
}

// The port number the reader gets from an entry's brport directory.
int port_no_of(const std::string &name)
{
	const int i = index_of(name.c_str());
	if (i < 0 || !sys_model.entries[i].brport)
		return -1;
	const Entry &e = sys_model.entries[i];
	if (!e.port_no_file)
		return 0;
	// The number is returned before it is cut to a byte; add_port does that. So -1 ends up as 255,
	// and 0x1f0 as 0xf0.
	return e.form < 3 ? e.port_no : kOddPortNo[e.port_no % 5].value;
}

// The prefix carries the base: 8 is written as "8", "0x8" or "010", and all three must be read
// back as 8.
std::string port_no_text(const Entry &e)
{
	char t[16];
	if (e.form == 0)
		snprintf(t, sizeof t, "%u\n", e.port_no);
	else if (e.form == 1)
		snprintf(t, sizeof t, "0x%x\n", e.port_no);
	else if (e.form == 2)
		snprintf(t, sizeof t, "0%o\n", e.port_no);
	else
		return kOddPortNo[e.port_no % 5].text;
	return t;
}

// Stands in for ioctl: a failure sets errno and returns -1. Requests and argument layouts not
// handled here are refused, so a reader that needs a new one needs a branch here and a matching
// rule in expected().
int fake_request(int, unsigned long request, void *arg)
{
	if (request == SIOCGIFBR) {
		auto *args = static_cast<unsigned long *>(arg);
		if (args[0] != BRCTL_GET_BRIDGES || sys_model.bridges_fail) {
			errno = EOPNOTSUPP;
			return -1;
		}
		int *indices = reinterpret_cast<int *>(args[1]);
		const int n = std::min<int>(sys_model.bridges_listed, static_cast<int>(args[2]));
		const int count = static_cast<int>(sys_model.entries.size());
		// Indexes repeat once the entries run out: with 3 entries and 8 listed, they are 1, 2, 3,
		// 1, 2, 3, 1, 2. With no entries, index 1 is itself unknown.
		for (int k = 0; k < n; k++)
			indices[k] = count ? 1 + k % count : 1;
		if (sys_model.bridges_unknown && n > 0)
			indices[n / 2] = count + 1;
		return n;
	}
	if (request == SIOCDEVPRIVATE) {
		auto *ifr = static_cast<struct ifreq *>(arg);
		auto *args = reinterpret_cast<unsigned long *>(ifr->ifr_data);
		const int b = index_of(ifr->ifr_name);
		if (b < 0) {
			errno = ENODEV;
			return -1;
		}
		const Entry &e = sys_model.entries[b];
		if (args[0] == BRCTL_GET_FDB_ENTRIES) {
			if (e.fdb_fails) {
				errno = EINVAL;
				return -1;
			}
			// The first chunk of a run is answered at once, since calls_left starts at 0. After a
			// chunk it is set to that entry's again, so the answers due after a bridge's last
			// chunk fall on the next forwarding request, even one for another bridge.
			if (e.always_again || sys_model.calls_left-- > 0) {
				errno = EAGAIN;
				return -1;
			}
			sys_model.calls_left = e.again;
			auto *out = reinterpret_cast<FdbEntry *>(args[1]);
			const int offset = static_cast<int>(args[3]);
			int n = 0;
			// Past the last record n stays 0, which tells the reader that the bridge is finished.
			for (; n < static_cast<int>(args[2]) && offset + n < e.records; n++)
				out[n] = record_of(b, offset + n);
			return n;
		}
		if (args[0] == BRCTL_GET_PORT_LIST) {
			if (e.port_list_fails) {
				errno = EOPNOTSUPP;
				return -1;
			}
			int *ifindices = reinterpret_cast<int *>(args[1]);
			const int count = static_cast<int>(sys_model.entries.size());
			// The position is the port number and the value an interface index. With 300 ports, k
			// = 256 wraps back to slot b and overwrites what k = 0 wrote. One value in count + 1
			// is an index no entry has. The caller's array must hold 1024 ints; slots not hit here
			// are left as they were, and expected() takes them as zero.
			for (int k = 0; k < e.listed_ports; k++)
				ifindices[(k * 4 + b) % 1024] = 1 + k % (count + 1);
			return 0;
		}
		errno = EINVAL;
		return -1;
	}
	if (request == SIOCGIFCONF) {
		auto *conf = static_cast<struct ifconf *>(arg);
		const uint8_t a = sys_model.address[0];
		if (a == 0xff) {
			errno = EFAULT;
			return -1;
		}
		// a entries, "br-lan" at every position of the low three bits' pattern
		const int room = conf->ifc_len / static_cast<int>(sizeof(struct ifreq));
		const int n = std::min(room, static_cast<int>(a % 70));
		for (int i = 0; i < n; i++) {
			memset(&conf->ifc_req[i], 0, sizeof conf->ifc_req[i]);
			// For a = 12 there are 12 entries, and positions 0, 5 and 10 test bits 0, 2 and 1.
			// Only bit 2 is set, so "br-lan" stands at position 5 alone.
			if (((a >> (i % 3)) & 1) && i % 5 == 0)
				snprintf(conf->ifc_req[i].ifr_name, IFNAMSIZ, "br-lan");
			else
				snprintf(conf->ifc_req[i].ifr_name, IFNAMSIZ, "eth%d", i);
		}
		conf->ifc_len = n * static_cast<int>(sizeof(struct ifreq));
		return 0;
	}
	if (request == SIOCGIFFLAGS || request == SIOCGIFADDR || request == SIOCGIFHWADDR) {
		auto *ifr = static_cast<struct ifreq *>(arg);
		const uint8_t fails = sys_model.address[1];
		const int which = request == SIOCGIFFLAGS ? 0 : request == SIOCGIFADDR ? 1 : 2;
		if (strcmp(ifr->ifr_name, "br-lan") != 0 || ((fails >> which) & 1)) {
			errno = ENODEV;
			return -1;
		}
		if (request == SIOCGIFADDR) {
			auto *in = reinterpret_cast<struct sockaddr_in *>(&ifr->ifr_addr);
			in->sin_family = AF_INET;
			in->sin_addr.s_addr = htonl(0xC0A80000u | fails);
		} else if (request == SIOCGIFHWADDR) {
			const char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, static_cast<char>(fails)};
			memcpy(ifr->ifr_hwaddr.sa_data, mac, 6);
		}
		return 0;
	}
	errno = EINVAL;
	return -1;
}

// Fills sys_model afresh, or returns false when the four header bytes are not there. Entries cut
// off by the end of the input are dropped, and bytes left over become the pool.
bool describe(const uint8_t *data, size_t size)
{
	if (size < 4)
		return false;
	System &s = sys_model;
	s = System{};
	const int count = data[0] % (ENTRIES_MAX + 1);
	s.bridges_fail = data[1] & 0x80;
	s.bridges_unknown = data[1] & 0x40;
	s.bridges_listed = (data[1] & 0x3f) * 2;
	s.address[0] = data[2];
	s.address[1] = data[3];
	size_t off = 4;
	for (int i = 0; i < count && off + ENTRY_BYTES <= size; i++, off += ENTRY_BYTES) {
		const uint8_t *d = data + off;
		Entry e;
		// A repeated name is skipped, though its bytes are used up: the tree can hold one
		// directory per name, and index_of finds one entry per name.
		e.name = kNames[d[0] % 8];
		if (index_of(e.name.c_str()) >= 0)
			continue;
		e.bridge = d[1] & 1;
		e.brforward = d[1] & 2;
		e.brif = d[1] & 4;
		e.brport = d[1] & 8;
		e.port_no_file = d[1] & 16;
		e.form = (d[1] >> 5) & 3;
		e.partial = d[1] & 0x80;
		e.port_no = static_cast<uint16_t>(d[2] | d[3] << 8);
		e.records = d[4] % 140;  // up to three chunks
		e.ports = d[5];
		e.fdb_fails = d[6] & 1;
		e.port_list_fails = d[6] & 2;
		// Three set bits mean EAGAIN without end; otherwise the lower two give 0 to 3 answers. For
		// d[6] = 0x58, again is 2 and listed_ports is 2.
		e.always_again = (d[6] & 0x1c) == 0x1c;
		e.again = (d[6] >> 2) & 3;
		e.listed_ports = d[6] >> 5 == 7 ? 300 : d[6] >> 5;
		s.entries.push_back(e);
	}
	// The pool points into the fuzzer's input, so record_of may be used only while that input is
	// alive.
	s.pool = data + off;
	s.pool_len = size - off;
	return true;
}

void put(const std::string &path, const std::string &text)
{
	if (!scratch_write(path, text.data(), text.size()))
		abort();
}

void make_dir(const std::string &path)
{
	if (mkdir((scratch_dir() + "/" + path).c_str(), 0700) != 0)
		abort();
}

int remove_one(const char *p, const struct stat *, int, struct FTW *)
{
	return remove(p);
}

// The sysfs tree of the description, in net/ of the scratch directory.
void build_tree()
{
	const std::string root = scratch_dir() + "/net";
	// Depth first, so that directories are empty when removed. The result is not checked because
	// the first run has no tree; should something remain, make_dir aborts on the existing
	// directory.
	nftw(root.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
	make_dir("net");
	// expected() knows nothing of this name, so the reader has to pass over it.
	put("net/.hidden", "");
	for (size_t b = 0; b < sys_model.entries.size(); b++) {
		const Entry &e = sys_model.entries[b];
		const std::string dir = "net/" + e.name;
		make_dir(dir);
		if (e.bridge)
			make_dir(dir + "/bridge");
		if (e.brforward) {
			std::string bytes;
			for (int j = 0; j < e.records; j++) {
				const FdbEntry r = record_of(static_cast<int>(b), j);
				bytes.append(reinterpret_cast<const char *>(&r), sizeof r);
			}
			// Three bytes are less than a record, and expected() counts whole records only.
			if (e.partial)
				bytes.append("\x02\x03\x04", 3);
			put(dir + "/brforward", bytes);
		}
		if (e.brif) {
			make_dir(dir + "/brif");
			for (size_t p = 0; p < sys_model.entries.size(); p++)
				if ((e.ports >> p) & 1)
					put(dir + "/brif/" + sys_model.entries[p].name, "");
			// A port without an interface directory: it is still expected as a row, with -1 cut to
			// port number 255.
			if (e.ports & 0x80)
				put(dir + "/brif/ghost", "");
		}
		if (e.brport) {
			make_dir(dir + "/brport");
			if (e.port_no_file)
				put(dir + "/brport/port_no", port_no_text(e));
		}
	}
}

struct Expected {
	int result;
	std::vector<std::string> bridges;
	std::vector<uint32_t> counts;
	std::vector<FdbEntry> records;
	std::vector<PortRow> ports;
};

void add_port(Expected &x, const std::string &bridge, int port_no, const std::string &ifname)
{
	PortRow r = {};
	snprintf(r.bridge, IFNAME_FIELD, "%s", bridge.c_str());
	r.port_no = static_cast<uint8_t>(port_no & 0xff);
	snprintf(r.ifname, IFNAME_FIELD, "%s", ifname.c_str());
	x.ports.push_back(r);
}

// The reading rules applied to the description.
Expected expected()
{
	// Works from the description alone, without looking at the tree or calling the fakes. A rule
	// changed in the reader has to be changed here too.
	Expected x{0, {}, {}, {}, {}};
	std::vector<std::string> names;
	for (const Entry &e : sys_model.entries)
		names.push_back(e.name);
	std::sort(names.begin(), names.end());
	// Bridges found in the tree come in name order, whatever the order of the input.
	for (const std::string &n : names)
		if (sys_model.entries[index_of(n.c_str())].bridge && x.bridges.size() < BRIDGE_MAX)
			x.bridges.push_back(n);
	// The bridge-list request counts only when the tree shows no bridge. An index without a name
	// fails the whole read, while an empty list is a success with 0 records.
	if (x.bridges.empty()) {
		if (sys_model.bridges_fail) {
			x.result = -1;
			return x;
		}
		const int count = static_cast<int>(sys_model.entries.size());
		const int n = sys_model.bridges_listed;
		if (sys_model.bridges_unknown && n > 0) {
			x.result = -1;
			return x;
		}
		// Here the order is that of the indexes, and a bridge listed twice is read twice, records
		// and ports included.
		for (int k = 0; k < n && x.bridges.size() < BRIDGE_MAX; k++) {
			if (!count) {
				x.result = -1;
				return x;
			}
			x.bridges.push_back(sys_model.entries[k % count].name);
		}
	}
	for (const std::string &name : x.bridges) {
		const int b = index_of(name.c_str());
		const Entry &e = sys_model.entries[b];
		// An existing forwarding file wins over the request, even an empty one. An unreadable
		// bridge keeps its row with a count of 0 and gets no port rows.
		const bool readable = e.brforward || (!e.fdb_fails && !e.always_again);
		x.counts.push_back(readable ? static_cast<uint32_t>(e.records) : 0);
		if (!readable)
			continue;
		for (int j = 0; j < e.records; j++)
			x.records.push_back(record_of(b, j));
		// The brif directory settles the ports even when it is empty; the port-list request is
		// used only without it. PORT_MAX limits the rows of all bridges together.
		if (e.brif) {
			std::vector<std::string> ports;
			for (size_t p = 0; p < sys_model.entries.size(); p++)
				if ((e.ports >> p) & 1)
					ports.push_back(sys_model.entries[p].name);
			if (e.ports & 0x80)
				ports.push_back("ghost");
			std::sort(ports.begin(), ports.end());
			for (const std::string &p : ports) {
				if (x.ports.size() >= PORT_MAX)
					break;
				add_port(x, name, port_no_of(p), p);
			}
		} else if (!e.port_list_fails) {
			// by position in the index array: the port number
			std::vector<std::pair<int, int>> slots;  // position, index
			const int count = static_cast<int>(sys_model.entries.size());
			std::vector<int> array(1024, 0);
			for (int k = 0; k < e.listed_ports; k++)
				array[(k * 4 + b) % 1024] = 1 + k % (count + 1);
			// Port numbers are cut to a byte by add_port, so position 256 becomes port 0. Zero
			// slots and the index past the last entry give no row.
			for (int i = 0; i < 1024 && x.ports.size() < PORT_MAX; i++)
				if (array[i] && array[i] <= count)
					add_port(x, name, i, sys_model.entries[array[i] - 1].name);
		}
	}
	x.result = static_cast<int>(x.records.size());
	return x;
}

// Compares one full read with expected(). The array starts with room for a single chunk, so the
// reader has to grow it when more records come.
void check_bridges()
{
	const Expected x = expected();
	HeapArray<FdbEntry> records;
	if (!records.allocate(FDB_CHUNK))
		abort();
	const NetSystem fake = {nullptr, fake_request, fake_index_name};
	const std::string root = scratch_dir() + "/net";
	NetSystem sys = fake;
	sys.sys_net = root.c_str();
	bridge_list.rows[0].count = 77;  // left from an earlier read
	const int n = bridge_fdb_read_all(records, sys);
	if (n != x.result)
		abort();
	// After a failed read the contents of the tables are left unchecked.
	if (n < 0)
		return;
	// Rows past the last bridge must be blank, which also shows that the stale count and rows of
	// earlier inputs were cleared.
	for (int b = 0; b < BRIDGE_MAX; b++) {
		const BridgeRow &row = bridge_list.rows[b];
		const bool listed = static_cast<size_t>(b) < x.bridges.size();
		if (strcmp(row.name, listed ? x.bridges[b].c_str() : "") != 0 || row.count != (listed ? x.counts[b] : 0))
			abort();
	}
	if (records.capacity() < static_cast<size_t>(n) ||
	    (n && memcmp(records.data(), x.records.data(), n * sizeof(FdbEntry)) != 0))
		abort();
	for (int i = 0; i < PORT_MAX; i++) {
		PortRow want = {};
		if (static_cast<size_t>(i) < x.ports.size())
			want = x.ports[i];
		const PortRow &got = port_table.rows[i];
		if (strcmp(got.bridge, want.bridge) != 0 || got.port_no != want.port_no || strcmp(got.ifname, want.ifname) != 0)
			abort();
	}
}

// Starts from recognisable old values, so that a field the reader should have left alone shows up
// when overwritten. The sysfs path does not exist: the result has to come from the requests.
void check_address()
{
	const BridgeAddress before = {"old", "1.2.3.4", {9, 9, 9, 9, 9, 9}};
	BridgeAddress want = before;
	const uint8_t a = sys_model.address[0], fails = sys_model.address[1];
	bool listed = false;
	if (a != 0xff)
		for (int i = 0; i < std::min(64, a % 70); i++)
			listed |= ((a >> (i % 3)) & 1) && i % 5 == 0;
	if (listed) {
		snprintf(want.ifname, sizeof want.ifname, "br-lan");
		// The steps build on each other. The name is taken once "br-lan" is listed; the address
		// needs flags and address to succeed; the MAC is replaced only after that. With fails = 1
		// the name is new, while address and MAC stay old.
		if (!(fails & 3)) {
			memset(want.ip, 0, sizeof want.ip);
			snprintf(want.ip, sizeof want.ip, "192.168.%u.%u", 0u, unsigned(fails));
			if (!(fails & 4)) {
				const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, fails};
				memcpy(want.mac, mac, 6);
			}
		}
	}
	bridge_address = before;
	const NetSystem fake = {"/nonexistent", fake_request, fake_index_name};
	bridge_address_read(fake);
	// Whole fields are compared, including the bytes after a text's end, hence the clearing of
	// want.ip above.
	if (memcmp(&bridge_address, &want, sizeof want) != 0)
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	scratch_dir();
	// The readers' diagnostics would drown the fuzzer's own output.
	int null = open("/dev/null", O_WRONLY);
	// Only stdout is silenced; libFuzzer reports on stderr.
	if (null >= 0)
		dup2(null, STDOUT_FILENO);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!describe(data, size))
		return 0;
	// The tree must stand before check_bridges, which reads it; check_address needs only
	// sys_model.
	build_tree();
	check_bridges();
	check_address();
	return 0;
}
