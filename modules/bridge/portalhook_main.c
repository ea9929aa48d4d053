// SPDX-License-Identifier: GPL-2.0
/*
 * portalhook: captive portal at the LAN bridge.
 *
 * Frames entering br-lan through a listed port get the portal mark; marked
 * frames the bridge forwards from clients that are not on the allow list may
 * only do DNS and DHCP, and their web requests are answered here with a page
 * that sends the browser to the portal service. This file is the kernel side
 * only; the decisions and the frames built live in portal_logic.c.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_bridge.h>
#include <linux/if_ether.h>
#include <linux/inetdevice.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/rtnetlink.h>
#include <linux/net.h>
#include <linux/uaccess.h>
#include <linux/capability.h>
#include <linux/sockptr.h>
#include <net/net_namespace.h>

#include "portal_logic.h"
#include "port_list_proc.h"

#define PORTAL_LOG(fmt, ...) \
	printk(KERN_ERR "<portal>[error]%s(): %d  -> " fmt, __func__, __LINE__, ##__VA_ARGS__)
/*
 * Messages the packet path writes: any fenced client can provoke them with
 * every frame it sends, so they share the kernel's network rate limit.
 */
#define PORTAL_LOG_PACKET(fmt, ...) \
	do { \
		if (net_ratelimit()) \
			PORTAL_LOG(fmt, ##__VA_ARGS__); \
	} while (0)

#define SOCKOPT_ADD	266
#define SOCKOPT_DEL	267
#define SOCKOPT_GET	266

#define PROC_DIR	"portal_filter"
#define PROC_FILE	"portal_interface_list"

// Guards portal_interface_list, which portal_prerouting reads for each frame and the proc file
// reaches through list_file.
static DEFINE_SPINLOCK(port_lock);
static char portal_interface_list[PORTAL_LIST_CAP];

/*
 * The allow list is replaced whole under allow_lock and read by the forward
 * hook under RCU only, so a reader always sees one consistent list.
 */
struct allow_box {
	// Lets kfree_rcu release a replaced box after the last reader that may hold it has left.
	struct rcu_head rcu;
	struct portal_allow list;
};

static DEFINE_SPINLOCK(allow_lock);
static struct allow_box __rcu *allow_list;

/*
 * br-lan is followed, not pinned: netifd deletes and recreates it on a
 * network restart, and a held reference would stall that deletion for as
 * long as the module stays loaded. The notifier below publishes the bridge
 * while it exists (holding a reference only for that time) and withdraws it
 * when it goes; the hooks read it under RCU and let frames pass while there
 * is none. The core waits for an RCU grace period between the unregister
 * notification and freeing the device, so a reader inside its read-side
 * section never sees a freed bridge.
 */
#define LOCAL_BRIDGE "br-lan"
static struct net_device __rcu *local_bridge;
static netdevice_tracker local_bridge_tracker;
static struct proc_dir_entry *proc_dir;

/* ---- hooks ---- */

static unsigned int portal_prerouting(void *priv, struct sk_buff *skb,
				      const struct nf_hook_state *state)
{
	bool listed;

	if (!state->in)
		return NF_ACCEPT;
	// The name is compared under the lock so that a list being rewritten is not read half changed.
	// The _bh form keeps packet processing on this CPU from spinning on a lock the CPU already
	// holds.
	spin_lock_bh(&port_lock);
	listed = port_list_has(portal_interface_list, state->in->name);
	spin_unlock_bh(&port_lock);
	if (listed)
		skb->mark = portal_mark(skb->mark);
	return NF_ACCEPT;
}

// The search runs inside the RCU read section because a replaced list may be freed once that
// section ends; only the boolean leaves it.
static bool allowed(const u8 *mac)
{
	const struct allow_box *a;
	bool found;

	rcu_read_lock();
	a = rcu_dereference(allow_list);
	found = a && portal_allow_has(&a->list, mac);
	rcu_read_unlock();
	return found;
}

static int bridge_address(u8 addr[4])
{
	const struct in_ifaddr *ifa = NULL;
	struct net_device *br;
	struct in_device *in_dev;
	int rc = -1;

	rcu_read_lock();
	br = rcu_dereference(local_bridge);
	in_dev = br ? __in_dev_get_rcu(br) : NULL;
	if (in_dev)
		ifa = rcu_dereference(in_dev->ifa_list);
	if (ifa) {
		memcpy(addr, &ifa->ifa_local, 4);
		rc = 0;
	}
	rcu_read_unlock();
	return rc;
}

/* A copy of the client's frame from its link-layer header, with room to spare. */
static struct sk_buff *copy_frame(struct sk_buff *skb, unsigned int extra)
{
	struct sk_buff *nskb;

	nskb = skb_copy_expand(skb, skb_headroom(skb), skb_tailroom(skb) + extra, GFP_ATOMIC);
	if (!nskb) {
		PORTAL_LOG_PACKET("skb_copy failed 1\r\n");
		return NULL;
	}
	skb_push(nskb, skb->data - skb_mac_header(skb));
	return nskb;
}

// Consumes nskb whether or not sending succeeds, so callers must not free it afterwards. Any
// nonzero result of dev_queue_xmit counts as failure.
static int send_back(struct sk_buff *nskb, struct net_device *port)
{
	nskb->dev = port;
	// Checksum and segmentation state copied from the client's frame does not describe the
	// rewritten one, and the portal mark must not travel with the answer.
	nskb->ip_summed = CHECKSUM_NONE;
	skb_gso_reset(nskb);
	skb_reset_mac_header(nskb);
	nskb->mark = 0;
	return dev_queue_xmit(nskb);
}

static int answer_syn(struct sk_buff *skb, const struct nf_hook_state *state, size_t l3off)
{
	struct sk_buff *nskb = copy_frame(skb, 0);

	if (!nskb)
		return -1;
	if (portal_make_synack(nskb->data, nskb->len, l3off) < 0) {
		kfree_skb(nskb);
		return -1;
	}
	if (send_back(nskb, state->in)) {
		PORTAL_LOG_PACKET("send tcp syn pkg error\r\n");
		return -1;
	}
	return 0;
}

static int answer_request(struct sk_buff *skb, const struct nf_hook_state *state, size_t l3off)
{
	char *page;
	struct sk_buff *nskb;
	u8 addr[4];
	long len;
	int n;

	if (bridge_address(addr)) {
		PORTAL_LOG_PACKET("local_bridge has no IPv4 address\r\n");
		return -1;
	}
	page = kmalloc(PORTAL_RESPONSE_MAX + 1, GFP_ATOMIC);
	if (!page)
		return -1;
	n = portal_build_page(page, PORTAL_RESPONSE_MAX + 1, addr);
	nskb = n < 0 ? NULL : copy_frame(skb, n + 1);
	if (!nskb) {
		kfree(page);
		return -1;
	}
	len = portal_make_redirect(nskb->data, nskb->len, nskb->len + skb_tailroom(nskb),
				   l3off, page, n);
	kfree(page);
	if (len < 0) {
		PORTAL_LOG_PACKET("pkt is not big enough\r\n");
		kfree_skb(nskb);
		return -1;
	}
	if (len > nskb->len)
		skb_put(nskb, len - nskb->len);
	else
		skb_trim(nskb, len);
	if (send_back(nskb, state->in)) {
		PORTAL_LOG_PACKET("send redir http failed\r\n");
		return -1;
	}
	return 0;
}

/* The portal check of a marked frame: 1 when the frame is taken. */
static int httpRedirect(struct sk_buff *skb, const struct nf_hook_state *state)
{
	u8 buf[PORTAL_HDR_MAX];
	struct portal_frame f;
	struct portal_decision d;
	int mac_off, avail;

	if (!skb_mac_header_was_set(skb) || skb_mac_header_len(skb) < ETH_HLEN) {
		PORTAL_LOG_PACKET("skbuff_ethhdr is null\r\n");
		return 0;
	}
	if (allowed(eth_hdr(skb)->h_source))
		return 0;
	/* The link-layer header sits in the head; what follows may not. */
	mac_off = skb_mac_header_len(skb);
	memcpy(buf, skb_mac_header(skb), ETH_HLEN);
	avail = min_t(int, skb->len, (int)sizeof(buf) - mac_off);
	if (mac_off != ETH_HLEN || avail < 0 ||
	    skb_copy_bits(skb, 0, buf + ETH_HLEN, avail))
		return 0;
	f.data = buf;
	f.len = ETH_HLEN + avail;
	f.wire_len = ETH_HLEN + skb->len;
	portal_decide(&f, &d);
	if (d.log)
		PORTAL_LOG_PACKET("%s", d.log);
	switch (d.verdict) {
	case PORTAL_DROP:
		return 1;
	case PORTAL_SYNACK:
		return answer_syn(skb, state, d.l3off) == 0;
	case PORTAL_REDIRECT:
		return answer_request(skb, state, d.l3off) == 0;
	default:
		return 0;
	}
}

static unsigned int portal_forward(void *priv, struct sk_buff *skb,
				   const struct nf_hook_state *state)
{
	if (!state->in || (skb->mark & PORTAL_MARK_MASK) != PORTAL_MARK)
		return NF_ACCEPT;
	/* Without br-lan (deleted, not yet back) there is no portal to send to. */
	if (!rcu_access_pointer(local_bridge))
		return NF_ACCEPT;
	return httpRedirect(skb, state) ? NF_DROP : NF_ACCEPT;
}

// Runs last at this hook point, so the mark is set after the other prerouting hooks have had their
// turn.
static const struct nf_hook_ops prerouting_ops = {
	.hook = portal_prerouting,
	.pf = NFPROTO_BRIDGE,
	.hooknum = NF_BR_PRE_ROUTING,
	.priority = NF_BR_PRI_LAST,
};

static const struct nf_hook_ops forward_ops = {
	.hook = portal_forward,
	.pf = NFPROTO_BRIDGE,
	.hooknum = NF_BR_FORWARD,
	.priority = NF_BR_PRI_FIRST,
};

/* ---- socket options ---- */

static int change_allow_list(int cmd, const MacAddr *mac)
{
	struct allow_box *next, *cur;
	int rc;

	// Allocated before the spinlock is taken, since GFP_KERNEL may sleep.
	next = kmalloc(sizeof(*next), GFP_KERNEL);
	if (!next)
		return -ENOMEM;
	spin_lock_bh(&allow_lock);
	cur = rcu_dereference_protected(allow_list, lockdep_is_held(&allow_lock));
	// Copying under the lock keeps two concurrent changes from starting at the same list and
	// losing one of them. Readers go on using cur until the new pointer is published, and a failed
	// change leaves it in place.
	next->list = cur->list;
	rc = cmd == SOCKOPT_ADD ? portal_allow_add(&next->list, mac) :
				  portal_allow_remove(&next->list, mac);
	if (!rc)
		rcu_assign_pointer(allow_list, next);
	spin_unlock_bh(&allow_lock);
	if (rc) {
		kfree(next);
		PORTAL_LOG("%s", cmd == SOCKOPT_ADD ? "Failed to add, allow list is full!\r\n" :
			   "Failed to delete, entry not found in allow list!\r\n");
		return -1;
	}
	kfree_rcu(cur, rcu);
	return 0;
}

static int portal_set_ctl(struct sock *sk, int cmd, sockptr_t arg, unsigned int len)
{
	char text[PORTAL_MAC_TEXT_LEN];
	MacAddr mac;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (cmd != SOCKOPT_ADD && cmd != SOCKOPT_DEL) {
		PORTAL_LOG("portalhook: recv a unknowned set ctl command\r\n");
		return -1;
	}
	/* Exactly 17 bytes are read; a shorter value is refused before any read. */
	if (len < sizeof(text))
		return -EINVAL;
	if (copy_from_sockptr(text, arg, sizeof(text)))
		return -EFAULT;
	// text has no terminating NUL, so the parser must not read beyond 17 characters.
	if (portal_parse_mac(text, &mac))
		return -EINVAL;
	return change_allow_list(cmd, &mac);
}

static int portal_get_ctl(struct sock *sk, int cmd, void __user *user, int *len)
{
	*len = 0;	/* nothing to report */
	return 0;
}

// The optmax bounds are exclusive, hence the + 1: set covers 266 and 267, get covers 266.
static struct nf_sockopt_ops portal_sockopts = {
	.pf = PF_INET,
	.set_optmin = SOCKOPT_ADD,
	.set_optmax = SOCKOPT_DEL + 1,
	.set = portal_set_ctl,
	.get_optmin = SOCKOPT_GET,
	.get_optmax = SOCKOPT_GET + 1,
	.get = portal_get_ctl,
	.owner = THIS_MODULE,
};

/* ---- /proc/portal_filter/portal_interface_list ---- */

static_assert(sizeof(portal_interface_list) <= PORT_LIST_PROC_MAX);
static struct port_list_file list_file = {
	portal_interface_list, sizeof(portal_interface_list), &port_lock
};

// Leaves nothing behind on failure, so portalhook_init does not have to remove the directory in
// that case.
static int create_proc(void)
{
	proc_dir = proc_mkdir(PROC_DIR, NULL);
	if (!proc_dir) {
		PORTAL_LOG("Error: Can not create /proc/%s\r\n", PROC_DIR);
		goto fail;
	}
	if (!proc_create_data(PROC_FILE, 0445, proc_dir, &port_list_proc_ops, &list_file)) {
		PORTAL_LOG("Error: Can not create /proc/%s/%s\r\n", PROC_DIR, PROC_FILE);
		proc_remove(proc_dir);
		goto fail;
	}
	return 0;
fail:
	PORTAL_LOG("Unable to register proc file.\r\n");
	return -ENOMEM;
}

/* ---- following br-lan ---- */

static bool is_local_bridge(const struct net_device *dev)
{
	return net_eq(dev_net(dev), &init_net) && !strcmp(dev->name, LOCAL_BRIDGE);
}

/* Called under RTNL, which also orders every change of local_bridge. */
static int bridge_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net_device *cur = rtnl_dereference(local_bridge);

	switch (event) {
	case NETDEV_REGISTER:
	case NETDEV_CHANGENAME:
		if (!cur && is_local_bridge(dev)) {
			netdev_hold(dev, &local_bridge_tracker, GFP_KERNEL);
			rcu_assign_pointer(local_bridge, dev);
		} else if (cur == dev && !is_local_bridge(dev)) {
			goto drop;	/* renamed away from br-lan */
		}
		break;
	case NETDEV_UNREGISTER:
		if (cur == dev)
			goto drop;
		break;
	}
	return NOTIFY_DONE;
drop:
	RCU_INIT_POINTER(local_bridge, NULL);
	netdev_put(dev, &local_bridge_tracker);
	return NOTIFY_DONE;
}

static struct notifier_block bridge_notifier = {
	.notifier_call = bridge_event,
};

/*
 * Registering the notifier replays the registration of every existing
 * device, so br-lan, when present, is taken here without a race against
 * its deletion.
 */
static int follow_bridge(void)
{
	bool found;
	int err;

	err = register_netdevice_notifier(&bridge_notifier);
	if (err)
		return err;
	rtnl_lock();
	found = rtnl_dereference(local_bridge);
	rtnl_unlock();
	if (found)
		return 0;
	unregister_netdevice_notifier(&bridge_notifier);
	return -ENODEV;
}

/* ---- load and unload ---- */

static int __init portalhook_init(void)
{
	struct allow_box *empty;
	int err;

	portal_interface_list[0] = '\0';
	empty = kzalloc(sizeof(*empty), GFP_KERNEL);
	if (!empty)
		return -ENOMEM;
	RCU_INIT_POINTER(allow_list, empty);
	err = create_proc();
	if (err)
		goto free_list;
	err = nf_register_sockopt(&portal_sockopts);
	if (err) {
		PORTAL_LOG("failed to register portalhook sockopts.\r\n");
		goto remove_proc;
	}
	err = nf_register_net_hook(&init_net, &prerouting_ops);
	if (err) {
		PORTAL_LOG("Unable to register br prerouting hook.\r\n");
		goto unregister_sockopts;
	}
	err = nf_register_net_hook(&init_net, &forward_ops);
	if (err) {
		PORTAL_LOG("Unable to register br forward hook.\r\n");
		goto unregister_prerouting;
	}
	err = follow_bridge();
	if (err) {
		PORTAL_LOG("Unable to get local_bridge.\r\n");
		goto unregister_forward;
	}
	return 0;

unregister_forward:
	nf_unregister_net_hook(&init_net, &forward_ops);
unregister_prerouting:
	nf_unregister_net_hook(&init_net, &prerouting_ops);
unregister_sockopts:
	nf_unregister_sockopt(&portal_sockopts);
remove_proc:
	proc_remove(proc_dir);
free_list:
	kfree(rcu_dereference_protected(allow_list, 1));
	RCU_INIT_POINTER(allow_list, NULL);
	return err;
}

static void __exit portalhook_exit(void)
{
	nf_unregister_net_hook(&init_net, &forward_ops);
	nf_unregister_net_hook(&init_net, &prerouting_ops);
	/*
	 * No hook runs any more: the bridge and the list can go. Unregistering
	 * the notifier replays the unregistration of every device, which
	 * drops the reference to br-lan.
	 */
	unregister_netdevice_notifier(&bridge_notifier);
	nf_unregister_sockopt(&portal_sockopts);
	proc_remove(proc_dir);
	synchronize_rcu();
	rcu_barrier();	/* replaced lists still waiting for their grace period */
	kfree(rcu_dereference_protected(allow_list, 1));
}

module_init(portalhook_init);
module_exit(portalhook_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Captive portal at the LAN bridge");
