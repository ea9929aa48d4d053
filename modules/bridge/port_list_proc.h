/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A /proc file holding a port name list, shared by portalhook and languard:
 * read gives the list without a newline; a write by a caller with
 * CAP_NET_ADMIN replaces it whole (see port_list_store()).
 */
#ifndef PORT_LIST_PROC_H
#define PORT_LIST_PROC_H

#include <linux/proc_fs.h>
#include <linux/spinlock.h>

#define PORT_LIST_PROC_MAX	256	/* largest list buffer, NUL included */

struct port_list_file {
	char *text;		/* NUL-terminated list of cap bytes at most */
	size_t cap;
	spinlock_t *lock;	/* taken with bottom halves disabled */
};

/* proc_ops of such a file; its data (proc_create_data) is the port_list_file. */
extern const struct proc_ops port_list_proc_ops;

#endif /* PORT_LIST_PROC_H */
