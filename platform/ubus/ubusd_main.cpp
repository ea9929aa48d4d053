// ubusd: the bus daemon.  Accepts clients on a Unix stream socket and
// routes their messages through Bus.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

extern "C" {
#include <libubox/uloop.h>
}
#include "ubusd_bus.h"

namespace {

using ubusd::Bus;
using ubusd::Message;
using ubusd::ReadResult;

// A client whose unsent messages would exceed this loses further messages.
constexpr size_t kMaxQueued = UBUS_MAX_MSGLEN;

// Runs the daemon on a uloop event loop: read_client cuts a connection's bytes into messages and
// hands them to bus_, which answers through send(), possibly to the same client. What a socket
// does not take stays queued until client_cb flushes it. A connection ends in two steps:
// close_client marks it and closes the socket, and reap_cb later tells the bus and frees it. Code
// that calls the bus or flush must therefore check whether the connection was closed meanwhile.
struct Connection {
    uloop_fd fd{};
    uint32_t id = 0;
    ubusd::StreamReader reader;
    std::deque<std::vector<uint8_t>> queue;
    size_t queue_front_sent = 0;
    // Bytes of all queued messages, each counted whole until its last byte is written.
    size_t queued = 0;
    bool closed = false;
};

class Daemon : public ubusd::BusOutput {
public:
    Daemon() : bus_(*this, random_id) { listener_.fd = -1; }
    ~Daemon() override;

    int listen_on(const char *path);
    void send(uint32_t client, const ubus_msghdr &hdr, const blob_attr *msg) override;

private:
    static uint32_t random_id();
    static void accept_cb(uloop_fd *u, unsigned int events);
    static void client_cb(uloop_fd *u, unsigned int events);
    static void reap_cb(uloop_timeout *t);

    void accept_clients();
    void read_client(Connection &c);
    bool flush(Connection &c);
    void close_client(Connection &c);

    Bus bus_;
    uloop_fd listener_{};
    uloop_timeout reaper_{};
    // Held by pointer so that a Connection never moves: uloop keeps the address of its fd member,
    // and client_cb computes the Connection from it.
    std::map<uint32_t, std::unique_ptr<Connection>> conns_;
};

Daemon *g_daemon;  // uloop callbacks carry no user pointer

uint32_t Daemon::random_id()
{
    static int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    uint32_t v = 0;
    // Without a full 32-bit read, a generator seeded from the process id takes over. Its state is
    // static, so later calls continue the sequence instead of repeating the first value.
    if (fd < 0 || read(fd, &v, sizeof(v)) != sizeof(v)) {
        static uint32_t fallback = static_cast<uint32_t>(getpid()) * 2654435761u;
        fallback = fallback * 1103515245u + 12345u;
        v = fallback;
    }
    return v;
}

// Connections closed but not yet reaped are skipped, since their descriptor numbers may already
// belong to something else.
Daemon::~Daemon()
{
    for (auto &[id, c] : conns_)
        if (!c->closed)
            close(c->fd.fd);
    if (listener_.fd >= 0)
        close(listener_.fd);
}

// The default socket lives in a directory of its own, which a freshly booted
// system does not have yet.
void make_socket_dir(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash || slash == path)
        return;
    const std::string dir(path, static_cast<size_t>(slash - path));
    if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
        std::fprintf(stderr, "ubusd: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
}

int Daemon::listen_on(const char *path)
{
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(sun.sun_path)) {
        std::fprintf(stderr, "ubusd: socket path too long: %s\n", path);
        return -1;
    }
    std::strcpy(sun.sun_path, path);
    make_socket_dir(path);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::perror("ubusd: socket");
        return -1;
    }
    // A socket file left by an earlier run would make bind() fail with EADDRINUSE.
    unlink(path);
    // bind() creates the file with mode 0777 less the umask, here 0666; connecting needs write
    // permission. The old mask is restored because it applies to the whole process.
    const mode_t old = umask(0111);  // every local user may connect
    const int rc = bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun));
    umask(old);
    if (rc < 0 || listen(fd, SOMAXCONN) < 0) {
        std::fprintf(stderr, "ubusd: cannot listen on %s: %s\n", path, std::strerror(errno));
        close(fd);
        return -1;
    }
    listener_.fd = fd;
    listener_.cb = accept_cb;
    reaper_.cb = reap_cb;
    uloop_fd_add(&listener_, ULOOP_READ);
    return 0;
}

void Daemon::accept_cb(uloop_fd *, unsigned int) { g_daemon->accept_clients(); }

void Daemon::accept_clients()
{
    for (;;) {
        const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;

        ubusd::Peer peer;
        ucred cred{};
        socklen_t len = sizeof(cred);
        gid_t gid = 0;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            peer.uid = cred.uid;
            gid = cred.gid;
        } else {
            peer.uid = static_cast<uid_t>(-1);  // unknown: treat as unprivileged
        }
        const passwd *pw = getpwuid(peer.uid);
        const group *gr = getgrgid(gid);
        peer.user = pw ? pw->pw_name : std::to_string(peer.uid);
        peer.group = gr ? gr->gr_name : std::to_string(gid);

        auto c = std::make_unique<Connection>();
        Connection &ref = *c;
        ref.fd.fd = fd;
        ref.fd.cb = client_cb;
        ref.id = bus_.add_client(std::move(peer));
        // The entry must exist before hello(), because send() drops messages for ids it cannot
        // find.
        conns_[ref.id] = std::move(c);
        bus_.hello(ref.id);
        // The descriptor was not registered during hello(), so send() could not ask for write
        // events; a greeting still queued has to ask for them here.
        uloop_fd_add(&ref.fd, ULOOP_READ | (ref.queue.empty() ? 0 : ULOOP_WRITE));
    }
}

void Daemon::send(uint32_t client, const ubus_msghdr &hdr, const blob_attr *msg)
{
    auto it = conns_.find(client);
    if (it == conns_.end() || it->second->closed)
        return;
    Connection &c = *it->second;
    const size_t len = sizeof(hdr) + blob_raw_len(msg);
    // The message is dropped whole, never cut, so the client's stream stays correctly framed.
    if (c.queued + len > kMaxQueued)
        return;  // a client that does not read loses messages, not the daemon's memory

    std::vector<uint8_t> bytes(len);
    std::memcpy(bytes.data(), &hdr, sizeof(hdr));
    std::memcpy(bytes.data() + sizeof(hdr), msg, blob_raw_len(msg));
    // A queue that is not empty already waits for a write event, so the new message just lines up
    // behind it and the order is kept.
    const bool was_idle = c.queue.empty();
    c.queue.push_back(std::move(bytes));
    c.queued += len;
    if (was_idle && flush(c) && !c.queue.empty() && c.fd.registered)
        uloop_fd_add(&c.fd, ULOOP_READ | ULOOP_WRITE);
}

// Writes what the socket takes; false when the client is gone.
bool Daemon::flush(Connection &c)
{
    while (!c.queue.empty()) {
        auto &front = c.queue.front();
        const ssize_t n = ::send(c.fd.fd, front.data() + c.queue_front_sent,
                                 front.size() - c.queue_front_sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            close_client(c);
            return false;
        }
        // The socket may take only part: if 60 of 100 bytes go out, the next write starts at
        // offset 60, and queued still counts all 100 until the remaining 40 are written.
        c.queue_front_sent += static_cast<size_t>(n);
        if (c.queue_front_sent == front.size()) {
            c.queued -= front.size();
            c.queue.pop_front();
            c.queue_front_sent = 0;
        }
    }
    return true;
}

void Daemon::client_cb(uloop_fd *u, unsigned int events)
{
    Connection &c = *reinterpret_cast<Connection *>(reinterpret_cast<char *>(u) -
                                                    offsetof(Connection, fd));
    Daemon &d = *g_daemon;
    if (events & ULOOP_WRITE) {
        if (!d.flush(c))
            return;
        // A socket is writable most of the time, so keeping the write event with nothing queued
        // would wake the loop again and again.
        if (c.queue.empty() && c.fd.registered)
            uloop_fd_add(&c.fd, ULOOP_READ);
    }
    if ((events & ULOOP_READ) || u->eof || u->error)
        d.read_client(c);
}

void Daemon::read_client(Connection &c)
{
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = read(c.fd.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            close_client(c);
            return;
        }
        c.reader.append(buf, static_cast<size_t>(n));
        Message msg;
        for (;;) {
            const ReadResult r = c.reader.next(msg);
            if (r == ReadResult::kNeedMore)
                break;
            if (r == ReadResult::kFatal) {
                close_client(c);  // announced length out of range
                return;
            }
            // Handling a message may send to this very client and close it on a write error. The
            // Connection is still valid then, because only reap_cb frees it, but its socket must
            // not be read again.
            bus_.handle(c.id, msg);
            if (c.closed)
                return;
        }
        // A short read means the socket was drained for now; a completely filled buffer may have
        // left more behind.
        if (static_cast<size_t>(n) < sizeof(buf))
            break;
    }
    if (c.fd.error && !c.closed)
        close_client(c);  // hang-up seen by uloop after the last data
}

void Daemon::close_client(Connection &c)
{
    if (c.closed)
        return;
    c.closed = true;
    // Must come before close(), while the descriptor still names this socket.
    uloop_fd_delete(&c.fd);
    close(c.fd.fd);
    // The bus may be walking its tables (a failed write during a lookup),
    // and the connection may be inside its own callback: forget it from
    // the loop instead.
    uloop_timeout_set(&reaper_, 0);
}

void Daemon::reap_cb(uloop_timeout *)
{
    Daemon &d = *g_daemon;
    for (auto it = d.conns_.begin(); it != d.conns_.end();) {
        if (!it->second->closed) {
            ++it;
            continue;
        }
        // Removing a client can make the bus send to others, and a failed write then closes them
        // too. That only marks them and arms the timer again, so the iterator stays valid and they
        // are reaped in this walk or the next.
        d.bus_.remove_client(it->first);
        it = d.conns_.erase(it);
    }
}

void usage(const char *prog)
{
    std::fprintf(stderr,
                 "Usage: %s [<options>]\n"
                 "Options:\n"
                 "  -s <socket>:\t\tSet the unix domain socket to listen on (default %s)\n"
                 "\n",
                 prog, UBUS_UNIX_SOCKET);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *path = UBUS_UNIX_SOCKET;
    int ch;
    while ((ch = getopt(argc, argv, "s:")) != -1) {
        switch (ch) {
        case 's':
            path = optarg;
            break;
        default:
            usage(argv[0]);
            return 1;
        }
    }
    if (optind < argc) {
        usage(argv[0]);
        return 1;
    }

    if (uloop_init() < 0) {
        std::fprintf(stderr, "ubusd: cannot start the event loop\n");
        return 1;
    }
    int rc = 0;
    {
        // The inner scope destroys the daemon, and with it the open sockets, before uloop_done()
        // runs.
        Daemon daemon;
        g_daemon = &daemon;
        if (daemon.listen_on(path) < 0)
            rc = 1;
        else
            uloop_run();
        g_daemon = nullptr;
    }
    uloop_done();
    return rc;
}
