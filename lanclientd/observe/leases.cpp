#include "observe/leases.h"

#include "core/diag.h"
#include "core/hex_digit.h"
#include "core/text_copy.h"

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


int lease_file_read(HeapArray<LeaseRecord> &records, const char *path)
{
	if (sys_mode_is_ap()) {
		if (access(path, F_OK) != 0) {
			printf("/tmp/dhcp.leases doesn't exist, create it.\n");
			FILE *created = fopen(path, "we");
			if (created)
				fclose(created);
		} else {
			printf("/tmp/dhcp.leases exists, do nothing.\n");
		}
		fflush(stdout);
	}
	// Read-only: the daemon never writes the DHCP server's file.
	FILE *f = fopen(path, "re");
	if (!f) {
		diag_write("client_mgmt: dhcp.leases open error.\n");
		return 0;
	}
	size_t count = 0;
	char *line = nullptr;
	size_t line_cap = 0;
	while (getline(&line, &line_cap, f) >= 0) {
		if (count >= records.capacity() && !records.resize(records.capacity() + LEASE_RECORDS_STEP)) {
			diag_write("client_mgmt: out of memory!\n");
			free(line);
			fclose(f);
			return -2;
		}
		if (lease_line_parse(line, &records[count]))
			count++;
	}
	free(line);
	fclose(f);
	return static_cast<int>(count);
}

int lease_name_lookup(const LeaseRecord *records, size_t count, const uint8_t *mac,
		      ClientEntry *entry, const char *ip_text)
{
	memset(entry->hostname, 0, sizeof entry->hostname);
	for (size_t i = 0; i < count; i++) {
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
		if (mac_equal(records[i].mac, mac) && records[i].device_type != -1) {
			*device_type = records[i].device_type;
			return true;
		}
	}
	return false;
}
