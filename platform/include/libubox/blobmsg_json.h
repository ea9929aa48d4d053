/*
 * Conversion between JSON (through json-c) and blobmsg.
 *
 * No extern "C" block, as in libubox: C++ users wrap the include.
 */
#ifndef __JSON_H
#define __JSON_H

#ifdef JSONC
	#include <json.h>
#else
	#include <json-c/json.h>
#endif

#include <stdbool.h>
#include "blobmsg.h"

/* Add every member of the JSON object 'obj' to 'b'. */
bool blobmsg_add_object(struct blob_buf *b, json_object *obj);
/* Add one JSON value as the member 'name'. */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj);
/* Parse a JSON text whose top level must be an object and add its members. */
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);
bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file);

/*
 * Optional hook for the formatter: return a text to print verbatim as the
 * attribute's value, or NULL for the normal rendering.
 */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/*
 * Format as JSON text (malloc'ed; NULL on failure).  With 'list' the
 * members of 'attr' are printed as an object, or as an array when 'attr' is
 * a blobmsg array; without it 'attr' itself is printed as "name":value.
 * 'indent' < 0 gives compact output, otherwise pretty-printing with tabs
 * starting at that level.
 */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list,
				  blobmsg_json_format_t cb, void *priv,
				  int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

/* Format only the value of 'attr' (no name). */
char *blobmsg_format_json_value_with_cb(struct blob_attr *attr,
					blobmsg_json_format_t cb, void *priv,
					int indent);

static inline char *blobmsg_format_json_value(struct blob_attr *attr)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_value_indent(struct blob_attr *attr, int indent)
{
	return blobmsg_format_json_value_with_cb(attr, NULL, NULL, indent);
}

#endif /* __JSON_H */
