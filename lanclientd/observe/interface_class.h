// Attachment and guest network of a client: its MAC is followed through the
// forwarding database to a bridge port, and the port's interface name is
// classified from the wireless, hivenet and profile configuration, once per name.
#pragma once

#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "observe/bridge_fdb.h"

#include <cstddef>
#include <cstdint>

inline constexpr int INTERFACE_CLASS_MAX = 64;
inline constexpr const char *PROFILE_CONFIG_DIR = "/etc/profile.d";

struct InterfaceClass {
	uint8_t wire_type;  // WireType
	uint8_t guest;      // 1 guest, 2 not guest
};

struct InterfaceClassRow {
	char ifname[IFNAME_FIELD];
	InterfaceClass cls;
};

struct InterfaceClassCache {
	InterfaceClassRow rows[INTERFACE_CLASS_MAX];
	uint8_t count;
};

extern InterfaceClassCache interface_class_cache;

// Value of profile.@<type>[0].<option>: its full length, at most size-1 characters
// copied; 0 when missing or when an argument is absent or size is not positive.
size_t profile_option_read(const char *section_type, const char *option, char *out, int size,
			   const char *profiledir = PROFILE_CONFIG_DIR);

InterfaceClass interface_classify(const char *ifname, const char *confdir = UCI_CONFIG_DIR,
				  const char *profiledir = PROFILE_CONFIG_DIR);

// Sets wire_type and guest of every ClientEntry whose port can be found.
void classify_clients(FdbNode *const *heads);
void classify_clients(ClientTable &table, FdbNode *const *heads);
