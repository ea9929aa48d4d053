// SPDX-License-Identifier: GPL-2.0
/*
 * portalhook logic: allow list, option value, frame decision and the frames
 * sent back in the name of the web server. Frames are byte arrays here; the
 * kernel side copies headers out of the packet before calling in.
 */
#include "portal_logic.h"

#ifdef __KERNEL__
#include <linux/kernel.h>
#else
#include <stdio.h>
#endif

// Decides the fate of a client's frame and rewrites frames into answers. portal_decide() walks
// Ethernet, an optional VLAN tag, IPv4 and the transport header, and yields a verdict and the IP
// header's offset; portal_make_synack() and portal_make_redirect() take such an offset and turn
// the frame round in place. portal_build_page() produces an HTTP response text. The allow list is
// a sorted array that portal_decide() does not consult, and nothing here locks it, so callers must
// serialise changes with lookups.
#define ETH_HLEN_	14
#define ETH_P_IP_	0x0800
#define ETH_P_8021Q_	0x8100
#define PROTO_TCP	6
#define PROTO_UDP	17
#define TCP_FIN		0x01
#define TCP_SYN		0x02
#define TCP_ACK		0x10
#define TCP_ECE		0x40
#define TCP_CWR		0x80

static u16 get16(const u8 *p)
{
	return (u16)(p[0] << 8 | p[1]);
}

static u32 get32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

static void put16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

static void put32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

static void swap_bytes(u8 *a, u8 *b, size_t n)
{
	size_t i;

	for (i = 0; i < n; i++) {
		u8 t = a[i];

		a[i] = b[i];
		b[i] = t;
	}
}

/* ---- allow list ---- */

static u64 mac_key(const u8 mac[6])
{
	u64 k = 0;
	int i;

	// The first octet ends up highest: 00:11:22:33:44:55 becomes 0x001122334455, so numeric order
	// is byte order.
	for (i = 0; i < 6; i++)
		k = k << 8 | mac[i];
	return k;
}

/* Index of the first entry not below k. */
static unsigned int lower_bound(const struct portal_allow *a, u64 k)
{
	unsigned int lo = 0, hi = a->count;

	// Entries before lo are below k, those from hi on are not. With keys 10, 20, 30 and k = 20, hi
	// drops to 1, lo rises to 1, and 1 is returned; count comes back when every key is smaller.
	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;

		if (a->key[mid] < k)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

int portal_allow_add(struct portal_allow *a, const MacAddr *mac)
{
	u64 k = mac_key(mac->b);
	unsigned int i;

	// Must precede the memmove(), which writes one slot beyond the last entry.
	if (a->count >= PORTAL_ALLOW_MAX)
		return -1;
	i = lower_bound(a, k);
	// Inserting in place keeps the order lower_bound() relies on. An address already present is
	// stored again, and each removal takes out one copy.
	memmove(&a->key[i + 1], &a->key[i], (a->count - i) * sizeof(a->key[0]));
	a->key[i] = k;
	a->count++;
	return 0;
}

int portal_allow_remove(struct portal_allow *a, const MacAddr *mac)
{
	u64 k = mac_key(mac->b);
	unsigned int i = lower_bound(a, k);

	if (i == a->count || a->key[i] != k)
		return -1;
	memmove(&a->key[i], &a->key[i + 1], (a->count - i - 1) * sizeof(a->key[0]));
	a->count--;
	return 0;
}

bool portal_allow_has(const struct portal_allow *a, const u8 mac[6])
{
	u64 k = mac_key(mac);
	unsigned int i = lower_bound(a, k);

	return i < a->count && a->key[i] == k;
}

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

int portal_parse_mac(const char *text, MacAddr *mac)
{
	int i;

	for (i = 0; i < 6; i++) {
		const char *p = text + 3 * i;
		int hi = hex_digit(p[0]), lo = hex_digit(p[1]);

		// Text after the sixth octet is not examined. On failure mac may already hold the earlier
		// octets.
		if (hi < 0 || lo < 0 || (i < 5 && p[2] != ':'))
			return -EINVAL;
		mac->b[i] = (u8)(hi << 4 | lo);
	}
	return 0;
}

u32 portal_mark(u32 mark)
{
	// Replaces only the bits under PORTAL_MARK_MASK; the others keep their value.
	return (mark & ~PORTAL_MARK_MASK) | PORTAL_MARK;
}

/* ---- forward decision ---- */

static bool lets_through(u16 dport)
{
	return dport == 53 || dport == 67;	/* DNS and DHCP */
}

static void decide_tcp(const struct portal_frame *f, size_t l3, size_t ihl,
		       struct portal_decision *d)
{
	const u8 *tcp = f->data + l3 + ihl;
	u16 dport = get16(tcp + 2), tot = get16(f->data + l3 + 2);
	size_t doff = (size_t)(tcp[12] >> 4) * 4;

	if (lets_through(dport))
		return;
	d->verdict = PORTAL_DROP;
	// The total length is compared with wire_len, not len, because data may hold just the copied
	// headers.
	if (dport != 80 || doff < 20 || tot < ihl + doff || l3 + tot > f->wire_len)
		return;
	// No payload: with 20-byte IP and TCP headers, tot is 40. A tot of 140 means 100 bytes of data
	// and leads to the redirect.
	if (tot == ihl + doff) {
		/* Only a bare SYN opens a handshake with us. */
		if (tcp[13] == TCP_SYN && !(tcp[12] & 0x0f))
			d->verdict = PORTAL_SYNACK;
		return;
	}
	d->verdict = PORTAL_REDIRECT;
}

void portal_decide(const struct portal_frame *f, struct portal_decision *d)
{
	size_t l3 = ETH_HLEN_, ihl;
	const u8 *ip;
	u16 type, frag;

	d->verdict = PORTAL_PASS;
	d->l3off = 0;
	d->log = NULL;
	if (f->len < ETH_HLEN_) {
		d->log = "skbuff_ethhdr is null\r\n";
		return;
	}
	type = get16(f->data + 12);
	if (type == ETH_P_8021Q_) {
		if (f->len < ETH_HLEN_ + 4)
			return;
		type = get16(f->data + 16);
		// The tag's 4 bytes move the IP header from offset 14 to 18.
		l3 += 4;
	}
	if (type != ETH_P_IP_)
		return;		/* ARP, IPv6 and the rest are not fenced */
	d->l3off = l3;
	if (f->len < l3 + 20) {
		d->log = "skbuff_iphdr is null\r\n";
		return;
	}
	ip = f->data + l3;
	ihl = (size_t)(ip[0] & 0x0f) * 4;
	frag = get16(ip + 6);
	d->verdict = PORTAL_DROP;
	// The low 13 bits are the fragment offset; nonzero means the data does not start with a
	// transport header.
	if ((ip[0] >> 4) != 4 || ihl < 20 || (frag & 0x1fff))
		return;	/* malformed, or a fragment without transport header */
	if (ip[9] == PROTO_UDP) {
		if (f->len < l3 + ihl + 8) {
			d->verdict = PORTAL_PASS;
			d->log = "skbuff_udphdr is null\r\n";
		} else if (lets_through(get16(ip + ihl + 2))) {
			d->verdict = PORTAL_PASS;
		}
		return;
	}
	// The verdict is already PORTAL_DROP, so ICMP and other protocols end here.
	if (ip[9] != PROTO_TCP)
		return;
	if (f->len < l3 + ihl + 20) {
		d->verdict = PORTAL_PASS;
		d->log = "skbuff_tcphdr is null\r\n";
		return;
	}
	// decide_tcp() leaves this standing for DNS and DHCP ports and overwrites it for the rest.
	d->verdict = PORTAL_PASS;
	decide_tcp(f, l3, ihl, d);
	/* A first fragment of a web request cannot be answered whole. */
	if ((frag & 0x2000) && d->verdict != PORTAL_PASS)
		d->verdict = PORTAL_DROP;
}

/* ---- answers ---- */

static u32 sum16(const u8 *p, size_t n, u32 sum)
{
	size_t i;

	for (i = 0; i + 1 < n; i += 2)
		sum += get16(p + i);
	// An odd last byte counts as the high half of a word padded with zero.
	if (n & 1)
		sum += (u32)p[n - 1] << 8;
	return sum;
}

static u16 fold(u32 sum)
{
	// One round may carry again: 0x1ffff becomes 0x10000, then 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)~sum;
}

static void ip_checksum(u8 *ip, size_t ihl)
{
	// The field is part of the summed bytes, so it must be zero first.
	put16(ip + 10, 0);
	put16(ip + 10, fold(sum16(ip, ihl, 0)));
}

static void tcp_checksum(u8 *ip, size_t ihl, size_t tcp_len)
{
	u8 *tcp = ip + ihl;
	// Starts with the pseudo-header: both addresses, the protocol and the TCP length.
	u32 sum = sum16(ip + 12, 8, 0) + PROTO_TCP + (u32)tcp_len;

	put16(tcp + 16, 0);
	put16(tcp + 16, fold(sum16(tcp, tcp_len, sum)));
}

/* Checks the segment and turns addresses and ports round; the TCP header's offset or 0. */
static size_t reverse_segment(u8 *frame, size_t len, size_t l3off)
{
	u8 *ip = frame + l3off;
	size_t ihl, doff, tot;

	if (len < l3off + 20)
		return 0;
	ihl = (size_t)(ip[0] & 0x0f) * 4;
	tot = get16(ip + 2);
	if (ihl < 20 || ip[9] != PROTO_TCP || len < l3off + ihl + 20)
		return 0;
	doff = (size_t)(ip[ihl + 12] >> 4) * 4;
	if (doff < 20 || tot < ihl + doff || len < l3off + tot)
		return 0;
	// Nothing is modified until all checks have passed, so a return of 0 leaves the frame as it
	// was.
	swap_bytes(frame, frame + 6, 6);
	swap_bytes(ip + 12, ip + 16, 4);
	swap_bytes(ip + ihl, ip + ihl + 2, 2);
	return l3off + ihl;
}

int portal_make_synack(u8 *frame, size_t len, size_t l3off)
{
	size_t t = reverse_segment(frame, len, l3off), ihl;
	u8 *ip = frame + l3off, *tcp;

	if (!t)
		return -1;
	tcp = frame + t;
	ihl = t - l3off;
	tcp[13] |= TCP_ACK;
	// A SYN uses up one sequence number. This has to be read before the next line clears the field
	// for our own sequence number.
	put32(tcp + 8, get32(tcp + 4) + 1);
	put32(tcp + 4, 0);
	ip_checksum(ip, ihl);
	tcp_checksum(ip, ihl, get16(ip + 2) - ihl);
	return 0;
}

long portal_make_redirect(u8 *frame, size_t len, size_t cap, size_t l3off,
			  const char *resp, size_t resp_len)
{
	u8 *ip = frame + l3off, *tcp;
	size_t t, ihl, doff, plen, tot;
	u32 seq;

	if (len < l3off + 20 || len > cap)
		return -1;
	ihl = (size_t)(ip[0] & 0x0f) * 4;
	if (len < l3off + ihl + 20)
		return -1;
	doff = (size_t)(ip[ihl + 12] >> 4) * 4;
	// Checked before reverse_segment() alters the frame. That call also confirms that the headers
	// lie within len, and so within cap, which the subtraction depends on.
	if (cap - (l3off + ihl + doff) < resp_len || ihl + doff + resp_len > 0xffff)
		return -1;
	t = reverse_segment(frame, len, l3off);
	if (!t)
		return -1;
	tcp = frame + t;
	// Taken from the request's total length, so it must come before that field is overwritten.
	plen = get16(ip + 2) - ihl - doff;
	tot = ihl + doff + resp_len;
	memcpy(tcp + doff, resp, resp_len);
	put16(ip + 2, (u16)tot);
	tcp[13] = (u8)(TCP_FIN | TCP_ACK | (tcp[13] & (TCP_CWR | TCP_ECE)));
	seq = get32(tcp + 4);
	put32(tcp + 4, get32(tcp + 8));
	// Acknowledges the whole request: with seq 1000, ack 1 and 100 bytes of data, the answer
	// carries seq 1 and ack 1100.
	put32(tcp + 8, seq + (u32)plen);
	ip_checksum(ip, ihl);
	tcp_checksum(ip, ihl, tot - ihl);
	return (long)(l3off + tot);
}

int portal_build_page(char *out, size_t cap, const u8 addr[4])
{
	char portal[64], body[511];
	int n;

	snprintf(portal, sizeof(portal), "http://%d.%d.%d.%d:2060/wifidog",
		 addr[0], addr[1], addr[2], addr[3]);
	n = snprintf(body, sizeof(body),
		     "<html><head></head><body><script type=\"text/javascript\" language=\"javascript\">window.location.href=\"%s?url=\"+window.location.href;</script></body></html>",
		     portal);
	// snprintf() returns the length it wanted to write, so a value of sizeof(body) or more means
	// the page was cut.
	if (n < 0 || (size_t)n >= sizeof(body))
		return -1;
	// Limits the response to PORTAL_RESPONSE_MAX characters plus the NUL, however large the
	// caller's buffer is.
	if (cap > PORTAL_RESPONSE_MAX + 1)
		cap = PORTAL_RESPONSE_MAX + 1;
	n = snprintf(out, cap,
		     "HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: %d\nConnection: close\n\n%s",
		     n, body);
	if (n < 0 || (size_t)n >= cap)
		return -1;
	return n;
}
