#include "core/main_loop.h"

std::atomic<int32_t> interval{DEFAULT_INTERVAL_MS};

unsigned main_loop_pause_seconds(int32_t interval_ms)
{
	// A negative period would otherwise become a pause of many years.
	return interval_ms > 0 ? static_cast<unsigned>(interval_ms / 1000) : 0;
}
