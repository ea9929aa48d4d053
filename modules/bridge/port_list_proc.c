// SPDX-License-Identifier: GPL-2.0
/* The /proc file of a port name list (kernel side of port_names.c). */
#include <linux/kernel.h>
#include <linux/capability.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>

#include "bridge_logic.h"
#include "port_list_proc.h"

// Serves a port name list through /proc, with the port_list_file attached to the entry telling
// which buffer and lock to use. Both directions work on a stack copy and hold the lock just for a
// memcpy(), so cap must not exceed PORT_LIST_PROC_MAX.
static int list_show(struct seq_file *m, void *v)
{
	const struct port_list_file *lf = m->private;
	char copy[PORT_LIST_PROC_MAX];

	spin_lock_bh(lf->lock);
	memcpy(copy, lf->text, lf->cap);
	spin_unlock_bh(lf->lock);
	seq_puts(m, copy);
	return 0;
}

static int list_open(struct inode *inode, struct file *file)
{
	return single_open(file, list_show, pde_data(inode));
}

static ssize_t list_write(struct file *file, const char __user *ubuf, size_t count,
			  loff_t *ppos)
{
	const struct port_list_file *lf = pde_data(file_inode(file));
	char text[PORT_LIST_PROC_MAX], next[PORT_LIST_PROC_MAX];
	long rc;

	if (!file_ns_capable(file, &init_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	/* The list's room (its NUL becomes the newline that is dropped). */
	if (count > lf->cap)
		return -EINVAL;
	// May sleep on a page fault, so it has to happen before the spinlock is taken.
	if (copy_from_user(text, ubuf, count))
		return -EFAULT;
	// Parsed into next first, so a rejected write leaves the live list alone.
	rc = port_list_store(next, lf->cap, text, count);
	if (rc < 0)
		return rc;
	spin_lock_bh(lf->lock);
	memcpy(lf->text, next, lf->cap);
	spin_unlock_bh(lf->lock);
	return rc;
}

const struct proc_ops port_list_proc_ops = {
	.proc_open = list_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = list_write,
};
