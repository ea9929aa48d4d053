// SPDX-License-Identifier: GPL-2.0
/*
 * loginlib: packet-building steps shared by logindns and conflicttip. No
 * state, no hooks; the header and checksum work is in login_wire.c.
 */
#include <linux/module.h>
#include <linux/inet.h>
#include <linux/if_ether.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>

#include "loginlib.h"
#include "login_wire.h"

// Builds a reply packet piece by piece in a buffer the caller has allocated with enough tailroom,
// since skb_put() panics when it runs out. A prep call sets the buffer's fields, a header call
// then appends the network header, and the checksum comes last, over finished bytes. For IPv6 the
// prep call also appends the Ethernet header, so it must run before the header call. No state is
// kept between calls. A negative payload length is summed as zero.
u16 dlogin_csum_calc(const struct iphdr *iph, void *l4, int payload_len)
{
	return login_csum((const u8 *)iph, l4, payload_len < 0 ? 0 : (size_t)payload_len);
}
EXPORT_SYMBOL_GPL(dlogin_csum_calc);

// The lookup aims at the client, the request's source. A found route carries a reference: hand it
// to dlogin_skb_prep() or release it with ip_rt_put().
struct rtable *dlogin_rtable(const struct iphdr *iph)
{
	struct flowi4 fl4 = { .daddr = iph->saddr };
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);

	return IS_ERR(rt) ? NULL : rt;
}
EXPORT_SYMBOL_GPL(dlogin_rtable);

static void reply_fields(struct sk_buff *nskb, __be16 proto)
{
	nskb->skb_iif = 0;
	nskb->mark = 0;
	nskb->pkt_type = PACKET_OTHERHOST;
	nskb->protocol = proto;
	nskb->ip_summed = CHECKSUM_NONE;
}

void dlogin_skb_prep(struct sk_buff *nskb, struct sk_buff *oskb, struct rtable *rt)
{
	enum ip_conntrack_info ctinfo;
	struct nf_conn *ct;

	// nf_ct_set() overwrites the old pointer without releasing it, so any connection nskb already
	// holds must go first.
	nf_reset_ct(nskb);
#if IS_ENABLED(CONFIG_BRIDGE_NETFILTER)
	skb_ext_del(nskb, SKB_EXT_BRIDGE_NF);
#endif
	ct = nf_ct_get(oskb, &ctinfo);
	if (ct) {
		// Freeing a buffer drops one connection reference, so nskb needs its own beside oskb's.
		nf_conntrack_get(&ct->ct_general);
		nf_ct_set(nskb, ct, ctinfo);
	}
	reply_fields(nskb, htons(ETH_P_IP));
	// The route reference now belongs to nskb; the caller must not release it as well.
	skb_dst_set(nskb, &rt->dst);
}
EXPORT_SYMBOL_GPL(dlogin_skb_prep);

void dlogin6_skb_prep(struct sk_buff *nskb, const struct sk_buff *oskb)
{
	const struct ethhdr *oeth = eth_hdr(oskb);
	struct ethhdr *eth;

	reply_fields(nskb, htons(ETH_P_IPV6));
	eth = skb_put(nskb, ETH_HLEN);
	// This marks skb->data, so nskb must be empty on entry for the header to be its first bytes.
	skb_reset_mac_header(nskb);
	memcpy(eth->h_dest, oeth->h_source, ETH_ALEN);
	memcpy(eth->h_source, oeth->h_dest, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IPV6);
}
EXPORT_SYMBOL_GPL(dlogin6_skb_prep);

static struct iphdr *put_iphdr(struct sk_buff *nskb, const struct iphdr *iph, u8 ttl,
			       const void *saddr, const void *daddr)
{
	u8 *p = skb_put(nskb, LOGIN_IPHDR_LEN);

	// The offset is 0 in an empty buffer and grows with whatever was put before.
	skb_set_network_header(nskb, p - nskb->data);
	login_iphdr_fill(p, (const u8 *)iph, ttl, saddr, daddr);
	return (struct iphdr *)p;
}

struct iphdr *dlogin_iphdr_set(struct sk_buff *nskb, const struct iphdr *iph)
{
	return put_iphdr(nskb, iph, 128, &iph->daddr, &iph->saddr);
}
EXPORT_SYMBOL_GPL(dlogin_iphdr_set);

struct iphdr *dlogin_iphdr_set_sd(struct sk_buff *nskb, const struct iphdr *iph, const char *src)
{
	__be32 s = in_aton(src);

	return put_iphdr(nskb, iph, 255, &s, &iph->daddr);
}
EXPORT_SYMBOL_GPL(dlogin_iphdr_set_sd);

struct iphdr *dlogin_iphdr_mdns_set(struct sk_buff *nskb, const struct iphdr *iph, const char *src)
{
	__be32 s = in_aton(src);

	return put_iphdr(nskb, iph, 128, &s, &iph->daddr);
}
EXPORT_SYMBOL_GPL(dlogin_iphdr_mdns_set);

struct ipv6hdr *dlogin_ip6hdr_set(struct sk_buff *nskb, const struct ipv6hdr *ip6h)
{
	u8 *p = skb_put(nskb, LOGIN_IP6HDR_LEN);

	// After dlogin6_skb_prep() the offset is 14, just past the Ethernet header.
	skb_set_network_header(nskb, p - nskb->data);
	login_ip6hdr_fill(p, (const u8 *)ip6h);
	return (struct ipv6hdr *)p;
}
EXPORT_SYMBOL_GPL(dlogin_ip6hdr_set);

static int __init loginlib_init(void)
{
	return 0;
}

static void __exit loginlib_exit(void)
{
}

module_init(loginlib_init);
module_exit(loginlib_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Packet-building helpers of the login-domain modules");
