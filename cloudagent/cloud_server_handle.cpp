#include "cloud_server_handle.h"

#include "cloud_cycle.h"
#include "cloud_handshake.h"
#include "cloud_mq.h"
#include "cloud_session.h"
#include "cloud_socket.h"
#include "util/cloud_json.h"
#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <cstring>

namespace {

// The parsed text, or nothing (logged) without arguments or for no JSON.
cJSON *parse_message(const CloudCycle *cycle, const char *text)
{
    // The parse itself does not need cycle, but the callers use it without a check of their own
    // once a tree has come back.
    if (!cycle || !text) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root)
        LOG_ERROR("parse message error");
    return root;
}

// The request's id; 0 with *id set, or -1 (logged).
int read_id(const CloudCycle *cycle, const char *text, int32_t *id)
{
    cJSON *root = parse_message(cycle, text);
    if (!root)
        return -1;
    int ok = cloud_json_int(root, "id", id);
    cJSON_Delete(root);
    if (!ok) {
        LOG_ERROR("parse id error");
        return -1;
    }
    return 0;
}

// The interval of a heartBeatInterval or connectInterval event in ms, or -1
// (logged) when it is missing or not usable.
int64_t event_interval(const cJSON *params)
{
    const cJSON *attribute = cloud_json_object(params, "attribute");
    if (!attribute) {
        LOG_ERROR("parse attribute error");
        return -1;
    }
    int32_t interval = 0;
    if (!cloud_json_int(attribute, "interval", &interval)) {
        LOG_ERROR("parse intervel error");
        return -1;
    }
    if (interval == 0) {
        LOG_WARN("interval is 0");
        return -1;
    }
    // A negative period would make every turn due.
    if (interval < 0) {
        LOG_WARN("interval %d is negative", interval);
        return -1;
    }
    // Widened before the multiplication: 3000000 s become 3000000000 ms, which no longer fits 32
    // bits.
    return static_cast<int64_t>(interval) * 1000;
}

// Without an attribute object nothing changes and the connection stays open. Otherwise the flag,
// the server and the wait are stored first and the connection is closed last, so the session
// policy finds them in place when it reconnects.
void notify_stop(CloudCycle *cycle, const cJSON *params)
{
    LOG_WARN("recv \"stopConnect\" notifyEvent");
    const cJSON *attribute = cloud_json_object(params, "attribute");
    if (!attribute) {
        LOG_ERROR("parse attribute error");
        return;
    }
    cycle->reconnectNotify = 1;
    int32_t reason = 0;
    // Only a reason that cloud_handshake_stop_to_sef accepts sends the next attempt to the SEF;
    // with another, or none, flagOfSvr stays.
    if (cloud_json_int(attribute, "reason", &reason) && cloud_handshake_stop_to_sef(reason))
        cycle->flagOfSvr = SVR_SEF;
    int32_t reconnect_time = 0;
    bool has_time = cloud_json_int(attribute, "reconnectTime", &reconnect_time);
    cycle->reconnectTimeWait = cloud_handshake_stop_wait(has_time, reconnect_time);
    cloud_session_disconnect(cycle);
}

} // namespace

int cloud_server_handle_dispatch(CloudCycle *cycle, const char *text)
{
    cJSON *root = parse_message(cycle, text);
    if (!root)
        return -1;
    int32_t id = 0;
    bool has_id = cloud_json_int(root, "id", &id);
    // Presence alone decides here; the value of "method" matters only to the notify step.
    bool is_request = cJSON_GetObjectItem(root, "method") != nullptr;
    cJSON_Delete(root);
    if (!has_id) {
        LOG_ERROR("get id error");
        return -1;
    }
    if (!is_request) {
        LOG_DEBUG("cloud response recv");
        return cloud_server_handle_response(cycle, text);
    }
    LOG_DEBUG("cloud request recv");
    // Answered first, acted on after: a stopConnect answer still reaches the
    // cloud before the connection closes.
    int r = cloud_server_handle_request(cycle, text);
    // Runs even when no answer could be given, so a failed reply does not keep a stopConnect from
    // taking effect.
    int n = cloud_server_handle_notify(cycle, text);
    return r == 0 && n == 0 ? 0 : -1;
}

int cloud_server_handle_response(CloudCycle *cycle, const char *text)
{
    int32_t id = 0;
    if (read_id(cycle, text, &id) != 0)
        return -1;
    // text stays with the caller, so the queue gets a copy of its own.
    char *copy = cloud_strdup(text);
    if (!copy) {
        LOG_ERROR("string dup error");
        return -1;
    }
    if (cloud_mq_set_response(cycle->mq, id, copy) != 0) { // takes copy in every case
        LOG_ERROR("set response error");
        return -1;
    }
    return 0;
}

int cloud_server_handle_request(CloudCycle *cycle, const char *text)
{
    int32_t id = 0;
    if (read_id(cycle, text, &id) != 0)
        return -1;
    char *answer = cycle->respond_cloud ? cycle->respond_cloud(text) : nullptr;
    if (!answer) {
        LOG_ERROR("get response error");
        return -1;
    }
    LOG_DEBUG("get register client response is:%s", answer);
    int result = -1;
    cJSON *root = cJSON_Parse(answer);
    char *reply = nullptr;
    if (!cJSON_IsObject(root)) {
        LOG_ERROR("parse get response error");
    } else {
        // The cloud takes the first "id" it finds, in any letter case: every
        // one the script put in goes, so that only the request's own is left.
        while (cJSON_GetObjectItem(root, "id"))
            cJSON_DeleteItemFromObject(root, "id");
        if (!cJSON_AddNumberToObject(root, "id", id) || !(reply = cJSON_PrintUnformatted(root))) {
            LOG_ERROR("trasfer from json to string error");
        } else {
            LOG_DEBUG("response to cloud:%s", reply);
            if (cloud_socket_send(cycle->cloudSocket, reply) != 0)
                LOG_DEBUG("socket send error, response:%s", reply);
            else
                result = 0;
        }
    }
    mmmFree(reply);
    cJSON_Delete(root);
    if (cycle->free_fn)
        cycle->free_fn(answer);
    return result;
}

int cloud_server_handle_notify(CloudCycle *cycle, const char *text)
{
    cJSON *root = parse_message(cycle, text);
    if (!root)
        return -1;
    int result = 0;
    const char *method = cloud_json_text(root, "method");
    do {
        // Other requests are no failure: the result stays 0, as it does for an unknown event.
        if (!method || strcmp(method, "notifyEvent") != 0)
            break;
        const cJSON *params = cloud_json_object(root, "params");
        if (!params) {
            LOG_ERROR("parse params error");
            result = -1;
            break;
        }
        const char *event = cloud_json_text(params, "event");
        if (!event) {
            LOG_ERROR("parse event error");
            result = -1;
            break;
        }
        if (strcmp(event, "illegalDevice") == 0) {
            LOG_WARN("recv \"illegalDevice\" notifyEvent");
            // Makes the long policy hold back its attempts until a reconnect is asked for.
            cycle->illegalDeviceNotify = 1;
            cloud_session_disconnect(cycle);
        } else if (strcmp(event, "stopConnect") == 0) {
            notify_stop(cycle, params);
        } else if (strcmp(event, "heartBeatInterval") == 0) {
            LOG_WARN("recv \"heartbeatInterval\" notifyEvent");
            // An unusable interval is only logged: the old one stays in force and the result is 0.
            // A usable 30 is stored as 30000.
            int64_t interval = event_interval(params);
            if (interval < 0)
                break;
            if (cycle->connType == CONN_LONG)
                cycle->heartbeatInterval = interval;
            else
                LOG_WARN("device is not long connect, modify heartBeatInterval is not allowed");
        } else if (strcmp(event, "connectInterval") == 0) {
            LOG_WARN("recv \"connectInterval\" notifyEvent");
            int64_t interval = event_interval(params);
            if (interval >= 0)
                cycle->shortConnInterval = interval;
        } else {
            LOG_WARN("no such notifyEvent: %s", event);
        }
    } while (false);
    cJSON_Delete(root);
    return result;
}
