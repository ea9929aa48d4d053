// A C++ user of the platform headers, included as the daemons include them:
// libubox's headers have no extern "C" block of their own, libubus.h and
// uci.h have, iwinfo.h has none and draws -Wignored-qualifiers.
#include <signal.h>
extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
}
#include <libubus.h>
#include <uci.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
extern "C" {
#include <iwinfo.h>
}
#pragma GCC diagnostic pop

int cxx_user_calls();

namespace {

int reply(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *)
{
	static blob_buf b;
	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "result", "ok");
	return ubus_send_reply(ctx, req, b.head);
}

const blobmsg_policy policy[] = {
	{"request_type", BLOBMSG_TYPE_INT32},
};

ubus_method methods[] = {
	UBUS_METHOD("get", reply, policy),
	UBUS_METHOD_NOARG("get_ARP", reply),
};

ubus_object_type object_type = UBUS_OBJECT_TYPE("client_mgmt_type", methods);

}  // namespace

// Never run: it only has to compile and name what the daemons call.
int cxx_user_calls()
{
	ubus_object object{};
	object.name = "client_mgmt";
	object.type = &object_type;
	object.methods = methods;
	object.n_methods = sizeof methods / sizeof methods[0];
	ubus_context *ctx = ubus_connect("/var/run/ubus.sock");
	if (!ctx)
		return -1;
	int ret = ubus_add_object(ctx, &object);
	if (ret)
		(void)ubus_strerror(ret);
	uloop_end();
	ubus_free(ctx);

	uci_context *uci = uci_alloc_context();
	uci_package *pkg = nullptr;
	if (uci && uci_load(uci, "lanclient", &pkg) == UCI_OK) {
		uci_section *s = uci_lookup_section(uci, pkg, "main");
		if (s)
			(void)uci_lookup_option_string(uci, s, "enable");
		uci_unload(uci, pkg);
	}
	if (uci)
		uci_free_context(uci);

	const iwinfo_ops *iw = iwinfo_backend("wlan0");
	iwinfo_finish();
	return iw != nullptr;
}
