/*
 * Walks the shared slot table and adds each used slot to the reply, with the MAC in lower case and
 * the active flag as text.
 */
#include "core/arp_slots_dump.h"

#include "core/client_table.h"

extern "C" {
#include <libubox/blobmsg.h>
}


void arp_slots_dump(struct blob_buf *reply)
{
	for (const ArpSlot &s : arp_slot_table.slots) {
		if (s.ip == 0)
			continue;
		char mac[MAC_TEXT_SIZE], ip[IPV4_TEXT_SIZE];
		mac_to_dashed_text(s.mac, mac, false);
		ipv4_to_text(s.ip, ip);
		void *t = blobmsg_open_table(reply, "");
		blobmsg_add_string(reply, "mac", mac);
		blobmsg_add_string(reply, "ip", ip);
		blobmsg_add_string(reply, "active", s.active ? "1" : "0");
		blobmsg_close_table(reply, t);
	}
}
