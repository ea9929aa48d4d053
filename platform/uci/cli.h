/* The uci command-line tool, callable as a function (the program, and fuzzing). */
#ifndef UCI_CLI_H
#define UCI_CLI_H

#include <stdio.h>

/*
 * Runs the tool on argv (argv[0] is its name in messages); batch and import
 * read input unless -f names a file. Output goes to stdout, messages to
 * stderr. Returns the exit code.
 */
int uci_cli_main(int argc, char **argv, FILE *input);

#endif
