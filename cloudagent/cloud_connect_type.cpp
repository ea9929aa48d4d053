#include "cloud_connect_type.h"

#include "cloud_cycle.h"
#include "cloud_handshake.h"
#include "util/cloud_child.h"
#include "util/cloud_json.h"
#include "util/cloud_log.h"
#include "util/cloud_md5.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Read at start-up by the main thread and on request by the worker thread.
ConnectTypeState ct = {nullptr, {0}, 0, 1, 0};
// Not recursive: code that holds it may call the _locked helpers, but calling ct_state or
// ct_compute_conntype would block the thread on itself.
pthread_mutex_t ct_lock = PTHREAD_MUTEX_INITIALIZER;

// Unlocks on scope exit, which the early returns and breaks below rely on. Copying is disabled
// because a copy would unlock a second time.
class CtLock {
public:
    CtLock() { pthread_mutex_lock(&ct_lock); }
    ~CtLock() { pthread_mutex_unlock(&ct_lock); }
    CtLock(const CtLock &) = delete;
    CtLock &operator=(const CtLock &) = delete;
};

constexpr size_t kStackBuffer = 1024;

struct ServiceKey {
    const char *name;
    uint32_t bit;
};
constexpr ServiceKey kServices[] = {
    {"account_manage", CT_ACCOUNT_MANAGE}, {"qz_ddns", CT_QZ_DDNS}, {"remote_manage", CT_REMOTE_MANAGE},
    {"private_cloud", CT_PRIVATE_CLOUD},   {"ifttt", CT_IFTTT},     {"alexa", CT_ALEXA},
};

// Gives the 1-based position in the list, so "ROUTER" is 1 and "RE" is 2; unknown text, including
// other letter case, is 0. The order has to agree with the CT_SYSMODE constants used in
// compute_locked.
int32_t sysmode_code(const char *text)
{
    static const char *const names[] = {"ROUTER", "RE", "VDSL", "MIFI", "LTE_GATEWAY"};
    for (int i = 0; i < 5; ++i)
        if (strcmp(text, names[i]) == 0)
            return i + 1;
    return 0;
}

// The caller holds ct_lock. Without a bound account the services are ignored; with one, the system
// mode is. A bound account with ifttt on gives CONN_LONG, while one with just qz_ddns on gives
// CONN_SHORT.
int32_t compute_locked()
{
    if (ct.account_bind == 0)
        return ct.sysmode == CT_SYSMODE_RE ? CONN_ON_DEMAND : CONN_SHORT;
    if (ct.services & (CT_REMOTE_MANAGE | CT_PRIVATE_CLOUD | CT_IFTTT | CT_ALEXA))
        return CONN_LONG;
    return CONN_SHORT;
}

// The caller holds ct_lock. Values are merged into the state, so a missing section keeps its
// earlier values and still counts as success. Text that does not parse returns -1 before anything
// is changed.
int parse_locked(const char *text)
{
    if (!text) {
        LOG_ERROR("input content null");
        return -1;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        LOG_ERROR("json parse content error");
        return -1;
    }
    const cJSON *global = cloud_json_object(root, "global");
    if (!global) {
        LOG_WARN("json item no global section");
    } else {
        const cJSON *sysmode = cJSON_GetObjectItem(global, "sysmode");
        // A sysmode of the wrong type resets the mode to 0, whereas an absent one keeps the old
        // mode.
        if (sysmode)
            ct.sysmode = cJSON_IsString(sysmode) ? sysmode_code(sysmode->valuestring) : 0;
        cloud_json_int(global, "account_bind", &ct.account_bind);
    }
    const cJSON *service = cloud_json_object(root, "service");
    if (!service) {
        LOG_WARN("json parse service section error");
    } else {
        for (const ServiceKey &key : kServices) {
            int32_t value = 0;
            if (!cloud_json_int(service, key.name, &value))
                continue;
            // Any non-zero number switches the service on, so 2 works like 1.
            if (value != 0)
                ct.services |= key.bit;
            else
                ct.services &= ~key.bit;
        }
    }
    cJSON_Delete(root);
    return 0;
}

// What the child is given: everything prepared before the fork.
struct ScriptCall {
    const char *script;
    int32_t kind;
    const char *argument;
};

// In the child: a fresh Lua state runs the script and its "dispatcher"; the
// result's string form (or the error text) goes to fd.
void run_script(void *arg, int fd)
{
    const auto *call = static_cast<const ScriptCall *>(arg);
    lua_State *L = luaL_newstate();
    if (!L)
        return;
    luaL_openlibs(L);
    // If loading or running the file fails, Lua leaves the error message on top of the stack,
    // where the code below picks it up.
    if (luaL_loadfile(L, call->script) == 0 && lua_pcall(L, 0, 0, 0) == 0) {
        lua_getglobal(L, "dispatcher");
        lua_pushinteger(L, call->kind);
        lua_pushstring(L, call->argument);
        // The status can be ignored: success leaves one result on top and failure leaves one error
        // value in the same place.
        lua_pcall(L, 2, 1, 0);
    }
    size_t len = 0;
    // lua_isstring accepts numbers too, so a result of 7 is sent as "7"; nil or a table sends
    // nothing.
    const char *text = lua_isstring(L, -1) ? lua_tolstring(L, -1, &len) : nullptr;
    // The text belongs to the Lua state, so it has to be written before lua_close.
    if (text && len > 0)
        cloud_write_fully(fd, text, len);
    lua_close(L);
}

// Uses malloc rather than the pool, matching the calloc of the struct that receives the copies.
char *heap_copy(const char *text)
{
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

} // namespace

int ct_init(const char *path)
{
    {
        // The block ends before ct_load_conntype is called, because that function takes the same
        // lock.
        CtLock guard;
        mmmFree(ct.path);
        // Clears the freed path in case the copy below fails, and drops the old digest so that the
        // next load does not skip the file as unchanged.
        ct = ConnectTypeState{nullptr, {0}, 0, 1, 0};
        ct.path = cloud_strdup(path ? path : CT_DEFAULT_SERVICE_FILE);
        if (!ct.path) {
            LOG_ERROR("connect type path malloc error");
            return -1;
        }
    }
    int32_t type = 0;
    return ct_load_conntype(&type);
}

// Returns 0 even when the file could not be read, with the type computed from the state already
// held; -1 means just a null out pointer.
int ct_load_conntype(int32_t *out)
{
    if (!out) {
        LOG_ERROR("connect type pointer is null");
        return -1;
    }
    char *path = nullptr;
    {
        CtLock guard;
        // Works on a copy because the file is read without the lock, and ct_init or ct_free could
        // release ct.path meanwhile.
        path = cloud_strdup(ct.path);
    }
    // A missing or bad file keeps the state of the last good one.
    ct_get_config_from_file(path);
    mmmFree(path);
    *out = ct_compute_conntype();
    return 0;
}

// Returns 0 when the file was parsed or is unchanged, and -1 otherwise.
int ct_get_config_from_file(const char *path)
{
    if (!path) {
        LOG_ERROR("config path is null");
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        LOG_ERROR("Can not get %s's stat", path);
        return -1;
    }
    // The upper limit keeps size + 1, the buffer length with its terminator, within int32_t.
    if (st.st_size < 1 || st.st_size > INT32_MAX - 1) {
        LOG_ERROR("file %s size %d invalid", path, static_cast<int>(st.st_size < 1 ? st.st_size : -1));
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR("Open %s fail error %s.", path, strerror(errno));
        return -1;
    }
    // The writer holds an exclusive lock while it rewrites the file.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno != EOPNOTSUPP && errno != ENOLCK) {
        // LOCK_NB turns a busy writer into a failure instead of a wait, and the state stays as it
        // was until another load.
        LOG_ERROR("flock file %s fail error %s.", path, strerror(errno));
        close(fd);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    char stack_buffer[kStackBuffer];
    // With the terminator, a file of 1023 bytes still fits the stack buffer; one of 1024 goes to
    // the pool.
    char *buffer = size + 1 <= kStackBuffer ? stack_buffer : static_cast<char *>(mmmAlloc(size + 1));
    int result = -1;
    do {
        if (!buffer) {
            LOG_ERROR("Malloc size %d fail error %s.", static_cast<int>(size + 1), strerror(errno));
            break;
        }
        size_t got = 0;
        bool failed = false;
        // read may deliver less than asked, so it is repeated until size bytes are in. An early
        // end of file leaves got short and is rejected below.
        while (got < size) {
            ssize_t n = read(fd, buffer + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                LOG_ERROR("Read %s fail error %s.", path, strerror(errno));
                failed = true;
                // This break leaves just the inner loop, so the flag carries the failure outward.
                break;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (failed)
            break;
        if (got != size) {
            LOG_ERROR("Read %s fail size %d need %d.", path, static_cast<int>(got), static_cast<int>(size));
            break;
        }
        buffer[size] = '\0';
        uint8_t digest[CLOUD_MD5_SIZE];
        if (cloud_md5(buffer, size, digest) != 0) {
            LOG_ERROR("md5 digest error");
            break;
        }
        // Taken after reading and hashing, so other threads do not wait on file access. Leaving
        // the do body releases it.
        CtLock guard;
        if (memcmp(digest, ct.md5, sizeof(digest)) == 0) {
            result = 0;
            break;
        }
        result = parse_locked(buffer);
        // Stored after a successful parse, so a file that failed is parsed again next time instead
        // of passing as unchanged.
        if (result == 0)
            memcpy(ct.md5, digest, sizeof(digest));
    } while (false);
    if (buffer != stack_buffer)
        mmmFree(buffer);
    flock(fd, LOCK_UN);
    close(fd);
    return result;
}

// Leaves the stored digest alone, so loading a file that still matches it will not replace the
// values set here.
int ct_parse_config(const char *text)
{
    CtLock guard;
    return parse_locked(text);
}

int32_t ct_compute_conntype()
{
    CtLock guard;
    return compute_locked();
}

ConnectTypeState ct_state()
{
    CtLock guard;
    ConnectTypeState copy = ct;
    // The string stays owned by ct and may be freed once the lock is released, so the copy must
    // not carry the pointer.
    copy.path = nullptr;
    return copy;
}

void ct_dump()
{
    // Printing from a snapshot keeps the mutex free during the output.
    ConnectTypeState s = ct_state();
    char hex[CLOUD_MD5_HEX_SIZE];
    cloud_md5_hex(s.md5, hex);
    auto bit = [&](uint32_t b) { return (s.services & b) ? 1u : 0u; };
    flockfile(stdout);
    printf("*************connect state config dump************\n");
    printf("md5             : %s\n", hex);
    printf("sysmode         : %d\n", s.sysmode);
    printf("account bind    : %u\n", static_cast<unsigned>(s.account_bind));
    printf("acount manage   : %u\n", bit(CT_ACCOUNT_MANAGE));
    printf("qz ddns         : %u\n", bit(CT_QZ_DDNS));
    printf("remote manage   : %u\n", bit(CT_REMOTE_MANAGE));
    printf("private cloud   : %u\n", bit(CT_PRIVATE_CLOUD));
    printf("ifttt           : %u\n", bit(CT_IFTTT));
    printf("alexa           : %u\n", bit(CT_ALEXA));
    printf("**************************************************\n");
    fflush(stdout);
    funlockfile(stdout);
}

// Releases the path alone; the parsed values stay, so ct_compute_conntype still answers from them.
void ct_free()
{
    CtLock guard;
    mmmFree(ct.path);
    ct.path = nullptr;
}

char *cloud_dispatch_script_at(const char *script, int32_t kind, const char *argument, int timeout_ms)
{
    ScriptCall call = {script, kind, argument ? argument : "{}"};
    CloudChildResult r = cloud_child_run(run_script, &call, timeout_ms, CLOUD_DISPATCH_OUTPUT_MAX);
    if (r.timedOut)
        LOG_ERROR("dispatcher kind %d did not end within %d ms, killed", kind, timeout_ms);
    if (r.cut)
        LOG_ERROR("dispatcher kind %d answer longer than %zu bytes, cut there", kind, CLOUD_DISPATCH_OUTPUT_MAX);
    if (r.errors[0]) {
        // One line in the log, whatever the script wrote.
        for (char *p = r.errors; *p; ++p)
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
                *p = '^';
        LOG_WARN("dispatcher kind %d stderr%s: %s", kind, r.errorsCut ? " (cut)" : "", r.errors);
    }
    return r.text;
}

char *cloud_dispatch_script(int32_t kind, const char *argument)
{
    return cloud_dispatch_script_at(CLOUD_DISPATCHER_SCRIPT, kind, argument, CLOUD_DISPATCH_TIMEOUT_MS);
}

HelloCloudInfo *cloud_ct_build_hellocloud()
{
    return cloud_ct_build_hellocloud_at(CLOUD_DISPATCHER_SCRIPT, CLOUD_DISPATCH_TIMEOUT_MS);
}

HelloCloudInfo *cloud_ct_build_hellocloud_at(const char *script, int timeout_ms)
{
    char *text = cloud_dispatch_script_at(script, DISPATCH_BUILD_HELLO, "{}", timeout_ms);
    HelloCloudInfo *info = cloud_ct_hello_from_answer(text);
    free(text);
    return info;
}

HelloCloudInfo *cloud_ct_hello_from_answer(const char *text)
{
    auto *info = static_cast<HelloCloudInfo *>(calloc(1, sizeof(HelloCloudInfo)));
    if (!info)
        return nullptr;
    cJSON *root = text && *text ? cJSON_Parse(text) : nullptr;
    const cJSON *params = cloud_json_object(root, "params");
    for (const HelloCloudField &field : HELLOCLOUD_FIELDS) {
        const char *value = cloud_json_text(params, field.name);
        if (value)
            *reinterpret_cast<char **>(reinterpret_cast<char *>(info) + field.offset) = heap_copy(value);
    }
    cJSON_Delete(root);
    return info;
}

void cloud_ct_response_hellocloud(HelloCloudResult *result)
{
    if (!result)
        return;
    cJSON *root = cJSON_CreateObject();
    cJSON *res = cJSON_CreateObject();
    // The chain stops at the first failed allocation; a null fwDlPage or rvcpInfo is left out of
    // the JSON and is no error.
    bool ok = root && res && cJSON_AddNumberToObject(root, "error_code", result->error_code) &&
              cJSON_AddNumberToObject(res, "rvcpStatus", result->rvcpStatus) &&
              cJSON_AddNumberToObject(res, "illegalType", result->illegalType) &&
              cJSON_AddNumberToObject(res, "stopConnect", result->stopConnect) &&
              cJSON_AddNumberToObject(res, "reconnectTime", result->reconnectTime) &&
              (!result->fwDlPage || cJSON_AddStringToObject(res, "firmwarePage", result->fwDlPage)) &&
              (!result->rvcpInfo || cJSON_AddStringToObject(res, "rvcpInfo", result->rvcpInfo));
    if (!ok || !cJSON_AddItemToObject(root, "result", res)) {
        LOG_ERROR("fail to create json object");
        // Until the add succeeds root does not own res, so both are deleted here. Afterwards
        // deleting root covers both.
        cJSON_Delete(res);
        cJSON_Delete(root);
        return;
    }
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    if (!text) {
        LOG_ERROR("transform from json to string error");
        return;
    }
    // The script is run for its effect, and its answer is dropped.
    free(cloud_dispatch_script(DISPATCH_HELLO_RESULT, text));
    mmmFree(text);
}

char *cloud_ct_respond_cloud(const char *request)
{
    return cloud_dispatch_script(DISPATCH_CLOUD_REQUEST, request);
}

// Frees a single heap block; the strings a HelloCloudInfo points to are separate blocks.
void cloud_ct_free(void *what)
{
    free(what);
}
