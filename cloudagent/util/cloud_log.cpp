/*
 * Prints log lines to standard output and keeps the process-wide level they are measured against,
 * which cloud_log_level_init derives from marker files. cloud_log_write does not test that level,
 * so filtering is up to the caller through cloud_log_enabled.
 */
#include "cloud_log.h"

#include "cloud_util.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {
// Error level until start-up has looked at the markers.
std::atomic<int> log_threshold{CLOUD_LOG_ERROR};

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
    // The stdio lock keeps the lines of the two threads whole.
    flockfile(stdout);
    printf("%lld|%d|%d|%s:%d:%s| - ", static_cast<long long>(cloud_now_ms()), static_cast<int>(getpid()),
           level, file, line, func);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    // Flushing each line leaves nothing buffered that a crash could lose.
    fflush(stdout);
    funlockfile(stdout);
}
