/*
 * Feeds arbitrary bytes to everything that reads a received blob message:
 * blob_parse_untrusted, blobmsg_parse / blobmsg_parse_array, the for-each
 * walkers with the getters on validated members, blobmsg_check_array and
 * the JSON formatter.  The input is copied into an exactly sized block so
 * that ASan reports any read past the message.  blobmsg_parse's result is
 * compared with the blobmsg rules written out here on their own.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>

static const struct blob_attr_info plain_policy[] = {
	{ BLOB_ATTR_UNSPEC, 0, 0, NULL },
	{ BLOB_ATTR_NESTED, 0, 0, NULL },
	{ BLOB_ATTR_BINARY, 0, 0, NULL },
	{ BLOB_ATTR_STRING, 0, 0, NULL },
	{ BLOB_ATTR_INT8, 0, 0, NULL },
	{ BLOB_ATTR_INT16, 0, 0, NULL },
	{ BLOB_ATTR_INT32, 0, 0, NULL },
	{ BLOB_ATTR_INT64, 0, 0, NULL },
	{ BLOB_ATTR_DOUBLE, 0, 0, NULL },
	{ BLOB_ATTR_BINARY, 2, 6, NULL },
};

static const struct blobmsg_policy msg_policy[] = {
	{ "name", BLOBMSG_TYPE_STRING },
	{ "id", BLOBMSG_TYPE_INT32 },
	{ "flag", BLOBMSG_TYPE_BOOL },
	{ "big", BLOBMSG_TYPE_INT64 },
	{ "n", BLOBMSG_CAST_INT64 },
	{ "t", BLOBMSG_TYPE_TABLE },
	{ "a", BLOBMSG_TYPE_ARRAY },
	{ "d", BLOBMSG_TYPE_DOUBLE },
	{ "", BLOBMSG_TYPE_UNSPEC },
	{ NULL, BLOBMSG_TYPE_UNSPEC },
};

#define N_PLAIN (sizeof(plain_policy) / sizeof(plain_policy[0]))
#define N_MSG (sizeof(msg_policy) / sizeof(msg_policy[0]))

static volatile uint64_t sink;

static uint32_t
be32_at(const uint8_t *p)
{
	return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3];
}

/* One attribute by the blobmsg rules, written out apart from the library. */
static int
reference_attr_ok(const uint8_t *p, size_t raw)
{
	const uint8_t *value = p + 4;
	size_t len = raw - 4;
	unsigned int type = p[0] & 0x7f;

	if (raw < 4)
		return 0;
	if (p[0] & 0x80) {
		size_t namelen, hdrlen;

		if (len < 2)
			return 0;
		namelen = (size_t) p[4] << 8 | p[5];
		hdrlen = (namelen + 3 + 3) & ~(size_t) 3;
		if (hdrlen > len || value[2 + namelen] != 0)
			return 0;
		value += hdrlen;
		len -= hdrlen;
	}
	switch (type) {
	case BLOBMSG_TYPE_UNSPEC:
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		return 1;
	case BLOBMSG_TYPE_STRING:
		return len >= 1 && value[len - 1] == 0;
	case BLOBMSG_TYPE_INT64:
		return len == 8;
	case BLOBMSG_TYPE_INT32:
		return len == 4;
	case BLOBMSG_TYPE_INT16:
		return len == 2;
	case BLOBMSG_TYPE_INT8:
		return len == 1;
	case BLOBMSG_TYPE_DOUBLE:
		return len >= 8;
	default:
		return 0;
	}
}

/*
 * What blobmsg_parse must return for a list of attributes: the walk takes
 * every child that occupies at least one padded word and lies inside the
 * list; any of them that is malformed fails the whole parse.
 */
static int
reference_parse(const uint8_t *data, size_t len)
{
	size_t off = 0;

	if (!len)
		return -22;
	while (len - off >= 4) {
		size_t raw = be32_at(data + off) & 0xffffff;
		size_t pad = (raw + 3) & ~(size_t) 3;

		if (pad < 4 || pad > len - off)
			break;
		if (!reference_attr_ok(data + off, raw))
			return -1;
		off += pad;
	}
	return 0;
}

/* Read every value the way a handler would, once blobmsg says it is valid. */
static void
consume(struct blob_attr *attr, int depth)
{
	struct blob_attr *cur;
	size_t rem;

	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_STRING:
		sink += strlen(blobmsg_get_string(attr));
		break;
	case BLOBMSG_TYPE_INT8:
	case BLOBMSG_TYPE_INT16:
	case BLOBMSG_TYPE_INT32:
	case BLOBMSG_TYPE_INT64:
		sink += blobmsg_cast_u64(attr);
		break;
	case BLOBMSG_TYPE_DOUBLE:
		sink += (uint64_t) (blobmsg_get_double(attr) != 0.0);
		break;
	case BLOBMSG_TYPE_TABLE:
	case BLOBMSG_TYPE_ARRAY:
		if (depth > 64)
			break;
		sink += (uint64_t) blobmsg_check_array(attr, BLOBMSG_TYPE_UNSPEC);
		blobmsg_for_each_attr(cur, attr, rem) {
			if (!blobmsg_check_attr_len(cur, false, rem))
				continue;
			if (blob_is_extended(cur))
				sink += strlen(blobmsg_name(cur));
			consume(cur, depth + 1);
		}
		break;
	default:
		break;
	}
}

static void
format_and_free(struct blob_attr *attr, bool list, int indent)
{
	char *s = blobmsg_format_json_indent(attr, list, indent);

	if (s)
		sink += strlen(s);
	free(s);
}

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct blob_attr *plain[N_PLAIN];
	struct blob_attr *tb[N_MSG];
	struct blob_attr *root, *cur;
	uint8_t *copy;
	size_t rem;
	size_t i;
	int rc;

	copy = malloc(size ? size : 1);
	if (!copy)
		return 0;
	memcpy(copy, data, size);
	root = (struct blob_attr *) copy;

	/* the payload as a bare list of blobmsg attributes, as a handler sees DATA */
	rc = blobmsg_parse(msg_policy, N_MSG, tb, copy, size);
	if (rc != reference_parse(data, size))
		__builtin_trap();
	if (rc == 0) {
		for (i = 0; i < N_MSG; i++) {
			if (!tb[i])
				continue;
			/* whatever it hands out is valid, with the name asked for */
			if (!blobmsg_check_attr(tb[i], false) ||
			    strcmp(blobmsg_name(tb[i]), msg_policy[i].name) != 0)
				__builtin_trap();
			consume(tb[i], 0);
		}
	}
	blobmsg_parse_array(msg_policy, N_MSG, tb, copy, size);
	for (i = 0; i < N_MSG; i++)
		if (tb[i] && blobmsg_check_attr(tb[i], false))
			consume(tb[i], 0);

	/* the input as one whole message: first check its own length */
	sink += (uint64_t) blob_parse_untrusted(root, size, plain, plain_policy, N_PLAIN);
	for (i = 0; i < N_PLAIN; i++) {
		if (!plain[i])
			continue;
		if (plain_policy[i].type == BLOB_ATTR_STRING)
			sink += strlen(blob_get_string(plain[i]));
		else if (plain_policy[i].type == BLOB_ATTR_INT32)
			sink += blob_get_u32(plain[i]);
		else if (plain_policy[i].type == BLOB_ATTR_INT64)
			sink += blob_get_u64(plain[i]);
	}

	if (size >= sizeof(struct blob_attr) && blob_raw_len(root) >= sizeof(struct blob_attr) &&
	    blob_raw_len(root) <= size) {
		blob_for_each_attr(cur, root, rem)
			sink += blob_id(cur);

		format_and_free(root, true, -1);
		format_and_free(root, true, 0);
		if (blobmsg_check_attr(root, false)) {
			consume(root, 0);
			format_and_free(root, false, -1);
			char *v = blobmsg_format_json_value_indent(root, 1);
			free(v);
		}
	}

	free(copy);
	return 0;
}
