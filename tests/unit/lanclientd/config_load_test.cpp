/*
 * Writes small UCI files into a throw-away directory, runs the loaders for the LAN address, the
 * system mode and the wireless interface names on it, and checks the globals they fill. Those
 * globals outlive a test, so the address and mode tests first set a known old value, which also
 * shows when a loader leaves it alone. Load failures are reported on stderr, which is captured
 * around the calls that provoke them.
 */
#include "core/config_snapshot.h"
#include "uci_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ConfigLoad, LanAddressAndNetmask)
{
	struct { const char *options; const char *ip; int prefix; } cases[] = {
		{"\toption ipaddr '192.168.0.1'\n\toption netmask '255.255.255.0'\n", "192.168.0.1", 24},
		{"\toption ipaddr '10.0.0.1'\n\toption netmask '255.255.0.0'\n", "10.0.0.1", 16},
		{"\toption ipaddr '10.0.0.2'\n\toption netmask '255.255.255.128'\n", "10.0.0.2", 25},
		// A mask without a set bit or one that is not a mask keeps the old prefix.
		{"\toption ipaddr '10.0.0.3'\n\toption netmask '0.0.0.0'\n", "10.0.0.3", 7},
		{"\toption ipaddr '10.0.0.4'\n\toption netmask 'wide'\n", "10.0.0.4", 7},
		// Too long for the field: cut to 15 characters.
		{"\toption ipaddr '192.168.100.200:99'\n", "192.168.100.200", 7},
	};
	for (auto &c : cases) {
		ConfigDir dir;
		dir.write("network", std::string("config interface 'lan'\n") + c.options);
		strcpy(lan_ipaddr, "old");
		// None of the masks in the table yields 7, so finding 7 afterwards proves that the prefix
		// was left as it was.
		lan_prefix_len = 7;
		load_lan_address(dir.path());
		EXPECT_STREQ(lan_ipaddr, c.ip) << c.options;
		EXPECT_EQ(lan_prefix_len, c.prefix) << c.options;
	}
}

TEST(ConfigLoad, MissingPackageOrSectionKeepsOldValues)
{
	ConfigDir dir;
	strcpy(lan_ipaddr, "172.16.0.1");
	lan_prefix_len = 12;
	testing::internal::CaptureStderr();
	// The directory is still empty, so the package itself cannot be loaded. The next call finds
	// the package but no interface named 'lan'.
	load_lan_address(dir.path());
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("network: "), std::string::npos) << err;
	dir.write("network", "config interface 'wan'\n\toption ipaddr '1.2.3.4'\n");
	load_lan_address(dir.path());
	// Covers both calls above: neither may touch the address or the prefix.
	EXPECT_STREQ(lan_ipaddr, "172.16.0.1");
	EXPECT_EQ(lan_prefix_len, 12);
	// A malformed file is a load failure, not a crash.
	dir.write("network", "config interface 'lan'\n\toption ipaddr '1.2.3.4\n");
	testing::internal::CaptureStderr();
	load_lan_address(dir.path());
	testing::internal::GetCapturedStderr();
	EXPECT_STREQ(lan_ipaddr, "172.16.0.1");
}

TEST(ConfigLoad, SysMode)
{
	ConfigDir dir;
	strcpy(sys_mode, "router");
	// The section type matches but its name does not, so the mode must stay as set.
	dir.write("sysmode", "config sysmode 'other'\n\toption mode 'ap'\n");
	load_sys_mode(dir.path());
	EXPECT_STREQ(sys_mode, "router");
	dir.write("sysmode", "config sysmode 'sysmode'\n\toption mode 'ap'\n");
	load_sys_mode(dir.path());
	EXPECT_STREQ(sys_mode, "ap");
	dir.write("sysmode", "config sysmode 'sysmode'\n\toption mode 'a-very-long-mode-name'\n");
	load_sys_mode(dir.path());
	// The 21 characters are cut to the first 15.
	EXPECT_STREQ(sys_mode, "a-very-long-mod");
}

TEST(ConfigLoad, WirelessInterfaceNames)
{
	ConfigDir dir;
	std::string wireless;
	// Sixty names against room for 50: wlan50 to wlan59 are dropped, and so is mesh0, which comes
	// after them.
	for (int i = 0; i < 60; i++)
		wireless += "config wifi-iface\n\toption ifname 'wlan" + std::to_string(i) + "'\n";
	// Put in front, this 19-character name would become names[0] if it were accepted. The
	// 18-character one further down is kept, which fixes the limit from both sides.
	wireless.insert(0, "config wifi-iface\n\toption ifname 'nineteen-characters'\nconfig wifi-device 'radio0'\n");
	dir.write("wireless", wireless);
	dir.write("hivenet", "config mesh\n\toption ifname 'mesh0'\n");
	load_wireless_ifnames(dir.path());
	ASSERT_EQ(wireless_ifnames.count, 50);
	EXPECT_STREQ(wireless_ifnames.names[0], "wlan0");
	EXPECT_STREQ(wireless_ifnames.names[49], "wlan49");

	// hivenet names follow the wireless ones; a missing hivenet keeps them.
	dir.write("wireless", "config wifi-iface\n\toption ifname 'wlan0'\nconfig wifi-iface\n\toption ifname 'eighteen-character'\n");
	load_wireless_ifnames(dir.path());
	// Three and not 53: a load replaces the earlier names.
	ASSERT_EQ(wireless_ifnames.count, 3);
	EXPECT_STREQ(wireless_ifnames.names[1], "eighteen-character");
	EXPECT_STREQ(wireless_ifnames.names[2], "mesh0");
	ConfigDir no_hivenet;
	no_hivenet.write("wireless", "config wifi-iface\n\toption ifname 'wlan0'\n");
	testing::internal::CaptureStderr();
	load_wireless_ifnames(no_hivenet.path());
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(wireless_ifnames.count, 1);
	EXPECT_NE(err.find("hivenet: "), std::string::npos) << err;

	// Without "wireless" nothing is listed, hivenet included.
	ConfigDir only_hivenet;
	only_hivenet.write("hivenet", "config mesh\n\toption ifname 'mesh0'\n");
	testing::internal::CaptureStderr();
	load_wireless_ifnames(only_hivenet.path());
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(wireless_ifnames.count, 0);
}

}  // namespace
