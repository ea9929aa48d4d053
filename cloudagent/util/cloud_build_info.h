// Texts and times fixed when the program is built.
#pragma once

#include <cstdint>

extern const char *const CLOUD_VERSION;
extern const char *const CLOUD_BUILD_TIME;
// Seconds since the epoch at build time: a wall clock earlier than this has
// plainly not been set yet (a router often boots at 1970).
extern const int64_t CLOUD_BUILD_EPOCH_S;
