/*
 * Output of the ubus command line.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg_json.h>

#include "ubus_cli_format.h"

static struct blob_buf fmt_buf;

void cli_format_free(void)
{
	blob_buf_free(&fmt_buf);
}

static const char *arg_type_name(uint32_t type)
{
	switch (type) {
	case BLOBMSG_TYPE_ARRAY:
		return "Array";
	case BLOBMSG_TYPE_TABLE:
		return "Table";
	case BLOBMSG_TYPE_STRING:
		return "String";
	case BLOBMSG_TYPE_INT32:
		return "Integer";
	case BLOBMSG_TYPE_INT8:
		return "Boolean";
	default:
		return "(unknown)";
	}
}

/* One method of a signature as `"name":{"arg":"Type",...}`. */
static void print_method(FILE *out, struct blob_attr *method)
{
	struct blob_attr *arg;
	size_t len;
	char *json;
	void *tbl;
	int rem;

	/* A signature entry that is not a valid named attribute has no name to print. */
	if (!blobmsg_check_attr(method, true))
		return;
	blob_buf_init(&fmt_buf, 0);
	tbl = blobmsg_open_table(&fmt_buf, blobmsg_name(method));
	blobmsg_for_each_attr(arg, method, rem) {
		if (blobmsg_type(arg) != BLOBMSG_TYPE_INT32 || !blobmsg_check_attr(arg, true))
			continue;
		blobmsg_add_string(&fmt_buf, blobmsg_name(arg),
				   arg_type_name(blobmsg_get_u32(arg)));
	}
	blobmsg_close_table(&fmt_buf, tbl);

	json = blobmsg_format_json(fmt_buf.head, true);
	if (!json)
		return;
	/* Drop the braces of the enclosing object. */
	len = strlen(json);
	if (len >= 2)
		fprintf(out, "\t%.*s\n", (int)(len - 2), json + 1);
	free(json);
}

void cli_print_object(FILE *out, const struct ubus_object_data *obj, bool verbose)
{
	struct blob_attr *method;
	int rem;

	if (!verbose) {
		fprintf(out, "%s\n", obj->path);
		return;
	}
	fprintf(out, "'%s' @%08x\n", obj->path, obj->id);
	if (!obj->signature)
		return;
	blob_for_each_attr(method, obj->signature, rem)
		print_method(out, method);
}

void cli_print_reply(FILE *out, struct blob_attr *msg, bool simple)
{
	char *json = blobmsg_format_json_indent(msg, true, simple ? -1 : 0);

	if (!json)
		return;
	fprintf(out, "%s\n", json);
	free(json);
}

void cli_print_event(FILE *out, const char *type, struct blob_attr *msg)
{
	char *json = blobmsg_format_json(msg, true);

	if (!json)
		return;
	fprintf(out, "{ \"%s\": %s }\n", type, json);
	free(json);
	fflush(out);
}

static const char *const msg_type_names[] = {
	[UBUS_MSG_HELLO] = "hello",
	[UBUS_MSG_STATUS] = "status",
	[UBUS_MSG_DATA] = "data",
	[UBUS_MSG_PING] = "ping",
	[UBUS_MSG_LOOKUP] = "lookup",
	[UBUS_MSG_INVOKE] = "invoke",
	[UBUS_MSG_ADD_OBJECT] = "add_object",
	[UBUS_MSG_REMOVE_OBJECT] = "remove_object",
	[UBUS_MSG_SUBSCRIBE] = "subscribe",
	[UBUS_MSG_UNSUBSCRIBE] = "unsubscribe",
	[UBUS_MSG_NOTIFY] = "notify",
};

const char *cli_msg_type_name(uint32_t type)
{
	static char unknown[16];

	if (type < ARRAY_SIZE(msg_type_names) && msg_type_names[type])
		return msg_type_names[type];
	snprintf(unknown, sizeof(unknown), "%u", type);
	return unknown;
}

int cli_msg_type_by_name(const char *name)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(msg_type_names); i++)
		if (msg_type_names[i] && !strcmp(msg_type_names[i], name))
			return (int)i;
	return -1;
}

/* The message's attributes as a JSON object named as ubus names them. */
static char *monitor_data_json(struct blob_attr *data)
{
	static const struct blob_attr_info policy[UBUS_ATTR_MAX] = {
		[UBUS_ATTR_STATUS] = { .type = BLOB_ATTR_INT32 },
		[UBUS_ATTR_OBJPATH] = { .type = BLOB_ATTR_STRING },
		[UBUS_ATTR_OBJID] = { .type = BLOB_ATTR_INT32 },
		[UBUS_ATTR_METHOD] = { .type = BLOB_ATTR_STRING },
		[UBUS_ATTR_OBJTYPE] = { .type = BLOB_ATTR_INT32 },
		[UBUS_ATTR_SIGNATURE] = { .type = BLOB_ATTR_NESTED },
		[UBUS_ATTR_DATA] = { .type = BLOB_ATTR_NESTED },
		[UBUS_ATTR_ACTIVE] = { .type = BLOB_ATTR_INT8 },
		[UBUS_ATTR_NO_REPLY] = { .type = BLOB_ATTR_INT8 },
		[UBUS_ATTR_USER] = { .type = BLOB_ATTR_STRING },
		[UBUS_ATTR_GROUP] = { .type = BLOB_ATTR_STRING },
	};
	static const char *const names[UBUS_ATTR_MAX] = {
		[UBUS_ATTR_STATUS] = "status",
		[UBUS_ATTR_OBJPATH] = "objpath",
		[UBUS_ATTR_OBJID] = "objid",
		[UBUS_ATTR_METHOD] = "method",
		[UBUS_ATTR_OBJTYPE] = "objtype",
		[UBUS_ATTR_SIGNATURE] = "signature",
		[UBUS_ATTR_DATA] = "data",
		[UBUS_ATTR_ACTIVE] = "active",
		[UBUS_ATTR_NO_REPLY] = "no_reply",
		[UBUS_ATTR_USER] = "user",
		[UBUS_ATTR_GROUP] = "group",
	};
	struct blob_attr *tb[UBUS_ATTR_MAX];
	int i;

	blob_buf_init(&fmt_buf, 0);
	blob_parse(data, tb, policy, UBUS_ATTR_MAX);
	for (i = 0; i < UBUS_ATTR_MAX; i++) {
		struct blob_attr *v = tb[i];

		if (!v || !names[i])
			continue;
		switch (policy[i].type) {
		case BLOB_ATTR_INT32:
			blobmsg_add_u32(&fmt_buf, names[i], blob_get_u32(v));
			break;
		case BLOB_ATTR_STRING:
			blobmsg_add_string(&fmt_buf, names[i], blob_get_string(v));
			break;
		case BLOB_ATTR_INT8:
			blobmsg_add_u8(&fmt_buf, names[i], !!blob_get_u8(v));
			break;
		case BLOB_ATTR_NESTED:
			blobmsg_add_field(&fmt_buf, BLOBMSG_TYPE_TABLE, names[i],
					  blob_data(v), blob_len(v));
			break;
		default:
			break;
		}
	}
	return blobmsg_format_json(fmt_buf.head, true);
}

bool cli_print_monitor(FILE *out, struct blob_attr *msg, uint32_t type_mask, int direction)
{
	static const struct blob_attr_info policy[UBUS_MONITOR_MAX] = {
		[UBUS_MONITOR_CLIENT] = { .type = BLOB_ATTR_INT32 },
		[UBUS_MONITOR_PEER] = { .type = BLOB_ATTR_INT32 },
		[UBUS_MONITOR_SEND] = { .type = BLOB_ATTR_INT8 },
		[UBUS_MONITOR_TYPE] = { .type = BLOB_ATTR_INT32 },
		[UBUS_MONITOR_DATA] = { .type = BLOB_ATTR_NESTED },
	};
	struct blob_attr *tb[UBUS_MONITOR_MAX];
	uint32_t client, peer, type;
	bool sent;
	char *data;

	blob_parse(msg, tb, policy, UBUS_MONITOR_MAX);
	if (!tb[UBUS_MONITOR_CLIENT] || !tb[UBUS_MONITOR_PEER] || !tb[UBUS_MONITOR_SEND] ||
	    !tb[UBUS_MONITOR_TYPE] || !tb[UBUS_MONITOR_DATA]) {
		fprintf(out, "Invalid monitor msg\n");
		return false;
	}
	sent = blob_get_u8(tb[UBUS_MONITOR_SEND]) != 0;
	client = blob_get_u32(tb[UBUS_MONITOR_CLIENT]);
	peer = blob_get_u32(tb[UBUS_MONITOR_PEER]);
	type = blob_get_u32(tb[UBUS_MONITOR_TYPE]);

	if (type_mask && type < 32 && !(type_mask & (1u << type)))
		return true;
	if (direction >= 0 && sent != (direction == 1))
		return true;

	data = monitor_data_json(tb[UBUS_MONITOR_DATA]);
	fprintf(out, "%s %08x #%08x %14s: %s\n", sent ? "->" : "<-", client, peer,
		cli_msg_type_name(type), data ? data : "");
	free(data);
	fflush(out);
	return true;
}
