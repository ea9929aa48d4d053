#include "cloud_random.h"

#include <atomic>

namespace {

// splitmix64 over one atomic counter: each caller takes its own step of the
// sequence with one fetch_add, so no lock is needed and no two threads ever
// get the same step.
std::atomic<uint64_t> state{0x9E3779B97F4A7C15ull};

uint64_t mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

void cloud_random_seed(uint64_t seed)
{
    state = mix(seed + 0x9E3779B97F4A7C15ull);
}

int32_t cloud_random()
{
    uint64_t step = state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
    return static_cast<int32_t>(mix(step) >> 33);
}
