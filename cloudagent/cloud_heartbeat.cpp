/*
 * Works out whether the outstanding heartbeat timed out, was answered or is due again, from state
 * in the cycle and a file-wide count of misses. A due beat is only put in the message queue; the
 * queue calls back to mark it sent when sending it and answered when a timely answer arrives. Both
 * callbacks run with the queue's mutex held, so they must not call queue functions.
 */
#include "cloud_heartbeat.h"

#include "cloud_cycle.h"
#include "cloud_mq.h"
#include "cloud_session.h"
#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>

namespace {

int32_t timeout_count;

void clear_heartbeat(CloudCycle *cycle)
{
    cycle->heartbeatStatus = HEARTBEAT_IDLE;
    cycle->heartbeatSendTime = 0;
    cycle->heartbeatRecvTime = 0;
}

void queue_heartbeat(CloudCycle *cycle)
{
    // Without a connection nothing is sent: one waiting heartbeat is enough,
    // more would only crowd local requests out of the queue.
    if ((cycle->status & STATUS_DISCONNECTED) && cloud_mq_heartbeat_queued(cycle->mq))
        return;
    int32_t id = cloud_mq_get_id(cycle->mq);
    cJSON *root = cJSON_CreateObject();
    if (!root || !cJSON_AddNumberToObject(root, "id", id) || !cJSON_AddStringToObject(root, "method", "heartBeat")) {
        LOG_ERROR("cjson create error");
        cJSON_Delete(root);
        return;
    }
    // Must stay unformatted: cloud_mq_is_heartbeat searches for the method member written without
    // spaces.
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text) {
        LOG_ERROR("transform from json to string error");
        return;
    }
    // A refused text still belongs to this function, so it is freed here.
    if (cloud_mq_insert_request(cycle->mq, text, id, -1, cycle->requestTimeout) != 0)
        mmmFree(text);
}

} // namespace

int32_t cloud_heartbeat_timeouts()
{
    return timeout_count;
}

void cloud_heartbeat_insert_into_mq(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return;
    }
    if (cycle->connType == CONN_ON_DEMAND)
        return;
    int64_t now = cloud_now_ms();
    if (cycle->heartbeatStatus == HEARTBEAT_SENT && now - cycle->heartbeatSendTime > cycle->requestTimeout) {
        // The count goes 0, 1, 2 over the first two misses, so finding 2 here means the third miss
        // in a row.
        if (timeout_count > 1) {
            LOG_DEBUG("send heartBeat timeout 3 times ....");
            clear_heartbeat(cycle);
            cycle->reconnectTimeWait = 0;
            cycle->reconnectNotify = 1;
            timeout_count = 0;
            cloud_session_disconnect(cycle);
            return;
        }
        timeout_count++;
        LOG_DEBUG("send heartBeat timeout %d times", timeout_count);
        clear_heartbeat(cycle);
        queue_heartbeat(cycle); // an unanswered beat is repeated at once
        return;
    }
    // One answer wipes out the earlier misses, so only consecutive ones add up.
    if (cycle->heartbeatStatus == HEARTBEAT_ANSWERED)
        timeout_count = 0;
    int64_t interval = cycle->heartbeatInterval;
    // The second test gives a new connection a full interval of quiet, even when clear_heartbeat
    // has reset the send time to 0.
    if (now - cycle->heartbeatSendTime < interval || now - cycle->lastConnectedTime < interval)
        return;
    queue_heartbeat(cycle);
}

void cloud_heartbeat_mark_sent(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return;
    }
    cycle->heartbeatStatus = HEARTBEAT_SENT;
    cycle->heartbeatSendTime = cloud_now_ms();
    cycle->heartbeatRecvTime = 0;
}

void cloud_heartbeat_mark_answered(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return;
    }
    cycle->heartbeatStatus = HEARTBEAT_ANSWERED;
    cycle->heartbeatRecvTime = cloud_now_ms();
}
