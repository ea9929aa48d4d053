// The period shared by the main loop and the status timer.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int32_t DEFAULT_INTERVAL_MS = 10000;

// Written only by the bus method "update" (through interval_set); read before
// every pause and re-arm.
extern std::atomic<int32_t> interval;

// Whole seconds the main loop pauses for a period (never negative).
unsigned main_loop_pause_seconds(int32_t interval_ms);

// Stores a new period and wakes the pause under way. A period of 0 or less is
// refused (-1, nothing changes): the timer would fire without end and the pause
// would mean nothing. 0 when stored.
int interval_set(int32_t interval_ms);

// One pause of the main loop: interval / 1000 whole seconds. A shorter period set
// meanwhile cuts it to at most the new pause counted from the change, so that no
// earlier, longer value keeps the loop asleep.
void main_loop_pause();
