#pragma once

// The two host-name queries a name worker runs. Both have the query-function
// form: address text, name buffer, time-out in milliseconds; they return the
// name length (> 0) with the NUL-terminated name in the buffer, or 0 with the
// buffer untouched. One request, one wait, one datagram.
#include "names/name_buffer.h"
#include "names/udp_socket.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// NetBIOS node status query sent to the client itself (UDP port 137); only an
// answer from the client's own address is taken.
int nbns_node_status_query(const char *addr_text, NameBuffer &name, int timeout_ms);

// mDNS PTR query for the client's reverse name, sent from the LAN address to
// the mDNS group; gives the first label of the host name.
int mdns_reverse_query(const char *addr_text, NameBuffer &name, int timeout_ms);

// A query in flight: the socket its request went out on and what the answer
// must match.
struct PendingQuery {
	UdpSocket sock;
	in_addr client{};
	uint16_t id = 0;
	size_t query_len = 0;
};

// A query function in two halves, so that a worker can have several queries in
// flight and wait for them together: ask sends the request (false: nothing went
// out, the query gives 0); answer reads the one datagram once the socket is
// readable and gives the query's result. The query function is ask, one wait of
// its time-out, then answer.
struct QueryHalves {
	bool (*ask)(const char *addr_text, PendingQuery &query);
	int (*answer)(PendingQuery &query, NameBuffer &name);
};
extern const QueryHalves nbns_node_status_halves;
extern const QueryHalves mdns_reverse_halves;

// The query function of two halves: ask, one wait of the time-out, answer.
int query_by_halves(const QueryHalves &halves, const char *addr_text, NameBuffer &name, int timeout_ms);
