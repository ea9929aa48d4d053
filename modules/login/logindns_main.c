// SPDX-License-Identifier: GPL-2.0
/*
 * logindns: answers DNS and mDNS address queries for the router's login
 * host names with the router's address, whatever server the client asked,
 * and a voice-assistant discovery query with a fixed service description.
 *
 * Kernel side only: packet access (every read bounded by the packet),
 * buffers, output, /proc and load/unload. Recognition and the answers'
 * bytes are in login_dns.c.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/netdevice.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_bridge.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/capability.h>
#include <net/ip.h>
#include <net/dst.h>

#include "loginlib.h"
#include "logindns.h"
#include "login_peek.h"

// Hooks incoming packets on the IPv4 and bridge paths, copies the headers and the start of the DNS
// message out of a candidate query, and lets the recogniser choose between passing it on and
// answering. An answered query is dropped and a newly allocated reply is sent in its place. The
// parsed parameters live in st, which is filled before the hooks are registered and only read
// while they run; last_not_alternative is changed by both packets and /proc writes. The parameters
// have permission 0, so they have no sysfs entry and are parsed just once.
static char *lan_ip = "192.168.1.1";
module_param(lan_ip, charp, 0);
MODULE_PARM_DESC(lan_ip, "router's LAN IPv4 address: the A answer (default 192.168.1.1)");
static char *lan_ip_6 = "::";
module_param(lan_ip_6, charp, 0);
MODULE_PARM_DESC(lan_ip_6, "router's IPv6 address: the AAAA answer (default ::)");
static char *dut_domain = LOGIN_NAME_DEFAULT;
module_param(dut_domain, charp, 0);
MODULE_PARM_DESC(dut_domain, "login host names, space separated, at most 4");
static char *discover_domain = LOGIN_DISCOVER_DEFAULT;
module_param(discover_domain, charp, 0);
MODULE_PARM_DESC(discover_domain, "discovery names, space separated, at most 4");
static bool ignore_me = true;
module_param(ignore_me, bool, 0);
MODULE_PARM_DESC(ignore_me, "leave IPv4 queries to lan_ip and all IPv6 queries alone (default 1)");
static bool not_router;
module_param(not_router, bool, 0);
MODULE_PARM_DESC(not_router, "accepted for compatibility; the bridge hook is registered once");

#define LAN_DEV "br-lan"

static struct DnsAnswerState *st;
// 1 when the last matched login name was not the alternative one, 0 when it was; a /proc write can
// set either.
static int last_not_alternative;
static struct proc_dir_entry *proc_entry;

static struct sk_buff *reply_skb(size_t len)
{
	// Hooks run in atomic context, so the allocation must not sleep. The headroom lets the output
	// path put a link-layer header in front without reallocating.
	struct sk_buff *nskb = alloc_skb(LL_MAX_HEADER + len, GFP_ATOMIC);

	if (nskb)
		skb_reserve(nskb, LL_MAX_HEADER);
	return nskb;
}

/*
 * A reply buffer for len bytes after its IPv4 header, routed back to the
 * client and carrying the query's tracking entry; NULL without a route or
 * memory.
 */
static struct sk_buff *reply4(struct sk_buff *skb, const struct iphdr *iph, size_t len)
{
	struct rtable *rt = dlogin_rtable(iph);
	struct sk_buff *nskb;

	if (!rt)
		return NULL;
	nskb = reply_skb(LOGIN_IPHDR_LEN + len);
	if (!nskb) {
		ip_rt_put(rt);
		return NULL;
	}
	dlogin_skb_prep(nskb, skb, rt);
	return nskb;
}

// Needs the finished UDP message, with its check field still 0. The IPv4 checksum runs over 5
// words, a header without options, and comes after the length it covers: a 60-byte UDP message
// gives tot_len 80.
static void finish_ip(struct iphdr *niph, struct udphdr *udp, size_t udp_len)
{
	u16 c;

	niph->id = 0;
	niph->tot_len = htons(LOGIN_IPHDR_LEN + udp_len);
	niph->check = 0;
	niph->check = ip_fast_csum(niph, 5);
	c = dlogin_csum_calc(niph, udp, udp_len - LOGIN_UDPHDR_LEN);
	/* 0 would mean "no checksum" */
	udp->check = htons(c ? c : 0xFFFF);
}

static void send_ip(struct sk_buff *nskb)
{
	skb_set_transport_header(nskb, LOGIN_IPHDR_LEN);
	dst_output(&init_net, NULL, nskb);
}

// q must come from an LDNS_ADDR match: login indexes the name table unchecked, and -1 stands for
// no match. The record is chosen first because the buffer is allocated for exactly the length it
// needs; the builder then gets that same length as its capacity.
void dlogin_dns_output(struct sk_buff *skb, const struct iphdr *iph, const struct udphdr *udph,
		       const u8 *dnsh, const struct ldns_query *q)
{
	const struct LoginName *name = &st->login[q->login];
	struct sk_buff *nskb;
	struct iphdr *niph;
	struct ldns_rr rr;
	size_t len;
	u8 *udp;

	ldns_addr_rr(st, q, &rr);
	len = LOGIN_UDPHDR_LEN + LOGIN_DNSHDR_LEN + ldns_addr_body_len(&rr, name->len);
	nskb = reply4(skb, iph, len);
	if (!nskb)
		return;
	niph = q->mdns ? dlogin_iphdr_mdns_set(nskb, iph, lan_ip) : dlogin_iphdr_set(nskb, iph);
	udp = skb_put(nskb, len);
	ldns_build_addr(udp, len, (const u8 *)udph, dnsh, name->wire, name->len, &rr);
	finish_ip(niph, (struct udphdr *)udp, len);
	send_ip(nskb);
}
EXPORT_SYMBOL_GPL(dlogin_dns_output);

void dlogin6_dns_output(struct sk_buff *skb, const struct ipv6hdr *ip6h,
			const struct udphdr *udph, const u8 *dnsh, const struct ldns_query *q)
{
	const struct LoginName *name = &st->login[q->login];
	struct net_device *dev;
	struct sk_buff *nskb;
	struct ipv6hdr *nip6;
	struct ldns_rr rr;
	size_t len;
	u8 *udp;

	/* The reply frame goes back to the sender's hardware address. */
	if (!skb_mac_header_was_set(skb) || skb_mac_header_len(skb) < ETH_HLEN)
		return;
	ldns_addr_rr(st, q, &rr);
	len = LOGIN_UDPHDR_LEN + LOGIN_DNSHDR_LEN + ldns_addr_body_len(&rr, name->len);
	nskb = reply_skb(ETH_HLEN + LOGIN_IP6HDR_LEN + len);
	if (!nskb)
		return;
	dlogin6_skb_prep(nskb, skb);
	nip6 = dlogin_ip6hdr_set(nskb, ip6h);
	nip6->payload_len = htons(len);
	udp = skb_put(nskb, len);
	skb_set_transport_header(nskb, ETH_HLEN + LOGIN_IP6HDR_LEN);
	ldns_build_addr(udp, len, (const u8 *)udph, dnsh, name->wire, name->len, &rr);
	((struct udphdr *)udp)->check = htons(login_udp6_csum((u8 *)nip6, udp, len));
	/*
	 * br-lan is looked up for each answer and not held: it may be deleted
	 * and recreated at any time (a network restart does).
	 */
	rcu_read_lock();
	dev = dev_get_by_name_rcu(&init_net, LAN_DEV);
	if (dev) {
		nskb->dev = dev;
		dev_queue_xmit(nskb);
	} else {
		kfree_skb(nskb);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(dlogin6_dns_output);

// q must hold a valid discover index. The type asked for decides the body, so the length and the
// build call have to get the same qtype.
void dlogin_dns_output_sd(struct sk_buff *skb, const struct iphdr *iph,
			  const struct udphdr *udph, const u8 *dnsh, const struct ldns_query *q)
{
	const struct LoginName *name = &st->discover[q->discover];
	struct sk_buff *nskb;
	struct iphdr *niph;
	size_t len;
	u8 *udp;

	len = LOGIN_UDPHDR_LEN + LOGIN_DNSHDR_LEN + ldns_sd_body_len(q->qtype, name->len);
	nskb = reply4(skb, iph, len);
	if (!nskb)
		return;
	niph = dlogin_iphdr_set_sd(nskb, iph, lan_ip);
	udp = skb_put(nskb, len);
	ldns_build_sd(udp, len, (const u8 *)udph, dnsh, name->wire, name->len, q->qtype);
	finish_ip(niph, (struct udphdr *)udp, len);
	send_ip(nskb);
}
EXPORT_SYMBOL_GPL(dlogin_dns_output_sd);

// Depends on the login index alone, not on kind; a query without a login match leaves the last
// result standing. Hooks can run on several CPUs while /proc reads, hence WRITE_ONCE.
static void note_login_match(const struct ldns_query *q)
{
	if (q->login >= 0)
		WRITE_ONCE(last_not_alternative, !st->login[q->login].alternative);
}

/*
 * Answers what the packet reader recognised in pkt (the packet from its
 * network header on); the verdict for the query.
 */
static unsigned int answer(struct sk_buff *skb, const u8 *pkt, const struct ldns_packet *p,
			   bool ipv6)
{
	const struct udphdr *udph = (const struct udphdr *)(pkt + p->udp);
	const u8 *dns = pkt + p->udp + LOGIN_UDPHDR_LEN;

	note_login_match(&p->q);
	switch (p->q.kind) {
	case LDNS_ADDR:
		if (ipv6)
			dlogin6_dns_output(skb, (const struct ipv6hdr *)pkt, udph, dns, &p->q);
		else
			dlogin_dns_output(skb, (const struct iphdr *)pkt, udph, dns, &p->q);
		return NF_DROP;
	case LDNS_DISCOVER:
		dlogin_dns_output_sd(skb, (const struct iphdr *)pkt, udph, dns, &p->q);
		return NF_DROP;
	default:
		return NF_ACCEPT;
	}
}

static unsigned int ldns_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	u8 buf[LDNS_PACKET_PEEK] __aligned(4);
	unsigned int wire = login_wire_len(skb), len;
	struct ldns_packet p;
	const u8 *pkt;
	bool ipv6;

	if (skb->protocol == htons(ETH_P_IP))
		ipv6 = false;
	else if (skb->protocol == htons(ETH_P_IPV6))
		ipv6 = true;
	else
		return NF_ACCEPT;
	if (!wire)
		return NF_ACCEPT;
	pkt = login_head_bytes(skb, sizeof(buf), &len);
	if (ldns_packet_read(st, pkt, len, wire, ipv6, ignore_me, &p) == LDNS_READ_MORE) {
		pkt = login_peek_bytes(skb, sizeof(buf), buf, &len);
		if (!pkt || ldns_packet_read(st, pkt, len, wire, ipv6, ignore_me, &p) != LDNS_READ_DONE)
			return NF_ACCEPT;
	}
	return answer(skb, pkt, &p, ipv6);
}

static ssize_t proc_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	char c = READ_ONCE(last_not_alternative) ? '1' : '0';

	// One byte is delivered once: the position is then 1, and the next read reports the end of the
	// file.
	if (*ppos || !count)
		return 0;
	if (copy_to_user(buf, &c, 1))
		return -EFAULT;
	*ppos = 1;
	return 1;
}

// Both the opener's and the writer's capability are checked, so a descriptor opened without
// privilege gains nothing by being handed to a privileged process. Only the first byte counts:
// "false" stores 0, and text not starting with f stores 1. The full count is returned so that the
// writer does not send the rest again.
static ssize_t proc_write(struct file *file, const char __user *buf, size_t count,
			  loff_t *ppos)
{
	char kbuf[8];

	/* The file is world-writable; only an administrator changes state. */
	if (!file_ns_capable(file, &init_user_ns, CAP_NET_ADMIN) || !capable(CAP_NET_ADMIN))
		return -EPERM;
	if (!count)
		return 0;
	if (copy_from_user(kbuf, buf, min(count, sizeof(kbuf))))
		return -EFAULT;
	WRITE_ONCE(last_not_alternative, kbuf[0] != 'f');
	return count;
}

static const struct proc_ops ldns_proc_ops = {
	.proc_read = proc_read,
	.proc_write = proc_write,
	.proc_lseek = default_llseek,
};

// IPv6 packets reach ldns_hook through the bridge entry only, since the other entry is for IPv4.
static struct nf_hook_ops ldns_ops[] = {
	{ .hook = ldns_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING,
	  .priority = NF_IP_PRI_NAT_DST },
	{ .hook = ldns_hook, .pf = NFPROTO_BRIDGE, .hooknum = NF_BR_PRE_ROUTING,
	  .priority = NF_BR_PRI_FIRST },
};

static int __init parse_params(struct DnsAnswerState *s)
{
	int n;

	if (login_parse_ipv4(lan_ip, s->lan_ip)) {
		pr_err("logindns: lan_ip \"%s\" is not a dotted-quad IPv4 address\n", lan_ip);
		return -EINVAL;
	}
	/* an unreadable IPv6 address answers AAAA with :: */
	if (login_parse_ipv6(lan_ip_6, s->lan_ip6))
		pr_warn("logindns: lan_ip_6 \"%s\" is not an IPv6 address, using ::\n", lan_ip_6);
	n = ldns_names_parse(s->login, LDNS_MAX_NAMES, dut_domain, LOGIN_ALT_NAME);
	if (n < 0) {
		pr_err("logindns: dut_domain \"%s\" holds a malformed name\n", dut_domain);
		return -EINVAL;
	}
	s->n_login = n;
	n = ldns_names_parse(s->discover, LDNS_MAX_NAMES, discover_domain, NULL);
	if (n < 0) {
		pr_err("logindns: discover_domain \"%s\" holds a malformed name\n", discover_domain);
		return -EINVAL;
	}
	s->n_discover = n;
	return 0;
}

static int __init logindns_init(void)
{
	int err;

	st = kzalloc(sizeof(*st), GFP_KERNEL);
	if (!st)
		return -EFAULT;
	err = parse_params(st);
	if (err)
		goto free;
	err = -EFAULT;
	proc_entry = proc_create("domain_login_dns", 0666, NULL, &ldns_proc_ops);
	if (!proc_entry)
		goto free;
	// Registered last, because packets may arrive at once and their handlers read st. A failure
	// undoes the earlier steps in reverse order.
	if (nf_register_net_hooks(&init_net, ldns_ops, ARRAY_SIZE(ldns_ops)))
		goto proc;
	return 0;
proc:
	proc_remove(proc_entry);
free:
	kfree(st);
	return err;
}

static void __exit logindns_exit(void)
{
	proc_remove(proc_entry);
	nf_unregister_net_hooks(&init_net, ldns_ops, ARRAY_SIZE(ldns_ops));
	kfree(st);
}

module_init(logindns_init);
module_exit(logindns_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Answers DNS and mDNS queries for the router's login host names");
