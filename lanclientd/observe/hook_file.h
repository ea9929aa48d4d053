// The lease hook file: a JSON array written by another program outside router
// mode, naming stations the lease file does not know.
#pragma once

#include <cstddef>
#include <cstdint>

struct json_object;

inline constexpr const char *HOOK_FILE_PATH = "/tmp/dhcp_hook.file";
// Far above the few hundred stations a router lists; a larger file is not read.
inline constexpr size_t HOOK_FILE_MAX = 256 * 1024;

struct HookRecord {
	char name[65];
	char ipaddr[16];
	int32_t obt_name_ok;
};

// Six hexadecimal pairs, each optionally preceded by ':' or '-'. 0 or -1.
int hook_mac_parse(const char *text, uint8_t mac[6]);

// The hook file parsed once, for all the look-ups of one refresh cycle.
struct HookFile {
	json_object *root = nullptr;  // null: missing, unreadable, too large or malformed
	HookFile() = default;
	~HookFile();
	HookFile(const HookFile &) = delete;
	HookFile &operator=(const HookFile &) = delete;
};

// Reads and parses the file: only a regular file of at most HOOK_FILE_MAX bytes,
// opened without blocking. What cannot be read leaves the file empty.
void hook_file_load(HookFile &file, const char *path = HOOK_FILE_PATH);
// Fills rec from the element of this MAC: 1 when found, 0 otherwise (also for a
// missing or malformed file; a malformed element ends the search).
int hook_file_lookup(const HookFile &file, HookRecord *rec, const uint8_t *mac);
// hook_file_load and hook_file_lookup for a single look-up.
int hook_lookup(HookRecord *rec, const uint8_t *mac, const char *path = HOOK_FILE_PATH);
