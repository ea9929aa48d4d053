#include "cloud_cli.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// The numbers of the agent's replies: found without regard to letter case,
// their whole part taken; one that no long long holds is no number.
TEST(CliReply, NumbersTheCliTakes)
{
    struct {
        const char *text;
        bool found;
        long long value;
    } cases[] = {
        {R"({"errorcode":-3001})", true, -3001},
        {R"({"ErrorCode":2.9})", true, 2},
        {R"({"errorcode":-9223372036854775808})", true, INT64_MIN},
        {R"({"errorcode":1e300})", false, 0},
        {R"({"errorcode":-1e19})", false, 0},
        {R"({"errorcode":"0"})", false, 0},
        {"[0]", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        long long v = 7;
        EXPECT_EQ(cloud_cli::reply_number(c.text, "errorcode", &v), c.found) << c.text;
        EXPECT_EQ(v, c.found ? c.value : 7) << c.text;
    }
    long long v = 0;
    EXPECT_FALSE(cloud_cli::reply_number(nullptr, "errorcode", &v));
}

} // namespace
