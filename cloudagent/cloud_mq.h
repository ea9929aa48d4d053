// The request table between local clients, the heartbeat and the cloud:
// fixed slots, each with its own lifetime, matched to answers by message id.
#pragma once

#include <cstdint>
#include <pthread.h>

struct CloudSocket;

inline constexpr int32_t MSG_NODE_FREE = 0;
inline constexpr int32_t MSG_NODE_QUEUED = 1;
inline constexpr int32_t MSG_NODE_SENT = 2;
inline constexpr int32_t MSG_NODE_ANSWERED = 4;
inline constexpr int32_t MSG_NODE_TAKEN = 8;
// Written whole to a link that then went down before its answer came: the
// cloud may or may not have acted on it, so it is not sent again (a second
// copy could repeat the action); its client is told instead. A request the
// link never took whole stays queued and goes out on the next link.
inline constexpr int32_t MSG_NODE_LOST = 16;

// cloud_mq_get_response: the request was lost with its link (MSG_NODE_LOST).
inline constexpr int CLOUD_MQ_LOST = -2;
// cloud_mq_send_request: a frame could not be written; the link is unusable.
inline constexpr int CLOUD_MQ_LINK_BROKEN = -2;

inline constexpr int32_t CLOUD_MQ_ID_MODULUS = 65535; // ids run 1..65534

struct MsgNode {
    int32_t id; // 0: slot never used
    int32_t clientFd; // -1 for heartbeats
    int32_t status;
    int64_t timeout;
    int64_t reqTime;
    char *reqStr;
    char *resStr;
};

struct MsgQueue {
    pthread_mutex_t lock;
    int32_t nodeTotal;
    int32_t nodeReady; // insertions since creation, only tested for zero
    int32_t idNext;
    int32_t nodeNext;
    MsgNode *node;
};

MsgQueue *cloud_mq_init(int32_t n);
void cloud_mq_destroy(MsgQueue *mq);
void cloud_mq_dump(MsgQueue *mq);
int32_t cloud_mq_get_id(MsgQueue *mq);
// On 0 the queue owns reqStr.
int cloud_mq_insert_request(MsgQueue *mq, char *reqStr, int32_t id, int32_t clientFd, int64_t timeout_ms);
// Entries sent, -1 without a queue, or CLOUD_MQ_LINK_BROKEN when a frame
// could not be written (the pass stops there; the entry stays queued).
int cloud_mq_send_request(CloudSocket *socket, MsgQueue *mq);
// The queue owns resStr in every case.
int cloud_mq_set_response(MsgQueue *mq, int32_t id, char *resStr);
// On 0 *out is a pool copy of the answer that the caller owns;
// CLOUD_MQ_LOST when the request went down with its link.
int cloud_mq_get_response(MsgQueue *mq, int32_t id, char **out);
int cloud_mq_count_nonhb_msgnode(MsgQueue *mq);
// The link went down: every request written to it and not answered becomes
// MSG_NODE_LOST. The number of them.
int cloud_mq_link_lost(MsgQueue *mq);

bool cloud_mq_is_heartbeat(const char *reqStr);
// Whether a heartbeat waits in the queue, not yet sent and not expired.
bool cloud_mq_heartbeat_queued(MsgQueue *mq);
