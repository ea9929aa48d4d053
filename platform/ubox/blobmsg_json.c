/*
 * JSON text <-> blobmsg.  Parsing goes through json-c; formatting is done
 * here so that the output matches the byte layout tools and scripts expect
 * (compact without any whitespace, or tab-indented).
 */
#include <inttypes.h>
#include <libubox/blobmsg_json.h>
#include "blob_walk.h"

/* Converts JSON text into blobmsg fields and blobmsg attributes back into JSON text. For input,
   json-c builds a tree whose top level must be an object, and recursion over objects and arrays
   appends each value to the caller's blob_buf. For output, a strbuf travels down the recursion
   from lists to members to values, collecting the text and a sticky failure flag. Output helpers
   return nothing, so the flag is tested at the end, where the caller gets either a malloc'd string
   to free or NULL. */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj);

static bool
blobmsg_add_array(struct blob_buf *b, struct array_list *a)
{
	size_t i, len = array_list_length(a);

	for (i = 0; i < len; i++) {
		/* Array elements carry no key, so a NULL name goes down. */
		if (!blobmsg_add_json_element(b, NULL, (json_object *) array_list_get_idx(a, i)))
			return false;
	}

	return true;
}

bool
blobmsg_add_object(struct blob_buf *b, json_object *obj)
{
	json_object_object_foreach(obj, key, val) {
		if (!blobmsg_add_json_element(b, key, val))
			return false;
	}
	return true;
}

bool
blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj)
{
	bool ret = true;
	void *c;
	int64_t i64;

	switch (json_object_get_type(obj)) {
	case json_type_object:
		c = blobmsg_open_table(b, name);
		if (!c)
			return false;
		ret = blobmsg_add_object(b, obj);
		/* The table is closed even when a member failed, so the buffer's nesting stays balanced;
		   ret still carries the failure up. */
		blobmsg_close_table(b, c);
		break;
	case json_type_array:
		c = blobmsg_open_array(b, name);
		if (!c)
			return false;
		ret = blobmsg_add_array(b, json_object_get_array(obj));
		blobmsg_close_array(b, c);
		break;
	case json_type_string:
		/* The blobmsg_add_ calls return 0 on success, hence the negation here and below. */
		ret = !blobmsg_add_string(b, name, json_object_get_string(obj));
		break;
	case json_type_boolean:
		ret = !blobmsg_add_u8(b, name, json_object_get_boolean(obj));
		break;
	case json_type_int:
		i64 = json_object_get_int64(obj);
		/* The smallest fitting width is chosen. -1 is stored as the u32 0xffffffff, which
		   format_value casts back to -1, while 3000000000 exceeds INT32_MAX and becomes a 64-bit
		   field. */
		if (i64 >= INT32_MIN && i64 <= INT32_MAX)
			ret = !blobmsg_add_u32(b, name, (uint32_t) (int32_t) i64);
		else
			ret = !blobmsg_add_u64(b, name, (uint64_t) i64);
		break;
	case json_type_double:
		ret = !blobmsg_add_double(b, name, json_object_get_double(obj));
		break;
	/* json-c represents a JSON null as a NULL object pointer, and its type query reports that as
	   json_type_null, so obj may be NULL here. */
	case json_type_null:
		ret = !blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0);
		break;
	default:
		return false;
	}

	return ret;
}

/* Takes over the caller's reference to obj and drops it on success and failure alike. Text such as
   [1,2] parses but is refused, because only an object's members have names to add. Fields added
   before a failure stay in b. */
static bool
__blobmsg_add_json(struct blob_buf *b, json_object *obj)
{
	bool ret = false;

	if (!obj)
		return false;

	if (json_object_get_type(obj) == json_type_object)
		ret = blobmsg_add_object(b, obj);

	json_object_put(obj);
	return ret;
}

bool
blobmsg_add_json_from_file(struct blob_buf *b, const char *file)
{
	if (!file)
		return false;

	return __blobmsg_add_json(b, json_object_from_file(file));
}

bool
blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
	if (!str)
		return false;

	return __blobmsg_add_json(b, json_tokener_parse(str));
}

/*
 * Formatting.  Nesting deeper than this fails the whole format instead of
 * exhausting the stack on a hostile message.
 */
#define FORMAT_MAX_DEPTH 256

struct strbuf {
	char *buf;
	size_t len;
	size_t size;
	/* Sticky: once set, strbuf_reserve refuses further work and strbuf_finish returns NULL. */
	bool failed;

	int indent;		/* < 0: compact */
	blobmsg_json_format_t custom_format;
	void *priv;
};

/* Makes room for add bytes plus a terminating NUL. With size 256 and len 250, adding 10 needs 261,
   so the buffer doubles to 512. When doubling would overflow, the exact need is used instead. On
   failure the old buffer stays in s->buf for strbuf_finish to free. */
static bool
strbuf_reserve(struct strbuf *s, size_t add)
{
	size_t need, size;
	char *nbuf;

	if (s->failed)
		return false;

	if (add > SIZE_MAX - s->len - 1) {
		s->failed = true;
		return false;
	}

	need = s->len + add + 1;
	if (need <= s->size)
		return true;

	size = s->size ? s->size : 256;
	while (size < need)
		size = size > SIZE_MAX / 2 ? need : size * 2;

	nbuf = (char *) realloc(s->buf, size);
	if (!nbuf) {
		s->failed = true;
		return false;
	}

	s->buf = nbuf;
	s->size = size;
	return true;
}

static void
strbuf_add(struct strbuf *s, const char *data, size_t len)
{
	if (!strbuf_reserve(s, len))
		return;

	memcpy(s->buf + s->len, data, len);
	s->len += len;
	s->buf[s->len] = 0;
}

static void
strbuf_addc(struct strbuf *s, char c)
{
	strbuf_add(s, &c, 1);
}

static void
strbuf_adds(struct strbuf *s, const char *str)
{
	strbuf_add(s, str, strlen(str));
}

/* Newline and one tab per level, in pretty-printing mode only. */
static void
add_separator(struct strbuf *s, int level)
{
	int i;

	if (s->indent < 0)
		return;

	/* One reservation covers the newline and all tabs, which is what permits the unchecked writes
	   below. */
	if (!strbuf_reserve(s, (size_t) level + 1))
		return;

	s->buf[s->len++] = '\n';
	for (i = 0; i < level; i++)
		s->buf[s->len++] = '\t';
	s->buf[s->len] = 0;
}

static void
format_string(struct strbuf *s, const char *str)
{
	/* Unsigned, so that bytes from 0x80 up do not compare as below 0x20; UTF-8 sequences pass
	   through unchanged. */
	const unsigned char *p;
	char esc[8];

	strbuf_addc(s, '"');
	for (p = (const unsigned char *) str; *p; p++) {
		const char *rep = NULL;

		switch (*p) {
		case '"':
			rep = "\\\"";
			break;
		case '\\':
			rep = "\\\\";
			break;
		case '\b':
			rep = "\\b";
			break;
		case '\n':
			rep = "\\n";
			break;
		case '\t':
			rep = "\\t";
			break;
		case '\r':
			rep = "\\r";
			break;
		default:
			if (*p < 0x20) {
				snprintf(esc, sizeof(esc), "\\u%04x", *p);
				rep = esc;
			}
			break;
		}

		if (rep)
			strbuf_adds(s, rep);
		else
			strbuf_addc(s, (char) *p);
	}
	strbuf_addc(s, '"');
}

static void format_list(struct strbuf *s, struct blob_attr *data, size_t len,
			bool array, int level);

static void
format_value(struct strbuf *s, struct blob_attr *attr, int level)
{
	char num[64];
	const char *custom;
	int n;
	void *data = blobmsg_data(attr);
	size_t len = blobmsg_data_len(attr);
	union {
		uint64_t u64;
		double d;
	} v;

	if (s->custom_format) {
		/* The callback's text is inserted verbatim, without quoting or escaping, and is not freed
		   here. NULL selects the built-in formatting. */
		custom = s->custom_format(s->priv, attr);
		if (custom) {
			strbuf_adds(s, custom);
			return;
		}
	}

	num[0] = 0;
	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_UNSPEC:
		strbuf_adds(s, "null");
		return;
	case BLOBMSG_TYPE_INT8:
		strbuf_adds(s, blobmsg_get_u8(attr) ? "true" : "false");
		return;
	case BLOBMSG_TYPE_INT16:
		snprintf(num, sizeof(num), "%d", (int) (int16_t) blobmsg_get_u16(attr));
		break;
	case BLOBMSG_TYPE_INT32:
		snprintf(num, sizeof(num), "%d", (int) (int32_t) blobmsg_get_u32(attr));
		break;
	case BLOBMSG_TYPE_INT64:
		snprintf(num, sizeof(num), "%" PRId64, (int64_t) blobmsg_get_u64(attr));
		break;
	case BLOBMSG_TYPE_DOUBLE:
		/* The 64-bit value is reinterpreted as a double through the union, not converted
		   numerically. */
		v.u64 = blobmsg_get_u64(attr);
		/* %lf of the largest doubles needs more than 300 digits */
		if (!strbuf_reserve(s, 512))
			return;
		n = snprintf(s->buf + s->len, 512, "%lf", v.d);
		if (n < 0 || n >= 512)
			s->failed = true;
		else
			s->len += (size_t) n;
		return;
	case BLOBMSG_TYPE_STRING:
		format_string(s, (const char *) data);
		return;
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		format_list(s, (struct blob_attr *) data, len,
			    blob_id(attr) == BLOBMSG_TYPE_ARRAY, level);
		return;
	default:
		return;
	}

	strbuf_adds(s, num);
}

/* Name (for table members) and value of one list member. */
static void
format_member(struct strbuf *s, struct blob_attr *attr, bool array, int level)
{
	if (!array && blob_is_extended(attr) && blobmsg_name(attr)[0]) {
		format_string(s, blobmsg_name(attr));
		strbuf_adds(s, s->indent >= 0 ? ": " : ":");
	}
	format_value(s, attr, level);
}

static void
format_list(struct strbuf *s, struct blob_attr *data, size_t len, bool array, int level)
{
	struct blob_attr *pos;
	size_t rem = len;
	bool first = true;

	/* Level counts from the caller's starting indent, so a larger indent leaves fewer levels of
	   nesting. */
	if (level >= FORMAT_MAX_DEPTH) {
		s->failed = true;
		return;
	}

	strbuf_addc(s, array ? '[' : '{');
	/* Written before it is known whether a member follows, so an empty table at level 0 prints in
	   pretty mode as a brace, newline, tab, newline, brace; compact mode gives {}. */
	add_separator(s, level + 1);
	blob_walk(pos, data, rem) {
		if (s->failed)
			return;

		if (!blobmsg_check_attr_len(pos, false, rem))
			continue;

		if (!first) {
			strbuf_addc(s, ',');
			add_separator(s, level + 1);
		}
		format_member(s, pos, array, level + 1);
		/* Cleared only after a member is printed, so skipped attributes leave no stray comma. */
		first = false;
	}
	add_separator(s, level);
	strbuf_addc(s, array ? ']' : '}');
}

static bool
strbuf_init(struct strbuf *s, blobmsg_json_format_t cb, void *priv, int indent)
{
	memset(s, 0, sizeof(*s));
	s->indent = indent < 0 ? -1 : indent;
	s->custom_format = cb;
	s->priv = priv;
	/* Reserving zero bytes still allocates the initial buffer, so strbuf_finish can write its NUL
	   even when nothing was added. */
	return strbuf_reserve(s, 0);
}

static char *
strbuf_finish(struct strbuf *s)
{
	if (s->failed) {
		free(s->buf);
		return NULL;
	}

	s->buf[s->len] = 0;
	return s->buf;
}

char *
blobmsg_format_json_with_cb(struct blob_attr *attr, bool list,
			    blobmsg_json_format_t cb, void *priv, int indent)
{
	struct strbuf s;
	/* Indent is also the starting depth: with 2, members of the outer list get three tabs and its
	   closing bracket two. The opening bracket is not indented. */
	int level = indent < 0 ? 0 : indent;

	if (!attr || !strbuf_init(&s, cb, priv, indent))
		return NULL;

	if (list) {
		bool array = blob_is_extended(attr) &&
			     blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;

		/* the container's own header must hold before its children are read */
		if (blob_raw_len(attr) < sizeof(struct blob_attr) ||
		    (blob_is_extended(attr) && !blobmsg_check_attr(attr, false))) {
			free(s.buf);
			return NULL;
		}

		format_list(&s, (struct blob_attr *) blobmsg_data(attr),
			    blobmsg_data_len(attr), array, level);
	} else {
		/* Without list, a named attribute prints as "name": value with no enclosing braces. */
		if (!blobmsg_check_attr(attr, false))
			s.failed = true;
		else
			format_member(&s, attr, false, level);
	}

	return strbuf_finish(&s);
}

/* Formats the value alone and leaves out the attribute's name, unlike blobmsg_format_json_with_cb
   with list false. */
char *
blobmsg_format_json_value_with_cb(struct blob_attr *attr, blobmsg_json_format_t cb,
				  void *priv, int indent)
{
	struct strbuf s;
	int level = indent < 0 ? 0 : indent;

	if (!attr || !strbuf_init(&s, cb, priv, indent))
		return NULL;

	if (!blobmsg_check_attr(attr, false))
		s.failed = true;
	else
		format_value(&s, attr, level);

	return strbuf_finish(&s);
}
