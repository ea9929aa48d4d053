// The history file's changes of one status pass, collected under the locks and
// written afterwards in one commit: each change is applied, in the order the
// pass made it, to one loaded copy of the file, exactly as the writer of that
// one event would apply it to a copy of its own, so the file ends up as it
// would after one commit per event.
#pragma once

#include "core/heap_buffer.h"
#include "history_list_mgmt/history_list.h"

class UciPackage;

enum HistoryChangeKind : uint8_t {
	CHANGE_SECTION_UPDATE,  // New Access and Reconnect: the device's section
	CHANGE_LEAVE_TIME,      // Disconnect: the section's "leave_time"
	CHANGE_SECTION_DELETE,  // eviction: the section goes
};

struct HistoryChange {
	uint8_t kind;  // HistoryChangeKind
	StatusSnapshot snapshot;
};

struct HistoryChanges {
	HeapArray<HistoryChange> items;
	size_t count = 0;
	bool lost = false;  // out of memory: the file cannot be brought in step
};

void history_changes_add(HistoryChanges &changes, uint8_t kind, const StatusSnapshot &snapshot);

// Applies one change to a loaded copy: 1 the copy changed, 0 nothing to do,
// -1 failed (logged under the event writer's operation; the copy is unchanged
// unless memory ran out).
int history_change_apply(UciPackage &file, const HistoryChange &change);

// Loads the file once, applies every change and commits once; no change, or
// none that alters the file, writes nothing. 1 done, 0 failed (logged).
int history_changes_store(const HistoryChanges &changes);
