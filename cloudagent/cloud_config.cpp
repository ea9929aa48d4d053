/*
 * Turns JSON configuration text into a CloudConfig taken from the pool. Loading reads the whole
 * file into memory, parses it, then walks a table that gives the JSON object, key, type and struct
 * position of each setting. A missing required key or a wrong type discards the whole result. Two
 * intervals are adjusted before the struct is handed out. The caller owns it and returns it
 * through cloud_config_free, which also releases the strings; no state is kept between calls.
 */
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

// 0 stored, 1 absent (optional key), -1 missing, wrong type or no memory.
int take_key(CloudConfig *config, const cJSON *object, const ConfigKey &key)
{
    const cJSON *item = cJSON_GetObjectItem(object, key.name);
    // An explicit JSON null is still an item, so it fails the type check below even for an
    // optional key.
    if (!item)
        return key.required ? -1 : 1;
    switch (key.kind) {
    case KeyKind::Text:
        if (!cJSON_IsString(item) || !item->valuestring)
            return -1;
        // A copy is needed because the cJSON tree is deleted before the config is returned.
        field_at<char *>(config, key.offset) = cloud_strdup(item->valuestring);
        return field_at<char *>(config, key.offset) ? 0 : -1;
    case KeyKind::Int32:
        if (!cJSON_IsNumber(item))
            return -1;
        // cJSON has already clamped valueint to the int range and cut the fraction, so 2.7 is
        // stored as 2.
        field_at<int32_t>(config, key.offset) = item->valueint;
        return 0;
    case KeyKind::Int64:
        if (!cJSON_IsNumber(item))
            return -1;
        field_at<int64_t>(config, key.offset) = truncate_to_int64(item->valuedouble);
        return 0;
    }
    return -1;
}

// Stops at the first bad key and leaves the struct partly filled, so on false the caller must
// still free it.
bool fill_config(CloudConfig *config, const cJSON *root)
{
    const char *current_name = nullptr;
    const cJSON *current = nullptr;
    for (const ConfigKey &key : kKeys) {
        // The object is looked up again when the name differs from the previous row's. Keeping the
        // rows of one object together makes that two lookups for the present table.
        if (!current_name || strcmp(current_name, key.object) != 0) {
            current_name = key.object;
            current = cJSON_GetObjectItem(root, key.object);
            if (!cJSON_IsObject(current)) {
                LOG_ERROR("config object \"%s\" missing or not an object", key.object);
                return false;
            }
        }
        if (take_key(config, current, key) < 0) {
            LOG_ERROR("config key \"%s\" in \"%s\" missing or of the wrong type", key.name, key.object);
            return false;
        }
    }
    return true;
}

} // namespace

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

// The steps form one else-if chain, so a failure at any of them leaves text null and still reaches
// the single fclose.
char *cloud_config_read_file(const char *path)
{
    if (!path) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    FILE *fp = fopen(path, "r");
    if (!fp) {
        LOG_ERROR("fail to open the configure file, error=%d, path=%s", errno, path);
        return nullptr;
    }
    char *text = nullptr;
    // Signed because ftell reports failure as -1; that and an empty file, size 0, are both
    // rejected below.
    long size = 0;
    if (fseek(fp, 0, SEEK_END) != 0) {
        LOG_ERROR("fail to move curse to the end of the file");
    } else if ((size = ftell(fp)) <= 0) {
        LOG_ERROR("fail to get file size");
    } else if (!(text = static_cast<char *>(mmmAlloc(static_cast<size_t>(size) + 1)))) {
        // A directory reports a huge size; the sum must not overflow here.
        LOG_ERROR("fail to malloc, size=%llu", static_cast<unsigned long long>(size) + 1);
    } else if (fseek(fp, 0, SEEK_SET) != 0) {
        LOG_ERROR("fail to move curse to the head of the file");
        mmmFree(text);
        text = nullptr;
    } else {
        // fread fills size bytes at most, so the extra last byte stays zero and ends the string
        // for cJSON_Parse.
        memset(text, 0, static_cast<size_t>(size) + 1);
        // A short read counts as failure, which keeps a truncated text from reaching the parser.
        if (fread(text, 1, static_cast<size_t>(size), fp) != static_cast<size_t>(size)) {
            LOG_ERROR("fail to read the configure file, error=%d, path=%s", errno, path);
            mmmFree(text);
            text = nullptr;
        }
    }
    fclose(fp);
    return text;
}

CloudConfig *cloud_config_parse(const char *text)
{
    if (!text) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    auto *config = cloud_pool_new<CloudConfig>();
    if (!config) {
        LOG_ERROR("config malloc error");
        return nullptr;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        LOG_ERROR("json parse error");
        cloud_config_free(config);
        return nullptr;
    }
    bool ok = fill_config(config, root);
    // The tree can go whether or not filling worked, since the config holds its own copies of the
    // strings.
    cJSON_Delete(root);
    if (!ok) {
        LOG_ERROR("json parse error");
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
    if (!path || access(path, F_OK) != 0) {
        LOG_ERROR("parameter error");
        return nullptr;
    }
    char *text = cloud_config_read_file(path);
    if (!text) {
        LOG_ERROR("read file %s error", path);
        return nullptr;
    }
    CloudConfig *config = cloud_config_parse(text);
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
