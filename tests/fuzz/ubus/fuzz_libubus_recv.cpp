// Feeds arbitrary bytes to the client library as if the bus daemon sent them,
// over a socket pair, on a fresh connection for every input, and checks what
// the library makes of them against the protocol's rules written out here on
// their own:
//   - the daemon's greeting: the connection is made exactly when it is a
//     well-formed HELLO, and the client id is the one it carries;
//   - the replies to a lookup of all objects (the objects reported, and what
//     `ubus -v list` prints of each), to a lookup of one id, and to a call
//     (the replies reported, and that `ubus call` prints JSON);
//   - calls of a published object (id 0x1000): the handler gets the method
//     and the caller's user and group of each well-formed one, in order.
//
// Input: a mode byte, then the daemon's bytes. Mode bit 7: the rest is the
// greeting and what follows it. Otherwise a well-formed greeting and the
// object's publication come first, the rest is records of
// [8-byte header][1-byte payload length / 4][payload] framed here with a
// correct message length (mode bit 6: the rest as it is, framing included),
// and mode % 4 picks the request made: none, a lookup of all objects, a
// lookup of "o", or a call of object 0x2222. That request is sequence 2.
#include <arpa/inet.h>
#include <json-c/json.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <libubus.h>

extern "C" {
#include "blob_walk.h"
#include "ubus_cli_format.h"
#include "ubus_internal.h"
}

namespace {

constexpr uint32_t kObjectId = 0x1000;
constexpr uint32_t kCallPeer = 0x2222;
constexpr uint16_t kRequestSeq = 2;
// Large enough for a message past the library's first 64 KiB receive buffer;
// the whole stream must fit the socket pair's buffer.
constexpr size_t kMaxInput = 131072;
constexpr size_t kMaxStream = 196608;

// ---------------------------------------------------------------- the oracle

uint32_t be32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// One message's attributes by the protocol's rules: every child of at least
// one padded word is walked, a child that fails its type's check counts as
// absent, the last valid one of an id wins.
struct Attrs {
    const uint8_t *data[UBUS_ATTR_MAX] = {};
    size_t len[UBUS_ATTR_MAX] = {};

    bool has(int id) const { return data[id] != nullptr; }
    uint32_t u32(int id) const { return be32(data[id]); }
    std::string str(int id) const { return reinterpret_cast<const char *>(data[id]); }
};

Attrs parse_attrs(const uint8_t *blob, size_t raw)
{
    enum Kind { kNone, kInt32, kString, kNested, kInt8 };
    static const Kind kinds[UBUS_ATTR_MAX] = {
        kNone, kInt32, kString, kInt32, kString, kInt32, kNested,
        kNested, kInt32, kInt8, kInt8, kNested, kString, kString,
    };
    Attrs a;
    size_t off = 4;
    while (raw - off >= 4) {
        const size_t child = be32(blob + off) & 0xffffff;
        const unsigned id = blob[off] & 0x7f;
        if (pad4(child) < 4 || pad4(child) > raw - off)
            break;
        if (child >= 4 && id < UBUS_ATTR_MAX) {
            const uint8_t *p = blob + off + 4;
            const size_t n = child - 4;
            bool ok = false;
            switch (kinds[id]) {
            case kInt32:
                ok = n == 4;
                break;
            case kInt8:
                ok = n == 1;
                break;
            case kString:
                ok = n >= 1 && p[n - 1] == 0;
                break;
            case kNested:
                ok = true;
                break;
            case kNone:
                break;
            }
            if (ok) {
                a.data[id] = p;
                a.len[id] = n;
            }
        }
        off += pad4(child);
    }
    return a;
}

struct Msg {
    uint8_t type;
    uint16_t seq;
    uint32_t peer;
    Attrs attrs;
};

// The messages the library reads off a stream: those of protocol version 0,
// up to the first one of an impossible length.
std::vector<Msg> split(const std::string &stream)
{
    std::vector<Msg> out;
    const auto *p = reinterpret_cast<const uint8_t *>(stream.data());
    size_t off = 0;
    while (stream.size() - off >= 12) {
        const size_t raw = be32(p + off + 8) & 0xffffff;
        if (raw < 4 || pad4(raw) > UBUS_MAX_MSGLEN || stream.size() - off - 8 < raw)
            break;
        if (p[off] == 0)
            out.push_back({p[off + 1], static_cast<uint16_t>(p[off + 2] << 8 | p[off + 3]),
                           be32(p + off + 4), parse_attrs(p + off + 8, raw)});
        off += 8 + raw;
    }
    return out;
}

// What a request should end with: the status of its STATUS reply, or a
// failed connection when none came.
int expected_status(const std::vector<Msg> &msgs, uint32_t peer, size_t *end)
{
    for (size_t i = 0; i < msgs.size(); i++) {
        const Msg &m = msgs[i];
        if (m.type == UBUS_MSG_STATUS && m.seq == kRequestSeq && m.peer == peer) {
            *end = i;
            return m.attrs.has(UBUS_ATTR_STATUS) ? static_cast<int>(m.attrs.u32(UBUS_ATTR_STATUS))
                                                 : UBUS_STATUS_INVALID_ARGUMENT;
        }
    }
    *end = msgs.size();
    return UBUS_STATUS_CONNECTION_FAILED;
}

bool is_reply(const Msg &m, uint32_t peer)
{
    return m.type == UBUS_MSG_DATA && m.seq == kRequestSeq && m.peer == peer;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz_libubus_recv: %s\n", what);
    std::abort();
}

// ---------------------------------------------------------------- the client

struct Call {
    std::string method;
    std::optional<std::string> user, group;
};
std::vector<Call> calls;

int record(ubus_context *, ubus_object *, ubus_request_data *req, const char *method, blob_attr *)
{
    Call c{method, std::nullopt, std::nullopt};
    if (req->acl.user)
        c.user = req->acl.user;
    if (req->acl.group)
        c.group = req->acl.group;
    calls.push_back(std::move(c));
    return 0;
}

const ubus_method methods[] = {
    {nullptr, record, 0, 0, nullptr, 0},  // takes every method name
};
ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);
ubus_object obj{};
ubus_context ctx{};

struct Found {
    uint32_t id;
    std::string path;
};
std::vector<Found> found;

void lookup_cb(ubus_context *, ubus_object_data *o, void *)
{
    found.push_back({o->id, o->path});
    // `ubus -v list`: the object's line, then one line per method
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    cli_print_object(f, o, true);
    std::fclose(f);
    char head[64];
    std::snprintf(head, sizeof(head), "' @%08x\n", o->id);
    const std::string out(text, len), first = "'" + found.back().path + head;
    if (out.compare(0, first.size(), first) != 0)
        fail("list line");
    for (size_t at = first.size(); at < out.size();) {
        const size_t nl = out.find('\n', at);
        // "\t" and the method's table: "name":{...}, or {...} for a name that
        // prints empty (it may hold a NUL)
        if (nl == std::string::npos || out[at] != '\t' || out[nl - 1] != '}' ||
            (out[at + 1] != '"' && out[at + 1] != '{'))
            fail("method line");
        at = nl + 1;
    }
    std::free(text);
}

unsigned replies;

// Whether blobmsg's JSON of these members is JSON at all: like the original,
// the formatter leaves out a table member's empty (or missing) name, and
// prints non-finite doubles as inf or nan. It walks and skips as here.
bool json_expected(const void *data, size_t len, bool table)
{
    blob_attr *cur;
    size_t rem = len;

    blob_walk(cur, data, rem) {
        if (!blobmsg_check_attr_len(cur, false, rem))
            continue;
        if (table && (!blob_is_extended(cur) || !*blobmsg_name(cur)))
            return false;
        switch (blobmsg_type(cur)) {
        case BLOBMSG_TYPE_DOUBLE:
            if (!std::isfinite(blobmsg_get_double(cur)))
                return false;
            break;
        case BLOBMSG_TYPE_TABLE:
        case BLOBMSG_TYPE_ARRAY:
            if (!json_expected(blobmsg_data(cur), blobmsg_data_len(cur),
                               blobmsg_type(cur) == BLOBMSG_TYPE_TABLE))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

void reply_cb(ubus_request *, int, blob_attr *msg)
{
    replies++;
    // `ubus call`: one JSON document per reply, when it formats at all
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    cli_print_reply(f, msg, false);
    std::fclose(f);
    if (len) {
        if (text[len - 1] != '\n')
            fail("reply line");
        text[len - 1] = '\0';
        json_object *j = json_tokener_parse(text);
        if (!j && json_expected(blob_data(msg), blob_len(msg), true))
            fail("reply is not JSON");
        json_object_put(j);
    }
    std::free(text);
}

void write_all(int fd, const std::string &bytes)
{
    for (size_t off = 0; off < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0)
            fail("socket pair write");
        off += size_t(n);
    }
}

// The records, each framed with a correct length.
std::string frame(const uint8_t *data, size_t size)
{
    std::string out;
    size_t off = 0;
    while (off + 9 <= size) {
        size_t len = data[off + 8] * 4u;
        const uint32_t raw = htonl(static_cast<uint32_t>(4 + std::min(len, size - off - 9)));
        out.append(reinterpret_cast<const char *>(data + off), 8);
        out.append(reinterpret_cast<const char *>(&raw), 4);
        off += 9;
        len = std::min(len, size - off);
        out.append(reinterpret_cast<const char *>(data + off), len);
        off += len;
    }
    return out;
}

void greeting_only(const uint8_t *data, size_t size, int lib, int peer)
{
    write_all(peer, std::string(reinterpret_cast<const char *>(data), size));
    shutdown(peer, SHUT_WR);
    const bool valid = size >= 12 && data[0] == 0 && data[1] == UBUS_MSG_HELLO &&
                       (be32(data + 8) & 0xffffff) >= 4 &&
                       pad4(be32(data + 8) & 0xffffff) <= UBUS_MAX_MSGLEN &&
                       size - 8 >= (be32(data + 8) & 0xffffff);
    const bool connected = ubus_connect_fd(&ctx, lib) == 0;
    if (connected != valid)
        fail("greeting accepted or refused wrongly");
    if (connected && std::memcmp(&ctx.local_id, data + 4, 4) != 0)
        fail("client id");
    ctx.sock.fd = lib;
}

void run(uint8_t mode, const uint8_t *data, size_t size, int lib, int peer)
{
    static const uint8_t hello[] = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 4};
    // ADD_OBJECT's answer: object 0x1000 of type 0x2000, then success
    static const uint8_t published[] = {
        0, UBUS_MSG_DATA, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x14,
        0x03, 0, 0, 8, 0, 0, 0x10, 0x00, 0x05, 0, 0, 8, 0, 0, 0x20, 0x00,
        0, UBUS_MSG_STATUS, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x0c, 0x01, 0, 0, 8, 0, 0, 0, 0,
    };
    write_all(peer, std::string(reinterpret_cast<const char *>(hello), sizeof(hello)));
    if (ubus_connect_fd(&ctx, lib) != 0)
        fail("well-formed greeting refused");
    write_all(peer, std::string(reinterpret_cast<const char *>(published), sizeof(published)));
    obj = ubus_object{};
    obj.name = "o";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = 1;
    type.id = 0;
    if (ubus_add_object(&ctx, &obj) != 0 || obj.id != kObjectId)
        fail("publication");

    // Everything the daemon says, then it stops talking; what the library
    // writes meanwhile waits unread (a few bytes per message at most).
    std::string stream = (mode & 0x40)
        ? std::string(reinterpret_cast<const char *>(data), size) : frame(data, size);
    if (stream.size() > kMaxStream)
        stream.clear();
    write_all(peer, stream);
    shutdown(peer, SHUT_WR);
    const std::vector<Msg> msgs = split(stream);

    size_t end = 0;
    switch (mode % 4) {
    case 1: {
        const int status = ubus_lookup(&ctx, nullptr, lookup_cb, nullptr);
        if (status != expected_status(msgs, 0, &end))
            fail("lookup status");
        std::vector<Found> expect;
        for (size_t i = 0; i < end; i++)
            if (is_reply(msgs[i], 0) && msgs[i].attrs.has(UBUS_ATTR_OBJID) &&
                msgs[i].attrs.has(UBUS_ATTR_OBJPATH))
                expect.push_back({msgs[i].attrs.u32(UBUS_ATTR_OBJID), msgs[i].attrs.str(UBUS_ATTR_OBJPATH)});
        if (expect.size() != found.size())
            fail("objects found");
        for (size_t i = 0; i < expect.size(); i++)
            if (expect[i].id != found[i].id || expect[i].path != found[i].path)
                fail("object reported");
        break;
    }
    case 2: {
        uint32_t id = 0xdeadbeef, expect = 0xdeadbeef;
        const int status = ubus_lookup_id(&ctx, "o", &id);
        if (status != expected_status(msgs, 0, &end))
            fail("lookup_id status");
        for (size_t i = 0; i < end; i++)
            if (is_reply(msgs[i], 0) && msgs[i].attrs.has(UBUS_ATTR_OBJID))
                expect = msgs[i].attrs.u32(UBUS_ATTR_OBJID);
        if (id != expect)
            fail("lookup_id result");
        break;
    }
    case 3: {
        const int status = ubus_invoke(&ctx, kCallPeer, "m", nullptr, reply_cb, nullptr, 0);
        if (status != expected_status(msgs, kCallPeer, &end))
            fail("call status");
        unsigned expect = 0;
        for (size_t i = 0; i < end; i++)
            expect += is_reply(msgs[i], kCallPeer) && msgs[i].attrs.has(UBUS_ATTR_DATA);
        if (replies != expect)
            fail("replies");
        break;
    }
    default:
        end = 0;
        break;
    }
    // The rest is read as it comes, calls of our object queued meanwhile first.
    for (;;) {
        pollfd p{ctx.sock.fd, POLLIN, 0};
        if (ctx.rx_eof || poll(&p, 1, 0) <= 0)
            break;
        ubus_handle_event(&ctx);
    }
    ubus_process_pending(&ctx);

    // Every well-formed call of the object reached the handler, with the
    // caller's user and group, in the order sent.
    std::vector<Call> expect;
    for (const Msg &m : msgs) {
        const Attrs &a = m.attrs;
        if (m.type != UBUS_MSG_INVOKE || !a.has(UBUS_ATTR_OBJID) || a.u32(UBUS_ATTR_OBJID) != kObjectId ||
            !a.has(UBUS_ATTR_METHOD) || !a.has(UBUS_ATTR_DATA))
            continue;
        Call c{a.str(UBUS_ATTR_METHOD), std::nullopt, std::nullopt};
        if (a.has(UBUS_ATTR_USER))
            c.user = a.str(UBUS_ATTR_USER);
        if (a.has(UBUS_ATTR_GROUP))
            c.group = a.str(UBUS_ATTR_GROUP);
        expect.push_back(std::move(c));
    }
    if (expect.size() != calls.size())
        fail("calls handled");
    for (size_t i = 0; i < expect.size(); i++)
        if (expect[i].method != calls[i].method || expect[i].user != calls[i].user ||
            expect[i].group != calls[i].group)
            fail("call's method or caller");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fds[2];

    if (size == 0 || size > kMaxInput)
        return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair");
    found.clear();
    calls.clear();
    replies = 0;
    if (data[0] & 0x80)
        greeting_only(data + 1, size - 1, fds[0], fds[1]);
    else
        run(data[0], data + 1, size - 1, fds[0], fds[1]);
    ubus_shutdown(&ctx);
    close(fds[1]);
    cli_format_free();
    return 0;
}
