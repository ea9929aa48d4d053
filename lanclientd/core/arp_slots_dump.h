#pragma once

struct blob_buf;

// One unnamed table {"mac","ip","active"} per used ArpSlot, in slot order.
// The caller holds client_table_lock.
void arp_slots_dump(struct blob_buf *reply);
