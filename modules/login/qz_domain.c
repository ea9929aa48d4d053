// SPDX-License-Identifier: GPL-2.0
/*
 * loginredirect: makes the router's login name (and "www." + it) resolve
 * to the LAN address, and answers a browser's request for the start or
 * login page under either name with a page that sends it on to
 * rediect_url. Needs no other module: the packet-building steps it shares
 * with loginlib are its own copies here and in qz_wire.c/qz_dns.c.
 *
 * Kernel side only; the request reader, the answers' bytes and the reply
 * rewrite are in login_redirect.c and login_dns.c.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/netfilter/nf_conntrack.h>

#include "login_redirect.h"
#include "login_peek.h"
#include "login_dns.h"

static char *rediect_url = LR_URL_DEFAULT;
module_param(rediect_url, charp, 0);
MODULE_PARM_DESC(rediect_url, "where the redirect page sends the browser (default " LR_URL_DEFAULT ")");
static char *wan_ip = "0.0.0.0";
module_param(wan_ip, charp, 0);
MODULE_PARM_DESC(wan_ip, "DNS queries from this address are left alone (default 0.0.0.0)");
static char *lan_ip = "192.168.0.1";
module_param(lan_ip, charp, 0);
MODULE_PARM_DESC(lan_ip, "router's LAN address: the A answer (default 192.168.0.1)");

static struct RedirectNames names;
static u8 wan_addr[4], lan_addr[4];
static char *response;
static size_t response_len;

// On success the caller holds a route reference, which ends either in qz_skb_prep() or in
// ip_rt_put().
static struct rtable *qz_rtable(const struct iphdr *iph)
{
	struct flowi4 fl4 = { .daddr = iph->saddr };
	struct rtable *rt = ip_route_output_key(&init_net, &fl4);

	return IS_ERR(rt) ? NULL : rt;
}

static void qz_skb_prep(struct sk_buff *nskb, struct sk_buff *oskb, struct rtable *rt)
{
	enum ip_conntrack_info ctinfo;
	struct nf_conn *ct = nf_ct_get(oskb, &ctinfo);

	if (ct) {
		nf_conntrack_get(&ct->ct_general);
		nf_ct_set(nskb, ct, ctinfo);
	}
	nskb->skb_iif = 0;
	nskb->mark = 0;
	nskb->pkt_type = PACKET_OTHERHOST;
	nskb->protocol = htons(ETH_P_IP);
	nskb->ip_summed = CHECKSUM_NONE;
	skb_dst_set(nskb, &rt->dst);
}

/*
 * Messages of the packet path: any LAN host can provoke them with every
 * packet it sends, so they share the kernel's network rate limit.
 */
#define qz_packet_log(fmt, ...) net_info_ratelimited(fmt, ##__VA_ARGS__)

static unsigned int qz_dns_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	u8 buf[LR_DNS_PEEK] __aligned(4);
	struct ldns_rr rr = { .qtype = LDNS_TYPE_A, .atype = LDNS_TYPE_A, .ttl = 60,
			      .rdata = lan_addr, .rdlen = 4 };
	enum lr_dns_verdict v;
	struct lr_dns_query q;
	const u8 *iph, *udph, *dns;
	unsigned int wire, len;
	struct sk_buff *nskb;
	struct rtable *rt;
	u8 *niph, *udp;
	u16 csum;

	wire = login_wire_len(skb);
	if (skb->protocol != htons(ETH_P_IP) || !wire)
		return NF_ACCEPT;
	iph = login_head_bytes(skb, sizeof(buf), &len);
	v = lr_dns_read(&names, wan_addr, lan_addr, iph, len, wire, &q);
	if (v == LR_DNS_MORE) {
		iph = login_peek_bytes(skb, sizeof(buf), buf, &len);
		v = iph ? lr_dns_read(&names, wan_addr, lan_addr, iph, len, wire, &q) : LR_DNS_PASS;
	}
	if (v == LR_DNS_LOCAL_SOURCE) {
		u32 saddr;

		memcpy(&saddr, iph + 12, 4);
		qz_packet_log("rederect input source addr is iph->saddr %d\n", (int)saddr);
	}
	if (v != LR_DNS_ANSWER)
		return NF_ACCEPT;
	udph = iph + q.udp;
	dns = udph + LOGIN_UDPHDR_LEN;

	rt = qz_rtable((const struct iphdr *)iph);
	if (!rt) {
		qz_packet_log("ip_route_output_key() failed in file qz_domain, ret = %d\r\n", -1);
		return NF_DROP;
	}
	len = LOGIN_UDPHDR_LEN + LOGIN_DNSHDR_LEN + ldns_addr_body_len(&rr, names.wire_len[q.name]);
	nskb = alloc_skb(LL_MAX_HEADER + LOGIN_IPHDR_LEN + len, GFP_ATOMIC);
	if (!nskb) {
		ip_rt_put(rt);
		return NF_DROP;
	}
	skb_reserve(nskb, LL_MAX_HEADER);
	qz_skb_prep(nskb, skb, rt);
	niph = skb_put(nskb, LOGIN_IPHDR_LEN);
	skb_reset_network_header(nskb);
	login_iphdr_fill(niph, iph, 128, iph + 16, iph + 12);
	lw_put16(niph + 2, (u16)(LOGIN_IPHDR_LEN + len));
	lw_put16(niph + 4, 0);
	lw_put16(niph + 10, 0);
	lw_put16(niph + 10, login_ip_csum(niph, LOGIN_IPHDR_LEN));
	udp = skb_put(nskb, len);
	skb_set_transport_header(nskb, LOGIN_IPHDR_LEN);
	ldns_build_addr(udp, len, udph, dns, names.wire[q.name], names.wire_len[q.name], &rr);
	csum = login_csum(niph, udp, len - LOGIN_UDPHDR_LEN);
	lw_put16(udp + 6, csum ? csum : 0xFFFF);
	dst_output(&init_net, NULL, nskb);
	return NF_DROP;
}

/* Sends the redirect page for a matching request; 0 when it went out. */
static int send_redirect(struct sk_buff *skb, unsigned int ihl, unsigned int plen)
{
	size_t resp = lr_response_cut(response_len, plen);
	u8 mac[ETH_ALEN] __aligned(2);
	struct sk_buff *copy;
	struct ethhdr *eth;
	int rc;

	copy = skb_copy_expand(skb, skb_headroom(skb), resp, GFP_ATOMIC);
	if (!copy) {
		qz_packet_log("--->>>alloc new skb fail!\n");
		return -1;
	}
	/* The request's TCP options are left out: its timestamp would be stale. */
	skb_trim(copy, ihl + LOGIN_TCPHDR_LEN);
	if (skb_tailroom(copy) < resp) {
		qz_packet_log("--->>> Construct tcp payload error!\n");
		kfree_skb(copy);
		return -1;
	}
	skb_put_data(copy, response, resp);
	lr_make_reply(copy->data, ihl, plen, resp);
	nf_reset_ct(copy);
	copy->ip_summed = CHECKSUM_NONE;
	eth = (struct ethhdr *)skb_mac_header(copy);
	ether_addr_copy(mac, eth->h_dest);
	ether_addr_copy(eth->h_dest, eth->h_source);
	ether_addr_copy(eth->h_source, mac);
	skb_push(copy, copy->data - skb_mac_header(copy));
	rc = dev_queue_xmit(copy);
	if (net_xmit_eval(rc)) {
		qz_packet_log("--->>> Send Http Response error!\n");
		return -1;
	}
	return 0;
}

static unsigned int qz_http_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	u8 buf[LR_HTTP_PEEK] __aligned(4);
	struct lr_http_segment seg;
	enum lr_http_verdict v;
	unsigned int wire, len, n;
	const u8 *pkt, *payload;
	void *copy = NULL;
	int match;

	if (skb->protocol != htons(ETH_P_IP))
		return NF_ACCEPT;
	wire = login_wire_len(skb);
	pkt = login_head_bytes(skb, sizeof(buf), &len);
	v = lr_http_read(pkt, len, wire, &seg);
	if (v == LR_HTTP_MORE) {
		pkt = login_peek_bytes(skb, sizeof(buf), buf, &len);
		v = pkt ? lr_http_read(pkt, len, wire, &seg) : LR_HTTP_PASS;
	}
	switch (v) {
	case LR_HTTP_NO_IPHDR:
		qz_packet_log("--->>> Get iphdr error!\n");
		return NF_ACCEPT;
	case LR_HTTP_NO_TCPHDR:
		qz_packet_log("--->>> Get tcphdr error!\n");
		return NF_ACCEPT;
	case LR_HTTP_PAYLOAD:
		break;
	default:
		return NF_ACCEPT;
	}
	n = min_t(unsigned int, seg.plen, LR_HTTP_PAYLOAD_PEEK);
	if (skb_network_offset(skb) + seg.payload + n > skb_headlen(skb)) {
		copy = kmalloc(n, GFP_ATOMIC);
		if (!copy)
			return NF_ACCEPT;
	}
	payload = skb_header_pointer(skb, skb_network_offset(skb) + seg.payload, n, copy);
	match = payload && lr_request_matches(&names, payload, n);
	kfree(copy);
	if (!match)
		return NF_ACCEPT;
	if (!skb_mac_header_was_set(skb) || skb_mac_header_len(skb) < ETH_HLEN) {
		qz_packet_log("---->>> Get ethhdr error!\n");
		return NF_ACCEPT;
	}
	return send_redirect(skb, seg.ihl, seg.plen) ? NF_ACCEPT : NF_DROP;
}

// The DNS hook runs after connection tracking, so the reply can share the connection, but before
// destination NAT rewrites the query's address.
static struct nf_hook_ops qz_ops[] = {
	{ .hook = qz_dns_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING,
	  .priority = NF_IP_PRI_NAT_DST - 2 },
	{ .hook = qz_http_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN,
	  .priority = NF_IP_PRI_FIRST },
};

static int __init qz_init(void)
{
	int err;

	if (login_parse_ipv4(wan_ip, wan_addr) || login_parse_ipv4(lan_ip, lan_addr)) {
		pr_err("loginredirect: wan_ip \"%s\" or lan_ip \"%s\" is not a dotted-quad IPv4 address\n",
		       wan_ip, lan_ip);
		return -EINVAL;
	}
	if (lr_names_init(&names, LR_NAME))
		return -EINVAL;
	response = kmalloc(LR_RESPONSE_MAX + 1, GFP_KERNEL);
	if (!response)
		return -ENOMEM;
	// Built once: the parameters have permission 0, so sysfs offers no way to change the URL after
	// loading.
	response_len = lr_build_response(response, rediect_url);
	err = nf_register_net_hook(&init_net, &qz_ops[0]);
	if (err)
		goto free;
	err = nf_register_net_hook(&init_net, &qz_ops[1]);
	if (err)
		goto dns;
	pr_info("Lan Domain: %s\n", names.text[0]);
	pr_info("Lan Domain: %s\n", names.text[1]);
	return 0;
dns:
	nf_unregister_net_hook(&init_net, &qz_ops[0]);
free:
	kfree(response);
	return err;
}

static void __exit qz_exit(void)
{
	nf_unregister_net_hooks(&init_net, qz_ops, ARRAY_SIZE(qz_ops));
	kfree(response);
}

module_init(qz_init);
module_exit(qz_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Resolves the router's login names and redirects their start page");
