// Helpers shared by the agent's unit tests.
#pragma once

#include "util/mmm.h"

#include <cstdint>
#include <string>
#include <vector>

// The clock the modules see (fake_clock.cpp).
void fake_clock_set(int64_t ms);
void fake_clock_advance(int64_t ms);

// Captures what is written to standard output (the agent's log and dumps go
// there) into an anonymous memory file.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    // Everything written since construction (capture goes on).
    std::string text();

private:
    int saved_;
    int memfd_;
};

// Idle blocks of every pool and the heap-fallback chain length: equal
// snapshots before and after an operation mean it gave back all it took.
struct PoolSnapshot {
    std::vector<int> free;
    int chain = 0;
    bool operator==(const PoolSnapshot &) const = default;
};
PoolSnapshot pool_snapshot();

// Index of the pool a busy block p is counted in, or -1.
int pool_index_of(const void *p);

// The pool's own guard words are checked only when its blocks lie in the
// area; in a heap-block build (the sanitizer builds) the sanitizer checks
// the blocks instead.
#define SKIP_WITH_HEAP_BLOCKS()                                                             \
    do {                                                                                   \
        if (mmm_heap_blocks())                                                             \
            GTEST_SKIP() << "pool blocks come from the heap in this build: no guard words to test";  \
    } while (0)

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
