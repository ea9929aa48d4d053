/*
 * Checks the framing of messages: a four-byte header of two magic bytes and a big-endian length,
 * followed by the payload. The reader gets its bytes through a callback and a context pointer, so
 * strings in memory can stand in for a connection and end at any chosen point. A successful read
 * hands over a text that the test releases with mmmFree; a failed one must set the output to null
 * and leave the pool as it was.
 */
#include "cloud_socket.h"
#include "test_support.h"
#include "util/mmm.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// A byte stream in memory read with the TLS read loop's conventions: the
// count asked for, a short count when the data end early, 0 at a clean end,
// or the failure value once the data are gone.
struct MemoryStream {
    std::string data;
    size_t pos = 0;
    int at_end = 0; // what a read returns when nothing is left
};

// Returns at most what is left, so asking for 5 bytes with 3 remaining yields 3, and the next call
// yields at_end. That lets a test end the data either between two reads or in the middle of one.
int memory_read(void *ctx, uint8_t *buffer, int n, int /*timeout_ms*/)
{
    auto *s = static_cast<MemoryStream *>(ctx);
    size_t left = s->data.size() - s->pos;
    if (left == 0)
        return s->at_end;
    size_t take = std::min(left, static_cast<size_t>(n));
    memcpy(buffer, s->data.data() + s->pos, take);
    s->pos += take;
    return static_cast<int>(take);
}

// Builds the header with the code under test, so the payload must not exceed 65535 bytes. The
// hand-written byte strings in the tests check the header independently.
std::string frame(const std::string &payload)
{
    uint8_t header[CLOUD_FRAME_HEADER_SIZE];
    EXPECT_EQ(cloud_frame_header(payload.size(), header), 0);
    return std::string(reinterpret_cast<char *>(header), sizeof(header)) + payload;
}

TEST(Frame, HeaderIsMagicAndBigEndianLength)
{
    // The explicit length 4 keeps the zero bytes, which would otherwise end the string. Length
    // 0x0102 has two different bytes, so a swapped order shows.
    const std::pair<size_t, std::string> cases[] = {
        {0, std::string("\xA1\xB2\x00\x00", 4)},
        {0x0102, std::string("\xA1\xB2\x01\x02", 4)},
        {65535, std::string("\xA1\xB2\xFF\xFF", 4)},
    };
    for (const auto &[len, bytes] : cases) {
        uint8_t header[CLOUD_FRAME_HEADER_SIZE];
        ASSERT_EQ(cloud_frame_header(len, header), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(header), 4), bytes) << len;
    }
    uint8_t header[CLOUD_FRAME_HEADER_SIZE] = {1, 2, 3, 4};
    // 65536 is the first length that doesn't fit in two bytes.
    EXPECT_EQ(cloud_frame_header(65536, header), -1);
    EXPECT_EQ(header[0], 1) << "a refused length writes nothing";
}

TEST(Frame, ReaderResultCodes)
{
    struct Case {
        const char *name;
        std::string bytes;
        int at_end;
        int code;
        std::string text;
    };
    // Where the data stop decides the code. An end between header parts or before the payload
    // counts as closed by the peer, while a part cut short is a receive error, such as 1 of 2
    // length bytes or 3 of 5 payload bytes. The "abc" literal stands apart because its letters are
    // hex digits and would be absorbed into the \x05 escape.
    const Case cases[] = {
        {"one frame", frame("{\"id\":1}"), 0, 0, "{\"id\":1}"},
        {"frame then more", frame("ab") + frame("cd"), 0, 0, "ab"},
        {"peer closed", "", 0, CLOUD_SOCKET_CLOSED_BY_PEER, ""},
        {"read error", "", -1, CLOUD_SOCKET_RECV_ERROR, ""},
        {"first magic byte", std::string("\xA2\xB2\x00\x01x", 5), 0, CLOUD_SOCKET_BAD_MAGIC, ""},
        {"second magic byte", std::string("\xA1\xB3\x00\x01x", 5), 0, CLOUD_SOCKET_BAD_MAGIC, ""},
        {"byte-swapped magic", std::string("\xB2\xA1\x00\x01x", 5), 0, CLOUD_SOCKET_BAD_MAGIC, ""},
        {"zero length", std::string("\xA1\xB2\x00\x00", 4), 0, CLOUD_SOCKET_CLOSED_BY_PEER, ""},
        {"closed after magic", std::string("\xA1\xB2", 2), 0, CLOUD_SOCKET_CLOSED_BY_PEER, ""},
        {"half a length", std::string("\xA1\xB2\x00", 3), 0, CLOUD_SOCKET_RECV_ERROR, ""},
        {"closed before payload", std::string("\xA1\xB2\x00\x05", 4), 0, CLOUD_SOCKET_CLOSED_BY_PEER, ""},
        {"payload cut short", std::string("\xA1\xB2\x00\x05" "abc", 7), 0, CLOUD_SOCKET_RECV_ERROR, ""},
        {"error in payload", std::string("\xA1\xB2\x00\x05", 4), -1, CLOUD_SOCKET_RECV_ERROR, ""},
    };
    PoolSnapshot before = pool_snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream{c.bytes, 0, c.at_end};
        // Starts as a non-null dummy, so the null check after a failure proves that the reader
        // itself cleared it.
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(cloud_frame_read(memory_read, &stream, &out, 1000), c.code);
        if (c.code == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out), c.text);
            // Must come before the snapshot comparison below, which counts on each delivered text
            // having been returned.
            mmmFree(out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(pool_snapshot(), before) << "failed reads must discard the partial text";
}

TEST(Frame, LargestPayloadRoundTrips)
{
    std::string payload(65535, 'x');
    // Marking both ends makes a payload that is shifted or has lost its last byte differ from the
    // original.
    payload.front() = '"';
    payload.back() = '"';
    MemoryStream stream{frame(payload)};
    char *out = nullptr;
    ASSERT_EQ(cloud_frame_read(memory_read, &stream, &out, 1000), 0);
    // strlen reaching the full length shows that the text is terminated even at the largest size,
    // so its buffer needs at least 65536 bytes.
    EXPECT_EQ(strlen(out), 65535u);
    EXPECT_EQ(std::string(out), payload);
    mmmFree(out);
}

TEST(Frame, ReadsFromManySmallPieces)
{
    // One byte per read, as when a frame arrives split over many records.
    struct Trickle {
        std::string data;
        size_t pos = 0;
    } t{frame("{\"split\":true}")};
    // The lambda captures nothing and finds its position through ctx, like memory_read.
    auto trickle_read = [](void *ctx, uint8_t *buffer, int n, int) -> int {
        auto *s = static_cast<Trickle *>(ctx);
        int got = 0;
        while (got < n && s->pos < s->data.size())
            buffer[got++] = static_cast<uint8_t>(s->data[s->pos++]);
        return got;
    };
    char *out = nullptr;
    ASSERT_EQ(cloud_frame_read(trickle_read, &t, &out, 1000), 0);
    EXPECT_STREQ(out, "{\"split\":true}");
    mmmFree(out);
}

} // namespace
