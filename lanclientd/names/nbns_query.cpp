/*
 * Sends a NetBIOS node status request straight to one client and copies the first name in its
 * answer to the caller's buffer. The answer must come from the client's address and carry the
 * request's id. The buffer is written last, so a failure leaves it untouched.
 */
#include "names/name_query.h"
#include "names/nbns_packet.h"
#include "names/transaction_id.h"
#include "names/udp_socket.h"

int nbns_node_status_query(const char *addr_text, NameBuffer &name, int timeout_ms)
{
	in_addr client;
	if (!ipv4_from_text(addr_text, &client))
		return 0;
	UdpSocket sock;
	uint8_t request[NBNS_REQUEST_LEN];
	uint16_t id = nbns_transaction_ids.next();
	nbns_build_request(request, id);
	uint8_t area[NBNS_RECEIVE_LEN];
	sockaddr_in from;
	ssize_t got = sock.ask(client, NBNS_PORT, request, sizeof request, timeout_ms, area, sizeof area, &from);
	// The request went to the client; an answer from anyone else is not its name.
	if (got <= 0 || from.sin_addr.s_addr != client.s_addr)
		return 0;

	char found[NBNS_NAME_MAX + 1];
	size_t len = nbns_parse_answer(area, static_cast<size_t>(got), id, found);
	if (len == 0 || !name.assign(found, len))
		return 0;
	return static_cast<int>(len);
}
