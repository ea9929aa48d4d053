// Changing the period through "update": what is refused, and how soon a running
// pause follows a shorter period.
#include "core/main_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

TEST(Interval, PeriodsOfZeroOrLessAreRefusedAndChangeNothing)
{
	ASSERT_EQ(interval_set(2500), 0);
	for (int32_t bad : {0, -1, -5000, INT32_MIN}) {
		EXPECT_EQ(interval_set(bad), -1) << bad;
		EXPECT_EQ(interval.load(), 2500) << bad;
	}
	for (int32_t good : {1, 999, 1000, INT32_MAX}) {
		EXPECT_EQ(interval_set(good), 0) << good;
		EXPECT_EQ(interval.load(), good);
	}
	interval_set(DEFAULT_INTERVAL_MS);
}

TEST(Interval, AShorterPeriodEndsALongPause)
{
	ASSERT_EQ(interval_set(INT32_MAX), 0);  // a pause of 24.8 days
	auto pause = std::async(std::launch::async, main_loop_pause);
	EXPECT_EQ(pause.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
	// A longer or equal value does not end it; a shorter one cuts it to its own pause.
	interval_set(INT32_MAX);
	EXPECT_EQ(pause.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
	interval_set(500);  // a pause of 0 s: the loop runs at once
	EXPECT_EQ(pause.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	interval_set(DEFAULT_INTERVAL_MS);
}

}  // namespace
