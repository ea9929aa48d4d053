// Framing and validation of client messages for the bus daemon.
#include "ubusd_proto.h"

#include <arpa/inet.h>

#include <cstring>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace ubusd {

namespace {

// The low 24 bits of a blob header word give the length, counting the header word itself.
constexpr uint32_t kLenMask = 0x00ffffff;

// Copies the bytes because p may not be aligned for a 32-bit read.
uint32_t be32_at(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return ntohl(v);
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// A blobmsg attribute's name header must fit and end in NUL.
bool blobmsg_name_ok(const blob_attr *a)
{
    const size_t len = blob_len(a);
    const auto *p = static_cast<const uint8_t *>(blob_data(a));
    // The smallest name header is two length bytes and a NUL, hence 3.
    if (!blob_is_extended(a) || len < 3)
        return false;
    const size_t namelen = (size_t{p[0]} << 8) | p[1];
    // For the name "id", namelen is 2 and the header pads from 5 to 8 bytes, with the NUL at p[4].
    // Checking hdrlen against len first keeps that last read inside the payload.
    const size_t hdrlen = pad4(namelen + 3);
    if (hdrlen > len)
        return false;
    return p[2 + namelen] == 0;
}

// Only valid after blobmsg_name_ok() has accepted the attribute, as it does no checks of its own.
size_t blobmsg_header_len(const blob_attr *a)
{
    const auto *p = static_cast<const uint8_t *>(blob_data(a));
    return pad4(((size_t{p[0]} << 8) | p[1]) + 3);
}

// Walks the children of a container payload by the usual blob rules and
// insists that they exactly fill it: a malformed tail is an error here.
template <typename F>
bool for_each_child(const uint8_t *data, size_t len, F &&fn)
{
    size_t off = 0;
    while (off < len) {
        if (len - off < sizeof(uint32_t))
            return false;
        const auto *a = reinterpret_cast<const blob_attr *>(data + off);
        const size_t raw = be32_at(data + off) & kLenMask;
        // A length below 4 would not cover the child's own header, and 0 would never advance off.
        // The child's padding must fit as well, so the last child has to be padded too. An empty
        // payload passes with no calls to fn.
        if (raw < sizeof(uint32_t) || pad4(raw) > len - off)
            return false;
        if (!fn(a))
            return false;
        off += pad4(raw);
    }
    return true;
}

}  // namespace

bool message_length_ok(uint32_t raw_len)
{
    return raw_len >= sizeof(uint32_t) && pad4(raw_len) <= UBUS_MAX_MSGLEN;
}

// Drops consumed bytes before adding new ones. A fully consumed buffer is just cleared; otherwise
// the rest is moved down only when more than half is used up. With start_ 70000 of 100000 bytes,
// 30000 are moved to free 70000, so the copying stays cheap.
void StreamReader::append(const uint8_t *data, size_t len)
{
    if (start_ > 0 && start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), data, data + len);
}

// Call repeatedly until it stops returning kMessage. Only then is out meaningful, since a skipped
// message also overwrites it.
ReadResult StreamReader::next(Message &out)
{
    for (;;) {
        const size_t avail = buf_.size() - start_;
        if (avail < kPrefixLen)
            return ReadResult::kNeedMore;
        const uint8_t *p = buf_.data() + start_;
        const uint32_t raw_len = be32_at(p + kHeaderLen) & kLenMask;
        // Checked before waiting for the body, so a bad length is refused at once and never
        // buffered for.
        if (!message_length_ok(raw_len))
            return ReadResult::kFatal;
        if (avail < kHeaderLen + raw_len)
            return ReadResult::kNeedMore;

        std::memcpy(&out.hdr, p, kHeaderLen);
        // The stream carries the unpadded length. A raw length of 13 gets 4 zeroed words and 13
        // copied bytes, and start_ moves by the header plus 13.
        out.words.assign(pad4(raw_len) / 4, 0);
        std::memcpy(out.words.data(), p + kHeaderLen, raw_len);
        start_ += kHeaderLen + raw_len;
        if (out.hdr.version != 0)
            continue;  // not a protocol we speak: skip it, keep the stream
        return ReadResult::kMessage;
    }
}

// A signature with no methods, or a method with no arguments, is valid.
bool signature_valid(const blob_attr *sig)
{
    const auto *data = static_cast<const uint8_t *>(blob_data(sig));
    return for_each_child(data, blob_len(sig), [](const blob_attr *method) {
        if (blob_id(method) != BLOBMSG_TYPE_TABLE || !blobmsg_name_ok(method))
            return false;
        // The name check above guarantees that hdr is no larger than the payload, so the
        // subtraction below cannot wrap.
        const size_t hdr = blobmsg_header_len(method);
        const auto *args = static_cast<const uint8_t *>(blob_data(method)) + hdr;
        return for_each_child(args, blob_len(method) - hdr, [](const blob_attr *arg) {
            // The value must be exactly 4 bytes: an argument named "id" has an 8-byte name header
            // and so a payload of 12.
            return blob_id(arg) == BLOBMSG_TYPE_INT32 && blobmsg_name_ok(arg) &&
                   blob_len(arg) == blobmsg_header_len(arg) + sizeof(uint32_t);
        });
    });
}

// Attributes that are absent or do not match their policy type end up null in tb, so handlers need
// only test for null.
void parse_message(blob_attr *msg, blob_attr **tb)
{
    // Indexed by attribute id, so the order of the rows matters; the assertion below fails if the
    // enum grows or shifts.
    static const blob_attr_info policy[UBUS_ATTR_MAX] = {
        {},                          // UNSPEC
        {BLOB_ATTR_INT32, 0, 0, nullptr},   // STATUS
        {BLOB_ATTR_STRING, 0, 0, nullptr},  // OBJPATH
        {BLOB_ATTR_INT32, 0, 0, nullptr},   // OBJID
        {BLOB_ATTR_STRING, 0, 0, nullptr},  // METHOD
        {BLOB_ATTR_INT32, 0, 0, nullptr},   // OBJTYPE
        {BLOB_ATTR_NESTED, 0, 0, nullptr},  // SIGNATURE
        {BLOB_ATTR_NESTED, 0, 0, nullptr},  // DATA
        {BLOB_ATTR_INT32, 0, 0, nullptr},   // TARGET
        {BLOB_ATTR_INT8, 0, 0, nullptr},    // ACTIVE
        {BLOB_ATTR_INT8, 0, 0, nullptr},    // NO_REPLY
        {BLOB_ATTR_NESTED, 0, 0, nullptr},  // SUBSCRIBERS
        {BLOB_ATTR_STRING, 0, 0, nullptr},  // USER
        {BLOB_ATTR_STRING, 0, 0, nullptr},  // GROUP
    };
    static_assert(UBUS_ATTR_GROUP == 13 && UBUS_ATTR_MAX == 14);
    blob_parse(msg, tb, policy, UBUS_ATTR_MAX);
}

}  // namespace ubusd
