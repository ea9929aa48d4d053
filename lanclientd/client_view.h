// The text form of one device in the bus replies.
#pragma once

#include "core/client_table.h"

inline constexpr size_t MAC_TEXT_SIZE = 18;

struct ClientView {
	char hostname[HOSTNAME_SIZE];
	char ip[16];
	char mac[MAC_TEXT_SIZE];
	char wire_type[16];
	char guest[16];
};

// Six uppercase hexadecimal pairs joined by '-': 17 characters and the NUL.
void mac_to_text(const uint8_t *mac, char text[MAC_TEXT_SIZE]);
void client_view_fill(const ClientEntry *source, ClientView *view);
