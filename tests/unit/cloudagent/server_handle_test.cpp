/*
 * Feeds message texts to cloud_server_handle_dispatch and checks what becomes of the CloudCycle
 * they act on. A text with an id and a method goes to the script callback, and notifyEvent also
 * changes connection fields; a text with an id alone is taken as an answer and filed in the
 * message queue. The fixture's socket is never connected, so sending a script's answer fails, and
 * the tests read that answer from the logged error. script_text and script_calls are shared by the
 * tests and reset in SetUp.
 */
#include "cloud_config.h"
#include "cloud_cycle.h"
#include "cloud_mq.h"
#include "cloud_server_handle.h"
#include "cloud_session.h"
#include "cloud_socket.h"
#include "test_support.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

int script_calls;
const char *script_text = R"({"result":"ok"})";

// Returns a copy from the C heap, which is why the cycle's free_fn is free and not mmmFree.
char *script_answer(const char *)
{
    script_calls++;
    return strdup(script_text);
}

// No connection here: what matters is what the cycle's fields become.
class ServerHandle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the first pool allocation, so the comparison in TearDown covers the cycle,
        // its socket and its queue too.
        before_ = pool_snapshot();
        CloudConfig config{};
        config.cer_file = const_cast<char *>("");
        cycle_ = cloud_pool_new<CloudCycle>();
        cycle_->cloudSocket = cloud_socket_init(&config);
        cycle_->mq = cloud_mq_init(CLOUD_MQ_SLOTS);
        cycle_->respond_cloud = script_answer;
        cycle_->free_fn = free;
        cycle_->connType = CONN_LONG;
        cycle_->flagOfSvr = SVR_CACHED;
        cycle_->heartbeatInterval = 30000;
        cycle_->shortConnInterval = 86400000;
        cycle_->status = STATUS_RUNNING | STATUS_CONNECTED;
        script_calls = 0;
        script_text = R"({"result":"ok"})";
    }
    void TearDown() override
    {
        // The queue and the socket are reached through the cycle, so the cycle must go last.
        cloud_mq_destroy(cycle_->mq);
        cloud_socket_destroy(cycle_->cloudSocket);
        cloud_pool_delete(cycle_);
        EXPECT_EQ(pool_snapshot(), before_) << "every pool block given back";
    }
    int notify(const std::string &params)
    {
        // params is pasted in as raw JSON, so a caller can also pass something that is no object,
        // such as a quoted string.
        std::string text = R"({"id":9,"method":"notifyEvent","params":)" + params + "}";
        return cloud_server_handle_dispatch(cycle_, text.c_str());
    }
    CloudCycle *cycle_ = nullptr;
    PoolSnapshot before_;
};

TEST_F(ServerHandle, NotifyEventsSteerTheConnection)
{
    notify(R"({"event":"stopConnect","attribute":{"reason":1401,"reconnectTime":12}})");
    EXPECT_EQ(script_calls, 1) << "answered through the script first";
    EXPECT_EQ(cycle_->reconnectNotify, 1);
    EXPECT_EQ(cycle_->flagOfSvr, SVR_SEF);
    // The message gives seconds and the field holds milliseconds: 12 * 1000 = 12000.
    EXPECT_EQ(cycle_->reconnectTimeWait, 12000);
    EXPECT_EQ(cycle_->status, STATUS_RUNNING | STATUS_DISCONNECTED);

    // Set to a value other than SVR_SEF, so that a change made by reason 1500 would show. Without
    // a reconnectTime the wait is drawn from the session's random range.
    cycle_->flagOfSvr = SVR_DEFAULT;
    notify(R"({"event":"stopConnect","attribute":{"reason":1500}})");
    EXPECT_EQ(cycle_->flagOfSvr, SVR_DEFAULT);
    EXPECT_GE(cycle_->reconnectTimeWait, cloud_session_constants().randomTimeMin);
    EXPECT_LT(cycle_->reconnectTimeWait, cloud_session_constants().randomTimeMax);

    notify(R"({"event":"heartBeatInterval","attribute":{"interval":60}})");
    EXPECT_EQ(cycle_->heartbeatInterval, 60000);
    // Zero, a negative number, a missing interval and a missing attribute must each leave the
    // 60000 ms from the valid message in place.
    for (const char *bad : {R"({"event":"heartBeatInterval","attribute":{"interval":0}})",
                            R"({"event":"heartBeatInterval","attribute":{"interval":-5}})",
                            R"({"event":"heartBeatInterval","attribute":{}})",
                            R"({"event":"heartBeatInterval"})"})
        notify(bad);
    EXPECT_EQ(cycle_->heartbeatInterval, 60000);
    cycle_->connType = CONN_SHORT;
    notify(R"({"event":"heartBeatInterval","attribute":{"interval":90}})");
    EXPECT_EQ(cycle_->heartbeatInterval, 60000) << "only a long connection takes it";

    notify(R"({"event":"connectInterval","attribute":{"interval":0}})");
    EXPECT_EQ(cycle_->shortConnInterval, 86400000);
    notify(R"({"event":"connectInterval","attribute":{"interval":120}})");
    EXPECT_EQ(cycle_->shortConnInterval, 120000);

    notify(R"({"event":"illegalDevice"})");
    EXPECT_EQ(cycle_->illegalDeviceNotify, 1);
    EXPECT_EQ(notify(R"({"attribute":{}})"), -1);
    EXPECT_EQ(notify(R"("params")"), -1);
}

TEST_F(ServerHandle, AnswersAreFiledByIdAndJunkIsDropped)
{
    int32_t id = cloud_mq_get_id(cycle_->mq);
    // The queue takes over the request text: the test never frees it, yet TearDown demands every
    // pool block back.
    ASSERT_EQ(cloud_mq_insert_request(cycle_->mq, cloud_strdup(R"({"method":"x"})"), id, 5, 10000), 0);
    // The key is in capitals on purpose: the id must be found in any letter case.
    std::string answer = R"({"ID":)" + std::to_string(id) + R"(,"result":1})";
    EXPECT_EQ(cloud_server_handle_dispatch(cycle_, answer.c_str()), 0);
    char *got = nullptr;
    ASSERT_EQ(cloud_mq_get_response(cycle_->mq, id, &got), 0);
    EXPECT_EQ(got, answer);
    mmmFree(got);

    StdoutCapture out;
    EXPECT_EQ(cloud_server_handle_dispatch(cycle_, R"({"id":4242})"), -1);
    EXPECT_NE(out.text().find("| - coresponding request not found\n"), std::string::npos);
    EXPECT_NE(out.text().find("| - set response error\n"), std::string::npos);
    EXPECT_EQ(cloud_server_handle_dispatch(cycle_, "nonsense"), -1);
    EXPECT_EQ(cloud_server_handle_dispatch(cycle_, R"({"method":"x"})"), -1);
    EXPECT_NE(out.text().find("| - get id error\n"), std::string::npos);
    EXPECT_EQ(cloud_server_handle_dispatch(cycle_, nullptr), -1);
    // None of the texts so far had both an id and a method, so the script was not asked.
    EXPECT_EQ(script_calls, 0);
    // A request whose answer cannot be sent (no connection) is not retried.
    EXPECT_EQ(cloud_server_handle_dispatch(cycle_, R"({"id":3,"method":"get"})"), -1);
    EXPECT_EQ(script_calls, 1);
    EXPECT_NE(out.text().find("| - socket send error, response:{\"result\":\"ok\",\"id\":3}\n"), std::string::npos);
}

// The cloud matches the answer by the first "id" it finds, in any letter case:
// none of the script's own may come before the request's.
TEST_F(ServerHandle, TheScriptsOwnIdsNeverReachTheCloud)
{
    // Three spellings of the key, one with an object as its value, stand before and after the
    // result. All must go, and the request's own id 3 is put at the end.
    script_text = R"({"ID":1,"result":"ok","id":2,"Id":{"x":1}})";
    StdoutCapture out;
    EXPECT_EQ(cloud_server_handle_dispatch(cycle_, R"({"id":3,"method":"get"})"), -1);
    EXPECT_NE(out.text().find("| - socket send error, response:{\"result\":\"ok\",\"id\":3}\n"), std::string::npos)
        << out.text();
}

} // namespace
