/*
 * The attribute walk of the library's own parsers and formatter.
 */
#ifndef BLOB_WALK_H
#define BLOB_WALK_H

#include <libubox/blob.h>

/*
 * Steps over every child that occupies at least one padded word, as the
 * original library's walk does: a child whose length field is 1 to 3 is
 * shorter than its own header but still takes 4 bytes, so the parsers see
 * it and refuse it (blobmsg_parse fails with -1, blob_parse skips it and
 * goes on).  The public walkers of blob.h and blobmsg.h stop at such a
 * child instead, so that a caller's loop body never meets a payload length
 * below zero.  rem must be a size_t.
 */
#define blob_walk(pos, data, rem) \
	for (pos = (struct blob_attr *) (data); \
	     (rem) >= sizeof(struct blob_attr) && blob_pad_len(pos) <= (rem) && \
	     blob_pad_len(pos) >= sizeof(struct blob_attr); \
	     rem -= blob_pad_len(pos), pos = blob_next(pos))

#endif
