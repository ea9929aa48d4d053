// SPDX-License-Identifier: GPL-2.0
#include "login_wire.h"

// Does the byte-level work for reply packets: Internet checksums, IPv4 and IPv6 reply headers made
// from the client's, and the parsing of address texts. Checksums gather piece by piece in a 32-bit
// sum that is folded once at the end. An odd-length piece is padded with a zero byte, which is
// right only for the piece that ends the message, here the transport data. Nothing keeps state
// between calls.
static u32 sum_words(u32 sum, const u8 *p, size_t len)
{
	size_t i;

	for (i = 0; i + 1 < len; i += 2)
		sum += lw_get16(p + i);
	if (len & 1)
		sum += (u32)p[len - 1] << 8;
	return sum;
}

static u16 fold(u32 sum)
{
	// One pass can carry again: 0x1FFFF gives 0x10000, then 1, and the result is 0xFFFE.
	while (sum > 0xFFFF)
		sum = (sum >> 16) + (sum & 0xFFFF);
	return (u16)~sum;
}

u16 login_csum(const u8 *iph, const u8 *l4, size_t payload_len)
{
	size_t hlen, l;
	u32 sum;

	switch (iph[9]) {
	case 6:
		hlen = 4 * (l4[12] >> 4);
		break;
	case 17:
		hlen = LOGIN_UDPHDR_LEN;
		break;
	default:
		return 0;
	}
	l = hlen + payload_len;
	sum = sum_words(0, l4, l);
	sum += iph[9];
	sum += (u32)l;
	sum = sum_words(sum, iph + 12, 8);
	return fold(sum);
}

u16 login_ip_csum(const u8 *iph, size_t len)
{
	return fold(sum_words(0, iph, len));
}

void login_iphdr_fill(u8 *out, const u8 *client, u8 ttl, const u8 *saddr, const u8 *daddr)
{
	u8 s[4], d[4];

	/* saddr/daddr may point into the client header, which may be out. */
	memcpy(s, saddr, 4);
	memcpy(d, daddr, 4);
	memmove(out, client, LOGIN_IPHDR_LEN);
	out[0] = (u8)((out[0] & 0xF0) | 5);
	out[6] = (u8)((out[6] & 0x1F) | 0x40);
	out[8] = ttl;
	memcpy(out + 12, s, 4);
	memcpy(out + 16, d, 4);
}

void login_ip6hdr_fill(u8 *out, const u8 *client)
{
	u8 s[16], d[16];

	memcpy(s, client + 24, 16);
	memcpy(d, client + 8, 16);
	memmove(out, client, LOGIN_IP6HDR_LEN);
	out[6] = 17;
	out[7] = 45;
	memcpy(out + 8, s, 16);
	memcpy(out + 24, d, 16);
}

u16 login_udp6_csum(const u8 *ip6h, const u8 *udp, size_t udp_len)
{
	u32 sum = sum_words(0, ip6h + 8, 32);
	u16 c;

	sum += (u32)(udp_len >> 16) + (u32)(udp_len & 0xFFFF);
	sum += 17;
	sum = sum_words(sum, udp, udp_len);
	c = fold(sum);
	return c ? c : 0xFFFF;
}

size_t login_ipv4_whole(const u8 *pkt, size_t wire_len, u8 proto, size_t *tot)
{
	size_t ihl = (size_t)(pkt[0] & 0x0F) * 4;

	*tot = lw_get16(pkt + 2);
	/* a fragment cannot be read as one message; options are skipped */
	if ((pkt[0] >> 4) != 4 || pkt[9] != proto || ihl < LOGIN_IPHDR_LEN || *tot < ihl ||
	    *tot > wire_len || (lw_get16(pkt + 6) & 0x3FFF))
		return 0;
	return ihl;
}

int login_parse_ipv4(const char *text, u8 *out)
{
	int part;

	for (part = 0; part < 4; part++) {
		unsigned int v = 0;
		int digits = 0;

		// Takes up to four digits so that an overlong number such as 0001 is seen and rejected
		// below.
		while (*text >= '0' && *text <= '9' && digits < 4) {
			v = v * 10 + (unsigned int)(*text - '0');
			text++;
			digits++;
		}
		if (!digits || digits > 3 || v > 255)
			return -1;
		out[part] = (u8)v;
		if (part < 3 && *text++ != '.')
			return -1;
	}
	return *text ? -1 : 0;
}

static int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static int parse_ipv6(const char *p, u8 *out)
{
	u16 groups[8];
	int n = 0, gap = -1, i;

	if (p[0] == ':') {
		if (p[1] != ':')
			return -1;
		gap = 0;
		p += 2;
	}
	while (*p) {
		unsigned int v = 0;
		int digits = 0;

		while (hex_value(*p) >= 0 && digits < 5) {
			v = (v << 4) | (unsigned int)hex_value(*p);
			p++;
			digits++;
		}
		if (!digits || digits > 4 || n == 8)
			return -1;
		groups[n++] = (u16)v;
		if (!*p)
			break;
		if (*p++ != ':')
			return -1;
		if (*p == ':') {
			if (gap >= 0)
				return -1;
			gap = n;
			p++;
		} else if (!*p) {
			return -1; /* a lone trailing colon */
		}
	}
	// Without "::" exactly eight groups are needed; with it at most seven, so that it stands for
	// at least one.
	if (gap < 0 ? n != 8 : n > 7)
		return -1;
	memset(out, 0, 16);
	for (i = 0; i < n; i++) {
		// Groups after the gap move to the end: in fe80::1, n is 2 and gap is 1, so the second
		// group goes to slot 1 + 8 - 2 = 7.
		int slot = (gap >= 0 && i >= gap) ? i + 8 - n : i;

		lw_put16(out + 2 * slot, groups[i]);
	}
	return 0;
}

int login_parse_ipv6(const char *text, u8 *out)
{
	if (parse_ipv6(text, out) == 0)
		return 0;
	memset(out, 0, 16);
	return -1;
}
