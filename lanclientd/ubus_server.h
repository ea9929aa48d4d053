// The bus service: the object client_mgmt, its handlers and the status timer,
// all on one detached thread that owns the bus connection and a uloop loop.
#pragma once

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
}
#include <libubus.h>

#include "core/heap_buffer.h"

#include <cstdint>

inline constexpr const char *UBUS_SOCKET_PATH = "/var/run/ubus.sock";

// The one reply buffer of the service; only the service thread touches it.
extern struct blob_buf reply_buf;
extern struct uloop_timeout status_timer;

void *ubus_thread_main(void *);
void status_timer_cb(struct uloop_timeout *timer);
// The status pass of the timer and of "update": only with clients in the table,
// skipped (never waiting) while a refresh cycle holds the table.
void status_pass_if_clients();

// Where two client methods read what they report: "lan_update" the network
// package of a configuration directory, "get_ARP" a neighbour dump. The daemon
// keeps /etc/config and the kernel's table; a test sets its own before any call.
struct ClientMethodSources {
	const char *config_dir;
	int (*neigh_dump)(HeapArray<uint8_t> &buf);  // as neigh_dump_fetch
};
void client_method_sources_set(const ClientMethodSources &sources);

// Argument slots of the client methods' policies.
enum { UPDATE_DELAY, UPDATE_INTERVAL, UPDATE_PRINT_NEIGH, UPDATE_REPORT_NEIGH, UPDATE_MAX };
enum { GET_REQUEST_TYPE, GET_IPV4_ADDR, GET_IPV6_BYTE1, GET_IPV6_BYTE2, GET_IPV6_BYTE3, GET_IPV6_BYTE4, GET_MAX };
// The argument tables of "update" and "get".
extern const struct blobmsg_policy update_policy[UPDATE_MAX];
extern const struct blobmsg_policy get_policy[GET_MAX];

// Handlers of the client methods.
int client_mgmt_get(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		    const char *method, struct blob_attr *msg);
int client_mgmt_get_arp(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
			const char *method, struct blob_attr *msg);
int client_mgmt_update(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		       const char *method, struct blob_attr *msg);
int client_mgmt_lan_update(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
			   const char *method, struct blob_attr *msg);
// The ClientTable as "get" type 0 lists it, as the array "clients": a reply
// that JSON tools can read.
int client_mgmt_clients(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
			const char *method, struct blob_attr *msg);
