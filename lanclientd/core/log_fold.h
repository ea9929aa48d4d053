// Folding of repeated diagnostics. The refresh cycle and the status pass meet
// the same condition every period (a lease file that is not there, a history
// file that cannot be written), and one line each time would push every other
// daemon's lines out of a router's small log ring. A line is written the
// first time; while the same line keeps coming, one line per minute gives the
// count, and one line tells when it stopped.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int LOG_FOLD_SLOTS = 32;
// Lines up to this length are folded; longer ones are always written.
inline constexpr size_t LOG_FOLD_TEXT = 200;
inline constexpr int64_t LOG_FOLD_WINDOW_MS = 60000;
// A repeat counts as stopped after this long without it, or after twice the
// longest gap between its repeats when that is longer.
inline constexpr int64_t LOG_FOLD_QUIET_MS = 120000;

// Writes the line that reports on a folded one: `key` is what was folded (the
// line without its end), `note` what to add to it; returns the bytes written
// into out (at most size, a line end included).
using LogFoldRender = size_t (*)(char *out, size_t size, const char *key, const char *note);
using LogFoldWrite = void (*)(int fd, const char *text, size_t len);

struct LogFoldSlot {
	bool used;
	int fd;
	LogFoldRender render;
	char key[LOG_FOLD_TEXT + 1];
	int64_t first_ms;
	int64_t last_ms;
	int64_t window_ms;  // start of the minute being counted
	int64_t max_gap_ms;
	uint32_t window_repeats;  // not reported yet
	uint32_t total_repeats;   // since the first
};

struct LogFold {
	LogFoldSlot slots[LOG_FOLD_SLOTS];
};

// true when the line is to be written now; false when it was counted as a
// repeat. Reports on other lines (through out) may come first.
bool log_fold_line(LogFold &fold, int64_t now_ms, int fd, const char *key, LogFoldRender render, LogFoldWrite out);
// Reports the minutes that ended and the repeats that stopped.
void log_fold_tick(LogFold &fold, int64_t now_ms, LogFoldWrite out);

// The daemon's own fold, shared by all threads.
// A diagnostic line (ending in a line feed) to fd, folded.
void folded_write(int fd, const char *line);
// A line rebuilt for each report (as the error-log lines are, with the time
// of writing): key identifies it, render writes it with or without a note.
void folded_write_rendered(int fd, const char *key, LogFoldRender render);
// Lets the fold report while nothing is written: called once per period.
void log_fold_tick();
