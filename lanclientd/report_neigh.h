// The "report_neigh" text of the bus method "update": "<mac with colons> <address>".
#pragma once

#include <cstdint>

inline constexpr int REPORT_NEIGH_TEXT_MAX = 63;

// Reads at most 63 characters of text. False without a space, with a MAC that is
// not six hexadecimal fields, or with an address that does not parse or is 0.
bool report_neigh_parse(const char *text, uint8_t mac[6], uint32_t *ip);
