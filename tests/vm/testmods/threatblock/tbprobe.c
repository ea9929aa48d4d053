// SPDX-License-Identifier: GPL-2.0
/*
 * tbprobe: test module for threatblock's outgoing calls. It fills the
 * redirect handler slot and the acceleration flush slot with counters, and
 * lets a test call the address-only check through its decouple slot, the
 * exported block_rule_add, and the packet check with non-linear packets. Everything is read and driven through its module
 * parameters under /sys/module/tbprobe/parameters.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/inet.h>
#include <linux/string.h>
#include <linux/skbuff.h>
#include <linux/if_ether.h>
#include <linux/in6.h>

#include "threatblock/threatblock.h"
#include "bridge/decouple.h"
#include "platform/blockhooks.h"

static DEFINE_SPINLOCK(probe_lock);

static int redirect_rule;	/* verdict 5 calls */
module_param(redirect_rule, int, 0444);
static int redirect_security;	/* verdict 6 calls */
module_param(redirect_security, int, 0444);
static int redirect_other;	/* any other verdict: a fault */
module_param(redirect_other, int, 0444);
static int flush_count;
module_param(flush_count, int, 0444);
static uint flush_src, flush_dst;
module_param(flush_src, uint, 0444);
module_param(flush_dst, uint, 0444);
static int nss_result = -1;
module_param(nss_result, int, 0444);
static int add_result = -99;
module_param(add_result, int, 0444);

static int count_redirect(struct sk_buff *skb, int verdict)
{
	spin_lock_bh(&probe_lock);
	if (verdict == 5)
		redirect_rule++;
	else if (verdict == 6)
		redirect_security++;
	else
		redirect_other++;
	spin_unlock_bh(&probe_lock);
	return 0;
}

static void count_flush(u32 src, u32 dst)
{
	spin_lock_bh(&probe_lock);
	flush_count++;
	flush_src = src;
	flush_dst = dst;
	spin_unlock_bh(&probe_lock);
}

/* "a.b.c.d a.b.c.d sport dport proto": calls the check through decouple. */
static int nss_query_set(const char *val, const struct kernel_param *kp)
{
	char src[16], dst[16];
	unsigned int sport, dport, proto;
	decouple_nss_match_fn check;
	__be32 s, d;

	if (sscanf(val, "%15s %15s %u %u %u", src, dst, &sport, &dport, &proto) != 5 ||
	    !in4_pton(src, -1, (u8 *)&s, -1, NULL) || !in4_pton(dst, -1, (u8 *)&d, -1, NULL) ||
	    sport > 0xffff || dport > 0xffff || proto > 0xff)
		return -EINVAL;
	rcu_read_lock();
	check = rcu_dereference(block_rule_match_for_NSS_ptr);
	nss_result = check ? check(s, d, htons(sport), htons(dport), proto) : -2;
	rcu_read_unlock();
	return 0;
}

static const struct kernel_param_ops nss_query_ops = { .set = nss_query_set };
module_param_cb(nss_query, &nss_query_ops, NULL, 0200);

/* "a.b.c.d aging label": an IPv4 destination rule through block_rule_add. */
static int add_rule_set(const char *val, const struct kernel_param *kp)
{
	u8 rule[48] = { 0 };
	char dst[16], label[32];
	unsigned int aging;
	__be32 d;
	u32 native;

	if (sscanf(val, "%15s %u %31s", dst, &aging, label) != 3 ||
	    !in4_pton(dst, -1, (u8 *)&d, -1, NULL) || aging > 0xffff)
		return -EINVAL;
	native = ntohl(d);
	memcpy(rule + 4 + 20, &native, 4);
	add_result = block_rule_add(rule, 0, aging, label, strlen(label));
	return 0;
}

static const struct kernel_param_ops add_rule_ops = { .set = add_rule_set };
module_param_cb(add_rule, &add_rule_ops, NULL, 0200);

static int nonlinear_result = -1;
module_param(nonlinear_result, int, 0444);

/*
 * Builds a TCP SYN from the client to dst whose network-layer bytes beyond
 * the first `linear` lie in a page fragment, offers it to the receive slot
 * and keeps the slot's answer.
 */
static int offer_nonlinear(const u8 *pkt, unsigned int len, unsigned int linear, __be16 proto)
{
	static const u8 eth[ETH_HLEN - 2] = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0x77, 1, 2 };
	blocking_hook_fn check = READ_ONCE(blocking_recv);
	struct sk_buff *skb;
	struct page *page;
	int rc;

	if (!check)
		return -2;
	skb = alloc_skb(64 + ETH_HLEN + linear, GFP_KERNEL);
	page = alloc_page(GFP_KERNEL);
	if (!skb || !page) {
		kfree_skb(skb);
		if (page)
			__free_page(page);
		return -ENOMEM;
	}
	skb_reserve(skb, 64);
	skb_put_data(skb, eth, sizeof(eth));
	*(__be16 *)skb_put(skb, 2) = proto;
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb_reset_network_header(skb);
	skb_put_data(skb, pkt, linear);
	memcpy(page_address(page), pkt + linear, len - linear);
	skb_add_rx_frag(skb, 0, page, 0, len - linear, PAGE_SIZE);
	skb->protocol = proto;
	rcu_read_lock();
	rc = check(skb);
	rcu_read_unlock();
	kfree_skb(skb);
	return rc;
}

/* "4 a.b.c.d linear" or "6 ipv6-address linear" (IPv6 with a hop-by-hop header). */
static int nonlinear_set(const char *val, const struct kernel_param *kp)
{
	static const u8 client4[4] = { 10, 77, 1, 2 };
	static const u8 client6[16] = { 0xfd, 0x77, 0, 1, [15] = 2 };
	static const u8 ports[4] = { 0x9c, 0x40, 0x13, 0x88 };	/* 40000 -> 5000 */
	u8 pkt[40 + 8 + 20] = { 0 };
	char addr[48];
	unsigned int family, linear, len, l4;
	u8 *tcp;

	if (sscanf(val, "%u %47s %u", &family, addr, &linear) != 3)
		return -EINVAL;
	if (family == 4) {
		len = 40;
		l4 = 20;
		pkt[0] = 0x45;
		pkt[3] = len;
		pkt[8] = 64;
		pkt[9] = IPPROTO_TCP;
		memcpy(pkt + 12, client4, sizeof(client4));
		if (!in4_pton(addr, -1, pkt + 16, -1, NULL))
			return -EINVAL;
	} else if (family == 6) {
		len = sizeof(pkt);
		l4 = 48;
		pkt[0] = 0x60;
		pkt[5] = len - 40;
		pkt[6] = 0;	/* hop-by-hop options */
		pkt[7] = 64;
		memcpy(pkt + 8, client6, sizeof(client6));
		if (!in6_pton(addr, -1, pkt + 24, -1, NULL))
			return -EINVAL;
		pkt[40] = IPPROTO_TCP;
		pkt[42] = 1;	/* PadN over the rest of the 8 bytes */
		pkt[43] = 4;
	} else {
		return -EINVAL;
	}
	if (linear > len)
		return -EINVAL;
	tcp = pkt + l4;
	memcpy(tcp, ports, sizeof(ports));
	tcp[12] = 5 << 4;
	tcp[13] = 0x02;			/* SYN */
	nonlinear_result = offer_nonlinear(pkt, len, linear,
					   htons(family == 4 ? ETH_P_IP : ETH_P_IPV6));
	return 0;
}

static const struct kernel_param_ops nonlinear_ops = { .set = nonlinear_set };
module_param_cb(nonlinear_check, &nonlinear_ops, NULL, 0200);

static int __init tbprobe_init(void)
{
	if (READ_ONCE(block_http_redirect) ||
	    rcu_access_pointer(blockingc_remove_related_hw_accel_entries))
		return -EBUSY;
	WRITE_ONCE(block_http_redirect, count_redirect);
	rcu_assign_pointer(blockingc_remove_related_hw_accel_entries, count_flush);
	return 0;
}

static void __exit tbprobe_exit(void)
{
	WRITE_ONCE(block_http_redirect, NULL);
	RCU_INIT_POINTER(blockingc_remove_related_hw_accel_entries, NULL);
	synchronize_rcu();
}

module_init(tbprobe_init);
module_exit(tbprobe_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test probe for threatblock's redirect and flush slots");
