// One log line per message on standard output, filtered by a threshold that is
// chosen once at start-up from marker files in /tmp.
#pragma once

#include <cstdint>

enum CloudLogLevel : int {
    CLOUD_LOG_DEBUG = 0,
    CLOUD_LOG_INFO = 1,
    CLOUD_LOG_WARN = 2,
    CLOUD_LOG_ERROR = 3,
    CLOUD_LOG_EMRG = 4,
};

// Marker files, tested only for existence.
inline constexpr const char *CLOUD_LOG_MARKER_DEBUG = "/tmp/log.debug";
inline constexpr const char *CLOUD_LOG_MARKER_INFO = "/tmp/log.info";
inline constexpr const char *CLOUD_LOG_MARKER_WARN = "/tmp/log.warn";
inline constexpr const char *CLOUD_LOG_MARKER_ERROR = "/tmp/log.error";
inline constexpr const char *CLOUD_LOG_MARKER_EMRG = "/tmp/log.emrg";

// Picks the threshold from the markers: debug, info, warn in that order of
// precedence; emrg only when there is an emrg marker and no error marker;
// error otherwise.
void cloud_log_level_init();

// The threshold from marker presence alone (no file access), for the rule above.
int cloud_log_level_from_markers(bool debug, bool info, bool warn, bool error, bool emrg);

int cloud_log_threshold();
// For tools and tests that choose the threshold themselves.
void cloud_log_set_threshold(int level);
bool cloud_log_enabled(int level);

// Prints one message. Above the debug threshold a message that repeats is
// folded (util/cloud_log_fold.h): the first one is printed, then one line a
// minute counts the repeats of every such message, and one line names those
// whose repeats stopped.
void cloud_log_write(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Lets the fold report minutes that ended and repeats that stopped even when
// nothing else is logged; cheap, and called from the agent's waits.
void cloud_log_tick();

// Strips the directory part of __FILE__ at compile time.
constexpr const char *cloud_log_basename(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

#define CLOUD_LOG(level, ...)                                                                    \
    do {                                                                                         \
        if (cloud_log_enabled(level))                                                            \
            cloud_log_write(level, cloud_log_basename(__FILE__), __LINE__, __func__, __VA_ARGS__); \
    } while (0)

#define LOG_DEBUG(...) CLOUD_LOG(CLOUD_LOG_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) CLOUD_LOG(CLOUD_LOG_INFO, __VA_ARGS__)
#define LOG_WARN(...) CLOUD_LOG(CLOUD_LOG_WARN, __VA_ARGS__)
#define LOG_ERROR(...) CLOUD_LOG(CLOUD_LOG_ERROR, __VA_ARGS__)
#define LOG_EMRG(...) CLOUD_LOG(CLOUD_LOG_EMRG, __VA_ARGS__)
