// Diagnostics of the daemon: each message is one write to standard error, so
// lines of different threads never interleave. A message that repeats (every
// cycle, say) is folded: written once, then counted (core/log_fold.h).
#pragma once

#include "core/log_fold.h"

#include <unistd.h>

inline void diag_write(const char *text)
{
	folded_write(STDERR_FILENO, text);
}
