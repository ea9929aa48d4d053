// The client library's events, subscriptions, notifications and monitor
// against a scripted fake daemon: the bytes it sends and how it takes what
// the daemon sends back.
#include <functional>
#include <string>
#include <vector>

#include "fake_daemon.h"

namespace {

// A message from a header and a blob built by fill().
Bytes msg(uint8_t type, uint16_t seq, uint32_t peer, const std::function<void(blob_buf &)> &fill)
{
    // A missing fill leaves a blob of just its 4-byte header. blob_raw_len() counts that header,
    // so the copy holds the whole message and the buffer can be freed before returning.
    blob_buf b{};
    blob_buf_init(&b, 0);
    if (fill)
        fill(b);
    ubus_msghdr hdr{0, type, htons(seq), htonl(peer)};
    Bytes out(sizeof(hdr) + blob_raw_len(b.head));
    std::memcpy(out.data(), &hdr, sizeof(hdr));
    std::memcpy(out.data() + sizeof(hdr), b.head, blob_raw_len(b.head));
    blob_buf_free(&b);
    return out;
}

// The library matches an answer by its sequence number, so seq has to repeat the one of the
// request being answered.
Bytes status(uint16_t seq, uint32_t peer, uint32_t code)
{
    return msg(UBUS_MSG_STATUS, seq, peer, [&](blob_buf &b) { blob_put_u32(&b, UBUS_ATTR_STATUS, code); });
}

// The daemon's answer to an ADD_OBJECT: the new id, then success.
void answer_add(FakeDaemon &f, uint16_t seq, uint32_t id)
{
    // The id has to arrive first, because the status completes the request.
    f.send(msg(UBUS_MSG_DATA, seq, 0, [&](blob_buf &b) { blob_put_u32(&b, UBUS_ATTR_OBJID, id); }));
    f.send(status(seq, 0, 0));
}

uint16_t seq_of(const Bytes &m) { return static_cast<uint16_t>(m.at(2) << 8 | m.at(3)); }

struct Heard {
    std::vector<std::string> lines;
};
Heard heard;

std::string json_of(blob_attr *m)
{
    // Members as name=u32 or name="string", enough to tell what arrived.
    std::string out;
    blob_attr *cur;
    size_t rem;
    // A table with a=1 and b="x" becomes a=1,b=x: strings get no quotes, and a member of another
    // type leaves only its name and the equals sign.
    blob_for_each_attr(cur, m, rem) {
        out += std::string(out.empty() ? "" : ",") + blobmsg_name(cur) + "=";
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            out += blobmsg_get_string(cur);
        else if (blobmsg_type(cur) == BLOBMSG_TYPE_INT32)
            out += std::to_string(blobmsg_get_u32(cur));
    }
    return out;
}

void event_cb(ubus_context *, ubus_event_handler *, const char *type, blob_attr *m)
{
    heard.lines.push_back(std::string("event ") + type + " " + json_of(m));
}

TEST(LibUbusEvents, ListenerRegistersAndHearsEvents)
{
    heard = {};
    FakeDaemon d;
    Bytes add, reg, second, ev_status;
    d.script([&](FakeDaemon &f) {
        add = f.read_msg();
        answer_add(f, 1, 0x33333333);
        reg = f.read_msg();
        // Registration is a call on the daemon's event object, so its answer names that object as
        // peer.
        f.send(status(2, UBUS_SYSTEM_OBJECT_EVENT, 0));
        second = f.read_msg();  // a second pattern: same object, no new ADD_OBJECT
        f.send(status(3, UBUS_SYSTEM_OBJECT_EVENT, 0));
        // An event reaches the listener as an INVOKE on its object, with the event's name as the
        // method and its contents as DATA; peer 0 is the daemon.
        f.send(hex("00 05 00 01 00 00 00 00 00 00 00 28 03 00 00 08 33 33 33 33 "
                   "04 00 00 0c 65 76 2e 74 65 73 74 00 07 00 00 10 85 00 00 0c 00 01 61 00 00 00 00 01"));
        ev_status = f.read_msg();
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    ubus_event_handler ev{};
    ev.cb = event_cb;
    ASSERT_EQ(ubus_register_event_handler(ctx, &ev, "ev.*"), 0);
    EXPECT_EQ(ev.obj.id, 0x33333333u);
    ASSERT_EQ(ubus_register_event_handler(ctx, &ev, "other"), 0);
    pump(ctx, d);
    d.join();

    // Without a name or type the blob is empty, so its length is just the 4 bytes of its header.
    EXPECT_EQ(to_hex(add), "00 06 00 01 00 00 00 00 00 00 00 04");  // anonymous
    // Padding is left out of an attribute's own length but counted in its parent's. In the inner
    // table 0x30 is 48: 4 for the header, 20 for the object id and 24 for the pattern, whose own
    // length says 0x15, or 21.
    EXPECT_EQ(to_hex(reg),
              to_hex(hex("00 05 00 02 00 00 00 01 00 00 00 4c 03 00 00 08 00 00 00 01 "
                         "04 00 00 0d 72 65 67 69 73 74 65 72 00 00 00 00 07 00 00 30 "
                         "85 00 00 14 00 06 6f 62 6a 65 63 74 00 00 00 00 33 33 33 33 "
                         "83 00 00 15 00 07 70 61 74 74 65 72 6e 00 00 00 65 76 2e 2a 00 00 00 00")));
    EXPECT_EQ(second[1], UBUS_MSG_INVOKE);
    ASSERT_EQ(heard.lines, std::vector<std::string>{"event ev.test a=1"});
    EXPECT_EQ(to_hex(ev_status),
              "00 01 00 01 00 00 00 00 00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08 33 33 33 33");
    ubus_free(ctx);
}

TEST(LibUbusEvents, SendEventOnTheWire)
{
    FakeDaemon d;
    Bytes sent;
    d.script([&](FakeDaemon &f) {
        sent = f.read_msg();
        f.send(status(1, UBUS_SYSTEM_OBJECT_EVENT, UBUS_STATUS_PERMISSION_DENIED));
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "k", "v");
    // The daemon's status is the result.
    EXPECT_EQ(ubus_send_event(ctx, "ev.x", b.head), UBUS_STATUS_PERMISSION_DENIED);
    d.join();
    // The event's contents are nested as "data" beside its name in "id". The length 0x18 of that
    // nested table is 24: 4 for the header, 8 for the padded name and 12 for k="v".
    EXPECT_EQ(to_hex(sent),
              to_hex(hex("00 05 00 01 00 00 00 01 00 00 00 48 03 00 00 08 00 00 00 01 "
                         "04 00 00 09 73 65 6e 64 00 00 00 00 07 00 00 30 "
                         "83 00 00 11 00 02 69 64 00 00 00 00 65 76 2e 78 00 00 00 00 "
                         "82 00 00 18 00 04 64 61 74 61 00 00 83 00 00 0a 00 01 6b 00 76 00 00 00")));
    blob_buf_free(&b);
    ubus_free(ctx);
}

// The returned object points to the method table and the type, so both are static to outlive the
// call. The type's id is cleared each time because publishing stores the daemon's id in it, and
// the next daemon has not seen that type.
ubus_object notifier_object()
{
    static const ubus_method methods[] = {UBUS_METHOD_NOARG("m", nullptr)};
    static ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);
    ubus_object obj{};
    obj.name = "test";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = 1;
    type.id = 0;
    return obj;
}

constexpr uint32_t kObj = 0x276795e0, kSub1 = 0xaaaa0001, kSub2 = 0xaaaa0002;

// First answer to a notification: it lists the subscribers whose replies are still to come. An
// empty list leaves nothing to wait for, and a code other than 0 is taken as a refusal.
Bytes notify_status(uint16_t seq, std::initializer_list<uint32_t> subs, uint32_t code = 0)
{
    return msg(UBUS_MSG_STATUS, seq, kObj, [&](blob_buf &b) {
        blob_put_u32(&b, UBUS_ATTR_OBJID, kObj);
        void *l = blob_nest_start(&b, UBUS_ATTR_SUBSCRIBERS);
        for (uint32_t s : subs)
            blob_put_u32(&b, UBUS_ATTR_UNSPEC, s);
        blob_nest_end(&b, l);
        blob_put_u32(&b, UBUS_ATTR_STATUS, code);
    });
}

// The subscriber is both the peer and the OBJID. A data message ignores code and carries the
// subscriber's id as "from", so the test can tell whose data arrived.
Bytes subscriber_reply(uint8_t type, uint16_t seq, uint32_t sub, uint32_t code)
{
    return msg(type, seq, sub, [&](blob_buf &b) {
        if (type == UBUS_MSG_STATUS)
            blob_put_u32(&b, UBUS_ATTR_STATUS, code);
        blob_put_u32(&b, UBUS_ATTR_OBJID, sub);
        if (type == UBUS_MSG_DATA) {
            void *c = blob_nest_start(&b, UBUS_ATTR_DATA);
            blobmsg_add_u32(&b, "from", sub);
            blob_nest_end(&b, c);
        }
    });
}

std::vector<std::string> notified;

TEST(LibUbusEvents, NotifyWaitsForEverySubscriberTheDaemonNames)
{
    notified.clear();
    FakeDaemon d;
    std::vector<Bytes> got;
    d.script([&](FakeDaemon &f) {
        f.read_msg();
        answer_add(f, 1, kObj);
        got.push_back(f.read_msg());  // seq 2: two subscribers, both answer
        f.send(notify_status(2, {kSub1, kSub2}));
        // Being absent from the daemon's list, this sender must neither reach status_cb nor count
        // towards completion.
        f.send(subscriber_reply(UBUS_MSG_STATUS, 2, 0x5555, 0));  // not one of them
        f.send(subscriber_reply(UBUS_MSG_STATUS, 2, kSub2, 0));
        f.send(subscriber_reply(UBUS_MSG_DATA, 2, kSub1, 0));
        f.send(subscriber_reply(UBUS_MSG_STATUS, 2, kSub1, UBUS_STATUS_METHOD_NOT_FOUND));
        got.push_back(f.read_msg());  // seq 3: without replies
        got.push_back(f.read_msg());  // seq 4: one subscriber stays silent
        f.send(notify_status(4, {kSub1}));
        got.push_back(f.read_msg());  // seq 5: refused by the daemon
        f.send(notify_status(5, {}, UBUS_STATUS_PERMISSION_DENIED));
        got.push_back(f.read_msg());  // seq 6: nobody subscribed
        f.send(notify_status(6, {}));
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    ubus_object obj = notifier_object();
    ASSERT_EQ(ubus_add_object(ctx, &obj), 0);

    ubus_notify_request nreq;
    ASSERT_EQ(ubus_notify_async(ctx, &obj, "changed", nullptr, &nreq), 0);
    // The callbacks are set after ubus_notify_async() has prepared the request and before
    // ubus_complete_request() waits for the replies.
    nreq.status_cb = [](ubus_notify_request *, int idx, int ret) {
        notified.push_back("status " + std::to_string(idx) + " " + std::to_string(ret));
    };
    nreq.data_cb = [](ubus_notify_request *, int, blob_attr *m) {
        notified.push_back("data " + json_of(m));
    };
    nreq.complete_cb = [](ubus_notify_request *, int, int ret) {
        notified.push_back("complete " + std::to_string(ret));
    };
    // A subscriber's failure does not fail the notification: status 3 is reported to status_cb,
    // yet the whole completes with 0. The index counts from 1 in the daemon's order, so kSub2
    // answering first gives "status 2 0".
    EXPECT_EQ(ubus_complete_request(ctx, &nreq.req, 2000), 0);
    EXPECT_EQ(notified, (std::vector<std::string>{"status 2 0", "data from=" + std::to_string(kSub1),
                                                  "status 1 3", "complete 0"}));

    // A negative time-out asks for no replies: the message carries the NO_REPLY attribute, the
    // last 8 bytes compared below, and the call returns without an answer from the daemon.
    EXPECT_EQ(ubus_notify(ctx, &obj, "quiet", nullptr, -1), 0);
    EXPECT_EQ(ubus_notify(ctx, &obj, "slow", nullptr, 300), UBUS_STATUS_TIMEOUT);
    EXPECT_EQ(ubus_notify(ctx, &obj, "refused", nullptr, 2000), UBUS_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(ubus_notify(ctx, &obj, "nobody", nullptr, 2000), 0);
    d.join();

    EXPECT_EQ(to_hex(got[0]), "00 0a 00 02 27 67 95 e0 00 00 00 1c 03 00 00 08 27 67 95 e0 "
                              "04 00 00 0c 63 68 61 6e 67 65 64 00 07 00 00 04");
    EXPECT_EQ(to_hex(got[1]), "00 0a 00 03 27 67 95 e0 00 00 00 24 03 00 00 08 27 67 95 e0 "
                              "04 00 00 0a 71 75 69 65 74 00 00 00 07 00 00 04 0a 00 00 05 01 00 00 00");
    // got[0] holds sequence number 2, since ADD_OBJECT took 1; entry i therefore has i + 2, which
    // also shows that no extra message was sent in between.
    for (size_t i = 2; i < got.size(); i++)
        EXPECT_EQ(seq_of(got[i]), i + 2);
    ubus_free(ctx);
}

struct SubRecord {
    std::vector<std::string> lines;
} subrec;

// The 0 returned becomes the status sent to the notifier, which the script captures as reply.
int watch_cb(ubus_context *, ubus_object *, ubus_request_data *, const char *method, blob_attr *m)
{
    subrec.lines.push_back(std::string("notify ") + method + " " + json_of(m));
    return 0;
}

TEST(LibUbusEvents, SubscriberOnTheWireAndWhatTheDaemonTellsIt)
{
    subrec = {};
    FakeDaemon d;
    Bytes sub, unsub, reply;
    d.script([&](FakeDaemon &f) {
        f.read_msg();
        answer_add(f, 1, 0x33333333);
        sub = f.read_msg();
        f.send(status(2, 0, 0));
        // A notification arrives as an INVOKE on the subscriber's own object. Sequence number 7
        // and the peer come back in the reply's header, so the notifier can match it.
        f.send(msg(UBUS_MSG_INVOKE, 7, 0x4a8b913a, [](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_OBJID, 0x33333333);
            blob_put_string(&b, UBUS_ATTR_METHOD, "changed");
            void *c = blob_nest_start(&b, UBUS_ATTR_DATA);
            blobmsg_add_u32(&b, "n", 9);
            blob_nest_end(&b, c);
        }));
        reply = f.read_msg();
        // Here the daemon reports that the watched object is gone: OBJID is the subscriber and
        // TARGET the object, whose id remove_cb receives.
        f.send(msg(UBUS_MSG_UNSUBSCRIBE, 8, 0, [](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_OBJID, 0x33333333);
            blob_put_u32(&b, UBUS_ATTR_TARGET, kObj);
        }));
        unsub = f.read_msg();
        f.send(status(3, 0, UBUS_STATUS_NOT_FOUND));
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    ubus_subscriber s{};
    s.cb = watch_cb;
    s.remove_cb = [](ubus_context *, ubus_subscriber *, uint32_t id) {
        char line[32];
        std::snprintf(line, sizeof(line), "removed %08x", id);
        subrec.lines.push_back(line);
    };
    ASSERT_EQ(ubus_register_subscriber(ctx, &s), 0);
    ASSERT_EQ(ubus_subscribe(ctx, &s, kObj), 0);
    // pump() does not fit here: the script is done only after it has read the unsubscribe request,
    // which is sent after this loop. Waiting for the two recorded lines ends the loop as soon as
    // both messages are handled.
    for (int i = 0; i < 300 && subrec.lines.size() < 2; i++) {
        pollfd p{ctx->sock.fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            ubus_handle_event(ctx);
    }
    EXPECT_EQ(ubus_unsubscribe(ctx, &s, kObj), UBUS_STATUS_NOT_FOUND);
    d.join();

    EXPECT_EQ(to_hex(sub), "00 08 00 02 00 00 00 00 00 00 00 14 03 00 00 08 33 33 33 33 08 00 00 08 27 67 95 e0");
    EXPECT_EQ(unsub.at(1), UBUS_MSG_UNSUBSCRIBE);
    EXPECT_EQ(to_hex(reply),
              "00 01 00 07 4a 8b 91 3a 00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08 33 33 33 33");
    EXPECT_EQ(subrec.lines, (std::vector<std::string>{"notify changed n=9", "removed 276795e0"}));
    ubus_free(ctx);
}

int active_calls;

TEST(LibUbusEvents, ObjectLearnsWhetherItHasSubscribersAndMonitorGetsCopies)
{
    active_calls = 0;
    FakeDaemon d;
    d.script([&](FakeDaemon &f) {
        f.read_msg();
        answer_add(f, 1, kObj);
        for (uint8_t on : {1, 0}) {
            f.send(msg(UBUS_MSG_NOTIFY, on ? 3 : 4, 0, [&](blob_buf &b) {
                blob_put_u32(&b, UBUS_ATTR_OBJID, kObj);
                blob_put_u8(&b, UBUS_ATTR_ACTIVE, on);
            }));
        }
        f.send(msg(UBUS_MSG_MONITOR, 5, 0, [](blob_buf &b) {
            blob_put_u32(&b, UBUS_MONITOR_CLIENT, 0x1234);
        }));
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    ubus_object obj = notifier_object();
    obj.subscribe_cb = [](ubus_context *, ubus_object *o) {
        // Each call appends a digit, 1 for active and 2 for inactive: 0 becomes 1, then 1 * 10 + 2
        // is 12. The other order would give 21 and a repeated call a third digit.
        active_calls = active_calls * 10 + (o->has_subscribers ? 1 : 2);
    };
    static uint32_t monitor_seq;
    monitor_seq = 0;
    ctx->monitor_cb = [](ubus_context *, uint32_t seq, blob_attr *m) {
        // The callback gets the outer blob with id 0, not the attribute inside it.
        EXPECT_EQ(blob_id(m), 0u);
        monitor_seq = seq;
    };
    ASSERT_EQ(ubus_add_object(ctx, &obj), 0);
    pump(ctx, d);
    // The script finishes without waiting for the library, so pump() may stop with messages
    // unread. The monitor message is sent last, so once its sequence number is seen the two
    // notifications have been handled too.
    for (int i = 0; i < 50 && !monitor_seq; i++) {
        pollfd p{ctx->sock.fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            ubus_handle_event(ctx);
    }
    d.join();
    EXPECT_EQ(active_calls, 12);  // became active, then inactive
    EXPECT_FALSE(obj.has_subscribers);
    EXPECT_EQ(monitor_seq, 5u);
    ubus_free(ctx);
}

bool want_path(ubus_context *, ubus_subscriber *, const char *path)
{
    return std::strncmp(path, "net.", 4) == 0;
}

TEST(LibUbusEvents, AutomaticSubscriberTakesPresentAndNewObjects)
{
    FakeDaemon d;
    std::vector<Bytes> subs;
    d.script([&](FakeDaemon &f) {
        f.read_msg();
        answer_add(f, 1, 0x33333333);  // the subscriber
        f.read_msg();
        answer_add(f, 2, 0x44444444);  // the library's listener for new objects
        // The script relies on this order: the library first publishes its listener and registers
        // it for events, then looks up what exists, so an object that appears during the lookup is
        // not missed.
        Bytes reg = f.read_msg();
        f.send(status(seq_of(reg), UBUS_SYSTEM_OBJECT_EVENT, 0));
        Bytes lookup = f.read_msg();
        // One data message per object, then a status that ends the list. Only net.lan passes
        // want_path, so a single subscribe request follows and alpha gets none.
        for (auto [path, id] : {std::pair{"alpha", 0x100u}, std::pair{"net.lan", 0x200u}}) {
            f.send(msg(UBUS_MSG_DATA, seq_of(lookup), 0, [&](blob_buf &b) {
                blob_put_string(&b, UBUS_ATTR_OBJPATH, path);
                blob_put_u32(&b, UBUS_ATTR_OBJID, id);
            }));
        }
        f.send(status(seq_of(lookup), 0, 0));
        subs.push_back(f.read_msg());
        f.send(status(seq_of(subs.back()), 0, 0));
        // A new object appears.
        f.send(msg(UBUS_MSG_INVOKE, 1, 0, [](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_OBJID, 0x44444444);
            blob_put_string(&b, UBUS_ATTR_METHOD, "ubus.object.add");
            void *c = blob_nest_start(&b, UBUS_ATTR_DATA);
            blobmsg_add_u32(&b, "id", 0x300);
            blobmsg_add_string(&b, "path", "net.wan");
            blob_nest_end(&b, c);
        }));
        subs.push_back(f.read_msg());
        f.send(status(seq_of(subs.back()), 0, 0));
        // The subscribe request is sent while the event is still being handled, so it comes before
        // the event's status.
        f.read_msg();  // the status for the event
        Bytes remove = f.read_msg();
        f.send(status(seq_of(remove), 0, 0));
    });
    ubus_context *ctx = ubus_connect(d.path());
    ASSERT_NE(ctx, nullptr);
    ubus_subscriber s{};
    s.new_obj_cb = want_path;
    ASSERT_EQ(ubus_register_subscriber(ctx, &s), 0);
    for (int i = 0; i < 300 && subs.size() < 2; i++) {
        pollfd p{ctx->sock.fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
            ubus_handle_event(ctx);
    }
    // Unregistering also ends the automatic subscription to new objects.
    EXPECT_EQ(ubus_unregister_subscriber(ctx, &s), 0);
    EXPECT_TRUE(list_empty(&ctx->auto_subscribers));
    d.join();
    ASSERT_EQ(subs.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(subs[i].at(1), UBUS_MSG_SUBSCRIBE);
        uint32_t target;
        // TARGET is the last attribute of the request, so its value is the last 4 bytes.
        std::memcpy(&target, subs[i].data() + subs[i].size() - 4, 4);
        EXPECT_EQ(ntohl(target), i ? 0x300u : 0x200u);
    }
    ubus_free(ctx);
}

}  // namespace
