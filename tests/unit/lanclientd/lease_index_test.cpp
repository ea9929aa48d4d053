// The indexed look-ups answer exactly as the linear ones over the same records:
// first record wins, "*" never names, the address is the fallback, a type is
// taken from the first record of the MAC that has one.
#include "observe/lease_index.h"
#include "observe/leases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

LeaseRecord lease(uint8_t last, const char *name, const char *ip, int32_t type)
{
	LeaseRecord r{};
	const uint8_t mac[6] = {0x02, 0x10, 0, 0, 0, last};
	memcpy(r.mac, mac, 6);
	snprintf(r.hostname, sizeof r.hostname, "%s", name);
	snprintf(r.ip, sizeof r.ip, "%s", ip);
	r.device_type = type;
	return r;
}

TEST(LeaseIndex, AnswersAsTheLinearLookUps)
{
	std::vector<LeaseRecord> records = {
		lease(1, "*", "192.168.0.10", -1),       // no name: the next record of the MAC names it
		lease(1, "laptop", "192.168.0.11", 3),
		lease(1, "laptop-old", "192.168.0.12", 5),
		lease(2, "printer", "192.168.0.20", -1),
		lease(3, "*", "192.168.0.30", 2),        // named only through another MAC's address
		lease(4, "by-address", "192.168.0.30", -1),
		lease(5, "phone", "1234567890123456789", 1),  // a text as long as the record holds
	};
	for (uint8_t i = 0; i < 200; i++)  // enough records to make the tables wrap
		records.push_back(lease(static_cast<uint8_t>(100 + i / 2), i % 2 ? "*" : "bulk", "10.0.0.1", i % 3 - 1));
	LeaseIndex index;
	ASSERT_TRUE(index.build(records.data(), records.size()));

	const char *addresses[] = {"192.168.0.30", "192.168.0.99", "192.168.0.11", "1234567890123456789", nullptr};
	for (unsigned last = 0; last < 256; last++) {
		const uint8_t mac[6] = {0x02, 0x10, 0, 0, 0, static_cast<uint8_t>(last)};
		for (const char *ip : addresses) {
			SCOPED_TRACE(std::to_string(last) + " " + (ip ? ip : "(none)"));
			ClientEntry linear{}, indexed{};
			memset(indexed.hostname, 'x', sizeof indexed.hostname);  // cleared by the look-up
			EXPECT_EQ(index.name_lookup(mac, &indexed, ip),
				  lease_name_lookup(records.data(), records.size(), mac, &linear, ip));
			EXPECT_EQ(std::string(indexed.hostname, sizeof indexed.hostname),
				  std::string(linear.hostname, sizeof linear.hostname));
		}
		int32_t linear_type = -7, indexed_type = -7;
		EXPECT_EQ(index.device_type_lookup(mac, &indexed_type),
			  lease_device_type_lookup(records.data(), records.size(), mac, &linear_type));
		EXPECT_EQ(indexed_type, linear_type);
	}
}

TEST(LeaseIndex, NoRecordsFindNothing)
{
	LeaseIndex index;
	ASSERT_TRUE(index.build(nullptr, 0));
	const uint8_t mac[6] = {};
	ClientEntry e{};
	int32_t type = -7;
	EXPECT_EQ(index.name_lookup(mac, &e, "0.0.0.0"), 0);
	EXPECT_FALSE(index.device_type_lookup(mac, &type));
	EXPECT_EQ(type, -7);
}

}  // namespace
