// What the DHCP server knows about clients: the lease file named by the dhcp
// package's "leasefile" option, read once per refresh cycle.
#pragma once

#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/heap_buffer.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t LEASE_PATH_SIZE = 100;
inline constexpr size_t LEASE_RECORDS_STEP = 64;
// Bounds of one read of the lease file, far above what a home router's DHCP
// server writes: the whole read stays well inside a small router's memory.
inline constexpr size_t LEASE_FILE_MAX = 1 << 20;
inline constexpr size_t LEASE_LINE_MAX = 2048;
inline constexpr size_t LEASE_RECORDS_MAX = 4096;

struct LeaseRecord {
	uint8_t mac[6];
	char hostname[64];
	char ip[20];
	int32_t device_type;  // sixth column; -1 when the line has none
};

// Written once by the ubus service thread at its start, under refresh_cycle_lock
// and client_table_lock; read by the cycles under refresh_cycle_lock.
extern char lease_file_path[LEASE_PATH_SIZE];

void load_lease_file_path(const char *confdir = UCI_CONFIG_DIR);

// Lease MAC text: hexadecimal digits accumulate into a byte, anything else starts
// the next one; bytes not given stay 0.
void lease_mac_parse(const char *text, uint8_t mac[6]);
// One lease line ("expiry mac ip name client-id [device-type]"); false when the
// expiry, the MAC or the address is missing.
bool lease_line_parse(const char *line, LeaseRecord *out);

// Reads the lease file into records (grown 64 at a time). In "ap" mode a missing
// file is created empty first. Only a regular file is read, never more than
// LEASE_FILE_MAX bytes or LEASE_RECORDS_MAX records (a line those bounds cut is not
// parsed). A line is parsed whole, its runs of blanks kept as one; one that still
// holds more than LEASE_LINE_MAX characters is skipped, with a line on standard
// error. Number of records, 0 when the file cannot be opened or is no regular
// file, -2 when the array cannot grow.
int lease_file_read(HeapArray<LeaseRecord> &records, const char *path = lease_file_path);

// Copies the lease name of the client (by MAC, then by address; "*" never names)
// into entry->hostname. 1 on a match, 0 on a miss.
int lease_name_lookup(const LeaseRecord *records, size_t count, const uint8_t *mac,
		      ClientEntry *entry, const char *ip_text);
// Device type of the first record of this MAC that has one.
bool lease_device_type_lookup(const LeaseRecord *records, size_t count, const uint8_t *mac,
			      int32_t *device_type);
