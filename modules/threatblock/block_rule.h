/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Rule table of threatblock: a fixed pool of rules hashed into buckets by
 * address, the add/delete operations, matching and the aging scan. Callers
 * hold the module lock around every call; nothing here sleeps or allocates.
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
	struct BlockRule *next;
};

struct tb_rules {
	struct BlockRule *bucket[TB_BUCKETS];
	struct BlockRule *free_list;
	u32 rule_count;
	u8 g_security_disable;
};

/* An IPv4 5-tuple in native order. */
struct tb_tuple4 {
	u32 saddr, daddr;
	u16 sport, dport;
	u8 protocol;
};

/* Puts the TB_RULE_MAX zeroed records of pool on the free list. */
void _block_rule_init(struct tb_rules *t, struct BlockRule *pool);
/* Frees every rule (command `f`, unload). */
void tb_rules_flush(struct tb_rules *t);

/* 1 when the address (IPv4 or IPv6 per family) counts as present. */
int tb_addr_present(u8 family, const u8 ip[16]);
/* Bucket of an address of the given family. */
unsigned int tb_addr_bucket(u8 family, const u8 ip[16]);
/* Bucket of a key: by dstip when present, else srcip; -1 when both absent. */
int tb_key_bucket(const struct RuleKey *key);
int tb_key_equal(const struct RuleKey *a, const struct RuleKey *b);

/*
 * Adds or refreshes a rule. head is the first 48 bytes of a rule message
 * (reason and key are read). Returns 0 added or refreshed, 1 pool
 * exhausted, -1 both addresses absent.
 */
int _block_rule_add(struct tb_rules *t, const u8 *head, u32 cat, u16 aging,
		    const char *text, unsigned int text_len, u32 now);
/* Frees every rule equal to key; returns the number freed, -1 no address. */
int tb_rule_delete(struct tb_rules *t, const struct RuleKey *key);
void tb_rule_free(struct tb_rules *t, struct BlockRule *r);

/* Forward-or-reverse test of an IPv4 rule against a 5-tuple. */
int tb_rule_match_v4(const struct BlockRule *r, const struct tb_tuple4 *p);
/* Address-only check of the acceleration engine (native order). */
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
