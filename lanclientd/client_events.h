// What changed in the ClientTable between two looks at it, and the bus events
// that say so. The bus thread keeps the last look (a copy of the rows, made
// under client_table_lock for reading), compares it with a new one after
// every refresh cycle and sends one event per change, with no lock held.
#pragma once

#include "core/client_table.h"
#include "core/heap_buffer.h"

extern "C" {
#include <libubox/blobmsg.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>

// Event of the ClientTable's changes; its "action" is one of the texts below.
inline constexpr const char *CLIENT_EVENT = "client_mgmt.client";

enum ClientChange : uint8_t {
	CLIENT_JOIN,     // a MAC not in the table before
	CLIENT_LEAVE,    // a MAC no longer in it
	CLIENT_ADDRESS,  // same MAC, another address
	CLIENT_RENAME,   // same MAC, another host name
	CLIENT_MOVE,     // same MAC, another attachment (wire_type or guest)
};

// "join", "leave", "address", "rename", "move".
const char *client_change_name(ClientChange change);

// The rows of the table at one moment (their `next` links are not used).
struct ClientSnapshot {
	HeapArray<ClientEntry> rows;
	size_t count = 0;
};

// Copies the rows; the caller holds client_table_lock. false without memory
// (out is then empty).
bool client_snapshot_take(const ClientTable &table, ClientSnapshot &out);

// Calls visit(change, row, previous) for every change from before to after:
// first, in the order of after, the changes of the rows that stayed (address,
// rename, move, in that order) and the joins; then, in the order of before, the
// leaves (row is then the row as it was, previous none). A row matches the
// earlier row with the same MAC and address; a MAC listed with other addresses
// than before is matched to its remaining earlier rows in order.
template <typename Visit>
void client_snapshot_diff(const ClientSnapshot &before, const ClientSnapshot &after, Visit &&visit);

// The event's fields: "action", then "mac", "ip", "hostname", "wire_type",
// "guest" and "device_type" as the replies give them, and for the changes of
// a row that stayed the earlier value ("previous_ip", "previous_hostname",
// "previous_wire_type" with "previous_guest").
void client_event_fill(struct blob_buf *b, ClientChange change, const ClientEntry &row, const ClientEntry *previous);

// -- implementation of the template -------------------------------------------

namespace client_events_detail {

inline bool same_mac(const ClientEntry &a, const ClientEntry &b)
{
	return memcmp(a.mac, b.mac, MAC_LEN) == 0;
}

}  // namespace client_events_detail

template <typename Visit>
void client_snapshot_diff(const ClientSnapshot &before, const ClientSnapshot &after, Visit &&visit)
{
	using client_events_detail::same_mac;
	HeapArray<uint8_t> taken;      // before rows already matched
	HeapArray<size_t> partner;     // for each after row: 1 + index into before, or 0
	if (!taken.allocate(before.count) || !partner.allocate(after.count))
		return;
	for (size_t a = 0; a < after.count; a++)
		for (size_t b = 0; b < before.count; b++)
			if (!taken[b] && same_mac(after.rows[a], before.rows[b]) && after.rows[a].ip == before.rows[b].ip) {
				taken[b] = 1;
				partner[a] = b + 1;
				break;
			}
	for (size_t a = 0; a < after.count; a++)
		for (size_t b = 0; !partner[a] && b < before.count; b++)
			if (!taken[b] && same_mac(after.rows[a], before.rows[b])) {
				taken[b] = 1;
				partner[a] = b + 1;
			}
	for (size_t a = 0; a < after.count; a++) {
		const ClientEntry &now = after.rows[a];
		if (!partner[a]) {
			visit(CLIENT_JOIN, now, static_cast<const ClientEntry *>(nullptr));
			continue;
		}
		const ClientEntry &was = before.rows[partner[a] - 1];
		if (now.ip != was.ip)
			visit(CLIENT_ADDRESS, now, &was);
		if (strncmp(now.hostname, was.hostname, HOSTNAME_SIZE) != 0)
			visit(CLIENT_RENAME, now, &was);
		if (now.wire_type != was.wire_type || now.guest != was.guest)
			visit(CLIENT_MOVE, now, &was);
	}
	for (size_t b = 0; b < before.count; b++)
		if (!taken[b])
			visit(CLIENT_LEAVE, before.rows[b], static_cast<const ClientEntry *>(nullptr));
}
