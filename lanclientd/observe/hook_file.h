// The lease hook file: a JSON array written by another program outside router
// mode, naming stations the lease file does not know.
#pragma once

#include <cstdint>

inline constexpr const char *HOOK_FILE_PATH = "/tmp/dhcp_hook.file";

struct HookRecord {
	char name[65];
	char ipaddr[16];
	int32_t obt_name_ok;
};

// Six hexadecimal pairs, each optionally preceded by ':' or '-'. 0 or -1.
int hook_mac_parse(const char *text, uint8_t mac[6]);
// Fills rec from the element of this MAC: 1 when found, 0 otherwise (also for a
// missing or malformed file; a malformed element ends the search).
int hook_lookup(HookRecord *rec, const uint8_t *mac, const char *path = HOOK_FILE_PATH);
