/*
 * Asks the mDNS group for one client's reverse name and stores the first label of the answer in
 * the caller's buffer. The socket is bound to the LAN address before the question goes out, and
 * the answer is matched by the id put into that question. Every failed step returns 0 before the
 * buffer changes.
 */
#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "names/mdns_packet.h"
#include "names/name_query.h"
#include "names/transaction_id.h"
#include "names/udp_socket.h"

#include <sys/socket.h>

#include <cstring>

namespace {

// "lan_update" rewrites the LAN address under the table's write lock; copy it
// under the read lock so the bind never sees half a text.
bool lan_address(in_addr *out)
{
	char text[LAN_IPADDR_SIZE];
	{
		TableReadLock lock;
		memcpy(text, lan_ipaddr, sizeof text);
	}
	text[sizeof text - 1] = '\0';
	return ipv4_from_text(text, out);
}

}  // namespace

int mdns_reverse_query(const char *addr_text, NameBuffer &name, int timeout_ms)
{
	in_addr client;
	if (!ipv4_from_text(addr_text, &client))
		return 0;
	UdpSocket sock;
	sockaddr_in local{};
	local.sin_family = AF_INET;
	// The port stays 0, so the kernel picks a free source port. A socket that did not open has
	// descriptor -1, which makes this bind fail too.
	if (!lan_address(&local.sin_addr) ||
	    bind(sock.fd(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
		return 0;

	uint8_t query[MDNS_QUERY_MAX];
	uint16_t id = mdns_transaction_ids.next();
	size_t query_len = mdns_build_reverse_query(query, reinterpret_cast<const uint8_t *>(&client.s_addr), id);
	in_addr group;
	if (!ipv4_from_text(MDNS_GROUP, &group))
		return 0;
	uint8_t area[MDNS_RECEIVE_LEN];
	sockaddr_in from;
	ssize_t got = sock.ask(group, MDNS_PORT, query, query_len, timeout_ms, area, sizeof area, &from);
	if (got <= 0)
		return 0;

	size_t offset;
	size_t len = mdns_parse_answer(area, static_cast<size_t>(got), query_len, id, &offset);
	if (len == 0 || !name.assign(reinterpret_cast<const char *>(area + offset), len))
		return 0;
	return static_cast<int>(len);
}
