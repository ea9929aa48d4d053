// The agent's configuration file: one JSON object with the objects "cloud"
// and "default". Read once at start-up; all-or-nothing.
#pragma once

#include <cstddef>
#include <cstdint>

struct CloudConfig {
    char *sefDomain;
    int32_t sefPort;
    int32_t cloudSvrDefPort;
    char *defaultSvr;
    int32_t defaultPort;
    int32_t defaultValidTime;
    int32_t heartbeat_interval_ms;
    int32_t request_timeout_ms;
    int32_t max_message_number;
    int32_t max_client_number;
    int64_t reconnect_timewait_max_ms;
    int32_t reconnect_cachedsvr_max_times;
    int32_t reconnect_defaultsvr_max_times;
    int64_t reconnect_random_time_min_ms;
    int64_t reconnect_random_time_max_ms;
    int64_t short_connect_recycle_interval_ms;
    char *service_file;
    char *cer_file;
    char *ssl_verify_cn; // absent: the certificate name is not compared
    int32_t ssl_verify_time;
    char *ipc_group; // absent: only root may use the local socket
};

inline constexpr int64_t CLOUD_ONE_DAY_MS = 86400000;

// Loads and checks the file; nothing on any error (logged).
CloudConfig *cloud_config_load(const char *path);
// The same from a text already in memory; origin names it in the error lines
// (the file's path; "the configuration" when none is given).
CloudConfig *cloud_config_parse(const char *text, const char *origin = nullptr);
// Line and column (both from 1) of a byte offset into a text.
void cloud_config_text_position(const char *text, size_t offset, int *line, int *column);
// Pool copy of the whole file, zero-terminated, or nothing.
char *cloud_config_read_file(const char *path);
void cloud_config_dump(const CloudConfig *config);
void cloud_config_free(CloudConfig *config);

// 0 or 2001..15001 become 15000; other values up to 2000 are seconds; larger
// values are milliseconds as given.
int32_t cloud_config_normalise_heartbeat(int32_t value);
// Short connections never recycle more often than once a day.
int64_t cloud_config_normalise_short_interval(int64_t value);
