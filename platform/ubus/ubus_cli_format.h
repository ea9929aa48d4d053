/*
 * What the ubus command line prints: objects and their signatures, call
 * replies, events and notifications, monitored traffic.  Kept apart from the
 * commands so that the formatting of what the daemon sends can be fuzzed.
 */
#ifndef UBUS_CLI_FORMAT_H
#define UBUS_CLI_FORMAT_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "libubus.h"

/* "list": the path, or with verbose its id and one line per method. */
void cli_print_object(FILE *out, const struct ubus_object_data *obj, bool verbose);

/* "call": one reply, indented JSON (compact with simple) and a newline. */
void cli_print_reply(FILE *out, struct blob_attr *msg, bool simple);

/* "listen" and "subscribe": `{ "<type>": <compact JSON> }` and a newline. */
void cli_print_event(FILE *out, const char *type, struct blob_attr *msg);

/*
 * "monitor": one line for a copy of a message, unless filtered out by
 * type_mask (bit n: message type n; 0 takes all) or direction (1: only what
 * the daemon sent, 0: only what it received, -1: both).  Returns false for
 * a copy that lacks a field (it prints "Invalid monitor msg").
 */
bool cli_print_monitor(FILE *out, struct blob_attr *msg, uint32_t type_mask, int direction);

/* Name of a message type ("invoke"); unknown ones as their number. */
const char *cli_msg_type_name(uint32_t type);

/* Message type number for a name given with -m, or -1. */
int cli_msg_type_by_name(const char *name);

/* Frees the formatter's scratch buffer. */
void cli_format_free(void);

#endif
