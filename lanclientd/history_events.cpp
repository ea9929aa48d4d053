#include "history_events.h"

#include "client_view.h"

#include <cstring>

const char *history_edit_name(HistoryEdit change)
{
	switch (change) {
	case HISTORY_RENAME:
		return "rename";
	case HISTORY_RETYPE:
		return "retype";
	case HISTORY_DELETE:
		return "delete";
	}
	return "change";
}

HistoryEventInfo history_event_info(const HistoryNode &node)
{
	HistoryEventInfo info = {};
	memcpy(info.mac, node.mac, MAC_LEN);
	memcpy(info.hostname, node.hostname, sizeof info.hostname - 1);
	memcpy(info.nickname, node.nickname, sizeof info.nickname - 1);
	info.device_type = node.device_type;
	return info;
}

HistoryEventInfo history_event_info(const StatusSnapshot &snapshot)
{
	HistoryEventInfo info = {};
	memcpy(info.mac, snapshot.mac, MAC_LEN);
	memcpy(info.hostname, snapshot.hostname, sizeof info.hostname - 1);
	memcpy(info.nickname, snapshot.nickname, sizeof info.nickname - 1);
	info.device_type = snapshot.device_type;
	return info;
}

void history_event_fill(struct blob_buf *b, HistoryEdit change, const HistoryEventInfo &info)
{
	char mac[MAC_TEXT_SIZE];
	mac_to_text(info.mac, mac);
	blobmsg_add_string(b, "action", history_edit_name(change));
	blobmsg_add_string(b, "mac", mac);
	blobmsg_add_string(b, "hostname", info.hostname);
	blobmsg_add_string(b, "nickname", info.nickname);
	blobmsg_add_string(b, "device_type", device_type_name(info.device_type));
}
