/*
 * Checks ARP frames byte by byte, the order and settling of the probe list, the text view of a
 * client entry, and the packet socket behind ArpSocketUse. The list tests share the global
 * probe_list, which their fixture empties after each test. The socket test moves its thread into a
 * new network namespace for good, brings the loopback up there, sends frames through a second
 * socket and reads what ArpSocketUse lets through.
 */
#include "client_view.h"
#include "core/client_table.h"
#include "core/unique_fd.h"
#include "observe/arp_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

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
	// 42 bytes: 14 of Ethernet header, 8 of fixed ARP fields, then 10 each for sender and target.
	// The frame goes straight to the station's MAC, not to broadcast, while the target MAC inside
	// the ARP part stays zero.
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
	// Longer than the 42 bytes built, like a frame padded to the Ethernet minimum, so the parser
	// has to accept trailing bytes.
	uint8_t f[60] = {};
	arp_request_build(f, STATION, inet_addr("192.168.0.7"), BRIDGE, inet_addr("192.168.0.1"));
	uint8_t mac[6];
	uint32_t ip;
	EXPECT_FALSE(arp_reply_parse(f, sizeof f, mac, &ip));  // a request
	// The operation sits at offsets 20 and 21, high byte first; this turns request (1) into reply
	// (2).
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
	// The third address lands right behind the head and pushes .2 back, so the first candidate
	// added keeps its place.
	EXPECT_EQ(order(), (std::vector<std::string>{"192.168.0.1", "192.168.0.3", "192.168.0.2"}));
	probe_list_clear();
	EXPECT_EQ(probe_list.head, nullptr);
}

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
	// The marker alone does not decide the guest text: this entry is wired, so "NON_GUEST" is
	// expected below despite GUEST_YES.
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

namespace {

// A frame on the loopback device of a network namespace of the test's own:
// an ARP packet of the given operation from the given sender address.
void inject(int sock, int ifindex, uint16_t op, uint8_t sender_last)
{
	uint8_t f[ARP_FRAME_LEN];
	const uint8_t sender[6] = {0x02, 0xdd, 0, 0, 0, sender_last};
	// The builder takes addresses in network order; sender_last 2 gives 127.0.0.2.
	arp_request_build(f, sender, htonl(0x7f000000u | sender_last), BRIDGE, htonl(0x7f000001u));
	f[21] = static_cast<uint8_t>(op);
	struct sockaddr_ll to = {};
	to.sll_family = AF_PACKET;
	to.sll_ifindex = ifindex;
	// A failed ASSERT here leaves just this helper; the calling test runs on.
	ASSERT_EQ(sendto(sock, f, sizeof f, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to),
		  static_cast<ssize_t>(sizeof f));
}

// The sender of the first frame waiting on the socket, or -1.
int first_sender(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	uint8_t f[ARP_RECEIVE_LEN];
	// MSG_DONTWAIT keeps recv from blocking should the frame be gone after poll; a timeout or a
	// short frame gives -1.
	if (poll(&p, 1, 2000) != 1 || recv(fd, f, sizeof f, MSG_DONTWAIT) < static_cast<ssize_t>(ARP_FRAME_LEN))
		return -1;
	// The sender MAC starts at 14 + 8 = 22, so its last byte is at 27.
	return f[27];
}

}  // namespace

TEST(ArpSocket, KeptBetweenUsesHearingRepliesOnlyWhileInUse)
{
	// Frames of our own, on a loopback nobody else listens to.
	if (unshare(CLONE_NEWNET) != 0)
		GTEST_SKIP() << "needs a network namespace of its own (root)";
	// A new namespace starts with its loopback down, and nothing could be sent before the ioctl
	// below.
	int ifindex = static_cast<int>(if_nametoindex("lo"));
	{
		UniqueFd ctl{socket(AF_INET, SOCK_DGRAM, 0)};
		struct ifreq up = {};
		snprintf(up.ifr_name, sizeof up.ifr_name, "lo");
		up.ifr_flags = IFF_UP;
		ASSERT_EQ(ioctl(ctl.fd, SIOCSIFFLAGS, &up), 0);
	}
	UniqueFd tx{socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP))};
	ASSERT_GE(tx.fd, 0);
	int kept;
	{
		ArpSocketUse use;
		ASSERT_GE(use.fd(), 0);
		kept = use.fd();
		// The request goes first: if it got through, first_sender would return 1 instead of 2.
		inject(tx.fd, ifindex, ARPOP_REQUEST, 1);
		inject(tx.fd, ifindex, ARPOP_REPLY, 2);
		EXPECT_EQ(first_sender(use.fd()), 2) << "requests never reach the reader";
	}
	// No ArpSocketUse is alive here. Were this reply queued, the next use would read 3 before 4.
	inject(tx.fd, ifindex, ARPOP_REPLY, 3);  // between uses
	{
		ArpSocketUse use;
		EXPECT_EQ(use.fd(), kept) << "the same socket, not closed and opened again";
		inject(tx.fd, ifindex, ARPOP_REPLY, 4);
		EXPECT_EQ(first_sender(use.fd()), 4) << "nothing queued up between the uses";
	}
}
