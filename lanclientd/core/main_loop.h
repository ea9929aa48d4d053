// The period shared by the main loop and the status timer.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int32_t DEFAULT_INTERVAL_MS = 10000;

// Written only by the bus method "update"; read before every pause and re-arm.
extern std::atomic<int32_t> interval;

// Whole seconds the main loop pauses for a period (never negative).
unsigned main_loop_pause_seconds(int32_t interval_ms);
