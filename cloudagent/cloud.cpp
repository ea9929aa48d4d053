#include "cloud.h"

#include "cloud_command_line.h"
#include "cloud_config.h"
#include "cloud_connect_type.h"
#include "cloud_cycle.h"
#include "cloud_worker.h"
#include "util/cloud_build_info.h"
#include "util/cloud_log.h"
#include "util/cloud_random.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

// Sanitizer builds look for leaks at the end of a clean stop, when everything
// the agent made has been released.
#if defined(__SANITIZE_ADDRESS__)
#define CLOUD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLOUD_LEAK_CHECK 1
#endif
#endif
#ifdef CLOUD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Process-wide handles; the connection cycle, the worker and the
// connect-type state join them as they are built.
struct CloudProcess {
    char *configPath = nullptr;
    CloudConfig *config = nullptr;
    CloudCycle *cycle = nullptr;
    CloudWorker *worker = nullptr;
    bool ctReady = false;
    int pidFd = -1;
    bool pidFileCreated = false;
    bool ipcPathCreated = false;
    pthread_mutex_t cleanupLock = PTHREAD_MUTEX_INITIALIZER;
    bool cleanedUp = false;
    // Open once the worker thread and the connection loop exist: a stop asked
    // for before waits here, so that it never releases what start-up is still
    // building.
    pthread_mutex_t startLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t startDone = PTHREAD_COND_INITIALIZER;
    bool started = false;
};

CloudProcess process;

void *cloud_malloc_hook(size_t size)
{
    return mmmAlloc(size);
}

void cloud_free_hook(void *p)
{
    mmmFree(p);
}

void print_usage()
{
    printf("\nplease use cirrolink like this:\n        ./cloudagent -c <config-file-path>\n\n");
    fflush(stdout);
}

// Signal handlers may only use async-signal-safe calls, so the SIGPIPE line
// is put together by hand in the usual log format.
char *append_text(char *p, const char *end, const char *text)
{
    while (*text && p < end)
        *p++ = *text++;
    return p;
}

char *append_number(char *p, const char *end, long long value)
{
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < static_cast<int>(sizeof(digits)));
    if (negative && p < end)
        *p++ = '-';
    while (n > 0 && p < end)
        *p++ = digits[--n];
    return p;
}

void sigpipe_handler(int signo)
{
    if (!cloud_log_enabled(CLOUD_LOG_DEBUG))
        return;
    int saved = errno;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char line[160];
    char *end = line + sizeof(line) - 1;
    char *p = append_number(line, end, static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    p = append_text(p, end, "|");
    p = append_number(p, end, getpid());
    p = append_text(p, end, "|0|");
    p = append_text(p, end, cloud_log_basename(__FILE__));
    p = append_text(p, end, ":");
    p = append_number(p, end, __LINE__);
    p = append_text(p, end, ":sigpipe_handler| - receive sigpipe:");
    p = append_number(p, end, signo);
    *p++ = '\n';
    ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(p - line));
    (void)ignored;
    errno = saved;
}

sigset_t termination_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Blocked first thing, before any other thread exists, so that every later
// thread inherits the mask, only the waiter receives these signals, and one
// that comes early stays pending until the waiter takes it (instead of ending
// the process half-made, its pid file left behind).
void block_termination_signals()
{
    sigset_t set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void open_start_gate()
{
    pthread_mutex_lock(&process.startLock);
    process.started = true;
    pthread_cond_broadcast(&process.startDone);
    pthread_mutex_unlock(&process.startLock);
}

void wait_for_start_gate()
{
    pthread_mutex_lock(&process.startLock);
    while (!process.started)
        pthread_cond_wait(&process.startDone, &process.startLock);
    pthread_mutex_unlock(&process.startLock);
}

// The termination work runs here, on an ordinary thread, where releasing
// memory and locks is safe; a failed start-up ends the process from main()
// instead.
void *signal_waiter(void *)
{
    sigset_t set = termination_signals();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0)
            continue;
        LOG_DEBUG("receive sigint:%d", signo);
        wait_for_start_gate();
        cloud_cleanup();
        fflush(stdout);
#ifdef CLOUD_LEAK_CHECK
        __lsan_do_leak_check(); // ends the process with its own status on a leak
#endif
        _exit(CLOUD_EXIT_STOPPED);
    }
    return nullptr;
}

int install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sigpipe_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
    signal(SIGCHLD, SIG_IGN);
    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, signal_waiter, nullptr) != 0)
        return -1;
    pthread_detach(waiter);
    return 0;
}

[[noreturn]] void fail_startup()
{
    cloud_cleanup();
    fflush(stdout);
    exit(CLOUD_EXIT_FAILURE);
}

} // namespace

char *cloud_parse_args(int argc, char **argv)
{
    const char *path = nullptr;
    bool bad = false;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "c:")) != -1) {
        if (opt == 'c')
            path = optarg;
        else
            bad = true;
    }
    if (bad || !path) {
        print_usage();
        return nullptr;
    }
    return cloud_strdup(path);
}

int cloud_already_running()
{
    // Never follow a link planted at the fixed path in the shared /tmp.
    int fd = open(CLOUD_PID_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_ERROR("can't open %s: %s", CLOUD_PID_FILE, strerror(errno));
        return -1;
    }
    struct flock lock;
    memset(&lock, 0, sizeof(lock));
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            close(fd);
            return 1;
        }
        LOG_ERROR("can't lock %s: %s", CLOUD_PID_FILE, strerror(errno));
    }
    char text[24];
    int len = snprintf(text, sizeof(text), "%ld", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || write(fd, text, static_cast<size_t>(len) + 1) != len + 1)
        LOG_ERROR("can't write %s: %s", CLOUD_PID_FILE, strerror(errno));
    process.pidFd = fd;
    process.pidFileCreated = true;
    return 0;
}

void cloud_cleanup()
{
    pthread_mutex_lock(&process.cleanupLock);
    if (process.cleanedUp) {
        pthread_mutex_unlock(&process.cleanupLock);
        return;
    }
    process.cleanedUp = true;
    // The worker thread acts on the cycle and its queue: it leaves first. One
    // still inside a handler after its bound is left alone, as the cycle is.
    // Its socket goes only once it has stopped (it binds the path itself) and
    // only when it did bind it; the pid file goes last, so that no second
    // agent starts while this one still holds anything.
    bool workerStopped = cloud_worker_stop(process.worker) == 0;
    if (process.ipcPathCreated && process.worker && process.worker->bound.load())
        unlink(CLOUD_IPC_PATH);
    if (workerStopped) {
        cloud_worker_destroy(process.worker);
        process.worker = nullptr;
    }
    // The loop must be out of the cycle before anything it uses goes away; one
    // still inside a connect or a script call after the grace time is left
    // alone (the process ends right after).
    bool cycleStopped = cloud_cycle_stop(process.cycle, CLOUD_STOP_GRACE_MS) == 0;
    if (!cycleStopped)
        LOG_WARN("cloud cycle still busy, left as it is");
    mmmFree(process.configPath);
    process.configPath = nullptr;
    cloud_config_free(process.config);
    process.config = nullptr;
    if (process.cycle && cycleStopped && workerStopped) {
        cloud_cycle_destroy(process.cycle);
        process.cycle = nullptr;
    }
    if (process.ctReady)
        ct_free();
    if (process.pidFileCreated)
        unlink(CLOUD_PID_FILE);
    mmmTableDump();
    pthread_mutex_unlock(&process.cleanupLock);
}

int main(int argc, char **argv)
{
    // Help, version and unknown options are answered before anything happens.
    int answered = cloud_command_line_check(argc, argv);
    if (answered != CLOUD_COMMAND_LINE_RUN)
        return answered;

    block_termination_signals();
    cloud_log_level_init();

    mmmInit(CLOUD_POOL_TABLE);
    mmmTableDump();
    cJSON_Hooks hooks = {cloud_malloc_hook, cloud_free_hook};
    cJSON_InitHooks(&hooks);

    LOG_EMRG("cirrolink version: %s, build_time:%s", CLOUD_VERSION, CLOUD_BUILD_TIME);
    // Both threads draw from this generator (rand() is not safe to share).
    cloud_random_seed(static_cast<uint64_t>(cloud_now_ms()) ^ (static_cast<uint64_t>(getpid()) << 40));

    process.configPath = cloud_parse_args(argc, argv);
    if (!process.configPath) {
        LOG_ERROR("get config path error");
        exit(CLOUD_EXIT_FAILURE);
    }
    LOG_DEBUG("config path: %s", process.configPath);

    process.config = cloud_config_load(process.configPath);
    if (!process.config) {
        LOG_ERROR("load config error, path: %s", process.configPath);
        fail_startup();
    }
    cloud_config_dump(process.config);

    int running = cloud_already_running();
    if (running == 1) {
        LOG_ERROR("cloud is already running, result:%d", running);
        fail_startup();
    }
    if (running < 0)
        fail_startup();
    LOG_DEBUG("cloudagent run first time");

    if (install_signals() != 0) {
        LOG_ERROR("install signal handlers error");
        fail_startup();
    }

    process.cycle = cloud_cycle_init(process.config);
    if (!process.cycle) {
        LOG_ERROR("cloud cycle init error");
        fail_startup();
    }
    LOG_DEBUG("cloud cycle init success");

    process.ctReady = true;
    if (ct_init(process.config->service_file) != 0) {
        LOG_ERROR("cloud state init error");
        fail_startup();
    }
    process.cycle->connType = ct_compute_conntype();
    if (process.cycle->connType == CONN_ON_DEMAND || process.cycle->connType == CONN_SHORT)
        process.cycle->heartbeatInterval += CLOUD_SHORT_HEARTBEAT_EXTRA_MS;
    LOG_DEBUG("connect state init success");

    unlink(CLOUD_IPC_PATH);
    process.worker = cloud_worker_init(process.config, process.cycle, CLOUD_IPC_PATH);
    if (!process.worker) {
        LOG_ERROR("cloud worker init error");
        fail_startup();
    }
    process.ipcPathCreated = true;
    LOG_DEBUG("cloud worker init success");
    if (cloud_worker_spawn(process.worker) != 0)
        fail_startup();

    // The loop counts as running from here, so that a stop waits for it.
    cloud_cycle_enter(process.cycle);
    open_start_gate();
    cloud_cycle_start(process.cycle);
    // Only a shutdown in progress ends the loop; it finishes the process.
    for (;;)
        pause();
}
