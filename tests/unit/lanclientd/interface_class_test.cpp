/*
 * Checks how an interface name becomes a wire type and a guest flag, and how that result reaches
 * the clients. The first tests write uci texts into config directories and call interface_classify
 * and profile_option_read on them directly. The last test fills the global bridge, port and client
 * tables and a forwarding hash, runs classify_clients over them and reads the types back from the
 * client list. It relies on interface_class_cache, which outlives a call, so the cache is reset
 * once and then fills up over the rounds.
 */
#include "core/client_table.h"
#include "observe/interface_class.h"
#include "uci_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Sections a to h vary one step of the path from ifname over device to band: wlan1 names radio1,
// whose band 5g gives WIRE_5G. The iot sections have no device, so their type can come only from
// comparing names with the profile.
const char *WIRELESS = R"(
config wifi-device 'radio0'
	option band '2g'
config wifi-device 'radio1'
	option band '5g'
config wifi-device 'radio2'
	option band '5g_2'
config wifi-device 'radio3'
	option band '6g'
config wifi-device 'radio4'
	option band '60g'
config wifi-device 'radio5'
config wifi-iface 'a'
	option device 'radio0'
	option ifname 'wlan0'
config wifi-iface 'b'
	option device 'radio1'
	option ifname 'wlan1'
config wifi-iface 'c'
	option device 'radio2'
	option ifname 'wlan2'
config wifi-iface 'd'
	option device 'radio3'
	option ifname 'wlan3'
config wifi-iface 'e'
	option device 'radio4'
	option ifname 'wlan4'
config wifi-iface 'f'
	option device 'radio5'
	option ifname 'wlan5'
config wifi-iface 'g'
	option device 'nosuchradio'
	option ifname 'wlan6'
config wifi-iface 'h'
	option ifname 'wlan7'
config wifi-iface 'guest_on'
	option device 'radio0'
	option ifname 'wlan0-1'
	option guest '1'
	option enable 'on'
config wifi-iface 'guest_off'
	option device 'radio0'
	option ifname 'wlan0-2'
	option guest '1'
	option enable 'off'
config wifi-iface 'guest_noenable'
	option device 'radio0'
	option ifname 'wlan0-3'
	option guest '0'
config wifi-iface 'iot2sec'
	option ifname 'x0'
	option iot '1'
config wifi-iface 'other'
	option ifname 'iot5a'
	option iot '1'
config wifi-iface 'other2'
	option ifname 'iot52a'
	option iot '1'
	option guest '1'
	option enable 'on'
config wifi-iface 'other3'
	option ifname 'plainiot'
	option iot '1'
)";

// bh2 and bh5 equal a mesh name of the profile, cf2x only starts with its config name cf2, and
// other matches nothing. m2 has no enable option and still counts as guest.
const char *HIVENET = R"(
config mesh 'm1'
	option ifname 'bh2'
config mesh 'm2'
	option ifname 'bh5'
	option guest '1'
config mesh 'm3'
	option ifname 'cf2x'
config mesh 'm4'
	option ifname 'other'
)";

const char *PROFILE = R"(
config wireless
	option wireless_iot_ifname_2g 'iot2'
	option wireless_iot_ifname_5g 'iot5'
	option wireless_iot_ifname_5g_2 'iot52'
	option wireless_mesh_ifname_2g 'bh2'
	option wireless_mesh_ifname_5g 'bh5'
	option wireless_mesh_config_2g 'cf2'
)";

TEST(InterfaceClassify, FromWirelessHivenetAndProfile)
{
	ConfigDir conf, profile;
	conf.write("wireless", WIRELESS);
	conf.write("hivenet", HIVENET);
	profile.write("profile", PROFILE);
	// WIRE_UNKNOWN means that a section has the name but no band follows from it; WIRE_WIRED means
	// that neither package has it. "wlan" is wired although wlan0 exists, so an ifname must match
	// in full.
	struct { const char *ifname; uint8_t wire, guest; } cases[] = {
		{"wlan0", WIRE_2G, GUEST_NO},     {"wlan1", WIRE_5G, GUEST_NO},
		{"wlan2", WIRE_5G_2, GUEST_NO},   {"wlan3", WIRE_6G, GUEST_NO},
		{"wlan4", WIRE_UNKNOWN, GUEST_NO},  // band not known
		{"wlan5", WIRE_UNKNOWN, GUEST_NO},  // radio without band
		{"wlan6", WIRE_UNKNOWN, GUEST_NO},  // radio section missing
		{"wlan7", WIRE_UNKNOWN, GUEST_NO},  // no device
		{"wlan0-1", WIRE_2G, GUEST_YES},  {"wlan0-2", WIRE_2G, GUEST_NO},
		{"wlan0-3", WIRE_2G, GUEST_NO},
		{"x0", WIRE_IOT_2G, GUEST_NO},    // section name starts with the 2g IoT name
		{"iot5a", WIRE_IOT_5G, GUEST_NO},
		{"iot52a", WIRE_IOT_5G, GUEST_YES},  // "iot5" is tried before "iot52"
		{"plainiot", WIRE_UNKNOWN, GUEST_NO},
		{"bh2", WIRE_2G, GUEST_NO},       {"bh5", WIRE_5G, GUEST_YES},
		{"cf2x", WIRE_2G, GUEST_NO},      {"other", WIRE_UNKNOWN, GUEST_NO},
		{"eth0", WIRE_WIRED, GUEST_NO},   {"wlan", WIRE_WIRED, GUEST_NO},
	};
	for (auto &c : cases) {
		// The wireless and hivenet packages come from the first directory, the profile from the
		// second.
		InterfaceClass cls = interface_classify(c.ifname, conf.path(), profile.path());
		EXPECT_EQ(cls.wire_type, c.wire) << c.ifname;
		EXPECT_EQ(cls.guest, c.guest) << c.ifname;
	}
}

TEST(InterfaceClassify, MissingPackagesMeanWired)
{
	ConfigDir empty, only_wireless, profile;
	only_wireless.write("wireless", WIRELESS);
	testing::internal::CaptureStderr();
	InterfaceClass a = interface_classify("wlan0", empty.path(), profile.path());
	// Here wireless is readable but has no bh2, so the outcome hangs on the absent hivenet
	// package.
	InterfaceClass b = interface_classify("bh2", only_wireless.path(), profile.path());
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(a.wire_type, WIRE_WIRED);
	EXPECT_EQ(a.guest, GUEST_NO);
	EXPECT_EQ(b.wire_type, WIRE_WIRED);
	// Only the first call can print this one, since the second finds its wireless package.
	EXPECT_NE(err.find("wireless: "), std::string::npos) << err;
	EXPECT_NE(err.find("hivenet: "), std::string::npos) << err;
}

TEST(ProfileOption, LengthAndBoundedCopy)
{
	ConfigDir profile;
	profile.write("profile", "config wireless\n\toption name 'abcdefghij'\n");
	char buf[5];
	// The return value is the full length of the option, not of the copy: 10 characters are
	// reported while 4 and the terminator fit into buf. A result of at least the buffer size
	// therefore tells the caller that the text was cut.
	EXPECT_EQ(profile_option_read("wireless", "name", buf, sizeof buf, profile.path()), 10u);
	EXPECT_STREQ(buf, "abcd");
	EXPECT_EQ(profile_option_read("wireless", "missing", buf, sizeof buf, profile.path()), 0u);
	EXPECT_EQ(profile_option_read("nosuchtype", "name", buf, sizeof buf, profile.path()), 0u);
	EXPECT_EQ(profile_option_read(nullptr, "name", buf, sizeof buf, profile.path()), 0u);
	// A buffer size of 0 gives 0 even though the option exists, so this call cannot be used to ask
	// for the length.
	EXPECT_EQ(profile_option_read("wireless", "name", buf, 0, profile.path()), 0u);
}

// Clients behind `count` ports named <prefix>NN, one client per port.
void classify_behind_ports(const char *prefix, int count)
{
	client_table_clear();
	// Rows of an earlier, larger call would otherwise stay behind: the last call uses 10 ports
	// after one with 30.
	bridge_list = BridgeList{};
	strcpy(bridge_list.rows[0].name, "br-lan");
	port_table = PortTable{};
	std::vector<FdbEntry> recs(static_cast<size_t>(count));
	for (int i = 0; i < count; i++) {
		PortRow &row = port_table.rows[i];
		strcpy(row.bridge, "br-lan");
		// The port number ties a forwarding record to its port row, and through it to the
		// interface name. Numbers start at 1 and have to fit into 8 bits.
		row.port_no = static_cast<uint8_t>(i + 1);
		snprintf(row.ifname, sizeof row.ifname, "%s%02d", prefix, i);
		// The prefix letter and the index make each MAC unique, so that every client finds its own
		// forwarding record.
		uint8_t mac[6] = {0x02, 0, 0, static_cast<uint8_t>(prefix[0]), 1, static_cast<uint8_t>(i)};
		memcpy(recs[i].mac_addr, mac, 6);
		recs[i].port_no = static_cast<uint8_t>(i + 1);
		client_table_add(0x0100a8c0u + (static_cast<uint32_t>(i) << 24), mac);
	}
	bridge_list.rows[0].count = static_cast<uint32_t>(count);
	// The hash chains are made of these nodes, so nodes and recs must live until classify_clients
	// has returned.
	std::vector<FdbNode> nodes(recs.size());
	FdbNode *heads[FDB_BUCKETS] = {};
	fdb_hash_build(recs.data(), nodes.data(), recs.size(), heads);
	uint8_t stranger[6] = {0x02, 0, 0, 0, 2, 0};  // no forwarding record at all
	client_table_add(0x0200a8c0u, stranger);
	// Without /etc/config every name classifies as wired (uci prints why).
	testing::internal::CaptureStderr();
	classify_clients(heads);
	testing::internal::GetCapturedStderr();
}

std::vector<int> wire_types()
{
	// The list keeps the order of adding, so the client without a forwarding record is the last
	// element.
	std::vector<int> out;
	for (ClientEntry *e = client_table.head; e; e = e->next)
		out.push_back(e->wire_type);
	return out;
}

// The cache keeps the first 64 interface names of the process: clients behind a
// 65th name stay unclassified, cycle after cycle.
TEST(ClassifyClients, CacheHoldsSixtyFourInterfaceNames)
{
	client_table_init();
	interface_class_cache = InterfaceClassCache{};
	classify_behind_ports("a", 40);
	EXPECT_EQ(interface_class_cache.count, 40);
	std::vector<int> want(40, WIRE_WIRED);
	want.push_back(WIRE_UNCLASSIFIED);
	EXPECT_EQ(wire_types(), want);

	for (int round = 0; round < 2; round++) {
		classify_behind_ports("b", 30);
		EXPECT_EQ(interface_class_cache.count, INTERFACE_CLASS_MAX);
		// The 40 names from before leave 24 free places, taken by b00 to b23. The 6 ports b24 to
		// b29 and the client without a record make up the 7 unclassified ones. The second round
		// shows that a refused name gets no place later either.
		want.assign(24, WIRE_WIRED);
		want.insert(want.end(), 7, WIRE_UNCLASSIFIED);
		EXPECT_EQ(wire_types(), want) << round;
		EXPECT_EQ(client_table.tail->guest, GUEST_UNCLASSIFIED);
	}
	// Names already cached are still served.
	classify_behind_ports("a", 10);
	// Index 9 is the last client behind a port; index 10 is the one without a record.
	EXPECT_EQ(wire_types()[9], WIRE_WIRED);
	client_table_clear();
}

}  // namespace
