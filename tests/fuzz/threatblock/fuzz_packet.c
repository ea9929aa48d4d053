/*
 * Fuzz target: crafted IPv4 and IPv6 packets through the header readers and the
 * packet check, read the way the kernel glue reads an skb: every header only
 * when it lies wholly inside the packet, which sits in a buffer of exactly its
 * size; IPv6 transport headers are found by walking the extension headers.
 *
 * Input: [flags][48-byte rule message head][packet...]. Flag bit 0 picks IPv6,
 * bit 1 a link-layer header, bit 2 a second rule made from the packet's own
 * addresses and ports, so that the matching paths run.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "block_core.h"

void tb_log(const char *func, int line, const char *fmt, ...)
{
	(void)func;
	(void)line;
	(void)fmt;
}

struct packet {
	const u8 *data;
	size_t len;
};

static struct tb_state state;
static struct BlockRule rule_pool[TB_RULE_MAX];
static void *log_mem;
static u32 tick, now;

/* skb_header_pointer: the bytes, or NULL when they run past the end. */
static const u8 *header_at(const struct packet *pkt, size_t off, size_t len)
{
	return off <= pkt->len && len <= pkt->len - off ? pkt->data + off : NULL;
}

/* ipv6_find_hdr: offset of the first header of proto in the chain, or -1. */
static int find_ipv6_header(const struct packet *pkt, u8 proto)
{
	const u8 *ip6 = header_at(pkt, 0, TB_IPV6_HDR_LEN), *h;
	size_t off = TB_IPV6_HDR_LEN;
	u8 next;

	if (!ip6)
		return -1;
	for (next = ip6[6]; next != proto; next = h[0]) {
		if (next != 0 && next != 43 && next != 44 && next != 51 && next != 60)
			return -1;
		h = header_at(pkt, off, 8);
		if (!h)
			return -1;
		if (next == 44)
			off += 8;
		else if (next == 51)
			off += ((size_t)h[1] + 2) * 4;
		else
			off += ((size_t)h[1] + 1) * 8;
	}
	return off > pkt->len ? -1 : (int)off;
}

static int chain_has(const void *ctx, u8 proto)
{
	return find_ipv6_header(ctx, proto) >= 0;
}

/* What the glue fills in; 0 when the packet passes unread. */
static int read_packet(const struct packet *pkt, int ipv6, struct tb_pkt *p)
{
	const u8 *iph, *h;
	int l4off;

	memset(p, 0, sizeof(*p));
	p->has_header = chain_has;
	p->ctx = pkt;
	if (!ipv6) {
		iph = header_at(pkt, 0, TB_IPV4_HDR_LEN);
		if (!iph || (l4off = tb_pkt_ipv4(p, iph)) < 0)
			return 0;
		if (p->protocol == 6 && (h = header_at(pkt, (size_t)l4off, TB_TCP_HDR_LEN)))
			tb_pkt_tcp(p, h, (int)tb_ipv4_total_len(iph) - l4off);
		else if (p->protocol == 17 && (h = header_at(pkt, (size_t)l4off, TB_UDP_HDR_LEN)))
			tb_pkt_udp(p, h);
		return 1;
	}
	iph = header_at(pkt, 0, TB_IPV6_HDR_LEN);
	if (!iph)
		return 0;
	u16 plen = tb_pkt_ipv6(p, iph);
	int off = find_ipv6_header(pkt, 6);
	if (off >= 0) {
		h = header_at(pkt, (size_t)off, TB_TCP_HDR_LEN);
		if (!h)
			return 0;
		tb_pkt_tcp(p, h, (int)plen - (off - TB_IPV6_HDR_LEN));
	} else if ((off = find_ipv6_header(pkt, 17)) >= 0) {
		h = header_at(pkt, (size_t)off, TB_UDP_HDR_LEN);
		if (!h)
			return 0;
		tb_pkt_udp(p, h);
	}
	return 1;
}

static void add_own_rule(const struct tb_pkt *p, const u8 *head)
{
	u8 msg[TB_RULE_MSG_HEAD_LEN];
	struct RuleKey key;

	memcpy(msg, head, sizeof(msg));
	memset(&key, 0, sizeof(key));
	key.family = p->family;
	memcpy(key.srcip, p->saddr, 16);
	memcpy(key.dstip, p->daddr, 16);
	key.srcport = p->sport;
	key.dstport = p->dport;
	key.protocol = p->protocol;
	memcpy(msg + TB_MSG_KEY_OFF, &key, sizeof(key));
	_block_rule_add(&state.rules, msg, 0, 0, "own", 3, tick);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u8 eth[14] = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 8, 0 };
	struct packet pkt;
	struct tb_pkt p;
	u8 *copy;
	int verdict;

	if (!log_mem) {
		log_mem = calloc(1, tb_log_mem_size());
		_block_rule_init(&state.rules, rule_pool);
		_block_log_init(&state.log, log_mem);
	}
	if (size < 1 + TB_RULE_MSG_HEAD_LEN)
		return 0;
	/* the same empty tables and clock for every input */
	tb_rules_flush(&state.rules);
	tb_log_clear_all(&state.log);
	tick = 1000;
	now = 1766200000;
	_block_rule_add(&state.rules, data + 1, 0, 0, NULL, 0, tick);

	pkt.len = size - 1 - TB_RULE_MSG_HEAD_LEN;
	copy = malloc(pkt.len ? pkt.len : 1);
	memcpy(copy, data + 1 + TB_RULE_MSG_HEAD_LEN, pkt.len);
	pkt.data = copy;
	if (read_packet(&pkt, data[0] & 1, &p)) {
		p.eth = (data[0] & 2) ? eth : NULL;
		if (data[0] & 4)
			add_own_rule(&p, data + 1);
		verdict = tb_packet_check(&state, &p, tick, now);
		if (verdict != 0 && verdict != 5 && verdict != 6)
			abort();
	}
	free(copy);
	return 0;
}
