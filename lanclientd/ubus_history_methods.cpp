#include "ubus_history_methods.h"

#include "client_view.h"
#include "core/error_log.h"
#include "core/text_copy.h"
#include "history_list_mgmt/history_list.h"
#include "history_list_mgmt/history_store.h"
#include "history_list_mgmt/history_text.h"
#include "history_list_mgmt/mac_text.h"
#include "ubus_events.h"
#include "ubus_server.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

const struct blobmsg_policy get_hist_list_policy[HIST_LIST_MAX] = {
	{"request_type", BLOBMSG_TYPE_INT32},
};
const struct blobmsg_policy history_policy[HIST_LIST_MAX] = {
	{"request_type", BLOBMSG_TYPE_INT32},
};
const struct blobmsg_policy get_hist_dev_list_info_policy[HIST_INFO_MAX] = {
	{"device_oui", BLOBMSG_TYPE_STRING},
};
const struct blobmsg_policy set_dev_type_policy[SET_TYPE_MAX] = {
	{"device_type", BLOBMSG_TYPE_STRING},
	{"device_mac", BLOBMSG_TYPE_STRING},
};
const struct blobmsg_policy set_dev_nickname_policy[SET_NICKNAME_MAX] = {
	{"nickname", BLOBMSG_TYPE_STRING},
	{"device_mac", BLOBMSG_TYPE_STRING},
};
const struct blobmsg_policy device_mac_policy[DEVICE_MAC_MAX] = {
	{"device_mac", BLOBMSG_TYPE_STRING},
};

bool nickname_valid(const char *nickname)
{
	return history_nickname_storable(nickname);
}

namespace {

bool present(const struct blob_attr *a)
{
	return a && blobmsg_data_len(a) > 0;
}

// Parses the arguments; false (logged) when the message cannot be parsed.
template <size_t N>
bool parse(const struct blobmsg_policy (&policy)[N], struct blob_attr *msg, struct blob_attr *(&tb)[N],
	   const char *operation)
{
	// N is deduced from both arrays, so a tb whose size differs from its policy does not compile.
	if (blobmsg_parse(policy, N, tb, blob_data(msg), blob_len(msg)) < 0) {
		UBUS_ERROR(operation, "Parse blog msg failed.");
		return false;
	}
	return true;
}

// Starts reply_buf afresh, so anything put there earlier in the call is dropped.
void reply_code(struct ubus_context *ctx, struct ubus_request_data *req, int code)
{
	blob_buf_init(&reply_buf, 0);
	blobmsg_add_u32(&reply_buf, "code", static_cast<uint32_t>(code));
	ubus_send_reply(ctx, req, reply_buf.head);
}

// Checks and parses a "device_mac" argument; a bad one is logged and answered
// with code 1, and the handler is done.
bool mac_argument(struct ubus_context *ctx, struct ubus_request_data *req, const char *text, const char *operation,
		  uint8_t mac[MAC_LEN])
{
	if (!mac_text_valid(text)) {
		UBUS_ERROR(operation, "illeage mac address.");
		reply_code(ctx, req, EDIT_INVALID_ARGUMENT);
		return false;
	}
	mac_text_parse(text, mac);
	return true;
}

// Applies `change` to the node of the MAC and stores the whole list; a change
// the file does not take is undone. `change` returns false when the node
// already is as asked. The reply code; *changed (with the node as it now is
// in *info) when something was changed and stored.
template <typename Change>
int edit_node(const uint8_t *mac, Change change, bool *changed, HistoryEventInfo *info)
{
	*changed = false;
	HistoryWriteLock lock;
	HistoryNode *node = history_list_find(mac);
	if (!node)
		return EDIT_NO_SUCH_DEVICE;
	HistoryNode before = *node;
	if (!change(node))
		return EDIT_DONE;
	if (save_and_sync()) {
		*changed = true;
		*info = history_event_info(*node);
		return EDIT_DONE;
	}
	*node = before;
	return EDIT_NOT_STORED;
}

// The reply, then the event of a change (history_lock is free again).
void reply_and_tell(struct ubus_context *ctx, struct ubus_request_data *req, int code, bool changed,
		    HistoryEdit change, const HistoryEventInfo &info)
{
	reply_code(ctx, req, code);
	if (changed)
		history_event_send(change, info);
}

void say(const char *line)
{
	// Text and newline go out in a single call, without a copy to join them.
	struct iovec parts[2] = {{const_cast<char *>(line), strlen(line)}, {const_cast<char *>("\n"), 1}};
	ssize_t r = writev(STDOUT_FILENO, parts, 2);
	(void)r;
}

void view_of(const HistoryNode *node, ClientView *view)
{
	// A temporary entry lets client_view_fill format history nodes too. Fields not set below stay
	// zero, so a view that comes to depend on another field needs it copied here.
	ClientEntry e = {};
	memcpy(e.hostname, node->hostname, sizeof e.hostname);
	e.ip = node->ip;
	memcpy(e.mac, node->mac, MAC_LEN);
	e.wire_type = node->wire_type;
	e.guest = node->guest;
	client_view_fill(&e, view);
}

void add_view_fields(const ClientView &v, const HistoryNode *node)
{
	blobmsg_add_string(&reply_buf, "hostname", v.hostname);
	blobmsg_add_string(&reply_buf, "ip", v.ip);
	blobmsg_add_string(&reply_buf, "mac", v.mac);
	blobmsg_add_string(&reply_buf, "wire_type", v.wire_type);
	blobmsg_add_string(&reply_buf, "guest", v.guest);
	// The view carries no type name here; it is taken from the node.
	blobmsg_add_string(&reply_buf, "device_type", device_type_name(node->device_type));
}

// The entry of "get_hist_list" type 0: nickname before the times.
void add_full_entry(const HistoryNode *node)
{
	ClientView v;
	view_of(node, &v);
	void *t = blobmsg_open_table(&reply_buf, "");
	add_view_fields(v, node);
	blobmsg_add_string(&reply_buf, "nickname", node->nickname);
	blobmsg_add_u32(&reply_buf, "access_time", node->access_time);
	blobmsg_add_u32(&reply_buf, "access_uptime", node->access_uptime);
	// The stored status is reduced to 1 for STATUS_ONLINE_LAST_TIME and 0 for any other value.
	blobmsg_add_u32(&reply_buf, "connect_status", node->connect_status == STATUS_ONLINE_LAST_TIME ? 1 : 0);
	blobmsg_close_table(&reply_buf, t);
}

// The entry of the online and offline lists: nickname last, status given.
void add_status_entry(const HistoryNode *node, const ClientView &v, uint32_t connect_status)
{
	// connect_status comes from the caller, which has already tested the node, so it is not
	// derived again.
	void *t = blobmsg_open_table(&reply_buf, "");
	add_view_fields(v, node);
	blobmsg_add_u32(&reply_buf, "access_time", node->access_time);
	blobmsg_add_u32(&reply_buf, "access_uptime", node->access_uptime);
	blobmsg_add_u32(&reply_buf, "connect_status", connect_status);
	blobmsg_add_string(&reply_buf, "nickname", node->nickname);
	blobmsg_close_table(&reply_buf, t);
}

// The devices of a history list request (HISTORY_ALL, _ONLINE or _OFFLINE),
// under the history's read lock.
void add_history_entries(uint32_t type)
{
	HistoryReadLock lock;
	for (const HistoryNode *n = history_list.head; n; n = n->next) {
		bool online = n->connect_status == STATUS_ONLINE_LAST_TIME;
		if (type == HISTORY_ALL) {
			add_full_entry(n);
		} else if (type == HISTORY_ONLINE) {
			if (!online)
				break;
			ClientView v;
			view_of(n, &v);
			add_status_entry(n, v, 1);
		} else {
			if (online)
				continue;
			ClientView v;
			view_of(n, &v);
			add_status_entry(n, v, 0);
		}
	}
}

// No member named "request_type". A member without a whole name (not a
// blobmsg attribute, or its name running past it) might be one: it counts as
// present, and the call is refused. Its name is never read.
bool request_type_absent(struct blob_attr *msg)
{
	struct blob_attr *a;
	size_t rem;
	blob_for_each_attr(a, msg, rem) {
		if (!blobmsg_check_attr(a, true) || strcmp(blobmsg_name(a), "request_type") == 0)
			return false;
	}
	return true;
}

}  // namespace

int client_mgmt_get_hist_list(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
			      const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[HIST_LIST_MAX];
	if (!parse(get_hist_list_policy, msg, tb, "history_list_get"))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!present(tb[HIST_LIST_REQUEST_TYPE])) {
		UBUS_ERROR("history_list_get", "access list request type is NULL.");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	uint32_t type = blobmsg_get_u32(tb[HIST_LIST_REQUEST_TYPE]);
	if (type > HISTORY_OFFLINE)
		return UBUS_STATUS_INVALID_ARGUMENT;
	blob_buf_init(&reply_buf, 0);
	add_history_entries(type);
	ubus_send_reply(ctx, req, reply_buf.head);
	return 0;
}

int client_mgmt_history(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
			const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[HIST_LIST_MAX] = {};
	// No arguments at all (which libubox does not parse) ask for every device.
	if (blob_len(msg) > 0 && blobmsg_parse(history_policy, HIST_LIST_MAX, tb, blob_data(msg), blob_len(msg)) < 0)
		return UBUS_STATUS_INVALID_ARGUMENT;
	// Without "request_type" every device, as with 0. One of another type is
	// refused rather than taken for absent.
	uint32_t type = HISTORY_ALL;
	if (present(tb[HIST_LIST_REQUEST_TYPE]))
		type = blobmsg_get_u32(tb[HIST_LIST_REQUEST_TYPE]);
	else if (!request_type_absent(msg))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (type > HISTORY_OFFLINE)
		return UBUS_STATUS_INVALID_ARGUMENT;
	blob_buf_init(&reply_buf, 0);
	void *list = blobmsg_open_array(&reply_buf, "devices");
	add_history_entries(type);
	blobmsg_close_array(&reply_buf, list);
	ubus_send_reply(ctx, req, reply_buf.head);
	return 0;
}

int client_mgmt_get_hist_dev_list_info(struct ubus_context *ctx, struct ubus_object *,
				       struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[HIST_INFO_MAX];
	if (!parse(get_hist_dev_list_info_policy, msg, tb, "history_dev_info_list_get"))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!present(tb[HIST_INFO_DEVICE_OUI])) {
		UBUS_ERROR("history_dev_info_list_get", "access list request type is NULL.");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	const char *oui = blobmsg_get_string(tb[HIST_INFO_DEVICE_OUI]);
	blob_buf_init(&reply_buf, 0);
	void *list = blobmsg_open_array(&reply_buf, "dev_info_lst");
	{
		HistoryReadLock lock;
		for (const HistoryNode *n = history_list.head; n && n->connect_status == STATUS_ONLINE_LAST_TIME;
		     n = n->next) {
			ClientView v;
			view_of(n, &v);
			if (strncmp(v.mac, oui, 8) == 0)
				add_status_entry(n, v, 1);
		}
	}
	blobmsg_close_array(&reply_buf, list);
	ubus_send_reply(ctx, req, reply_buf.head);
	return 0;
}

int client_mgmt_set_dev_type(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
			     const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[SET_TYPE_MAX];
	if (!parse(set_dev_type_policy, msg, tb, "device_type_set"))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!present(tb[SET_TYPE_DEVICE_TYPE]) || !present(tb[SET_TYPE_DEVICE_MAC])) {
		UBUS_ERROR("device_type_set", "blog data is NULL.");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	uint8_t mac[MAC_LEN];
	if (!mac_argument(ctx, req, blobmsg_get_string(tb[SET_TYPE_DEVICE_MAC]), "device_type_set", mac))
		return 0;
	int type = device_type_from_name(blobmsg_get_string(tb[SET_TYPE_DEVICE_TYPE]));
	if (type < 0) {
		UBUS_ERROR("device_type_set", "illeage device type.");
		reply_code(ctx, req, EDIT_INVALID_ARGUMENT);
		return 0;
	}
	bool changed = false;
	HistoryEventInfo info = {};
	int code = edit_node(mac, [type](HistoryNode *node) {
		if (node->device_type == type)
			return false;
		node->device_type = type;
		node->user_type_set = 1;
		return true;
	}, &changed, &info);
	reply_and_tell(ctx, req, code, changed, HISTORY_RETYPE, info);
	return 0;
}

int client_mgmt_set_dev_nickname(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
				 const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[SET_NICKNAME_MAX];
	if (!parse(set_dev_nickname_policy, msg, tb, "device_nickname_set"))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!present(tb[SET_NICKNAME_NICKNAME]) || !present(tb[SET_NICKNAME_DEVICE_MAC])) {
		UBUS_ERROR("device_nickname_set", "blog data is NULL.");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	uint8_t mac[MAC_LEN];
	if (!mac_argument(ctx, req, blobmsg_get_string(tb[SET_NICKNAME_DEVICE_MAC]), "device_nickname_set", mac))
		return 0;
	const char *nickname = blobmsg_get_string(tb[SET_NICKNAME_NICKNAME]);
	if (!nickname_valid(nickname)) {
		UBUS_ERROR("device_nickname_set", "illeage nickname.");
		reply_code(ctx, req, EDIT_INVALID_ARGUMENT);
		return 0;
	}
	bool changed = false;
	HistoryEventInfo info = {};
	int code = edit_node(mac, [nickname](HistoryNode *node) {
		if (strcmp(node->nickname, nickname) == 0)
			return false;
		memset(node->nickname, 0, sizeof node->nickname);
		copy_text(node->nickname, sizeof node->nickname, nickname);
		return true;
	}, &changed, &info);
	reply_and_tell(ctx, req, code, changed, HISTORY_RENAME, info);
	return 0;
}

int client_mgmt_delete_offline_device(struct ubus_context *ctx, struct ubus_object *,
				      struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[DEVICE_MAC_MAX];
	if (!parse(device_mac_policy, msg, tb, "offline_device_delete"))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!present(tb[DEVICE_MAC_ARG])) {
		UBUS_ERROR("offline_device_delete", "blog data is NULL.");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	const char *mac_text = blobmsg_get_string(tb[DEVICE_MAC_ARG]);
	uint8_t mac[MAC_LEN];
	if (!mac_argument(ctx, req, mac_text, "offline_device_delete", mac))
		return 0;
	int code = EDIT_DONE;
	bool deleted = false;
	HistoryEventInfo info = {};
	{
		// The file is rewritten without the device first; only then does it leave
		// the list, so a failed write changes nothing.
		HistoryWriteLock lock;
		HistoryNode *node = offline_node_find(mac_text);
		if (!save_history_list(node)) {
			code = EDIT_NOT_STORED;
		} else if (node) {
			info = history_event_info(*node);
			offline_node_delete(mac_text);
			deleted = true;
		}
	}
	reply_and_tell(ctx, req, code, deleted, HISTORY_DELETE, info);
	return 0;
}

int client_mgmt_remove_client_by_mac(struct ubus_context *ctx, struct ubus_object *,
				     struct ubus_request_data *req, const char *, struct blob_attr *msg)
{
	struct blob_attr *tb[DEVICE_MAC_MAX];
	if (!parse(device_mac_policy, msg, tb, "remove_device_by_mac"))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!present(tb[DEVICE_MAC_ARG])) {
		UBUS_ERROR("remove_device_by_mac", "blog data is NULL.");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	const char *mac_text = blobmsg_get_string(tb[DEVICE_MAC_ARG]);
	struct iovec parts[3] = {{const_cast<char *>("device_mac:"), 11}, {const_cast<char *>(mac_text), strlen(mac_text)},
				 {const_cast<char *>("\n"), 1}};
	ssize_t r = writev(STDOUT_FILENO, parts, 3);
	(void)r;
	bool removed = false;
	HistoryEventInfo info = {};
	if (!mac_text_valid(mac_text)) {
		UBUS_ERROR("remove_device_by_mac", "illeage mac address.");
	} else {
		uint8_t mac[MAC_LEN];
		mac_text_parse(mac_text, mac);
		HistoryWriteLock lock;
		if (const HistoryNode *node = history_list_find(mac))
			info = history_event_info(*node);
		removed = delete_specific_node_from_list(mac) == 0;
	}
	say(removed ? "delete_specific_node_from_list success" : "delete_specific_node_from_list fail");
	blob_buf_init(&reply_buf, 0);
	blobmsg_add_string(&reply_buf, "result", removed ? "success" : "fail");
	ubus_send_reply(ctx, req, reply_buf.head);
	if (removed)
		history_event_send(HISTORY_DELETE, info);
	return 0;
}
