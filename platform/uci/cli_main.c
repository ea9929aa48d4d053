/* uci: the command-line tool's program. */
#include "cli.h"

int main(int argc, char **argv)
{
	return uci_cli_main(argc, argv, stdin);
}
