// SPDX-License-Identifier: GPL-2.0
#include "login_dns.h"

int ldns_name_wire(const char *text, size_t text_len, u8 *out, size_t cap)
{
	size_t t = 0, start = 0, i;

	while (t < text_len && t < LDNS_TEXT_MAX && text[t])
		t++;
	if (!t || t + 1 > cap)
		return -1;
	memcpy(out + 1, text, t);
	for (i = 0; i <= t; i++) {
		if (i < t && text[i] != '.')
			continue;
		/* label text[start..i) gets its length in front, at out[start] */
		if (i == start || i - start > 63)
			return -1;
		out[start] = (u8)(i - start);
		start = i + 1;
	}
	return (int)(t + 1);
}

int ldns_names_parse(struct LoginName *tab, int max, const char *list, const char *alt)
{
	int n = 0;

	while (*list && n < max) {
		size_t len = 0;
		int w;

		while (*list == ' ')
			list++;
		while (list[len] && list[len] != ' ')
			len++;
		if (!len)
			break;
		w = ldns_name_wire(list, len, tab[n].wire, sizeof(tab[n].wire));
		if (w < 0)
			return -1;
		tab[n].len = (u16)w;
		tab[n].alternative = alt && strlen(alt) == len && !memcmp(list, alt, len);
		n++;
		list += len;
	}
	return n;
}

/* The entry of tab whose wire form starts the question, or -1. */
static int match_name(const struct LoginName *tab, int n, const u8 *dns, size_t len)
{
	int i;

	for (i = 0; i < n; i++) {
		if (LOGIN_DNSHDR_LEN + (size_t)tab[i].len <= len &&
		    !memcmp(dns + LOGIN_DNSHDR_LEN, tab[i].wire, tab[i].len))
			return i;
	}
	return -1;
}

/* The query type one byte after the name, or -1 past the packet's end. */
static int type_after(const u8 *dns, size_t len, size_t name_len)
{
	size_t at = LOGIN_DNSHDR_LEN + name_len + 1;

	return at + 2 <= len ? lw_get16(dns + at) : -1;
}

void ldns_recognise(const struct DnsAnswerState *st, const u8 *dns, size_t len,
		    bool mdns, bool ipv6, struct ldns_query *q)
{
	int i, t;

	q->kind = LDNS_PASS;
	q->mdns = mdns;
	q->login = q->discover = -1;
	q->qtype = 0;
	/* mDNS over IPv6 is left to the router's own responder: an answer
	 * from here would carry the group as its source. */
	if (len < LOGIN_DNSHDR_LEN || (dns[2] & 0x80) || (mdns && ipv6))
		return;
	i = match_name(st->login, st->n_login, dns, len);
	if (i >= 0) {
		t = type_after(dns, len, st->login[i].len);
		if (t < 0)
			return;
		q->login = i;
		q->qtype = (u16)t;
		if (t == LDNS_TYPE_A || t == LDNS_TYPE_AAAA) {
			q->kind = LDNS_ADDR;
			return;
		}
	}
	i = match_name(st->discover, st->n_discover, dns, len);
	if (i < 0)
		return;
	t = type_after(dns, len, st->discover[i].len);
	if (t < 0)
		return;
	q->discover = i;
	q->qtype = (u16)t;
	if ((t == LDNS_TYPE_PTR || t == LDNS_TYPE_SRV) && !ipv6)
		q->kind = LDNS_DISCOVER;
}

/* The bytes wanted from the start of the packet when it has wire_len. */
static size_t peek_of(size_t wire_len)
{
	return wire_len < LDNS_PACKET_PEEK ? wire_len : LDNS_PACKET_PEEK;
}

enum ldns_read ldns_packet_read(const struct DnsAnswerState *st, const u8 *pkt, size_t len,
				size_t wire_len, bool ipv6, bool ignore_me, struct ldns_packet *p)
{
	size_t nhl, end, dns_len;
	u16 dport;

	p->udp = 0;
	p->dns_len = 0;
	p->q.kind = LDNS_PASS;
	p->q.mdns = false;
	p->q.login = p->q.discover = -1;
	p->q.qtype = 0;
	if (len > wire_len)
		len = wire_len;
	if (ipv6) {
		if (ignore_me)
			return LDNS_READ_DONE;
		nhl = LOGIN_IP6HDR_LEN;
		if (len < nhl)
			return len < peek_of(wire_len) ? LDNS_READ_MORE : LDNS_READ_DONE;
		end = nhl + lw_get16(pkt + 4);
		if ((pkt[0] >> 4) != 6 || pkt[6] != 17 || end > wire_len)
			return LDNS_READ_DONE;
	} else {
		if (len < LOGIN_IPHDR_LEN)
			return len < peek_of(wire_len) ? LDNS_READ_MORE : LDNS_READ_DONE;
		nhl = login_ipv4_whole(pkt, wire_len, 17, &end);
		if (!nhl)
			return LDNS_READ_DONE;
		if (ignore_me && !memcmp(pkt + 16, st->lan_ip, 4))
			return LDNS_READ_DONE;
	}
	if (end < nhl + LOGIN_UDPHDR_LEN)
		return LDNS_READ_DONE;
	if (len < nhl + LOGIN_UDPHDR_LEN)
		return LDNS_READ_MORE;
	dport = lw_get16(pkt + nhl + 2);
	if (dport != 53 && dport != 5353)
		return LDNS_READ_DONE;
	dns_len = end - nhl - LOGIN_UDPHDR_LEN;
	if (dns_len > LDNS_QUERY_PEEK)
		dns_len = LDNS_QUERY_PEEK;
	/* the whole peek of the query is wanted before it is recognised */
	if (len < nhl + LOGIN_UDPHDR_LEN + dns_len)
		return LDNS_READ_MORE;
	p->udp = nhl;
	p->dns_len = dns_len;
	ldns_recognise(st, pkt + nhl + LOGIN_UDPHDR_LEN, dns_len, dport == 5353, ipv6, &p->q);
	return LDNS_READ_DONE;
}

size_t ldns_addr_body_len(const struct ldns_rr *rr, size_t name_len)
{
	/* name, root, type, class, ttl, rdlength, data; DNS mode adds the
	 * question's type and class and answers with a 2-byte pointer */
	return rr->mdns ? name_len + 11 + rr->rdlen : name_len + 17 + rr->rdlen;
}

static u8 *put_bytes(u8 *p, const void *src, size_t n)
{
	memcpy(p, src, n);
	return p + n;
}

static u8 *put16(u8 *p, u16 v)
{
	lw_put16(p, v);
	return p + 2;
}

static u8 *put32(u8 *p, u32 v)
{
	lw_put32(p, v);
	return p + 4;
}

/* UDP header (ports exchanged) and DNS header; returns the body's start. */
static u8 *put_headers(u8 *out, size_t total, const u8 *client_udp, const u8 *client_dns,
		       u16 flags, u16 qd, u16 an)
{
	u8 *p = out;

	p = put_bytes(p, client_udp + 2, 2);
	p = put_bytes(p, client_udp, 2);
	p = put16(p, (u16)total);
	p = put16(p, 0);
	p = put_bytes(p, client_dns, 2);
	p = put16(p, flags);
	p = put16(p, qd);
	p = put16(p, an);
	p = put16(p, 0);
	return put16(p, 0);
}

size_t ldns_build_addr(u8 *out, size_t cap, const u8 *client_udp, const u8 *client_dns,
		       const u8 *name, size_t name_len, const struct ldns_rr *rr)
{
	size_t total = LOGIN_UDPHDR_LEN + LOGIN_DNSHDR_LEN + ldns_addr_body_len(rr, name_len);
	u16 flags = lw_get16(client_dns + 2);
	u8 *p;

	if (total > cap || total > 0xFFFF)
		return 0;
	/* The answer carries exactly one question in DNS mode, whatever the
	 * query's QDCOUNT claimed. */
	p = put_headers(out, total, client_udp, client_dns,
			(u16)(flags | (rr->mdns ? 0x8400 : 0x8080)), rr->mdns ? 0 : 1, 1);
	p = put_bytes(p, name, name_len);
	*p++ = 0;
	if (rr->mdns) {
		p = put16(p, rr->atype);
		p = put16(p, 0x8001);
	} else {
		p = put16(p, rr->qtype);
		p = put16(p, 1);
		p = put16(p, 0xC00C);
		p = put16(p, rr->atype);
		p = put16(p, 1);
	}
	p = put32(p, rr->ttl);
	p = put16(p, rr->rdlen);
	put_bytes(p, rr->rdata, rr->rdlen);
	return total;
}

void ldns_addr_rr(const struct DnsAnswerState *st, const struct ldns_query *q, struct ldns_rr *rr)
{
	bool v6 = q->qtype == LDNS_TYPE_AAAA;

	rr->mdns = q->mdns;
	rr->qtype = q->qtype;
	rr->atype = q->qtype;
	rr->ttl = q->mdns ? 120 : 0;
	rr->rdata = v6 ? st->lan_ip6 : st->lan_ip;
	rr->rdlen = v6 ? 16 : 4;
}

static const char txt_data[] =
	"\x31" "skillSetupId=" LOGIN_DISCOVER_UUID
	"\x09" "version=1"
	"\x15" "type=Alexa.Networking";
#define TXT_LEN (sizeof(txt_data) - 1)
#define HOST_LEN (sizeof(LOGIN_MDNS_HOST) - 1)
/* priority, weight, port, then <label>.local and the root byte */
#define SRV_LEN (6 + 1 + HOST_LEN + 7)
#define RR_FIXED 10	/* type, class, ttl, rdlength */

size_t ldns_sd_body_len(u16 qtype, size_t name_len)
{
	size_t txt = 2 + RR_FIXED + TXT_LEN;

	if (qtype == LDNS_TYPE_PTR)
		return name_len + 1 + RR_FIXED + 9 + txt + 2 + RR_FIXED + SRV_LEN + 1;
	return name_len + 1 + RR_FIXED + SRV_LEN + txt + 1;
}

static u8 *put_rr(u8 *p, u16 type, u16 klass, u32 ttl, u16 rdlen)
{
	p = put16(p, type);
	p = put16(p, klass);
	p = put32(p, ttl);
	return put16(p, rdlen);
}

static u8 *put_srv(u8 *p)
{
	p = put16(p, 0);
	p = put16(p, 0);
	p = put16(p, 80);
	*p++ = (u8)HOST_LEN;
	p = put_bytes(p, LOGIN_MDNS_HOST, HOST_LEN);
	return put_bytes(p, "\x05" "local", 7);	/* with the root byte */
}

size_t ldns_build_sd(u8 *out, size_t cap, const u8 *client_udp, const u8 *client_dns,
		     const u8 *name, size_t name_len, u16 qtype)
{
	size_t total = LOGIN_UDPHDR_LEN + LOGIN_DNSHDR_LEN + ldns_sd_body_len(qtype, name_len);
	bool ptr = qtype == LDNS_TYPE_PTR;
	u8 *p;

	if (total > cap || (qtype != LDNS_TYPE_PTR && qtype != LDNS_TYPE_SRV))
		return 0;
	p = put_headers(out, total, client_udp, client_dns, 0x8400, 0, ptr ? 3 : 2);
	p = put_bytes(p, name, name_len);
	*p++ = 0;
	if (ptr) {
		/* instance name "router" + pointer to the owner, right after
		 * this record's fixed part: offset 41 for _alexa._tcp.local */
		u16 instance = (u16)(LOGIN_DNSHDR_LEN + name_len + 1 + RR_FIXED);

		p = put_rr(p, LDNS_TYPE_PTR, 1, 4500, 9);
		p = put_bytes(p, "\x06" "router", 7);
		p = put16(p, 0xC00C);
		p = put16(p, (u16)(0xC000 | instance));
		p = put_rr(p, LDNS_TYPE_TXT, 0x8001, 4500, TXT_LEN);
		p = put_bytes(p, txt_data, TXT_LEN);
		p = put16(p, (u16)(0xC000 | instance));
		p = put_rr(p, LDNS_TYPE_SRV, 0x8001, 120, SRV_LEN);
		p = put_srv(p);
	} else {
		p = put_rr(p, LDNS_TYPE_SRV, 0x8001, 120, SRV_LEN);
		p = put_srv(p);
		p = put16(p, 0xC00C);
		p = put_rr(p, LDNS_TYPE_TXT, 0x8001, 4500, TXT_LEN);
		p = put_bytes(p, txt_data, TXT_LEN);
	}
	*p = 0;
	return total;
}
