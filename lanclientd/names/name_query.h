#pragma once

// The two host-name queries a name worker runs. Both have the query-function
// form: address text, name buffer, time-out in milliseconds; they return the
// name length (> 0) with the NUL-terminated name in the buffer, or 0 with the
// buffer untouched. One request, one wait, one datagram.
#include "names/name_buffer.h"

// NetBIOS node status query sent to the client itself (UDP port 137); only an
// answer from the client's own address is taken.
int nbns_node_status_query(const char *addr_text, NameBuffer &name, int timeout_ms);

// mDNS PTR query for the client's reverse name, sent from the LAN address to
// the mDNS group; gives the first label of the host name.
int mdns_reverse_query(const char *addr_text, NameBuffer &name, int timeout_ms);
