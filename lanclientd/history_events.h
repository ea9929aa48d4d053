// Bus events of the device history's edits: a nickname set, a type set, a
// device deleted. The edit handlers take a copy of the node under history_lock
// and send the event after releasing it.
#pragma once

#include "history_list_mgmt/history_list.h"

extern "C" {
#include <libubox/blobmsg.h>
}

inline constexpr const char *HISTORY_EVENT = "client_mgmt.history";

enum HistoryEdit : uint8_t {
	HISTORY_RENAME,  // "set_dev_nickname" gave another nickname
	HISTORY_RETYPE,  // "set_dev_type" gave another type
	HISTORY_DELETE,  // "delete_offline_device" or "remove_client_by_mac" removed it, or
			 // a status pass evicted it to make room for a new device
};

// "rename", "retype", "delete".
const char *history_edit_name(HistoryEdit change);

// What the event tells of a node.
struct HistoryEventInfo {
	uint8_t mac[MAC_LEN];
	char hostname[HOSTNAME_SIZE];
	char nickname[NICKNAME_SIZE];
	int32_t device_type;
};

HistoryEventInfo history_event_info(const HistoryNode &node);
HistoryEventInfo history_event_info(const StatusSnapshot &snapshot);

// "action", "mac", "hostname", "nickname", "device_type", as the history
// replies give them.
void history_event_fill(struct blob_buf *b, HistoryEdit change, const HistoryEventInfo &info);
