// Feeds arbitrary bytes to the client library as if the bus daemon sent
// them: framing, reply matching for a pending request (sequence number 1,
// peer 0x2222), and calls to a published object (id 0x1000) whose handler
// echoes its arguments. Every input starts from the same library state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <libubus.h>

namespace {

constexpr uint32_t kObjectId = 0x1000;
constexpr uint32_t kPendingPeer = 0x2222;
// Messages larger than the library's first receive buffer make it grow.
constexpr size_t kMaxInput = 65536;

int listen_fd = -1;
int peer_fd = -1;  // the daemon's end of the connection
int handed_fd = -1;  // set by the daemon thread for the connection it accepted
ubus_context *ctx;

int echo(ubus_context *c, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg)
{
    ubus_send_reply(c, req, msg);
    return 0;
}

const ubus_method methods[] = {
    UBUS_METHOD_NOARG("m", echo),
    {nullptr, echo, 0, 0, nullptr, 0},  // takes every other method name
};
ubus_object_type type = UBUS_OBJECT_TYPE("t", methods);
ubus_object obj{};

bool read_exact(int fd, void *p, size_t n)
{
    auto *b = static_cast<uint8_t *>(p);
    while (n) {
        const ssize_t r = read(fd, b, n);
        if (r <= 0)
            return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// The daemon's side of connect and ADD_OBJECT, answered by hand.
void play_daemon()
{
    const int peer_fd = accept(listen_fd, nullptr, nullptr);
    static const uint8_t hello[] = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 4};
    if (write(peer_fd, hello, sizeof(hello)) != sizeof(hello))
        std::abort();
    uint8_t head[12];
    if (!read_exact(peer_fd, head, sizeof(head)))
        std::abort();
    uint32_t raw;
    std::memcpy(&raw, head + 8, 4);
    std::string rest(ntohl(raw) - 4, '\0');
    if (!read_exact(peer_fd, rest.data(), rest.size()))
        std::abort();
    const uint8_t seq_hi = head[2], seq_lo = head[3];
    const uint8_t answer[] = {
        0, UBUS_MSG_DATA, seq_hi, seq_lo, 0, 0, 0, 0, 0, 0, 0, 0x14,
        0x03, 0, 0, 8, 0, 0, 0x10, 0x00, 0x05, 0, 0, 8, 0, 0, 0x20, 0x00,
        0, UBUS_MSG_STATUS, seq_hi, seq_lo, 0, 0, 0, 0, 0, 0, 0, 0x0c,
        0x01, 0, 0, 8, 0, 0, 0, 0,
    };
    if (write(peer_fd, answer, sizeof(answer)) != sizeof(answer))
        std::abort();
    handed_fd = peer_fd;
}

// One thread for the whole run plays the daemon for every reconnect
// (a thread per connection would make the sanitizers' bookkeeping grow).
// Never destroyed: the thread still waits on them while the process exits,
// and destroying a condition variable with a waiter blocks.
std::mutex &mu = *new std::mutex;
std::condition_variable &cv = *new std::condition_variable;
bool want_connection = false;

[[noreturn]] void daemon_loop()
{
    for (;;) {
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [] { return want_connection; });
        }
        play_daemon();
        std::lock_guard lk(mu);
        want_connection = false;
        cv.notify_all();
    }
}

std::string sock_path;

void remove_socket() { unlink(sock_path.c_str()); }

void connect_ctx()
{
    if (listen_fd < 0) {
        const char *tmp = std::getenv("TMPDIR");
        sock_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-libubus-" +
                    std::to_string(getpid()) + ".sock";
        listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", sock_path.c_str());
        unlink(sock_path.c_str());
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0 ||
            listen(listen_fd, 1) < 0)
            std::abort();
        std::atexit(remove_socket);
        std::thread(daemon_loop).detach();
    }
    {
        std::lock_guard lk(mu);
        want_connection = true;
        cv.notify_all();
    }
    ctx = ubus_connect(sock_path.c_str());
    obj = ubus_object{};
    obj.name = "o";
    obj.type = &type;
    obj.methods = methods;
    obj.n_methods = static_cast<int>(ARRAY_SIZE(methods));
    type.id = 0;
    const int ret = ctx ? ubus_add_object(ctx, &obj) : -1;
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [] { return !want_connection; });
        peer_fd = handed_fd;
    }
    if (ret != 0 || obj.id != kObjectId)
        std::abort();
    fcntl(peer_fd, F_SETFL, O_NONBLOCK);
    // Replies are drained only between reads: leave room for all of them
    // (each small write costs about a kilobyte of buffer).
    const int sndbuf = 8 << 20;
    if (setsockopt(ctx->sock.fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf)) < 0)
        setsockopt(ctx->sock.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
}

void drain()
{
    char buf[65536];
    while (read(peer_fd, buf, sizeof(buf)) > 0) {
    }
}

// An odd first byte sends the rest as it is (framing); otherwise the input
// is records of [8-byte header][1-byte length][blob payload], framed here
// with a correct message length so that the content reaches the handlers.
std::string frame(const uint8_t *data, size_t size)
{
    if (size == 0 || (data[0] & 1))
        return std::string(reinterpret_cast<const char *>(data), size).substr(size ? 1 : 0);
    std::string out;
    size_t off = 1;
    while (off + 9 <= size) {
        const uint8_t *hdr = data + off;
        size_t len = data[off + 8] * 4u;
        off += 9;
        if (len > size - off)
            len = (size - off) & ~size_t{3};
        const uint32_t raw = htonl(static_cast<uint32_t>(4 + len));
        out.append(reinterpret_cast<const char *>(hdr), 8);
        out.append(reinterpret_cast<const char *>(&raw), 4);
        out.append(reinterpret_cast<const char *>(data + off), len);
        off += len;
    }
    return out;
}

}  // namespace

// Every input frees and rebuilds connection buffers; a smaller quarantine
// keeps the run well inside the fuzz test's memory limit.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=32"; }

void reconnect()
{
    ubus_free(ctx);
    ctx = nullptr;
    close(peer_fd);
    peer_fd = -1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > kMaxInput)
        return 0;  // keeps every reply within the socket buffer set below
    if (!ctx)
        connect_ctx();

    // A call of our own in flight, so that DATA and STATUS can match it: always
    // sequence number 1 to object kPendingPeer, whatever inputs ran before.
    ctx->request_seq = 0;
    ubus_request req;
    if (ubus_invoke_async(ctx, kPendingPeer, "x", nullptr, &req) == 0) {
        req.data_cb = [](ubus_request *, int, blob_attr *msg) {
            volatile size_t n = blob_len(msg);
            (void)n;
        };
        ubus_complete_request_async(ctx, &req);
    }
    drain();

    const std::string stream = frame(data, size);
    for (size_t off = 0; off < stream.size();) {
        const ssize_t w = write(peer_fd, stream.data() + off, stream.size() - off);
        if (w <= 0)
            break;
        off += size_t(w);
    }
    for (;;) {
        pollfd p{ctx->sock.fd, POLLIN, 0};
        if (ctx->sock.eof || poll(&p, 1, 0) <= 0)
            break;
        ubus_handle_event(ctx);
        drain();
    }
    ubus_abort_request(ctx, &req);
    drain();

    // A frame the library refused, or a partial one that would prefix the next
    // input: start over with a new connection.
    if (ctx->sock.eof || ctx->rx_len != 0)
        reconnect();
    return 0;
}
