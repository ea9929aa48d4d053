// SPDX-License-Identifier: GPL-2.0
/*
 * tbslot: test module that occupies the receive hook slot (with a handler
 * that lets every packet pass), so that the VM tests can watch threatblock
 * refuse to load over it and undo its earlier load steps.
 */
#include <linux/module.h>
#include <linux/rcupdate.h>

#include "platform/blockhooks.h"

static int pass_all(struct sk_buff *skb)
{
	return 0;
}

static int __init tbslot_init(void)
{
	if (READ_ONCE(blocking_recv))
		return -EBUSY;
	WRITE_ONCE(blocking_recv, pass_all);
	return 0;
}

static void __exit tbslot_exit(void)
{
	WRITE_ONCE(blocking_recv, NULL);
	synchronize_rcu();
}

module_init(tbslot_init);
module_exit(tbslot_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test module holding the blocking_recv slot");
