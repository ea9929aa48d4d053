// cloudagent-cli's side of the local socket: the command line, the frames it
// sends and what it makes of the agent's replies, with the exit statuses a
// script can tell apart. The program (cloudagent_cli.cpp) puts them together;
// tests drive them over a socket pair.
#pragma once

#include "util/cloud_ipc.h"

#include <cstdint>

namespace cloud_cli {

// Exit statuses a script can tell apart.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_REFUSED = 1;    // the agent answered with an error code
inline constexpr int EXIT_USAGE = 2;      // bad command line
inline constexpr int EXIT_UNREACHABLE = 3; // no agent, no access, no free client slot, or no reply in time
inline constexpr int EXIT_NO_ANSWER = 4;  // the request's time-out passed without an answer
inline constexpr int EXIT_PROTOCOL = 5;   // the agent's reply made no sense
// The request went out to the cloud, then the link went down before the
// answer came (errorcode -3002): the cloud may or may not have acted on it,
// and the agent does not send it again. Whether to repeat it is the caller's
// call.
inline constexpr int EXIT_LINK_LOST = 6;

inline constexpr int DEFAULT_TIMEOUT_MS = 10000;
// How long to wait for any one reply at least: the agent's worker may wait a
// few seconds for the queue while the connection loop sends.
inline constexpr int REPLY_WAIT_MS = 10000;

inline constexpr const char *DEFAULT_SOCKET = "/tmp/cloudagent";
extern const char USAGE[];

struct Frame {
    uint16_t type = 0;
    char *text = nullptr; // pool
    Frame() = default;
    ~Frame();
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
};

struct Command {
    enum Kind { NONE, REQUEST, NOTIFY, STATUS, DUMP } kind = NONE;
    uint16_t requestType = IPC_REQUEST;
    long timeout = DEFAULT_TIMEOUT_MS;
    bool connect = false;
    const char *json = nullptr;
    long event = 0;
};

// The usage line on standard error after what: EXIT_USAGE.
int usage_error(const char *what);
// The command from argv[i] on: 0, or an exit status after printing why.
int parse_command(int argc, char **argv, int i, Command *cmd);
// One reply of the expected type: 0, or an exit status after printing why.
// wait_ms: how long the agent may take to start its reply.
int receive(int fd, uint16_t expected, Frame *frame, int wait_ms = REPLY_WAIT_MS);
// The integer member name of a reply text; false when it has none.
bool reply_number(const char *text, const char *name, long long *out);
// The agent's greeting on a new connection: 0, or an exit status.
int agent_greeting(int fd);
// A connected descriptor after the agent's greeting, or -(exit status).
int open_agent(const char *path);
// The commands over a connection; each returns the exit status.
int run_request(int fd, uint16_t type, const char *json, long timeout, bool connect, bool verbose);
int run_notify(int fd, long event);
int run_status(int fd);

} // namespace cloud_cli
