/* SPDX-License-Identifier: GPL-2.0 */
/*
 * threatblock's state and the operations the kernel glue calls with the
 * module lock held: the packet check, the netlink message handler and the
 * /proc control writes.
 */
#ifndef BLOCK_CORE_H
#define BLOCK_CORE_H

#include "block_log.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tb_state {
	struct tb_rules rules;
	struct tb_log log;
};

/* What the packet check knows about one packet. */
struct tb_pkt {
	u8 family;		/* 0 = IPv4, 1 = IPv6 */
	u8 protocol;		/* IPv4 protocol field */
	u8 syn;			/* TCP segment with SYN set */
	u8 saddr[16], daddr[16];	/* IPv4: native-order number in 0..3 */
	u16 sport, dport;
	int payload_len;
	const u8 *eth;		/* link-layer header or NULL */
	/* IPv6: 1 when the extension-header chain holds a header of proto */
	int (*has_header)(const void *ctx, u8 proto);
	const void *ctx;
};

#define TB_IPV4_HDR_LEN 20
#define TB_IPV6_HDR_LEN 40
#define TB_TCP_HDR_LEN 20
#define TB_UDP_HDR_LEN 8

/*
 * Fills addresses and protocol from the first 20 bytes of an IPv4 header.
 * Returns -1 when the packet passes at once (protocol or an address 0), else
 * the offset of the transport header (4 x header length).
 */
int tb_pkt_ipv4(struct tb_pkt *p, const u8 *iph);
/* Total-length field of an IPv4 header. */
u16 tb_ipv4_total_len(const u8 *iph);
/* Addresses from a 40-byte IPv6 header; returns its payload length field. */
u16 tb_pkt_ipv6(struct tb_pkt *p, const u8 *ip6h);
/* Ports, SYN and payload length (l4_len = bytes from the TCP header on). */
void tb_pkt_tcp(struct tb_pkt *p, const u8 *tcph, int l4_len);
void tb_pkt_udp(struct tb_pkt *p, const u8 *udph);

/*
 * Packet check. Returns 0 to let the packet pass or the verdict 5 or 6; a
 * match refreshes the rule's last_hit and logs the hit.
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
	int answer;		/* 0: dropped without an answer */
	int ack;		/* the sender asked for an acknowledgement */
	u32 status;
	int flush;		/* call the acceleration flush slot */
	u32 flush_src, flush_dst;
};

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

#ifdef __cplusplus
}
#endif

#endif /* BLOCK_CORE_H */
