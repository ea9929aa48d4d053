/*
 * Fuzz target: crafted packets through the module's own header readers
 * (tb_pkt_read with the IPv6 extension-header walk) and its packet check,
 * over a buffer of exactly the packet's size.
 *
 * Input: [flags][split][48-byte rule message head][packet from the network
 * header on]. Flag bit 0 picks IPv6, bit 1 a link-layer header, bit 2 adds a
 * second rule made from the packet's own fields, bit 3 switches security
 * rules off. `split` is the number of contiguous bytes; reads past it are
 * copied, as from a socket buffer's fragments.
 *
 * Checked beside survival: the fields do not depend on where the packet is
 * contiguous; addresses and ports are the packet's own bytes; a rule made
 * from the packet blocks it unless the port-80 exemption lets it pass; and
 * for IPv4 the packet check agrees with the address-only check; the
 * module's path, which leaves the ports unread where no rule can match,
 * agrees with the packet read whole.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "block_core.h"
#include "tb_linear_packet.h"

void tb_log(const char *func, int line, const char *fmt, ...)
{
	(void)func;
	(void)line;
	(void)fmt;
}

void tb_log_limited(const char *func, int line, const char *fmt, ...)
{
	(void)func;
	(void)line;
	(void)fmt;
}

static struct tb_state state;
static struct BlockRule rule_pool[TB_RULE_MAX];
static void *log_mem;
static const u8 eth[14] = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 8, 0 };

#define CHECK(cond) do { if (!(cond)) abort(); } while (0)

static u16 be16(const u8 *p)
{
	return (u16)(p[0] << 8 | p[1]);
}

static u32 be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

static int read_packet(const u8 *data, size_t len, unsigned int linear, int ipv6,
		       const u8 *link, struct tb_linear *lin, struct tb_pkt_src *src,
		       struct tb_pkt *p)
{
	lin->data = data;
	lin->len = (unsigned int)len;
	lin->linear = linear < len ? linear : (unsigned int)len;
	src->ctx = lin;
	src->len = lin->len;
	src->ethertype = ipv6 ? TB_ETH_P_IPV6 : TB_ETH_P_IP;
	src->eth = link;
	memset(p, 0, sizeof(*p));
	return tb_pkt_read(p, src);
}

/* The fields tb_pkt_read found are the packet's own bytes. */
static void check_fields(const struct tb_pkt *p, const u8 *d, size_t len, int ipv6)
{
	u32 a;
	int off;

	if (!ipv6) {
		a = be32(d + 12);
		CHECK(memcmp(p->saddr, &a, 4) == 0);
		a = be32(d + 16);
		CHECK(memcmp(p->daddr, &a, 4) == 0);
		CHECK(p->protocol == d[9]);
		off = 4 * (d[0] & 15);
		if ((d[9] == 6 || d[9] == 17) && (size_t)off + (d[9] == 6 ? 20 : 8) <= len) {
			CHECK(p->sport == be16(d + off) && p->dport == be16(d + off + 2));
		} else {
			CHECK(p->sport == 0 && p->dport == 0);
		}
		return;
	}
	CHECK(memcmp(p->saddr, d + 8, 16) == 0 && memcmp(p->daddr, d + 24, 16) == 0);
	off = tb_ipv6_find_header(p->src, d[6], 6);
	if (off < 0)
		off = tb_ipv6_find_header(p->src, d[6], 17);
	if (off >= 0) {
		CHECK(off >= TB_IPV6_HDR_LEN && (size_t)off <= len);
		CHECK(p->sport == be16(d + off) && p->dport == be16(d + off + 2));
	} else {
		CHECK(p->sport == 0 && p->dport == 0);
	}
}

/*
 * The module's own path, which reads an IPv4 transport header only when a
 * bucket may match, gives the verdict and rule of the packet read whole.
 */
static void check_module_path(const struct tb_pkt *whole, const struct tb_pkt_src *src)
{
	struct BlockRule *r = NULL, *head_r = NULL;
	struct tb_pkt head;
	int verdict;

	memset(&head, 0, sizeof(head));
	CHECK(tb_pkt_read_head(&head, src) == TB_PKT_READ);
	verdict = tb_packet_verdict(&state.rules, whole, &r);
	CHECK(tb_packet_decide(&state.rules, &head, &head_r) == verdict);
	CHECK(!verdict || head_r == r);
}

/*
 * The verdict the table's only rule gives a packet it matches: the
 * destination pass finds it when it lies in the bucket of the packet's
 * destination, and only that pass lets web connections open.
 */
static int expected_verdict(const struct BlockRule *r, const struct tb_pkt *p)
{
	int by_dest = tb_key_bucket(&r->key) == (int)tb_addr_bucket(p->family, p->daddr);

	if (r->security)
		return state.rules.g_security_disable ? 0 : TB_VERDICT_SECURITY;
	if (by_dest && (p->sport == 80 || p->dport == 80) && (p->payload_len == 0 || p->syn))
		return 0;
	return TB_VERDICT_RULE;
}

/* A plain rule made of the packet's own fields; NULL when it has no address. */
static const struct BlockRule *add_own_rule(const struct tb_pkt *p, const u8 *head)
{
	u8 msg[TB_RULE_MSG_HEAD_LEN];
	struct RuleKey key;
	int b;

	memcpy(msg, head, sizeof(msg));
	memset(&key, 0, sizeof(key));
	key.family = p->family;
	memcpy(key.srcip, p->saddr, 16);
	memcpy(key.dstip, p->daddr, 16);
	key.srcport = p->sport;
	key.dstport = p->dport;
	key.protocol = p->protocol;
	memcpy(msg + TB_MSG_KEY_OFF, &key, sizeof(key));
	msg[TB_MSG_REASON_OFF] = 0;
	b = tb_key_bucket(&key);
	if (b < 0) {
		CHECK(_block_rule_add(&state.rules, msg, 0, 0, "own", 3, 1000) == -1);
		return NULL;
	}
	CHECK(_block_rule_add(&state.rules, msg, 0, 0, "own", 3, 1000) == 0);
	return state.rules.bucket[b];
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct tb_linear lin, whole_lin;
	struct tb_pkt_src src, whole_src;
	struct tb_pkt p, whole;
	const struct BlockRule *input_rule = NULL, *own;
	struct BlockRule *r;
	const u8 *pkt, *link;
	size_t len;
	u8 flags, *copy;
	int rc, verdict, ipv6;

	if (!log_mem) {
		log_mem = calloc(1, tb_log_mem_size());
		_block_rule_init(&state.rules, rule_pool, NULL);
		_block_log_init(&state.log, log_mem);
	}
	if (size < 2 + TB_RULE_MSG_HEAD_LEN)
		return 0;
	/* the same empty tables and clock for every input */
	tb_rules_flush(&state.rules);
	tb_log_clear_all(&state.log);
	flags = data[0];
	ipv6 = flags & 1;
	link = (flags & 2) ? eth : NULL;
	state.rules.g_security_disable = (flags & 8) != 0;
	if (_block_rule_add(&state.rules, data + 2, 0x1000 * (data[2] & 1), 0, NULL, 0, 1000) == 0) {
		struct RuleKey k;

		memcpy(&k, data + 2 + TB_MSG_KEY_OFF, sizeof(k));
		input_rule = state.rules.bucket[tb_key_bucket(&k)];
	}

	len = size - 2 - TB_RULE_MSG_HEAD_LEN;
	copy = malloc(len ? len : 1);
	memcpy(copy, data + 2 + TB_RULE_MSG_HEAD_LEN, len);
	pkt = copy;

	rc = read_packet(pkt, len, data[1], ipv6, link, &lin, &src, &p);
	CHECK(read_packet(pkt, len, (unsigned int)len, ipv6, link, &whole_lin, &whole_src,
			  &whole) == rc);
	if (rc == TB_PKT_READ) {
		whole.src = p.src;	/* the one field that names the source */
		CHECK(memcmp(&whole, &p, sizeof(p)) == 0);
		check_fields(&p, pkt, len, ipv6);
		check_module_path(&p, &src);
		if (!ipv6) {
			struct tb_tuple4 t = {
				.saddr = tb_get32(p.saddr), .daddr = tb_get32(p.daddr),
				.sport = p.sport, .dport = p.dport, .protocol = p.protocol,
			};
			/* the address-only check applies the same test to the tuple */
			verdict = tb_packet_verdict(&state.rules, &p, &r);
			CHECK(verdict == (tb_match_for_nss(&state.rules, &t) ?
					  expected_verdict(input_rule, &p) : 0));
		}
		if (flags & 4) {
			tb_rules_flush(&state.rules);
			own = add_own_rule(&p, data + 2);
			check_module_path(&p, &src);
			verdict = tb_packet_check(&state, &p, 1000, 1766200000);
			CHECK(verdict == (own ? expected_verdict(own, &p) : 0));
			CHECK(!own || !verdict || own->last_hit == 1000);
		} else {
			verdict = tb_packet_check(&state, &p, 1000, 1766200000);
			CHECK(verdict == 0 || verdict == TB_VERDICT_RULE ||
			      verdict == TB_VERDICT_SECURITY);
		}
	}
	free(copy);
	return 0;
}
