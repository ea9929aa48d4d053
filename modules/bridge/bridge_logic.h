/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Plain C shared by portalhook and languard: the port name lists written
 * through /proc and matched against a frame's input port. The same files
 * build into the modules and into the user-space unit tests and fuzzers,
 * so nothing here includes a kernel header beyond the basic types.
 */
#ifndef BRIDGE_LOGIC_H
#define BRIDGE_LOGIC_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/string.h>
#include <linux/errno.h>
#else
#include "modlogic_user.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Takes the text of one /proc write (count bytes at text) as the new
 * contents of a list buffer of cap bytes (cap - 1 characters at most, NUL
 * terminated). One trailing newline is dropped. Returns count, or -EINVAL
 * when the text would not fit whole; dst is left unchanged on failure, so
 * a cut-off name can never end up in the list.
 */
long port_list_store(char *dst, size_t cap, const char *text, size_t count);

/*
 * True when name equals one of the space-separated names in list. Names
 * of any length are compared whole; empty fields (double spaces) match
 * nothing.
 */
bool port_list_has(const char *list, const char *name);

#ifdef __cplusplus
}
#endif

#endif /* BRIDGE_LOGIC_H */
