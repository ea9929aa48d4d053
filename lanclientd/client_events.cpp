#include "client_events.h"

#include "client_view.h"

const char *client_change_name(ClientChange change)
{
	switch (change) {
	case CLIENT_JOIN:
		return "join";
	case CLIENT_LEAVE:
		return "leave";
	case CLIENT_ADDRESS:
		return "address";
	case CLIENT_RENAME:
		return "rename";
	case CLIENT_MOVE:
		return "move";
	}
	return "change";
}

bool client_snapshot_take(const ClientTable &table, ClientSnapshot &out)
{
	size_t n = 0;
	for (const ClientEntry *e = table.head; e; e = e->next)
		n++;
	out.count = 0;
	if (!out.rows.allocate(n))
		return false;
	for (const ClientEntry *e = table.head; e; e = e->next) {
		out.rows[out.count] = *e;
		out.rows[out.count].next = nullptr;
		out.count++;
	}
	return true;
}

void client_event_fill(struct blob_buf *b, ClientChange change, const ClientEntry &row, const ClientEntry *previous)
{
	ClientView v;
	client_view_fill(&row, &v);
	blobmsg_add_string(b, "action", client_change_name(change));
	blobmsg_add_string(b, "mac", v.mac);
	blobmsg_add_string(b, "ip", v.ip);
	blobmsg_add_string(b, "hostname", v.hostname);
	blobmsg_add_string(b, "wire_type", v.wire_type);
	blobmsg_add_string(b, "guest", v.guest);
	blobmsg_add_string(b, "device_type", device_type_name(row.device_type));
	if (!previous)
		return;
	ClientView p;
	client_view_fill(previous, &p);
	if (change == CLIENT_ADDRESS) {
		blobmsg_add_string(b, "previous_ip", p.ip);
	} else if (change == CLIENT_RENAME) {
		blobmsg_add_string(b, "previous_hostname", p.hostname);
	} else if (change == CLIENT_MOVE) {
		blobmsg_add_string(b, "previous_wire_type", p.wire_type);
		blobmsg_add_string(b, "previous_guest", p.guest);
	}
}
