#include "cloud_session.h"

#include "cloud_cycle.h"
#include "cloud_handshake.h"
#include "cloud_ip_list.h"
#include "cloud_mq.h"
#include "cloud_socket.h"
#include "util/cloud_log.h"
#include "util/cloud_random.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cstdio>

namespace {

// In the order of SessionConstants, times in ms: waits start at 1 s and are capped at 1024 s, the
// SEF retry starts at 5 s, the stages get 3, 5 and 5 attempts, and random waits lie between 2 s
// and 256 s. The setter below leaves timewaitMin, timewaitSefBase and sefMaxTimes as they are
// here.
SessionConstants constants = {1000, 1024000, 5000, 3, 5, 5, 2000, 256000};

// A short connection episode has taken place: the next one waits for
// shortConnInterval (or a request).
int32_t shortEpisodeDone;

// Plain: a stage's wait. Asked: the wait before a requested (re)connection,
// a stop-connect one among them, which a local program's new request ends.
enum class WaitKind { Plain, Asked, Rst, Fin };

// Waits t ms in 100 ms steps on the wall clock, starting over when the clock
// goes backwards. The RST/FIN waits also end when a (re)connection or an
// illegal-device verdict comes in. false when the cycle is being stopped.
bool session_wait(CloudCycle *c, int64_t t, WaitKind kind)
{
    const char *prefix = kind == WaitKind::Rst ? "RST reconnect " : kind == WaitKind::Fin ? "FIN reconnect " : "";
    int64_t start = cloud_now_ms();
    uint32_t asks = c->reconnectAsks.load();
    for (;;) {
        if (!cloud_cycle_running(c))
            return false;
        bool flagged = kind == WaitKind::Rst || kind == WaitKind::Fin;
        if (flagged && (c->reconnectNotify == 1 || c->illegalDeviceNotify == 1))
            return true;
        if (kind == WaitKind::Asked && c->reconnectAsks.load() != asks) {
            LOG_DEBUG("reconnection asked for, wait ended");
            return true;
        }
        int64_t now = cloud_now_ms();
        if (now < start) {
            LOG_DEBUG("%stick time get %lld earlier than begin %lld and count again", prefix,
                      static_cast<long long>(now / 1000), static_cast<long long>(start / 1000));
            start = now;
        }
        int64_t elapsed = now - start;
        if (elapsed >= t)
            return true;
        cloud_log_tick(); // folded repeats are reported while the agent waits, too
        cloud_sleep_ms(t - elapsed < CLOUD_SESSION_POLL_MS ? t - elapsed : CLOUD_SESSION_POLL_MS);
    }
}

int64_t doubled(int64_t wait)
{
    // Capped, so that many attempts can neither overflow nor wait for ever.
    if (wait <= 0)
        return constants.timewaitMin;
    // Comparing with half the maximum avoids the multiplication that could overflow. With the
    // initial values 1000 grows to 512000, then 1024000, and stays there.
    return wait > constants.timewaitMax / 2 ? constants.timewaitMax : wait * 2;
}

// What one policy call carries across its stages.
struct Episode {
    // Tells attempt_gate whether a change of connType ends the episode.
    bool isLong;
    // The last wait after a failure on a resolved host; 0 while none has been drawn.
    int64_t backoff;
    // True while the latest failure was an unresolved host, so its short waits go on doubling.
    bool resolving;
    bool aborted;  // the long policy must end: connType changed or stopping
    // Compared by the policies to notice a turn in which nothing was tried.
    int attempts;  // connection attempts made
};

// Checked before every stage and attempt: 0 to go on, else the result that
// ends the stage.
int attempt_gate(CloudCycle *c, Episode &ep)
{
    if (!cloud_cycle_running(c)) {
        ep.aborted = true;
        return CLOUD_SESSION_FAIL;
    }
    // connType can change while the long policy is at work; it then gives up, and the next
    // dispatch picks the policy anew.
    if (ep.isLong && c->connType != CONN_LONG) {
        ep.aborted = true;
        return CLOUD_SESSION_FAIL;
    }
    // An on-demand connection is made only while something other than heartbeats is queued.
    if (!ep.isLong && c->connType == CONN_ON_DEMAND && cloud_mq_count_nonhb_msgnode(c->mq) <= 0)
        return CLOUD_SESSION_NOT_NEEDED;
    return 0;
}

// Resets what the failures before it have built up. The wait falls back to the minimum for the
// next loss, svrConnectedTime starts the validity period that expired() measures, and the notices
// already dealt with are cleared so that they do not close the new connection.
void mark_connected(CloudCycle *c)
{
    cloud_cycle_mark_state(c, STATUS_CONNECTED);
    c->reconnectTimeWait = constants.timewaitMin;
    c->svrConnectedTime = cloud_now_ms();
    c->lastRequestTime = cloud_now_ms();
    cloud_cycle_reset_notify_flags(c);
}

// A null cachedSvr makes sef_stage fall back to the default server when the SEF cannot be reached.
void forget_cached(CloudCycle *c)
{
    cloud_cycle_set_cached_svr(c, nullptr);
}

// Prepares one attempt of a stage: 0 to connect now, else the result that
// ends the stage.
int begin_attempt(CloudCycle *c, Episode &ep, int n, const char *name)
{
    int gate = attempt_gate(c, ep);
    if (gate != 0)
        return gate;
    LOG_DEBUG("begin connect %s", name);
    // Addresses left from an earlier stage belong to another host, so the first attempt starts
    // with an empty list and resolves again. Later attempts go on to the addresses still left.
    if (n == 0)
        cloud_ip_list_node_free(c->ipList);
    LOG_DEBUG("will connect %s in %lld seconds", name, static_cast<long long>(c->reconnectTimeWait / 1000));
    // The wait comes before the first attempt of a stage too, not just before repeats.
    if (!session_wait(c, c->reconnectTimeWait, WaitKind::Plain)) {
        ep.aborted = true;
        return CLOUD_SESSION_FAIL;
    }
    // Counted after the wait, so a stop during it does not count as an attempt.
    ep.attempts++;
    return 0;
}

// The verdicts that end any stage; true when r is one of them.
bool verdict(CloudCycle *c, int r)
{
    if (r == CLOUD_SESSION_ILLEGAL) {
        LOG_ERROR("illegal device, disconnect with server");
        return true;
    }
    // The callers return on a verdict before their back-off code, so the wait logged here stays in
    // force.
    if (r == CLOUD_SESSION_STOP) {
        LOG_DEBUG("receive stop connect, reconnect time:%lld", static_cast<long long>(c->reconnectTimeWait.load()));
        return true;
    }
    return false;
}

// 0 means that a server has been assigned, not that the agent is connected; the cached stage has
// to follow. An SEF that cannot be reached is tried again after 5 s and then 10 s with the initial
// values, before flagOfSvr moves on.
int sef_stage(CloudCycle *c, Episode &ep)
{
    int r = CLOUD_SESSION_FAIL;
    for (int n = 0; n < constants.sefMaxTimes && c->flagOfSvr == SVR_SEF; ++n) {
        if ((r = begin_attempt(c, ep, n, "SEF")) != 0)
            return r;
        r = cloud_session_connect_sef(c);
        if (r == 0) {
            c->flagOfSvr = SVR_CACHED;
            cloud_cycle_reset_notify_flags(c);
            return 0;
        }
        // The SEF was reached but gave no usable server, so asking again is skipped and the
        // default server comes next, whatever cachedSvr holds.
        if (r == CLOUD_SESSION_SEF_ERROR || r == CLOUD_SESSION_BAD_CACHEDSVR) {
            LOG_ERROR("error code not 0, will connect cachedsvr or defaultSvr");
            c->flagOfSvr = SVR_DEFAULT;
            cloud_cycle_reset_notify_flags(c);
            return r;
        }
        if (verdict(c, r))
            return r;
        LOG_ERROR("fail to connect the SEF, result:%d", r);
        if (n == 0) {
            c->reconnectTimeWait = constants.timewaitSefBase;
            LOG_DEBUG("will connect to SEF again, reconnect time:%lld", static_cast<long long>(c->reconnectTimeWait.load()));
        } else if (n == constants.sefMaxTimes - 1) {
            // The last try has failed: the next stage starts with the shortest wait, at the server
            // assigned earlier if one is known, else at the default one.
            c->reconnectTimeWait = constants.timewaitMin;
            c->svrConnectedTime = cloud_now_ms();
            if (c->cachedSvr) {
                c->flagOfSvr = SVR_CACHED;
                LOG_DEBUG("will connect to cachedSvr, reconnect time:%lld", static_cast<long long>(c->reconnectTimeWait.load()));
            } else {
                c->flagOfSvr = SVR_DEFAULT;
                LOG_DEBUG("will connect to defaultSvr, reconnect time:%lld", static_cast<long long>(c->reconnectTimeWait.load()));
            }
        } else {
            c->reconnectTimeWait = c->reconnectTimeWait * 2; // at most twice: the SEF gets three tries
            LOG_DEBUG("will connect to SEF again, reconnect time:%lld", static_cast<long long>(c->reconnectTimeWait.load()));
        }
    }
    return r;
}

// A host that does not resolve is retried quickly (1 s, 2 s, 4 s ...); one
// that resolves but fails after a random wait that doubles up to the maximum.
void backoff_rule(CloudCycle *c, Episode &ep, int n, int r, const char *name)
{
    // The first failure of a stage starts one of the two sequences afresh. The random draw keeps
    // many devices that lost the same server from coming back at the same moment.
    if (n == 0) {
        if (r == CLOUD_SESSION_UNRESOLVED) {
            c->reconnectTimeWait = constants.timewaitMin;
            ep.resolving = true;
        } else {
            ep.backoff = cloud_session_random_wait(constants.randomTimeMax);
            c->reconnectTimeWait = ep.backoff;
            ep.resolving = false;
        }
        LOG_DEBUG("will connect to %s, reconnect time:%lld", name, static_cast<long long>(c->reconnectTimeWait.load()));
        return;
    }
    // The two sequences are kept apart, and backoff survives failures to resolve. Say a draw of 10
    // s is followed by two unresolved attempts and then a refused one: the waits are 10 s, 1 s, 2
    // s and 20 s.
    if (r == CLOUD_SESSION_UNRESOLVED) {
        if (ep.resolving) {
            c->reconnectTimeWait = doubled(c->reconnectTimeWait);
        } else {
            ep.resolving = true;
            c->reconnectTimeWait = constants.timewaitMin;
        }
    } else {
        ep.resolving = false;
        // backoff is still 0 when the stage has so far failed only on resolving; the random wait
        // is drawn then.
        ep.backoff = ep.backoff == 0 ? cloud_session_random_wait(constants.randomTimeMax) : doubled(ep.backoff);
        c->reconnectTimeWait = ep.backoff;
    }
    LOG_DEBUG("will connect to %s again, reconnect time:%lld", name, static_cast<long long>(c->reconnectTimeWait.load()));
}

// The cached and the default stage differ only in target and texts.
struct ServerStage {
    // The flagOfSvr value that selects the stage; its loop ends as soon as flagOfSvr differs.
    int32_t flag;
    const char *name;
    int32_t maxTimes;
    // Gets the attempt number, because the cached server's port depends on it.
    int (*connect)(CloudCycle *c, int n);
    // Whether the cached server is dropped once the attempts are used up.
    bool forgetsCached;
};

// Gives the default server the signature a stage needs; with just one port, the attempt number has
// no use.
int connect_default(CloudCycle *c, int)
{
    return cloud_session_connect_defaultSvr(c);
}

// Returns 0 with the cycle marked connected. After maxTimes failures it hands over to the SEF; a
// verdict or a closed gate ends it earlier and leaves flagOfSvr alone, so the same stage can be
// taken up again.
int server_stage(CloudCycle *c, Episode &ep, const ServerStage &stage)
{
    if (c->flagOfSvr != stage.flag)
        return CLOUD_SESSION_FAIL;
    if (stage.maxTimes < 1) {
        // No attempt allowed: go back to the SEF rather than spin here.
        c->flagOfSvr = SVR_SEF;
        if (stage.forgetsCached)
            forget_cached(c);
        return CLOUD_SESSION_FAIL;
    }
    int r = CLOUD_SESSION_FAIL;
    for (int n = 0; n < stage.maxTimes && c->flagOfSvr == stage.flag; ++n) {
        if ((r = begin_attempt(c, ep, n, stage.name)) != 0)
            return r;
        r = stage.connect(c, n);
        if (r == 0) {
            LOG_DEBUG("connect %s success", stage.name);
            mark_connected(c);
            return 0;
        }
        if (verdict(c, r))
            return r;
        LOG_ERROR("fail to connect the %s, result:%d", stage.name, r);
        // No back-off follows the last failure: with 5 attempts, four failures set a growing wait
        // and the fifth returns to the SEF with the minimum.
        if (n == stage.maxTimes - 1) {
            c->flagOfSvr = SVR_SEF;
            c->reconnectTimeWait = constants.timewaitMin;
            if (stage.forgetsCached)
                forget_cached(c);
            ep.backoff = 0;
            ep.resolving = false;
            LOG_DEBUG("will connect to SEF, reconnect time:%lld", static_cast<long long>(c->reconnectTimeWait.load()));
        } else {
            backoff_rule(c, ep, n, r, stage.name);
        }
    }
    return r;
}

int cached_stage(CloudCycle *c, Episode &ep)
{
    // Built on each call, so that a changed attempt limit applies from the next stage on.
    const ServerStage stage = {SVR_CACHED, "cachedSvr", constants.cachedsvrMaxTimes, cloud_session_connect_cachedSvr,
                               true};
    return server_stage(c, ep, stage);
}

int default_stage(CloudCycle *c, Episode &ep)
{
    const ServerStage stage = {SVR_DEFAULT, "defaultSvr", constants.defaultsvrMaxTimes, connect_default, false};
    return server_stage(c, ep, stage);
}

// SEF, cached and default stage in turn, each when flagOfSvr selects it; the
// result of the last stage that ran.
int run_stages(CloudCycle *c, Episode &ep)
{
    int r = CLOUD_SESSION_FAIL;
    if (c->flagOfSvr == SVR_SEF) {
        r = sef_stage(c, ep);
        // An ordinary failure returns the same code, so only ep.aborted tells that no further
        // stage may run.
        if (ep.aborted)
            return r;
    }
    if (c->flagOfSvr == SVR_CACHED) {
        ep.backoff = 0;
        ep.resolving = false;
        r = cached_stage(c, ep);
        // After using up its attempts the cached stage has set flagOfSvr to SVR_SEF. The default
        // stage is then skipped, and the SEF is asked in the next run.
        if (r == 0 || ep.aborted)
            return r;
    }
    if (c->flagOfSvr == SVR_DEFAULT)
        r = default_stage(c, ep);
    return r;
}

bool connected(const CloudCycle *c)
{
    return (c->status & STATUS_CONNECTED) != 0;
}

// Validity times are in seconds and the age in ms: a validity of 3600 has run out once more than
// 3600000 ms have passed. While flagOfSvr is SVR_SEF nothing expires.
bool expired(const CloudCycle *c)
{
    int64_t since = cloud_now_ms() - c->svrConnectedTime;
    if (c->flagOfSvr == SVR_CACHED)
        return since > c->validTimeOnDevice * 1000;
    if (c->flagOfSvr == SVR_DEFAULT)
        return since > c->defaultValidTime * 1000;
    return false;
}

int cloud_session_active_long_time(CloudCycle *c)
{
    if (connected(c)) {
        if (expired(c)) {
            LOG_DEBUG("cachedsvr expired");
            c->flagOfSvr = SVR_SEF;
        }
        if (c->reconnectNotify != 1)
            return 0;
        cloud_session_disconnect(c);
    }
    if (c->closeByCloud == 1) {
        int64_t wait = cloud_session_random_wait(constants.randomTimeMax);
        LOG_DEBUG("socket closed by cloud, will random %lld seconds to reconnect", static_cast<long long>(wait / 1000));
        session_wait(c, wait, WaitKind::Rst);
    } else if (c->finByCloud == 1) {
        int64_t wait = cloud_session_random_wait(c->heartbeatInterval);
        LOG_DEBUG("receive FIN, will reconnect in %llds", static_cast<long long>(wait / 1000));
        session_wait(c, wait, WaitKind::Fin);
    }
    c->closeByCloud = 0;
    c->finByCloud = 0;
    Episode ep{true, 0, false, false, 0};
    while (cloud_cycle_running(c)) {
        if (c->illegalDeviceNotify == 1) {
            while (c->reconnectNotify == 0 && cloud_cycle_running(c))
                cloud_sleep_ms(CLOUD_SESSION_POLL_MS);
            c->illegalDeviceNotify = 0;
        }
        if (c->reconnectNotify == 1) {
            LOG_DEBUG("will connect cloud in %lld seconds", static_cast<long long>(c->reconnectTimeWait / 1000));
            session_wait(c, c->reconnectTimeWait, WaitKind::Asked);
        }
        cloud_cycle_reset_notify_flags(c);
        int attempts = ep.attempts;
        int r = run_stages(c, ep);
        if (ep.aborted)
            return CLOUD_SESSION_FAIL;
        if (r == 0 && connected(c)) {
            cloud_cycle_update_last_connected_time(c);
            return 0;
        }
        if (ep.attempts == attempts)
            cloud_sleep_ms(CLOUD_SESSION_POLL_MS); // nothing was tried: do not spin
    }
    return CLOUD_SESSION_FAIL;
}

int cloud_session_active_short_time(CloudCycle *c)
{
    if (connected(c)) {
        if (c->reconnectNotify != 1)
            return 0;
        cloud_session_disconnect(c);
    }
    bool requested = false;
    if (c->closeByCloud || c->finByCloud || c->illegalDeviceNotify || shortEpisodeDone) {
        for (;;) {
            if (!cloud_cycle_running(c))
                return CLOUD_SESSION_FAIL;
            if (cloud_now_ms() - c->lastConnectedTime >= c->shortConnInterval || c->connType == CONN_LONG)
                break;
            if (c->reconnectNotify == 1) {
                requested = true;
                break;
            }
            cloud_sleep_ms(CLOUD_SESSION_POLL_MS);
        }
    }
    c->closeByCloud = 0;
    c->finByCloud = 0;
    shortEpisodeDone = 0;
    if (!requested && c->reconnectNotify == 1)
        requested = true;
    if (requested) {
        LOG_DEBUG("will connect cloud in %lld seconds", static_cast<long long>(c->reconnectTimeWait / 1000));
        session_wait(c, c->reconnectTimeWait, WaitKind::Asked);
    } else {
        c->flagOfSvr = SVR_SEF;
        c->reconnectTimeWait = constants.timewaitMin;
    }
    cloud_cycle_reset_notify_flags(c);
    Episode ep{false, 0, false, false, 0};
    int r = run_stages(c, ep);
    if (c->noNdUpdtLstCnnctTm != 1)
        cloud_cycle_update_last_connected_time(c);
    c->noNdUpdtLstCnnctTm = 0;
    if (r == 0 || r == CLOUD_SESSION_NOT_NEEDED)
        shortEpisodeDone = 1;
    if (ep.attempts == 0 && r != 0 && r != CLOUD_SESSION_NOT_NEEDED)
        cloud_sleep_ms(CLOUD_SESSION_POLL_MS);
    return r;
}

// Takes a fresh address of host, resolving it when none is left: the
// address (pool) or nothing with *why set.
char *next_address(CloudCycle *c, const char *host, int port, int *why)
{
    char *ip = cloud_ip_list_get_next(c->ipList);
    if (ip)
        return ip;
    cloud_ip_list_node_free(c->ipList);
    *why = cloud_ip_list_parse(c->ipList, host, port);
    if (*why != 0)
        return nullptr;
    LOG_DEBUG("got ip num: %d", c->ipList->num);
    int i = 1;
    for (const IpListNode *node = c->ipList->head; node; node = node->next)
        LOG_DEBUG("ip %d: %s", i++, node->ip);
    ip = cloud_ip_list_get_next(c->ipList);
    // The host resolved but gave no address; *why must not stay 0 next to a null result.
    if (!ip)
        *why = CLOUD_SESSION_FAIL;
    return ip;
}

int connect_server(CloudCycle *c, const char *host, int port, const char *name)
{
    int why = 0;
    char *ip = next_address(c, host, port, &why);
    if (!ip) {
        if (why != 0)
            LOG_ERROR("fail to parse the domain:%s", host ? host : "");
        LOG_ERROR("fail to get ip");
        return why != 0 ? why : CLOUD_SESSION_FAIL;
    }
    LOG_DEBUG("use IP :%s", ip);
    int r = cloud_socket_connect(c->cloudSocket, host, ip, port, CLOUD_SESSION_CONNECT_TIMEOUT_MS);
    // The address belongs to this call and is freed before the result is looked at, so no path
    // leaks it.
    mmmFree(ip);
    if (r != 0) {
        LOG_ERROR("connect %s error", name);
        return r;
    }
    r = cloud_handshake_svr(c);
    if (r != 0) {
        LOG_ERROR("handshake %s error", name);
        // Without this close the socket would still count as connected, and the next
        // cloud_socket_connect would return 0 without connecting.
        cloud_socket_disconnect(c->cloudSocket);
    }
    return r;
}

} // namespace

const SessionConstants &cloud_session_constants()
{
    return constants;
}

// Nothing is checked here; the users cope instead. Fewer than one attempt sends a server stage
// back to the SEF, and a randomTimeMax not above randomTimeMin makes each such wait randomTimeMin.
void cloud_session_set_constants(int64_t timewaitMax, int32_t cachedsvrMaxTimes, int32_t defaultsvrMaxTimes,
                                 int64_t randomTimeMin, int64_t randomTimeMax)
{
    constants.timewaitMax = timewaitMax;
    constants.cachedsvrMaxTimes = cachedsvrMaxTimes;
    constants.defaultsvrMaxTimes = defaultsvrMaxTimes;
    constants.randomTimeMin = randomTimeMin;
    constants.randomTimeMax = randomTimeMax;
}

void cloud_session_dump_constants()
{
    const SessionConstants &k = constants;
    // Holds stdout for the whole table, so that output of other threads cannot land between its
    // lines.
    flockfile(stdout);
    printf("***************************************************************\n");
    printf("  SESSION_RECONNECT_TIMEWAIT_MIN:         %lld\n", static_cast<long long>(k.timewaitMin));
    printf("  SESSION_RECONNECT_TIMEWAIT_MAX:         %lld\n", static_cast<long long>(k.timewaitMax));
    printf("  SESSION_RECONNECT_TIMEWAIT_SEF_BASE:    %lld\n", static_cast<long long>(k.timewaitSefBase));
    printf("  SESSION_RECONNECT_SEF_MAX_TIMES:        %d\n", k.sefMaxTimes);
    printf("  SESSION_RECONNECT_CACHEDSVR_MAX_TIMES:  %d\n", k.cachedsvrMaxTimes);
    printf("  SESSION_RECONNECT_DEFAULTSVR_MAX_TIMES: %d\n", k.defaultsvrMaxTimes);
    printf("  SESSION_RECONNECT_RANDOM_TIME_MIN:      %lld\n", static_cast<long long>(k.randomTimeMin));
    printf("  SESSION_RECONNECT_RANDOM_TIME_MAX:      %lld\n", static_cast<long long>(k.randomTimeMax));
    printf("***************************************************************\n");
    fflush(stdout);
    funlockfile(stdout);
}

int64_t cloud_session_random_wait(int64_t upper)
{
    int64_t span = upper - constants.randomTimeMin;
    if (span <= 0)
        return constants.randomTimeMin;
    // With a minimum of 2000 and upper 256000 the span is 254000; a random number of 300000 leaves
    // 46000 and gives 48000 ms.
    return constants.randomTimeMin + static_cast<int64_t>(cloud_random()) % span;
}

int cloud_session_dispatch(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return CLOUD_SESSION_FAIL;
    }
    if (cycle->connType == CONN_LONG)
        return cloud_session_active_long_time(cycle);
    return cloud_session_active_short_time(cycle);
}

int cloud_session_connect_sef(CloudCycle *c)
{
    if (!c) {
        LOG_ERROR("parameter error");
        return CLOUD_SESSION_FAIL;
    }
    int why = 0;
    char *ip = next_address(c, c->sefDomain, c->sefPort, &why);
    if (!ip) {
        // Both cases return the plain failure code, so sef_stage treats an unresolved SEF like one
        // that refuses.
        if (why == CLOUD_SESSION_FAIL)
            LOG_ERROR("fail to get ip");
        else
            LOG_ERROR("fail to parse the domain:%s:%d", c->sefDomain ? c->sefDomain : "", c->sefPort);
        return CLOUD_SESSION_FAIL;
    }
    LOG_DEBUG("use IP :%s", ip);
    int r = cloud_socket_connect(c->cloudSocket, c->sefDomain, ip, c->sefPort, CLOUD_SESSION_CONNECT_TIMEOUT_MS);
    mmmFree(ip);
    if (r != 0) {
        LOG_ERROR("connect sef error");
        return r;
    }
    r = cloud_handshake_sef(c);
    if (r != 0)
        LOG_ERROR("handshake sef error");
    return r;
}

int cloud_session_connect_cachedSvr(CloudCycle *c, int n)
{
    if (!c) {
        LOG_ERROR("parameter error");
        return CLOUD_SESSION_FAIL;
    }
    if (n < 0) {
        LOG_ERROR("count number of trying connect cachedSvr error");
        return CLOUD_SESSION_FAIL;
    }
    return connect_server(c, c->cachedSvr, n % 2 == 1 ? c->cachedPort.load() : c->cachedDefPort, "cachedSvr");
}

int cloud_session_connect_defaultSvr(CloudCycle *c)
{
    if (!c) {
        LOG_ERROR("parameter error");
        return CLOUD_SESSION_FAIL;
    }
    LOG_DEBUG("in");
    int r = connect_server(c, c->defaultSvr, c->defaultPort, "defaultSvr");
    if (r == 0)
        LOG_DEBUG("out");
    return r;
}

int cloud_session_disconnect(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return -1;
    }
    if (cycle->status & STATUS_DISCONNECTED) {
        LOG_DEBUG("cloud socket already disconnected");
        return 0;
    }
    if (cycle->cloudSocket)
        cloud_socket_disconnect(cycle->cloudSocket);
    cloud_cycle_mark_state(cycle, STATUS_DISCONNECTED);
    // What went out on this link and was not answered is lost with it.
    if (cycle->mq)
        cloud_mq_link_lost(cycle->mq);
    return 0;
}
