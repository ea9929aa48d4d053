// Stations associated to the router's wireless interfaces, rebuilt every cycle.
#pragma once

#include <cstdint>

inline constexpr int ASSOC_LIST_MAX = 200;

struct AssocList {
	uint8_t macs[ASSOC_LIST_MAX][6];
	int count;
};

extern AssocList assoc_list;

void assoc_list_refresh();
bool assoc_list_contains(const uint8_t *mac);
