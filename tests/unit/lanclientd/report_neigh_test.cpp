/*
 * A single table drives report_neigh_parse over accepted and refused texts of a hardware address
 * followed by an IPv4 address. The verdict is compared for each row, the parsed bytes just for
 * rows expected to succeed.
 */
#include "report_neigh.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ReportNeigh, ParsesMacAndAddress)
{
	// The two padded rows sit on either side of the 63-character limit: 17 + 33 + 13 is exactly 63
	// and fits, while 17 + 36 leaves room for 10 characters of the address.
	struct { std::string text; bool ok; uint8_t mac[6]; const char *ip; } cases[] = {
		{"aa:bb:cc:dd:ee:ff   192.168.0.20", true, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, "192.168.0.20"},
		{"00:11:22:33:44:55 10.0.0.1", true, {0, 0x11, 0x22, 0x33, 0x44, 0x55}, "10.0.0.1"},
		{"A:B:C:D:E:F 10.0.0.2", true, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}, "10.0.0.2"},
		{"aa:bb:cc:dd:ee:ff", false, {}, nullptr},
		{"aa:bb:cc:dd:ee 192.168.0.20", false, {}, nullptr},
		{"aa-bb-cc-dd-ee-ff 192.168.0.20", false, {}, nullptr},
		{"zz:bb:cc:dd:ee:ff 192.168.0.20", false, {}, nullptr},
		{"aa:bb:cc:dd:ee:ff 0.0.0.0", false, {}, nullptr},
		{"aa:bb:cc:dd:ee:ff not-an-address", false, {}, nullptr},
		{"aa:bb:cc:dd:ee:ff ", false, {}, nullptr},
		{" aa:bb:cc:dd:ee:ff 1.2.3.4", false, {}, nullptr},
		{"", false, {}, nullptr},
		// Only 63 characters count: the address is cut to "192.168.0." here.
		{"aa:bb:cc:dd:ee:ff" + std::string(36, ' ') + "192.168.0.200", false, {}, nullptr},
		{"aa:bb:cc:dd:ee:ff" + std::string(33, ' ') + "192.168.0.200", true,
		 {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, "192.168.0.200"},
		{"aa:bb:cc:dd:ee:ff 1.2.3.4" + std::string(10000, 'x'), false, {}, nullptr},
	};
	for (auto &c : cases) {
		uint8_t mac[6] = {};
		uint32_t ip = 0;
		ASSERT_EQ(report_neigh_parse(c.text.c_str(), mac, &ip), c.ok) << c.text.substr(0, 80);
		if (!c.ok)
			continue;
		EXPECT_EQ(memcmp(mac, c.mac, 6), 0) << c.text;
		// inet_addr returns network byte order, so the parser must store the address that way too.
		EXPECT_EQ(ip, inet_addr(c.ip)) << c.text;
	}
}

}  // namespace
