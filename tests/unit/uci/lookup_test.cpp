// uci_lookup_ptr: tuple syntax, extended section syntax and the result fields.
#include "uci_test_util.h"

#include <cstring>

using namespace uci_test;

namespace {

// Resolves tuples such as "profile.@wireless[-1]" against a small package and checks which
// elements uci_lookup_ptr reports. The table drives one parameterised test that writes the config,
// runs a single lookup and compares flags, target and the deepest element found. The last two
// tests share a simpler fixture and go on to read values and walk the tree through the pointers
// that a lookup or a load returns. The text has four sections, the second and fourth anonymous,
// and the index cases depend on that order.
const char profile_text[] =
	"config global main\n\toption enabled 1\n"
	"config wireless\n\tlist mac a\n\tlist mac b\n"
	"config wireless guest\n\toption ssid x\n"
	"config client\n";

// Rows that expect an error give only the first three fields. The test returns early for them, so
// the defaults below are not compared.
struct LookupCase {
	const char *tuple;
	// Whether the @type[index] syntax is allowed in the call.
	bool extended;
	int ret;
	// True when each element named by the tuple exists. A missing section or option still gives
	// UCI_OK with this flag unset, while a missing package is an error.
	bool complete = false;
	enum uci_type target = UCI_TYPE_UNSPEC;
	const char *section = nullptr;   // resolved name, nullptr: no section found
	enum uci_type last = UCI_TYPE_UNSPEC;    // deepest element found
	const char *value = nullptr;
};

// Negative indexes count from the end: with two wireless sections, -1 is guest, -2 is cfg02e233
// and -3 finds nothing. Without a type the index runs over all sections, so @[-1] is the fourth,
// cfg046184. The value starts after the first '=', so "a=b" stays whole, and an empty value is
// different from none.
const LookupCase lookup_cases[] = {
	{ "profile", false, UCI_OK, true, UCI_TYPE_PACKAGE, nullptr, UCI_TYPE_PACKAGE, nullptr },
	{ "profile.main", false, UCI_OK, true, UCI_TYPE_SECTION, "main", UCI_TYPE_SECTION, nullptr },
	{ "profile.main.enabled", false, UCI_OK, true, UCI_TYPE_OPTION, "main", UCI_TYPE_OPTION, nullptr },
	{ "profile.main.enabled=a=b", false, UCI_OK, true, UCI_TYPE_OPTION, "main", UCI_TYPE_OPTION, "a=b" },
	{ "profile.main.enabled=", false, UCI_OK, true, UCI_TYPE_OPTION, "main", UCI_TYPE_OPTION, "" },
	{ "profile.main.nope", false, UCI_OK, false, UCI_TYPE_OPTION, "main", UCI_TYPE_SECTION, nullptr },
	{ "profile.nope", false, UCI_OK, false, UCI_TYPE_SECTION, nullptr, UCI_TYPE_PACKAGE, nullptr },
	{ "profile.nope.x", false, UCI_OK, false, UCI_TYPE_OPTION, nullptr, UCI_TYPE_PACKAGE, nullptr },
	{ "profile.cfg02e233.mac", false, UCI_OK, true, UCI_TYPE_OPTION, "cfg02e233", UCI_TYPE_OPTION, nullptr },
	{ "profile.@wireless[0]", true, UCI_OK, true, UCI_TYPE_SECTION, "cfg02e233", UCI_TYPE_SECTION, nullptr },
	{ "profile.@wireless[1]", true, UCI_OK, true, UCI_TYPE_SECTION, "guest", UCI_TYPE_SECTION, nullptr },
	{ "profile.@wireless[-1]", true, UCI_OK, true, UCI_TYPE_SECTION, "guest", UCI_TYPE_SECTION, nullptr },
	{ "profile.@wireless[-2].mac", true, UCI_OK, true, UCI_TYPE_OPTION, "cfg02e233", UCI_TYPE_OPTION, nullptr },
	{ "profile.@wireless[2]", true, UCI_OK, false, UCI_TYPE_SECTION, nullptr, UCI_TYPE_PACKAGE, nullptr },
	{ "profile.@wireless[-3]", true, UCI_OK, false, UCI_TYPE_SECTION, nullptr, UCI_TYPE_PACKAGE, nullptr },
	{ "profile.@[0]", true, UCI_OK, true, UCI_TYPE_SECTION, "main", UCI_TYPE_SECTION, nullptr },
	{ "profile.@[-1]", true, UCI_OK, true, UCI_TYPE_SECTION, "cfg046184", UCI_TYPE_SECTION, nullptr },
	{ "profile.@nosuchtype[0]", true, UCI_OK, false, UCI_TYPE_SECTION, nullptr, UCI_TYPE_PACKAGE, nullptr },
	{ "profile.@wireless", true, UCI_ERR_INVAL },
	{ "profile.@wireless[0]x", true, UCI_ERR_INVAL },
	{ "profile.@wireless[]", true, UCI_ERR_INVAL },
	{ "profile.@wireless[a]", true, UCI_ERR_INVAL },
	{ "profile.@wireless[ 1]", true, UCI_ERR_INVAL },
	{ "profile.@wireless[0]", false, UCI_ERR_INVAL },
	{ "profile.bad-name", false, UCI_ERR_INVAL },
	{ "profile.a.b.c", true, UCI_ERR_PARSE },
	{ "profile.main.bad-opt", true, UCI_ERR_PARSE },
	{ "prof ile.main", true, UCI_ERR_PARSE },
	{ "=x", true, UCI_ERR_PARSE },
	{ "profile.main.enabled=a\x01", true, UCI_ERR_PARSE },
	{ "nosuch.main", true, UCI_ERR_NOTFOUND },
};

void PrintTo(const LookupCase &c, std::ostream *os)
{
	*os << c.tuple;
}

class Lookup : public UciDirs, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, Resolves)
{
	const LookupCase &c = GetParam();
	// The lookup splits this buffer in place and ptr keeps pointers into it, so t has to live as
	// long as ptr is read.
	Tuple t(c.tuple);
	struct uci_ptr ptr;

	write_file(conf("profile"), profile_text);
	// No explicit load comes before this; the lookup finds the package in the config directory by
	// itself.
	int ret = uci_lookup_ptr(ctx, &ptr, t.str(), c.extended);
	ASSERT_EQ(ret, c.ret) << c.tuple;
	EXPECT_EQ(ctx->err, c.ret);
	// After this error the caller must find a fully cleared struct and no half-filled pointers.
	// The comparison covers the raw bytes of the struct.
	if (ret == UCI_ERR_INVAL) {
		struct uci_ptr zero;
		memset(&zero, 0, sizeof(zero));
		EXPECT_EQ(memcmp(&ptr, &zero, sizeof(ptr)), 0) << "ptr not cleared";
	}
	if (ret != UCI_OK)
		return;
	EXPECT_EQ(bool(ptr.flags & uci_ptr::UCI_LOOKUP_COMPLETE), c.complete);
	EXPECT_TRUE(ptr.flags & uci_ptr::UCI_LOOKUP_DONE);
	// The flag tells which syntax the tuple used, not whether the caller allowed it: "profile.a"
	// style tuples leave it unset even with extended lookup on.
	EXPECT_EQ(bool(ptr.flags & uci_ptr::UCI_LOOKUP_EXTENDED),
		  strchr(c.tuple, '@') != nullptr);
	EXPECT_EQ(ptr.target, c.target);
	ASSERT_NE(ptr.p, nullptr);
	EXPECT_STREQ(ptr.p->e.name, "profile");
	ASSERT_NE(ptr.last, nullptr);
	EXPECT_EQ(ptr.last->type, c.last);
	if (c.section) {
		ASSERT_NE(ptr.s, nullptr);
		EXPECT_STREQ(ptr.s->e.name, c.section);
		// For @type[index] tuples the section string is replaced by the real name, for instance
		// "guest" for @wireless[1], so it can be used in later calls.
		EXPECT_STREQ(ptr.section, c.section);
	} else {
		EXPECT_EQ(ptr.s, nullptr);
	}
	// The option pointer is set only if the option was found, which is also when the deepest
	// element is an option.
	EXPECT_EQ(ptr.o != nullptr, c.last == UCI_TYPE_OPTION);
	if (c.value)
		EXPECT_STREQ(ptr.value, c.value);
	else
		EXPECT_EQ(ptr.value, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tuples, Lookup, ::testing::ValuesIn(lookup_cases));

using LookupUse = UciDirs;

// Two lookups in one context must share a single package. The second half checks that the option
// helpers return null both for a missing option and for one that exists with another type.
TEST_F(LookupUse, LoadsOnceAndReadsValues)
{
	write_file(conf("profile"), profile_text);
	Tuple a("profile.@wireless[0].mac"), b("profile.guest.ssid");
	struct uci_ptr pa, pb;

	ASSERT_EQ(uci_lookup_ptr(ctx, &pa, a.str(), true), UCI_OK);
	// the second lookup finds the package already loaded instead of failing on a duplicate
	ASSERT_EQ(uci_lookup_ptr(ctx, &pb, b.str(), true), UCI_OK);
	EXPECT_EQ(pa.p, pb.p);
	ASSERT_EQ(pa.o->type, UCI_TYPE_LIST);
	// The first item hangs off the list head's next link, and its text is stored as the element
	// name.
	EXPECT_STREQ(list_to_element(pa.o->v.list.next)->name, "a");
	ASSERT_EQ(pb.o->type, UCI_TYPE_STRING);
	EXPECT_STREQ(pb.o->v.string, "x");

	struct uci_section *s = uci_lookup_section(ctx, pa.p, "guest");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(uci_lookup_option_string(ctx, s, "ssid"), "x");
	EXPECT_EQ(uci_lookup_option_string(ctx, s, "none"), nullptr);
	EXPECT_EQ(uci_lookup_section(ctx, pa.p, "none"), nullptr);
	// a list is not a string
	EXPECT_EQ(uci_lookup_option_string(ctx, pa.s, "mac"), nullptr);
}

// Flattens the tree into one string so that a single comparison checks order, types and option
// names. A '*' marks an anonymous section, a comma follows each option and a semicolon ends each
// section, so the empty client section becomes "client*:;".
TEST_F(LookupUse, IteratesSectionsAndOptionsInFileOrder)
{
	write_file(conf("profile"), profile_text);
	struct uci_package *p = load("profile");
	ASSERT_NE(p, nullptr);
	std::string seen;
	struct uci_element *e, *o;

	uci_foreach_element(&p->sections, e) {
		struct uci_section *s = uci_to_section(e);
		seen += std::string(s->type) + (s->anonymous ? "*" : "") + ":";
		uci_foreach_element(&s->options, o)
			seen += std::string(o->name) + ",";
		seen += ";";
	}
	EXPECT_EQ(seen, "global:enabled,;wireless*:mac,;wireless:ssid,;client*:;");
}

} // namespace
