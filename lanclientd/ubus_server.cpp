#include "ubus_server.h"

#include "core/client_table.h"
#include "core/diag.h"
#include "core/main_loop.h"
#include "core/refresh_cycle.h"
#include "history_list_mgmt/status_tracker.h"
#include "observe/interface_class.h"
#include "observe/leases.h"
#include "ubus_history_methods.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct blob_buf reply_buf;
struct uloop_timeout status_timer;

namespace {

const struct blobmsg_policy update_policy[UPDATE_MAX] = {
	{"delay", BLOBMSG_TYPE_INT32},
	{"interval", BLOBMSG_TYPE_INT32},
	{"print_neigh", BLOBMSG_TYPE_INT32},
	{"report_neigh", BLOBMSG_TYPE_STRING},
};

const struct blobmsg_policy get_policy[GET_MAX] = {
	{"request_type", BLOBMSG_TYPE_INT32},
	{"ipv4_addr", BLOBMSG_TYPE_INT32},
	{"ipv6_byte1", BLOBMSG_TYPE_INT32},
	{"ipv6_byte2", BLOBMSG_TYPE_INT32},
	{"ipv6_byte3", BLOBMSG_TYPE_INT32},
	{"ipv6_byte4", BLOBMSG_TYPE_INT32},
};

struct ubus_method client_mgmt_methods[] = {
	UBUS_METHOD("update", client_mgmt_update, update_policy),
	UBUS_METHOD_NOARG("get_ARP", client_mgmt_get_arp),
	UBUS_METHOD_NOARG("lan_update", client_mgmt_lan_update),
	UBUS_METHOD("get", client_mgmt_get, get_policy),
	UBUS_METHOD("get_hist_list", client_mgmt_get_hist_list, get_hist_list_policy),
	UBUS_METHOD("get_hist_dev_list_info", client_mgmt_get_hist_dev_list_info, get_hist_dev_list_info_policy),
	UBUS_METHOD("set_dev_type", client_mgmt_set_dev_type, set_dev_type_policy),
	UBUS_METHOD("set_dev_nickname", client_mgmt_set_dev_nickname, set_dev_nickname_policy),
	UBUS_METHOD("delete_offline_device", client_mgmt_delete_offline_device, device_mac_policy),
	UBUS_METHOD("remove_client_by_mac", client_mgmt_remove_client_by_mac, device_mac_policy),
};

struct ubus_object_type client_mgmt_type = UBUS_OBJECT_TYPE("client_mgmt_type", client_mgmt_methods);

struct ubus_object client_mgmt_object = {};


// A lost bus ends the loop, so the thread frees the connection and ends; the
// library's own handler would leave the loop spinning on a dead socket.
void connection_lost(struct ubus_context *)
{
	uloop_end();
}

}  // namespace

void status_pass_if_clients()
{
	// The pass only tries the table's lock and does nothing for an empty table.
	update_connect_status();
}

void status_timer_cb(struct uloop_timeout *timer)
{
	status_pass_if_clients();
	uloop_timeout_set(timer, interval.load(std::memory_order_relaxed));
}

void *ubus_thread_main(void *)
{
	{
		TableWriteLock lock;
		interface_class_cache.count = 0;
		load_lease_file_path();
	}
	uloop_init();
	// The daemon keeps the default reaction to SIGTERM and SIGINT: they end the
	// process, not just this thread's event loop.
	signal(SIGTERM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	struct ubus_context *ctx = ubus_connect(UBUS_SOCKET_PATH);
	if (!ctx) {
		diag_write("lanclientd: Failed to connect to ubus.\n");
		pthread_exit(nullptr);
	}
	ctx->connection_lost = connection_lost;
	ubus_add_uloop(ctx);
	status_timer.cb = status_timer_cb;
	uloop_timeout_set(&status_timer, interval.load(std::memory_order_relaxed));

	refresh_cycle();
	status_pass_if_clients();

	client_mgmt_object.name = "client_mgmt";
	client_mgmt_object.type = &client_mgmt_type;
	client_mgmt_object.methods = client_mgmt_methods;
	client_mgmt_object.n_methods = sizeof client_mgmt_methods / sizeof client_mgmt_methods[0];
	int ret = ubus_add_object(ctx, &client_mgmt_object);
	if (ret != 0) {
		char line[160];
		snprintf(line, sizeof line, "lanclientd: Failed to publish object: %s\n", ubus_strerror(ret));
		diag_write(line);
		exit(0);
	}
	uloop_run();
	ubus_free(ctx);
	uloop_done();
	pthread_exit(nullptr);
}
