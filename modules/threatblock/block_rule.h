/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Rule table of threatblock: a fixed pool of rules hashed into buckets by
 * address, the add/delete operations, matching and the aging scan. Writers
 * hold the table's lock around every call; the matching functions
 * (tb_match_for_nss and the packet check of block_core.h) run without it,
 * inside an RCU read-side section. Nothing here sleeps or allocates.
 *
 * A rule taken out of its chain keeps its contents and its link until a
 * grace period has passed, since a reader may still stand on it: it goes to
 * the tail of the free list with a grace-period cookie, and is zeroed and
 * filled again only once that grace period is over.
 */
#ifndef BLOCK_RULE_H
#define BLOCK_RULE_H

#include "tb_text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TB_RULE_MAX		2048
#define TB_BUCKETS		512
#define TB_BUCKET_MASK		0x1FF
#define TB_TEXT_SIZE		256	/* 255 characters and a NUL */
#define TB_DEFAULT_LIFETIME	96000	/* ticks */
#define TB_SCAN_PERIOD		100	/* ticks between aging scans */
/* "full" for aging: rule_count * 100 >= 194560, i.e. 95 % of the pool */
#define TB_FULL_PERCENT_X100	194560

#define TB_AGING_DEFAULT	1
#define TB_AGING_PERMANENT	2
#define TB_AGING_CUSTOM		3

#define TB_MSG_AGING_DEFAULT	0
#define TB_MSG_AGING_PERMANENT	0xFFFF

#define TB_CAT_MALWARE		0x1000
#define TB_CAT_PHISHING		0x2000
#define TB_CAT_BY_D		0x10000
#define TB_CAT_BY_P		0x20000

#define TB_VERDICT_RULE		5
#define TB_VERDICT_SECURITY	6

/* 44 bytes, compared as a whole (reserved bytes included). */
struct RuleKey {
	u8 family;		/* 0 = IPv4, anything else = IPv6 */
	u8 reserved1[3];
	u8 srcip[16];		/* IPv4: native-order number in bytes 0..3 */
	u8 dstip[16];
	u16 srcport;		/* 0 = any */
	u16 dstport;
	u8 protocol;		/* 0 = any */
	u8 reserved2[3];
};

/* Layout of the rule message (netlink types 2 and 3). */
#define TB_MSG_REASON_OFF	0
#define TB_MSG_AGING_OFF	2
#define TB_MSG_KEY_OFF		4
#define TB_MSG_TEXT_OFF		48
#define TB_MSG_CAT_OFF		304
#define TB_RULE_MSG_LEN		308
#define TB_RULE_MSG_HEAD_LEN	48	/* the part block_rule_add reads */

struct BlockRule {
	u8 reason;
	u8 aging_type;
	u8 security;
	u32 lifetime;		/* ticks; 0 for permanent rules */
	u32 last_hit;		/* tick of creation or of the last match */
	u32 cat;
	struct RuleKey key;
	char text[TB_TEXT_SIZE];
	struct BlockRule TB_RCU *next;	/* bucket chain */
	/* beside the chain, for the writers only */
	u8 state;		/* TB_RULE_FREE, _LIVE or _RETIRED */
	struct BlockRule *free_next;
	unsigned long gp;	/* _RETIRED: the grace period it waits for */
};

#define TB_RULE_FREE	0	/* zeroed, on the free list */
#define TB_RULE_LIVE	1	/* in a bucket chain */
#define TB_RULE_RETIRED	2	/* on the free list, readers may still see it */

/*
 * Grace periods: start() returns a cookie for a grace period that begins
 * now or later, done() tells whether it has ended. NULL: rules are reusable
 * at once (single-threaded tests).
 */
struct tb_gp_ops {
	unsigned long (*start)(void);
	int (*done)(unsigned long cookie);
};

/*
 * Per bucket, one bit for the key address of every rule in it: a rule can
 * match a packet only when its key address (dstip when present, else srcip)
 * is the packet's source or destination, so a packet whose two addresses'
 * bits are both clear skips the bucket without reading a rule. Bits are set
 * before a rule is published and recomputed after one leaves.
 */
#define TB_SIG_BITS (8 * sizeof(unsigned long))

struct tb_rules {
	struct BlockRule TB_RCU *bucket[TB_BUCKETS];
	unsigned long sig[TB_BUCKETS];
	/* oldest first: records given back wait at the tail */
	struct BlockRule *free_head, *free_tail;
	u32 rule_count;
	u8 g_security_disable;
	const struct tb_gp_ops *gp;
	unsigned long wait_gp;	/* after TB_ADD_WAIT: the cookie to wait for */
};

/* An IPv4 5-tuple in native order. */
struct tb_tuple4 {
	u32 saddr, daddr;
	u16 sport, dport;
	u8 protocol;
};

/* Puts the TB_RULE_MAX zeroed records of pool on the free list. */
void _block_rule_init(struct tb_rules *t, struct BlockRule *pool,
		      const struct tb_gp_ops *gp);
/* Frees every rule (command `f`, unload). */
void tb_rules_flush(struct tb_rules *t);

/* 1 when the address (IPv4 or IPv6 per family) counts as present. */
int tb_addr_present(u8 family, const u8 ip[16]);
/* Bucket of an address of the given family (inline: twice per packet). */
static inline unsigned int tb_addr_bucket(u8 family, const u8 ip[16])
{
	if (family == 0)
		return tb_get32(ip) & TB_BUCKET_MASK;
	return (((u32)ip[14] << 8) | ip[15]) & TB_BUCKET_MASK;
}
/* The bit of an address in its bucket's signature. */
static inline unsigned long tb_addr_sig(u8 family, const u8 ip[16])
{
	u32 h = tb_get32(ip);

	/* the bucket took the low 9 bits; IPv6 buckets by its last 4 bytes */
	if (family)
		h ^= ((u32)ip[12] << 24) | ((u32)ip[13] << 16) | ((u32)ip[14] << 8) | ip[15];
	return 1UL << ((h >> 9) % TB_SIG_BITS);
}

/* Bucket of a key: by dstip when present, else srcip; -1 when both absent. */
int tb_key_bucket(const struct RuleKey *key);
int tb_key_equal(const struct RuleKey *a, const struct RuleKey *b);

/*
 * Adds or refreshes a rule. head is the first 48 bytes of a rule message
 * (reason and key are read). Returns 0 added or refreshed, 1 pool
 * exhausted, -1 both addresses absent, or TB_ADD_WAIT: every free record
 * still waits for its grace period; nothing changed, and the caller waits
 * for t->wait_gp outside the lock and tries again.
 */
#define TB_ADD_WAIT 2
int _block_rule_add(struct tb_rules *t, const u8 *head, u32 cat, u16 aging,
		    const char *text, unsigned int text_len, u32 now);
/* Frees every rule equal to key; returns the number freed, -1 no address. */
int tb_rule_delete(struct tb_rules *t, const struct RuleKey *key);
void tb_rule_free(struct tb_rules *t, struct BlockRule *r);

/* The packet check matched r at tick now (no lock needed). */
static inline void tb_rule_touch(struct BlockRule *r, u32 now)
{
	TB_WRITE_ONCE(r->last_hit, now);
}

/* 1 when bucket b may hold a rule for a packet between these addresses. */
static inline int tb_bucket_may_match(const struct tb_rules *t, unsigned int b, u8 family,
				      const u8 saddr[16], const u8 daddr[16])
{
	return (TB_READ_ONCE(t->sig[b]) &
		(tb_addr_sig(family, saddr) | tb_addr_sig(family, daddr))) != 0;
}

/* Forward-or-reverse test of an IPv4 rule against a 5-tuple. */
int tb_rule_match_v4(const struct BlockRule *r, const struct tb_tuple4 *p);
/* Address-only check of the acceleration engine (native order); lock-free. */
int tb_match_for_nss(const struct tb_rules *t, const struct tb_tuple4 *p);

/* One aging scan at tick now. */
void tb_aging_scan(struct tb_rules *t, u32 now);

/* Control commands f, c, m, p, d, s, S; logs "bad cmd %c." for others. */
void tb_rule_command(struct tb_rules *t, char cmd);

/* Text of /proc/block/block_rule. */
void tb_rule_show(const struct tb_rules *t, const struct tb_out *out);

#ifdef __cplusplus
}
#endif

#endif /* BLOCK_RULE_H */
