// Small readers over cJSON for the agent's wire texts. Members are found
// without regard to letter case (first match); a member of the wrong type
// counts as absent.
#pragma once

#include <cjson/cJSON.h>
#include <cstdint>

// 1 with *out set when obj has an integer member name, else 0. Values beyond
// the 32-bit range saturate.
int cloud_json_int(const cJSON *obj, const char *name, int32_t *out);
// The text of a string member, or nothing.
const char *cloud_json_text(const cJSON *obj, const char *name);
// An object member, or nothing.
cJSON *cloud_json_object(const cJSON *obj, const char *name);
