// SPDX-License-Identifier: GPL-2.0
/*
 * tbprobe: test module for threatblock's outgoing calls. It fills the
 * redirect handler slot and the acceleration flush slot with counters, and
 * lets a test call the address-only check through its decouple slot and the
 * exported block_rule_add. Everything is read and driven through its module
 * parameters under /sys/module/tbprobe/parameters.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/inet.h>
#include <linux/string.h>

#include "../threatblock.h"
#include "../../bridge/decouple.h"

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
