// Config file syntax: what good files load as, and how broken ones fail.
#include "uci_test_util.h"

using namespace uci_test;

namespace {

// Checks the config parser with two tables and a few single tests. A good row is written to a
// file, loaded and compared with a text dump of the result; a bad row must fail with an exact
// reason, line and byte. Each row becomes its own gtest case, named after its first field. The
// tests at the end cover NUL bytes, error printing, non-strict loading, repeated loads and
// streams. They rely on the UciDirs fixture for the ctx and the config paths.
struct GoodCase {
	const char *name;
	const char *text;
	const char *tree;
};

// gtest prints a parameter it knows nothing about as its raw bytes, pointers
// included, and ctest takes that text into the test's listed name: print the
// case's name so the listing stays the same from build to build.
void PrintTo(const GoodCase &c, std::ostream *os) { *os << c.name; }

// The third field is the expected dump: sections in order, options as name='value', lists in
// brackets, and a generated @cfg name for an anonymous section. Values are dumped without
// escaping. In quote_inside_single_quotes the file holds 'it'\''s': the quote closes, an escaped
// quote follows, and a new quoted piece opens, which gives it's.
const GoodCase good_cases[] = {
	{ "named_and_anonymous",
	  "config global main\n\toption enabled 1\n\nconfig wireless\n\tlist mac a\n\tlist mac 'b'\n",
	  "global main{enabled='1'}\nwireless @cfg02e233{mac=['a','b']}\n" },
	{ "abbreviations_and_package_line",
	  "package other\nc t n\no x 1\nl y 2\n",
	  "t n{x='1' y=['2']}\n" },
	{ "crlf_line_ends", "config t n\r\n\toption x 'v'\r\n\r\n", "t n{x='v'}\n" },
	{ "comments_and_blank_lines",
	  "# head\n\n   \nconfig t n # trailing\n\t# inside\n\toption x 1\n",
	  "t n{x='1'}\n" },
	{ "pieces_concatenate", "config t n\noption x abc'def'\"ghi\"\n", "t n{x='abcdefghi'}\n" },
	{ "quote_inside_single_quotes", "config t n\noption x 'it'\\''s'\n", "t n{x='it's'}\n" },
	{ "single_quotes_keep_backslash_and_newline", "config t n\noption x 'a\\b\nc'\n",
	  "t n{x='a\\b\nc'}\n" },
	{ "double_quote_escapes_are_literal", "config t n\noption x \"a\\nb\\\"c\"\n",
	  "t n{x='anb\"c'}\n" },
	{ "double_quote_backslash_newline_joins", "config t n\noption x \"ab\\\ncd\"\n",
	  "t n{x='abcd'}\n" },
	{ "double_quotes_span_lines", "config t n\noption x \"ab\ncd\"\n", "t n{x='ab\ncd'}\n" },
	{ "unquoted_escape", "config t n\noption x a\\ b\\'c\n", "t n{x='a b'c'}\n" },
	{ "unquoted_backslash_continues_line", "config t n\noption x ab\\\ncd\n", "t n{x='abcd'}\n" },
	{ "empty_list_items_are_kept", "config t n\nlist x ''\nlist x a\nlist y ''\n", "t n{x=['','a'] y=['']}\n" },
	{ "hash_ends_word_and_line", "config t n\noption x abc#def\noption y 2\n",
	  "t n{x='abc' y='2'}\n" },
	{ "hash_inside_quotes", "config t n\noption x 'a#b'\n", "t n{x='a#b'}\n" },
	{ "semicolon_apart_separates", "config t n\nlist h one ; list h two\n",
	  "t n{h=['one','two']}\n" },
	{ "semicolon_attached_loses_rest", "config t n\nlist h one; list h two\n",
	  "t n{h=['one']}\n" },
	{ "empty_option_creates_nothing", "config t n\noption x\noption y ''\n", "t n{}\n" },
	{ "empty_option_removes_earlier", "config t n\noption x 1\noption x ''\n", "t n{}\n" },
	{ "option_repeat_replaces", "config t n\noption x 1\noption x 2\n", "t n{x='2'}\n" },
	{ "list_after_option_keeps_old_first", "config t n\noption x 1\nlist x 2\n",
	  "t n{x=['1','2']}\n" },
	{ "option_after_list_replaces", "config t n\nlist x 1\nlist x 2\noption x 3\n",
	  "t n{x='3'}\n" },
	{ "named_section_repeat_merges", "config t n\noption x 1\nconfig u m\nconfig t n\noption y 2\n",
	  "t n{x='1' y='2'}\nu m{}\n" },
	{ "odd_but_valid_type", "config we!rd\n", "we!rd @cfg0161d8{}\n" },
	{ "empty_file", "", "" },
};

// Joins the directory fixture with a table row, so every row starts from its own fixture object.
class GoodFile : public UciDirs, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(GoodFile, LoadsAsExpected)
{
	// The file name must match the name passed to the load. A "package other" line inside the file
	// does not change that, as one row shows.
	write_file(conf("pkg"), GetParam().text);
	EXPECT_EQ(load_dump("pkg"), GetParam().tree);
}

// The row name becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Parser, GoodFile, ::testing::ValuesIn(good_cases),
			 [](const auto &info) { return std::string(info.param.name); });

struct BadCase {
	const char *name;
	const char *text;
	const char *reason;
	int line;
	int byte;
};

// gtest finds this overload through the argument's namespace, so it must stay in the same one as
// BadCase.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

// The positions are those of the original parser: the line counts the lines
// read that ended in a newline, the byte is where it stood in the command's
// buffer (a quoted string carries it on over the following lines).
const BadCase bad_cases[] = {
	{ "bad_section_name", "config a b\nconfig x bad-name\n", "invalid character in name field", 2, 18 },
	{ "option_first", "option a b\n", "option/list command found before the first section", 1, 0 },
	{ "option_first_indented", "\toption a b\n", "option/list command found before the first section", 1, 1 },
	{ "config_too_many", "config a b c\n", "too many arguments", 1, 13 },
	{ "option_too_many", "config a b\n\toption x y z\n", "too many arguments", 2, 14 },
	{ "type_conflict", "config a n\nconfig b n\n",
	  "section of different type overwrites prior section with same name", 2, 11 },
	{ "bad_option_name", "config a\n\toption 'bad name' x\n", "invalid character in name field", 2, 19 },
	{ "unterminated_single_at_eof", "config 'abcdefghi\n", "EOF with unterminated '", 1, 18 },
	{ "unterminated_single_spans_lines", "config a\n\toption x 'oops\n\n", "EOF with unterminated '", 3, 17 },
	{ "unterminated_double_no_newline", "config a\n\toption x \"oops", "EOF with unterminated \"", 1, 15 },
	{ "unknown_command", "config a\nfrobnicate x\n", "invalid command", 2, 0 },
	{ "type_missing", "config \n", "insufficient arguments", 1, 8 },
	{ "option_name_missing", "config a\noption \n", "insufficient arguments", 2, 8 },
	{ "type_with_space", "config 'a b'\n", "invalid character in type field", 1, 13 },
	{ "package_without_name", "package", "package without name", 0, 0 },
	{ "package_bad_name", "package a.b\n", "invalid package name", 1, 12 },
};

class BadFile : public UciDirs, public ::testing::WithParamInterface<BadCase> {};

// Checks the return code, the error stored in the context and the formatted message, which must
// all agree on the same failure.
TEST_P(BadFile, FailsWithPositionAndLeavesFileAlone)
{
	const BadCase &c = GetParam();
	struct uci_package *p = nullptr;

	write_file(conf("pkg"), c.text);
	EXPECT_EQ(uci_load(ctx, "pkg", &p), UCI_ERR_PARSE);
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(ctx->err, UCI_ERR_PARSE);
	// An ASSERT, because the next lines dereference pctx.
	ASSERT_NE(ctx->pctx, nullptr);
	EXPECT_STREQ(ctx->pctx->reason, c.reason);
	EXPECT_EQ(ctx->pctx->line, c.line);
	EXPECT_EQ(ctx->pctx->byte, c.byte);
	// The expected text is built from the row, so a changed message format fails every row at
	// once.
	EXPECT_EQ(error_text(ctx, "uci"), std::string("uci: Parse error (") + c.reason + ") at line " +
						  std::to_string(c.line) + ", byte " +
						  std::to_string(c.byte));
	// nothing half-loaded stays behind, and the file is untouched
	EXPECT_TRUE(uci_list_empty(&ctx->root));
	EXPECT_EQ(read_file(conf("pkg")), c.text);
}

// The prefix can be the same as for the good table because the suite names differ.
INSTANTIATE_TEST_SUITE_P(Parser, BadFile, ::testing::ValuesIn(bad_cases),
			 [](const auto &info) { return std::string(info.param.name); });

using ParserErrors = UciDirs;

// The unclosed quote after the NUL would be a parse error if it were read. The test expects the
// rest of that line to be dropped and the next line to load normally.
TEST_F(ParserErrors, NulByteEndsItsLine)
{
	static const char text[] = "config t n\noption a 1\0junk 'x\noption b 2\n";
	// The length is passed explicitly because building a string from the bare pointer would stop
	// at the embedded NUL. One is subtracted for the terminator the compiler adds.
	write_file(conf("pkg"), std::string(text, sizeof(text) - 1));
	EXPECT_EQ(load_dump("pkg"), "t n{a='1' b='2'}\n");
}

TEST_F(ParserErrors, PerrorPrintsPrefixTextAndSuffix)
{
	write_file(conf("pkg"), "config a b\nconfig x bad-name\n");
	// The package pointer may be null when only the result code matters.
	ASSERT_EQ(uci_load(ctx, "pkg", nullptr), UCI_ERR_PARSE);
	testing::internal::CaptureStderr();
	uci_perror(ctx, "uci");
	// A null prefix leaves out both the name and the colon, as the second expected line shows.
	uci_perror(ctx, nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
		  "uci: Parse error (invalid character in name field) at line 2, byte 18\n"
		  "Parse error (invalid character in name field) at line 2, byte 18\n");

	// a later error of another kind carries no stale parse position
	EXPECT_EQ(uci_load(ctx, "missing", nullptr), UCI_ERR_NOTFOUND);
	// Reading the captured text ended the first capture, so a new one is needed.
	testing::internal::CaptureStderr();
	uci_perror(ctx, "network");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "network: Entry not found\n");
}

// With strict mode off, the option with the bad name and the unknown command are dropped one by
// one. The lines around them still load, and "good" still belongs to section a.
TEST_F(ParserErrors, NonStrictModeSkipsBadLines)
{
	write_file(conf("pkg"), "config a n\n\toption bad-name 1\n\toption good 2\nbogus\nconfig b m\n");
	// In C++ the masked value is an int, so it needs a cast back to the C enum. The flag has to be
	// cleared before the load.
	ctx->flags = (enum uci_flags)(ctx->flags & ~UCI_FLAG_STRICT);
	struct uci_package *p = load("pkg");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(dump(p), "a n{good='2'}\nb m{}\n");
}

// The steps build on each other: the package loaded halfway through causes the duplicate error,
// and unloading it makes the name free again.
TEST_F(ParserErrors, LoadRejectsMissingDuplicateAndNonRegular)
{
	struct uci_package *p = nullptr;

	EXPECT_EQ(uci_load(ctx, "nothere", &p), UCI_ERR_NOTFOUND);
	ASSERT_EQ(mkdir(conf("adir").c_str(), 0755), 0);
	// A directory is reported with the same code as a missing file.
	EXPECT_EQ(uci_load(ctx, "adir", &p), UCI_ERR_NOTFOUND);
	write_file(conf("pkg"), "config t n\n");
	ASSERT_EQ(uci_load(ctx, "pkg", &p), UCI_OK);
	struct uci_package *again = nullptr;
	// The first copy is still loaded under this name, so the second load is refused and its output
	// pointer stays null.
	EXPECT_EQ(uci_load(ctx, "pkg", &again), UCI_ERR_DUPLICATE);
	EXPECT_EQ(again, nullptr);
	EXPECT_EQ(uci_unload(ctx, p), UCI_OK);
	// p was freed by the unload, and this load stores a new package in it.
	EXPECT_EQ(uci_load(ctx, "pkg", &p), UCI_OK);
}

TEST_F(ParserErrors, ImportParsesAStream)
{
	const char text[] = "config t n\n\toption x 'y'\n";
	// The size leaves out the terminating NUL, so the stream ends right after the last newline.
	// The cast drops const for the C interface; mode "r" only reads.
	FILE *f = fmemopen((void *)text, sizeof(text) - 1, "r");
	struct uci_package *p = nullptr;

	ASSERT_NE(f, nullptr);
	// A stream has no file name, so the package name is passed in. The last argument makes the
	// whole stream count as one package.
	EXPECT_EQ(uci_import(ctx, f, "mem", &p, true), UCI_OK);
	// The stream can be closed before the dump, which works on the package in memory.
	fclose(f);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(dump(p), "t n{x='y'}\n");
}

} // namespace
