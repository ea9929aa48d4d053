#include "core/error_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

void error_log_write(const char *source, int line, const char *operation, const char *message)
{
	time_t now = time(nullptr);
	struct tm tm = {};
	localtime_r(&now, &tm);
	char text[512];
	int n = snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d | %s:%d | error | %s | %s\n",
			 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, source, line,
			 operation, message);
	if (n < 0)
		return;
	size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
	// A cut line still ends the line, so the next one starts on its own.
	text[len - 1] = '\n';
	ssize_t r = write(STDOUT_FILENO, text, len);
	(void)r;
}
