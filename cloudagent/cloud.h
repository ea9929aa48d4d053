// The agent's process shell: command line, single-instance lock, signals,
// start-up order and shutdown.
#pragma once

#include <cstdint>

inline constexpr const char *CLOUD_PID_FILE = "/tmp/cloud.pid";
inline constexpr const char *CLOUD_IPC_PATH = "/tmp/cloudagent";
inline constexpr int CLOUD_EXIT_FAILURE = 255;
// SIGTERM or SIGINT: a clean stop.
inline constexpr int CLOUD_EXIT_STOPPED = 0;
inline constexpr long CLOUD_WORKER_STACK_SIZE = 1048576;
// Short connections beat this much more slowly than long ones.
inline constexpr int64_t CLOUD_SHORT_HEARTBEAT_EXTRA_MS = 500000;
// How long shutdown waits for the connection loop to leave the cycle.
inline constexpr int CLOUD_STOP_GRACE_MS = 3000;

// Pool copy of the -c value (the last one counts), or nothing after printing
// the usage text.
char *cloud_parse_args(int argc, char **argv);

// 0 lock taken, 1 another instance holds it, -1 the pid file cannot be opened.
int cloud_already_running();

// Removes the files this process created and releases everything; safe to
// call more than once and from the signal-waiting thread.
void cloud_cleanup();
