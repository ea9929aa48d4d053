/*
 * Turns three values supplied by the build into constants the program can link against;
 * compilation stops when one of them is not defined.
 */
#include "cloud_build_info.h"

#ifndef CLOUD_VERSION_TEXT
#error "CLOUD_VERSION_TEXT must be defined by the build"
#endif
#ifndef CLOUD_BUILD_TIME_TEXT
#error "CLOUD_BUILD_TIME_TEXT must be defined by the build"
#endif
#ifndef CLOUD_BUILD_EPOCH
#error "CLOUD_BUILD_EPOCH must be defined by the build"
#endif

const char *const CLOUD_VERSION = CLOUD_VERSION_TEXT;
const char *const CLOUD_BUILD_TIME = CLOUD_BUILD_TIME_TEXT;
const int64_t CLOUD_BUILD_EPOCH_S = CLOUD_BUILD_EPOCH;
