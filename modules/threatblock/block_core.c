// SPDX-License-Identifier: GPL-2.0
#include "block_core.h"

static int rule_matches(const struct BlockRule *r, const struct tb_pkt *p)
{
	const struct RuleKey *k = &r->key;

	if (p->family == 0) {
		struct tb_tuple4 t = {
			.saddr = tb_get32(p->saddr), .daddr = tb_get32(p->daddr),
			.sport = p->sport, .dport = p->dport, .protocol = p->protocol,
		};

		return k->family == 0 && tb_rule_match_v4(r, &t);
	}
	/* IPv6: exact addresses, no wildcard and no reverse test. */
	return k->family != 0 && memcmp(k->dstip, p->daddr, 16) == 0 &&
	       memcmp(k->srcip, p->saddr, 16) == 0 &&
	       (k->dstport == 0 || k->dstport == p->dport) &&
	       (k->srcport == 0 || k->srcport == p->sport) &&
	       (k->protocol == 0 ||
		(p->src && tb_ipv6_find_header(p->src, p->nexthdr, k->protocol) >= 0));
}

/* A rule in a chain does not change its key, so it can be matched unlocked. */
static struct BlockRule *first_match(const struct tb_rules *t, const u8 *addr,
				     const struct tb_pkt *p)
{
	unsigned int b = tb_addr_bucket(p->family, addr);
	struct BlockRule *r;

	if (!tb_bucket_may_match(t, b, p->family, p->saddr, p->daddr))
		return NULL;
	for (r = tb_rcu_deref(t->bucket[b]); r; r = tb_rcu_deref(r->next))
		if (rule_matches(r, p))
			return r;
	return NULL;
}

int tb_packet_verdict(const struct tb_rules *t, const struct tb_pkt *p,
		      struct BlockRule **rule)
{
	struct BlockRule *r;
	int by_dest = 1;

	r = first_match(t, p->daddr, p);
	if (!r) {
		by_dest = 0;
		r = first_match(t, p->saddr, p);
		if (!r)
			return 0;
	}
	*rule = r;
	if (!r->security) {
		/* Let a web connection open so that a block page can be shown. */
		if (by_dest && (p->sport == 80 || p->dport == 80) &&
		    (p->payload_len == 0 || p->syn))
			return 0;
		return TB_VERDICT_RULE;
	}
	if (TB_READ_ONCE(t->g_security_disable))
		return 0;
	return TB_VERDICT_SECURITY;
}

int tb_packet_decide(const struct tb_rules *t, struct tb_pkt *p, struct BlockRule **rule)
{
	if (!tb_packet_may_match(t, p))
		return 0;
	tb_pkt_read_transport(p);
	return tb_packet_verdict(t, p, rule);
}

void tb_packet_hit(struct tb_log *l, struct BlockRule *r, const struct tb_pkt *p,
		   u32 tick, u32 now_sec)
{
	struct tb_hit hit;

	tb_rule_touch(r, tick);
	hit.family = p->family;
	hit.saddr = p->saddr;
	hit.daddr = p->daddr;
	hit.eth = p->eth;
	_block_log_add(l, r, &hit, now_sec);
}

int tb_packet_check(struct tb_state *s, const struct tb_pkt *p, u32 tick, u32 now_sec)
{
	struct BlockRule *r;
	int verdict = tb_packet_verdict(&s->rules, p, &r);

	if (verdict)
		tb_packet_hit(&s->log, r, p, tick, now_sec);
	return verdict;
}

/* Writes a NUL-terminated reply text over the payload, never past its end. */
static void reply_text(u8 *payload, u32 len, const char *text)
{
	size_t n = strlen(text);

	if (len == 0)
		return;
	// One byte is kept for the NUL: with len 8, "Unknown type..." is cut to its first 7
	// characters.
	if (n > len - 1)
		n = len - 1;
	memcpy(payload, text, n);
	payload[n] = '\0';
}

static u32 handle_add(struct tb_state *s, u8 *payload, u32 tick, struct tb_nl_result *res)
{
	static const char no_room[] = "add rule error: no room for new rule...";
	static const char no_addr[] = "both of source and dest ip are zero...";
	const char *text = (const char *)payload + TB_MSG_TEXT_OFF;
	int rc;

	rc = _block_rule_add(&s->rules, payload, tb_get32(payload + TB_MSG_CAT_OFF),
			     tb_get16(payload + TB_MSG_AGING_OFF), text,
			     strnlen(text, TB_TEXT_SIZE - 1), tick);
	if (rc == TB_ADD_WAIT) {
		/* nothing written: the message is handled again after the wait */
		res->retry = 1;
		res->wait_gp = s->rules.wait_gp;
		return TB_STATUS_OK;
	}
	if (rc == 0) {
		TB_LOG("[%s][%d]\n", "_block_rule_set", __LINE__);
		res->flush = 1;
		res->flush_src = tb_get32(payload + TB_MSG_KEY_OFF + 4);
		res->flush_dst = tb_get32(payload + TB_MSG_KEY_OFF + 20);
		return TB_STATUS_OK;
	}
	if (rc > 0) {
		reply_text(payload, TB_RULE_MSG_LEN, no_room);
		return TB_STATUS_NO_ROOM;
	}
	reply_text(payload, TB_RULE_MSG_LEN, no_addr);
	return TB_STATUS_NO_ADDRESS;
}

static u32 handle_delete(struct tb_state *s, u8 *payload)
{
	static const char no_addr[] = "both of source and dest ip are zero...";
	static const char no_match[] = "No matching rules...";
	struct RuleKey key;
	int freed;

	// The copy gives the key proper alignment, which the message payload need not have.
	memcpy(&key, payload + TB_MSG_KEY_OFF, sizeof(key));
	freed = tb_rule_delete(&s->rules, &key);
	if (freed < 0) {
		TB_LOG("%s", no_addr);
		reply_text(payload, TB_RULE_MSG_LEN, no_addr);
		return TB_STATUS_NO_ADDRESS;
	}
	if (freed == 0) {
		TB_LOG("%s", no_match);
		reply_text(payload, TB_RULE_MSG_LEN, no_match);
		return TB_STATUS_NO_MATCH;
	}
	return TB_STATUS_OK;
}

// Types between the two ranges are refused here, before dispatch() would answer them with
// TB_STATUS_OK by default.
static int known_type(u16 type)
{
	return type <= TB_NL_DEL || (type >= TB_NL_LOG_NONE && type <= TB_NL_LOG_CLEAR_HISTORY);
}

static u32 dispatch(struct tb_state *s, u16 type, u8 *payload, u32 len, u32 tick,
		    struct tb_nl_result *res)
{
	switch (type) {
	case TB_NL_ADD:
	case TB_NL_DEL:
		/* A short rule message is refused before any field is read. */
		if (len < TB_RULE_MSG_LEN) {
			TB_LOG("Length of rule message invalid: %u", len);
			return TB_STATUS_MALFORMED;
		}
		return type == TB_NL_ADD ? handle_add(s, payload, tick, res)
					 : handle_delete(s, payload);
	case TB_NL_NONE:
	case TB_NL_LOG_NONE:
		TB_LOG("Unknown type...");
		reply_text(payload, len, "Unknown type...");
		return TB_STATUS_UNKNOWN;
	case TB_NL_LOG_DUMP:
	case TB_NL_LOG_DUMP_HISTORY:
		return tb_log_dump(&s->log, type == TB_NL_LOG_DUMP, payload, len);
	case TB_NL_LOG_COUNTER:
		if (len < 4) {
			TB_LOG("Length of counter request invalid: %u", len);
			return TB_STATUS_MALFORMED;
		}
		// The count replaces the request's first four bytes, hence the length check above.
		tb_put32(payload, s->log.security_count);
		return TB_STATUS_DUMP_LAST;
	case TB_NL_LOG_CLEAR:
		tb_log_clear_all(&s->log);
		return TB_STATUS_OK;
	case TB_NL_LOG_CLEAR_HISTORY:
		tb_log_clear_history(&s->log);
		return TB_STATUS_OK;
	default:	/* TB_NL_NOP, TB_NL_LOG_NOP */
		return TB_STATUS_OK;
	}
}

unsigned int tb_nl_locks(const u8 *msg, u32 received)
{
	u16 type;

	if (received < TB_NLMSG_HDRLEN)
		return 0;
	type = tb_get16(msg + 4);
	if (type == TB_NL_ADD || type == TB_NL_DEL)
		return TB_LOCK_RULES;
	if (type >= TB_NL_LOG_DUMP && type <= TB_NL_LOG_CLEAR_HISTORY)
		return TB_LOCK_LOG;
	return 0;
}

void block_rule_recv_msg(struct tb_state *s, u8 *msg, u32 received, u32 tick,
			 struct tb_nl_result *res)
{
	u32 len;
	u16 type;

	// A message too short for a header leaves answer at 0, as there is no request to reply to.
	memset(res, 0, sizeof(*res));
	if (received < TB_NLMSG_HDRLEN) {
		TB_LOG("Length of skb invalid: %d", (int)received);
		return;
	}
	res->answer = 1;
	res->ack = (tb_get16(msg + 6) & TB_NLM_F_ACK) != 0;
	len = tb_get32(msg);
	type = tb_get16(msg + 4);
	// len is the sender's claim. Both bounds are needed: the lower one keeps the subtraction below
	// from wrapping, the upper one keeps handlers inside the received bytes. With 100 bytes
	// received, a claim of 200 is rewritten to 100.
	if (len < TB_NLMSG_HDRLEN || len > received) {
		TB_LOG("Length of nlhdr invalid: %d", (int)len);
		/* The echo of the request must stay within the bytes received. */
		tb_put32(msg, len < TB_NLMSG_HDRLEN ? TB_NLMSG_HDRLEN : received);
		res->status = TB_STATUS_MALFORMED;
		return;
	}
	if (!known_type(type)) {
		TB_LOG("Invalid nlmsg type: %d", type);
		res->status = TB_STATUS_MALFORMED;
		return;
	}
	res->status = dispatch(s, type, msg + TB_NLMSG_HDRLEN, len - TB_NLMSG_HDRLEN,
			       tick, res);
}

long tb_proc_write(struct tb_state *s, enum tb_proc_file file, const char *cmd,
		   unsigned long count)
{
	// Exactly two bytes are accepted, such as a command letter and the newline that echo adds. An
	// unknown log command is only logged and still returns 2, so the writer sees success.
	if (count != 2) {
		TB_LOG("count = %lu.", count);
		return -EPERM;
	}
	if (file == TB_PROC_RULE)
		tb_rule_command(&s->rules, cmd[0]);
	else if (cmd[0] == 'f')
		tb_log_clear_all(&s->log);
	else
		TB_LOG("bad cmd %c.", cmd[0]);
	return 2;
}
