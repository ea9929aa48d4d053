/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Packet fields of threatblock's check: the IPv4 and IPv6 headers, the walk
 * of the IPv6 extension-header chain and the TCP and UDP ports, read from a
 * packet the environment hands out piece by piece (tb_pkt_header: the kernel
 * glue copies from the socket buffer, tests and fuzzers from a flat buffer).
 */
#ifndef BLOCK_PACKET_H
#define BLOCK_PACKET_H

#include "tb_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TB_IPV4_HDR_LEN 20
#define TB_IPV6_HDR_LEN 40
#define TB_TCP_HDR_LEN 20
#define TB_UDP_HDR_LEN 8

#define TB_ETH_P_IP	0x0800
#define TB_ETH_P_IPV6	0x86DD

/* Where the packet check reads a packet from. */
struct tb_pkt_src {
	const void *ctx;	/* handed to tb_pkt_header */
	unsigned int len;	/* bytes from the network header to the end */
	u16 ethertype;		/* host order */
	const u8 *eth;		/* link-layer header (12 bytes) or NULL */
};

/*
 * Supplied by the environment: len bytes at off (counted from the network
 * header) of the packet ctx, either where they lie when contiguous or copied
 * into buf (len bytes); NULL when they run past the packet's end.
 *
 * In the module ctx is a socket buffer, and the reader is inline here: every
 * header of every packet is read through it, and a call into the glue per
 * read would cost more than the read itself.
 */
#ifdef __KERNEL__
#include <linux/skbuff.h>

static inline const u8 *tb_pkt_header(const void *ctx, unsigned int off, unsigned int len,
				      void *buf)
{
	const struct sk_buff *skb = ctx;

	return skb_header_pointer(skb, skb_network_offset(skb) + off, len, buf);
}
#else
const u8 *tb_pkt_header(const void *ctx, unsigned int off, unsigned int len, void *buf);
#endif

/* What the packet check knows about one packet. */
struct tb_pkt {
	u8 family;		/* 0 = IPv4, 1 = IPv6 */
	u8 protocol;		/* IPv4 protocol field */
	u8 syn;			/* TCP segment with SYN set */
	u8 nexthdr;		/* IPv6: next-header field of the fixed header */
	u8 saddr[16], daddr[16];	/* IPv4: native-order number in 0..3 */
	u16 sport, dport;
	int payload_len;
	const u8 *eth;		/* link-layer header or NULL */
	const struct tb_pkt_src *src;	/* IPv6 protocol test, IPv4 ports */
	/* IPv4 after tb_pkt_read_head: a TCP or UDP header not read yet */
	u8 l4_unread;
	u16 l4off, total_len;
};

#define TB_PKT_PASS		0	/* not IPv4/IPv6, too short, or no addresses */
#define TB_PKT_READ		1	/* fields filled: check it */
#define TB_PKT_NO_TRANSPORT	-1	/* IPv6 transport header not readable */

/*
 * Reads the fields of the packet src into p. On TB_PKT_NO_TRANSPORT the
 * packet passes and the caller writes the packet debug dump.
 */
int tb_pkt_read(struct tb_pkt *p, const struct tb_pkt_src *src);

/*
 * The same, except that an IPv4 packet's TCP or UDP header is left for
 * tb_pkt_read_transport (ports, SYN and payload length stay 0 until then,
 * l4_unread tells). Most packets match no rule's address, and for them the
 * ports are never needed. IPv6 reads its transport header at once: a
 * packet whose header cannot be read is dumped to the log whatever the rules.
 */
int tb_pkt_read_head(struct tb_pkt *p, const struct tb_pkt_src *src);
/* Reads what tb_pkt_read_head left; nothing when nothing is left. */
void tb_pkt_read_transport(struct tb_pkt *p);

/*
 * Offset of the first header of protocol target in the IPv6 chain that
 * starts with nexthdr after the fixed header, or -1 when there is none or
 * the chain cannot be read (as the kernel's ipv6_find_hdr finds it).
 */
int tb_ipv6_find_header(const struct tb_pkt_src *src, u8 nexthdr, u8 target);

/*
 * The field readers under tb_pkt_read. tb_pkt_ipv4 returns -1 when the packet
 * passes at once (protocol or an address 0), else the transport header's
 * offset (4 x header length); tb_pkt_ipv6 returns the payload length field.
 */
int tb_pkt_ipv4(struct tb_pkt *p, const u8 *iph);
u16 tb_ipv4_total_len(const u8 *iph);
u16 tb_pkt_ipv6(struct tb_pkt *p, const u8 *ip6h);
/* Ports, SYN and payload length (l4_len = bytes from the TCP header on). */
void tb_pkt_tcp(struct tb_pkt *p, const u8 *tcph, int l4_len);
void tb_pkt_udp(struct tb_pkt *p, const u8 *udph);

#ifdef __cplusplus
}
#endif

#endif /* BLOCK_PACKET_H */
