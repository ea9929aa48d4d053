// Diagnostics of the daemon: each message is one write to standard error, so
// lines of different threads never interleave.
#pragma once

#include <unistd.h>

#include <cstring>

inline void diag_write(const char *text)
{
	ssize_t r = write(STDERR_FILENO, text, strlen(text));
	(void)r;
}
