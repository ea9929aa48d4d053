#include "cloud_child.h"

#include "cloud_util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kChildFd = 3;

// The child keeps only standard input, output, error and its pipe: the cloud
// socket and the local clients' sockets are not the script's business.
void close_other_fds()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, kChildFd + 1, ~0U, 0) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = kChildFd + 1; fd < (max > 0 && max < 65536 ? max : 1024); ++fd)
        close(static_cast<int>(fd));
}

void reap_now(pid_t pid)
{
    // With SIGCHLD ignored the system reaps the child and waitpid ends with
    // ECHILD once it is gone; otherwise this collects its status.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the child to end until the deadline; then kills it. true when it
// had to be killed.
bool reap_by(pid_t pid, int64_t deadline)
{
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return false;
        if (cloud_monotonic_ms() >= deadline) {
            kill(-pid, SIGKILL);
            reap_now(pid);
            return true;
        }
        cloud_sleep_ms(1);
    }
}

} // namespace

int cloud_write_fully(int fd, const void *data, size_t n)
{
    const auto *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

CloudChildResult cloud_child_run(CloudChildBody body, void *arg, int timeout_ms, size_t cap)
{
    CloudChildResult result{nullptr, 0, false};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        printf("create pipe failed: %s!\n", strerror(errno));
        fflush(stdout);
        return result;
    }
    char *buffer = static_cast<char *>(malloc(cap + 1));
    if (!buffer) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    fflush(stdout); // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid < 0) {
        printf("frok failed\n");
        fflush(stdout);
        close(fds[0]);
        close(fds[1]);
        free(buffer);
        return result;
    }
    if (pid == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        // Programs the script starts do not inherit the pipe, so its end is
        // seen when the child itself ends.
        if (dup2(fds[1], kChildFd) < 0 || fcntl(kChildFd, F_SETFD, FD_CLOEXEC) < 0)
            _exit(1);
        close_other_fds();
        body(arg, kChildFd);
        _exit(0);
    }
    setpgid(pid, pid); // either side may come first
    close(fds[1]);

    int64_t deadline = cloud_monotonic_ms() + timeout_ms;
    size_t kept = 0;
    bool failed = false;
    for (;;) {
        int64_t left = deadline - cloud_monotonic_ms();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0)
            continue;
        char chunk[4096];
        ssize_t n = read(fds[0], chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        size_t take = static_cast<size_t>(n) < cap - kept ? static_cast<size_t>(n) : cap - kept;
        memcpy(buffer + kept, chunk, take);
        kept += take;
    }
    close(fds[0]);
    if (result.timedOut || failed) {
        kill(-pid, SIGKILL);
        reap_now(pid);
    } else if (reap_by(pid, deadline)) {
        result.timedOut = true;
    }
    if (result.timedOut || failed) {
        free(buffer);
        return result;
    }
    buffer[kept] = '\0';
    result.text = buffer;
    result.length = kept;
    return result;
}
