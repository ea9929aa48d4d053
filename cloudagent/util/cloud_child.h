// Runs a function in a child process and collects what it writes, with a
// time bound: a child that never ends must not hold its caller for ever.
#pragma once

#include <cstddef>

// What the child runs: writes its output to fd, then returns (the child then
// exits). It must not touch locks other threads may hold (the pool, stdio).
using CloudChildBody = void (*)(void *arg, int fd);

struct CloudChildResult {
    char *text;     // general heap, zero-terminated; nothing on failure
    size_t length;  // bytes kept (at most the cap)
    bool timedOut;  // the child was killed at the time bound
};

// Forks, runs body in the child (in a process group of its own, so that
// anything it starts is killed with it) and reads its output until it
// closes: at most cap bytes are kept, the rest is read and dropped. After
// timeout_ms the group is killed and reaped and the call fails.
CloudChildResult cloud_child_run(CloudChildBody body, void *arg, int timeout_ms, size_t cap);

// Writes all of n bytes to fd (retrying short writes); 0 or -1.
int cloud_write_fully(int fd, const void *data, size_t n);
