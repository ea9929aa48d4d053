// lanclientd: keeps the live picture of the LAN and publishes it on the bus as
// client_mgmt. The main thread refreshes the client table every period; the bus
// service runs on a detached thread of its own.
#include "core/build_info.h"
#include "core/client_table.h"
#include "core/command_line.h"
#include "core/config_snapshot.h"
#include "core/log_fold.h"
#include "core/main_loop.h"
#include "core/refresh_cycle.h"
#include "history_list_mgmt/history_store.h"
#include "names/query_method.h"
#include "ubus_events.h"
#include "ubus_server.h"

#include <pthread.h>

int main(int argc, char **argv)
{
	// Before anything else: help and version must leave no trace.
	int status = command_line_check(argc, argv, lanclientd_build_info);
	if (status != COMMAND_LINE_RUN)
		return status;

	client_table_init();
	history_init();
	query_methods_init();
	load_wireless_ifnames();
	load_sys_mode();
	load_lan_address();

	pthread_attr_t attr;
	if (pthread_attr_init(&attr) != 0)
		return 0;
	if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
		return 0;
	pthread_t service;
	// Without the thread the daemon still refreshes the table, it just offers no methods.
	pthread_create(&service, &attr, ubus_thread_main, nullptr);
	pthread_attr_destroy(&attr);

	for (;;) {
		main_loop_pause();
		refresh_cycle();
		client_events_poke();
		log_fold_tick();
	}
}
