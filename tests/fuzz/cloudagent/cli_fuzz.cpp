// cloudagent-cli against any agent: the replies an agent might send, read by
// the cli's own exchanges over a socket pair (the agent's side written from the
// input, then closed), and any command line. Each exchange must end with the
// exit status the replies call for, worked out here frame by frame (a frame
// cut short, a bad magic, another type, a reply without its numbers, an error
// code, an answer, a lost link), and must have sent well-formed frames; a
// command line is taken or refused as its words say.
//
// Input: [mode][the agent's bytes], or for mode 0 [mode][words, NUL-separated].
// mode % 5: 0 the command line, 1 the greeting, 2 a request (bit 3: -v, bit 4:
// --connect, bit 5: without account), 3 a notify event, 4 the status.
#include "cloud_cli.h"
#include "cloud_client_handle.h"
#include "fuzz_pool.h"
#include "util/cloud_ipc.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace cloud_cli;

namespace {

constexpr long kTimeout = 600000;  // never reached: a request ends with the replies
constexpr int kMaxFrames = 12;     // each unanswered poll costs the cli a pause
const char kJson[] = "{\"method\":\"get\"}";

// The agent's replies as the cli's reader takes them, one after the other.
struct Replies {
    std::string bytes;
    size_t pos = 0;
    enum Kind { FRAME, CLOSED, BROKEN };
    struct Reply {
        Kind kind;
        uint16_t type;
        std::string text;  // up to its first NUL, as a C string reads
    };
    Reply next()
    {
        const size_t left = bytes.size() - pos;
        if (left < CLOUD_IPC_HEADER_SIZE) {
            pos = bytes.size();
            return {CLOSED, 0, ""};
        }
        const auto *h = reinterpret_cast<const uint8_t *>(bytes.data() + pos);
        const uint32_t len = static_cast<uint32_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
        // a header it cannot take is read, and the text after it left; a text
        // cut short is read to the end
        if ((h[0] << 8 | h[1]) != CLOUD_IPC_MAGIC || len > CLOUD_IPC_MAX_REPLY_TEXT) {
            pos += CLOUD_IPC_HEADER_SIZE;
            return {BROKEN, 0, ""};
        }
        if (left - CLOUD_IPC_HEADER_SIZE < len) {
            pos = bytes.size();
            return {BROKEN, 0, ""};
        }
        std::string text = bytes.substr(pos + CLOUD_IPC_HEADER_SIZE, len);
        pos += CLOUD_IPC_HEADER_SIZE + len;
        return {FRAME, static_cast<uint16_t>(h[2] << 8 | h[3]), text.substr(0, text.find('\0'))};
    }
    // receive: 0 with the text, or the exit status.
    int expect(uint16_t type, std::string *text)
    {
        const Reply r = next();
        if (r.kind == CLOSED)
            return EXIT_UNREACHABLE;
        if (r.kind == BROKEN || r.type != type)
            return EXIT_PROTOCOL;
        *text = r.text;
        return 0;
    }
};

const cJSON *member(const cJSON *object, const char *name)
{
    for (const cJSON *c = cJSON_IsObject(object) ? object->child : nullptr; c; c = c->next)
        if (c->string && strcasecmp(c->string, name) == 0)
            return c;
    return nullptr;
}

// A number member the cli can use: finite, within a long long.
bool number(const std::string &text, const char *name, double *out)
{
    cJSON *root = cJSON_Parse(text.c_str());
    const cJSON *m = member(root, name);
    const bool ok = cJSON_IsNumber(m) && std::isfinite(m->valuedouble) && m->valuedouble >= -0x1p63 &&
                    m->valuedouble < 0x1p63;
    if (ok)
        *out = m->valuedouble;
    cJSON_Delete(root);
    return ok;
}

bool whole_number(const std::string &text, const char *name, long long *out)
{
    double v = 0;
    if (!number(text, name, &v))
        return false;
    *out = static_cast<long long>(v);
    return true;
}

int query_status(Replies &r, uint16_t reply, long long *status)
{
    std::string text;
    int e = r.expect(reply, &text);
    if (e != 0)
        return e;
    return whole_number(text, "status", status) ? 0 : EXIT_PROTOCOL;
}

int expected_greeting(Replies &r)
{
    std::string text;
    int e = r.expect(IPC_ACCEPT_RESULT, &text);
    long long result = -1;
    if (e == 0 && (!whole_number(text, "result", &result) || result != 0))
        e = EXIT_UNREACHABLE;
    return e;
}

int expected_request(Replies &r, bool verbose)
{
    long long status = 0;
    if (verbose && query_status(r, IPC_LINK_STATUS_RESULT, &status) == 0)
        query_status(r, IPC_ACCOUNT_STATUS_RESULT, &status);
    std::string text;
    int e = r.expect(IPC_REQUEST_RESULT, &text);
    if (e != 0)
        return e;
    long long code = 0, id = 0;
    if (!whole_number(text, "errorcode", &code) || !whole_number(text, "id", &id))
        return EXIT_PROTOCOL;
    if (code != 0)
        return EXIT_REFUSED;
    for (;;) {
        e = r.expect(IPC_GET_RESPONSE_RESULT, &text);
        if (e != 0)
            return e;
        cJSON *root = cJSON_Parse(text.c_str());
        const cJSON *c = member(root, "errorcode");
        const cJSON *response = member(root, "response");
        const bool is = cJSON_IsNumber(c);
        const double v = is ? c->valuedouble : 0;
        const bool answer = is && v == 0 && cJSON_IsString(response);
        cJSON_Delete(root);
        if (answer)
            return EXIT_DONE;
        if (is && v == CLOUD_CLIENT_LINK_LOST)
            return EXIT_LINK_LOST;
        if (!is || v != CLOUD_CLIENT_NO_RESPONSE)
            return EXIT_PROTOCOL;
    }
}

int expected_notify(Replies &r)
{
    std::string text;
    int e = r.expect(IPC_NOTIFY_RESULT, &text);
    if (e != 0)
        return e;
    long long code = 0;
    if (!whole_number(text, "errorcode", &code))
        return EXIT_PROTOCOL;
    return code != 0 ? EXIT_REFUSED : EXIT_DONE;
}

int expected_status(Replies &r)
{
    long long link = 0, account = 0;
    int e = query_status(r, IPC_LINK_STATUS_RESULT, &link);
    return e != 0 ? e : query_status(r, IPC_ACCOUNT_STATUS_RESULT, &account);
}

// The agent's bytes up to kMaxFrames frames.
std::string agent_bytes(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    Replies r{bytes};
    for (int i = 0; i < kMaxFrames && r.pos < bytes.size(); ++i)
        r.next();
    return bytes.substr(0, r.pos);
}

// What the cli sent: whole frames, a request's body as it was asked, polls
// for its id.
void check_sent(int agent, uint16_t type, bool connect)
{
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = recv(agent, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    Replies sent{bytes};
    while (sent.pos < bytes.size()) {
        const Replies::Reply f = sent.next();
        if (f.kind != Replies::FRAME)
            abort();
        if (f.type != IPC_REQUEST && f.type != IPC_REQUEST_NOACCOUNT)
            continue;
        cJSON *body = cJSON_Parse(f.text.c_str());
        const cJSON *request = member(body, "request");
        double timeout = 0, flag = 0;
        if (f.type != type || !number(f.text, "timeout", &timeout) || timeout != kTimeout ||
            !number(f.text, "flag", &flag) || flag != (connect ? 1 : 0) || !cJSON_IsString(request) ||
            strcmp(request->valuestring, kJson) != 0)
            abort();
        cJSON_Delete(body);
    }
}

void check_exchange(uint8_t mode, const uint8_t *data, size_t size)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    const int cli = pair[0], agent = pair[1];
    const std::string bytes = agent_bytes(data, size);
    if (!bytes.empty() && write(agent, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    // Nothing more comes: every wait of the cli ends at once.
    shutdown(agent, SHUT_WR);
    Replies r{bytes};
    const bool verbose = mode & 8, connect = mode & 16;
    const uint16_t type = (mode & 32) ? IPC_REQUEST_NOACCOUNT : IPC_REQUEST;
    static const long events[] = {CLOUD_NOTIFY_TO_LONG, CLOUD_NOTIFY_RECONNECT, CLOUD_NOTIFY_DUMP};
    int got = 0, want = 0;
    switch (mode % 5) {
    case 1:
        got = agent_greeting(cli);
        want = expected_greeting(r);
        break;
    case 2:
        got = run_request(cli, type, kJson, kTimeout, connect, verbose);
        want = expected_request(r, verbose);
        break;
    case 3:
        got = run_notify(cli, events[(mode >> 3) % 3]);
        want = expected_notify(r);
        break;
    default:
        got = run_status(cli);
        want = expected_status(r);
        break;
    }
    if (got != want)
        abort();
    check_sent(agent, type, connect);
    close(cli);
    close(agent);
}

// The words as argv: the command's own rules, checked on what it took.
void check_command_line(const uint8_t *data, size_t size)
{
    std::vector<std::string> words;
    std::string all(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= all.size() && words.size() < 8;) {
        const size_t end = std::min(all.find('\0', start), all.size());
        words.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    Command cmd;
    const int r = parse_command(static_cast<int>(words.size()), argv.data(), 0, &cmd);
    if (r != 0 && r != EXIT_USAGE)
        abort();
    if (r != 0)
        return;
    const std::string &name = words[0];
    if (name == "request") {
        // the JSON: the one word that is no option and not an option's value
        bool json_seen = false, connect = false, noaccount = false;
        long timeout = DEFAULT_TIMEOUT_MS;  // the last one given counts
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i] == "--timeout") {
                timeout = strtol(words[++i].c_str(), nullptr, 10);
            } else if (words[i] == "--connect") {
                connect = true;
            } else if (words[i] == "--noaccount") {
                noaccount = true;
            } else {
                if (json_seen || words[i][0] == '-' || cmd.json != argv[i])
                    abort();
                json_seen = true;
            }
        }
        if (cmd.kind != Command::REQUEST || !json_seen || cmd.timeout != timeout || timeout < 1 ||
            cmd.connect != connect || cmd.requestType != (noaccount ? IPC_REQUEST_NOACCOUNT : IPC_REQUEST))
            abort();
    } else if (name == "notify") {
        static const long known[] = {10, 11, 12, 20, 1000, 2000};
        bool ok = false;
        for (long k : known)
            ok |= cmd.event == k && words.size() == 2 && strtol(words[1].c_str(), nullptr, 10) == k;
        if (cmd.kind != Command::NOTIFY || !ok)
            abort();
    } else if (!((name == "status" && cmd.kind == Command::STATUS) || (name == "dump" && cmd.kind == Command::DUMP)) ||
               words.size() != 1) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The answers the cli prints would drown the fuzzer's own output.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
        dup2(null, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_pool_setup();
    std::vector<int> before = fuzz_pool_state();
    if (data[0] % 5 == 0)
        check_command_line(data + 1, size - 1);
    else
        check_exchange(data[0], data + 1, size - 1);
    fuzz_pool_expect(before);
    return 0;
}
