/*
 * Checks how the cloud agent's JSON configuration becomes a CloudConfig, and what is printed when
 * it is refused. Most tests start from two maps of valid members, change or drop an entry, join
 * them into text with config_text and hand that to parse, whose result frees itself. The refusal
 * tests also take a pool snapshot first and compare it at the end, so a rejected text must not
 * keep pool memory. The ConfigFile fixture does the same through real files, which it deletes
 * after each test.
 */
#include "cloud_config.h"
#include "test_support.h"
#include "util/mmm.h"

#include <climits>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>
#include <string>

namespace {

// Members of a valid file, as JSON value texts; tests drop or replace some.
using Members = std::map<std::string, std::string>;

// All six keys are required, so a test that erases one gets a file with exactly that fault.
// Strings carry their own JSON quotes within the value.
Members cloud_members()
{
    return {{"sefDomain", "\"sef.example.com\""}, {"sefPort", "50443"},  {"cloudSvrDefPort", "443"},
            {"defaultSvr", "\"def.example.com\""}, {"defaultPort", "8443"}, {"defaultValidTime", "3600"}};
}

// Only ssl_verify_cn and ssl_verify_time are optional here. The heartbeat of 30000 and the
// interval of 90000000 lie where normalisation changes nothing, so they can be compared as
// written.
Members default_members()
{
    return {{"heartbeat_interval_ms", "30000"},
            {"request_timeout_ms", "5000"},
            {"max_message_number", "40"},
            {"max_client_number", "16"},
            {"reconnect_timewait_max_ms", "1024000"},
            {"reconnect_cachedsvr_max_times", "5"},
            {"reconnect_defaultsvr_max_times", "6"},
            {"reconnect_random_time_min_ms", "2000"},
            {"reconnect_random_time_max_ms", "256000"},
            {"short_connect_recycle_interval_ms", "90000000"},
            {"service_file", "\"/tmp/cloud_service.cfg\""},
            {"cer_file", "\"/etc/certs/ca.pem\""},
            {"ssl_verify_cn", "\"cloud.example.com\""},
            {"ssl_verify_time", "1"}};
}

// Members come out in the map's sorted key order, not in the order listed above, so the text is
// the same on every run.
std::string object_text(const Members &m)
{
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string temporaries.
    std::string s = "{";
    for (const auto &[k, v] : m) {
        // Longer than the opening brace means a member is already there; an empty map gives "{}".
        if (s.size() > 1)
            s += ',';
        s.append("\"").append(k).append("\":").append(v);
    }
    s += '}';
    return s;
}

// The two object names are parameters so that a test can change their letter case.
std::string config_text(const Members &cloud, const Members &def, const char *cloud_name = "cloud",
                        const char *default_name = "default")
{
    return std::string("{\"") + cloud_name + "\":" + object_text(cloud) + ",\"" + default_name +
           "\":" + object_text(def) + "}";
}

// unique_ptr does not call this for null, so a refused configuration never reaches
// cloud_config_free.
struct ConfigDeleter {
    void operator()(CloudConfig *c) const { cloud_config_free(c); }
};
using ConfigPtr = std::unique_ptr<CloudConfig, ConfigDeleter>;

// Takes ownership of the parsed configuration; the pointer is empty when the text was refused.
ConfigPtr parse(const std::string &text)
{
    return ConfigPtr(cloud_config_parse(text.c_str()));
}

TEST(Config, HeartbeatNormalisation)
{
    // Zero becomes 15000. Other values up to 2000 are multiplied by 1000, so 5 gives 5000 and -3
    // gives -3000; 2001 to 15001 become 15000, and from 15002 on the value is kept. INT32_MIN
    // times 1000 does not fit in 32 bits and stays at INT32_MIN instead of wrapping.
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 15000},     {5, 5000},         {2000, 2000000}, {2001, 15000}, {15001, 15000},
        {15002, 15002}, {60000, 60000},    {1, 1000},       {-3, -3000},   {INT32_MIN, INT32_MIN},
    };
    for (auto [in, out] : cases)
        EXPECT_EQ(cloud_config_normalise_heartbeat(in), out) << in;
}

TEST(Config, ShortIntervalNormalisation)
{
    // The floor is one day, 24 * 60 * 60 * 1000 = 86400000 ms: one millisecond less is raised to
    // it, anything above is kept.
    const std::pair<int64_t, int64_t> cases[] = {
        {3600000, 86400000}, {0, 86400000}, {86399999, 86400000}, {86400000, 86400000}, {90000000, 90000000}};
    for (auto [in, out] : cases)
        EXPECT_EQ(cloud_config_normalise_short_interval(in), out) << in;
}

TEST(Config, AllKeysAreRead)
{
    ConfigPtr c = parse(config_text(cloud_members(), default_members()));
    // ASSERT rather than EXPECT: the test must stop here on a null pointer, which the next lines
    // would dereference.
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->sefDomain, "sef.example.com");
    EXPECT_EQ(c->sefPort, 50443);
    EXPECT_EQ(c->cloudSvrDefPort, 443);
    EXPECT_STREQ(c->defaultSvr, "def.example.com");
    EXPECT_EQ(c->defaultPort, 8443);
    EXPECT_EQ(c->defaultValidTime, 3600);
    EXPECT_EQ(c->heartbeat_interval_ms, 30000);
    EXPECT_EQ(c->request_timeout_ms, 5000);
    EXPECT_EQ(c->max_message_number, 40);
    EXPECT_EQ(c->max_client_number, 16);
    EXPECT_EQ(c->reconnect_timewait_max_ms, 1024000);
    EXPECT_EQ(c->reconnect_cachedsvr_max_times, 5);
    EXPECT_EQ(c->reconnect_defaultsvr_max_times, 6);
    EXPECT_EQ(c->reconnect_random_time_min_ms, 2000);
    EXPECT_EQ(c->reconnect_random_time_max_ms, 256000);
    EXPECT_EQ(c->short_connect_recycle_interval_ms, 90000000);
    EXPECT_STREQ(c->service_file, "/tmp/cloud_service.cfg");
    EXPECT_STREQ(c->cer_file, "/etc/certs/ca.pem");
    EXPECT_STREQ(c->ssl_verify_cn, "cloud.example.com");
    EXPECT_EQ(c->ssl_verify_time, 1);
}

// The two tests above call the normalisers directly; this one shows that parsing applies them,
// with 5 stored as 5000 and one hour raised to a day.
TEST(Config, NormalisationsApplyOnLoad)
{
    Members def = default_members();
    def["heartbeat_interval_ms"] = "5";
    def["short_connect_recycle_interval_ms"] = "3600000";
    ConfigPtr c = parse(config_text(cloud_members(), def));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->heartbeat_interval_ms, 5000);
    EXPECT_EQ(c->short_connect_recycle_interval_ms, 86400000);
}

TEST(Config, NumbersTakeTheirIntegerPart)
{
    Members def = default_members();
    // Fractions are cut, not rounded, so .9 is dropped. The value exceeds 32 bits and must arrive
    // whole, while 1e30 and -1e30 exceed 64 bits and are held at the nearest limit.
    def["reconnect_timewait_max_ms"] = "1000000000000.9";
    def["reconnect_random_time_max_ms"] = "1e30";
    def["reconnect_random_time_min_ms"] = "-1e30";
    def["request_timeout_ms"] = "2500.7";
    ConfigPtr c = parse(config_text(cloud_members(), def));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->reconnect_timewait_max_ms, 1000000000000LL);
    EXPECT_EQ(c->reconnect_random_time_max_ms, INT64_MAX);
    EXPECT_EQ(c->reconnect_random_time_min_ms, INT64_MIN);
    EXPECT_EQ(c->request_timeout_ms, 2500);
}

TEST(Config, OptionalKeysMayBeAbsent)
{
    Members def = default_members();
    def.erase("ssl_verify_cn");
    def.erase("ssl_verify_time");
    ConfigPtr c = parse(config_text(cloud_members(), def));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ssl_verify_cn, nullptr);
    EXPECT_EQ(c->ssl_verify_time, 0);
    // Starts capturing only after the parse, so the text holds just the dump.
    StdoutCapture out;
    cloud_config_dump(c.get());
    std::string text = out.text();
    EXPECT_NE(text.find("\nssl verify CN                   : \n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nsef domain                      : sef.example.com\n"), std::string::npos);
    EXPECT_NE(text.find("\nshort connect interval          : 90000000\n"), std::string::npos);
}

TEST(Config, KeysMatchInAnyLetterCase)
{
    Members cloud = cloud_members();
    // The map is case-sensitive, so without the erase both spellings would end up in the text and
    // the old one could satisfy the lookup.
    cloud.erase("sefDomain");
    cloud["SEFDOMAIN"] = "\"upper.example.com\"";
    Members def = default_members();
    def.erase("heartbeat_interval_ms");
    def["Heartbeat_Interval_MS"] = "20000";
    ConfigPtr c = parse(config_text(cloud, def, "CLOUD", "Default"));
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->sefDomain, "upper.example.com");
    EXPECT_EQ(c->heartbeat_interval_ms, 20000);
}

TEST(Config, EveryRequiredKeyIsRequired)
{
    PoolSnapshot before = pool_snapshot();
    const char *optional[] = {"ssl_verify_cn", "ssl_verify_time"};
    // Pass 0 drops keys from the default object, pass 1 from the cloud object: 12 and 6 required
    // keys, 18 texts in all.
    for (int in_cloud = 0; in_cloud < 2; ++in_cloud) {
        Members all = in_cloud ? cloud_members() : default_members();
        for (const auto &entry : all) {
            const std::string &key = entry.first;
            if (key == optional[0] || key == optional[1])
                continue;
            SCOPED_TRACE(key);
            // Fresh copies each time, so exactly one key is missing and the message can only be
            // about that one.
            Members cloud = cloud_members();
            Members def = default_members();
            (in_cloud ? cloud : def).erase(key);
            StdoutCapture out;
            EXPECT_FALSE(parse(config_text(cloud, def)));
            std::string text = out.text();
            // One line, the usual text first, naming the key and its object.
            std::string line = "| - json parse error: key \"" + key + "\" missing in \"" +
                               (in_cloud ? "cloud" : "default") + "\" of the configuration\n";
            EXPECT_NE(text.find(line), std::string::npos) << text;
            // The newline directly after "error" makes this match only the bare message, not the
            // detailed line expected above.
            EXPECT_EQ(text.find("| - json parse error\n"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(pool_snapshot(), before) << "a rejected file must give back everything it took";
}

TEST(Config, TextPositionsCountLinesAndColumnsFromOne)
{
    const char *text = "{\n  \"a\": 1x\n}";
    const struct {
        size_t offset;
        int line, column;
    } cases[] = {{0, 1, 1}, {1, 1, 2}, {2, 2, 1}, {10, 2, 9}, {11, 2, 10}, {12, 3, 1}, {99, 3, 2}};
    for (const auto &c : cases) {
        int line = 0;
        int column = 0;
        cloud_config_text_position(text, c.offset, &line, &column);
        EXPECT_EQ(line, c.line) << c.offset;
        EXPECT_EQ(column, c.column) << c.offset;
    }
}

TEST(Config, MalformedFilesAreRejected)
{
    PoolSnapshot before = pool_snapshot();
    // These three are valid JSON with a value of the wrong type. ssl_verify_cn may be absent, but
    // when present it has to be a string.
    Members cloud_port_text = cloud_members();
    cloud_port_text["sefPort"] = "\"50443\"";
    Members cloud_domain_number = cloud_members();
    cloud_domain_number["sefDomain"] = "5";
    Members def_cn_number = default_members();
    def_cn_number["ssl_verify_cn"] = "7";
    const std::string cases[] = {
        "",
        "not json",
        "[1,2]",
        "{\"cloud\":" + object_text(cloud_members()) + "}",
        "{\"cloud\":1,\"default\":" + object_text(default_members()) + "}",
        config_text(cloud_port_text, default_members()),
        config_text(cloud_domain_number, default_members()),
        config_text(cloud_members(), def_cn_number),
        config_text(cloud_members(), default_members()).substr(0, 100),
    };
    // The last text is cut at 100 characters, which falls inside the cloud object, so neither it
    // nor the outer object is closed.
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        StdoutCapture out;
        EXPECT_FALSE(parse(text));
        EXPECT_NE(out.text().find("json parse error"), std::string::npos);
    }
    EXPECT_EQ(pool_snapshot(), before);
}

// Files made with write are remembered and removed after the test, also when an assertion ended it
// early.
class ConfigFile : public ::testing::Test {
protected:
    // Only builds the name and creates nothing, which the missing-file case relies on. The process
    // id keeps test processes running at the same time from sharing a file.
    std::string path(const char *name)
    {
        return std::string(CLOUD_TEST_TMPDIR) + "/cloudagent-config-" + std::to_string(getpid()) + "-" + name;
    }
    std::string write(const char *name, const std::string &text)
    {
        std::string p = path(name);
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the caller loads it.
        std::ofstream(p) << text;
        files_.push_back(p);
        return p;
    }
    void TearDown() override
    {
        for (const std::string &p : files_)
            std::remove(p.c_str());
    }

private:
    std::vector<std::string> files_;
};

TEST_F(ConfigFile, LoadReadsTheWholeFile)
{
    std::string p = write("good.json", config_text(cloud_members(), default_members()));
    ConfigPtr c(cloud_config_load(p.c_str()));
    ASSERT_TRUE(c);
    EXPECT_STREQ(c->cer_file, "/etc/certs/ca.pem");
}

TEST_F(ConfigFile, LoadFailuresSayWhy)
{
    PoolSnapshot before = pool_snapshot();
    std::string missing = path("missing.json");
    std::string empty = write("empty.json", "");
    // The text is 11 bytes long and lacks its last brace, so the parser stops at byte 11, which is
    // column 12 counted from one.
    std::string bad = write("bad.json", "{\"cloud\":{}");
    const std::pair<std::string, std::string> cases[] = {
        {missing, "| - parameter error: configuration file " + missing + ": No such file or directory\n"},
        {empty, "| - fail to get file size: " + empty + " is empty\n"},
        {empty, "| - read file " + empty + " error\n"},
        {bad, "| - json parse error: " + bad + ", line 1 column 12 (byte 11): the text ends too early\n"},
    };
    // Each row looks for one message; the empty file is listed twice because its single failure
    // prints two.
    for (const auto &[file, message] : cases) {
        StdoutCapture out;
        EXPECT_FALSE(ConfigPtr(cloud_config_load(file.c_str())));
        EXPECT_NE(out.text().find(message), std::string::npos) << file << ": " << out.text();
    }
    EXPECT_FALSE(ConfigPtr(cloud_config_load(nullptr)));
    EXPECT_EQ(pool_snapshot(), before);
}

} // namespace
