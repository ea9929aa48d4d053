/*
 * Tests the client list, the ARP slots and the helpers that turn client values into text. The list
 * and the slots are globals, so the fixture starts each test that changes them from an empty state
 * and frees the entries afterwards. Entries are owned by the list once added or appended, and
 * pointers to them end with client_table_clear. The helper tests use no fixture because they leave
 * both globals alone.
 */
#include "core/client_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct ClientTableTest : ::testing::Test {
	void SetUp() override
	{
		client_table_init();
		arp_slot_table = ArpSlotTable{};
	}
	void TearDown() override { client_table_clear(); }
};

const uint8_t MAC_A[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const uint8_t MAC_B[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

TEST_F(ClientTableTest, KeepsAcceptanceOrderAndFindsFirstMatch)
{
	ClientEntry *e1 = client_table_add(inet_addr("192.168.0.5"), MAC_A);
	ClientEntry *e2 = client_table_add(inet_addr("192.168.0.6"), MAC_B);
	// Adding does not merge duplicates: this entry repeats the address of e1 and the MAC of e2, so
	// the searches below show that the earlier entry wins.
	ClientEntry *e3 = client_table_add(inet_addr("192.168.0.5"), MAC_B);
	ASSERT_TRUE(e1 && e2 && e3);
	EXPECT_EQ(client_table.head, e1);
	EXPECT_EQ(e1->next, e2);
	EXPECT_EQ(e2->next, e3);
	EXPECT_EQ(client_table.tail, e3);
	EXPECT_EQ(client_table_length(), 3u);
	EXPECT_EQ(client_table_find_by_ip(inet_addr("192.168.0.5")), e1);
	EXPECT_EQ(client_table_find_by_mac(MAC_B), e2);
	EXPECT_EQ(client_table_find_by_ip(inet_addr("192.168.0.7")), nullptr);
	EXPECT_TRUE(client_table_contains(inet_addr("192.168.0.5"), MAC_B));
	// Both values are in the table but in different entries; the pair has to come from one entry.
	EXPECT_FALSE(client_table_contains(inet_addr("192.168.0.6"), MAC_A));
	EXPECT_EQ(client_table_find_by_mac(nullptr), nullptr);
	client_table_clear();
	EXPECT_EQ(client_table.head, nullptr);
	EXPECT_EQ(client_table.tail, nullptr);
	EXPECT_EQ(client_table_length(), 0u);
}

TEST_F(ClientTableTest, NewEntryStartsUnnamedUnclassifiedUnknownType)
{
	ClientEntry *e = client_entry_new();
	ASSERT_NE(e, nullptr);
	ClientEntry zero{};
	EXPECT_EQ(memcmp(e->hostname, zero.hostname, sizeof zero.hostname), 0);
	EXPECT_EQ(e->ip, 0u);
	EXPECT_EQ(e->wire_type, 0);
	EXPECT_EQ(e->guest, 0);
	// The unknown type is -1 because 0 is a real type, "other".
	EXPECT_EQ(e->device_type, -1);
	EXPECT_EQ(e->next, nullptr);
	client_table_append(e);  // owned and freed by the table from here
}

TEST(ClientTableHelpers, MacEqualNeedsBothAndAllBytes)
{
	uint8_t c[6];
	memcpy(c, MAC_A, 6);
	EXPECT_TRUE(mac_equal(MAC_A, c));
	c[5] ^= 1;
	EXPECT_FALSE(mac_equal(MAC_A, c));
	EXPECT_FALSE(mac_equal(MAC_A, nullptr));
	// Two null pointers do not count as equal, so two missing addresses are not taken for the same
	// client.
	EXPECT_FALSE(mac_equal(nullptr, nullptr));
}

TEST(ClientTableHelpers, IpToStringIsDottedQuadInWireOrder)
{
	struct { const char *in; } cases[] = {{"0.0.0.0"}, {"192.168.0.1"}, {"255.255.255.255"}, {"10.1.200.3"}};
	for (auto &c : cases) {
		auto text = ip_to_string(inet_addr(c.in));
		ASSERT_TRUE(text);
		EXPECT_STREQ(text.get(), c.in);
	}
}

TEST(ClientTableHelpers, DeviceTypeNamesCaseInsensitively)
{
	// Names must match in full apart from letter case: "phones" is not taken for "phone". Unknown,
	// empty and null names give -1.
	struct { const char *name; int index; } cases[] = {
		{"other", 0}, {"PHONE", 2}, {"Iot_Device", 7}, {"printer", 6},
		{"entertainment", 5}, {"phones", -1}, {"", -1}, {nullptr, -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(device_type_from_name(c.name), c.index) << (c.name ? c.name : "(null)");
	EXPECT_STREQ(device_type_name(-1), "unknown");
	// Valid indexes run from 0 to 7, so 8 is the first one past the end.
	EXPECT_STREQ(device_type_name(8), "unknown");
	EXPECT_STREQ(device_type_name(3), "laptop");
}

TEST(ClientTableHelpers, WireAndGuestTexts)
{
	// Wire type 8 overrides the guest value, so {8, 1} is NON_GUEST. An unknown wire type does
	// not: {9, 2} still follows its guest value. Values outside the known ranges give the text
	// UNKNOW.
	struct { uint8_t wire, guest; const char *wire_text, *guest_text; } cases[] = {
		{1, 1, "2.4G", "GUEST"},       {2, 2, "5G", "NON_GUEST"},    {3, 0, "5G_2", "UNKNOW"},
		{4, 2, "6G", "NON_GUEST"},     {5, 1, "iot_2.4G", "GUEST"},  {6, 2, "iot_5G", "NON_GUEST"},
		{7, 2, "iot_5G_2", "NON_GUEST"}, {8, 1, "wired", "NON_GUEST"}, {8, 0, "wired", "NON_GUEST"},
		{9, 2, "UNKNOW", "NON_GUEST"}, {0, 0, "UNKNOW", "UNKNOW"},   {200, 7, "UNKNOW", "UNKNOW"},
	};
	for (auto &c : cases) {
		EXPECT_STREQ(wire_type_text(c.wire), c.wire_text) << int(c.wire);
		EXPECT_STREQ(guest_text(c.wire, c.guest), c.guest_text) << int(c.wire) << "/" << int(c.guest);
	}
}

TEST_F(ClientTableTest, ArpSlotsAreIndexedByLastOctet)
{
	arp_slot_set(inet_addr("10.0.0.20"), MAC_A);
	// A reference, so the checks below see each later write to slot 20.
	const ArpSlot &s = arp_slot_table.slots[20];
	EXPECT_EQ(s.ip, inet_addr("10.0.0.20"));
	EXPECT_EQ(s.active, 1u);
	EXPECT_TRUE(mac_equal(s.mac, MAC_A));

	// Another address with the same last octet shares the slot; the later write wins,
	// and a match compares only the MAC.
	arp_slot_set(inet_addr("10.0.1.20"), MAC_B);
	EXPECT_EQ(s.ip, inet_addr("10.0.1.20"));
	EXPECT_TRUE(arp_slot_matches(inet_addr("10.0.0.20"), MAC_B));
	EXPECT_FALSE(arp_slot_matches(inet_addr("10.0.0.20"), MAC_A));
	EXPECT_FALSE(arp_slot_matches(0, MAC_B));
	EXPECT_FALSE(arp_slot_matches(inet_addr("10.0.0.20"), nullptr));

	// Only the active mark is dropped; address and MAC stay, so the slot can still be matched.
	arp_slots_reset_active();
	EXPECT_EQ(s.active, 0u);
	EXPECT_EQ(s.ip, inet_addr("10.0.1.20"));

	// Absent arguments change nothing.
	arp_slot_set(0, MAC_A);
	arp_slot_set(inet_addr("10.0.0.21"), nullptr);
	arp_slot_clear(0);
	EXPECT_EQ(arp_slot_table.slots[0].ip, 0u);
	EXPECT_EQ(arp_slot_table.slots[21].ip, 0u);
	EXPECT_EQ(s.ip, inet_addr("10.0.1.20"));

	arp_slot_clear(inet_addr("192.168.5.20"));
	EXPECT_EQ(s.ip, 0u);
	EXPECT_FALSE(arp_slot_matches(inet_addr("10.0.0.20"), MAC_B));
}

TEST(ClientText, AddressesAndMacsAsTheRepliesWriteThem)
{
	char ip[IPV4_TEXT_SIZE];
	for (const char *text : {"192.168.1.20", "0.0.0.0", "255.255.255.255", "10.0.100.9"}) {
		ipv4_to_text(inet_addr(text), ip);
		EXPECT_STREQ(ip, text);
	}
	EXPECT_STREQ(ip_to_string(inet_addr("172.16.5.1")).get(), "172.16.5.1");
	// The bytes cover a leading zero, a zero byte, 0xff and mixed digits, so a lost padding digit
	// or wrong letter case would show.
	const uint8_t mac[6] = {0x0a, 0xbc, 0, 0xff, 0x12, 0x9d};
	char text[MAC_TEXT_SIZE];
	mac_to_dashed_text(mac, text, true);
	EXPECT_STREQ(text, "0A-BC-00-FF-12-9D");
	mac_to_dashed_text(mac, text, false);
	EXPECT_STREQ(text, "0a-bc-00-ff-12-9d");
}

}  // namespace
