/*
 * Checks the reverse-lookup query builder and the answer parser for mDNS against byte sequences
 * put together by hand. A test makes a query with query_for, turns it into a reply with one of the
 * answer helpers, damages single bytes where needed, and hands the result to parse. The query is
 * the base of each reply, so offsets such as ql + 12 count from its end. A rejected datagram comes
 * back as an empty string.
 */
#include "names/mdns_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// octets must hold four values, since the builder gets only the pointer. They go in as written,
// 192 first; reversing them is the builder's work.
std::vector<uint8_t> query_for(std::vector<uint8_t> octets, uint16_t id)
{
	uint8_t out[MDNS_QUERY_MAX];
	size_t len = mdns_build_reverse_query(out, octets.data(), id);
	EXPECT_LE(len, sizeof out);
	return std::vector<uint8_t>(out, out + len);
}

// Puts a length byte before each part and a zero byte, the root label, at the end: labels({"den",
// "local"}) gives 3 d e n 5 l o c a l 0, 11 bytes. Callers keep parts within the 63-byte label
// limit.
std::vector<uint8_t> labels(std::initializer_list<std::string> parts)
{
	std::vector<uint8_t> out;
	for (const std::string &p : parts) {
		out.push_back(static_cast<uint8_t>(p.size()));
		out.insert(out.end(), p.begin(), p.end());
	}
	out.push_back(0);
	return out;
}

TEST(MdnsQuery, ReverseNameOf192_168_0_5Is42Bytes)
{
	std::vector<uint8_t> q = query_for({192, 168, 0, 5}, 0x1001);
	std::vector<uint8_t> want = {0x10, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
	std::vector<uint8_t> name = labels({"5", "0", "168", "192", "in-addr", "arpa"});
	want.insert(want.end(), name.begin(), name.end());
	want.insert(want.end(), {0, 12, 0, 1});
	// A 12-byte header, a 26-byte name (2 + 2 + 4 + 4 + 8 + 5 + 1) and 4 bytes of type and class.
	EXPECT_EQ(q.size(), 42u);
	EXPECT_EQ(q, want);
}

TEST(MdnsQuery, OctetLabelsHaveNoLeadingZeros)
{
	struct Case {
		std::vector<uint8_t> addr;
		std::initializer_list<std::string> name;
	};
	const Case cases[] = {
		{{10, 0, 0, 1}, {"1", "0", "0", "10", "in-addr", "arpa"}},
		{{255, 255, 255, 255}, {"255", "255", "255", "255", "in-addr", "arpa"}},
		{{9, 10, 99, 100}, {"100", "99", "10", "9", "in-addr", "arpa"}},
		{{0, 0, 0, 0}, {"0", "0", "0", "0", "in-addr", "arpa"}},
	};
	for (const Case &c : cases) {
		std::vector<uint8_t> q = query_for(c.addr, 4200);
		std::vector<uint8_t> name = labels(c.name);
		SCOPED_TRACE(std::to_string(c.addr[0]) + "." + std::to_string(c.addr[3]));
		// 16 is the header plus type and class. It has to be an ASSERT, because the iterators
		// below need a query at least that long.
		ASSERT_EQ(q.size(), 16 + name.size());
		EXPECT_EQ(std::vector<uint8_t>(q.begin() + 12, q.end() - 4), name);
	}
	// Four three-digit octets make the longest query: 12 + 4 * 4 + 8 + 5 + 1 + 4 = 46 bytes.
	EXPECT_EQ(query_for({255, 255, 255, 255}, 1).size(), MDNS_QUERY_MAX);
}

// A legacy unicast answer: the question repeated, then one PTR record whose
// owner points back at the question and whose data is `host`.local.
std::vector<uint8_t> answer_for(const std::vector<uint8_t> &query, const std::string &host, uint8_t ancount = 1)
{
	std::vector<uint8_t> d = query;
	d[2] = 0x84;
	d[7] = ancount;
	std::vector<uint8_t> data = labels({host, "local"});
	// 0xc0 0x0c points to offset 12, where the question's name begins. These fields take 12 bytes,
	// so the host name's first length byte lies at query.size() + 12.
	std::vector<uint8_t> record = {0xc0, 0x0c, 0, 12, 0, 1, 0, 0, 0, 10, 0,
				       static_cast<uint8_t>(data.size())};
	d.insert(d.end(), record.begin(), record.end());
	d.insert(d.end(), data.begin(), data.end());
	return d;
}

// The same answer as a responder may also send it: no question, the record's
// owner written out in full.
std::vector<uint8_t> answer_without_question(const std::vector<uint8_t> &query, const std::string &host)
{
	// the question's name stays as the owner; its type and class go
	std::vector<uint8_t> d = query;
	d.resize(d.size() - 4);
	d[2] = 0x84;
	d[5] = 0;
	d[7] = 1;
	std::vector<uint8_t> data = labels({host, "local"});
	// The owner is already in place, so the record goes on with its type. 0x80 in the class is the
	// mDNS cache-flush bit.
	std::vector<uint8_t> record = {0, 12, 0x80, 1, 0, 0, 0, 10, 0, static_cast<uint8_t>(data.size())};
	d.insert(d.end(), record.begin(), record.end());
	d.insert(d.end(), data.begin(), data.end());
	return d;
}

// An answer whose host name is a pointer to the name in an additional record.
std::vector<uint8_t> answer_by_pointer(const std::vector<uint8_t> &query, const std::string &host)
{
	std::vector<uint8_t> d = query;
	d[2] = 0x84;
	d[7] = 1;
	d[11] = 1;
	// Skips the 12 fixed bytes of the answer record and its 2 bytes of data. With the 43-byte
	// query of the table test this is 57, written as the pointer 0xc0 0x39.
	const size_t extra = d.size() + 12 + 2;  // where the additional record's owner starts
	std::vector<uint8_t> record = {0xc0, 0x0c, 0, 12, 0, 1, 0, 0, 0, 10, 0, 2,
				       static_cast<uint8_t>(0xc0 | extra >> 8), static_cast<uint8_t>(extra)};
	d.insert(d.end(), record.begin(), record.end());
	std::vector<uint8_t> name = labels({host, "local"});
	d.insert(d.end(), name.begin(), name.end());
	std::vector<uint8_t> a = {0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 192, 168, 7, 20};
	d.insert(d.end(), a.begin(), a.end());
	return d;
}

std::string parse(const std::vector<uint8_t> &d, size_t query_len, uint16_t id)
{
	// Starts non-zero so that the check below proves a failed parse sets offset to 0.
	size_t offset = 99;
	size_t len = mdns_parse_answer(d.data(), d.size(), query_len, id, &offset);
	if (len == 0) {
		EXPECT_EQ(offset, 0u);
		return "";
	}
	EXPECT_LE(offset + len, d.size());
	return std::string(d.begin() + static_cast<long>(offset), d.begin() + static_cast<long>(offset + len));
}

TEST(MdnsAnswer, Table)
{
	const std::vector<uint8_t> q = query_for({192, 168, 7, 20}, 5000);
	const size_t ql = q.size();
	auto edited = [&](auto change) {
		std::vector<uint8_t> d = answer_for(q, "kitchen");
		change(d);
		return d;
	};
	struct Case {
		const char *what;
		std::vector<uint8_t> datagram;
		uint16_t asked_id;
		std::string name;
	};
	// With ql = 43 the whole "kitchen" datagram is 70 bytes. d[ql + 3] is the low byte of the
	// record type, d[ql + 12] the host label's length. The two cuts keep 13 + 7 bytes up to the
	// end of the label, then 5 or 6 of the 7 bytes that encode "local", so the first label is
	// complete but the name is not.
	const Case cases[] = {
		{"first label of the host name", answer_for(q, "kitchen"), 5000, "kitchen"},
		{"63-byte label", answer_for(q, std::string(63, 'n')), 5000, std::string(63, 'n')},
		{"control bytes passed on for sanitising", answer_for(q, "a\x01\x7f" "b"), 5000, "a\x01\x7f" "b"},
		{"wrong id", answer_for(q, "kitchen"), 5001, ""},
		{"two answer records", answer_for(q, "kitchen", 2), 5000, ""},
		{"no answer record", answer_for(q, "kitchen", 0), 5000, ""},
		{"answer count 257", edited([](std::vector<uint8_t> &d) { d[6] = 1; }), 5000, ""},
		{"empty first label", edited([&](std::vector<uint8_t> &d) { d[ql + 12] = 0; }), 5000, ""},
		{"label length points past the end", edited([&](std::vector<uint8_t> &d) { d[ql + 12] = 200; }), 5000, ""},
		{"label length is a pointer past the end", edited([&](std::vector<uint8_t> &d) { d[ql + 12] = 0xc0; }), 5000, ""},
		{"label ends just before the needed trailer",
		 edited([&](std::vector<uint8_t> &d) { d.resize(ql + 13 + 7 + 5); }), 5000, ""},
		{"name cut before its root label",
		 edited([&](std::vector<uint8_t> &d) { d.resize(ql + 13 + 7 + 6); }), 5000, ""},
		{"record of another type", edited([&](std::vector<uint8_t> &d) { d[ql + 3] = 1; }), 5000, ""},
		{"answer without the question", answer_without_question(q, "kitchen"), 5000, "kitchen"},
		{"host name by compression pointer", answer_by_pointer(q, "den"), 5000, "den"},
		{"pointer loop", edited([&](std::vector<uint8_t> &d) {
			 // The pointer's target is the pointer itself, at offset 55; following it without a
			 // limit would never end.
			 d[ql + 12] = 0xc0;
			 d[ql + 13] = static_cast<uint8_t>(ql + 12);
		 }), 5000, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(parse(c.datagram, ql, c.asked_id), c.name);
	}
}

TEST(MdnsAnswer, TruncatedAtEveryLengthGivesNothing)
{
	const std::vector<uint8_t> q = query_for({10, 1, 2, 3}, 4096);
	const std::vector<uint8_t> d = answer_for(q, "printer");
	const size_t needed = d.size();
	for (size_t len = 0; len < needed; len++) {
		std::vector<uint8_t> cut(d.begin(), d.begin() + static_cast<long>(len));
		SCOPED_TRACE(len);
		EXPECT_EQ(parse(cut, q.size(), 4096), "");
	}
	EXPECT_EQ(parse(std::vector<uint8_t>(d.begin(), d.begin() + static_cast<long>(needed)), q.size(), 4096),
		  "printer");
}

TEST(MdnsAnswer, ImpossibleQueryLengthGivesNothing)
{
	const std::vector<uint8_t> d(100, 0);
	size_t offset;
	// 0 and 11 cannot hold a header and 101 exceeds the datagram. SIZE_MAX - 5 makes a sum such as
	// ql + 12 wrap round to 6, which would pass a check that adds before it compares.
	for (size_t ql : {size_t{0}, size_t{11}, size_t{101}, SIZE_MAX - 5})
		EXPECT_EQ(mdns_parse_answer(d.data(), d.size(), ql, 0, &offset), 0u) << ql;
	EXPECT_EQ(mdns_parse_answer(nullptr, 100, 42, 0, &offset), 0u);
}

}  // namespace
