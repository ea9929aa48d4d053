#pragma once

#include "core/command_line.h"

extern const BuildInfo lanclientd_build_info;
