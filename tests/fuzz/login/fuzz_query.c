// Fuzz target: a UDP payload as a LAN client sends it (the first byte picks
// DNS or mDNS port and IPv4 or IPv6) through the recogniser, and whatever it
// recognises through the answer logindns would build, into a buffer of
// exactly the announced size. The answer is then read back by the
// harness's own DNS decoder and compared with the query and the
// configuration: question, owner names, types, classes, TTLs, addresses,
// the discovery records' pointers and data.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dns_check.h"
#include "login_dns.h"

static struct DnsAnswerState st;
static const char *const login_text[] = { "routerlogin.lan", "homerouter.lan", "a", "b.c" };
static const char *const discover_text[] = { "_alexa._tcp.local", "router._alexa._tcp.local" };

static void setup(void)
{
	static const u8 ip[4] = { 192, 168, 1, 1 };
	int i;

	st.n_login = ldns_names_parse(st.login, LDNS_MAX_NAMES,
				      "routerlogin.lan homerouter.lan a b.c", LOGIN_ALT_NAME);
	st.n_discover = ldns_names_parse(st.discover, LDNS_MAX_NAMES, LOGIN_DISCOVER_DEFAULT, NULL);
	if (st.n_login != 4 || st.n_discover != 2)
		abort();
	memcpy(st.lan_ip, ip, 4);
	for (i = 0; i < 16; i++)
		st.lan_ip6[i] = (u8)(0xF0 + i);
}

/* What the recogniser must have seen: the name's wire form after the header, a type after it. */
static void check_match(const u8 *dns, size_t len, const struct LoginName *n, u16 qtype)
{
	size_t at = 12 + n->len + 1;

	dc_require(at + 2 <= len && !memcmp(dns + 12, n->wire, n->len), "matched name is there");
	dc_require(dc_get16(dns + at) == qtype, "type read one byte after the name");
	dc_require(!(dns[2] & 0x80), "only queries are answered");
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u8 udp[8] = { 0x30, 0x39, 0, 53 };
	struct ldns_query q;
	struct ldns_rr rr;
	size_t len, got, n;
	bool mdns, ipv6;
	u8 *dns, *out;

	if (!st.n_login)
		setup();
	if (!size)
		return 0;
	mdns = data[0] & 1;
	ipv6 = data[0] & 2;
	n = size - 1;
	dns = malloc(n ? n : 1);
	memcpy(dns, data + 1, n);
	ldns_recognise(&st, dns, n, mdns, ipv6, &q);
	dc_require(q.mdns == mdns, "mode kept");
	if (q.kind == LDNS_ADDR) {
		const struct LoginName *name = &st.login[q.login];

		check_match(dns, n, name, q.qtype);
		dc_require(q.qtype == 1 || q.qtype == 28, "address types only");
		dc_require(!(mdns && ipv6), "mDNS over IPv6 is not answered");
		ldns_addr_rr(&st, &q, &rr);
		len = 8 + 12 + ldns_addr_body_len(&rr, name->len);
		out = malloc(len);
		got = ldns_build_addr(out, len, udp, dns, name->wire, name->len, &rr);
		dc_require(got == len, "answer fills its announced size");
		dc_check_addr_answer(out, len, udp, dns, login_text[q.login], mdns, q.qtype, q.qtype,
				     mdns ? 120 : 0, q.qtype == 28 ? st.lan_ip6 : st.lan_ip,
				     q.qtype == 28 ? 16 : 4);
		free(out);
	} else if (q.kind == LDNS_DISCOVER) {
		const struct LoginName *name = &st.discover[q.discover];

		check_match(dns, n, name, q.qtype);
		dc_require(!ipv6 && (q.qtype == 12 || q.qtype == 33), "PTR or SRV over IPv4");
		len = 8 + 12 + ldns_sd_body_len(q.qtype, name->len);
		out = malloc(len);
		got = ldns_build_sd(out, len, udp, dns, name->wire, name->len, q.qtype);
		dc_require(got == len, "discovery answer fills its announced size");
		dc_check_sd_answer(out, len, udp, dns, discover_text[q.discover], q.qtype);
		free(out);
	}
	free(dns);
	return 0;
}
