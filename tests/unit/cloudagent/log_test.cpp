#include "test_support.h"
#include "util/cloud_log.h"
#include "util/cloud_log_fold.h"

#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> emitted;

void collect(int level, const char *text)
{
    emitted.push_back(format("%d fold: %s", level, text));
}

// Feeds one message at a time; what was printed or reported, in order.
struct FoldRun {
    std::unique_ptr<CloudLogFold> fold = std::make_unique<CloudLogFold>();
    std::vector<std::string> out;

    void message(int64_t at, int line, const char *text, int level = CLOUD_LOG_ERROR)
    {
        emitted.clear();
        bool print = cloud_log_fold_message(*fold, at, level, "f.cpp", line, text, collect);
        out.insert(out.end(), emitted.begin(), emitted.end());
        if (print)
            out.push_back(format("%d f.cpp:%d %s", level, line, text));
    }
    void tick(int64_t at)
    {
        emitted.clear();
        cloud_log_fold_tick(*fold, at, collect);
        out.insert(out.end(), emitted.begin(), emitted.end());
    }
};

TEST(LogFold, RepeatsArePrintedOnceThenCountedEachMinuteThenEnded)
{
    FoldRun r;
    // A failing attempt every 10 s for three minutes, of two lines each.
    for (int64_t t = 0; t <= 180000; t += 10000) {
        r.message(t, 7, "fail to get ip");
        r.message(t, 8, "fail to connect the defaultSvr, result:-4", CLOUD_LOG_WARN);
    }
    EXPECT_EQ(r.out, (std::vector<std::string>{
                         "3 f.cpp:7 fail to get ip",
                         "2 f.cpp:8 fail to connect the defaultSvr, result:-4",
                         "3 fold: repeated in the last 60 s: f.cpp:7 7 times, f.cpp:8 6 times",
                         "3 fold: repeated in the last 60 s: f.cpp:7 6 times, f.cpp:8 6 times",
                     }));
    r.out.clear();
    // Quiet: the last repeats are counted when the minute ends, and after two
    // minutes without them they have stopped.
    r.tick(200000);
    EXPECT_EQ(r.out, (std::vector<std::string>{"3 fold: repeated in the last 70 s: f.cpp:7 5 times, f.cpp:8 6 times"}));
    r.out.clear();
    r.tick(300001);
    EXPECT_EQ(r.out, (std::vector<std::string>{
                         "3 fold: repeats ended: f.cpp:7 18 times in 180 s, f.cpp:8 18 times in 180 s"}));
    r.out.clear();
    // After that it is a first occurrence again.
    r.message(310000, 7, "fail to get ip");
    EXPECT_EQ(r.out, (std::vector<std::string>{"3 f.cpp:7 fail to get ip"}));
}

TEST(LogFold, OnlyTheSameLineWithTheSameTextAndLevelFolds)
{
    FoldRun r;
    r.message(0, 7, "connect error: 111");
    r.message(1000, 7, "connect error: 113");
    r.message(2000, 8, "connect error: 111");
    r.message(3000, 7, "connect error: 111", CLOUD_LOG_WARN);
    r.message(4000, 7, "connect error: 111");
    r.message(5000, 7, "connect error: 113");
    EXPECT_EQ(r.out.size(), 4u);
    // The texts of one source line share its count. A message seen once and
    // not again ends without a word.
    r.tick(200000);
    ASSERT_EQ(r.out.size(), 6u);
    EXPECT_EQ(r.out[4], "3 fold: repeated in the last 196 s: f.cpp:7 2 times");
    EXPECT_EQ(r.out[5], "3 fold: repeats ended: f.cpp:7 2 times in 5 s");
}

TEST(LogFold, SparseRepeatsStayFoldedWhileTheyKeepTheirPace)
{
    FoldRun r;
    // Every 100 s: the quiet time stretches to twice the longest gap.
    for (int64_t t = 0; t <= 1000000; t += 100000) {
        r.message(t, 9, "sef unreachable");
        r.tick(t + 99000);
    }
    EXPECT_EQ(r.out.front(), "3 f.cpp:9 sef unreachable");
    EXPECT_EQ(r.out.size(), 11u) << "one count per repeat, never a fresh first line";
    EXPECT_EQ(r.out.back(), "3 fold: repeated in the last 99 s: f.cpp:9 1 times");
}

TEST(LogFold, FullTableRetiresTheOldestAndLongTextsAreNeverFolded)
{
    FoldRun r;
    for (int i = 0; i < CLOUD_LOG_FOLD_SLOTS; ++i) {
        r.message(i, 100 + i, "x");
        r.message(i, 100 + i, "x"); // a repeat each, so retiring one is reported
    }
    r.out.clear();
    r.message(1000, 1, "new");
    EXPECT_EQ(r.out, (std::vector<std::string>{"3 fold: repeats ended: f.cpp:100 1 times in 0 s", "3 f.cpp:1 new"}));
    std::string longText(CLOUD_LOG_FOLD_TEXT + 1, 'a');
    r.out.clear();
    r.message(2000, 2, longText.c_str());
    r.message(2001, 2, longText.c_str());
    EXPECT_EQ(r.out.size(), 2u);
}

TEST(LogFold, DebugThresholdPrintsEveryLineAndOthersFold)
{
    std::string debugText;
    std::string errorText;
    {
        cloud_log_set_threshold(CLOUD_LOG_DEBUG);
        StdoutCapture out;
        for (int i = 0; i < 3; ++i)
            LOG_ERROR("same %d", 1);
        debugText = out.text();
    }
    {
        cloud_log_set_threshold(CLOUD_LOG_ERROR);
        StdoutCapture out;
        for (int i = 0; i < 3; ++i)
            LOG_ERROR("same %d", 2);
        errorText = out.text();
        cloud_log_set_threshold(CLOUD_LOG_DEBUG);
    }
    auto count = [](const std::string &t, const char *what) {
        size_t n = 0;
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(debugText, "| - same 1\n"), 3u) << debugText;
    EXPECT_EQ(count(errorText, "| - same 2\n"), 1u) << errorText;
}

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
