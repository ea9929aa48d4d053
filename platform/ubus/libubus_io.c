/*
 * Connection handling of the client library: connect and hello, sending
 * messages, reading and framing the stream, dispatching, connection loss.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "ubus_internal.h"

#define UBUS_RX_CHUNK	65536
#define UBUS_HDR_LEN	(sizeof(struct ubus_msghdr) + sizeof(struct blob_attr))

/* A queued call or object message: header and blob copied out of the receive buffer. */
struct ubus_pending_msg {
	struct ubus_list_node list;
	struct ubus_msghdr hdr;
	struct blob_attr *msg;
};

static int write_all(int fd, struct iovec *iov, int iovcnt)
{
	while (iovcnt > 0) {
		struct msghdr mh = { .msg_iov = iov, .msg_iovlen = (size_t)iovcnt };
		ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);

		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				struct pollfd pfd = { .fd = fd, .events = POLLOUT };

				if (poll(&pfd, 1, -1) < 0 && errno != EINTR)
					return -1;
				if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
					return -1;
				continue;
			}
			return -1;
		}
		while (iovcnt > 0 && (size_t)n >= iov->iov_len) {
			n -= (ssize_t)iov->iov_len;
			iov++;
			iovcnt--;
		}
		if (iovcnt > 0) {
			iov->iov_base = (char *)iov->iov_base + n;
			iov->iov_len -= (size_t)n;
		}
	}
	return 0;
}

int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *msg,
		  int type, uint32_t peer, int fd)
{
	struct ubus_msghdr hdr = {
		.version = 0,
		.type = (uint8_t)type,
		.seq = htons(seq),
		.peer = htonl(peer),
	};
	struct iovec iov[2] = {
		{ .iov_base = &hdr, .iov_len = sizeof(hdr) },
		{ .iov_base = msg, .iov_len = blob_raw_len(msg) },
	};

	/* Passing descriptors along is not supported; the caller keeps ownership. */
	(void)fd;
	if (ctx->sock.fd < 0 || ctx->rx_eof)
		return -1;
	return write_all(ctx->sock.fd, iov, 2);
}

/* Validate a header's announced length; false means the stream is unusable. */
static bool msg_len_ok(uint32_t raw_len)
{
	return raw_len >= sizeof(struct blob_attr) &&
	       ((raw_len + 3) & ~3u) <= UBUS_MAX_MSGLEN;
}

static void dispatch(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
		     struct blob_attr *msg)
{
	switch (hdr->type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		ubus_process_reply(ctx, hdr, msg);
		break;
	case UBUS_MSG_INVOKE:
	case UBUS_MSG_UNSUBSCRIBE:
	case UBUS_MSG_NOTIFY:
		if (ctx->stack_depth > 0) {
			/* A synchronous call is waiting: handle the message afterwards. */
			struct ubus_pending_msg *p = calloc(1, sizeof(*p));

			if (!p)
				break;
			p->hdr = *hdr;
			p->msg = msg;
			ubus_list_add_tail(&ctx->pending, &p->list);
			uloop_timeout_set(&ctx->pending_timer, 1);
			return;	/* the queue owns msg now */
		}
		ubus_process_obj_msg(ctx, hdr, msg);
		break;
	case UBUS_MSG_MONITOR:
		if (ctx->monitor_cb)
			ctx->monitor_cb(ctx, ntohs(hdr->seq), msg);
		break;
	default:
		break;
	}
	free(msg);
}

/*
 * Take one complete message off the front of the receive buffer.  Only the
 * start offset moves; the buffer is compacted once per read (rx_reserve),
 * not once per message.
 */
static int take_message(struct ubus_context *ctx, struct ubus_msghdr *hdr,
			struct blob_attr **msg)
{
	const uint8_t *p = ctx->rx_buf + ctx->rx_start;
	size_t avail = ctx->rx_len - ctx->rx_start;
	uint32_t raw_len;
	size_t total;

	if (avail < UBUS_HDR_LEN)
		return 0;
	memcpy(hdr, p, sizeof(*hdr));
	memcpy(&raw_len, p + sizeof(*hdr), sizeof(raw_len));
	raw_len = ntohl(raw_len) & BLOB_ATTR_LEN_MASK;
	if (!msg_len_ok(raw_len))
		return -1;
	total = sizeof(*hdr) + raw_len;
	if (avail < total)
		return 0;

	/* Copy out (aligned, and safe from nested reads that move the buffer). */
	*msg = malloc((raw_len + 3) & ~3u);
	if (!*msg)
		return -1;
	memset((char *)*msg + raw_len, 0, ((raw_len + 3) & ~3u) - raw_len);
	memcpy(*msg, p + sizeof(*hdr), raw_len);
	ctx->rx_start += total;
	if (ctx->rx_start == ctx->rx_len)
		ctx->rx_start = ctx->rx_len = 0;
	return 1;
}

static int rx_reserve(struct ubus_context *ctx, size_t room)
{
	uint8_t *nb;

	if (ctx->rx_start > 0) {
		ctx->rx_len -= ctx->rx_start;
		memmove(ctx->rx_buf, ctx->rx_buf + ctx->rx_start, ctx->rx_len);
		ctx->rx_start = 0;
	}
	if (ctx->rx_size - ctx->rx_len >= room)
		return 0;
	nb = realloc(ctx->rx_buf, ctx->rx_len + room);
	if (!nb)
		return -1;
	ctx->rx_buf = nb;
	ctx->rx_size = ctx->rx_len + room;
	return 0;
}

static void mark_lost(struct ubus_context *ctx)
{
	ctx->rx_eof = true;
	ctx->sock.eof = true;
	ctx->rx_start = ctx->rx_len = 0;
}

int ubus_read_and_dispatch(struct ubus_context *ctx)
{
	struct ubus_msghdr hdr;
	struct blob_attr *msg;
	ssize_t n;
	int rc;

	/* sock.eof may be uloop's hang-up flag with data still unread: not checked */
	if (ctx->sock.fd < 0 || ctx->rx_eof)
		return -1;
	if (rx_reserve(ctx, UBUS_RX_CHUNK) < 0)
		return 0;
	do {
		n = read(ctx->sock.fd, ctx->rx_buf + ctx->rx_len, ctx->rx_size - ctx->rx_len);
	} while (n < 0 && errno == EINTR);

	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
		mark_lost(ctx);
		return -1;
	}
	if (n < 0)
		return 0;
	ctx->rx_len += (size_t)n;

	while ((rc = take_message(ctx, &hdr, &msg)) > 0) {
		if (hdr.version != 0) {
			free(msg);
			continue;
		}
		dispatch(ctx, &hdr, msg);
		if (ctx->rx_eof)
			return -1;
	}
	if (rc < 0) {
		mark_lost(ctx);	/* an oversized or unreadable message: stop */
		return -1;
	}
	return 1;
}

void ubus_process_pending(struct ubus_context *ctx)
{
	while (ctx->stack_depth == 0 && !ubus_list_empty(&ctx->pending)) {
		struct ubus_pending_msg *p =
			ubus_container_of(ctx->pending.next, struct ubus_pending_msg, list);

		ubus_list_del(&p->list);
		ubus_process_obj_msg(ctx, &p->hdr, p->msg);
		free(p->msg);
		free(p);
	}
}

static void pending_timer_cb(struct uloop_timeout *t)
{
	ubus_process_pending(ubus_container_of(t, struct ubus_context, pending_timer));
}

static void report_loss(struct ubus_context *ctx)
{
	int fd = ctx->sock.fd;

	if (ctx->lost_reported)
		return;
	ctx->lost_reported = true;
	ubus_fail_async_requests(ctx, UBUS_STATUS_TIMEOUT);
	if (ctx->connection_lost)
		ctx->connection_lost(ctx);
	/*
	 * A dead socket stays readable for ever; if the handler neither
	 * reconnected nor removed it, take it out of the loop so that it
	 * cannot spin.
	 */
	if (ctx->sock.fd == fd && ctx->rx_eof && ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
}

static void sock_cb(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = ubus_container_of(u, struct ubus_context, sock);

	(void)events;
	if (u->eof || u->error) {
		/* Hung up: what the daemon sent before going is still to be read. */
		while (ubus_read_and_dispatch(ctx) > 0)
			;
	} else {
		ubus_read_and_dispatch(ctx);
	}
	if (ctx->rx_eof)
		report_loss(ctx);
	else if (ctx->stack_depth == 0)
		ubus_process_pending(ctx);
}

static void default_connection_lost(struct ubus_context *ctx)
{
	/* By the time a hang-up reaches us uloop has already dropped the fd. */
	if (ctx->sock.registered)
		uloop_end();
}

static int read_exact(int fd, void *buf, size_t len)
{
	size_t got = 0;

	while (got < len) {
		ssize_t n = read(fd, (char *)buf + got, len - got);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		got += (size_t)n;
	}
	return 0;
}

int ubus_take_hello(int fd, uint32_t *local_id)
{
	uint8_t hello[UBUS_HDR_LEN];
	struct ubus_msghdr hdr;
	uint32_t raw_len;

	if (read_exact(fd, hello, sizeof(hello)) < 0)
		return -1;
	memcpy(&hdr, hello, sizeof(hdr));
	memcpy(&raw_len, hello + sizeof(hdr), sizeof(raw_len));
	raw_len = ntohl(raw_len) & BLOB_ATTR_LEN_MASK;
	if (hdr.version != 0 || hdr.type != UBUS_MSG_HELLO || !msg_len_ok(raw_len))
		return -1;
	/* An empty blob is expected; skip any payload a daemon might add. */
	for (raw_len -= sizeof(struct blob_attr); raw_len > 0;) {
		char skip[256];
		size_t n = raw_len < sizeof(skip) ? raw_len : sizeof(skip);

		if (read_exact(fd, skip, n) < 0)
			return -1;
		raw_len -= (uint32_t)n;
	}
	/* Kept in wire byte order, as the original library does. */
	*local_id = hdr.peer;
	if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
		return -1;
	return 0;
}

/* Open the socket and take the daemon's HELLO; returns the fd or -1. */
static int open_bus(const char *path, uint32_t *local_id)
{
	struct sockaddr_un sun = { .sun_family = AF_UNIX };
	int fd;

	if (!path)
		path = UBUS_UNIX_SOCKET;
	if (strlen(path) >= sizeof(sun.sun_path))
		return -1;
	strcpy(sun.sun_path, path);

	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0 ||
	    ubus_take_hello(fd, local_id) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static void ctx_init(struct ubus_context *ctx)
{
	memset(ctx, 0, sizeof(*ctx));
	ubus_list_init(&ctx->requests);
	ubus_list_init(&ctx->objects);
	ubus_list_init(&ctx->pending);
	INIT_LIST_HEAD(&ctx->auto_subscribers);
	ctx->sock.fd = -1;
	ctx->sock.cb = sock_cb;
	ctx->pending_timer.cb = pending_timer_cb;
	ctx->connection_lost = default_connection_lost;
}

static void close_socket(struct ubus_context *ctx)
{
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
	ctx->rx_start = ctx->rx_len = 0;
}

static void drop_pending(struct ubus_context *ctx)
{
	while (!ubus_list_empty(&ctx->pending)) {
		struct ubus_pending_msg *p =
			ubus_container_of(ctx->pending.next, struct ubus_pending_msg, list);

		ubus_list_del(&p->list);
		free(p->msg);
		free(p);
	}
}

int ubus_connect_fd(struct ubus_context *ctx, int fd)
{
	ctx_init(ctx);
	uloop_init();
	if (ubus_take_hello(fd, &ctx->local_id) < 0)
		return -1;
	ctx->sock.fd = fd;
	return 0;
}

int ubus_connect_ctx(struct ubus_context *ctx, const char *path)
{
	ctx_init(ctx);
	uloop_init();
	ctx->sock.fd = open_bus(path, &ctx->local_id);
	return ctx->sock.fd < 0 ? -1 : 0;
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx = malloc(sizeof(*ctx));

	if (!ctx)
		return NULL;
	if (ubus_connect_ctx(ctx, path) < 0) {
		free(ctx);
		return NULL;
	}
	return ctx;
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	struct ubus_list_node *n;
	uint32_t id;
	int fd;

	fd = open_bus(path, &id);
	if (fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;

	close_socket(ctx);
	ubus_fail_async_requests(ctx, UBUS_STATUS_TIMEOUT);
	drop_pending(ctx);
	ctx->sock.fd = fd;
	ctx->sock.eof = false;
	ctx->sock.error = false;
	ctx->rx_eof = false;
	ctx->lost_reported = false;
	ctx->local_id = id;

	/* The new daemon knows none of our types: publish everything afresh. */
	for (n = ctx->objects.next; n != &ctx->objects; n = n->next) {
		struct ubus_object *obj = ubus_container_of(n, struct ubus_object, list);

		if (obj->type)
			obj->type->id = 0;
	}
	for (n = ctx->objects.next; n != &ctx->objects; n = n->next) {
		int ret = ubus_publish_object(ctx,
				ubus_container_of(n, struct ubus_object, list));

		if (ret)
			return ret;
	}
	return 0;
}

void ubus_shutdown(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	close_socket(ctx);
	uloop_timeout_cancel(&ctx->pending_timer);
	drop_pending(ctx);
	while (!ubus_list_empty(&ctx->requests))
		ubus_list_del(ctx->requests.next);
	free(ctx->rx_buf);
	ctx->rx_buf = NULL;
	ctx->rx_size = 0;
	blob_buf_free(&ctx->tx_buf);
}

void ubus_free(struct ubus_context *ctx)
{
	ubus_shutdown(ctx);
	free(ctx);
}

/* ----------- automatic reconnection ----------- */

static void auto_conn_attempt(struct uloop_timeout *t);

static void auto_conn_lost(struct ubus_context *ctx)
{
	struct ubus_auto_conn *conn = ubus_container_of(ctx, struct ubus_auto_conn, ctx);

	uloop_timeout_set(&conn->timer, 1000);
}

static void auto_conn_attempt(struct uloop_timeout *t)
{
	struct ubus_auto_conn *conn = ubus_container_of(t, struct ubus_auto_conn, timer);
	struct ubus_context *ctx = &conn->ctx;

	if (ubus_reconnect(ctx, conn->path) != 0) {
		uloop_timeout_set(&conn->timer, 1000);
		return;
	}
	ubus_add_uloop(ctx);
	if (!ctx->connected_once) {
		ctx->connected_once = true;
		if (conn->cb)
			conn->cb(ctx);
	}
}

void ubus_auto_connect(struct ubus_auto_conn *conn)
{
	ctx_init(&conn->ctx);
	uloop_init();
	conn->ctx.connection_lost = auto_conn_lost;
	memset(&conn->timer, 0, sizeof(conn->timer));
	conn->timer.cb = auto_conn_attempt;
	auto_conn_attempt(&conn->timer);
}
