// The text form of one device in the bus replies.
#pragma once

#include "core/client_table.h"

struct ClientView {
	char hostname[HOSTNAME_SIZE];
	char ip[IPV4_TEXT_SIZE];
	char mac[MAC_TEXT_SIZE];
	char wire_type[16];
	char guest[16];
};

// Six uppercase hexadecimal pairs joined by '-': 17 characters and the NUL.
void mac_to_text(const uint8_t *mac, char text[MAC_TEXT_SIZE]);
void client_view_fill(const ClientEntry *source, ClientView *view);
