#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "names/mdns_packet.h"
#include "names/name_query.h"
#include "names/transaction_id.h"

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

bool mdns_ask(const char *addr_text, PendingQuery &q)
{
	if (!ipv4_from_text(addr_text, &q.client))
		return false;
	sockaddr_in local{};
	local.sin_family = AF_INET;
	if (!lan_address(&local.sin_addr) ||
	    bind(q.sock.fd(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
		return false;

	uint8_t query[MDNS_QUERY_MAX];
	q.id = mdns_transaction_ids.next();
	q.query_len = mdns_build_reverse_query(query, reinterpret_cast<const uint8_t *>(&q.client.s_addr), q.id);
	in_addr group;
	if (!ipv4_from_text(MDNS_GROUP, &group))
		return false;
	return q.sock.send_to(group, MDNS_PORT, query, q.query_len);
}

int mdns_answer(PendingQuery &q, NameBuffer &name)
{
	uint8_t area[MDNS_RECEIVE_LEN];
	sockaddr_in from;
	ssize_t got = q.sock.receive(area, sizeof area, &from);
	if (got <= 0)
		return 0;

	size_t offset;
	size_t len = mdns_parse_answer(area, static_cast<size_t>(got), q.query_len, q.id, &offset);
	if (len == 0 || !name.assign(reinterpret_cast<const char *>(area + offset), len))
		return 0;
	return static_cast<int>(len);
}

}  // namespace

const QueryHalves mdns_reverse_halves = {mdns_ask, mdns_answer};

int mdns_reverse_query(const char *addr_text, NameBuffer &name, int timeout_ms)
{
	return query_by_halves(mdns_reverse_halves, addr_text, name, timeout_ms);
}
