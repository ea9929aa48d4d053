// SPDX-License-Identifier: GPL-2.0
#include "login_redirect.h"
#include "login_dns.h"

#ifdef __KERNEL__
#include <linux/kernel.h>
#else
#include <stdio.h>
#endif

// Answers an HTTP request for one of the router's login names with a page whose script sends the
// browser to a given URL. The names are prepared first, as text to compare with the Host line and
// in wire form to compare with a DNS question. The response text may be cut to suit the request's
// size; the copied request's headers are rewritten last, because the TCP checksum covers the
// response bytes.
int lr_names_init(struct RedirectNames *n, const char *name)
{
	size_t len = strlen(name);
	int i, w;

	if (len > LR_NAME_TEXT_MAX)
		len = LR_NAME_TEXT_MAX;
	memcpy(n->text[0], name, len);
	n->text[0][len] = 0;
	memcpy(n->text[1], "www.", 4);
	if (len > LR_NAME_TEXT_MAX - 4)
		len = LR_NAME_TEXT_MAX - 4;
	memcpy(n->text[1] + 4, name, len);
	n->text[1][len + 4] = 0;
	for (i = 0; i < 2; i++) {
		w = ldns_name_wire(n->text[i], strlen(n->text[i]), n->wire[i], sizeof(n->wire[i]));
		if (w < 0)
			return -1;
		n->wire_len[i] = (u16)w;
	}
	return 0;
}

int lr_dns_match(const struct RedirectNames *n, const u8 *dns, size_t len)
{
	int i;

	for (i = 0; i < 2; i++) {
		if (LOGIN_DNSHDR_LEN + (size_t)n->wire_len[i] <= len &&
		    !memcmp(dns + LOGIN_DNSHDR_LEN, n->wire[i], n->wire_len[i]))
			return i;
	}
	return -1;
}

/* The bytes wanted from the start of a packet of wire_len when peek are looked at. */
static size_t peek_of(size_t wire_len, size_t peek)
{
	return wire_len < peek ? wire_len : peek;
}

enum lr_dns_verdict lr_dns_read(const struct RedirectNames *n, const u8 *wan, const u8 *lan,
				const u8 *pkt, size_t len, size_t wire_len,
				struct lr_dns_query *q)
{
	size_t ihl, tot, dns_len, at;
	const u8 *dns;
	u16 qtype;
	int i;

	q->udp = 0;
	q->name = -1;
	if (len > wire_len)
		len = wire_len;
	if (len < LOGIN_IPHDR_LEN)
		return len < peek_of(wire_len, LR_DNS_PEEK) ? LR_DNS_MORE : LR_DNS_PASS;
	ihl = login_ipv4_whole(pkt, wire_len, 17, &tot);
	if (!ihl || tot < ihl + LOGIN_UDPHDR_LEN || !memcmp(pkt + 12, wan, 4))
		return LR_DNS_PASS;
	if (len < ihl + LOGIN_UDPHDR_LEN)
		return LR_DNS_MORE;
	if (lw_get16(pkt + ihl + 2) != 53)
		return LR_DNS_PASS;
	dns_len = tot - ihl - LOGIN_UDPHDR_LEN;
	if (dns_len > LR_DNS_MSG_PEEK)
		dns_len = LR_DNS_MSG_PEEK;
	if (len < ihl + LOGIN_UDPHDR_LEN + dns_len)
		return LR_DNS_MORE;
	dns = pkt + ihl + LOGIN_UDPHDR_LEN;
	if (dns_len < LOGIN_DNSHDR_LEN || (dns[2] & 0x80))
		return LR_DNS_PASS;
	i = lr_dns_match(n, dns, dns_len);
	if (i < 0)
		return LR_DNS_PASS;
	q->udp = ihl;
	q->name = i;
	if (lw_get32(pkt + 12) == 0x7F000001 || !memcmp(pkt + 12, lan, 4))
		return LR_DNS_LOCAL_SOURCE;
	at = LOGIN_DNSHDR_LEN + n->wire_len[i] + 1;
	if (at + 2 > dns_len)
		return LR_DNS_PASS;
	qtype = lw_get16(dns + at);
	return qtype == 1 || qtype == 28 ? LR_DNS_ANSWER : LR_DNS_PASS;
}

enum lr_http_verdict lr_http_read(const u8 *pkt, size_t len, size_t wire_len,
				  struct lr_http_segment *s)
{
	size_t ihl, tot, thl;
	const u8 *tcp;

	s->ihl = s->payload = 0;
	s->plen = 0;
	if (len > wire_len)
		len = wire_len;
	if (wire_len < LOGIN_IPHDR_LEN)
		return LR_HTTP_NO_IPHDR;
	if (len < LOGIN_IPHDR_LEN)
		return LR_HTTP_MORE;
	ihl = login_ipv4_whole(pkt, wire_len, 6, &tot);
	if (!ihl)
		return LR_HTTP_PASS;
	if (tot < ihl + LOGIN_TCPHDR_LEN)
		return LR_HTTP_NO_TCPHDR;
	if (len < ihl + LOGIN_TCPHDR_LEN)
		return LR_HTTP_MORE;
	tcp = pkt + ihl;
	thl = (size_t)(tcp[12] >> 4) * 4;
	if (lw_get16(tcp + 2) != 80 || thl < LOGIN_TCPHDR_LEN || tot <= ihl + thl)
		return LR_HTTP_PASS;
	s->ihl = ihl;
	s->payload = ihl + thl;
	s->plen = (u32)(tot - ihl - thl);
	return LR_HTTP_PAYLOAD;
}

/* Length of the text at p before the first CR LF, or -1 when none within max. */
static long line_len(const u8 *p, size_t len, size_t max)
{
	size_t i;

	// Both bytes of the pair must lie within len, so a text cut between CR and LF has no end. A
	// line of exactly max characters is still accepted.
	for (i = 0; i + 1 < len && i <= max; i++) {
		if (p[i] == '\r' && p[i + 1] == '\n')
			return (long)i;
	}
	return -1;
}

static int text_is(const u8 *p, size_t len, const char *s)
{
	return strlen(s) == len && !memcmp(p, s, len);
}

static const u8 *find(const u8 *p, size_t len, const char *s)
{
	size_t n = strlen(s), i;

	for (i = 0; i + n <= len; i++) {
		if (!memcmp(p + i, s, n))
			return p + i;
	}
	return NULL;
}

int lr_request_matches(const struct RedirectNames *n, const u8 *payload, size_t len)
{
	const u8 *host;
	long l = line_len(payload, len, LR_LINE_MAX);

	if (l < 0 || !(text_is(payload, (size_t)l, "GET / HTTP/1.1") ||
		       text_is(payload, (size_t)l, "GET /webpages/login.html HTTP/1.1")))
		return 0;
	host = find(payload, len, "Host: ");
	if (!host)
		return 0;
	host += 6;
	// The length left shrinks by the offset of host; passing len itself would let the scan leave
	// the payload.
	l = line_len(host, len - (size_t)(host - payload), LR_LINE_MAX);
	if (l < 0)
		return 0;
	return text_is(host, (size_t)l, n->text[0]) || text_is(host, (size_t)l, n->text[1]);
}

#define LR_BODY_FMT "<html><head></head><body><script type=\"text/javascript\" " \
	"language=\"javascript\">location.href=\"%s\";</script></body></html>"

size_t lr_build_response(char *out, const char *url)
{
	int blen, hlen, room;

	/*
	 * The body is printed straight behind the header rather than into a
	 * buffer of its own: a kilobyte on the stack is past what a 32-bit
	 * kernel allows one frame.
	 */
	blen = snprintf(NULL, 0, LR_BODY_FMT, url);
	// The header states this cut size, so Content-length and body agree even when a long url
	// overruns LR_BODY_MAX.
	if (blen > LR_BODY_MAX)
		blen = LR_BODY_MAX;
	hlen = snprintf(out, LR_RESPONSE_MAX + 1, "HTTP/1.1 200 OK\r\nConnection: close\r\n"
			"Content-type: text/html\r\nContent-length: %d\r\n\r\n", blen);
	if (hlen >= LR_RESPONSE_MAX)
		return LR_RESPONSE_MAX;
	room = LR_RESPONSE_MAX - hlen;
	if (room > blen)
		room = blen;
	snprintf(out + hlen, (size_t)room + 1, LR_BODY_FMT, url);
	return (size_t)(hlen + room);
}

size_t lr_response_cut(size_t resp_len, size_t req_len)
{
	// A 39-byte request, for example, is given at most 39 + 1022 = 1061 bytes.
	if (req_len < LR_RESPONSE_MAX && resp_len > req_len + LR_BODY_MAX)
		return req_len + LR_BODY_MAX;
	return resp_len;
}

static void swap_bytes(u8 *a, u8 *b, size_t n)
{
	u8 t[4];

	memcpy(t, a, n);
	memcpy(a, b, n);
	memcpy(b, t, n);
}

void lr_make_reply(u8 *ip, size_t iphlen, u32 req_payload_len, size_t resp_len)
{
	u8 *tcp = ip + iphlen;
	// Both numbers are read before either field is overwritten. With seq 1000, ack 5000 and 200
	// payload bytes the reply carries seq 5000 and ack 1200.
	u32 seq = lw_get32(tcp + 4), ack = lw_get32(tcp + 8);

	swap_bytes(ip + 12, ip + 16, 4);
	lw_put16(ip + 2, (u16)(iphlen + LOGIN_TCPHDR_LEN + resp_len));
	lw_put16(ip + 10, 0);
	lw_put16(ip + 10, login_ip_csum(ip, iphlen));
	swap_bytes(tcp, tcp + 2, 2);
	lw_put32(tcp + 4, ack);
	lw_put32(tcp + 8, seq + req_payload_len);
	// login_csum reads the header length from this byte, so it must be set before the checksum is
	// taken.
	tcp[12] = (u8)((LOGIN_TCPHDR_LEN / 4) << 4 | (tcp[12] & 0x0F));
	tcp[13] = (u8)((tcp[13] & 0xC0) | 0x11);
	lw_put16(tcp + 16, 0);
	lw_put16(tcp + 16, login_csum(ip, tcp, resp_len));
}
