// What the agent answers on its command line before it starts: help, version,
// and a refusal of options it does not know. Nothing else has happened by then:
// no pool, no log line, no pid file.
#pragma once

#include <cstdio>

inline constexpr int CLOUD_COMMAND_LINE_RUN = -1;
inline constexpr int CLOUD_EXIT_USAGE = 2;

// CLOUD_COMMAND_LINE_RUN when the agent is to start (a missing -c is left to
// cloud_parse_args); 0 after the help or version text on out; CLOUD_EXIT_USAGE
// after naming an unknown option and the usage on err.
int cloud_command_line_check(int argc, char **argv, FILE *out = stdout, FILE *err = stderr);

// The agent's version and what it was built with, one line each.
void cloud_print_version(FILE *out);
