// SPDX-License-Identifier: GPL-2.0
#include "block_packet.h"

// Turns raw IPv4 and IPv6 headers into the fields the rule check compares. tb_pkt_read_head reads
// the addresses and, for IPv4, only notes where a TCP or UDP header lies; tb_pkt_read_transport
// fetches it later. IPv6 walks its extension headers at once. Every header comes through
// tb_pkt_header, whose NULL result marks the end of the packet.
#define NEXTHDR_HOP		0
#define NEXTHDR_TCP		6
#define NEXTHDR_UDP		17
#define NEXTHDR_ROUTING		43
#define NEXTHDR_FRAGMENT	44
#define NEXTHDR_AUTH		51
#define NEXTHDR_NONE		59
#define NEXTHDR_DEST		60

static u16 get_be16(const u8 *p)
{
	return (u16)((p[0] << 8) | p[1]);
}

// The casts come before the shifts because a first byte of 0x80 or more would overflow a signed
// int.
static u32 get_be32(const u8 *p)
{
	return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

static void put_ipv4(u8 ip[16], u32 addr)
{
	memset(ip, 0, 16);
	memcpy(ip, &addr, 4);
}

// The fields are filled even when -1 is returned. The low half of the first byte counts 4-byte
// words: 0x45 gives offset 20.
int tb_pkt_ipv4(struct tb_pkt *p, const u8 *iph)
{
	u32 saddr = get_be32(iph + 12), daddr = get_be32(iph + 16);

	p->family = 0;
	p->protocol = iph[9];
	p->sport = p->dport = 0;
	p->syn = 0;
	p->payload_len = 0;
	put_ipv4(p->saddr, saddr);
	put_ipv4(p->daddr, daddr);
	if (p->protocol == 0 || saddr == 0 || daddr == 0)
		return -1;
	return 4 * (iph[0] & 0x0f);
}

u16 tb_ipv4_total_len(const u8 *iph)
{
	return get_be16(iph + 2);
}

// protocol stays 0 here; the transport is found later by walking the chain from nexthdr.
u16 tb_pkt_ipv6(struct tb_pkt *p, const u8 *ip6h)
{
	p->family = 1;
	p->protocol = 0;
	p->sport = p->dport = 0;
	p->syn = 0;
	p->payload_len = 0;
	p->nexthdr = ip6h[6];
	memcpy(p->saddr, ip6h + 8, 16);
	memcpy(p->daddr, ip6h + 24, 16);
	return get_be16(ip6h + 4);
}

void tb_pkt_tcp(struct tb_pkt *p, const u8 *tcph, int l4_len)
{
	p->sport = get_be16(tcph);
	p->dport = get_be16(tcph + 2);
	p->syn = (tcph[13] & 0x02) != 0;
	// The high half of byte 12 is the header length in 4-byte words: with l4_len 60 and 0x50
	// there, 60 - 20 leaves 40.
	p->payload_len = l4_len - 4 * (tcph[12] >> 4);
}

void tb_pkt_udp(struct tb_pkt *p, const u8 *udph)
{
	p->sport = get_be16(udph);
	p->dport = get_be16(udph + 2);
	p->syn = 0;
	p->payload_len = 0;
}

static int ipv6_ext_header(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING ||
	       nexthdr == NEXTHDR_FRAGMENT || nexthdr == NEXTHDR_AUTH ||
	       nexthdr == NEXTHDR_DEST;
}

// Each step advances by at least 8 bytes and stays within the packet, so the walk ends. If the
// target is itself an extension header, its own checks still run before its offset is returned.
int tb_ipv6_find_header(const struct tb_pkt_src *src, u8 nexthdr, u8 target)
{
	unsigned int start = TB_IPV6_HDR_LEN, hdrlen;
	u8 opt[2], rh[4], frag[2];
	const u8 *hp, *fp;
	int found;

	do {
		found = nexthdr == target;
		/* the end of the chain: a transport header or "no next header" */
		if (!ipv6_ext_header(nexthdr)) {
			if (found)
				break;
			return -1;
		}
		hp = tb_pkt_header(src->ctx, start, sizeof(opt), opt);
		if (!hp)
			return -1;
		/* a routing header must be there whole up to its segments left */
		if (nexthdr == NEXTHDR_ROUTING && !tb_pkt_header(src->ctx, start, sizeof(rh), rh))
			return -1;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			fp = tb_pkt_header(src->ctx, start + 2, sizeof(frag), frag);
			if (!fp)
				return -1;
			/* a later fragment: the headers behind it are not in this packet */
			if (get_be16(fp) & ~0x7) {
				if (!found)
					return -1;
				break;
			}
			hdrlen = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			// AUTH counts 4-byte words less two (4 means 24 bytes); the others count 8-byte units
			// beyond the first (0 means 8 bytes).
			hdrlen = ((unsigned int)hp[1] + 2) << 2;
		} else {
			hdrlen = ((unsigned int)hp[1] + 1) << 3;
		}
		if (!found) {
			if (src->len - start < hdrlen)
				return -1;
			nexthdr = hp[0];
			start += hdrlen;
		}
	} while (!found);
	return (int)start;
}

/* IPv6 transport header: ports and payload; TB_PKT_NO_TRANSPORT when unreadable. */
static int read_ipv6_transport(struct tb_pkt *p, const struct tb_pkt_src *src, u16 plen)
{
	static const struct { u8 proto; u8 len; } l4[] = {
		{ NEXTHDR_TCP, TB_TCP_HDR_LEN }, { NEXTHDR_UDP, TB_UDP_HDR_LEN },
	};
	u8 buf[TB_TCP_HDR_LEN];
	const u8 *h;
	unsigned int i;
	int off;

	// TCP is tried first, and each try walks the chain anew. When neither is found the ports stay
	// 0 and the packet is still checked.
	for (i = 0; i < sizeof(l4) / sizeof(l4[0]); i++) {
		off = tb_ipv6_find_header(src, p->nexthdr, l4[i].proto);
		if (off < 0)
			continue;
		h = tb_pkt_header(src->ctx, (unsigned int)off, l4[i].len, buf);
		if (!h)
			return TB_PKT_NO_TRANSPORT;
		// Extension headers count towards plen, so they are taken off: plen 40 with TCP at offset
		// 48 leaves 32.
		if (l4[i].proto == NEXTHDR_TCP)
			tb_pkt_tcp(p, h, (int)plen - (off - TB_IPV6_HDR_LEN));
		else
			tb_pkt_udp(p, h);
		return TB_PKT_READ;
	}
	return TB_PKT_READ;
}

/* A transport header beyond the packet's end leaves the ports at 0. */
void tb_pkt_read_transport(struct tb_pkt *p)
{
	u8 buf[TB_TCP_HDR_LEN];
	const u8 *h;

	if (!p->l4_unread)
		return;
	// Cleared before the read, so a header that cannot be read is not tried again.
	p->l4_unread = 0;
	if (p->protocol == NEXTHDR_TCP) {
		h = tb_pkt_header(p->src->ctx, p->l4off, TB_TCP_HDR_LEN, buf);
		if (h)
			tb_pkt_tcp(p, h, (int)p->total_len - (int)p->l4off);
	} else {
		h = tb_pkt_header(p->src->ctx, p->l4off, TB_UDP_HDR_LEN, buf);
		if (h)
			tb_pkt_udp(p, h);
	}
}

// Keeps the src pointer, so src must outlive the later tb_pkt_read_transport call.
int tb_pkt_read_head(struct tb_pkt *p, const struct tb_pkt_src *src)
{
	u8 nh[TB_IPV6_HDR_LEN];
	const u8 *iph;
	int l4off;

	p->src = src;
	p->eth = src->eth;
	p->l4_unread = 0;
	if (src->ethertype == TB_ETH_P_IP) {
		/* copied out when not contiguous; a shorter packet passes */
		iph = tb_pkt_header(src->ctx, 0, TB_IPV4_HDR_LEN, nh);
		if (!iph)
			return TB_PKT_PASS;
		l4off = tb_pkt_ipv4(p, iph);
		if (l4off < 0)
			return TB_PKT_PASS;
		p->l4_unread = p->protocol == NEXTHDR_TCP || p->protocol == NEXTHDR_UDP;
		p->l4off = (u16)l4off;
		p->total_len = tb_ipv4_total_len(iph);
		return TB_PKT_READ;
	}
	if (src->ethertype == TB_ETH_P_IPV6) {
		iph = tb_pkt_header(src->ctx, 0, TB_IPV6_HDR_LEN, nh);
		if (!iph)
			return TB_PKT_PASS;
		// The argument is evaluated first, so p->nexthdr and the addresses are set before the
		// chain walk uses them.
		return read_ipv6_transport(p, src, tb_pkt_ipv6(p, iph));
	}
	return TB_PKT_PASS;
}

int tb_pkt_read(struct tb_pkt *p, const struct tb_pkt_src *src)
{
	int rc = tb_pkt_read_head(p, src);

	// For IPv6 this does nothing, as l4_unread is still 0.
	if (rc == TB_PKT_READ)
		tb_pkt_read_transport(p);
	return rc;
}
