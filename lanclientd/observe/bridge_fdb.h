// Which bridge port each MAC was last seen behind: every bridge's forwarding
// database and port list (sysfs, with the legacy bridge ioctls as fallback), and a
// hash from MAC to forwarding record for the per-client look-ups of classification.
#pragma once

#include "core/heap_buffer.h"
#include "observe/net_system.h"

#include <linux/if_bridge.h>

#include <cstddef>
#include <cstdint>

inline constexpr int BRIDGE_MAX = 64;
inline constexpr int PORT_MAX = 64;
inline constexpr size_t IFNAME_FIELD = 16;
inline constexpr int FDB_CHUNK = 64;
inline constexpr int FDB_BUCKETS = 256;

struct BridgeRow {
	char name[IFNAME_FIELD];
	uint32_t count;  // forwarding records read for this bridge
};

struct BridgeList {
	BridgeRow rows[BRIDGE_MAX];
};

struct PortRow {
	char bridge[IFNAME_FIELD];
	uint8_t port_no;  // low 8 bits of the kernel's port number
	char ifname[IFNAME_FIELD];
};

struct PortTable {
	PortRow rows[PORT_MAX];
};

// The kernel's forwarding record, as sysfs and the ioctl hand it out.
using FdbEntry = struct __fdb_entry;
static_assert(sizeof(FdbEntry) == 16);

struct FdbNode {
	uint8_t mac[6];
	uint8_t port_no;
	uint8_t is_local;
	uint32_t ageing_timer_value;
	uint8_t port_hi;
	char bridge[IFNAME_FIELD];
	FdbNode *next;
};

extern BridgeList bridge_list;
extern PortTable port_table;

// Reads every bridge's records into records (grown as needed) and refills
// bridge_list and port_table. Number of records, or -1.
int bridge_fdb_read_all(HeapArray<FdbEntry> &records, const NetSystem &sys = net_system_live);

unsigned fdb_bucket_index(const uint8_t *mac);
// Chains count nodes built from the records into the 256 bucket heads, naming each
// node's bridge from bridge_list.
void fdb_hash_build(const FdbEntry *records, FdbNode *nodes, size_t count, FdbNode **heads);
const FdbNode *fdb_find(const uint8_t *mac, FdbNode *const *heads);
// 0 and the port's interface name, or -1 when no row of port_table matches.
int port_table_lookup(char out[IFNAME_FIELD], uint8_t port_no, const char *bridge);
