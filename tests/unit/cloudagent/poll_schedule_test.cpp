// The pauses of a local program polling for its answer: 1 ms for the first
// 20 ms, then doubling to 10 ms, never beyond the request's time-out.
#include "util/cloud_ipc_poll.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The pauses a poller makes against a clock that only its pauses advance.
std::vector<int64_t> pauses(int64_t timeout_ms)
{
    CloudPollSchedule schedule;
    std::vector<int64_t> out;
    for (int64_t elapsed = 0; elapsed < timeout_ms;) {
        int64_t pause = schedule.next(elapsed, timeout_ms - elapsed);
        out.push_back(pause);
        elapsed += pause;
    }
    return out;
}

TEST(PollSchedule, FastFirstThenDoublingToTenWithinTheTimeOut)
{
    std::vector<int64_t> want(20, 1);
    for (int64_t step : {2, 4, 8, 10, 10, 10, 10, 10, 10, 10})
        want.push_back(step);
    EXPECT_EQ(pauses(104), want);

    EXPECT_EQ(pauses(3), (std::vector<int64_t>{1, 1, 1}));
    std::vector<int64_t> cut(20, 1);
    cut.insert(cut.end(), {2, 4, 8, 1});  // the last pause ends at the time-out
    EXPECT_EQ(pauses(35), cut);

    CloudPollSchedule late;
    EXPECT_EQ(late.next(5000, 0), 0) << "no time left: poll once more at once";
    EXPECT_EQ(late.next(5000, -3), 0);
}

}  // namespace
