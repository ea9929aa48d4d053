#include "cloud_log_fold.h"

#include <cstdio>
#include <cstring>

namespace {

// Room for a report on every slot.
constexpr size_t kReportSize = 64 + CLOUD_LOG_FOLD_SLOTS * 72;

struct Report {
    char text[kReportSize];
    size_t len = 0;
    int level = -1;
    int items = 0;

    explicit Report(const char *head)
    {
        append(head);
    }
    void append(const char *piece)
    {
        size_t n = strnlen(piece, sizeof(text) - 1 - len);
        memcpy(text + len, piece, n);
        len += n;
        text[len] = '\0';
    }
    void item(int itemLevel, const char *piece)
    {
        append(items ? ", " : " ");
        append(piece);
        if (itemLevel > level)
            level = itemLevel;
        ++items;
    }
};

int64_t quiet_after(const CloudLogFoldSlot &s)
{
    return s.maxGapMs * 2 > CLOUD_LOG_FOLD_QUIET_MS ? s.maxGapMs * 2 : CLOUD_LOG_FOLD_QUIET_MS;
}

void report_window(CloudLogFold &fold, int64_t nowMs, CloudLogFoldEmit emit)
{
    char head[48];
    snprintf(head, sizeof(head), "repeated in the last %lld s:", static_cast<long long>((nowMs - fold.windowMs) / 1000));
    Report r(head);
    // By source line: the texts of one line (other hosts, say) share a count.
    for (int i = 0; i < CLOUD_LOG_FOLD_SLOTS; ++i) {
        CloudLogFoldSlot &s = fold.slots[i];
        if (!s.used || s.windowRepeats == 0)
            continue;
        unsigned count = 0;
        int level = s.level;
        for (int j = i; j < CLOUD_LOG_FOLD_SLOTS; ++j) {
            CloudLogFoldSlot &t = fold.slots[j];
            if (t.used && t.windowRepeats > 0 && t.line == s.line && strcmp(t.file, s.file) == 0) {
                count += t.windowRepeats;
                level = t.level > level ? t.level : level;
                t.windowRepeats = 0;
            }
        }
        char piece[72];
        snprintf(piece, sizeof(piece), "%s:%d %u times", s.file, s.line, count);
        r.item(level, piece);
    }
    fold.windowOpen = false;
    if (r.items > 0)
        emit(r.level, r.text);
}

// Frees the slots of messages that have stopped; those that had repeats are
// named with their count, by source line as in the minute's count.
void retire_quiet(CloudLogFold &fold, int64_t nowMs, CloudLogFoldEmit emit, const CloudLogFoldSlot *force = nullptr)
{
    bool leaving[CLOUD_LOG_FOLD_SLOTS] = {};
    for (int i = 0; i < CLOUD_LOG_FOLD_SLOTS; ++i) {
        const CloudLogFoldSlot &s = fold.slots[i];
        leaving[i] = s.used && (&s == force || nowMs - s.lastMs > quiet_after(s));
    }
    Report r("repeats ended:");
    for (int i = 0; i < CLOUD_LOG_FOLD_SLOTS; ++i) {
        if (!leaving[i])
            continue;
        const CloudLogFoldSlot &s = fold.slots[i];
        unsigned total = 0;
        int level = s.level;
        int64_t first = s.firstMs;
        int64_t last = s.lastMs;
        for (int j = i; j < CLOUD_LOG_FOLD_SLOTS; ++j) {
            CloudLogFoldSlot &t = fold.slots[j];
            if (!leaving[j] || t.line != s.line || strcmp(t.file, s.file) != 0)
                continue;
            total += t.totalRepeats;
            level = t.level > level ? t.level : level;
            first = t.firstMs < first ? t.firstMs : first;
            last = t.lastMs > last ? t.lastMs : last;
            leaving[j] = j == i; // merged into this one
            t.used = false;
        }
        if (total > 0) {
            char piece[72];
            snprintf(piece, sizeof(piece), "%s:%d %u times in %lld s", s.file, s.line, total,
                     static_cast<long long>((last - first) / 1000));
            r.item(level, piece);
        }
    }
    if (r.items > 0)
        emit(r.level, r.text);
}

void tick(CloudLogFold &fold, int64_t nowMs, CloudLogFoldEmit emit)
{
    if (fold.windowOpen && nowMs - fold.windowMs >= CLOUD_LOG_FOLD_WINDOW_MS)
        report_window(fold, nowMs, emit);
    retire_quiet(fold, nowMs, emit);
}

} // namespace

bool cloud_log_fold_message(CloudLogFold &fold, int64_t nowMs, int level, const char *file, int line,
                            const char *text, CloudLogFoldEmit emit)
{
    size_t len = strlen(text);
    CloudLogFoldSlot *found = nullptr;
    for (CloudLogFoldSlot &s : fold.slots)
        if (s.used && s.line == line && s.level == level && strcmp(s.file, file) == 0 && strcmp(s.text, text) == 0)
            found = &s;
    if (found) {
        // Counted first, so that a report due now includes it and the quiet
        // check does not retire it.
        int64_t gap = nowMs - found->lastMs;
        if (gap > found->maxGapMs)
            found->maxGapMs = gap;
        found->lastMs = nowMs;
        found->windowRepeats++;
        found->totalRepeats++;
        if (!fold.windowOpen) {
            fold.windowOpen = true;
            fold.windowMs = nowMs;
        }
        tick(fold, nowMs, emit);
        return false;
    }
    tick(fold, nowMs, emit);
    if (len > CLOUD_LOG_FOLD_TEXT)
        return true;
    CloudLogFoldSlot *vacant = nullptr;
    CloudLogFoldSlot *oldest = nullptr;
    for (CloudLogFoldSlot &s : fold.slots) {
        if (!s.used) {
            vacant = &s;
            break;
        }
        if (!oldest || s.lastMs < oldest->lastMs)
            oldest = &s;
    }
    if (!vacant) {
        retire_quiet(fold, nowMs, emit, oldest);
        vacant = oldest;
    }
    *vacant = CloudLogFoldSlot{};
    vacant->used = true;
    vacant->level = level;
    vacant->file = file;
    vacant->line = line;
    memcpy(vacant->text, text, len + 1);
    vacant->firstMs = vacant->lastMs = nowMs;
    return true;
}

void cloud_log_fold_tick(CloudLogFold &fold, int64_t nowMs, CloudLogFoldEmit emit)
{
    tick(fold, nowMs, emit);
}

bool cloud_log_fold_busy(const CloudLogFold &fold)
{
    for (const CloudLogFoldSlot &s : fold.slots)
        if (s.used)
            return true;
    return false;
}
