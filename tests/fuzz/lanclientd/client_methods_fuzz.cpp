// Arbitrary blobmsg arguments for every method of client_mgmt, called as the bus
// would call them but with a fake request and no bus. Each input starts from the
// same state: a table of three stations, a history of four devices (two online)
// loaded from its file in a private tmpfs, two ARP slots, the default interval
// and no status timer armed. "lan_update" reads a network package and "get_ARP" a
// neighbour dump of the harness's, never the machine's, and the configuration
// save is counted instead of run.
//
// Every reply must be a well-formed message. What is checked besides: "get" and
// "clients" answer from the table; "get_ARP" lists exactly the dump's usable
// pairs; "lan_update" takes the package's address; "update" either acts as
// its arguments say or refuses them and changes nothing; the history lists
// hold the devices of their kind; an edit answers code 1 exactly for a bad MAC
// text, device type or nickname, code 2 for a device not listed, and otherwise
// changes that device, saves the configuration once if it changed anything and
// leaves the file holding exactly the listed devices.
//
// Input: [selector][blobmsg attributes of the argument table...]. selector % 12
// picks the method; the next bit, a neighbour dump that cannot be read.
#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/main_loop.h"
#include "history_list_mgmt/history_file.h"
#include "history_list_mgmt/history_list.h"
#include "history_list_mgmt/history_store.h"
#include "history_list_mgmt/saveconfig.h"
#include "report_neigh.h"
#include "ubus_history_methods.h"
#include "ubus_server.h"
#include "../scratch_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <uci.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct ubus_method methods[] = {
	UBUS_METHOD("update", client_mgmt_update, update_policy),
	UBUS_METHOD_NOARG("get_ARP", client_mgmt_get_arp),
	UBUS_METHOD_NOARG("lan_update", client_mgmt_lan_update),
	UBUS_METHOD("get", client_mgmt_get, get_policy),
	UBUS_METHOD("get_hist_list", client_mgmt_get_hist_list, get_hist_list_policy),
	UBUS_METHOD("get_hist_dev_list_info", client_mgmt_get_hist_dev_list_info, get_hist_dev_list_info_policy),
	UBUS_METHOD("set_dev_type", client_mgmt_set_dev_type, set_dev_type_policy),
	UBUS_METHOD("set_dev_nickname", client_mgmt_set_dev_nickname, set_dev_nickname_policy),
	UBUS_METHOD("delete_offline_device", client_mgmt_delete_offline_device, device_mac_policy),
	UBUS_METHOD("remove_client_by_mac", client_mgmt_remove_client_by_mac, device_mac_policy),
	UBUS_METHOD_NOARG("clients", client_mgmt_clients),
	UBUS_METHOD("history", client_mgmt_history, history_policy),
};
constexpr int METHODS = sizeof methods / sizeof methods[0];
struct ubus_object object = {};

// ---------------------------------------------------------------- fixtures

struct Station {
	const char *ip;
	uint8_t guest;
	int code;  // what "get" answers for it
};
const Station stations[] = {
	{"192.168.1.10", GUEST_NO, 0}, {"192.168.1.11", GUEST_YES, 1}, {"192.168.1.12", GUEST_UNCLASSIFIED, 2},
};

const char kNetwork[] = "config interface 'lan'\n\toption ipaddr '10.1.2.3'\n\toption netmask '255.255.240.0'\n";

// Four devices; the first two are made online after loading.
struct Device {
	uint8_t mac[6];
	const char *hostname, *type, *nickname;
};
const Device devices[] = {
	{{0x02, 0, 0, 0, 0, 0x0a}, "laptop", "laptop", "work"},
	{{0x02, 0, 0, 0, 0, 0x0b}, "phone", "phone", nullptr},
	{{0x02, 0, 0, 0, 0, 0x0c}, "printer", "printer", "office"},
	{{0xaa, 0xbb, 0xcc, 0, 0, 0x0d}, "tv", "entertainment", nullptr},
};
constexpr int ONLINE = 2;
std::string history_text;

// The dump "get_ARP" reads: usable pairs, and records it must leave out.
std::vector<uint8_t> dump;
struct Pair {
	const char *ip, *mac;
};
const Pair arp_pairs[] = {{"192.168.1.20", "AA-BB-CC-DD-EE-01"}, {"10.0.0.5", "AA-BB-CC-DD-EE-04"}};
bool dump_fails;

void add_neighbour(const char *ip, const uint8_t *mac, uint16_t state)
{
	std::vector<uint8_t> m(28, 0);
	m[4] = 28;  // RTM_NEWNEIGH
	m[16] = 2;
	memcpy(&m[24], &state, 2);
	auto attr = [&](uint16_t type, const void *p, uint16_t n) {
		const uint16_t len = static_cast<uint16_t>(4 + n);
		size_t at = m.size();
		m.resize(at + ((len + 3u) & ~3u), 0);
		memcpy(&m[at], &len, 2);
		memcpy(&m[at + 2], &type, 2);
		memcpy(&m[at + 4], p, n);
	};
	uint32_t a = inet_addr(ip);
	attr(1, &a, 4);
	if (mac)
		attr(2, mac, 6);
	const uint32_t len = static_cast<uint32_t>(m.size());
	memcpy(&m[0], &len, 4);
	dump.insert(dump.end(), m.begin(), m.end());
}

void build_dump()
{
	const uint8_t m1[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}, m2[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02},
		      m4[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x04};
	add_neighbour("192.168.1.20", m1, 0x02);
	add_neighbour("192.168.1.21", m2, 0x40);  // no-ARP: left out
	add_neighbour("192.168.1.22", nullptr, 0x20);  // no MAC: left out
	add_neighbour("10.0.0.5", m4, 0x04);
	const uint8_t done[20] = {20, 0, 0, 0, 3, 0};
	dump.insert(dump.end(), done, done + sizeof done);
}

int fixture_dump(HeapArray<uint8_t> &buf)
{
	if (dump_fails || !buf.allocate(dump.size()))
		return -1;
	memcpy(buf.data(), dump.data(), dump.size());
	return static_cast<int>(dump.size());
}

int saves;
void count_save()
{
	saves++;
}

// ---------------------------------------------------------------- replies

std::vector<std::vector<uint8_t>> replies;

}  // namespace

// The fake bus: a reply is kept instead of sent.
int ubus_send_reply(struct ubus_context *, struct ubus_request_data *, struct blob_attr *msg)
{
	const auto *p = reinterpret_cast<const uint8_t *>(msg);
	replies.emplace_back(p, p + blob_raw_len(msg));
	return 0;
}

namespace {

const struct blob_attr *reply(size_t i)
{
	return reinterpret_cast<const struct blob_attr *>(replies[i].data());
}

// Well-formed throughout; the daemon's list members carry empty names.
void check_members(const struct blob_attr *list, size_t len)
{
	const struct blob_attr *a;
	size_t rem = len;
	__blob_for_each_attr(a, list, rem) {
		if (!blobmsg_check_attr(a, false))
			abort();
		if (blobmsg_type(a) == BLOBMSG_TYPE_TABLE || blobmsg_type(a) == BLOBMSG_TYPE_ARRAY)
			check_members(static_cast<const struct blob_attr *>(blobmsg_data(a)), blobmsg_data_len(a));
	}
}

// The members of a reply (or of a table in it), by name; the first of each.
struct Members {
	std::vector<const struct blob_attr *> all;
	const struct blob_attr *get(const char *name) const
	{
		for (const auto *a : all)
			if (strcmp(blobmsg_name(a), name) == 0)
				return a;
		return nullptr;
	}
	std::string text(const char *name) const
	{
		const auto *a = get(name);
		return a && blobmsg_type(a) == BLOBMSG_TYPE_STRING ? blobmsg_get_string(const_cast<struct blob_attr *>(a))
								      : "?";
	}
};

Members members(const void *data, size_t len)
{
	Members m;
	const struct blob_attr *a;
	size_t rem = len;
	__blob_for_each_attr(a, static_cast<const struct blob_attr *>(data), rem) m.all.push_back(a);
	return m;
}

Members reply_members(size_t i)
{
	return members(blob_data(reply(i)), blob_len(reply(i)));
}

Members inner(const struct blob_attr *a)
{
	return members(blobmsg_data(a), blobmsg_data_len(a));
}

void check_single_reply(int rc)
{
	if (rc != 0 || replies.size() != 1)
		abort();
}

// The tables of a list: the reply itself, or its one array member.
std::vector<Members> rows(size_t i, const char *array)
{
	Members top = reply_members(i);
	std::vector<Members> out;
	if (array) {
		const auto *a = top.get(array);
		if (!a || blobmsg_type(a) != BLOBMSG_TYPE_ARRAY || top.all.size() != 1)
			abort();
		top = inner(a);
	}
	for (const auto *t : top.all) {
		if (blobmsg_type(t) != BLOBMSG_TYPE_TABLE)
			abort();
		out.push_back(inner(t));
	}
	return out;
}

// ---------------------------------------------------------------- expectations

std::string dashed(const uint8_t *mac)
{
	char t[18];
	snprintf(t, sizeof t, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
	return t;
}

bool hex(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Twelve hex digits, or six pairs joined by '-' or ':'.
bool mac_text_ok(const std::string &t, uint8_t mac[6])
{
	std::string digits;
	if (t.size() == 12) {
		digits = t;
	} else if (t.size() == 17) {
		for (size_t i = 0; i < 17; i++) {
			if (i % 3 == 2) {
				if (t[i] != '-' && t[i] != ':')
					return false;
			} else {
				digits += t[i];
			}
		}
	} else {
		return false;
	}
	for (char c : digits)
		if (!hex(c))
			return false;
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
	return true;
}

// 1 to 64 bytes of well-formed UTF-8 with no control character but tab, line
// feed and carriage return, and no DEL.
bool nickname_ok(const std::string &t)
{
	if (t.empty() || t.size() > 64)
		return false;
	for (size_t i = 0; i < t.size();) {
		const auto c = static_cast<unsigned char>(t[i]);
		if (c < 0x80) {
			if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
				return false;
			i++;
			continue;
		}
		const int n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
		if (n == 0 || i + n > t.size())
			return false;
		uint32_t cp = c & (0x7f >> n);
		for (int k = 1; k < n; k++) {
			const auto d = static_cast<unsigned char>(t[i + k]);
			if ((d & 0xc0) != 0x80)
				return false;
			cp = cp << 6 | (d & 0x3f);
		}
		const uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
		if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000))
			return false;
		i += n;
	}
	return true;
}

int type_index(const std::string &name)
{
	static const char *const names[] = {"other", "pc", "phone", "laptop", "tablet", "entertainment", "printer",
					    "iot_device"};
	for (int i = 0; i < 8; i++)
		if (strcasecmp(names[i], name.c_str()) == 0)
			return i;
	return -1;
}

const HistoryNode *listed(const uint8_t *mac)
{
	for (const HistoryNode *n = history_list.head; n; n = n->next)
		if (memcmp(n->mac, mac, 6) == 0)
			return n;
	return nullptr;
}

size_t listed_count()
{
	size_t n = 0;
	for (const HistoryNode *h = history_list.head; h; h = h->next)
		n++;
	return n;
}

// The "mac" options of the history file's sections, parsed apart.
std::set<std::string> file_macs()
{
	std::set<std::string> out;
	FILE *f = fopen((std::string(history_config_dir()) + "/" + HISTORY_PACKAGE).c_str(), "r");
	uci_context *ctx = uci_alloc_context();
	uci_package *pkg = nullptr;
	if (!f || !ctx || uci_import(ctx, f, HISTORY_PACKAGE, &pkg, true) != UCI_OK)
		abort();
	fclose(f);
	uci_element *e;
	uci_foreach_element(&pkg->sections, e) {
		uci_option *o = uci_lookup_option(ctx, uci_to_section(e), "mac");
		if (o && o->type == UCI_TYPE_STRING)
			out.insert(o->v.string);
	}
	uci_free_context(ctx);
	return out;
}

std::set<std::string> list_macs()
{
	std::set<std::string> out;
	for (const HistoryNode *n = history_list.head; n; n = n->next) {
		char t[13];
		snprintf(t, sizeof t, "%02X%02X%02X%02X%02X%02X", n->mac[0], n->mac[1], n->mac[2], n->mac[3], n->mac[4],
			 n->mac[5]);
		out.insert(t);
	}
	return out;
}

// ---------------------------------------------------------------- state

void fresh_state()
{
	client_table_clear();
	client_table_init();
	for (const Station &s : stations) {
		const uint8_t mac[6] = {2, 0, 0, 0, 0, static_cast<uint8_t>(s.code)};
		ClientEntry *e = client_table_add(inet_addr(s.ip), mac);
		if (!e)
			abort();
		e->guest = s.guest;
	}
	// two remembered pairs, one of them confirmed by the last cycle
	arp_slot_table = ArpSlotTable{};
	const uint8_t kept[6] = {0x02, 0, 0, 0, 0, 0x20};
	arp_slot_set(inet_addr("192.168.1.30"), kept);
	arp_slot_set(inet_addr("192.168.1.31"), kept);
	arp_slot_table.slots[31].active = 0;
	interval_set(DEFAULT_INTERVAL_MS);
	uloop_timeout_cancel(&status_timer);
	strcpy(lan_ipaddr, "old");
	lan_prefix_len = 7;
	history_list_release_all();
	if (!scratch_write("etc/" + std::string(HISTORY_PACKAGE), history_text.data(), history_text.size()))
		abort();
	load_history_list_config();
	// loaded in reverse: the last section read comes first
	int online = 0;
	for (HistoryNode *n = history_list.head; n && online < ONLINE; n = n->next, online++)
		n->connect_status = STATUS_ONLINE_LAST_TIME;
	if (listed_count() != sizeof devices / sizeof devices[0])
		abort();
	saves = 0;
	replies.clear();
}

struct Args {
	struct blob_attr *tb[8];
	bool parsed;
	bool present(int i) const { return parsed && tb[i] && blobmsg_data_len(tb[i]) > 0; }
	std::string text(int i) const { return present(i) ? blobmsg_get_string(tb[i]) : ""; }
	uint32_t number(int i) const { return blobmsg_get_u32(tb[i]); }
};

Args parse(const struct ubus_method &m, struct blob_attr *msg)
{
	Args a{};
	a.parsed = m.n_policy > 0 &&
		   blobmsg_parse(m.policy, m.n_policy, a.tb, blob_data(msg), blob_len(msg)) >= 0;
	return a;
}

// ---------------------------------------------------------------- the checks

void check_update(const Args &a, struct blob_attr *msg, int rc, const ArpSlotTable &slots_before)
{
	enum { DELAY, INTERVAL, PRINT, REPORT };
	const int32_t now = interval.load();
	if (rc != 0) {
		// refused: nothing changed, nothing sent
		if (rc != UBUS_STATUS_INVALID_ARGUMENT || now != DEFAULT_INTERVAL_MS || status_timer.pending ||
		    !replies.empty() || memcmp(&arp_slot_table, &slots_before, sizeof slots_before) != 0)
			abort();
		return;
	}
	if (blob_len(msg) == 0 || !a.parsed)
		return;
	if (a.present(INTERVAL) && now != static_cast<int32_t>(a.number(INTERVAL)))
		abort();
	if (a.present(DELAY) && !status_timer.pending)
		abort();
	const bool print = a.present(PRINT) && a.number(PRINT) != 0;
	if (replies.size() != (print ? 1u : 0u))
		abort();
	if (print) {
		// the slots as they were: both pairs, the second not active
		const auto r = rows(0, nullptr);
		if (r.size() != 2 || r[0].text("ip") != "192.168.1.30" || r[0].text("active") != "1" ||
		    r[1].text("mac") != "02-00-00-00-00-20" || r[1].text("active") != "0")
			abort();
	}
	if (a.present(REPORT)) {
		// the pair reported is in the slots now (the text's own rules are
		// those of the report_neigh target)
		uint8_t mac[6];
		uint32_t ip = 0;
		if (!report_neigh_parse(a.text(REPORT).c_str(), mac, &ip) || !arp_slot_matches(ip, mac))
			abort();
	}
}

void check_get(const Args &a, int rc)
{
	if (rc != 0) {
		if (rc != UBUS_STATUS_INVALID_ARGUMENT || !replies.empty())
			abort();
		return;
	}
	check_single_reply(rc);
	if (!a.present(GET_REQUEST_TYPE))
		abort();
	if (a.number(GET_REQUEST_TYPE) == 0) {
		if (rows(0, nullptr).size() != sizeof stations / sizeof stations[0])
			abort();
		return;
	}
	const uint32_t key = a.number(a.number(GET_REQUEST_TYPE) == 1 ? GET_IPV4_ADDR : GET_IPV6_BYTE4);
	int want = 2;
	for (const Station &s : stations)
		if (inet_addr(s.ip) == key)
			want = s.code;
	const auto *g = reply_members(0).get("guest");
	if (!g || blobmsg_type(g) != BLOBMSG_TYPE_INT8 || blobmsg_get_u8(const_cast<struct blob_attr *>(g)) != want)
		abort();
}

void check_arp(int rc)
{
	if (dump_fails) {
		if (rc == 0 || !replies.empty())
			abort();
		return;
	}
	check_single_reply(rc);
	const auto r = rows(0, nullptr);
	if (r.size() != sizeof arp_pairs / sizeof arp_pairs[0])
		abort();
	for (size_t i = 0; i < r.size(); i++)
		if (r[i].text("ip") != arp_pairs[i].ip || r[i].text("mac") != arp_pairs[i].mac)
			abort();
}

void check_lists(const Args &a, int rc, bool optional_type)
{
	const char *array = optional_type ? "devices" : nullptr;
	const bool typed = a.present(HIST_LIST_REQUEST_TYPE);
	const uint32_t type = typed ? a.number(HIST_LIST_REQUEST_TYPE) : HISTORY_ALL;
	if (rc != 0) {
		if (rc != UBUS_STATUS_INVALID_ARGUMENT || !replies.empty())
			abort();
		return;
	}
	check_single_reply(rc);
	if (type > HISTORY_OFFLINE || (!typed && !optional_type))
		abort();
	const size_t all = sizeof devices / sizeof devices[0];
	const size_t want = type == HISTORY_ALL ? all : type == HISTORY_ONLINE ? ONLINE : all - ONLINE;
	const auto r = rows(0, array);
	if (r.size() != want)
		abort();
	for (const Members &m : r)
		if (m.text("mac").size() != 17)
			abort();
}

void check_oui(const Args &a, int rc)
{
	if (rc != 0) {
		if (rc != UBUS_STATUS_INVALID_ARGUMENT || !replies.empty())
			abort();
		return;
	}
	const std::string oui = a.text(HIST_INFO_DEVICE_OUI);
	size_t want = 0;
	int online = 0;
	for (const HistoryNode *n = history_list.head; n && online < ONLINE; n = n->next, online++)
		want += strncmp(dashed(n->mac).c_str(), oui.c_str(), 8) == 0;
	check_single_reply(rc);
	if (rows(0, "dev_info_lst").size() != want)
		abort();
}

int reply_code()
{
	if (replies.size() != 1)
		abort();
	const auto *c = reply_members(0).get("code");
	if (!c || blobmsg_type(c) != BLOBMSG_TYPE_INT32)
		abort();
	return static_cast<int>(blobmsg_get_u32(const_cast<struct blob_attr *>(c)));
}

// An edit of one device: code 1 for a bad argument, 2 for no such device, 0 and
// the change otherwise; one save when anything changed.
void check_edit(const char *method, const Args &a, int rc, const HistoryNode &before_node, bool was_listed)
{
	const bool is_type = strcmp(method, "set_dev_type") == 0;
	const int mac_slot = is_type ? int(SET_TYPE_DEVICE_MAC) : int(SET_NICKNAME_DEVICE_MAC);
	const int value_slot = is_type ? int(SET_TYPE_DEVICE_TYPE) : int(SET_NICKNAME_NICKNAME);
	if (!a.present(mac_slot) || !a.present(value_slot)) {
		if (rc != UBUS_STATUS_INVALID_ARGUMENT || !replies.empty())
			abort();
		return;
	}
	uint8_t mac[6];
	const std::string value = a.text(value_slot);
	const int type = is_type ? type_index(value) : -1;
	const bool good = mac_text_ok(a.text(mac_slot), mac) && (is_type ? type >= 0 : nickname_ok(value));
	const int code = reply_code();
	if (rc != 0 || (code == EDIT_INVALID_ARGUMENT) != !good)
		abort();
	if (!good)
		return;
	const HistoryNode *n = listed(mac);
	if ((code == EDIT_NO_SUCH_DEVICE) != !n || (n && code != EDIT_DONE))
		abort();
	if (!n)
		return;
	const bool changed = is_type ? before_node.device_type != type : value != before_node.nickname;
	if ((is_type ? n->device_type != type : value != n->nickname) || saves != (changed ? 1 : 0) || !was_listed)
		abort();
}

// A deletion by MAC text. before: the listed devices; offline: the dashed texts
// of the offline ones.
void check_delete(const char *method, const Args &a, int rc, const std::set<std::string> &before,
		  const std::set<std::string> &offline)
{
	if (!a.present(DEVICE_MAC_ARG)) {
		if (rc != UBUS_STATUS_INVALID_ARGUMENT || !replies.empty())
			abort();
		return;
	}
	const std::string text = a.text(DEVICE_MAC_ARG);
	uint8_t mac[6];
	const bool good = mac_text_ok(text, mac);
	char hex12[13] = "";
	if (good)
		snprintf(hex12, sizeof hex12, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
	const bool was = good && before.count(hex12);
	const bool gone = was && !list_macs().count(hex12);
	if (rc != 0 || replies.size() != 1)
		abort();
	if (strcmp(method, "remove_client_by_mac") == 0) {
		// any listed device, by any MAC text
		if (reply_members(0).text("result") != (was ? "success" : "fail") || gone != was)
			abort();
		return;
	}
	// only an offline device, named by its exact text (upper case, dashes)
	if (reply_code() != (good ? EDIT_DONE : EDIT_INVALID_ARGUMENT) || gone != (offline.count(text) > 0) ||
	    listed_count() != before.size() - gone)
		abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const std::string &dir = scratch_dir();
	mkdir((dir + "/etc").c_str(), 0700);
	if (!scratch_write("etc/network", kNetwork, sizeof kNetwork - 1))
		abort();
	history_config_dir_set((dir + "/etc").c_str());
	static const std::string etc = dir + "/etc";
	client_method_sources_set({etc.c_str(), fixture_dump});
	saveconfig_runner_set(count_save);
	for (const Device &d : devices) {
		char mac[13];
		snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", d.mac[0], d.mac[1], d.mac[2], d.mac[3], d.mac[4],
			 d.mac[5]);
		history_text += std::string("config list\n\toption mac '") + mac + "'\n\toption hostname '" + d.hostname +
				"'\n\toption type '" + d.type + "'\n\toption access_host '0'\n";
		if (d.nickname)
			history_text += std::string("\toption nickname '") + d.nickname + "'\n";
	}
	build_dump();
	create_memory_queue();
	object.name = "client_mgmt";
	object.methods = methods;
	object.n_methods = METHODS;
	// The handlers' lines would drown the fuzzer's own output.
	int null = open("/dev/null", O_WRONLY);
	if (null >= 0)
		dup2(null, STDOUT_FILENO);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const struct ubus_method &m = methods[data[0] % METHODS];
	dump_fails = (data[0] / METHODS) & 1;
	// The argument message in an exact-size buffer: a blob header over the rest.
	const size_t len = size - 1 + sizeof(struct blob_attr);
	if (len > BLOB_ATTR_LEN_MASK)
		return 0;
	auto *msg = static_cast<struct blob_attr *>(malloc(len));
	blob_set_raw_len(msg, static_cast<unsigned>(len));
	memcpy(blob_data(msg), data + 1, size - 1);

	fresh_state();
	const Args a = parse(m, msg);
	const ArpSlotTable slots_before = arp_slot_table;
	const std::set<std::string> macs_before = list_macs();
	std::set<std::string> offline_before;
	for (const HistoryNode *n = history_list.head; n; n = n->next)
		if (n->connect_status != STATUS_ONLINE_LAST_TIME)
			offline_before.insert(dashed(n->mac));
	HistoryNode before_node = {};
	bool was_listed = false;
	if (m.n_policy == 2 && a.present(1)) {
		uint8_t mac[6];
		if (mac_text_ok(a.text(1), mac) && listed(mac)) {
			before_node = *listed(mac);
			was_listed = true;
		}
	}
	struct ubus_request_data req = {};
	const int rc = m.handler(nullptr, &object, &req, m.name, msg);
	for (size_t i = 0; i < replies.size(); i++)
		check_members(static_cast<const struct blob_attr *>(blob_data(reply(i))), blob_len(reply(i)));

	const std::string name = m.name;
	if (name == "update")
		check_update(a, msg, rc, slots_before);
	else if (name == "get_ARP")
		check_arp(rc);
	else if (name == "lan_update" && (rc != 0 || strcmp(lan_ipaddr, "10.1.2.3") != 0 || lan_prefix_len != 20))
		abort();
	else if (name == "get")
		check_get(a, rc);
	else if (name == "clients" && (check_single_reply(rc), rows(0, "clients").size() != 3))
		abort();
	else if (name == "get_hist_list" || name == "history")
		check_lists(a, rc, name == "history");
	else if (name == "get_hist_dev_list_info")
		check_oui(a, rc);
	else if (name == "set_dev_type" || name == "set_dev_nickname")
		check_edit(m.name, a, rc, before_node, was_listed);
	else if (name == "delete_offline_device" || name == "remove_client_by_mac")
		check_delete(m.name, a, rc, macs_before, offline_before);
	// Whatever the method did, the file holds the listed devices.
	if (file_macs() != list_macs())
		abort();
	free(msg);
	return 0;
}
