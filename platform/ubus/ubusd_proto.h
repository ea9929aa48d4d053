// Framing and validation of the messages clients send to the bus daemon.
// Kept free of sockets so that tests and the fuzzer can drive it with bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libubox/blob.h>
}
#include "ubusmsg.h"
#include "ubus_common.h"

namespace ubusd {

constexpr size_t kHeaderLen = sizeof(ubus_msghdr);
// Header plus the message blob's own header word: what a reader needs first.
constexpr size_t kPrefixLen = kHeaderLen + sizeof(uint32_t);

// One complete message: its header and a 4-byte aligned copy of its blob.
struct Message {
    ubus_msghdr hdr{};
    std::vector<uint32_t> words;  // blob storage, zero padded to a multiple of 4

    blob_attr *blob() { return reinterpret_cast<blob_attr *>(words.data()); }
    const blob_attr *blob() const { return reinterpret_cast<const blob_attr *>(words.data()); }
};

enum class ReadResult { kMessage, kNeedMore, kFatal };

// Cuts a client's byte stream into messages.  A message with a bad length
// is fatal (the stream cannot be resynchronised); a message of an unknown
// protocol version is skipped.
class StreamReader {
public:
    void append(const uint8_t *data, size_t len);
    ReadResult next(Message &out);
    size_t buffered() const { return buf_.size() - start_; }

private:
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
};

// True when a message blob of this raw length may be on the wire.
bool message_length_ok(uint32_t raw_len);

// Checks that a SIGNATURE attribute holds one named blobmsg TABLE per method
// whose members are named INT32 values, as clients publish them.
bool signature_valid(const blob_attr *sig);

// Splits a message blob into its attributes (tb has UBUS_ATTR_MAX entries).
void parse_message(blob_attr *msg, blob_attr **tb);

}  // namespace ubusd
