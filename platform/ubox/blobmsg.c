/*
 * blobmsg construction, validation and policy parsing.
 */
#include <libubox/blobmsg.h>
#include "blob_walk.h"

/* Plain blob type whose size rules a blobmsg type's value must follow. */
static const int blob_type[__BLOBMSG_TYPE_LAST] = {
	[BLOBMSG_TYPE_INT8] = BLOB_ATTR_INT8,
	[BLOBMSG_TYPE_INT16] = BLOB_ATTR_INT16,
	[BLOBMSG_TYPE_INT32] = BLOB_ATTR_INT32,
	[BLOBMSG_TYPE_INT64] = BLOB_ATTR_INT64,
	[BLOBMSG_TYPE_DOUBLE] = BLOB_ATTR_DOUBLE,
	[BLOBMSG_TYPE_STRING] = BLOB_ATTR_STRING,
	[BLOBMSG_TYPE_UNSPEC] = BLOB_ATTR_BINARY,
};

/*
 * The name header must lie inside the attribute and the name must end in
 * NUL; 'name' additionally asks for a non-empty name.
 */
static bool
blobmsg_check_name(const struct blob_attr *attr, bool name)
{
	const struct blobmsg_hdr *hdr;
	uint16_t namelen;

	/* An attribute without the extended flag has no name header, which is acceptable only if no
	   name was asked for. */
	if (!blob_is_extended(attr))
		return !name;

	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return false;

	hdr = (const struct blobmsg_hdr *) blob_data(attr);
	namelen = blobmsg_namelen(hdr);
	/* The header length covers the name, its NUL and padding: a 3-character name takes 2 + 3 + 1 =
	   6 bytes, padded to 8. Once that fits, reading name[namelen] below stays inside the
	   attribute. */
	if ((size_t) blobmsg_hdrlen(namelen) > blob_len(attr))
		return false;

	if (name && !namelen)
		return false;

	return hdr->name[namelen] == 0;
}

/* len is the number of bytes available at attr. The order matters: the raw length is checked
   before the name header is read, and the name header before the value is located. Children of a
   table or array are not examined. */
bool
blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	size_t raw_len;
	int id;

	if (!attr || len < sizeof(struct blob_attr))
		return false;

	raw_len = blob_raw_len(attr);
	if (raw_len < sizeof(struct blob_attr) || raw_len > len)
		return false;

	if (!blobmsg_check_name(attr, name))
		return false;

	/* The id indexes blob_type, so it must be bounded first. Tables and arrays have no entry there
	   and get no size rule. */
	id = blob_id(attr);
	if (id > BLOBMSG_TYPE_LAST)
		return false;

	return blob_check_type(blobmsg_data(attr), blobmsg_data_len(attr), blob_type[id]);
}

/* Takes the attribute's own length as the limit, so the caller must already know that this many
   bytes are readable. */
bool
blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	if (!attr)
		return false;

	return blobmsg_check_attr_len(attr, name, blob_raw_len(attr));
}

/* Returns the number of direct children, or -1 if one of those visited is invalid or has the wrong
   type. Table children need a non-empty name, array elements do not; BLOBMSG_TYPE_UNSPEC allows
   mixed types. Deeper levels are left to the caller. */
int
blobmsg_check_array_len(const struct blob_attr *attr, int type, size_t blob_len)
{
	struct blob_attr *cur;
	size_t rem;
	bool name;
	int size = 0;

	if (type > BLOBMSG_TYPE_LAST)
		return -1;

	if (!blobmsg_check_attr_len(attr, false, blob_len))
		return -1;

	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_TABLE:
		name = true;
		break;
	case BLOBMSG_TYPE_ARRAY:
		name = false;
		break;
	default:
		return -1;
	}

	rem = blobmsg_data_len(attr);
	blob_walk(cur, blobmsg_data(attr), rem) {
		if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(cur) != type)
			return -1;

		if (!blobmsg_check_attr_len(cur, name, rem))
			return -1;

		size++;
	}

	return size;
}

int
blobmsg_check_array(const struct blob_attr *attr, int type)
{
	if (!attr)
		return -1;

	return blobmsg_check_array_len(attr, type, blob_raw_len(attr));
}

bool
blobmsg_check_attr_list_len(const struct blob_attr *attr, int type, size_t len)
{
	/* An empty container counts 0 children and is therefore valid. */
	return blobmsg_check_array_len(attr, type, len) >= 0;
}

bool
blobmsg_check_attr_list(const struct blob_attr *attr, int type)
{
	return blobmsg_check_array(attr, type) >= 0;
}

static bool
blobmsg_policy_type_matches(enum blobmsg_type want, int have)
{
	if (want == BLOBMSG_TYPE_UNSPEC)
		return true;

	/* The cast type accepts all four integer widths, so a reader of such a slot must look at the
	   actual type before fetching the value. */
	if (want == BLOBMSG_CAST_INT64)
		return have == BLOBMSG_TYPE_INT64 || have == BLOBMSG_TYPE_INT32 ||
		       have == BLOBMSG_TYPE_INT16 || have == BLOBMSG_TYPE_INT8;

	return (int) want == have;
}

/* Slots are filled in policy order, and an element of the wrong type is passed over without using
   one up. With a policy of INT32, STRING, the elements "a", 5, "b" give tb[0] = 5 and tb[1] = "b". */
int
blobmsg_parse_array(const struct blobmsg_policy *policy, int policy_len,
		    struct blob_attr **tb, void *data, unsigned int len)
{
	struct blob_attr *attr;
	size_t rem = len;
	int i = 0;

	if (policy_len > 0)
		memset(tb, 0, policy_len * sizeof(*tb));

	if (!data || !len)
		return -EINVAL;

	blob_walk(attr, data, rem) {
		if (i >= policy_len)
			break;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;

		if (!blobmsg_policy_type_matches(policy[i].type, blob_id(attr)))
			continue;

		tb[i++] = attr;
	}

	return 0;
}

/* tb is cleared first, so missing fields read as NULL. An invalid attribute ends the parse with -1
   even if no policy entry names it, and tb may then be partly filled. */
int
blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
	      struct blob_attr **tb, void *data, unsigned int len)
{
	const struct blobmsg_hdr *hdr;
	struct blob_attr *attr;
	size_t rem = len;
	int i;

	if (policy_len > 0)
		memset(tb, 0, policy_len * sizeof(*tb));

	if (!data || !len)
		return -EINVAL;

	blob_walk(attr, data, rem) {
		uint16_t namelen;

		if (!blobmsg_check_attr_len(attr, false, rem))
			return -1;

		/* Unnamed attributes pass the check above but cannot match a policy name. */
		if (!blob_is_extended(attr))
			continue;

		hdr = (const struct blobmsg_hdr *) blob_data(attr);
		namelen = blobmsg_namelen(hdr);
		/* The loop goes on after a match, so one attribute can fill several entries of the same
		   name. Entries that share a name but differ in type each take the attribute that suits
		   them. */
		for (i = 0; i < policy_len; i++) {
			if (!policy[i].name)
				continue;

			/* first match wins */
			if (tb[i])
				continue;

			if (!blobmsg_policy_type_matches(policy[i].type, blob_id(attr)))
				continue;

			/* Equal lengths are required first, so that "id" does not match "ident" and memcmp
			   stays within both names. */
			if (strlen(policy[i].name) != namelen)
				continue;

			if (memcmp(policy[i].name, hdr->name, namelen) != 0)
				continue;

			tb[i] = attr;
		}
	}

	return 0;
}

/*
 * Append an attribute with a name header and room for 'payload_len' value
 * bytes, which *data points at.  The header padding is cleared because a
 * reused buffer still holds the previous message.
 */
static struct blob_attr *
blobmsg_new(struct blob_buf *buf, int type, const char *name, int payload_len, void **data)
{
	struct blob_attr *attr;
	struct blobmsg_hdr *hdr;
	size_t namelen;
	int attrlen;

	if (!name)
		name = "";

	namelen = strlen(name);
	if (namelen > UINT16_MAX || payload_len < 0)
		return NULL;

	attrlen = blobmsg_hdrlen(namelen);
	/* Tested by subtraction so that the sum passed to blob_new cannot overflow an int. */
	if ((size_t) payload_len > BLOB_ATTR_LEN_MASK - (size_t) attrlen)
		return NULL;

	/* For the name "mac" and a 4-byte value this asks for 8 + 4 = 12 bytes, which gives a raw
	   length of 16 with the header word. */
	attr = blob_new(buf, type, attrlen + payload_len);
	if (!attr)
		return NULL;

	attr->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
	hdr = (struct blobmsg_hdr *) blob_data(attr);
	memset(hdr, 0, attrlen);
	hdr->namelen = cpu_to_be16((uint16_t) namelen);
	memcpy(hdr->name, name, namelen);
	*data = blobmsg_data(attr);

	return attr;
}

/* Builds the same kind of cookie as blob_nest_start, so blob_nest_end can close containers opened
   here. */
static inline size_t
attr_to_offset(struct blob_buf *buf, struct blob_attr *attr)
{
	return (size_t) ((char *) attr - (char *) buf->buf) + BLOB_COOKIE;
}

void *
blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	struct blob_attr *head;
	int type = array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE;
	size_t offset;
	void *data;

	if (!buf->head)
		return NULL;

	/* Taken before blobmsg_new, which may move the buffer. */
	offset = attr_to_offset(buf, buf->head);
	if (!name)
		name = "";

	head = blobmsg_new(buf, type, name, 0, &data);
	if (!head)
		return NULL;

	/*
	 * The parent counts only the new container's header word for now; the
	 * close adds the name header and the children in one go.
	 */
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blobmsg_hdrlen(strlen(name)));
	/* For the name "ab" the name header takes 8 bytes: a root of 4 goes to 16 and back to 8. After
	   an 8-byte child the container is 20 long, and blob_nest_end sets the root to 8 + 16 = 24. */
	buf->head = head;
	return (void *) (uintptr_t) offset;
}

/* Copies len bytes as the value; with NULL data the space is reserved and not written. data must
   not point into buf, because growing may move that memory. */
int
blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
		  const void *data, unsigned int len)
{
	struct blob_attr *attr;
	void *data_dest;

	/* Bounded here because blobmsg_new takes the length as an int. */
	if (len > BLOB_ATTR_LEN_MASK)
		return -1;

	attr = blobmsg_new(buf, type, name, len, &data_dest);
	if (!attr)
		return -1;

	if (len > 0 && data)
		memcpy(data_dest, data, len);

	return 0;
}

int
blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr)
{
	if (!attr)
		return -1;

	return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr),
				 blobmsg_data(attr), blobmsg_data_len(attr));
}

/* Reserves maxlen bytes, terminator included, for a string the caller writes directly. The
   attribute sits just behind the current container's end, where blob_next(buf->head) finds it, so
   nothing else may be added before the commit or it would overwrite the string. */
void *
blobmsg_alloc_string_buffer(struct blob_buf *buf, const char *name, unsigned int maxlen)
{
	struct blob_attr *attr;
	void *data_dest;

	if (maxlen > BLOB_ATTR_LEN_MASK)
		return NULL;

	attr = blobmsg_new(buf, BLOBMSG_TYPE_STRING, name, maxlen, &data_dest);
	if (!attr)
		return NULL;

	/* Not part of the parent until committed by blobmsg_add_string_buffer. */
	blob_set_raw_len(buf->head, blob_pad_len(buf->head) - blob_pad_len(attr));
	/* Leaves just the header and name in the length; the commit adds the real string size. */
	blob_set_raw_len(attr, blob_raw_len(attr) - maxlen);

	return data_dest;
}

/* maxlen is the new total size of the string, not an addition to it. The buffer may move, so the
   returned pointer replaces the earlier one; text already written is kept. */
void *
blobmsg_realloc_string_buffer(struct blob_buf *buf, unsigned int maxlen)
{
	struct blob_attr *attr = blob_next(buf->head);
	size_t offset = (size_t) ((char *) attr - (char *) buf->buf) + blob_raw_len(attr);
	size_t need = offset + maxlen;

	if (maxlen > BLOB_ATTR_LEN_MASK)
		return NULL;

	if (need > (size_t) buf->buflen &&
	    !blob_buf_grow(buf, (int) (need - (size_t) buf->buflen)))
		return NULL;

	return blobmsg_data(blob_next(buf->head));
}

/* Commits the pending string. It must be NUL-terminated, since its size is measured here: "up"
   counts 3 bytes, and with an 8-byte name header the raw length is 4 + 8 + 3 = 15, adding 16 to
   the parent. */
void
blobmsg_add_string_buffer(struct blob_buf *buf)
{
	struct blob_attr *attr;
	size_t len, attrlen;

	attr = blob_next(buf->head);
	len = strlen((char *) blobmsg_data(attr)) + 1;

	attrlen = blob_raw_len(attr) + len;
	blob_set_raw_len(attr, attrlen);
	blob_fill_pad(attr);

	/* The parent's raw length is already aligned, because the allocation step set it from two
	   padded lengths. */
	blob_set_raw_len(buf->head, blob_raw_len(buf->head) + blob_pad_len(attr));
}

int
blobmsg_vprintf(struct blob_buf *buf, const char *name, const char *format, va_list arg)
{
	va_list arg2;
	char cbuf;
	char *sbuf;
	int len, ret;

	/* The format runs twice, first to measure and then to write, and a va_list can be consumed
	   only once, so the measuring pass uses a copy. */
	va_copy(arg2, arg);
	len = vsnprintf(&cbuf, sizeof(cbuf), format, arg2);
	va_end(arg2);
	if (len < 0)
		return -1;

	/* One byte more than measured, for the NUL: printing 42 with %d measures 2 and reserves 3. */
	sbuf = (char *) blobmsg_alloc_string_buffer(buf, name, len + 1);
	if (!sbuf)
		return -1;

	ret = vsnprintf(sbuf, len + 1, format, arg);
	/* Returning here leaves the reserved attribute outside the parent's length, so the message is
	   unchanged. */
	if (ret < 0)
		return -1;

	blobmsg_add_string_buffer(buf);
	return ret;
}

int
blobmsg_printf(struct blob_buf *buf, const char *name, const char *format, ...)
{
	va_list ap;
	int ret;

	va_start(ap, format);
	ret = blobmsg_vprintf(buf, name, format, ap);
	va_end(ap);

	return ret;
}
