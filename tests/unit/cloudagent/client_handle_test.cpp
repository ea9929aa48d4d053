// What each local message type does to the queue and the cycle, and what it
// answers, good bodies and bad.
#include "cloud_client_handle.h"
#include "cloud_connect_type.h"
#include "cloud_mq.h"
#include "cloud_session.h"
#include "local_support.h"
#include "test_support.h"
#include "util/cloud_ipc.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends local messages through the dispatcher and checks three results: the reply on the socket,
// the change to the cycle and its queue, and the log on stdout. The fixture opens a socket pair,
// one end given to the handler and the other read by the test, and builds a fresh cycle. ask()
// dispatches and then reads on the same thread, so a reply is expected to be written by the time
// the dispatcher returns. Tear-down compares the memory pool with its state from before the cycle
// was built, so a handler that keeps pool memory fails its test.
class Handle : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // Set for each test because one of them narrows the waiting range, the last two values, to
        // nothing.
        cloud_session_set_constants(1024000, 5, 5, 2000, 256000);
        // Taken before the cycle exists, so what the cycle itself allocates must be returned as
        // well.
        before_ = pool_snapshot();
        cycle_ = std::make_unique<TestCycle>();
    }
    void TearDown() override
    {
        // The cycle has to go first, as the memory it still holds would make the snapshots differ.
        cycle_.reset();
        EXPECT_EQ(pool_snapshot(), before_) << "every handler gives back what it took";
        close(fds_[0]);
        close(fds_[1]);
    }
    CloudCycle *cycle() { return &cycle_->cycle; }
    int agent() const { return fds_[0]; }
    void dispatch(uint16_t type, const char *text) { cloud_client_handle_dispatch(cycle(), agent(), type, text); }
    // The reply to one message; type 0 when there was none.
    Reply ask(uint16_t type, const char *text)
    {
        dispatch(type, text);
        return read_reply(fds_[1], 50);
    }
    MsgNode *node_with(int32_t id)
    {
        // The pointer returned leads into the queue's own slots and is null when no slot has the
        // id; a slot with id 0 holds no request.
        for (int i = 0; i < cycle()->mq->nodeTotal; ++i)
            if (cycle()->mq->node[i].id == id)
                return &cycle()->mq->node[i];
        return nullptr;
    }

    int fds_[2] = {-1, -1};
    PoolSnapshot before_;
    std::unique_ptr<TestCycle> cycle_;
};

TEST_F(Handle, RequestIsQueuedWithItsIdLastAndWakesTheLoop)
{
    // Keys are found whatever their case: TIMEOUT is read, and the inner ID 77 is removed before
    // the queue's own id 1 goes in at the end.
    Reply r = ask(IPC_REQUEST,
                  "{\"TIMEOUT\":5000,\"flag\":0,\"request\":\"{\\\"method\\\":\\\"getX\\\",\\\"ID\\\":77,\\\"p\\\":[1]}\"}");
    EXPECT_EQ(r.type, IPC_REQUEST_RESULT);
    EXPECT_EQ(r.text, "{\"errorcode\":0,\"id\":1}");
    MsgNode *node = node_with(1);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->reqStr, "{\"method\":\"getX\",\"p\":[1],\"id\":1}") << "the client's own id would steal the answer";
    EXPECT_EQ(node->clientFd, agent());
    EXPECT_EQ(node->timeout, 5000);
    EXPECT_EQ(node->status, MSG_NODE_QUEUED);
    EXPECT_EQ(cycle_->wakes(), 1u);
    EXPECT_EQ(cycle()->reconnectNotify.load(), 0) << "flag 0 asks for no connection";

    // Both request types draw ids from the same counter.
    r = ask(IPC_REQUEST_NOACCOUNT, "{\"timeout\":1,\"flag\":0,\"request\":\"{}\"}");
    EXPECT_EQ(r.text, "{\"errorcode\":0,\"id\":2}");
    EXPECT_STREQ(node_with(2)->reqStr, "{\"id\":2}");
}

TEST_F(Handle, MalformedRequestsAnswerMinusOneWithTheirId)
{
    struct Case {
        const char *body;
        const char *reply;
        const char *log;
    };
    // The inner text comes to 6 + 65530 + 2 = 65538 bytes once unescaped, too long even before the
    // id is added.
    const std::string too_long = "{\"timeout\":1,\"flag\":0,\"request\":\"{\\\"a\\\":\\\"" + std::string(65530, 'x') +
                                 "\\\"}\"}";
    // Ids are used up by failures too: without a body none is taken and the reply says 0, then
    // each bad body gets the next number. The order of the cases therefore fixes the ids.
    const Case cases[] = {
        {nullptr, "{\"errorcode\":-1,\"id\":0}", "parameter error"},
        {"not json", "{\"errorcode\":-1,\"id\":1}", "json parse error"},
        {"[1]", "{\"errorcode\":-1,\"id\":2}", "json parse error"},
        {"{\"flag\":0,\"request\":\"{}\"}", "{\"errorcode\":-1,\"id\":3}", "parse timeout error"},
        {"{\"timeout\":\"5\",\"flag\":0,\"request\":\"{}\"}", "{\"errorcode\":-1,\"id\":4}", "parse timeout error"},
        {"{\"timeout\":-5,\"flag\":0,\"request\":\"{}\"}", "{\"errorcode\":-1,\"id\":5}", "parse timeout error"},
        {"{\"timeout\":1e300,\"flag\":0,\"request\":\"{}\"}", "{\"errorcode\":-1,\"id\":6}", "parse timeout error"},
        {"{\"timeout\":5,\"request\":\"{}\"}", "{\"errorcode\":-1,\"id\":7}", "parse flag error"},
        {"{\"timeout\":5,\"flag\":0}", "{\"errorcode\":-1,\"id\":8}", "parse request error"},
        {"{\"timeout\":5,\"flag\":0,\"request\":{}}", "{\"errorcode\":-1,\"id\":9}", "parse request error"},
        {"{\"timeout\":5,\"flag\":0,\"request\":\"{oops\"}", "{\"errorcode\":-1,\"id\":10}", "parse inner request error"},
        {"{\"timeout\":5,\"flag\":0,\"request\":\"[1,2]\"}", "{\"errorcode\":-1,\"id\":11}", "parse inner request error"},
        {too_long.c_str(), "{\"errorcode\":-1,\"id\":12}", "request too long for one cloud frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(no text)");
        StdoutCapture out;
        Reply r = ask(IPC_REQUEST, c.body);
        EXPECT_EQ(r.type, IPC_REQUEST_RESULT);
        EXPECT_EQ(r.text, c.reply);
        EXPECT_NE(out.text().find(std::string("|3|") + "cloud_client_handle.cpp"), std::string::npos);
        EXPECT_NE(out.text().find(std::string("| - ") + c.log), std::string::npos) << out.text();
    }
    for (int i = 0; i < cycle()->mq->nodeTotal; ++i)
        EXPECT_EQ(cycle()->mq->node[i].id, 0) << "nothing bad is queued";
    EXPECT_EQ(cycle_->wakes(), 0u);
}

TEST_F(Handle, AFullQueueRefusesAndKeepsWhatItHolds)
{
    const char *body = "{\"timeout\":60000,\"flag\":0,\"request\":\"{}\"}";
    // Ids run from 1 to 40, one for each slot, and the long timeout keeps the entries from
    // expiring meanwhile.
    for (int i = 0; i < CLOUD_MQ_SLOTS; ++i)
        ASSERT_EQ(ask(IPC_REQUEST, body).text, format("{\"errorcode\":0,\"id\":%d}", i + 1));
    StdoutCapture out;
    // The refused request has already taken id 41.
    EXPECT_EQ(ask(IPC_REQUEST, body).text, "{\"errorcode\":-1,\"id\":41}");
    EXPECT_NE(out.text().find("| - msg queue insert error\n"), std::string::npos);
    EXPECT_STREQ(node_with(40)->reqStr, "{\"id\":40}");
}

// Flag 1 without a connection asks for one. Short and on-demand types set notify to 1, wait to 0
// and the no-update mark to 1, unless a notice is already pending. With the long type IPC_REQUEST
// sets a wait of 1000 even when one is pending, while IPC_REQUEST_NOACCOUNT sets 0 and only when
// none is. Flag 2 asks for nothing.
TEST_F(Handle, FlagAsksForAConnectionOnlyWhenNoneIsUp)
{
    struct Case {
        uint16_t type;
        int flag;
        bool connected;
        int32_t connType;
        int32_t notifyBefore;
        // After the request:
        int32_t notify;
        int64_t wait;
        int32_t noUpdate;
    };
    // None of the waits a handler is expected to set is 777, so an unwanted write shows.
    constexpr int64_t kUntouched = 777;
    const Case cases[] = {
        {IPC_REQUEST, 0, false, CONN_SHORT, 0, 0, kUntouched, 0},
        {IPC_REQUEST, 1, true, CONN_SHORT, 0, 0, kUntouched, 0},
        {IPC_REQUEST, 1, false, CONN_SHORT, 0, 1, 0, 1},
        {IPC_REQUEST, 1, false, CONN_ON_DEMAND, 0, 1, 0, 1},
        {IPC_REQUEST, 1, false, CONN_SHORT, 1, 1, kUntouched, 0},
        {IPC_REQUEST, 1, false, CONN_LONG, 0, 1, 1000, 0},
        {IPC_REQUEST, 1, false, CONN_LONG, 1, 1, 1000, 0},
        {IPC_REQUEST_NOACCOUNT, 0, false, CONN_SHORT, 0, 0, kUntouched, 0},
        {IPC_REQUEST_NOACCOUNT, 1, true, CONN_LONG, 0, 0, kUntouched, 0},
        {IPC_REQUEST_NOACCOUNT, 1, false, CONN_SHORT, 0, 1, 0, 1},
        {IPC_REQUEST_NOACCOUNT, 1, false, CONN_LONG, 0, 1, 0, 0},
        {IPC_REQUEST_NOACCOUNT, 1, false, CONN_LONG, 1, 1, kUntouched, 0},
        {IPC_REQUEST_NOACCOUNT, 2, false, CONN_SHORT, 0, 0, kUntouched, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(format("type %d flag %d connected %d connType %d notify %d", c.type, c.flag, c.connected,
                            c.connType, c.notifyBefore));
        CloudCycle *cy = cycle();
        // The fields a case depends on are set again, since the cases share one cycle and one
        // queue; the 13 requests fit its 40 slots.
        cy->status = STATUS_RUNNING | (c.connected ? STATUS_CONNECTED : STATUS_DISCONNECTED);
        cy->connType = c.connType;
        cy->reconnectNotify = c.notifyBefore;
        cy->reconnectTimeWait = kUntouched;
        cy->noNdUpdtLstCnnctTm = 0;
        std::string body = format("{\"timeout\":100,\"flag\":%d,\"request\":\"{}\"}", c.flag);
        EXPECT_EQ(ask(c.type, body.c_str()).text.find("\"errorcode\":0"), 1u) << "queued either way";
        EXPECT_EQ(cy->reconnectNotify.load(), c.notify);
        EXPECT_EQ(cy->reconnectTimeWait.load(), c.wait);
        EXPECT_EQ(cy->noNdUpdtLstCnnctTm.load(), c.noUpdate);
    }
}

// Code -3001 stands for four situations alike: an id not yet answered, never issued, already
// collected or expired. The reply does not tell them apart.
TEST_F(Handle, CollectingHandsOutTheAnswerOnceThenMinus3001)
{
    ask(IPC_REQUEST, "{\"timeout\":1000,\"flag\":0,\"request\":\"{}\"}");
    EXPECT_EQ(ask(IPC_GET_RESPONSE, "{\"id\":1}").text, "{\"id\":1, \"errorcode\":-3001}") << "not answered yet";
    EXPECT_EQ(ask(IPC_GET_RESPONSE, "{\"ID\":9}").text, "{\"id\":9, \"errorcode\":-3001}") << "never issued";
    // The copy now belongs to the queue: the test never frees it, and tear-down would find it if
    // collecting did not.
    ASSERT_EQ(cloud_mq_set_response(cycle()->mq, 1, cloud_strdup("{\"id\":1,\"v\":\"a\\\"b\"}")), 0);
    Reply r = ask(IPC_GET_RESPONSE, "{\"id\":1}");
    EXPECT_EQ(r.type, IPC_GET_RESPONSE_RESULT);
    // The answer travels as a string inside the reply, so it is escaped once more: its \" becomes
    // \\\" here.
    EXPECT_EQ(r.text, "{\"id\":1,\"errorcode\":0,\"response\":\"{\\\"id\\\":1,\\\"v\\\":\\\"a\\\\\\\"b\\\"}\"}");
    EXPECT_EQ(ask(IPC_GET_RESPONSE, "{\"id\":1}").text, "{\"id\":1, \"errorcode\":-3001}") << "taken once";

    // An answer that is there but whose entry has expired is not handed out.
    ask(IPC_REQUEST, "{\"timeout\":1000,\"flag\":0,\"request\":\"{}\"}");
    ASSERT_EQ(cloud_mq_set_response(cycle()->mq, 2, cloud_strdup("{\"id\":2}")), 0);
    fake_clock_advance(1001);
    EXPECT_EQ(ask(IPC_GET_RESPONSE, "{\"id\":2}").text, "{\"id\":2, \"errorcode\":-3001}");
}

// A client that sends a bad body gets no answer here, unlike with IPC_REQUEST and IPC_NOTIFY. The
// number 4294967296 is 2 to the 32nd, which would turn into 0 if cut to 32 bits.
TEST_F(Handle, MalformedCollectionGetsNoReplyAtAll)
{
    struct Case {
        const char *body;
        const char *log;
        const char *level;
    };
    const Case cases[] = {
        {nullptr, "message null", "|0|"},
        {"{id:1}", "message parse error", "|3|"},
        {"{\"di\":1}", "get id error", "|3|"},
        {"{\"id\":\"1\"}", "get id error", "|3|"},
        {"{\"id\":4294967296}", "get id error", "|3|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(no text)");
        StdoutCapture out;
        Reply r = ask(IPC_GET_RESPONSE, c.body);
        EXPECT_EQ(r.result, 1) << "no reply";
        std::string log = out.text();
        size_t at = log.find(std::string("| - ") + c.log);
        ASSERT_NE(at, std::string::npos) << log;
        // Searches backwards from the message, as the level stands before it in the log line.
        EXPECT_NE(log.rfind(c.level, at), std::string::npos);
    }
}

// Event 10 moves short to long and 11 long to short; each shifts the heartbeat by 500000 and sets
// the wait to 1000, and leaves other starting types alone. Event 20 does nothing for a short type
// or a live connection. Event 2000 asks for a reconnection in either state tried. Event 7 stands
// for numbers without a rule of their own: it asks for one when link and type disagree, short but
// connected or long but disconnected, with no notice pending.
TEST_F(Handle, NotifyEventsMoveTheConnection)
{
    struct Case {
        int32_t event;
        int32_t connTypeBefore;
        bool connected;
        int32_t notifyBefore;
        // After the event:
        int32_t connType;
        int64_t heartbeat;
        int64_t wait;
        int32_t notify;
        bool lastConnectedNow;
    };
    // Event 10 takes 500000 off, giving -470000 here: the handler does not hold the value at zero.
    constexpr int64_t kHb = 30000;
    constexpr int64_t kUntouched = 777;
    const Case cases[] = {
        {10, CONN_SHORT, false, 0, CONN_LONG, kHb - 500000, 1000, 0, false},
        {10, CONN_ON_DEMAND, false, 0, CONN_ON_DEMAND, kHb, kUntouched, 0, false},
        {10, CONN_LONG, true, 0, CONN_LONG, kHb, kUntouched, 0, false},
        {11, CONN_LONG, true, 0, CONN_SHORT, kHb + 500000, 1000, 0, true},
        {11, CONN_LONG, false, 0, CONN_SHORT, kHb + 500000, 1000, 0, false},
        {11, CONN_SHORT, true, 0, CONN_SHORT, kHb, kUntouched, 0, false},
        {20, CONN_SHORT, false, 0, CONN_SHORT, kHb, kUntouched, 0, false},
        {20, CONN_LONG, true, 1, CONN_LONG, kHb, kUntouched, 1, false},
        {2000, CONN_SHORT, false, 0, CONN_SHORT, kHb, 1000, 1, false},
        {2000, CONN_LONG, true, 1, CONN_LONG, kHb, 1000, 1, false},
        {7, CONN_SHORT, false, 0, CONN_SHORT, kHb, kUntouched, 0, false},
        {7, CONN_SHORT, true, 0, CONN_SHORT, kHb, 1000, 1, false},
        {7, CONN_LONG, false, 0, CONN_LONG, kHb, 1000, 1, false},
        {7, CONN_LONG, false, 1, CONN_LONG, kHb, kUntouched, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(format("event %d connType %d connected %d notify %d", c.event, c.connTypeBefore, c.connected,
                            c.notifyBefore));
        CloudCycle *cy = cycle();
        cy->connType = c.connTypeBefore;
        cy->status = STATUS_RUNNING | (c.connected ? STATUS_CONNECTED : STATUS_DISCONNECTED);
        cy->reconnectNotify = c.notifyBefore;
        cy->reconnectTimeWait = kUntouched;
        cy->heartbeatInterval = kHb;
        // An old time that, in these cases, only event 11 on a live long connection replaces.
        cy->lastConnectedTime = 5;
        std::string body = format("{\"event\":%d}", c.event);
        Reply r = ask(IPC_NOTIFY, body.c_str());
        EXPECT_EQ(r.type, IPC_NOTIFY_RESULT);
        EXPECT_EQ(r.text, "{\"errorcode\":0}");
        EXPECT_EQ(cy->connType.load(), c.connType);
        EXPECT_EQ(cy->heartbeatInterval.load(), c.heartbeat);
        EXPECT_EQ(cy->reconnectTimeWait.load(), c.wait);
        EXPECT_EQ(cy->reconnectNotify.load(), c.notify);
        // Equality to the millisecond needs a clock that stands still between the handler and this
        // line.
        EXPECT_EQ(cy->lastConnectedTime.load(), c.lastConnectedNow ? cloud_now_ms() : 5);
    }
    EXPECT_EQ(pthread_mutex_trylock(&cycle()->lock), 0) << "the cycle lock is given back";
    // The successful try took the lock, so it is released before the cycle is destroyed.
    pthread_mutex_unlock(&cycle()->lock);
}

// The wait is 1000 plus a random part below 256000 - 2000 = 254000, so it lies between 1000 and
// 254999.
TEST_F(Handle, DelayedReconnectionWaitsARandomTimeInTheConfiguredRange)
{
    CloudCycle *cy = cycle();
    cy->connType = CONN_LONG;
    bool varied = false;
    int64_t first = -1;
    for (int i = 0; i < 50; ++i) {
        cy->reconnectNotify = 0;
        EXPECT_EQ(ask(IPC_NOTIFY, "{\"event\":20}").text, "{\"errorcode\":0}");
        EXPECT_EQ(cy->reconnectNotify.load(), 1);
        int64_t wait = cy->reconnectTimeWait.load();
        EXPECT_GE(wait, 1000);
        EXPECT_LT(wait, 1000 + (256000 - 2000));
        if (first < 0)
            first = wait;
        varied |= wait != first;
    }
    EXPECT_TRUE(varied);
    // A configuration whose range is empty must not divide by zero.
    cloud_session_set_constants(1024000, 5, 5, 3000, 3000);
    cy->reconnectNotify = 0;
    EXPECT_EQ(ask(IPC_NOTIFY, "{\"event\":20}").text, "{\"errorcode\":0}");
    // The range 3000 to 3000 leaves no random part, just the base of 1000.
    EXPECT_EQ(cy->reconnectTimeWait.load(), 1000);
}

TEST_F(Handle, ReloadingTheConnectTypeAppliesOnlyAChange)
{
    // The process id keeps test programs that run at the same time from writing each other's file.
    std::string path = std::string(CLOUD_TEST_TMPDIR) + "/service-" + std::to_string(getpid()) + ".cfg";
    auto write_service = [&](const char *text) {
        FILE *f = fopen(path.c_str(), "w");
        // A failure here leaves only the lambda; the test itself goes on.
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    };
    const char *kShort = "{\"global\":{\"sysmode\":\"ROUTER\",\"account_bind\":1},\"service\":{\"alexa\":0}}";
    const char *kLong = "{\"global\":{\"sysmode\":\"ROUTER\",\"account_bind\":1},\"service\":{\"alexa\":1}}";
    const char *kOnDemand = "{\"global\":{\"sysmode\":\"RE\",\"account_bind\":0},\"service\":{\"alexa\":0}}";
    write_service(kShort);
    // Loaded with the short configuration, so the first reload finds the same type.
    ASSERT_EQ(ct_init(path.c_str()), 0);
    struct Case {
        const char *file; // nothing: the file is gone
        int32_t after;
        int64_t heartbeat;
        int64_t wait;
        const char *log;
    };
    constexpr int64_t kHb = 530000;
    // The cases build on each other, as each starts from the type the one before left. A missing
    // file keeps the type. The heartbeat changes only on entering or leaving the long type: 530000
    // falls to 30000 or rises to 1030000, and on-demand to short leaves it alone.
    const Case cases[] = {
        {kShort, CONN_SHORT, kHb, 777, "connect type not change in 2"},
        {kLong, CONN_LONG, kHb - 500000, 1000, "connect type change to 4"},
        {nullptr, CONN_LONG, kHb, 777, "connect type not change in 4"},
        {kOnDemand, CONN_ON_DEMAND, kHb + 500000, 1000, "connect type change to 1"},
        {kShort, CONN_SHORT, kHb, 1000, "connect type change to 2"},
    };
    int32_t before = CONN_SHORT;
    for (const Case &c : cases) {
        SCOPED_TRACE(format("%d -> %d", before, c.after));
        cycle()->connType = before;
        cycle()->heartbeatInterval = kHb;
        cycle()->reconnectTimeWait = 777;
        if (c.file)
            write_service(c.file);
        else
            unlink(path.c_str());
        StdoutCapture out;
        EXPECT_EQ(ask(IPC_NOTIFY, "{\"event\":12}").text, "{\"errorcode\":0}");
        EXPECT_EQ(cycle()->connType.load(), c.after);
        EXPECT_EQ(cycle()->heartbeatInterval.load(), c.heartbeat);
        EXPECT_EQ(cycle()->reconnectTimeWait.load(), c.wait);
        EXPECT_NE(out.text().find(c.log), std::string::npos) << out.text();
        before = c.after;
    }
    // The fixture does not call ct_free, so the test itself must undo ct_init.
    ct_free();
    unlink(path.c_str());
}

TEST_F(Handle, DumpEventPrintsAllFourStates)
{
    std::string path = std::string(CLOUD_TEST_TMPDIR) + "/service-dump-" + std::to_string(getpid()) + ".cfg";
    // The test writes no file at this path; ct_init is expected to succeed all the same.
    ASSERT_EQ(ct_init(path.c_str()), 0);
    StdoutCapture out;
    EXPECT_EQ(ask(IPC_NOTIFY, "{\"event\":1000}").text, "{\"errorcode\":0}");
    std::string text = out.text();
    size_t cycle_at = text.find("  cycle->status:                        9\n");
    size_t queue_at = text.find("**********************cloud msg queue dump**************************\n");
    size_t session_at = text.find("  SESSION_RECONNECT_TIMEWAIT_MIN:         1000\n");
    size_t ct_at = text.find("*************connect state config dump************\n");
    // One check against npos is enough: it is the largest size_t, so a missing earlier part breaks
    // the chain of comparisons below.
    ASSERT_NE(ct_at, std::string::npos) << text;
    EXPECT_LT(cycle_at, queue_at);
    EXPECT_LT(queue_at, session_at);
    EXPECT_LT(session_at, ct_at);
    ct_free();
}

TEST_F(Handle, MalformedNotifyAnswersMinusOne)
{
    struct Case {
        const char *body;
        const char *log;
    };
    const Case cases[] = {
        {nullptr, "message NULL"},
        {"event", "parse message error"},
        {"{\"events\":10}", "parse event error"},
        {"{\"event\":\"10\"}", "parse event error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body ? c.body : "(no text)");
        StdoutCapture out;
        Reply r = ask(IPC_NOTIFY, c.body);
        EXPECT_EQ(r.type, IPC_NOTIFY_RESULT);
        EXPECT_EQ(r.text, "{\"errorcode\":-1}");
        EXPECT_NE(out.text().find(std::string("| - ") + c.log), std::string::npos) << out.text();
    }
    // Bad events must leave the connection state as the fixture set it up.
    EXPECT_EQ(cycle()->reconnectNotify.load(), 0);
    EXPECT_EQ(cycle()->connType.load(), CONN_SHORT);
}

// The account status follows the connection type and not the link: on-demand reports 0 though
// connected, and in the table only the long type reports 1.
TEST_F(Handle, StatusRepliesFollowTheCycle)
{
    struct Case {
        uint16_t status;
        int32_t connType;
        const char *link;
        const char *account;
    };
    const Case cases[] = {
        {STATUS_RUNNING | STATUS_DISCONNECTED, CONN_SHORT, "{\"errorcode\":0,\"status\":1}",
         "{\"errorcode\":0,\"status\":0}"},
        {STATUS_RUNNING | STATUS_CONNECTED, CONN_LONG, "{\"errorcode\":0,\"status\":2}",
         "{\"errorcode\":0,\"status\":1}"},
        {STATUS_RUNNING | STATUS_CONNECTED, CONN_ON_DEMAND, "{\"errorcode\":0,\"status\":2}",
         "{\"errorcode\":0,\"status\":0}"},
    };
    for (const Case &c : cases) {
        cycle()->status = c.status;
        cycle()->connType = c.connType;
        // Neither query needs a body: this one gets null, the next one unrelated text.
        Reply link = ask(IPC_GET_LINK_STATUS, nullptr);
        EXPECT_EQ(link.type, IPC_LINK_STATUS_RESULT);
        EXPECT_EQ(link.text, c.link);
        Reply account = ask(IPC_GET_ACCOUNT_STATUS, "{\"ignored\":1}");
        EXPECT_EQ(account.type, IPC_ACCOUNT_STATUS_RESULT);
        EXPECT_EQ(account.text, c.account);
    }
}

// Both types are answered with IPC_REGISTER_RESULT; only the error code tells a refused
// registration, -4001, from a refused removal, -1.
TEST_F(Handle, RegistrationIsAlwaysRefused)
{
    StdoutCapture out;
    Reply r = ask(IPC_REGISTER, "{\"anything\":1}");
    EXPECT_EQ(r.type, IPC_REGISTER_RESULT);
    EXPECT_EQ(r.text, "{\"errorcode\":-4001}");
    r = ask(IPC_UNREGISTER, nullptr);
    EXPECT_EQ(r.type, IPC_REGISTER_RESULT);
    EXPECT_EQ(r.text, "{\"errorcode\":-1}");
    EXPECT_NE(out.text().find("| - mode is not empty, flag of mode:1\n"), std::string::npos);
    EXPECT_NE(out.text().find("| - mode is not register, no need to unregister, mode:1\n"), std::string::npos);
}

// The text is kept as it comes, JSON or not, and a null text leaves the former one in place. The
// last copy is still held at the end, so destroying the cycle has to release it.
TEST_F(Handle, ResponseToTheCloudReplacesTheKeptTextWithoutReply)
{
    EXPECT_EQ(ask(IPC_RESPONSE_CLOUD, "{\"a\":1}").result, 1);
    EXPECT_STREQ(cycle()->resToCloudStr.load(), "{\"a\":1}");
    EXPECT_EQ(ask(IPC_RESPONSE_CLOUD, "second").result, 1);
    EXPECT_STREQ(cycle()->resToCloudStr.load(), "second") << "the first copy is released (pool check at the end)";
    StdoutCapture out;
    EXPECT_EQ(ask(IPC_RESPONSE_CLOUD, nullptr).result, 1);
    EXPECT_STREQ(cycle()->resToCloudStr.load(), "second");
    EXPECT_NE(out.text().find("| - parameter error\n"), std::string::npos);
}

TEST_F(Handle, UnknownTypeIsLoggedAndUnanswered)
{
    StdoutCapture out;
    EXPECT_EQ(ask(200, "{}").result, 1);
    EXPECT_EQ(ask(IPC_REQUEST_RESULT, "{}").result, 1) << "the agent's own reply types are no requests";
    EXPECT_NE(out.text().find("| - dispatch error\n"), std::string::npos);
    // A known type, but with socket -1 there is nowhere to answer; it is logged as a parameter
    // error.
    cloud_client_handle_dispatch(cycle(), -1, IPC_GET_LINK_STATUS, nullptr);
    EXPECT_NE(out.text().find("| - parameter error\n"), std::string::npos);
}

} // namespace
