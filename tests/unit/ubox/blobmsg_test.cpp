// blobmsg validation and policy parsing over well-formed and hostile input.
#include <gtest/gtest.h>

#include "ubox_test_util.h"

namespace {

// Feeds blobmsg buffers and hand-written bytes to the blobmsg parsers and checkers, then compares
// return codes, filled slots and built bytes. These values index both the policy and the result
// table tb, so the enum and the policy must keep the same order, with P_LAST as the size of both.
// Well-formed input comes from the blobmsg_add functions, while malformed input is written as hex
// and copied into a RawMsg. The slots point into the parsed message, which must therefore outlive
// them.
enum { P_NAME, P_COUNT, P_FLAG, P_ANY, P_LAST };
// An UNSPEC entry takes an attribute of whatever type, so "any" is matched by name alone.
const blobmsg_policy policy[P_LAST] = {
	{ "name", BLOBMSG_TYPE_STRING },
	{ "count", BLOBMSG_TYPE_INT32 },
	{ "flag", BLOBMSG_TYPE_BOOL },
	{ "any", BLOBMSG_TYPE_UNSPEC },
};

// name=INT32 5, name="second", name="third", count="12", flag=u8 1,
// unknown=9, any=u64 77: wrong types are passed over, the first
// well-typed attribute wins, unknown names are ignored.
TEST(BlobmsgParse, FirstWellTypedMatchWins)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "name", 5);
	blobmsg_add_string(&b, "name", "second");
	blobmsg_add_string(&b, "name", "third");
	blobmsg_add_string(&b, "count", "12");
	blobmsg_add_u8(&b, "flag", 1);
	blobmsg_add_u32(&b, "unknown", 9);
	blobmsg_add_u64(&b, "any", 77);

	blob_attr *tb[P_LAST];
	// The wrongly typed "name" and "count" do not make the parse fail, since 0 only says that the
	// attributes were well formed. "count" arrives as a string alone, so its slot stays null.
	ASSERT_EQ(blobmsg_parse(policy, P_LAST, tb, blob_data(b.b.head), blob_len(b.b.head)), 0);
	ASSERT_NE(tb[P_NAME], nullptr);
	EXPECT_STREQ(blobmsg_get_string(tb[P_NAME]), "second");
	EXPECT_EQ(tb[P_COUNT], nullptr);
	ASSERT_NE(tb[P_FLAG], nullptr);
	EXPECT_TRUE(blobmsg_get_bool(tb[P_FLAG]));
	ASSERT_NE(tb[P_ANY], nullptr);
	EXPECT_EQ(blobmsg_type(tb[P_ANY]), BLOBMSG_TYPE_INT64);
	EXPECT_EQ(blobmsg_get_u64(tb[P_ANY]), 77u);

	// the same through blobmsg_parse_attr on the root
	blob_attr *tb2[P_LAST];
	ASSERT_EQ(blobmsg_parse_attr(policy, P_LAST, tb2, b.b.head), 0);
	// Equal pointers show that both calls refer to the same attribute inside the buffer and make
	// no copy.
	EXPECT_EQ(tb2[P_NAME], tb[P_NAME]);
}

TEST(BlobmsgParse, EmptyOrMissingDataIsEinvalWithAllEntriesCleared)
{
	blob_attr *tb[P_LAST];
	BlobBuf b;
	blob_buf_init(&b, 0);
	// Filling the slots with a non-null pointer first makes the null checks below prove that the
	// parser cleared them.
	for (auto &e : tb)
		e = b.b.head;
	EXPECT_EQ(blobmsg_parse(policy, P_LAST, tb, blob_data(b.b.head), blob_len(b.b.head)), -EINVAL);
	for (auto *e : tb)
		EXPECT_EQ(e, nullptr);
	// Null data is refused even though the length claims 8 bytes.
	EXPECT_EQ(blobmsg_parse(policy, P_LAST, tb, nullptr, 8), -EINVAL);
	EXPECT_EQ(blobmsg_parse_attr(policy, P_LAST, tb, nullptr), -EINVAL);
}

TEST(BlobmsgParse, CastInt64AcceptsEveryIntegerWidth)
{
	const blobmsg_policy cast[] = { { "v", BLOBMSG_CAST_INT64 } };
	struct Case {
		void (*add)(blob_buf *);
		bool match;
		int64_t value;
	} cases[] = {
		{ [](blob_buf *b) { blobmsg_add_u8(b, "v", 0xff); }, true, -1 },
		{ [](blob_buf *b) { blobmsg_add_u16(b, "v", 0xfffe); }, true, -2 },
		{ [](blob_buf *b) { blobmsg_add_u32(b, "v", 0xfffffffd); }, true, -3 },
		{ [](blob_buf *b) { blobmsg_add_u64(b, "v", 5000000000ull); }, true, 5000000000ll },
		{ [](blob_buf *b) { blobmsg_add_string(b, "v", "5"); }, false, 0 },
		{ [](blob_buf *b) { blobmsg_add_double(b, "v", 5.0); }, false, 0 },
	};
	// Narrow values are sign-extended: u8 0xff becomes -1 and u16 0xfffe becomes -2. The string
	// "5" and the double 5.0 are not converted; their slot stays null while the parse returns 0.
	for (const Case &c : cases) {
		BlobBuf b;
		blob_buf_init(&b, 0);
		c.add(&b);
		blob_attr *tb[1];
		ASSERT_EQ(blobmsg_parse(cast, 1, tb, blob_data(b.b.head), blob_len(b.b.head)), 0);
		ASSERT_EQ(tb[0] != nullptr, c.match);
		if (c.match) {
			EXPECT_EQ(blobmsg_cast_s64(tb[0]), c.value);
		}
	}
}

TEST(BlobmsgParse, NamesMustMatchExactly)
{
	// The neighbours of "ab" rule out a prefix match ("a"), a match on the first letters ("abc")
	// and one that ignores case ("AB"). The entry with a null name is filled by nothing, not even
	// by the unnamed attribute.
	const blobmsg_policy pol[] = { { "ab", BLOBMSG_TYPE_INT32 }, { nullptr, BLOBMSG_TYPE_INT32 } };
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "a", 1);
	blobmsg_add_u32(&b, "abc", 2);
	blobmsg_add_u32(&b, "AB", 3);
	blobmsg_add_u32(&b, "ab", 4);
	blob_put_u32(&b, BLOBMSG_TYPE_INT32, 5);	// unnamed: skipped
	blob_attr *tb[2];
	ASSERT_EQ(blobmsg_parse(pol, 2, tb, blob_data(b.b.head), blob_len(b.b.head)), 0);
	ASSERT_NE(tb[0], nullptr);
	EXPECT_EQ(blobmsg_get_u32(tb[0]), 4u);
	EXPECT_EQ(tb[1], nullptr);
}

// One attribute each, appended after a good "name" string.  A malformed one
// makes the whole parse fail with -1.
TEST(BlobmsgParse, MalformedAttributesFailTheParse)
{
	// In the first case the length 0x10 is 16: 4 bytes of header, 2 of name length, 5 of "count"
	// and its NUL make 12, which leaves 4 for the value. Changing the length to 0x0f or 0x11 gives
	// values of 3 and 5 bytes, and an INT32 accepts neither.
	struct Case {
		const char *what;
		const char *hex;
		int rc;
	} cases[] = {
		{ "good int32", "85 00 00 10 00 05 63 6f 75 6e 74 00 00 00 00 2a", 0 },
		{ "int32 with 3 bytes", "85 00 00 0f 00 05 63 6f 75 6e 74 00 00 00 2a 00", -1 },
		{ "int32 with 5 bytes", "85 00 00 11 00 05 63 6f 75 6e 74 00 00 00 00 2a 00 00 00 00", -1 },
		{ "string without NUL", "83 00 00 0b 00 01 73 00 78 78 78 00", -1 },
		{ "empty string value", "83 00 00 08 00 01 73 00", -1 },
		{ "double with 4 bytes", "88 00 00 0c 00 01 64 00 00 00 00 00", -1 },
		{ "type 9", "89 00 00 08 00 01 78 00", -1 },
		{ "name not NUL-terminated", "85 00 00 10 00 02 61 62 63 00 00 00 00 00 00 01", -1 },
		{ "name longer than attribute", "85 00 00 0c 00 20 61 00 00 00 00 01", -1 },
		{ "name header cut short", "85 00 00 05 00 00 00 00", -1 },
		{ "unnamed plain int8 is skipped", "07 00 00 05 01 00 00 00", 0 },
		{ "unnamed id 20 is malformed", "14 00 00 05 01 00 00 00", -1 },
		// shorter than its own header, yet one padded word long
		{ "length field 1", "85 00 00 01", -1 },
		{ "length field 2", "85 00 00 02", -1 },
		{ "length field 3", "03 00 00 03", -1 },
	};
	for (const Case &c : cases) {
		BlobBuf b;
		blob_buf_init(&b, 0);
		blobmsg_add_string(&b, "name", "x");
		std::vector<uint8_t> extra = hex_bytes(c.hex);
		std::vector<uint8_t> msg = buf_bytes(b.b);
		// The root's own length field is not updated for the added bytes. This does not matter
		// here, because the parser is given the payload pointer and size directly.
		msg.insert(msg.end(), extra.begin(), extra.end());
		RawMsg m(msg);
		blob_attr *tb[P_LAST];
		// Skips the 4-byte root header, so both the pointer and the length describe the children
		// alone.
		int rc = blobmsg_parse(policy, P_LAST, tb, m.data + 4, msg.size() - 4);
		EXPECT_EQ(rc, c.rc) << c.what;
		// the attribute before the bad one was already taken
		EXPECT_NE(tb[P_NAME], nullptr) << c.what;
		// The good attribute takes 16 bytes: header 4, name length 2, "name" and its NUL 5, padded
		// from 11 to 12, then "x" and its NUL, padded from 14 to 16. The attribute under test
		// starts right after it, and the single check must agree with the whole parse.
		EXPECT_EQ(blobmsg_check_attr(reinterpret_cast<blob_attr *>(m.data + 4 + 16), false),
			  c.rc == 0) << c.what;
	}
}

// Every prefix of a valid message, in an exactly sized heap block: the
// parse must stay inside it (ASan would catch a stray read) and keep only
// attributes that are complete.
TEST(BlobmsgParse, TruncatedInputStaysInBounds)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "name", "a-longer-string-value");
	blobmsg_add_u32(&b, "count", 3);
	void *t = blobmsg_open_table(&b, "any");
	blobmsg_add_u8(&b, "x", 1);
	blobmsg_close_table(&b, t);
	std::vector<uint8_t> full = buf_bytes(b.b);
	std::vector<uint8_t> payload(full.begin() + 4, full.end());
	// Both ends are included: length 0 has no attribute at all, and the full length must parse
	// completely.
	for (size_t len = 0; len <= payload.size(); len++) {
		RawMsg m(std::vector<uint8_t>(payload.begin(), payload.begin() + len));
		blob_attr *tb[P_LAST];
		int rc = blobmsg_parse(policy, P_LAST, tb, m.data, len);
		// Shorter prefixes only have to return 0 or a negative code; which of the two depends on
		// where the cut falls.
		EXPECT_LE(rc, 0);
		if (len == payload.size()) {
			EXPECT_EQ(rc, 0);
			EXPECT_NE(tb[P_ANY], nullptr);
		}
		for (blob_attr *a : tb) {
			if (a) {
				// The end of each kept attribute must lie within the given prefix, so a slot never
				// refers to a value that was cut off.
				EXPECT_LE(reinterpret_cast<uint8_t *>(a) + blob_raw_len(a), m.data + len);
			}
		}
	}
}

TEST(BlobmsgParse, ArrayFillsSlotsInOrder)
{
	// With array policies the position counts and not the name: a slot waits until an element of
	// its type arrives, then the next slot takes over. Here "s" fills slot 0, 2 fills slot 1 and
	// the first u8 fills slot 2.
	const blobmsg_policy pol[] = {
		{ nullptr, BLOBMSG_TYPE_STRING },
		{ nullptr, BLOBMSG_TYPE_INT32 },
		{ nullptr, BLOBMSG_TYPE_UNSPEC },
	};
	BlobBuf b;
	blob_buf_init(&b, 0);
	void *a = blobmsg_open_array(&b, "arr");
	blobmsg_add_u32(&b, nullptr, 1);	// does not fit slot 0: skipped
	blobmsg_add_string(&b, nullptr, "s");
	blobmsg_add_u32(&b, nullptr, 2);
	blobmsg_add_u8(&b, nullptr, 1);
	blobmsg_add_u8(&b, nullptr, 0);	// no slot left
	blobmsg_close_array(&b, a);

	blob_attr *arr = static_cast<blob_attr *>(blob_data(b.b.head));
	blob_attr *tb[3];
	ASSERT_EQ(blobmsg_parse_array(pol, 3, tb, blobmsg_data(arr), blobmsg_data_len(arr)), 0);
	ASSERT_NE(tb[0], nullptr);
	EXPECT_STREQ(blobmsg_get_string(tb[0]), "s");
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(blobmsg_get_u32(tb[1]), 2u);
	ASSERT_NE(tb[2], nullptr);
	EXPECT_EQ(blobmsg_type(tb[2]), BLOBMSG_TYPE_INT8);
	// True identifies the first u8, which held 1; had the surplus one replaced it, this would be
	// false.
	EXPECT_TRUE(blobmsg_get_bool(tb[2]));
	EXPECT_EQ(blobmsg_parse_array(pol, 3, tb, nullptr, 0), -EINVAL);
}

TEST(BlobmsgCheck, ArraysAndTables)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	void *a = blobmsg_open_array(&b, "ints");
	blobmsg_add_u32(&b, nullptr, 1);
	blobmsg_add_u32(&b, nullptr, 2);
	blobmsg_close_array(&b, a);
	void *t = blobmsg_open_table(&b, "mixed");
	blobmsg_add_u32(&b, "a", 1);
	blobmsg_add_string(&b, "b", "x");
	blobmsg_close_table(&b, t);
	t = blobmsg_open_table(&b, "unnamed");
	// An empty name still writes a name header, which makes this different from an attribute
	// without one.
	blobmsg_add_u32(&b, "", 1);
	blobmsg_close_table(&b, t);

	blob_attr *ints = static_cast<blob_attr *>(blob_data(b.b.head));
	blob_attr *mixed = blob_next(ints);
	blob_attr *unnamed = blob_next(mixed);
	// Success returns the number of elements, so 0 would mean an empty array and only a negative
	// result is a failure.
	EXPECT_EQ(blobmsg_check_array(ints, BLOBMSG_TYPE_INT32), 2);
	EXPECT_EQ(blobmsg_check_array(ints, BLOBMSG_TYPE_STRING), -1);
	// A table is accepted too. With UNSPEC its members may differ in type, whereas INT32 below
	// fails on the string "b".
	EXPECT_EQ(blobmsg_check_array(mixed, BLOBMSG_TYPE_UNSPEC), 2);
	EXPECT_EQ(blobmsg_check_array(mixed, BLOBMSG_TYPE_INT32), -1);
	EXPECT_EQ(blobmsg_check_array(unnamed, BLOBMSG_TYPE_UNSPEC), -1) << "table members need names";
	EXPECT_TRUE(blobmsg_check_attr_list(ints, BLOBMSG_TYPE_INT32));
	EXPECT_TRUE(blobmsg_check_attr(mixed, true));
	// The flag asks for a non-empty name, as table members need; without it the same attribute
	// passes.
	EXPECT_FALSE(blobmsg_check_attr(static_cast<blob_attr *>(blobmsg_data(unnamed)), true));
	EXPECT_TRUE(blobmsg_check_attr(static_cast<blob_attr *>(blobmsg_data(unnamed)), false));
}

TEST(BlobmsgBuild, StringBufferAndPrintf)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	// 64 is the room reserved for the text, not its final length. The caller writes a
	// NUL-terminated string into it, and the next call turns it into the attribute.
	char *s = static_cast<char *>(blobmsg_alloc_string_buffer(&b, "k", 64));
	ASSERT_NE(s, nullptr);
	strcpy(s, "hello");
	blobmsg_add_string_buffer(&b);
	// The result is the length of "42-x" without its NUL.
	EXPECT_EQ(blobmsg_printf(&b, "n", "%d-%s", 42, "x"), 4);

	BlobBuf want;
	blob_buf_init(&want, 0);
	blobmsg_add_string(&want, "k", "hello");
	blobmsg_add_string(&want, "n", "42-x");
	// Equal bytes show that neither the unused part of the 64 bytes nor the way of writing leaves
	// a trace in the message.
	EXPECT_EQ(buf_bytes(b.b), buf_bytes(want.b));
}

TEST(BlobmsgBuild, AddBlobCopiesNameTypeAndValue)
{
	BlobBuf src, dst;
	blob_buf_init(&src, 0);
	void *t = blobmsg_open_table(&src, "t");
	blobmsg_add_u16(&src, "v", 9);
	blobmsg_close_table(&src, t);
	blob_buf_init(&dst, 0);
	// The source is a table, so its member "v" must come along in the copied payload.
	ASSERT_EQ(blobmsg_add_blob(&dst, static_cast<blob_attr *>(blob_data(src.b.head))), 0);
	EXPECT_EQ(buf_bytes(dst.b), buf_bytes(src.b));
}

} // namespace

// A child whose length field is 1 to 3 still takes one padded word: every
// parser steps onto it and refuses it, the strict ones failing, the lenient
// ones going on to what follows, as the original library does.
TEST(BlobmsgParse, ChildShorterThanItsHeaderIsRefusedNotEndOfInput)
{
	for (const char *len : { "01", "02", "03" }) {
		// a table "t" holding int32 "a"=1, the short child, int32 "b"=2
		std::vector<uint8_t> bytes = hex_bytes(std::string(
			"00 00 00 28 82 00 00 24 00 01 74 00"
			"85 00 00 0c 00 01 61 00 00 00 00 01"
			"85 00 00 ") + len +
			"85 00 00 0c 00 01 62 00 00 00 00 02");
		RawMsg m(bytes);
		// Checks the hand-written lengths: 0x28 is 40, made of the root header 4 and the table 36,
		// which is its header and name 8, then 12, 4 and 12.
		ASSERT_EQ(blob_pad_len(m.attr()), bytes.size());
		blob_attr *table = static_cast<blob_attr *>(blob_data(m.attr()));
		const blobmsg_policy pol[] = { { "a", BLOBMSG_TYPE_INT32 }, { "b", BLOBMSG_TYPE_INT32 } };
		blob_attr *tb[2];
		EXPECT_EQ(blobmsg_parse(pol, 2, tb, blobmsg_data(table), blobmsg_data_len(table)), -1) << len;
		// "a" stands before the short child, so its slot was filled before the parse failed.
		EXPECT_NE(tb[0], nullptr) << len;
		EXPECT_EQ(blobmsg_parse_array(pol, 2, tb, blobmsg_data(table), blobmsg_data_len(table)), -1)
			<< len;
		EXPECT_EQ(blobmsg_check_array(table, BLOBMSG_TYPE_INT32), -1) << len;
		EXPECT_FALSE(blobmsg_check_attr_list(table, BLOBMSG_TYPE_INT32)) << len;

		// plain parse of the same children under a plain root: the short
		// child is skipped and "b" (id 5) is the last one of its id
		std::vector<uint8_t> plain_bytes(bytes.begin() + 12, bytes.end());
		// The 12 bytes dropped above are the root header and the table's header and name. The new
		// length 0x20 is 32, for this header and the children of 12, 4 and 12 bytes.
		const std::vector<uint8_t> root = hex_bytes("00 00 00 20");
		plain_bytes.insert(plain_bytes.begin(), root.begin(), root.end());
		RawMsg pm(plain_bytes);
		ASSERT_EQ(blob_pad_len(pm.attr()), plain_bytes.size());
		// The entries are indexed by attribute id, so reaching id 5 takes six of them.
		static const blob_attr_info plain[6] = {
			{}, {}, {}, {}, {}, { BLOB_ATTR_UNSPEC, 0, 0, nullptr },
		};
		blob_attr *ptb[6];
		// "a" and "b" have the same id and share one slot, so the result is 1 although two
		// attributes were accepted.
		EXPECT_EQ(blob_parse(pm.attr(), ptb, plain, 6), 1) << len;
		ASSERT_NE(ptb[5], nullptr) << len;
		EXPECT_EQ(blobmsg_get_u32(ptb[5]), 2u) << len;
	}
}
