/*
 * Runs one name query from start to finish on a detached thread. The worker copies what it needs
 * from the cache node under the lock, queries the network without it, then takes the lock again to
 * store the outcome. Look-ups therefore never wait for a network time-out. Every path out of the
 * run lowers the worker count once, which gives the slot back.
 */
#include "names/name_cache.h"
#include "core/mutex_guard.h"
#include "names/name_sanitize.h"

#include <arpa/inet.h>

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

int name_query_methods(const QueryMethod *registry, const QueryMethod *&method, const char *addr_text,
		       NameBuffer &name)
{
	const QueryMethod *remembered = method;
	if (remembered) {
		int len = accepted_length(query_method_run(addr_text, name, remembered), name);
		if (len > 0)
			return len;
	}
	// The registry head carries no query, so the walk begins at its successor. The remembered
	// method has already had its turn and is skipped.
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
