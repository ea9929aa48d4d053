/* The backends this host library carries (only nl80211). */
#ifndef IWINFO_BACKEND_H
#define IWINFO_BACKEND_H

#include <iwinfo.h>

extern const struct iwinfo_ops nl80211_ops;

#endif
