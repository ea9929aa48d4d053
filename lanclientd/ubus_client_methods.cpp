// The client methods of client_mgmt: "get", "get_ARP", "update", "lan_update"
// and "clients".
#include "client_view.h"
#include "core/diag.h"
#include "core/arp_slots_dump.h"
#include "core/client_table.h"
#include "core/config_snapshot.h"
#include "core/heap_buffer.h"
#include "core/main_loop.h"
#include "observe/neigh_dump.h"
#include "observe/neigh_walk.h"
#include "report_neigh.h"
#include "ubus_server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

ClientMethodSources sources = {UCI_CONFIG_DIR, neigh_dump_fetch};

// blobmsg_parse leaves a null pointer for an argument that was not given; that and an empty value
// both count as absent.
bool present(const struct blob_attr *a)
{
	return a && blobmsg_data_len(a) > 0;
}

// Fills n_policy pointers, so the array a handler passes must be at least as long as the policy
// table its method was registered with.
int parse_args(struct ubus_method const *m, struct blob_attr *msg, struct blob_attr **tb)
{
	return blobmsg_parse(m->policy, m->n_policy, tb, blob_data(msg), blob_len(msg));
}

// An argument named in the policy but of another type would be dropped by the
// parse as if it were absent; a caller who sent it meant something by it.
bool arguments_well_typed(struct ubus_method const *m, struct blob_attr *msg)
{
	struct blob_attr *a;
	size_t rem;
	blob_for_each_attr(a, msg, rem) {
		if (!blobmsg_check_attr(a, true))
			return false;
		for (int i = 0; i < m->n_policy; i++)
			if (strcmp(blobmsg_name(a), m->policy[i].name) == 0 &&
			    blobmsg_type(a) != m->policy[i].type)
				return false;
	}
	return true;
}

// Finds the called method in the object's own table, which gives the handler its policy. On null
// the handlers return 0 without a reply.
const struct ubus_method *method_of(struct ubus_object *obj, const char *name)
{
	for (int i = 0; i < obj->n_methods; i++)
		if (strcmp(obj->methods[i].name, name) == 0)
			return &obj->methods[i];
	return nullptr;
}

// Appends one unnamed table to reply_buf. The caller has initialised the buffer and holds the
// table lock, since e points into the client table.
void add_client(const ClientEntry *e)
{
	ClientView v;
	client_view_fill(e, &v);
	void *t = blobmsg_open_table(&reply_buf, "");
	blobmsg_add_string(&reply_buf, "hostname", v.hostname);
	blobmsg_add_string(&reply_buf, "ip", v.ip);
	blobmsg_add_string(&reply_buf, "mac", v.mac);
	blobmsg_add_string(&reply_buf, "wire_type", v.wire_type);
	blobmsg_add_string(&reply_buf, "guest", v.guest);
	blobmsg_add_string(&reply_buf, "device_type", device_type_name(e->device_type));
	blobmsg_close_table(&reply_buf, t);
}

// 0 main LAN, 1 guest network, 2 unknown address or unclassified.
uint8_t guest_code(uint32_t ip)
{
	// Held until the return, because e points into the table.
	TableReadLock lock;
	const ClientEntry *e = client_table_find_by_ip(ip);
	if (e && e->guest == GUEST_NO)
		return 0;
	if (e && e->guest == GUEST_YES)
		return 1;
	return 2;
}

}  // namespace

void client_method_sources_set(const ClientMethodSources &s)
{
	sources = s;
}

int client_mgmt_get(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		    const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[GET_MAX];
	const struct ubus_method *m = method_of(obj, method);
	// Arguments it cannot use get no reply, and the status says why: a caller
	// must not take the silence for an answer.
	if (!m || parse_args(m, msg, tb) < 0 || !present(tb[GET_REQUEST_TYPE]))
		return UBUS_STATUS_INVALID_ARGUMENT;
	blob_buf_init(&reply_buf, 0);
	uint32_t key;
	switch (blobmsg_get_u32(tb[GET_REQUEST_TYPE])) {
	case 0: {
		TableReadLock lock;
		for (const ClientEntry *e = client_table.head; e; e = e->next)
			add_client(e);
		ubus_send_reply(ctx, req, reply_buf.head);
		return 0;
	}
	case 1:
		if (!present(tb[GET_IPV4_ADDR]))
			return UBUS_STATUS_INVALID_ARGUMENT;
		key = blobmsg_get_u32(tb[GET_IPV4_ADDR]);
		break;
	case 2:
		for (int i = GET_IPV6_BYTE1; i <= GET_IPV6_BYTE4; i++)
			if (!present(tb[i]))
				return UBUS_STATUS_INVALID_ARGUMENT;
		key = blobmsg_get_u32(tb[GET_IPV6_BYTE4]);
		break;
	default:
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	blobmsg_add_u8(&reply_buf, "guest", guest_code(key));
	ubus_send_reply(ctx, req, reply_buf.head);
	return 0;
}

int client_mgmt_get_arp(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
			const char *, struct blob_attr *)
{
	HeapArray<uint8_t> dump;
	int len = sources.neigh_dump(dump);
	if (len < 0)
		return -1;
	blob_buf_init(&reply_buf, 0);
	neigh_for_each_ipv4(dump.data(), static_cast<size_t>(len), [](const NeighRecord &r) {
		if (r.state == NEIGH_STATE_NOARP || !r.has_dst || !r.has_lladdr)
			return;
		auto ip = ip_to_string(r.dst);
		if (!ip)
			return;
		char mac[MAC_TEXT_SIZE];
		mac_to_text(r.lladdr, mac);
		void *t = blobmsg_open_table(&reply_buf, "");
		blobmsg_add_string(&reply_buf, "ip", ip.get());
		blobmsg_add_string(&reply_buf, "mac", mac);
		blobmsg_close_table(&reply_buf, t);
	});
	ubus_send_reply(ctx, req, reply_buf.head);
	return 0;
}

int client_mgmt_update(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		       const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[UPDATE_MAX];
	const struct ubus_method *m = method_of(obj, method);
	// No arguments at all do not parse (libubox refuses an empty message):
	// nothing was asked and nothing is done, as before.
	if (m && blob_len(msg) == 0)
		return 0;
	if (!m || parse_args(m, msg, tb) < 0 || !arguments_well_typed(m, msg))
		return UBUS_STATUS_INVALID_ARGUMENT;
	// Every argument is checked before any is acted on: a refused call changes nothing.
	char line[160];
	if (present(tb[UPDATE_INTERVAL]) && static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_INTERVAL])) <= 0) {
		snprintf(line, sizeof line, "client_mgmt: interval %d refused, kept %d: it must be 1 ms or more.\n",
			 static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_INTERVAL])), interval.load(std::memory_order_relaxed));
		diag_write(line);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	if (present(tb[UPDATE_DELAY]) && static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_DELAY])) < 0) {
		snprintf(line, sizeof line, "client_mgmt: delay %d refused: it must be 0 ms or more.\n",
			 static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_DELAY])));
		diag_write(line);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	uint8_t mac[6];
	uint32_t ip = 0;
	if (present(tb[UPDATE_REPORT_NEIGH]) && !report_neigh_parse(blobmsg_get_string(tb[UPDATE_REPORT_NEIGH]), mac, &ip)) {
		diag_write("client_mgmt: report_neigh refused: it must be a MAC with ':', spaces and an IPv4 address.\n");
		return UBUS_STATUS_INVALID_ARGUMENT;
	}

	bool acted = false;
	if (present(tb[UPDATE_DELAY])) {
		uloop_timeout_set(&status_timer, static_cast<int>(blobmsg_get_u32(tb[UPDATE_DELAY])));
		acted = true;
	}
	if (present(tb[UPDATE_INTERVAL])) {
		auto value = static_cast<int32_t>(blobmsg_get_u32(tb[UPDATE_INTERVAL]));
		interval_set(value);
		// A delay given in the same call stands; otherwise a shorter period
		// must not wait out the expiry armed with the old one.
		int64_t left = uloop_timeout_remaining64(&status_timer);
		if (!present(tb[UPDATE_DELAY]) && (left < 0 || left > value))
			uloop_timeout_set(&status_timer, value);
		acted = true;
	}
	if (present(tb[UPDATE_PRINT_NEIGH]) && blobmsg_get_u32(tb[UPDATE_PRINT_NEIGH]) != 0) {
		blob_buf_init(&reply_buf, 0);
		{
			TableReadLock lock;
			arp_slots_dump(&reply_buf);
		}
		ubus_send_reply(ctx, req, reply_buf.head);
		acted = true;
	}
	if (present(tb[UPDATE_REPORT_NEIGH])) {
		acted = true;
		TableWriteLock lock;
		if (!arp_slot_matches(ip, mac)) {
			arp_slot_set(ip, mac);
			acted = false;
		}
	}
	if (!acted)
		status_pass_if_clients();
	return 0;
}

int client_mgmt_lan_update(struct ubus_context *, struct ubus_object *, struct ubus_request_data *,
			   const char *, struct blob_attr *)
{
	TableWriteLock lock;
	load_lan_address(sources.config_dir);
	return 0;
}

int client_mgmt_clients(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req,
			const char *, struct blob_attr *)
{
	blob_buf_init(&reply_buf, 0);
	void *list = blobmsg_open_array(&reply_buf, "clients");
	{
		TableReadLock lock;
		for (const ClientEntry *e = client_table.head; e; e = e->next)
			add_client(e);
	}
	blobmsg_close_array(&reply_buf, list);
	ubus_send_reply(ctx, req, reply_buf.head);
	return 0;
}
