#include "core/error_log.h"

#include "core/log_fold.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

// "<local date and time> | " and the rest; a cut line still ends the line, so
// the next one starts on its own.
size_t render_error_line(char *out, size_t size, const char *body, const char *note)
{
	time_t now = time(nullptr);
	struct tm tm = {};
	localtime_r(&now, &tm);
	int n = snprintf(out, size, "%4d-%02d-%02d %02d:%02d:%02d | %s%s\n", tm.tm_year + 1900, tm.tm_mon + 1,
			 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, body, note);
	if (n < 0)
		return 0;
	size_t len = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
	out[len - 1] = '\n';
	return len;
}

}  // namespace

void error_log_write(const char *source, int line, const char *operation, const char *message)
{
	char body[512];
	snprintf(body, sizeof body, "%s:%d | error | %s | %s", source, line, operation, message);
	char text[640];
	ssize_t r = write(STDOUT_FILENO, text, render_error_line(text, sizeof text, body, ""));
	(void)r;
}

void error_log_write_folded(const char *source, int line, const char *operation, const char *message)
{
	char body[512];
	snprintf(body, sizeof body, "%s:%d | error | %s | %s", source, line, operation, message);
	folded_write_rendered(STDOUT_FILENO, body, render_error_line);
}
