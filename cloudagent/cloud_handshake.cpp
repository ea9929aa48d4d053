#include "cloud_handshake.h"

#include "cloud_cycle.h"
#include "cloud_mq.h"
#include "cloud_session.h"
#include "cloud_socket.h"
#include "util/cloud_json.h"
#include "util/cloud_log.h"
#include "util/cloud_md5.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cjson/cJSON.h>
#include <cstring>

// Takes the JSON key and the offset from one name, so the two cannot drift apart. Each member
// listed must be a char pointer, since info_text reads it as one.
#define HELLO_FIELD(name) {#name, offsetof(HelloCloudInfo, name)}
// The table drives both the building of params and the freeing of the record. Its order is the
// order of the members in the JSON text, and so it also enters the authCode digest.
const HelloCloudField HELLOCLOUD_FIELDS[12] = {
    HELLO_FIELD(deviceId),    HELLO_FIELD(cloudUserName), HELLO_FIELD(deviceName), HELLO_FIELD(alias),
    HELLO_FIELD(deviceMac),   HELLO_FIELD(hwId),          HELLO_FIELD(deviceModel), HELLO_FIELD(deviceHwVer),
    HELLO_FIELD(fwId),        HELLO_FIELD(oemId),         HELLO_FIELD(fwVer),       HELLO_FIELD(deviceType),
};
#undef HELLO_FIELD

namespace {

char *&info_text(HelloCloudInfo *info, const HelloCloudField &field)
{
    return *reinterpret_cast<char **>(reinterpret_cast<char *>(info) + field.offset);
}

void release_info(CloudCycle *cycle, HelloCloudInfo *info)
{
    // The record comes from the callback side, so it goes back through free_fn and not through
    // mmmFree. The texts are released before the record, which holds the only pointers to them.
    if (!info || !cycle->free_fn)
        return;
    for (const HelloCloudField &field : HELLOCLOUD_FIELDS)
        cycle->free_fn(info_text(info, field));
    cycle->free_fn(info);
}

// The request object with "id" added, or nothing (logged).
cJSON *request_with_id(CloudCycle *cycle)
{
    cJSON *root = cloud_handshake_generate_hellocloud_json(cycle);
    if (!root) {
        LOG_ERROR("generate helloCloud json error");
        return nullptr;
    }
    // The id is added before any authCode is computed, so the digest covers it. Zero is a valid
    // id; a negative one means that none could be had.
    int32_t id = cloud_mq_get_id(cycle->mq);
    if (id < 0 || !cJSON_AddNumberToObject(root, "id", id)) {
        LOG_ERROR("add id to helloCloud error");
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

// The compact request, with the authCode for the SEF; nothing (logged) on
// failure.
char *request_text(CloudCycle *cycle, bool with_authcode)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    cJSON *root = request_with_id(cycle);
    if (!root)
        return nullptr;
    char *text = nullptr;
    // A failed authCode step has logged its own reason and skips the printing, so text stays null.
    // The printed text is later released with mmmFree, so cJSON has to allocate from memory that
    // mmmFree can take back.
    if ((!with_authcode || cloud_handshake_hellocloud_add_authcode(root) == 0) && !(text = cJSON_PrintUnformatted(root)))
        LOG_ERROR("transform from json to string error");
    cJSON_Delete(root);
    return text;
}

// The stop-connect part shared by both answers: the cycle waits and may go
// back to the SEF.
void apply_stop(CloudCycle *cycle, int32_t stop, bool has_time, int32_t reconnect_time)
{
    // flagOfSvr changes only for the reasons that lead back to the SEF; for others the cycle keeps
    // the server kind it was using.
    cycle->reconnectNotify = 1;
    if (cloud_handshake_stop_to_sef(stop))
        cycle->flagOfSvr = SVR_SEF;
    cycle->reconnectTimeWait = cloud_handshake_stop_wait(has_time, reconnect_time);
}

void apply_illegal(CloudCycle *cycle, int32_t illegal)
{
    LOG_ERROR("illegalType:%d", illegal);
    cycle->illegalDeviceNotify = 1;
    // Changes the recorded state only. The socket itself is closed by the callers: the svr parser
    // does it directly, the SEF path in cloud_handshake_sef.
    cloud_cycle_mark_state(cycle, STATUS_DISCONNECTED);
}

int read_error_code(const cJSON *root, int32_t *error_code)
{
    // Separates an answer without a usable error_code, which gives -1 here, from one that reports
    // an error, which the callers judge by the value.
    if (!cloud_json_int(root, "error_code", error_code)) {
        LOG_ERROR("parse errorcode error");
        return -1;
    }
    return 0;
}

// Runs one helloCloud exchange on the connected socket: the answer (pool) or
// nothing.
char *exchange(CloudCycle *cycle, const char *request, const char *peer)
{
    // Takes the next message on the socket as the answer and does not compare ids, so nothing else
    // may be sent or received on it meanwhile. The caller frees the answer.
    LOG_DEBUG("send to %s: %s", peer, request);
    if (cloud_socket_send(cycle->cloudSocket, request) != 0) {
        LOG_ERROR("socket send error");
        return nullptr;
    }
    char *answer = nullptr;
    if (cloud_socket_recv(cycle->cloudSocket, &answer, CLOUD_HELLO_RECV_TIMEOUT_MS) != 0) {
        LOG_ERROR("socket recv error");
        return nullptr;
    }
    LOG_DEBUG("recv from %s: %s", peer, answer);
    return answer;
}

} // namespace

bool cloud_handshake_stop_to_sef(int32_t reason)
{
    // For example 4, 1400 and 1499 go back to the SEF, while 5 and 1500 do not.
    return reason == 4 || (reason >= 1400 && reason <= 1499);
}

int64_t cloud_handshake_stop_wait(bool has_time, int32_t reconnect_time_s)
{
    if (!has_time || reconnect_time_s <= 0)
        return cloud_session_random_wait(cloud_session_constants().randomTimeMax);
    int64_t wait = static_cast<int64_t>(reconnect_time_s) * 1000;
    if (wait > CLOUD_STOP_WAIT_MAX_MS) {
        LOG_WARN("reconnectTime %d s is above the cap, will wait %lld s", reconnect_time_s,
                 static_cast<long long>(CLOUD_STOP_WAIT_MAX_MS / 1000));
        wait = CLOUD_STOP_WAIT_MAX_MS;
    }
    return wait;
}

cJSON *cloud_handshake_generate_hellocloud_json(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    HelloCloudInfo *info = cycle->build_hellocloud ? cycle->build_hellocloud() : nullptr;
    if (!info) {
        LOG_ERROR("fail to get the request string of hellocloud");
        return nullptr;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON *params = cJSON_CreateObject();
    // ok is carried through every step, and its short circuit stops further additions after the
    // first failure, so a null root or params is never written to.
    bool ok = root && params && cJSON_AddStringToObject(params, "rvcpVer", "1.2");
    for (const HelloCloudField &field : HELLOCLOUD_FIELDS) {
        const char *text = info_text(info, field);
        // An unset text is sent as an empty string, so all twelve keys are present in each
        // request.
        ok = ok && cJSON_AddStringToObject(params, field.name, text ? text : "");
    }
    // cJSON has copied the texts by now, so the record can go before the outcome is checked, and
    // both paths release it exactly once.
    release_info(cycle, info);
    // params is attached last. Until that succeeds root does not own it, which is why the failure
    // branch deletes the two separately.
    if (!ok || !cJSON_AddStringToObject(root, "method", "helloCloud") ||
        !cJSON_AddItemToObject(root, "params", params)) {
        LOG_ERROR("fail to create json object");
        cJSON_Delete(params);
        cJSON_Delete(root);
        return nullptr;
    }
    return root;
}

// Signs the request in place. The MD5 input is the compact request text with an empty authCode,
// wrapped between the two parts of hwId; the hex digest then replaces the empty value. Any change
// to member order or formatting after this point would no longer match the digest.
int cloud_handshake_hellocloud_add_authcode(cJSON *request)
{
    cJSON *params = cloud_json_object(request, "params");
    if (!params) {
        LOG_ERROR("fail to get params from hellocloud request");
        return -1;
    }
    const char *hw = cloud_json_text(params, "hwId");
    if (!hw) {
        LOG_ERROR("fail to get hwId from hellocloud request");
        return -1;
    }
    // A private copy, so the later steps do not depend on a pointer into the tree that is being
    // edited.
    char *hwId = cloud_strdup(hw);
    if (!hwId) {
        LOG_ERROR("fail to dup hwId from hellocloud request");
        return -1;
    }
    int result = -1;
    char *text = nullptr;
    char *input = nullptr;
    do {
        size_t hw_len = strlen(hwId);
        // The exact length is what makes the fixed split below valid: the tail length is a
        // subtraction that would wrap around for a shorter hwId.
        if (hw_len != CLOUD_AUTHCODE_HWID_LEN) {
            LOG_ERROR("hwId length error");
            break;
        }
        // Drops an authCode left from an earlier call, so that the key appears once and as the
        // last member of params.
        cJSON_DeleteItemFromObject(params, "authCode");
        if (!cJSON_AddStringToObject(params, "authCode", "") || !(text = cJSON_PrintUnformatted(request))) {
            LOG_ERROR("transform from json to string error");
            break;
        }
        size_t text_len = strlen(text);
        // No room for a terminator: the input goes to cloud_md5 with its length and is never used
        // as a C string.
        input = static_cast<char *>(mmmAlloc(text_len + hw_len));
        if (!input) {
            LOG_ERROR("malloc request with md5 error");
            break;
        }
        // Head of hwId, then the text, then the rest of hwId. In miniature, an hwId of ABCD split
        // after 2 around the text T would give ABTCD. The three pieces add up to exactly text_len
        // + hw_len bytes.
        memcpy(input, hwId, CLOUD_AUTHCODE_HWID_SPLIT);
        memcpy(input + CLOUD_AUTHCODE_HWID_SPLIT, text, text_len);
        memcpy(input + CLOUD_AUTHCODE_HWID_SPLIT + text_len, hwId + CLOUD_AUTHCODE_HWID_SPLIT,
               hw_len - CLOUD_AUTHCODE_HWID_SPLIT);
        uint8_t digest[CLOUD_MD5_SIZE];
        char hex[CLOUD_MD5_HEX_SIZE];
        if (cloud_md5(input, text_len + hw_len, digest) != 0) {
            LOG_ERROR("md5 digest error");
            break;
        }
        cloud_md5_hex(digest, hex);
        // Removed and appended again, so that it stays the last member.
        cJSON_DeleteItemFromObject(params, "authCode");
        if (!cJSON_AddStringToObject(params, "authCode", hex)) {
            LOG_ERROR("transform from json to string error");
            break;
        }
        result = 0;
    } while (false);
    // Reached by success and failure alike; buffers that were never allocated are still null.
    mmmFree(input);
    mmmFree(text);
    mmmFree(hwId);
    return result;
}

char *cloud_handshake_generate_hellocloud_sef(CloudCycle *cycle)
{
    return request_text(cycle, true);
}

char *cloud_handshake_generate_hellocloud_svr(CloudCycle *cycle)
{
    return request_text(cycle, false);
}

// Returns 0 when a server was stored, -1 for a malformed answer, -2 for a reported error, -3 for a
// server name without a dot, -5001 for an illegal device and -5002 for a stop order. The cached
// server is replaced only on 0.
int cloud_handshake_parse_sef_response(CloudCycle *cycle, const char *text)
{
    if (!cycle || !text) {
        LOG_ERROR("parameter error");
        return -1;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        LOG_ERROR("parse response error");
        return -1;
    }
    int result = -1;
    int32_t error_code = 0;
    const cJSON *res = nullptr;
    int32_t illegal = 0;
    int32_t stop = 0;
    int32_t reconnect_time = 0;
    do {
        if (read_error_code(root, &error_code) != 0)
            break;
        if (error_code != 0) {
            LOG_ERROR("error code of response : %d", error_code);
            result = -2;
            break;
        }
        if (!(res = cloud_json_object(root, "result"))) {
            LOG_ERROR("parse result error");
            break;
        }
        // The presence of illegalType decides how the result is read. Without it the answer must
        // be a stop order; with it, zero means that the server fields follow and any other value
        // refuses the device.
        if (!cloud_json_int(res, "illegalType", &illegal)) {
            LOG_DEBUG("has no \"illegalType\" item");
            if (!cloud_json_int(res, "stopConnect", &stop)) {
                LOG_ERROR("has no \"stopConnect\" item, too!");
                break;
            }
            bool has_time = cloud_json_int(res, "reconnectTime", &reconnect_time);
            // Every stopConnect value counts as a stop here, zero included, unlike in the svr
            // answer, where zero means carry on.
            apply_stop(cycle, stop, has_time, reconnect_time);
            result = -5002;
            break;
        }
        if (illegal != 0) {
            apply_illegal(cycle, illegal);
            result = -5001;
            break;
        }
        const char *svr = cloud_json_text(res, "cachedSvr");
        if (!svr) {
            LOG_ERROR("parse cachedSvr error");
            break;
        }
        if (!strchr(svr, '.')) {
            LOG_ERROR("invalid cachedSvr url");
            result = -3;
            break;
        }
        int32_t valid = 0;
        if (!cloud_json_int(res, "validTimeOnDevice", &valid)) {
            LOG_ERROR("parse validTimeOnDevice error");
            break;
        }
        // host[:port]; a port part that is not a whole number in 1..65535
        // cannot be connected to and rejects the answer.
        const char *colon = strchr(svr, ':');
        // For "a.b:8443" host_len is 3 and the port 8443; plain "a.b" keeps all three characters
        // and takes cachedDefPort.
        size_t host_len = colon ? static_cast<size_t>(colon - svr) : strlen(svr);
        int32_t port = cycle->cachedDefPort;
        if (colon) {
            char *end = nullptr;
            long p = strtol(colon + 1, &end, 10);
            // Refuses a port without digits ("a.b:"), with trailing characters ("80x") or out of
            // range. A number too large for long comes back from strtol as LONG_MAX and fails the
            // range test too.
            if (end == colon + 1 || *end != '\0' || p < 1 || p > 65535) {
                LOG_ERROR("invalid cachedSvr port:%s", colon + 1);
                break;
            }
            port = static_cast<int32_t>(p);
        }
        auto *host = static_cast<char *>(mmmAlloc(host_len + 1));
        if (!host || host_len == 0) {
            LOG_ERROR("dup cachedSvr:cachedPort error");
            mmmFree(host);
            break;
        }
        memcpy(host, svr, host_len);
        host[host_len] = '\0';
        // The cycle is first touched here, after all the checks, so a rejected answer leaves the
        // earlier cached server in place. The cycle now owns host.
        cloud_cycle_set_cached_svr(cycle, host);
        cycle->cachedPort = port;
        cycle->validTimeOnDevice = valid;
        cycle->svrConnectedTime = cloud_now_ms();
        result = 0;
    } while (false);
    // svr and colon point into this tree, so it must outlive their last use above.
    cJSON_Delete(root);
    return result;
}

// Returns 0 to go on, -5001 for an illegal device, -5002 for a stop order and -1 for the rest.
// Once the record exists the callback hears of the outcome whatever it is; an unparsable answer or
// one without error_code ends before that.
int cloud_handshake_parse_svr_response(CloudCycle *cycle, const char *text)
{
    if (!cycle || !text) {
        LOG_ERROR("parameter error");
        return -1;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        LOG_ERROR("parse response error");
        LOG_ERROR("svr response parse error");
        return -1;
    }
    int32_t error_code = 0;
    const cJSON *res = nullptr;
    if (read_error_code(root, &error_code) != 0) {
        LOG_ERROR("svr response parse error");
        cJSON_Delete(root);
        return -1;
    }
    auto *record = static_cast<HelloCloudResult *>(mmmAlloc(sizeof(HelloCloudResult)));
    if (!record) {
        LOG_ERROR("resStruct malloc error");
        LOG_ERROR("svr response parse error");
        cJSON_Delete(root);
        return -1;
    }
    // Zeroed so that fields the answer lacks read as 0 or null, both for the callback and for the
    // frees at the end.
    memset(record, 0, sizeof(*record));
    record->error_code = error_code;
    int result = -1;
    do {
        if (error_code != 0) {
            LOG_ERROR("error code of response : %d", error_code);
            break;
        }
        if (!(res = cloud_json_object(root, "result"))) {
            LOG_ERROR("parse result error");
            break;
        }
        int32_t illegal = 0;
        if (!cloud_json_int(res, "illegalType", &illegal)) {
            LOG_DEBUG("has no \"illegalType\" item");
            // Read straight into the record before stopConnect is judged, so the callback sees the
            // time even if stopConnect is missing.
            bool has_time = cloud_json_int(res, "reconnectTime", &record->reconnectTime);
            if (!cloud_json_int(res, "stopConnect", &record->stopConnect)) {
                LOG_ERROR("has no \"stopConnect\" item, too!");
                break;
            }
            // Zero is a normal acceptance. It leaves at once, so the status and the two texts stay
            // empty in the record.
            if (record->stopConnect == 0) {
                LOG_DEBUG("stopConnect value = 0");
                result = 0;
                break;
            }
            apply_stop(cycle, record->stopConnect, has_time, record->reconnectTime);
            cloud_socket_disconnect(cycle->cloudSocket);
            result = -5002;
            break;
        }
        record->illegalType = illegal;
        if (illegal != 0) {
            apply_illegal(cycle, illegal);
            cloud_socket_disconnect(cycle->cloudSocket);
            result = -5001;
            break;
        }
        // Optional: when absent, rvcpStatus keeps its zero and the handshake still succeeds.
        cloud_json_int(res, "rvcpStatus", &record->rvcpStatus);
        const char *page = cloud_json_text(res, "fwDlPage");
        // A missing text is fine, but one that is present and cannot be copied makes the handshake
        // fail with -1.
        if (page && !(record->fwDlPage = cloud_strdup(page))) {
            LOG_ERROR("dup fwDlPage error");
            break;
        }
        const char *info = cloud_json_text(res, "rvcpInfo");
        if (info && !(record->rvcpInfo = cloud_strdup(info))) {
            LOG_ERROR("dup rvcpInfo error");
            break;
        }
        result = 0;
    } while (false);
    cJSON_Delete(root);
    // The record is only lent: it and its texts are freed right after the call, so the callback
    // must copy what it keeps and free nothing. The JSON tree may already be gone because the
    // record holds its own copies.
    if (cycle->response_hellocloud)
        cycle->response_hellocloud(record);
    mmmFree(record->fwDlPage);
    mmmFree(record->rvcpInfo);
    mmmFree(record);
    return result;
}

// One complete visit to the SEF: build, exchange, parse, hang up. The result is the parser's code,
// or -1 when no request or answer was obtained.
int cloud_handshake_sef(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return -1;
    }
    int result = -1;
    char *request = cloud_handshake_generate_hellocloud_sef(cycle);
    char *answer = nullptr;
    if (!request) {
        LOG_ERROR("generate hellocloud with authCode error");
    } else if ((answer = exchange(cycle, request, "SEF"))) {
        result = cloud_handshake_parse_sef_response(cycle, answer);
        if (result != 0)
            LOG_ERROR("sef response parse error");
    }
    mmmFree(request);
    mmmFree(answer);
    // Closed on success as well, because the SEF only names the server and the next handshake
    // needs a connection of its own.
    cloud_socket_disconnect(cycle->cloudSocket);
    return result;
}

int cloud_handshake_svr(CloudCycle *cycle)
{
    if (!cycle) {
        LOG_ERROR("parameter error");
        return -1;
    }
    char *request = cloud_handshake_generate_hellocloud_svr(cycle);
    if (!request) {
        LOG_ERROR("generate hellocloud with authCode error");
        return -1;
    }
    int result = -1;
    char *answer = exchange(cycle, request, "svr");
    // After 0 the socket stays connected and becomes the working link. The parser has already
    // closed it for -5001 and -5002; after -1 this function leaves it as it is, so closing it
    // falls to the caller.
    if (answer)
        result = cloud_handshake_parse_svr_response(cycle, answer);
    mmmFree(request);
    mmmFree(answer);
    return result;
}
