// Session and reconnection policy: when and where the agent connects (SEF,
// the cached server it assigns, the default server) and how long it waits
// after a failure.
#pragma once

#include <cstdint>

struct CloudCycle;

inline constexpr int CLOUD_SESSION_FAIL = -1;
inline constexpr int CLOUD_SESSION_SEF_ERROR = -2;
inline constexpr int CLOUD_SESSION_BAD_CACHEDSVR = -3;
inline constexpr int CLOUD_SESSION_UNRESOLVED = -4;
inline constexpr int CLOUD_SESSION_ILLEGAL = -5001;
inline constexpr int CLOUD_SESSION_STOP = -5002;
inline constexpr int CLOUD_SESSION_NOT_NEEDED = -5003;

inline constexpr int CLOUD_SESSION_CONNECT_TIMEOUT_MS = 5000;
inline constexpr int64_t CLOUD_SESSION_POLL_MS = 100;

// The process-wide reconnection values (SESSION_RECONNECT_...).
struct SessionConstants {
    int64_t timewaitMin;
    int64_t timewaitMax;
    int64_t timewaitSefBase;
    int32_t sefMaxTimes;
    int32_t cachedsvrMaxTimes;
    int32_t defaultsvrMaxTimes;
    int64_t randomTimeMin;
    int64_t randomTimeMax;
};

const SessionConstants &cloud_session_constants();
// Takes the configured values (cloud_cycle_init).
void cloud_session_set_constants(int64_t timewaitMax, int32_t cachedsvrMaxTimes, int32_t defaultsvrMaxTimes,
                                 int64_t randomTimeMin, int64_t randomTimeMax);
void cloud_session_dump_constants();

// RANDOM_TIME_MIN + a random part below upper - RANDOM_TIME_MIN; just
// RANDOM_TIME_MIN when upper leaves no room.
int64_t cloud_session_random_wait(int64_t upper);

int cloud_session_dispatch(CloudCycle *cycle);
int cloud_session_connect_sef(CloudCycle *cycle);
int cloud_session_connect_cachedSvr(CloudCycle *cycle, int n);
int cloud_session_connect_defaultSvr(CloudCycle *cycle);

// Closes the cloud connection and marks the cycle disconnected; 0, or -1
// without a cycle.
int cloud_session_disconnect(CloudCycle *cycle);
