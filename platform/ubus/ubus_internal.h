/*
 * Shared internals of the client library (not installed).
 */
#ifndef UBUS_INTERNAL_H
#define UBUS_INTERNAL_H

#include <stddef.h>

#include "libubus.h"

#ifndef BLOB_ATTR_LEN_MASK
#define BLOB_ATTR_LEN_MASK 0x00ffffff
#endif

#define ubus_container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

static inline void ubus_list_init(struct ubus_list_node *head)
{
	head->prev = head->next = head;
}

static inline bool ubus_list_empty(const struct ubus_list_node *head)
{
	return head->next == head;
}

/* A node is linked when it is not pointing at itself; zeroed nodes count as unlinked. */
static inline bool ubus_list_linked(const struct ubus_list_node *node)
{
	return node->next && node->next != node;
}

static inline void ubus_list_add_tail(struct ubus_list_node *head,
				      struct ubus_list_node *node)
{
	node->prev = head->prev;
	node->next = head;
	head->prev->next = node;
	head->prev = node;
}

static inline void ubus_list_del(struct ubus_list_node *node)
{
	if (ubus_list_linked(node)) {
		node->prev->next = node->next;
		node->next->prev = node->prev;
	}
	ubus_list_init(node);
}

/* Plain-attribute policy of the message blob, indexed by UBUS_ATTR_*. */
extern const struct blob_attr_info ubus_msg_attr_policy[UBUS_ATTR_MAX];

/* Split a message blob into tb[UBUS_ATTR_MAX]; invalid attributes stay NULL. */
void ubus_msg_parse(struct blob_attr *msg, struct blob_attr **tb);

/*
 * Reads the daemon's HELLO from a connected socket: 0 with the client id (in
 * wire byte order), or -1 when it is not a well-formed HELLO.
 */
int ubus_take_hello(int fd, uint32_t *local_id);

/* Sets up ctx on a socket already connected to a daemon (tests and fuzzing). */
int ubus_connect_fd(struct ubus_context *ctx, int fd);

/* Send one message (header + blob); 0 on success, -1 if the socket failed. */
int ubus_send_msg(struct ubus_context *ctx, uint16_t seq, struct blob_attr *msg,
		  int type, uint32_t peer, int fd);

/*
 * Read once from the socket and handle the complete messages.  Returns 1
 * after reading, 0 when nothing was there, -1 once the stream has ended
 * (rx_eof and sock.eof are then set).
 */
int ubus_read_and_dispatch(struct ubus_context *ctx);

/* Run INVOKEs queued while a synchronous call was waiting. */
void ubus_process_pending(struct ubus_context *ctx);

/* Message handlers of the request and object modules. */
void ubus_process_reply(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
			struct blob_attr *msg);
/* INVOKE, UNSUBSCRIBE and NOTIFY: messages for one of our objects. */
void ubus_process_obj_msg(struct ubus_context *ctx, const struct ubus_msghdr *hdr,
			  struct blob_attr *msg);

/* The catch-all method of every subscriber object; it marks them as such. */
extern const struct ubus_method ubus_watch_method;

/* Start a request whose message is ctx->tx_buf; 0 or a UBUS_STATUS_* code. */
int ubus_start_request(struct ubus_context *ctx, struct ubus_request *req,
		       int type, uint32_t peer, int fd);

/* A request to the daemon itself, built in tx_buf; waits for its status. */
int ubus_sync_request(struct ubus_context *ctx, int type, ubus_data_handler_t raw_cb,
		      void *priv);

/* Complete every pending non-blocking request with status (connection loss). */
void ubus_fail_async_requests(struct ubus_context *ctx, int status);

/* Publish obj again after a reconnect (type ids are reset first by the caller). */
int ubus_publish_object(struct ubus_context *ctx, struct ubus_object *obj);

#endif
