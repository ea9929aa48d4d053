// A clock the tests move by hand, so that expiry and heartbeat timing are
// checked without waiting.
#include "test_support.h"
#include "util/cloud_util.h"

namespace {
int64_t now_ms = 1700000000000;
}

void fake_clock_set(int64_t ms)
{
    now_ms = ms;
}

void fake_clock_advance(int64_t ms)
{
    now_ms += ms;
}

int64_t cloud_now_ms()
{
    return now_ms;
}

int64_t cloud_monotonic_ms()
{
    return now_ms;
}

void cloud_sleep_ms(int64_t ms)
{
    now_ms += ms;
}
