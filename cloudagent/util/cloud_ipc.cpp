#include "cloud_ipc.h"

#include "cloud_log.h"
#include "mmm.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Deadlines follow a clock that never steps: a wall-clock change must not
// stretch or cut a client's allowance.
int64_t steady_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 1 ready, 0 time-out (errno ETIME), -1 error.
int wait_for(int fd, short events, int64_t deadline)
{
    // The time left is worked out afresh on each pass, so signals that interrupt poll cannot
    // stretch the wait. With a deadline of 5000 and the clock at 4200, poll gets 800 ms; past the
    // deadline it gets 0 and still reports a descriptor that is ready at that moment.
    for (;;) {
        int64_t left = deadline - steady_ms();
        if (left < 0)
            left = 0;
        struct pollfd pfd = {fd, events, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r > 0)
            return 1;
        if (r == 0) {
            errno = ETIME;
            return 0;
        }
        if (errno != EINTR)
            return -1;
    }
}

// For a nonzero n, 0 means end of file before the first byte, which lets cloud_ipc_recv tell a
// plain close from a failure. Once something has arrived, a failure yields the count: 5 of 8 bytes
// and then a time-out give 5.
ssize_t read_all_until(int fd, uint8_t *buffer, size_t n, int64_t deadline)
{
    size_t got = 0;
    while (got < n) {
        if (wait_for(fd, POLLIN, deadline) <= 0)
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        ssize_t r = read(fd, buffer + got, n - got);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

ssize_t write_once(int fd, const uint8_t *data, size_t n)
{
    // A client that went away must not raise SIGPIPE; plain write for
    // descriptors that are not sockets.
    ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK)
        r = write(fd, data, n);
    return r;
}

// Writes first and waits only when the kernel has no room, so the deadline takes effect on a
// non-blocking descriptor; a blocking one would wait inside the write itself.
ssize_t write_all_until(int fd, const uint8_t *data, size_t n, int64_t deadline)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = write_once(fd, data + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r == 0)
            break;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline) > 0)
            continue;
        return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    return static_cast<ssize_t>(done);
}

// What fd has now, without waiting: recv for sockets (whatever their mode),
// read for anything else.
ssize_t read_now(int fd, void *buffer, size_t n)
{
    ssize_t r = recv(fd, buffer, n, MSG_DONTWAIT);
    if (r < 0 && errno == ENOTSOCK)
        r = read(fd, buffer, n);
    return r;
}

// Writes what the peer takes now: the count written (maybe 0), or -1 when the
// peer is gone or the write failed.
ssize_t write_now(int fd, const uint8_t *data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = send(fd, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && errno == ENOTSOCK)
            r = write(fd, data + done, n - done);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return -1;
    }
    return static_cast<ssize_t>(done);
}

bool in_groups(const gid_t *groups, int count, gid_t group)
{
    for (int i = 0; i < count; ++i)
        if (groups[i] == group)
            return true;
    return false;
}

} // namespace

// Type 32 with length 5 becomes the bytes A1 B2 00 20 00 00 00 05.
void cloud_ipc_header(uint16_t type, uint32_t length, uint8_t header[CLOUD_IPC_HEADER_SIZE])
{
    uint16_t magic = htons(CLOUD_IPC_MAGIC);
    uint16_t t = htons(type);
    uint32_t len = htonl(length);
    memcpy(header, &magic, 2);
    memcpy(header + 2, &t, 2);
    memcpy(header + 4, &len, 4);
}

int cloud_ipc_server_init(const char *path, const CloudIpcAccess *access)
{
    if (!path) {
        LOG_ERROR("parameter error");
        return CLOUD_IPC_SERVER_INIT_ERROR;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    size_t len = strlen(path);
    // The terminating zero has to fit too, so a path that fills sun_path exactly is refused. An
    // empty path would name an abstract socket, which has no file to chmod.
    if (len == 0 || len >= sizeof(addr.sun_path)) {
        LOG_ERROR("socket path too long: %s", path);
        return CLOUD_IPC_SERVER_INIT_ERROR;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LOG_ERROR("socket create error, errno: %d", errno);
        return CLOUD_IPC_SERVER_INIT_ERROR;
    }
    bool group = access && access->hasGroup;
    mode_t mode = group ? 0660 : 0600;
    // Linux gives the socket file the mode of the socket itself (less the
    // umask), so setting it before bind leaves no moment in which anyone
    // else could connect; chmod afterwards makes it exact.
    fchmod(fd, mode);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, len);
    socklen_t addr_len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + 1);
    // A failed bind leaves the path alone, since the file there may belong to another socket.
    // After a successful bind the file is this call's own, so later failures unlink it.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), addr_len) < 0) {
        LOG_ERROR("fail to bind the socket, errno:%d:%s", errno, strerror(errno));
        close(fd);
        return CLOUD_IPC_SERVER_INIT_ERROR;
    }
    if ((group && chown(path, static_cast<uid_t>(-1), access->group) < 0) || chmod(path, mode) < 0) {
        LOG_ERROR("fail to set the socket's access, errno:%d:%s", errno, strerror(errno));
        unlink(path);
        close(fd);
        return CLOUD_IPC_SERVER_INIT_ERROR;
    }
    // Clients cannot connect before listen, so group and mode are final by the time the first one
    // gets in.
    if (listen(fd, CLOUD_IPC_LISTEN_BACKLOG) < 0) {
        LOG_ERROR("fail to listen the socket, errno:%d", errno);
        unlink(path);
        close(fd);
        return CLOUD_IPC_SERVER_INIT_ERROR;
    }
    return fd;
}

int cloud_ipc_peer_permitted(const CloudIpcPeer &peer, uid_t self, const CloudIpcAccess *access)
{
    if (peer.uid == 0 || peer.uid == self)
        return 1;
    if (access && access->hasGroup &&
        (peer.gid == access->group || in_groups(peer.groups, peer.groupCount, access->group)))
        return 1;
    return 0;
}

int cloud_ipc_peer_allowed(int fd, const CloudIpcAccess *access)
{
    struct ucred cred;
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        LOG_ERROR("get peer credentials error, errno:%d:%s", errno, strerror(errno));
        return 0;
    }
    gid_t groups[256];
    CloudIpcPeer peer = {cred.pid, cred.uid, cred.gid, groups, 0};
    // The supplementary groups matter only when a group may connect.
    socklen_t glen = sizeof(groups);
    if (access && access->hasGroup && getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0)
        peer.groupCount = static_cast<int>(glen / sizeof(gid_t));
    if (cloud_ipc_peer_permitted(peer, geteuid(), access))
        return 1;
    LOG_ERROR("refuse client %d, pid:%d, uid:%u, gid:%u", fd, static_cast<int>(cred.pid),
              static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid));
    return 0;
}

ssize_t cloud_read_all(int fd, void *buffer, size_t n)
{
    return read_all_until(fd, static_cast<uint8_t *>(buffer), n, steady_ms() + CLOUD_IPC_IO_TIMEOUT_MS);
}

ssize_t cloud_write_all(int fd, const void *buffer, size_t n)
{
    return write_all_until(fd, static_cast<const uint8_t *>(buffer), n, steady_ms() + CLOUD_IPC_IO_TIMEOUT_MS);
}

int64_t cloud_ipc_clock_ms()
{
    return steady_ms();
}

void cloud_ipc_input_reset(CloudIpcInput *in)
{
    mmmFree(in->text);
    *in = CloudIpcInput{};
}

int cloud_ipc_read_frame(int fd, CloudIpcInput *in, size_t max_text, uint16_t *type, char **text)
{
    *text = nullptr;
    while (in->headerGot < sizeof(in->header)) {
        ssize_t r = read_now(fd, in->header + in->headerGot, sizeof(in->header) - in->headerGot);
        if (r > 0) {
            if (in->deadline == 0)
                in->deadline = steady_ms() + CLOUD_IPC_IO_TIMEOUT_MS;
            in->headerGot += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // A client that left without reading what it was sent resets the
        // connection; before a frame has begun that is a close like any other.
        int got = static_cast<int>(in->headerGot);
        cloud_ipc_input_reset(in);
        if (got == 0 && (r == 0 || errno == ECONNRESET))
            return CLOUD_IPC_PEER_CLOSED;
        LOG_ERROR("message header receive error, n:%d", r == 0 || got > 0 ? got : -1);
        return CLOUD_IPC_PEER_CLOSED;
    }
    if (!in->text) {
        uint16_t magic;
        uint16_t t;
        uint32_t length;
        memcpy(&magic, in->header, 2);
        memcpy(&t, in->header + 2, 2);
        memcpy(&length, in->header + 4, 4);
        if (ntohs(magic) != CLOUD_IPC_MAGIC) {
            LOG_ERROR("message header magic error");
            cloud_ipc_input_reset(in);
            return CLOUD_IPC_ERROR;
        }
        *type = ntohs(t);
        length = ntohl(length);
        if (length == 0) {
            LOG_DEBUG("recv, type:%d, message:(nil)", *type);
            cloud_ipc_input_reset(in);
            return 1;
        }
        if (length > max_text) {
            LOG_ERROR("message length error, length:%u, most:%u", length, static_cast<unsigned>(max_text));
            cloud_ipc_input_reset(in);
            return CLOUD_IPC_ERROR;
        }
        in->text = static_cast<char *>(mmmAlloc(length + 1));
        if (!in->text) {
            LOG_ERROR("message string malloc error");
            cloud_ipc_input_reset(in);
            return CLOUD_IPC_ERROR;
        }
        in->length = length;
    }
    while (in->textGot < in->length) {
        ssize_t r = read_now(fd, in->text + in->textGot, in->length - in->textGot);
        if (r > 0) {
            in->textGot += static_cast<uint32_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        int got = static_cast<int>(in->textGot);
        cloud_ipc_input_reset(in);
        LOG_ERROR("message body receive error, n:%d", r == 0 || got > 0 ? got : -1);
        return CLOUD_IPC_ERROR;
    }
    uint16_t t;
    memcpy(&t, in->header + 2, 2);
    *type = ntohs(t);
    in->text[in->length] = '\0';
    LOG_DEBUG("recv, type:%d, message:%s", *type, in->text);
    *text = in->text;
    in->text = nullptr;
    cloud_ipc_input_reset(in);
    return 1;
}

int cloud_ipc_read_timeout(const CloudIpcInput *in)
{
    if (in->headerGot < sizeof(in->header)) {
        LOG_ERROR("message header receive error, n:%d", in->headerGot > 0 ? static_cast<int>(in->headerGot) : -1);
        return CLOUD_IPC_PEER_CLOSED;
    }
    LOG_ERROR("message body receive error, n:%d", in->textGot > 0 ? static_cast<int>(in->textGot) : -1);
    return CLOUD_IPC_ERROR;
}

int cloud_ipc_recv_limit(int fd, uint16_t *type, char **text, size_t max_text)
{
    if (!type || !text) {
        LOG_ERROR("parameter error");
        return CLOUD_IPC_ERROR;
    }
    *text = nullptr;
    // Header and text share one allowance, so a peer that trickles its bytes
    // cannot keep the reader for longer than one wait.
    int64_t deadline = steady_ms() + CLOUD_IPC_IO_TIMEOUT_MS;
    CloudIpcInput in{};
    for (;;) {
        int r = cloud_ipc_read_frame(fd, &in, max_text, type, text);
        if (r != 0)
            return r > 0 ? 0 : r;
        int ready = wait_for(fd, POLLIN, deadline);
        if (ready <= 0) {
            int code = cloud_ipc_read_timeout(&in);
            cloud_ipc_input_reset(&in);
            return code;
        }
    }
}

int cloud_ipc_recv(int fd, uint16_t *type, char **text)
{
    return cloud_ipc_recv_limit(fd, type, text, CLOUD_IPC_MAX_TEXT);
}

bool cloud_ipc_peer_gone()
{
    // Judges the errno of the last failed call, so it must be asked before another call overwrites
    // it; SEND_FAILED restores errno after logging for that reason.
    return errno == EPIPE || errno == ECONNRESET;
}

// A client that left before its reply is not the agent's fault: that failure
// is told at debug level.
#define SEND_FAILED(...)                         \
    do {                                         \
        int saved_errno = errno;                 \
        if (cloud_ipc_peer_gone())               \
            LOG_DEBUG(__VA_ARGS__);              \
        else                                     \
            LOG_ERROR(__VA_ARGS__);              \
        errno = saved_errno;                     \
    } while (0)

// A null text and an empty one both go out as a bare header. After a failure the peer may hold
// part of the frame, and would take the next one sent on this connection for the rest of it.
int cloud_ipc_send(int fd, uint16_t type, const char *text)
{
    LOG_DEBUG("send to fd:%d, type:%d, message:%s", fd, type, text ? text : "(nil)");
    size_t len = text ? strlen(text) : 0;
    if (len > UINT32_MAX) {
        LOG_ERROR("write message header error, n:%d", -1);
        return CLOUD_IPC_SEND_ERROR;
    }
    int64_t deadline = steady_ms() + CLOUD_IPC_IO_TIMEOUT_MS;
    uint8_t header[CLOUD_IPC_HEADER_SIZE];
    cloud_ipc_header(type, static_cast<uint32_t>(len), header);
    ssize_t n = write_all_until(fd, header, sizeof(header), deadline);
    if (n != static_cast<ssize_t>(sizeof(header))) {
        SEND_FAILED("write message header error, n:%d", static_cast<int>(n));
        return CLOUD_IPC_SEND_ERROR;
    }
    if (len == 0)
        return 0;
    // The text gets what the header left of the allowance: 2000 ms if the header took 1000.
    n = write_all_until(fd, reinterpret_cast<const uint8_t *>(text), len, deadline);
    if (n != static_cast<ssize_t>(len)) {
        SEND_FAILED("write message error, n:%d", static_cast<int>(n));
        return CLOUD_IPC_SEND_ERROR;
    }
    return 0;
}

void cloud_ipc_output_reset(CloudIpcOutput *out)
{
    mmmFree(out->data);
    *out = CloudIpcOutput{};
}

int cloud_ipc_queue(int fd, CloudIpcOutput *out, uint16_t type, const char *text)
{
    LOG_DEBUG("send to fd:%d, type:%d, message:%s", fd, type, text ? text : "(nil)");
    size_t len = text ? strlen(text) : 0;
    // One reply at a time: the worker reads a client's next frame only once
    // its last reply is out.
    if (len > UINT32_MAX || cloud_ipc_output_pending(out)) {
        LOG_ERROR("write message header error, n:%d", -1);
        return CLOUD_IPC_SEND_ERROR;
    }
    size_t total = CLOUD_IPC_HEADER_SIZE + len;
    uint8_t small[512];
    uint8_t *frame = total <= sizeof(small) ? small : static_cast<uint8_t *>(mmmAlloc(total));
    if (!frame) {
        LOG_ERROR("write message header error, n:%d", -1);
        return CLOUD_IPC_SEND_ERROR;
    }
    cloud_ipc_header(type, static_cast<uint32_t>(len), frame);
    if (len)
        memcpy(frame + CLOUD_IPC_HEADER_SIZE, text, len);
    ssize_t done = write_now(fd, frame, total);
    if (done < 0 || static_cast<size_t>(done) == total) {
        if (done < 0)
            SEND_FAILED("write message header error, n:%d", -1);
        if (frame != small)
            mmmFree(frame);
        return done < 0 ? CLOUD_IPC_SEND_ERROR : 0;
    }
    // The rest waits until the peer can take it.
    if (frame == small) {
        uint8_t *rest = static_cast<uint8_t *>(mmmAlloc(total - static_cast<size_t>(done)));
        if (!rest) {
            LOG_ERROR("write message error, n:%d", static_cast<int>(done));
            return CLOUD_IPC_SEND_ERROR;
        }
        memcpy(rest, frame + done, total - static_cast<size_t>(done));
        *out = CloudIpcOutput{rest, total - static_cast<size_t>(done), 0, 0};
    } else {
        *out = CloudIpcOutput{frame, total, static_cast<size_t>(done), 0};
    }
    out->deadline = steady_ms() + CLOUD_IPC_IO_TIMEOUT_MS;
    return 0;
}

int cloud_ipc_flush(int fd, CloudIpcOutput *out)
{
    if (!cloud_ipc_output_pending(out))
        return 0;
    ssize_t done = write_now(fd, out->data + out->sent, out->length - out->sent);
    if (done < 0) {
        SEND_FAILED("write message error, n:%d", static_cast<int>(out->sent));
        cloud_ipc_output_reset(out);
        return CLOUD_IPC_SEND_ERROR;
    }
    out->sent += static_cast<size_t>(done);
    if (out->sent < out->length)
        return 1;
    cloud_ipc_output_reset(out);
    return 0;
}
