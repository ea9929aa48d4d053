// A ubus server for the system tests: publishes the object "test" (or the
// path given with -o) and answers with fixed, checkable replies.
//
//   ubus_test_server [-s SOCKET] [-o PATH] [-l default|exit|auto] [-e PATTERN]...
//                    [-w PATH]...
//
// -l exit installs a connection_lost handler that ends the loop; -l auto
// connects with ubus_auto_connect (reconnects and republishes by itself);
// the default keeps the library's own handler.  -e listens for events of a
// pattern and prints each as "event <type> <json>"; -w subscribes to an
// object and prints each notification as "notify <type> <json>" and a
// vanished target as "removed <id>".  Prints "ready <id>" once published,
// "active 1" / "active 0" when "test" gains its first or loses its last
// subscriber, "connection lost" from its handler and "loop ended" when
// uloop_run returns.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <string>
#include <vector>

namespace {

// Runs one ubus object whose methods give predictable answers, and reports connection, event and
// subscription changes as flushed lines on stdout. main fills in test_obj, connects and hands
// control to uloop, which dispatches calls to the handlers. A handler with arguments to read
// parses them through a policy table, and most answers are built in the shared buffer reply.
// publish registers the object, then the listeners, and only then prints the ready line. Handlers
// and timers run on one loop thread, so this file-level state is shared without locks.
blob_buf reply{};
// A deferred call outlives its handler, so the request data needed to answer it is kept here.
// There is one slot, which each call of defer fills anew.
ubus_request_data deferred_req{};
bool have_deferred = false;
uloop_timeout deferred_timer{};
int deferred_status = 0;

// The enumerators index both the policy rows and the parsed tb array, so their order must match
// the table below. The last one is the row count, here 2.
enum { HELLO_NAME, HELLO_ID, __HELLO_MAX };
const blobmsg_policy hello_policy[__HELLO_MAX] = {
    {"name", BLOBMSG_TYPE_STRING},
    {"id", BLOBMSG_TYPE_INT32},
};

enum { CODE_CODE, __CODE_MAX };
const blobmsg_policy code_policy[__CODE_MAX] = {
    {"code", BLOBMSG_TYPE_INT32},
};

enum { DEFER_MS, DEFER_STATUS, __DEFER_MAX };
const blobmsg_policy defer_policy[__DEFER_MAX] = {
    {"ms", BLOBMSG_TYPE_INT32},
    {"status", BLOBMSG_TYPE_INT32},
};

enum { NOTIFY_TYPE, NOTIFY_TIMEOUT, NOTIFY_DATA, __NOTIFY_MAX };
const blobmsg_policy notify_policy[__NOTIFY_MAX] = {
    {"type", BLOBMSG_TYPE_STRING},
    {"timeout", BLOBMSG_TYPE_INT32},
    {"data", BLOBMSG_TYPE_TABLE},
};

enum { SEND_ID, SEND_DATA, __SEND_MAX };
const blobmsg_policy send_policy[__SEND_MAX] = {
    {"id", BLOBMSG_TYPE_STRING},
    {"data", BLOBMSG_TYPE_TABLE},
};

// Only listed in the signature, to show how each argument type is published.
const blobmsg_policy types_policy[] = {
    {"a", BLOBMSG_TYPE_ARRAY}, {"t", BLOBMSG_TYPE_TABLE},  {"b", BLOBMSG_TYPE_BOOL},
    {"l", BLOBMSG_TYPE_INT64}, {"d", BLOBMSG_TYPE_DOUBLE}, {"u", BLOBMSG_TYPE_UNSPEC},
};

// Needs "name"; "id" falls back to 0. Called with {"name": "x"} it answers greeting "x", id 0, ok
// true and nested {"big": 5000000000, "list": ["a", 7]}.
int hello(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
          blob_attr *msg)
{
    blob_attr *tb[__HELLO_MAX];
    // An argument that is absent or has the wrong type leaves its tb entry null, so one null test
    // covers both cases.
    blobmsg_parse(hello_policy, __HELLO_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[HELLO_NAME])
        return UBUS_STATUS_INVALID_ARGUMENT;
    // Reinitialising drops whatever the previous handler left in the shared buffer.
    blob_buf_init(&reply, 0);
    blobmsg_add_string(&reply, "greeting", blobmsg_get_string(tb[HELLO_NAME]));
    blobmsg_add_u32(&reply, "id", tb[HELLO_ID] ? blobmsg_get_u32(tb[HELLO_ID]) : 0);
    blobmsg_add_u8(&reply, "ok", 1);
    void *nested = blobmsg_open_table(&reply, "nested");
    // The value is above 4294967295, the largest 32-bit number, so a client that truncates to 32
    // bits shows up.
    blobmsg_add_u64(&reply, "big", 5000000000ull);
    void *list = blobmsg_open_array(&reply, "list");
    // Array elements carry no name, hence the null.
    blobmsg_add_string(&reply, nullptr, "a");
    blobmsg_add_u32(&reply, nullptr, 7);
    // Tables and arrays must be closed innermost first, each with the cookie its open call
    // returned.
    blobmsg_close_array(&reply, list);
    blobmsg_close_table(&reply, nested);
    return ubus_send_reply(ctx, req, reply.head);
}

// Answers with the status it is asked for.
int status(ubus_context *, ubus_object *, ubus_request_data *, const char *,
           blob_attr *msg)
{
    blob_attr *tb[__CODE_MAX];
    blobmsg_parse(code_policy, __CODE_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[CODE_CODE])
        return UBUS_STATUS_INVALID_ARGUMENT;
    // The handler's return value becomes the status of the call. {"code": 4} makes the caller see
    // status 4, and {"code": 2} looks the same as leaving out the argument.
    return static_cast<int>(blobmsg_get_u32(tb[CODE_CODE]));
}

// Succeeds without sending any data. The "types" and "masked" entries reuse it because only their
// published signatures matter.
int empty(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
    return 0;
}

// Sends three separate data messages for one request, n = 1, 2 and 3, before the return value ends
// the call.
int multi(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
          blob_attr *)
{
    for (uint32_t i = 1; i <= 3; i++) {
        // Without a fresh buffer each round, the second reply would carry both n = 1 and n = 2.
        blob_buf_init(&reply, 0);
        blobmsg_add_u32(&reply, "n", i);
        ubus_send_reply(ctx, req, reply.head);
    }
    return 0;
}

// Sends the arguments back unchanged.
int echo(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
         blob_attr *msg)
{
    return ubus_send_reply(ctx, req, msg);
}

// The timer callback is given no context, so main stores it here before the loop starts.
ubus_context *g_ctx;

// Finishes the call that defer left open, with one data message and then the requested status.
void deferred_fire(uloop_timeout *)
{
    if (!have_deferred)
        return;
    have_deferred = false;
    blob_buf_init(&reply, 0);
    blobmsg_add_string(&reply, "deferred", "done");
    // Data has to go out before the completion, because the status message ends the call for the
    // client.
    ubus_send_reply(g_ctx, &deferred_req, reply.head);
    ubus_complete_deferred_request(g_ctx, &deferred_req, deferred_status);
}

// Completes the call later ("ms" > 0) or never ("ms" absent or 0).
int defer(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
          blob_attr *msg)
{
    blob_attr *tb[__DEFER_MAX];
    blobmsg_parse(defer_policy, __DEFER_MAX, tb, blob_data(msg), blob_len(msg));
    // Copies the request into deferred_req and marks the original as deferred, so that returning
    // from the handler does not send a status.
    ubus_defer_request(ctx, req, &deferred_req);
    const int ms = tb[DEFER_MS] ? static_cast<int>(blobmsg_get_u32(tb[DEFER_MS])) : 0;
    deferred_status = tb[DEFER_STATUS] ? static_cast<int>(blobmsg_get_u32(tb[DEFER_STATUS])) : 0;
    if (ms > 0) {
        have_deferred = true;
        deferred_timer.cb = deferred_fire;
        // The timer only fires from the event loop, after this handler has returned. With {"ms":
        // 50, "status": 4} the client gets the data and status 4 about 50 ms later.
        uloop_timeout_set(&deferred_timer, ms);
    }
    return 0;
}

// The server disappears in the middle of the call.
int die(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
    // _exit skips the stdio cleanup, so buffered output would be lost without this flush. The
    // kernel closes the socket, and the caller gets no status from this process.
    std::fflush(stdout);
    _exit(3);
}

ubus_object test_obj{};
// Holds outgoing notification and event payloads, apart from reply, in which the same handlers
// then build their answer.
blob_buf notify_buf{};
std::vector<std::string> notify_replies;

// Runs once for each subscriber status received while notify waits. Index 0 with status 0 is
// stored as "0:0".
void notify_status_cb(ubus_notify_request *, int idx, int ret)
{
    notify_replies.push_back(std::to_string(idx) + ":" + std::to_string(ret));
}

// Notifies the subscribers of "test" and answers with what came back:
// {"status": <ubus_notify's result>, "replies": ["<index>:<status>", ...]}.
// "timeout" < 0 sends without waiting for replies.
int notify(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
           blob_attr *msg)
{
    blob_attr *tb[__NOTIFY_MAX];
    blobmsg_parse(notify_policy, __NOTIFY_MAX, tb, blob_data(msg), blob_len(msg));
    const char *type = tb[NOTIFY_TYPE] ? blobmsg_get_string(tb[NOTIFY_TYPE]) : "note";
    // The value is read as unsigned and cast back, so -1 sent as 4294967295 becomes negative again
    // and selects the branch without waiting.
    const int timeout = tb[NOTIFY_TIMEOUT] ? static_cast<int>(blobmsg_get_u32(tb[NOTIFY_TIMEOUT])) : 1000;
    blob_buf_init(&notify_buf, 0);
    // Copies the fields inside "data" without the table's own header, so they become the top level
    // of the message.
    if (tb[NOTIFY_DATA])
        blob_put_raw(&notify_buf, blobmsg_data(tb[NOTIFY_DATA]), blobmsg_data_len(tb[NOTIFY_DATA]));

    int ret;
    // The list outlives the call, so entries from an earlier notification must go first.
    notify_replies.clear();
    if (timeout < 0) {
        ret = ubus_notify(ctx, &test_obj, type, notify_buf.head, -1);
    } else {
        ubus_notify_request nreq;
        ret = ubus_notify_async(ctx, &test_obj, type, notify_buf.head, &nreq);
        if (!ret) {
            // Set after ubus_notify_async because that call initialises the request structure, and
            // before the wait below, during which the callback runs.
            nreq.status_cb = notify_status_cb;
            // nreq lives on this stack frame, so the request is finished here rather than left to
            // the loop. A failed wait, such as a timeout, ends up in "status".
            ret = ubus_complete_request(ctx, &nreq.req, timeout);
        }
    }
    blob_buf_init(&reply, 0);
    blobmsg_add_u32(&reply, "status", static_cast<uint32_t>(ret));
    void *list = blobmsg_open_array(&reply, "replies");
    for (const auto &r : notify_replies)
        blobmsg_add_string(&reply, nullptr, r.c_str());
    blobmsg_close_array(&reply, list);
    return ubus_send_reply(ctx, req, reply.head);
}

// Sends an event and answers with ubus_send_event's result.
int send_event(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
               blob_attr *msg)
{
    blob_attr *tb[__SEND_MAX];
    blobmsg_parse(send_policy, __SEND_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[SEND_ID])
        return UBUS_STATUS_INVALID_ARGUMENT;
    blob_buf_init(&notify_buf, 0);
    // Without "data" the event is still sent, with an empty payload.
    if (tb[SEND_DATA])
        blob_put_raw(&notify_buf, blobmsg_data(tb[SEND_DATA]), blobmsg_data_len(tb[SEND_DATA]));
    const int ret = ubus_send_event(ctx, blobmsg_get_string(tb[SEND_ID]), notify_buf.head);
    blob_buf_init(&reply, 0);
    blobmsg_add_u32(&reply, "status", static_cast<uint32_t>(ret));
    return ubus_send_reply(ctx, req, reply.head);
}

// UBUS_METHOD ties a handler to its policy, and the policy is also what gets published as the
// signature. For "masked" the mask is 1 << 1 = 2, which limits the published arguments to "id".
const ubus_method test_methods[] = {
    UBUS_METHOD("hello", hello, hello_policy),
    UBUS_METHOD("status", status, code_policy),
    UBUS_METHOD_NOARG("empty", empty),
    UBUS_METHOD_NOARG("multi", multi),
    UBUS_METHOD_NOARG("echo", echo),
    UBUS_METHOD("defer", defer, defer_policy),
    UBUS_METHOD_NOARG("die", die),
    UBUS_METHOD("types", empty, types_policy),
    UBUS_METHOD_MASK("masked", empty, hello_policy, 1 << HELLO_ID),
    UBUS_METHOD("notify", notify, notify_policy),
    UBUS_METHOD("send", send_event, send_policy),
};

ubus_object_type test_type = UBUS_OBJECT_TYPE("test_type", test_methods);

void print_line(const char *kind, const char *type, blob_attr *msg)
{
    // The formatted string is heap memory that the caller frees; free accepts null, so the "?"
    // case needs no branch.
    char *json = blobmsg_format_json(msg, true);
    std::printf("%s %s %s\n", kind, type, json ? json : "?");
    // Output to a pipe is block buffered, so without the flush a waiting test would not see the
    // line in time.
    std::fflush(stdout);
    std::free(json);
}

void event_cb(ubus_context *, ubus_event_handler *, const char *type, blob_attr *msg)
{
    print_line("event", type, msg);
}

int notification_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *type,
                    blob_attr *msg)
{
    print_line("notify", type, msg);
    return 0;
}

// Prints the id as eight hex digits, the format of the ready line, so the two can be compared as
// text.
void removed_cb(ubus_context *, ubus_subscriber *, uint32_t id)
{
    std::printf("removed %08x\n", id);
    std::fflush(stdout);
}

void subscribers_cb(ubus_context *, ubus_object *obj)
{
    std::printf("active %d\n", obj->has_subscribers ? 1 : 0);
    std::fflush(stdout);
}

ubus_event_handler listener{};
ubus_subscriber watcher{};
std::vector<const char *> patterns, watched;

// Listens and subscribes as asked on the command line; exits on failure.
void listen_and_watch(ubus_context *ctx)
{
    listener.cb = event_cb;
    for (const char *p : patterns) {
        const int ret = ubus_register_event_handler(ctx, &listener, p);
        if (ret) {
            std::fprintf(stderr, "listen %s failed: %s\n", p, ubus_strerror(ret));
            std::exit(2);
        }
    }
    // Without -w no subscriber object is registered at all.
    if (watched.empty())
        return;
    watcher.cb = notification_cb;
    watcher.remove_cb = removed_cb;
    // A failure here is carried into the loop, where it skips the lookup and is reported with the
    // first path. The list is not empty at this point, so it cannot go unreported.
    int ret = ubus_register_subscriber(ctx, &watcher);
    for (const char *path : watched) {
        uint32_t id = 0;
        // The lookup needs the target to be published already; a path that does not exist yet ends
        // the program with code 2.
        if (!ret)
            ret = ubus_lookup_id(ctx, path, &id);
        if (!ret)
            ret = ubus_subscribe(ctx, &watcher, id);
        if (ret) {
            std::fprintf(stderr, "subscribe %s failed: %s\n", path, ubus_strerror(ret));
            std::exit(2);
        }
    }
}

// Called directly by main, or by ubus_auto_connect's machinery after a connection is made.
void publish(ubus_context *ctx)
{
    const int ret = ubus_add_object(ctx, &test_obj);
    if (ret) {
        std::fprintf(stderr, "publish failed: %s\n", ubus_strerror(ret));
        std::exit(2);
    }
    // Comes before the ready line, so a test that has read "ready" can count on the listeners
    // being in place.
    listen_and_watch(ctx);
    std::printf("ready %08x\n", test_obj.id);
    std::fflush(stdout);
}

void lost_exit(ubus_context *)
{
    std::printf("connection lost\n");
    std::fflush(stdout);
    // Makes uloop_run return, so main still prints "loop ended" and cleans up.
    uloop_end();
}

}  // namespace

int main(int argc, char **argv)
{
    const char *sock = nullptr;
    const char *lost = "default";
    int ch;
    // Set before the options are read, so -o can replace it.
    test_obj.name = "test";
    while ((ch = getopt(argc, argv, "s:o:l:e:w:")) != -1) {
        switch (ch) {
        case 's':
            sock = optarg;
            break;
        case 'o':
            test_obj.name = optarg;
            break;
        case 'l':
            lost = optarg;
            break;
        case 'e':
            // optarg points into argv, which lasts as long as the process, so storing the bare
            // pointer is enough.
            patterns.push_back(optarg);
            break;
        case 'w':
            watched.push_back(optarg);
            break;
        default:
            std::fprintf(stderr,
                         "usage: %s [-s SOCKET] [-o PATH] [-l default|exit|auto] [-e PATTERN]... "
                         "[-w PATH]...\n",
                         argv[0]);
            return 1;
        }
    }
    test_obj.type = &test_type;
    test_obj.methods = test_methods;
    test_obj.n_methods = static_cast<int>(ARRAY_SIZE(test_methods));
    test_obj.subscribe_cb = subscribers_cb;

    // The loop must exist before either branch attaches a connection to it.
    uloop_init();
    static ubus_auto_conn conn{};
    ubus_context *ctx;
    if (std::strcmp(lost, "auto") == 0) {
        conn.path = sock;
        conn.cb = publish;
        ubus_auto_connect(&conn);
        ctx = &conn.ctx;
    } else {
        ctx = ubus_connect(sock);
        if (!ctx) {
            std::fprintf(stderr, "cannot connect\n");
            return 1;
        }
        // ubus_connect installs the library's handler, so the replacement has to come after it.
        // Any -l value other than "auto" and "exit" acts as the default.
        if (std::strcmp(lost, "exit") == 0)
            ctx->connection_lost = lost_exit;
        ubus_add_uloop(ctx);
        publish(ctx);
    }
    // Deferred timers read this pointer, and they cannot fire before uloop_run below.
    g_ctx = ctx;
    uloop_run();
    std::printf("loop ended\n");
    std::fflush(stdout);
    // The automatic connection embeds its context in conn, so it may only be shut down. ubus_free
    // also releases the context's memory, which fits the one ubus_connect allocated.
    if (ctx == &conn.ctx)
        ubus_shutdown(ctx);
    else
        ubus_free(ctx);
    uloop_done();
    blob_buf_free(&reply);
    blob_buf_free(&notify_buf);
    return 0;
}
