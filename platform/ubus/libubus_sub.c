/*
 * Subscriptions of the client library: subscriber objects, subscribing to
 * and unsubscribing from targets, automatic subscription to new objects,
 * and notifications sent to an object's subscribers.
 */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>

#include "ubus_internal.h"

/* Serves the nameless entry below, which find_method picks for whatever type a notification has.
   The result goes back to the notifier as the status; without a cb the notification counts as
   accepted. */
static int watch_method_cb(struct ubus_context *ctx, struct ubus_object *obj,
			   struct ubus_request_data *req, const char *method,
			   struct blob_attr *msg)
{
	struct ubus_subscriber *s = ubus_container_of(obj, struct ubus_subscriber, obj);

	if (s->cb)
		return s->cb(ctx, obj, req, method, msg);
	return 0;
}

/* Notifications arrive as calls whose method is the notification's type. */
const struct ubus_method ubus_watch_method = {
	.name = NULL,
	.handler = watch_method_cb,
};

/* obj->id goes into the request, so the subscriber has to be registered first. No data callback is
   passed, as the status alone tells the outcome. */
static int subscription_request(struct ubus_context *ctx, struct ubus_object *obj,
				uint32_t target, int type)
{
	blob_buf_init(&ctx->tx_buf, 0);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_OBJID, obj->id);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_TARGET, target);
	return ubus_sync_request(ctx, type, NULL, NULL);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id)
{
	return subscription_request(ctx, &obj->obj, id, UBUS_MSG_SUBSCRIBE);
}

int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id)
{
	return subscription_request(ctx, &obj->obj, id, UBUS_MSG_UNSUBSCRIBE);
}

/* ----------- automatic subscription ----------- */

static void auto_subscribe(struct ubus_context *ctx, const char *path, uint32_t id)
{
	struct ubus_subscriber *s, *tmp;

	/* The next entry is fetched beforehand, so new_obj_cb may take its own subscriber off the
	   list. */
	list_for_each_entry_safe(s, tmp, &ctx->auto_subscribers, list) {
		if (s->new_obj_cb && s->new_obj_cb(ctx, s, path))
			ubus_subscribe(ctx, s, id);
	}
}

static void auto_subscribe_event_cb(struct ubus_context *ctx, struct ubus_event_handler *ev,
				    const char *type, struct blob_attr *msg)
{
	enum { EV_ID, EV_PATH, __EV_MAX };
	static const struct blobmsg_policy policy[__EV_MAX] = {
		[EV_ID] = { .name = "id", .type = BLOBMSG_TYPE_INT32 },
		[EV_PATH] = { .name = "path", .type = BLOBMSG_TYPE_STRING },
	};
	struct blob_attr *tb[__EV_MAX];

	(void)ev;
	(void)type;
	blobmsg_parse(policy, __EV_MAX, tb, blob_data(msg), blob_len(msg));
	/* Both are needed: new_obj_cb decides by path, and the subscription is made by id. */
	if (!tb[EV_ID] || !tb[EV_PATH])
		return;
	auto_subscribe(ctx, blobmsg_get_string(tb[EV_PATH]), blobmsg_get_u32(tb[EV_ID]));
}

struct present_objects {
	/* ids[i] belongs to paths[i] for i below count; size is the number of entries both arrays have
	   room for. The strings are owned here and freed by auto_subscribe_present. */
	size_t count, size;
	uint32_t *ids;
	char **paths;
};

static void present_object_cb(struct ubus_context *ctx, struct ubus_object_data *obj, void *priv)
{
	struct present_objects *p = priv;

	(void)ctx;
	/* Grows from 0 to 16, 32 and so on. size is raised after both arrays have grown, so if the
	   second realloc fails, ids merely has more room than recorded; this object is left out and
	   the next one tries again. */
	if (p->count == p->size) {
		size_t size = p->size ? p->size * 2 : 16;
		uint32_t *ids = realloc(p->ids, size * sizeof(*ids));
		char **paths;

		if (!ids)
			return;
		p->ids = ids;
		paths = realloc(p->paths, size * sizeof(*paths));
		if (!paths)
			return;
		p->paths = paths;
		p->size = size;
	}
	/* Copied because obj does not outlive the callback. count goes up once both slots are filled,
	   so a failed strdup leaves no hole in the arrays. */
	p->paths[p->count] = strdup(obj->path);
	if (!p->paths[p->count])
		return;
	p->ids[p->count++] = obj->id;
}

/*
 * Offer the objects already there to one new automatic subscriber.  The
 * list is taken first and the subscriptions made after it: each is a
 * request of its own.
 */
static void auto_subscribe_present(struct ubus_context *ctx, struct ubus_subscriber *s)
{
	struct present_objects p = { 0 };
	size_t i;

	ubus_lookup(ctx, NULL, present_object_cb, &p);
	for (i = 0; i < p.count; i++) {
		if (s->new_obj_cb(ctx, s, p.paths[i]))
			ubus_subscribe(ctx, s, p.ids[i]);
		free(p.paths[i]);
	}
	free(p.paths);
	free(p.ids);
}

/* Fills in the methods of s->obj and publishes it; the callbacks in s must be set beforehand.
   Without new_obj_cb, s is a plain subscriber whose targets are added with ubus_subscribe. */
int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *s)
{
	struct ubus_object *obj = &s->obj;
	int ret;

	/* Makes the entry a valid empty list even if s does not join auto_subscribers. */
	INIT_LIST_HEAD(&s->list);
	obj->methods = &ubus_watch_method;
	obj->n_methods = 1;
	ret = ubus_add_object(ctx, obj);
	if (ret || !s->new_obj_cb)
		return ret;

	/* One event handler serves the automatic subscribers of ctx together, and an id of 0 means it
	   is not registered yet. If registering it fails, the object is withdrawn again so that s is
	   not left half set up. */
	if (!ctx->auto_subscribe_event_handler.obj.id) {
		ctx->auto_subscribe_event_handler.cb = auto_subscribe_event_cb;
		ret = ubus_register_event_handler(ctx, &ctx->auto_subscribe_event_handler,
						  "ubus.object.add");
		if (ret) {
			ubus_remove_object(ctx, obj);
			return ret;
		}
	}
	/* Joined before the lookup, so that an object appearing meanwhile reaches s through its event.
	   It may also be in the list, so new_obj_cb should be ready to see a path twice. */
	list_add_tail(&s->list, &ctx->auto_subscribers);
	auto_subscribe_present(ctx, s);
	return 0;
}

/* ----------- notify ----------- */

static void notify_complete_cb(struct ubus_request *req, int ret)
{
	struct ubus_notify_request *nreq =
		ubus_container_of(req, struct ubus_notify_request, req);

	if (nreq->complete_cb)
		nreq->complete_cb(nreq, 0, ret);
}

static void notify_data_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct ubus_notify_request *nreq =
		ubus_container_of(req, struct ubus_notify_request, req);

	if (nreq->data_cb)
		nreq->data_cb(nreq, type, msg);
}

/* Zeroes req, so the caller sets its own callbacks after this returns. With reply false the
   message carries NO_REPLY, at which process_invoke holds back a handler's status. */
static int notify_start(struct ubus_context *ctx, struct ubus_object *obj,
			const char *type, struct blob_attr *msg,
			struct ubus_notify_request *req, bool reply)
{
	int ret;

	memset(req, 0, sizeof(*req));
	blob_buf_init(&ctx->tx_buf, 0);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_OBJID, obj->id);
	blob_put_string(&ctx->tx_buf, UBUS_ATTR_METHOD, type ? type : "");
	if (msg) {
		blob_put(&ctx->tx_buf, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
	} else {
		void *c = blob_nest_start(&ctx->tx_buf, UBUS_ATTR_DATA);

		blob_nest_end(&ctx->tx_buf, c);
	}
	if (!reply)
		blob_put_u8(&ctx->tx_buf, UBUS_ATTR_NO_REPLY, 1);

	ret = ubus_start_request(ctx, &req->req, UBUS_MSG_NOTIFY, obj->id, -1);
	if (ret)
		return ret;
	/* The daemon's status comes first, from the object's own id. */
	req->req.notify = true;
	/* Bit 0 stands for id[0]. The fields within req->req must be set after ubus_start_request,
	   which clears them. */
	req->pending = 1;
	req->id[0] = obj->id;
	req->req.complete_cb = notify_complete_cb;
	req->req.data_cb = notify_data_cb;
	return 0;
}

/* Returns once the message is sent. The outcome arrives through the callbacks in req, which must
   stay valid until the request completes or is aborted. */
int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj,
		      const char *type, struct blob_attr *msg,
		      struct ubus_notify_request *req)
{
	return notify_start(ctx, obj, type, msg, req, true);
}

/* A timeout below 0 sends without waiting, 0 waits without limit, and a positive one is the time
   in milliseconds for the daemon and the subscribers together. */
int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj,
		const char *type, struct blob_attr *msg, int timeout)
{
	struct ubus_notify_request req;
	int ret;

	ret = notify_start(ctx, obj, type, msg, &req, timeout >= 0);
	if (ret)
		return ret;
	if (timeout < 0) {
		/* req is on this stack and must leave ctx->requests before the return. The 0 means sent;
		   the daemon's answer is not looked at. */
		ubus_abort_request(ctx, &req.req);
		return 0;
	}
	return ubus_complete_request(ctx, &req.req, timeout);
}
