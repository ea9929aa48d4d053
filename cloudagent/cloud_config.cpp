#include "cloud_config.h"

#include "util/cloud_log.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

enum class KeyKind { Text, Int32, Int64 };

// One row ties a JSON key to the byte offset of its field in CloudConfig. The kind must match the
// field's declared type, because the offset carries no type to check against. A new Text row also
// needs its mmmFree in cloud_config_free.
struct ConfigKey {
    const char *object;
    const char *name;
    KeyKind kind;
    size_t offset;
    bool required;
};

// The field name doubles as the JSON key through #field, so renaming a struct member changes the
// accepted file format.
#define CONFIG_KEY(obj, field, kind, required) {obj, #field, KeyKind::kind, offsetof(CloudConfig, field), required}

// In the order of the file's documentation; the lookup ignores letter case.
const ConfigKey kKeys[] = {
    CONFIG_KEY("cloud", sefDomain, Text, true),
    CONFIG_KEY("cloud", sefPort, Int32, true),
    CONFIG_KEY("cloud", cloudSvrDefPort, Int32, true),
    CONFIG_KEY("cloud", defaultSvr, Text, true),
    CONFIG_KEY("cloud", defaultPort, Int32, true),
    CONFIG_KEY("cloud", defaultValidTime, Int32, true),
    CONFIG_KEY("default", heartbeat_interval_ms, Int32, true),
    CONFIG_KEY("default", request_timeout_ms, Int32, true),
    CONFIG_KEY("default", max_message_number, Int32, true),
    CONFIG_KEY("default", max_client_number, Int32, true),
    CONFIG_KEY("default", reconnect_timewait_max_ms, Int64, true),
    CONFIG_KEY("default", reconnect_cachedsvr_max_times, Int32, true),
    CONFIG_KEY("default", reconnect_defaultsvr_max_times, Int32, true),
    CONFIG_KEY("default", reconnect_random_time_min_ms, Int64, true),
    CONFIG_KEY("default", reconnect_random_time_max_ms, Int64, true),
    CONFIG_KEY("default", short_connect_recycle_interval_ms, Int64, true),
    CONFIG_KEY("default", service_file, Text, true),
    CONFIG_KEY("default", cer_file, Text, true),
    CONFIG_KEY("default", ssl_verify_cn, Text, false),
    CONFIG_KEY("default", ssl_verify_time, Int32, false),
    CONFIG_KEY("default", ipc_group, Text, false),
};

#undef CONFIG_KEY

// T has to be the field's real type: an Int64 row on an int32_t field would write over its
// neighbour.
template <typename T> T &field_at(CloudConfig *config, size_t offset)
{
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(config) + offset);
}

// JSON numbers are doubles; out-of-range values saturate instead of being
// undefined when converted.
int64_t truncate_to_int64(double value)
{
    if (std::isnan(value))
        return 0;
    // As a double this literal rounds up to 2^63, one above INT64_MAX, so >= catches the first
    // value that does not fit.
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    // The fraction is cut toward zero: 1.9 gives 1 and -1.9 gives -1.
    return static_cast<int64_t>(value);
}

enum class Take { Stored, Absent, Missing, WrongType, NoMemory };

const char *json_type_name(const cJSON *item)
{
    if (cJSON_IsString(item))
        return "a string";
    if (cJSON_IsNumber(item))
        return "a number";
    if (cJSON_IsObject(item))
        return "an object";
    if (cJSON_IsArray(item))
        return "an array";
    if (cJSON_IsBool(item))
        return "a boolean";
    return "null";
}

Take take_key(CloudConfig *config, const cJSON *object, const ConfigKey &key)
{
    const cJSON *item = cJSON_GetObjectItem(object, key.name);
    if (!item)
        return key.required ? Take::Missing : Take::Absent;
    switch (key.kind) {
    case KeyKind::Text:
        if (!cJSON_IsString(item) || !item->valuestring)
            return Take::WrongType;
        field_at<char *>(config, key.offset) = cloud_strdup(item->valuestring);
        return field_at<char *>(config, key.offset) ? Take::Stored : Take::NoMemory;
    case KeyKind::Int32:
        if (!cJSON_IsNumber(item))
            return Take::WrongType;
        field_at<int32_t>(config, key.offset) = item->valueint;
        return Take::Stored;
    case KeyKind::Int64:
        if (!cJSON_IsNumber(item))
            return Take::WrongType;
        field_at<int64_t>(config, key.offset) = truncate_to_int64(item->valuedouble);
        return Take::Stored;
    }
    return Take::WrongType;
}

// Every key is checked, so that one run names every problem of the file, one
// line each.
bool fill_config(CloudConfig *config, const cJSON *root, const char *origin)
{
    if (!cJSON_IsObject(root)) {
        LOG_ERROR("json parse error: %s holds %s, not an object", origin, json_type_name(root));
        return false;
    }
    bool ok = true;
    const char *current_name = nullptr;
    const cJSON *current = nullptr;
    for (const ConfigKey &key : kKeys) {
        if (!current_name || strcmp(current_name, key.object) != 0) {
            current_name = key.object;
            current = cJSON_GetObjectItem(root, key.object);
            if (!current)
                LOG_ERROR("json parse error: object \"%s\" missing in %s", key.object, origin);
            else if (!cJSON_IsObject(current))
                LOG_ERROR("json parse error: \"%s\" in %s is %s, not an object", key.object, origin,
                          json_type_name(current));
            ok = ok && cJSON_IsObject(current);
        }
        if (!cJSON_IsObject(current))
            continue;
        const char *wanted = key.kind == KeyKind::Text ? "a string" : "a number";
        switch (take_key(config, current, key)) {
        case Take::Stored:
        case Take::Absent:
            break;
        case Take::Missing:
            LOG_ERROR("json parse error: key \"%s\" missing in \"%s\" of %s", key.name, key.object, origin);
            ok = false;
            break;
        case Take::WrongType:
            LOG_ERROR("json parse error: key \"%s\" in \"%s\" of %s is %s, not %s", key.name, key.object, origin,
                      json_type_name(cJSON_GetObjectItem(current, key.name)), wanted);
            ok = false;
            break;
        case Take::NoMemory:
            LOG_ERROR("json parse error: no memory for key \"%s\" of %s", key.name, origin);
            ok = false;
            break;
        }
    }
    return ok;
}

} // namespace

void cloud_config_text_position(const char *text, size_t offset, int *line, int *column)
{
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < offset && text[i]; ++i) {
        if (text[i] == '\n') {
            ++*line;
            *column = 1;
        } else {
            ++*column;
        }
    }
}

// For example, 30 becomes 30000, 2001 becomes 15000 and 15002 stays as it is. Apply it once per
// value: 2 becomes 2000, and a second pass would turn that into 2000000.
int32_t cloud_config_normalise_heartbeat(int32_t value)
{
    if (value == 0 || (value >= 2001 && value <= 15001))
        return 15000;
    if (value <= 2000) {
        // Seconds; a (meaningless) huge negative value must not overflow.
        int64_t ms = static_cast<int64_t>(value) * 1000;
        // Just the low end needs a clamp, as the largest positive input, 2000, gives 2000000. An
        // input of -3000000 would give -3000000000 and is held at INT32_MIN.
        return ms < INT32_MIN ? INT32_MIN : static_cast<int32_t>(ms);
    }
    return value;
}

// An hour, 3600000, is raised to 86400000, and so are zero and negative values.
int64_t cloud_config_normalise_short_interval(int64_t value)
{
    return value < CLOUD_ONE_DAY_MS ? CLOUD_ONE_DAY_MS : value;
}

char *cloud_config_read_file(const char *path)
{
    if (!path) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    FILE *fp = fopen(path, "r");
    if (!fp) {
        LOG_ERROR("fail to open the configure file, error=%d, path=%s: %s", errno, path, strerror(errno));
        return nullptr;
    }
    char *text = nullptr;
    long size = 0;
    if (fseek(fp, 0, SEEK_END) != 0) {
        LOG_ERROR("fail to move curse to the end of the file");
    } else if ((size = ftell(fp)) <= 0) {
        if (size == 0)
            LOG_ERROR("fail to get file size: %s is empty", path);
        else
            LOG_ERROR("fail to get file size: %s: %s", path, strerror(errno));
    } else if (!(text = static_cast<char *>(mmmAlloc(static_cast<size_t>(size) + 1)))) {
        // A directory reports a huge size; the sum must not overflow here.
        LOG_ERROR("fail to malloc, size=%llu", static_cast<unsigned long long>(size) + 1);
    } else if (fseek(fp, 0, SEEK_SET) != 0) {
        LOG_ERROR("fail to move curse to the head of the file");
        mmmFree(text);
        text = nullptr;
    } else {
        memset(text, 0, static_cast<size_t>(size) + 1);
        if (fread(text, 1, static_cast<size_t>(size), fp) != static_cast<size_t>(size)) {
            LOG_ERROR("fail to read the configure file, error=%d, path=%s: %s", errno, path, strerror(errno));
            mmmFree(text);
            text = nullptr;
        }
    }
    fclose(fp);
    return text;
}

CloudConfig *cloud_config_parse(const char *text, const char *origin)
{
    if (!text) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    if (!origin)
        origin = "the configuration";
    auto *config = cloud_pool_new<CloudConfig>();
    if (!config) {
        LOG_ERROR("config malloc error");
        return nullptr;
    }
    const char *end = nullptr;
    cJSON *root = cJSON_ParseWithOpts(text, &end, 0);
    if (!root) {
        size_t offset = end && end >= text ? static_cast<size_t>(end - text) : 0;
        int line = 0;
        int column = 0;
        cloud_config_text_position(text, offset, &line, &column);
        // What stands there, up to 12 characters of the same line, printable.
        char excerpt[13] = "";
        size_t n = 0;
        for (const char *p = text + offset; *p && *p != '\n' && *p != '\r' && n < sizeof(excerpt) - 1; ++p)
            excerpt[n++] = static_cast<unsigned char>(*p) < 0x20 ? '?' : *p;
        excerpt[n] = '\0';
        if (n > 0)
            LOG_ERROR("json parse error: %s, line %d column %d (byte %zu): not valid JSON from '%s'", origin, line,
                      column, offset, excerpt);
        else if (text[offset])
            LOG_ERROR("json parse error: %s, line %d column %d (byte %zu): not valid JSON at the end of the line",
                      origin, line, column, offset);
        else
            LOG_ERROR("json parse error: %s, line %d column %d (byte %zu): the text ends too early", origin, line,
                      column, offset);
        cloud_config_free(config);
        return nullptr;
    }
    bool ok = fill_config(config, root, origin);
    cJSON_Delete(root);
    if (!ok) {
        cloud_config_free(config);
        return nullptr;
    }
    config->heartbeat_interval_ms = cloud_config_normalise_heartbeat(config->heartbeat_interval_ms);
    config->short_connect_recycle_interval_ms =
        cloud_config_normalise_short_interval(config->short_connect_recycle_interval_ms);
    return config;
}

CloudConfig *cloud_config_load(const char *path)
{
    if (!path) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    if (access(path, F_OK) != 0) {
        LOG_ERROR("parameter error: configuration file %s: %s", path, strerror(errno));
        return nullptr;
    }
    char *text = cloud_config_read_file(path);
    if (!text) {
        LOG_ERROR("read file %s error", path);
        return nullptr;
    }
    CloudConfig *config = cloud_config_parse(text, path);
    mmmFree(text);
    return config;
}

// Also used on a struct that a failed parse left half filled, so pointer fields must be null until
// they are set. The strings go first because their pointers live in the struct.
void cloud_config_free(CloudConfig *config)
{
    if (!config)
        return;
    mmmFree(config->sefDomain);
    mmmFree(config->defaultSvr);
    mmmFree(config->service_file);
    mmmFree(config->cer_file);
    mmmFree(config->ssl_verify_cn);
    mmmFree(config->ipc_group);
    cloud_pool_delete(config);
}

// Expects a config from a successful parse, where the required strings are set; the optional
// ssl_verify_cn is the one printed with a fallback.
void cloud_config_dump(const CloudConfig *c)
{
    if (!c) {
        LOG_ERROR("parameter error");
        return;
    }
    const char *stars = "**************************************************";
    // Holding the stream lock keeps the block in one piece when other threads print. The lock is
    // recursive, so the printf calls inside do not block.
    flockfile(stdout);
    printf("%s\n********************config dump*******************\n", stars);
    printf("--------------------------------------------------\n");
    printf("%-32s: %s\n", "sef domain", c->sefDomain);
    printf("%-32s: %d\n", "sef port", c->sefPort);
    printf("%-32s: %d\n", "cloud svr default port", c->cloudSvrDefPort);
    printf("%-32s: %s\n", "default svr", c->defaultSvr);
    printf("%-32s: %d\n", "default port", c->defaultPort);
    printf("%-32s: %d\n", "default valid time", c->defaultValidTime);
    printf("%-32s: %d\n", "heartbeat interval", c->heartbeat_interval_ms);
    printf("%-32s: %d\n", "request timeout", c->request_timeout_ms);
    printf("%-32s: %lld\n", "reconnect timewait max", static_cast<long long>(c->reconnect_timewait_max_ms));
    printf("%-32s: %d\n", "reconnect cachedsvr max times", c->reconnect_cachedsvr_max_times);
    printf("%-32s: %d\n", "reconnect defaultsvr max times", c->reconnect_defaultsvr_max_times);
    printf("%-32s: %lld\n", "reconnect random time min", static_cast<long long>(c->reconnect_random_time_min_ms));
    printf("%-32s: %lld\n", "reconnect random time max", static_cast<long long>(c->reconnect_random_time_max_ms));
    printf("%-32s: %lld\n", "short connect interval", static_cast<long long>(c->short_connect_recycle_interval_ms));
    printf("%-32s: %d\n", "max message number", c->max_message_number);
    printf("%-32s: %d\n", "max client number", c->max_client_number);
    printf("%-32s: %s\n", "service file", c->service_file);
    printf("%-32s: %s\n", "cer file", c->cer_file);
    printf("%-32s: %s\n", "ssl verify CN", c->ssl_verify_cn ? c->ssl_verify_cn : "");
    printf("%-32s: %d\n", "ssl verify time", c->ssl_verify_time);
    printf("%s\n", stars);
    fflush(stdout);
    funlockfile(stdout);
}
