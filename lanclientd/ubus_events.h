// The bus events of client_mgmt, sent from the bus thread (which owns the
// connection) and never while client_table_lock or history_lock is held.
#pragma once

#include "history_events.h"

#include <libubus.h>

// Starts the events on the bus thread, after uloop_init: a refresh cycle on
// any thread then wakes the bus thread, which looks at the table and sends
// the changes. false when the wake-up cannot be made (no client events then).
bool client_events_start(struct ubus_context *ctx);

// After a refresh cycle, on any thread: asks the bus thread for a look.
void client_events_poke();

// On the bus thread: compares the table with the last look and sends one
// client_mgmt.client event per change.
void client_events_flush();

// On the bus thread, after an edit has released history_lock.
void history_event_send(HistoryEdit change, const HistoryEventInfo &info);
