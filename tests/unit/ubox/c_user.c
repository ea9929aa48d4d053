/*
 * A plain C user of the headers, built in strict ISO C11 (no GNU
 * extensions) so that the headers are checked the way C daemons use them.
 * As with the router's libubox, uloop.h wants struct sigaction declared:
 * the POSIX feature macros and <signal.h> come first.
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>

#include <libubox/blobmsg.h>
#include <libubox/uloop.h>

#include "c_user.h"

int c_user_build(struct blob_buf *b)
{
	void *t;

	if (blob_buf_init(b, 0))
		return -1;
	blobmsg_add_string(b, "name", "eth0");
	t = blobmsg_open_table(b, "t");
	blobmsg_add_u32(b, "count", 42);
	blobmsg_close_table(b, t);
	return 0;
}

int c_user_count_members(struct blob_attr *attr)
{
	struct blob_attr *cur;
	int rem;
	int n = 0;

	blobmsg_for_each_attr(cur, attr, rem)
		n++;
	return n;
}
