#include "cloud_mq.h"

#include "cloud_cycle.h"
#include "cloud_heartbeat.h"
#include "cloud_socket.h"
#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Holds the queue's mutex for a scope, so that every early return unlocks it. Functions using it
// must not call one another, as the mutex is created with default attributes and is not meant to
// be locked twice by a thread.
class QueueLock {
public:
    explicit QueueLock(MsgQueue *mq) : mq_(mq) { pthread_mutex_lock(&mq_->lock); }
    ~QueueLock() { pthread_mutex_unlock(&mq_->lock); }
    // A copy would unlock the same mutex a second time.
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

private:
    MsgQueue *mq_;
};

// The limit itself still counts as alive: inserted at 1000 with a timeout of 5000, a node is valid
// at 6000 and expired at 6001.
bool expired(const MsgNode &node, int64_t now)
{
    return now - node.reqTime > node.timeout;
}

// The caller must hold the lock, also for as long as it uses the returned slot.
MsgNode *find_node(MsgQueue *mq, int32_t id)
{
    for (int32_t i = 0; i < mq->nodeTotal; ++i)
        if (mq->node[i].id == id)
            return &mq->node[i];
    return nullptr;
}

// Expiry frees a slot even if its request was never sent or its answer never fetched.
bool reusable(const MsgNode &node, int64_t now)
{
    return node.id == 0 || node.status == MSG_NODE_TAKEN || expired(node, now);
}

} // namespace

// Matches the compact form only; a space after the colon would make a heartbeat count as an
// ordinary request.
bool cloud_mq_is_heartbeat(const char *reqStr)
{
    return reqStr && strstr(reqStr, "\"method\":\"heartBeat\"") != nullptr;
}

// Only the mutex, the slot count and the slot pointer are set here, so the block must arrive
// zeroed: id 0 marks unused slots, and the strings are later freed if not null.
MsgQueue *cloud_mq_init(int32_t n)
{
    if (n <= 0) {
        LOG_ERROR("init num not allowed, num:%d", n);
        return nullptr;
    }
    // The slots follow the head in the same block, at their own alignment.
    constexpr size_t head = (sizeof(MsgQueue) + alignof(MsgNode) - 1) / alignof(MsgNode) * alignof(MsgNode);
    constexpr size_t align = alignof(MsgQueue) > alignof(MsgNode) ? alignof(MsgQueue) : alignof(MsgNode);
    // The head is rounded up to the slots' alignment: 44 bytes with an alignment of 8 would become
    // 48.
    size_t size = head + static_cast<size_t>(n) * sizeof(MsgNode);
    auto *mq = static_cast<MsgQueue *>(cloud_pool_alloc_aligned(size, align));
    if (!mq) {
        LOG_ERROR("msg queue malloc error");
        return nullptr;
    }
    pthread_mutex_init(&mq->lock, nullptr);
    mq->nodeTotal = n;
    mq->node = reinterpret_cast<MsgNode *>(reinterpret_cast<uint8_t *>(mq) + head);
    return mq;
}

void cloud_mq_destroy(MsgQueue *mq)
{
    if (!mq) {
        LOG_ERROR("parameter error");
        return;
    }
    LOG_DEBUG("begin cloud mq destroy");
    int requests = 0;
    int responses = 0;
    {
        // The inner scope ends the lock before the mutex is destroyed, since destroying a locked
        // mutex is undefined.
        QueueLock guard(mq);
        for (int32_t i = 0; i < mq->nodeTotal; ++i) {
            MsgNode &node = mq->node[i];
            if (node.reqStr) {
                mmmFree(node.reqStr);
                node.reqStr = nullptr;
                requests++;
            }
            if (node.resStr) {
                mmmFree(node.resStr);
                node.resStr = nullptr;
                responses++;
            }
        }
    }
    LOG_DEBUG("free %d request string, %d response string", requests, responses);
    pthread_mutex_destroy(&mq->lock);
    cloud_pool_free_aligned(mq);
    LOG_DEBUG("end cloud mq destroy");
}

void cloud_mq_dump(MsgQueue *mq)
{
    if (!mq) {
        LOG_ERROR("parameter error");
        return;
    }
    const char *stars = "********************************************************************";
    const char *dashes = "--------------------------------------------------------------------";
    QueueLock guard(mq);
    // Holding stdout across the calls keeps other threads' output from splitting the table.
    flockfile(stdout);
    printf("%s\n**********************cloud msg queue dump**************************\n%s\n", stars, dashes);
    printf("     nodeTotal    nodeReady    idNext    nodeNext    node[0]        \n");
    printf("       %-4d          %-4d       %-4d       %-4d      %-10p          \n", mq->nodeTotal, mq->nodeReady,
           mq->idNext, mq->nodeNext, static_cast<void *>(mq->node));
    printf("%s\n   id  clientFd   status   timeout   reqTime   reqStr   resStr   \n%s\n", dashes, dashes);
    for (int32_t i = 0; i < mq->nodeTotal; ++i) {
        const MsgNode &n = mq->node[i];
        printf("   %-6d%-8d%-6d%-14lld%-14lld%-12p%-12p\n", n.id, n.clientFd, n.status,
               static_cast<long long>(n.timeout), static_cast<long long>(n.reqTime), static_cast<void *>(n.reqStr),
               static_cast<void *>(n.resStr));
    }
    printf("%s\n", stars);
    fflush(stdout);
    funlockfile(stdout);
}

int32_t cloud_mq_get_id(MsgQueue *mq)
{
    if (!mq) {
        LOG_ERROR("parameter error");
        return -1;
    }
    QueueLock guard(mq);
    // After 65534 the remainder is 0, which is raised to 1 because 0 stands for an unused slot.
    mq->idNext = (mq->idNext + 1) % CLOUD_MQ_ID_MODULUS;
    if (mq->idNext < 1)
        mq->idNext = 1;
    return mq->idNext;
}

// Searches from the slot after the last one looked at, going once round the table at most. On -1
// the caller still owns reqStr.
int cloud_mq_insert_request(MsgQueue *mq, char *reqStr, int32_t id, int32_t clientFd, int64_t timeout_ms)
{
    if (!mq || !reqStr) {
        LOG_ERROR("parameter error");
        return -1;
    }
    QueueLock guard(mq);
    int64_t now = cloud_now_ms();
    for (int32_t look = 0; look < mq->nodeTotal; ++look) {
        MsgNode &node = mq->node[mq->nodeNext];
        mq->nodeNext = (mq->nodeNext + 1) % mq->nodeTotal;
        if (!reusable(node, now))
            continue;
        // An expired or taken slot may still hold its old texts.
        mmmFree(node.reqStr);
        mmmFree(node.resStr);
        // The lifetime starts at insertion, so time spent waiting to be sent counts against the
        // timeout.
        node = MsgNode{id, clientFd, MSG_NODE_QUEUED, timeout_ms, now, reqStr, nullptr};
        if (mq->nodeReady < INT32_MAX) // only ever tested for zero
            mq->nodeReady++;
        return 0;
    }
    LOG_WARN("msg queue full");
    return -1;
}

int cloud_mq_send_request(CloudSocket *socket, MsgQueue *mq)
{
    if (!mq) {
        LOG_ERROR("parameter error");
        return -1;
    }
    int sent = 0;
    QueueLock guard(mq);
    if (mq->nodeReady == 0)
        return 0;
    int64_t now = cloud_now_ms();
    for (int32_t i = 0; i < mq->nodeTotal; ++i) {
        MsgNode &node = mq->node[i];
        if (node.status != MSG_NODE_QUEUED || expired(node, now))
            continue;
        // Never queued by the agent itself; it could not be framed and expires.
        if (strlen(node.reqStr) > CLOUD_FRAME_MAX_PAYLOAD)
            continue;
        if (cloud_mq_is_heartbeat(node.reqStr))
            cloud_heartbeat_mark_sent(cloud_cycle_current());
        int r = cloud_socket_send(socket, node.reqStr);
        if (r != 0) {
            // A frame that did not go out whole leaves the stream out of
            // step (or the peer gone): nothing more is written to this link.
            // The entry stays queued; the cloud never had it whole.
            LOG_ERROR("send request error, result:%d, reqStr:%s", r, node.reqStr);
            return CLOUD_MQ_LINK_BROKEN;
        }
        node.status = MSG_NODE_SENT;
        LOG_DEBUG("send to cloud:%s", node.reqStr);
        sent++;
    }
    return sent;
}

int cloud_mq_link_lost(MsgQueue *mq)
{
    if (!mq) {
        LOG_ERROR("parameter error");
        return -1;
    }
    QueueLock guard(mq);
    int64_t now = cloud_now_ms();
    int lost = 0;
    for (int32_t i = 0; i < mq->nodeTotal; ++i) {
        MsgNode &node = mq->node[i];
        // A heartbeat in flight just expires; the watchdog counts it.
        if (node.status != MSG_NODE_SENT || expired(node, now) || cloud_mq_is_heartbeat(node.reqStr))
            continue;
        node.status = MSG_NODE_LOST;
        lost++;
    }
    if (lost > 0)
        LOG_WARN("link lost with %d request(s) sent and not answered; their clients are told", lost);
    return lost;
}

int cloud_mq_set_response(MsgQueue *mq, int32_t id, char *resStr)
{
    if (!mq || !resStr) {
        LOG_ERROR("parameter error");
        mmmFree(resStr);
        return -1;
    }
    QueueLock guard(mq);
    MsgNode *node = find_node(mq, id);
    if (!node) {
        LOG_WARN("coresponding request not found");
        mmmFree(resStr);
        return -1;
    }
    if (expired(*node, cloud_now_ms())) {
        LOG_DEBUG("response timeout, will discard");
        mmmFree(resStr);
        return -1;
    }
    // Its client has been told it was lost; that word stands.
    if (node->status == MSG_NODE_LOST) {
        LOG_DEBUG("response of a request lost with its link, will discard");
        mmmFree(resStr);
        return -1;
    }
    if (cloud_mq_is_heartbeat(node->reqStr))
        cloud_heartbeat_mark_answered(cloud_cycle_current());
    // A repeated answer replaces the earlier one instead of leaking it.
    mmmFree(node->resStr);
    node->resStr = resStr;
    node->status = MSG_NODE_ANSWERED;
    return 0;
}

int cloud_mq_get_response(MsgQueue *mq, int32_t id, char **out)
{
    if (!mq || !out) {
        LOG_ERROR("parameter error");
        return -1;
    }
    *out = nullptr;
    QueueLock guard(mq);
    MsgNode *node = find_node(mq, id);
    if (!node) {
        LOG_WARN("no such request");
        return -1;
    }
    if (node->status == MSG_NODE_LOST && !expired(*node, cloud_now_ms())) {
        LOG_WARN("request %d lost with its link", id);
        return CLOUD_MQ_LOST;
    }
    if (node->status != MSG_NODE_ANSWERED) {
        LOG_WARN("response not arrive, node status:%d", node->status);
        return -1;
    }
    if (expired(*node, cloud_now_ms())) {
        LOG_WARN("timeout");
        return -1;
    }
    char *copy = cloud_strdup(node->resStr);
    if (!copy) {
        LOG_ERROR("string duplicate error");
        return -1;
    }
    LOG_DEBUG("response found, id:%d, resStr:%s", id, node->resStr);
    node->status = MSG_NODE_TAKEN;
    mmmFree(node->resStr);
    node->resStr = nullptr;
    *out = copy;
    return 0;
}

int cloud_mq_count_nonhb_msgnode(MsgQueue *mq)
{
    if (!mq) {
        LOG_ERROR("parameter error");
        return -1;
    }
    QueueLock guard(mq);
    if (mq->nodeReady == 0)
        return 0;
    int64_t now = cloud_now_ms();
    int count = 0;
    for (int32_t i = 0; i < mq->nodeTotal; ++i) {
        const MsgNode &node = mq->node[i];
        // A lost request waits for nothing more from the cloud.
        if (node.id != 0 && !expired(node, now) && node.status != MSG_NODE_TAKEN && node.status != MSG_NODE_LOST &&
            !cloud_mq_is_heartbeat(node.reqStr))
            count++;
    }
    return count;
}

// The lock is released on return, so the result is a snapshot that another thread may already have
// changed.
bool cloud_mq_heartbeat_queued(MsgQueue *mq)
{
    if (!mq)
        return false;
    QueueLock guard(mq);
    int64_t now = cloud_now_ms();
    for (int32_t i = 0; i < mq->nodeTotal; ++i) {
        const MsgNode &node = mq->node[i];
        if (node.status == MSG_NODE_QUEUED && !expired(node, now) && cloud_mq_is_heartbeat(node.reqStr))
            return true;
    }
    return false;
}
