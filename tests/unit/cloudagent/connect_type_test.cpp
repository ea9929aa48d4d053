/*
 * Checks how the connection type is worked out from the service file and from state kept between
 * calls. The fixture initialises the module with a path unique to the process; tests then rewrite
 * that file and ask for the type again. A load that can't use the file still succeeds and answers
 * from the earlier state, and a file whose digest hasn't changed is not applied again.
 */
#include "cloud_connect_type.h"
#include "cloud_cycle.h"
#include "test_support.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string service_path()
{
    return std::string(CLOUD_TEST_TMPDIR) + "/service-" + std::to_string(getpid()) + ".cfg";
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

int32_t conntype()
{
    int32_t type = -1;
    // Success is expected even when the file is missing, empty or broken, so tests judge those
    // cases by the type and the log.
    EXPECT_EQ(ct_load_conntype(&type), 0);
    return type;
}

class ConnectType : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = service_path();
        // A file left at this path would spoil the expectation that no file gives CONN_SHORT.
        unlink(path_.c_str());
        ASSERT_EQ(ct_init(path_.c_str()), 0);
    }
    void TearDown() override
    {
        ct_free();
        unlink(path_.c_str());
    }
    std::string path_;
};

TEST_F(ConnectType, RuleFromTheServiceFile)
{
    struct Case {
        const char *text;
        int32_t type;
    };
    // In these rows alexa or ifttt switched on gives CONN_LONG, with any nonzero value such as 7
    // counting, while qz_ddns and account_manage don't. With no such service, RE and an unbound
    // account give CONN_ON_DEMAND; ROUTER gives CONN_SHORT. The rows run in turn without
    // reinitialising the module.
    const Case cases[] = {
        {R"({"global":{"sysmode":"RE","account_bind":0}})", CONN_ON_DEMAND},
        {R"({"global":{"sysmode":"ROUTER","account_bind":0}})", CONN_SHORT},
        {R"({"global":{"account_bind":1},"service":{"qz_ddns":1,"account_manage":1}})", CONN_SHORT},
        {R"({"service":{"alexa":1}})", CONN_LONG},
        {R"({"service":{"alexa":0,"ifttt":7}})", CONN_LONG},
        {R"({"service":{"ifttt":0}})", CONN_SHORT},
        {R"({"global":{"sysmode":2,"account_bind":0}})", CONN_SHORT}, // a sysmode that is no text counts as 0
        {R"({"GLOBAL":{"SYSMODE":"RE","Account_Bind":0}})", CONN_ON_DEMAND},
    };
    EXPECT_EQ(conntype(), CONN_SHORT) << "no file: account bound, no services";
    for (const Case &c : cases) {
        write_file(path_, c.text);
        EXPECT_EQ(conntype(), c.type) << c.text;
    }
}

TEST_F(ConnectType, BadFilesKeepThePreviousState)
{
    write_file(path_, R"({"service":{"remote_manage":1}})");
    ASSERT_EQ(conntype(), CONN_LONG);
    StdoutCapture out;
    write_file(path_, "");
    EXPECT_EQ(conntype(), CONN_LONG);
    EXPECT_NE(out.text().find("size 0 invalid"), std::string::npos);
    write_file(path_, "{not json");
    EXPECT_EQ(conntype(), CONN_LONG);
    EXPECT_NE(out.text().find("| - json parse content error\n"), std::string::npos);
    unlink(path_.c_str());
    EXPECT_EQ(conntype(), CONN_LONG);
    EXPECT_NE(out.text().find("'s stat\n"), std::string::npos);

    // The writer holds its exclusive lock: the file is not read now.
    write_file(path_, R"({"service":{"remote_manage":0}})");
    int fd = open(path_.c_str(), O_RDONLY);
    // flock locks belong to the open file description, so this one blocks the module's own open
    // even within the same process. Closing fd releases it, and only then does remote_manage 0
    // take effect.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(conntype(), CONN_LONG);
    EXPECT_NE(out.text().find("| - flock file "), std::string::npos);
    close(fd);
    EXPECT_EQ(conntype(), CONN_SHORT);
}

TEST_F(ConnectType, UnchangedFileIsNotParsedAgain)
{
    const std::string text = R"({"global":{"sysmode":"RE"},"service":{"alexa":1}})";
    write_file(path_, text);
    ASSERT_EQ(conntype(), CONN_LONG);
    // Changes the state without touching the file. If the next load parsed the file again, alexa
    // would be back on and the type CONN_LONG.
    ASSERT_EQ(ct_parse_config(R"({"service":{"alexa":0}})"), 0);
    EXPECT_EQ(conntype(), CONN_SHORT) << "same digest: the file is not applied again";
    // A trailing space alters the digest but not the meaning, so the file is applied again.
    write_file(path_, text + " ");
    EXPECT_EQ(conntype(), CONN_LONG);
    ConnectTypeState s = ct_state();
    EXPECT_EQ(s.sysmode, CT_SYSMODE_RE);
    // A missing global section does not stop the service section.
    ASSERT_EQ(ct_parse_config(R"({"service":{"alexa":0,"private_cloud":1}})"), 0);
    // Exact equality also proves that the alexa flag was cleared.
    EXPECT_EQ(ct_state().services, CT_PRIVATE_CLOUD);
    EXPECT_EQ(ct_parse_config(nullptr), -1);
}

} // namespace
