/*
 * Tests ARP frame building and parsing, the list of addresses waiting for a probe answer, and the
 * text view of a client. The frame tests work on byte buffers, so they need no socket. The list is
 * a global shared by its tests, which is why a fixture empties it after each one. Pointers
 * returned by probe_list_add are used to mark answers and are valid only until the list is
 * cleared.
 */
#include "client_view.h"
#include "core/client_table.h"
#include "observe/arp_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const uint8_t BRIDGE[6] = {0x02, 0xbb, 0, 0, 0, 1};
const uint8_t STATION[6] = {0x02, 0xcc, 0, 0, 0, 7};

TEST(ArpFrame, RequestLayout)
{
	uint8_t f[ARP_FRAME_LEN];
	arp_request_build(f, BRIDGE, inet_addr("192.168.0.1"), STATION, inet_addr("192.168.0.7"));
	// 14 bytes of Ethernet header and 28 of ARP make 42. The frame is addressed to the station
	// itself, while the target hardware address inside the ARP part stays zero.
	const uint8_t want[ARP_FRAME_LEN] = {
		0x02, 0xcc, 0, 0, 0, 7,  0x02, 0xbb, 0, 0, 0, 1,  0x08, 0x06,
		0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01,
		0x02, 0xbb, 0, 0, 0, 1,  192, 168, 0, 1,
		0, 0, 0, 0, 0, 0,  192, 168, 0, 7,
	};
	EXPECT_EQ(memcmp(f, want, sizeof want), 0);
}

TEST(ArpFrame, OnlyRepliesAreAccepted)
{
	uint8_t f[60] = {};
	arp_request_build(f, STATION, inet_addr("192.168.0.7"), BRIDGE, inet_addr("192.168.0.1"));
	uint8_t mac[6];
	uint32_t ip;
	EXPECT_FALSE(arp_reply_parse(f, sizeof f, mac, &ip));  // a request
	// Bytes 20 and 21 hold the ARP operation in network order, so this turns request (1) into
	// reply (2) and changes nothing else.
	f[21] = 2;
	ASSERT_TRUE(arp_reply_parse(f, sizeof f, mac, &ip));
	EXPECT_EQ(ip, inet_addr("192.168.0.7"));
	EXPECT_EQ(memcmp(mac, STATION, 6), 0);
	EXPECT_FALSE(arp_reply_parse(f, 41, mac, &ip));  // too short
}

struct ProbeListTest : ::testing::Test {
	void TearDown() override { probe_list_clear(); }
	std::vector<std::string> order()
	{
		std::vector<std::string> out;
		for (ProbeCandidate *c = probe_list.head; c; c = c->next)
			out.push_back(c->ip);
		return out;
	}
};

TEST_F(ProbeListTest, LaterCandidatesGoBehindTheHead)
{
	probe_list_add("192.168.0.1", STATION);
	probe_list_add("192.168.0.2", STATION);
	probe_list_add("192.168.0.3", BRIDGE);
	// A new candidate is linked directly after the head: .2 follows .1, then .3 goes between them.
	// The head itself stays first.
	EXPECT_EQ(order(), (std::vector<std::string>{"192.168.0.1", "192.168.0.3", "192.168.0.2"}));
	probe_list_clear();
	EXPECT_EQ(probe_list.head, nullptr);
}

// Settling is judged per MAC, not per address: one answer from STATION covers both its addresses,
// but BRIDGE still has to answer for itself.
TEST_F(ProbeListTest, SettledWhenEveryMacHasAnAnswer)
{
	ProbeCandidate *a1 = probe_list_add("192.168.0.10", STATION);
	probe_list_add("192.168.0.11", STATION);
	ProbeCandidate *b = probe_list_add("192.168.0.12", BRIDGE);
	EXPECT_FALSE(probe_list_settled());
	a1->answered = 1;  // the silent sibling address is settled by it
	EXPECT_FALSE(probe_list_settled());
	b->answered = 1;
	EXPECT_TRUE(probe_list_settled());
	probe_list_clear();
	EXPECT_TRUE(probe_list_settled());  // nothing to wait for
}

TEST(ClientView, MacTextAndViewFill)
{
	char text[MAC_TEXT_SIZE];
	const uint8_t m[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	mac_to_text(m, text);
	EXPECT_STREQ(text, "00-1A-2B-3C-4D-5E");

	ClientEntry e{};
	memset(e.hostname, 'h', sizeof e.hostname);  // no terminator: the view still ends
	e.ip = inet_addr("192.168.0.9");
	memcpy(e.mac, m, 6);
	e.wire_type = WIRE_WIRED;
	// The guest flag is set on purpose: a wired client is still shown as NON_GUEST.
	e.guest = GUEST_YES;
	ClientView v;
	client_view_fill(&e, &v);
	EXPECT_EQ(strlen(v.hostname), 64u);
	EXPECT_STREQ(v.ip, "192.168.0.9");
	EXPECT_STREQ(v.mac, "00-1A-2B-3C-4D-5E");
	EXPECT_STREQ(v.wire_type, "wired");
	EXPECT_STREQ(v.guest, "NON_GUEST");
}

}  // namespace
