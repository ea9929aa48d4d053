// The harnesses' DNS decoder and answer checks (see dns_check.h).
#include "dns_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Network byte order, high byte first: 01 02 reads as 0x0102, 258. The caller makes sure two bytes
// are there.
uint16_t dc_get16(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

uint32_t dc_get32(const uint8_t *p)
{
	// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
	// overflow at << 24.
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void dc_require(int cond, const char *what)
{
	if (!cond) {
		fprintf(stderr, "answer check failed: %s\n", what);
		abort();
	}
}

// Copies label by label, jumping wherever a pointer leads. *off is set once, at the root byte or
// just after the first pointer, since that is where the name ends for whoever reads on. A failure
// after a pointer leaves *off already moved.
int dc_name(const uint8_t *msg, size_t len, size_t *off, char *out)
{
	size_t at = *off, n = 0;
	int jumps = 0, jumped = 0;

	// The root name alone gives an empty text.
	out[0] = 0;
	for (;;) {
		uint8_t l;

		if (at >= len)
			return -1;
		l = msg[at];
		if (l == 0) {
			if (!jumped)
				*off = at + 1;
			break;
		}
		if ((l & 0xC0) == 0xC0) {
			// The limit on jumps ends pointer loops: the 17th pointer fails the name.
			if (at + 1 >= len || ++jumps > 16)
				return -1;
			if (!jumped)
				*off = at + 2;
			jumped = 1;
			// The low 14 bits are an offset from the start of the message: C0 0C leads to byte 12,
			// right after the header. A target past the end fails at the top of the loop.
			at = (size_t)(l & 0x3F) << 8 | msg[at + 1];
			continue;
		}
		// Length bytes with just one of the top two bits set are refused. The 2 leaves room for
		// the dot before the label and the final NUL.
		if (l & 0xC0 || at + 1 + l > len || n + l + 2 > DC_NAME_MAX)
			return -1;
		if (n)
			out[n++] = '.';
		memcpy(out + n, msg + at + 1, l);
		n += l;
		out[n] = 0;
		at += 1 + (size_t)l;
	}
	return 0;
}

// Nothing is checked here: wire must hold whole labels, and out needs len bytes (one if len is 0).
// 3 "foo" 1 "b" is 6 bytes and becomes "foo.b" with its NUL.
void dc_wire_text(const uint8_t *wire, size_t len, char *out)
{
	size_t i = 0, n = 0;

	while (i < len) {
		uint8_t l = wire[i];

		if (n)
			out[n++] = '.';
		memcpy(out + n, wire + i + 1, l);
		n += l;
		i += 1 + (size_t)l;
	}
	out[n] = 0;
}

// Bytes after the last record are no error; end tells the caller where they start. After a failure
// nrr is still 0, though other fields may be filled.
int dc_decode(const uint8_t *msg, size_t len, struct dc_msg *m)
{
	size_t off = 12;
	int i, total;

	memset(m, 0, sizeof(*m));
	if (len < 12)
		return -1;
	m->id = dc_get16(msg);
	m->flags = dc_get16(msg + 2);
	m->qd = dc_get16(msg + 4);
	m->an = dc_get16(msg + 6);
	m->ns = dc_get16(msg + 8);
	m->ar = dc_get16(msg + 10);
	if (m->qd > 1)
		return -1;
	if (m->qd) {
		if (dc_name(msg, len, &off, m->qname) || off + 4 > len)
			return -1;
		m->qtype = dc_get16(msg + off);
		m->qclass = dc_get16(msg + off + 2);
		off += 4;
	}
	total = m->an + m->ns + m->ar;
	// Checked before the loop, so that the counts in the message can't run past rr.
	if (total > DC_MAX_RR)
		return -1;
	for (i = 0; i < total; i++) {
		struct dc_rr *r = &m->rr[i];

		if (dc_name(msg, len, &off, r->name) || off + 10 > len)
			return -1;
		r->type = dc_get16(msg + off);
		r->klass = dc_get16(msg + off + 2);
		r->ttl = dc_get32(msg + off + 4);
		r->rdlen = dc_get16(msg + off + 8);
		r->rdata = off + 10;
		off += 10 + (size_t)r->rdlen;
		// off may equal len here, when the data ends the message exactly.
		if (off > len)
			return -1;
	}
	m->nrr = total;
	m->end = off;
	return 0;
}

/* The UDP header of an answer: ports exchanged, the length of the whole. */
static void check_udp(const uint8_t *udp, size_t len, const uint8_t *client_udp)
{
	// Must come first: the reads below, and the length less 8 that the callers use, rely on it.
	dc_require(len >= 8 + 12, "answer shorter than its headers");
	dc_require(!memcmp(udp, client_udp + 2, 2) && !memcmp(udp + 2, client_udp, 2),
		   "UDP ports exchanged");
	dc_require(dc_get16(udp + 4) == len, "UDP length covers the answer");
}

void dc_check_addr_answer(const uint8_t *udp, size_t len, const uint8_t *client_udp,
			  const uint8_t *query, const char *name, int mdns, uint16_t qtype,
			  uint16_t atype, uint32_t ttl, const uint8_t *addr, size_t addr_len)
{
	const uint8_t *msg = udp + 8;
	struct dc_msg m;
	const struct dc_rr *r;

	check_udp(udp, len, client_udp);
	dc_require(dc_decode(msg, len - 8, &m) == 0, "answer decodes");
	dc_require(m.end == len - 8, "nothing after the records");
	dc_require(m.id == dc_get16(query), "ID of the query");
	// The query's flags stay, with response and authoritative added for mDNS, response and
	// recursion available for DNS: 0x0100 becomes 0x8180.
	dc_require(m.flags == (dc_get16(query + 2) | (mdns ? 0x8400 : 0x8080)), "flags");
	dc_require(m.an == 1 && m.ns == 0 && m.ar == 0 && m.nrr == 1, "one answer record");
	if (mdns) {
		dc_require(m.qd == 0, "mDNS answers carry no question");
	} else {
		dc_require(m.qd == 1 && !strcmp(m.qname, name), "the question is the name asked");
		dc_require(m.qtype == qtype && m.qclass == 1, "question type and class");
	}
	r = &m.rr[0];
	dc_require(!strcmp(r->name, name), "the record's owner is the name asked");
	dc_require(r->type == atype, "record type");
	// In mDNS the top bit of the class is the cache-flush bit, over class IN.
	dc_require(r->klass == (mdns ? 0x8001 : 1), "record class");
	dc_require(r->ttl == ttl, "record TTL");
	dc_require(r->rdlen == addr_len && !memcmp(msg + r->rdata, addr, addr_len),
		   "the router's address");
}

/* The TXT and SRV data of the discovery answer. */
static void check_txt(const uint8_t *msg, const struct dc_rr *r, const char *owner)
{
	// NULL stands for the string whose value varies; only its key and length are checked.
	static const char *const strings[] = { NULL, "version=1", "type=Alexa.Networking" };
	size_t at = r->rdata, end = r->rdata + r->rdlen;
	int i;

	dc_require(r->type == 16 && r->klass == 0x8001 && r->ttl == 4500, "TXT record");
	dc_require(!strcmp(r->name, owner), "TXT owner is the instance");
	for (i = 0; i < 3; i++) {
		size_t l;

		dc_require(at < end, "TXT strings within the data");
		l = msg[at];
		dc_require(at + 1 + l <= end, "TXT string within the data");
		if (strings[i])
			dc_require(l == strlen(strings[i]) && !memcmp(msg + at + 1, strings[i], l),
				   "TXT string");
		else
			dc_require(l == 49 && !memcmp(msg + at + 1, "skillSetupId=", 13),
				   "TXT setup id");
		at += 1 + l;
	}
	dc_require(at == end, "TXT data holds the three strings");
}

static void check_srv(const uint8_t *msg, size_t len, const struct dc_rr *r, const char *owner)
{
	char target[DC_NAME_MAX];
	// The target follows priority, weight and port, two bytes each.
	size_t at = r->rdata + 6;

	dc_require(r->type == 33 && r->klass == 0x8001 && r->ttl == 120, "SRV record");
	dc_require(!strcmp(r->name, owner), "SRV owner");
	dc_require(r->rdlen > 6, "SRV data");
	dc_require(dc_get16(msg + r->rdata) == 0 && dc_get16(msg + r->rdata + 2) == 0 &&
		   dc_get16(msg + r->rdata + 4) == 80, "SRV priority, weight, port 80");
	// The whole message is passed because pointers count from its start; at stops after the first
	// pointer, so it can still be compared with the end of the data.
	dc_require(dc_name(msg, len, &at, target) == 0 && at == r->rdata + r->rdlen,
		   "SRV target fills the data");
	dc_require(!strcmp(target, "homerouter.local"), "SRV target");
}

void dc_check_sd_answer(const uint8_t *udp, size_t len, const uint8_t *client_udp,
			const uint8_t *query, const char *name, uint16_t qtype)
{
	const uint8_t *msg = udp + 8;
	char instance[DC_NAME_MAX + 8];
	// A len below 8 would wrap here, but check_udp aborts before mlen is used.
	size_t mlen = len - 8, at;
	struct dc_msg m;

	check_udp(udp, len, client_udp);
	dc_require(dc_decode(msg, mlen, &m) == 0, "discovery answer decodes");
	/* the records are followed by one zero byte */
	dc_require(m.end + 1 == mlen && msg[m.end] == 0, "one padding byte at the end");
	// Unlike in address answers, the flags are fixed and take nothing from the query.
	dc_require(m.id == dc_get16(query) && m.flags == 0x8400 && m.qd == 0, "header");
	if (qtype == 12) {
		char target[DC_NAME_MAX];

		// nrr sums all three sections, so both being 3 leaves the other two empty.
		dc_require(m.an == 3 && m.nrr == 3, "three records for PTR");
		// The PTR record has no cache-flush bit, unlike the TXT and SRV records.
		dc_require(m.rr[0].type == 12 && m.rr[0].klass == 1 && m.rr[0].ttl == 4500 &&
			   !strcmp(m.rr[0].name, name), "PTR record");
		at = m.rr[0].rdata;
		dc_require(dc_name(msg, mlen, &at, target) == 0 &&
			   at == m.rr[0].rdata + m.rr[0].rdlen, "PTR target fills the data");
		snprintf(instance, sizeof(instance), "router.%s", name);
		// target holds less than DC_NAME_MAX characters, so a longer instance could not match.
		dc_require(strlen(instance) < DC_NAME_MAX && !strcmp(target, instance),
			   "PTR target is the instance");
		check_txt(msg, &m.rr[1], instance);
		check_srv(msg, mlen, &m.rr[2], instance);
	} else {
		// Here name is already the instance, and SRV comes before TXT, the reverse of the PTR
		// answer.
		dc_require(m.an == 2 && m.nrr == 2, "two records for SRV");
		check_srv(msg, mlen, &m.rr[0], name);
		check_txt(msg, &m.rr[1], name);
	}
}
