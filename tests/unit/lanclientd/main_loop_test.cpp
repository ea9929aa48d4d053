/*
 * Checks that the interval is cut down to whole seconds of pause, negative values giving none, and
 * that the global interval holds its default.
 */
#include "core/main_loop.h"

#include <gtest/gtest.h>

namespace {

TEST(MainLoop, PauseIsWholeSecondsOfTheInterval)
{
	struct { int32_t interval_ms; unsigned seconds; } cases[] = {
		{10000, 10}, {2500, 2}, {1000, 1}, {999, 0}, {0, 0},
		{-5000, 0},  // not a pause of 136 years
		{INT32_MAX, 2147483},
	};
	for (auto &c : cases)
		EXPECT_EQ(main_loop_pause_seconds(c.interval_ms), c.seconds) << c.interval_ms;
	EXPECT_EQ(interval.load(), DEFAULT_INTERVAL_MS);
}

}  // namespace
