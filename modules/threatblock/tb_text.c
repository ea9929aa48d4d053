// SPDX-License-Identifier: GPL-2.0
#include "tb_text.h"

void tb_outf(const struct tb_out *out, const char *fmt, ...)
{
	char line[TB_LINE_MAX];
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	// vsnprintf returns the length the whole text would need: a 600-byte piece gives n = 600, but
	// line holds only 511 bytes and the NUL.
	if ((size_t)n >= sizeof(line))
		n = sizeof(line) - 1;
	out->write(out->ctx, line, (size_t)n);
}

char *tb_fmt_ipv4(char *buf, u32 addr)
{
	snprintf(buf, 16, "%u.%u.%u.%u", (addr >> 24) & 0xff,
		 (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
	return buf;
}

char *tb_fmt_ipv6(char *buf, const u8 addr[16])
{
	int i;

	// Groups start 5 bytes apart, each overwriting the NUL before it; the last NUL lands at index
	// 39.
	for (i = 0; i < 8; i++)
		snprintf(buf + i * 5, 6, "%02x%02x%s", addr[2 * i],
			 addr[2 * i + 1], i < 7 ? ":" : "");
	return buf;
}

/* Days since 1970-01-01 to a civil date (proleptic Gregorian calendar). */
void tb_utc(u32 secs, struct tb_tm *tm)
{
	/* Unsigned 32-bit throughout: no 64-bit division on 32-bit targets. */
	u32 days = secs / 86400;
	u32 rest = secs % 86400;
	u32 era, doe, yoe, doy, mp, y;

	tm->hour = rest / 3600;
	tm->min = (rest / 60) % 60;
	tm->sec = rest % 60;

	// Counting from 0000-03-01 puts the leap day at the year's end. Day 0 gives era 4, yoe 369,
	// doy 306 and mp 10: 1 January, with y = 1969 raised to 1970.
	days += 719468;
	era = days / 146097;
	doe = days - era * 146097;
	yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	y = yoe + era * 400;
	doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	mp = (5 * doy + 2) / 153;
	tm->mday = (int)(doy - (153 * mp + 2) / 5 + 1);
	tm->mon = (int)(mp < 10 ? mp + 3 : mp - 9);
	tm->year = (int)(y + (tm->mon <= 2));
}
