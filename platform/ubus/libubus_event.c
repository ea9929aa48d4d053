/*
 * Events of the client library: listening through the daemon's event object,
 * sending events, and the traffic monitor.
 */
#define _GNU_SOURCE
#include <string.h>

#include "ubus_internal.h"

static int event_method_cb(struct ubus_context *ctx, struct ubus_object *obj,
			   struct ubus_request_data *req, const char *method,
			   struct blob_attr *msg)
{
	struct ubus_event_handler *ev = ubus_container_of(obj, struct ubus_event_handler, obj);

	(void)req;
	if (ev->cb)
		ev->cb(ctx, ev, method, msg);
	return 0;
}

/* Events arrive as calls whose method is the event's name. */
static const struct ubus_method event_method = {
	.name = NULL,
	.handler = event_method_cb,
};

int ubus_register_event_handler(struct ubus_context *ctx,
				struct ubus_event_handler *ev,
				const char *pattern)
{
	struct ubus_object *obj = &ev->obj;
	struct blob_buf b = { 0 };
	int ret;

	if (!obj->id) {
		/* a named listener must say what it offers, like any object */
		if (!!obj->name != !!obj->type)
			return UBUS_STATUS_INVALID_ARGUMENT;
		obj->methods = &event_method;
		obj->n_methods = 1;
		ret = ubus_add_object(ctx, obj);
		if (ret)
			return ret;
	}

	/* Our own buffer: ubus_invoke builds its message in the context's. */
	blob_buf_init(&b, 0);
	blobmsg_add_u32(&b, "object", obj->id);
	if (pattern)
		blobmsg_add_string(&b, "pattern", pattern);
	ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_EVENT, "register", b.head, NULL, NULL, 0);
	blob_buf_free(&b);
	return ret;
}

int ubus_send_event(struct ubus_context *ctx, const char *id, struct blob_attr *data)
{
	struct ubus_request req;
	void *nest;
	int ret;

	if (!id)
		return UBUS_STATUS_INVALID_ARGUMENT;
	blob_buf_init(&ctx->tx_buf, 0);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_OBJID, UBUS_SYSTEM_OBJECT_EVENT);
	blob_put_string(&ctx->tx_buf, UBUS_ATTR_METHOD, "send");
	nest = blob_nest_start(&ctx->tx_buf, UBUS_ATTR_DATA);
	blobmsg_add_string(&ctx->tx_buf, "id", id);
	blobmsg_add_field(&ctx->tx_buf, BLOBMSG_TYPE_TABLE, "data",
			  data ? blob_data(data) : NULL, data ? blob_len(data) : 0);
	blob_nest_end(&ctx->tx_buf, nest);

	ret = ubus_start_request(ctx, &req, UBUS_MSG_INVOKE, UBUS_SYSTEM_OBJECT_EVENT, -1);
	if (ret)
		return ret;
	return ubus_complete_request(ctx, &req, 0);
}

int __ubus_monitor(struct ubus_context *ctx, const char *type)
{
	struct blob_buf b = { 0 };
	int ret;

	blob_buf_init(&b, 0);
	ret = ubus_invoke(ctx, UBUS_SYSTEM_OBJECT_MONITOR, type, b.head, NULL, NULL, 1000);
	blob_buf_free(&b);
	return ret;
}
