#include "core/config_snapshot.h"

#include <cstdio>
#include <cstring>

char lan_ipaddr[LAN_IPADDR_SIZE];
int32_t lan_prefix_len;
char sys_mode[SYS_MODE_SIZE];
WirelessIfnameList wireless_ifnames;
const char lan_bridge_name[BRIDGE_NAME_SIZE] = "br-lan";

uint32_t ipv4_text_value(const char *text)
{
	uint32_t result = 0, octet = 0;
	for (const char *p = text; *p; p++) {
		if (*p >= '0' && *p <= '9') {
			octet = octet * 10 + static_cast<uint32_t>(*p - '0');
		} else if (*p == '.') {
			result = result * 256 + octet;
			octet = 0;
		}
	}
	return result * 256 + octet;
}

int netmask_prefix_len(const char *mask)
{
	unsigned a, b, c, d;
	if (!mask || sscanf(mask, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
		return -1;
	uint32_t m = (a << 24) + (b << 16) + (c << 8) + d;
	for (int p = 0; p < 32; p++)
		if (m & (1u << p))
			return 32 - p;
	return -1;
}

bool same_subnet(const char *a, const char *b)
{
	return same_subnet(a, b, lan_prefix_len);
}

bool same_subnet(const char *a, const char *b, int32_t prefix_len)
{
	if (!a || !b)
		return false;
	return same_subnet_value(ipv4_text_value(a), ipv4_text_value(b), prefix_len);
}

bool same_subnet_value(uint32_t a, uint32_t b, int32_t prefix_len)
{
	int shift = 32 - prefix_len;
	if (shift >= 32)
		return true;
	if (shift <= 0)
		return a == b;
	return (a >> shift) == (b >> shift);
}

bool sys_mode_is_router()
{
	return sys_mode[0] == '\0' || strncmp(sys_mode, "router", SYS_MODE_SIZE) == 0;
}

bool sys_mode_is_ap()
{
	return strcmp(sys_mode, "ap") == 0;
}
