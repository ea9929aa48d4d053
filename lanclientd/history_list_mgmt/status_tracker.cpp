#include "history_list_mgmt/status_tracker.h"

#include "core/log_fold.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

const StatusHandler write_section[] = {queue_section_update, nullptr};
const StatusHandler write_leave_time[] = {queue_leave_time, nullptr};
const StatusHandler no_handlers[] = {nullptr};

// Tries the table's read lock once; a refresh cycle holding it makes the pass skip.
class TableTryReadLock {
public:
	TableTryReadLock() : held_(pthread_rwlock_tryrdlock(&client_table_lock) == 0) {}
	~TableTryReadLock() { release(); }
	TableTryReadLock(const TableTryReadLock &) = delete;
	TableTryReadLock &operator=(const TableTryReadLock &) = delete;
	bool held() const { return held_; }
	// Clearing held_ lets the destructor run after an early release without unlocking twice.
	void release()
	{
		if (held_)
			pthread_rwlock_unlock(&client_table_lock);
		held_ = false;
	}

private:
	bool held_;
};

void run_handlers(HistoryChanges &changes, uint8_t event, const StatusSnapshot &snapshot)
{
	for (const StatusHandlerRow *row = status_handler_table; row->handlers; row++) {
		if (row->event != event)
			continue;
		for (const StatusHandler *h = row->handlers; *h; h++)
			(*h)(changes, snapshot);
		return;
	}
}

// Unlinks every node still at Online Last Time (no client matched it) and
// files it as Disconnect, at the front of the Disconnect part.
void disconnect_sweep(HistoryChanges &changes)
{
	HistoryNode *prev = nullptr;
	HistoryNode *n = history_list.head;
	while (n && n->connect_status != STATUS_DISCONNECT) {
		HistoryNode *next = n->next;
		if (n->connect_status != STATUS_ONLINE_LAST_TIME) {
			prev = n;
		} else {
			history_list_unlink(prev, n);
			status_event_dispatch(changes, STATUS_DISCONNECT, n, nullptr);
		}
		n = next;
	}
}

}  // namespace

// Keep Alive has an empty handler list, so a device that simply stays online causes no file write
// in a pass.
const StatusHandlerRow status_handler_table[] = {
	{STATUS_NEW_ACCESS, write_section},
	{STATUS_KEEP_ALIVE, no_handlers},
	{STATUS_RECONNECT, write_section},
	{STATUS_DISCONNECT, write_leave_time},
	{0, nullptr},
};

void queue_section_update(HistoryChanges &changes, const StatusSnapshot &snapshot)
{
	history_changes_add(changes, CHANGE_SECTION_UPDATE, snapshot);
}

void queue_leave_time(HistoryChanges &changes, const StatusSnapshot &snapshot)
{
	history_changes_add(changes, CHANGE_LEAVE_TIME, snapshot);
}

int status_pass_collect(HistoryChanges &changes)
{
	TableTryReadLock table;
	if (!table.held()) {
		folded_write(STDOUT_FILENO, "============= get client table rd lock failed!!!!=============\n");
		return -2;
	}
	if (!client_table.head)
		return 1;
	HistoryWriteLock history;
	for (const ClientEntry *e = client_table.head; e; e = e->next) {
		StatusEvent ev = history_list_match(e);
		status_event_dispatch(changes, ev.status, ev.node, e);
	}
	table.release();
	disconnect_sweep(changes);
	mark_online_last_time();
	return 0;
}

int update_connect_status(HistoryChanges *kept)
{
	HistoryChanges changes;
	int r = status_pass_collect(changes);
	// Outside both locks: a refresh cycle never waits for the flash.
	if (r == 0)
		history_changes_store(changes);
	if (kept) {
		kept->items.swap(changes.items);
		kept->count = changes.count;
		kept->lost = changes.lost;
	}
	return r;
}

void status_event_dispatch(HistoryChanges &changes, uint8_t event, HistoryNode *node, const ClientEntry *entry)
{
	StatusSnapshot snapshot;
	if (status_event_apply(changes, event, node, entry, &snapshot))
		run_handlers(changes, event, snapshot);
}

HistoryNode *status_event_apply(HistoryChanges &changes, uint8_t event, HistoryNode *node,
				const ClientEntry *entry, StatusSnapshot *snapshot)
{
	if (event == STATUS_NEW_ACCESS)
		node = history_node_alloc(changes);
	if (!node)
		return nullptr;
	if (event == STATUS_KEEP_ALIVE)
		node->connect_status = STATUS_KEEP_ALIVE;
	history_node_refresh(node, entry, event);
	*snapshot = status_snapshot_of(node);
	if (event != STATUS_KEEP_ALIVE)
		history_list_insert(node, event);
	return node;
}

void history_node_refresh(HistoryNode *node, const ClientEntry *entry, uint8_t event)
{
	// Keep Alive leaves the times alone. The other events set all three in the node, and the file
	// writers choose which to store: leave_time on Disconnect, first_access_time only with a new
	// section.
	if (event != STATUS_KEEP_ALIVE) {
		struct sysinfo info;
		node->access_uptime = sysinfo(&info) == 0 ? static_cast<uint32_t>(info.uptime) : 0;
		uint32_t now = static_cast<uint32_t>(time(nullptr));
		node->access_time = now;
		node->first_access_time = now;
		node->leave_time = now;
	}
	// Without a client entry, as on Disconnect, just the address is dropped. The MAC must survive,
	// because uci_update_leave_time finds the section by it.
	if (!entry) {
		node->ip = 0;
		return;
	}
	node->guest = entry->guest;
	node->ip = entry->ip;
	node->wire_type = entry->wire_type;
	if (!node->user_type_set)
		node->device_type = entry->device_type;
	memcpy(node->mac, entry->mac, MAC_LEN);
	// Clearing first and copying one byte less than the buffer keeps the last byte NUL, whatever
	// the entry holds.
	memset(node->hostname, 0, sizeof node->hostname);
	memcpy(node->hostname, entry->hostname, HOSTNAME_SIZE - 1);
	if (!node->access_host && entry->guest != GUEST_YES)
		node->access_host = 1;
}

// Can stop at the first Disconnect node, as the online nodes all come before it.
void mark_online_last_time()
{
	for (HistoryNode *n = history_list.head; n && n->connect_status != STATUS_DISCONNECT; n = n->next)
		n->connect_status = STATUS_ONLINE_LAST_TIME;
}
