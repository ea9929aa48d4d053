// SPDX-License-Identifier: GPL-2.0
#include "block_log.h"

// Records blocked packets in preallocated memory and reports them. A hit takes an entry off the
// free list, fills it and puts it at the front of today's list; when the UTC day changes, the
// whole of today's list first moves in front of the history. Entries return to the free list only
// when a clear operation releases them. Dumps page through their own copy of the lists, while the
// /proc reports walk the lists directly.
#define POOL_BYTES	(TB_LOG_MAX * sizeof(struct BlockLogEntry))
#define DUMP_BYTES	(TB_LOG_MAX * TB_DUMP_RECORD)

size_t tb_log_mem_size(void)
{
	return POOL_BYTES + 2 * DUMP_BYTES + sizeof(struct tb_insight_work);
}

// An empty list has both ends NULL; roll_over relies on tail being valid whenever head is.
static void push_head(struct tb_log_list *list, struct BlockLogEntry *e)
{
	e->next = list->head;
	list->head = e;
	if (!list->tail)
		list->tail = e;
}

static struct BlockLogEntry *pop_head(struct tb_log_list *list)
{
	struct BlockLogEntry *e = list->head;

	if (e) {
		list->head = e->next;
		if (!list->head)
			list->tail = NULL;
		e->next = NULL;
	}
	return e;
}

void _block_log_init(struct tb_log *l, void *mem)
{
	struct BlockLogEntry *pool = mem;
	u8 *dumps = (u8 *)mem + POOL_BYTES;
	int i;

	memset(l, 0, sizeof(*l));
	// Runs backwards so that pool[0] ends up first on the free list.
	for (i = TB_LOG_MAX - 1; i >= 0; i--)
		push_head(&l->free_list, &pool[i]);
	l->dump_all.records = dumps;
	l->dump_history.records = dumps + DUMP_BYTES;
	l->work = (struct tb_insight_work *)(dumps + 2 * DUMP_BYTES);
}

// The order decides when several bits are set: a BY_D or BY_P bit gives SAFE even beside MALWARE,
// and MALWARE wins over PHISHING.
u32 tb_log_reason(u32 cat)
{
	if (cat == 0 || (cat & (TB_CAT_BY_D | TB_CAT_BY_P)))
		return TB_REASON_SAFE;
	if (cat & TB_CAT_MALWARE)
		return TB_REASON_MALWARE;
	if (cat & TB_CAT_PHISHING)
		return TB_REASON_PHISHING;
	return TB_REASON_FILTER;
}

// A hit repeats an entry when rule record and source MAC agree, whatever its addresses. At 60
// seconds it still counts, at 61 it does not. The signed 64-bit difference keeps an entry stamped
// later than now a duplicate (now 100, time 130 gives -30) instead of wrapping to a huge age.
static int is_duplicate(const struct tb_log *l, const struct BlockRule *r,
			const u8 *src_mac, u32 now)
{
	const struct BlockLogEntry *e;

	for (e = l->today.head; e; e = e->next)
		if (e->rule == r && memcmp(e->src_mac, src_mac, 6) == 0 &&
		    (s64)now - (s64)e->time <= TB_DEDUP_SECONDS)
			return 1;
	return 0;
}

// Compares the UTC day numbers of now and the newest entry: 86399 is day 0 and 86400 is day 1, so
// the list moves; a clock set back moves nothing.
static void roll_over(struct tb_log *l, u32 now)
{
	const struct BlockLogEntry *newest = l->today.head;

	if (!newest || !newest->time || now / 86400 <= newest->time / 86400)
		return;
	/* Yesterday's entries go in front of the history, order unchanged. */
	l->today.tail->next = l->history.head;
	l->history.head = l->today.head;
	if (!l->history.tail)
		l->history.tail = l->today.tail;
	l->today.head = NULL;
	l->today.tail = NULL;
}

void _block_log_add(struct tb_log *l, const struct BlockRule *r,
		    const struct tb_hit *hit, u32 now)
{
	struct BlockLogEntry *e;

	if (!r || !hit->eth) {
		TB_LOG_LIMITED("the rule or eth or skb is NULL...");
		return;
	}
	// A full pool drops the new hit; old entries are not recycled to make room.
	if (!l->free_list.head) {
		TB_LOG_LIMITED("no room for new log...");
		return;
	}
	if (is_duplicate(l, r, hit->eth + 6, now))
		return;
	// Comes after the duplicate test, so repeats within the window do not raise the counter.
	if (r->security) {
		l->security_count++;
		TB_LOG("security log increase to %d...", (int)l->security_count);
	}
	e = pop_head(&l->free_list);
	e->rule = r;
	e->family = hit->family ? 1 : 0;
	memcpy(e->srcip, hit->saddr, 16);
	memcpy(e->dstip, hit->daddr, 16);
	memcpy(e->src_mac, hit->eth + 6, 6);
	memcpy(e->dst_mac, hit->eth, 6);
	e->time = now;
	// Copied because the rule's record may be reused while this entry still points at it.
	memcpy(e->text, r->text, TB_TEXT_SIZE);
	e->text[TB_TEXT_SIZE - 1] = '\0';
	e->log_reason = tb_log_reason(r->cat);
	// Must precede the push: with the new entry already at the head, the change of day would go
	// unnoticed.
	roll_over(l, now);
	push_head(&l->today, e);
}

static void release_list(struct tb_log *l, struct tb_log_list *list, int zero)
{
	struct BlockLogEntry *e;

	while ((e = pop_head(list))) {
		// Wiping clears next too, so the entry has to be unlinked first. Entries released without
		// it keep old contents until _block_log_add overwrites each field.
		if (zero)
			memset(e, 0, sizeof(*e));
		push_head(&l->free_list, e);
	}
}

// A dump under way is unaffected, since it reads its own snapshot.
void tb_log_clear_all(struct tb_log *l)
{
	release_list(l, &l->history, 0);
	release_list(l, &l->today, 0);
	l->security_count = 0;
}

void tb_log_clear_history(struct tb_log *l)
{
	release_list(l, &l->history, 1);
	l->security_count = 0;
}

static void snapshot_list(struct tb_dump *d, const struct tb_log_list *list)
{
	const struct BlockLogEntry *e;
	u8 *rec;

	// Appends at d->count, so a second call continues behind the first list's records.
	for (e = list->head; e && d->count < TB_LOG_MAX; e = e->next) {
		rec = d->records + d->count * TB_DUMP_RECORD;
		tb_put32(rec, e->time);
		tb_put32(rec + 4, e->log_reason);
		memcpy(rec + 8, e->src_mac, 6);
		/* text NUL-terminated, rest of its 258 bytes zero */
		memset(rec + 14, 0, TB_DUMP_RECORD - 14);
		memcpy(rec + 14, e->text, strnlen(e->text, TB_TEXT_SIZE - 1));
		d->count++;
	}
}

// Hands out whole records only. With 3 records (816 bytes) and len 600, the first call copies 544
// bytes and returns 507; the second copies the last 272 and returns 555.
u32 tb_log_dump(struct tb_log *l, int with_today, u8 *payload, u32 len)
{
	struct tb_dump *d = with_today ? &l->dump_all : &l->dump_history;
	u32 remaining, chunk;

	// A zero count means no dump is under way, so a new snapshot is taken; otherwise the call
	// resumes at offset.
	if (d->count == 0) {
		d->offset = 0;
		if (with_today)
			snapshot_list(d, &l->today);
		snapshot_list(d, &l->history);
	}
	remaining = d->count * TB_DUMP_RECORD - d->offset;
	if (len < remaining) {
		chunk = len / TB_DUMP_RECORD * TB_DUMP_RECORD;
		memcpy(payload, d->records + d->offset, chunk);
		d->offset += chunk;
		return TB_STATUS_DUMP_MORE;
	}
	if (remaining)
		memcpy(payload, d->records + d->offset, remaining);
	else if (len >= 4)
		tb_put32(payload, 0);
	// The size depends on count, so this runs before the reset that lets the next request start
	// afresh.
	memset(d->records, 0, d->count * TB_DUMP_RECORD);
	d->count = 0;
	d->offset = 0;
	return TB_STATUS_DUMP_LAST;
}

// r is passed separately because tb_log_show may replace e->rule by a zeroed rule, which turns a
// SAFE entry into "other".
static const char *reason_text(const struct BlockLogEntry *e, const struct BlockRule *r)
{
	switch (e->log_reason) {
	case TB_REASON_SAFE:
		return r->reason ? "safethings" : "other";
	case TB_REASON_FILTER:
		return "filter";
	case TB_REASON_MALWARE:
		return "malware";
	case TB_REASON_PHISHING:
		return "phishing";
	default:
		return "unknown";
	}
}

static void fmt_addr(char *buf, u8 family, const u8 ip[16])
{
	if (family == 0)
		tb_fmt_ipv4(buf, tb_get32(ip));
	else
		tb_fmt_ipv6(buf, ip);
}

void tb_log_show(const struct tb_log *l, const struct tb_out *out)
{
	/* what a rule freed since the hit reads as */
	static const struct BlockRule freed;
	const struct BlockLogEntry *e;
	const struct BlockRule *r;
	char rs[40], rd[40], s[40], d[40];
	struct tb_tm tm;

	tb_outf(out, "rule.srcip\t\t\t\trule.dstip\t\t\t\trule.srcport\trule.dstport\t"
		"rule.protocol\tsrcip\t\t\t\t\tdstip\t\t\t\t\ttime\t\t\treason\n");
	for (e = l->today.head; e; e = e->next) {
		r = e->rule;
		if (!r)
			continue;
		/* The rule's fields as they are now: the record may be reused. */
		if (r->state != TB_RULE_LIVE)
			r = &freed;
		fmt_addr(rs, e->family, r->key.srcip);
		fmt_addr(rd, e->family, r->key.dstip);
		fmt_addr(s, e->family, e->srcip);
		fmt_addr(d, e->family, e->dstip);
		tb_utc(e->time, &tm);
		tb_outf(out, "%-39s\t%-39s\t%-5d\t\t%-5d\t\t%-2d\t\t%-39s\t%-39s\t"
			"%d-%2d-%-2d %2d:%02d:%02d\t%s\n",
			rs, rd, r->key.srcport, r->key.dstport, r->key.protocol,
			s, d, tm.year, tm.mon, tm.mday, tm.hour, tm.min, tm.sec,
			reason_text(e, r));
	}
}

// Hashes the same bytes same_group compares, so equal groups always share a chain.
static unsigned int group_hash(const struct BlockLogEntry *e)
{
	u32 h = 2166136261u;
	const char *c;
	int i;

	for (c = e->text; *c; c++)
		h = (h ^ (u8)*c) * 16777619u;
	for (i = 0; i < 6; i++)
		h = (h ^ e->src_mac[i]) * 16777619u;
	return h % TB_INSIGHT_HASH;
}

static int same_group(const struct BlockLogEntry *a, const struct BlockLogEntry *b)
{
	return strcmp(a->text, b->text) == 0 && memcmp(a->src_mac, b->src_mac, 6) == 0;
}

/* Groups the counted entries of list; returns the number of groups. */
static int aggregate(struct tb_insight_work *w, const struct tb_log_list *list)
{
	const struct BlockLogEntry *e;
	unsigned int h;
	int n = 0, g, i;

	// The work area is reused for each list, so old chains must go; -1 marks an empty chain
	// because 0 is a valid group index.
	for (i = 0; i < TB_INSIGHT_HASH; i++)
		w->hash[i] = -1;
	for (e = list->head; e; e = e->next) {
		// Of the four reasons, 1 and 3 are counted; entries without text are left out as well.
		if (!e->rule || e->log_reason % 2 == 0 || !e->text[0])
			continue;
		h = group_hash(e);
		for (g = w->hash[h]; g >= 0; g = w->group[g].next)
			if (same_group(w->group[g].first, e))
				break;
		if (g >= 0) {
			w->group[g].count++;
		} else if (n < TB_LOG_MAX) {
			// Lists run newest first, so first is the group's newest entry.
			w->group[n].first = e;
			w->group[n].count = 1;
			w->group[n].next = w->hash[h];
			w->hash[h] = n;
			n++;
		}
	}
	return n;
}

/* Stable merge sort of w->order[0..n) by count, highest first. */
static void sort_by_count(struct tb_insight_work *w, int n)
{
	int width, lo, mid, hi, i, j, k;

	for (i = 0; i < n; i++)
		w->order[i] = i;
	for (width = 1; width < n; width *= 2) {
		for (lo = 0; lo < n; lo += 2 * width) {
			mid = lo + width < n ? lo + width : n;
			hi = lo + 2 * width < n ? lo + 2 * width : n;
			i = lo;
			j = mid;
			for (k = lo; k < hi; k++) {
				// On equal counts the left run wins, which keeps the sort stable. Counts 1, 5, 5
				// give the order 1, 2, 0.
				if (i < mid && (j >= hi || w->group[w->order[i]].count >=
							  w->group[w->order[j]].count))
					w->tmp[k] = w->order[i++];
				else
					w->tmp[k] = w->order[j++];
			}
		}
		memcpy(w->order, w->tmp, n * sizeof(w->order[0]));
	}
}

static void insight_list(struct tb_insight_work *w, const struct tb_log_list *list,
			 const struct tb_out *out)
{
	const struct tb_insight_group *g;
	const u8 *m;
	int n, i;

	// An empty list prints nothing, whereas a list with no counted entries still prints a 0 line.
	if (!list->head)
		return;
	n = aggregate(w, list);
	sort_by_count(w, n);
	tb_outf(out, "%d\n", n);
	for (i = 0; i < n; i++) {
		g = &w->group[w->order[i]];
		m = g->first->src_mac;
		tb_outf(out, "%d %s %d %02X-%02X-%02X-%02X-%02X-%02X\n", i,
			g->first->text, (int)g->count, m[0], m[1], m[2], m[3], m[4], m[5]);
	}
}

void tb_insight_show(struct tb_log *l, const struct tb_out *out)
{
	// The lists are grouped separately, so the same text and MAC can appear in both.
	insight_list(l->work, &l->today, out);
	insight_list(l->work, &l->history, out);
}
