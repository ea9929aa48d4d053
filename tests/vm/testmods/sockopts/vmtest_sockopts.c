// SPDX-License-Identifier: GPL-2.0
/*
 * Test module: registers the IPv4 socket options 266 and 267 for setting and
 * getting, as portalhook does, so that portalhook's registration is refused
 * while this module is loaded. Its handlers refuse everything.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/netfilter.h>
#include <linux/socket.h>

static int refuse_set(struct sock *sk, int cmd, sockptr_t arg, unsigned int len)
{
	return -EACCES;
}

static int refuse_get(struct sock *sk, int cmd, void __user *user, int *len)
{
	return -EACCES;
}

static struct nf_sockopt_ops held = {
	.pf = PF_INET,
	.set_optmin = 266,
	.set_optmax = 268,
	.set = refuse_set,
	.get_optmin = 266,
	.get_optmax = 268,
	.get = refuse_get,
	.owner = THIS_MODULE,
};

static int __init vmtest_sockopts_init(void)
{
	return nf_register_sockopt(&held);
}

static void __exit vmtest_sockopts_exit(void)
{
	nf_unregister_sockopt(&held);
}

module_init(vmtest_sockopts_init);
module_exit(vmtest_sockopts_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Holds the socket options portalhook registers (VM test)");
