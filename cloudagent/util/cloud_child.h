// Runs a function in a child process and collects what it writes, with a
// time bound, and contains whatever the child starts: a child that never
// ends must not hold its caller for ever, and nothing it started may outlive
// the call.
#pragma once

#include <cstddef>

// What the child runs: writes its output to fd, then returns (the child then
// exits). It must not touch locks other threads may hold (the pool, stdio).
using CloudChildBody = void (*)(void *arg, int fd);

// The child's standard error is kept up to this many bytes.
inline constexpr size_t CLOUD_CHILD_STDERR_MAX = 1024;

struct CloudChildResult {
    char *text;     // general heap, zero-terminated; nothing on failure
    size_t length;  // bytes kept (at most the cap)
    bool cut;       // the output was longer than the cap
    bool timedOut;  // the child was killed at the time bound
    char errors[CLOUD_CHILD_STDERR_MAX + 1]; // its standard error, zero-terminated
    bool errorsCut; // it wrote more than that
};

// Forks, runs body in the child and reads its output until it closes: at most
// cap bytes are kept, the rest is read and dropped. The child's standard
// input and output are /dev/null (only its pipe carries the result) and its
// standard error comes back bounded in errors. It runs in a process group of
// its own, killed when the call ends, and the calling process is the
// subreaper of everything it starts: what is left of it afterwards (a program
// run in the background, one that made a session of its own) is killed too.
// After timeout_ms the child is killed and the call fails.
CloudChildResult cloud_child_run(CloudChildBody body, void *arg, int timeout_ms, size_t cap);

// Writes all of n bytes to fd (retrying short writes); 0 or -1.
int cloud_write_fully(int fd, const void *data, size_t n);
