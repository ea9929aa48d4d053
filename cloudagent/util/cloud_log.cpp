#include "cloud_log.h"

#include "cloud_log_fold.h"
#include "cloud_util.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

namespace {
// Error level until start-up has looked at the markers.
std::atomic<int> log_threshold{CLOUD_LOG_ERROR};

// Taken only with the stdio lock of stdout already held, so that the two
// locks always nest the same way.
pthread_mutex_t fold_lock = PTHREAD_MUTEX_INITIALIZER;
CloudLogFold fold;
std::atomic<bool> fold_busy{false};
std::atomic<int64_t> next_tick_ms{0};
constexpr int64_t kTickEveryMs = 1000;

void print_prefix(int level, const char *file, int line, const char *func)
{
    printf("%lld|%d|%d|%s:%d:%s| - ", static_cast<long long>(cloud_now_ms()), static_cast<int>(getpid()), level,
           file, line, func);
}

// The fold's own reports, under its own name.
void emit_report(int level, const char *text)
{
    print_prefix(level, cloud_log_basename(__FILE__), __LINE__, "cloud_log_fold");
    fputs(text, stdout);
    putchar('\n');
}

// At the debug threshold every line is wanted; above it repeats are folded.
bool folding()
{
    return log_threshold > CLOUD_LOG_DEBUG;
}

bool marker_exists(const char *path)
{
    return access(path, F_OK) == 0;
}
} // namespace

int cloud_log_level_from_markers(bool debug, bool info, bool warn, bool error, bool emrg)
{
    // The most talkative marker wins: debug and error together give debug. The emergency level
    // needs its marker present and the error marker absent; no markers at all give error.
    if (debug)
        return CLOUD_LOG_DEBUG;
    if (info)
        return CLOUD_LOG_INFO;
    if (warn)
        return CLOUD_LOG_WARN;
    if (!error && emrg)
        return CLOUD_LOG_EMRG;
    return CLOUD_LOG_ERROR;
}

void cloud_log_level_init()
{
    log_threshold = cloud_log_level_from_markers(
        marker_exists(CLOUD_LOG_MARKER_DEBUG), marker_exists(CLOUD_LOG_MARKER_INFO),
        marker_exists(CLOUD_LOG_MARKER_WARN), marker_exists(CLOUD_LOG_MARKER_ERROR),
        marker_exists(CLOUD_LOG_MARKER_EMRG));
}

int cloud_log_threshold()
{
    return log_threshold;
}

void cloud_log_set_threshold(int level)
{
    log_threshold = level;
}

bool cloud_log_enabled(int level)
{
    return level >= log_threshold;
}

void cloud_log_write(int level, const char *file, int line, const char *func, const char *fmt, ...)
{
    char text[CLOUD_LOG_FOLD_TEXT + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The stdio lock keeps the lines of the two threads whole.
    flockfile(stdout);
    bool print = true;
    if (folding() && n >= 0 && static_cast<size_t>(n) <= CLOUD_LOG_FOLD_TEXT) {
        pthread_mutex_lock(&fold_lock);
        print = cloud_log_fold_message(fold, cloud_monotonic_ms(), level, file, line, text, emit_report);
        fold_busy = cloud_log_fold_busy(fold);
        pthread_mutex_unlock(&fold_lock);
    }
    if (print) {
        print_prefix(level, file, line, func);
        if (n >= 0 && static_cast<size_t>(n) <= CLOUD_LOG_FOLD_TEXT) {
            fputs(text, stdout);
        } else {
            va_start(ap, fmt);
            vprintf(fmt, ap);
            va_end(ap);
        }
        putchar('\n');
    }
    fflush(stdout);
    funlockfile(stdout);
}

void cloud_log_tick()
{
    if (!fold_busy)
        return;
    int64_t now = cloud_monotonic_ms();
    if (now < next_tick_ms)
        return;
    next_tick_ms = now + kTickEveryMs;
    flockfile(stdout);
    pthread_mutex_lock(&fold_lock);
    cloud_log_fold_tick(fold, now, emit_report);
    fold_busy = cloud_log_fold_busy(fold);
    pthread_mutex_unlock(&fold_lock);
    fflush(stdout);
    funlockfile(stdout);
}
