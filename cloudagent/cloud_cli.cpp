#include "cloud_cli.h"

#include "cloud_client_handle.h"
#include "util/cloud_ipc_poll.h"
#include "util/cloud_json_tree.h"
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

namespace cloud_cli {

namespace {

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

} // namespace

const char USAGE[] = "usage: cloudagent-cli [-v] [-s socket] request [--noaccount] [--timeout ms] [--connect] JSON\n"
                     "       cloudagent-cli [-v] [-s socket] notify EVENT | status | dump\n"
                     "       cloudagent-cli -h | --help | --version\n";

int usage_error(const char *what)
{
    fprintf(stderr, "cloudagent-cli: %s\n%s", what, USAGE);
    return EXIT_USAGE;
}

namespace {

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

} // namespace

Frame::~Frame()
{
    mmmFree(text);
}

int receive(int fd, uint16_t expected, Frame *frame, int wait_ms)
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

bool reply_number(const char *text, const char *name, long long *out)
{
    JsonTree reply(cJSON_Parse(text ? text : ""));
    const cJSON *item = cJSON_GetObjectItem(reply.root, name);
    // A number no long long can hold (1e300, say) is no answer the agent gives.
    if (!cJSON_IsNumber(item) || !(item->valuedouble >= -9223372036854775808.0) ||
        !(item->valuedouble < 9223372036854775808.0))
        return false;
    *out = static_cast<long long>(item->valuedouble);
    return true;
}

namespace {

// Sends one frame and reads the reply of the expected type; 0 or an exit status.
int exchange(int fd, uint16_t type, const char *text, uint16_t expected, Frame *reply, int wait_ms = REPLY_WAIT_MS)
{
    if (cloud_ipc_send(fd, type, text) != 0) {
        fprintf(stderr, "cloudagent-cli: cannot send to the agent: %s\n", strerror(errno));
        return EXIT_UNREACHABLE;
    }
    return receive(fd, expected, reply, wait_ms);
}

} // namespace

int agent_greeting(int fd)
{
    Frame greeting;
    int r = receive(fd, IPC_ACCEPT_RESULT, &greeting);
    long long result = -1;
    if (r == 0 && (!reply_number(greeting.text, "result", &result) || result != 0)) {
        fprintf(stderr, "cloudagent-cli: the agent refused the connection (no free client slot)\n");
        r = EXIT_UNREACHABLE;
    }
    return r;
}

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
    int r = agent_greeting(fd);
    if (r != 0) {
        close(fd);
        return -r;
    }
    return fd;
}

namespace {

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

} // namespace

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

namespace {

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

} // namespace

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


} // namespace cloud_cli
