// The bus daemon's message handling driven with captured client messages:
// the fixture shared by its tests.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>

#include "test_util.h"
#include "ubusd_bus.h"

extern "C" {
#include <libubox/blobmsg.h>
}

namespace bus_test {

using ubusd::Bus;
using ubusd::Message;

struct Sent {
    uint32_t client;
    Bytes bytes;  // header + blob
};

struct Capture : ubusd::BusOutput {
    std::vector<Sent> sent;
    void send(uint32_t client, const ubus_msghdr &hdr, const blob_attr *msg) override
    {
        Bytes b(sizeof(hdr) + blob_raw_len(msg));
        std::memcpy(b.data(), &hdr, sizeof(hdr));
        std::memcpy(b.data() + sizeof(hdr), msg, blob_raw_len(msg));
        sent.push_back({client, std::move(b)});
    }
    std::vector<Sent> take()
    {
        auto out = std::move(sent);
        sent.clear();
        return out;
    }
};

inline Message to_message(const Bytes &wire)
{
    Message m;
    std::memcpy(&m.hdr, wire.data(), sizeof(m.hdr));
    const size_t blob = wire.size() - sizeof(m.hdr);
    m.words.assign((blob + 3) / 4, 0);
    std::memcpy(m.words.data(), wire.data() + sizeof(m.hdr), blob);
    return m;
}

// Message from a header and a blob built by fill().
template <typename F>
Bytes build(uint8_t type, uint16_t seq, uint32_t peer, F &&fill)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    fill(b);
    ubus_msghdr hdr{0, type, htons(seq), htonl(peer)};
    Bytes out(sizeof(hdr) + blob_raw_len(b.head));
    std::memcpy(out.data(), &hdr, sizeof(hdr));
    std::memcpy(out.data() + sizeof(hdr), b.head, blob_raw_len(b.head));
    blob_buf_free(&b);
    return out;
}

inline uint32_t status_of(const Bytes &wire)
{
    // STATUS replies from the daemon carry only the STATUS attribute.
    EXPECT_EQ(wire.size(), 20u) << to_hex(wire);
    EXPECT_EQ(wire[1], UBUS_MSG_STATUS);
    uint32_t v;
    std::memcpy(&v, wire.data() + 16, 4);
    return ntohl(v);
}

// The capture of a client publishing "test" (seq 1).
inline const Bytes kAddTest = hex(
    "00 06 00 01 00 00 00 00"
    "00 00 00 70"
    "02 00 00 09 74 65 73 74 00 00 00 00"
    "06 00 00 60"
    "82 00 00 2c 00 05 68 65 6c 6c 6f 00"
    "85 00 00 10 00 04 6e 61 6d 65 00 00 00 00 00 03"
    "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05"
    "82 00 00 0c 00 04 66 61 69 6c 00 00"
    "82 00 00 0c 00 05 65 6d 70 74 79 00"
    "82 00 00 0c 00 05 6d 75 6c 74 69 00"
    "82 00 00 0c 00 03 6d 69 6e 00 00 00");

constexpr uint32_t kServer = 0x11111111, kCaller = 0x4a8b913a;
constexpr uint32_t kType = 0x22222222, kObject = 0x276795e0;

class BusTest : public ::testing::Test {
protected:
    // Ids are handed out in this order; small ones must be skipped.
    std::deque<uint32_t> ids{7, kServer, kCaller, kType, kObject, 0x33333333, 0x44444444,
                             0x55555555, 0x66666666};
    Capture out;
    uint32_t spare = 0x70000000;
    Bus bus{out, [this] {
                if (ids.empty())
                    return spare++;
                uint32_t id = ids.front();
                ids.pop_front();
                return id;
            }};

    uint32_t connect(uid_t uid = 0)
    {
        const uint32_t id = bus.add_client({uid, uid ? "nobody" : "root", uid ? "nogroup" : "root"});
        bus.hello(id);
        return id;
    }
    void feed(uint32_t client, const Bytes &wire)
    {
        Message m = to_message(wire);
        bus.handle(client, m);
    }
    // Server and caller connected, "test" published by the server.
    void publish()
    {
        ASSERT_EQ(connect(), kServer);
        ASSERT_EQ(connect(), kCaller);
        out.take();
        feed(kServer, kAddTest);
        out.take();
    }
};

}  // namespace bus_test
