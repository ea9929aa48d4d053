/*
 * Tests how forwarding records are hashed by MAC and tied to their bridge, and how a port number
 * and bridge lead to an interface name. The bridge comes from the global bridge_list: its row
 * counts divide the flat record array in order, so a test must fill the list before
 * fdb_hash_build. Lookups then go through the caller's heads and nodes arrays.
 */
#include "observe/bridge_fdb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Reads bytes 0-3 and 2-5 as little-endian words, multiplies them modulo 2^32 and XORs the four
// bytes of the product. For 0,0,1,0,0,0 the words are 0x10000 and 1, and the product's third byte
// gives bucket 1. The casts keep the top byte from being shifted into an int's sign bit.
unsigned reference_bucket(const uint8_t *m)
{
	uint32_t a = m[0] | m[1] << 8 | m[2] << 16 | uint32_t(m[3]) << 24;
	uint32_t b = m[2] | m[3] << 8 | m[4] << 16 | uint32_t(m[5]) << 24;
	uint32_t x = a * b;
	return (x ^ x >> 8 ^ x >> 16 ^ x >> 24) & 255;
}

TEST(FdbHash, BucketIndex)
{
	struct { uint8_t mac[6]; unsigned bucket; } cases[] = {
		{{0, 0, 0, 0, 0, 0}, 0},
		{{1, 0, 0, 0, 0, 0}, 0},                       // second word is 0
		{{0, 0, 1, 0, 0, 0}, 1},                       // 1 * 1
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1},     // 0xffffffff^2 = 1 mod 2^32
		{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 2},    // 2 * 2^24, folded from the top byte
	};
	for (auto &c : cases)
		EXPECT_EQ(fdb_bucket_index(c.mac), c.bucket);
	uint8_t m[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	// Varies two bytes per round, with wrap-around, to compare 64 more addresses against the
	// independent calculation.
	for (int i = 0; i < 64; i++, m[5] += 7, m[1] ^= uint8_t(i))
		EXPECT_EQ(fdb_bucket_index(m), reference_bucket(m));
}

FdbEntry record(uint8_t last, uint8_t port, uint8_t local = 0)
{
	FdbEntry e{};
	uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
	memcpy(e.mac_addr, mac, 6);
	e.port_no = port;
	e.is_local = local;
	return e;
}

TEST(FdbHash, RecordsCarryTheirBridgeEvenAfterAnEmptyOne)
{
	// The list is global, so rows left by another test would shift the division of records.
	bridge_list = BridgeList{};
	strcpy(bridge_list.rows[0].name, "br-empty");
	bridge_list.rows[0].count = 0;
	strcpy(bridge_list.rows[1].name, "br-lan");
	bridge_list.rows[1].count = 2;
	strcpy(bridge_list.rows[2].name, "br-guest");
	bridge_list.rows[2].count = 1;
	// Counts 0, 2 and 1 give br-empty nothing, br-lan the first two records and br-guest the
	// third. A build that failed to skip the empty row would label record 1 wrongly.
	std::vector<FdbEntry> recs = {record(1, 1), record(2, 2, 1), record(3, 1)};
	std::vector<FdbNode> nodes(recs.size());
	FdbNode *heads[FDB_BUCKETS] = {};
	fdb_hash_build(recs.data(), nodes.data(), recs.size(), heads);

	struct { uint8_t last; const char *bridge; uint8_t port, local; } want[] = {
		{1, "br-lan", 1, 0}, {2, "br-lan", 2, 1}, {3, "br-guest", 1, 0},
	};
	for (auto &w : want) {
		uint8_t mac[6] = {0x02, 0, 0, 0, 0, w.last};
		const FdbNode *n = fdb_find(mac, heads);
		ASSERT_NE(n, nullptr);
		EXPECT_STREQ(n->bridge, w.bridge);
		EXPECT_EQ(n->port_no, w.port);
		EXPECT_EQ(n->is_local, w.local);
	}
	uint8_t unknown[6] = {0x02, 0, 0, 0, 0, 9};
	EXPECT_EQ(fdb_find(unknown, heads), nullptr);
}

TEST(FdbHash, CollidingMacsChainInRecordOrder)
{
	bridge_list = BridgeList{};
	strcpy(bridge_list.rows[0].name, "br-lan");
	// Same MAC twice (two bridges would list it twice) and MACs sharing a bucket.
	std::vector<FdbEntry> recs;
	// These MACs hash to twice their last byte modulo 256, so i and i + 128 collide: 7 and 135
	// both land in bucket 14. Their ports differ (2 and 0), which exposes a lookup that compares
	// buckets only.
	for (uint8_t i = 0; i < 200; i++)
		recs.push_back(record(i, static_cast<uint8_t>(i % 5)));
	// A second record for MAC 7; the lookup must still give port 2, not 42.
	recs.push_back(record(7, 42));
	bridge_list.rows[0].count = static_cast<uint32_t>(recs.size());
	std::vector<FdbNode> nodes(recs.size());
	FdbNode *heads[FDB_BUCKETS] = {};
	fdb_hash_build(recs.data(), nodes.data(), recs.size(), heads);
	for (uint8_t i = 0; i < 200; i++) {
		uint8_t mac[6] = {0x02, 0, 0, 0, 0, i};
		const FdbNode *n = fdb_find(mac, heads);
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->port_no, i % 5) << int(i);  // the first record of a MAC wins
	}
}

// Port numbers repeat between bridges: port 1 is eth1 on br-lan but wlan0-1 on br-guest. Both
// values must match in the same row, so port 2 on br-guest gives -1.
TEST(PortTable, LookupMatchesPortAndBridge)
{
	port_table = PortTable{};
	auto row = [](int i, const char *br, uint8_t port, const char *ifname) {
		strcpy(port_table.rows[i].bridge, br);
		port_table.rows[i].port_no = port;
		strcpy(port_table.rows[i].ifname, ifname);
	};
	row(0, "br-lan", 1, "eth1");
	row(1, "br-lan", 2, "wlan0");
	row(2, "br-guest", 1, "wlan0-1");
	struct { uint8_t port; const char *bridge; int rc; const char *ifname; } cases[] = {
		{1, "br-lan", 0, "eth1"}, {2, "br-lan", 0, "wlan0"}, {1, "br-guest", 0, "wlan0-1"},
		{3, "br-lan", -1, ""}, {2, "br-guest", -1, ""}, {1, "br-other", -1, ""},
	};
	for (auto &c : cases) {
		char out[IFNAME_FIELD] = "";
		EXPECT_EQ(port_table_lookup(out, c.port, c.bridge), c.rc) << int(c.port) << c.bridge;
		if (c.rc == 0) {
			EXPECT_STREQ(out, c.ifname);
		}
	}
}

}  // namespace
