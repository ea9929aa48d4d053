#include "core/main_loop.h"

#include "core/mutex_guard.h"

#include <pthread.h>

#include <ctime>

std::atomic<int32_t> interval{DEFAULT_INTERVAL_MS};

namespace {

// Guards nothing but the wake-up of the pause: interval itself is atomic.
pthread_mutex_t pause_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t pause_changed;
pthread_once_t pause_once = PTHREAD_ONCE_INIT;

void pause_init()
{
	// The monotonic clock: setting the wall clock must not stretch or cut a pause.
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&pause_changed, &attr);
	pthread_condattr_destroy(&attr);
}

struct timespec seconds_from_now(unsigned seconds)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	t.tv_sec += static_cast<time_t>(seconds);
	return t;
}

bool earlier(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

unsigned main_loop_pause_seconds(int32_t interval_ms)
{
	// A negative period would otherwise become a pause of many years.
	return interval_ms > 0 ? static_cast<unsigned>(interval_ms / 1000) : 0;
}

int interval_set(int32_t interval_ms)
{
	if (interval_ms <= 0)
		return -1;
	pthread_once(&pause_once, pause_init);
	MutexGuard g(pause_lock);
	interval.store(interval_ms, std::memory_order_relaxed);
	pthread_cond_broadcast(&pause_changed);
	return 0;
}

void main_loop_pause()
{
	pthread_once(&pause_once, pause_init);
	MutexGuard g(pause_lock);
	struct timespec deadline = seconds_from_now(main_loop_pause_seconds(interval.load(std::memory_order_relaxed)));
	while (pthread_cond_timedwait(&pause_changed, &pause_lock, &deadline) == 0) {
		// A change (or a spurious wake-up, which changes nothing): never later
		// than the pause the current period asks for from now.
		struct timespec cut = seconds_from_now(main_loop_pause_seconds(interval.load(std::memory_order_relaxed)));
		if (earlier(cut, deadline))
			deadline = cut;
	}
}
