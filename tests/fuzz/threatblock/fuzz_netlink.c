// Fuzz target: a run of netlink messages (each with a 16-bit length prefix,
// copied into a buffer of exactly that size so that any read or write past
// the received bytes is caught), then packet checks, an aging scan, control
// commands and the three /proc texts over the resulting state.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "block_core.h"
#include "tb_linear_packet.h"

void tb_log(const char *func, int line, const char *fmt, ...)
{
	char buf[512];
	va_list ap;

	(void)func;
	(void)line;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
}

void tb_log_limited(const char *func, int line, const char *fmt, ...)
{
	char buf[512];
	va_list ap;

	(void)func;
	(void)line;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
}

static struct tb_state state;
static struct BlockRule rule_pool[TB_RULE_MAX];
static void *log_mem;
static u32 tick, now = 1766200000;

static void discard(void *ctx, const char *text, size_t len)
{
	size_t *total = ctx;

	*total += len;
	if (len && text[len - 1] == '\x7f')
		abort(); /* never printed: keeps the texts from being optimised away */
}

/* The message's last bytes as a packet, through the module's own readers. */
static void check_packet(const uint8_t *d, size_t n)
{
	static const u8 eth[14] = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 8, 0 };
	struct tb_linear lin = { d, (unsigned int)n, (unsigned int)n };
	struct tb_pkt_src src = { &lin, (unsigned int)n, 0, NULL };
	struct tb_pkt p;

	memset(&p, 0, sizeof(p));
	src.ethertype = (d[0] >> 4) == 6 ? TB_ETH_P_IPV6 : TB_ETH_P_IP;
	src.eth = (d[1] & 1) ? eth : NULL;
	if (tb_pkt_read(&p, &src) == TB_PKT_READ)
		tb_packet_check(&state, &p, tick, now);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct tb_out out;
	size_t total = 0, len;
	struct tb_nl_result res;
	uint8_t *msg;
	char cmd[2];

	if (!log_mem) {
		log_mem = calloc(1, tb_log_mem_size());
		_block_rule_init(&state.rules, rule_pool, NULL);
		_block_log_init(&state.log, log_mem);
	}
	/* Every input starts from empty tables and the same clock, so that what it
	 * finds is found again when it runs alone (and a corpus replays alike). */
	tb_rules_flush(&state.rules);
	tb_log_clear_all(&state.log);
	state.rules.g_security_disable = 0;
	tick = 0;
	now = 1766200000;
	while (size >= 2) {
		len = (size_t)data[0] | (size_t)data[1] << 8;
		data += 2;
		size -= 2;
		if (len > size)
			len = size;
		msg = malloc(len ? len : 1);
		memcpy(msg, data, len);
		block_rule_recv_msg(&state, msg, (u32)len, tick, &res);
		if (len >= 60)
			check_packet(msg + len - 60, 60);
		free(msg);
		data += len;
		size -= len;
		tick += 37;
		now += 13;
	}
	tb_aging_scan(&state.rules, tick);
	if (size == 1) {
		cmd[0] = (char)data[0];
		cmd[1] = '\n';
		tb_proc_write(&state, TB_PROC_RULE, cmd, 2);
	}
	out.write = discard;
	out.ctx = &total;
	tb_rule_show(&state.rules, &out);
	tb_log_show(&state.log, &out);
	tb_insight_show(&state.log, &out);
	return 0;
}
