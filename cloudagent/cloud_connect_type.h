// The connect type and the script dispatcher. The service file, written by
// the router's configuration layer, says which cloud services are enabled;
// from it comes the connType. The Lua script /usr/lib/lua/cloud_dispatcher.lua
// supplies the helloCloud device description, hears the server's helloCloud
// answer and answers the cloud's requests, each call in a child process.
#pragma once

#include <cstddef>
#include <cstdint>

struct HelloCloudInfo;
struct HelloCloudResult;

inline constexpr const char *CT_DEFAULT_SERVICE_FILE = "/tmp/cloud_service.cfg";
inline constexpr const char *CLOUD_DISPATCHER_SCRIPT = "/usr/lib/lua/cloud_dispatcher.lua";
inline constexpr size_t CLOUD_DISPATCH_OUTPUT_MAX = 25600;
// A script that never ends must not hold the connection loop (and with it
// heartbeats and the link) for ever.
inline constexpr int CLOUD_DISPATCH_TIMEOUT_MS = 10000;

inline constexpr int32_t DISPATCH_CLOUD_REQUEST = 0;
inline constexpr int32_t DISPATCH_BUILD_HELLO = 1;
inline constexpr int32_t DISPATCH_HELLO_RESULT = 2;

inline constexpr int32_t CT_SYSMODE_ROUTER = 1;
inline constexpr int32_t CT_SYSMODE_RE = 2;
inline constexpr int32_t CT_SYSMODE_VDSL = 3;
inline constexpr int32_t CT_SYSMODE_MIFI = 4;
inline constexpr int32_t CT_SYSMODE_LTE_GATEWAY = 5;

// Service bits.
inline constexpr uint32_t CT_ACCOUNT_MANAGE = 1u << 0;
inline constexpr uint32_t CT_QZ_DDNS = 1u << 1;
inline constexpr uint32_t CT_REMOTE_MANAGE = 1u << 2;
inline constexpr uint32_t CT_PRIVATE_CLOUD = 1u << 3;
inline constexpr uint32_t CT_IFTTT = 1u << 4;
inline constexpr uint32_t CT_ALEXA = 1u << 5;

struct ConnectTypeState {
    char *path;
    uint8_t md5[16];
    int32_t sysmode;
    int32_t account_bind;
    uint32_t services;
};

// 0 or -1; path nothing means the default file.
int ct_init(const char *path);
int ct_load_conntype(int32_t *out);
int ct_get_config_from_file(const char *path);
int ct_parse_config(const char *text);
int32_t ct_compute_conntype();
void ct_dump();
void ct_free();
// A copy of the state (for tests and the dump).
ConnectTypeState ct_state();

// Runs the dispatcher script: a general-heap result text, or nothing.
char *cloud_dispatch_script(int32_t kind, const char *argument);
// The same with another script and time bound.
char *cloud_dispatch_script_at(const char *script, int32_t kind, const char *argument, int timeout_ms);

// The CloudCycle callbacks.
HelloCloudInfo *cloud_ct_build_hellocloud();
// The same with another script and time bound.
HelloCloudInfo *cloud_ct_build_hellocloud_at(const char *script, int timeout_ms);
// The description a build script's answer gives (general heap; texts absent
// where it has none).
HelloCloudInfo *cloud_ct_hello_from_answer(const char *text);
void cloud_ct_response_hellocloud(HelloCloudResult *result);
char *cloud_ct_respond_cloud(const char *request);
void cloud_ct_free(void *what);
