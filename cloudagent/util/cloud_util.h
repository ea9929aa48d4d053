// Small helpers shared by every module of the agent: time and text copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// Wall-clock milliseconds since the epoch; 0 when the clock cannot be read.
int64_t cloud_now_ms();

// Milliseconds of a clock that never goes backwards, for time-outs inside one
// operation (a wall-clock step must not stretch or cut a socket wait).
int64_t cloud_monotonic_ms();

void cloud_sleep_ms(int64_t ms);

// Pool copy of text, or nothing without text or memory.
char *cloud_strdup(const char *text);

// Records with 64-bit fields need 8-byte alignment on a 32-bit ARM target
// (LDRD/LDREXD), while pool blocks there are only word-aligned. These place a
// record at the next suitable address inside its pool block; the byte before
// the record says how far it was moved. Memory comes back zeroed.
void *cloud_pool_alloc_aligned(size_t size, size_t align);
void cloud_pool_free_aligned(void *record);

template <typename T> T *cloud_pool_new()
{
    void *memory = cloud_pool_alloc_aligned(sizeof(T), alignof(T));
    return memory ? new (memory) T{} : nullptr;
}

template <typename T> void cloud_pool_delete(T *record)
{
    if (!record)
        return;
    record->~T();
    cloud_pool_free_aligned(record);
}
