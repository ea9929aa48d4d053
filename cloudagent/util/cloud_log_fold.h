// Folding of repeated log messages. With the cloud unreachable the agent meets
// the same failures every few seconds, and a router's log ring (64 KiB on
// OpenWrt) would soon hold nothing else. A message is printed the first time;
// while messages repeat (same source line, level and text), one line a minute
// counts the repeats of each, by source line, and one line names those that
// have stopped.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int CLOUD_LOG_FOLD_SLOTS = 32;
// Texts up to this length are folded; longer ones are always printed.
inline constexpr size_t CLOUD_LOG_FOLD_TEXT = 192;
inline constexpr int64_t CLOUD_LOG_FOLD_WINDOW_MS = 60000;
// A message counts as stopped after this long without it, or after twice the
// longest gap seen between its repeats when that is longer.
inline constexpr int64_t CLOUD_LOG_FOLD_QUIET_MS = 120000;

struct CloudLogFoldSlot {
    bool used;
    int level;
    const char *file; // the log statement's own (static) texts
    int line;
    char text[CLOUD_LOG_FOLD_TEXT + 1];
    int64_t firstMs;
    int64_t lastMs;
    int64_t maxGapMs;
    uint32_t windowRepeats; // not reported yet
    uint32_t totalRepeats;  // since the first
};

struct CloudLogFold {
    CloudLogFoldSlot slots[CLOUD_LOG_FOLD_SLOTS];
    bool windowOpen;  // repeats are being counted
    int64_t windowMs; // since then
};

// Writes one log line of the fold's own (a report); level is the highest of
// the messages it reports on.
using CloudLogFoldEmit = void (*)(int level, const char *text);

// true when the message is to be printed now; false when it was counted as a
// repeat. Reports that are due (through emit) come first.
bool cloud_log_fold_message(CloudLogFold &fold, int64_t nowMs, int level, const char *file, int line,
                            const char *text, CloudLogFoldEmit emit);

// Reports the minute that has ended and the messages that have stopped.
void cloud_log_fold_tick(CloudLogFold &fold, int64_t nowMs, CloudLogFoldEmit emit);

// Whether any slot is in use (nothing for a tick to do otherwise).
bool cloud_log_fold_busy(const CloudLogFold &fold);
