// cloudagent-cli: a small client of the agent's local socket for scripts and
// integrators. It speaks the same frames as the agent (util/cloud_ipc).
#include "cloud_cli.h"
#include "cloud_client_handle.h"
#include "util/cloud_build_info.h"
#include "util/cloud_log.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace cloud_cli;

namespace {

void print_help(FILE *out)
{
    fprintf(out,
            "%s"
            "\n"
            "commands:\n"
            "  request [--noaccount] [--timeout ms] [--connect] JSON\n"
            "          queue the JSON object for the cloud, wait for its answer and\n"
            "          print it; --timeout is how long it may wait (default %d ms),\n"
            "          --connect asks the agent to connect when it is not connected,\n"
            "          --noaccount sends it as a request without account\n"
            "  notify EVENT\n"
            "          send a notify event (10 long connection, 11 short connection,\n"
            "          12 re-read the service file, 20 delayed reconnection,\n"
            "          1000 dump, 2000 reconnect now)\n"
            "  status  print the link (up or down) and the account status (1 or 0)\n"
            "  dump    make the agent print its state on its own standard output\n"
            "\n"
            "options:\n"
            "  -s socket    the agent's socket (default %s)\n"
            "  -v           print the frames exchanged, and for a request whether\n"
            "               the link is up and what the agent will do if it is not\n"
            "  -h, --help   this text\n"
            "  --version    version and build information\n"
            "\n"
            "exit status: 0 done, 1 the agent answered with an error code,\n"
            "2 bad command line, 3 the agent cannot be reached, refused the\n"
            "connection or did not reply in time, 4 no answer within the time-out,\n"
            "5 unexpected reply, 6 the link to the cloud went down after the\n"
            "request was sent: the cloud may or may not have acted on it\n",
            USAGE, DEFAULT_TIMEOUT_MS, DEFAULT_SOCKET);
}


void print_version()
{
#if defined(__clang__)
    const char *compiler = "clang " __clang_version__;
#else
    const char *compiler = "GCC " __VERSION__;
#endif
    printf("cloudagent-cli %s\nbuilt %s UTC, %s\n", CLOUD_VERSION, CLOUD_BUILD_TIME, compiler);
}


// The pool announces its size on standard output, which belongs to the
// answers here.
void quiet_pool_init()
{
    fflush(stdout);
    // Keeps the real standard output on a second descriptor so that it can be put back. If this or
    // opening /dev/null fails, the pool is still set up and its message simply shows.
    int saved = dup(STDOUT_FILENO);
    FILE *null = fopen("/dev/null", "w");
    if (saved >= 0 && null)
        dup2(fileno(null), STDOUT_FILENO);
    mmmInit(CLOUD_POOL_TABLE);
    // Must come before standard output is put back: text still in the stdio buffer would otherwise
    // be written to the real output later, ahead of the answer.
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    if (null)
        fclose(null);
}



} // namespace

int main(int argc, char **argv)
{
    // The whole command line is read before anything else is done.
    const char *path = DEFAULT_SOCKET;
    bool verbose = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help(stdout);
            return EXIT_DONE;
        }
        if (strcmp(argv[i], "--version") == 0) {
            print_version();
            return EXIT_DONE;
        }
        if (strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "-s") == 0) {
            if (i + 1 >= argc)
                return usage_error("-s needs the socket's path");
            path = argv[++i];
        } else {
            fprintf(stderr, "cloudagent-cli: unknown option '%s'\n%s", argv[i], USAGE);
            return EXIT_USAGE;
        }
    }
    Command cmd;
    int r = parse_command(argc, argv, i, &cmd);
    if (r != 0)
        return r;

    quiet_pool_init();
    // Quiet unless asked: the agent's frame code logs on standard output,
    // where the answers go.
    cloud_log_set_threshold(verbose ? CLOUD_LOG_DEBUG : CLOUD_LOG_EMRG + 1);
    cJSON_Hooks hooks = {[](size_t n) { return mmmAlloc(n); }, [](void *p) { mmmFree(p); }};
    cJSON_InitHooks(&hooks);

    int fd = open_agent(path);
    if (fd < 0)
        return -fd;
    switch (cmd.kind) {
    case Command::REQUEST:
        r = run_request(fd, cmd.requestType, cmd.json, cmd.timeout, cmd.connect, verbose);
        break;
    case Command::NOTIFY:
        r = run_notify(fd, cmd.event);
        break;
    case Command::STATUS:
        r = run_status(fd);
        break;
    case Command::DUMP:
        r = run_notify(fd, CLOUD_NOTIFY_DUMP);
        break;
    case Command::NONE:
        r = EXIT_USAGE;
        break;
    }
    close(fd);
    fflush(stdout);
    return r;
}
