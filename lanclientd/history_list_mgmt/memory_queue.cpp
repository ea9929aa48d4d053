// The pool of history nodes: fixed storage, so the history never allocates.
#include "history_list_mgmt/history_list.h"

#include <cstring>

HistoryList history_list;
MemoryQueue memory_queue;
pthread_rwlock_t history_lock = PTHREAD_RWLOCK_INITIALIZER;

namespace {

HistoryNode pool_nodes[HISTORY_NODE_COUNT];
bool pool_built;

}  // namespace

int create_memory_queue()
{
	if (pool_built)
		return 1;
	memset(pool_nodes, 0, sizeof pool_nodes);
	// Links all nodes but the last, whose next stays null from the memset and ends the chain.
	for (int i = 0; i + 1 < HISTORY_NODE_COUNT; i++)
		pool_nodes[i].next = &pool_nodes[i + 1];
	memory_queue.head = &pool_nodes[0];
	memory_queue.tail = &pool_nodes[HISTORY_NODE_COUNT - 1];
	pool_built = true;
	return 1;
}

HistoryNode *memory_queue_get()
{
	HistoryNode *node = memory_queue.head;
	if (!node)
		return nullptr;
	memory_queue.head = node->next;
	// Without this, the next memory_queue_put would append to a node that has left the pool, and
	// the head would stay empty.
	if (!memory_queue.head)
		memory_queue.tail = nullptr;
	node->next = nullptr;
	return node;
}

void memory_queue_put(HistoryNode *node)
{
	if (!node)
		return;
	// Clears next as well, so the node can be the new tail. It must be unlinked from the history
	// list beforehand.
	memset(node, 0, sizeof *node);
	if (memory_queue.tail)
		memory_queue.tail->next = node;
	else
		memory_queue.head = node;
	memory_queue.tail = node;
}

void history_list_release_all()
{
	HistoryNode *node = history_list.head;
	history_list.head = nullptr;
	while (node) {
		// Read before memory_queue_put, which wipes the node's next.
		HistoryNode *next = node->next;
		memory_queue_put(node);
		node = next;
	}
}
