#include "cloud_worker.h"

#include "cloud.h"
#include "cloud_client_handle.h"
#include "cloud_config.h"
#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Stopping does not wait for this interval to run out, because the eventfd wakes poll at once.
constexpr int WORKER_POLL_MS = 300;
// Fixed entries of the poll set before the clients.
constexpr int POLL_LISTEN = 0;
constexpr int POLL_STOP = 1;
constexpr int POLL_CLIENTS = 2;

// The configured group's id; false when the name is unknown (logged).
bool resolve_group(const char *name, gid_t *gid)
{
    struct group entry;
    struct group *found = nullptr;
    char buffer[4096];
    int r = getgrnam_r(name, &entry, buffer, sizeof(buffer), &found);
    // getgrnam_r returns 0 with found left null when there is no such group, so both have to be
    // tested.
    if (r != 0 || !found) {
        LOG_ERROR("ipc group %s not found", name);
        return false;
    }
    *gid = found->gr_gid;
    return true;
}

void release(CloudWorker *worker)
{
    mmmFree(worker->slots);
    cloud_pool_free_aligned(worker->clients);
    mmmFree(worker->path);
    mmmFree(worker->pollSet);
    mmmFree(worker->pollSlot);
    if (worker->stopFd >= 0)
        close(worker->stopFd);
    pthread_mutex_destroy(&worker->lock);
    cloud_pool_delete(worker);
}

// The clients in the poll set behind the fixed entries, each waited on for
// what it owes: a reply still going out is written before its next frame is
// read. Their count; *next_deadline is the nearest moment a client runs out
// of time (or stays as it was).
int fill_poll_set(CloudWorker *worker, int64_t *next_deadline)
{
    worker->pollSet[POLL_LISTEN] = {worker->listenFd, POLLIN, 0};
    worker->pollSet[POLL_STOP] = {worker->stopFd, POLLIN, 0};
    int n = 0;
    for (int32_t i = 0; i < worker->slotCount; ++i) {
        if (worker->slots[i] < 0)
            continue;
        const CloudClient &client = worker->clients[i];
        bool writing = cloud_ipc_output_pending(&client.out);
        int64_t deadline = writing ? client.out.deadline : client.in.deadline;
        if (deadline != 0 && deadline < *next_deadline)
            *next_deadline = deadline;
        worker->pollSet[POLL_CLIENTS + n] = {worker->slots[i], static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        worker->pollSlot[n++] = i;
    }
    return n;
}

// Writes what a client takes of its reply; closes a client that is gone.
void flush_client(CloudWorker *worker, int32_t slot)
{
    if (cloud_ipc_flush(worker->slots[slot], &worker->clients[slot].out) < 0) {
        cloud_client_handle_close(worker, slot);
        return;
    }
    if (!cloud_ipc_output_pending(&worker->clients[slot].out))
        worker->clients[slot].lastActive = cloud_ipc_clock_ms();
}

// Closes the clients whose frame or reply ran out of time.
void close_late_clients(CloudWorker *worker, int64_t now)
{
    for (int32_t i = 0; i < worker->slotCount; ++i) {
        if (worker->slots[i] < 0)
            continue;
        CloudClient &client = worker->clients[i];
        if (cloud_ipc_output_pending(&client.out)) {
            if (now < client.out.deadline)
                continue;
            LOG_ERROR("client %d did not take its reply within %d ms", worker->slots[i], CLOUD_IPC_IO_TIMEOUT_MS);
        } else if (client.in.deadline != 0 && now >= client.in.deadline) {
            int r = cloud_ipc_read_timeout(&client.in);
            LOG_DEBUG("cloud ipc recv error, result:%d", r);
        } else {
            continue;
        }
        cloud_client_handle_close(worker, i);
    }
}

void serve(CloudWorker *worker)
{
    for (;;) {
        int64_t now = cloud_ipc_clock_ms();
        int64_t next_deadline = now + WORKER_POLL_MS;
        int clients = fill_poll_set(worker, &next_deadline);
        int wait = static_cast<int>(next_deadline > now ? next_deadline - now : 0);
        int r = poll(worker->pollSet, static_cast<nfds_t>(POLL_CLIENTS + clients), wait);
        if (r < 0) {
            if (errno != EINTR)
                LOG_ERROR("select error, result:%d", r);
            continue;
        }
        if (r > 0 && worker->pollSet[POLL_STOP].revents)
            return;
        for (int k = 0; r > 0 && k < clients; ++k) {
            const struct pollfd &entry = worker->pollSet[POLL_CLIENTS + k];
            int32_t slot = worker->pollSlot[k];
            if (!entry.revents || worker->slots[slot] != entry.fd)
                continue;
            if (entry.events & POLLOUT) {
                flush_client(worker, slot);
                continue;
            }
            LOG_DEBUG("client %d message receive", entry.fd);
            cloud_client_handle_message(worker, slot);
        }
        close_late_clients(worker, cloud_ipc_clock_ms());
        // Newcomers are taken in after the ready clients were served, in the
        // same turn: a flood of connections cannot starve the clients, and a
        // slot given back in this turn is free for the newcomer.
        if (r > 0 && (worker->pollSet[POLL_LISTEN].revents & POLLIN)) {
            LOG_DEBUG("new client receive");
            cloud_client_handle_new(worker);
        }
    }
}

} // namespace

CloudWorker *cloud_worker_init(const CloudConfig *config, CloudCycle *cycle, const char *path)
{
    if (!config || !cycle || !path) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    if (config->max_client_number < 0 || config->max_client_number > CLOUD_WORKER_MAX_CLIENT_NUMBER) {
        LOG_ERROR("max client number %d out of range 0..%d", config->max_client_number,
                  CLOUD_WORKER_MAX_CLIENT_NUMBER);
        return nullptr;
    }
    CloudIpcAccess access = {false, 0};
    if (config->ipc_group) {
        if (!resolve_group(config->ipc_group, &access.group))
            return nullptr;
        access.hasGroup = true;
    }
    auto *worker = cloud_pool_new<CloudWorker>();
    if (!worker) {
        LOG_ERROR("malloc worker error");
        return nullptr;
    }
    pthread_mutex_init(&worker->lock, nullptr);
    worker->listenFd = -1;
    worker->stopFd = -1;
    worker->cycle = cycle;
    worker->access = access;
    worker->slotCount = 2 * config->max_client_number;
    size_t slots = static_cast<size_t>(worker->slotCount > 0 ? worker->slotCount : 1);
    worker->slots = static_cast<int32_t *>(mmmAlloc(slots * sizeof(int32_t)));
    if (!worker->slots) {
        LOG_ERROR("malloc client fd error");
        release(worker);
        return nullptr;
    }
    for (int32_t i = 0; i < worker->slotCount; ++i)
        worker->slots[i] = -1;
    // 64-bit fields: aligned as a 32-bit ARM target needs them.
    worker->clients = static_cast<CloudClient *>(cloud_pool_alloc_aligned(slots * sizeof(CloudClient),
                                                                            alignof(CloudClient)));
    if (!worker->clients) {
        LOG_ERROR("malloc client fd error");
        release(worker);
        return nullptr;
    }
    for (size_t i = 0; i < slots; ++i)
        worker->clients[i] = CloudClient{};
    worker->path = cloud_strdup(path);
    if (!worker->path) {
        LOG_ERROR("malloc file path error");
        release(worker);
        return nullptr;
    }
    worker->pollSet = static_cast<struct pollfd *>(mmmAlloc((POLL_CLIENTS + slots) * sizeof(struct pollfd)));
    worker->pollSlot = static_cast<int32_t *>(mmmAlloc(slots * sizeof(int32_t)));
    if (!worker->pollSet || !worker->pollSlot) {
        LOG_ERROR("malloc poll set error");
        release(worker);
        return nullptr;
    }
    worker->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (worker->stopFd < 0) {
        LOG_ERROR("eventfd error, errno:%d:%s", errno, strerror(errno));
        release(worker);
        return nullptr;
    }
    return worker;
}

int cloud_worker_start(CloudWorker *worker)
{
    if (!worker) {
        LOG_ERROR("parameter error");
        return -1;
    }
    int fd = cloud_ipc_server_init(worker->path, &worker->access);
    if (fd < 0) {
        LOG_ERROR("ipc server init error");
        return -1;
    }
    worker->listenFd = fd;
    worker->bound = true;
    return 0;
}

void *thread_worker(void *arg)
{
    auto *worker = static_cast<CloudWorker *>(arg);
    if (cloud_worker_start(worker) != 0) {
        LOG_ERROR("cloud worker start error");
        worker->state = CLOUD_WORKER_STOPPED;
        return nullptr;
    }
    LOG_DEBUG("begin worker loop");
    serve(worker);
    for (int32_t i = 0; i < worker->slotCount; ++i)
        if (worker->slots[i] >= 0)
            cloud_client_handle_close(worker, i);
    // Must stay the last access to the worker: whoever waits in cloud_worker_stop may free it as
    // soon as this value is seen.
    worker->state = CLOUD_WORKER_STOPPED;
    return nullptr;
}

int cloud_worker_spawn(CloudWorker *worker)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        LOG_DEBUG("init thread attr error");
        return -1;
    }
    if (pthread_attr_setstacksize(&attr, CLOUD_WORKER_STACK_SIZE) != 0) {
        LOG_DEBUG("set stack size error");
        pthread_attr_destroy(&attr);
        return -1;
    }
    LOG_DEBUG("set stack size success");
    // Never joined: the thread serves clients for the life of the process.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Set before the thread exists. A thread that fails to listen may store the stopped state
    // before pthread_create returns, and setting this afterwards would overwrite it and leave
    // cloud_worker_stop waiting in vain.
    worker->state = CLOUD_WORKER_RUNNING;
    pthread_t thread;
    int r = pthread_create(&thread, &attr, thread_worker, worker);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        worker->state = CLOUD_WORKER_IDLE;
        LOG_ERROR("create worker thread error:%d", r);
        return -1;
    }
    LOG_DEBUG("thread worker create success");
    return 0;
}

int cloud_worker_stop(CloudWorker *worker)
{
    if (!worker || worker->state.load() == CLOUD_WORKER_IDLE)
        return 0;
    uint64_t one = 1;
    ssize_t n = write(worker->stopFd, &one, sizeof(one));
    (void)n;
    // A detached thread cannot be joined, so its state is looked at every 10 ms until the limit.
    for (int waited = 0; waited < CLOUD_WORKER_STOP_WAIT_MS; waited += 10) {
        if (worker->state.load() == CLOUD_WORKER_STOPPED)
            return 0;
        usleep(10000);
    }
    LOG_ERROR("cloud worker still busy, left in place");
    return -1;
}

void cloud_worker_destroy(CloudWorker *worker)
{
    if (!worker)
        return;
    LOG_DEBUG("begin cloud worker destroy");
    // Closed here because release does not touch it; it is still -1 when the thread never got to
    // listen.
    if (worker->listenFd >= 0)
        close(worker->listenFd);
    release(worker);
    LOG_DEBUG("end cloud worker destroy");
}
