#include "local_support.h"

#include "cloud_client_handle.h"
#include "cloud_mq.h"
#include "util/cloud_ipc.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

TestCycle::TestCycle()
{
    pthread_mutex_init(&cycle.lock, nullptr);
    cycle.mq = cloud_mq_init(CLOUD_MQ_SLOTS);
    cycle.heartbeatInterval = 30000;
    cycle.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TestCycle::~TestCycle()
{
    cloud_mq_destroy(cycle.mq);
    // exchange takes the pending text out of the atomic, so the pointer is released here and no
    // longer reachable through the cycle.
    mmmFree(cycle.resToCloudStr.exchange(nullptr));
    close(cycle.wakeFd);
    pthread_mutex_destroy(&cycle.lock);
}

uint64_t TestCycle::wakes()
{
    // Reading an eventfd returns its counter and resets it to zero: after three writes of 1 this
    // gives 3, and the next call 0. The descriptor is non-blocking, so with no wake-up pending the
    // read fails and the result is 0.
    uint64_t n = 0;
    if (::read(cycle.wakeFd, &n, sizeof(n)) != sizeof(n))
        return 0;
    return n;
}

Reply read_reply(int fd, int wait_ms)
{
    Reply reply;
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0) {
        reply.result = 1;
        return reply;
    }
    char *text = nullptr;
    reply.result = cloud_ipc_recv(fd, &reply.type, &text);
    // none separates a frame without text from one whose text is empty. The text is a pool block,
    // so it is copied and released here to keep pool counts balanced.
    if (text) {
        reply.text = text;
        reply.none = false;
        mmmFree(text);
    }
    return reply;
}

LocalClient::LocalClient(const std::string &path)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that does not fit and still terminates it.
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

LocalClient::~LocalClient()
{
    if (fd_ >= 0)
        close(fd_);
}

void LocalClient::send(uint16_t type, const std::string &text)
{
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(cloud_ipc_send(fd_, type, text.c_str()), 0);
}

void LocalClient::send_empty(uint16_t type)
{
    ASSERT_EQ(cloud_ipc_send(fd_, type, nullptr), 0);
}

void LocalClient::send_raw(const std::string &bytes)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A partial write also fails.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

bool LocalClient::closed_by_peer(int wait_ms)
{
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0)
        return false;
    char byte;
    // Closed with bytes of ours still unread, the connection is reset.
    ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    // If data arrives instead of a close, this returns false and one byte of that data has been
    // consumed.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string raw_frame(uint16_t magic, uint16_t type, uint32_t length, const std::string &text)
{
    // The length is written as given, not taken from text, so a frame can lie about its size.
    // Magic 0x1234, type 2, length 5 and "hi" give 12 34 00 02 00 00 00 05 68 69.
    uint16_t m = htons(magic);
    uint16_t t = htons(type);
    uint32_t l = htonl(length);
    std::string out(reinterpret_cast<const char *>(&m), 2);
    out.append(reinterpret_cast<const char *>(&t), 2);
    out.append(reinterpret_cast<const char *>(&l), 4);
    return out + text;
}

bool unix_socket_listening(const std::string &path)
{
    // Columns: Num RefCount Protocol Flags Type St Inode Path; a listening
    // socket carries __SO_ACCEPTCON in its flags.
    constexpr unsigned long kAcceptCon = 1UL << 16;
    FILE *table = fopen("/proc/self/net/unix", "re");
    if (!table)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), table)) {
        unsigned long flags = 0;
        char name[256];
        // An unbound socket has no path and yields one conversion, so it is skipped. The heading
        // line does yield two, as the F of "Flags" reads as hex 0xF, but bit 16 is clear there.
        if (sscanf(line, "%*s %*s %*s %lx %*s %*s %*s %255s", &flags, name) == 2)
            found = (flags & kAcceptCon) && path == name;
    }
    fclose(table);
    return found;
}

WorkerRig::WorkerRig(int32_t max_client_number, const char *group)
{
    static std::atomic<int> serial{0};
    // The process id and a serial number keep paths apart between parallel test programs and
    // between rigs of one program. A leftover file from an earlier process with the same id is
    // unlinked, since bind would fail on it.
    path_ = std::string(CLOUD_TEST_TMPDIR) + "/ipc-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    unlink(path_.c_str());
    config_.max_client_number = max_client_number;
    config_.ipc_group = group ? cloud_strdup(group) : nullptr;
    worker_ = cloud_worker_init(&config_, cycle(), path_.c_str());
    mmmFree(config_.ipc_group);
    if (!worker_) {
        ADD_FAILURE() << "worker init failed";
        return;
    }
    EXPECT_EQ(cloud_worker_spawn(worker_), 0);
    // The file appears at bind, but connections are refused until listen:
    // wait for the listening socket itself, which a busy or emulated build
    // can take a while to reach.
    for (int i = 0; i < LOADED_MACHINE_WAIT_MS / 10 && !unix_socket_listening(path_); ++i)
        usleep(10000);
    EXPECT_TRUE(unix_socket_listening(path_)) << "the worker listens on its socket";
}

WorkerRig::~WorkerRig()
{
    if (worker_) {
        // The thread is stopped before its worker is destroyed, and both happen before the members
        // go, because the thread works on cycle_.
        EXPECT_EQ(cloud_worker_stop(worker_), 0);
        cloud_worker_destroy(worker_);
    }
    unlink(path_.c_str());
}

int WorkerRig::used_slots() const
{
    return worker_->clientCount.load();
}
