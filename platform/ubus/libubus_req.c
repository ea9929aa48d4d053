/*
 * Requests of the client library: starting them, matching DATA/STATUS
 * replies by (seq, peer), waiting synchronously, lookups and invokes.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include "ubus_internal.h"

/* The caller must have built the message in ctx->tx_buf. req is zeroed here, so callbacks, priv
   and the notify flag are set after this returns and before replies are dispatched. It must stay
   in place while ctx->requests links to it. */
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req,
		       int type, uint32_t peer, int fd)
{
	memset(req, 0, sizeof(*req));
	ubus_list_init(&req->list);
	ubus_list_init(&req->pending);
	req->ctx = ctx;
	req->peer = peer;
	req->seq = ++ctx->request_seq;
	req->fd = -1;

	/* Linked after a successful send: on failure req is in no list and can simply be dropped. */
	if (ubus_send_msg(ctx, req->seq, ctx->tx_buf.head, type, peer, fd) < 0)
		return UBUS_STATUS_NO_DATA;
	ubus_list_add_tail(&ctx->requests, &req->list);
	return 0;
}

/* Unlinks first and does not touch req after complete_cb, so the callback may start it anew. While
   ubus_complete_request waits on req, the callback is left to that function. */
static void request_done(struct ubus_request *req, int status)
{
	ubus_list_del(&req->list);
	req->status_msg = true;
	req->status_code = status;
	if (!req->blocked && req->complete_cb)
		req->complete_cb(req, status);
}

/* Index of a notification's peer whose status is still awaited, or -1. */
static int notify_peer_index(const struct ubus_notify_request *nreq, uint32_t peer)
{
	/* Slot 0 is the daemon's and slots 1 to UBUS_MAX_NOTIFY_PEERS the subscribers', hence the <=.
	   The pending bit keeps unused slots and peers that have already answered from matching. */
	int i;

	for (i = 0; i <= UBUS_MAX_NOTIFY_PEERS; i++)
		if ((nreq->pending & (1u << i)) && nreq->id[i] == peer)
			return i;
	return -1;
}

/*
 * A reply belongs to the request with its seq and, for a call, its peer.
 * A notification hears from the daemon first (peer = the notifying object,
 * index 0) and then from each subscriber (peer = the subscriber's object).
 */
static struct ubus_request *find_request(struct ubus_context *ctx, uint16_t seq,
					 uint32_t peer, int *index)
{
	struct ubus_list_node *n;

	for (n = ctx->requests.next; n != &ctx->requests; n = n->next) {
		struct ubus_request *req = ubus_container_of(n, struct ubus_request, list);

		if (req->seq != seq)
			continue;
		if (req->notify) {
			*index = notify_peer_index(
				ubus_container_of(req, struct ubus_notify_request, req), peer);
			if (*index >= 0)
				return req;
		} else if (req->peer == peer) {
			return req;
		}
	}
	return NULL;
}

/* pending is a bit mask over nreq->id. With two subscribers, the daemon's status takes it from 1
   to 0 and then to 6 as slots 1 and 2 are filled; the first subscriber's status leaves 4, the
   second's 0, which completes the request. */
static void notify_status(struct ubus_request *req, int index, struct blob_attr **tb)
{
	struct ubus_notify_request *nreq =
		ubus_container_of(req, struct ubus_notify_request, req);

	nreq->pending &= ~(1u << index);
	if (index == 0) {
		/* The daemon's status names the subscribers to wait for. */
		struct blob_attr *cur;
		int next = 1;
		int rem;

		if (tb[UBUS_ATTR_STATUS] && blob_get_u32(tb[UBUS_ATTR_STATUS])) {
			/* refused (not our object, unknown object): say so */
			request_done(req, (int)blob_get_u32(tb[UBUS_ATTR_STATUS]));
			return;
		}

		if (tb[UBUS_ATTR_SUBSCRIBERS]) {
			blob_for_each_attr(cur, tb[UBUS_ATTR_SUBSCRIBERS], rem) {
				/* Subscribers beyond the table are not waited for; their replies match no slot. */
				if (next > UBUS_MAX_NOTIFY_PEERS)
					break;
				if (!blob_check_type(blob_data(cur), blob_len(cur), BLOB_ATTR_INT32))
					continue;
				nreq->id[next] = blob_get_u32(cur);
				nreq->pending |= 1u << next;
				next++;
			}
		}
	} else if (nreq->status_cb) {
		nreq->status_cb(nreq, index, tb[UBUS_ATTR_STATUS] ?
				(int)blob_get_u32(tb[UBUS_ATTR_STATUS]) :
				UBUS_STATUS_INVALID_ARGUMENT);
	}
	/* Also true right after the daemon's status if it named no subscribers: the notification then
	   succeeds at once. */
	if (!nreq->pending)
		request_done(req, UBUS_STATUS_OK);
}

void ubus_process_reply(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
			struct blob_attr *msg)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_request *req;
	int index = -1;

	req = find_request(ctx, ntohs(hdr->seq), ntohl(hdr->peer), &index);
	if (!req)
		return;	/* late reply to a request that timed out or was aborted */

	ubus_msg_parse(msg, tb);
	if (hdr->type == UBUS_MSG_DATA) {
		/* raw_data_cb gets the whole message and takes precedence; data_cb sees just the DATA
		   attribute. Either way the request stays open for more data until its status comes. */
		if (req->raw_data_cb)
			req->raw_data_cb(req, UBUS_MSG_DATA, msg);
		else if (req->data_cb && tb[UBUS_ATTR_DATA])
			req->data_cb(req, UBUS_MSG_DATA, tb[UBUS_ATTR_DATA]);
		return;
	}
	if (req->notify) {
		notify_status(req, index, tb);
		return;
	}
	/* A status message without a code counts as an error, not as success. */
	request_done(req, tb[UBUS_ATTR_STATUS] ?
		     (int)blob_get_u32(tb[UBUS_ATTR_STATUS]) : UBUS_STATUS_INVALID_ARGUMENT);
}

void ubus_fail_async_requests(struct ubus_context *ctx, int status)
{
	struct ubus_list_node *n;

	/* Callbacks may start or abort requests: rescan from the head each time. */
	for (;;) {
		struct ubus_request *found = NULL;

		for (n = ctx->requests.next; n != &ctx->requests; n = n->next) {
			struct ubus_request *req = ubus_container_of(n, struct ubus_request, list);

			/* A blocked request belongs to a running ubus_complete_request, which notices the lost
			   connection itself and still uses req. */
			if (!req->blocked) {
				found = req;
				break;
			}
		}
		if (!found)
			return;
		request_done(found, status);
	}
}

/* Does not run complete_cb. Without the unlinking, a reply still on its way would be matched to a
   request its owner has given up. */
void ubus_abort_request(struct ubus_context *ctx, struct ubus_request *req)
{
	(void)ctx;
	ubus_list_del(&req->list);
	req->cancelled = true;
}

void ubus_complete_request_async(struct ubus_context *ctx, struct ubus_request *req)
{
	/* Requests are matched from the moment they are sent; nothing left to do. */
	(void)ctx;
	(void)req;
}

/* Monotonic, so that setting the wall clock neither shortens nor stretches a wait. */
static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Dispatches incoming messages until req has its status, the time is up or the connection is lost.
   timeout is in milliseconds; 0 or less sets no limit. Callbacks run inside this wait and may make
   synchronous requests of their own, which nest. */
int ubus_complete_request(struct ubus_context *ctx, struct ubus_request *req,
			  int timeout)
{
	int64_t deadline = now_ms() + timeout;
	bool was_blocked = req->blocked;
	int status = UBUS_STATUS_OK;

	/* Not linked means finished earlier, aborted or not started: there is nothing to wait for, and
	   complete_cb is not run here. */
	if (!ubus_list_linked(&req->list))
		return req->status_msg ? req->status_code : UBUS_STATUS_NO_DATA;

	req->blocked = true;
	ctx->stack_depth++;
	while (!req->status_msg) {
		struct pollfd pfd = { .fd = ctx->sock.fd, .events = POLLIN };
		int wait = -1;

		if (ctx->rx_eof || ctx->sock.fd < 0) {
			status = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
		if (timeout > 0) {
			/* Worked out anew in each round, since unrelated traffic also wakes poll. With a
			   timeout of 30000 and 100 ms gone, poll gets 29900; passing the full timeout each
			   time would let a busy bus put off the end. */
			int64_t left = deadline - now_ms();

			if (left <= 0) {
				status = UBUS_STATUS_TIMEOUT;
				break;
			}
			wait = (int)left;
		}
		if (poll(&pfd, 1, wait) < 0 && errno != EINTR) {
			status = UBUS_STATUS_CONNECTION_FAILED;
			break;
		}
		/* Not limited to POLLIN: POLLHUP and POLLERR must reach the reader too, or the loop would
		   spin on them. After EINTR revents is still 0 and the deadline is checked again. */
		if (pfd.revents)
			ubus_read_and_dispatch(ctx);
	}
	ctx->stack_depth--;
	req->blocked = was_blocked;

	if (req->status_msg) {
		status = req->status_code;
	} else {
		/* req is often on the caller's stack, so it must be out of the list before this returns. */
		ubus_list_del(&req->list);	/* later replies are ignored */
		req->status_code = status;
	}
	if (req->complete_cb)
		req->complete_cb(req, status);
	/* Left to the outermost wait: a request made inside a callback returns with the depth still
	   above 0. */
	if (ctx->stack_depth == 0)
		ubus_process_pending(ctx);
	return status;
}

/* Sends what the caller built in ctx->tx_buf and waits without a time limit. raw_cb runs before
   this returns, so priv may point to the caller's locals. */
int ubus_sync_request(struct ubus_context *ctx, int type, ubus_data_handler_t raw_cb,
		      void *priv)
{
	struct ubus_request req;
	int ret;

	ret = ubus_start_request(ctx, &req, type, 0, -1);
	if (ret)
		return ret;
	req.raw_data_cb = raw_cb;
	req.priv = priv;
	return ubus_complete_request(ctx, &req, 0);
}

/* ----------- lookup ----------- */

struct lookup_request {
	struct ubus_request req;
	ubus_lookup_handler_t cb;
	void *priv;
};

/* Handles one object per DATA message. obj is a local, so a callback that wants to keep it must
   copy it. */
static void lookup_data_cb(struct ubus_request *ureq, int type, struct blob_attr *msg)
{
	struct lookup_request *lr = ubus_container_of(ureq, struct lookup_request, req);
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct ubus_object_data obj;

	(void)type;
	ubus_msg_parse(msg, tb);
	if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_OBJPATH])
		return;
	obj.id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	obj.type_id = tb[UBUS_ATTR_OBJTYPE] ? blob_get_u32(tb[UBUS_ATTR_OBJTYPE]) : 0;
	obj.path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
	obj.signature = tb[UBUS_ATTR_SIGNATURE];
	lr->cb(ureq->ctx, &obj, lr->priv);
}

int ubus_lookup(struct ubus_context *ctx, const char *path,
		ubus_lookup_handler_t cb, void *priv)
{
	struct lookup_request lr;
	int ret;

	blob_buf_init(&ctx->tx_buf, 0);
	if (path)
		blob_put_string(&ctx->tx_buf, UBUS_ATTR_OBJPATH, path);
	ret = ubus_start_request(ctx, &lr.req, UBUS_MSG_LOOKUP, 0, -1);
	if (ret)
		return ret;
	lr.req.raw_data_cb = lookup_data_cb;
	lr.cb = cb;
	lr.priv = priv;
	return ubus_complete_request(ctx, &lr.req, 0);
}

/* If several objects are reported, the id of the last one stays. */
static void lookup_id_cb(struct ubus_request *req, int type, struct blob_attr *msg)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	uint32_t *id = req->priv;

	(void)type;
	ubus_msg_parse(msg, tb);
	if (tb[UBUS_ATTR_OBJID])
		*id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
	/* Refused because a lookup without a path asks for the whole list. */
	if (!path)
		return UBUS_STATUS_INVALID_ARGUMENT;
	blob_buf_init(&ctx->tx_buf, 0);
	blob_put_string(&ctx->tx_buf, UBUS_ATTR_OBJPATH, path);
	return ubus_sync_request(ctx, UBUS_MSG_LOOKUP, lookup_id_cb, id);
}

/* ----------- invoke ----------- */

int ubus_invoke_async_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
			 struct blob_attr *msg, struct ubus_request *req, int fd)
{
	/* Refused before tx_buf is touched or anything is sent; the descriptor is not closed. */
	if (fd >= 0)
		return UBUS_STATUS_NOT_SUPPORTED;
	/* msg must live outside tx_buf, which is reset here. Its payload is put under a new DATA
	   header in place of its own. */
	blob_buf_init(&ctx->tx_buf, 0);
	blob_put_u32(&ctx->tx_buf, UBUS_ATTR_OBJID, obj);
	blob_put_string(&ctx->tx_buf, UBUS_ATTR_METHOD, method ? method : "");
	if (msg) {
		blob_put(&ctx->tx_buf, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg));
	} else {
		/* A call without arguments still carries an empty DATA. */
		void *c = blob_nest_start(&ctx->tx_buf, UBUS_ATTR_DATA);

		blob_nest_end(&ctx->tx_buf, c);
	}
	/* The object id doubles as the peer by which find_request matches the replies. */
	return ubus_start_request(ctx, req, UBUS_MSG_INVOKE, obj, fd);
}

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
		   struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		   int timeout, int fd)
{
	struct ubus_request req;
	int ret;

	ret = ubus_invoke_async_fd(ctx, obj, method, msg, &req, fd);
	if (ret)
		return ret;
	req.data_cb = cb;
	req.priv = priv;
	return ubus_complete_request(ctx, &req, timeout);
}
