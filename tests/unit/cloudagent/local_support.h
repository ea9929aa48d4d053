// Helpers for the tests of the local side: a cycle with its queue, the
// worker thread on a socket of its own, and a client of that socket.
#pragma once

#include "cloud_config.h"
#include "cloud_cycle.h"
#include "cloud_worker.h"

#include <cstdint>
#include <string>

// A cycle as start-up leaves it, disconnected, with a wake-up eventfd.
struct TestCycle {
    CloudCycle cycle;
    TestCycle();
    ~TestCycle();
    TestCycle(const TestCycle &) = delete;
    TestCycle &operator=(const TestCycle &) = delete;
    // Times the cycle was woken since the last call.
    uint64_t wakes();
};

struct Reply {
    int result = 0; // cloud_ipc_recv's result, or 1 when nothing came in time
    uint16_t type = 0;
    std::string text;
    bool none = true; // the frame had no text
};

// Reads one frame from fd, waiting at most wait_ms for it to start.
// How long a test waits for something that must happen, not how soon it must:
// generous, for emulated builds on a busy machine.
inline constexpr int LOADED_MACHINE_WAIT_MS = 15000;

Reply read_reply(int fd, int wait_ms = LOADED_MACHINE_WAIT_MS);

// True when a socket is listening at path (bound, and listen called).
bool unix_socket_listening(const std::string &path);

// A connection to a local socket.
class LocalClient {
public:
    explicit LocalClient(const std::string &path);
    ~LocalClient();
    LocalClient(const LocalClient &) = delete;
    LocalClient &operator=(const LocalClient &) = delete;
    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    void send(uint16_t type, const std::string &text);
    void send_empty(uint16_t type);
    void send_raw(const std::string &bytes);
    Reply read(int wait_ms = LOADED_MACHINE_WAIT_MS) { return read_reply(fd_, wait_ms); }
    // True when the agent closed this connection within wait_ms.
    bool closed_by_peer(int wait_ms = LOADED_MACHINE_WAIT_MS);

private:
    int fd_;
};

// Raw frame bytes, for frames the agent must refuse.
std::string raw_frame(uint16_t magic, uint16_t type, uint32_t length, const std::string &text);

// The worker thread serving a fresh socket in the test directory.
class WorkerRig {
public:
    explicit WorkerRig(int32_t max_client_number, const char *group = nullptr);
    ~WorkerRig();
    WorkerRig(const WorkerRig &) = delete;
    WorkerRig &operator=(const WorkerRig &) = delete;
    const std::string &path() const { return path_; }
    CloudCycle *cycle() { return &cycle_.cycle; }
    CloudWorker *worker() { return worker_; }
    int used_slots() const;
    TestCycle &test_cycle() { return cycle_; }

private:
    TestCycle cycle_;
    CloudConfig config_{};
    std::string path_;
    CloudWorker *worker_ = nullptr;
};
