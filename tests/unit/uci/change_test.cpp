// In-memory changes: set, add_section, delete, lists, and anonymous names.
#include "uci_test_util.h"

#include <cstring>

using namespace uci_test;

namespace {

// Applies changes to a loaded uci package and compares a text dump of the whole tree with the
// expected one, so side effects on neighbouring sections show up too. The fixture loads a small
// package with one named global section, one anonymous wireless section and one named wireless
// section. Table-driven suites feed tuples through apply, which looks each one up and hands the
// result to uci_set or uci_delete. The remaining tests run longer sequences where each step works
// on the tree left by the step before. The last two use the plain UciDirs fixture to check how
// anonymous sections are numbered.
class Changes : public UciDirs {
protected:
	struct uci_package *p = nullptr;

	void SetUp() override
	{
		// The base class has to run first, as the config directory and context used below come
		// from it.
		UciDirs::SetUp();
		write_file(conf("pkg"), "config global main\n\toption a 1\n\tlist l x\n\tlist l y\n"
					"config wireless\n\toption ifname wlan0\n"
					"config wireless guest\n");
		p = load("pkg");
		ASSERT_NE(p, nullptr);
	}

	// Runs op on a freshly looked-up tuple; returns op's result (or the lookup's).
	int apply(int (*op)(struct uci_context *, struct uci_ptr *), const std::string &tuple,
		  struct uci_ptr *out = nullptr)
	{
		// Holds the text that the lookup splits in place. The string pointers in ptr lead into it,
		// so it has to live until op has returned.
		Tuple t(tuple);
		struct uci_ptr ptr;
		int ret = uci_lookup_ptr(ctx, &ptr, t.str(), true);
		if (ret == UCI_OK)
			ret = op(ctx, &ptr);
		if (out) {
			*out = ptr;
			// These strings may point into t, which is destroyed on return. The element pointers
			// p, s and o stay in the copy for the caller to inspect.
			out->package = out->section = out->option = out->value = nullptr;
		}
		return ret;
	}
};

// One change and its outcome. A null tree means that the dump must be the same as before the call.
struct SetCase {
	const char *tuple;
	int ret;
	const char *tree;
};

// An empty value deletes: "pkg.main.a=" drops the option and "pkg.guest=" the section, while
// clearing an option that does not exist still succeeds. A section tuple with a value creates the
// section or changes its type in place. In cfg02e233 the 02 is the section's position in the
// count, and e233 goes with the type wireless.
const SetCase set_cases[] = {
	{ "pkg.main.b=new", UCI_OK,
	  "global main{a='1' l=['x','y'] b='new'}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\n" },
	{ "pkg.main.a=2", UCI_OK,
	  "global main{a='2' l=['x','y']}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\n" },
	{ "pkg.main.l=single", UCI_OK,
	  "global main{a='1' l='single'}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\n" },
	{ "pkg.main.a=", UCI_OK,
	  "global main{l=['x','y']}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\n" },
	{ "pkg.main.none=", UCI_OK,
	  "global main{a='1' l=['x','y']}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\n" },
	{ "pkg.@wireless[0].ifname=wlan1", UCI_OK,
	  "global main{a='1' l=['x','y']}\nwireless @cfg02e233{ifname='wlan1'}\nwireless guest{}\n" },
	{ "pkg.newsec=client", UCI_OK,
	  "global main{a='1' l=['x','y']}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\nclient newsec{}\n" },
	{ "pkg.guest=iface", UCI_OK,
	  "global main{a='1' l=['x','y']}\nwireless @cfg02e233{ifname='wlan0'}\niface guest{}\n" },
	{ "pkg.guest=", UCI_OK, "global main{a='1' l=['x','y']}\nwireless @cfg02e233{ifname='wlan0'}\n" },
	{ "pkg.missing.opt=1", UCI_ERR_INVAL, nullptr },
	{ "pkg.main", UCI_ERR_INVAL, nullptr },
	{ "pkg.newsec=bad type", UCI_ERR_INVAL, nullptr },
	{ "pkg=x", UCI_ERR_INVAL, nullptr },
};

// Lets GoogleTest show the tuple for a failing case instead of raw bytes. It is found by
// argument-dependent lookup, so it must stay in the namespace of SetCase.
void PrintTo(const SetCase &c, std::ostream *os)
{
	*os << c.tuple;
}

class Set : public Changes, public ::testing::WithParamInterface<SetCase> {};

TEST_P(Set, ChangesTreeOrRefuses)
{
	// Taken before the change, as the reference for refused cases.
	const std::string before = dump(p);
	int ret = apply(uci_set, GetParam().tuple);
	EXPECT_EQ(ret, GetParam().ret);
	EXPECT_EQ(dump(p), GetParam().tree ? GetParam().tree : before);
	if (ret != UCI_OK) {
		EXPECT_TRUE(uci_list_empty(&p->delta)) << "a refused change left a delta";
	}
}

INSTANTIATE_TEST_SUITE_P(Changes, Set, ::testing::ValuesIn(set_cases));

// Fills uci_ptr by hand so that no tuple parsing comes first and uci_set itself has to check the
// value. The escape \x01 ends before the v, which is not a hex digit. Tab, newline and carriage
// return are control characters too, but are accepted and stored unchanged.
TEST_F(Changes, SetRejectsControlCharactersInDirectValue)
{
	struct uci_ptr ptr;
	memset(&ptr, 0, sizeof(ptr));
	ptr.package = "pkg";
	ptr.section = "main";
	ptr.option = "a";
	ptr.value = "bad\x01value";
	EXPECT_EQ(uci_set(ctx, &ptr), UCI_ERR_INVAL);
	ptr.value = "tab\tnew\nline\rok";
	EXPECT_EQ(uci_set(ctx, &ptr), UCI_OK);
	EXPECT_STREQ(uci_lookup_option_string(ctx, uci_lookup_section(ctx, p, "main"), "a"),
		     "tab\tnew\nline\rok");
}

struct DeleteCase {
	const char *tuple;
	int ret;
	const char *tree;
};

// For a list, the value is a zero-based index: l=1 removes 'y' and keeps 'x', and l=5 is past the
// end. Unlike clearing with uci_set, deleting something that does not exist is an error here.
const DeleteCase delete_cases[] = {
	{ "pkg.guest", UCI_OK, "global main{a='1' l=['x','y']}\nwireless @cfg02e233{ifname='wlan0'}\n" },
	{ "pkg.@wireless[0]", UCI_OK, "global main{a='1' l=['x','y']}\nwireless guest{}\n" },
	{ "pkg.main.a", UCI_OK,
	  "global main{l=['x','y']}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\n" },
	{ "pkg.main.l", UCI_OK,
	  "global main{a='1'}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\n" },
	{ "pkg.main.l=1", UCI_OK,
	  "global main{a='1' l=['x']}\nwireless @cfg02e233{ifname='wlan0'}\nwireless guest{}\n" },
	{ "pkg.main.l=5", UCI_ERR_NOTFOUND, nullptr },
	{ "pkg.main.l=x", 1, nullptr },
	{ "pkg.main.none", UCI_ERR_NOTFOUND, nullptr },
	{ "pkg.none", UCI_ERR_NOTFOUND, nullptr },
	{ "pkg.@wireless[7]", UCI_ERR_NOTFOUND, nullptr },
	{ "pkg", UCI_ERR_INVAL, nullptr },
};

void PrintTo(const DeleteCase &c, std::ostream *os)
{
	*os << c.tuple;
}

class Delete : public Changes, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(Delete, RemovesOrRefuses)
{
	const std::string before = dump(p);
	struct uci_ptr ptr;
	int ret = apply(uci_delete, GetParam().tuple, &ptr);
	EXPECT_EQ(ret, GetParam().ret);
	EXPECT_EQ(dump(p), GetParam().tree ? GetParam().tree : before);
	// After a whole section or option is deleted, its pointer in ptr must be null so that the
	// caller is not left with freed memory. Tuples with '=' remove one list item and the option
	// lives on, so they are left out.
	if (ret == UCI_OK && !strchr(GetParam().tuple, '=')) {
		EXPECT_EQ(ptr.target == UCI_TYPE_SECTION ? (void *)ptr.s : (void *)ptr.o, nullptr);
	}
}

INSTANTIATE_TEST_SUITE_P(Changes, Delete, ::testing::ValuesIn(delete_cases));

// For l the steps give [x, y], then [x, y, x], then [y]. Adding to a missing section is invalid,
// while removing from a missing option reports not found.
TEST_F(Changes, ListsGrowShrinkAndConvert)
{
	EXPECT_EQ(apply(uci_add_list, "pkg.main.a=2"), UCI_OK);       // string becomes a list
	EXPECT_EQ(apply(uci_add_list, "pkg.guest.m=k"), UCI_OK);      // new list
	EXPECT_EQ(apply(uci_add_list, "pkg.main.l=x"), UCI_OK);       // duplicates allowed
	EXPECT_EQ(apply(uci_del_list, "pkg.main.l=x"), UCI_OK);       // every match goes
	EXPECT_EQ(apply(uci_add_list, "pkg.none.m=k"), UCI_ERR_INVAL);
	EXPECT_EQ(apply(uci_del_list, "pkg.guest.none=k"), UCI_ERR_NOTFOUND);
	EXPECT_EQ(dump(p), "global main{a=['1','2'] l=['y']}\nwireless @cfg02e233{ifname='wlan0'}\n"
			   "wireless guest{m=['k']}\n");
	EXPECT_EQ(apply(uci_del_list, "pkg.guest.m=k"), UCI_OK);      // an emptied list is gone
	EXPECT_EQ(uci_lookup_option(ctx, uci_lookup_section(ctx, p, "guest"), "m"), nullptr);
}

// Renaming the anonymous section makes it a named one, so the dump shows radio without '@'. The
// two refused renames leave main as it was, and moving guest to position 0 shifts the others down.
TEST_F(Changes, RenameAndReorder)
{
	EXPECT_EQ(apply(uci_rename, "pkg.@wireless[0]=radio"), UCI_OK);
	EXPECT_EQ(apply(uci_rename, "pkg.main.a=b"), UCI_OK);
	EXPECT_EQ(apply(uci_rename, "pkg.main=guest"), UCI_ERR_DUPLICATE);
	EXPECT_EQ(apply(uci_rename, "pkg.main=bad-name"), UCI_ERR_INVAL);
	EXPECT_EQ(uci_reorder_section(ctx, uci_lookup_section(ctx, p, "guest"), 0), UCI_OK);
	EXPECT_EQ(dump(p), "wireless guest{}\nglobal main{b='1' l=['x','y']}\nwireless radio{ifname='wlan0'}\n");
}

// The loop macro reads the next link from the current element, so only elements already passed may
// be freed. The name is kept as a copy, because the element behind it goes away. The loop deletes
// main and cfg02e233, and the call after it deletes guest.
TEST_F(Changes, DeletingThePreviousSectionWhileWalking)
{
	// walk the sections, deleting the one visited before the current one
	struct uci_element *e;
	std::string prev;
	uci_foreach_element(&p->sections, e) {
		if (!prev.empty()) {
			ASSERT_EQ(apply(uci_delete, "pkg." + prev), UCI_OK);
		}
		prev = e->name;
	}
	ASSERT_EQ(apply(uci_delete, "pkg." + prev), UCI_OK);
	EXPECT_EQ(dump(p), "");
	// uci_commit may replace the package behind the pointer it is given, so it gets its own
	// variable.
	struct uci_package *pp = p;
	ASSERT_EQ(uci_commit(ctx, &pp, false), UCI_OK);
	EXPECT_EQ(read_file(conf("pkg")), "\n");
}

using AnonymousNames = UciDirs;

TEST_F(AnonymousNames, CountEverySectionCreatedInThisLoad)
{
	write_file(conf("net"), "config interface\nconfig wifi-iface\nconfig host\nconfig rule\n");
	struct uci_package *p = load("net");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(dump(p), "interface @cfg016d96{}\nwifi-iface @cfg023579{}\nhost @cfg03fe63{}\n"
			   "rule @cfg0492bd{}\n");

	// deleting does not lower the counter, and named sections count too
	Tuple del("net.cfg023579"), named("net.named=client");
	struct uci_ptr ptr;
	ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, del.str(), false), UCI_OK);
	ASSERT_EQ(uci_delete(ctx, &ptr), UCI_OK);
	ASSERT_EQ(uci_lookup_ptr(ctx, &ptr, named.str(), false), UCI_OK);
	ASSERT_EQ(uci_set(ctx, &ptr), UCI_OK);
	struct uci_section *s = nullptr;
	ASSERT_EQ(uci_add_section(ctx, p, "client", &s), UCI_OK);
	ASSERT_NE(s, nullptr);
	// Four sections come from the file, net.named is the fifth and this one the sixth, hence 06
	// although one of them was deleted.
	EXPECT_STREQ(s->e.name, "cfg066184");
	EXPECT_TRUE(s->anonymous);
	EXPECT_STREQ(s->type, "client");
	EXPECT_EQ(uci_add_section(ctx, p, "bad type", &s), UCI_ERR_INVAL);
	EXPECT_EQ(uci_add_section(ctx, nullptr, "client", &s), UCI_ERR_INVAL);
}

// The counter is padded to at least two hex digits but not cut to two. Section 255 gives ff and
// section 256 gives 100, which makes the last name one character longer.
TEST_F(AnonymousNames, CounterPastTwoHexDigits)
{
	std::string text;
	for (int i = 0; i < 256; i++)
		text += "config list\n";
	write_file(conf("many"), text);
	struct uci_package *p = load("many");
	ASSERT_NE(p, nullptr);
	// The list is circular, so prev of its head is the last section.
	EXPECT_STREQ(list_to_element(p->sections.prev)->name, "cfg1001661");
	EXPECT_STREQ(list_to_element(p->sections.prev->prev)->name, "cfgff1661");
}

} // namespace
