// JSON text -> blobmsg and blobmsg -> JSON text.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "ubox_test_util.h"

extern "C" {
#include <libubox/blobmsg_json.h>
}

namespace {

// Builds blobmsg buffers, prints them as JSON and parses JSON back, comparing exact text and exact
// buffer bytes. The string from each formatter call goes through this helper, which owns it,
// releases it with free and turns a null return into "<NULL>", so that a failed format compares
// like any other text. A test calls blob_buf_init before it adds attributes, and a second call on
// the same buffer starts an empty message. Attribute pointers taken from a buffer point into its
// memory and need the buffer alive.
std::string take(char *s)
{
	std::unique_ptr<char, decltype(&free)> owner(s, free);
	return s ? std::string(s) : std::string("<NULL>");
}

// The mixed document used for both output modes.
void build_mixed(blob_buf *b)
{
	blob_buf_init(b, 0);
	blobmsg_add_u8(b, "b1", 1);
	// All 16 bits set: the formatter reads integers as signed, so both outputs show -1 and not
	// 65535.
	blobmsg_add_u16(b, "i16", 0xffff);
	blobmsg_add_double(b, "d", 1.5);
	blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "nul", nullptr, 0);
	void *a = blobmsg_open_array(b, "arr");
	// The name given inside an array does not reach the JSON: the element prints as a bare 1.
	blobmsg_add_u32(b, "ignored", 1);
	blobmsg_add_string(b, nullptr, "x");
	void *t = blobmsg_open_table(b, nullptr);
	// The table is still open here, so "k" becomes its member; containers are closed innermost
	// first, the table before the array.
	blobmsg_add_u32(b, "k", 2);
	blobmsg_close_table(b, t);
	blobmsg_close_array(b, a);
	blobmsg_close_table(b, blobmsg_open_table(b, "empty_t"));
	blobmsg_close_array(b, blobmsg_open_array(b, "empty_a"));
}

TEST(BlobmsgJsonFormat, Compact)
{
	BlobBuf b;
	build_mixed(&b);
	EXPECT_EQ(take(blobmsg_format_json(b.b.head, true)),
		  "{\"b1\":true,\"i16\":-1,\"d\":1.500000,\"nul\":null,\"arr\":[1,\"x\",{\"k\":2}],"
		  "\"empty_t\":{},\"empty_a\":[]}");
}

TEST(BlobmsgJsonFormat, IndentedWithEmptyContainerQuirk)
{
	BlobBuf b;
	build_mixed(&b);
	// The line break and the deeper indent are written as soon as a container opens, before it is
	// known to have members. An empty table at level 1 therefore prints as a brace, a line holding
	// two tabs, and the closing brace at one tab.
	EXPECT_EQ(take(blobmsg_format_json_indent(b.b.head, true, 0)),
		  "{\n"
		  "\t\"b1\": true,\n"
		  "\t\"i16\": -1,\n"
		  "\t\"d\": 1.500000,\n"
		  "\t\"nul\": null,\n"
		  "\t\"arr\": [\n"
		  "\t\t1,\n"
		  "\t\t\"x\",\n"
		  "\t\t{\n"
		  "\t\t\t\"k\": 2\n"
		  "\t\t}\n"
		  "\t],\n"
		  "\t\"empty_t\": {\n"
		  "\t\t\n"
		  "\t},\n"
		  "\t\"empty_a\": [\n"
		  "\t\t\n"
		  "\t]\n"
		  "}");
}

TEST(BlobmsgJsonFormat, IndentStartsAtTheGivenLevel)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "a", 1);
	// With level 2 the members get three tabs and the closing brace two. The opening brace gets
	// none, so the text can be placed after a key that is already indented.
	EXPECT_EQ(take(blobmsg_format_json_indent(b.b.head, true, 2)), "{\n\t\t\t\"a\": 1\n\t\t}");
	// Starting over drops "a", which leaves a root without members for the two empty cases.
	blob_buf_init(&b, 0);
	EXPECT_EQ(take(blobmsg_format_json(b.b.head, true)), "{}");
	EXPECT_EQ(take(blobmsg_format_json_indent(b.b.head, true, 0)), "{\n\t\n}");
}

TEST(BlobmsgJsonFormat, Values)
{
	// Each lambda captures nothing, so it converts to the plain function pointer in add. The
	// embedded NUL case passes 6 bytes, a b NUL c d NUL: the last byte is a NUL, as a string value
	// needs, yet printing stops at the first one.
	struct Case {
		const char *what;
		void (*add)(blob_buf *);
		const char *json;
	} cases[] = {
		{ "int8 5 is true", [](blob_buf *b) { blobmsg_add_u8(b, "v", 5); }, "true" },
		{ "int8 0", [](blob_buf *b) { blobmsg_add_u8(b, "v", 0); }, "false" },
		{ "int32 negative", [](blob_buf *b) { blobmsg_add_u32(b, "v", 0x80000000u); }, "-2147483648" },
		{ "int64", [](blob_buf *b) { blobmsg_add_u64(b, "v", 0xffffffffffffffffull); }, "-1" },
		{ "int64 big", [](blob_buf *b) { blobmsg_add_u64(b, "v", 5000000000ull); }, "5000000000" },
		{ "double big", [](blob_buf *b) { blobmsg_add_double(b, "v", 1e20); },
		  "100000000000000000000.000000" },
		{ "double inf", [](blob_buf *b) { blobmsg_add_double(b, "v", INFINITY); }, "inf" },
		{ "escapes", [](blob_buf *b) { blobmsg_add_string(b, "v", "a\"b\\c\b\n\t\r\x01\x1f/\xc3\xa9"); },
		  "\"a\\\"b\\\\c\\b\\n\\t\\r\\u0001\\u001f/\xc3\xa9\"" },
		{ "embedded NUL ends the text", [](blob_buf *b) { blobmsg_add_field(b, BLOBMSG_TYPE_STRING, "v", "ab\0cd", 6); },
		  "\"ab\"" },
	};
	for (const Case &c : cases) {
		BlobBuf b;
		blob_buf_init(&b, 0);
		c.add(&b);
		EXPECT_EQ(take(blobmsg_format_json(b.b.head, true)), std::string("{\"v\":") + c.json + "}") << c.what;
		// The root's payload starts with its first child, so this is the "v" attribute itself.
		blob_attr *v = static_cast<blob_attr *>(blob_data(b.b.head));
		// The value call prints no name, while list=false below prints the name and value without
		// the surrounding braces.
		EXPECT_EQ(take(blobmsg_format_json_value(v)), c.json) << c.what;
		EXPECT_EQ(take(blobmsg_format_json(v, false)), std::string("\"v\":") + c.json) << c.what;
	}
}

TEST(BlobmsgJsonFormat, NamesAndArrays)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "", 1);		// empty name: printed without one
	blobmsg_add_string(&b, "q\"uote", "v");
	void *a = blobmsg_open_array(&b, "a");
	blobmsg_add_u32(&b, "n", 2);
	blobmsg_close_array(&b, a);
	EXPECT_EQ(take(blobmsg_format_json(b.b.head, true)), "{1,\"q\\\"uote\":\"v\",\"a\":[2]}");

	// an array attribute given with list=true prints as a JSON array
	blob_attr *arr = blob_next(blob_next(static_cast<blob_attr *>(blob_data(b.b.head))));
	EXPECT_EQ(take(blobmsg_format_json(arr, true)), "[2]");
	EXPECT_EQ(take(blobmsg_format_json(nullptr, true)), "<NULL>");
}

TEST(BlobmsgJsonFormat, InvalidMembersAreSkipped)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "a", 1);
	// Two bytes cannot be an INT32, and "nonul" below is a string whose 2 bytes lack the closing
	// NUL. Both are left out together with their commas, and the format as a whole still succeeds.
	blobmsg_add_field(&b, BLOBMSG_TYPE_INT32, "bad", "\x01\x02", 2);
	blobmsg_add_field(&b, BLOBMSG_TYPE_STRING, "nonul", "xy", 2);
	blobmsg_add_u32(&b, "b", 2);
	EXPECT_EQ(take(blobmsg_format_json(b.b.head, true)), "{\"a\":1,\"b\":2}");
	blob_attr *bad = blob_next(static_cast<blob_attr *>(blob_data(b.b.head)));
	// Asked for directly, an invalid attribute has nothing to fall back on, so the result is null.
	EXPECT_EQ(take(blobmsg_format_json_value(bad)), "<NULL>");
}

TEST(BlobmsgJsonFormat, MembersAfterATooShortOneAreStillPrinted)
{
	// {"a":1, <a child whose length field is 2>, "b":2}
	std::vector<uint8_t> bytes = hex_bytes("00 00 00 20 85 00 00 0c 00 01 61 00 00 00 00 01"
					       "85 00 00 02 85 00 00 0c 00 01 62 00 00 00 00 02");
	// The root length 0x20 is 32: 4 bytes of header, 12 for "a", 4 for the short child and 12 for
	// "b".
	RawMsg m(bytes);
	EXPECT_EQ(take(blobmsg_format_json(m.attr(), true)), "{\"a\":1,\"b\":2}");
}

TEST(BlobmsgJsonFormat, CustomValueCallback)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "a", 1);
	blobmsg_add_string(&b, "b", "x");
	// The returned text goes into the output as it is, so it carries its own quotes; null asks for
	// the default formatting. A string literal outlives the callback, so the pointer stays valid.
	auto cb = [](void *priv, blob_attr *attr) -> const char * {
		++*static_cast<int *>(priv);
		return blobmsg_type(attr) == BLOBMSG_TYPE_INT32 ? "\"int\"" : nullptr;
	};
	int calls = 0;
	EXPECT_EQ(take(blobmsg_format_json_with_cb(b.b.head, true, cb, &calls, -1)),
		  "{\"a\":\"int\",\"b\":\"x\"}");
	// Two calls for two members: the root is not handed to the callback.
	EXPECT_EQ(calls, 2);
}

// Deep nesting fails the format rather than the process.
TEST(BlobmsgJsonFormat, TooDeepNestingFails)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	std::vector<void *> cookies;
	for (int i = 0; i < 300; i++)
		cookies.push_back(blobmsg_open_array(&b, nullptr));
	// The cookies act as a stack, so the innermost array is closed first and each outer length
	// covers what it holds.
	while (!cookies.empty()) {
		blobmsg_close_array(&b, cookies.back());
		cookies.pop_back();
	}
	EXPECT_EQ(take(blobmsg_format_json(b.b.head, true)), "<NULL>");
}

TEST(BlobmsgJsonParse, TypeMapping)
{
	BlobBuf b;
	blob_buf_init(&b, 0);
	// The number's size picks its type: -2147483648 is the lowest INT32, while 2147483648 is one
	// above the highest and becomes INT64.
	ASSERT_TRUE(blobmsg_add_json_from_string(&b,
		"{\"s\":\"x\",\"t\":true,\"f\":false,\"i\":5,\"neg\":-2147483648,\"big\":2147483648,"
		"\"d\":2.5,\"n\":null,\"o\":{\"k\":[1,\"a\"]},\"a\":[]}"));

	struct Want {
		const char *name;
		int type;
	} want[] = {
		{ "s", BLOBMSG_TYPE_STRING }, { "t", BLOBMSG_TYPE_INT8 }, { "f", BLOBMSG_TYPE_INT8 },
		{ "i", BLOBMSG_TYPE_INT32 }, { "neg", BLOBMSG_TYPE_INT32 }, { "big", BLOBMSG_TYPE_INT64 },
		{ "d", BLOBMSG_TYPE_DOUBLE }, { "n", BLOBMSG_TYPE_UNSPEC }, { "o", BLOBMSG_TYPE_TABLE },
		{ "a", BLOBMSG_TYPE_ARRAY },
	};
	blob_attr *pos;
	size_t rem;
	size_t i = 0;
	blobmsg_for_each_attr(pos, b.b.head, rem) {
		// Stops the test before an extra attribute could index past the end of want; the count
		// check after the loop catches missing ones.
		ASSERT_LT(i, std::size(want));
		EXPECT_STREQ(blobmsg_name(pos), want[i].name);
		EXPECT_EQ(blobmsg_type(pos), want[i].type) << want[i].name;
		i++;
	}
	EXPECT_EQ(i, std::size(want));
	EXPECT_EQ(take(blobmsg_format_json(b.b.head, true)),
		  "{\"s\":\"x\",\"t\":true,\"f\":false,\"i\":5,\"neg\":-2147483648,\"big\":2147483648,"
		  "\"d\":2.500000,\"n\":null,\"o\":{\"k\":[1,\"a\"]},\"a\":[]}");
}

// A JSON 1 is INT32, not BOOL, and 5 is not INT64: policies must say so.
TEST(BlobmsgJsonParse, PolicyTypesAreExact)
{
	const blobmsg_policy pol[] = {
		{ "flag", BLOBMSG_TYPE_BOOL }, { "n", BLOBMSG_TYPE_INT64 }, { "c", BLOBMSG_CAST_INT64 },
	};
	BlobBuf b;
	blob_buf_init(&b, 0);
	ASSERT_TRUE(blobmsg_add_json_from_string(&b, "{\"flag\":1,\"n\":5,\"c\":5}"));
	blob_attr *tb[3];
	// A type mismatch is not an error: the parse returns 0 and leaves the slot null, so callers
	// must test each slot.
	ASSERT_EQ(blobmsg_parse(pol, 3, tb, blob_data(b.b.head), blob_len(b.b.head)), 0);
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(tb[1], nullptr);
	ASSERT_NE(tb[2], nullptr);
	EXPECT_EQ(blobmsg_cast_u64(tb[2]), 5u);
}

TEST(BlobmsgJsonParse, RejectsNonObjectsAndKeepsTheBuffer)
{
	const char *bad[] = { "[1,2]", "\"s\"", "5", "null", "{\"a\":", "", "{\"a\" 1}" };
	for (const char *text : bad) {
		BlobBuf b;
		blob_buf_init(&b, 0);
		blobmsg_add_u32(&b, "keep", 1);
		// The snapshot holds "keep", so a failed parse must also take back whatever it had added,
		// as with the text that breaks off after "a".
		std::vector<uint8_t> before = buf_bytes(b.b);
		EXPECT_FALSE(blobmsg_add_json_from_string(&b, text)) << text;
		EXPECT_EQ(buf_bytes(b.b), before) << text;
	}
	BlobBuf b;
	blob_buf_init(&b, 0);
	EXPECT_FALSE(blobmsg_add_json_from_string(&b, nullptr));
	EXPECT_FALSE(blobmsg_add_json_from_file(&b, "/nonexistent/file.json"));
}

TEST(BlobmsgJsonParse, RoundTripKeepsBytes)
{
	BlobBuf a, b;
	blob_buf_init(&a, 0);
	// Only types that JSON brings back unchanged are used, since the test ends by comparing bytes.
	// A u16, or a u64 holding 5, would return as INT32 and differ.
	blobmsg_add_string(&a, "greeting", "bob");
	blobmsg_add_u32(&a, "id", 5);
	blobmsg_add_u8(&a, "ok", 1);
	void *t = blobmsg_open_table(&a, "nested");
	blobmsg_add_u64(&a, "big", 5000000000ull);
	void *l = blobmsg_open_array(&a, "list");
	blobmsg_add_string(&a, nullptr, "a");
	blobmsg_add_u32(&a, nullptr, 7);
	blobmsg_close_array(&a, l);
	blobmsg_close_table(&a, t);

	std::string text = take(blobmsg_format_json_indent(a.b.head, true, 0));
	EXPECT_EQ(text, "{\n\t\"greeting\": \"bob\",\n\t\"id\": 5,\n\t\"ok\": true,\n\t\"nested\": {\n"
			"\t\t\"big\": 5000000000,\n\t\t\"list\": [\n\t\t\t\"a\",\n\t\t\t7\n\t\t]\n\t}\n}");
	blob_buf_init(&b, 0);
	ASSERT_TRUE(blobmsg_add_json_from_string(&b, text.c_str()));
	EXPECT_EQ(buf_bytes(b.b), buf_bytes(a.b));
}

} // namespace
