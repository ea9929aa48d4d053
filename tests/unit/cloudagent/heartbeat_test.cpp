/*
 * Drives the heartbeat scheduling on a fake clock, so that 30-second intervals pass at once. A
 * test moves the clock, calls cloud_heartbeat_insert_into_mq and then looks at the queue's nodes
 * and the cycle's heartbeat fields. There is no connection: a send pass with a null one plus
 * setting nodes to sent by hand plays the sending, and cloud_mq_set_response plays the answer. The
 * count of missed beats is not part of the fixture, so it has to be back at zero when a test
 * begins.
 */
#include "cloud_cycle.h"
#include "cloud_heartbeat.h"
#include "cloud_mq.h"
#include "test_support.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Milliseconds, as cloud_now_ms gives them. The timeout is much shorter than the interval, so a
// missed beat is noticed long before the next regular one is due.
constexpr int64_t kInterval = 30000;
constexpr int64_t kTimeout = 5000;

class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override
    {
        cycle_.mq = cloud_mq_init(CLOUD_MQ_SLOTS);
        cycle_.connType = CONN_LONG;
        cycle_.heartbeatInterval = kInterval;
        cycle_.requestTimeout = kTimeout;
        cycle_.lastConnectedTime = cloud_now_ms();
        cycle_.status = STATUS_RUNNING | STATUS_CONNECTED;
        cloud_cycle_set_current(&cycle_);
        // The count is read without naming a cycle and outlives the fixture; a test that left it
        // above zero would make the next one stop here.
        ASSERT_EQ(cloud_heartbeat_timeouts(), 0);
    }
    void TearDown() override
    {
        // Cleared before the queue goes, so that no pointer to this fixture's cycle stays
        // registered after the test.
        cloud_cycle_set_current(nullptr);
        cloud_mq_destroy(cycle_.mq);
    }
    // Heartbeat entries still waiting to be sent.
    std::vector<MsgNode *> queued()
    {
        std::vector<MsgNode *> out;
        // Filters on the status alone, so a queued local request is counted along with the beats.
        for (int i = 0; i < cycle_.mq->nodeTotal; ++i)
            if (cycle_.mq->node[i].status == MSG_NODE_QUEUED)
                out.push_back(&cycle_.mq->node[i]);
        return out;
    }
    // A send pass with no connection still marks the heartbeat as sent.
    void send_pass() { cloud_mq_send_request(nullptr, cycle_.mq); }
    void mark_queued_sent()
    {
        // The pointers lead into the queue's own array, so this changes the live nodes.
        for (MsgNode *n : queued())
            n->status = MSG_NODE_SENT;
    }
    // Runs one missed heartbeat round: send, wait past the timeout, look.
    void miss_one()
    {
        // The order matters: the beat has to count as sent before the clock moves 5001 ms, one
        // past the timeout, and only the insert call at the end notices the miss.
        send_pass();
        mark_queued_sent();
        fake_clock_advance(kTimeout + 1);
        cloud_heartbeat_insert_into_mq(&cycle_);
    }

    CloudCycle cycle_;
};

// Nothing is queued at 29999 ms after connecting, and one beat is at 30000.
TEST_F(Heartbeat, FirstBeatComesOneIntervalAfterConnecting)
{
    fake_clock_advance(kInterval - 1);
    cloud_heartbeat_insert_into_mq(&cycle_);
    EXPECT_TRUE(queued().empty());
    fake_clock_advance(1);
    cloud_heartbeat_insert_into_mq(&cycle_);
    std::vector<MsgNode *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(std::string(q[0]->reqStr), "{\"id\":" + std::to_string(q[0]->id) + ",\"method\":\"heartBeat\"}");
    EXPECT_EQ(q[0]->clientFd, -1);
    EXPECT_EQ(q[0]->timeout, kTimeout);
    EXPECT_TRUE(cloud_mq_is_heartbeat(q[0]->reqStr));
}

TEST_F(Heartbeat, NextBeatComesOneIntervalAfterTheLastWasSent)
{
    fake_clock_advance(kInterval);
    cloud_heartbeat_insert_into_mq(&cycle_);
    send_pass();
    mark_queued_sent();
    // idNext still holds the id given out last, which is the one of the beat just sent.
    int32_t id = cycle_.mq->idNext;
    fake_clock_advance(100);
    ASSERT_EQ(cloud_mq_set_response(cycle_.mq, id, cloud_strdup("{\"id\":1}")), 0);
    EXPECT_EQ(cycle_.heartbeatStatus, HEARTBEAT_ANSWERED);
    EXPECT_EQ(cycle_.heartbeatRecvTime, cloud_now_ms());
    // The interval runs from the sending, not from the answer: 100 ms before the answer plus 29899
    // now make 29999, one short of a new beat.
    fake_clock_advance(kInterval - 101);
    cloud_heartbeat_insert_into_mq(&cycle_);
    EXPECT_TRUE(queued().empty());
    fake_clock_advance(1);
    cloud_heartbeat_insert_into_mq(&cycle_);
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(Heartbeat, ThreeMissedBeatsForceAReconnection)
{
    // A value other than zero, so that the check below proves the forced reconnection clears the
    // wait.
    cycle_.reconnectTimeWait = 7000;
    fake_clock_advance(kInterval);
    cloud_heartbeat_insert_into_mq(&cycle_);
    StdoutCapture log;
    miss_one();
    EXPECT_EQ(cloud_heartbeat_timeouts(), 1);
    EXPECT_EQ(queued().size(), 1u) << "an unanswered beat is repeated at once";
    miss_one();
    EXPECT_EQ(cloud_heartbeat_timeouts(), 2);
    EXPECT_EQ(cycle_.reconnectNotify, 0);
    EXPECT_EQ(cycle_.status, STATUS_RUNNING | STATUS_CONNECTED);
    // The third miss starts the reconnection and sets the count back to 0 in the same call, so 3
    // is seen only in the log.
    miss_one();
    std::string text = log.text();
    EXPECT_NE(text.find("send heartBeat timeout 1 times"), std::string::npos);
    EXPECT_NE(text.find("send heartBeat timeout 2 times"), std::string::npos);
    EXPECT_NE(text.find("send heartBeat timeout 3 times ...."), std::string::npos);
    EXPECT_EQ(cloud_heartbeat_timeouts(), 0);
    EXPECT_EQ(cycle_.reconnectNotify, 1);
    EXPECT_EQ(cycle_.reconnectTimeWait, 0);
    EXPECT_EQ(cycle_.heartbeatStatus, HEARTBEAT_IDLE);
    EXPECT_EQ(cycle_.heartbeatSendTime, 0);
    EXPECT_EQ(cycle_.status, STATUS_RUNNING | STATUS_DISCONNECTED);
    EXPECT_TRUE(queued().empty()) << "no beat is queued on the way to reconnecting";
}

TEST_F(Heartbeat, AnAnswerResetsTheCount)
{
    fake_clock_advance(kInterval);
    cloud_heartbeat_insert_into_mq(&cycle_);
    miss_one();
    miss_one();
    ASSERT_EQ(cloud_heartbeat_timeouts(), 2);
    // The repeated beat is sent and answered within its timeout, so the next insert call drops the
    // count from 2 to 0.
    send_pass();
    mark_queued_sent();
    ASSERT_EQ(cloud_mq_set_response(cycle_.mq, cycle_.mq->idNext, cloud_strdup("{}")), 0);
    cloud_heartbeat_insert_into_mq(&cycle_);
    EXPECT_EQ(cloud_heartbeat_timeouts(), 0);
    EXPECT_EQ(cycle_.reconnectNotify, 0);
}

TEST_F(Heartbeat, DisconnectedKeepsAtMostOneBeatWaiting)
{
    cycle_.status = STATUS_RUNNING | STATUS_DISCONNECTED;
    cycle_.requestTimeout = kInterval * 100; // entries that would not expire on their own
    // Twice as many rounds as the queue has slots: one beat per round would fill it and leave
    // nothing for local requests.
    for (int i = 0; i < 2 * CLOUD_MQ_SLOTS; ++i) {
        fake_clock_advance(kInterval);
        cloud_heartbeat_insert_into_mq(&cycle_);
    }
    EXPECT_EQ(queued().size(), 1u);
    // Local requests still find room.
    int32_t id = cloud_mq_get_id(cycle_.mq);
    char *request = cloud_strdup("{\"method\":\"x\"}");
    EXPECT_EQ(cloud_mq_insert_request(cycle_.mq, request, id, 7, 1000), 0);
    cycle_.status = STATUS_RUNNING | STATUS_CONNECTED;
    fake_clock_advance(kInterval);
    cloud_heartbeat_insert_into_mq(&cycle_);
    // One beat left from the time without a connection, the local request, and one new beat.
    EXPECT_EQ(queued().size(), 3u) << "connected, the rule is as before";
}

TEST_F(Heartbeat, OnDemandConnectionsNeverBeat)
{
    // Ten intervals pass in all, and even the count of ready nodes stays at zero.
    cycle_.connType = CONN_ON_DEMAND;
    for (int i = 0; i < 5; ++i) {
        fake_clock_advance(kInterval * 2);
        cloud_heartbeat_insert_into_mq(&cycle_);
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(cycle_.mq->nodeReady, 0);
}

} // namespace
