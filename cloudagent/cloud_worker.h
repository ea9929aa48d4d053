// The worker thread: it owns the local socket and serves every connected
// client without waiting on any of them: frames are read as their bytes come
// in and replies written as the client takes them, so that a slow or hostile
// client costs only itself.
#pragma once

#include "util/cloud_ipc.h"

#include <atomic>
#include <cstdint>
#include <poll.h>
#include <pthread.h>

struct CloudConfig;
struct CloudCycle;

// max_client_number beyond this is a configuration fault, not a table size.
inline constexpr int32_t CLOUD_WORKER_MAX_CLIENT_NUMBER = 16384;
// A stopping worker is given this long to leave its loop (a handler may wait
// for the queue while the connection loop sends).
inline constexpr int CLOUD_WORKER_STOP_WAIT_MS = 2 * CLOUD_IPC_IO_TIMEOUT_MS + 1000;

// What the worker keeps of one connected client.
struct CloudClient {
    CloudIpcInput in;   // the frame coming in
    CloudIpcOutput out; // the reply going out
    int64_t lastActive; // monotonic ms of its last complete frame or reply
};

struct CloudWorker {
    pthread_mutex_t lock; // initialised, not otherwise used
    int32_t listenFd;     // -1 until started
    int32_t slotCount;    // 2 x max_client_number
    int32_t *slots;       // client descriptors, -1 = free
    CloudClient *clients; // what each slot's client has in flight
    char *path;
    CloudCycle *cycle; // what the handlers act on
    CloudIpcAccess access;
    struct pollfd *pollSet; // listening socket, stop descriptor, every slot
    int32_t *pollSlot;      // slot of each client entry of pollSet
    int32_t stopFd;         // eventfd that ends the loop
    std::atomic<int> state; // CLOUD_WORKER_*
    std::atomic<bool> bound{false}; // the socket path is this worker's
    std::atomic<int32_t> clientCount{0}; // slots in use (the slots are the thread's own)
    // How long a client must have been idle to give its slot up to a
    // newcomer (CLOUD_IPC_IDLE_EVICT_MS; tests shorten it).
    std::atomic<int32_t> idleEvictMs{CLOUD_IPC_IDLE_EVICT_MS};
};

inline constexpr int CLOUD_WORKER_IDLE = 0;
inline constexpr int CLOUD_WORKER_RUNNING = 1;
inline constexpr int CLOUD_WORKER_STOPPED = 2;

// Nothing on a missing configuration, a table size out of range, an unknown
// group or no memory (each logged). The group that may use the socket besides
// root comes from the configuration's ipc_group, when it names one.
CloudWorker *cloud_worker_init(const CloudConfig *config, CloudCycle *cycle, const char *path);
// Makes the listening socket: 0 or -1.
int cloud_worker_start(CloudWorker *worker);
// Asks the thread to leave its loop and waits for it a bounded time: 0 when
// it left (or never ran), -1 when it is still inside a handler.
int cloud_worker_stop(CloudWorker *worker);
// Only after cloud_worker_stop returned 0, or when the thread never ran.
void cloud_worker_destroy(CloudWorker *worker);

// The thread's body; its argument is the CloudWorker.
void *thread_worker(void *worker);
// Starts thread_worker detached with a 1 MiB stack: 0 or -1 (logged).
int cloud_worker_spawn(CloudWorker *worker);
