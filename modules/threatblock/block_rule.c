// SPDX-License-Identifier: GPL-2.0
#include "block_rule.h"

// Files rules from a fixed pool into buckets by destination address, or by source address when
// there is no destination, and matches, ages and frees them there. A record is either on the free
// list or in the bucket tb_key_bucket derives from its key, so the key of a linked rule must not
// change. Removals go through free_at, which zeroes the record and keeps rule_count in step.
_Static_assert(sizeof(struct RuleKey) == 44, "rule key is 44 bytes on the wire");

static void put_free(struct tb_rules *t, struct BlockRule *r)
{
	r->free_next = NULL;
	if (t->free_tail)
		t->free_tail->free_next = r;
	else
		t->free_head = r;
	t->free_tail = r;
}

/*
 * The head of the free list, zeroed, or NULL (t->wait_gp set) while it
 * still waits for its grace period. Records are given back at the tail, so
 * when the head waits, every other free record does too.
 */
static struct BlockRule *take_free(struct tb_rules *t)
{
	struct BlockRule *r = t->free_head, *next = r->free_next;

	if (r->state == TB_RULE_RETIRED) {
		if (t->gp && !t->gp->done(r->gp)) {
			t->wait_gp = r->gp;
			return NULL;
		}
		memset(r, 0, sizeof(*r));
	}
	t->free_head = next;
	if (!next)
		t->free_tail = NULL;
	r->free_next = NULL;
	return r;
}

void _block_rule_init(struct tb_rules *t, struct BlockRule *pool,
		      const struct tb_gp_ops *gp)
{
	int i;

	memset(t, 0, sizeof(*t));
	t->gp = gp;
	for (i = 0; i < TB_RULE_MAX; i++) {
		memset(&pool[i], 0, sizeof(pool[i]));
		put_free(t, &pool[i]);
	}
}

int tb_addr_present(u8 family, const u8 ip[16])
{
	/* IPv4 holds its number in bytes 0..3; IPv6 is judged by them alone. */
	(void)family;
	return tb_get32(ip) != 0;
}

int tb_key_bucket(const struct RuleKey *key)
{
	if (tb_addr_present(key->family, key->dstip))
		return (int)tb_addr_bucket(key->family, key->dstip);
	if (tb_addr_present(key->family, key->srcip))
		return (int)tb_addr_bucket(key->family, key->srcip);
	return -1;
}

static unsigned long key_sig(const struct RuleKey *key)
{
	if (tb_addr_present(key->family, key->dstip))
		return tb_addr_sig(key->family, key->dstip);
	return tb_addr_sig(key->family, key->srcip);
}

/* The signature of bucket b from the rules now in it (after a rule left). */
static void resign(struct tb_rules *t, int b)
{
	const struct BlockRule *r;
	unsigned long sig = 0;

	for (r = tb_protected(t->bucket[b]); r; r = tb_protected(r->next))
		sig |= key_sig(&r->key);
	TB_WRITE_ONCE(t->sig[b], sig);
}

int tb_key_equal(const struct RuleKey *a, const struct RuleKey *b)
{
	// A byte compare works because the key has no padding, which the 44-byte assertion guards.
	return memcmp(a, b, sizeof(*a)) == 0;
}

static void set_aging(struct BlockRule *r, u16 aging)
{
	if (aging == TB_MSG_AGING_DEFAULT) {
		r->aging_type = TB_AGING_DEFAULT;
		r->lifetime = TB_DEFAULT_LIFETIME;
	} else if (aging == TB_MSG_AGING_PERMANENT) {
		r->aging_type = TB_AGING_PERMANENT;
		r->lifetime = 0;
	} else {
		r->aging_type = TB_AGING_CUSTOM;
		r->lifetime = (u32)aging * 100;
	}
}

int _block_rule_add(struct tb_rules *t, const u8 *head, u32 cat, u16 aging,
		    const char *text, unsigned int text_len, u32 now)
{
	struct RuleKey key;
	struct BlockRule *r;
	u8 reason = head[TB_MSG_REASON_OFF];
	int b;

	memcpy(&key, head + TB_MSG_KEY_OFF, sizeof(key));
	b = tb_key_bucket(&key);
	if (b < 0) {
		TB_LOG("add rule error: both of source and dest ip are zero...");
		return -1;
	}
	/* The pool test comes first: with no free record even a refresh fails. */
	if (!t->free_head) {
		TB_LOG("add rule error: no room for new rule...");
		return 1;
	}
	for (r = tb_protected(t->bucket[b]); r; r = tb_protected(r->next)) {
		if (tb_key_equal(&r->key, &key)) {
			set_aging(r, aging);
			return 0;
		}
	}
	r = take_free(t);
	if (!r)
		return TB_ADD_WAIT;
	r->key = key;
	r->reason = reason;
	r->cat = cat;
	r->last_hit = now;
	if (text) {
		if (text_len > TB_TEXT_SIZE - 1)
			text_len = TB_TEXT_SIZE - 1;
		memcpy(r->text, text, text_len);
		r->text[text_len] = '\0';
	}
	r->security = (cat & (TB_CAT_MALWARE | TB_CAT_PHISHING)) ||
		      (reason >= 1 && reason <= 9);
	set_aging(r, aging);
	r->state = TB_RULE_LIVE;
	/* Filled before it is published: a reader sees all of it or nothing. */
	TB_WRITE_ONCE(t->sig[b], t->sig[b] | key_sig(&key));
	tb_rcu_init(r->next, tb_protected(t->bucket[b]));
	tb_rcu_assign(t->bucket[b], r);
	TB_WRITE_ONCE(t->rule_count, t->rule_count + 1);
	return 0;
}

/*
 * The rules one operation frees share a grace period, which must begin
 * after the last of them has left its chain: a reader that starts between
 * two unlinks may stand on the second. So the cookie is taken when the
 * operation ends (close_batch) and given to every rule it freed, which lie
 * together at the tail of the free list.
 */
struct tb_batch {
	struct BlockRule *first;
};

/*
 * Unlinks the rule *link points at and gives it back to the pool. Its
 * contents and its own link stay as they are until its grace period has
 * passed, so a reader standing on it finishes its walk of the chain.
 */
static void free_at(struct tb_rules *t, struct BlockRule TB_RCU **link, struct tb_batch *batch)
{
	struct BlockRule *r = tb_protected(*link);

	tb_rcu_assign(*link, tb_protected(r->next));
	r->state = TB_RULE_RETIRED;
	put_free(t, r);
	if (!batch->first)
		batch->first = r;
	TB_WRITE_ONCE(t->rule_count, t->rule_count - 1);
}

static void close_batch(struct tb_rules *t, struct tb_batch *batch)
{
	unsigned long cookie;
	struct BlockRule *r;

	if (!batch->first)
		return;
	cookie = t->gp ? t->gp->start() : 0;
	for (r = batch->first; r; r = r->free_next)
		r->gp = cookie;
	batch->first = NULL;
}

static void free_rule(struct tb_rules *t, struct BlockRule *r, struct tb_batch *batch)
{
	int b = tb_key_bucket(&r->key);
	struct BlockRule TB_RCU **link;

	if (b < 0)
		return;
	for (link = &t->bucket[b]; tb_protected(*link); link = &tb_protected(*link)->next) {
		if (tb_protected(*link) == r) {
			free_at(t, link, batch);
			resign(t, b);
			return;
		}
	}
}

void tb_rule_free(struct tb_rules *t, struct BlockRule *r)
{
	struct tb_batch batch = { NULL };

	free_rule(t, r, &batch);
	close_batch(t, &batch);
}

int tb_rule_delete(struct tb_rules *t, const struct RuleKey *key)
{
	struct tb_batch batch = { NULL };
	int b = tb_key_bucket(key);
	struct BlockRule TB_RCU **link;
	int freed = 0;

	if (b < 0)
		return -1;
	link = &t->bucket[b];
	while (tb_protected(*link)) {
		if (tb_key_equal(&tb_protected(*link)->key, key)) {
			free_at(t, link, &batch);
			freed++;
		} else {
			link = &tb_protected(*link)->next;
		}
	}
	if (freed)
		resign(t, b);
	close_batch(t, &batch);
	return freed;
}

/* Frees every rule that doomed() picks; buckets in order, chains from the head. */
static void free_where(struct tb_rules *t, int (*doomed)(const struct BlockRule *))
{
	struct tb_batch batch = { NULL };
	struct BlockRule TB_RCU **link;
	int b, freed;

	for (b = 0; b < TB_BUCKETS; b++) {
		link = &t->bucket[b];
		freed = 0;
		while (tb_protected(*link)) {
			if (doomed(tb_protected(*link))) {
				free_at(t, link, &batch);
				freed = 1;
			} else {
				link = &tb_protected(*link)->next;
			}
		}
		if (freed)
			resign(t, b);
	}
	close_batch(t, &batch);
}

static int any_rule(const struct BlockRule *r)
{
	(void)r;
	return 1;
}

// Permanent rules survive this test and the temp ones below; of the commands, only f frees them.
static int plain_rule(const struct BlockRule *r)
{
	return r->aging_type != TB_AGING_PERMANENT &&
	       !(r->cat & (TB_CAT_MALWARE | TB_CAT_PHISHING | TB_CAT_BY_D | TB_CAT_BY_P));
}

static int temp_with(const struct BlockRule *r, u32 bits)
{
	return r->aging_type != TB_AGING_PERMANENT && (r->cat & bits);
}

static int temp_security_rule(const struct BlockRule *r)
{
	return temp_with(r, TB_CAT_MALWARE | TB_CAT_PHISHING);
}

static int temp_p_rule(const struct BlockRule *r)
{
	return temp_with(r, TB_CAT_BY_P);
}

static int temp_d_rule(const struct BlockRule *r)
{
	return temp_with(r, TB_CAT_BY_D);
}

void tb_rules_flush(struct tb_rules *t)
{
	free_where(t, any_rule);
}

static int addr_match(u32 rule_addr, u32 addr)
{
	return rule_addr == 0 || rule_addr == addr;
}

static int port_match(u16 rule_port, u16 port)
{
	return rule_port == 0 || rule_port == port;
}

static int match_dir(const struct RuleKey *k, u32 s, u32 d, u16 sp, u16 dp, u8 proto)
{
	return addr_match(tb_get32(k->dstip), d) && addr_match(tb_get32(k->srcip), s) &&
	       port_match(k->dstport, dp) && port_match(k->srcport, sp) &&
	       (k->protocol == 0 || k->protocol == proto);
}

int tb_rule_match_v4(const struct BlockRule *r, const struct tb_tuple4 *p)
{
	const struct RuleKey *k = &r->key;

	return match_dir(k, p->saddr, p->daddr, p->sport, p->dport, p->protocol) ||
	       match_dir(k, p->daddr, p->saddr, p->dport, p->sport, p->protocol);
}

static int bucket_has_v4_match(const struct tb_rules *t, u32 addr,
			       const struct tb_tuple4 *p)
{
	const struct BlockRule *r;

	unsigned int b = addr & TB_BUCKET_MASK;
	u8 s[16] = { 0 }, d[16] = { 0 };

	memcpy(s, &p->saddr, 4);
	memcpy(d, &p->daddr, 4);
	if (!tb_bucket_may_match(t, b, 0, s, d))
		return 0;
	for (r = tb_rcu_deref(t->bucket[b]); r; r = tb_rcu_deref(r->next))
		if (r->key.family == 0 && tb_rule_match_v4(r, p))
			return 1;
	return 0;
}

int tb_match_for_nss(const struct tb_rules *t, const struct tb_tuple4 *p)
{
	if (p->saddr == 0 && p->daddr == 0)
		return 0;
	// Two buckets are enough: a matching rule is filed under an address that equals the packet's
	// source or destination, whichever direction matched.
	return bucket_has_v4_match(t, p->daddr, p) || bucket_has_v4_match(t, p->saddr, p);
}

void tb_aging_scan(struct tb_rules *t, u32 now)
{
	int full = t->rule_count * 100 >= TB_FULL_PERCENT_X100;
	struct tb_batch batch = { NULL };
	struct BlockRule TB_RCU **link;
	struct BlockRule *victim = NULL, *r;
	u32 weight, least = 0, last_hit;
	int b, candidate, freed;

	for (b = 0; b < TB_BUCKETS; b++) {
		link = &t->bucket[b];
		freed = 0;
		while (tb_protected(*link)) {
			r = tb_protected(*link);
			/* the packet check refreshes it without the lock */
			last_hit = TB_READ_ONCE(r->last_hit);
			candidate = r->aging_type == TB_AGING_CUSTOM ||
				    (r->aging_type == TB_AGING_DEFAULT && full);
			if (candidate && r->lifetime &&
			    (s32)(r->lifetime + last_hit - now) < 0) {
				free_at(t, link, &batch);
				freed = 1;
				continue;
			}
			weight = 100 * r->lifetime + last_hit;
			if (!victim || weight < least) {
				victim = r;
				least = weight;
			}
			link = &r->next;
		}
		if (freed)
			resign(t, b);
	}
	if (full && victim)
		free_rule(t, victim, &batch);
	close_batch(t, &batch);
}

void tb_rule_command(struct tb_rules *t, char cmd)
{
	switch (cmd) {
	case 'f':
		free_where(t, any_rule);
		break;
	case 'c':
		free_where(t, plain_rule);
		break;
	case 'm':
		free_where(t, temp_security_rule);
		break;
	case 'p':
		free_where(t, temp_p_rule);
		break;
	case 'd':
		free_where(t, temp_d_rule);
		break;
	case 's':
	case 'S':
		TB_WRITE_ONCE(t->g_security_disable, cmd == 's');
		TB_LOG("g_security_disable=%d\n", t->g_security_disable);
		break;
	default:
		TB_LOG("bad cmd %c.", cmd);
		break;
	}
}

void tb_rule_show(const struct tb_rules *t, const struct tb_out *out)
{
	const struct BlockRule *r;
	char src[40], dst[40];
	int b;

	tb_outf(out, "rule.srcip\t\t\t\trule.dstip\t\t\t\trule.srcport\trule.dstport\t"
		"rule.protocol\taging_type\tcat\treason\tsecurity\n");
	for (b = 0; b < TB_BUCKETS; b++) {
		for (r = tb_protected(t->bucket[b]); r; r = tb_protected(r->next)) {
			if (r->key.family == 0) {
				tb_fmt_ipv4(src, tb_get32(r->key.srcip));
				tb_fmt_ipv4(dst, tb_get32(r->key.dstip));
			} else {
				tb_fmt_ipv6(src, r->key.srcip);
				tb_fmt_ipv6(dst, r->key.dstip);
			}
			tb_outf(out, "%-39s\t%-39s\t%-5d\t\t%-5d\t\t%-2d\t\t%-2d\t%lu\t%x\t%-2d\t%-2d\n",
				src, dst, r->key.srcport, r->key.dstport,
				r->key.protocol, r->aging_type,
				(unsigned long)(r->lifetime / 100), r->cat,
				r->reason, r->security);
		}
	}
}
