/*
 * Drives the device history through its list and its file: MAC texts, placing and matching nodes
 * by status, eviction, deletion, and whole passes that compare the ClientTable with the list. List
 * order carries meaning: online nodes come first, then offline ones with the latest leaver in
 * front, so the oldest is found at the end. Nodes come from a fixed pool and the list is global,
 * so loops over cases release it before each case, and nodes left unlinked are handed back by
 * hand. Evictions are gathered in a HistoryChanges and reach the file when it is stored.
 */
#include "history_fixture.h"
#include "history_list_mgmt/history_changes.h"
#include "history_list_mgmt/history_store.h"
#include "history_list_mgmt/mac_text.h"
#include "history_list_mgmt/status_tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using V = std::vector<int>;
// O is what a present device holds once a pass is over; new access, reconnect and keep alive are
// results of matching that a pass turns into O.
constexpr uint8_t D = STATUS_DISCONNECT, O = STATUS_ONLINE_LAST_TIME;

TEST(MacText, ValidForms)
{
	// Valid is either twelve bare hex digits or six pairs split by '-' or ':', which may be mixed.
	// "001-A2-B3C-4D-5E0" has the right 17 characters but its separators in the wrong places, so
	// checking the length alone would not do.
	struct { const char *text; bool valid; } cases[] = {
		{"001A2B3C4D5E", true}, {"001a2b3c4d5e", true}, {"00-1A-2B-3C-4D-5E", true},
		{"00:1a:2b:3c:4d:5e", true}, {"00-1A:2B-3C:4D-5E", true},
		{"", false}, {"001A2B3C4D5", false}, {"001A2B3C4D5E0", false}, {"00-1A-2B-3C-4D", false},
		{"00-1A-2B-3C-4D-5E-", false}, {"00.1A.2B.3C.4D.5E", false}, {"0G1A2B3C4D5E", false},
		{"001-A2-B3C-4D-5E0", false}, {"00-1A-2B-3C-4D-5G", false}, {"00--1A2B3C4D5E00", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(mac_text_valid(c.text), c.valid) << c.text;
	EXPECT_FALSE(mac_text_valid(nullptr));
}

TEST(MacText, ParseAndFileForms)
{
	const uint8_t want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
	for (const char *text : {"001A2B3C4D5E", "001a2b3c4d5e", "00-1A-2B-3C-4D-5E", "00:1a-2B:3c-4D:5e"}) {
		// Zeroed for each text, so that a parse that writes nothing cannot pass on the former
		// result.
		uint8_t mac[6] = {};
		mac_text_parse(text, mac);
		EXPECT_EQ(memcmp(mac, want, 6), 0) << text;
	}
	char hex[HEX12_SIZE];
	// Covers bytes with the top bit set and bytes below 0x10, which need a leading zero: 0x09 must
	// become "09".
	const uint8_t high[6] = {0xff, 0xab, 0x00, 0x09, 0xa0, 0x10};
	mac_to_hex12(high, hex);
	EXPECT_STREQ(hex, "FFAB0009A010");
	uint8_t back[6];
	for (const char *text : {"FFAB0009A010", "ffab0009a010"}) {
		hex12_to_mac(text, back);
		EXPECT_EQ(memcmp(back, high, 6), 0) << text;
	}
	// The file form is stricter than the user's: both letter cases pass, but no separators.
	struct { const char *text; bool valid; } hex_cases[] = {
		{"FFAB0009A010", true}, {"ffab0009a010", true}, {"FFAB0009A01", false},
		{"FFAB0009A0100", false}, {"FF-AB-00-09-A0-10", false}, {"FFAB0009A01Z", false},
	};
	for (auto &c : hex_cases)
		EXPECT_EQ(hex12_valid(c.text), c.valid) << c.text;
}

using HistoryListTest = HistoryTest;

// New and reconnected nodes go to the head. A disconnected one goes in front of the first offline
// node, so 9 put into O O D D lands between 2 and 3, which keeps the latest leaver first among the
// offline.
TEST_F(HistoryListTest, InsertPlacesNodesByStatus)
{
	struct {
		std::vector<uint8_t> statuses;  // of nodes 1, 2, ... in list order
		uint8_t inserted;
		V order;  // with the new node as 9
	} cases[] = {
		{{}, D, {9}},
		{{O, O, D}, STATUS_NEW_ACCESS, {9, 1, 2, 3}},
		{{O, D, D}, STATUS_RECONNECT, {9, 1, 2, 3}},
		{{O, O, D, D}, D, {1, 2, 9, 3, 4}},
		{{D, D}, D, {9, 1, 2}},
		{{O, O}, D, {1, 2, 9}},  // no Disconnect node: appended
		{{O, D}, STATUS_KEEP_ALIVE, {1, 2}},  // links nothing
	};
	for (auto &c : cases) {
		history_list_release_all();
		for (size_t i = 0; i < c.statuses.size(); i++)
			add_node(static_cast<uint8_t>(i + 1), c.statuses[i]);
		HistoryNode *n = memory_queue_get();
		n->mac[5] = 9;
		history_list_insert(n, c.inserted);
		EXPECT_EQ(list_order(), c.order) << "inserted status " << int(c.inserted);
		// The status is set even when the node is not linked.
		EXPECT_EQ(n->connect_status, c.inserted);
		// Not on the list, so releasing the list would not reach it.
		if (c.inserted == STATUS_KEEP_ALIVE)
			memory_queue_put(n);
	}
}

// A match that needs no move leaves the node linked. Any other match takes it off the list and
// hands it to the caller, who has to insert it again or return it to the pool.
TEST_F(HistoryListTest, MatchClassifiesAClient)
{
	struct {
		const char *what;
		uint8_t status, guest, wire;
		const char *name;
		uint8_t event;
	} cases[] = {
		{"unchanged", O, GUEST_NO, WIRE_WIRED, "dev", STATUS_KEEP_ALIVE},
		{"offline", D, GUEST_NO, WIRE_WIRED, "dev", STATUS_RECONNECT},
		{"other guest marker", O, GUEST_YES, WIRE_WIRED, "dev", STATUS_RECONNECT},
		{"other band", O, GUEST_NO, WIRE_5G, "dev", STATUS_RECONNECT},
		{"other name", O, GUEST_NO, WIRE_WIRED, "Dev", STATUS_RECONNECT},
	};
	for (auto &c : cases) {
		history_list_release_all();
		add_node(1, O);
		// Placed between two others, so that unlinking has to join both neighbours.
		HistoryNode *node = add_node(2, c.status);
		add_node(3, D);
		ClientEntry e = {};
		e.mac[0] = 0x02;
		e.mac[5] = 2;
		e.guest = c.guest;
		e.wire_type = c.wire;
		e.ip = inet_addr("192.168.0.9");  // another address alone changes nothing
		// Names are compared with case: "Dev" against the node's "dev" is a reconnect.
		strcpy(e.hostname, c.name);
		StatusEvent ev = history_list_match(&e);
		EXPECT_EQ(ev.status, c.event) << c.what;
		EXPECT_EQ(ev.node, node) << c.what;
		bool linked = c.event == STATUS_KEEP_ALIVE;
		EXPECT_EQ(list_order(), linked ? V({1, 2, 3}) : V({1, 3})) << c.what;
		if (!linked) {
			// The link is cleared, so a node taken out does not drag the rest of the list along.
			EXPECT_EQ(node->next, nullptr);
			memory_queue_put(node);
		}
	}
	ClientEntry stranger = {};
	stranger.mac[5] = 7;
	StatusEvent ev = history_list_match(&stranger);
	EXPECT_EQ(ev.status, STATUS_NEW_ACCESS);
	// An unknown MAC has no node yet; the caller has to get one.
	EXPECT_EQ(ev.node, nullptr);
}

TEST_F(HistoryListTest, EvictionTakesTheOldestOfflineDeviceGuestsFirstAndNeverAnOnlineOne)
{
	constexpr uint8_t G = GUEST_YES, N = GUEST_NO;
	// The victim is the last offline guest or, without one, the last offline node. With O D D D
	// and guests at 2 and 3, node 3 goes although 4 is older. A MAC in the ClientTable counts as
	// online whatever its node's status says: with 3 in the table, O D D loses 2.
	struct {
		std::vector<uint8_t> statuses, guests;
		std::vector<uint8_t> in_table;  // MAC tails listed in the ClientTable now
		int victim;                     // MAC tail, 0: nothing evicted
	} cases[] = {
		{{O, O, D, D}, {N, N, N, N}, {}, 4},        // the one that left longest ago
		{{O, D, D, D}, {N, N, G, N}, {}, 3},        // an offline guest before it
		{{O, D, D, D}, {N, G, G, N}, {}, 3},        // the guest furthest from the head
		{{O, O, D}, {G, G, N}, {}, 3},              // online guests stay
		{{O, O, O}, {G, N, G}, {}, 0},              // everybody online: nothing goes
		{{O, D, D}, {N, N, N}, {3}, 2},             // present now, not yet matched: online
		{{D, D}, {N, N}, {1, 2}, 0},
		{{}, {}, {}, 0},
	};
	for (auto &c : cases) {
		history_list_release_all();
		// Clients left from the case before would shield nodes of this one from eviction.
		client_table_clear();
		for (size_t i = 0; i < c.statuses.size(); i++)
			add_node(static_cast<uint8_t>(i + 1), c.statuses[i], c.guests[i]);
		for (uint8_t tail : c.in_table) {
			uint8_t mac[6] = {0x02, 0, 0, 0, 0, tail};
			client_table_add(htonl(0x0a000002u + tail), mac);
		}
		// Expected is the old order less the victim, so the others must keep their places.
		V before = list_order(), after;
		for (int t : before)
			if (t != c.victim)
				after.push_back(t);
		HistoryChanges changes;
		EXPECT_EQ(delete_oldest_node_from_list(changes), c.victim != 0);
		EXPECT_EQ(list_order(), after);
		ASSERT_EQ(changes.count, c.victim ? 1u : 0u);
		if (c.victim) {
			EXPECT_EQ(changes.items[0].kind, CHANGE_SECTION_DELETE);
			// The change carries its own copy of the node, since the node itself may be reused
			// before the file is written.
			EXPECT_EQ(changes.items[0].snapshot.mac[5], c.victim);
		}
	}
}

TEST_F(HistoryListTest, FullPoolRecyclesAZeroedNodeAndItsSectionLeavesTheFile)
{
	// Takes every node of the pool, so the next memory_queue_get returns null.
	for (int i = 0; i < HISTORY_NODE_COUNT; i++)
		add_node(static_cast<uint8_t>(i), D);
	HistoryNode *last = history_list.head;
	while (last->next)
		last = last->next;
	// Leftovers of the old device, which must not show up in the one that gets this node next.
	strcpy(last->nickname, "kept?");
	last->user_type_set = 1;
	last->access_time = 5;
	// C7 is 199, the MAC tail of the last node when the pool holds 200; with another pool size
	// this section would not be the victim's.
	write_file("config list\n\toption mac '0200000000C7'\n\toption hostname 'last'\n"
		   "config list\n\toption mac '020000000001'\n\toption hostname 'stays'\n");
	EXPECT_EQ(memory_queue_get(), nullptr);
	HistoryChanges changes;
	// With the pool empty this evicts the last offline node, records the deletion of its section
	// in changes and returns that same node, zeroed and unlinked.
	HistoryNode *n = history_node_alloc(changes);
	ASSERT_EQ(n, last);
	EXPECT_EQ(n->nickname[0], '\0');
	EXPECT_EQ(n->user_type_set, 0);
	EXPECT_EQ(n->access_time, 0u);
	EXPECT_EQ(history_list_length(), size_t(HISTORY_NODE_COUNT - 1));
	// Drops what was counted so far, so that the next take covers the store alone.
	renames.take();
	EXPECT_EQ(history_changes_store(changes), 1);
	EXPECT_EQ(renames.take(), 1);
	EXPECT_EQ(file_text(), "\nconfig list\n\toption mac '020000000001'\n\toption hostname 'stays'\n\n");
	// The victim's section is gone already: the eviction says so.
	testing::internal::CaptureStdout();
	// Storing the same changes again finds nothing to delete: it logs the error and still returns
	// 1, but the file is not renamed into place again.
	EXPECT_EQ(history_changes_store(changes), 1);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("| error | delete_oldest_node_from_list | delete uci section failed!\n"), std::string::npos)
		<< out;
	EXPECT_EQ(renames.take(), 0);
	memory_queue_put(n);
}

TEST_F(HistoryListTest, OfflineDeleteTakesOnlyAnOfflineNodeByItsExactText)
{
	// The text is compared as it stands with the node's dashed form. "02:00:00:00:00:02" names the
	// same MAC as node 2 but deletes nothing, and neither does the bare form. An online node stays
	// even on an exact match.
	struct {
		std::vector<uint8_t> statuses;
		const char *text;
		V after;
	} cases[] = {
		{{D, D, D}, "02-00-00-00-00-01", {2, 3}},  // the head, when nobody is online
		{{O, D, D}, "02-00-00-00-00-03", {1, 2}},
		{{O, D}, "02-00-00-00-00-01", {1, 2}},     // online: stays
		{{D, D}, "02:00:00:00:00:02", {1, 2}},     // other separators: not found
		{{D, D}, "020000000002", {1, 2}},
		{{}, "02-00-00-00-00-01", {}},
	};
	for (auto &c : cases) {
		history_list_release_all();
		for (size_t i = 0; i < c.statuses.size(); i++)
			add_node(static_cast<uint8_t>(i + 1), c.statuses[i]);
		offline_node_delete(c.text);
		EXPECT_EQ(list_order(), c.after) << c.text;
	}
}

TEST_F(HistoryListTest, SpecificDeleteNeedsTheSection)
{
	write_file("config list\n\toption mac '020000000002'\n\toption hostname 'two'\n");
	add_node(1, O);
	add_node(2, O);
	add_node(3, D);
	const uint8_t two[6] = {2, 0, 0, 0, 0, 2}, three[6] = {2, 0, 0, 0, 0, 3}, none[6] = {2, 0, 0, 0, 0, 9};
	// Unlike the offline delete, this one takes a node that is online.
	EXPECT_EQ(delete_specific_node_from_list(two), 0);
	EXPECT_EQ(list_order(), V({1, 3}));
	EXPECT_EQ(file_text().find("020000000002"), std::string::npos);
	testing::internal::CaptureStdout();
	// Without a section the node still leaves the list, reported as a failure.
	EXPECT_EQ(delete_specific_node_from_list(three), -1);
	// A MAC that is not listed gives -1 as well and leaves the list alone.
	EXPECT_EQ(delete_specific_node_from_list(none), -1);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(list_order(), V({1}));
	EXPECT_NE(out.find("delete uci section failed!\n"), std::string::npos);
	// With no file at all the device stays listed, so that nothing is lost.
	unlink(file_path().c_str());
	const uint8_t one[6] = {2, 0, 0, 0, 0, 1};
	testing::internal::CaptureStdout();
	EXPECT_EQ(delete_specific_node_from_list(one), -1);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(list_order(), V({1}));
}

// Adds a client at 192.168.0.mac_tail and returns the entry in the table. Device type 2 differs
// from the -1 of add_node, so a test can see whether a pass copied it.
ClientEntry *add_client(uint8_t mac_tail, const char *name, uint8_t guest = GUEST_NO)
{
	const uint8_t mac[6] = {2, 0, 0, 0, 0, mac_tail};
	ClientEntry *e = client_table_add(htonl(0xc0a80000u | mac_tail), mac);
	strcpy(e->hostname, name);
	e->wire_type = WIRE_WIRED;
	e->guest = guest;
	e->device_type = 2;
	return e;
}

TEST_F(HistoryListTest, PassOrdersNewAndReconnectedFirstThenKeptThenLeavers)
{
	write_file("");
	// Before: 1..4 online, 5 and 6 offline.
	for (uint8_t i = 1; i <= 4; i++)
		add_node(i, O);
	add_node(5, D);
	add_node(6, D);
	history_list.head->next->ip = htonl(0xc0a80002u);
	// Present now: 2 unchanged, 3 renamed, 5 back, 7 new; 1 and 4 have left.
	add_client(2, "dev");
	add_client(3, "renamed");
	add_client(5, "dev");
	add_client(7, "new");
	testing::internal::CaptureStdout();
	ASSERT_EQ(update_connect_status(), 0);
	testing::internal::GetCapturedStdout();
	// 3, 5 and 7 go to the head one after the other, giving 7 5 3, and the kept 2 stays behind
	// them. Leavers are then moved in list order to the front of the offline part: 1 goes before
	// 6, then 4 before 1.
	EXPECT_EQ(list_order(), V({7, 5, 3, 2, 4, 1, 6}));
	EXPECT_EQ(list_statuses(), V({O, O, O, O, D, D, D}));
	const uint8_t two[6] = {2, 0, 0, 0, 0, 2}, four[6] = {2, 0, 0, 0, 0, 4}, seven[6] = {2, 0, 0, 0, 0, 7};
	EXPECT_EQ(history_list_find(two)->access_time, 0u) << "Keep Alive sets no times";
	EXPECT_EQ(history_list_find(two)->device_type, 2) << "but copies the entry";
	// A leaver loses its address, so the history shows none for a device that is away.
	EXPECT_EQ(history_list_find(four)->ip, 0u);
	EXPECT_NE(history_list_find(four)->leave_time, 0u);
	EXPECT_EQ(history_list_find(seven)->access_host, 1);
	// New and reconnected devices got sections, the leavers only a leave time where
	// they have a section (they have none here): the file holds 7, 5 and 3.
	std::string text = file_text();
	for (const char *mac : {"020000000007", "020000000005", "020000000003"})
		EXPECT_NE(text.find(mac), std::string::npos) << mac << "\n" << text;
	EXPECT_EQ(text.find("020000000002"), std::string::npos) << text;
	EXPECT_EQ(text.find("leave_time"), std::string::npos) << text;
	EXPECT_EQ(renames.take(), 1) << "one commit for the whole pass";
}

TEST_F(HistoryListTest, PassSkipsWhileARefreshCycleHoldsTheTable)
{
	add_node(1, O);
	add_client(2, "dev");
	// Held by this very thread, so the pass must try the lock and give up; waiting for it would
	// hang the test.
	pthread_rwlock_wrlock(&client_table_lock);
	testing::internal::CaptureStdout();
	EXPECT_EQ(update_connect_status(), -2);
	std::string out = testing::internal::GetCapturedStdout();
	pthread_rwlock_unlock(&client_table_lock);
	EXPECT_EQ(out, "============= get client table rd lock failed!!!!=============\n");
	EXPECT_EQ(list_order(), V({1}));
	EXPECT_EQ(list_statuses(), V({O}));
	client_table_clear();
	// An empty table runs no pass: the device stays online.
	EXPECT_EQ(update_connect_status(), 1);
	EXPECT_EQ(list_statuses(), V({O}));
}

TEST_F(HistoryListTest, GuestOnlyDeviceKeepsAccessHostUntilSeenElsewhere)
{
	write_file("");
	add_client(1, "g", GUEST_YES);
	testing::internal::CaptureStdout();
	update_connect_status();
	const uint8_t one[6] = {2, 0, 0, 0, 0, 1};
	EXPECT_EQ(history_list_find(one)->access_host, 0);
	// The changed marker makes the next match a reconnect, and that pass raises access_host from 0
	// to 1.
	client_table.head->guest = GUEST_NO;
	update_connect_status();
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(history_list_find(one)->access_host, 1);
	EXPECT_EQ(history_list_find(one)->connect_status, O);
}

TEST_F(HistoryListTest, UserTypeSurvivesPassesUntilRecycled)
{
	write_file("");
	HistoryNode *n = add_node(1, O);
	n->device_type = 1;
	n->user_type_set = 1;
	// The new name forces a reconnect, so the node is taken out, filled from the entry and linked
	// again; user_type_set has to keep type 1 through all of that.
	add_client(1, "renamed");  // device type 2 in the table
	testing::internal::CaptureStdout();
	update_connect_status();
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(n->device_type, 1);
	// The same node is linked again, not a new one from the pool, which would have lost the user's
	// type.
	EXPECT_EQ(history_list.head, n);
}

}  // namespace
