// The history methods of client_mgmt: two queries and four edits of the device
// history, with their blobmsg policies.
#pragma once

extern "C" {
#include <libubox/blobmsg.h>
}
#include <libubus.h>

enum { HIST_LIST_REQUEST_TYPE, HIST_LIST_MAX };
enum { HIST_INFO_DEVICE_OUI, HIST_INFO_MAX };
enum { SET_TYPE_DEVICE_TYPE, SET_TYPE_DEVICE_MAC, SET_TYPE_MAX };
enum { SET_NICKNAME_NICKNAME, SET_NICKNAME_DEVICE_MAC, SET_NICKNAME_MAX };
enum { DEVICE_MAC_ARG, DEVICE_MAC_MAX };

extern const struct blobmsg_policy get_hist_list_policy[HIST_LIST_MAX];
// "history": the same optional "request_type".
extern const struct blobmsg_policy history_policy[HIST_LIST_MAX];

// The request types of the history lists.
enum { HISTORY_ALL = 0, HISTORY_ONLINE = 1, HISTORY_OFFLINE = 2 };
extern const struct blobmsg_policy get_hist_dev_list_info_policy[HIST_INFO_MAX];
extern const struct blobmsg_policy set_dev_type_policy[SET_TYPE_MAX];
extern const struct blobmsg_policy set_dev_nickname_policy[SET_NICKNAME_MAX];
extern const struct blobmsg_policy device_mac_policy[DEVICE_MAC_MAX];

// Reply codes of the edits.
enum HistoryEditCode {
	EDIT_DONE = 0,
	EDIT_INVALID_ARGUMENT = 1,
	EDIT_NO_SUCH_DEVICE = 2,
	// The history file could not be written: nothing was changed.
	EDIT_NOT_STORED = 3,
};

// A nickname the history file can hold and give back as valid text: 1 to 64
// bytes of UTF-8, no control characters other than tab, line feed and carriage
// return, no DEL.
bool nickname_valid(const char *nickname);

int client_mgmt_get_hist_list(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
			      const char *method, struct blob_attr *msg);
// The history as "get_hist_list" lists it, as the array "devices": a reply
// that JSON tools can read. "request_type" is optional (0, all devices).
int client_mgmt_history(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
			const char *method, struct blob_attr *msg);
int client_mgmt_get_hist_dev_list_info(struct ubus_context *ctx, struct ubus_object *obj,
				       struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int client_mgmt_set_dev_type(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
			     const char *method, struct blob_attr *msg);
int client_mgmt_set_dev_nickname(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
				 const char *method, struct blob_attr *msg);
int client_mgmt_delete_offline_device(struct ubus_context *ctx, struct ubus_object *obj,
				      struct ubus_request_data *req, const char *method, struct blob_attr *msg);
int client_mgmt_remove_client_by_mac(struct ubus_context *ctx, struct ubus_object *obj,
				     struct ubus_request_data *req, const char *method, struct blob_attr *msg);
