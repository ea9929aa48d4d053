// What the agent does with each message a local client sends: queue requests
// for the cloud and hand out their answers by id, let local components nudge
// the connection, and report the link and account status.
#pragma once

#include <cstdint>

struct CloudCycle;
struct CloudWorker;
struct CloudIpcOutput;

// Local reply codes.
inline constexpr int CLOUD_CLIENT_NO_RESPONSE = -3001;
// The request was written to the cloud, then the link went down before its
// answer came: the cloud may or may not have acted on it. The agent does not
// send it again (a second copy could repeat the action); the client decides.
inline constexpr int CLOUD_CLIENT_LINK_LOST = -3002;
inline constexpr int CLOUD_CLIENT_REGISTER_REFUSED = -4001;

// Notify events.
inline constexpr int32_t CLOUD_NOTIFY_TO_LONG = 10;
inline constexpr int32_t CLOUD_NOTIFY_TO_SHORT = 11;
inline constexpr int32_t CLOUD_NOTIFY_RELOAD_CONNTYPE = 12;
inline constexpr int32_t CLOUD_NOTIFY_DELAYED_RECONNECT = 20;
inline constexpr int32_t CLOUD_NOTIFY_DUMP = 1000;
inline constexpr int32_t CLOUD_NOTIFY_RECONNECT = 2000;

// Link and account status values.
inline constexpr int CLOUD_LINK_DOWN = 1;
inline constexpr int CLOUD_LINK_UP = 2;

// Accept, read-and-dispatch, close (slot numbers index the worker's table).
void cloud_client_handle_new(CloudWorker *worker);
void cloud_client_handle_message(CloudWorker *worker, int32_t slot);
void cloud_client_handle_close(CloudWorker *worker, int32_t slot);

// Where a handler's reply goes: to the worker's client through its output
// (written as the client takes it), or, without one, written at once.
struct CloudReplyTo {
    int fd;
    CloudIpcOutput *out;
};

// Routes one received frame from client fd; types without a handler are
// logged and get no reply.
void cloud_client_handle_dispatch(CloudCycle *cycle, int fd, uint16_t type, const char *text);
void cloud_client_handle_dispatch_to(CloudCycle *cycle, const CloudReplyTo &to, uint16_t type, const char *text);

void cloud_client_handle_request(CloudCycle *cycle, const CloudReplyTo &to, const char *text);
void cloud_client_handle_request_noaccount(CloudCycle *cycle, const CloudReplyTo &to, const char *text);
void cloud_client_handle_get_response(CloudCycle *cycle, const CloudReplyTo &to, const char *text);
void cloud_client_handle_notify_nimbo(CloudCycle *cycle, const CloudReplyTo &to, const char *text);
void cloud_client_handle_response_cloud(CloudCycle *cycle, const char *text);
void cloud_client_handle_register(CloudCycle *cycle, const CloudReplyTo &to);
void cloud_client_handle_unregister(CloudCycle *cycle, const CloudReplyTo &to);
