#include "core/arp_slots_dump.h"

#include "core/client_table.h"

extern "C" {
#include <libubox/blobmsg.h>
}

#include <cstdio>

void arp_slots_dump(struct blob_buf *reply)
{
	for (const ArpSlot &s : arp_slot_table.slots) {
		if (s.ip == 0)
			continue;
		char mac[18], ip[16];
		snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", s.mac[0], s.mac[1], s.mac[2], s.mac[3], s.mac[4], s.mac[5]);
		const auto *o = reinterpret_cast<const uint8_t *>(&s.ip);
		snprintf(ip, sizeof ip, "%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
		void *t = blobmsg_open_table(reply, "");
		blobmsg_add_string(reply, "mac", mac);
		blobmsg_add_string(reply, "ip", ip);
		blobmsg_add_string(reply, "active", s.active ? "1" : "0");
		blobmsg_close_table(reply, t);
	}
}
