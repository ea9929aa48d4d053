// uci_save delta files and uci_commit: merging, atomic replacement, failures.
#include "uci_test_util.h"
#include "uci_internal.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

using namespace uci_test;

namespace {

// Follows changes from memory to the delta file and on to the config file, checking the bytes on
// disk at each stage. uci_save appends pending changes to a delta file, and uci_commit saves,
// reads the config file again with the deltas applied, and replaces it by a rename. The helpers
// op, save and commit work by package name on the fixture's context or on a second one that plays
// another process. Failure tests use a hook that runs just before the rename. A package pointer
// obtained before a commit must not be used after it unless uci_commit updated it.
class Commit : public UciDirs {
protected:
	int op(int (*fn)(struct uci_context *, struct uci_ptr *), const std::string &tuple,
	       struct uci_context *c = nullptr)
	{
		Tuple t(tuple);
		struct uci_ptr ptr;
		// A null context selects the fixture's own; passing another one lets a test act as a
		// second process.
		c = c ? c : ctx;
		int ret = uci_lookup_ptr(c, &ptr, t.str(), true);
		return ret == UCI_OK ? fn(c, &ptr) : ret;
	}

	int save(const std::string &pkg, struct uci_context *c = nullptr)
	{
		// The package has to be loaded in that context already. Nothing is loaded here, and a name
		// that is not found gives UCI_ERR_NOTFOUND.
		c = c ? c : ctx;
		struct uci_element *e = uci_find_element(&c->root, pkg.c_str());
		return e ? uci_save(c, uci_to_package(e)) : UCI_ERR_NOTFOUND;
	}

	int commit(const std::string &pkg, struct uci_context *c = nullptr)
	{
		c = c ? c : ctx;
		struct uci_element *e = uci_find_element(&c->root, pkg.c_str());
		if (!e)
			return UCI_ERR_NOTFOUND;
		// uci_commit swaps in the reloaded package through this local pointer, so callers have to
		// look the package up again afterwards.
		struct uci_package *p = uci_to_package(e);
		return uci_commit(c, &p, false);
	}

	// Returns names in whatever order readdir gives them, including hidden files, and an empty
	// list if the directory cannot be opened.
	std::vector<std::string> dir_entries(const std::string &dir)
	{
		std::vector<std::string> out;
		DIR *d = opendir(dir.c_str());
		if (!d)
			return out;
		while (struct dirent *de = readdir(d)) {
			if (strcmp(de->d_name, ".") && strcmp(de->d_name, ".."))
				out.push_back(de->d_name);
		}
		closedir(d);
		return out;
	}
};

const char base_text[] = "config global main\n\toption name 'Old'\n\tlist l a\nconfig wireless\nconfig wireless guest\n";

// Covers each kind of change with its line prefix: none for set, + for a new section, - for
// delete, | and ~ for adding to and removing from a list, @ for rename and ^ for reorder. The
// lines must keep the order of the calls, because replaying them depends on it: newsec has to
// exist before it is renamed.
TEST_F(Commit, SaveWritesOneDeltaLinePerChange)
{
	write_file(conf("profile"), base_text);
	struct uci_package *p = load("profile");
	ASSERT_NE(p, nullptr);
	struct uci_section *s = nullptr;

	ASSERT_EQ(op(uci_set, "profile.main.name=New Name"), UCI_OK);
	ASSERT_EQ(op(uci_set, "profile.newsec=client"), UCI_OK);
	// the named section counts too: the new one is the fifth
	ASSERT_EQ(uci_add_section(ctx, p, "wireless", &s), UCI_OK);
	ASSERT_EQ(op(uci_delete, "profile.guest"), UCI_OK);
	// The list goes from [a] to [a, it's], then [it's], and is empty after index 0 is deleted.
	// That is why main has no l in the reloaded dump below.
	ASSERT_EQ(op(uci_add_list, "profile.main.l=it's"), UCI_OK);
	ASSERT_EQ(op(uci_del_list, "profile.main.l=a"), UCI_OK);
	ASSERT_EQ(op(uci_delete, "profile.main.l=0"), UCI_OK);
	ASSERT_EQ(op(uci_rename, "profile.newsec=renamed"), UCI_OK);
	ASSERT_EQ(uci_reorder_section(ctx, s, 0), UCI_OK);
	ASSERT_EQ(uci_save(ctx, p), UCI_OK);
	EXPECT_TRUE(uci_list_empty(&p->delta));
	EXPECT_EQ(read_file(delta("profile")),
		  "profile.main.name='New Name'\n"
		  "profile.newsec='client'\n"
		  "+profile.cfg05e233='wireless'\n"
		  "-profile.guest\n"
		  "|profile.main.l='it'\\''s'\n"
		  "~profile.main.l='a'\n"
		  "-profile.main.l='0'\n"
		  "@profile.newsec='renamed'\n"
		  "^profile.cfg05e233='0'\n");
	// nothing new: nothing appended, still success
	ASSERT_EQ(uci_save(ctx, p), UCI_OK);
	// Saving touches the delta file only; the config file keeps its original text.
	EXPECT_EQ(read_file(conf("profile")), base_text);

	// saved but uncommitted changes are what every later load sees
	EXPECT_EQ(load_dump("profile"), "wireless @cfg05e233{}\nglobal main{name='New Name'}\n"
					"wireless @cfg02e233{}\nclient renamed{}\n");
}

// The first context loaded the package before the other one saved its ssid, so its tree in memory
// lacks that option. Only a commit that reads the saved deltas again can write both sets of
// changes.
TEST_F(Commit, MergesSavedDeltasAndWritesTheFileFormat)
{
	write_file(conf("profile"), base_text);
	struct uci_package *p = load("profile");
	ASSERT_NE(p, nullptr);
	struct uci_section *s = nullptr;

	// another process saved a change meanwhile
	struct uci_context *other = new_context();
	ASSERT_EQ(op(uci_set, "profile.guest.ssid=guestnet", other), UCI_OK);
	ASSERT_EQ(save("profile", other), UCI_OK);
	uci_free_context(other);

	ASSERT_EQ(uci_add_section(ctx, p, "wireless", &s), UCI_OK);
	// The generated name is read from s before the commit, which replaces the package that s
	// belongs to.
	ASSERT_EQ(op(uci_set, std::string("profile.") + s->e.name + ".mac=00:11"), UCI_OK);
	ASSERT_EQ(op(uci_set, "profile.main.name=New"), UCI_OK);
	// commit saves the unsaved changes first; p then points to the reloaded package
	ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
	ASSERT_NE(p, nullptr);
	// An anonymous section is written without its generated name. It gets cfg04e233 again on
	// reload because it is still the fourth section.
	EXPECT_EQ(read_file(conf("profile")),
		  "\nconfig global 'main'\n\toption name 'New'\n\tlist l 'a'\n"
		  "\nconfig wireless\n"
		  "\nconfig wireless 'guest'\n\toption ssid 'guestnet'\n"
		  "\nconfig wireless\n\toption mac '00:11'\n\n");
	EXPECT_EQ(read_file(delta("profile")), "");
	EXPECT_EQ(dump(p), "global main{name='New' l=['a']}\nwireless @cfg02e233{}\n"
			   "wireless guest{ssid='guestnet'}\nwireless @cfg04e233{mac='00:11'}\n");
	EXPECT_TRUE(uci_list_empty(&p->saved_delta));
	EXPECT_EQ(load_dump("profile"), dump(p));
}

// With no change to merge the file must not be rewritten, so its unusual spacing and its comment
// survive.
TEST_F(Commit, NothingToMergeLeavesTheFileAsWritten)
{
	const char odd[] = "config   t   n   # not in writer format\n";
	write_file(conf("pkg"), odd);
	ASSERT_NE(load("pkg"), nullptr);
	EXPECT_EQ(commit("pkg"), UCI_OK);
	EXPECT_EQ(read_file(conf("pkg")), odd);
}

// Hostile values must come back byte for byte and must not change the
// structure of the file around them.
const char *const hostile_values[] = {
	"it's", "'", "'\\''", "back\\slash\\", "\"dq\"", "multi\nline\n", "a=b=c", "#hash",
	"semi;colon ; x", "tab\there", "cr\rlf\r\n", "  lead and trail  ", "$(reboot)`id`",
	"option x 'y'\nconfig evil", "\\\n",
};

class HostileValue : public Commit, public ::testing::WithParamInterface<const char *> {};

// The options before and after, in separate sections, would reveal a value that breaks out of its
// quotes. Each value is stored both as a string and as a list item, since the two are written in
// different ways.
TEST_P(HostileValue, RoundTripsThroughDeltaAndFile)
{
	const std::string value = GetParam();
	write_file(conf("pkg"), "config t first\n\toption before 1\nconfig t last\n\toption after 2\n");
	ASSERT_NE(load("pkg"), nullptr);

	// Filling the struct directly hands the raw bytes to uci_set without a tuple being parsed
	// first.
	struct uci_ptr ptr;
	memset(&ptr, 0, sizeof(ptr));
	ptr.package = "pkg";
	ptr.section = "first";
	ptr.option = "v";
	ptr.value = value.c_str();
	ASSERT_EQ(uci_set(ctx, &ptr), UCI_OK);
	ptr.option = "lst";
	ASSERT_EQ(uci_add_list(ctx, &ptr), UCI_OK);
	ASSERT_EQ(save("pkg"), UCI_OK);

	// The dump prints values unescaped between quotes, so plain concatenation gives the expected
	// text.
	const std::string expect = "t first{before='1' v='" + value + "' lst=['" + value +
				   "']}\nt last{after='2'}\n";
	EXPECT_EQ(load_dump("pkg"), expect) << "through the delta file";
	ASSERT_EQ(commit("pkg"), UCI_OK);
	// With the delta file empty, the load that follows can take the value from the config file
	// alone.
	EXPECT_EQ(read_file(delta("pkg")), "");
	EXPECT_EQ(load_dump("pkg"), expect) << "through the config file";
}

INSTANTIATE_TEST_SUITE_P(Values, HostileValue, ::testing::ValuesIn(hostile_values));

// The bad lines are, in order, no delta syntax, another package, an invalid option name, a missing
// section and the deletion of an unknown section. The valid line for d comes last to prove that
// reading goes on past them, and the commit shows that none of them reaches the config file.
TEST_F(Commit, MalformedDeltaLinesAreSkipped)
{
	write_file(conf("pkg"), "config t n\n");
	// Nothing has been saved yet in this test, so the directory for the handwritten delta file has
	// to be made first.
	ASSERT_EQ(mkdir(savedir.c_str(), 0700), 0);
	write_file(delta("pkg"), "pkg.n.a='1'\nnot a delta line\nother.n.b='2'\npkg.n.bad-opt='3'\n"
				 "pkg.missing.c='4'\n-pkg.nothere\npkg.n.d='5'\n");
	EXPECT_EQ(load_dump("pkg"), "t n{a='1' d='5'}\n");
	ASSERT_NE(load("pkg"), nullptr);
	ASSERT_EQ(commit("pkg"), UCI_OK);
	EXPECT_EQ(read_file(conf("pkg")), "\nconfig t 'n'\n\toption a '1'\n\toption d '5'\n\n");
}

// Commit reads the file from disk again and stops at the option name with a space in it. Both
// files must stay byte for byte as they were, so the saved change can be committed once the config
// is repaired.
TEST_F(Commit, BrokenFileOnDiskFailsAndKeepsEverything)
{
	write_file(conf("pkg"), "config t n\n");
	ASSERT_NE(load("pkg"), nullptr);
	ASSERT_EQ(op(uci_set, "pkg.n.a=1"), UCI_OK);
	ASSERT_EQ(save("pkg"), UCI_OK);
	const std::string saved = read_file(delta("pkg"));
	// the file is broken behind the loaded package's back
	const char broken[] = "config t n\n\toption 'x y' z\n";
	write_file(conf("pkg"), broken);
	EXPECT_EQ(commit("pkg"), UCI_ERR_PARSE);
	EXPECT_EQ(read_file(conf("pkg")), broken);
	EXPECT_EQ(read_file(delta("pkg")), saved);
	// the loaded package is still usable
	EXPECT_NE(uci_find_element(&ctx->root, "pkg"), nullptr);
}

TEST_F(Commit, FailedRenameKeepsOldFileAndDeltas)
{
	write_file(conf("pkg"), base_text);
	ASSERT_NE(load("pkg"), nullptr);
	ASSERT_EQ(op(uci_set, "pkg.main.name=New"), UCI_OK);
	// A non-zero result from the hook makes the commit fail at the last step before the rename,
	// when the temp file is already there.
	uci_commit_before_rename_hook = [](const char *) { return -1; };
	int ret = commit("pkg");
	// The hook is global, so it is cleared before any check; otherwise the second commit below and
	// later tests in the same process would fail too.
	uci_commit_before_rename_hook = nullptr;
	EXPECT_EQ(ret, UCI_ERR_IO);
	EXPECT_EQ(read_file(conf("pkg")), base_text);
	// Exactly one entry means that the failed commit removed its temp file.
	EXPECT_EQ(dir_entries(confdir), std::vector<std::string>{ "pkg" }) << "temp file left";
	EXPECT_EQ(read_file(delta("pkg")), "pkg.main.name='New'\n");
	// a later commit still delivers the change
	ASSERT_EQ(commit("pkg"), UCI_OK);
	EXPECT_EQ(load_dump("pkg"), "global main{name='New' l=['a']}\nwireless @cfg02e233{}\nwireless guest{}\n");
}

// SIGKILL cannot be caught, so no cleanup code gets to run in the child. What is left on disk is
// exactly the state between writing the temp file and renaming it.
TEST_F(Commit, ProcessKilledBeforeRenameLeavesOldFileIntact)
{
	write_file(conf("pkg"), base_text);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	// The child leaves through _exit or the signal and never returns into GoogleTest, which would
	// run the rest of the tests twice. Codes 2, 3 and 4 tell a failed load, a failed change and a
	// commit that survived the hook apart.
	if (pid == 0) {
		// the child dies at the worst moment: temp file written, not yet renamed
		struct uci_context *c = new_context();
		struct uci_package *p = nullptr;
		if (uci_load(c, "pkg", &p) != UCI_OK)
			_exit(2);
		Tuple t("pkg.main.name=Half");
		struct uci_ptr ptr;
		if (uci_lookup_ptr(c, &ptr, t.str(), true) != UCI_OK || uci_set(c, &ptr) != UCI_OK)
			_exit(3);
		// Sets the hook in the child's copy of memory only, so the parent's commit below runs
		// normally.
		uci_commit_before_rename_hook = [](const char *) { raise(SIGKILL); return 0; };
		uci_commit(c, &p, false);
		_exit(4);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

	EXPECT_EQ(read_file(conf("pkg")), base_text);
	// only a hidden temp file may remain, never a partial file under the real name
	for (const std::string &name : dir_entries(confdir))
		EXPECT_TRUE(name == "pkg" || name.rfind(".pkg.uci-", 0) == 0) << name;
	// the change was saved before the commit started, so it is not lost
	EXPECT_EQ(read_file(delta("pkg")), "pkg.main.name='Half'\n");
	ASSERT_NE(load("pkg"), nullptr);
	ASSERT_EQ(commit("pkg"), UCI_OK);
	EXPECT_EQ(load_dump("pkg"), "global main{name='Half' l=['a']}\nwireless @cfg02e233{}\nwireless guest{}\n");
}

// The rename has to act on the resolved target. Renaming over the link itself would turn it into a
// regular file and leave the target with the old text.
TEST_F(Commit, KeepsModeAndReplacesASymlinkedConfigAtItsTarget)
{
	const std::string target = root + "/real-pkg";
	write_file(target, "config t n\n");
	ASSERT_EQ(chmod(target.c_str(), 0640), 0);
	ASSERT_EQ(symlink(target.c_str(), conf("pkg").c_str()), 0);
	ASSERT_NE(load("pkg"), nullptr);
	ASSERT_EQ(op(uci_set, "pkg.n.a=1"), UCI_OK);
	ASSERT_EQ(save("pkg"), UCI_OK);
	struct stat st;
	ASSERT_EQ(stat(delta("pkg").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u) << "delta file takes the config file's mode";
	ASSERT_EQ(commit("pkg"), UCI_OK);
	// lstat looks at the link itself, while the stat below follows it to the target.
	ASSERT_EQ(lstat(conf("pkg").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	ASSERT_EQ(stat(target.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
	EXPECT_EQ(read_file(target), "\nconfig t 'n'\n\toption a '1'\n\n");
}

// A package loaded by path takes its name from the last path component. Its changes are not
// recorded as deltas, so the list is empty even before saving, and uci_save rewrites the file
// itself.
TEST_F(Commit, PathLoadedPackageIsWrittenDirectly)
{
	const std::string path = root + "/direct";
	write_file(path, "config t n\n");
	struct uci_package *p = nullptr;
	ASSERT_EQ(uci_load(ctx, path.c_str(), &p), UCI_OK);
	EXPECT_STREQ(p->e.name, "direct");
	ASSERT_EQ(op(uci_set, "direct.n.a=1"), UCI_OK);
	EXPECT_TRUE(uci_list_empty(&p->delta));
	ASSERT_EQ(uci_save(ctx, p), UCI_OK);
	EXPECT_FALSE(exists(delta("direct")));
	EXPECT_EQ(read_file(path), "\nconfig t 'n'\n\toption a '1'\n\n");
}

// Each of the four rounds is a complete commit with a reload. The generated name keeps working as
// an address because the section stays the first one and keeps its type.
TEST_F(Commit, DaemonStyleOneOptionPerCommit)
{
	write_file(conf("history_list"), "");
	struct uci_package *p = load("history_list");
	ASSERT_NE(p, nullptr);
	struct uci_section *s = nullptr;
	ASSERT_EQ(uci_add_section(ctx, p, "list", &s), UCI_OK);
	// A copy, since the string inside s goes away with the package.
	const std::string name = s->e.name;   // s is invalid after the first commit
	EXPECT_EQ(name, "cfg011661");
	for (const char *opt : { "mac=AABBCCDDEEFF", "hostname=phone", "type=unknown", "access_host=1" })
		ASSERT_EQ(set_and_commit("history_list." + name + "." + opt), UCI_OK) << opt;
	EXPECT_EQ(read_file(conf("history_list")),
		  "\nconfig list\n\toption mac 'AABBCCDDEEFF'\n\toption hostname 'phone'\n"
		  "\toption type 'unknown'\n\toption access_host '1'\n\n");
	EXPECT_EQ(read_file(delta("history_list")), "");
}

// The name holds a '#' and a quote, which have a meaning of their own in uci's file syntax. The
// delta line must be written so that the same name comes back when it is read.
TEST_F(Commit, OddPackageNameSurvivesTheDeltaFile)
{
	write_file(conf("we#i'rd"), "config t n\n");
	ASSERT_NE(load("we#i'rd"), nullptr);
	ASSERT_EQ(op(uci_set, "we#i'rd.n.a=1"), UCI_OK);
	ASSERT_EQ(save("we#i'rd"), UCI_OK);
	EXPECT_EQ(load_dump("we#i'rd"), "t n{a='1'}\n");
	ASSERT_EQ(commit("we#i'rd"), UCI_OK);
	EXPECT_EQ(read_file(conf("we#i'rd")), "\nconfig t 'n'\n\toption a '1'\n\n");
}

TEST_F(Commit, DirectoriesAndDeltaPath)
{
	// a new context searches the default save directory, and keeps it there
	// when another save directory is set
	struct uci_context *fresh = uci_alloc_context();
	ASSERT_NE(fresh, nullptr);
	EXPECT_STREQ(fresh->confdir, "/etc/config");
	EXPECT_STREQ(fresh->savedir, "/tmp/.uci");
	EXPECT_EQ(fresh->flags, UCI_FLAG_STRICT | UCI_FLAG_SAVED_DELTA);
	ASSERT_EQ(uci_set_savedir(fresh, savedir.c_str()), UCI_OK);
	std::vector<std::string> path;
	struct uci_element *e;
	uci_foreach_element(&fresh->delta_path, e)
		path.push_back(e->name);
	EXPECT_EQ(path, (std::vector<std::string>{ "/tmp/.uci", savedir }));
	uci_free_context(fresh);

	// The fixture's save directory is already on the search path, so adding it again is refused.
	EXPECT_EQ(uci_add_delta_path(ctx, savedir.c_str()), UCI_ERR_DUPLICATE);
	const std::string extra = root + "/extra";
	ASSERT_EQ(mkdir(extra.c_str(), 0700), 0);
	ASSERT_EQ(uci_add_delta_path(ctx, extra.c_str()), UCI_OK);
	// the save directory stays last, so its changes win
	struct uci_element *last = list_to_element(ctx->delta_path.prev);
	EXPECT_EQ(std::string(last->name), savedir);
	write_file(conf("pkg"), "config t n\n");
	// Deltas are applied in path order. extra sets a and b first, then the save directory sets a
	// again, which leaves a='save' and b='extra'.
	write_file(extra + "/pkg", "pkg.n.a='extra'\npkg.n.b='extra'\n");
	ASSERT_EQ(mkdir(savedir.c_str(), 0700), 0);
	write_file(delta("pkg"), "pkg.n.a='save'\n");
	struct uci_package *p = load("pkg");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(dump(p), "t n{a='save' b='extra'}\n");
	ASSERT_EQ(uci_commit(ctx, &p, false), UCI_OK);
	// only the save directory's delta file is emptied
	EXPECT_EQ(read_file(delta("pkg")), "");
	EXPECT_EQ(read_file(extra + "/pkg"), "pkg.n.a='extra'\npkg.n.b='extra'\n");
}

} // namespace
