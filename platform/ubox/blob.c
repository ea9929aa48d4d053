/*
 * blob_buf construction and plain blob parsing.
 *
 * Attributes are appended at the end of the current container (buf->head);
 * nesting remembers the enclosing container as an offset so that the buffer
 * may move when it grows.
 */
#include <libubox/blob.h>
#include "blob_walk.h"

/* Default grow callback. It adds whole 256-byte steps: minlen 300 gives (1 + 1) * 256 = 512, and
   an exact 256 also gives 512. */
static bool
blob_buffer_grow(struct blob_buf *buf, int minlen)
{
	int delta;
	void *mem;

	/* Attributes cannot exceed the 24-bit length, so neither can the buffer. */
	if (minlen < 0 || minlen > BLOB_ATTR_LEN_MASK ||
	    buf->buflen > BLOB_ATTR_LEN_MASK + 256)
		return false;

	delta = ((minlen / 256) + 1) * 256;

	/* The result goes to mem first, so that on failure buf->buf still owns the old block. */
	mem = realloc(buf->buf, buf->buflen + delta);
	if (!mem)
		return false;

	memset((char *) mem + buf->buflen, 0, delta);
	buf->buf = mem;
	buf->buflen += delta;
	return true;
}

/* Writes the whole header word in big-endian order, replacing any old flags; blobmsg_new therefore
   sets the extended bit afterwards. */
static void
blob_init(struct blob_attr *attr, int id, unsigned int len)
{
	len &= BLOB_ATTR_LEN_MASK;
	len |= ((unsigned int) id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
	attr->id_len = cpu_to_be32(len);
}

static inline size_t
attr_offset(struct blob_buf *buf, const struct blob_attr *attr)
{
	return (size_t) ((const char *) attr - (const char *) buf->buf);
}

static inline struct blob_attr *
offset_to_attr(struct blob_buf *buf, size_t offset)
{
	return (struct blob_attr *) ((char *) buf->buf + offset);
}

/* Growing may move the memory, so head is carried over as an offset. Any other attribute pointer
   into the buffer is stale after a successful call and must be derived again. */
bool
blob_buf_grow(struct blob_buf *buf, int required)
{
	size_t offset_head = buf->head ? attr_offset(buf, buf->head) : 0;

	if (!buf->grow || !buf->grow(buf, required))
		return false;

	buf->head = offset_to_attr(buf, offset_head);
	return true;
}

/* Make room for an attribute at 'offset' and write its header. */
static struct blob_attr *
blob_add(struct blob_buf *buf, size_t offset, int id, int payload)
{
	/* The end without padding: offset 4 and payload 5 give 4 + 4 + 5 = 13. blob_fill_pad then
	   writes up to the next aligned offset, which fits because the default grow keeps the size a
	   multiple of 256. */
	size_t end = offset + sizeof(struct blob_attr) + (size_t) payload;
	struct blob_attr *attr;

	/* the enclosing lengths, padded, must still fit the 24-bit field */
	if (payload < 0 || end > (BLOB_ATTR_LEN_MASK & ~(size_t) (BLOB_ATTR_ALIGN - 1)))
		return NULL;

	if (end > (size_t) buf->buflen &&
	    !blob_buf_grow(buf, (int) (end - (size_t) buf->buflen)))
		return NULL;

	attr = offset_to_attr(buf, offset);
	blob_init(attr, id, payload + sizeof(struct blob_attr));
	blob_fill_pad(attr);
	return attr;
}

/* Starts a new message with an empty root container and keeps memory from earlier use. The struct
   must be zeroed before its first init, because grow, buf and buflen are read here. */
int
blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_buffer_grow;

	/* On first use this is NULL; blob_buf_grow then points head at offset 0 of the new memory. */
	buf->head = (struct blob_attr *) buf->buf;
	if (blob_add(buf, 0, id, 0) == NULL)
		return -ENOMEM;

	return 0;
}

/* The grow callback is kept, so the buffer can be initialised again. */
void
blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

/* Clears the bytes between the raw and the padded length, for instance 13 to 15 for a raw length
   of 13. blob_attr_equal compares them, so leftovers would make equal attributes differ. */
void
blob_fill_pad(struct blob_attr *attr)
{
	char *buf = (char *) attr;
	size_t len = blob_pad_len(attr);
	size_t delta = len - blob_raw_len(attr);

	if (delta > 0)
		memset(buf + len - delta, 0, delta);
}

/* Replaces the length bits and keeps the id and the extended flag. The masks are converted instead
   of the field, so it stays big-endian throughout. */
void
blob_set_raw_len(struct blob_attr *attr, unsigned int len)
{
	len &= BLOB_ATTR_LEN_MASK;
	attr->id_len &= ~cpu_to_be32(BLOB_ATTR_LEN_MASK);
	attr->id_len |= cpu_to_be32(len);
}

/* Appends a child to the current container. With an empty root of length 4 and payload 5, the
   child starts at 4, has raw length 9, padded 12, and the root becomes 16. Outer containers learn
   of it when the nest is closed. */
struct blob_attr *
blob_new(struct blob_buf *buf, int id, int payload)
{
	struct blob_attr *attr;

	if (!buf->head)
		return NULL;

	attr = blob_add(buf, attr_offset(buf, buf->head) + blob_pad_len(buf->head),
			id, payload);
	if (!attr)
		return NULL;

	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + blob_pad_len(attr));
	return attr;
}

/* Appends a complete attribute, header included, with len as its raw size. The header written by
   blob_add is a placeholder that the copy replaces. ptr must not point into this buffer, which may
   move. */
struct blob_attr *
blob_put_raw(struct blob_buf *buf, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	if (len < sizeof(struct blob_attr) || !ptr)
		return NULL;

	attr = blob_add(buf, attr_offset(buf, buf->head) + blob_pad_len(buf->head),
			0, len - sizeof(struct blob_attr));
	if (!attr)
		return NULL;

	blob_set_raw_len(buf->head, blob_pad_len(buf->head) + len);
	memcpy(attr, ptr, len);
	return attr;
}

struct blob_attr *
blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	attr = blob_new(buf, id, len);
	if (!attr)
		return NULL;

	/* With a NULL ptr the value is reserved but not cleared, so the caller has to write it. */
	if (ptr && len)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

void *
blob_nest_start(struct blob_buf *buf, int id)
{
	struct blob_attr *head = buf->head;
	size_t offset;
	struct blob_attr *attr;

	if (!head)
		return NULL;

	offset = attr_offset(buf, head);
	attr = blob_new(buf, id, 0);
	if (!attr)
		return NULL;

	buf->head = attr;
	/* The added constant keeps the cookie of a container at offset 0 distinct from the NULL that
	   reports failure. */
	return (void *) (uintptr_t) (offset + BLOB_COOKIE);
}

void
blob_nest_end(struct blob_buf *buf, void *cookie)
{
	struct blob_attr *attr;

	/* A failed open hands out NULL; closing it must not move the head. */
	if (!cookie || !buf->head)
		return;

	attr = offset_to_attr(buf, (size_t) ((uintptr_t) cookie - BLOB_COOKIE));
	/* The parent already counts the nest's header, so just its payload is added. A root of 4
	   becomes 8 on opening; after an 8-byte child the nest is 12 long, and closing gives 8 + 8 =
	   16. Nests must be closed innermost first. */
	blob_set_raw_len(attr, blob_pad_len(attr) + blob_len(buf->head));
	buf->head = attr;
}

/* Types not listed have a minimum of 0 and so accept any length. */
static const size_t blob_type_minlen[BLOB_ATTR_LAST] = {
	[BLOB_ATTR_STRING] = 1,
	[BLOB_ATTR_INT8] = sizeof(uint8_t),
	[BLOB_ATTR_INT16] = sizeof(uint16_t),
	[BLOB_ATTR_INT32] = sizeof(uint32_t),
	[BLOB_ATTR_INT64] = sizeof(uint64_t),
	[BLOB_ATTR_DOUBLE] = sizeof(double),
};

bool
blob_check_type(const void *ptr, unsigned int len, int type)
{
	const char *data = (const char *) ptr;

	if (type < 0 || type >= BLOB_ATTR_LAST)
		return true;

	/* Integers need their exact size; the other types have just a lower bound. */
	if (type >= BLOB_ATTR_INT8 && type <= BLOB_ATTR_INT64) {
		if (len != blob_type_minlen[type])
			return false;
	} else {
		if (len < blob_type_minlen[type])
			return false;
	}

	/* The minimum of 1 for strings, tested above, keeps len - 1 from wrapping below zero. */
	if (type == BLOB_ATTR_STRING && data[len - 1] != 0)
		return false;

	return true;
}

/* Checks one child and stores it under its id. Returns 1 only when the slot was empty: a repeated
   id replaces the earlier pointer but is not counted again. */
static int
blob_parse_attr(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
		const struct blob_attr_info *info, int max)
{
	unsigned int id;
	size_t len;
	int found = 0;
	size_t data_len;

	if (!attr || attr_len < sizeof(struct blob_attr))
		return 0;

	id = blob_id(attr);
	if (id >= (unsigned int) max)
		return 0;

	len = blob_raw_len(attr);
	if (len > attr_len || len < sizeof(struct blob_attr))
		return 0;

	data_len = blob_len(attr);

	if (info) {
		unsigned int type = info[id].type;

		if (type < BLOB_ATTR_LAST) {
			if (!blob_check_type(blob_data(attr), data_len, type))
				return 0;
		}

		if (info[id].minlen && data_len < info[id].minlen)
			return 0;

		if (info[id].maxlen && data_len > info[id].maxlen)
			return 0;

		if (info[id].validate && !info[id].validate(&info[id], attr))
			return 0;
	}

	if (!data[id])
		found++;

	data[id] = attr;
	return found;
}

/* Checks the outer length against attr_len before walking, while blob_parse takes the length from
   the header, so its caller must know the memory covers it. The results point into attr, which
   must outlive them. */
int
blob_parse_untrusted(struct blob_attr *attr, size_t attr_len, struct blob_attr **data,
		     const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	size_t len = 0;
	int found = 0;
	size_t rem;

	if (max > 0)
		memset(data, 0, sizeof(struct blob_attr *) * max);

	if (!attr || attr_len < sizeof(struct blob_attr))
		return 0;

	len = blob_raw_len(attr);
	if (len < sizeof(struct blob_attr) || len > attr_len)
		return 0;

	rem = blob_len(attr);
	blob_walk(pos, blob_data(attr), rem)
		found += blob_parse_attr(pos, rem, data, info, max);

	return found;
}

int
blob_parse(struct blob_attr *attr, struct blob_attr **data,
	   const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	int found = 0;
	size_t rem;

	if (max > 0)
		memset(data, 0, sizeof(struct blob_attr *) * max);

	if (!attr || blob_raw_len(attr) < sizeof(struct blob_attr))
		return 0;
	rem = blob_len(attr);
	blob_walk(pos, blob_data(attr), rem)
		found += blob_parse_attr(pos, rem, data, info, max);

	return found;
}

bool
blob_attr_equal(const struct blob_attr *a1, const struct blob_attr *a2)
{
	if (!a1 && !a2)
		return true;

	if (!a1 || !a2)
		return false;

	/* Lengths 5 and 6 both pad to 8 and pass here; the comparison below then finds the difference
	   in the header word. */
	if (blob_pad_len(a1) != blob_pad_len(a2))
		return false;

	return !memcmp(a1, a2, blob_pad_len(a1));
}

/* Copies the padded length, so the source must include its padding. The caller frees the result. */
struct blob_attr *
blob_memdup(struct blob_attr *attr)
{
	struct blob_attr *ret;
	size_t size = blob_pad_len(attr);

	ret = (struct blob_attr *) malloc(size);
	if (!ret)
		return NULL;

	memcpy(ret, attr, size);
	return ret;
}
