// Folding of repeated log messages. With the cloud unreachable the agent meets
// the same failures every few seconds, and a router's log ring (64 KiB on
// OpenWrt) would soon hold nothing else. A message is printed the first time;
// while the same message (same source line, same text) keeps coming, one line
// per minute tells how often it came, and one line tells when it stopped.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int CLOUD_LOG_FOLD_SLOTS = 32;
// Texts up to this length are folded; longer ones are always printed.
inline constexpr size_t CLOUD_LOG_FOLD_TEXT = 192;
inline constexpr int64_t CLOUD_LOG_FOLD_WINDOW_MS = 60000;
// A repeat counts as stopped after this long without it, or after twice the
// longest gap seen between its repeats when that is longer.
inline constexpr int64_t CLOUD_LOG_FOLD_QUIET_MS = 120000;

struct CloudLogFoldSlot {
    bool used;
    int level;
    const char *file; // the log statement's own (static) texts
    int line;
    const char *func;
    char text[CLOUD_LOG_FOLD_TEXT + 1];
    int64_t firstMs;
    int64_t lastMs;
    int64_t windowMs; // start of the minute being counted
    int64_t maxGapMs;
    uint32_t windowRepeats; // not reported yet
    uint32_t totalRepeats;  // since the first
};

struct CloudLogFold {
    CloudLogFoldSlot slots[CLOUD_LOG_FOLD_SLOTS];
};

// Writes one log line of its own (a report of repeats) with the site given.
using CloudLogFoldEmit = void (*)(int level, const char *file, int line, const char *func, const char *text);

// true when the message is to be printed now; false when it was counted as a
// repeat. May report other slots' repeats (through emit) first.
bool cloud_log_fold_message(CloudLogFold &fold, int64_t nowMs, int level, const char *file, int line,
                            const char *func, const char *text, CloudLogFoldEmit emit);

// Reports the minutes that have ended and the repeats that have stopped.
void cloud_log_fold_tick(CloudLogFold &fold, int64_t nowMs, CloudLogFoldEmit emit);

// Whether any slot is in use (nothing for a tick to do otherwise).
bool cloud_log_fold_busy(const CloudLogFold &fold);
