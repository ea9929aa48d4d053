/*
 * Backend look-up of the host iwinfo library. The real library also knows
 * madwifi, wl (Broadcom) and wext; on Debian only nl80211 drivers matter.
 */
#include "iwinfo_backend.h"

#include <stddef.h>

static const struct iwinfo_ops *const backends[] = {
	&nl80211_ops,
};

#define BACKEND_COUNT (sizeof(backends) / sizeof(backends[0]))
/* The library is built with hidden visibility; these two are its API. */
#define IWINFO_API __attribute__((visibility("default")))

IWINFO_API const struct iwinfo_ops *iwinfo_backend(const char *ifname)
{
	size_t i;

	for (i = 0; i < BACKEND_COUNT; i++)
		if (backends[i]->probe(ifname))
			return backends[i];
	return NULL;
}

IWINFO_API void iwinfo_finish(void)
{
	size_t i;

	for (i = 0; i < BACKEND_COUNT; i++)
		backends[i]->close();
}
