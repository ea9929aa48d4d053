/*
 * Checks how the helloCloud request text is built and how answers from the SEF and from the server
 * change a CloudCycle. The fixture hangs two hooks on the cycle: test_info supplies the device
 * fields for a request, and keep_result records what the server parser hands on. The parsers are
 * fed literal JSON, so no connection is involved; their effect is read from the return value, the
 * cycle's fields and the last_* globals. Cycle and globals outlive a single table case, so the
 * loops reset what they check. Each test ends by comparing the memory pool with its state before
 * the setup.
 */
#include "cloud_cycle.h"
#include "cloud_handshake.h"
#include "cloud_mq.h"
#include "cloud_session.h"
#include "test_support.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// 32 characters whose two halves differ. The expected authCode puts the first 16 before the
// request and the last 16 after it, so swapped halves would change the digest.
const char *hw_id = "0123456789abcdefFEDCBA9876543210";

// What the script dispatcher would have supplied (general heap).
HelloCloudInfo *test_info()
{
    // Zeroed, so the alias skipped below stays a null pointer and tests the absent field.
    auto *info = static_cast<HelloCloudInfo *>(calloc(1, sizeof(HelloCloudInfo)));
    for (const HelloCloudField &f : HELLOCLOUD_FIELDS) {
        if (strcmp(f.name, "alias") == 0)
            continue; // absent: sent as ""
        // Writes each string through the offset in HELLOCLOUD_FIELDS, so a field added to that
        // table is filled here without a change. Fields other than hwId get "v-" plus their name,
        // which shows a mixed-up field in the request text.
        std::string v = strcmp(f.name, "hwId") == 0 ? std::string(hw_id) : "v-" + std::string(f.name);
        *reinterpret_cast<char **>(reinterpret_cast<char *>(info) + f.offset) = strdup(v.c_str());
    }
    return info;
}

HelloCloudInfo *short_hw_info()
{
    HelloCloudInfo *info = test_info();
    // The string from test_info is released first, as the pointer to it is overwritten next.
    free(info->hwId);
    info->hwId = strdup("0123456789abcdefFEDCBA987654321"); // 31
    return info;
}

HelloCloudResult last_result;
std::string last_fw, last_info;
int results_seen;

void keep_result(HelloCloudResult *r)
{
    // The struct copy takes over only the pointers in r. The two texts are therefore copied into
    // strings, so that later checks do not depend on how long r's own strings live.
    last_result = *r;
    last_fw = r->fwDlPage ? r->fwDlPage : "(none)";
    last_info = r->rvcpInfo ? r->rvcpInfo : "(none)";
    results_seen++;
}

class Handshake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the first pool allocation of the setup, so the comparison in TearDown
        // covers the cycle and its queue as well.
        before_ = pool_snapshot();
        cycle_ = cloud_pool_new<CloudCycle>();
        cycle_->mq = cloud_mq_init(CLOUD_MQ_SLOTS);
        cycle_->build_hellocloud = test_info;
        cycle_->response_hellocloud = keep_result;
        // Has to match test_info, which allocates with calloc and strdup and not from the pool.
        cycle_->free_fn = free;
        cycle_->cachedDefPort = 443;
        cycle_->flagOfSvr = SVR_CACHED;
        results_seen = 0;
    }
    void TearDown() override
    {
        // The queue and cachedSvr are reached through the cycle, so they go before it.
        cloud_mq_destroy(cycle_->mq);
        mmmFree(cycle_->cachedSvr);
        cloud_pool_delete(cycle_);
        EXPECT_EQ(pool_snapshot(), before_) << "every pool block given back";
    }
    CloudCycle *cycle_ = nullptr;
    PoolSnapshot before_;
};

TEST_F(Handshake, SefRequestCarriesTheAuthCodeLast)
{
    char *text = cloud_handshake_generate_hellocloud_sef(cycle_);
    ASSERT_NE(text, nullptr);
    // md5("0123456789abcdef" + request with "authCode":"" + "FEDCBA9876543210"), by Python's hashlib.
    EXPECT_STREQ(text, "{\"method\":\"helloCloud\",\"params\":{\"rvcpVer\":\"1.2\",\"deviceId\":\"v-deviceId\","
                       "\"cloudUserName\":\"v-cloudUserName\",\"deviceName\":\"v-deviceName\",\"alias\":\"\","
                       "\"deviceMac\":\"v-deviceMac\",\"hwId\":\"0123456789abcdefFEDCBA9876543210\","
                       "\"deviceModel\":\"v-deviceModel\",\"deviceHwVer\":\"v-deviceHwVer\",\"fwId\":\"v-fwId\","
                       "\"oemId\":\"v-oemId\",\"fwVer\":\"v-fwVer\",\"deviceType\":\"v-deviceType\","
                       "\"authCode\":\"3c44e23584ce3439f8ae68ba690c4be9\"},\"id\":1}");
    // The text comes from the pool; without this the snapshot check in TearDown would fail.
    mmmFree(text);
    // The server's request is built from the same fields but carries id 2 and no authCode.
    text = cloud_handshake_generate_hellocloud_svr(cycle_);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strstr(text, "authCode"), nullptr);
    EXPECT_NE(strstr(text, "\"id\":2}"), nullptr);
    mmmFree(text);
}

TEST_F(Handshake, HwIdOfTheWrongLengthFailsLocally)
{
    cycle_->build_hellocloud = short_hw_info;
    StdoutCapture out;
    EXPECT_EQ(cloud_handshake_generate_hellocloud_sef(cycle_), nullptr);
    EXPECT_NE(out.text().find("| - hwId length error\n"), std::string::npos);
    // A builder that returns nothing must make the request fail as well, with a log line of its
    // own.
    cycle_->build_hellocloud = [] { return static_cast<HelloCloudInfo *>(nullptr); };
    EXPECT_EQ(cloud_handshake_generate_hellocloud_svr(cycle_), nullptr);
    EXPECT_NE(out.text().find("| - fail to get the request string of hellocloud\n"), std::string::npos);
}

TEST_F(Handshake, SefAnswers)
{
    struct Case {
        const char *name;
        const char *answer;
        int result;
        const char *host; // expected cachedSvr afterwards, nullptr: none
        int32_t port;
        int32_t flag;
        // In milliseconds, while reconnectTime in the answer is in seconds: 30 becomes 30000.
        int64_t wait; // expected reconnectTimeWait, -1: a random wait
    };
    // The two good answers differ in the port: "a.b:8443" gives host a.b and port 8443, while
    // "svr.example.com" falls back to the 443 that SetUp stored in cachedDefPort. The second one
    // also spells its keys in another case, which must not matter.
    const Case cases[] = {
        {"host and port", R"({"error_code":0,"result":{"illegalType":0,"cachedSvr":"a.b:8443","validTimeOnDevice":86400}})",
         0, "a.b", 8443, SVR_CACHED, 0},
        {"no port part", R"({"ERROR_CODE":0,"Result":{"illegaltype":0,"cachedsvr":"svr.example.com","validTimeOnDevice":5}})",
         0, "svr.example.com", 443, SVR_CACHED, 0},
        {"no dot", R"({"error_code":0,"result":{"illegalType":0,"cachedSvr":"localhost","validTimeOnDevice":5}})", -3,
         nullptr, 0, SVR_CACHED, 0},
        {"bad port", R"({"error_code":0,"result":{"illegalType":0,"cachedSvr":"a.b:0","validTimeOnDevice":5}})", -1,
         nullptr, 0, SVR_CACHED, 0},
        {"port not a number", R"({"error_code":0,"result":{"illegalType":0,"cachedSvr":"a.b:x1","validTimeOnDevice":5}})",
         -1, nullptr, 0, SVR_CACHED, 0},
        {"no validity", R"({"error_code":0,"result":{"illegalType":0,"cachedSvr":"a.b:1"}})", -1, nullptr, 0,
         SVR_CACHED, 0},
        {"error code", R"({"error_code":5,"result":{}})", -2, nullptr, 0, SVR_CACHED, 0},
        {"no result", R"({"error_code":0})", -1, nullptr, 0, SVR_CACHED, 0},
        {"not json", "{", -1, nullptr, 0, SVR_CACHED, 0},
        {"no error code", R"({"result":{}})", -1, nullptr, 0, SVR_CACHED, 0},
        {"stop to the SEF", R"({"error_code":0,"result":{"stopConnect":1450,"reconnectTime":30}})", -5002, nullptr, 0,
         SVR_SEF, 30000},
        {"stop, random wait", R"({"error_code":0,"result":{"stopConnect":7,"reconnectTime":0}})", -5002, nullptr, 0,
         SVR_CACHED, -1},
        {"stop for 68 years is a day",
         R"({"error_code":0,"result":{"stopConnect":7,"reconnectTime":2147483647}})", -5002, nullptr, 0, SVR_CACHED,
         CLOUD_STOP_WAIT_MAX_MS},
        {"neither", R"({"error_code":0,"result":{}})", -1, nullptr, 0, SVR_CACHED, 0},
        {"illegal", R"({"error_code":0,"result":{"illegalType":2}})", -5001, nullptr, 0, SVR_CACHED, 0},
    };
    for (const Case &c : cases) {
        // All cases share one cycle, so the host left by the case before is given back and every
        // checked field is put to a known value.
        mmmFree(cycle_->cachedSvr);
        cycle_->cachedSvr = nullptr;
        cycle_->flagOfSvr = SVR_CACHED;
        cycle_->reconnectTimeWait = 0;
        cycle_->reconnectNotify = 0;
        cycle_->illegalDeviceNotify = 0;
        cycle_->status = STATUS_RUNNING | STATUS_CONNECTED;
        EXPECT_EQ(cloud_handshake_parse_sef_response(cycle_, c.answer), c.result) << c.name;
        // EXPECT_STREQ takes two null pointers as equal, so a failed answer must leave cachedSvr
        // null.
        EXPECT_STREQ(cycle_->cachedSvr, c.host) << c.name;
        if (c.host) {
            EXPECT_EQ(cycle_->cachedPort, c.port) << c.name;
        }
        EXPECT_EQ(cycle_->flagOfSvr, c.flag) << c.name;
        const SessionConstants &k = cloud_session_constants();
        if (c.wait >= 0) {
            EXPECT_EQ(cycle_->reconnectTimeWait, c.wait) << c.name;
        } else {
            // A reconnectTime of 0 asks for a random wait, with the minimum included and the
            // maximum excluded.
            EXPECT_GE(cycle_->reconnectTimeWait, k.randomTimeMin) << c.name;
            EXPECT_LT(cycle_->reconnectTimeWait, k.randomTimeMax) << c.name;
        }
        EXPECT_EQ(cycle_->reconnectNotify, c.result == -5002 ? 1 : 0) << c.name;
        EXPECT_EQ(cycle_->illegalDeviceNotify, c.result == -5001 ? 1 : 0) << c.name;
        // Only the illegal-device answer (-5001) drops the connected state; a stop (-5002) leaves
        // the status alone.
        EXPECT_EQ(cycle_->status, c.result == -5001 ? STATUS_RUNNING | STATUS_DISCONNECTED
                                                    : STATUS_RUNNING | STATUS_CONNECTED) << c.name;
    }
}

TEST_F(Handshake, ServerAnswersReachTheScript)
{
    struct Case {
        const char *name;
        const char *answer;
        int result;
        // How often keep_result ran. An answer with a readable error code reaches it even when the
        // result is a failure; one without an error code, or that is not JSON, does not.
        int seen;
        int32_t flag;
        const char *fw;
    };
    const Case cases[] = {
        {"normal", R"({"error_code":0,"result":{"illegalType":0,"rvcpStatus":3,"fwDlPage":"http://f","rvcpInfo":"i"}})", 0,
         1, SVR_CACHED, "http://f"},
        {"stopConnect 0 is success", R"({"error_code":0,"result":{"stopConnect":0}})", 0, 1, SVR_CACHED, "(none)"},
        {"stop to the SEF", R"({"error_code":0,"result":{"stopConnect":4,"reconnectTime":2}})", -5002, 1, SVR_SEF,
         "(none)"},
        {"illegal", R"({"error_code":0,"result":{"illegalType":9}})", -5001, 1, SVR_CACHED, "(none)"},
        {"error code", R"({"error_code":3})", -1, 1, SVR_CACHED, "(none)"},
        {"neither", R"({"error_code":0,"result":{"rvcpStatus":1}})", -1, 1, SVR_CACHED, "(none)"},
        {"no error code", R"({"result":{}})", -1, 0, SVR_CACHED, "(none)"},
        {"not json", "[", -1, 0, SVR_CACHED, "(none)"},
    };
    for (const Case &c : cases) {
        results_seen = 0;
        // Preset to the text for "no page", so the cases in which the callback does not run
        // compare equal too.
        last_fw = "(none)";
        cycle_->flagOfSvr = SVR_CACHED;
        EXPECT_EQ(cloud_handshake_parse_svr_response(cycle_, c.answer), c.result) << c.name;
        EXPECT_EQ(results_seen, c.seen) << c.name;
        EXPECT_EQ(cycle_->flagOfSvr, c.flag) << c.name;
        EXPECT_EQ(last_fw, c.fw) << c.name;
    }
    // Outside the table, as these calls look at single fields of the recorded result.
    cloud_handshake_parse_svr_response(cycle_, R"({"error_code":0,"result":{"illegalType":0,"rvcpStatus":3,"rvcpInfo":"i"}})");
    EXPECT_EQ(last_result.rvcpStatus, 3);
    EXPECT_EQ(last_info, "i");
    cloud_handshake_parse_svr_response(cycle_, R"({"error_code":0,"result":{"stopConnect":5,"reconnectTime":2}})");
    EXPECT_EQ(last_result.stopConnect, 5);
    EXPECT_EQ(last_result.reconnectTime, 2);
    // The wait lands in the cycle as milliseconds, while the callback saw the 2 seconds as they
    // were sent.
    EXPECT_EQ(cycle_->reconnectTimeWait, 2000);
}

} // namespace
