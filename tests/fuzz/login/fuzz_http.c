// Fuzz target: a TCP payload as a browser sends it through loginredirect's
// request reader and conflicttip's path reader, each compared with the
// harness's own reading of the same bytes (memmem over the payload, as the
// rules say: the request line and the Host line before their CR LF within
// 255 characters; the path up to a space within 128 characters after
// "GET "), and loginredirect's reply rewrite over a copied packet built
// from the same bytes, checked field by field with both checksums.
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dns_check.h"
#include "login_redirect.h"
#include "login_tip.h"

static struct RedirectNames names;

/* The text before the first CR LF of p (len bytes), when it begins within 256 bytes. */
static long line_of(const u8 *p, size_t len)
{
	const u8 *crlf = memmem(p, len, "\r\n", 2);

	return crlf && crlf - p <= LR_LINE_MAX ? crlf - p : -1;
}

static int is(const u8 *p, long n, const char *s)
{
	return n == (long)strlen(s) && !memcmp(p, s, (size_t)n);
}

static int expect_match(const u8 *p, size_t len)
{
	const u8 *host;
	long n = line_of(p, len);

	if (!is(p, n, "GET / HTTP/1.1") && !is(p, n, "GET /webpages/login.html HTTP/1.1"))
		return 0;
	host = memmem(p, len, "Host: ", 6);
	if (!host)
		return 0;
	host += 6;
	n = line_of(host, len - (size_t)(host - p));
	return is(host, n, names.text[0]) || is(host, n, names.text[1]);
}

static void check_path(const u8 *p, size_t len)
{
	char path[TIP_PATH_SIZE], want[TIP_PATH_SIZE];
	int rc = tip_request_path(p, len, path);
	size_t i;

	dc_require((rc == 0) == (len >= 3 && !memcmp(p, "GET", 3)), "a path exactly for GET");
	if (rc)
		return;
	strcpy(want, "/");
	for (i = 4; i < len && i < 4 + TIP_PATH_SCAN; i++) {
		if (p[i] == '\n')
			break;
		if (p[i] == ' ') {
			size_t n = i - 4 < TIP_PATH_SIZE - 1 ? i - 4 : TIP_PATH_SIZE - 1;

			memcpy(want, p + 4, n);
			want[n] = 0;
			break;
		}
	}
	/* a NUL inside the path ends it as text */
	dc_require(!strcmp(path, want), "the request's path");
}

static u16 fold(const u8 *p, size_t n, u32 sum)
{
	size_t i;

	for (i = 0; i + 1 < n; i += 2)
		sum += dc_get16(p + i);
	if (n & 1)
		sum += (u32)p[n - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return (u16)sum;
}

static void check_reply(const uint8_t *data, size_t size)
{
	static char response[LR_RESPONSE_MAX + 1];
	size_t rlen, iphlen = 20 + 4 * (data[0] % 11);
	u8 *pkt, *orig, *tcp;

	rlen = lr_response_cut(lr_build_response(response, "http://r/"), data[1]);
	pkt = malloc(iphlen + 20 + rlen);
	memset(pkt, 0, iphlen + 20);
	memcpy(pkt, data, size < iphlen + 20 ? size : iphlen + 20);
	pkt[9] = 6;
	memcpy(pkt + iphlen + 20, response, rlen);
	orig = malloc(iphlen + 20);
	memcpy(orig, pkt, iphlen + 20);
	lr_make_reply(pkt, iphlen, (u32)size, rlen);
	tcp = pkt + iphlen;
	dc_require(fold(pkt, iphlen, 0) == 0xFFFF, "IPv4 header checksum verifies");
	dc_require(dc_get16(pkt + 2) == iphlen + 20 + rlen, "total length");
	dc_require(!memcmp(pkt + 12, orig + 16, 4) && !memcmp(pkt + 16, orig + 12, 4),
		   "addresses exchanged");
	dc_require(!memcmp(tcp, orig + iphlen + 2, 2) && !memcmp(tcp + 2, orig + iphlen, 2),
		   "ports exchanged");
	dc_require(dc_get32(tcp + 4) == dc_get32(orig + iphlen + 8) &&
		   dc_get32(tcp + 8) == dc_get32(orig + iphlen + 4) + (u32)size, "sequence numbers");
	dc_require(tcp[12] >> 4 == 5 && tcp[13] == (0x11 | (orig[iphlen + 13] & 0xC0)),
		   "no options, FIN ACK with CWR and ECE kept");
	dc_require(fold(tcp, 20 + rlen, fold(pkt + 12, 8, 0) + 6 + (u32)(20 + rlen)) == 0xFFFF,
		   "TCP checksum verifies");
	dc_require(!memcmp(tcp + 20, response, rlen), "the response is the payload");
	free(orig);
	free(pkt);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	u8 *buf = malloc(size ? size : 1);

	if (!names.wire_len[0] && lr_names_init(&names, LR_NAME))
		abort();
	memcpy(buf, data, size);
	dc_require(lr_request_matches(&names, buf, size) == expect_match(buf, size),
		   "request recognised as its lines say");
	check_path(buf, size);
	free(buf);
	if (size >= 2)
		check_reply(data, size);
	return 0;
}
