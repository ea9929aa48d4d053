#include "names/name_query.h"
#include "names/nbns_packet.h"
#include "names/transaction_id.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

bool nbns_ask(const char *addr_text, PendingQuery &q)
{
	if (!ipv4_from_text(addr_text, &q.client))
		return false;
	// A client without NetBIOS answers the request with an ICMP port
	// unreachable; with IP_RECVERR that ends the wait at once (the receive
	// then fails) instead of after the whole time-out.
	int on = 1;
	setsockopt(q.sock.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
	uint8_t request[NBNS_REQUEST_LEN];
	q.id = nbns_transaction_ids.next();
	nbns_build_request(request, q.id);
	return q.sock.send_to(q.client, NBNS_PORT, request, sizeof request);
}

int nbns_answer(PendingQuery &q, NameBuffer &name)
{
	uint8_t area[NBNS_RECEIVE_LEN];
	sockaddr_in from;
	ssize_t got = q.sock.receive(area, sizeof area, &from);
	// The request went to the client; an answer from anyone else is not its name.
	if (got <= 0 || from.sin_addr.s_addr != q.client.s_addr)
		return 0;

	char found[NBNS_NAME_MAX + 1];
	size_t len = nbns_parse_answer(area, static_cast<size_t>(got), q.id, found);
	if (len == 0 || !name.assign(found, len))
		return 0;
	return static_cast<int>(len);
}

}  // namespace

const QueryHalves nbns_node_status_halves = {nbns_ask, nbns_answer};

int nbns_node_status_query(const char *addr_text, NameBuffer &name, int timeout_ms)
{
	return query_by_halves(nbns_node_status_halves, addr_text, name, timeout_ms);
}
