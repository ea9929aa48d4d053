// Small helpers shared by every module of the agent: time and text copies.
#pragma once

#include <cstddef>
#include <cstdint>

// Wall-clock milliseconds since the epoch; 0 when the clock cannot be read.
int64_t cloud_now_ms();

// Milliseconds of a clock that never goes backwards, for time-outs inside one
// operation (a wall-clock step must not stretch or cut a socket wait).
int64_t cloud_monotonic_ms();

void cloud_sleep_ms(int64_t ms);

// Pool copy of text, or nothing without text or memory.
char *cloud_strdup(const char *text);
