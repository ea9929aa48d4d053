// When a local program asks again for its answer (type 68 until type 67 brings
// it): every 1 ms for the first 20 ms, where nearly every answer arrives, then
// at steps doubling up to 10 ms, so that a slow answer costs the agent no more
// than 100 polls a second. Never past the request's own time-out. cloudagent-cli
// follows it; a program of its own that polls the agent should do the same.
#pragma once

#include <cstdint>

inline constexpr int64_t CLOUD_POLL_FAST_MS = 20;
inline constexpr int64_t CLOUD_POLL_FAST_STEP_MS = 1;
inline constexpr int64_t CLOUD_POLL_MAX_STEP_MS = 10;

struct CloudPollSchedule {
    int64_t step_ms = CLOUD_POLL_FAST_STEP_MS;

    // The pause before the next poll, elapsed_ms after the request was queued
    // and left_ms before its time-out (0 when none is left).
    int64_t next(int64_t elapsed_ms, int64_t left_ms)
    {
        if (elapsed_ms >= CLOUD_POLL_FAST_MS && step_ms < CLOUD_POLL_MAX_STEP_MS)
            step_ms = step_ms * 2 < CLOUD_POLL_MAX_STEP_MS ? step_ms * 2 : CLOUD_POLL_MAX_STEP_MS;
        int64_t pause = elapsed_ms < CLOUD_POLL_FAST_MS ? CLOUD_POLL_FAST_STEP_MS : step_ms;
        return left_ms < pause ? (left_ms > 0 ? left_ms : 0) : pause;
    }
};
