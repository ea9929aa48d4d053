// The one record both threads share: everything the agent knows about its
// link to the cloud. The fields the worker thread writes are atomic; the
// 64-bit ones need 8-byte alignment, so the record comes from
// cloud_pool_new<CloudCycle>() rather than a bare pool block.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct CloudConfig;
struct CloudSocket;
struct MsgQueue;
struct IpList;
struct HelloCloudInfo;
struct HelloCloudResult;

inline constexpr uint16_t STATUS_RUNNING = 1;
inline constexpr uint16_t STATUS_CONNECTED = 2;
inline constexpr uint16_t STATUS_DISCONNECTED = 8;

inline constexpr int32_t SVR_SEF = 1;
inline constexpr int32_t SVR_CACHED = 2;
inline constexpr int32_t SVR_DEFAULT = 4;

inline constexpr int32_t CONN_ON_DEMAND = 1;
inline constexpr int32_t CONN_SHORT = 2;
inline constexpr int32_t CONN_LONG = 4;

inline constexpr int32_t MODE_SCRIPT = 1;

inline constexpr int32_t CLOUD_MQ_SLOTS = 40;

using BuildHelloCloudFn = HelloCloudInfo *(*)();
using ResponseHelloCloudFn = void (*)(HelloCloudResult *result);
using RespondCloudFn = char *(*)(const char *request);
using CloudFreeFn = void (*)(void *what);

struct CloudCycle {
    pthread_mutex_t lock;
    std::atomic<uint16_t> status{STATUS_RUNNING | STATUS_DISCONNECTED};
    char *sefDomain = nullptr;
    int32_t sefPort = 0;

    std::atomic<int32_t> illegalDeviceNotify{0};
    std::atomic<int32_t> reconnectNotify{0};
    std::atomic<int32_t> closeByCloud{0};
    std::atomic<int32_t> finByCloud{0};

    std::atomic<int32_t> flagOfSvr{SVR_SEF};

    // Written by the main thread only, read by the dump on the worker thread:
    // the text is replaced under textLock (cloud_cycle_set_cached_svr), the
    // numbers are atomic (a 64-bit value must not tear on a 32-bit target).
    char *cachedSvr = nullptr;
    pthread_mutex_t textLock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int32_t> cachedPort{0};
    int32_t cachedDefPort = 0;
    std::atomic<int64_t> validTimeOnDevice{0};
    std::atomic<int64_t> svrConnectedTime{0};

    char *defaultSvr = nullptr;
    int32_t defaultPort = 0;
    int64_t defaultValidTime = 0;

    CloudSocket *cloudSocket = nullptr;
    IpList *ipList = nullptr;
    MsgQueue *mq = nullptr;

    std::atomic<int64_t> heartbeatInterval{0};
    int64_t requestTimeout = 0;
    std::atomic<int64_t> lastRequestTime{0};
    std::atomic<int64_t> reconnectTimeWait{0};
    std::atomic<int64_t> shortConnInterval{0};
    std::atomic<int64_t> lastConnectedTime{0};

    int64_t reconnectTimewaitMax = 0;
    int32_t reconnectCachedsvrMaxTimes = 0;
    int32_t reconnectDefaultsvrMaxTimes = 0;
    int64_t reconnectRandomTimeMin = 0;
    int64_t reconnectRandomTimeMax = 0;

    std::atomic<int32_t> connType{CONN_SHORT};
    std::atomic<int32_t> noNdUpdtLstCnnctTm{0};
    // Counts the local programs' requests for a connection (notify 2000 and
    // its like, a request with flag 1 while disconnected): a wait that
    // began before one ends early, even while reconnectNotify was already
    // raised (a stop-connect wait raises it itself).
    std::atomic<uint32_t> reconnectAsks{0};

    // Main thread only (atomic for the dump).
    std::atomic<int32_t> heartbeatStatus{0}; // 0 idle, 1 sent, 2 answered
    std::atomic<int64_t> heartbeatSendTime{0};
    std::atomic<int64_t> heartbeatRecvTime{0};

    int32_t flagOfMode = MODE_SCRIPT;
    BuildHelloCloudFn build_hellocloud = nullptr;
    ResponseHelloCloudFn response_hellocloud = nullptr;
    RespondCloudFn respond_cloud = nullptr;
    CloudFreeFn free_fn = nullptr;

    std::atomic<char *> resToCloudStr{nullptr};

    // An eventfd in the connection loop's wait set (-1 until the loop makes
    // it): the worker thread pokes it when it queues a request, so the request
    // leaves at once instead of after the loop's 200 ms wait.
    std::atomic<int> wakeFd{-1};

    // 1 while cloud_cycle_start runs its loop; shutdown waits for it to drop.
    std::atomic<int32_t> loopActive{0};
};

CloudCycle *cloud_cycle_init(const CloudConfig *config);
void cloud_cycle_destroy(CloudCycle *cycle);
// Marks the loop as running (and makes its wake-up descriptor) before it
// starts, so that a stop asked for from then on waits for the loop to leave;
// cloud_cycle_start does it itself when it was not done.
void cloud_cycle_enter(CloudCycle *cycle);
// The connection loop; returns only once STATUS_RUNNING is cleared.
void cloud_cycle_start(CloudCycle *cycle);
void cloud_cycle_reset_notify_flags(CloudCycle *cycle);
void cloud_cycle_update_last_request_time(CloudCycle *cycle);
void cloud_cycle_update_last_connected_time(CloudCycle *cycle);
void cloud_cycle_dump(CloudCycle *cycle);

// Marks STATUS_CONNECTED or STATUS_DISCONNECTED, keeping STATUS_RUNNING as it
// is (another thread may be clearing it).
void cloud_cycle_mark_state(CloudCycle *cycle, uint16_t state);
bool cloud_cycle_running(const CloudCycle *cycle);
// Replaces cachedSvr (a pool text the cycle takes, or nothing to forget it).
void cloud_cycle_set_cached_svr(CloudCycle *cycle, char *host);
// Clears STATUS_RUNNING, wakes the loop and waits up to timeout_ms for it to
// leave: 0 once it has (or never ran), -1 when it is still busy.
int cloud_cycle_stop(CloudCycle *cycle, int timeout_ms);

// Wakes the connection loop from its wait; harmless before the loop exists.
void cloud_cycle_wake(CloudCycle *cycle);

// The process's one cycle, which the queue's send and answer paths update
// for heartbeats; nothing before the cycle exists.
CloudCycle *cloud_cycle_current();
void cloud_cycle_set_current(CloudCycle *cycle);
