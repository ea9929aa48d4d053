// Framing of the client stream and signature validation in the bus daemon.
#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"
#include "ubusd_proto.h"

namespace {

using ubusd::Message;
using ubusd::ReadResult;
using ubusd::StreamReader;

const Bytes kLookup = hex("00 04 00 01 00 00 00 00 00 00 00 10 02 00 00 09 74 65 73 74 00 00 00 00");
// The shortest valid message: 8 bytes of header and a blob consisting of its own 4-byte header.
const Bytes kPing = hex("00 03 00 02 00 00 00 00 00 00 00 04");

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds the stream in pieces of `step` bytes and collects what comes out.
std::vector<Message> read_all(const Bytes &stream, size_t step, bool *fatal)
{
    StreamReader r;
    std::vector<Message> out;
    *fatal = false;
    for (size_t off = 0; off < stream.size(); off += step) {
        r.append(stream.data() + off, std::min(step, stream.size() - off));
        Message m;
        ReadResult res;
        // One chunk can complete several messages, so the reader is drained before more bytes are
        // appended. The loop ends when it needs more input or reports a fatal error.
        while ((res = r.next(m)) == ReadResult::kMessage)
            out.push_back(m);
        if (res == ReadResult::kFatal) {
            *fatal = true;
            // Messages completed before the error are still returned, which the "good then bad"
            // case checks.
            break;
        }
    }
    return out;
}

TEST(StreamReader, SplitsMessagesWhateverTheChunking)
{
    const Bytes stream = concat({kLookup, kPing, kLookup});
    // The stream is 24 + 12 + 24 = 60 bytes. Step 1 splits at every possible place, 12 is the
    // message header plus blob header, 13 goes one byte past that, and 1000 delivers everything at
    // once.
    for (size_t step : {1u, 3u, 12u, 13u, 1000u}) {
        bool fatal;
        auto msgs = read_all(stream, step, &fatal);
        EXPECT_FALSE(fatal);
        ASSERT_EQ(msgs.size(), 3u) << step;
        EXPECT_EQ(msgs[0].hdr.type, UBUS_MSG_LOOKUP);
        EXPECT_EQ(msgs[1].hdr.type, UBUS_MSG_PING);
        EXPECT_EQ(blob_raw_len(msgs[0].blob()), 16u);
        EXPECT_EQ(std::memcmp(msgs[2].blob(), kLookup.data() + 8, 16), 0);
    }
}

TEST(StreamReader, LengthLimitsAndVersion)
{
    // The raw length includes its own 4 bytes, so anything below 4 is impossible and ends the
    // stream. An oversized length is fatal as soon as it is seen, without waiting for the body. A
    // message of another version is skipped by its length, which keeps the following PING
    // readable.
    struct Case {
        const char *what;
        Bytes stream;
        size_t messages;
        bool fatal;
    } cases[] = {
        {"raw length below 4", hex("00 03 00 01 00 00 00 00 00 00 00 03"), 0, true},
        {"raw length 0", hex("00 03 00 01 00 00 00 00 00 00 00 00"), 0, true},
        {"one byte over 1 MiB", hex("00 03 00 01 00 00 00 00 00 10 00 01"), 0, true},
        {"other version skipped", concat({hex("01 03 00 01 00 00 00 00 00 00 00 04"), kPing}), 1, false},
        {"truncated: waits", Bytes(kLookup.begin(), kLookup.end() - 1), 0, false},
        {"good then bad", concat({kPing, hex("00 03 00 01 00 00 00 00 00 00 00 01")}), 1, true},
    };
    for (const auto &c : cases) {
        bool fatal;
        auto msgs = read_all(c.stream, 7, &fatal);
        EXPECT_EQ(msgs.size(), c.messages) << c.what;
        EXPECT_EQ(fatal, c.fatal) << c.what;
    }
}

TEST(StreamReader, LargestMessageIsAccepted)
{
    // pad4(raw_len) may be exactly 1 MiB.
    Bytes stream = hex("00 03 00 01 00 00 00 00 00 10 00 00");
    // The limit covers the blob including its header, so the whole stream is 8 bytes longer than
    // UBUS_MAX_MSGLEN.
    stream.resize(8 + UBUS_MAX_MSGLEN, 0);
    bool fatal;
    auto msgs = read_all(stream, 65536, &fatal);
    EXPECT_FALSE(fatal);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(blob_raw_len(msgs[0].blob()), UBUS_MAX_MSGLEN);
}

TEST(StreamReader, UnalignedLengthIsPaddedWithZeros)
{
    bool fatal;
    auto msgs = read_all(hex("00 03 00 01 00 00 00 00 00 00 00 05 ab"), 1, &fatal);
    // The stream ends right after the fifth blob byte, so the message must be delivered without
    // waiting for padding. The three zero bytes checked below are supplied by the reader.
    ASSERT_EQ(msgs.size(), 1u);
    const auto *p = reinterpret_cast<const uint8_t *>(msgs[0].blob());
    EXPECT_EQ(p[4], 0xab);
    EXPECT_EQ(p[5] | p[6] | p[7], 0);
}

// A SIGNATURE attribute around the given method tables.
Bytes signature(const Bytes &methods)
{
    // The length includes the 4-byte attribute header. Only its low 16 bits are written, so the
    // methods must stay below 64 KiB less that header.
    const uint32_t len = static_cast<uint32_t>(4 + methods.size());
    Bytes out = {0x06, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    out.insert(out.end(), methods.begin(), methods.end());
    return out;
}

bool valid(const Bytes &sig_bytes)
{
    // Copied into 32-bit words because blob_attr needs that alignment; an uneven end is followed
    // by zero bytes.
    std::vector<uint32_t> words((sig_bytes.size() + 3) / 4, 0);
    std::memcpy(words.data(), sig_bytes.data(), sig_bytes.size());
    return ubusd::signature_valid(reinterpret_cast<const blob_attr *>(words.data()));
}

TEST(Signature, AcceptsPublishedFormRejectsOthers)
{
    // Each argument is stored as an INT32 whose value is a blobmsg type code: 3 for the string
    // "name", 5 for the integer "id".
    const Bytes hello = hex("82 00 00 2c 00 05 68 65 6c 6c 6f 00"
                            "85 00 00 10 00 04 6e 61 6d 65 00 00 00 00 00 03"
                            "85 00 00 10 00 02 69 64 00 00 00 00 00 00 00 05");
    const Bytes fail = hex("82 00 00 0c 00 04 66 61 69 6c 00 00");
    // Most rejected inputs differ from a valid method in one detail. In "name without NUL" the
    // name length is 4, but the byte after "fail" is 6c. In "argument INT32 too short" the length
    // 0x0a leaves 10 - 4 - 4 = 2 value bytes instead of 4. In "child overruns method" the child
    // claims 16 bytes where 4 remain.
    struct Case {
        const char *what;
        Bytes methods;
        bool ok;
    } cases[] = {
        {"captured signature", concat({hello, fail}), true},
        {"no methods", {}, true},
        {"method not a table", hex("83 00 00 0c 00 04 66 61 69 6c 00 00"), false},
        {"method without name header", hex("02 00 00 04"), false},
        {"name without NUL", hex("82 00 00 0c 00 04 66 61 69 6c 6c 00"), false},
        {"name longer than attribute", hex("82 00 00 0c 00 40 66 61 69 6c 00 00"), false},
        {"argument not INT32", hex("82 00 00 14 00 01 6d 00 83 00 00 0a 00 01 61 00 78 00 00 00"),
         false},
        {"argument INT32 too short", hex("82 00 00 14 00 01 6d 00 85 00 00 0a 00 01 61 00 00 05 00 00"),
         false},
        {"child overruns method", hex("82 00 00 0c 00 01 6d 00 85 00 00 10"), false},
        {"trailing garbage", concat({fail, hex("00 00")}), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(valid(signature(c.methods)), c.ok) << c.what;
}

}  // namespace
