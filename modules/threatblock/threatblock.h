/* SPDX-License-Identifier: GPL-2.0 */
/* What threatblock exports to other kernel modules. */
#ifndef THREATBLOCK_H
#define THREATBLOCK_H

#include <linux/types.h>

struct sk_buff;

/*
 * Adds or refreshes a rule. rule points at the first 48 bytes of a rule
 * message (reason and key are used); aging 0 = default lifetime, 0xFFFF =
 * permanent, else seconds; text (may be NULL) gives at most text_len bytes.
 * Returns 0 added or refreshed, 1 pool exhausted, -1 both addresses absent.
 * Does not flush accelerated flows.
 */
int block_rule_add(void *rule, u32 cat, u16 aging, const char *text, u8 text_len);

/* 1 when an IPv4 rule matches the 5-tuple (addresses, ports in network order). */
int block_rule_match_for_NSS(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport,
			     u8 protocol);

/*
 * Redirect handler slot, empty at load. The handler gets every blocked
 * packet with the verdict 5 (rule) or 6 (security rule), outside the module
 * lock and inside the packet path's RCU section; its result is ignored. A
 * module that fills it empties it and calls synchronize_rcu() before it
 * unloads.
 */
typedef int (*block_http_redirect_fn)(struct sk_buff *skb, int verdict);
extern block_http_redirect_fn block_http_redirect;

#endif /* THREATBLOCK_H */
