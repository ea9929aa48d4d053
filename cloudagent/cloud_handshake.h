// helloCloud, the first request of every connection: to the SEF (with an
// authCode) for a server assignment, to a cloud server to open the session.
#pragma once

#include <cstddef>
#include <cstdint>

struct CloudCycle;
struct cJSON;

// The device description, from the script dispatcher (general heap; every
// text and the record go back through the cycle's free_fn).
struct HelloCloudInfo {
    char *deviceId;
    char *cloudUserName;
    char *deviceName;
    char *alias;
    char *deviceMac;
    char *hwId;
    char *deviceModel;
    char *deviceHwVer;
    char *fwId;
    char *oemId;
    char *fwVer;
    char *deviceType;
};

// A server's helloCloud answer, as handed to the script dispatcher.
struct HelloCloudResult {
    int32_t error_code;
    int32_t rvcpStatus;
    char *fwDlPage;
    char *rvcpInfo;
    int32_t illegalType;
    int32_t stopConnect;
    int32_t reconnectTime; // seconds
};

// The members of params in wire order, with their HelloCloudInfo fields.
struct HelloCloudField {
    const char *name;
    size_t offset;
};
extern const HelloCloudField HELLOCLOUD_FIELDS[12];

// The authCode digests hwId[0, split) + request text + hwId[split, 32). The
// split point is shared with the cloud service: both sides must use 16.
inline constexpr size_t CLOUD_AUTHCODE_HWID_LEN = 32;
inline constexpr size_t CLOUD_AUTHCODE_HWID_SPLIT = 16;

inline constexpr int CLOUD_HELLO_RECV_TIMEOUT_MS = 5000;

int cloud_handshake_sef(CloudCycle *cycle);
int cloud_handshake_svr(CloudCycle *cycle);

cJSON *cloud_handshake_generate_hellocloud_json(CloudCycle *cycle);
// Compact request texts (pool), or nothing.
char *cloud_handshake_generate_hellocloud_sef(CloudCycle *cycle);
char *cloud_handshake_generate_hellocloud_svr(CloudCycle *cycle);
// Adds "authCode" as the last member of the request's params; 0 or -1.
int cloud_handshake_hellocloud_add_authcode(cJSON *request);

// The answer readers: 0 or a session result code; they set the cycle's
// fields as the answer says.
int cloud_handshake_parse_sef_response(CloudCycle *cycle, const char *text);
int cloud_handshake_parse_svr_response(CloudCycle *cycle, const char *text);

// The longest wait a stop-connect answer or event can impose: a cloud that
// asks for more (2147483647 s would be 68 years) gets 24 hours, after which
// the agent asks again. A local reconnection request ends the wait sooner.
inline constexpr int64_t CLOUD_STOP_WAIT_MAX_MS = 24LL * 3600 * 1000;

// The wait a stop-connect answer asks for: reconnectTime seconds when given
// and positive (at most CLOUD_STOP_WAIT_MAX_MS), else a random wait.
int64_t cloud_handshake_stop_wait(bool has_time, int32_t reconnect_time_s);
// Whether a stop-connect reason sends the next connection to the SEF.
bool cloud_handshake_stop_to_sef(int32_t reason);
