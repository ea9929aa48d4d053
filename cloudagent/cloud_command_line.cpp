#include "cloud_command_line.h"

#include "util/cloud_build_info.h"

#include <cjson/cJSON.h>
#include <cstring>
#include <openssl/crypto.h>

extern "C" {
#include <lua.h>
}

namespace {

const char USAGE[] = "usage: cloudagent -c <config-file-path>\n"
                     "       cloudagent -h | --help | --version\n";

const char HELP[] =
    "\n"
    "Keeps the router's TLS link to the cloud and relays the requests of local\n"
    "programs, which reach it over the socket /tmp/cloudagent (cloudagent-cli is\n"
    "one). The configuration file is one JSON object with the objects \"cloud\"\n"
    "and \"default\"; the README lists their keys. It stays in the foreground and\n"
    "logs to standard output; the threshold comes from the marker files\n"
    "/tmp/log.debug, /tmp/log.info, /tmp/log.warn, /tmp/log.error and\n"
    "/tmp/log.emrg (error when there is none). Only one agent runs at a time\n"
    "(/tmp/cloud.pid).\n"
    "\n"
    "  -c PATH      the configuration file (when given twice, the last counts)\n"
    "  -h, --help   this text\n"
    "  --version    version and build information\n"
    "\n"
    "exit status: 2 unknown option, 255 start-up failed (no -c, a bad\n"
    "configuration, another agent running)\n";

#if defined(__clang__)
const char COMPILER[] = "clang " __clang_version__;
#else
const char COMPILER[] = "GCC " __VERSION__;
#endif

} // namespace

void cloud_print_version(FILE *out)
{
    fprintf(out, "cloudagent %s\nbuilt %s UTC, %s; %s, %s, cJSON %s\n", CLOUD_VERSION, CLOUD_BUILD_TIME, COMPILER,
            OpenSSL_version(OPENSSL_VERSION), LUA_RELEASE, cJSON_Version());
}

int cloud_command_line_check(int argc, char **argv, FILE *out, FILE *err)
{
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0)
            break;
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            help = true;
        } else if (strcmp(arg, "--version") == 0) {
            version = true;
        } else if (strcmp(arg, "-c") == 0) {
            ++i; // its value, whatever it looks like
        } else if (arg[0] == '-' && arg[1] != '\0' && strncmp(arg, "-c", 2) != 0) {
            fprintf(err, "cloudagent: unknown option '%s'\n%s", arg, USAGE);
            return CLOUD_EXIT_USAGE;
        }
    }
    if (help) {
        fprintf(out, "%s%s", USAGE, HELP);
        return 0;
    }
    if (version) {
        cloud_print_version(out);
        return 0;
    }
    return CLOUD_COMMAND_LINE_RUN;
}
