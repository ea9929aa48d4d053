/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Block log of threatblock: a fixed pool of entries on three lists (free,
 * today, earlier days), the logging step with its de-duplication and day
 * roll-over, the netlink dumps and the two /proc reports. Callers hold the
 * log's lock; tb_log_show reads the rules' fields too and is called with the
 * rule table's lock held as well (taken first).
 */
#ifndef BLOCK_LOG_H
#define BLOCK_LOG_H

#include "block_rule.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TB_LOG_MAX		2048
#define TB_DUMP_RECORD		272
#define TB_DEDUP_SECONDS	60

#define TB_REASON_SAFE		0
#define TB_REASON_FILTER	1
#define TB_REASON_MALWARE	2
#define TB_REASON_PHISHING	3

struct BlockLogEntry {
	const struct BlockRule *rule;
	u8 family;		/* 0 = IPv4, 1 = IPv6 */
	u8 srcip[16];		/* IPv4: native-order number in bytes 0..3 */
	u8 dstip[16];
	u32 time;		/* UTC seconds */
	u32 log_reason;
	struct BlockLogEntry *next;
	u8 src_mac[6];
	u8 dst_mac[6];
	char text[TB_TEXT_SIZE];
};

struct tb_log_list {
	struct BlockLogEntry *head, *tail;
};

/* One paged dump: a copy of the lists taken at its first request. */
struct tb_dump {
	u8 *records;		/* room for TB_LOG_MAX records */
	u32 count;
	u32 offset;		/* bytes already handed out */
};

struct tb_insight_group {
	const struct BlockLogEntry *first;
	u32 count;
	int next;		/* hash chain */
};

#define TB_INSIGHT_HASH 512
struct tb_insight_work {
	struct tb_insight_group group[TB_LOG_MAX];
	int order[TB_LOG_MAX];
	int tmp[TB_LOG_MAX];
	int hash[TB_INSIGHT_HASH];
};

struct tb_log {
	struct tb_log_list free_list, today, history;
	u32 security_count;
	struct tb_dump dump_all;	/* type 102 */
	struct tb_dump dump_history;	/* type 103 */
	struct tb_insight_work *work;
};

/* Bytes of zeroed memory _block_log_init needs. */
size_t tb_log_mem_size(void);
/* Lays out pool, dump areas and insight work area in mem. */
void _block_log_init(struct tb_log *l, void *mem);

/* The packet side of a hit, as the logging step needs it. */
struct tb_hit {
	u8 family;
	const u8 *saddr, *daddr;	/* 16 bytes each, IPv4 native in 0..3 */
	const u8 *eth;			/* link-layer header (12 bytes) or NULL */
};

void _block_log_add(struct tb_log *l, const struct BlockRule *r,
		    const struct tb_hit *hit, u32 now);

u32 tb_log_reason(u32 cat);
/* Type 105 and command f: everything back to the pool, counter 0. */
void tb_log_clear_all(struct tb_log *l);
/* Type 106: earlier days' entries back to the pool, counter 0. */
void tb_log_clear_history(struct tb_log *l);

#define TB_STATUS_DUMP_MORE	507
#define TB_STATUS_DUMP_LAST	555
/*
 * Types 102 (with_today) and 103: writes the next records into payload
 * (len bytes) and returns 507 or 555.
 */
u32 tb_log_dump(struct tb_log *l, int with_today, u8 *payload, u32 len);

void tb_log_show(const struct tb_log *l, const struct tb_out *out);
void tb_insight_show(struct tb_log *l, const struct tb_out *out);

#ifdef __cplusplus
}
#endif

#endif /* BLOCK_LOG_H */
