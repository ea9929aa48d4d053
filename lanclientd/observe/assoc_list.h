// Stations associated to the router's wireless interfaces, rebuilt every cycle.
#pragma once

#include <cstdint>

inline constexpr int ASSOC_LIST_MAX = 200;

struct AssocList {
	uint8_t macs[ASSOC_LIST_MAX][6];
	int count;
};

extern AssocList assoc_list;

struct iwinfo_ops;
// How the list finds an interface's library backend: iwinfo_backend, unless a
// test hands in backends of its own.
using AssocBackendLookup = const struct iwinfo_ops *(*)(const char *ifname);

// Rebuilds the list from the stations of every wireless_ifnames interface.
void assoc_list_refresh(AssocBackendLookup backend = nullptr);
bool assoc_list_contains(const uint8_t *mac);
