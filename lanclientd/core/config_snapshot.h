// Settings read from uci at start-up: the LAN address and prefix (which neighbours
// are LAN clients, where mDNS queries come from), the system mode and the wireless
// interface names whose stations are listed every cycle.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t LAN_IPADDR_SIZE = 16;
inline constexpr size_t SYS_MODE_SIZE = 16;
inline constexpr int WIRELESS_IFNAME_MAX = 50;
inline constexpr size_t WIRELESS_IFNAME_SIZE = 20;
inline constexpr size_t WIRELESS_IFNAME_MAX_LEN = 18;
inline constexpr size_t BRIDGE_NAME_SIZE = 20;

struct WirelessIfnameList {
	char names[WIRELESS_IFNAME_MAX][WIRELESS_IFNAME_SIZE];
	int count;
};

// lan_ipaddr and lan_prefix_len change after start-up only through "lan_update",
// under client_table_lock held for writing; read them under the lock.
extern char lan_ipaddr[LAN_IPADDR_SIZE];
extern int32_t lan_prefix_len;
extern char sys_mode[SYS_MODE_SIZE];
extern WirelessIfnameList wireless_ifnames;
extern const char lan_bridge_name[BRIDGE_NAME_SIZE];

inline constexpr const char *UCI_CONFIG_DIR = "/etc/config";

// Loaders; the directory argument exists for tests, the daemon uses the default.
void load_lan_address(const char *confdir = UCI_CONFIG_DIR);
void load_sys_mode(const char *confdir = UCI_CONFIG_DIR);
void load_wireless_ifnames(const char *confdir = UCI_CONFIG_DIR);

// Host-order value of a dotted quad, digits and dots only, no validation.
uint32_t ipv4_text_value(const char *text);
// Prefix length of a dotted netmask: 32 minus the position of its lowest set bit.
// -1 when the text does not hold four numbers or no bit is set.
int netmask_prefix_len(const char *mask);
// Both addresses share the first lan_prefix_len bits.
bool same_subnet(const char *a, const char *b);
// The same for a prefix length taken earlier.
bool same_subnet(const char *a, const char *b, int32_t prefix_len);
// The same for host-order address values.
bool same_subnet_value(uint32_t a, uint32_t b, int32_t prefix_len);
// Router mode: an empty mode or "router" (first 16 characters).
bool sys_mode_is_router();
bool sys_mode_is_ap();
