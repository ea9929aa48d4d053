#include "core/command_line.h"

#include <cstring>

namespace {

const char USAGE[] = "usage: lanclientd [-h | --help | --version]\n";

const char HELP[] =
	"\n"
	"Keeps a live table of the LAN's clients and a history of every device seen,\n"
	"and serves both on ubus as the object client_mgmt (bus socket\n"
	"/var/run/ubus.sock, else the library's default /var/run/ubus/ubus.sock).\n"
	"It takes no other options: its settings come from uci\n"
	"(/etc/config: network, wireless, hivenet, sysmode, dhcp, history_list) and\n"
	"from /etc/profile.d/profile. It stays in the foreground; diagnostics go to\n"
	"standard error, the error lines of the bus methods and the history code to\n"
	"standard output.\n"
	"\n"
	"  -h, --help   this text\n"
	"  --version    version and build information\n";

}  // namespace

int command_line_check(int argc, char **argv, const BuildInfo &build, FILE *out, FILE *err)
{
	bool help = false, version = false;
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
			help = true;
		} else if (strcmp(arg, "--version") == 0) {
			version = true;
		} else {
			fprintf(err, "lanclientd: %s '%s'\n%s", arg[0] == '-' ? "unknown option" : "unexpected argument",
				arg, USAGE);
			return COMMAND_LINE_USAGE_ERROR;
		}
	}
	if (help) {
		fprintf(out, "%s%s", USAGE, HELP);
		return 0;
	}
	if (version) {
		fprintf(out, "lanclientd %s\nbuilt %s UTC, %s, %s, platform libraries: %s, %s\n", build.version,
			build.build_time, build.build_type, build.processor, build.platform, build.compiler);
		return 0;
	}
	return COMMAND_LINE_RUN;
}
