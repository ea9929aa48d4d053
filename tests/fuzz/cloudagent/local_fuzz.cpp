// The local side's input: message bodies handed to every handler, frames as a
// client's byte stream (read by the same code as the socket), the same stream
// through the worker (a client accepted on a listening socket, its frames read
// piece by piece), and the credentials a peer may present. The connection type
// and whether the link is up come from the input, so the long-connection
// branches run too. Queued requests are answered at once, so collection finds
// answers too.
//
// What is checked besides the pool: the handlers answer with the reply type
// and members their message type calls for (request results with their id,
// statuses as the link and the connection type stand, the notify result), a
// queued request carries the agent's id as its only id, the notify events and
// requests that ask for a connection change the connection as they say, the
// worker greets an accepted client and refuses one more than its table holds,
// and a peer is allowed exactly when it is root, the agent's user or in the
// agent's group.
//
// Input: [flags][type][rest]. flags bit 0: one body for the handler of the
// type; bit 1: no body. Otherwise bit 5: the stream through the worker, bit 6:
// credentials (rest: uid, gid, group, groups: 4 bytes each, the first byte of
// type saying whether a group may connect). Bits 2-3: the connection type;
// bit 4: the link is up.
#include "cloud.h"
#include "cloud_client_handle.h"
#include "cloud_connect_type.h"
#include "cloud_cycle.h"
#include "cloud_heartbeat.h"
#include "cloud_mq.h"
#include "cloud_session.h"
#include "cloud_socket.h"
#include "cloud_worker.h"
#include "fuzz_pool.h"
#include "util/cloud_ipc.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// The connection side, which this target leaves out.
void cloud_cycle_wake(CloudCycle *) {}
CloudCycle *cloud_cycle_current()
{
    return nullptr;
}
void cloud_heartbeat_mark_sent(CloudCycle *) {}
void cloud_heartbeat_mark_answered(CloudCycle *) {}
int cloud_socket_send(CloudSocket *, const char *)
{
    return -1;
}
int ct_load_conntype(int32_t *out)
{
    *out = CONN_LONG;
    return 0;
}
void ct_dump() {}
void cloud_cycle_dump(CloudCycle *) {}
void cloud_session_dump_constants() {}
const SessionConstants &cloud_session_constants()
{
    static const SessionConstants constants = {1000, 1024000, 5000, 3, 5, 5, 2000, 256000};
    return constants;
}

namespace {

const uint16_t kTypes[] = {IPC_REGISTER, IPC_UNREGISTER, IPC_REQUEST, IPC_REQUEST_NOACCOUNT, IPC_GET_RESPONSE,
                           IPC_NOTIFY, IPC_GET_LINK_STATUS, IPC_GET_ACCOUNT_STATUS, IPC_RESPONSE_CLOUD, 200};
const int32_t kConnTypes[] = {CONN_ON_DEMAND, CONN_SHORT, CONN_LONG, CONN_LONG};
constexpr int64_t kWaitMin = 1000, kRandomMin = 2000, kRandomMax = 256000;

struct Frame {
    uint16_t type;
    std::string text;
};

// What the peer received: whole frames only.
std::vector<Frame> take_frames(int fd)
{
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    std::vector<Frame> out;
    size_t off = 0;
    while (bytes.size() - off >= CLOUD_IPC_HEADER_SIZE) {
        const auto *h = reinterpret_cast<const uint8_t *>(bytes.data() + off);
        const uint32_t len = static_cast<uint32_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
        if ((h[0] << 8 | h[1]) != CLOUD_IPC_MAGIC || bytes.size() - off - CLOUD_IPC_HEADER_SIZE < len)
            abort();
        out.push_back({static_cast<uint16_t>(h[2] << 8 | h[3]), bytes.substr(off + CLOUD_IPC_HEADER_SIZE, len)});
        off += CLOUD_IPC_HEADER_SIZE + len;
    }
    if (off != bytes.size())
        abort();
    return out;
}

const cJSON *member(const cJSON *object, const char *name)
{
    for (const cJSON *c = cJSON_IsObject(object) ? object->child : nullptr; c; c = c->next)
        if (c->string && strcasecmp(c->string, name) == 0)
            return c;
    return nullptr;
}

// A number member within [lo, hi], its whole part.
bool integer(const cJSON *object, const char *name, double lo, double hi, int64_t *out)
{
    const cJSON *m = member(object, name);
    if (!cJSON_IsNumber(m) || !std::isfinite(m->valuedouble))
        return false;
    const double v = std::trunc(m->valuedouble);
    if (v < lo || v > hi)
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// A reply text's number member, which it must have.
int64_t reply_number(const Frame &f, const char *name)
{
    cJSON *root = cJSON_Parse(f.text.c_str());
    const cJSON *m = member(root, name);
    if (!cJSON_IsNumber(m))
        abort();
    const auto v = static_cast<int64_t>(m->valuedouble);
    cJSON_Delete(root);
    return v;
}

struct CycleState {
    int32_t connType;
    int64_t heartbeatInterval;
    int64_t reconnectTimeWait;
    int32_t reconnectNotify;
    uint32_t reconnectAsks;
    int32_t noNdUpdtLstCnnctTm;
};

CycleState state_of(const CloudCycle *c)
{
    return {c->connType.load(),        c->heartbeatInterval.load(), c->reconnectTimeWait.load(),
            c->reconnectNotify.load(), c->reconnectAsks.load(),     c->noNdUpdtLstCnnctTm.load()};
}

bool same(const CycleState &a, const CycleState &b)
{
    return a.connType == b.connType && a.heartbeatInterval == b.heartbeatInterval &&
           a.reconnectTimeWait == b.reconnectTimeWait && a.reconnectNotify == b.reconnectNotify &&
           a.reconnectAsks == b.reconnectAsks && a.noNdUpdtLstCnnctTm == b.noNdUpdtLstCnnctTm;
}

// A request asking for a connection while none is up.
void expect_connection_asked(const CycleState &before, const CycleState &after, bool account)
{
    CycleState want = before;
    want.reconnectAsks++;
    if (account && before.connType == CONN_LONG) {
        want.reconnectTimeWait = kWaitMin;
        want.reconnectNotify = 1;
    } else if (before.reconnectNotify != 1) {
        if (before.connType != CONN_LONG)
            want.noNdUpdtLstCnnctTm = 1;
        want.reconnectTimeWait = 0;
        want.reconnectNotify = 1;
    }
    if (!same(want, after))
        abort();
}

// What a notify event does to the connection, as the table of events says.
void expect_event(int64_t event, bool connected, const CycleState &before, const CycleState &after)
{
    CycleState want = before;
    bool random_wait = false;
    switch (event) {
    case CLOUD_NOTIFY_TO_LONG:
        if (before.connType == CONN_SHORT) {
            want.connType = CONN_LONG;
            want.heartbeatInterval -= CLOUD_SHORT_HEARTBEAT_EXTRA_MS;
            want.reconnectTimeWait = kWaitMin;
        }
        break;
    case CLOUD_NOTIFY_TO_SHORT:
        if (before.connType == CONN_LONG) {
            want.connType = CONN_SHORT;
            want.heartbeatInterval += CLOUD_SHORT_HEARTBEAT_EXTRA_MS;
            want.reconnectTimeWait = kWaitMin;
        }
        break;
    case CLOUD_NOTIFY_RELOAD_CONNTYPE:  // the service file says long here
        if (before.connType != CONN_LONG) {
            want.connType = CONN_LONG;
            want.reconnectTimeWait = kWaitMin;
            want.heartbeatInterval -= CLOUD_SHORT_HEARTBEAT_EXTRA_MS;
        }
        break;
    case CLOUD_NOTIFY_DELAYED_RECONNECT:
        if (before.connType == CONN_LONG && before.reconnectNotify != 1) {
            want.reconnectNotify = 1;
            random_wait = true;
        }
        break;
    case CLOUD_NOTIFY_DUMP:
        break;
    case CLOUD_NOTIFY_RECONNECT:
        want.reconnectNotify = 1;
        want.reconnectTimeWait = kWaitMin;
        want.reconnectAsks++;
        break;
    default:
        if ((before.connType == CONN_LONG || connected) && before.reconnectNotify != 1) {
            want.reconnectNotify = 1;
            want.reconnectTimeWait = kWaitMin;
            want.reconnectAsks++;
        }
        break;
    }
    if (random_wait) {
        if (after.reconnectTimeWait < kWaitMin || after.reconnectTimeWait >= kWaitMin + kRandomMax - kRandomMin)
            abort();
        want.reconnectTimeWait = after.reconnectTimeWait;
    }
    if (!same(want, after))
        abort();
}

// Compared as printed: cJSON_Compare finds members by name, and an object
// with a name twice is not equal to itself.
std::string printed(const cJSON *item)
{
    char *text = cJSON_PrintUnformatted(item);
    if (!text)
        abort();
    std::string out = text;
    cJSON_free(text);
    return out;
}

// The queued entry of id: the client's inner request with the agent's id as its
// only id, last.
void expect_queued(MsgQueue *mq, int32_t id, const cJSON *inner)
{
    const MsgNode *node = nullptr;
    for (int32_t i = 0; i < mq->nodeTotal; ++i)
        if (mq->node[i].id == id && mq->node[i].status == MSG_NODE_QUEUED)
            node = &mq->node[i];
    if (!node)
        abort();
    cJSON *queued = cJSON_Parse(node->reqStr);
    const cJSON *q = cJSON_IsObject(queued) ? queued->child : nullptr;
    for (const cJSON *a = inner->child; a; a = a->next) {
        if (a->string && strcasecmp(a->string, "id") == 0)
            continue;
        if (!q || strcmp(q->string, a->string) != 0 || printed(q) != printed(a))
            abort();
        q = q->next;
    }
    if (!q || q->next || strcmp(q->string, "id") != 0 || q->valuedouble != id)
        abort();
    cJSON_Delete(queued);
}

// Files an answer (a copy of the request) for everything queued.
void answer_all(MsgQueue *mq)
{
    for (int32_t i = 0; i < mq->nodeTotal; ++i) {
        MsgNode &node = mq->node[i];
        if (node.status == MSG_NODE_QUEUED)
            cloud_mq_set_response(mq, node.id, cloud_strdup(node.reqStr));
    }
}

// One message through the dispatcher, and what it must have answered and done.
void handle(CloudCycle *cycle, int fd, int peer, uint16_t type, const char *text)
{
    const CycleState before = state_of(cycle);
    const bool connected = cycle->status.load() & STATUS_CONNECTED;
    cloud_client_handle_dispatch(cycle, fd, type, text);
    const CycleState after = state_of(cycle);
    const std::vector<Frame> frames = take_frames(peer);
    cJSON *body = text ? cJSON_Parse(text) : nullptr;
    auto one = [&](uint16_t reply) -> const Frame & {
        if (frames.size() != 1 || frames[0].type != reply)
            abort();
        return frames[0];
    };
    switch (type) {
    case IPC_REQUEST:
    case IPC_REQUEST_NOACCOUNT: {
        const Frame &f = one(IPC_REQUEST_RESULT);
        const int64_t code = reply_number(f, "errorcode");
        const auto id = static_cast<int32_t>(reply_number(f, "id"));
        int64_t timeout = 0, flag = 0;
        const cJSON *request = member(body, "request");
        cJSON *inner = cJSON_IsString(request) ? cJSON_Parse(request->valuestring) : nullptr;
        const bool fields = integer(body, "timeout", 0, static_cast<double>(INT64_MAX / 2), &timeout) &&
                            integer(body, "flag", INT32_MIN, INT32_MAX, &flag);
        const bool good = fields && cJSON_IsObject(inner);
        if (code != 0 && code != -1)
            abort();
        if (code == 0) {
            if (!good)
                abort();
            expect_queued(cycle->mq, id, inner);
        }
        if (fields && flag == 1 && !connected)
            expect_connection_asked(before, after, type == IPC_REQUEST);
        else if (!same(before, after))
            abort();
        cJSON_Delete(inner);
        break;
    }
    case IPC_GET_RESPONSE: {
        int64_t id = 0;
        if (!text || !body || !integer(body, "id", INT32_MIN, INT32_MAX, &id)) {
            if (!frames.empty())
                abort();
            break;
        }
        const Frame &f = one(IPC_GET_RESPONSE_RESULT);
        if (reply_number(f, "id") != id)
            abort();
        const int64_t code = reply_number(f, "errorcode");
        if (code != 0 && code != CLOUD_CLIENT_NO_RESPONSE && code != CLOUD_CLIENT_LINK_LOST)
            abort();
        break;
    }
    case IPC_NOTIFY: {
        int64_t event = 0;
        const bool parsed = body && integer(body, "event", INT32_MIN, INT32_MAX, &event);
        if (reply_number(one(IPC_NOTIFY_RESULT), "errorcode") != (parsed ? 0 : -1))
            abort();
        if (parsed)
            expect_event(event, connected, before, after);
        else if (!same(before, after))
            abort();
        break;
    }
    case IPC_GET_LINK_STATUS:
        if (reply_number(one(IPC_LINK_STATUS_RESULT), "status") != (connected ? CLOUD_LINK_UP : CLOUD_LINK_DOWN))
            abort();
        break;
    case IPC_GET_ACCOUNT_STATUS:
        if (reply_number(one(IPC_ACCOUNT_STATUS_RESULT), "status") != (before.connType == CONN_LONG ? 1 : 0))
            abort();
        break;
    case IPC_REGISTER:
        if (reply_number(one(IPC_REGISTER_RESULT), "errorcode") != CLOUD_CLIENT_REGISTER_REFUSED)
            abort();
        break;
    case IPC_UNREGISTER:
        if (reply_number(one(IPC_REGISTER_RESULT), "errorcode") != -1)
            abort();
        break;
    case IPC_RESPONSE_CLOUD: {
        const char *kept = cycle->resToCloudStr.load();
        if (!frames.empty() || (text && (!kept || strcmp(kept, text) != 0)))
            abort();
        break;
    }
    default:
        if (!frames.empty())
            abort();
        break;
    }
    if (type != IPC_REQUEST && type != IPC_REQUEST_NOACCOUNT && type != IPC_NOTIFY && !same(before, after))
        abort();
    cJSON_Delete(body);
    answer_all(cycle->mq);
}

// A peer's credentials from the input against the access rule.
void check_credentials(const uint8_t *data, size_t size)
{
    if (size < 13)
        return;
    uint32_t v[3];
    memcpy(v, data + 1, sizeof(v));
    std::vector<gid_t> groups;
    for (size_t off = 13; off + 4 <= size && groups.size() < 256; off += 4) {
        uint32_t g;
        memcpy(&g, data + off, 4);
        groups.push_back(g % 8);  // small numbers, so that they meet
    }
    const CloudIpcAccess access = {(data[0] & 1) != 0, static_cast<gid_t>(v[2] % 8)};
    const CloudIpcPeer peer = {1, static_cast<uid_t>(v[0] % 4), static_cast<gid_t>(v[1] % 8), groups.data(),
                               static_cast<int>(groups.size())};
    const uid_t self = 2;
    bool member_of = peer.gid == access.group;
    for (gid_t g : groups)
        member_of |= g == access.group;
    const bool want = peer.uid == 0 || peer.uid == self || (access.hasGroup && member_of);
    if (cloud_ipc_peer_permitted(peer, self, &access) != (want ? 1 : 0))
        abort();
}

// The worker's listening socket, made once: an abstract name of this process.
int listening_socket()
{
    static int fd = -1;
    if (fd >= 0)
        return fd;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "cloudagent-local-fuzz-%d", getpid());
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0)
        abort();
    return fd;
}

int connect_client()
{
    struct sockaddr_un addr = {};
    socklen_t len = sizeof(addr);
    if (getsockname(listening_socket(), reinterpret_cast<struct sockaddr *>(&addr), &len) != 0)
        abort();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), len) != 0)
        abort();
    return fd;
}

void expect_greeting(int client, int result)
{
    const std::vector<Frame> f = take_frames(client);
    if (f.empty() || f[0].type != IPC_ACCEPT_RESULT || reply_number(f[0], "errorcode") != 0 ||
        reply_number(f[0], "result") != result)
        abort();
}

// The stream through the worker: accepted, greeted, read frame by frame as
// its pieces come, until the client's end closes its slot; a second client
// fills the table, a third is refused.
void through_worker(CloudCycle *cycle, const uint8_t *data, size_t size)
{
    CloudWorker worker{};
    int32_t slots[2] = {-1, -1};
    CloudClient clients[2] = {};
    worker.listenFd = listening_socket();
    worker.slotCount = 2;
    worker.slots = slots;
    worker.clients = clients;
    worker.cycle = cycle;

    int client = connect_client();
    cloud_client_handle_new(&worker);
    if (slots[0] < 0 || worker.clientCount != 1)
        abort();
    expect_greeting(client, 0);
    // The bytes in pieces of the first byte's size; the worker reads what has come.
    const size_t piece = data[0] % 64 + 1;
    for (size_t off = 1; off < size && slots[0] >= 0; off += piece) {
        const size_t n = std::min(piece, size - off);
        if (send(client, data + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
        cloud_client_handle_message(&worker, 0);
        take_frames(client);
        answer_all(cycle->mq);
    }
    shutdown(client, SHUT_WR);
    // one frame a call: at most as many calls as bytes, and one for the end
    for (size_t i = 0; i <= size && slots[0] >= 0; ++i) {
        cloud_client_handle_message(&worker, 0);
        take_frames(client);
    }
    // Whatever the stream was, its end ends the client (a frame cut short too).
    if (slots[0] >= 0)
        abort();

    int second = connect_client(), third = connect_client();
    cloud_client_handle_new(&worker);
    cloud_client_handle_new(&worker);
    int fourth = connect_client();
    cloud_client_handle_new(&worker);
    if (worker.clientCount != 2)
        abort();
    expect_greeting(second, 0);
    expect_greeting(third, 0);
    expect_greeting(fourth, 1);
    for (int32_t i = 0; i < worker.slotCount; ++i)
        if (slots[i] >= 0)
            cloud_client_handle_close(&worker, i);
    close(client);
    close(second);
    close(third);
    close(fourth);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    if (!(data[0] & 1) && (data[0] & 0x40)) {
        check_credentials(data + 1, size - 1);
        return 0;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        abort();
    auto *cycle = cloud_pool_new<CloudCycle>();
    pthread_mutex_init(&cycle->lock, nullptr);
    cycle->mq = cloud_mq_init(CLOUD_MQ_SLOTS);
    cycle->connType = kConnTypes[(data[0] >> 2) & 3];
    cycle->status = (data[0] & 0x10) ? STATUS_RUNNING | STATUS_CONNECTED : STATUS_RUNNING | STATUS_DISCONNECTED;
    cycle->heartbeatInterval = 30000 + (cycle->connType == CONN_LONG ? 0 : CLOUD_SHORT_HEARTBEAT_EXTRA_MS);

    if (data[0] & 1) {
        // One body for the handler of the chosen type.
        char *text = static_cast<char *>(malloc(size - 1));
        memcpy(text, data + 2, size - 2);
        text[size - 2] = '\0';
        uint16_t type = kTypes[data[1] % (sizeof(kTypes) / sizeof(kTypes[0]))];
        handle(cycle, pair[0], pair[1], type, (data[0] & 2) ? nullptr : text);
        // Collect whatever the body queued.
        handle(cycle, pair[0], pair[1], IPC_GET_RESPONSE, "{\"id\":1}");
        free(text);
    } else if (data[0] & 0x20) {
        through_worker(cycle, data + 1, size - 1);
    } else {
        // A client's byte stream, frame after frame until it fails.
        int fd = memfd_create("local-stream", 0);
        if (fd < 0 || write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1) || lseek(fd, 0, SEEK_SET) != 0)
            abort();
        for (;;) {
            uint16_t type = 0;
            char *text = nullptr;
            int r = cloud_ipc_recv(fd, &type, &text);
            if (r != 0) {
                if (text || (r != CLOUD_IPC_ERROR && r != CLOUD_IPC_PEER_CLOSED))
                    abort();
                break;
            }
            if (text && strlen(text) > CLOUD_IPC_MAX_TEXT)
                abort();
            handle(cycle, pair[0], pair[1], type, text);
            mmmFree(text);
        }
        close(fd);
    }

    cloud_mq_destroy(cycle->mq);
    mmmFree(cycle->resToCloudStr.exchange(nullptr));
    pthread_mutex_destroy(&cycle->lock);
    cloud_pool_delete(cycle);
    close(pair[0]);
    close(pair[1]);
    fuzz_pool_expect(before);
    return 0;
}
