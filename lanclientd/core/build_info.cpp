// The build's stamp; compiled into the program only, so that a new build time
// does not rebuild the library the unit tests share.
#include "core/build_info.h"

#ifndef LANCLIENTD_VERSION_TEXT
#error "LANCLIENTD_VERSION_TEXT must be defined by the build"
#endif

const BuildInfo lanclientd_build_info = {
	LANCLIENTD_VERSION_TEXT,
	LANCLIENTD_BUILD_TIME_TEXT,
	LANCLIENTD_BUILD_TYPE_TEXT,
	LANCLIENTD_PROCESSOR_TEXT,
	LANCLIENTD_PLATFORM_TEXT,
#if defined(__clang__)
	"clang " __clang_version__,
#else
	"GCC " __VERSION__,
#endif
};
