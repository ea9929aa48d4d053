#include "cloud_cycle.h"
#include "cloud_mq.h"
#include "test_support.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the queue exists, so the comparison in TearDown covers the queue's own
        // memory as well as the texts.
        before_ = pool_snapshot();
        mq_ = cloud_mq_init(CLOUD_MQ_SLOTS);
        ASSERT_NE(mq_, nullptr);
    }
    void TearDown() override
    {
        cloud_mq_destroy(mq_);
        EXPECT_EQ(pool_snapshot(), before_) << "destroy must release every stored text";
    }
    // Inserts a pool copy of text under the next id and returns that id, or -1 when refused. On
    // success the queue owns the copy. The id is drawn first, so a refused insert still uses one
    // up.
    int insert(const char *text, int64_t timeout = 10000, int32_t fd = 7)
    {
        int32_t id = cloud_mq_get_id(mq_);
        char *copy = cloud_strdup(text);
        if (cloud_mq_insert_request(mq_, copy, id, fd, timeout) != 0) {
            mmmFree(copy); // refused: still ours
            return -1;
        }
        return id;
    }
    // Finds the slot holding id by a linear search, or null. The pointer refers to the slot, not
    // the request, so it shows another request once the slot is reused.
    MsgNode *node_with(int32_t id)
    {
        for (int i = 0; i < mq_->nodeTotal; ++i)
            if (mq_->node[i].id == id)
                return &mq_->node[i];
        return nullptr;
    }

    MsgQueue *mq_ = nullptr;
    PoolSnapshot before_;
};

TEST_F(Queue, IdsRunFromOneTo65534AndWrap)
{
    EXPECT_EQ(cloud_mq_get_id(mq_), 1);
    EXPECT_EQ(cloud_mq_get_id(mq_), 2);
    // idNext holds the last id handed out: from 65533 the next is 65534, and the one after starts
    // again at 1.
    mq_->idNext = 65533;
    EXPECT_EQ(cloud_mq_get_id(mq_), 65534);
    EXPECT_EQ(cloud_mq_get_id(mq_), 1);
    EXPECT_EQ(cloud_mq_get_id(nullptr), -1);
}

TEST_F(Queue, FortyFirstLiveRequestIsRefused)
{
    for (int i = 0; i < CLOUD_MQ_SLOTS; ++i)
        ASSERT_GT(insert("{\"method\":\"x\"}", 10000), 0) << i;
    StdoutCapture out;
    EXPECT_EQ(insert("{\"method\":\"late\"}"), -1);
    EXPECT_NE(out.text().find("| - msg queue full\n"), std::string::npos);
    // Nothing is evicted early, but an expired entry frees its slot.
    fake_clock_advance(10001);
    int id = insert("{\"method\":\"after\"}");
    ASSERT_GT(id, 0);
    EXPECT_STREQ(node_with(id)->reqStr, "{\"method\":\"after\"}");
}

TEST_F(Queue, TakenSlotIsReusedAndItsTextsReleased)
{
    for (int i = 0; i < CLOUD_MQ_SLOTS; ++i)
        insert("{\"method\":\"x\"}");
    // The queue is full, so once this slot is taken it is the one place the next insert can go.
    int32_t id = mq_->node[3].id;
    ASSERT_EQ(cloud_mq_set_response(mq_, id, cloud_strdup("{\"id\":4}")), 0);
    char *answer = nullptr;
    ASSERT_EQ(cloud_mq_get_response(mq_, id, &answer), 0);
    // Collecting hands the answer over to the caller, who must release it.
    mmmFree(answer);
    int32_t fresh = insert("{\"method\":\"y\"}", 500, 9);
    ASSERT_GT(fresh, 0);
    MsgNode &slot = mq_->node[3];
    EXPECT_EQ(slot.id, fresh);
    EXPECT_EQ(slot.clientFd, 9);
    EXPECT_EQ(slot.status, MSG_NODE_QUEUED);
    EXPECT_EQ(slot.timeout, 500);
    // An exact match works because the fake clock stands still between the insert and this check.
    EXPECT_EQ(slot.reqTime, cloud_now_ms());
    EXPECT_EQ(slot.resStr, nullptr);
}

TEST_F(Queue, AnswerIsCollectedOnce)
{
    int32_t id = insert("{\"method\":\"get\"}");
    // Marked as sent by hand, which is the status 2 that the log reports below.
    node_with(id)->status = MSG_NODE_SENT;
    char *out = nullptr;
    {
        StdoutCapture log;
        EXPECT_EQ(cloud_mq_get_response(mq_, id, &out), -1);
        EXPECT_NE(log.text().find("response not arrive, node status:2"), std::string::npos);
    }
    ASSERT_EQ(cloud_mq_set_response(mq_, id, cloud_strdup("{\"id\":1,\"r\":1}")), 0);
    ASSERT_EQ(cloud_mq_get_response(mq_, id, &out), 0);
    EXPECT_STREQ(out, "{\"id\":1,\"r\":1}");
    mmmFree(out);
    EXPECT_EQ(node_with(id)->status, MSG_NODE_TAKEN);
    StdoutCapture log;
    EXPECT_EQ(cloud_mq_get_response(mq_, id, &out), -1);
    EXPECT_NE(log.text().find("response not arrive, node status:8"), std::string::npos);
}

TEST_F(Queue, LateAnswerIsDiscarded)
{
    int32_t id = insert("{\"method\":\"slow\"}", 3000);
    node_with(id)->status = MSG_NODE_SENT;
    fake_clock_advance(3001);
    StdoutCapture log;
    // The answer is never released here, so the queue must release it even though it refuses it;
    // otherwise TearDown finds a block missing. This is the opposite of a refused insert, where
    // the text stays with the caller.
    EXPECT_EQ(cloud_mq_set_response(mq_, id, cloud_strdup("{\"id\":1}")), -1);
    char *out = nullptr;
    EXPECT_EQ(cloud_mq_get_response(mq_, id, &out), -1);
    std::string text = log.text();
    EXPECT_NE(text.find("| - response timeout, will discard\n"), std::string::npos);
    // The refused answer left the node's status untouched, so collecting still finds it at 2.
    EXPECT_NE(text.find("| - response not arrive, node status:2\n"), std::string::npos);
}

TEST_F(Queue, AnswerWithinItsTimeIsKeptUntilCollected)
{
    int32_t id = insert("{\"method\":\"slow\"}", 3000);
    fake_clock_advance(3000); // exactly the timeout: not yet expired
    ASSERT_EQ(cloud_mq_set_response(mq_, id, cloud_strdup("{\"id\":1}")), 0);
    fake_clock_advance(1);
    char *out = nullptr;
    StdoutCapture log;
    // An answer filed in time also has to be collected in time: accepted at 3000 ms, it is refused
    // at 3001 ms.
    EXPECT_EQ(cloud_mq_get_response(mq_, id, &out), -1);
    EXPECT_NE(log.text().find("| - timeout\n"), std::string::npos);
}

TEST_F(Queue, UnknownIdsAreReported)
{
    StdoutCapture log;
    EXPECT_EQ(cloud_mq_set_response(mq_, 99, cloud_strdup("{\"id\":99}")), -1);
    char *out = nullptr;
    EXPECT_EQ(cloud_mq_get_response(mq_, 99, &out), -1);
    std::string text = log.text();
    EXPECT_NE(text.find("coresponding request not found"), std::string::npos);
    EXPECT_NE(text.find("no such request"), std::string::npos);
}

TEST_F(Queue, RepeatedAnswerReplacesTheFirst)
{
    int32_t id = insert("{\"method\":\"get\"}");
    ASSERT_EQ(cloud_mq_set_response(mq_, id, cloud_strdup("{\"first\":1}")), 0);
    // The first answer was never collected, so the queue has to release it when the second takes
    // its place.
    ASSERT_EQ(cloud_mq_set_response(mq_, id, cloud_strdup("{\"second\":2}")), 0);
    char *out = nullptr;
    ASSERT_EQ(cloud_mq_get_response(mq_, id, &out), 0);
    EXPECT_STREQ(out, "{\"second\":2}");
    mmmFree(out);
}

TEST_F(Queue, CountsLiveRequestsOtherThanHeartbeats)
{
    EXPECT_EQ(cloud_mq_count_nonhb_msgnode(mq_), 0);
    insert("{\"id\":1,\"method\":\"heartBeat\"}", 10000, -1);
    int32_t taken = insert("{\"method\":\"a\"}");
    insert("{\"method\":\"b\"}", 100);
    insert("{\"method\":\"c\"}");
    EXPECT_EQ(cloud_mq_count_nonhb_msgnode(mq_), 3);
    ASSERT_EQ(cloud_mq_set_response(mq_, taken, cloud_strdup("{}")), 0);
    char *out = nullptr;
    ASSERT_EQ(cloud_mq_get_response(mq_, taken, &out), 0);
    mmmFree(out);
    // Of the three counted requests, "a" has been collected and "b" expires after 100 ms, which
    // leaves "c". The heartbeat is still live but is not counted.
    fake_clock_advance(101);
    EXPECT_EQ(cloud_mq_count_nonhb_msgnode(mq_), 1);
}

TEST_F(Queue, SendWithoutConnectionLeavesEntriesQueued)
{
    CloudCycle cycle;
    cloud_cycle_set_current(&cycle);
    int32_t hb = insert("{\"id\":5,\"method\":\"heartBeat\"}", 1000, -1);
    int32_t req = insert("{\"method\":\"a\"}", 100);
    int32_t old = insert("{\"method\":\"old\"}", 10);
    fake_clock_advance(50);
    StdoutCapture log;
    // The first frame that cannot be written ends the pass: the link is
    // unusable, and every entry stays queued for the next one.
    EXPECT_EQ(cloud_mq_send_request(nullptr, mq_), CLOUD_MQ_LINK_BROKEN);
    cloud_cycle_set_current(nullptr);
    EXPECT_EQ(node_with(hb)->status, MSG_NODE_QUEUED);
    EXPECT_EQ(node_with(req)->status, MSG_NODE_QUEUED);
    EXPECT_EQ(cycle.heartbeatStatus, 1) << "a heartbeat counts as sent when its send is attempted";
    EXPECT_EQ(cycle.heartbeatSendTime, cloud_now_ms());
    std::string text = log.text();
    EXPECT_NE(text.find("send request error, result:-1, reqStr:{\"id\":5,\"method\":\"heartBeat\"}"),
              std::string::npos);
    EXPECT_EQ(text.find("reqStr:{\"method\":\"a\"}"), std::string::npos) << "nothing more after a failed frame";
    // Expired entries are never sent: with the others taken, the pass is empty.
    node_with(hb)->status = MSG_NODE_TAKEN;
    node_with(req)->status = MSG_NODE_TAKEN;
    EXPECT_EQ(cloud_mq_send_request(nullptr, mq_), 0);
    EXPECT_EQ(log.text().find("reqStr:{\"method\":\"old\"}"), std::string::npos);
    (void)old;
}

TEST_F(Queue, ALostLinkTellsWhatItTookAndKeepsWhatItNeverHad)
{
    int32_t sent = insert("{\"method\":\"sent\"}");
    int32_t queued = insert("{\"method\":\"queued\"}");
    int32_t answered = insert("{\"method\":\"answered\"}");
    int32_t beat = insert("{\"id\":9,\"method\":\"heartBeat\"}", 10000, -1);
    int32_t stale = insert("{\"method\":\"stale\"}", 10);
    for (int32_t id : {sent, answered, beat, stale})
        node_with(id)->status = MSG_NODE_SENT;
    ASSERT_EQ(cloud_mq_set_response(mq_, answered, cloud_strdup("{\"ok\":1}")), 0);
    fake_clock_advance(50);
    EXPECT_EQ(cloud_mq_count_nonhb_msgnode(mq_), 3);

    StdoutCapture log;
    EXPECT_EQ(cloud_mq_link_lost(mq_), 1);
    EXPECT_NE(log.text().find("| - link lost with 1 request(s) sent and not answered; their clients are told\n"),
              std::string::npos);
    EXPECT_EQ(node_with(sent)->status, MSG_NODE_LOST);
    EXPECT_EQ(node_with(queued)->status, MSG_NODE_QUEUED) << "never written: it goes out on the next link";
    EXPECT_EQ(node_with(answered)->status, MSG_NODE_ANSWERED);
    EXPECT_EQ(node_with(beat)->status, MSG_NODE_SENT) << "a heartbeat just expires";
    EXPECT_EQ(node_with(stale)->status, MSG_NODE_SENT) << "its client has stopped asking";
    EXPECT_EQ(cloud_mq_count_nonhb_msgnode(mq_), 2) << "nothing more is awaited for the lost one";

    // Asked again and again, the lost one gives the same word; a late answer
    // for it changes nothing.
    char *out = nullptr;
    EXPECT_EQ(cloud_mq_get_response(mq_, sent, &out), CLOUD_MQ_LOST);
    EXPECT_EQ(cloud_mq_set_response(mq_, sent, cloud_strdup("{\"late\":1}")), -1);
    EXPECT_EQ(cloud_mq_get_response(mq_, sent, &out), CLOUD_MQ_LOST);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cloud_mq_get_response(mq_, answered, &out), 0);
    mmmFree(out);
    // Its slot is free again once the request's own time is up.
    fake_clock_advance(10000);
    EXPECT_EQ(cloud_mq_get_response(mq_, sent, &out), -1);
    EXPECT_EQ(cloud_mq_link_lost(nullptr), -1);
}

TEST_F(Queue, BadArgumentsAreRefused)
{
    StdoutCapture log;
    EXPECT_EQ(cloud_mq_init(0), nullptr);
    EXPECT_EQ(cloud_mq_insert_request(mq_, nullptr, 1, 1, 1), -1);
    EXPECT_EQ(cloud_mq_insert_request(nullptr, nullptr, 1, 1, 1), -1);
    EXPECT_EQ(cloud_mq_send_request(nullptr, nullptr), -1);
    EXPECT_EQ(cloud_mq_count_nonhb_msgnode(nullptr), -1);
    std::string text = log.text();
    EXPECT_NE(text.find("init num not allowed, num:0"), std::string::npos);
    EXPECT_NE(text.find("parameter error"), std::string::npos);
}

TEST_F(Queue, DumpShowsEverySlot)
{
    int32_t id = insert("{\"method\":\"a\"}", 1234, 11);
    StdoutCapture out;
    cloud_mq_dump(mq_);
    std::string text = out.text();
    EXPECT_NE(text.find("**********************cloud msg queue dump**************************\n"),
              std::string::npos);
    // The expected row is built from the node itself, since its time and addresses differ from run
    // to run. The column padding is part of the match.
    MsgNode *n = node_with(id);
    EXPECT_NE(text.find(format("   %-6d%-8d%-6d%-14lld%-14lld%-12p%-12p\n", id, 11, 1, 1234LL,
                               static_cast<long long>(n->reqTime), static_cast<void *>(n->reqStr),
                               static_cast<void *>(nullptr))),
              std::string::npos)
        << text;
}

} // namespace
