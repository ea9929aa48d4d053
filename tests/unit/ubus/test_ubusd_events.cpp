// The bus daemon's events, subscriptions with notifications, and monitors.
#include "bus_fixture.h"

#include <algorithm>
#include <string>

namespace {

using namespace bus_test;

// A message the daemon sent, split into its attributes.
struct Parsed {
    uint32_t client;
    uint8_t type;
    uint16_t seq;
    uint32_t peer;
    // Holds the bytes that the pointers in tb refer to, so attributes may be used only while this
    // message is alive.
    Message msg;
    // Indexed by attribute id; an attribute that the message lacks is null.
    blob_attr *tb[UBUS_ATTR_MAX];

    explicit Parsed(const Sent &s) : client(s.client), msg(to_message(s.bytes))
    {
        // The type is a single byte and needs no conversion, unlike seq and peer, which arrive in
        // network order.
        type = msg.hdr.type;
        seq = ntohs(msg.hdr.seq);
        peer = ntohl(msg.hdr.peer);
        ubusd::parse_message(msg.blob(), tb);
    }
    // An absent attribute yields a recognisable number instead of a null dereference. It must not
    // be 0, or a message without STATUS would pass for success.
    uint32_t u32(int attr) const { return tb[attr] ? blob_get_u32(tb[attr]) : 0xdeadbeef; }
    std::string str(int attr) const { return tb[attr] ? blob_get_string(tb[attr]) : "(none)"; }
    // The DATA payload as blobmsg attributes, looked up by name.
    blob_attr *member(const char *name)
    {
        // Returns the first well-formed member with that name, or null when there is no DATA or no
        // match. The result points into msg, so callers check it before reading and must not keep
        // it longer than this object.
        if (!tb[UBUS_ATTR_DATA])
            return nullptr;
        blob_attr *cur;
        size_t rem;
        blob_for_each_attr(cur, tb[UBUS_ATTR_DATA], rem)
            if (blobmsg_check_attr(cur, true) && !std::strcmp(blobmsg_name(cur), name))
                return cur;
        return nullptr;
    }
};

// Keeps the order of sending, which the tests rely on when they index the result.
std::vector<Parsed> parse_all(const std::vector<Sent> &sent)
{
    std::vector<Parsed> out;
    for (const auto &s : sent)
        out.emplace_back(s);
    return out;
}

// An INVOKE of a daemon object with blobmsg arguments.
Bytes invoke(uint16_t seq, uint32_t object, const char *method,
             const std::function<void(blob_buf &)> &args)
{
    // The object id goes into both the peer field and OBJID, and the status later echoes the peer.
    // A null args leaves DATA out altogether, whereas a function that adds nothing produces an
    // empty DATA; the refusal tests need the first form and the monitor calls use the second.
    return build(UBUS_MSG_INVOKE, seq, object, [&](blob_buf &b) {
        blob_put_u32(&b, UBUS_ATTR_OBJID, object);
        blob_put_string(&b, UBUS_ATTR_METHOD, method);
        if (args) {
            void *data = blob_nest_start(&b, UBUS_ATTR_DATA);
            args(b);
            // Closing the nest fixes DATA's length, so it has to follow the last argument.
            blob_nest_end(&b, data);
        }
    });
}

Bytes register_pattern(uint16_t seq, uint32_t object, const char *pattern)
{
    // A null pattern omits the member, which differs from passing "" and lets a test cover both
    // refusals.
    return invoke(seq, UBUS_SYSTEM_OBJECT_EVENT, "register", [&](blob_buf &b) {
        blobmsg_add_u32(&b, "object", object);
        if (pattern)
            blobmsg_add_string(&b, "pattern", pattern);
    });
}

Bytes send_event(uint16_t seq, const char *id, const std::function<void(blob_buf &)> &data)
{
    // A null id omits the member. The data table is opened even when no filler is given, so a null
    // data means an empty table; a test for absent data has to build its call with invoke()
    // directly.
    return invoke(seq, UBUS_SYSTEM_OBJECT_EVENT, "send", [&](blob_buf &b) {
        if (id)
            blobmsg_add_string(&b, "id", id);
        void *t = blobmsg_open_table(&b, "data");
        if (data)
            data(b);
        blobmsg_close_table(&b, t);
    });
}

// With neither path nor type, the request creates an object that can be addressed only by its id.
const Bytes kAddAnonymous = build(UBUS_MSG_ADD_OBJECT, 1, 0, [](blob_buf &) {});

class EventTest : public BusTest {
protected:
    // An anonymous object of client, as listeners and subscribers use.
    uint32_t anonymous(uint32_t client)
    {
        // Expects the usual DATA and STATUS pair, so earlier output must have been taken before
        // this is called. EXPECT is used because ASSERT cannot return from a function with a
        // result; at() then throws if no reply came, rather than reading past the end.
        feed(client, kAddAnonymous);
        auto sent = parse_all(out.take());
        EXPECT_EQ(sent.size(), 2u);
        return sent.at(0).u32(UBUS_ATTR_OBJID);
    }
    // Registers all the patterns for one new object, which lets a test give a single listener
    // overlapping patterns. Each registration must answer with one status and nothing else.
    uint32_t listener(uint32_t client, std::initializer_list<const char *> patterns)
    {
        const uint32_t id = anonymous(client);
        for (const char *p : patterns) {
            feed(client, register_pattern(2, id, p));
            auto sent = out.take();
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_EQ(status_of(sent.at(0).bytes), 0u) << p;
        }
        return id;
    }
};

TEST_F(EventTest, SentEventReachesListenerAsCall)
{
    publish();
    const uint32_t ev = listener(kCaller, {"ev.*"});
    // The expected bytes below spell out this id, so the check fails here first if the sequence of
    // ids has shifted.
    EXPECT_EQ(ev, 0x33333333u);
    feed(kServer, send_event(7, "ev.test", [](blob_buf &b) { blobmsg_add_u32(&b, "a", 1); }));
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 2u);
    // OBJID = the listener, METHOD = the event name, DATA = the event's data;
    // peer 0 and the daemon's own sequence number.
    EXPECT_EQ(sent[0].client, kCaller);
    // The length 0x28 is 40: 4 root, 8 OBJID, 12 METHOD ("ev.test" with its NUL fills 8) and 16
    // DATA. The seq is 1 although the sender used 7.
    EXPECT_EQ(to_hex(sent[0].bytes),
              "00 05 00 01 00 00 00 00 00 00 00 28 03 00 00 08 33 33 33 33 "
              "04 00 00 0c 65 76 2e 74 65 73 74 00 07 00 00 10 85 00 00 0c 00 01 61 00 00 00 00 01");
    // The sender's status answers its call of object 1.
    EXPECT_EQ(sent[1].client, kServer);
    EXPECT_EQ(to_hex(sent[1].bytes), "00 01 00 07 00 00 00 01 00 00 00 0c 01 00 00 08 00 00 00 00");

    // The listener's status for the event (peer 0) goes nowhere.
    feed(kCaller, build(UBUS_MSG_STATUS, 1, 0, [&](blob_buf &b) {
        blob_put_u32(&b, UBUS_ATTR_STATUS, 0);
        blob_put_u32(&b, UBUS_ATTR_OBJID, ev);
    }));
    EXPECT_TRUE(out.take().empty());
}

TEST_F(EventTest, PatternsMatchExactlyOrByPrefixAndDeliverOnce)
{
    publish();
    const uint32_t other = connect();
    out.take();
    const uint32_t prefix = listener(kCaller, {"ev.*"});
    const uint32_t exact = listener(kCaller, {"exact"});
    const uint32_t all = listener(other, {"*", "ev.*", "exact"});  // overlapping patterns
    const uint32_t own = listener(kServer, {"*"});                 // the sender's own

    // The star stands for any ending, including none: "ev." matches "ev.*" but "ev" does not, as
    // it lacks the dot. A pattern without a star needs equality, so "exactly" misses "exact". The
    // empty event name reaches only the bare star.
    struct Case {
        const char *event;
        std::vector<uint32_t> reached;
    } cases[] = {
        {"ev.test", {all, prefix}},
        {"ev.", {all, prefix}},
        {"ev", {all}},
        {"exact", {all, exact}},
        {"exactly", {all}},
        {"", {all}},
    };
    for (const auto &c : cases) {
        feed(kServer, send_event(3, c.event, nullptr));
        auto sent = parse_all(out.take());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().client, kServer);
        EXPECT_EQ(sent.back().u32(UBUS_ATTR_STATUS), 0u);
        // The status comes after the deliveries, so removing the last message leaves just the
        // listeners' calls.
        sent.pop_back();  // the sender's status
        std::vector<uint32_t> reached;
        for (auto &p : sent) {
            EXPECT_EQ(p.type, UBUS_MSG_INVOKE);
            EXPECT_EQ(p.str(UBUS_ATTR_METHOD), c.event);
            EXPECT_NE(p.u32(UBUS_ATTR_OBJID), own) << "a client heard its own event";
            reached.push_back(p.u32(UBUS_ATTR_OBJID));
        }
        // Both lists are sorted because the order among listeners is not part of what is tested.
        // Duplicates survive sorting, so a listener reached once per matching pattern would make
        // the comparison fail.
        std::sort(reached.begin(), reached.end());
        auto expect = c.reached;
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(reached, expect) << c.event;
    }
}

TEST_F(EventTest, RegisterAndSendRefusals)
{
    publish();
    // Created before the table, because the requests in it are encoded with this id when the table
    // is initialised.
    const uint32_t mine = anonymous(kCaller);
    // A client without root rights, for the case where only the uid stands in the way. Its HELLO
    // is discarded before the cases count messages.
    const uint32_t nobody = connect(65534);
    out.take();
    struct Case {
        const char *what;
        uint32_t client;
        Bytes wire;
        uint32_t status;
    } cases[] = {
        {"register without data", kCaller, invoke(2, UBUS_SYSTEM_OBJECT_EVENT, "register", nullptr),
         UBUS_STATUS_INVALID_ARGUMENT},
        {"register without pattern", kCaller, register_pattern(2, mine, nullptr),
         UBUS_STATUS_INVALID_ARGUMENT},
        {"empty pattern", kCaller, register_pattern(2, mine, ""), UBUS_STATUS_INVALID_ARGUMENT},
        {"daemon's object", kCaller, register_pattern(2, UBUS_SYSTEM_OBJECT_EVENT, "*"),
         UBUS_STATUS_PERMISSION_DENIED},
        {"unknown object", kCaller, register_pattern(2, 0x12345678, "*"), UBUS_STATUS_NOT_FOUND},
        {"someone else's object", kServer, register_pattern(2, mine, "*"),
         UBUS_STATUS_PERMISSION_DENIED},
        {"not root", nobody, register_pattern(2, mine, "*"), UBUS_STATUS_PERMISSION_DENIED},
        {"reserved name", kServer, send_event(2, "ubus.object.add", nullptr),
         UBUS_STATUS_PERMISSION_DENIED},
        {"send without id", kServer, send_event(2, nullptr, nullptr), UBUS_STATUS_INVALID_ARGUMENT},
        {"send without data", kServer,
         invoke(2, UBUS_SYSTEM_OBJECT_EVENT, "send",
                [](blob_buf &b) { blobmsg_add_string(&b, "id", "x"); }),
         UBUS_STATUS_INVALID_ARGUMENT},
        {"unknown method", kServer, invoke(2, UBUS_SYSTEM_OBJECT_EVENT, "other", nullptr),
         UBUS_STATUS_INVALID_COMMAND},
    };
    for (const auto &c : cases) {
        feed(c.client, c.wire);
        auto sent = out.take();
        // Exactly one message also means that a refused event was not delivered to anyone.
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(status_of(sent[0].bytes), c.status) << c.what;
    }
    // None of the refused registrations may leave a pattern behind.
    EXPECT_EQ(bus.pattern_count(), 0u);
}

TEST_F(EventTest, ObjectsAnnounceThemselvesWhenAddedAndRemoved)
{
    publish();
    const uint32_t ev = listener(kCaller, {"ubus.object.*"});
    // The listener is registered before this client publishes, otherwise the announcement would
    // have nobody to reach.
    const uint32_t other = connect();
    out.take();

    feed(other, build(UBUS_MSG_ADD_OBJECT, 4, 0, [](blob_buf &b) {
        blob_put_string(&b, UBUS_ATTR_OBJPATH, "alpha");
        blob_put_u32(&b, UBUS_ATTR_OBJTYPE, kType);
    }));
    auto sent = parse_all(out.take());
    // The event goes out before the publisher has its id: whoever waits for
    // the object hears of it at once.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].client, kCaller);
    EXPECT_EQ(sent[0].u32(UBUS_ATTR_OBJID), ev);
    EXPECT_EQ(sent[0].str(UBUS_ATTR_METHOD), "ubus.object.add");
    const uint32_t alpha = sent[1].u32(UBUS_ATTR_OBJID);
    // Stops the test if a member is absent, since the reads below would dereference null.
    ASSERT_TRUE(sent[0].member("id") && sent[0].member("path"));
    EXPECT_EQ(blobmsg_get_u32(sent[0].member("id")), alpha);
    EXPECT_STREQ(blobmsg_get_string(sent[0].member("path")), "alpha");

    // Anonymous objects are not announced.
    feed(other, kAddAnonymous);
    // Just the DATA and STATUS of the request itself; an announcement would be a third message.
    EXPECT_EQ(out.take().size(), 2u);

    // Going away, by removal or with the client, is announced too.
    feed(other, build(UBUS_MSG_REMOVE_OBJECT, 5, 0, [&](blob_buf &b) {
        blob_put_u32(&b, UBUS_ATTR_OBJID, alpha);
    }));
    sent = parse_all(out.take());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].str(UBUS_ATTR_METHOD), "ubus.object.remove");
    EXPECT_STREQ(blobmsg_get_string(sent[0].member("path")), "alpha");
    // This withdraws "test". Nobody asked for the removal, so the event is the only output, with
    // no DATA or STATUS around it.
    bus.remove_client(kServer);
    sent = parse_all(out.take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].str(UBUS_ATTR_METHOD), "ubus.object.remove");
    EXPECT_STREQ(blobmsg_get_string(sent[0].member("path")), "test");

    // A listener that leaves takes its patterns along.
    EXPECT_EQ(bus.pattern_count(), 1u);
    bus.remove_client(kCaller);
    EXPECT_EQ(bus.pattern_count(), 0u);
}

class SubscribeTest : public EventTest {
protected:
    // OBJID names the object that receives notifications and TARGET the one being watched. The
    // type is a parameter because subscribing and unsubscribing use the same attributes.
    Bytes subscribe(uint8_t type, uint32_t sub, uint32_t target)
    {
        return build(type, 3, 0, [&](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_OBJID, sub);
            blob_put_u32(&b, UBUS_ATTR_TARGET, target);
        });
    }
    // Sends for kObject whoever the client is, which lets a test try it from a client that does
    // not own the object. NO_REPLY is added only on request, as its absence is what asks for
    // replies.
    Bytes notify(uint16_t seq, bool no_reply)
    {
        return build(UBUS_MSG_NOTIFY, seq, kObject, [&](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_OBJID, kObject);
            blob_put_string(&b, UBUS_ATTR_METHOD, "changed");
            void *d = blob_nest_start(&b, UBUS_ATTR_DATA);
            blobmsg_add_u32(&b, "n", 9);
            blob_nest_end(&b, d);
            if (no_reply)
                blob_put_u8(&b, UBUS_ATTR_NO_REPLY, 1);
        });
    }
};

TEST_F(SubscribeTest, NotificationsReachSubscribersAndTheirStatusComesBack)
{
    publish();
    const uint32_t other = connect();
    out.take();
    // Each subscriber belongs to a different client, so the test can tell by client which delivery
    // is which.
    const uint32_t sub1 = anonymous(kCaller), sub2 = anonymous(other);

    // The first subscriber makes the target active; its owner is told.
    feed(kCaller, subscribe(UBUS_MSG_SUBSCRIBE, sub1, kObject));
    // The owner's news is queued before the subscriber's own status, hence the order of the
    // checks.
    auto sent = parse_all(out.take());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].client, kServer);
    EXPECT_EQ(sent[0].type, UBUS_MSG_NOTIFY);
    EXPECT_EQ(sent[0].u32(UBUS_ATTR_OBJID), kObject);
    ASSERT_TRUE(sent[0].tb[UBUS_ATTR_ACTIVE]);
    EXPECT_EQ(blob_get_u8(sent[0].tb[UBUS_ATTR_ACTIVE]), 1);
    EXPECT_EQ(sent[1].client, kCaller);
    EXPECT_EQ(sent[1].u32(UBUS_ATTR_STATUS), 0u);
    // The target is active already, so this produces the status alone: the owner hears of changes
    // between none and some, not of each subscriber.
    feed(other, subscribe(UBUS_MSG_SUBSCRIBE, sub2, kObject));
    sent = parse_all(out.take());
    ASSERT_EQ(sent.size(), 1u);  // no news for the owner
    EXPECT_EQ(bus.subscription_count(), 2u);

    // The notifier learns the subscribers from the daemon's status, then
    // each subscriber gets a call with the notifier's seq, from its client.
    feed(kServer, notify(8, false));
    sent = parse_all(out.take());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].client, kServer);
    EXPECT_EQ(sent[0].type, UBUS_MSG_STATUS);
    EXPECT_EQ(sent[0].seq, 8);
    EXPECT_EQ(sent[0].peer, kObject);
    std::vector<uint32_t> listed;
    blob_attr *cur;
    size_t rem;
    ASSERT_TRUE(sent[0].tb[UBUS_ATTR_SUBSCRIBERS]);
    // SUBSCRIBERS nests one plain integer per subscribed object, here in the order they
    // subscribed.
    blob_for_each_attr(cur, sent[0].tb[UBUS_ATTR_SUBSCRIBERS], rem)
        listed.push_back(blob_get_u32(cur));
    EXPECT_EQ(listed, (std::vector<uint32_t>{sub1, sub2}));
    // Index 0 was the status to the notifier, so the calls are at 1 and 2.
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(sent[i].type, UBUS_MSG_INVOKE);
        EXPECT_EQ(sent[i].seq, 8);
        // The peer is the notifier's client id, which a subscriber uses as the address of its
        // status.
        EXPECT_EQ(sent[i].peer, kServer);
        EXPECT_EQ(sent[i].str(UBUS_ATTR_METHOD), "changed");
        EXPECT_EQ(sent[i].tb[UBUS_ATTR_NO_REPLY], nullptr);
        ASSERT_TRUE(sent[i].member("n"));
        EXPECT_EQ(blobmsg_get_u32(sent[i].member("n")), 9u);
    }
    EXPECT_EQ(sent[1].client, kCaller);
    EXPECT_EQ(sent[1].u32(UBUS_ATTR_OBJID), sub1);
    EXPECT_EQ(sent[2].client, other);

    // A subscriber's status reaches the notifier as coming from its object.
    feed(kCaller, build(UBUS_MSG_STATUS, 8, kServer, [&](blob_buf &b) {
        blob_put_u32(&b, UBUS_ATTR_STATUS, 0);
        blob_put_u32(&b, UBUS_ATTR_OBJID, sub1);
    }));
    sent = parse_all(out.take());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].client, kServer);
    EXPECT_EQ(sent[0].seq, 8);
    // The peer has been changed from the notifier's id to the subscribing object, so the notifier
    // can tell which of the listed subscribers answered.
    EXPECT_EQ(sent[0].peer, sub1);

    // Without replies: no status, and the calls say so.
    feed(kServer, notify(9, true));
    sent = parse_all(out.take());
    // The same two calls as before, without the leading status that listed the subscribers.
    ASSERT_EQ(sent.size(), 2u);
    for (auto &p : sent) {
        EXPECT_EQ(p.type, UBUS_MSG_INVOKE);
        ASSERT_TRUE(p.tb[UBUS_ATTR_NO_REPLY]);
    }

    // Unsubscribing the last one makes the target inactive.
    feed(kCaller, subscribe(UBUS_MSG_UNSUBSCRIBE, sub1, kObject));
    // One subscriber remains, so the owner is not told anything yet.
    EXPECT_EQ(out.take().size(), 1u);
    feed(other, subscribe(UBUS_MSG_UNSUBSCRIBE, sub2, kObject));
    sent = parse_all(out.take());
    // The notice with ACTIVE 0 goes to the owner first, then the status to the client that
    // unsubscribed.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, UBUS_MSG_NOTIFY);
    EXPECT_EQ(blob_get_u8(sent[0].tb[UBUS_ATTR_ACTIVE]), 0);
    EXPECT_EQ(bus.subscription_count(), 0u);
}

TEST_F(SubscribeTest, VanishingObjectsEndTheirSubscriptions)
{
    publish();
    const uint32_t sub = anonymous(kCaller);
    feed(kCaller, subscribe(UBUS_MSG_SUBSCRIBE, sub, kObject));
    out.take();

    // The target goes: the subscriber is told which one.
    bus.remove_client(kServer);
    auto sent = parse_all(out.take());
    // The client left without asking for anything, so there is no status, only the message to the
    // subscriber.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].client, kCaller);
    EXPECT_EQ(sent[0].type, UBUS_MSG_UNSUBSCRIBE);
    EXPECT_EQ(sent[0].u32(UBUS_ATTR_OBJID), sub);
    EXPECT_EQ(sent[0].u32(UBUS_ATTR_TARGET), kObject);
    EXPECT_EQ(bus.subscription_count(), 0u);

    // The subscriber goes: the target's owner is told it has none left.
    const uint32_t server = connect();
    out.take();
    feed(server, kAddTest);
    const uint32_t target = parse_all(out.take()).at(0).u32(UBUS_ATTR_OBJID);
    const uint32_t sub2 = anonymous(kCaller);
    feed(kCaller, subscribe(UBUS_MSG_SUBSCRIBE, sub2, target));
    out.take();
    feed(kCaller, build(UBUS_MSG_REMOVE_OBJECT, 6, 0, [&](blob_buf &b) {
        blob_put_u32(&b, UBUS_ATTR_OBJID, sub2);
    }));
    sent = parse_all(out.take());
    // The notice to the owner comes first, then the DATA and STATUS that answer the removal.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].client, server);
    EXPECT_EQ(sent[0].type, UBUS_MSG_NOTIFY);
    EXPECT_EQ(blob_get_u8(sent[0].tb[UBUS_ATTR_ACTIVE]), 0);
    EXPECT_EQ(bus.subscription_count(), 0u);
}

TEST_F(SubscribeTest, Refusals)
{
    publish();
    const uint32_t mine = anonymous(kCaller);
    // Belongs to the client that also owns kObject. It serves as a foreign subscriber for kCaller
    // and, used by kServer itself, as an attempt to subscribe to an object of the same client.
    const uint32_t theirs = anonymous(kServer);
    struct Case {
        const char *what;
        uint32_t client;
        Bytes wire;
        uint32_t status;
    } cases[] = {
        {"no target", kCaller, build(UBUS_MSG_SUBSCRIBE, 3, 0, [&](blob_buf &b) {
             blob_put_u32(&b, UBUS_ATTR_OBJID, mine);
         }), UBUS_STATUS_INVALID_ARGUMENT},
        {"unknown subscriber", kCaller, subscribe(UBUS_MSG_SUBSCRIBE, 0x9999, kObject),
         UBUS_STATUS_NOT_FOUND},
        {"someone else's subscriber", kCaller, subscribe(UBUS_MSG_SUBSCRIBE, theirs, kObject),
         UBUS_STATUS_INVALID_ARGUMENT},
        {"unknown target", kCaller, subscribe(UBUS_MSG_SUBSCRIBE, mine, 0x9999),
         UBUS_STATUS_NOT_FOUND},
        {"own target", kServer, subscribe(UBUS_MSG_SUBSCRIBE, theirs, kObject),
         UBUS_STATUS_INVALID_ARGUMENT},
        {"not subscribed", kCaller, subscribe(UBUS_MSG_UNSUBSCRIBE, mine, kObject),
         UBUS_STATUS_NOT_FOUND},
        {"notify for someone else's object", kCaller, notify(4, false),
         UBUS_STATUS_PERMISSION_DENIED},
        {"notify without method", kServer, build(UBUS_MSG_NOTIFY, 3, 0, [&](blob_buf &b) {
             blob_put_u32(&b, UBUS_ATTR_OBJID, kObject);
         }), UBUS_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        feed(c.client, c.wire);
        auto sent = out.take();
        // A single message to the requester also shows that the target's owner was not told of a
        // subscription that failed.
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].client, c.client) << c.what;
        EXPECT_EQ(status_of(sent[0].bytes), c.status) << c.what;
    }
    // No refused request may have left a subscription, or later notifications would go to it.
    EXPECT_EQ(bus.subscription_count(), 0u);
}

TEST_F(EventTest, MonitorSeesTrafficBothWays)
{
    publish();
    const uint32_t nobody = connect(65534);
    out.take();
    // The method name alone decides what happens; the call carries an empty DATA.
    const auto monitor = [&](uint32_t client, const char *method) {
        feed(client, invoke(1, UBUS_SYSTEM_OBJECT_MONITOR, method, [](blob_buf &) {}));
    };
    monitor(nobody, "add");
    // Permission depends on the client's uid, so the same "add" that fails here succeeds for
    // kCaller below.
    EXPECT_EQ(status_of(out.take().at(0).bytes), UBUS_STATUS_PERMISSION_DENIED);
    monitor(kCaller, "other");
    EXPECT_EQ(status_of(out.take().at(0).bytes), UBUS_STATUS_METHOD_NOT_FOUND);
    monitor(kCaller, "add");
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 2u);  // the status, and the monitor's copy of it
    EXPECT_EQ(status_of(sent[0].bytes), 0u);
    EXPECT_EQ(bus.monitor_count(), 1u);

    feed(kServer, hex("00 03 00 07 00 00 00 00 00 00 00 0c 02 00 00 08 61 62 63 00"));
    sent = out.take();
    ASSERT_EQ(sent.size(), 3u);  // copy of the ping, the reply, copy of the reply
    const auto copy_of = [](const Sent &s) {
        // Blob policies are indexed by attribute id, so the entries follow the order of the
        // UBUS_MONITOR values: client, peer, send, seq, type, data.
        static const blob_attr_info policy[UBUS_MONITOR_MAX] = {
            {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_INT32, 0, 0, nullptr},
            {BLOB_ATTR_INT8, 0, 0, nullptr},  {BLOB_ATTR_INT32, 0, 0, nullptr},
            {BLOB_ATTR_INT32, 0, 0, nullptr}, {BLOB_ATTR_NESTED, 0, 0, nullptr},
        };
        Message m = to_message(s.bytes);
        blob_attr *tb[UBUS_MONITOR_MAX];
        blob_parse(m.blob(), tb, policy, UBUS_MONITOR_MAX);
        // A copy has to carry all six attributes, whichever direction the message went.
        for (auto *a : tb)
            EXPECT_NE(a, nullptr);
        // Rendering the copy as one line lets a single comparison cover every field printed, and a
        // failure shows them together.
        char line[160];
        std::snprintf(line, sizeof(line), "type %u seq %u client %08x peer %u send %u seq %u data %s",
                      m.hdr.type, ntohs(m.hdr.seq), blob_get_u32(tb[UBUS_MONITOR_CLIENT]),
                      blob_get_u32(tb[UBUS_MONITOR_PEER]), blob_get_u8(tb[UBUS_MONITOR_SEND]),
                      blob_get_u32(tb[UBUS_MONITOR_SEQ]),
                      to_hex(Bytes(static_cast<uint8_t *>(blob_data(tb[UBUS_MONITOR_DATA])),
                                   static_cast<uint8_t *>(blob_data(tb[UBUS_MONITOR_DATA])) +
                                       blob_len(tb[UBUS_MONITOR_DATA])))
                          .c_str());
        return std::string(line);
    };
    EXPECT_EQ(sent[0].client, kCaller);
    // The first seq is the monitor's own count of copies, and the copied status above was number
    // 1. The second seq is the one the message carried. Send 0 marks a message from the client and
    // 1 a message to it, and the client field names kServer in both. The data is the message's
    // attributes without the 4-byte root header.
    EXPECT_EQ(copy_of(sent[0]), "type 11 seq 2 client 11111111 peer 0 send 0 seq 7 data 02 00 00 08 61 62 63 00");
    EXPECT_EQ(sent[1].client, kServer);
    EXPECT_EQ(copy_of(sent[2]), "type 11 seq 3 client 11111111 peer 0 send 1 seq 7 data 02 00 00 08 61 62 63 00");

    // A copy of a message at the size limit would exceed it: none is sent.
    const Bytes big = build(UBUS_MSG_PING, 9, 0, [](blob_buf &b) {
        // The root and the attribute take 4 header bytes each, so this fill brings the blob
        // exactly to the limit, which the assertion below confirms.
        std::vector<uint8_t> fill(UBUS_MAX_MSGLEN - 8, 0);
        blob_put(&b, UBUS_ATTR_DATA, fill.data(), static_cast<unsigned>(fill.size()));
    });
    ASSERT_EQ(big.size() - 8, size_t{UBUS_MAX_MSGLEN});
    feed(kServer, big);
    sent = out.take();
    // The ping is still answered; what is absent is the copy of the ping and the copy of its
    // reply, each of which would need room for the monitor's own attributes.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].client, kServer);

    monitor(kCaller, "remove");
    // Discards whatever the removal produced, so the next count covers the ping alone.
    out.take();
    feed(kServer, hex("00 03 00 08 00 00 00 00 00 00 00 04"));
    EXPECT_EQ(out.take().size(), 1u);  // only the reply
    // Registers again so that the disconnect has a monitor to clean up; the earlier "remove" has
    // already taken the first one away.
    monitor(kCaller, "add");
    bus.remove_client(kCaller);
    EXPECT_EQ(bus.monitor_count(), 0u);
}

}  // namespace
