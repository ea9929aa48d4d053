// The online-status tracker: one pass compares the ClientTable with the device
// history, turns what changed into New Access, Keep Alive, Reconnect and
// Disconnect events, reorders the history and lets each event's handlers note
// the change the history file must get. Once the locks are released the pass
// writes all its changes in one commit.
#pragma once

#include "history_list_mgmt/history_changes.h"
#include "history_list_mgmt/history_list.h"

using StatusHandler = void (*)(HistoryChanges &changes, const StatusSnapshot &snapshot);

// Rows of (event, handlers); each handler list ends with an empty entry, the
// table with a row without a list.
struct StatusHandlerRow {
	uint8_t event;
	const StatusHandler *handlers;
};
extern const StatusHandlerRow status_handler_table[];

// One pass: 0 when it ran, 1 when the ClientTable was empty (nothing changes),
// -2 when a refresh cycle held the table (a line says so; nothing changes).
// The table's read lock is only tried, never waited for. The file is written
// after both locks are released. With `kept`, the pass's changes are left
// there once written (to tell others of them).
int update_connect_status(HistoryChanges *kept = nullptr);
// The same pass without the file work: its changes are left in `changes`.
int status_pass_collect(HistoryChanges &changes);

// The handlers: the change each event brings to the history file.
void queue_section_update(HistoryChanges &changes, const StatusSnapshot &snapshot);
void queue_leave_time(HistoryChanges &changes, const StatusSnapshot &snapshot);

void status_event_dispatch(HistoryChanges &changes, uint8_t event, HistoryNode *node, const ClientEntry *entry);
// Updates the list for one event; the node it worked on, none when no node could
// be had (every remembered device online: the newcomer is not remembered).
HistoryNode *status_event_apply(HistoryChanges &changes, uint8_t event, HistoryNode *node,
				const ClientEntry *entry, StatusSnapshot *snapshot);
void history_node_refresh(HistoryNode *node, const ClientEntry *entry, uint8_t event);
void mark_online_last_time();
