// The look-ups of one cycle into its lease records, by MAC and by address text,
// in constant time: the linear look-ups of leases.h cost a walk of every record
// for every client, which grows with the square of a large LAN. The answers are
// those of lease_name_lookup and lease_device_type_lookup.
#pragma once

#include "core/client_table.h"
#include "core/heap_buffer.h"
#include "observe/leases.h"

#include <cstddef>
#include <cstdint>

class LeaseIndex {
public:
	// False when out of memory; the caller then uses the linear look-ups.
	bool build(const LeaseRecord *records, size_t count);
	// As lease_name_lookup: the first record of the MAC with a name other than
	// "*", else the first such record of the address text.
	int name_lookup(const uint8_t *mac, ClientEntry *entry, const char *ip_text) const;
	// As lease_device_type_lookup: the first record of the MAC that has one.
	bool device_type_lookup(const uint8_t *mac, int32_t *device_type) const;

private:
	struct MacSlot {
		const LeaseRecord *named;
		const LeaseRecord *typed;
		const uint8_t *mac;  // null: free slot
	};
	HeapArray<MacSlot> by_mac_;
	HeapArray<const LeaseRecord *> by_ip_;  // the first named record of each text
	size_t mask_ = 0;
};
