/*
 * Fuzz target: the address-only check of the acceleration engine
 * (tb_match_for_nss) over a rule table built, changed and aged by the input.
 *
 * Input: records of 49 bytes, [op][48 bytes]. op % 4: 0 and 1 add the rule
 * message head (aging from the op byte), 2 deletes its key, 3 asks the check
 * about the 5-tuple in the first 13 bytes (addresses and ports native, then
 * the protocol); every 16th record runs an aging scan.
 *
 * Checked: each answer equals a walk of every rule in the table, so the two
 * bucket walks of the check find every rule the 5-tuple matches.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "block_rule.h"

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

static struct tb_rules rules;
static struct BlockRule rule_pool[TB_RULE_MAX];

static int every_rule_matches(const struct tb_tuple4 *t)
{
	const struct BlockRule *r;
	int b;

	if (t->saddr == 0 && t->daddr == 0)
		return 0;
	for (b = 0; b < TB_BUCKETS; b++)
		for (r = rules.bucket[b]; r; r = r->next)
			if (r->key.family == 0 && tb_rule_match_v4(r, t))
				return 1;
	return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u16 agings[] = { 0, 1, 0xFFFF, 30 };
	struct tb_tuple4 t;
	struct RuleKey key;
	u32 tick = 1000;
	size_t n = 0;

	_block_rule_init(&rules, rule_pool, NULL);
	for (; size >= 49; data += 49, size -= 49, n++) {
		const u8 *rec = data + 1;

		switch (data[0] % 4) {
		case 0:
		case 1:
			_block_rule_add(&rules, rec, (u32)data[0] << 8, agings[data[0] / 4 % 4],
					NULL, 0, tick);
			break;
		case 2:
			memcpy(&key, rec + TB_MSG_KEY_OFF, sizeof(key));
			tb_rule_delete(&rules, &key);
			break;
		default:
			memcpy(&t.saddr, rec, 4);
			memcpy(&t.daddr, rec + 4, 4);
			memcpy(&t.sport, rec + 8, 2);
			memcpy(&t.dport, rec + 10, 2);
			t.protocol = rec[12];
			if (tb_match_for_nss(&rules, &t) != every_rule_matches(&t))
				abort();
			break;
		}
		tick += 150;
		if (n % 16 == 15)
			tb_aging_scan(&rules, tick);
	}
	return 0;
}
