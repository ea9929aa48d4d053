// SPDX-License-Identifier: GPL-2.0
/*
 * blockhooks: the network core's packet hook slots blocking_recv and
 * blocking_xmit for kernels that lack them.
 *
 * Every network device of the initial namespace (the router's own side)
 * gets a netfilter ingress and egress hook. Ingress sees a received packet
 * with skb->data at the network header and the link-layer header just
 * before it; egress sees a transmitted packet at the device's queue, with
 * the link-layer header already built. Both hand the packet to the slot's
 * handler and drop it when the handler returns nonzero.
 *
 * A router kernel that has these slots in its network core does not load
 * this module (see blockhooks.h).
 */
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_netdev.h>
#include <linux/rtnetlink.h>
#include <linux/slab.h>
#include <net/net_namespace.h>

#include "blockhooks.h"

blocking_hook_fn blocking_recv;
EXPORT_SYMBOL(blocking_recv);
blocking_hook_fn blocking_xmit;
EXPORT_SYMBOL(blocking_xmit);

/* One hooked device; the list is changed only under RTNL (notifier context). */
struct hooked_dev {
	struct list_head list;
	struct net_device *dev;
	struct nf_hook_ops ops[2];
};

static LIST_HEAD(hooked_devs);

static unsigned int offer_packet(void *priv, struct sk_buff *skb,
				 const struct nf_hook_state *state)
{
	/* Netfilter hooks run inside an RCU read-side section. */
	blocking_hook_fn handler = READ_ONCE(*(blocking_hook_fn *)priv);

	if (handler && handler(skb))
		return NF_DROP;
	return NF_ACCEPT;
}

static void hook_device(struct net_device *dev)
{
	struct hooked_dev *h = kzalloc(sizeof(*h), GFP_KERNEL);
	int i, err;

	if (!h) {
		pr_err("blockhooks: no memory to hook %s\n", dev->name);
		return;
	}
	h->dev = dev;
	for (i = 0; i < 2; i++) {
		h->ops[i].hook = offer_packet;
		h->ops[i].pf = NFPROTO_NETDEV;
		h->ops[i].hooknum = i == 0 ? NF_NETDEV_INGRESS : NF_NETDEV_EGRESS;
		h->ops[i].priv = i == 0 ? (void *)&blocking_recv : (void *)&blocking_xmit;
		h->ops[i].dev = dev;
		h->ops[i].priority = 0;
	}
	err = nf_register_net_hooks(dev_net(dev), h->ops, 2);
	if (err) {
		pr_err("blockhooks: cannot hook %s: %d\n", dev->name, err);
		kfree(h);
		return;
	}
	list_add(&h->list, &hooked_devs);
}

static void unhook_device(struct net_device *dev)
{
	struct hooked_dev *h, *tmp;

	list_for_each_entry_safe(h, tmp, &hooked_devs, list) {
		if (h->dev != dev)
			continue;
		nf_unregister_net_hooks(dev_net(dev), h->ops, 2);
		list_del(&h->list);
		kfree(h);
	}
}

static int netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	/*
	 * A device moving to another namespace is unregistered here while it
	 * still belongs to the old one, and registered again in the new one.
	 */
	if (!net_eq(dev_net(dev), &init_net))
		return NOTIFY_DONE;
	if (event == NETDEV_REGISTER)
		hook_device(dev);
	else if (event == NETDEV_UNREGISTER)
		unhook_device(dev);
	return NOTIFY_DONE;
}

static struct notifier_block netdev_notifier = {
	.notifier_call = netdev_event,
};

static int __init blockhooks_init(void)
{
	/* Replays NETDEV_REGISTER for the devices that exist already. */
	return register_netdevice_notifier(&netdev_notifier);
}

static void __exit blockhooks_exit(void)
{
	/* Replays NETDEV_UNREGISTER for every device: all hooks go. */
	unregister_netdevice_notifier(&netdev_notifier);
	WARN_ON(!list_empty(&hooked_devs));
}

module_init(blockhooks_init);
module_exit(blockhooks_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Packet hook slots blocking_recv and blocking_xmit from netfilter hooks");
