/*
 * Message attribute policy and status texts, shared by the whole library.
 */
#include <stdio.h>

#include "ubus_internal.h"

/* Gives the rest of the library two lookups: a received message blob is split into a table indexed
   by attribute id, and a status code is turned into text. Both run on constant arrays whose
   entries are placed by enum value, so their order here does not matter. The two parts share no
   state. */
const struct blob_attr_info ubus_msg_attr_policy[UBUS_ATTR_MAX] = {
	[UBUS_ATTR_STATUS] = { .type = BLOB_ATTR_INT32 },
	[UBUS_ATTR_OBJPATH] = { .type = BLOB_ATTR_STRING },
	[UBUS_ATTR_OBJID] = { .type = BLOB_ATTR_INT32 },
	[UBUS_ATTR_METHOD] = { .type = BLOB_ATTR_STRING },
	[UBUS_ATTR_OBJTYPE] = { .type = BLOB_ATTR_INT32 },
	[UBUS_ATTR_SIGNATURE] = { .type = BLOB_ATTR_NESTED },
	[UBUS_ATTR_DATA] = { .type = BLOB_ATTR_NESTED },
	[UBUS_ATTR_TARGET] = { .type = BLOB_ATTR_INT32 },
	[UBUS_ATTR_ACTIVE] = { .type = BLOB_ATTR_INT8 },
	[UBUS_ATTR_NO_REPLY] = { .type = BLOB_ATTR_INT8 },
	[UBUS_ATTR_SUBSCRIBERS] = { .type = BLOB_ATTR_NESTED },
	[UBUS_ATTR_USER] = { .type = BLOB_ATTR_STRING },
	[UBUS_ATTR_GROUP] = { .type = BLOB_ATTR_STRING },
};

/* tb needs room for UBUS_ATTR_MAX pointers. They point into msg rather than to copies, so they are
   valid only as long as msg is. */
void ubus_msg_parse(struct blob_attr *msg, struct blob_attr **tb)
{
	blob_parse(msg, tb, ubus_msg_attr_policy, UBUS_ATTR_MAX);
}

/* A status below __UBUS_STATUS_LAST that has no entry here would make ubus_strerror return NULL,
   so add the text together with the code. */
static const char *const ubus_status_text[__UBUS_STATUS_LAST] = {
	[UBUS_STATUS_OK] = "Success",
	[UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
	[UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
	[UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
	[UBUS_STATUS_NOT_FOUND] = "Not found",
	[UBUS_STATUS_NO_DATA] = "No response",
	[UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
	[UBUS_STATUS_TIMEOUT] = "Request timed out",
	[UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
	[UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
	[UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
	[UBUS_STATUS_NO_MEMORY] = "Out of memory",
	[UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
	[UBUS_STATUS_SYSTEM_ERROR] = "System error",
};

const char *ubus_strerror(int error)
{
	/* Like the original, the text for unknown codes lives in a static buffer. */
	static char unknown[32];

	/* Both bounds are needed because error is signed: -2 must not index the table and yields
	   "Unknown error: -2". */
	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return ubus_status_text[error];

	/* The longest text is 15 characters plus 11 for -2147483648, which fits with the terminator.
	   The next unknown code overwrites it. */
	snprintf(unknown, sizeof(unknown), "Unknown error: %d", error);
	return unknown;
}
