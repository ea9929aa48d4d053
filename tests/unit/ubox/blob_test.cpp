// blob_buf construction (byte layout) and plain blob parsing.
#include <gtest/gtest.h>

#include "ubox_test_util.h"

namespace {

TEST(BlobVectors, StringAndU32UnderRootZero)
{
	BlobBuf b;
	ASSERT_EQ(blob_buf_init(&b, 0), 0);
	ASSERT_EQ(blobmsg_add_string(&b, "name", "eth0"), 0);
	ASSERT_EQ(blobmsg_add_u32(&b, "count", 42), 0);
	// Each attribute starts with a big-endian word: the top bit marks a name header, the next
	// seven bits are the type, and the low 24 bits are the length without trailing padding. For
	// "name" that is 4 + 8 (2-byte name length, name, NUL, padded) + 5 = 17 = 0x11, stored in 20
	// bytes. The root counts the padding: 4 + 20 + 16 = 40 = 0x28.
	EXPECT_EQ(buf_bytes(b.b), hex_bytes("00 00 00 28"
					    "83 00 00 11 00 04 6e 61 6d 65 00 00 65 74 68 30 00 00 00 00"
					    "85 00 00 10 00 05 63 6f 75 6e 74 00 00 00 00 2a"));
}

TEST(BlobVectors, BlobmsgBufInitUsesTableRoot)
{
	BlobBuf b;
	ASSERT_EQ(blobmsg_buf_init(&b), 0);
	blobmsg_add_string(&b, "name", "eth0");
	blobmsg_add_u32(&b, "count", 42);
	std::vector<uint8_t> bytes = buf_bytes(b.b);
	ASSERT_EQ(bytes.size(), 40u);
	// Only the root's id differs from a blob_buf_init with 0: it is the table type, 2, without the
	// name-header bit. The length is the same 40 bytes.
	EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), hex_bytes("02 00 00 28"));
}

TEST(BlobVectors, NestedTable)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	void *t = blobmsg_open_table(&b, "t");
	ASSERT_NE(t, nullptr);
	blobmsg_add_string(&b, "name", "eth0");
	blobmsg_add_u32(&b, "count", 42);
	blobmsg_close_table(&b, t);
	// The table's length covers its own header, its name and both padded children: 4 + 4 + 20 + 16
	// = 44 = 0x2c. The root adds its 4 bytes to that, giving 0x30.
	EXPECT_EQ(buf_bytes(b.b), hex_bytes("00 00 00 30 82 00 00 2c 00 01 74 00"
					    "83 00 00 11 00 04 6e 61 6d 65 00 00 65 74 68 30 00 00 00 00"
					    "85 00 00 10 00 05 63 6f 75 6e 74 00 00 00 00 2a"));
}

TEST(BlobVectors, SmallScalars)
{
	struct Case {
		const char *what;
		void (*add)(blob_buf *);
		// Bytes of the one child, padding included but without the root header. A null name is
		// encoded like an empty one, as four zero bytes.
		const char *hex;
	} cases[] = {
		{ "bool", [](blob_buf *b) { blobmsg_add_u8(b, "b1", true); },
		  "87 00 00 0d 00 02 62 31 00 00 00 00 01 00 00 00" },
		{ "int16", [](blob_buf *b) { blobmsg_add_u16(b, "i16", 0xffff); },
		  "86 00 00 0e 00 03 69 31 36 00 00 00 ff ff 00 00" },
		{ "u64", [](blob_buf *b) { blobmsg_add_u64(b, "", 0x0102030405060708ull); },
		  "84 00 00 10 00 00 00 00 01 02 03 04 05 06 07 08" },
		{ "double", [](blob_buf *b) { blobmsg_add_double(b, "d", 1.5); },
		  "88 00 00 10 00 01 64 00 3f f8 00 00 00 00 00 00" },
		{ "null name", [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, nullptr, nullptr, 0); },
		  "80 00 00 08 00 00 00 00" },
		{ "empty array", [](blob_buf *b) { blobmsg_close_array(b, blobmsg_open_array(b, "abcdef")); },
		  "81 00 00 10 00 06 61 62 63 64 65 66 00 00 00 00" },
	};
	for (const Case &c : cases) {
		BlobBuf b;
		blob_buf_init(&b, 0);
		c.add(&b);
		std::vector<uint8_t> want = hex_bytes(c.hex);
		std::vector<uint8_t> got = buf_bytes(b.b);
		// The extra 4 bytes are the root header, which the next comparison skips.
		ASSERT_EQ(got.size(), want.size() + 4) << c.what;
		EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4, got.end()), want) << c.what;
		// A child's own length leaves out its padding, but the root's length includes it: the bool
		// claims 13 bytes and occupies 16, so the root says 20.
		EXPECT_EQ(blob_raw_len(b.b.head), want.size() + 4) << c.what;
	}
}

TEST(BlobAccessors, ReadBackTheVector)
{
	RawMsg m(hex_bytes("00 00 00 28"
			   "83 00 00 11 00 04 6e 61 6d 65 00 00 65 74 68 30 00 00 00 00"
			   "85 00 00 10 00 05 63 6f 75 6e 74 00 00 00 00 2a"));
	blob_attr *root = m.attr();
	EXPECT_EQ(blob_id(root), 0u);
	EXPECT_FALSE(blob_is_extended(root));
	EXPECT_EQ(blob_len(root), 36u);
	// The root has no name header, so there is nothing to skip and both accessors give the same
	// address.
	EXPECT_EQ(blobmsg_data(root), blob_data(root));
	EXPECT_EQ(blobmsg_data_len(root), 36u);

	blob_attr *s = static_cast<blob_attr *>(blob_data(root));
	EXPECT_TRUE(blob_is_extended(s));
	EXPECT_EQ(blobmsg_type(s), BLOBMSG_TYPE_STRING);
	EXPECT_EQ(blob_raw_len(s), 17u);
	EXPECT_EQ(blob_pad_len(s), 20u);
	EXPECT_STREQ(blobmsg_name(s), "name");
	// The data length of a string includes its NUL, hence 5 for "eth0".
	EXPECT_EQ(blobmsg_data_len(s), 5u);
	EXPECT_STREQ(blobmsg_get_string(s), "eth0");

	blob_attr *c = blob_next(s);
	// blob_next steps by the padded length: 4 bytes of root header plus 20, not 17, lead to offset
	// 24.
	EXPECT_EQ(reinterpret_cast<uint8_t *>(c) - m.data, 24);
	EXPECT_STREQ(blobmsg_name(c), "count");
	EXPECT_EQ(blobmsg_get_u32(c), 42u);

	// A null attribute is legal for these getters, so callers can pass on an unset slot from a
	// parse without testing it first.
	EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
	EXPECT_EQ(blobmsg_data(nullptr), nullptr);
	EXPECT_EQ(blobmsg_data_len(nullptr), 0u);
}

TEST(BlobAccessors, NameHeaderLength)
{
	// The name header is a 2-byte length, the name and a NUL, rounded up to a multiple of 4. Five
	// characters make 8 exactly, and six make 9, which becomes 12.
	const std::pair<unsigned, int> cases[] = { { 0, 4 }, { 1, 4 }, { 2, 8 }, { 4, 8 },
						   { 5, 8 }, { 6, 12 } };
	for (auto [n, want] : cases)
		EXPECT_EQ(blobmsg_hdrlen(n), want) << n;
}

TEST(BlobAccessors, GettersConvertFromBigEndian)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_u8(&b, "u8", 200);
	blobmsg_add_u16(&b, "u16", 0x1234);
	blobmsg_add_u32(&b, "u32", 0xdeadbeef);
	blobmsg_add_u64(&b, "u64", 0x1122334455667788ull);
	blobmsg_add_double(&b, "d", -2.25);
	blobmsg_add_u8(&b, "b", 5);

	// The values are read by position, so the reads must follow the order of the adds, with one
	// blob_next between them.
	blob_attr *a = static_cast<blob_attr *>(blob_data(b.b.head));
	EXPECT_EQ(blobmsg_get_u8(a), 200);
	a = blob_next(a);
	EXPECT_EQ(blobmsg_get_u16(a), 0x1234);
	a = blob_next(a);
	EXPECT_EQ(blobmsg_get_u32(a), 0xdeadbeefu);
	a = blob_next(a);
	EXPECT_EQ(blobmsg_get_u64(a), 0x1122334455667788ull);
	a = blob_next(a);
	EXPECT_EQ(blobmsg_get_double(a), -2.25);
	a = blob_next(a);
	// Any non-zero byte reads as true, here 5.
	EXPECT_TRUE(blobmsg_get_bool(a));
}

TEST(BlobBuf, PlainAttributesAreBigEndianAndStringsKeepTheirNul)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blob_put_u32(&b, 3, 0x276795e0);
	blob_put_string(&b, 4, "min");
	blob_put_u64(&b, 1, 0x0102030405060708ull);
	blob_put_u8(&b, 9, 1);
	// Plain attributes have no name header and leave the top bit clear, so the first byte is
	// simply the id. "min" and its NUL fill 4 bytes, which gives length 8 without padding.
	EXPECT_EQ(buf_bytes(b.b), hex_bytes("00 00 00 28 03 00 00 08 27 67 95 e0 04 00 00 08 6d 69 6e 00"
					    "01 00 00 0c 01 02 03 04 05 06 07 08 09 00 00 05 01 00 00 00"));
}

TEST(BlobBuf, NestedPlainBlobCountsPaddedChildren)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	void *c = blob_nest_start(&b, 7);
	ASSERT_NE(c, nullptr);
	blob_put_string(&b, 1, "x");
	blob_nest_end(&b, c);
	blob_put_u8(&b, 2, 1);
	// The inner string claims 6 bytes but takes up 8, and its parent counts the 8: 4 + 8 = 0x0c.
	// The root then holds 4 + 12 + 8 = 0x18.
	EXPECT_EQ(buf_bytes(b.b), hex_bytes("00 00 00 18 07 00 00 0c 01 00 00 06 78 00 00 00"
					    "02 00 00 05 01 00 00 00"));
}

// Growing moves the buffer; open containers are remembered by offset and
// must still close correctly afterwards.
TEST(BlobBuf, GrowsAcrossOpenContainers)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	void *outer = blobmsg_open_array(&b, "list");
	void *inner = blobmsg_open_table(&b, "");
	std::string big(3000, 'a');
	// About 60,000 bytes go in while two containers are open, so their start addresses cannot be
	// relied on when they are closed.
	for (int i = 0; i < 20; i++)
		ASSERT_EQ(blobmsg_add_string(&b, "s", big.c_str()), 0);
	blobmsg_close_table(&b, inner);
	blobmsg_add_u32(&b, "", 7);
	blobmsg_close_array(&b, outer);
	ASSERT_GE(b.b.buflen, 20 * 3000);

	// table: 4 + 4 + 20 strings of 4 + 4 + 3001 bytes padded to 3012;
	// then the u32 of 4 + 4 + 4
	blob_attr *list = static_cast<blob_attr *>(blob_data(b.b.head));
	EXPECT_EQ(blob_raw_len(b.b.head), 4u + blob_pad_len(list));
	EXPECT_EQ(blobmsg_data_len(list), (4u + 4u + 20u * 3012u) + 12u);
	blob_attr *pos;
	size_t rem;
	int n = 0, strings = 0;
	blobmsg_for_each_attr(pos, list, rem) {
		n++;
		if (blobmsg_type(pos) == BLOBMSG_TYPE_TABLE) {
			blob_attr *s;
			size_t rem2;
			blobmsg_for_each_attr(s, pos, rem2) {
				EXPECT_EQ(std::string(blobmsg_get_string(s)), big);
				strings++;
			}
		} else {
			EXPECT_EQ(blobmsg_get_u32(pos), 7u);
		}
	}
	// The list has two direct members, the table and the number. The 20 strings are reached only
	// through the inner walk.
	EXPECT_EQ(n, 2);
	EXPECT_EQ(strings, 20);
}

// A reused buffer still holds the previous message; the new one must come
// out with zero padding all the same.
TEST(BlobBuf, ReinitReusesMemoryAndWritesZeroPadding)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "xxxxxxxxxxxx", "yyyyyyyyyyyyyyyyyyyyyyyyy");
	void *mem = b.b.buf;
	// Stale 0xff bytes make any unwritten padding visible. In fresh memory the padding could be
	// zero by luck and the test would prove nothing.
	memset(b.b.buf, 0xff, b.b.buflen);
	ASSERT_EQ(blob_buf_init(&b, 0), 0);
	// The second init keeps the existing allocation, which is why the old contents are still
	// underneath the new message.
	EXPECT_EQ(b.b.buf, mem);
	blobmsg_add_string(&b, "name", "eth0");
	blobmsg_add_u32(&b, "count", 42);
	EXPECT_EQ(buf_bytes(b.b), hex_bytes("00 00 00 28"
					    "83 00 00 11 00 04 6e 61 6d 65 00 00 65 74 68 30 00 00 00 00"
					    "85 00 00 10 00 05 63 6f 75 6e 74 00 00 00 00 2a"));
}

TEST(BlobBuf, FreeResetsAndTooLargeValuesFail)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	// 0x1000000 is one more than a 24-bit length can hold. The data pointer is null, so the
	// refusal must also come before any copying.
	EXPECT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_UNSPEC, "x", nullptr, 0x1000000), -1);
	EXPECT_EQ(blob_raw_len(b.b.head), 4u) << "a failed add must leave the message as it was";
	blob_buf_free(&b);
	EXPECT_EQ(b.b.buf, nullptr);
	EXPECT_EQ(b.b.head, nullptr);
	EXPECT_EQ(b.b.buflen, 0);
}

// When the buffer cannot grow every add fails with an error and leaves
// what was built untouched; a failed open hands out NULL, whose close is
// harmless.
TEST(BlobBuf, FailedGrowthLosesNothing)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "keep", "me");
	std::vector<uint8_t> before = buf_bytes(b.b);
	// Replacing the grow callback simulates running out of memory: from here on only the space
	// already allocated can be used.
	b.b.grow = [](blob_buf *, int) { return false; };
	// A string as long as the whole buffer cannot fit once headers are added, wherever the message
	// currently ends.
	std::string big(static_cast<size_t>(b.b.buflen), 'x');

	EXPECT_EQ(blobmsg_add_string(&b, "s", big.c_str()), -1);
	EXPECT_EQ(blob_put(&b, 1, big.data(), big.size()), nullptr);
	void *t = blobmsg_open_table(&b, big.c_str());
	EXPECT_EQ(t, nullptr);
	blobmsg_close_table(&b, t);
	EXPECT_EQ(blobmsg_alloc_string_buffer(&b, "s", b.b.buflen), nullptr);
	EXPECT_EQ(buf_bytes(b.b), before);
	// After a failed open the head must still be the root at the start of the buffer, or later
	// adds would go into a container that does not exist.
	EXPECT_EQ(static_cast<void *>(b.b.head), b.b.buf);

	// what still fits is added normally
	EXPECT_EQ(blobmsg_add_u8(&b, "ok", 1), 0);
	// The added bool takes 4 for the header, 8 for the padded name "ok" and 1 for the value, which
	// is 13 bytes padded to 16.
	EXPECT_EQ(blob_raw_len(b.b.head), before.size() + 16);
}

// Near the 24-bit length limit a value either fits with every enclosing
// length intact or is refused; the root length never wraps around.
TEST(BlobBuf, LengthLimitNeverWraps)
{
	// With an empty name the attribute needs len + 8 bytes, padded, and the root 4 more. 0xfffff0
	// brings the root to 0xfffffc, which fits in 24 bits. The other three all bring it to
	// 0x1000000, one too many.
	for (unsigned len : { 0xfffff0u, 0xfffff1u, 0xfffff3u, 0xfffff4u }) {
		BlobBuf b;
		blob_buf_init(&b, 0);
		int rc = blobmsg_add_field(&b, BLOBMSG_TYPE_UNSPEC, "", nullptr, len);
		// Either outcome is accepted, as long as the lengths agree with it: all levels are right
		// after a success, and the root is still empty after a refusal.
		if (rc == 0) {
			blob_attr *a = static_cast<blob_attr *>(blob_data(b.b.head));
			EXPECT_EQ(blobmsg_data_len(a), len);
			EXPECT_EQ(blob_raw_len(b.b.head), 4 + blob_pad_len(a)) << std::hex << len;
		} else {
			EXPECT_EQ(rc, -1);
			EXPECT_EQ(blob_raw_len(b.b.head), 4u) << std::hex << len;
		}
	}
}

// The enum values serve as attribute ids, as policy indexes and as slots in tb, so their order
// must match the rows of the policy.
enum { A_STR, A_I8, A_I16, A_I32, A_I64, A_DBL, A_NEST, A_BIN, A_MIN, A_LAST };
// The two numbers are the minimum and maximum payload length, where 0 sets no limit: the plain
// binary row takes 5 bytes, while the last row takes only 2 or 3.
const blob_attr_info policy[A_LAST] = {
	{ BLOB_ATTR_STRING, 0, 0, nullptr },
	{ BLOB_ATTR_INT8, 0, 0, nullptr },
	{ BLOB_ATTR_INT16, 0, 0, nullptr },
	{ BLOB_ATTR_INT32, 0, 0, nullptr },
	{ BLOB_ATTR_INT64, 0, 0, nullptr },
	{ BLOB_ATTR_DOUBLE, 0, 0, nullptr },
	{ BLOB_ATTR_NESTED, 0, 0, nullptr },
	{ BLOB_ATTR_BINARY, 0, 0, nullptr },
	{ BLOB_ATTR_BINARY, 2, 3, nullptr },
};

TEST(BlobParse, PlainTypeChecks)
{
	struct Case {
		int id;
		std::vector<uint8_t> payload;
		// Strings must end in a NUL, so a lone NUL is a valid empty string. Integers need their
		// exact size, a double needs at least 8 bytes, and a nested blob may be empty.
		bool accepted;
	} cases[] = {
		{ A_STR, { 'a', 0 }, true },
		{ A_STR, { 0 }, true },
		{ A_STR, { 'a' }, false },
		{ A_STR, {}, false },
		{ A_I8, { 1 }, true },
		{ A_I8, { 1, 2 }, false },
		{ A_I16, { 1, 2 }, true },
		{ A_I16, { 1 }, false },
		{ A_I32, { 0, 0, 0, 1 }, true },
		{ A_I32, { 0, 0, 0, 0, 1 }, false },
		{ A_I64, std::vector<uint8_t>(8), true },
		{ A_I64, std::vector<uint8_t>(4), false },
		{ A_DBL, std::vector<uint8_t>(8), true },
		{ A_DBL, std::vector<uint8_t>(12), true },
		{ A_DBL, std::vector<uint8_t>(7), false },
		{ A_NEST, {}, true },
		{ A_BIN, { 1, 2, 3, 4, 5 }, true },
		{ A_MIN, { 1 }, false },
		{ A_MIN, { 1, 2 }, true },
		{ A_MIN, { 1, 2, 3, 4 }, false },
	};
	for (const Case &c : cases) {
		BlobBuf b;
		blob_buf_init(&b, 0);
		blob_put(&b, c.id, c.payload.data(), c.payload.size());
		// The array is uninitialised, so the null found for a refused value has to be written by
		// blob_parse itself.
		blob_attr *tb[A_LAST];
		int found = blob_parse(b.b.head, tb, policy, A_LAST);
		EXPECT_EQ(found, c.accepted ? 1 : 0) << "id " << c.id << " len " << c.payload.size();
		EXPECT_EQ(tb[c.id] != nullptr, c.accepted) << "id " << c.id << " len " << c.payload.size();
	}
}

TEST(BlobParse, LastDuplicateWinsAndUnknownIdsAreIgnored)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blob_put_u32(&b, A_I32, 1);
	blob_put_string(&b, A_STR, "x");
	blob_put_u32(&b, A_I32, 2);
	blob_put_u8(&b, A_I32, 3);	// wrong size: ignored, does not clear the earlier one
	blob_put_u32(&b, 100, 4);	// beyond the policy
	blob_attr *tb[A_LAST];
	// The result counts filled slots, not matching attributes: three of them are valid here, but
	// two share a slot.
	EXPECT_EQ(blob_parse(b.b.head, tb, policy, A_LAST), 2);
	ASSERT_NE(tb[A_I32], nullptr);
	EXPECT_EQ(blob_get_u32(tb[A_I32]), 2u);
	EXPECT_STREQ(blob_get_string(tb[A_STR]), "x");

	// without a policy, every id below max is taken as it is
	EXPECT_EQ(blob_parse(b.b.head, tb, nullptr, A_LAST), 2);
	// Without a policy there is no size check, so the one-byte value that was ignored above is now
	// the last duplicate and takes the slot.
	EXPECT_EQ(blob_len(tb[A_I32]), 1u);
}

TEST(BlobParse, UntrustedLengthIsChecked)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blob_put_u32(&b, A_I32, 9);
	blob_attr *tb[A_LAST];
	size_t len = blob_raw_len(b.b.head);
	EXPECT_EQ(blob_parse_untrusted(b.b.head, len, tb, policy, A_LAST), 1);
	// The root claims 12 bytes. With only 11 available the whole message is refused, and tb is
	// still cleared, as the next check shows.
	EXPECT_EQ(blob_parse_untrusted(b.b.head, len - 1, tb, policy, A_LAST), 0);
	EXPECT_EQ(tb[A_I32], nullptr);
	// Three bytes cannot even hold the 4-byte header that carries the length.
	EXPECT_EQ(blob_parse_untrusted(b.b.head, 3, tb, policy, A_LAST), 0);
}

// Children that claim more than their parent holds, or less than a header,
// end the walk without being visited.
TEST(BlobIteration, StopsAtMalformedTails)
{
	struct Case {
		const char *what;
		const char *hex;
		// In the first case the second child starts with 4 bytes left but claims 12, so only one
		// is visited. A child of length zero has to end the walk, because stepping over it would
		// never advance.
		int visited;
	} cases[] = {
		{ "child longer than parent", "00 00 00 10 01 00 00 08 00 00 00 01 02 00 00 0c", 1 },
		{ "child shorter than a header", "00 00 00 10 01 00 00 08 00 00 00 01 02 00 00 03", 1 },
		{ "zero-length child", "00 00 00 0c 01 00 00 00 02 00 00 04", 0 },
		{ "tail of 2 bytes", "00 00 00 0a 01 00 00 04 02 00", 1 },
		{ "well formed", "00 00 00 0c 01 00 00 04 02 00 00 04", 2 },
	};
	for (const Case &c : cases) {
		std::vector<uint8_t> bytes = hex_bytes(c.hex);
		RawMsg m(bytes);
		// The root must be consistent with the buffer, so that only the children are malformed in
		// each case.
		ASSERT_EQ(blob_raw_len(m.attr()), bytes.size()) << c.what;
		blob_attr *pos;
		int rem;
		int n = 0;
		blob_for_each_attr(pos, m.attr(), rem)
			n++;
		EXPECT_EQ(n, c.visited) << c.what;
	}
}

TEST(BlobAttr, EqualAndMemdup)
{
	BlobBuf a, b;
	blob_buf_init(&a, 0);
	blob_buf_init(&b, 0);
	blobmsg_add_string(&a, "k", "v");
	blobmsg_add_string(&b, "k", "w");
	EXPECT_FALSE(blob_attr_equal(a.b.head, b.b.head));
	// The duplicate is a separate heap block that the caller has to free.
	blob_attr *dup = blob_memdup(a.b.head);
	ASSERT_NE(dup, nullptr);
	EXPECT_TRUE(blob_attr_equal(a.b.head, dup));
	EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
	EXPECT_FALSE(blob_attr_equal(dup, nullptr));
	free(dup);
}

} // namespace

#include "c_user.h"

namespace {

// The same message built by a strict C11 user matches the C++ build.
TEST(BlobFromC, StrictC11UserBuildsTheSameBytes)
{
	BlobBuf c, cpp;
	// The C helper initialises the buffer itself, which is why only the other one gets an explicit
	// init here.
	ASSERT_EQ(c_user_build(&c), 0);
	blob_buf_init(&cpp, 0);
	blobmsg_add_string(&cpp, "name", "eth0");
	void *t = blobmsg_open_table(&cpp, "t");
	blobmsg_add_u32(&cpp, "count", 42);
	blobmsg_close_table(&cpp, t);
	EXPECT_EQ(buf_bytes(c.b), buf_bytes(cpp.b));
	// Only direct members count: "name" and "t", but not the "count" inside the table.
	EXPECT_EQ(c_user_count_members(c.b.head), 2);
}

} // namespace
