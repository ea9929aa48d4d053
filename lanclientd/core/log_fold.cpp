#include "core/log_fold.h"

#include "core/mutex_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

int64_t quiet_after(const LogFoldSlot &s)
{
	return s.max_gap_ms * 2 > LOG_FOLD_QUIET_MS ? s.max_gap_ms * 2 : LOG_FOLD_QUIET_MS;
}

void report(const LogFoldSlot &s, const char *note, LogFoldWrite out)
{
	char line[640];
	size_t len = s.render(line, sizeof line, s.key, note);
	out(s.fd, line, len);
}

void report_window(LogFoldSlot &s, int64_t now_ms, LogFoldWrite out)
{
	char note[96];
	snprintf(note, sizeof note, " [repeated %u times in the last %lld s]", s.window_repeats,
		 static_cast<long long>((now_ms - s.window_ms) / 1000));
	report(s, note, out);
	s.window_repeats = 0;
	s.window_ms = now_ms;
}

// Frees the slot; a line that had repeats says that they ended.
void retire(LogFoldSlot &s, LogFoldWrite out)
{
	if (s.total_repeats > 0) {
		char note[128];
		long long span = static_cast<long long>((s.last_ms - s.first_ms) / 1000);
		if (s.window_repeats > 0)
			snprintf(note, sizeof note, " [repeats ended: %u more since the last report, %u in all over %lld s]",
				 s.window_repeats, s.total_repeats, span);
		else
			snprintf(note, sizeof note, " [repeats ended: %u in all over %lld s]", s.total_repeats, span);
		report(s, note, out);
	}
	s.used = false;
}

void tick_slot(LogFoldSlot &s, int64_t now_ms, LogFoldWrite out)
{
	if (!s.used)
		return;
	if (now_ms - s.last_ms > quiet_after(s))
		retire(s, out);
	else if (s.window_repeats > 0 && now_ms - s.window_ms >= LOG_FOLD_WINDOW_MS)
		report_window(s, now_ms, out);
}

size_t render_plain(char *out, size_t size, const char *key, const char *note)
{
	int n = snprintf(out, size, "%s%s\n", key, note);
	if (n < 0)
		return 0;
	if (static_cast<size_t>(n) >= size) {
		out[size - 2] = '\n';
		return size - 1;
	}
	return static_cast<size_t>(n);
}

void write_all(int fd, const char *text, size_t len)
{
	ssize_t r = write(fd, text, len);
	(void)r;
}

pthread_mutex_t daemon_fold_lock = PTHREAD_MUTEX_INITIALIZER;
LogFold daemon_fold;

int64_t monotonic_ms()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool log_fold_line(LogFold &fold, int64_t now_ms, int fd, const char *key, LogFoldRender render, LogFoldWrite out)
{
	size_t len = strlen(key);
	LogFoldSlot *found = nullptr;
	LogFoldSlot *vacant = nullptr;
	LogFoldSlot *oldest = nullptr;
	for (LogFoldSlot &s : fold.slots) {
		if (s.used && s.fd == fd && s.render == render && strcmp(s.key, key) == 0) {
			found = &s;
			continue;
		}
		tick_slot(s, now_ms, out);
		if (!s.used) {
			if (!vacant)
				vacant = &s;
			continue;
		}
		if (!oldest || s.last_ms < oldest->last_ms)
			oldest = &s;
	}
	if (len > LOG_FOLD_TEXT)
		return true;
	if (found) {
		int64_t gap = now_ms - found->last_ms;
		if (gap > found->max_gap_ms)
			found->max_gap_ms = gap;
		found->last_ms = now_ms;
		found->window_repeats++;
		found->total_repeats++;
		if (now_ms - found->window_ms >= LOG_FOLD_WINDOW_MS)
			report_window(*found, now_ms, out);
		return false;
	}
	if (!vacant) {
		retire(*oldest, out);
		vacant = oldest;
	}
	*vacant = LogFoldSlot{};
	vacant->used = true;
	vacant->fd = fd;
	vacant->render = render;
	memcpy(vacant->key, key, len + 1);
	vacant->first_ms = vacant->last_ms = vacant->window_ms = now_ms;
	return true;
}

void log_fold_tick(LogFold &fold, int64_t now_ms, LogFoldWrite out)
{
	for (LogFoldSlot &s : fold.slots)
		tick_slot(s, now_ms, out);
}

void folded_write(int fd, const char *line)
{
	size_t len = strlen(line);
	// The key is the line without its end, so that the reports can extend it.
	char key[LOG_FOLD_TEXT + 1];
	size_t key_len = len > 0 && line[len - 1] == '\n' ? len - 1 : len;
	if (key_len > LOG_FOLD_TEXT) {
		write_all(fd, line, len);
		return;
	}
	memcpy(key, line, key_len);
	key[key_len] = '\0';
	MutexGuard g(daemon_fold_lock);
	if (log_fold_line(daemon_fold, monotonic_ms(), fd, key, render_plain, write_all))
		write_all(fd, line, len);
}

void folded_write_rendered(int fd, const char *key, LogFoldRender render)
{
	MutexGuard g(daemon_fold_lock);
	if (log_fold_line(daemon_fold, monotonic_ms(), fd, key, render, write_all)) {
		char line[640];
		write_all(fd, line, render(line, sizeof line, key, ""));
	}
}

void log_fold_tick()
{
	MutexGuard g(daemon_fold_lock);
	log_fold_tick(daemon_fold, monotonic_ms(), write_all);
}
