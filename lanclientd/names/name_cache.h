#pragma once

// Host names learnt from the network, per MAC. The refresh cycle asks
// name_lookup, which answers at once from the cache and, when it has no fresh
// answer, starts a detached worker whose result a later cycle picks up.
#include "names/query_method.h"

#include <cstdint>
#include <ctime>
#include <pthread.h>

struct ClientEntry;

inline constexpr uint32_t NAME_CACHE_CAPACITY = 256;
inline constexpr uint32_t NAME_WORKER_LIMIT = 256;
inline constexpr size_t NAME_TEXT_SIZE = 65;  // 64 characters and the NUL
inline constexpr time_t NAME_FRESH_SECONDS = 600;
inline constexpr time_t NAME_STALE_SECONDS = 1800;
inline constexpr uint32_t NAME_FAILURE_LIMIT = 5;
inline constexpr const char *NAME_UNANSWERED = "network device";

enum NameState : int32_t {
	NAME_IDLE = 0,
	NAME_QUERY_RUNNING = 1,
	NAME_STORED = 2,
};

struct NameCacheNode {
	char name[NAME_TEXT_SIZE];
	uint8_t mac[6];
	uint32_t ip;  // network order, from the latest look-up
	uint32_t name_len;
	time_t updated;  // creation, then the last stored result
	const QueryMethod *method;  // the method that last succeeded
	int32_t state;  // NameState
	uint32_t failures;  // never reset
	NameCacheNode *next;
};

struct NameCache {
	NameCacheNode *head;  // newest first
	uint32_t count;
	uint32_t workers;  // running name workers
};

// Process-wide cache; name_cache_lock guards the list, every node and the
// worker count. Taken after client_table_lock, never before it.
extern NameCache name_cache;
extern pthread_mutex_t name_cache_lock;

// Starts a worker for a MAC; true when the thread was created.
using NameWorkerSpawn = bool (*)(const uint8_t *mac);

// Cached name of the client copied into its hostname: its length, or 0 when
// none is available yet. Starts a worker when the cache has no fresh answer.
int name_lookup(uint32_t ip, const uint8_t *mac, ClientEntry *entry);

// Detached thread body; takes ownership of a 6-byte MAC block from new[].
void *name_worker(void *mac_block);

// The operations below expect the caller to hold the cache's lock (the worker
// run takes it itself); the clock and the worker start are passed in.
NameCacheNode *name_cache_find(NameCache &cache, const uint8_t *mac);
// Makes room (nodes older than 1800 s, then the earliest inserted) and pushes a
// new idle node; none when out of memory.
NameCacheNode *name_cache_insert(NameCache &cache, uint32_t ip, const uint8_t *mac, time_t now);
int name_cache_lookup(NameCache &cache, uint32_t ip, const uint8_t *mac, char *hostname, time_t now,
		      NameWorkerSpawn spawn);
// Frees every node; the worker count is left alone.
void name_cache_clear(NameCache &cache);

// Runs the remembered method first, then every other registered method in
// order, until one gives a name that name_sanitize accepts; `method` becomes
// that one. Returns the name's length, 0 when no method found one.
int name_query_methods(const QueryMethod *registry, const QueryMethod *&method, const char *addr_text,
		       NameBuffer &name);

// One worker's whole job for `mac` against the given cache and registry.
void name_worker_run(NameCache &cache, pthread_mutex_t &lock, const QueryMethod *registry, const uint8_t *mac,
		     time_t (*clock)());
