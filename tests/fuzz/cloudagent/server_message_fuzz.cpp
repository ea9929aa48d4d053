// Everything the cloud may send on a working connection, through the
// incoming-message dispatcher, with the script's answer from the input too:
// answers are filed in the queue under their id; a request is answered with
// one frame holding the script's object with the request's id as its only
// "id" (whatever letter case the script used), or with nothing when the
// script gave no object; notify events set the intervals they name, the
// heartbeat only on a long connection. The frames are taken where the
// socket hands them to TLS (SSL_write is this file's).
//
// Input: [flags][message][NUL][script answer]. flags % 3 picks the connection
// type; without the NUL the script answers nothing.
#include "cloud_config.h"
#include "cloud_cycle.h"
#include "cloud_mq.h"
#include "cloud_server_handle.h"
#include "cloud_socket.h"
#include "fuzz_pool.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string written;  // what the socket wrote, frame headers included
bool answered;
const char *answer;  // the script's, or nothing

char *script_answer(const char *)
{
    answered = true;
    return answer ? strdup(answer) : nullptr;
}

SSL_CTX *tls_context()
{
    static SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        abort();
    return ctx;
}

// A member by name, without regard to letter case, first match.
const cJSON *member(const cJSON *object, const char *name)
{
    for (const cJSON *c = object ? object->child : nullptr; c; c = c->next)
        if (c->string && strcasecmp(c->string, name) == 0)
            return c;
    return nullptr;
}

bool number(const cJSON *object, const char *name, double *out)
{
    const cJSON *m = member(object, name);
    if (!cJSON_IsNumber(m) || std::isnan(m->valuedouble))
        return false;
    *out = m->valuedouble;
    return true;
}

int32_t int_of(double v)
{
    return v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
}

// The frames written: each a header and exactly the text it announces.
std::vector<std::string> frames()
{
    std::vector<std::string> out;
    size_t off = 0;
    while (off < written.size()) {
        if (written.size() - off < 4 || static_cast<uint8_t>(written[off]) != 0xA1 ||
            static_cast<uint8_t>(written[off + 1]) != 0xB2)
            abort();
        const size_t len = static_cast<uint8_t>(written[off + 2]) << 8 | static_cast<uint8_t>(written[off + 3]);
        if (len == 0 || written.size() - off - 4 < len)
            abort();
        out.push_back(written.substr(off + 4, len));
        off += 4 + len;
    }
    return out;
}

std::string printed(const cJSON *item)
{
    char *text = cJSON_PrintUnformatted(item);
    if (!text)
        abort();
    std::string out = text;
    cJSON_free(text);
    return out;
}

// The reply to a request: the script's object with every "id" replaced by the
// request's, last.
void check_reply(const cJSON *script, int32_t id)
{
    const auto f = frames();
    if (!cJSON_IsObject(script)) {
        if (!f.empty())
            abort();
        return;
    }
    if (f.size() != 1)
        abort();
    cJSON *sent = cJSON_Parse(f[0].c_str());
    if (!cJSON_IsObject(sent))
        abort();
    const cJSON *s = sent->child;
    for (const cJSON *a = script->child; a; a = a->next) {
        if (a->string && strcasecmp(a->string, "id") == 0)
            continue;
        // compared as printed: cJSON_Compare finds members by name, and an
        // object with a name twice is not equal to itself
        if (!s || strcmp(s->string, a->string) != 0 || printed(s) != printed(a))
            abort();
        s = s->next;
    }
    if (!s || s->next || strcmp(s->string, "id") != 0 || !cJSON_IsNumber(s) || s->valuedouble != id)
        abort();
    cJSON_Delete(sent);
}

} // namespace

// The socket's TLS write: the bytes are kept instead of encrypted.
extern "C" int SSL_write(SSL *, const void *data, int n)
{
    written.append(static_cast<const char *>(data), static_cast<size_t>(n));
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz_pool_setup();
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t nul = input.find('\0');
    const std::string text = input.substr(0, nul);
    const std::string script = nul == std::string::npos ? "" : input.substr(nul + 1);
    answer = nul == std::string::npos ? nullptr : script.c_str();
    static const int32_t types[] = {CONN_ON_DEMAND, CONN_SHORT, CONN_LONG};
    const int32_t type = types[data[0] % 3];

    std::vector<int> before = fuzz_pool_state();
    CloudConfig config{};
    config.cer_file = const_cast<char *>("");
    auto *cycle = cloud_pool_new<CloudCycle>();
    cycle->cloudSocket = cloud_socket_init(&config);
    // A connected socket: its TLS objects are real, its writes this file's.
    SSL_CTX_up_ref(tls_context());
    cycle->cloudSocket->ctx = tls_context();
    cycle->cloudSocket->ssl = SSL_new(tls_context());
    cycle->cloudSocket->status = 1;
    cycle->mq = cloud_mq_init(CLOUD_MQ_SLOTS);
    cycle->respond_cloud = script_answer;
    cycle->free_fn = free;
    cycle->connType = type;
    cycle->heartbeatInterval = 30000;
    cycle->shortConnInterval = 86400000;
    cycle->status = STATUS_RUNNING | STATUS_CONNECTED;
    // A few queued requests for answers to land in.
    std::vector<int32_t> queued;
    for (int i = 0; i < 3; ++i) {
        int32_t id = cloud_mq_get_id(cycle->mq);
        cloud_mq_insert_request(cycle->mq, cloud_strdup("{\"method\":\"x\"}"), id, 3, 60000);
        queued.push_back(id);
    }
    written.clear();
    answered = false;

    cloud_server_handle_dispatch(cycle, text.c_str());

    cJSON *message = cJSON_Parse(text.c_str());
    double id = 0;
    const bool has_id = number(message, "id", &id);
    const bool request = has_id && member(message, "method");
    if (answered != request)
        abort();
    if (request) {
        cJSON *parsed = answer ? cJSON_Parse(answer) : nullptr;
        check_reply(parsed, int_of(id));
        cJSON_Delete(parsed);
    } else if (!written.empty()) {
        abort();
    }
    // An answer to a queued request is filed under its id, as it came.
    for (int32_t q : queued) {
        char *got = nullptr;
        const bool filed = cloud_mq_get_response(cycle->mq, q, &got) == 0;
        if (filed != (has_id && !request && int_of(id) == q) || (filed && text != got))
            abort();
        mmmFree(got);
    }
    // Intervals the cloud sets are whole positive seconds; the heartbeat's
    // only on a long connection.
    const char *method = cJSON_GetStringValue(member(message, "method"));
    const cJSON *params = member(message, "params");
    const char *event = cJSON_GetStringValue(member(params, "event"));
    double interval = 0;
    const bool usable = method && strcmp(method, "notifyEvent") == 0 && event && cJSON_IsObject(params) &&
                        cJSON_IsObject(member(params, "attribute")) &&
                        number(member(params, "attribute"), "interval", &interval) && int_of(interval) > 0;
    const int64_t ms = static_cast<int64_t>(int_of(interval)) * 1000;
    const bool heartbeat = request && usable && strcmp(event, "heartBeatInterval") == 0 && type == CONN_LONG;
    const bool connect = request && usable && strcmp(event, "connectInterval") == 0;
    if (cycle->heartbeatInterval != (heartbeat ? ms : 30000) || cycle->shortConnInterval != (connect ? ms : 86400000) ||
        cycle->reconnectTimeWait < 0)
        abort();
    cJSON_Delete(message);

    cloud_mq_destroy(cycle->mq);
    cloud_socket_destroy(cycle->cloudSocket);
    cloud_pool_delete(cycle);
    fuzz_pool_expect(before);
    return 0;
}
