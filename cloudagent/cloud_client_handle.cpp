#include "cloud_client_handle.h"

#include "cloud.h"
#include "cloud_connect_type.h"
#include "cloud_cycle.h"
#include "cloud_mq.h"
#include "cloud_session.h"
#include "cloud_socket.h"
#include "cloud_worker.h"
#include "util/cloud_ipc.h"
#include "util/cloud_json_tree.h"
#include "util/cloud_log.h"
#include "util/cloud_random.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The shortest reconnection wait of the session policy.
int64_t timewait_min()
{
    return cloud_session_constants().timewaitMin;
}

// Holds the cycle lock for one scope, so the early returns and switch cases below cannot leave it
// locked.
class CycleLock {
public:
    explicit CycleLock(CloudCycle *cycle) : cycle_(cycle) { pthread_mutex_lock(&cycle_->lock); }
    ~CycleLock() { pthread_mutex_unlock(&cycle_->lock); }
    // A copy would unlock the same mutex a second time, so copying is ruled out.
    CycleLock(const CycleLock &) = delete;
    CycleLock &operator=(const CycleLock &) = delete;

private:
    CloudCycle *cycle_;
};

// A number member (case-insensitive lookup) that fits [lo, hi]; fractions
// are cut off.
bool json_integer(const cJSON *object, const char *name, int64_t lo, int64_t hi, int64_t *out)
{
    const cJSON *item = cJSON_GetObjectItem(object, name);
    // A missing member arrives as a null item, which cJSON_IsNumber rejects, so absent and wrongly
    // typed values fail alike.
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble))
        return false;
    double v = std::trunc(item->valuedouble);
    // Compared as doubles before the cast, because converting a double outside the range of
    // int64_t is undefined. The fraction is already gone: 0.9 counts as 0.
    if (v < static_cast<double>(lo) || v > static_cast<double>(hi))
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}

bool connected(const CloudCycle *cycle)
{
    return (cycle->status.load() & STATUS_CONNECTED) != 0;
}

// 0, or -2001 when the reply could not be sent or kept for the client.
int reply(const CloudReplyTo &to, uint16_t type, const char *text)
{
    return to.out ? cloud_ipc_queue(to.fd, to.out, type, text) : cloud_ipc_send(to.fd, type, text);
}

void send_errorcode(const CloudReplyTo &to, uint16_t type, int errorcode)
{
    char text[48];
    snprintf(text, sizeof(text), "{\"errorcode\":%d}", errorcode);
    if (reply(to, type, text) != 0)
        LOG_ERROR("ipc send error");
}

void send_status(const CloudReplyTo &to, uint16_t type, int status)
{
    char text[48];
    snprintf(text, sizeof(text), "{\"errorcode\":0,\"status\":%d}", status);
    if (reply(to, type, text) != 0)
        LOG_ERROR("ipc send error");
}

// Asks the session logic for a connection when a request wants one and none
// is up. The wait is stored before the flag, so the main thread never acts on
// the flag with a stale wait.
void request_connection(CloudCycle *cycle, bool account)
{
    if (!(cycle->status.load() & STATUS_DISCONNECTED))
        return;
    cycle->reconnectAsks++;
    bool longConn = cycle->connType.load() == CONN_LONG;
    if (account && longConn) {
        cycle->reconnectTimeWait = timewait_min();
        cycle->reconnectNotify = 1;
        return;
    }
    if (cycle->reconnectNotify.load() == 1)
        return;
    if (!longConn)
        cycle->noNdUpdtLstCnnctTm = 1;
    cycle->reconnectTimeWait = 0;
    cycle->reconnectNotify = 1;
}

// Steps 2 to 5 of a request: 0 when queued, -1 otherwise (logged); *id is the
// message id once one was given out.
int queue_request(CloudCycle *cycle, int fd, const char *text, bool account, int32_t *id)
{
    // Taken before the text is parsed, so a request that is refused later still reports the id it
    // used up. If no id is given out, the caller's 0 stays.
    int32_t got = cloud_mq_get_id(cycle->mq);
    if (got < 0) {
        LOG_ERROR("get msg id error");
        return -1;
    }
    *id = got;
    JsonTree body(cJSON_Parse(text));
    if (!cJSON_IsObject(body.root)) {
        LOG_ERROR("json parse error");
        return -1;
    }
    int64_t timeout = 0;
    // The upper bound is half of INT64_MAX because INT64_MAX itself rounds up to 2^63 as a double,
    // and a value of 2^63 would pass the check and then overflow in the cast. Half leaves headroom
    // for adding the timeout to a clock value too.
    if (!json_integer(body.root, "timeout", 0, INT64_MAX / 2, &timeout)) {
        LOG_ERROR("parse timeout error");
        return -1;
    }
    int64_t flag = 0;
    // The member is required, and a request without it is refused; of the accepted values only 1
    // asks for a connection.
    if (!json_integer(body.root, "flag", INT32_MIN, INT32_MAX, &flag)) {
        LOG_ERROR("parse flag error");
        return -1;
    }
    if (flag == 1)
        request_connection(cycle, account);

    const cJSON *request = cJSON_GetObjectItem(body.root, "request");
    if (!cJSON_IsString(request)) {
        LOG_ERROR("parse request error");
        return -1;
    }
    LOG_DEBUG("id got:%d", got);
    // The request is itself JSON text inside a string, so it needs a second parse before an id can
    // be put into it.
    JsonTree inner(cJSON_Parse(request->valuestring));
    if (!cJSON_IsObject(inner.root)) {
        LOG_ERROR("parse inner request error");
        return -1;
    }
    // The cloud matches its answer by the first "id" it finds: one the client
    // put in itself would steal the answer, so only the agent's id goes out.
    while (cJSON_GetObjectItem(inner.root, "id"))
        cJSON_DeleteItemFromObject(inner.root, "id");
    // The lookup and the removal above ignore case, so a client's "ID" or a repeated "id" is gone
    // as well by now.
    if (!cJSON_AddNumberToObject(inner.root, "id", got)) {
        LOG_ERROR("json create error");
        return -1;
    }
    // cJSON allocates through the pool hooks installed at start-up, which is why the text is
    // released with mmmFree and not free.
    char *out = cJSON_PrintUnformatted(inner.root);
    if (!out) {
        LOG_ERROR("transfer json to str error");
        return -1;
    }
    if (strlen(out) > CLOUD_FRAME_MAX_PAYLOAD) {
        // It could never be sent and would only hold a slot until it expired.
        LOG_ERROR("request too long for one cloud frame, length:%zu", strlen(out));
        mmmFree(out);
        return -1;
    }
    LOG_DEBUG("request will insert into mq:%s", out);
    // On success the queue keeps the text; on failure it still belongs to this function and is
    // freed here.
    if (cloud_mq_insert_request(cycle->mq, out, got, fd, timeout) != 0) {
        LOG_ERROR("msg queue insert error");
        mmmFree(out);
        return -1;
    }
    // Comes after the insertion, so the loop finds the request in the queue when it wakes.
    cloud_cycle_wake(cycle);
    return 0;
}

void handle_request(CloudCycle *cycle, const CloudReplyTo &to, const char *text, bool account)
{
    int result = -1;
    int32_t id = 0;
    if (!text)
        LOG_ERROR("parameter error");
    else
        result = queue_request(cycle, to.fd, text, account, &id);
    char answer[64];
    snprintf(answer, sizeof(answer), "{\"errorcode\":%d,\"id\":%d}", result, id);
    if (reply(to, IPC_REQUEST_RESULT, answer) != 0)
        LOG_ERROR("ipc send error");
}

// The answer as the member "response" of a compact object, or nothing.
char *response_reply(int32_t id, const char *answer)
{
    // The answer goes in as a string, so its quotes are escaped and the client parses it a second
    // time: {"a":1} for id 7 becomes {"id":7,"errorcode":0,"response":"{\"a\":1}"}. It is copied
    // into the tree, so the caller may free its own; the returned text is the caller's to release
    // with mmmFree.
    JsonTree reply(cJSON_CreateObject());
    if (!reply.root || !cJSON_AddNumberToObject(reply.root, "id", id) ||
        !cJSON_AddNumberToObject(reply.root, "errorcode", 0) || !cJSON_AddStringToObject(reply.root, "response", answer)) {
        LOG_ERROR("json create error");
        return nullptr;
    }
    char *text = cJSON_PrintUnformatted(reply.root);
    if (!text)
        LOG_ERROR("json transfer to string error");
    return text;
}

int notify_conntype_reload(CloudCycle *cycle)
{
    int32_t next = 0;
    // Loaded before the lock is taken. A failure code goes back to the client with the cycle
    // unchanged.
    int result = ct_load_conntype(&next);
    if (result != 0)
        return result;
    CycleLock guard(cycle);
    int32_t now = cycle->connType.load();
    if (next == now) {
        LOG_DEBUG("connect type not change in %d", now);
        return 0;
    }
    LOG_DEBUG("connect type change to %d", next);
    // The heartbeat interval carries the extra exactly while the type is not long, as set up at
    // start. Each step out of or into CONN_LONG must therefore change it once: long to short adds
    // 500000, short to on-demand leaves it, and back to long takes 500000 off again.
    if (now == CONN_LONG) {
        cycle->reconnectTimeWait = timewait_min();
        cycle->heartbeatInterval += CLOUD_SHORT_HEARTBEAT_EXTRA_MS;
        // A link that is already up counts as connected from the moment the type stops being long.
        if (connected(cycle))
            cycle->lastConnectedTime = cloud_now_ms();
    } else if (next == CONN_LONG) {
        cycle->heartbeatInterval -= CLOUD_SHORT_HEARTBEAT_EXTRA_MS;
        cycle->reconnectTimeWait = timewait_min();
    } else {
        // Both types are short-lived ones here, so the extra is already in the interval and must
        // not be added again.
        cycle->reconnectTimeWait = timewait_min();
    }
    cycle->connType = next;
    return 0;
}

// Raises the reconnection flag after its wait; the caller holds the cycle lock.
void reconnect_after(CloudCycle *cycle, int64_t wait)
{
    // The wait goes first for the same reason as in request_connection: a reader that sees the
    // flag must find the new wait.
    cycle->reconnectTimeWait = wait;
    cycle->reconnectNotify = 1;
}

// A reconnection asked for now: it also ends a wait already under way.
void reconnect_now(CloudCycle *cycle)
{
    reconnect_after(cycle, timewait_min());
    cycle->reconnectAsks++;
}

int notify_event(CloudCycle *cycle, int32_t event)
{
    switch (event) {
    case CLOUD_NOTIFY_RELOAD_CONNTYPE:
        return notify_conntype_reload(cycle);
    case CLOUD_NOTIFY_TO_LONG: {
        CycleLock guard(cycle);
        if (cycle->connType.load() == CONN_SHORT) {
            cycle->heartbeatInterval -= CLOUD_SHORT_HEARTBEAT_EXTRA_MS;
            cycle->connType = CONN_LONG;
            cycle->reconnectTimeWait = timewait_min();
        }
        return 0;
    }
    case CLOUD_NOTIFY_TO_SHORT: {
        CycleLock guard(cycle);
        if (cycle->connType.load() == CONN_LONG) {
            cycle->heartbeatInterval += CLOUD_SHORT_HEARTBEAT_EXTRA_MS;
            cycle->connType = CONN_SHORT;
            cycle->reconnectTimeWait = timewait_min();
            if (connected(cycle))
                cycle->lastConnectedTime = cloud_now_ms();
        }
        return 0;
    }
    case CLOUD_NOTIFY_DELAYED_RECONNECT: {
        CycleLock guard(cycle);
        if (cycle->connType.load() == CONN_LONG && cycle->reconnectNotify.load() != 1) {
            // A configuration with max <= min must not divide by zero.
            const SessionConstants &k = cloud_session_constants();
            int64_t span = k.randomTimeMax - k.randomTimeMin;
            reconnect_after(cycle, timewait_min() + (span > 0 ? cloud_random() % span : 0));
        }
        return 0;
    }
    case CLOUD_NOTIFY_DUMP:
        cloud_cycle_dump(cycle);
        cloud_mq_dump(cycle->mq);
        cloud_session_dump_constants();
        ct_dump();
        return 0;
    case CLOUD_NOTIFY_RECONNECT: {
        CycleLock guard(cycle);
        reconnect_now(cycle);
        return 0;
    }
    default: {
        CycleLock guard(cycle);
        if (cycle->connType.load() == CONN_LONG || connected(cycle)) {
            int requested = cycle->reconnectNotify.load() == 1;
            LOG_DEBUG("cloud notify reconnect and reconnectNotify check is %d", requested);
            if (!requested)
                reconnect_now(cycle);
        }
        return 0;
    }
    }
}

} // namespace

void cloud_client_handle_request(CloudCycle *cycle, const CloudReplyTo &to, const char *text)
{
    handle_request(cycle, to, text, true);
}

void cloud_client_handle_request_noaccount(CloudCycle *cycle, const CloudReplyTo &to, const char *text)
{
    handle_request(cycle, to, text, false);
}

void cloud_client_handle_get_response(CloudCycle *cycle, const CloudReplyTo &to, const char *text)
{
    if (!text) {
        LOG_DEBUG("message null");
        return;
    }
    JsonTree body(cJSON_Parse(text));
    if (!body.root) {
        LOG_ERROR("message parse error");
        return;
    }
    int64_t id = 0;
    if (!json_integer(body.root, "id", INT32_MIN, INT32_MAX, &id)) {
        LOG_ERROR("get id error");
        return;
    }
    char *answer = nullptr;
    char *text_out = nullptr;
    int found = cloud_mq_get_response(cycle->mq, static_cast<int32_t>(id), &answer);
    if (found == 0) {
        text_out = response_reply(static_cast<int32_t>(id), answer);
        mmmFree(answer);
    }
    if (text_out) {
        if (reply(to, IPC_GET_RESPONSE_RESULT, text_out) != 0)
            LOG_ERROR("ipc send error");
        mmmFree(text_out);
        return;
    }
    char failure[64];
    snprintf(failure, sizeof(failure), "{\"id\":%d, \"errorcode\":%d}", static_cast<int32_t>(id),
             found == CLOUD_MQ_LOST ? CLOUD_CLIENT_LINK_LOST : CLOUD_CLIENT_NO_RESPONSE);
    if (reply(to, IPC_GET_RESPONSE_RESULT, failure) != 0)
        LOG_ERROR("ipc send error");
}

void cloud_client_handle_notify_nimbo(CloudCycle *cycle, const CloudReplyTo &to, const char *text)
{
    int result = -1;
    if (!text) {
        LOG_ERROR("message NULL");
    } else {
        JsonTree body(cJSON_Parse(text));
        int64_t event = 0;
        if (!body.root)
            LOG_ERROR("parse message error");
        else if (!json_integer(body.root, "event", INT32_MIN, INT32_MAX, &event))
            LOG_ERROR("parse event error");
        else
            result = notify_event(cycle, static_cast<int32_t>(event));
    }
    send_errorcode(to, IPC_NOTIFY_RESULT, result);
}

void cloud_client_handle_response_cloud(CloudCycle *cycle, const char *text)
{
    if (!text) {
        LOG_ERROR("parameter error");
        return;
    }
    // The text belongs to cloud_client_handle_message, which frees it after the dispatch, so the
    // cycle needs a copy of its own.
    char *copy = cloud_strdup(text);
    if (!copy) {
        LOG_ERROR("string dup error");
        return;
    }
    // Only this thread replaces or prints the text, so the old copy can go.
    mmmFree(cycle->resToCloudStr.exchange(copy));
}

void cloud_client_handle_register(CloudCycle *cycle, const CloudReplyTo &to)
{
    LOG_ERROR("mode is not empty, flag of mode:%d", cycle->flagOfMode);
    send_errorcode(to, IPC_REGISTER_RESULT, CLOUD_CLIENT_REGISTER_REFUSED);
}

void cloud_client_handle_unregister(CloudCycle *cycle, const CloudReplyTo &to)
{
    LOG_ERROR("mode is not register, no need to unregister, mode:%d", cycle->flagOfMode);
    char text[48];
    snprintf(text, sizeof(text), "{\"errorcode\":%d}", -1);
    if (reply(to, IPC_REGISTER_RESULT, text) != 0)
        LOG_ERROR("ipc send response of unregister error");
}

void cloud_client_handle_dispatch(CloudCycle *cycle, int fd, uint16_t type, const char *text)
{
    cloud_client_handle_dispatch_to(cycle, CloudReplyTo{fd, nullptr}, type, text);
}

void cloud_client_handle_dispatch_to(CloudCycle *cycle, const CloudReplyTo &to, uint16_t type, const char *text)
{
    if (!cycle || to.fd < 0) {
        LOG_ERROR("parameter error");
        return;
    }
    switch (type) {
    case IPC_REQUEST:
        LOG_DEBUG("dispatch as client request");
        cloud_client_handle_request(cycle, to, text);
        break;
    case IPC_REQUEST_NOACCOUNT:
        LOG_DEBUG("dispatch as client request noaccount");
        cloud_client_handle_request_noaccount(cycle, to, text);
        break;
    case IPC_GET_RESPONSE:
        LOG_DEBUG("dispatch as client get response");
        cloud_client_handle_get_response(cycle, to, text);
        break;
    case IPC_GET_LINK_STATUS:
        LOG_DEBUG("dispatch as client get link status");
        send_status(to, IPC_LINK_STATUS_RESULT, connected(cycle) ? CLOUD_LINK_UP : CLOUD_LINK_DOWN);
        break;
    case IPC_GET_ACCOUNT_STATUS:
        LOG_DEBUG("dispatch as client get account status");
        send_status(to, IPC_ACCOUNT_STATUS_RESULT, cycle->connType.load() == CONN_LONG ? 1 : 0);
        break;
    case IPC_REGISTER:
        LOG_DEBUG("dispatch as client register");
        cloud_client_handle_register(cycle, to);
        break;
    case IPC_UNREGISTER:
        LOG_DEBUG("dispatch as client unregister");
        cloud_client_handle_unregister(cycle, to);
        break;
    case IPC_NOTIFY:
        LOG_DEBUG("dispatch as client notify nimbo");
        cloud_client_handle_notify_nimbo(cycle, to, text);
        break;
    case IPC_RESPONSE_CLOUD:
        LOG_DEBUG("dispatch as client response cloud");
        cloud_client_handle_response_cloud(cycle, text);
        break;
    default:
        LOG_ERROR("dispatch error");
        break;
    }
}

namespace {

// A slot for a newcomer when the table is full: the client that has been
// idle longest, when it has been idle long enough and has nothing in flight.
int32_t idle_slot_to_free(CloudWorker *worker, int64_t now)
{
    int32_t oldest = -1;
    for (int32_t i = 0; i < worker->slotCount; ++i) {
        const CloudClient &client = worker->clients[i];
        if (worker->slots[i] < 0 || client.in.deadline != 0 || cloud_ipc_output_pending(&client.out) ||
            now - client.lastActive < worker->idleEvictMs.load())
            continue;
        if (oldest < 0 || client.lastActive < worker->clients[oldest].lastActive)
            oldest = i;
    }
    return oldest;
}

int32_t free_slot(CloudWorker *worker, int64_t now)
{
    for (int32_t i = 0; i < worker->slotCount; ++i)
        if (worker->slots[i] < 0)
            return i;
    int32_t idle = idle_slot_to_free(worker, now);
    if (idle >= 0) {
        LOG_WARN("client %d idle for %lld ms, closed for a newcomer", worker->slots[idle],
                 static_cast<long long>(now - worker->clients[idle].lastActive));
        cloud_client_handle_close(worker, idle);
    }
    return idle;
}

} // namespace

void cloud_client_handle_new(CloudWorker *worker)
{
    int fd = accept4(worker->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            LOG_ERROR("accept error, errno:%d:%s", err, strerror(err));
            // Out of descriptors, the listening socket stays readable: pause
            // instead of spinning until a client leaves.
            if (err == EMFILE || err == ENFILE)
                usleep(100000);
        }
        return;
    }
    LOG_DEBUG("accept as client %d", fd);
    if (!cloud_ipc_peer_allowed(fd, &worker->access)) {
        close(fd);
        return;
    }
    int64_t now = cloud_ipc_clock_ms();
    int32_t slot = free_slot(worker, now);
    char greeting[48];
    snprintf(greeting, sizeof(greeting), "{\"errorcode\":0,\"result\":%d}", slot < 0 ? 1 : 0);
    if (slot < 0) {
        // Refused: the greeting goes out if the newcomer can take it at once.
        CloudIpcOutput refusal{};
        cloud_ipc_queue(fd, &refusal, IPC_ACCEPT_RESULT, greeting);
        cloud_ipc_output_reset(&refusal);
        LOG_DEBUG("close client %d", fd);
        close(fd);
        return;
    }
    // The slot is taken before the greeting goes out: whoever has read the
    // greeting finds the client in the table.
    worker->slots[slot] = fd;
    worker->clientCount++;
    CloudClient &client = worker->clients[slot];
    client = CloudClient{};
    client.lastActive = now;
    if (cloud_ipc_queue(fd, &client.out, IPC_ACCEPT_RESULT, greeting) != 0) {
        if (cloud_ipc_peer_gone()) {
            // Connected and left at once: nothing went wrong here.
            LOG_DEBUG("client %d close", fd);
            worker->slots[slot] = -1;
            worker->clientCount--;
            close(fd);
            return;
        }
        LOG_ERROR("ipc send error");
    }
}

void cloud_client_handle_message(CloudWorker *worker, int32_t slot)
{
    if (!worker || slot < 0 || slot >= worker->slotCount || worker->slots[slot] < 0) {
        LOG_ERROR("parameter error");
        return;
    }
    int fd = worker->slots[slot];
    CloudClient &client = worker->clients[slot];
    uint16_t type = 0;
    char *text = nullptr;
    int r = cloud_ipc_read_frame(fd, &client.in, CLOUD_IPC_MAX_TEXT, &type, &text);
    if (r == 0)
        return; // the rest of the frame is still to come
    if (r > 0) {
        client.lastActive = cloud_ipc_clock_ms();
        cloud_client_handle_dispatch_to(worker->cycle, CloudReplyTo{fd, &client.out}, type, text);
        mmmFree(text);
        return;
    }
    if (r == CLOUD_IPC_PEER_CLOSED)
        LOG_DEBUG("client %d close", fd);
    else
        LOG_DEBUG("cloud ipc recv error, result:%d", r);
    cloud_client_handle_close(worker, slot);
}

void cloud_client_handle_close(CloudWorker *worker, int32_t slot)
{
    if (!worker || slot < 0 || slot >= worker->slotCount || worker->slots[slot] < 0) {
        LOG_ERROR("parameter error");
        return;
    }
    LOG_DEBUG("close client %d", worker->slots[slot]);
    close(worker->slots[slot]);
    worker->slots[slot] = -1;
    worker->clientCount--;
    cloud_ipc_input_reset(&worker->clients[slot].in);
    cloud_ipc_output_reset(&worker->clients[slot].out);
}
