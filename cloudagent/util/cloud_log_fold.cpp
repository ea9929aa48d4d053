#include "cloud_log_fold.h"

#include <cstdio>
#include <cstring>

namespace {

int64_t quiet_after(const CloudLogFoldSlot &s)
{
    return s.maxGapMs * 2 > CLOUD_LOG_FOLD_QUIET_MS ? s.maxGapMs * 2 : CLOUD_LOG_FOLD_QUIET_MS;
}

void report_window(CloudLogFoldSlot &s, int64_t nowMs, CloudLogFoldEmit emit)
{
    char line[CLOUD_LOG_FOLD_TEXT + 96];
    snprintf(line, sizeof(line), "%s [repeated %u times in the last %lld s]", s.text, s.windowRepeats,
             static_cast<long long>((nowMs - s.windowMs) / 1000));
    emit(s.level, s.file, s.line, s.func, line);
    s.windowRepeats = 0;
    s.windowMs = nowMs;
}

// Frees the slot; a message that had repeats says that they ended.
void retire(CloudLogFoldSlot &s, CloudLogFoldEmit emit)
{
    if (s.totalRepeats > 0) {
        char line[CLOUD_LOG_FOLD_TEXT + 128];
        long long span = static_cast<long long>((s.lastMs - s.firstMs) / 1000);
        if (s.windowRepeats > 0)
            snprintf(line, sizeof(line), "%s [repeats ended: %u more since the last report, %u in all over %lld s]",
                     s.text, s.windowRepeats, s.totalRepeats, span);
        else
            snprintf(line, sizeof(line), "%s [repeats ended: %u in all over %lld s]", s.text, s.totalRepeats, span);
        emit(s.level, s.file, s.line, s.func, line);
    }
    s.used = false;
}

void tick_slot(CloudLogFoldSlot &s, int64_t nowMs, CloudLogFoldEmit emit)
{
    if (!s.used)
        return;
    if (nowMs - s.lastMs > quiet_after(s)) {
        retire(s, emit);
        return;
    }
    if (s.windowRepeats > 0 && nowMs - s.windowMs >= CLOUD_LOG_FOLD_WINDOW_MS)
        report_window(s, nowMs, emit);
}

} // namespace

bool cloud_log_fold_message(CloudLogFold &fold, int64_t nowMs, int level, const char *file, int line,
                            const char *func, const char *text, CloudLogFoldEmit emit)
{
    size_t len = strlen(text);
    CloudLogFoldSlot *found = nullptr;
    CloudLogFoldSlot *vacant = nullptr;
    CloudLogFoldSlot *oldest = nullptr;
    for (CloudLogFoldSlot &s : fold.slots) {
        if (s.used && s.line == line && s.level == level && strcmp(s.file, file) == 0 && strcmp(s.text, text) == 0) {
            found = &s;
            continue;
        }
        tick_slot(s, nowMs, emit);
        if (!s.used) {
            if (!vacant)
                vacant = &s;
            continue;
        }
        if (!oldest || s.lastMs < oldest->lastMs)
            oldest = &s;
    }
    if (len > CLOUD_LOG_FOLD_TEXT)
        return true;
    if (found) {
        int64_t gap = nowMs - found->lastMs;
        if (gap > found->maxGapMs)
            found->maxGapMs = gap;
        found->lastMs = nowMs;
        found->windowRepeats++;
        found->totalRepeats++;
        if (nowMs - found->windowMs >= CLOUD_LOG_FOLD_WINDOW_MS)
            report_window(*found, nowMs, emit);
        return false;
    }
    if (!vacant) {
        retire(*oldest, emit);
        vacant = oldest;
    }
    *vacant = CloudLogFoldSlot{};
    vacant->used = true;
    vacant->level = level;
    vacant->file = file;
    vacant->line = line;
    vacant->func = func;
    memcpy(vacant->text, text, len + 1);
    vacant->firstMs = vacant->lastMs = vacant->windowMs = nowMs;
    return true;
}

void cloud_log_fold_tick(CloudLogFold &fold, int64_t nowMs, CloudLogFoldEmit emit)
{
    for (CloudLogFoldSlot &s : fold.slots)
        tick_slot(s, nowMs, emit);
}

bool cloud_log_fold_busy(const CloudLogFold &fold)
{
    for (const CloudLogFoldSlot &s : fold.slots)
        if (s.used)
            return true;
    return false;
}
