// One rebuild of the ClientTable from the observations of one moment: leases,
// forwarding database, neighbour dump, association list, lease hook file and the
// remembered ArpSlots. The cycle reads its sources and builds the next table with
// client_table_lock free, ARP window included, and holds the lock for writing only
// to publish the result, so readers never wait for the network.
#pragma once

#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "observe/assoc_list.h"
#include "observe/hook_file.h"
#include "observe/leases.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Held by a running cycle. It guards what only cycles use (the ProbeList, the
// association list, the interface class cache, the bridge address, the kept ARP
// socket) and lease_file_path. Taken before client_table_lock, never while
// holding it.
extern pthread_mutex_t refresh_cycle_lock;

// Entries in the rebuilt table, -1 when a source failed (the previous table stays),
// -2 when another cycle was running or a writer held client_table_lock.
int refresh_cycle();

// What the steps of a cycle act on: the table being built, the slots it works
// on, the LAN address and prefix as the cycle found them, and the hook file.
struct CycleWork {
	ClientTable *table;
	ArpSlotTable *slots;
	char lan_ipaddr[LAN_IPADDR_SIZE];
	int32_t lan_prefix_len;
	const HookFile *hooks;  // null: each look-up reads the hook file itself
};

// The live ClientTable and ArpSlotTable with the LAN settings as they stand, for
// callers that hold client_table_lock for writing.
CycleWork live_cycle_work();

// Publishes a built table and the cycle's slots under the write lock. A slot that
// another writer changed since `before` was taken keeps that writer's value: the
// change counts as made after the cycle. `next` receives the old table.
void refresh_cycle_publish(ClientTable &next, const ArpSlotTable &slots, const ArpSlotTable &before);

// The merge steps, in the order refresh_cycle runs them.
// Associated single-address stations become entries; everything else in the LAN
// prefix becomes a probe candidate. Uses assoc_list as it stands.
void merge_neighbour_records(const uint8_t *dump, size_t len, const CycleWork &w = live_cycle_work());
// arp_slots_reset_active, assoc_list_refresh (through the given backends, the
// library's when none), then merge_neighbour_records.
void merge_neighbours(const uint8_t *dump, size_t len, const CycleWork &w = live_cycle_work(),
		      AssocBackendLookup backend = nullptr);
bool mac_has_single_ip(const uint8_t *mac, const uint8_t *dump, size_t len,
		       const CycleWork &w = live_cycle_work());
// Clears the slot of every candidate that did not answer, then empties the list.
void drop_silent_candidates(const CycleWork &w = live_cycle_work());
void add_hook_wireless_clients(const CycleWork &w = live_cycle_work());
void revalidate_arp_slots(const CycleWork &w = live_cycle_work());
size_t name_clients(const LeaseRecord *leases, size_t count, const CycleWork &w = live_cycle_work());
void assign_device_types(const LeaseRecord *leases, size_t count, const CycleWork &w = live_cycle_work());
