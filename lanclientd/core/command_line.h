// The daemon's command line. It runs without options; help and version are the
// only ones it knows, and they are answered before anything else happens, so
// that asking for help never touches the crontab, the history or the bus.
#pragma once

#include <cstdio>

// What the build stamped into the program.
struct BuildInfo {
	const char *version;
	const char *build_time;  // UTC
	const char *build_type;
	const char *processor;
	const char *platform;  // which libubox/libubus/libuci/libiwinfo: host or system
	const char *compiler;
};

inline constexpr int COMMAND_LINE_RUN = -1;
inline constexpr int COMMAND_LINE_USAGE_ERROR = 2;

// COMMAND_LINE_RUN when the daemon is to start; otherwise the exit status after
// the help or version text (standard output, 0) or a usage error (standard
// error, 2) was written to the given streams.
int command_line_check(int argc, char **argv, const BuildInfo &build, FILE *out = stdout, FILE *err = stderr);
