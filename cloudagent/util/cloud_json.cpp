/*
 * Fetches a named member and checks its type before handing it out; a null object counts as one
 * without the member.
 */
#include "cloud_json.h"

#include <cmath>

int cloud_json_int(const cJSON *obj, const char *name, int32_t *out)
{
    const cJSON *item = obj ? cJSON_GetObjectItem(obj, name) : nullptr;
    if (!cJSON_IsNumber(item) || std::isnan(item->valuedouble))
        return 0;
    double v = item->valuedouble;
    // Range tests come before the cast, which is undefined for values that do not fit. Fractions
    // are cut toward zero: 2.9 gives 2.
    if (v >= 2147483647.0)
        *out = INT32_MAX;
    else if (v <= -2147483648.0)
        *out = INT32_MIN;
    else
        *out = static_cast<int32_t>(v);
    return 1;
}

const char *cloud_json_text(const cJSON *obj, const char *name)
{
    const cJSON *item = obj ? cJSON_GetObjectItem(obj, name) : nullptr;
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

cJSON *cloud_json_object(const cJSON *obj, const char *name)
{
    cJSON *item = obj ? cJSON_GetObjectItem(obj, name) : nullptr;
    return cJSON_IsObject(item) ? item : nullptr;
}
