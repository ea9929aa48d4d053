#include "cloud_util.h"

#include "mmm.h"

#include <cstring>

char *cloud_strdup(const char *text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    char *copy = static_cast<char *>(mmmAlloc(len + 1));
    if (!copy)
        return nullptr;
    memcpy(copy, text, len + 1);
    return copy;
}
