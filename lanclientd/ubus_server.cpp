#include "ubus_server.h"

#include "core/client_table.h"
#include "core/diag.h"
#include "core/log_fold.h"
#include "core/main_loop.h"
#include "core/mutex_guard.h"
#include "core/refresh_cycle.h"
#include "history_list_mgmt/history_changes.h"
#include "history_list_mgmt/status_tracker.h"
#include "observe/interface_class.h"
#include "observe/leases.h"
#include "ubus_events.h"
#include "ubus_history_methods.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct blob_buf reply_buf;
struct uloop_timeout status_timer;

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

namespace {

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
	// The same rows as "get" and "get_hist_list", in named arrays.
	UBUS_METHOD_NOARG("clients", client_mgmt_clients),
	UBUS_METHOD("history", client_mgmt_history, history_policy),
};

struct ubus_object_type client_mgmt_type = UBUS_OBJECT_TYPE("client_mgmt_type", client_mgmt_methods);

struct ubus_object client_mgmt_object = {};


// The bus connection and what it takes to get it back: when the bus daemon
// restarts, the object is published again on a new connection, with the table
// and the history untouched. A few quick attempts, then one every two seconds;
// a bus that stays away ends the process, so that a supervisor restarts it
// rather than keeping a daemon that nobody can reach.
struct BusLink {
	struct ubus_context ctx;  // first: the library hands back &ctx
	struct uloop_timeout retry;
	int attempts;
};

constexpr int BUS_RETRY_FIRST_MS = 250;
constexpr int BUS_RETRY_MAX_MS = 2000;
constexpr int BUS_RETRY_ATTEMPTS = 15;  // about 26 seconds in all

// The pause before the next attempt, after `failed` attempts that failed.
int bus_retry_delay_ms(int failed)
{
	int delay = BUS_RETRY_FIRST_MS << (failed < 4 ? failed : 4);
	return delay < BUS_RETRY_MAX_MS ? delay : BUS_RETRY_MAX_MS;
}

// The bus daemon's socket: the firmware's own path when it is there, else the
// client library's default. Newer OpenWrt releases moved ubusd's socket to
// /var/run/ubus/ubus.sock; a daemon that knew only the older path would never
// find that bus, and would be restarted for ever.
const char *bus_socket_path()
{
	if (access(UBUS_SOCKET_PATH, F_OK) == 0)
		return UBUS_SOCKET_PATH;
	return nullptr;
}

// Started before the bus daemon is up (early at boot, or while it restarts),
// the daemon waits for it as it would after losing it; a bus that does not
// come up ends the process for the supervisor to start it again, instead of
// leaving a daemon that nobody can reach.
void connect_at_start(struct ubus_context *ctx)
{
	if (ubus_connect_ctx(ctx, bus_socket_path()) == 0)
		return;
	diag_write("lanclientd: Failed to connect to ubus.\n");
	for (int failed = 0; failed < BUS_RETRY_ATTEMPTS; ++failed) {
		usleep(static_cast<useconds_t>(bus_retry_delay_ms(failed)) * 1000);
		if (ubus_connect_ctx(ctx, bus_socket_path()) == 0) {
			diag_write("lanclientd: connected to ubus.\n");
			return;
		}
	}
	diag_write("lanclientd: ubus did not come up, exiting.\n");
	exit(EXIT_FAILURE);
}

BusLink *bus_link_of(struct ubus_context *ctx)
{
	return reinterpret_cast<BusLink *>(ctx);
}

void bus_retry(struct uloop_timeout *t)
{
	BusLink *link = reinterpret_cast<BusLink *>(reinterpret_cast<char *>(t) - offsetof(BusLink, retry));
	if (ubus_reconnect(&link->ctx, bus_socket_path()) == 0) {
		ubus_add_uloop(&link->ctx);
		link->attempts = 0;
		diag_write("lanclientd: reconnected to ubus, client_mgmt published again.\n");
		return;
	}
	if (++link->attempts >= BUS_RETRY_ATTEMPTS) {
		diag_write("lanclientd: ubus did not come back, exiting.\n");
		exit(EXIT_FAILURE);
	}
	uloop_timeout_set(t, bus_retry_delay_ms(link->attempts));
}

void connection_lost(struct ubus_context *ctx)
{
	BusLink *link = bus_link_of(ctx);
	diag_write("lanclientd: ubus connection lost, reconnecting.\n");
	link->attempts = 0;
	link->retry.cb = bus_retry;
	uloop_timeout_set(&link->retry, BUS_RETRY_FIRST_MS);
}

}  // namespace

void status_pass_if_clients()
{
	// The pass only tries the table's lock and does nothing for an empty table.
	HistoryChanges changes;
	update_connect_status(&changes);
	// A device evicted to make room for a new one is a deletion too; told
	// now that both locks are free.
	for (size_t i = 0; i < changes.count; i++)
		if (changes.items[i].kind == CHANGE_SECTION_DELETE)
			history_event_send(HISTORY_DELETE, history_event_info(changes.items[i].snapshot));
}

void status_timer_cb(struct uloop_timeout *timer)
{
	status_pass_if_clients();
	// Folded diagnostics are reported even while the main loop sleeps long.
	log_fold_tick();
	uloop_timeout_set(timer, interval.load(std::memory_order_relaxed));
}

void *ubus_thread_main(void *)
{
	{
		MutexGuard cycle(refresh_cycle_lock);
		TableWriteLock lock;
		interface_class_cache.count = 0;
		load_lease_file_path();
	}
	uloop_init();
	// The daemon keeps the default reaction to SIGTERM and SIGINT: they end the
	// process, not just this thread's event loop.
	signal(SIGTERM, SIG_DFL);
	signal(SIGINT, SIG_DFL);
	// Lives until the loop below has ended and the connection is shut down.
	BusLink link = {};
	struct ubus_context *ctx = &link.ctx;
	connect_at_start(ctx);
	ctx->connection_lost = connection_lost;
	ubus_add_uloop(ctx);
	status_timer.cb = status_timer_cb;
	uloop_timeout_set(&status_timer, interval.load(std::memory_order_relaxed));
	// Without its wake-up the daemon still serves, it only sends no client events.
	if (!client_events_start(ctx))
		diag_write("lanclientd: no client events: cannot make the wake-up descriptor.\n");

	refresh_cycle();
	client_events_poke();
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
	uloop_timeout_cancel(&link.retry);
	ubus_shutdown(ctx);
	uloop_done();
	pthread_exit(nullptr);
}
