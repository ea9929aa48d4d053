// The date and time in front of every error line are the router's local time.
#include "core/error_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The line error_log_write would print at `when` in a zone `offset_s` seconds
// east of UTC, worked out without the C library's zone code.
std::string expected_line(time_t when, long offset_s)
{
	time_t shifted = when + offset_s;
	struct tm tm = {};
	gmtime_r(&shifted, &tm);
	char text[128];
	snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d | history_list_mgmt:42 | error | op | went wrong\n",
		 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
	return text;
}

TEST(ErrorLog, PrefixIsTheLocalDateAndTime)
{
	const char *saved = getenv("TZ");
	std::string old = saved ? saved : "";
	// POSIX zone texts, so that no zone files are needed: India (+5:30, a
	// half-hour offset) and the eastern United States in winter (-5:00).
	struct { const char *tz; long offset_s; } zones[] = {{"IST-5:30", 19800}, {"EST5", -18000}, {"UTC0", 0}};
	for (const auto &z : zones) {
		setenv("TZ", z.tz, 1);
		tzset();
		testing::internal::CaptureStdout();
		time_t before = time(nullptr);
		error_log_write("history_list_mgmt", 42, "op", "went wrong");
		time_t after = time(nullptr);
		std::string line = testing::internal::GetCapturedStdout();
		// The line is one of the seconds the call spanned.
		bool matched = false;
		for (time_t t = before; t <= after; t++)
			matched = matched || line == expected_line(t, z.offset_s);
		EXPECT_TRUE(matched) << z.tz << ": " << line << "want: " << expected_line(before, z.offset_s);
	}
	if (saved)
		setenv("TZ", old.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
}

}  // namespace
