/*
 * Checks the conversion of dotted text to a number and a prefix length, then the subnet and mode
 * tests, which read the globals lan_prefix_len and sys_mode. The last two tests overwrite their
 * global for each case and put it back at the end. They use EXPECT, so a failed case does not skip
 * the restore.
 */
#include "core/config_snapshot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ConfigSnapshot, Ipv4TextValue)
{
	// Each part moves the earlier ones up by eight bits, so the three parts of "1.2.3" end as
	// 0x010203 and not as 0x01020300.
	struct { const char *text; uint32_t value; } cases[] = {
		{"192.168.0.1", 0xc0a80001u}, {"0.0.0.0", 0}, {"255.255.255.255", 0xffffffffu},
		{"10.0.0.7", 0x0a000007u}, {"1.2.3", 0x010203u},
	};
	for (auto &c : cases)
		EXPECT_EQ(ipv4_text_value(c.text), c.value) << c.text;
}

TEST(ConfigSnapshot, NetmaskPrefixLength)
{
	struct { const char *mask; int prefix; } cases[] = {
		{"255.255.255.0", 24}, {"255.255.0.0", 16}, {"255.255.255.128", 25},
		{"255.255.255.255", 32}, {"128.0.0.0", 1}, {"0.0.0.0", -1},
		{"255.255.255", -1}, {"mask", -1}, {"", -1}, {nullptr, -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(netmask_prefix_len(c.mask), c.prefix) << (c.mask ? c.mask : "(null)");
}

TEST(ConfigSnapshot, SameSubnetUsesLanPrefix)
{
	// With 25 bits the top bit of the last octet counts: 100 has it clear and 200 has it set, so
	// they differ.
	struct { int prefix; const char *a, *b; bool same; } cases[] = {
		{24, "192.168.0.1", "192.168.0.77", true},
		{24, "192.168.0.1", "192.168.1.77", false},
		{25, "192.168.0.100", "192.168.0.200", false},
		{25, "192.168.0.100", "192.168.0.1", true},
		{16, "10.1.2.3", "10.1.200.1", true},
		{32, "10.1.2.3", "10.1.2.3", true},
		{32, "10.1.2.3", "10.1.2.4", false},
		{0, "10.1.2.3", "192.168.0.1", true},  // netmask never read: everything is LAN
		{24, nullptr, "192.168.0.1", false},
		{24, "192.168.0.1", nullptr, false},
	};
	int32_t saved = lan_prefix_len;
	for (auto &c : cases) {
		lan_prefix_len = c.prefix;
		EXPECT_EQ(same_subnet(c.a, c.b), c.same)
			<< c.prefix << " " << (c.a ? c.a : "-") << " " << (c.b ? c.b : "-");
	}
	lan_prefix_len = saved;
}

TEST(ConfigSnapshot, RouterModeTest)
{
	// An empty mode counts as router. Names must match whole, so "apx" is neither mode.
	struct { const char *mode; bool router, ap; } cases[] = {
		{"", true, false}, {"router", true, false}, {"ap", false, true},
		{"apx", false, false}, {"repeater", false, false}, {"routerx", false, false},
	};
	char saved[SYS_MODE_SIZE];
	memcpy(saved, sys_mode, sizeof saved);
	for (auto &c : cases) {
		snprintf(sys_mode, sizeof sys_mode, "%s", c.mode);
		EXPECT_EQ(sys_mode_is_router(), c.router) << c.mode;
		EXPECT_EQ(sys_mode_is_ap(), c.ap) << c.mode;
	}
	memcpy(sys_mode, saved, sizeof saved);
}

}  // namespace
