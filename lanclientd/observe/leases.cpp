#include "observe/leases.h"

#include "core/diag.h"
#include "core/hex_digit.h"
#include "core/text_copy.h"
#include "core/unique_fd.h"
#include "observe/regular_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

char lease_file_path[LEASE_PATH_SIZE];

void lease_mac_parse(const char *text, uint8_t mac[6])
{
	memset(mac, 0, 6);
	unsigned byte = 0, index = 0;
	for (const char *p = text; index < 6; p++) {
		// Any character that is no hex digit closes a byte, and the end of the text closes the
		// last one. "0:1a" gives 00 1a and four zero bytes; of more than two digits the last two
		// count, so "123" gives 23.
		int d = *p ? hex_digit_value(*p) : -1;
		if (d >= 0) {
			byte = (byte * 16 + static_cast<unsigned>(d)) & 0xff;
			continue;
		}
		mac[index++] = static_cast<uint8_t>(byte);
		byte = 0;
		if (!*p)
			break;
	}
}

bool lease_line_parse(const char *line, LeaseRecord *out)
{
	int expiry = -1, device_type = -1;
	char mac[18] = "", ip[40] = "", name[64] = "", client_id[128] = "";
	// Each width is one less than its array, leaving room for the terminator. Fields missing at
	// the end keep their defaults, so a line of five fields gives device_type -1.
	sscanf(line, "%d%17s%39s%63s%127s%d\n", &expiry, mac, ip, name, client_id, &device_type);
	if (expiry == -1 || !mac[0] || !ip[0])
		return false;
	*out = LeaseRecord{};
	lease_mac_parse(mac, out->mac);
	copy_text(out->hostname, sizeof out->hostname, name);
	copy_text(out->ip, sizeof out->ip, ip);
	out->device_type = device_type;
	return true;
}


namespace {

// The blanks of the line format: what sscanf's conversions skip.
bool lease_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Collects the lines of the lease file one read at a time. Every conversion of
// the line format skips a run of blanks whole, so the parser reads a run as it
// reads its first blank: only that one is kept, and a line padded with any number
// of blanks is parsed whole. A line that still holds more than LEASE_LINE_MAX
// characters is skipped whole: parsed from its start, a field cut at the limit
// would read as another value.
struct LeaseLines {
	char line[LEASE_LINE_MAX + 1];
	size_t len = 0;
	bool too_long = false;     // the line being collected
	bool any_skipped = false;  // some line of the file

	void add(char c)
	{
		if (lease_blank(c) && len > 0 && lease_blank(line[len - 1]))
			return;
		if (len < LEASE_LINE_MAX)
			line[len++] = c;
		else
			too_long = true;
	}
	// The line collected so far, or nullptr when it was too long; starts the next.
	const char *take()
	{
		line[len] = '\0';
		len = 0;
		const bool skip = too_long;
		too_long = false;
		any_skipped |= skip;
		return skip ? nullptr : line;
	}
	bool empty() const { return len == 0 && !too_long; }
};

// Appends the record of one line (none for a skipped one); -2 when the array
// cannot grow.
int lease_add(HeapArray<LeaseRecord> &records, size_t &count, const char *line)
{
	if (!line)
		return 0;
	if (count >= records.capacity() && !records.resize(records.capacity() + LEASE_RECORDS_STEP)) {
		diag_write("client_mgmt: out of memory!\n");
		return -2;
	}
	if (lease_line_parse(line, &records[count]))
		count++;
	return 0;
}

}  // namespace

int lease_file_read(HeapArray<LeaseRecord> &records, const char *path)
{
	if (sys_mode_is_ap()) {
		// Written every cycle in this mode: folded like the other diagnostics.
		if (access(path, F_OK) != 0) {
			folded_write(STDOUT_FILENO, "/tmp/dhcp.leases doesn't exist, create it.\n");
			FILE *created = fopen(path, "we");
			if (created)
				fclose(created);
		} else {
			folded_write(STDOUT_FILENO, "/tmp/dhcp.leases exists, do nothing.\n");
		}
	}
	// Read-only: the daemon never writes the DHCP server's file.
	UniqueFd file{regular_file_open(path)};
	if (file.fd == REGULAR_FILE_OTHER) {
		diag_write("client_mgmt: dhcp.leases is not a regular file, not read.\n");
		return 0;
	}
	if (file.fd < 0) {
		diag_write("client_mgmt: dhcp.leases open error.\n");
		return 0;
	}
	size_t count = 0, total = 0;
	LeaseLines lines;
	char chunk[4096];
	long n = 0;
	while (count < LEASE_RECORDS_MAX && total < LEASE_FILE_MAX
	       && (n = regular_file_read(file.fd, chunk, sizeof chunk)) > 0) {
		total += static_cast<size_t>(n);
		for (long i = 0; i < n && count < LEASE_RECORDS_MAX; i++) {
			if (chunk[i] != '\n') {
				lines.add(chunk[i]);
				continue;
			}
			if (lease_add(records, count, lines.take()) < 0)
				return -2;
		}
	}
	// The end of the file ends its last line; a line cut by the bounds is not read.
	if (n == 0 && !lines.empty() && count < LEASE_RECORDS_MAX && lease_add(records, count, lines.take()) < 0)
		return -2;
	if (lines.any_skipped)
		diag_write("client_mgmt: dhcp.leases has lines longer than 2048 characters, skipped.\n");
	if (total >= LEASE_FILE_MAX || count >= LEASE_RECORDS_MAX)
		diag_write("client_mgmt: dhcp.leases is too large, only its first 1 MiB or 4096 leases are read.\n");
	return static_cast<int>(count);
}

int lease_name_lookup(const LeaseRecord *records, size_t count, const uint8_t *mac,
		      ClientEntry *entry, const char *ip_text)
{
	// The old name is cleared even when no lease matches.
	memset(entry->hostname, 0, sizeof entry->hostname);
	for (size_t i = 0; i < count; i++) {
		// "*" is how the DHCP server writes an unknown name. All records are tried by MAC before
		// any by address, so a MAC match late in the file beats an earlier address match.
		if (mac_equal(records[i].mac, mac) && strcmp(records[i].hostname, "*") != 0) {
			copy_text(entry->hostname, sizeof entry->hostname, records[i].hostname);
			return 1;
		}
	}
	for (size_t i = 0; ip_text && i < count; i++) {
		if (strcmp(records[i].ip, ip_text) == 0 && strcmp(records[i].hostname, "*") != 0) {
			copy_text(entry->hostname, sizeof entry->hostname, records[i].hostname);
			return 1;
		}
	}
	return 0;
}

bool lease_device_type_lookup(const LeaseRecord *records, size_t count, const uint8_t *mac,
			      int32_t *device_type)
{
	for (size_t i = 0; i < count; i++) {
		// A record without a device type holds -1 and is passed over, as a later one of the same
		// MAC may have it.
		if (mac_equal(records[i].mac, mac) && records[i].device_type != -1) {
			*device_type = records[i].device_type;
			return true;
		}
	}
	return false;
}
