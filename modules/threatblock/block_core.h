/* SPDX-License-Identifier: GPL-2.0 */
/*
 * threatblock's state and the operations the kernel glue calls: the packet
 * check (lock-free but for the log step), the netlink message handler and
 * the /proc control writes (with the locks tb_nl_locks and tb_proc_locks
 * name: the rule table's before the log's).
 */
#ifndef BLOCK_CORE_H
#define BLOCK_CORE_H

#include "block_log.h"
#include "block_packet.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tb_state {
	struct tb_rules rules;
	struct tb_log log;
};

/*
 * The packet check, lock-free inside an RCU read-side section: the verdict
 * (0 pass, 5 or 6) and the rule that decided it.
 */
int tb_packet_verdict(const struct tb_rules *t, const struct tb_pkt *p,
		      struct BlockRule **rule);
/*
 * 0 when neither bucket the check walks may hold a rule for the packet's
 * addresses: its verdict is 0 whatever its ports. Reads only the buckets'
 * signature words, so it needs no RCU section.
 */
static inline int tb_packet_may_match(const struct tb_rules *t, const struct tb_pkt *p)
{
	return tb_bucket_may_match(t, tb_addr_bucket(p->family, p->daddr), p->family,
				   p->saddr, p->daddr) ||
	       tb_bucket_may_match(t, tb_addr_bucket(p->family, p->saddr), p->family,
				   p->saddr, p->daddr);
}

/*
 * The packet check for a packet read with tb_pkt_read_head (the module's
 * path): the transport header it left is read only when a bucket may hold a
 * rule for the packet's addresses, since no port decides anything before an
 * address matched. The verdict is the one tb_packet_verdict gives the packet
 * read whole.
 */
int tb_packet_decide(const struct tb_rules *t, struct tb_pkt *p, struct BlockRule **rule);
/*
 * The hit of a blocked packet: refreshes the rule's last_hit and writes the
 * log entry (the caller holds the log's lock).
 */
void tb_packet_hit(struct tb_log *l, struct BlockRule *r, const struct tb_pkt *p,
		   u32 tick, u32 now_sec);
/*
 * Both steps: returns 0 to let the packet pass or the verdict 5 or 6 (tests
 * and tools that hold no locks).
 */
int tb_packet_check(struct tb_state *s, const struct tb_pkt *p, u32 tick, u32 now_sec);

/* Netlink protocol of the rule channel. */
#define TB_NLMSG_HDRLEN		16
#define TB_NLM_F_ACK		0x0004
#define TB_STATUS_OK		0
#define TB_STATUS_MALFORMED	501
#define TB_STATUS_NO_ADDRESS	502
#define TB_STATUS_NO_MATCH	503
#define TB_STATUS_UNKNOWN	504
#define TB_STATUS_NO_ROOM	506

enum tb_nl_type {
	TB_NL_NONE = 0,
	TB_NL_NOP = 1,
	TB_NL_ADD = 2,
	TB_NL_DEL = 3,
	TB_NL_LOG_NONE = 100,
	TB_NL_LOG_NOP = 101,
	TB_NL_LOG_DUMP = 102,
	TB_NL_LOG_DUMP_HISTORY = 103,
	TB_NL_LOG_COUNTER = 104,
	TB_NL_LOG_CLEAR = 105,
	TB_NL_LOG_CLEAR_HISTORY = 106,
};

struct tb_nl_result {
	int retry;		/* nothing done: wait for wait_gp, then send it again */
	unsigned long wait_gp;
	int answer;		/* 0: dropped without an answer */
	int ack;		/* the sender asked for an acknowledgement */
	u32 status;
	int flush;		/* call the acceleration flush slot */
	u32 flush_src, flush_dst;
};

/* The locks a message or a /proc write needs (the kernel glue takes them). */
#define TB_LOCK_RULES	1
#define TB_LOCK_LOG	2
unsigned int tb_nl_locks(const u8 *msg, u32 received);

/*
 * Handles the one message at msg (received bytes). Replies are written over
 * the payload; when the header's length is not usable it is rewritten to
 * the bytes that may be echoed.
 */
void block_rule_recv_msg(struct tb_state *s, u8 *msg, u32 received, u32 tick,
			 struct tb_nl_result *res);

/* The three /proc files that take commands. */
enum tb_proc_file { TB_PROC_RULE, TB_PROC_LOG, TB_PROC_INSIGHT };
/*
 * A write of count bytes whose first two are cmd (only read when count is
 * 2). Returns 2 or -EPERM.
 */
long tb_proc_write(struct tb_state *s, enum tb_proc_file file, const char *cmd,
		   unsigned long count);
static inline unsigned int tb_proc_locks(enum tb_proc_file file)
{
	return file == TB_PROC_RULE ? TB_LOCK_RULES : TB_LOCK_LOG;
}

#ifdef __cplusplus
}
#endif

#endif /* BLOCK_CORE_H */
