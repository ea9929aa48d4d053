#include "names/nbns_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A 16-byte name entry from a literal, embedded zero bytes included.
template <size_t N> std::string entry(const char (&text)[N])
{
	static_assert(N == 17, "a name entry is 16 bytes");
	return std::string(text, N - 1);
}

struct Answer {
	uint16_t id = 4097;
	uint16_t answers = 1;
	uint16_t type = 0x0021;
	uint8_t names = 1;
	std::string name_entry = entry("HOST           \x00");
};

// A node status answer as a responder lays it out: header, the question name
// repeated, type and class, TTL, data length, name count, name entries, then a
// little of the statistics block.
std::vector<uint8_t> build(const Answer &a)
{
	std::vector<uint8_t> d(57 + 16 + 2 + 6, 0);
	d[0] = static_cast<uint8_t>(a.id >> 8);
	d[1] = static_cast<uint8_t>(a.id);
	d[2] = 0x84;
	d[6] = static_cast<uint8_t>(a.answers >> 8);
	d[7] = static_cast<uint8_t>(a.answers);
	d[12] = 32;
	d[13] = 'C';
	d[14] = 'K';
	memset(&d[15], 'A', 30);
	d[46] = static_cast<uint8_t>(a.type >> 8);
	d[47] = static_cast<uint8_t>(a.type);
	d[49] = 1;
	d[56] = a.names;
	memcpy(&d[57], a.name_entry.data(), 16);
	d[73] = 0x04;  // name flags
	memset(&d[75], 0x52, 6);  // start of the unit id
	return d;
}

std::string parse(const std::vector<uint8_t> &d, uint16_t id = 4097, size_t len = SIZE_MAX)
{
	char name[NBNS_NAME_MAX + 1];
	memset(name, 'x', sizeof name);
	size_t n = nbns_parse_answer(d.data(), len == SIZE_MAX ? d.size() : len, id, name);
	EXPECT_EQ(n, strlen(name));
	return std::string(name, n);
}

TEST(NbnsRequest, IsWildcardNodeStatusQuestion)
{
	uint8_t req[NBNS_REQUEST_LEN];
	memset(req, 0xee, sizeof req);
	nbns_build_request(req, 0x1001);
	// header, the encoded wildcard name "*" (CK, then 30 times A), root label,
	// type NBSTAT, class IN
	const uint8_t head[] = {0x10, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 32, 'C', 'K'};
	const uint8_t tail[] = {0, 0x00, 0x21, 0x00, 0x01};
	static_assert(sizeof head + 30 + sizeof tail == NBNS_REQUEST_LEN);
	// Laid out in a plain array: GCC 12 at -O3 warns falsely (-Warray-bounds)
	// on growing a vector from a short one.
	uint8_t want[NBNS_REQUEST_LEN];
	memcpy(want, head, sizeof head);
	memset(want + sizeof head, 'A', 30);
	memcpy(want + sizeof head + 30, tail, sizeof tail);
	EXPECT_EQ(std::vector<uint8_t>(req, req + sizeof req), std::vector<uint8_t>(want, want + sizeof want));
}

TEST(NbnsAnswer, Table)
{
	struct Case {
		const char *what;
		Answer answer;
		uint16_t asked_id;
		std::string name;
	};
	auto with = [](auto change) {
		Answer a;
		change(a);
		return a;
	};
	const Case cases[] = {
		{"short name padded, suffix 0", Answer{}, 4097, "HOST"},
		{"15 characters, suffix 0x20",
		 with([](Answer &a) { a.name_entry = entry("ABCDEFGHIJKLMNO "); }), 4097, "ABCDEFGHIJKLMNO"},
		{"15 characters, suffix 0x00",
		 with([](Answer &a) { a.name_entry = entry("ABCDEFGHIJKLMNO\x00"); }), 4097, "ABCDEFGHIJKLMNO"},
		{"service suffix is not part of the name",
		 with([](Answer &a) { a.name_entry = entry("NAS            \x03"); }), 4097, "NAS"},
		{"15 characters, suffix 0x1c",
		 with([](Answer &a) { a.name_entry = entry("ABCDEFGHIJKLMNO\x1c"); }), 4097, "ABCDEFGHIJKLMNO"},
		{"inner spaces kept",
		 with([](Answer &a) { a.name_entry = entry("MY PC          \x00"); }), 4097, "MY PC"},
		{"control bytes passed on for sanitising",
		 with([](Answer &a) { a.name_entry = entry("A\x01\xff" "B           \x20"); }), 4097, "A\x01\xff" "B"},
		{"all padding", with([](Answer &a) { a.name_entry = entry("                "); }), 4097, ""},
		{"zero first byte",
		 with([](Answer &a) { a.name_entry = entry("\x00HIDDEN         "); }), 4097, ""},
		{"wrong id (earlier transaction)", Answer{}, 4098, ""},
		{"answer count 2", with([](Answer &a) { a.answers = 2; }), 4097, ""},
		{"answer count 0", with([](Answer &a) { a.answers = 0; }), 4097, ""},
		{"answer count 257", with([](Answer &a) { a.answers = 0x0101; }), 4097, ""},
		{"type NB instead of NBSTAT", with([](Answer &a) { a.type = 0x0020; }), 4097, ""},
		{"type with high byte set", with([](Answer &a) { a.type = 0x0121; }), 4097, ""},
		{"zero names", with([](Answer &a) { a.names = 0; }), 4097, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(parse(build(c.answer), c.asked_id), c.name);
	}
}

TEST(NbnsAnswer, TruncatedAtEveryLengthGivesNothing)
{
	Answer a;
	a.name_entry = entry("FULLNAMEOFHOST  ");
	std::vector<uint8_t> d = build(a);
	const size_t needed = 57 + 16;
	for (size_t len = 0; len < needed; len++) {
		// Each prefix in a buffer of its own size, so nothing beyond it exists.
		std::vector<uint8_t> cut(d.begin(), d.begin() + static_cast<long>(len));
		SCOPED_TRACE(len);
		EXPECT_EQ(parse(cut), "");
	}
	std::vector<uint8_t> exact(d.begin(), d.begin() + needed);
	EXPECT_EQ(parse(exact), "FULLNAMEOFHOST");
}

TEST(NbnsAnswer, NullBufferGivesNothing)
{
	char name[NBNS_NAME_MAX + 1] = "x";
	EXPECT_EQ(nbns_parse_answer(nullptr, 100, 1, name), 0u);
	EXPECT_STREQ(name, "");
}

}  // namespace
