// The history file under load and against files it must not trust: one commit
// per status pass with the content one commit per event would leave, more
// devices online than the history holds, large and hostile files, texts the
// file cannot give back, leftovers of killed writes.
#include "history_fixture.h"
#include "history_list_mgmt/history_changes.h"
#include "history_list_mgmt/history_store.h"
#include "history_list_mgmt/history_text.h"
#include "history_list_mgmt/mac_text.h"
#include "history_list_mgmt/status_tracker.h"
#include "ubus_history_methods.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using PassStoreTest = HistoryTest;

std::string section(int id, const std::string &extra = "")
{
	char mac[13];
	snprintf(mac, sizeof mac, "02000000%04X", id);
	return "\nconfig list\n\toption mac '" + std::string(mac) + "'\n\toption hostname 'd" + std::to_string(id) +
	       "'\n" + extra;
}

ClientEntry *add_client(int id, const std::string &name, uint8_t guest = GUEST_NO)
{
	const uint8_t mac[6] = {2, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
	ClientEntry *e = client_table_add(htonl(0x0a000000u | static_cast<uint32_t>(id)), mac);
	snprintf(e->hostname, sizeof e->hostname, "%s", name.c_str());
	e->wire_type = WIRE_WIRED;
	e->guest = guest;
	e->device_type = 2;
	return e;
}

const HistoryNode *find(int id)
{
	const uint8_t mac[6] = {2, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
	return history_list_find(mac);
}

// One commit per event, as every event's writer did on its own: the reference.
void store_each(const HistoryChanges &changes)
{
	for (size_t i = 0; i < changes.count; i++) {
		const HistoryChange &c = changes.items[i];
		HistoryNode node = {};
		memcpy(node.mac, c.snapshot.mac, MAC_LEN);
		if (c.kind == CHANGE_SECTION_UPDATE)
			uci_update_cfg_file(c.snapshot);
		else if (c.kind == CHANGE_LEAVE_TIME)
			uci_update_leave_time(c.snapshot);
		else
			uci_delete_section_by_node(&node);
	}
}

TEST_F(PassStoreTest, EachPassCommitsOnceAndLeavesWhatOneCommitPerEventWould)
{
	// 200 remembered with times, nicknames and a guest or two, beside sections
	// the loader skips (no mac, a duplicate MAC): they stay in the file.
	std::string text = "\nconfig list\n\toption hostname 'no mac'\n";
	for (int i = 1; i <= HISTORY_NODE_COUNT; i++)
		text += section(i, i % 7 ? "\toption access_time '1700000000'\n" : "\toption nickname 'nick'\n");
	text += section(5, "\toption hostname 'twin'\n");
	write_file(text);
	testing::internal::CaptureStdout();
	load_history_list_config();
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(history_list_length(), size_t(HISTORY_NODE_COUNT));
	ConfigDir reference;
	struct Pass {
		int first, last;  // remembered ids present, renamed when divisible by 11
		int new_first, new_last;
	} passes[] = {
		{1, 180, 0, -1},     // 180 come back (Reconnect), 20 stay away
		{1, 180, 0, -1},     // nothing changes: no write at all
		{1, 150, 500, 569},  // 30 leave; 20 newcomers evict the 20 offline
		{1, 150, 500, 569},  // 30 more evict the 30 that left
		{20, 150, 600, 639}, // 19 leave; newcomers evict the 20 not seen any more
	};
	for (const Pass &p : passes) {
		client_table_clear();
		for (int i = p.first; i <= p.last; i++)
			add_client(i, i % 11 ? "d" + std::to_string(i) : "renamed", i % 13 ? GUEST_NO : GUEST_YES);
		for (int i = p.new_first; i <= p.new_last; i++)
			add_client(i, "new" + std::to_string(i), i % 3 ? GUEST_NO : GUEST_YES);
		std::string before = file_text();
		reference.write(HISTORY_PACKAGE, before);
		HistoryChanges changes;
		testing::internal::CaptureStdout();
		ASSERT_EQ(status_pass_collect(changes), 0);
		renames.take();
		ASSERT_EQ(history_changes_store(changes), 1);
		int commits = renames.take();
		history_config_dir_set(reference.path());
		store_each(changes);
		history_config_dir_set(dir.path());
		testing::internal::GetCapturedStdout();
		EXPECT_EQ(commits, changes.count ? 1 : 0);
		std::string expected;
		{
			std::ifstream f(std::string(reference.path()) + "/" + HISTORY_PACKAGE);
			std::stringstream s;
			s << f.rdbuf();
			expected = s.str();
		}
		EXPECT_EQ(file_text(), expected) << "pass " << (&p - passes);
		if (&p == &passes[1]) {
			EXPECT_EQ(changes.count, 0u);
			EXPECT_EQ(file_text(), before);
		}
	}
	EXPECT_NE(file_text().find("'no mac'"), std::string::npos);
	EXPECT_NE(file_text().find("'new600'"), std::string::npos);
	// A real pass does the same in one commit.
	client_table_clear();
	add_client(700, "late");
	renames.take();
	ASSERT_EQ(update_connect_status(), 0);
	EXPECT_EQ(renames.take(), 1);
	EXPECT_NE(file_text().find("'late'"), std::string::npos);
}

TEST_F(PassStoreTest, MoreDevicesOnlineThanRememberedNeitherThrashNorLoseEdits)
{
	write_file("");
	for (int i = 1; i <= 250; i++)
		add_client(i, "d" + std::to_string(i));
	testing::internal::CaptureStdout();
	ASSERT_EQ(update_connect_status(), 0);
	EXPECT_EQ(renames.take(), 1);
	EXPECT_EQ(history_list_length(), size_t(HISTORY_NODE_COUNT));
	// The first 200 in table order are remembered; the other 50 are not.
	EXPECT_NE(find(200), nullptr);
	EXPECT_EQ(find(201), nullptr);
	for (int i = 1; i <= 10; i++)
		strcpy(const_cast<HistoryNode *>(find(i))->nickname, "kept");
	ASSERT_EQ(save_history_list(), 1);
	renames.take();
	for (int pass = 0; pass < 10; pass++)
		ASSERT_EQ(update_connect_status(), 0);
	EXPECT_EQ(renames.take(), 0) << "passes without events write nothing";
	for (int i = 1; i <= 10; i++) {
		ASSERT_NE(find(i), nullptr) << i;
		EXPECT_STREQ(find(i)->nickname, "kept");
	}
	EXPECT_EQ(history_list_length(), size_t(HISTORY_NODE_COUNT));
	// One remembered device leaves: the newcomers get its node at the next pass,
	// the one that came first in the table.
	client_table_clear();
	for (int i = 2; i <= 250; i++)
		add_client(i, "d" + std::to_string(i));
	ASSERT_EQ(update_connect_status(), 0);
	EXPECT_EQ(find(1)->connect_status, STATUS_DISCONNECT);
	EXPECT_EQ(find(201), nullptr);
	ASSERT_EQ(update_connect_status(), 0);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(find(1), nullptr);
	ASSERT_NE(find(201), nullptr);
	EXPECT_EQ(find(202), nullptr);
	EXPECT_EQ(file_text().find("'020000000001'"), std::string::npos);
	EXPECT_NE(file_text().find("'0200000000C9'"), std::string::npos);
	EXPECT_STREQ(find(2)->nickname, "kept");
}

TEST_F(PassStoreTest, ThousandsOfSectionsLoadTheLast200InOneCommit)
{
	std::string text;
	for (int i = 1; i <= 2000; i++)
		text += section(i) + (i % 500 ? "" : "\nconfig list\n\toption hostname 'no mac'\n");
	write_file(text);
	renames.take();
	load_history_list_config();
	EXPECT_EQ(renames.take(), 1);
	EXPECT_EQ(history_list_length(), size_t(HISTORY_NODE_COUNT));
	EXPECT_EQ(history_list.head->mac[5], 2000 & 0xff);
	EXPECT_NE(find(1801), nullptr);
	EXPECT_EQ(find(1800), nullptr);
	std::string after = file_text();
	EXPECT_EQ(after.find("'020000000708'"), std::string::npos) << "1800 has left the file";
	EXPECT_NE(after.find("'020000000709'"), std::string::npos);
	size_t skipped = 0;
	for (size_t at = after.find("'no mac'"); at != std::string::npos; at = after.find("'no mac'", at + 1))
		skipped++;
	EXPECT_EQ(skipped, 4u) << "sections the loader skips are not its to delete";
}

// Each hostile file once: the load comes back (an alarm ends a load that hangs),
// the history stays empty, one line says why, and no writer touches the path.
TEST_F(PassStoreTest, FilesThatAreNotAHistoryAreNeitherWaitedForNorReadNorReplaced)
{
	std::string padding(HISTORY_FILE_MAX, '#');
	struct {
		const char *what;
		std::string make;  // shell, $F is the history file's path
		const char *line;
	} cases[] = {
		{"fifo", "mkfifo \"$F\"", "not a regular file"},
		{"directory", "mkdir \"$F\"", "not a regular file"},
		{"device", "ln -s /dev/zero \"$F\"", "not a regular file"},
		{"too large", "head -c 1048577 /dev/zero | tr '\\0' '#' >\"$F\"", "larger than 1048576 bytes"},
	};
	std::set<std::string> said;
	for (auto &c : cases) {
		std::system(("rm -rf '" + file_path() + "'").c_str());
		ASSERT_EQ(std::system(("F='" + file_path() + "'; " + c.make).c_str()), 0) << c.what;
		struct stat before;
		ASSERT_EQ(lstat(file_path().c_str(), &before), 0);
		history_list_release_all();
		alarm(20);
		testing::internal::CaptureStderr();
		testing::internal::CaptureStdout();
		load_history_list_config();
		HistoryNode *n = add_node(1, STATUS_ONLINE_LAST_TIME);
		EXPECT_EQ(uci_update_cfg_file(status_snapshot_of(n)), 0) << c.what;
		EXPECT_EQ(save_history_list(), 0) << c.what;
		EXPECT_EQ(uci_delete_section_by_node(n), -1) << c.what;
		testing::internal::GetCapturedStdout();
		std::string err = testing::internal::GetCapturedStderr();
		alarm(0);
		EXPECT_EQ(history_list_length(), 1u) << c.what;
		// The line the first time; the same line again at once is folded
		// into a later count, as every repeated diagnostic is.
		bool first = said.insert(c.line).second;
		EXPECT_EQ(err.find(std::string("lanclientd: history_list: ") + c.line) != std::string::npos, first)
			<< c.what << err;
		struct stat after;
		ASSERT_EQ(lstat(file_path().c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
		EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
	}
	// A file of exactly the bound is read.
	std::system(("rm -rf '" + file_path() + "'").c_str());
	std::string at_bound = section(1);
	at_bound += std::string(HISTORY_FILE_MAX - at_bound.size() - 1, '#') + "\n";
	write_file(at_bound);
	history_list_release_all();
	load_history_list_config();
	EXPECT_EQ(history_list_length(), 1u);
}

TEST_F(PassStoreTest, SectionsWithTextsTheWritersCannotPutBackAreSkipped)
{
	const char *bad[] = {"a\x1b" "b", "a\x07" "b", "\x7f", "\xc3\x28", "\xed\xa0\x80", "\xc0\xaf"};
	std::string text = section(1, "\toption nickname 'fine \xc3\xa9'\n");
	int id = 2;
	for (const char *b : bad) {
		text += section(id++, std::string("\toption nickname '") + b + "'\n");
		// The hostname carries only what uci refuses; any bytes above are a name.
		if (static_cast<unsigned char>(b[0]) < 0x80 || b[0] == '\x7f')
			text += "\nconfig list\n\toption mac '0200000000" + std::to_string(50 + id) + "'\n\toption hostname '" +
				b + "'\n";
	}
	write_file(text);
	testing::internal::CaptureStdout();
	load_history_list_config();
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(history_list_length(), 1u) << out;
	EXPECT_STREQ(history_list.head->nickname, "fine \xc3\xa9");
	EXPECT_NE(out.find("| load_history_list_config | load failed, args is null.\n"), std::string::npos) << out;
	// So the full rewrite an edit makes goes through.
	EXPECT_EQ(save_history_list(), 1);
}

TEST(HistoryText, NicknamesMustReadBackAsValidText)
{
	std::string euro21;
	for (int i = 0; i < 21; i++)
		euro21 += "\xe2\x82\xac";
	struct {
		std::string text;
		bool ok;
	} cases[] = {
		{"a", true}, {std::string(64, 'n'), true}, {std::string(65, 'n'), false}, {"", false},
		{"caf\xc3\xa9", true}, {euro21, true}, {euro21 + "a", true}, {euro21 + "\xc3\xa9", false},
		{"\xf0\x9f\x98\x80", true}, {"tab\tline\ncr\r", true},
		{"\x1b", false}, {"a\x7f", false}, {"\x01", false},
		{"\xc3\x28", false}, {"\x80", false}, {"\xe2\x82", false}, {"\xc0\xaf", false}, {"\xe0\x80\xaf", false},
		{"\xed\xa0\x80", false}, {"\xed\xbf\xbf", false}, {"\xed\x9f\xbf", true}, {"\xf4\x90\x80\x80", false},
		{"\xf4\x8f\xbf\xbf", true}, {"\xf5\x80\x80\x80", false}, {"\xff", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(nickname_valid(c.text.c_str()), c.ok) << testing::PrintToString(c.text);
}

TEST_F(PassStoreTest, AcceptedNicknamesComeBackFromTheFileUnchanged)
{
	const char *names[] = {"caf\xc3\xa9", "tab\tline\ncr\r", "\xf0\x9f\x98\x80 it's", "\xed\x9f\xbf"};
	write_file("");
	uint8_t tail = 1;
	for (const char *name : names) {
		ASSERT_TRUE(nickname_valid(name)) << name;
		strcpy(add_node(tail++, STATUS_DISCONNECT)->nickname, name);
	}
	ASSERT_EQ(save_history_list(), 1);
	history_list_release_all();
	load_history_list_config();
	ASSERT_EQ(history_list_length(), 4u);
	const HistoryNode *n = history_list.head;  // reverse file order
	for (size_t i = 4; i-- > 0; n = n->next)
		EXPECT_STREQ(n->nickname, names[i]);
}

TEST_F(PassStoreTest, StartRemovesKilledWritesLeftoversAndCreatesAMissingFile)
{
	std::string d = dir.path();
	for (const char *name : {".history_list.uci-AbC123", ".history_list.XyZ987", ".network.uci-Q1w2E3", "history_list"})
		dir.write(name, "\nconfig list\n");
	mkdir((d + "/.history_list.d").c_str(), 0755);
	history_temp_files_remove();
	struct stat st;
	EXPECT_NE(stat((d + "/.history_list.uci-AbC123").c_str(), &st), 0);
	EXPECT_NE(stat((d + "/.history_list.XyZ987").c_str(), &st), 0);
	EXPECT_EQ(stat((d + "/.network.uci-Q1w2E3").c_str(), &st), 0) << "another package's";
	EXPECT_EQ(stat((d + "/.history_list.d").c_str(), &st), 0) << "not a file";
	EXPECT_EQ(file_text(), "\nconfig list\n");
	history_file_create_if_missing();
	EXPECT_EQ(file_text(), "\nconfig list\n") << "an existing file stays";

	// A fresh router: no file. It is created empty, and the first event is stored.
	unlink(file_path().c_str());
	testing::internal::CaptureStderr();
	history_file_create_if_missing();
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("lanclientd: history_list: missing, created empty"), std::string::npos) << err;
	ASSERT_EQ(stat(file_path().c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);
	load_history_list_config();
	EXPECT_EQ(history_list_length(), 0u);
	add_client(1, "first");
	ASSERT_EQ(update_connect_status(), 0);
	EXPECT_NE(file_text().find("option hostname 'first'"), std::string::npos) << file_text();

	// A dangling symbolic link is the user's: nothing is created through it.
	unlink(file_path().c_str());
	ASSERT_EQ(symlink((d + "/elsewhere").c_str(), file_path().c_str()), 0);
	testing::internal::CaptureStderr();
	history_file_create_if_missing();
	testing::internal::GetCapturedStderr();
	EXPECT_NE(stat((d + "/elsewhere").c_str(), &st), 0);
}

}  // namespace
