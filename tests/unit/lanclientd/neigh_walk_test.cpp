#include "observe/neigh_walk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Builds netlink messages the way the kernel lays out a neighbour dump.
struct Dump {
	std::vector<uint8_t> bytes;

	void put(const void *p, size_t n)
	{
		const auto *b = static_cast<const uint8_t *>(p);
		bytes.insert(bytes.end(), b, b + n);
	}
	void pad() { bytes.resize((bytes.size() + 3) & ~size_t(3)); }

	// A neighbour message; dst/lladdr may be null. Returns its offset.
	size_t neigh(uint8_t family, uint16_t state, const char *dst, const uint8_t *lladdr, uint16_t type = 28)
	{
		size_t start = bytes.size();
		std::vector<uint8_t> attrs;
		// Sized first, then copied into: GCC 12 at -O3 warns falsely
		// (-Wstringop-overflow) on inserting a few bytes at a time.
		auto attr = [&](uint16_t t, const void *p, uint16_t n) {
			uint16_t len = static_cast<uint16_t>(4 + n);
			size_t at = attrs.size();
			attrs.resize((at + len + 3) & ~size_t(3));
			memcpy(attrs.data() + at, &len, 2);
			memcpy(attrs.data() + at + 2, &t, 2);
			memcpy(attrs.data() + at + 4, p, n);
		};
		if (dst) {
			uint32_t a = inet_addr(dst);
			attr(NEIGH_ATTR_DST, &a, 4);
		}
		if (lladdr)
			attr(NEIGH_ATTR_LLADDR, lladdr, 6);
		uint32_t len = static_cast<uint32_t>(28 + attrs.size());
		uint16_t flags = 2;
		uint32_t zero = 0;
		put(&len, 4);
		put(&type, 2);
		put(&flags, 2);
		put(&zero, 4);
		put(&zero, 4);
		uint8_t nd[12] = {family};
		int32_t ifindex = 3;
		memcpy(nd + 4, &ifindex, 4);
		memcpy(nd + 8, &state, 2);
		put(nd, 12);
		put(attrs.data(), attrs.size());
		return start;
	}
	void control(uint16_t type)
	{
		uint32_t len = 20, zero = 0;
		uint16_t flags = 2;
		put(&len, 4);
		put(&type, 2);
		put(&flags, 2);
		put(&zero, 4);
		put(&zero, 4);
		put(&zero, 4);
	}
	std::vector<NeighRecord> ipv4() const
	{
		std::vector<NeighRecord> out;
		neigh_for_each_ipv4(bytes.data(), bytes.size(), [&](const NeighRecord &r) { out.push_back(r); });
		return out;
	}
};

const uint8_t MAC1[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t MAC2[6] = {0x02, 0, 0, 0, 0, 0x02};

TEST(NeighWalk, ReadsIpv4RecordsAndSkipsOtherFamiliesAndDone)
{
	Dump d;
	d.neigh(2, 0x02, "192.168.0.10", MAC1);
	d.neigh(10, 0x02, nullptr, MAC2);       // an IPv6 neighbour
	d.neigh(2, 0x20, "192.168.0.11", nullptr);  // failed, no link-layer address
	d.neigh(2, 0x40, "192.168.0.12", MAC2);
	d.control(NETLINK_MSG_DONE);
	auto recs = d.ipv4();
	ASSERT_EQ(recs.size(), 3u);
	EXPECT_EQ(recs[0].dst, inet_addr("192.168.0.10"));
	EXPECT_TRUE(recs[0].has_lladdr);
	EXPECT_EQ(memcmp(recs[0].lladdr, MAC1, 6), 0);
	EXPECT_EQ(recs[0].ifindex, 3);
	EXPECT_EQ(recs[1].state, 0x20);
	EXPECT_TRUE(recs[1].has_dst);
	EXPECT_FALSE(recs[1].has_lladdr);
	EXPECT_EQ(recs[2].state, 0x40);
}

TEST(NeighWalk, MalformedInputNeverReadsPastTheEnd)
{
	Dump good;
	good.neigh(2, 0x02, "192.168.0.10", MAC1);
	size_t second = good.neigh(2, 0x02, "192.168.0.20", MAC2);

	struct Case { const char *what; std::vector<uint8_t> bytes; size_t expect; };
	std::vector<Case> cases;
	// Cut in the middle of the second message: the first is still read.
	cases.push_back({"truncated", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + second + 20), 1});
	// A length field that claims more than remains stops the walk.
	auto lying = good.bytes;
	uint32_t big = 4096;
	memcpy(lying.data() + second, &big, 4);
	cases.push_back({"length beyond end", lying, 1});
	// A length below the header size stops the walk.
	auto tiny = good.bytes;
	uint32_t small = 8;
	memcpy(tiny.data(), &small, 4);
	cases.push_back({"length below header", tiny, 0});
	// A message too short for the neighbour header is stepped over.
	Dump shortmsg;
	shortmsg.control(28);
	shortmsg.neigh(2, 0x02, "192.168.0.30", MAC1);
	cases.push_back({"short message", shortmsg.bytes, 1});
	// An attribute whose length overruns the message is ignored with what follows.
	Dump badattr;
	size_t at = badattr.neigh(2, 0x02, "192.168.0.40", MAC1);
	uint16_t alen = 200;
	memcpy(badattr.bytes.data() + at + 28, &alen, 2);
	cases.push_back({"attribute overrun", badattr.bytes, 1});
	cases.push_back({"fewer than 16 bytes", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + 15), 0});

	for (auto &c : cases) {
		// Copy into an exact-size heap block so that an overread is caught by sanitizers.
		std::vector<uint8_t> exact(c.bytes);
		size_t n = 0;
		neigh_for_each_ipv4(exact.data(), exact.size(), [&](const NeighRecord &) { n++; });
		EXPECT_EQ(n, c.expect) << c.what;
	}
	Dump bad;
	bad = badattr;
	auto recs = bad.ipv4();
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_FALSE(recs[0].has_dst);
	EXPECT_FALSE(recs[0].has_lladdr);
}

TEST(NeighWalk, DatagramScan)
{
	Dump records;
	records.neigh(2, 0x02, "192.168.0.10", MAC1);
	records.neigh(2, 0x02, "192.168.0.11", MAC2);
	Dump done = records;
	done.control(NETLINK_MSG_DONE);
	Dump error = records;
	error.control(NETLINK_MSG_ERROR);
	Dump remnant = records;
	remnant.bytes.resize(remnant.bytes.size() - 10);
	Dump empty_table;
	empty_table.control(NETLINK_MSG_DONE);

	struct { const char *what; const Dump &d; DatagramScan expect; } cases[] = {
		{"records only", records, DatagramScan::More},
		{"records and done", done, DatagramScan::Done},
		{"error message", error, DatagramScan::Error},
		{"truncated last message", remnant, DatagramScan::Remnant},
		{"empty table", empty_table, DatagramScan::Done},
	};
	for (auto &c : cases)
		EXPECT_EQ(netlink_datagram_scan(c.d.bytes.data(), c.d.bytes.size()), c.expect) << c.what;
	EXPECT_TRUE(empty_table.ipv4().empty());

	// Several datagrams stored one after the other read as one buffer.
	Dump joined = records;
	joined.put(done.bytes.data(), done.bytes.size());
	EXPECT_EQ(joined.ipv4().size(), 4u);
}

// A datagram is the dump only when every message in it answers our request.
TEST(NeighWalk, DatagramAnswersOnlyItsRequest)
{
	Dump d;
	size_t first = d.neigh(2, 0x02, "192.168.0.10", MAC1);
	size_t second = d.neigh(2, 0x02, "192.168.0.11", MAC2);
	auto stamp = [&](size_t msg, uint32_t seq, uint32_t port) {
		memcpy(&d.bytes[msg + 8], &seq, 4);
		memcpy(&d.bytes[msg + 12], &port, 4);
	};
	stamp(first, 77, 4242);
	stamp(second, 77, 4242);
	EXPECT_TRUE(netlink_datagram_answers(d.bytes.data(), d.bytes.size(), 77, 4242));
	EXPECT_FALSE(netlink_datagram_answers(d.bytes.data(), d.bytes.size(), 78, 4242));
	stamp(second, 77, 1);
	EXPECT_FALSE(netlink_datagram_answers(d.bytes.data(), d.bytes.size(), 77, 4242));
}

}  // namespace
