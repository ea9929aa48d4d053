// The ordering, eviction and matching rules of the device history.
#include "history_list_mgmt/history_list.h"

#include "client_view.h"
#include "core/error_log.h"
#include "history_list_mgmt/history_changes.h"
#include "history_list_mgmt/history_store.h"

#include <unistd.h>

#include <cstring>

namespace {

// Walks from the head because the list is singly linked. A null result means that node is the head
// itself, which is the form history_list_unlink expects for prev. The node must be in the list:
// for one that is not, the walk would end on the last node.
HistoryNode *predecessor_of(const HistoryNode *node)
{
	HistoryNode *prev = nullptr;
	for (HistoryNode *n = history_list.head; n && n != node; n = n->next)
		prev = n;
	return prev;
}

}  // namespace

HistoryNode *history_node_alloc(HistoryChanges &changes)
{
	HistoryNode *node = memory_queue_get();
	if (!node && delete_oldest_node_from_list(changes))
		node = memory_queue_get();
	if (node)
		node->user_type_set = 0;
	return node;
}

bool delete_oldest_node_from_list(HistoryChanges &changes)
{
	HistoryNode *victim = nullptr;
	HistoryNode *last = nullptr;
	for (HistoryNode *n = history_list.head; n; n = n->next) {
		// A device in the table now is online even before the pass reaches its
		// entry (the pass holds the table's read lock while it evicts).
		if (n->connect_status != STATUS_DISCONNECT || client_table_find_by_mac(n->mac))
			continue;
		if (n->guest == GUEST_YES)
			victim = n;
		last = n;
	}
	if (!victim)
		victim = last;
	if (!victim)
		return false;
	history_list_unlink(predecessor_of(victim), victim);
	history_changes_add(changes, CHANGE_SECTION_DELETE, status_snapshot_of(victim));
	memory_queue_put(victim);
	return true;
}

void history_list_unlink(HistoryNode *prev, HistoryNode *node)
{
	if (prev)
		prev->next = node->next;
	else
		history_list.head = node->next;
	// history_list_insert relies on this: when the list is empty it sets the head and leaves next
	// as it is. A caller walking the list must read next before unlinking.
	node->next = nullptr;
}

void history_list_insert(HistoryNode *node, uint8_t status)
{
	node->connect_status = status;
	if (!history_list.head) {
		history_list.head = node;
		return;
	}
	if (status == STATUS_NEW_ACCESS || status == STATUS_RECONNECT) {
		node->next = history_list.head;
		history_list.head = node;
		return;
	}
	// For any other status the node stays outside a non-empty list, although its connect_status
	// has already been set.
	if (status != STATUS_DISCONNECT)
		return;
	// Skips the online part, which works because that part comes first in the list. With A and B
	// online and C offline, a newly offline D gives A, B, D, C; with no offline node it goes to
	// the end.
	HistoryNode *prev = nullptr;
	HistoryNode *n = history_list.head;
	while (n && n->connect_status != STATUS_DISCONNECT) {
		prev = n;
		n = n->next;
	}
	node->next = n;
	if (prev)
		prev->next = node;
	else
		history_list.head = node;
}

// Compares by MAC first; prev trails n so that a match can be unlinked without a second walk. A
// node returned with Reconnect is already out of the list, and the caller must insert it again or
// it is in neither the list nor the pool.
StatusEvent history_list_match(const ClientEntry *entry)
{
	HistoryNode *prev = nullptr;
	for (HistoryNode *n = history_list.head; n; prev = n, n = n->next) {
		if (memcmp(n->mac, entry->mac, MAC_LEN) != 0)
			continue;
		// A device that never went offline also counts as reconnected when its guest flag, wire
		// type or host name changed. That moves it to the front and has its section rewritten.
		if (n->connect_status == STATUS_DISCONNECT || n->guest != entry->guest ||
		    n->wire_type != entry->wire_type || strncmp(n->hostname, entry->hostname, HOSTNAME_SIZE) != 0) {
			history_list_unlink(prev, n);
			return {STATUS_RECONNECT, n};
		}
		return {STATUS_KEEP_ALIVE, n};
	}
	return {STATUS_NEW_ACCESS, nullptr};
}

HistoryNode *history_list_find(const uint8_t *mac)
{
	for (HistoryNode *n = history_list.head; n; n = n->next)
		if (memcmp(n->mac, mac, MAC_LEN) == 0)
			return n;
	return nullptr;
}

size_t history_list_length()
{
	size_t count = 0;
	for (const HistoryNode *n = history_list.head; n; n = n->next)
		count++;
	return count;
}

namespace {

// A finished pass leaves its online nodes at Online Last Time, so between passes the other nodes
// are the offline ones. The text must match mac_to_text exactly, letter case and separators
// included.
bool offline_with_text(const HistoryNode *node, const char *mac_text)
{
	char text[MAC_TEXT_SIZE];
	mac_to_text(node->mac, text);
	return node->connect_status != STATUS_ONLINE_LAST_TIME && strcmp(text, mac_text) == 0;
}

}  // namespace

HistoryNode *offline_node_find(const char *mac_text)
{
	HistoryNode *head = history_list.head;
	if (!head)
		return nullptr;
	// The nodes after the head are looked at first, the head last.
	for (HistoryNode *n = head->next; n; n = n->next)
		if (offline_with_text(n, mac_text))
			return n;
	return offline_with_text(head, mac_text) ? head : nullptr;
}

// Works on the list and the pool alone; the section in the history file is left in place.
void offline_node_delete(const char *mac_text)
{
	HistoryNode *node = offline_node_find(mac_text);
	if (!node)
		return;
	history_list_unlink(predecessor_of(node), node);
	memory_queue_put(node);
}

int delete_specific_node_from_list(const uint8_t *mac)
{
	HistoryNode *node = history_list_find(mac);
	if (!node)
		return -1;
	int deleted = uci_delete_section_by_node(node);
	// When the file could not be written it still holds the device: the node
	// stays listed, so that a retry can remove both.
	if (deleted >= 0) {
		history_list_unlink(predecessor_of(node), node);
		memory_queue_put(node);
	}
	// A result of 0 has removed the node above but still ends in -1, because no section was
	// deleted.
	if (deleted == 1)
		return 0;
	static const char text[] = "delete uci section failed!\n";
	ssize_t r = write(STDOUT_FILENO, text, sizeof text - 1);
	(void)r;
	HISTORY_ERROR("delete_specific_node_from_list", "delete uci section failed!");
	return -1;
}

// Copies by value, so the snapshot stays usable after the node changes or returns to the pool.
// connect_status, access_uptime and user_type_set are left out.
StatusSnapshot status_snapshot_of(const HistoryNode *node)
{
	StatusSnapshot s = {};
	memcpy(s.hostname, node->hostname, sizeof s.hostname);
	s.ip = node->ip;
	memcpy(s.mac, node->mac, MAC_LEN);
	s.wire_type = node->wire_type;
	s.guest = node->guest;
	s.device_type = node->device_type;
	s.access_time = node->access_time;
	s.first_access_time = node->first_access_time;
	s.leave_time = node->leave_time;
	memcpy(s.nickname, node->nickname, sizeof s.nickname);
	s.access_host = node->access_host;
	return s;
}
