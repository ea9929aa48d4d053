// One rebuild of the ClientTable from the observations of one moment: leases,
// forwarding database, neighbour dump, association list, lease hook file and the
// remembered ArpSlots. Runs under client_table_lock held for writing.
#pragma once

#include "observe/leases.h"

#include <cstddef>
#include <cstdint>

// Entries in the rebuilt table, -1 when a source failed (the previous table stays),
// -2 when another cycle was running.
int refresh_cycle();

// The merge steps, in the order refresh_cycle runs them.
// Associated single-address stations become entries; everything else in the LAN
// prefix becomes a probe candidate. Uses assoc_list as it stands.
void merge_neighbour_records(const uint8_t *dump, size_t len);
// arp_slots_reset_active, assoc_list_refresh, then merge_neighbour_records.
void merge_neighbours(const uint8_t *dump, size_t len);
bool mac_has_single_ip(const uint8_t *mac, const uint8_t *dump, size_t len);
// Clears the slot of every candidate that did not answer, then empties the list.
void drop_silent_candidates();
void add_hook_wireless_clients();
void revalidate_arp_slots();
size_t name_clients(const LeaseRecord *leases, size_t count);
void assign_device_types(const LeaseRecord *leases, size_t count);
