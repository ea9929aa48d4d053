/*
 * Copies text and places aligned records in pool blocks; release depends on the shift byte that
 * allocation stored.
 */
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

void *cloud_pool_alloc_aligned(size_t size, size_t align)
{
    if (align == 0 || align > 128 || (align & (align - 1)) != 0)
        return nullptr;
    auto *raw = static_cast<uint8_t *>(mmmAlloc(size + align));
    if (!raw)
        return nullptr;
    // An already aligned block still moves by a full align, which leaves room for the shift byte;
    // with align 8, address 0x1004 moves by 4.
    size_t shift = align - reinterpret_cast<uintptr_t>(raw) % align; // 1 .. align
    uint8_t *record = raw + shift;
    record[-1] = static_cast<uint8_t>(shift);
    memset(record, 0, size);
    return record;
}

void cloud_pool_free_aligned(void *record)
{
    if (!record)
        return;
    auto *p = static_cast<uint8_t *>(record);
    mmmFree(p - p[-1]);
}
