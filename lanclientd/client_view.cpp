/*
 * Turns a client entry into the fixed-size texts of a reply.
 */
#include "client_view.h"

#include "core/text_copy.h"

#include <cstdio>
#include <cstring>

void mac_to_text(const uint8_t *mac, char text[MAC_TEXT_SIZE])
{
	mac_to_dashed_text(mac, text, true);
}

void client_view_fill(const ClientEntry *source, ClientView *view)
{
	*view = ClientView{};
	// The view was zeroed first, so leaving out the last byte keeps the name terminated.
	memcpy(view->hostname, source->hostname, HOSTNAME_SIZE - 1);
	// Without memory for the text, the address stays empty.
	if (auto ip = ip_to_string(source->ip))
		copy_text(view->ip, sizeof view->ip, ip.get());
	mac_to_text(source->mac, view->mac);
	copy_text(view->wire_type, sizeof view->wire_type, wire_type_text(source->wire_type));
	copy_text(view->guest, sizeof view->guest, guest_text(source->wire_type, source->guest));
}
