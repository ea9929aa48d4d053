// The agent's pseudo-random source, shared by the main and the worker thread
// (rand() keeps hidden state that two threads must not race on).
#pragma once

#include <cstdint>

// Seeds the generator; called once at start-up.
void cloud_random_seed(uint64_t seed);

// A non-negative pseudo-random value (0 .. INT32_MAX), safe from any thread.
int32_t cloud_random();
