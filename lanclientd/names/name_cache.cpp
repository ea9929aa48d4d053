/*
 * Keeps host names in a linked list keyed by MAC and decides when a worker must look one up. A
 * look-up finds or creates the node, copies out a stored name, and starts a worker when that name
 * is too old or absent. The node's state stops a second worker from starting for a MAC whose query
 * is still running. All of this runs under name_cache_lock, which name_lookup takes.
 */
#include "names/name_cache.h"
#include "core/client_table.h"
#include "core/mutex_guard.h"

#include <pthread.h>

#include <cstring>
#include <new>

NameCache name_cache;
pthread_mutex_t name_cache_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr size_t NAME_WORKER_STACK = 128 * 1024;

void remove_node(NameCache &cache, NameCacheNode **link)
{
	// Working on the link instead of the node lets the head and later nodes be unlinked the same
	// way. The link then points at the successor, so a caller looping over links must not advance
	// after a removal.
	NameCacheNode *gone = *link;
	*link = gone->next;
	delete gone;
	cache.count--;
}

void make_room(NameCache &cache, time_t now)
{
	if (cache.count < NAME_CACHE_CAPACITY)
		return;
	for (NameCacheNode **link = &cache.head; *link;) {
		if (now - (*link)->updated > NAME_STALE_SECONDS)
			remove_node(cache, link);
		else
			link = &(*link)->next;
	}
	if (cache.count < NAME_CACHE_CAPACITY)
		return;
	// Nodes are pushed at the head, so the last one is the earliest inserted, however recently its
	// name was refreshed.
	NameCacheNode **last = &cache.head;
	while ((*last)->next)
		last = &(*last)->next;
	remove_node(cache, last);
}

}  // namespace

NameCacheNode *name_cache_find(NameCache &cache, const uint8_t *mac)
{
	for (NameCacheNode *node = cache.head; node; node = node->next) {
		if (memcmp(node->mac, mac, sizeof node->mac) == 0)
			return node;
	}
	return nullptr;
}

NameCacheNode *name_cache_insert(NameCache &cache, uint32_t ip, const uint8_t *mac, time_t now)
{
	// Room is made before the allocation, so old nodes may go even when no new one can be created.
	// Duplicates are not checked here; the look-up searches first.
	make_room(cache, now);
	NameCacheNode *node = new (std::nothrow) NameCacheNode{};
	if (!node)
		return nullptr;
	node->state = NAME_IDLE;
	node->updated = now;
	node->ip = ip;
	memcpy(node->mac, mac, sizeof node->mac);
	node->next = cache.head;
	cache.head = node;
	cache.count++;
	return node;
}

int name_cache_lookup(NameCache &cache, uint32_t ip, const uint8_t *mac, char *hostname, time_t now,
		      NameWorkerSpawn spawn)
{
	int result = 0;
	NameCacheNode *node = name_cache_find(cache, mac);
	if (node) {
		node->ip = ip;
		if (node->state == NAME_QUERY_RUNNING)
			return 0;
		if (node->state == NAME_STORED) {
			memcpy(hostname, node->name, NAME_TEXT_SIZE);
			result = static_cast<int>(node->name_len);
			// A name stored 599 seconds ago is returned as it is; at 600 seconds it is still
			// returned, but a new query is due.
			if (now - node->updated < NAME_FRESH_SECONDS)
				return result;
			// Serve the expired name once more while a new query runs.
			node->state = NAME_IDLE;
		}
	} else {
		node = name_cache_insert(cache, ip, mac, now);
		if (!node)
			return 0;
	}
	// The caller's lock is still held here, so a new worker blocks on it until the state and the
	// count are set. Its own decrement therefore cannot come before this increment.
	if (cache.workers < NAME_WORKER_LIMIT && spawn(mac)) {
		node->state = NAME_QUERY_RUNNING;
		cache.workers++;
	}
	return result;
}

void name_cache_clear(NameCache &cache)
{
	while (cache.head)
		remove_node(cache, &cache.head);
}

namespace {

bool start_name_worker(const uint8_t *mac)
{
	uint8_t *block = new (std::nothrow) uint8_t[6];
	if (!block)
		return false;
	memcpy(block, mac, 6);
	pthread_attr_t attr;
	if (pthread_attr_init(&attr) != 0) {
		delete[] block;
		return false;
	}
	// Up to 256 workers at once: a small stack keeps them within a 32-bit
	// address space. A worker needs little more than its receive area.
	pthread_t thread;
	bool started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
		       pthread_attr_setstacksize(&attr, NAME_WORKER_STACK) == 0 &&
		       pthread_create(&thread, &attr, name_worker, block) == 0;
	pthread_attr_destroy(&attr);
	// Without a thread nobody else owns the block; once started, the worker frees it.
	if (!started)
		delete[] block;
	return started;
}

}  // namespace

int name_lookup(uint32_t ip, const uint8_t *mac, ClientEntry *entry)
{
	if (!mac || !entry)
		return 0;
	MutexGuard hold(name_cache_lock);
	return name_cache_lookup(name_cache, ip, mac, entry->hostname, time(nullptr), start_name_worker);
}
