/* SPDX-License-Identifier: GPL-2.0 */
/* Text output of the /proc files: a line sink and the value formats. */
#ifndef TB_TEXT_H
#define TB_TEXT_H

#include "tb_compat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the text of a /proc file piece by piece. */
struct tb_out {
	void (*write)(void *ctx, const char *text, size_t len);
	void *ctx;
};

/* Formats one piece (at most TB_LINE_MAX - 1 bytes) and hands it to the sink. */
#define TB_LINE_MAX 512
void tb_outf(const struct tb_out *out, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* "a.b.c.d" of a native-order IPv4 number; buf holds at least 16 bytes. */
char *tb_fmt_ipv4(char *buf, u32 addr);
/* Eight colon-separated groups of four lower-case hex digits; buf >= 40. */
char *tb_fmt_ipv6(char *buf, const u8 addr[16]);

/* UTC calendar of a seconds count. */
struct tb_tm {
	int year;	/* e.g. 2026 */
	int mon;	/* 1..12 */
	int mday;	/* 1..31 */
	int hour, min, sec;
};
void tb_utc(u32 secs, struct tb_tm *tm);

/* Native-order reads and writes of unaligned message fields. */
static inline u32 tb_get32(const u8 *p)
{
	u32 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static inline u16 tb_get16(const u8 *p)
{
	u16 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

static inline void tb_put32(u8 *p, u32 v)
{
	memcpy(p, &v, sizeof(v));
}

#ifdef __cplusplus
}
#endif

#endif /* TB_TEXT_H */
