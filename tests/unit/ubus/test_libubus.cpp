// The client library against a scripted fake bus daemon: exact bytes on the
// wire, reply matching, time-outs and connection loss.
#include "fake_daemon.h"

namespace {

// Runs the library on the test's thread against a scripted daemon on another, then compares
// captured messages and returned codes with fixed values. What a script captures is examined after
// join(), when its thread can no longer write. Tests that publish share test_type, in which the
// library stores the type id it is given; they set it back to 0 so that the next one sends the
// method signature again. The connection-loss tests share the loss record, which run_until_loss()
// resets and the callbacks fill in.
blob_buf reply_buf{};

// The data goes out from here and the 0 returned becomes the status message after it, so one call
// yields the two messages that the first test reads back. The buffer is kept between calls and
// blob_buf_init() empties it each time.
int min_handler(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                blob_attr *)
{
    blob_buf_init(&reply_buf, 0);
    blobmsg_add_u32(&reply_buf, "n", 1);
    ubus_send_reply(ctx, req, reply_buf.head);
    return 0;
}

int plain_handler(ubus_context *, ubus_object *, ubus_request_data *, const char *, blob_attr *)
{
    return UBUS_STATUS_NOT_SUPPORTED;
}

enum { HELLO_NAME, HELLO_ID, __HELLO_MAX };
const blobmsg_policy hello_policy[__HELLO_MAX] = {
    {"name", BLOBMSG_TYPE_STRING},
    {"id", BLOBMSG_TYPE_INT32},
};

// Order, names and argument types here are what kAddTest spells out in bytes, so a change to
// either needs the other. The two arguments of "hello" appear there as type 3 for the string and 5
// for the 32-bit integer.
const ubus_method test_methods[] = {
    UBUS_METHOD("hello", plain_handler, hello_policy),
    UBUS_METHOD_NOARG("fail", plain_handler),
    UBUS_METHOD_NOARG("empty", plain_handler),
    UBUS_METHOD_NOARG("multi", plain_handler),
    UBUS_METHOD_NOARG("min", min_handler),
};

ubus_object_type test_type = UBUS_OBJECT_TYPE("test", test_methods);

ubus_object make_test_object()
{
    ubus_object obj{};
    obj.name = "test";
    obj.type = &test_type;
    obj.methods = test_methods;
    obj.n_methods = static_cast<int>(ARRAY_SIZE(test_methods));
    return obj;
}

// The lengths nest and count their own 4-byte headers: 0x70 is 112, made of 4 for the header, 12
// for the padded name and 96 for the signature. The signature's 0x60 is again 4, plus 44 for
// "hello" and 12 for each of the four methods without arguments.
const char kAddTest[] =
    "00 06 00 01 00 00 00 00 00 00 00 70 02 00 00 09 74 65 73 74 00 00 00 00 06 00 00 60 "
    "82 00 00 2c 00 05 68 65 6c 6c 6f 00 85 00 00 10 00 04 6e 61 6d 65 00 00 00 00 00 03 "
    "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05 82 00 00 0c 00 04 66 61 69 6c 00 00 "
    "82 00 00 0c 00 05 65 6d 70 74 79 00 82 00 00 0c 00 05 6d 75 6c 74 69 00 "
    "82 00 00 0c 00 03 6d 69 6e 00 00 00";

// The daemon's answer to that ADD_OBJECT: object 276795e0, type 22222222.
void answer_add(FakeDaemon &d)
{
    d.send(hex("00 02 00 01 00 00 00 00 00 00 00 14 03 00 00 08 27 67 95 e0 05 00 00 08 22 22 22 22"));
    d.send(hex("00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00"));
}

TEST(LibUbus, PublishCallAndServeOnTheWire)
{
    FakeDaemon d;
    Bytes add, invoke, reply_data, reply_status;
    d.script([&](FakeDaemon &f) {
        add = f.read_msg();
        answer_add(f);
        invoke = f.read_msg();
        // Data must come before the status, since the status ends the request and ubus_invoke()
        // returns.
        f.send(hex("00 02 00 02 27 67 95 e0 00 00 00 1c 03 00 00 08 27 67 95 e0 "
                   "07 00 00 10 85 00 00 0c 00 01 6e 00 00 00 00 01"));
        f.send(hex("00 01 00 02 27 67 95 e0 00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08 27 67 95 e0"));
        // Another client calls "min" on our object.
        f.send(hex("00 05 00 02 4a 8b 91 3a 00 00 00 50"
                   "03 00 00 08 27 67 95 e0 04 00 00 08 6d 69 6e 00"
                   "0c 00 00 09 72 6f 6f 74 00 00 00 00 0d 00 00 09 72 6f 6f 74 00 00 00 00"
                   "07 00 00 24 83 00 00 0e 00 04 6e 61 6d 65 00 00 78 00 00 00"
                   "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05"));
        reply_data = f.read_msg();
        reply_status = f.read_msg();
    });

    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    // The id is kept exactly as it came off the wire.
    EXPECT_EQ(std::memcmp(&ctx->local_id, "\x4a\x8b\x91\x3a", 4), 0);

    ubus_object obj = make_test_object();
    ASSERT_EQ(ubus_add_object(ctx, &obj), 0);
    EXPECT_EQ(obj.id, 0x276795e0u);
    EXPECT_EQ(test_type.id, 0x22222222u);

    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "name", "x");
    blobmsg_add_u32(&b, "id", 5);
    int replies = 0;
    uint32_t n = 0;
    // The C callback type needs a lambda without captures, so the counter and the result travel
    // through priv. Without an "n" in the reply tb is null and 0 is stored, which fails the check
    // for 1.
    auto cb = [](ubus_request *req, int type, blob_attr *msg) {
        EXPECT_EQ(type, UBUS_MSG_DATA);
        blobmsg_policy pol = {"n", BLOBMSG_TYPE_INT32};
        blob_attr *tb;
        blobmsg_parse(&pol, 1, &tb, blob_data(msg), blob_len(msg));
        auto *state = static_cast<std::pair<int *, uint32_t *> *>(req->priv);
        ++*state->first;
        *state->second = tb ? blobmsg_get_u32(tb) : 0;
    };
    std::pair<int *, uint32_t *> state{&replies, &n};
    // The object called is the one published above, but the script answers in its place;
    // min_handler runs for the script's own INVOKE instead.
    EXPECT_EQ(ubus_invoke(ctx, obj.id, "min", b.head, cb, &state, 1000), 0);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(n, 1u);

    pump(ctx, d);
    d.join();
    EXPECT_EQ(to_hex(add), to_hex(hex(kAddTest)));
    EXPECT_EQ(to_hex(invoke),
              to_hex(hex("00 05 00 02 27 67 95 e0 00 00 00 38"
                         "03 00 00 08 27 67 95 e0 04 00 00 08 6d 69 6e 00 07 00 00 24"
                         "83 00 00 0e 00 04 6e 61 6d 65 00 00 78 00 00 00"
                         "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05")));
    EXPECT_EQ(to_hex(reply_data), "00 02 00 02 4a 8b 91 3a 00 00 00 1c 03 00 00 08 27 67 95 e0 "
                                  "07 00 00 10 85 00 00 0c 00 01 6e 00 00 00 00 01");
    EXPECT_EQ(to_hex(reply_status),
              "00 01 00 02 4a 8b 91 3a 00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08 27 67 95 e0");
    blob_buf_free(&b);
    ubus_free(ctx);
    test_type.id = 0;
}

// An INVOKE for object 276795e0 with the given method (or none) and DATA.
Bytes invoke_msg(uint16_t seq, uint32_t object, const char *method, bool with_data, bool no_reply)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    blob_put_u32(&b, UBUS_ATTR_OBJID, object);
    if (method)
        blob_put_string(&b, UBUS_ATTR_METHOD, method);
    if (no_reply)
        blob_put_u8(&b, UBUS_ATTR_NO_REPLY, 1);
    // An empty DATA attribute still counts as arguments; leaving it out is a different message,
    // which the library refuses with UBUS_STATUS_INVALID_ARGUMENT.
    if (with_data) {
        void *c = blob_nest_start(&b, UBUS_ATTR_DATA);
        blob_nest_end(&b, c);
    }
    ubus_msghdr hdr{0, UBUS_MSG_INVOKE, htons(seq), htonl(0x4a8b913a)};
    Bytes out(sizeof(hdr) + blob_raw_len(b.head));
    std::memcpy(out.data(), &hdr, sizeof(hdr));
    std::memcpy(out.data() + sizeof(hdr), b.head, blob_raw_len(b.head));
    blob_buf_free(&b);
    return out;
}

TEST(LibUbus, ServerStatusForBadCalls)
{
    struct Case {
        const char *what;
        uint32_t object;
        const char *method;
        bool with_data;
        uint32_t status;
    } cases[] = {
        {"handler's own status", 0x276795e0, "fail", true, UBUS_STATUS_NOT_SUPPORTED},
        {"no such method", 0x276795e0, "nosuch", true, UBUS_STATUS_METHOD_NOT_FOUND},
        {"no DATA", 0x276795e0, "fail", false, UBUS_STATUS_INVALID_ARGUMENT},
        {"no METHOD", 0x276795e0, nullptr, true, UBUS_STATUS_INVALID_ARGUMENT},
        {"unknown object", 0x1234, "fail", true, UBUS_STATUS_NOT_FOUND},
    };
    FakeDaemon d;
    std::vector<Bytes> got;
    d.script([&](FakeDaemon &f) {
        f.read_msg();
        answer_add(f);
        // Case i gets sequence number 10 + i, so the check below can match an answer to its case
        // by the low byte alone.
        uint16_t seq = 10;
        for (const auto &c : cases) {
            f.send(invoke_msg(seq++, c.object, c.method, c.with_data, false));
            got.push_back(f.read_msg());
        }
        // NO_REPLY: no status; the next message answers the call after it.
        f.send(invoke_msg(50, 0x276795e0, "fail", true, true));
        // A wrong answer to call 50 would be the message read next, and its sequence byte would be
        // 50 instead of 51.
        f.send(invoke_msg(51, 0x276795e0, "fail", true, false));
        got.push_back(f.read_msg());
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    ubus_object obj = make_test_object();
    ASSERT_EQ(ubus_add_object(ctx, &obj), 0);
    pump(ctx, d);
    d.join();
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (size_t i = 0; i <= std::size(cases); i++) {
        const Bytes &m = got[i];
        // A status message is at least 20 bytes: 8 of header, 4 of blob header and 8 for the
        // STATUS attribute, whose value starts at offset 16.
        ASSERT_GE(m.size(), 20u);
        EXPECT_EQ(m[1], UBUS_MSG_STATUS);
        uint32_t status;
        std::memcpy(&status, m.data() + 16, 4);
        if (i < std::size(cases)) {
            EXPECT_EQ(ntohl(status), cases[i].status) << cases[i].what;
            EXPECT_EQ(m[3], 10 + i) << cases[i].what;
        } else {
            EXPECT_EQ(m[3], 51) << "NO_REPLY call was answered";
        }
    }
    ubus_free(ctx);
    test_type.id = 0;
}

TEST(LibUbus, TimeoutIgnoresLateReplyAndConnectionLossFailsSyncCall)
{
    FakeDaemon d;
    d.script([&](FakeDaemon &f) {
        f.read_msg();  // seq 1: left unanswered
        f.read_msg();  // seq 2, sent after the time-out
        // Status 0 here and 3 below: if the late answer were matched to the second call, that call
        // would return 0 instead of UBUS_STATUS_METHOD_NOT_FOUND.
        f.send(hex("00 01 00 01 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 00"));  // late
        f.send(hex("00 01 00 02 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 03"));
        f.read_msg();  // seq 3: the daemon goes away instead of answering
        f.close_client();
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    // Descriptors cannot be passed: refused before anything is sent.
    EXPECT_EQ(ubus_invoke_fd(ctx, 0x1234, "m", nullptr, nullptr, nullptr, 100, 0),
              UBUS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", nullptr, nullptr, nullptr, 100), UBUS_STATUS_TIMEOUT);
    EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", nullptr, nullptr, nullptr, 2000),
              UBUS_STATUS_METHOD_NOT_FOUND);
    // A time-out of 0 sets no limit, so it is the hang-up that has to end this call.
    EXPECT_EQ(ubus_invoke(ctx, 0x1234, "m", nullptr, nullptr, nullptr, 0),
              UBUS_STATUS_CONNECTION_FAILED);
    d.join();
    ubus_free(ctx);
}

struct LossRecord {
    int calls = 0;
    bool eof = false;
    bool registered = true;
    // No status code is -1, so this value left in place means that the callback did not run.
    int async_status = -1;
    int async_status_at_loss = -1;
    bool timer_fired = false;
};
LossRecord loss;

void record_loss(ubus_context *ctx)
{
    loss.calls++;
    loss.eof = ctx->sock.eof;
    loss.registered = ctx->sock.registered;
    // A copy taken at this moment proves the order: it would still be -1 if pending requests
    // failed only after the handler had run.
    loss.async_status_at_loss = loss.async_status;
    uloop_end();
}

// Runs uloop until the fake daemon hangs up (or a guard timer fires: after
// 1.5 s with the library's own handler, which leaves the loop running; after
// 20 s with ours, which ends it, so that a late daemon thread is still heard).
// With answer_first the daemon answers our pending call (status 3) just
// before it goes, and both reach us in the same wake-up.
void run_until_loss(bool own_handler, bool answer_first = false)
{
    loss = LossRecord{};
    FakeDaemon d;
    d.script([&](FakeDaemon &f) {
        Bytes call = f.read_msg();
        if (answer_first) {
            Bytes status = hex("00 01 00 00 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 03");
            // The answer takes over the sequence number of the captured call, without which the
            // library could not match it to the request.
            status[2] = call[2];
            status[3] = call[3];
            f.send(status);
        }
        f.close_client();
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    if (own_handler)
        ctx->connection_lost = record_loss;
    ubus_add_uloop(ctx);

    ubus_request req;
    ASSERT_EQ(ubus_invoke_async(ctx, 0x1234, "m", nullptr, &req), 0);
    // Set after ubus_invoke_async(), which fills in the uninitialised request, and before the loop
    // runs and delivers the result.
    req.complete_cb = [](ubus_request *, int ret) { loss.async_status = ret; };
    ubus_complete_request_async(ctx, &req);
    usleep(100 * 1000);  // the daemon has answered and hung up by now

    uloop_timeout guard{};
    guard.cb = [](uloop_timeout *) {
        loss.timer_fired = true;
        uloop_end();
    };
    uloop_timeout_set(&guard, own_handler ? 20000 : 1500);
    uloop_run();
    // The timer lives on this stack frame and is still queued when record_loss() has ended the
    // loop, so it must leave uloop's list before the function returns.
    uloop_timeout_cancel(&guard);
    d.join();
    ubus_free(ctx);
}

TEST(LibUbus, ConnectionLossReachesOwnHandlerAfterPendingRequestsFail)
{
    run_until_loss(true);
    EXPECT_EQ(loss.calls, 1);
    EXPECT_FALSE(loss.timer_fired);
    EXPECT_TRUE(loss.eof);
    EXPECT_FALSE(loss.registered);  // the loop dropped the hung-up socket first
    // The pending asynchronous call ends with a time-out status, whereas a blocking call gets
    // UBUS_STATUS_CONNECTION_FAILED.
    EXPECT_EQ(loss.async_status_at_loss, UBUS_STATUS_TIMEOUT);
}

TEST(LibUbus, RepliesSentJustBeforeHangUpAreStillDelivered)
{
    run_until_loss(true, true);
    EXPECT_EQ(loss.calls, 1);
    // Status 3 from the script, not the time-out, shows that data already received is read before
    // the hang-up is acted on.
    EXPECT_EQ(loss.async_status_at_loss, UBUS_STATUS_METHOD_NOT_FOUND);
}

TEST(LibUbus, DefaultConnectionLossHandlerLeavesTheLoopRunning)
{
    run_until_loss(false);
    EXPECT_TRUE(loss.timer_fired);
    EXPECT_EQ(loss.async_status, UBUS_STATUS_TIMEOUT);
}

TEST(LibUbus, ConnectFailures)
{
    EXPECT_EQ(ubus_connect("/nonexistent/dir/ubus.sock"), nullptr);
    // 200 characters do not fit in sun_path, which holds 108 bytes on Linux.
    EXPECT_EQ(ubus_connect(std::string(200, 'x').c_str()), nullptr);
}

TEST(LibUbus, StatusTexts)
{
    // The entries cover the codes 0 to 13 and one value on either side, where the number is added
    // to the text.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {1, "Invalid command"},
        {2, "Invalid argument"},
        {3, "Method not found"},
        {4, "Not found"},
        {5, "No response"},
        {6, "Permission denied"},
        {7, "Request timed out"},
        {8, "Operation not supported"},
        {9, "Unknown error"},
        {10, "Connection failed"},
        {11, "Out of memory"},
        {12, "Parsing message data failed"},
        {13, "System error"},
        {14, "Unknown error: 14"},
        {-1, "Unknown error: -1"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ubus_strerror(c.code), c.text) << c.code;
}

}  // namespace
