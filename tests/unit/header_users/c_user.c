/*
 * A C user of the platform headers in strict ISO C11. libubox's uloop.h keeps
 * a struct sigaction, which <signal.h> declares only with the POSIX feature
 * macros: a C user asks for them and includes <signal.h> before the headers.
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>

#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>
#include <uci.h>
#include <iwinfo.h>

int c_user_calls(void);

static const struct blobmsg_policy c_user_policy[] = {
	{ .name = "request_type", .type = BLOBMSG_TYPE_INT32 },
	{ .name = "mac", .type = BLOBMSG_TYPE_STRING },
};

static void c_user_timeout(struct uloop_timeout *t)
{
	uloop_timeout_set(t, 1000);
}

/* Never run: it only has to compile and name what the daemons call. */
int c_user_calls(void)
{
	struct blob_buf b = { 0 };
	struct blob_attr *tb[2];
	struct uloop_timeout t = { .cb = c_user_timeout };
	struct ubus_context *ubus;
	struct uci_context *uci;
	struct uci_package *pkg = NULL;
	struct uci_ptr ptr;
	char path[] = "pkg.section.option";
	const struct iwinfo_ops *iw;
	char *json;
	void *table;

	blob_buf_init(&b, 0);
	table = blobmsg_open_table(&b, NULL);
	blobmsg_add_string(&b, "mac", "02-00-00-00-00-01");
	blobmsg_add_u32(&b, "request_type", 0);
	blobmsg_close_table(&b, table);
	blobmsg_parse(c_user_policy, 2, tb, blob_data(b.head), blob_len(b.head));
	json = blobmsg_format_json(b.head, true);
	free(json);
	blob_buf_free(&b);

	uloop_init();
	uloop_timeout_set(&t, 10);
	ubus = ubus_connect(NULL);
	if (ubus) {
		ubus_add_uloop(ubus);
		ubus_free(ubus);
	}
	uloop_run();
	uloop_done();

	uci = uci_alloc_context();
	if (uci) {
		uci_set_confdir(uci, "/etc/config");
		if (uci_load(uci, "pkg", &pkg) == UCI_OK)
			uci_unload(uci, pkg);
		if (uci_lookup_ptr(uci, &ptr, path, true) != UCI_OK)
			uci_perror(uci, "lookup");
		uci_free_context(uci);
	}

	iw = iwinfo_backend("wlan0");
	iwinfo_finish();
	return iw != NULL;
}
