#include "ubus_events.h"

#include "client_events.h"
#include "core/client_table.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace {

// Only the bus thread touches these, except the wake-up descriptor. The last
// look lives as long as the process: made at the start, never destroyed (a
// static object with a destructor would need the C++ runtime's atexit).
struct ubus_context *event_ctx;
struct blob_buf event_buf;
struct uloop_fd wake;
std::atomic<int> wake_fd{-1};
ClientSnapshot *last_look;

void send_event(const char *name)
{
	// A bus that is away (reconnecting) loses the event; the next look still
	// compares with what was seen, so nothing is reported twice.
	if (event_ctx)
		ubus_send_event(event_ctx, name, event_buf.head);
}

void wake_cb(struct uloop_fd *u, unsigned int)
{
	uint64_t count;
	ssize_t r = read(u->fd, &count, sizeof count);
	(void)r;
	client_events_flush();
}

}  // namespace

bool client_events_start(struct ubus_context *ctx)
{
	event_ctx = ctx;
	if (!last_look)
		last_look = new (std::nothrow) ClientSnapshot;
	if (!last_look)
		return false;
	int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (fd < 0)
		return false;
	wake.fd = fd;
	wake.cb = wake_cb;
	uloop_fd_add(&wake, ULOOP_READ);
	wake_fd = fd;
	return true;
}

void client_events_poke()
{
	int fd = wake_fd.load();
	if (fd < 0)
		return;
	uint64_t one = 1;
	ssize_t r = write(fd, &one, sizeof one);
	(void)r;
}

void client_events_flush()
{
	if (!last_look)
		return;
	ClientSnapshot now;
	{
		TableReadLock lock;
		if (!client_snapshot_take(client_table, now))
			return;
	}
	client_snapshot_diff(*last_look, now, [](ClientChange change, const ClientEntry &row, const ClientEntry *previous) {
		blob_buf_init(&event_buf, 0);
		client_event_fill(&event_buf, change, row, previous);
		send_event(CLIENT_EVENT);
	});
	last_look->rows.swap(now.rows);
	last_look->count = now.count;
}

void history_event_send(HistoryEdit change, const HistoryEventInfo &info)
{
	blob_buf_init(&event_buf, 0);
	history_event_fill(&event_buf, change, info);
	send_event(HISTORY_EVENT);
}
