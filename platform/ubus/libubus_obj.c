/*
 * Objects of the client library: publishing and withdrawing them, running
 * method handlers for incoming INVOKEs and sending their replies, and the
 * daemon's subscription messages to them.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <string.h>

#include "ubus_internal.h"

/* One TABLE per method; each argument an INT32 holding its blobmsg type. */
static void put_signature(struct blob_buf *b, const struct ubus_object_type *type)
{
	/* Used for a type that has no id yet. The daemon's answer may carry one, which add_object_cb
	   stores, so later objects of the type send the id instead. */
	void *sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);
	int i, j;

	for (i = 0; i < type->n_methods; i++) {
		const struct ubus_method *m = &type->methods[i];
		void *tbl = blobmsg_open_table(b, m->name);

		for (j = 0; j < m->n_policy; j++) {
			/* A mask of 0 announces the whole policy; otherwise bit j stands for policy[j]. With
			   mask 5, entries 0 and 2 are sent and entry 1 is left out. */
			if (m->mask && !(m->mask & (1ul << j)))
				continue;
			if (!m->policy[j].name)
				continue;
			blobmsg_add_u32(b, m->policy[j].name, m->policy[j].type);
		}
		blobmsg_close_table(b, tbl);
	}
	blob_nest_end(b, sig);
}

static void add_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)type;
	ubus_msg_parse(msg, tb);
	/* Without an id nothing is stored or linked. obj->id then keeps the 0 set by
	   ubus_publish_object, which turns that into UBUS_STATUS_NO_DATA. */
	if (!tb[UBUS_ATTR_OBJID])
		return;
	obj->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
	/*
	 * Calls may arrive right behind the status; they are served when the
	 * request returns, so the object must be known by then.
	 */
	if (!ubus_list_linked(&obj->list))
		ubus_list_add_tail(&req->ctx->objects, &obj->list);
}

/* Does not test whether obj is linked, so an object already in ctx->objects can be published
   again: it gets a new id and is not linked twice. */
int ubus_publish_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	int ret;

	blob_buf_init(&ctx->tx_buf, 0);
	/* Both name and type are needed; lacking either, the request carries no attributes and the
	   object is published without a path. */
	if (obj->name && obj->type) {
		blob_put_string(&ctx->tx_buf, UBUS_ATTR_OBJPATH, obj->name);
		if (obj->type->id)
			blob_put_u32(&ctx->tx_buf, UBUS_ATTR_OBJTYPE, obj->type->id);
		else
			put_signature(&ctx->tx_buf, obj->type);
	}

	obj->id = 0;
	ret = ubus_sync_request(ctx, UBUS_MSG_ADD_OBJECT, add_object_cb, obj);
	if (ret)
		return ret;
	return obj->id ? 0 : UBUS_STATUS_NO_DATA;
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	int ret;

	if (ubus_list_linked(&obj->list))
		return UBUS_STATUS_INVALID_ARGUMENT;	/* already published */
	ret = ubus_publish_object(ctx, obj);
	if (ret) {
		/* The reply may have linked obj before an error status ended the request. Undo that, or a
		   retry would be turned away as already published. */
		ubus_list_del(&obj->list);
		obj->id = 0;
	}
	return ret;
}

/* Clearing the type id makes the next publish send the full signature again instead of an id that
   is gone. */
static void remove_object_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)type;
	ubus_msg_parse(msg, tb);
	/* The daemon names the type when this was its last object. */
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = 0;
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	int ret;

	if (!ubus_list_linked(&obj->list))
		return UBUS_STATUS_INVALID_ARGUMENT;
	blob_buf_init(&ctx->tx_buf, 0);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_OBJID, obj->id);
	ret = ubus_sync_request(ctx, UBUS_MSG_REMOVE_OBJECT, remove_object_cb, obj);
	/* On failure obj stays linked and keeps its id, so calls for it are still served and the
	   removal can be tried again. */
	if (ret)
		return ret;
	ubus_list_del(&obj->list);
	obj->id = 0;
	return 0;
}

static struct ubus_object *find_object(struct ubus_context *ctx, uint32_t id)
{
	struct ubus_list_node *n;

	for (n = ctx->objects.next; n != &ctx->objects; n = n->next) {
		struct ubus_object *obj = ubus_container_of(n, struct ubus_object, list);

		if (obj->id == id)
			return obj;
	}
	return NULL;
}

/* Entries are tried in table order: a nameless entry hides those behind it and belongs last. */
static const struct ubus_method *find_method(const struct ubus_object *obj,
					     const char *name)
{
	int i;

	for (i = 0; i < obj->n_methods; i++) {
		const struct ubus_method *m = &obj->methods[i];

		/* An entry without a name takes every method. */
		if (!m->name || !strcmp(m->name, name))
			return m;
	}
	return NULL;
}

/* Ends a call for its caller, whose request is found by the seq and peer of the reply. */
static void send_status(struct ubus_context *ctx, struct ubus_request_data *req, int ret)
{
	blob_buf_init(&ctx->tx_buf, 0);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_STATUS, (uint32_t)ret);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_OBJID, req->object);
	ubus_send_msg(ctx, req->seq, ctx->tx_buf.head, UBUS_MSG_STATUS, req->peer, -1);
}

static void process_invoke(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
			   struct blob_attr **tb)
{
	struct ubus_request_data req;
	const struct ubus_method *m;
	struct ubus_object *obj;
	bool no_reply;
	int ret;

	/* Filled before the first check, because the error paths jump to out and send_status needs seq
	   and peer. If the object id itself is missing, 0 goes out in its place. */
	memset(&req, 0, sizeof(req));
	req.fd = -1;
	req.req_fd = -1;
	req.peer = ntohl(hdr->peer);
	req.seq = ntohs(hdr->seq);

	no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);
	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto out;
	}
	req.object = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	obj = find_object(ctx, req.object);
	if (!obj) {
		ret = UBUS_STATUS_NOT_FOUND;
		goto out;
	}
	m = find_method(obj, blob_get_string(tb[UBUS_ATTR_METHOD]));
	if (!m || !m->handler) {
		ret = UBUS_STATUS_METHOD_NOT_FOUND;
		goto out;
	}
	/* Arguments must be present even if empty; ubus_invoke_async_fd meets this by sending an empty
	   DATA for a NULL msg. */
	if (!tb[UBUS_ATTR_DATA]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
		goto out;
	}
	if (tb[UBUS_ATTR_USER])
		req.acl.user = blob_get_string(tb[UBUS_ATTR_USER]);
	if (tb[UBUS_ATTR_GROUP])
		req.acl.group = blob_get_string(tb[UBUS_ATTR_GROUP]);
	req.acl.object = obj->name;

	/* The handler may send data with ubus_send_reply before it returns; the status sent below then
	   closes the call. */
	ret = m->handler(ctx, obj, &req, blob_get_string(tb[UBUS_ATTR_METHOD]),
			 tb[UBUS_ATTR_DATA]);
	/* The call stays open until ubus_complete_deferred_request sends its status. req ends with
	   this stack frame, so whoever answers later needs a copy of it. */
	if (req.deferred)
		return;
out:
	if (!no_reply)
		send_status(ctx, &req, ret);
}

/* The daemon tells a subscriber that one of its targets went away. */
static void process_unsubscribe(struct ubus_context *ctx, struct blob_attr **tb)
{
	struct ubus_subscriber *s;
	struct ubus_object *obj;

	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_TARGET])
		return;
	obj = find_object(ctx, blob_get_u32(tb[UBUS_ATTR_OBJID]));
	/* The methods pointer marks a subscriber, as ubus_register_subscriber sets it. Without this
	   test the container_of below would treat an ordinary object as part of a larger struct. */
	if (!obj || obj->methods != &ubus_watch_method)
		return;
	s = ubus_container_of(obj, struct ubus_subscriber, obj);
	if (s->remove_cb)
		s->remove_cb(ctx, s, blob_get_u32(tb[UBUS_ATTR_TARGET]));
}

/* The daemon tells an object that it gained its first or lost its last subscriber. */
static void process_notify(struct ubus_context *ctx, struct blob_attr **tb)
{
	struct ubus_object *obj;

	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_ACTIVE])
		return;
	obj = find_object(ctx, blob_get_u32(tb[UBUS_ATTR_OBJID]));
	if (!obj)
		return;
	/* Updated before the callback, which can therefore read the new state from obj. */
	obj->has_subscribers = blob_get_u8(tb[UBUS_ATTR_ACTIVE]) != 0;
	if (obj->subscribe_cb)
		obj->subscribe_cb(ctx, obj);
}

void ubus_process_obj_msg(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
			  struct blob_attr *msg)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];

	ubus_msg_parse(msg, tb);
	switch (hdr->type) {
	case UBUS_MSG_INVOKE:
		process_invoke(ctx, hdr, tb);
		break;
	case UBUS_MSG_UNSUBSCRIBE:
		process_unsubscribe(ctx, tb);
		break;
	case UBUS_MSG_NOTIFY:
		process_notify(ctx, tb);
		break;
	default:
		break;
	}
}

/* Sends one DATA message and leaves the call open, so a handler can use it repeatedly. tx_buf is
   reset first: msg must not have been built there. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg)
{
	blob_buf_init(&ctx->tx_buf, 0);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_OBJID, req->object);
	if (msg) {
		blob_put(&ctx->tx_buf, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
	} else {
		void *c = blob_nest_start(&ctx->tx_buf, UBUS_ATTR_DATA);

		blob_nest_end(&ctx->tx_buf, c);
	}
	if (ubus_send_msg(ctx, req->seq, ctx->tx_buf.head, UBUS_MSG_DATA, req->peer, -1) < 0)
		return UBUS_STATUS_NO_DATA;
	return 0;
}

void ubus_complete_deferred_request(struct ubus_context *ctx,
				    struct ubus_request_data *req, int ret)
{
	send_status(ctx, req, ret);
}
