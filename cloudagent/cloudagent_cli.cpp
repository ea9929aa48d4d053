// cloudagent-cli: a small client of the agent's local socket for scripts and
// integrators. It speaks the same frames as the agent (util/cloud_ipc).
#include "cloud_client_handle.h"
#include "util/cloud_build_info.h"
#include "util/cloud_ipc.h"
#include "util/cloud_ipc_poll.h"
#include "util/cloud_json_tree.h"
#include "util/cloud_log.h"
#include "util/mmm.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Exit statuses a script can tell apart.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_REFUSED = 1;    // the agent answered with an error code
constexpr int EXIT_USAGE = 2;      // bad command line
constexpr int EXIT_UNREACHABLE = 3; // no agent, no access, no free client slot, or no reply in time
constexpr int EXIT_NO_ANSWER = 4;  // the request's time-out passed without an answer
constexpr int EXIT_PROTOCOL = 5;   // the agent's reply made no sense
// The request went out to the cloud, then the link went down before the
// answer came (errorcode -3002): the cloud may or may not have acted on it,
// and the agent does not send it again. Whether to repeat it is the caller's
// call.
constexpr int EXIT_LINK_LOST = 6;

constexpr int DEFAULT_TIMEOUT_MS = 10000;
// How long to wait for any one reply at least: the agent's worker may wait a
// few seconds for the queue while the connection loop sends.
constexpr int REPLY_WAIT_MS = 10000;

const char *const DEFAULT_SOCKET = "/tmp/cloudagent";

// The notify events the agent acts on, with what they do.
const struct {
    int32_t event;
    const char *what;
} kEvents[] = {
    {CLOUD_NOTIFY_TO_LONG, "long connection"},
    {CLOUD_NOTIFY_TO_SHORT, "short connection"},
    {CLOUD_NOTIFY_RELOAD_CONNTYPE, "re-read the service file"},
    {CLOUD_NOTIFY_DELAYED_RECONNECT, "delayed reconnection"},
    {CLOUD_NOTIFY_DUMP, "dump"},
    {CLOUD_NOTIFY_RECONNECT, "reconnect now"},
};

const char USAGE[] = "usage: cloudagent-cli [-v] [-s socket] request [--noaccount] [--timeout ms] [--connect] JSON\n"
                     "       cloudagent-cli [-v] [-s socket] notify EVENT | status | dump\n"
                     "       cloudagent-cli -h | --help | --version\n";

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

int usage_error(const char *what)
{
    fprintf(stderr, "cloudagent-cli: %s\n%s", what, USAGE);
    return EXIT_USAGE;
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

bool known_event(long event)
{
    for (const auto &e : kEvents)
        if (e.event == event)
            return true;
    return false;
}

int unknown_event(const char *text)
{
    fprintf(stderr, "cloudagent-cli: unknown event %s; the agent knows:\n", text);
    for (const auto &e : kEvents)
        fprintf(stderr, "  %-5d %s\n", static_cast<int>(e.event), e.what);
    return EXIT_USAGE;
}

int64_t steady_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Frame {
    uint16_t type = 0;
    char *text = nullptr;
    Frame() = default;
    ~Frame() { mmmFree(text); }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
};

// 0, or an exit status after printing why. wait_ms: how long the agent may
// take to start its reply.
int receive(int fd, uint16_t expected, Frame *frame, int wait_ms = REPLY_WAIT_MS)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&pfd, 1, wait_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        fprintf(stderr, "cloudagent-cli: the agent did not reply within %d ms\n", wait_ms);
        return EXIT_UNREACHABLE;
    }
    // The agent's replies may be longer than what it takes from a client: an
    // answer escaped as a JSON string grows.
    r = cloud_ipc_recv_limit(fd, &frame->type, &frame->text, CLOUD_IPC_MAX_REPLY_TEXT);
    if (r == CLOUD_IPC_PEER_CLOSED) {
        fprintf(stderr, "cloudagent-cli: the agent closed the connection\n");
        return EXIT_UNREACHABLE;
    }
    if (r != 0 || frame->type != expected) {
        fprintf(stderr, "cloudagent-cli: unexpected reply (type %d)\n", r == 0 ? frame->type : -1);
        return EXIT_PROTOCOL;
    }
    return 0;
}

// The integer member name of a reply text; false when it has none.
bool reply_number(const char *text, const char *name, long long *out)
{
    JsonTree reply(cJSON_Parse(text ? text : ""));
    const cJSON *item = cJSON_GetObjectItem(reply.root, name);
    if (!cJSON_IsNumber(item))
        return false;
    *out = static_cast<long long>(item->valuedouble);
    return true;
}

// Sends one frame and reads the reply of the expected type; 0 or an exit status.
int exchange(int fd, uint16_t type, const char *text, uint16_t expected, Frame *reply, int wait_ms = REPLY_WAIT_MS)
{
    if (cloud_ipc_send(fd, type, text) != 0) {
        fprintf(stderr, "cloudagent-cli: cannot send to the agent: %s\n", strerror(errno));
        return EXIT_UNREACHABLE;
    }
    return receive(fd, expected, reply, wait_ms);
}

// A connected descriptor after the agent's greeting, or -(exit status).
int open_agent(const char *path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        usage_error("socket path too long");
        return -EXIT_USAGE;
    }
    memcpy(addr.sun_path, path, strlen(path));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) < 0) {
        fprintf(stderr, "cloudagent-cli: cannot connect to %s: %s\n", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        return -EXIT_UNREACHABLE;
    }
    Frame greeting;
    int r = receive(fd, IPC_ACCEPT_RESULT, &greeting);
    long long result = -1;
    if (r == 0 && (!reply_number(greeting.text, "result", &result) || result != 0)) {
        fprintf(stderr, "cloudagent-cli: the agent refused the connection (no free client slot)\n");
        r = EXIT_UNREACHABLE;
    }
    if (r != 0) {
        close(fd);
        return -r;
    }
    return fd;
}

int parse_int(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return -1;
    *out = v;
    return 0;
}

char *request_body(const char *json, long timeout, bool connect)
{
    JsonTree body(cJSON_CreateObject());
    if (!body.root || !cJSON_AddNumberToObject(body.root, "timeout", static_cast<double>(timeout)) ||
        !cJSON_AddNumberToObject(body.root, "flag", connect ? 1 : 0) ||
        !cJSON_AddStringToObject(body.root, "request", json))
        return nullptr;
    return cJSON_PrintUnformatted(body.root);
}

int query_status(int fd, uint16_t type, uint16_t expected, long long *status);

// With -v: a request sent while the link is down may wait out its whole
// time-out, so say so, and what the agent does about it, before waiting.
void explain_link(int fd, long timeout, bool connect)
{
    long long link = 0;
    long long account = 0;
    if (query_status(fd, IPC_GET_LINK_STATUS, IPC_LINK_STATUS_RESULT, &link) != 0 ||
        query_status(fd, IPC_GET_ACCOUNT_STATUS, IPC_ACCOUNT_STATUS_RESULT, &account) != 0)
        return;
    if (link == CLOUD_LINK_UP) {
        fprintf(stderr, "cloudagent-cli: the link to the cloud is up\n");
    } else if (connect) {
        fprintf(stderr,
                "cloudagent-cli: the link to the cloud is down: the agent connects now%s and sends the\n"
                "request once connected; waiting for the answer up to %ld ms\n",
                account == 1 ? " (after its shortest reconnection wait)" : "", timeout);
    } else if (account == 1) {
        fprintf(stderr,
                "cloudagent-cli: the link to the cloud is down: the request waits in the agent's queue\n"
                "until the agent reconnects on its own, which may take longer than the %ld ms this\n"
                "request may wait; --connect asks it to connect now\n",
                timeout);
    } else {
        fprintf(stderr,
                "cloudagent-cli: the link to the cloud is down and the agent makes short or on-demand\n"
                "connections: the request waits for the next one and is dropped after %ld ms;\n"
                "--connect asks the agent to connect now\n",
                timeout);
    }
}

int run_request(int fd, uint16_t type, const char *json, long timeout, bool connect, bool verbose)
{
    JsonTree check(cJSON_Parse(json));
    if (!cJSON_IsObject(check.root))
        return usage_error("the request is not a JSON object");
    if (verbose)
        explain_link(fd, timeout, connect);
    char *body = request_body(json, timeout, connect);
    if (!body) {
        fprintf(stderr, "cloudagent-cli: out of memory\n");
        return EXIT_PROTOCOL;
    }
    Frame queued;
    int r = exchange(fd, type, body, IPC_REQUEST_RESULT, &queued);
    mmmFree(body);
    if (r != 0)
        return r;
    long long errorcode = 0;
    long long id = 0;
    if (!reply_number(queued.text, "errorcode", &errorcode) || !reply_number(queued.text, "id", &id)) {
        fprintf(stderr, "cloudagent-cli: unexpected reply: %s\n", queued.text ? queued.text : "");
        return EXIT_PROTOCOL;
    }
    if (errorcode != 0) {
        fprintf(stderr, "cloudagent-cli: request refused, errorcode %lld\n", errorcode);
        return EXIT_REFUSED;
    }
    char poll_text[32];
    snprintf(poll_text, sizeof(poll_text), "{\"id\":%lld}", id);
    int64_t since = steady_ms();
    int64_t deadline = since + timeout;
    CloudPollSchedule schedule;
    for (;;) {
        Frame answer;
        // Once queued, the request has its whole time-out: an agent busy for
        // longer than one reply's wait is waited for until then.
        int64_t left = deadline - steady_ms();
        int wait = left > REPLY_WAIT_MS ? static_cast<int>(left < INT_MAX ? left : INT_MAX) : REPLY_WAIT_MS;
        r = exchange(fd, IPC_GET_RESPONSE, poll_text, IPC_GET_RESPONSE_RESULT, &answer, wait);
        if (r == EXIT_UNREACHABLE && steady_ms() >= deadline) {
            fprintf(stderr, "cloudagent-cli: no answer within %ld ms (id %lld)\n", timeout, id);
            return EXIT_NO_ANSWER;
        }
        if (r != 0)
            return r;
        JsonTree reply(cJSON_Parse(answer.text ? answer.text : ""));
        const cJSON *code = cJSON_GetObjectItem(reply.root, "errorcode");
        const cJSON *response = cJSON_GetObjectItem(reply.root, "response");
        if (cJSON_IsNumber(code) && code->valuedouble == 0 && cJSON_IsString(response)) {
            printf("%s\n", response->valuestring);
            return EXIT_DONE;
        }
        if (cJSON_IsNumber(code) && code->valuedouble == CLOUD_CLIENT_LINK_LOST) {
            fprintf(stderr,
                    "cloudagent-cli: the link to the cloud went down after request %lld was sent; "
                    "the cloud may or may not have acted on it\n",
                    id);
            return EXIT_LINK_LOST;
        }
        if (!cJSON_IsNumber(code) || code->valuedouble != CLOUD_CLIENT_NO_RESPONSE) {
            fprintf(stderr, "cloudagent-cli: unexpected reply: %s\n", answer.text ? answer.text : "");
            return EXIT_PROTOCOL;
        }
        if (steady_ms() >= deadline) {
            fprintf(stderr, "cloudagent-cli: no answer within %ld ms (id %lld)\n", timeout, id);
            return EXIT_NO_ANSWER;
        }
        int64_t now = steady_ms();
        usleep(static_cast<useconds_t>(schedule.next(now - since, deadline - now) * 1000));
    }
}

int run_notify(int fd, long event)
{
    char text[32];
    snprintf(text, sizeof(text), "{\"event\":%ld}", event);
    Frame reply;
    int r = exchange(fd, IPC_NOTIFY, text, IPC_NOTIFY_RESULT, &reply);
    if (r != 0)
        return r;
    long long errorcode = 0;
    if (!reply_number(reply.text, "errorcode", &errorcode)) {
        fprintf(stderr, "cloudagent-cli: unexpected reply: %s\n", reply.text ? reply.text : "");
        return EXIT_PROTOCOL;
    }
    if (errorcode != 0) {
        fprintf(stderr, "cloudagent-cli: notify refused, errorcode %lld\n", errorcode);
        return EXIT_REFUSED;
    }
    return EXIT_DONE;
}

int query_status(int fd, uint16_t type, uint16_t expected, long long *status)
{
    Frame reply;
    int r = exchange(fd, type, nullptr, expected, &reply);
    if (r != 0)
        return r;
    if (!reply_number(reply.text, "status", status)) {
        fprintf(stderr, "cloudagent-cli: unexpected reply: %s\n", reply.text ? reply.text : "");
        return EXIT_PROTOCOL;
    }
    return 0;
}

int run_status(int fd)
{
    long long link = 0;
    long long account = 0;
    int r = query_status(fd, IPC_GET_LINK_STATUS, IPC_LINK_STATUS_RESULT, &link);
    if (r == 0)
        r = query_status(fd, IPC_GET_ACCOUNT_STATUS, IPC_ACCOUNT_STATUS_RESULT, &account);
    if (r != 0)
        return r;
    printf("link: %s\naccount: %lld\n", link == CLOUD_LINK_UP ? "up" : "down", account);
    return EXIT_DONE;
}

struct Command {
    enum Kind { NONE, REQUEST, NOTIFY, STATUS, DUMP } kind = NONE;
    uint16_t requestType = IPC_REQUEST;
    long timeout = DEFAULT_TIMEOUT_MS;
    bool connect = false;
    const char *json = nullptr;
    long event = 0;
};

// 0, or an exit status after printing why.
int parse_command(int argc, char **argv, int i, Command *cmd)
{
    if (i >= argc)
        return usage_error("no command given");
    const char *name = argv[i++];
    if (strcmp(name, "request") == 0) {
        cmd->kind = Command::REQUEST;
        for (; i < argc; ++i) {
            if (strcmp(argv[i], "--noaccount") == 0) {
                cmd->requestType = IPC_REQUEST_NOACCOUNT;
            } else if (strcmp(argv[i], "--connect") == 0) {
                cmd->connect = true;
            } else if (strcmp(argv[i], "--timeout") == 0) {
                if (i + 1 >= argc || parse_int(argv[++i], 1, INT_MAX, &cmd->timeout) != 0)
                    return usage_error("--timeout needs a number of milliseconds above 0");
            } else if (!cmd->json && argv[i][0] != '-') {
                cmd->json = argv[i];
            } else {
                fprintf(stderr, "cloudagent-cli: unexpected argument %s\n%s", argv[i], USAGE);
                return EXIT_USAGE;
            }
        }
        return cmd->json ? 0 : usage_error("request needs a JSON object");
    }
    if (strcmp(name, "notify") == 0) {
        cmd->kind = Command::NOTIFY;
        if (i + 1 != argc)
            return usage_error("notify needs one event");
        // An event the agent does not know would still be taken as "reconnect
        // if the connection is long or up": refused here rather than guessed.
        if (parse_int(argv[i], INT_MIN, INT_MAX, &cmd->event) != 0 || !known_event(cmd->event))
            return unknown_event(argv[i]);
        return 0;
    }
    if (strcmp(name, "status") == 0 || strcmp(name, "dump") == 0) {
        cmd->kind = name[0] == 's' ? Command::STATUS : Command::DUMP;
        return i == argc ? 0 : usage_error("too many arguments");
    }
    fprintf(stderr, "cloudagent-cli: unknown command %s\n%s", name, USAGE);
    return EXIT_USAGE;
}

// The pool announces its size on standard output, which belongs to the
// answers here.
void quiet_pool_init()
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    FILE *null = fopen("/dev/null", "w");
    if (saved >= 0 && null)
        dup2(fileno(null), STDOUT_FILENO);
    mmmInit(CLOUD_POOL_TABLE);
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
