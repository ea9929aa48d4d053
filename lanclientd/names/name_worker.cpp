#include "names/name_cache.h"
#include "core/mutex_guard.h"
#include "names/name_query.h"
#include "names/name_sanitize.h"

#include <poll.h>

#include <arpa/inet.h>

#include <cerrno>
#include <ctime>
#include <new>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// A query result is usable when it is positive and its text survives
// sanitising; the length is that of the text, which can be shorter than the
// result when the answer carried a NUL.
int accepted_length(int result, NameBuffer &name)
{
	if (result < 1 || !name.text() || !name_sanitize(name.text()))
		return 0;
	return static_cast<int>(strlen(name.text()));
}

void store_result(NameCacheNode &node, int len, const char *text, const QueryMethod *method, time_t now)
{
	if (len > 0) {
		// Longer names are cut to 64 characters; clearing the field first leaves no tail of an
		// earlier name.
		size_t cut = strnlen(text, NAME_TEXT_SIZE - 1);
		memset(node.name, 0, sizeof node.name);
		memcpy(node.name, text, cut);
		node.name_len = static_cast<uint32_t>(cut);
		node.method = method;
		node.updated = now;
		node.state = NAME_STORED;
		return;
	}
	// Up to the fourth failure the node just goes idle, so the next look-up may start another
	// worker. From the fifth on, the placeholder is stored like a real name and holds off new
	// queries until it expires. Holding the count at the limit means one further failure brings
	// the placeholder back at once.
	node.state = NAME_IDLE;
	node.failures++;
	if (node.failures >= NAME_FAILURE_LIMIT) {
		memset(node.name, 0, sizeof node.name);
		snprintf(node.name, sizeof node.name, "%s", NAME_UNANSWERED);
		node.name_len = static_cast<uint32_t>(strlen(NAME_UNANSWERED));
		node.method = method;
		node.updated = now;
		node.state = NAME_STORED;
		node.failures = NAME_FAILURE_LIMIT;
	}
}

time_t wall_clock()
{
	return time(nullptr);
}

}  // namespace

namespace {

inline constexpr size_t PARALLEL_METHODS_MAX = 8;

// The methods in the order they count: the remembered one, then every other in
// registry order. 0 when the methods cannot run side by side: one lacks the two
// halves or has a secondary query, or there are more than the runner holds.
size_t parallel_order(const QueryMethod *registry, const QueryMethod *remembered,
		      const QueryMethod *order[PARALLEL_METHODS_MAX])
{
	size_t n = 0;
	if (remembered)
		order[n++] = remembered;
	for (const QueryMethod *m = registry ? registry->next : nullptr; m; m = m->next) {
		if (m == remembered)
			continue;
		if (n == PARALLEL_METHODS_MAX)
			return 0;
		order[n++] = m;
	}
	for (size_t i = 0; i < n; i++)
		if (!order[i]->halves || order[i]->secondary)
			return 0;
	return n;
}

// The monotonic clock in whole milliseconds, rounded down: a reading of "now".
long long monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The same clock rounded up, for the start of a wait: its deadline then falls
// at least the whole wait after the real start, and a time-out of N ms never
// ends sooner (from a rounded-down start each attempt could end up to a
// millisecond early).
long long wait_start_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + (ts.tv_nsec + 999999) / 1000000;
}

// One method's queries when the methods run side by side: its two attempts one
// after the other, as query_method_run makes them, and then its outcome.
struct MethodRun {
	const QueryMethod *method = nullptr;
	int attempt = 0;  // 0 not started, then the attempt in flight or last made
	bool finished = false;
	int len = 0;  // accepted length once finished; 0 when it found nothing
	long long deadline = 0;
	std::unique_ptr<PendingQuery> query;
	NameBuffer name;

	void start(int next_attempt, const char *addr_text)
	{
		attempt = next_attempt;
		query.reset(new (std::nothrow) PendingQuery);
		if (!query || !method->halves->ask(addr_text, *query)) {
			attempt_failed(addr_text);
			return;
		}
		deadline = wait_start_ms() + static_cast<long long>(method->base_timeout_ms) * attempt;
	}
	void attempt_failed(const char *addr_text)
	{
		query.reset();
		if (attempt < 2) {
			start(attempt + 1, addr_text);
			return;
		}
		finished = true;
	}
	// The first non-zero result ends the method, accepted or not.
	void result(int r, const char *addr_text)
	{
		if (r == 0) {
			attempt_failed(addr_text);
			return;
		}
		query.reset();
		finished = true;
		len = accepted_length(r, name);
	}
};

// The methods asked side by side, each with one request in flight at a time.
// The answer is still the one the sequential order gives: a method counts only
// once every method before it has finished without a name. A remembered method
// usually answers at once, so the others join only when its first attempt has
// failed; without one, every method is asked at once. No method makes more
// queries than in the sequential order.
int parallel_methods(const QueryMethod *const *order, size_t count, bool remembered,
		     const QueryMethod *&method, const char *addr_text, NameBuffer &name)
{
	MethodRun runs[PARALLEL_METHODS_MAX];
	for (size_t i = 0; i < count; i++)
		runs[i].method = order[i];
	runs[0].start(1, addr_text);
	bool others_started = false;
	for (;;) {
		for (size_t i = 0; i < count; i++) {
			if (!runs[i].finished)
				break;
			if (runs[i].len > 0) {
				if (!name.assign(runs[i].name.text(), static_cast<size_t>(runs[i].len)))
					return 0;
				method = runs[i].method;
				return runs[i].len;
			}
			if (i + 1 == count)
				return 0;
		}
		if (!others_started && (!remembered || runs[0].attempt > 1 || runs[0].finished)) {
			others_started = true;
			for (size_t i = 1; i < count; i++)
				runs[i].start(1, addr_text);
			continue;
		}
		struct pollfd fds[PARALLEL_METHODS_MAX];
		MethodRun *waiting[PARALLEL_METHODS_MAX];
		nfds_t n = 0;
		long long now = monotonic_ms();
		long long wait_ms = -1;
		for (size_t i = 0; i < count; i++) {
			if (!runs[i].query)
				continue;
			fds[n] = {runs[i].query->sock.fd(), POLLIN, 0};
			waiting[n++] = &runs[i];
			long long left = runs[i].deadline - now;
			if (wait_ms < 0 || left < wait_ms)
				wait_ms = left < 0 ? 0 : left;
		}
		if (n == 0)
			return 0;  // cannot happen: an unfinished method has a query in flight
		if (poll(fds, n, static_cast<int>(wait_ms)) < 0 && errno != EINTR)
			return 0;
		now = monotonic_ms();
		for (nfds_t k = 0; k < n; k++) {
			MethodRun &run = *waiting[k];
			if (fds[k].revents)
				run.result(run.method->halves->answer(*run.query, run.name), addr_text);
			else if (now >= run.deadline)
				run.attempt_failed(addr_text);
		}
	}
}

}  // namespace

int name_query_methods(const QueryMethod *registry, const QueryMethod *&method, const char *addr_text,
		       NameBuffer &name)
{
	const QueryMethod *order[PARALLEL_METHODS_MAX];
	size_t count = parallel_order(registry, method, order);
	if (count > 0)
		return parallel_methods(order, count, method != nullptr, method, addr_text, name);
	const QueryMethod *remembered = method;
	if (remembered) {
		int len = accepted_length(query_method_run(addr_text, name, remembered), name);
		if (len > 0)
			return len;
	}
	for (const QueryMethod *m = registry ? registry->next : nullptr; m; m = m->next) {
		if (m == remembered)
			continue;
		int len = accepted_length(query_method_run(addr_text, name, m), name);
		if (len > 0) {
			method = m;
			return len;
		}
	}
	return 0;
}

void name_worker_run(NameCache &cache, pthread_mutex_t &lock, const QueryMethod *registry, const uint8_t *mac,
		     time_t (*clock)())
{
	NameBuffer name;
	char addr_text[INET_ADDRSTRLEN];
	const QueryMethod *method = nullptr;
	bool ready = false;
	{
		MutexGuard hold(lock);
		// The node is searched by MAC both times and no pointer is kept across the unlocked part,
		// because an insertion may delete it meanwhile.
		NameCacheNode *node = name_cache_find(cache, mac);
		if (node) {
			in_addr addr{node->ip};
			method = node->method;
			ready = name.allocate(NAME_TEXT_SIZE) &&
				inet_ntop(AF_INET, &addr, addr_text, sizeof addr_text) != nullptr;
			if (!ready)
				node->state = NAME_IDLE;
		}
		if (!ready) {
			cache.workers--;
			return;
		}
	}

	int len = name_query_methods(registry, method, addr_text, name);

	MutexGuard hold(lock);
	// The node may have been evicted while the queries ran; then the
	// result has nowhere to go.
	NameCacheNode *node = name_cache_find(cache, mac);
	if (node)
		store_result(*node, len, name.text(), method, clock());
	cache.workers--;
}

void *name_worker(void *mac_block)
{
	// Owning the block here frees it on return, after the run has used the MAC for its second
	// search.
	std::unique_ptr<uint8_t[]> mac(static_cast<uint8_t *>(mac_block));
	name_worker_run(name_cache, name_cache_lock, &query_methods, mac.get(), wall_clock);
	return nullptr;
}
