// The bus daemon's message handling, driven with captured client messages.
#include "bus_fixture.h"

namespace {

using namespace bus_test;

// A message on the wire is an 8-byte header (version, type, 16-bit seq, 32-bit peer, in network
// order) followed by one root blob whose length counts its own 4 bytes. In HELLO the peer field
// carries the id given to the new client, here 11 11 11 11, and the blob length of 4 means there
// are no attributes.
TEST_F(BusTest, HelloCarriesTheClientId)
{
    const uint32_t id = connect();
    EXPECT_EQ(id, kServer);  // 7 is reserved for the daemon's own objects
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].client, id);
    EXPECT_EQ(to_hex(sent[0].bytes), "00 00 00 00 11 11 11 11 00 00 00 04");
}

// The expected bytes contain literal object and type ids, so this test holds only while ids come
// out in a fixed sequence. The second client takes no part otherwise; the calls before kAddTest
// should stay as they are.
TEST_F(BusTest, AddObjectRepliesWithIdsThenStatus)
{
    connect();
    connect();
    out.take();
    feed(kServer, kAddTest);
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 2u);
    // Type 2 is DATA, and the request's seq 1 is echoed. The blob length 0x14 is 20: 4 for the
    // root, 8 for OBJID (id 3) and 8 for OBJTYPE (id 5). Each attribute header holds the id in its
    // top byte and a length that includes the header.
    EXPECT_EQ(to_hex(sent[0].bytes),
              "00 02 00 01 00 00 00 00 00 00 00 14 03 00 00 08 27 67 95 e0 05 00 00 08 22 22 22 22");
    EXPECT_EQ(to_hex(sent[1].bytes),
              "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");
    EXPECT_EQ(bus.object_count(), 1u);
    EXPECT_EQ(bus.type_count(), 1u);
}

// publish() leaves kServer and kCaller connected, with "test" owned by kServer and nothing waiting
// in the sink, so the two messages taken below both answer this lookup.
TEST_F(BusTest, LookupDescribesObjectWithItsSignature)
{
    publish();
    feed(kCaller, build(UBUS_MSG_LOOKUP, 1, 0, [](blob_buf &b) {
        blob_put_string(&b, UBUS_ATTR_OBJPATH, "test");
    }));
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 2u);
    // OBJPATH, OBJID, OBJTYPE, then the signature exactly as published.
    const Bytes sig(kAddTest.begin() + 24, kAddTest.end());
    // The length 0x80 is 128: 4 for the root, 12 for OBJPATH, 8 each for OBJID and OBJTYPE, and 96
    // bytes of signature. OBJPATH states length 9 (4 plus "test" and its NUL) but occupies 12,
    // because attributes are padded to 4 bytes. The signature was cut from offset 24 for the same
    // reason: 8 header, 4 root and 12 path bytes precede it.
    Bytes expect = hex("00 02 00 01 00 00 00 00 00 00 00 80"
                       "02 00 00 09 74 65 73 74 00 00 00 00"
                       "03 00 00 08 27 67 95 e0 05 00 00 08 22 22 22 22");
    expect.insert(expect.end(), sig.begin(), sig.end());
    EXPECT_EQ(to_hex(sent[0].bytes), to_hex(expect));
    EXPECT_EQ(status_of(sent[1].bytes), 0u);
}

TEST_F(BusTest, LookupPatternsAndErrors)
{
    publish();
    // Naming the existing type adds an object without adding a type, which is why the counts below
    // are 3 and 1.
    feed(kServer, build(UBUS_MSG_ADD_OBJECT, 2, 0, [](blob_buf &b) {
        blob_put_string(&b, UBUS_ATTR_OBJPATH, "alpha");
        blob_put_u32(&b, UBUS_ATTR_OBJTYPE, kType);  // same type again
    }));
    feed(kServer, build(UBUS_MSG_ADD_OBJECT, 3, 0, [](blob_buf &) {}));  // anonymous
    out.take();
    EXPECT_EQ(bus.object_count(), 3u);
    EXPECT_EQ(bus.type_count(), 1u);

    // The found paths are listed in the order the replies must come: "alpha" precedes "test"
    // although it was added later. The anonymous object has no path and is in none of the lists.
    // "tes" shows that a prefix matches only with a trailing star, and an empty path is an error
    // while an absent one lists everything.
    struct Case {
        const char *path;  // nullptr: no OBJPATH
        std::vector<std::string> found;
        uint32_t status;
    } cases[] = {
        {nullptr, {"alpha", "test"}, 0},
        {"te*", {"test"}, 0},
        {"*", {"alpha", "test"}, 0},
        {"test", {"test"}, 0},
        {"tes", {}, UBUS_STATUS_NOT_FOUND},
        {"", {}, UBUS_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        feed(kCaller, build(UBUS_MSG_LOOKUP, 9, 0, [&](blob_buf &b) {
            if (c.path)
                blob_put_string(&b, UBUS_ATTR_OBJPATH, c.path);
        }));
        auto sent = out.take();
        // A lookup yields one DATA message per match and then one STATUS, so a failed lookup still
        // sends exactly one message.
        ASSERT_EQ(sent.size(), c.found.size() + 1) << (c.path ? c.path : "(all)");
        for (size_t i = 0; i < c.found.size(); i++) {
            // OBJPATH is the first attribute, so its text begins after 8 header bytes, 4 root
            // bytes and 4 attribute header bytes. Its NUL is part of the payload, which lets it be
            // read as a C string.
            const char *path = reinterpret_cast<const char *>(sent[i].bytes.data() + 16);
            EXPECT_EQ(path, c.found[i]);
        }
        EXPECT_EQ(status_of(sent.back().bytes), c.status) << (c.path ? c.path : "(all)");
    }
}

// The cases share one bus, so each refusal must leave the object and type counts as publish() set
// them; a partly added object would also upset the cases after it.
TEST_F(BusTest, AddObjectRejections)
{
    publish();
    struct Case {
        const char *what;
        uid_t uid;
        std::function<void(blob_buf &)> fill;
        uint32_t status;
    } cases[] = {
        {"path taken", 0,
         [](blob_buf &b) {
             blob_put_string(&b, UBUS_ATTR_OBJPATH, "test");
             blob_put_u32(&b, UBUS_ATTR_OBJTYPE, kType);
         },
         UBUS_STATUS_INVALID_ARGUMENT},
        {"empty path", 0,
         [](blob_buf &b) {
             blob_put_string(&b, UBUS_ATTR_OBJPATH, "");
             blob_put_u32(&b, UBUS_ATTR_OBJTYPE, kType);
         },
         UBUS_STATUS_INVALID_ARGUMENT},
        {"unknown type", 0,
         [](blob_buf &b) {
             blob_put_string(&b, UBUS_ATTR_OBJPATH, "x");
             // No object has registered this type. A well-formed but unknown id gives NOT_FOUND,
             // whereas a path with no type at all is an invalid argument.
             blob_put_u32(&b, UBUS_ATTR_OBJTYPE, 0x999);
         },
         UBUS_STATUS_NOT_FOUND},
        {"path without type", 0,
         [](blob_buf &b) { blob_put_string(&b, UBUS_ATTR_OBJPATH, "x"); },
         UBUS_STATUS_INVALID_ARGUMENT},
        {"bad signature", 0,
         [](blob_buf &b) {
             blob_put_string(&b, UBUS_ATTR_OBJPATH, "x");
             // Each member of a signature has to be a table describing one method. A string in
             // that place makes the whole request fail, and no type may be left behind.
             void *sig = blob_nest_start(&b, UBUS_ATTR_SIGNATURE);
             blobmsg_add_string(&b, "m", "not a table");
             blob_nest_end(&b, sig);
         },
         UBUS_STATUS_INVALID_ARGUMENT},
        {"not root", 1000,
         [](blob_buf &b) {
             blob_put_string(&b, UBUS_ATTR_OBJPATH, "x");
             blob_put_u32(&b, UBUS_ATTR_OBJTYPE, kType);
         },
         UBUS_STATUS_PERMISSION_DENIED},
    };
    for (const auto &c : cases) {
        // A non-zero uid needs a client of its own, because permission depends on who connected.
        // The take() that follows discards that client's HELLO, so that one message remains to be
        // counted.
        const uint32_t client = c.uid ? connect(c.uid) : kServer;
        out.take();
        feed(client, build(UBUS_MSG_ADD_OBJECT, 5, 0, c.fill));
        auto sent = out.take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(status_of(sent[0].bytes), c.status) << c.what;
        EXPECT_EQ(bus.object_count(), 1u) << c.what;  // nothing was added
        EXPECT_EQ(bus.type_count(), 1u) << c.what;
    }
}

TEST_F(BusTest, InvokeIsForwardedAndRepliesComeBack)
{
    publish();
    // The caller invokes "min" with {"name":"x","id":5}, seq 2.
    feed(kCaller, hex("00 05 00 02 27 67 95 e0 00 00 00 38"
                      "03 00 00 08 27 67 95 e0 04 00 00 08 6d 69 6e 00"
                      "07 00 00 24"
                      "83 00 00 0e 00 04 6e 61 6d 65 00 00 78 00 00 00"
                      "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05"));
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].client, kServer);
    // The daemon keeps seq 2 but replaces the peer, which was the object id, with the caller's
    // client id, so the server knows where to address its answer. It also inserts USER (0x0c) and
    // GROUP (0x0d), 12 padded bytes each, which takes the length from 0x38 (56) to 0x50 (80).
    // METHOD and DATA pass through unchanged.
    EXPECT_EQ(to_hex(sent[0].bytes),
              to_hex(hex("00 05 00 02 4a 8b 91 3a 00 00 00 50"
                         "03 00 00 08 27 67 95 e0 04 00 00 08 6d 69 6e 00"
                         "0c 00 00 09 72 6f 6f 74 00 00 00 00"
                         "0d 00 00 09 72 6f 6f 74 00 00 00 00"
                         "07 00 00 24"
                         "83 00 00 0e 00 04 6e 61 6d 65 00 00 78 00 00 00"
                         "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05")));

    // The server's DATA and STATUS reach the caller with peer = the object.
    feed(kServer, hex("00 02 00 02 4a 8b 91 3a 00 00 00 1c 03 00 00 08 27 67 95 e0"
                      "07 00 00 10 85 00 00 0c 00 01 6e 00 00 00 00 01"));
    feed(kServer, hex("00 01 00 02 4a 8b 91 3a 00 00 00 14 01 00 00 08 00 00 00 00"
                      "03 00 00 08 27 67 95 e0"));
    sent = out.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].client, kCaller);
    // Only the peer differs from what the server sent: the caller's id, used for routing, gives
    // way to the object id taken from OBJID. Payload and seq stay the same, so the caller can
    // match the reply to its call.
    EXPECT_EQ(to_hex(sent[0].bytes),
              "00 02 00 02 27 67 95 e0 00 00 00 1c 03 00 00 08 27 67 95 e0 "
              "07 00 00 10 85 00 00 0c 00 01 6e 00 00 00 00 01");
    EXPECT_EQ(to_hex(sent[1].bytes),
              "00 01 00 02 27 67 95 e0 00 00 00 14 01 00 00 08 00 00 00 00 03 00 00 08 27 67 95 e0");
}

TEST_F(BusTest, InvokeErrorsAreAnsweredByTheDaemon)
{
    publish();
    const uint32_t nobody = connect(65534);
    out.take();
    struct Case {
        const char *what;
        uint32_t client;
        // The id is sent both as the header's peer and as OBJID. The peer is what the status must
        // echo, even when no such object exists.
        uint32_t object;
        bool with_method;
        uint32_t status;
    } cases[] = {
        {"unknown object", kCaller, 0x12345, true, UBUS_STATUS_NOT_FOUND},
        {"no method", kCaller, kObject, false, UBUS_STATUS_INVALID_ARGUMENT},
        {"not root", nobody, kObject, true, UBUS_STATUS_PERMISSION_DENIED},
    };
    for (const auto &c : cases) {
        feed(c.client, build(UBUS_MSG_INVOKE, 4, c.object, [&](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_OBJID, c.object);
            if (c.with_method)
                blob_put_string(&b, UBUS_ATTR_METHOD, "hello");
        }));
        auto sent = out.take();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].client, c.client) << c.what;
        EXPECT_EQ(status_of(sent[0].bytes), c.status) << c.what;
        // The status echoes seq and peer, so the caller can match it.
        uint32_t peer;
        // The peer sits at offset 4 in network order; copying it out avoids reading a 32-bit value
        // through a byte pointer that may not be aligned.
        std::memcpy(&peer, sent[0].bytes.data() + 4, 4);
        EXPECT_EQ(ntohl(peer), c.object) << c.what;
        // Bytes 2 and 3 hold the big-endian seq, so a small value such as 4 shows in byte 3.
        EXPECT_EQ(sent[0].bytes[3], 4) << c.what;
    }
}

TEST_F(BusTest, InvokeThatWouldOutgrowTheLimitWhenForwardedIsRefused)
{
    publish();
    // Largest DATA whose INVOKE still fits, and one that fits only without
    // the USER and GROUP attributes the daemon adds.
    for (const auto &[extra_room, forwarded] : {std::pair{48u, true}, std::pair{16u, false}}) {
        // a copy, as C++20 lambdas cannot capture a structured binding in clang 14
        const unsigned extra = extra_room;
        const Bytes wire = build(UBUS_MSG_INVOKE, 2, kObject, [&](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_OBJID, kObject);
            blob_put_string(&b, UBUS_ATTR_METHOD, "hello");
            // Before DATA the blob holds 24 bytes: 4 root, 8 OBJID and 12 for the padded METHOD.
            // With DATA's 4-byte header it comes to the limit minus extra. Forwarding adds 24
            // bytes for USER and GROUP, so extra 48 ends 24 below the limit, while extra 16 ends 8
            // above it and is refused.
            const size_t room = UBUS_MAX_MSGLEN - blob_raw_len(b.head) - 4 - extra;
            std::vector<uint8_t> data(room, 0);
            blob_put(&b, UBUS_ATTR_DATA, data.data(), static_cast<unsigned>(data.size()));
        });
        feed(kCaller, wire);
        auto sent = out.take();
        ASSERT_EQ(sent.size(), 1u);
        if (forwarded) {
            EXPECT_EQ(sent[0].client, kServer);
            // The limit applies to the blob alone, so the 8-byte message header is subtracted.
            EXPECT_LE(sent[0].bytes.size() - 8, size_t{UBUS_MAX_MSGLEN});
        } else {
            EXPECT_EQ(sent[0].client, kCaller);
            EXPECT_EQ(status_of(sent[0].bytes), UBUS_STATUS_INVALID_ARGUMENT);
        }
    }
}

TEST_F(BusTest, RepliesFromStrangersAreDropped)
{
    publish();
    const uint32_t other = connect();
    out.take();
    struct Case {
        const char *what;
        uint32_t from;
        uint32_t to;
        bool with_objid;
    } cases[] = {
        {"not the owner", other, kCaller, true},
        {"no object id", kServer, kCaller, false},
        {"unknown caller", kServer, 0x7777777, true},
    };
    for (const auto &c : cases) {
        feed(c.from, build(UBUS_MSG_STATUS, 2, c.to, [&](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_STATUS, 0);
            if (c.with_objid)
                blob_put_u32(&b, UBUS_ATTR_OBJID, kObject);
        }));
        // The sink must be completely empty: nothing is passed on, and the sender gets no error
        // either, since a reply is not itself answered.
        EXPECT_TRUE(out.take().empty()) << c.what;
    }
}

// The three removals build on each other: the refused one must leave the object in place for the
// owner's, and the last must find it gone.
TEST_F(BusTest, RemoveObjectOwnerOnlyAndTypeFreedWithLastObject)
{
    publish();
    auto remove = [&](uint32_t client) {
        feed(client, build(UBUS_MSG_REMOVE_OBJECT, 6, 0, [](blob_buf &b) {
            blob_put_u32(&b, UBUS_ATTR_OBJID, kObject);
        }));
        return out.take();
    };
    auto sent = remove(kCaller);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status_of(sent[0].bytes), UBUS_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(bus.object_count(), 1u);

    // The owner gets the ids of what was removed, including the type, followed by the status. This
    // was the only object using the type, so the type goes as well.
    sent = remove(kServer);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(to_hex(sent[0].bytes),
              "00 02 00 06 00 00 00 00 00 00 00 14 03 00 00 08 27 67 95 e0 05 00 00 08 22 22 22 22");
    EXPECT_EQ(status_of(sent[1].bytes), 0u);
    EXPECT_EQ(bus.object_count(), 0u);
    EXPECT_EQ(bus.type_count(), 0u);

    sent = remove(kServer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status_of(sent[0].bytes), UBUS_STATUS_NOT_FOUND);
}

TEST_F(BusTest, DisconnectWithdrawsObjectsAndCallsGetNoStatus)
{
    publish();
    // Dropping the client must also undo what it published; only kCaller is left connected.
    bus.remove_client(kServer);
    EXPECT_EQ(bus.object_count(), 0u);
    EXPECT_EQ(bus.type_count(), 0u);
    EXPECT_EQ(bus.client_count(), 1u);
    // The path is free again and a late reply from the gone server goes nowhere.
    feed(kServer, build(UBUS_MSG_STATUS, 2, kCaller, [](blob_buf &b) {
        blob_put_u32(&b, UBUS_ATTR_STATUS, 0);
        blob_put_u32(&b, UBUS_ATTR_OBJID, kObject);
    }));
    EXPECT_TRUE(out.take().empty());
    feed(kCaller, build(UBUS_MSG_LOOKUP, 3, 0, [](blob_buf &b) {
        blob_put_string(&b, UBUS_ATTR_OBJPATH, "test");
    }));
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status_of(sent[0].bytes), UBUS_STATUS_NOT_FOUND);
}

// A ping comes back as DATA with the same seq and the same blob, and no STATUS follows it.
TEST_F(BusTest, PingUnknownAndEmptyRequests)
{
    const uint32_t c = connect();
    out.take();
    feed(c, hex("00 03 00 07 00 00 00 00 00 00 00 0c 02 00 00 08 61 62 63 00"));
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(to_hex(sent[0].bytes), "00 02 00 07 00 00 00 00 00 00 00 0c 02 00 00 08 61 62 63 00");

    struct Case {
        uint8_t type;
        uint32_t status;
    } cases[] = {
        {UBUS_MSG_HELLO, UBUS_STATUS_INVALID_COMMAND},
        {UBUS_MSG_SUBSCRIBE, UBUS_STATUS_INVALID_ARGUMENT},
        {UBUS_MSG_UNSUBSCRIBE, UBUS_STATUS_INVALID_ARGUMENT},
        {UBUS_MSG_NOTIFY, UBUS_STATUS_INVALID_ARGUMENT},
        {UBUS_MSG_MONITOR, UBUS_STATUS_INVALID_COMMAND},
        {12, UBUS_STATUS_INVALID_COMMAND},
        {255, UBUS_STATUS_INVALID_COMMAND},
    };
    // Each message carries an empty blob. Requests that need attributes answer INVALID_ARGUMENT,
    // while HELLO, MONITOR and the numbers 12 and 255 are not commands a client may send and
    // answer INVALID_COMMAND.
    for (const auto &k : cases) {
        feed(c, build(k.type, 1, 0, [](blob_buf &) {}));
        sent = out.take();
        // The type is a uint8_t, which a stream would print as a character, hence the conversion
        // to int.
        ASSERT_EQ(sent.size(), 1u) << int(k.type);
        EXPECT_EQ(status_of(sent[0].bytes), k.status) << int(k.type);
    }
}

// Lengths include the 4-byte header: OBJID's 6 leaves 2 bytes where an integer needs 4, and
// METHOD's 7 covers just "min", the zero after it being padding. Both are ignored, so the call
// looks as if it named neither object nor method.
TEST_F(BusTest, MalformedAttributesCountAsMissing)
{
    publish();
    // OBJID with a 2-byte payload and METHOD without its NUL.
    feed(kCaller, hex("00 05 00 02 27 67 95 e0 00 00 00 14"
                      "03 00 00 06 27 67 00 00 04 00 00 07 6d 69 6e 00"));
    auto sent = out.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status_of(sent[0].bytes), UBUS_STATUS_INVALID_ARGUMENT);
    // A child that claims more than the message holds is skipped, not read.
    feed(kCaller, hex("00 04 00 03 00 00 00 00 00 00 00 0c 02 00 ff f0 74 65 73 74"));
    // The child states a length of 0xfff0 inside a blob of 12 bytes. With it skipped the lookup
    // has no path, so the one published object is listed, followed by a status of 0.
    sent = out.take();
    ASSERT_EQ(sent.size(), 2u);  // treated as "all objects"
    EXPECT_EQ(status_of(sent[1].bytes), 0u);
}

}  // namespace
