/*
 * Checks how the log threshold is chosen from marker flags, and the exact shape of a printed line,
 * using captured standard output.
 */
#include "test_support.h"
#include "util/cloud_log.h"

#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace {

TEST(Log, ThresholdFromMarkers)
{
    struct Case {
        bool debug, info, warn, error, emrg;
        int level;
    };
    // The most detailed marker set decides: info with warn gives INFO, error with emrg gives
    // ERROR. With no marker the level is ERROR.
    const Case cases[] = {
        {false, false, false, false, false, CLOUD_LOG_ERROR},
        {true, true, true, true, true, CLOUD_LOG_DEBUG},
        {false, true, true, false, false, CLOUD_LOG_INFO},
        {false, false, true, true, false, CLOUD_LOG_WARN},
        {false, false, false, false, true, CLOUD_LOG_EMRG},
        {false, false, false, true, true, CLOUD_LOG_ERROR},
        {false, false, false, true, false, CLOUD_LOG_ERROR},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cloud_log_level_from_markers(c.debug, c.info, c.warn, c.error, c.emrg), c.level)
            << c.debug << c.info << c.warn << c.error << c.emrg;
}

TEST(Log, LineFormatAndThreshold)
{
    std::string text;
    int line;
    {
        cloud_log_set_threshold(CLOUD_LOG_WARN);
        StdoutCapture out;
        LOG_INFO("hidden %d", 1);
        // The line number is taken from the statement directly below this call, so nothing may
        // come between the two.
        LOG_WARN("shown %d|%s", 7, "x");
        line = __LINE__ - 1;
        cloud_log_set_threshold(CLOUD_LOG_DEBUG);
        text = out.text();
    }
    std::string expected_tail = format("|%d|2|log_test.cpp:%d:TestBody| - shown 7|x\n", static_cast<int>(getpid()), line);
    // The line starts with a 13-digit number, and its single newline is at the end, so exactly one
    // line was printed.
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{13}\\|[^\n]*\n"))) << text;
    ASSERT_GT(text.size(), expected_tail.size());
    EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

} // namespace
