// SPDX-License-Identifier: GPL-2.0
/*
 * languard: per-port access filter of the LAN bridge.
 *
 * Frames that the bridge passes up to the router are tagged with the lists
 * their input port is in (/proc/bridge_filter/device_list and deny_all);
 * at the IP layer tagged packets may not reach the router's management and
 * sharing services, and deny_all packets are not forwarded over IPv4. This
 * file is the kernel side only; the lists and the port sets live in
 * languard_logic.c.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter_bridge.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6.h>
#include <linux/seq_file.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/capability.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>

#include "languard_logic.h"
#include "port_list_proc.h"

// Marks each frame going up to the router with its input port's tag, then filters at the IP layer
// by that tag alone. The bridge hook stores the tag in skb->tc_index; the local-in hooks turn it
// into a mode and look up the destination port, while the forward hook tests one bit. The /proc
// files change the two lists and the flag while traffic flows, so list access goes through
// filter_lock, and the flag is read without it. Loading creates the /proc directory first and
// registers the hooks after it, and a failure undoes the steps already taken.
#define PROC_DIR "bridge_filter"

/* Guards the three values; taken with bottom halves disabled. */
static DEFINE_SPINLOCK(filter_lock);
static char device_list[LG_DEVICE_LIST_CAP];
static char deny_all[LG_DENY_ALL_CAP];
static int local_access_flag;

static struct proc_dir_entry *proc_dir;

/* ---- hooks ---- */

static unsigned int lg_bridge_local_in(void *priv, struct sk_buff *skb,
				       const struct nf_hook_state *state)
{
	u8 tag;

	if (!state->in)
		return NF_ACCEPT;
	// A list is many bytes long, so the lock keeps the match from seeing a half-replaced one.
	spin_lock_bh(&filter_lock);
	tag = lg_port_tag(device_list, deny_all, state->in->name);
	spin_unlock_bh(&filter_lock);
	// ORed in, so bits already in tc_index survive; packet_mode() later looks at the low byte
	// only.
	skb->tc_index |= tag;
	return NF_ACCEPT;
}

static enum lg_mode packet_mode(const struct sk_buff *skb)
{
	// A single int needs no lock for reading; READ_ONCE() pairs with the WRITE_ONCE() in
	// flag_write().
	return lg_mode_of(skb->tc_index & 0xff, READ_ONCE(local_access_flag));
}

static unsigned int lg_ipv4_local_in(void *priv, struct sk_buff *skb,
				     const struct nf_hook_state *state)
{
	enum lg_mode mode = packet_mode(skb);
	int off = skb_network_offset(skb);
	u8 buf[LG_IPV4_PEEK];
	unsigned int wire, n;
	const u8 *pkt;

	if (mode == LG_MODE_NONE || off < 0 || skb->len < off)
		return NF_ACCEPT;
	wire = skb->len - off;
	n = min_t(unsigned int, wire, sizeof(buf));
	pkt = skb_header_pointer(skb, off, n, buf);
	return pkt && lg_ipv4_closed(pkt, n, wire, mode) ? NF_DROP : NF_ACCEPT;
}

/* The check of the transport header of protocol proto at off. */
static bool transport6_closed(const struct sk_buff *skb, unsigned int off, u8 proto,
			      enum lg_mode mode)
{
	u8 buf[20];
	unsigned int n = off < skb->len ? min_t(unsigned int, skb->len - off, sizeof(buf)) : 0;
	const u8 *h = skb_header_pointer(skb, off, n, buf);

	return h && lg_transport_closed(proto, h, n, mode, true);
}

static unsigned int lg_ipv6_local_in(void *priv, struct sk_buff *skb,
				     const struct nf_hook_state *state)
{
	enum lg_mode mode = packet_mode(skb);
	unsigned int off = 0;

	if (mode == LG_MODE_NONE || skb->len < sizeof(struct ipv6hdr))
		return NF_ACCEPT;
	/* The chain walk is bounded by the packet and stops at a later fragment. */
	if (ipv6_find_hdr(skb, &off, IPPROTO_TCP, NULL, NULL) >= 0)
		return transport6_closed(skb, off, IPPROTO_TCP, mode) ? NF_DROP : NF_ACCEPT;
	off = 0;
	if (ipv6_find_hdr(skb, &off, IPPROTO_UDP, NULL, NULL) >= 0)
		return transport6_closed(skb, off, IPPROTO_UDP, mode) ? NF_DROP : NF_ACCEPT;
	return NF_ACCEPT;
}

static unsigned int lg_ipv4_forward(void *priv, struct sk_buff *skb,
				    const struct nf_hook_state *state)
{
	return skb->tc_index & LG_TAG_DENY_ALL ? NF_DROP : NF_ACCEPT;
}

static const struct nf_hook_ops bridge_ops = {
	.hook = lg_bridge_local_in,
	.pf = NFPROTO_BRIDGE,
	.hooknum = NF_BR_LOCAL_IN,
	.priority = NF_BR_PRI_LAST,
};

static const struct nf_hook_ops inet_ops[] = {
	{
		.hook = lg_ipv4_local_in,
		.pf = NFPROTO_IPV4,
		.hooknum = NF_INET_LOCAL_IN,
		.priority = NF_IP_PRI_FIRST,
	}, {
		.hook = lg_ipv6_local_in,
		.pf = NFPROTO_IPV6,
		.hooknum = NF_INET_LOCAL_IN,
		.priority = NF_IP6_PRI_FIRST,
	}, {
		.hook = lg_ipv4_forward,
		.pf = NFPROTO_IPV4,
		.hooknum = NF_INET_FORWARD,
		.priority = NF_IP_PRI_FIRST,
	},
};

// Indexed like inet_ops: the two arrays must keep the same order and length.
static const char *const inet_failure[] = {
	"Unable to register inet local-in hook.\n",
	"Unable to register inet hook.\n",
	"Unable to register inet forward hook.\n",
};

static int register_inet_hooks(void)
{
	unsigned int i;
	int err;

	for (i = 0; i < ARRAY_SIZE(inet_ops); i++) {
		err = nf_register_net_hook(&init_net, &inet_ops[i]);
		if (err) {
			pr_info("%s", inet_failure[i]);
			// Undoes only the hooks registered before the failing one: a failure at i = 2 removes
			// 1, then 0. The caller therefore has no inet hooks to clean up.
			while (i--)
				nf_unregister_net_hook(&init_net, &inet_ops[i]);
			return err;
		}
	}
	return 0;
}

/* ---- /proc/bridge_filter ---- */

static_assert(sizeof(deny_all) <= PORT_LIST_PROC_MAX &&
	      sizeof(device_list) <= PORT_LIST_PROC_MAX);
static struct port_list_file device_list_file = {
	device_list, sizeof(device_list), &filter_lock
};
static struct port_list_file deny_all_file = { deny_all, sizeof(deny_all), &filter_lock };

static int flag_show(struct seq_file *m, void *v)
{
	// Any nonzero value reads back as 1, so a written 5 or -1 is not shown as such.
	seq_puts(m, READ_ONCE(local_access_flag) ? "1" : "0");
	return 0;
}

static int flag_open(struct inode *inode, struct file *file)
{
	return single_open(file, flag_show, NULL);
}

static ssize_t flag_write(struct file *file, const char __user *ubuf, size_t count,
			  loff_t *ppos)
{
	char text[LG_FLAG_WRITE_MAX + 1];
	int value, rc;

	// Checks the credentials the file was opened with, not just those of the process now writing.
	if (!file_ns_capable(file, &init_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (count > LG_FLAG_WRITE_MAX)
		return -EINVAL;
	if (copy_from_user(text, ubuf, count))
		return -EFAULT;
	// count is at most 31 here, so the terminator fits in the 32-byte buffer.
	text[count] = '\0';
	rc = lg_parse_flag(text, count, &value);
	// Only text that is no usable number is logged; %*pE escapes unprintable bytes so they cannot
	// garble the log.
	if (rc == -EPERM)
		pr_info("%s:proc data sscanf error(%*pE)\n", __func__, (int)strnlen(text, count), text);
	if (rc)
		return rc;
	spin_lock_bh(&filter_lock);
	WRITE_ONCE(local_access_flag, value);
	spin_unlock_bh(&filter_lock);
	return count;
}

static const struct proc_ops flag_ops = {
	.proc_open = flag_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = flag_write,
};

static int create_file(const char *name, const struct proc_ops *ops, void *data)
{
	// Mode 0444 has no write bit, so opening for writing takes a caller that may override file
	// permissions; the write handlers then ask for CAP_NET_ADMIN as well.
	if (proc_create_data(name, 0444, proc_dir, ops, data))
		return 0;
	pr_info("Error: Can not create /proc/%s/%s\n", PROC_DIR, name);
	pr_info("Unable to register proc file.\n");
	return -ENOMEM;
}

/* ---- load and unload ---- */

static int __init languard_init(void)
{
	int err;

	device_list[0] = '\0';
	local_access_flag = 0;
	proc_dir = proc_mkdir(PROC_DIR, NULL);
	if (!proc_dir) {
		pr_info("Error: Can not create /proc/%s/%s\n", PROC_DIR, "");
		pr_info("Unable to register proc file.\n");
		return -ENOMEM;
	}
	err = create_file("device_list", &port_list_proc_ops, &device_list_file);
	if (!err)
		err = create_file("local_access_flag", &flag_ops, NULL);
	// Files already created need no removal of their own, since proc_remove() takes the directory
	// with everything in it.
	if (err)
		goto remove_proc;
	err = nf_register_net_hook(&init_net, &bridge_ops);
	if (err) {
		pr_info("Unable to register bridge hook.\n");
		goto remove_proc;
	}
	deny_all[0] = '\0';
	err = create_file("deny_all", &port_list_proc_ops, &deny_all_file);
	if (err)
		goto unregister_bridge;
	err = register_inet_hooks();
	if (err)
		goto unregister_bridge;
	return 0;

// The labels fall through, undoing the steps in reverse order.
unregister_bridge:
	nf_unregister_net_hook(&init_net, &bridge_ops);
remove_proc:
	proc_remove(proc_dir);
	return err;
}

static void __exit languard_exit(void)
{
	nf_unregister_net_hooks(&init_net, inet_ops, ARRAY_SIZE(inet_ops));
	nf_unregister_net_hook(&init_net, &bridge_ops);
	proc_remove(proc_dir);
}

module_init(languard_init);
module_exit(languard_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Per-port access filter of the LAN bridge");
