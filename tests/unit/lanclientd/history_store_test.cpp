/*
 * Runs the history loader and the store's writers on a real configuration file and checks the
 * list, the return values and the file text they leave. A test puts section text in the file, then
 * either loads it into the list or adds nodes to the list by hand, turns them into snapshots and
 * passes these to the writers. Two pieces of shared state tie the steps together: the history list
 * with its pool of free nodes, and a rename counter that stands for commits and starts again from
 * zero at each take. Tests that count commits after some setup therefore take once beforehand.
 */
#include "history_fixture.h"
#include "history_list_mgmt/history_store.h"
#include "history_list_mgmt/mac_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using StoreTest = HistoryTest;

// The blank line at the end separates joined sections, and it is also what the writers put after a
// section, so the result can be used in exact comparisons. Text passed as extra must be whole
// option lines, each with its own newline.
std::string section(const std::string &mac, const std::string &host, const std::string &extra = "")
{
	return "config list\n\toption mac '" + mac + "'\n\toption hostname '" + host + "'\n" + extra + "\n";
}

// Nodes in the list plus nodes in the free queue. The sum must stay at HISTORY_NODE_COUNT; a
// loader that took a node for a section and then dropped it would make the sum fall short.
size_t pool_total()
{
	size_t n = history_list_length();
	for (const HistoryNode *q = memory_queue.head; q; q = q->next)
		n++;
	return n;
}

TEST_F(StoreTest, LoadSkipsBadSectionsAndListsTheRestReversed)
{
	const std::string type33(33, 'x'), text65(65, 'n');
	// The marker cannot be -1, because that is the type a section with 'unknown' really loads
	// with. Names of 64 characters load and 65 do not, so both sides of that limit are covered.
	struct { std::string text; int loaded_type; } sections[] = {  // -9: skipped
		{section("020000000001", "one", "\toption type 'Phone'\n\toption access_host '1'\n"), 2},
		{section("020000000002", "two", "\toption type '" + type33 + "'\n"), -9},
		{section("020000000003", "three", "\toption type 'unknown'\n\toption nickname 'Nick'\n"), -1},
		{section("020000000004", "four"), 0},  // no type: "other"
		{"config list\n\toption hostname 'no mac'\n\n", -9},
		{"config list\n\toption mac '020000000006'\n\n", -9},
		{section("02000000007", "short mac"), -9},
		{section("0200000000080", "long mac"), -9},
		{section("02-00-00-00-00-09", "separated mac"), -9},
		{section("02000000000G", "not hex"), -9},
		{section("02000000000b", text65), -9},
		{section("02000000000c", "nick", "\toption nickname '" + text65 + "'\n"), -9},
		{section("02000000000d", "iot", "\toption type 'IoT_Device'\n"), 7},
		{section("02000000000e", std::string(64, 'h')), 0},
	};
	std::string text;
	for (auto &s : sections)
		text += s.text;
	write_file(text);
	testing::internal::CaptureStdout();
	load_history_list_config();
	std::string out = testing::internal::GetCapturedStdout();
	// Each accepted section goes to the head of the list, so the last one in the file comes first.
	EXPECT_EQ(list_order(), std::vector<int>({0x0e, 0x0d, 4, 3, 1}));
	EXPECT_EQ(list_statuses(), std::vector<int>(5, STATUS_DISCONNECT));
	const uint8_t one[6] = {2, 0, 0, 0, 0, 1}, three[6] = {2, 0, 0, 0, 0, 3}, four[6] = {2, 0, 0, 0, 0, 4};
	for (auto &s : sections) {
		if (s.loaded_type == -9)
			continue;
		uint8_t mac[6];
		// The search text is five characters long, so adding 5 lands on the first hex digit.
		// Sections without a mac option never get here, as they carry the -9 marker.
		hex12_to_mac(s.text.c_str() + s.text.find("mac '") + 5, mac);
		ASSERT_NE(history_list_find(mac), nullptr) << s.text;
		EXPECT_EQ(history_list_find(mac)->device_type, s.loaded_type) << s.text;
	}
	EXPECT_EQ(history_list_find(one)->access_host, 1);
	EXPECT_STREQ(history_list_find(three)->nickname, "Nick");
	EXPECT_EQ(history_list_find(four)->access_host, 0);
	for (const HistoryNode *n = history_list.head; n; n = n->next) {
		EXPECT_EQ(n->ip, 0u);
		EXPECT_EQ(n->wire_type, 0);
		EXPECT_EQ(n->guest, 0);
		EXPECT_EQ(n->access_time, 0u);
	}
	// Five sections load and nine are skipped; the nodes of those nine must be back in the free
	// queue.
	EXPECT_EQ(pool_total(), size_t(HISTORY_NODE_COUNT));
	for (const char *msg : {"| load_history_list_config | Devicetype too long!\n",
				"| load_history_list_config | load failed, args is null.\n",
				"| load_history_list_config | load failed, bad mac.\n",
				"| load_history_list_config | Hostname too long!\n",
				"| load_history_list_config | nickname too long!\n"})
		EXPECT_NE(out.find(msg), std::string::npos) << msg << out;
	// Loading writes nothing.
	EXPECT_EQ(file_text(), text);
	EXPECT_EQ(renames.take(), 0);
}

TEST_F(StoreTest, MoreThan200SectionsEvictTheFirstRead)
{
	std::string text;
	// The bound is inclusive: ids 0 to 200 make 201 sections, one more than the list holds, so id
	// 0 has to go.
	for (int i = 0; i <= HISTORY_NODE_COUNT; i++) {
		char mac[13];
		snprintf(mac, sizeof mac, "0200000001%02X", i);
		text += section(mac, "d" + std::to_string(i));
	}
	write_file(text);
	load_history_list_config();
	EXPECT_EQ(history_list_length(), size_t(HISTORY_NODE_COUNT));
	// Eviction reaches the file as well as the list: the section of id 0 is gone, while ids 1 and
	// 200 (C8) remain.
	std::string after = file_text();
	EXPECT_EQ(after.find("'020000000100'"), std::string::npos);
	EXPECT_NE(after.find("'020000000101'"), std::string::npos);
	EXPECT_NE(after.find("'0200000001C8'"), std::string::npos);
	EXPECT_EQ(history_list.head->mac[5], HISTORY_NODE_COUNT);
}

TEST_F(StoreTest, UnreadableOrMissingFileLeavesTheListEmptyAndIsNeverCreated)
{
	// The quote is never closed, so the file cannot be parsed.
	const std::string broken = "config list\n\toption mac '0200000000\n";
	write_file(broken);
	testing::internal::CaptureStderr();
	load_history_list_config();
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("lanclientd: history_list: "), std::string::npos) << err;
	EXPECT_EQ(history_list.head, nullptr);
	// The list needs a node here so that the writers have something to store; their failure then
	// comes from the file and not from an empty list.
	HistoryNode *n = add_node(1, STATUS_ONLINE_LAST_TIME);
	StatusSnapshot s = status_snapshot_of(n);
	testing::internal::CaptureStdout();
	EXPECT_EQ(uci_update_cfg_file(s), 0);
	EXPECT_EQ(save_history_list(), 0);
	EXPECT_EQ(file_text(), broken);
	unlink(file_path().c_str());
	EXPECT_EQ(uci_update_cfg_file(s), 0);
	EXPECT_EQ(uci_update_leave_time(s), 0);
	// Delete reports a file it cannot use as -1, because 0 already means that the device has no
	// section.
	EXPECT_EQ(uci_delete_section_by_node(n), -1);
	EXPECT_EQ(save_history_list(), 0);
	std::string out = testing::internal::GetCapturedStdout();
	struct stat st;
	EXPECT_NE(stat(file_path().c_str(), &st), 0) << "the daemon created the file";
	for (const char *msg : {"| uci_update_cfg_file | update config error.\n", "| save_history_list | save config error.\n",
				"| uci_update_leave_time | update leave_time error.\n"})
		EXPECT_NE(out.find(msg), std::string::npos) << msg << out;
}

TEST_F(StoreTest, EventWritesOneSectionInOneCommit)
{
	write_file(section("020000000009", "other"));
	renames.take();
	HistoryNode *n = add_node(1, STATUS_NEW_ACCESS, GUEST_NO, "laptop");
	n->device_type = 3;
	n->access_host = 1;
	n->access_time = n->first_access_time = n->leave_time = 1700000000;
	EXPECT_EQ(uci_update_cfg_file(status_snapshot_of(n)), 1);
	EXPECT_EQ(renames.take(), 1);
	// The leave time set above is absent because this writer does not store it, and the empty
	// nickname gets no option at all.
	const std::string first = section("020000000009", "other") +
				  "config list\n\toption mac '020000000001'\n\toption hostname 'laptop'\n"
				  "\toption type 'laptop'\n\toption access_host '1'\n"
				  "\toption first_access_time '1700000000'\n\toption access_time '1700000000'\n";
	EXPECT_EQ(file_text(), "\n" + first + "\n") << file_text();
	// The section exists: its first access time stays, the rest is rewritten.
	strcpy(n->hostname, "renamed");
	strcpy(n->nickname, "Nick");
	n->device_type = -1;
	n->access_time = 1700000100;
	EXPECT_EQ(uci_update_cfg_file(status_snapshot_of(n)), 1);
	n->leave_time = 1700000200;
	EXPECT_EQ(uci_update_leave_time(status_snapshot_of(n)), 1);
	EXPECT_EQ(renames.take(), 2);
	// Options already in the section keep their place and change their value, while new ones, here
	// nickname and leave_time, are added at the end.
	EXPECT_EQ(file_text(), "\n" + section("020000000009", "other") +
				       "config list\n\toption mac '020000000001'\n\toption hostname 'renamed'\n"
				       "\toption type 'unknown'\n\toption access_host '1'\n"
				       "\toption first_access_time '1700000000'\n\toption access_time '1700000100'\n"
				       "\toption nickname 'Nick'\n\toption leave_time '1700000200'\n\n")
		<< file_text();
	// A device without a section: its leave time writes nothing and is done.
	HistoryNode *stranger = add_node(7, STATUS_DISCONNECT);
	// A result of 1 means nothing is left to do, not that the file changed.
	EXPECT_EQ(uci_update_leave_time(status_snapshot_of(stranger)), 1);
	EXPECT_EQ(renames.take(), 0);
}

TEST_F(StoreTest, TimesFrom2038OnAreWrittenAsUnsignedSeconds)
{
	// From 2038-01-19 03:14:08 UTC the seconds no longer fit a signed 32-bit
	// number, the width of a long on the router.
	write_file(section("020000000009", "other"));
	// This is 2 to the power 31. Printed as a signed 32-bit number it would come out as
	// -2147483648, and the leave time below as -1.
	HistoryNode *n = add_node(1, STATUS_NEW_ACCESS, GUEST_NO, "later");
	n->access_time = n->first_access_time = 2147483648u;
	EXPECT_EQ(uci_update_cfg_file(status_snapshot_of(n)), 1);
	n->leave_time = 4294967295u;  // 2106-02-07 06:28:15, the last one a u32 holds
	EXPECT_EQ(uci_update_leave_time(status_snapshot_of(n)), 1);
	std::string text = file_text();
	for (const char *option : {"\toption first_access_time '2147483648'\n", "\toption access_time '2147483648'\n",
				   "\toption leave_time '4294967295'\n"})
		EXPECT_NE(text.find(option), std::string::npos) << option << text;
}

TEST_F(StoreTest, SectionOfAHandWrittenLowerCaseMacIsFoundAgain)
{
	// The file has the MAC with a small a. The writer must match it regardless of case, or it
	// would append a second section for the same device; the update also rewrites the MAC in
	// capitals.
	write_file(section("02000000000a", "low"));
	HistoryNode *n = add_node(0x0a, STATUS_NEW_ACCESS, GUEST_NO, "low");
	EXPECT_EQ(uci_update_cfg_file(status_snapshot_of(n)), 1);
	std::string text = file_text();
	EXPECT_EQ(text.find("config list", text.find("config list") + 1), std::string::npos) << text;
	EXPECT_NE(text.find("'02000000000A'"), std::string::npos) << text;
}

TEST_F(StoreTest, RewriteIsOneCommitInListOrderWithoutTimes)
{
	write_file(section("020000000009", "gone", "\toption access_time '5'\n") + section("020000000001", "one"));
	renames.take();
	HistoryNode *a = add_node(1, STATUS_ONLINE_LAST_TIME, GUEST_NO, "one");
	strcpy(a->nickname, "Nick");
	a->device_type = 6;
	a->access_host = 1;
	a->access_time = 99;
	HistoryNode *b = add_node(2, STATUS_DISCONNECT, GUEST_NO, "two");
	add_node(3, STATUS_DISCONNECT, GUEST_NO, "three");
	// The node passed in is left out of the rewrite, so 'two' is missing below although it is
	// still in the list. Device 9 disappears because the list does not hold it, and the access
	// time 99 is not written.
	EXPECT_EQ(save_history_list(b), 1);
	EXPECT_EQ(renames.take(), 1);
	EXPECT_EQ(file_text(), "\nconfig list\n\toption mac '020000000001'\n\toption hostname 'one'\n"
			       "\toption nickname 'Nick'\n\toption type 'printer'\n\toption access_host '1'\n\n"
			       "config list\n\toption mac '020000000003'\n\toption hostname 'three'\n"
			       "\toption type 'unknown'\n\toption access_host '0'\n\n")
		<< file_text();
	EXPECT_EQ(uci_delete_section_by_node(a), 1);
	// The section is already gone, so the second delete finds nothing, returns 0 and makes no
	// commit.
	EXPECT_EQ(uci_delete_section_by_node(a), 0);
	EXPECT_EQ(renames.take(), 1);
}

TEST_F(StoreTest, NamesFromTheNetworkRoundTripUnchanged)
{
	// Quotes, backslashes, separators, comment signs and shell substitutions: each would change or
	// cut the text if it were written without proper quoting.
	const char *names[] = {"it's", "back\\slash", "semi;colon ; list x y", "hash#tag # comment", "\"quoted\"",
			       "'", "a b\tc", "$(reboot)`id`"};
	write_file("");
	uint8_t tail = 1;
	for (const char *name : names) {
		HistoryNode *n = add_node(tail++, STATUS_NEW_ACCESS, GUEST_NO, name);
		strcpy(n->nickname, name);
		ASSERT_EQ(uci_update_cfg_file(status_snapshot_of(n)), 1) << name;
	}
	std::string show = uci_show();
	for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
		std::string quoted = "'";
		// The expected output has shell quoting: a single quote closes the string, appears escaped
		// and opens it again, so it's becomes 'it'\''s'. The section index equals i because the
		// file started empty and each update appended one section.
		for (const char *c = names[i]; *c; c++)
			quoted += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
		quoted += "'";
		std::string prefix = "history_list.@list[" + std::to_string(i) + "].";
		EXPECT_NE(show.find(prefix + "hostname=" + quoted + "\n"), std::string::npos) << names[i] << "\n" << show;
		EXPECT_NE(show.find(prefix + "nickname=" + quoted + "\n"), std::string::npos) << names[i];
	}
	// The full rewrite and a fresh load give the same texts back.
	ASSERT_EQ(save_history_list(), 1);
	history_list_release_all();
	load_history_list_config();
	ASSERT_EQ(history_list_length(), sizeof names / sizeof names[0]);
	const HistoryNode *n = history_list.head;  // reverse file order
	// The index is tested before it is decremented, so it runs from the last name down to 0 while
	// n walks from the head, which holds the last section read.
	for (size_t i = sizeof names / sizeof names[0]; i-- > 0; n = n->next) {
		EXPECT_STREQ(n->hostname, names[i]);
		EXPECT_STREQ(n->nickname, names[i]);
	}
}

TEST_F(StoreTest, ABytePastUciInALiveNameIsStoredAsACaretAndNeverBlocksARewrite)
{
	write_file(section("020000000001", "one"));
	add_node(1, STATUS_ONLINE_LAST_TIME, GUEST_NO, "one");
	// Lease files carry names as they come: control bytes and DEL included.
	HistoryNode *bad = add_node(2, STATUS_ONLINE_LAST_TIME, GUEST_NO, "bell\a\x1b\x7f");
	// Bell, escape and DEL become one caret each, so the length of the name is kept. The full
	// rewrite below must store the same text, since one name that it could not write would stop
	// the whole list from being saved.
	EXPECT_EQ(uci_update_cfg_file(status_snapshot_of(bad)), 1);
	EXPECT_NE(file_text().find("option hostname 'bell^^^'"), std::string::npos) << file_text();
	EXPECT_EQ(save_history_list(), 1);
	EXPECT_NE(file_text().find("option hostname 'bell^^^'"), std::string::npos) << file_text();
	EXPECT_STREQ(bad->hostname, "bell\a\x1b\x7f") << "the list keeps the name as seen";
	EXPECT_EQ(renames.take(), 2);
}

}  // namespace
