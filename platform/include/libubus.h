#ifndef __LIBUBUS_H
#define __LIBUBUS_H

/*
 * ubus client library: connect to the bus daemon, publish objects whose
 * methods other processes call, call methods of other objects, send and
 * receive events, subscribe to objects' notifications and notify.
 *
 * A context is driven by uloop (ubus_add_uloop) or by the synchronous calls,
 * which wait on the socket themselves.  One context must only be used from
 * one thread at a time; separate contexts share no state.
 */

#ifdef __cplusplus
extern "C" {
#endif

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>

#include "ubusmsg.h"
#include "ubus_common.h"

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

struct ubus_context;
struct ubus_msg_src;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_object_data;
struct ubus_event_handler;
struct ubus_subscriber;
struct ubus_notify_request;

/* Intrusive doubly linked list node used inside the library's records. */
struct ubus_list_node {
	struct ubus_list_node *prev;
	struct ubus_list_node *next;
};

struct ubus_msghdr_buf {
	struct ubus_msghdr hdr;
	struct blob_attr *data;
};

typedef void (*ubus_lookup_handler_t)(struct ubus_context *ctx,
				      struct ubus_object_data *obj,
				      void *priv);
typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj,
			      struct ubus_request_data *req,
			      const char *method, struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_data_handler_t)(struct ubus_request *req,
				    int type, struct blob_attr *msg);
typedef void (*ubus_fd_handler_t)(struct ubus_request *req, int fd);
typedef void (*ubus_complete_handler_t)(struct ubus_request *req, int ret);
typedef void (*ubus_connect_handler_t)(struct ubus_context *ctx);
typedef void (*ubus_event_handler_t)(struct ubus_context *ctx, struct ubus_event_handler *ev,
				     const char *type, struct blob_attr *msg);
typedef void (*ubus_remove_handler_t)(struct ubus_context *ctx,
				      struct ubus_subscriber *obj, uint32_t id);
typedef bool (*ubus_new_object_handler_t)(struct ubus_context *ctx,
					  struct ubus_subscriber *sub, const char *path);
typedef void (*ubus_notify_complete_handler_t)(struct ubus_notify_request *req,
					       int idx, int ret);
typedef void (*ubus_notify_data_handler_t)(struct ubus_notify_request *req,
					   int type, struct blob_attr *msg);

#define UBUS_OBJECT_TYPE(_name, _methods)		\
	{						\
		.name = _name,				\
		.id = 0,				\
		.methods = _methods,			\
		.n_methods = ARRAY_SIZE(_methods)	\
	}

#define __UBUS_METHOD_BASE(_name, _handler, _mask, _tags)	\
	.name = _name,						\
	.handler = _handler,					\
	.mask = _mask,						\
	.tags = _tags

#define __UBUS_METHOD_NOARG(_name, _handler, _tags)		\
	__UBUS_METHOD_BASE(_name, _handler, 0, _tags),		\
	.policy = NULL,						\
	.n_policy = 0

#define __UBUS_METHOD(_name, _handler, _policy, _tags)		\
	__UBUS_METHOD_BASE(_name, _handler, 0, _tags),		\
	.policy = _policy,					\
	.n_policy = ARRAY_SIZE(_policy)

#define UBUS_METHOD(_name, _handler, _policy)			\
	{ __UBUS_METHOD(_name, _handler, _policy, 0) }

#define UBUS_METHOD_TAG(_name, _handler, _policy, _tags)	\
	{ __UBUS_METHOD(_name, _handler, _policy, _tags) }

#define UBUS_METHOD_MASK(_name, _handler, _policy, _mask)	\
	{							\
		__UBUS_METHOD_BASE(_name, _handler, _mask, 0),	\
		.policy = _policy,				\
		.n_policy = ARRAY_SIZE(_policy)			\
	}

#define UBUS_METHOD_NOARG(_name, _handler)			\
	{ __UBUS_METHOD_NOARG(_name, _handler, 0) }

#define UBUS_METHOD_TAG_NOARG(_name, _handler, _tags)		\
	{ __UBUS_METHOD_NOARG(_name, _handler, _tags) }

#define UBUS_TAG_STATUS		(1ul << 0)
#define UBUS_TAG_ADMIN		(1ul << 1)
#define UBUS_TAG_PRIVATE	(1ul << 2)

struct ubus_method {
	const char *name;
	ubus_handler_t handler;

	unsigned long mask;
	unsigned long tags;
	const struct blobmsg_policy *policy;
	int n_policy;
};

struct ubus_object_type {
	const char *name;
	uint32_t id;

	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_object {
	struct ubus_list_node list;	/* library use: the context's published objects */

	const char *name;
	uint32_t id;

	const char *path;
	struct ubus_object_type *type;

	ubus_state_handler_t subscribe_cb;
	bool has_subscribers;

	const struct ubus_method *methods;
	int n_methods;
};

/* A listener for events: an anonymous object unless name and type are set. */
struct ubus_event_handler {
	struct ubus_object obj;

	ubus_event_handler_t cb;
};

/*
 * A subscriber to other objects' notifications.  cb gets each notification
 * as a method call, remove_cb the id of a target that went away; with
 * new_obj_cb set, the library subscribes it to every present and future
 * object for whose path new_obj_cb returns true.
 */
struct ubus_subscriber {
	struct list_head list;
	struct ubus_object obj;

	ubus_handler_t cb;
	ubus_remove_handler_t remove_cb;
	ubus_new_object_handler_t new_obj_cb;
};

struct ubus_context {
	struct ubus_list_node requests;	/* pending requests (async and sync) */
	struct ubus_list_node objects;	/* published objects */
	struct ubus_list_node pending;	/* queued incoming INVOKEs */

	struct uloop_fd sock;
	struct uloop_timeout pending_timer;

	uint32_t local_id;		/* as received: wire byte order */
	uint16_t request_seq;
	bool cancel_poll;
	int stack_depth;

	void (*connection_lost)(struct ubus_context *ctx);
	void (*monitor_cb)(struct ubus_context *ctx, uint32_t seq, struct blob_attr *data);

	struct ubus_msghdr_buf msgbuf;
	uint32_t msgbuf_data_len;
	int msgbuf_reduction_counter;

	struct list_head auto_subscribers;
	struct ubus_event_handler auto_subscribe_event_handler;

	/* library use: the socket's receive buffer and the message builder */
	uint8_t *rx_buf;
	size_t rx_start;	/* first byte not yet taken */
	size_t rx_len;
	size_t rx_size;
	struct blob_buf tx_buf;
	bool rx_eof;		/* the library itself saw the stream end */
	bool lost_reported;
	bool connected_once;	/* ubus_auto_connect: its callback has run */
};

struct ubus_object_data {
	uint32_t id;
	uint32_t type_id;
	const char *path;
	struct blob_attr *signature;
};

struct ubus_acl_key {
	const char *user;
	const char *group;
	const char *object;
};

struct ubus_request_data {
	uint32_t object;
	uint32_t peer;
	uint16_t seq;

	struct ubus_acl_key acl;

	/* internal use */
	bool deferred;
	int fd;
	int req_fd; /* fd received from the initial request */
};

struct ubus_request {
	struct ubus_list_node list;

	struct ubus_list_node pending;
	int status_code;
	bool status_msg;
	bool blocked;
	bool cancelled;
	bool notify;

	uint32_t peer;
	uint16_t seq;

	ubus_data_handler_t raw_data_cb;
	ubus_data_handler_t data_cb;
	ubus_fd_handler_t fd_cb;
	ubus_complete_handler_t complete_cb;

	int fd;

	struct ubus_context *ctx;
	void *priv;
};

#define UBUS_MAX_NOTIFY_PEERS	16

struct ubus_notify_request {
	struct ubus_request req;

	ubus_notify_complete_handler_t status_cb;
	ubus_notify_complete_handler_t complete_cb;
	ubus_notify_data_handler_t data_cb;

	uint32_t pending;
	uint32_t id[UBUS_MAX_NOTIFY_PEERS + 1];
};

struct ubus_auto_conn {
	struct ubus_context ctx;
	struct uloop_timeout timer;
	const char *path;
	ubus_connect_handler_t cb;
};

/* Connect to the bus (NULL: the default socket).  Calls uloop_init(). */
struct ubus_context *ubus_connect(const char *path);
int ubus_connect_ctx(struct ubus_context *ctx, const char *path);
/*
 * Connect now or retry every second, attach to uloop and call conn->cb once
 * connected (publish objects there).  After a loss it reconnects every
 * second by itself and publishes the context's objects again; cb is not
 * called again.
 */
void ubus_auto_connect(struct ubus_auto_conn *conn);
int ubus_reconnect(struct ubus_context *ctx, const char *path);

/* Close the socket and free everything ubus_connect allocated. */
void ubus_free(struct ubus_context *ctx);
/* Like ubus_free for a context set up with ubus_connect_ctx (ctx itself stays). */
void ubus_shutdown(struct ubus_context *ctx);

const char *ubus_strerror(int error);

static inline void ubus_add_uloop(struct ubus_context *ctx)
{
	uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

/* Handle whatever is waiting on the socket (for callers not using uloop). */
static inline void ubus_handle_event(struct ubus_context *ctx)
{
	ctx->sock.cb(&ctx->sock, ULOOP_READ);
}

/* ----------- raw request handling ----------- */

void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req);
void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req);
/* Wait for req's final status; timeout in ms, 0 waits for ever. */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req,
			  int timeout);

/* ----------- objects ----------- */

int ubus_lookup(struct ubus_context *ctx, const char *path,
		ubus_lookup_handler_t cb, void *priv);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);

/* ----------- subscriptions ----------- */

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj);

static inline int
ubus_unregister_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj)
{
	if (!list_empty(&obj->list))
		list_del_init(&obj->list);
	return ubus_remove_object(ctx, &obj->obj);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);
int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);

/* Start ("add") or stop ("remove") receiving a copy of all bus traffic in monitor_cb. */
int __ubus_monitor(struct ubus_context *ctx, const char *type);

static inline int ubus_monitor_start(struct ubus_context *ctx)
{
	return __ubus_monitor(ctx, "add");
}

static inline int ubus_monitor_stop(struct ubus_context *ctx)
{
	return __ubus_monitor(ctx, "remove");
}

/* ----------- rpc ----------- */

/*
 * Passing a file descriptor along with a call is not supported by this
 * implementation: the _fd variants fail with UBUS_STATUS_NOT_SUPPORTED for
 * fd >= 0.
 */

int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
			 struct blob_attr *msg, struct ubus_request *req, int fd);
int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
		   struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		   int timeout, int fd);

static inline int ubus_invoke_async(struct ubus_context *ctx, uint32_t obj,
				    const char *method, struct blob_attr *msg,
				    struct ubus_request *req)
{
	return ubus_invoke_async_fd(ctx, obj, method, msg, req, -1);
}

static inline int ubus_invoke(struct ubus_context *ctx, uint32_t obj,
			      const char *method, struct blob_attr *msg,
			      ubus_data_handler_t cb, void *priv, int timeout)
{
	return ubus_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, -1);
}

/* Send one DATA reply to a request (msg NULL: empty data). 0 or UBUS_STATUS_NO_DATA. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg);

static inline void ubus_defer_request(struct ubus_context *ctx,
				      struct ubus_request_data *req,
				      struct ubus_request_data *new_req)
{
	(void)ctx;
	*new_req = *req;
	req->deferred = true;
}

void ubus_complete_deferred_request(struct ubus_context *ctx,
				    struct ubus_request_data *req, int ret);

/* ----------- notify ----------- */

/*
 * Send a notification of type to obj's subscribers.  ubus_notify waits up
 * to timeout ms (0: for ever) for every subscriber's status; a negative
 * timeout sends it without asking for replies and returns at once.
 */
int ubus_notify_async(struct ubus_context *ctx, struct ubus_object *obj,
		      const char *type, struct blob_attr *msg,
		      struct ubus_notify_request *req);

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj,
		const char *type, struct blob_attr *msg, int timeout);

/* ----------- events ----------- */

/* Send event id with data (a blob_buf's head) to every listener but ourselves. */
int ubus_send_event(struct ubus_context *ctx, const char *id,
		    struct blob_attr *data);

/*
 * Listen for events named pattern: the exact name, or every name that
 * starts with what comes before a trailing '*' ("*" is every event).
 * Call again with the same handler to add patterns.
 */
int ubus_register_event_handler(struct ubus_context *ctx,
				struct ubus_event_handler *ev,
				const char *pattern);

static inline int ubus_unregister_event_handler(struct ubus_context *ctx,
						struct ubus_event_handler *ev)
{
	return ubus_remove_object(ctx, &ev->obj);
}

#ifdef __cplusplus
}
#endif

#endif
