// The device history: every device seen on the LAN, online or not, in one list
// of at most 200 nodes taken from a fixed pool (the MemoryQueue). The online part
// of the list comes first, most recently (re)connected first; the Disconnect part
// follows, most recently disconnected first.
#pragma once

#include "core/client_table.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

inline constexpr int HISTORY_NODE_COUNT = 200;
inline constexpr size_t NICKNAME_SIZE = 65;  // 64 characters and the NUL

enum ConnectStatus : uint8_t {
	STATUS_NO_CONNECTION = 0,
	STATUS_NEW_ACCESS = 1,
	STATUS_KEEP_ALIVE = 2,
	STATUS_RECONNECT = 3,
	STATUS_DISCONNECT = 4,
	STATUS_ONLINE_LAST_TIME = 5,
};

struct HistoryNode {
	char hostname[HOSTNAME_SIZE];
	uint32_t ip;  // network order; 0 when offline or loaded from the file
	uint8_t mac[MAC_LEN];
	uint8_t wire_type;
	uint8_t guest;
	int32_t device_type;
	uint8_t user_type_set;  // device_type was set through the bus: passes leave it alone
	uint32_t access_time;
	uint32_t first_access_time;
	uint32_t leave_time;
	char nickname[NICKNAME_SIZE];
	uint32_t access_uptime;
	uint8_t connect_status;  // ConnectStatus
	uint8_t access_host;  // seen at least once outside the guest network
	HistoryNode *next;
};

struct HistoryList {
	HistoryNode *head;
};

struct MemoryQueue {
	HistoryNode *head;
	HistoryNode *tail;
};

// What the file writers get of a node: a copy made under history_lock.
struct StatusSnapshot {
	char hostname[HOSTNAME_SIZE];
	uint32_t ip;
	uint8_t mac[MAC_LEN];
	uint8_t wire_type;
	uint8_t guest;
	int32_t device_type;
	uint32_t access_time;
	uint32_t first_access_time;
	uint32_t leave_time;
	char nickname[NICKNAME_SIZE];
	uint8_t access_host;
};

// What matching one client (or the Disconnect sweep) yields.
struct StatusEvent {
	uint8_t status;  // ConnectStatus
	HistoryNode *node;
};

// Process-wide state; history_lock guards both. After start-up only the bus
// service thread uses them.
extern HistoryList history_list;
extern MemoryQueue memory_queue;
extern pthread_rwlock_t history_lock;

class HistoryReadLock {
public:
	HistoryReadLock() { pthread_rwlock_rdlock(&history_lock); }
	~HistoryReadLock() { pthread_rwlock_unlock(&history_lock); }
	HistoryReadLock(const HistoryReadLock &) = delete;
	HistoryReadLock &operator=(const HistoryReadLock &) = delete;
};

class HistoryWriteLock {
public:
	HistoryWriteLock() { pthread_rwlock_wrlock(&history_lock); }
	~HistoryWriteLock() { pthread_rwlock_unlock(&history_lock); }
	HistoryWriteLock(const HistoryWriteLock &) = delete;
	HistoryWriteLock &operator=(const HistoryWriteLock &) = delete;
};

// The pool. create_memory_queue chains the 200 nodes once (1; a second call
// changes nothing); memory_queue_put zero-fills a node and appends it.
int create_memory_queue();
HistoryNode *memory_queue_get();
void memory_queue_put(HistoryNode *node);
// Gives every listed node back to the pool (a fresh start for a new load).
void history_list_release_all();

struct HistoryChanges;

// A free node, evicting an offline one from the list first when the pool is
// empty (its section's deletion joins `changes`). None when the pool was never
// built, or when every listed device is online: then nothing is thrown away.
HistoryNode *history_node_alloc(HistoryChanges &changes);
// Evicts an offline device, never one that is online (a device listed in the
// ClientTable counts as online even while its node is still Disconnect, early
// in a pass): the offline guest device
// furthest from the head, else the last offline device, which is the one that
// left longest ago (the offline part is ordered most recently disconnected
// first). Its section's deletion joins `changes`. False when no device is offline.
bool delete_oldest_node_from_list(HistoryChanges &changes);
void history_list_insert(HistoryNode *node, uint8_t status);
// Unlinks node (found after prev, or the head when prev is none).
void history_list_unlink(HistoryNode *prev, HistoryNode *node);
StatusEvent history_list_match(const ClientEntry *entry);
HistoryNode *history_list_find(const uint8_t *mac);
size_t history_list_length();

// The offline node that offline_node_delete removes for this exact MAC text
// (mac_to_text form), or none; the node is not touched.
HistoryNode *offline_node_find(const char *mac_text);
void offline_node_delete(const char *mac_text);
// Removes the node of this MAC whatever its status and deletes its section:
// 0 when the section was deleted, -1 otherwise (no node, no section, or the
// file could not be written: then the node stays listed).
int delete_specific_node_from_list(const uint8_t *mac);

StatusSnapshot status_snapshot_of(const HistoryNode *node);
