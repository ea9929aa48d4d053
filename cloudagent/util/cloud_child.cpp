#include "cloud_child.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kChildFd = 3;
// How long the clean-up after a call may take to kill what the call left.
constexpr int64_t kStrayBudgetMs = 1000;

// The call's own clock: time bounds hold whatever the wall clock does.
int64_t steady_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(long ms)
{
    struct timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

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

// In the child, before the body: default signal handling, nothing blocked
// (the agent blocks its termination signals in every thread), /dev/null for
// standard input and output, the error pipe for standard error, the result
// pipe at kChildFd.
bool prepare_child(int result_fd, int error_fd)
{
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0 ||
        dup2(error_fd, STDERR_FILENO) < 0)
        return false;
    // Programs the script starts do not inherit the pipe, so its end is
    // seen when the child itself ends.
    if (dup2(result_fd, kChildFd) < 0 || fcntl(kChildFd, F_SETFD, FD_CLOEXEC) < 0)
        return false;
    close_other_fds();
    return true;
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
        if (steady_ms() >= deadline) {
            kill(-pid, SIGKILL);
            reap_now(pid);
            return true;
        }
        pause_ms(1);
    }
}

// The parent and state of process pid from /proc; false when it is gone.
bool process_parent(pid_t pid, pid_t *parent, char *state)
{
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold anything, the last ')' ends it.
    const char *end = strrchr(text, ')');
    int ppid = 0;
    if (!end || sscanf(end + 1, " %c %d", state, &ppid) != 2)
        return false;
    *parent = ppid;
    return true;
}

// Kills every process left as a child of this one (the only children the
// agent has are the calls' children, one at a time, and, as their subreaper,
// what those leave behind), round after round, since each killed one hands
// its own children on to this process, until none is left.
void kill_strays()
{
    pid_t self = getpid();
    int64_t deadline = steady_ms() + kStrayBudgetMs;
    for (;;) {
        int found = 0;
        DIR *proc = opendir("/proc");
        if (!proc)
            return;
        while (struct dirent *entry = readdir(proc)) {
            char *end = nullptr;
            long pid = strtol(entry->d_name, &end, 10);
            pid_t parent = 0;
            char state = 0;
            if (*end != '\0' || pid <= 0 || !process_parent(static_cast<pid_t>(pid), &parent, &state) ||
                parent != self)
                continue;
            found++;
            if (state != 'Z')
                kill(static_cast<pid_t>(pid), SIGKILL);
            waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        }
        closedir(proc);
        if (found == 0 || steady_ms() >= deadline)
            return;
        pause_ms(1);
    }
}

// Appends what fd has to the error text; false at end of file or failure.
bool take_errors(int fd, CloudChildResult *result, size_t *kept)
{
    char chunk[1024];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    size_t room = CLOUD_CHILD_STDERR_MAX - *kept;
    size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    memcpy(result->errors + *kept, chunk, take);
    *kept += take;
    if (take < static_cast<size_t>(n))
        result->errorsCut = true;
    return true;
}

void close_pipes(const int result[2], const int errors[2])
{
    close(result[0]);
    close(result[1]);
    close(errors[0]);
    close(errors[1]);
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
    CloudChildResult result{};
    // What a call's programs leave behind comes to this process when their
    // parents end, instead of to init, so that it can be killed.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int fds[2];
    int efds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        printf("create pipe failed: %s!\n", strerror(errno));
        fflush(stdout);
        return result;
    }
    if (pipe2(efds, O_CLOEXEC | O_NONBLOCK) != 0) {
        printf("create pipe failed: %s!\n", strerror(errno));
        fflush(stdout);
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    // Only the reading end is the parent's to wait on without blocking; the
    // child's end of the error pipe is its standard error, left blocking.
    fcntl(efds[1], F_SETFL, 0);
    char *buffer = static_cast<char *>(malloc(cap + 1));
    if (!buffer) {
        close_pipes(fds, efds);
        return result;
    }
    fflush(stdout); // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid < 0) {
        printf("frok failed\n");
        fflush(stdout);
        close_pipes(fds, efds);
        free(buffer);
        return result;
    }
    if (pid == 0) {
        if (!prepare_child(fds[1], efds[1]))
            _exit(1);
        body(arg, kChildFd);
        close(kChildFd);
        // Whatever the body started in its group ends with the call.
        if (getpgrp() == getpid())
            kill(0, SIGKILL);
        _exit(0);
    }
    setpgid(pid, pid); // either side may come first
    close(fds[1]);
    close(efds[1]);

    int64_t deadline = steady_ms() + timeout_ms;
    size_t kept = 0;
    size_t errors = 0;
    bool failed = false;
    bool error_open = true;
    for (;;) {
        int64_t left = deadline - steady_ms();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        struct pollfd pfd[2] = {{fds[0], POLLIN, 0}, {efds[0], POLLIN, 0}};
        int r = poll(pfd, error_open ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0)
            continue;
        if (error_open && pfd[1].revents)
            error_open = take_errors(efds[0], &result, &errors);
        if (!pfd[0].revents)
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
        if (take < static_cast<size_t>(n))
            result.cut = true;
    }
    close(fds[0]);
    if (result.timedOut || failed) {
        kill(-pid, SIGKILL);
        reap_now(pid);
    } else if (reap_by(pid, deadline)) {
        result.timedOut = true;
    }
    kill_strays();
    // With everything gone the error pipe has no writer left.
    while (error_open && take_errors(efds[0], &result, &errors)) {
        struct pollfd pfd = {efds[0], POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0)
            break;
    }
    close(efds[0]);
    result.errors[errors] = '\0';
    if (result.timedOut || failed) {
        free(buffer);
        return result;
    }
    buffer[kept] = '\0';
    result.text = buffer;
    result.length = kept;
    return result;
}
