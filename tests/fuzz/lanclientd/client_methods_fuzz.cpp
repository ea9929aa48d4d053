// Arbitrary blobmsg arguments for the four client methods of client_mgmt, called as
// the bus would call them but with a fake request and no bus: the reply each sends
// lands in this file and must be a well-formed message; "get" for an address must
// answer with the guest code of the table built here.
//
// Input: [method selector][blobmsg attributes of the argument table...]
#include "core/client_table.h"
#include "ubus_server.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

// The client methods only: the history methods write the history file.
struct ubus_method methods[] = {
	UBUS_METHOD("update", client_mgmt_update, update_policy),
	UBUS_METHOD_NOARG("get_ARP", client_mgmt_get_arp),
	UBUS_METHOD_NOARG("lan_update", client_mgmt_lan_update),
	UBUS_METHOD("get", client_mgmt_get, get_policy),
};
struct ubus_object object = {};

int replies;
int reply_guest;  // the "guest" member of the last reply, or -1

struct Station {
	const char *ip;
	uint8_t guest;
	int code;  // what "get" answers for it
};
const Station stations[] = {
	{"192.168.1.10", GUEST_NO, 0}, {"192.168.1.11", GUEST_YES, 1}, {"192.168.1.12", GUEST_UNCLASSIFIED, 2},
};

void build_table()
{
	client_table_init();
	for (const Station &s : stations) {
		const uint8_t mac[6] = {2, 0, 0, 0, 0, static_cast<uint8_t>(s.code)};
		ClientEntry *e = client_table_add(inet_addr(s.ip), mac);
		if (!e)
			abort();
		e->guest = s.guest;
	}
	object.name = "client_mgmt";
	object.methods = methods;
	object.n_methods = sizeof methods / sizeof methods[0];
}

void check_members(const struct blob_attr *list, size_t len, bool named)
{
	struct blob_attr *a;
	size_t rem = len;
	__blob_for_each_attr(a, list, rem) {
		// the daemon's list members carry empty names: only the layout is checked
		if (!blobmsg_check_attr(a, false))
			abort();
		if (blobmsg_type(a) == BLOBMSG_TYPE_TABLE || blobmsg_type(a) == BLOBMSG_TYPE_ARRAY)
			check_members(static_cast<const struct blob_attr *>(blobmsg_data(a)), blobmsg_data_len(a),
				      blobmsg_type(a) == BLOBMSG_TYPE_TABLE);
		if (named && blobmsg_type(a) == BLOBMSG_TYPE_INT8 && strcmp(blobmsg_name(a), "guest") == 0)
			reply_guest = blobmsg_get_u8(a);
	}
}

int expected_guest(uint32_t key)
{
	for (const Station &s : stations)
		if (inet_addr(s.ip) == key)
			return s.code;
	return 2;
}

}  // namespace

// The fake bus: a reply is checked and counted instead of sent.
int ubus_send_reply(struct ubus_context *, struct ubus_request_data *, struct blob_attr *msg)
{
	replies++;
	reply_guest = -1;
	check_members(static_cast<const struct blob_attr *>(blob_data(msg)), blob_len(msg), true);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = (build_table(), true);
	(void)ready;
	if (size < 1)
		return 0;
	const struct ubus_method &m = methods[data[0] % object.n_methods];
	// The argument message in an exact-size buffer: a blob header over the rest.
	const size_t len = size - 1 + sizeof(struct blob_attr);
	if (len > BLOB_ATTR_LEN_MASK)
		return 0;
	auto *msg = static_cast<struct blob_attr *>(malloc(len));
	blob_set_raw_len(msg, static_cast<unsigned>(len));
	memcpy(blob_data(msg), data + 1, size - 1);

	// "update" may set ARP slots: every input starts from none
	arp_slot_table = ArpSlotTable{};
	struct ubus_request_data req = {};
	replies = 0;
	reply_guest = -1;
	m.handler(nullptr, &object, &req, m.name, msg);

	if (m.handler == client_mgmt_get) {
		struct blob_attr *tb[GET_MAX];
		if (blobmsg_parse(get_policy, GET_MAX, tb, blob_data(msg), blob_len(msg)) == 0 && tb[GET_REQUEST_TYPE] &&
		    blobmsg_data_len(tb[GET_REQUEST_TYPE]) > 0 && blobmsg_get_u32(tb[GET_REQUEST_TYPE]) == 1 &&
		    tb[GET_IPV4_ADDR] && blobmsg_data_len(tb[GET_IPV4_ADDR]) > 0) {
			if (replies != 1 || reply_guest != expected_guest(blobmsg_get_u32(tb[GET_IPV4_ADDR])))
				abort();
		}
	}
	free(msg);
	return 0;
}
