#include "cloud_cycle.h"

#include "cloud_config.h"
#include "cloud_connect_type.h"
#include "cloud_heartbeat.h"
#include "cloud_ip_list.h"
#include "cloud_mq.h"
#include "cloud_server_handle.h"
#include "cloud_session.h"
#include "cloud_socket.h"
#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Atomic because other threads may look the cycle up while cloud_cycle_start sets it or
// cloud_cycle_destroy clears it.
std::atomic<CloudCycle *> current_cycle{nullptr};

// The longest quiet wait of a turn. It also bounds how long a queued request or a cleared
// STATUS_RUNNING goes unnoticed when there is no wake descriptor.
constexpr int kLoopWaitMs = 200;
constexpr int kRecvTimeoutMs = 1000;
// Keeps the loop from spinning while cloud_session_dispatch keeps failing, as such a pass skips
// loop_turn and its wait.
constexpr int64_t kFailedTurnPauseMs = 100;

// One read of an eventfd returns the whole counter and sets it to zero, so several pokes collapse
// into one wake. The descriptor is non-blocking, so an already empty counter does not hold the
// loop.
void drain_wake(int fd)
{
    uint64_t count;
    ssize_t n = read(fd, &count, sizeof(count));
    (void)n;
}

// One turn of the loop after the session logic.
void loop_turn(CloudCycle *cycle, int wake)
{
    // The heartbeat rule first: its watchdog may close the connection, whose
    // descriptor must then not be waited on.
    cloud_heartbeat_insert_into_mq(cycle);
    struct pollfd fds[2];
    nfds_t n = 0;
    bool with_socket = (cycle->status & STATUS_CONNECTED) && cycle->cloudSocket->sockfd >= 0;
    if (with_socket)
        fds[n++] = {cycle->cloudSocket->sockfd, POLLIN, 0};
    int wake_index = -1;
    if (wake >= 0) {
        wake_index = static_cast<int>(n);
        fds[n++] = {wake, POLLIN, 0};
    }
    // TLS may already hold bytes that poll cannot see: a record read ahead,
    // decrypted or not.
    bool buffered = with_socket && cycle->cloudSocket->ssl && SSL_has_pending(cycle->cloudSocket->ssl) == 1;
    int r = poll(fds, n, buffered ? 0 : kLoopWaitMs);
    if (r < 0) {
        if (errno != EINTR)
            LOG_ERROR("select error");
        return;
    }
    if (wake_index >= 0 && (fds[wake_index].revents & POLLIN))
        drain_wake(wake);
    int sent = cloud_mq_send_request(cycle->cloudSocket, cycle->mq);
    if (sent > 0) {
        cloud_cycle_update_last_request_time(cycle);
    } else if (sent == CLOUD_MQ_LINK_BROKEN) {
        // A frame cut short leaves the stream out of step: a new link.
        LOG_ERROR("socket send error, link closed");
        cloud_session_disconnect(cycle);
        cycle->finByCloud = 1;
        return;
    } else if (sent == -1) {
        LOG_DEBUG("link error");
    }
    bool readable = buffered || (with_socket && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)));
    if (!readable || !(cycle->status & STATUS_CONNECTED))
        return;
    // A readable socket need not hold a frame: TLS records without data (a
    // renegotiation) are taken in here, and the link stays as it is.
    int got = cloud_socket_poll_data(cycle->cloudSocket);
    if (got == 0)
        return;
    char *message = nullptr;
    if (got > 0) {
        LOG_DEBUG("rset ok");
        got = cloud_socket_recv(cycle->cloudSocket, &message, kRecvTimeoutMs);
        LOG_DEBUG("recv string:%s", message ? message : "");
    }
    if (got == 0) {
        cloud_server_handle_dispatch(cycle, message);
        mmmFree(message);
    } else if (got == CLOUD_SOCKET_CLOSED_BY_PEER) {
        LOG_ERROR("socket closed by peer, result:%d", got);
        cloud_session_disconnect(cycle);
        cycle->closeByCloud = 1;
    } else {
        LOG_ERROR("socket receive error:%d", got);
        cloud_session_disconnect(cycle);
        cycle->finByCloud = 1;
    }
}

// Passing a null pointer to printf for %s is undefined, and several texts in the dump may be
// unset.
const char *text_or_empty(const char *text)
{
    return text ? text : "";
}

} // namespace

// May return null, before a cycle is published and again once it is destroyed, so callers have to
// check.
CloudCycle *cloud_cycle_current()
{
    return current_cycle;
}

void cloud_cycle_set_current(CloudCycle *cycle)
{
    current_cycle = cycle;
}

void cloud_cycle_wake(CloudCycle *cycle)
{
    if (!cycle)
        return;
    // Loaded once, so the test and the write use the same descriptor number even if the field
    // changes in between.
    int fd = cycle->wakeFd.load();
    if (fd < 0)
        return;
    uint64_t one = 1;
    // A full counter already means "wake up"; nothing to do on EAGAIN.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

void cloud_cycle_mark_state(CloudCycle *cycle, uint16_t state)
{
    // A compare-and-swap loop, because cloud_cycle_stop may clear STATUS_RUNNING at the same
    // moment. From 3 (running, connected), marking 8 gives 9. If stop turns the 3 into 2 first,
    // the exchange fails, old is reloaded as 2 and the result is 8; a plain store of 9 would set
    // the running bit again and the loop would go on.
    uint16_t old = cycle->status.load();
    while (!cycle->status.compare_exchange_weak(old, static_cast<uint16_t>((old & STATUS_RUNNING) | state))) {
    }
}

void cloud_cycle_set_cached_svr(CloudCycle *cycle, char *host)
{
    // Only the pointer swap needs the lock. The dump prints the text while holding it, so after
    // the unlock no dump can still be reading the old text and it can be freed. The host passed in
    // must not be the pointer already stored, or it would be freed while in use.
    pthread_mutex_lock(&cycle->textLock);
    char *old = cycle->cachedSvr;
    cycle->cachedSvr = host;
    pthread_mutex_unlock(&cycle->textLock);
    mmmFree(old);
}

bool cloud_cycle_running(const CloudCycle *cycle)
{
    return (cycle->status.load() & STATUS_RUNNING) != 0;
}

CloudCycle *cloud_cycle_init(const CloudConfig *config)
{
    if (!config) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    auto *c = cloud_pool_new<CloudCycle>();
    if (!c) {
        LOG_ERROR("cloud cycle malloc error");
        return nullptr;
    }
    pthread_mutex_init(&c->lock, nullptr);
    const char *failure = nullptr;
    // A one-pass block, so each failed step can break out to the single cleanup below with its own
    // message.
    do {
        if (!(c->sefDomain = cloud_strdup(config->sefDomain))) {
            failure = "cloud cycle sef domain malloc error";
            break;
        }
        c->sefPort = config->sefPort;
        c->cachedDefPort = config->cloudSvrDefPort;
        c->flagOfSvr = SVR_SEF;
        if (!(c->defaultSvr = cloud_strdup(config->defaultSvr))) {
            failure = "cloud cycle default svr malloc error";
            break;
        }
        if (!(c->cloudSocket = cloud_socket_init(config)) || !(c->ipList = cloud_ip_list_init())) {
            failure = "cloud socket init error";
            break;
        }
        if (!(c->mq = cloud_mq_init(CLOUD_MQ_SLOTS))) {
            failure = "cloud msg queue init error";
            break;
        }
    } while (false);
    if (failure) {
        LOG_ERROR("%s", failure);
        // Works on a half-built cycle: members not reached yet are still null and destroy copes
        // with them.
        cloud_cycle_destroy(c);
        return nullptr;
    }
    // The session module keeps its own copy of the reconnect limits, shared by the whole process.
    // The cycle's copies are filled from the same values further down.
    cloud_session_set_constants(config->reconnect_timewait_max_ms, config->reconnect_cachedsvr_max_times,
                                config->reconnect_defaultsvr_max_times, config->reconnect_random_time_min_ms,
                                config->reconnect_random_time_max_ms);
    c->defaultPort = config->defaultPort;
    c->defaultValidTime = config->defaultValidTime;
    c->requestTimeout = config->request_timeout_ms;
    c->heartbeatInterval = config->heartbeat_interval_ms;
    c->shortConnInterval = config->short_connect_recycle_interval_ms;
    c->reconnectTimewaitMax = config->reconnect_timewait_max_ms;
    c->reconnectCachedsvrMaxTimes = config->reconnect_cachedsvr_max_times;
    c->reconnectDefaultsvrMaxTimes = config->reconnect_defaultsvr_max_times;
    c->reconnectRandomTimeMin = config->reconnect_random_time_min_ms;
    c->reconnectRandomTimeMax = config->reconnect_random_time_max_ms;
    // The four callbacks belong together: what build_hellocloud allocates is released through
    // free_fn, so replacing one means checking the other.
    c->build_hellocloud = cloud_ct_build_hellocloud;
    c->response_hellocloud = cloud_ct_response_hellocloud;
    c->respond_cloud = cloud_ct_respond_cloud;
    c->free_fn = cloud_ct_free;
    c->connType = CONN_SHORT;
    c->flagOfMode = MODE_SCRIPT;
    c->status = STATUS_RUNNING | STATUS_DISCONNECTED;
    return c;
}

// Nothing here waits for the loop or for other users, so cloud_cycle_stop must have returned 0
// first. A null cycle is logged and ignored.
void cloud_cycle_destroy(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return;
    }
    LOG_DEBUG("begin cloud cycle destroy");
    // Withdrawn before any member is freed, so that later lookups find null and not a dying
    // record.
    if (current_cycle == cycle)
        current_cycle = nullptr;
    mmmFree(cycle->sefDomain);
    // Uses textLock, so it has to run before that mutex is destroyed below.
    cloud_cycle_set_cached_svr(cycle, nullptr);
    mmmFree(cycle->defaultSvr);
    mmmFree(cycle->resToCloudStr.exchange(nullptr));
    if (cycle->cloudSocket)
        cloud_socket_destroy(cycle->cloudSocket);
    if (cycle->ipList)
        cloud_ip_list_destroy(cycle->ipList);
    if (cycle->mq)
        cloud_mq_destroy(cycle->mq);
    // The field goes to -1 before the close, so a later wake finds no descriptor and does not
    // write to a number the system may have reused.
    int wake = cycle->wakeFd.exchange(-1);
    if (wake >= 0)
        close(wake);
    pthread_mutex_destroy(&cycle->lock);
    pthread_mutex_destroy(&cycle->textLock);
    cloud_pool_delete(cycle);
    LOG_DEBUG("end cloud cycle destroy");
}

void cloud_cycle_enter(CloudCycle *cycle)
{
    if (!cycle || cycle->loopActive.load())
        return;
    cloud_cycle_set_current(cycle);
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0)
        LOG_ERROR("create wake-up descriptor error:%d", errno); // the 200 ms turn still sends
    cycle->wakeFd = wake;
    cycle->loopActive = 1;
}

void cloud_cycle_start(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return;
    }
    cloud_cycle_enter(cycle);
    int wake = cycle->wakeFd.load();
    cloud_session_dispatch(cycle);
    LOG_DEBUG("begin cycle loop");
    while (cloud_cycle_running(cycle)) {
        cloud_log_tick();
        if (cloud_session_dispatch(cycle) != 0) {
            cloud_sleep_ms(kFailedTurnPauseMs);
            continue;
        }
        loop_turn(cycle, wake);
    }
    cloud_session_disconnect(cycle);
    cycle->loopActive = 0;
}

int cloud_cycle_stop(CloudCycle *cycle, int timeout_ms)
{
    if (!cycle)
        return 0;
    // Clears just the one bit, 3 becoming 2 for example, so the connection state survives for the
    // loop's own shutdown.
    cycle->status.fetch_and(static_cast<uint16_t>(~STATUS_RUNNING));
    cloud_cycle_wake(cycle);
    // Measured on the monotonic clock, so setting the system time neither shortens nor stretches
    // the wait. With a timeout of 0 an idle loop still gives 0, as loopActive is tested first, and
    // a busy one gives -1 at once.
    int64_t deadline = cloud_monotonic_ms() + timeout_ms;
    while (cycle->loopActive.load()) {
        if (cloud_monotonic_ms() >= deadline)
            return -1;
        cloud_sleep_ms(10);
    }
    return 0;
}

void cloud_cycle_reset_notify_flags(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_WARN("parameter error");
        return;
    }
    cycle->closeByCloud = 0;
    cycle->finByCloud = 0;
    cycle->reconnectNotify = 0;
    cycle->illegalDeviceNotify = 0;
    // Drops any wait a server asked for and starts again from the session module's minimum.
    cycle->reconnectTimeWait = cloud_session_constants().timewaitMin;
}

void cloud_cycle_update_last_request_time(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_WARN("parameter error");
        return;
    }
    cycle->lastRequestTime = cloud_now_ms();
}

void cloud_cycle_update_last_connected_time(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_WARN("parameter error");
        return;
    }
    cycle->lastConnectedTime = cloud_now_ms();
}

void cloud_cycle_dump(CloudCycle *c)
{
    if (!c) {
        LOG_WARN("parameter error");
        return;
    }
    auto ll = [](int64_t v) { return static_cast<long long>(v); };
    char *res = c->resToCloudStr.load();
    flockfile(stdout);
    printf("*****************************************************\n");
    printf("  cycle->status:                        %d\n", c->status.load());
    printf("  cycle->sefDomain:                     %s\n", text_or_empty(c->sefDomain));
    printf("  cycle->sefPort:                       %d\n\n", c->sefPort);
    printf("  cycle->illegalDeviceNotify:           %d\n", c->illegalDeviceNotify.load());
    printf("  cycle->reconnectNotify:               %d\n", c->reconnectNotify.load());
    printf("  cycle->closeByCloud:                  %d\n", c->closeByCloud.load());
    printf("  cycle->finByCloud:                    %d\n\n", c->finByCloud.load());
    printf("  cycle->flagOfSvr:                     %d\n\n", c->flagOfSvr.load());
    pthread_mutex_lock(&c->textLock);
    printf("  cycle->cachedSvr:                     %s\n", text_or_empty(c->cachedSvr));
    pthread_mutex_unlock(&c->textLock);
    printf("  cycle->cachedPort:                    %d\n", c->cachedPort.load());
    printf("  cycle->cachedDefPort:                 %d\n", c->cachedDefPort);
    printf("  cycle->validTimeOnDevice:             %lld\n", ll(c->validTimeOnDevice));
    printf("  cycle->svrConnectedTime:              %lld\n\n", ll(c->svrConnectedTime));
    printf("  cycle->defaultSvr:                    %s\n", text_or_empty(c->defaultSvr));
    printf("  cycle->defaultPort:                   %d\n\n", c->defaultPort);
    printf("  cycle->cloudSocket:                   %p\n", static_cast<void *>(c->cloudSocket));
    if (c->cloudSocket) {
        printf("    cloudSocket->sockfd:                %d\n", c->cloudSocket->sockfd.load());
        printf("    cloudSocket->cerFile:               %s\n", text_or_empty(c->cloudSocket->cerFile));
        printf("    cloudSocket->status:                %d\n", c->cloudSocket->status.load());
    }
    printf("\n  cycle->ipList:                        %p\n\n", static_cast<void *>(c->ipList));
    printf("  cycle->heartbeatInterval:             %lld\n", ll(c->heartbeatInterval));
    printf("  cycle->requestTimeout:                %lld\n", ll(c->requestTimeout));
    printf("  cycle->lastRequestTime:               %lld\n", ll(c->lastRequestTime));
    printf("  cycle->reconnectTimeWait:             %lld\n", ll(c->reconnectTimeWait));
    printf("  cycle->shortConnInterval:             %lld\n", ll(c->shortConnInterval));
    printf("  cycle->lastConnectedTime:             %lld\n\n", ll(c->lastConnectedTime));
    printf("  cycle->reconnectTimewaitMax:          %lld\n", ll(c->reconnectTimewaitMax));
    printf("  cycle->reconnectCachedsvrMaxTimes:    %d\n", c->reconnectCachedsvrMaxTimes);
    printf("  cycle->reconnectDefaultsvrMaxTimes:   %d\n", c->reconnectDefaultsvrMaxTimes);
    printf("  cycle->reconnectRandomTimeMin:        %lld\n", ll(c->reconnectRandomTimeMin));
    printf("  cycle->reconnectRandomTimeMax:        %lld\n\n", ll(c->reconnectRandomTimeMax));
    printf("  cycle->noNdUpdtLstCnnctTm:            %d\n\n", c->noNdUpdtLstCnnctTm.load());
    printf("  cycle->heartbeatStatus:               %d\n", c->heartbeatStatus.load());
    printf("  cycle->heartbeatSendTime:             %lld\n", ll(c->heartbeatSendTime));
    printf("  cycle->heartbeatRecvTime:             %lld\n\n\n", ll(c->heartbeatRecvTime));
    printf("  cycle->flagOfMode:                    %d\n\n", c->flagOfMode);
    printf("  cycle->build_hellocloud:              %p\n", reinterpret_cast<void *>(c->build_hellocloud));
    printf("  cycle->response_hellocloud:           %p\n", reinterpret_cast<void *>(c->response_hellocloud));
    printf("  cycle->respond_cloud:                 %p\n", reinterpret_cast<void *>(c->respond_cloud));
    printf("  cycle->free_fn:                       %p\n\n", reinterpret_cast<void *>(c->free_fn));
    printf("  cycle->resToCloudStr:                 %p:%s\n\n", static_cast<void *>(res), text_or_empty(res));
    printf("  cycle->connType:                      %d\n", c->connType.load());
    printf("*****************************************************\n");
    fflush(stdout);
    funlockfile(stdout);
}
