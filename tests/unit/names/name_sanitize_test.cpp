/*
 * Runs name_sanitize in place and checks that bytes outside 0x20 to 0x7e become '^', with result 1
 * for non-empty text and 0 for empty or null.
 */
#include "names/name_sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NameSanitize, Table)
{
	struct Case {
		std::string in;
		int result;
		std::string out;
	};
	const Case cases[] = {
		{"", 0, ""},
		{"laptop", 1, "laptop"},
		{" !~", 1, " !~"},
		{"a\x01\x1f" "b", 1, "a^^b"},
		{"\x7f\x80\xff", 1, "^^^"},
		{"tab\there\n", 1, "tab^here^"},
	};
	for (const Case &c : cases) {
		std::string text = c.in;
		SCOPED_TRACE(c.in);
		EXPECT_EQ(name_sanitize(text.data()), c.result);
		EXPECT_EQ(text, c.out);
	}
	EXPECT_EQ(name_sanitize(nullptr), 0);
}

}  // namespace
