// The history file writers. Each loads the file into a context of its own,
// makes all its changes there and commits once, so that a failure or a power
// cut leaves the old file whole; "mac" holds 12 uppercase digits.
#pragma once

#include "history_list_mgmt/history_list.h"

// Start-up: builds the pool, loads the file, schedules the daily save.
// 1 history ready, 0 pool not built.
int history_init();
// Fills the (empty) list from the file, in reverse file order, all Disconnect.
void load_history_list_config();

// Status event handlers: 1 done, 0 failed (logged). The leave time of a device
// without a section writes nothing and is done.
int uci_update_cfg_file(const StatusSnapshot &snapshot);
int uci_update_leave_time(const StatusSnapshot &snapshot);
// 1 the node's section was deleted, 0 no section has its MAC, -1 the file
// could not be loaded or written (logged).
int uci_delete_section_by_node(const HistoryNode *node);

// Rewrites the whole file from the list, leaving out `skip` when given:
// 1 written, 0 failed (logged; the file keeps its old content).
int save_history_list(const HistoryNode *skip = nullptr);
// Removes every section from a loaded copy; false when one could not go.
bool clean_config_file(class UciPackage &file);
// save_history_list, then the system's configuration save; 1 when the file was written.
int save_and_sync();
