// Fuzz target: a UDP payload as a LAN client sends it (the first byte picks
// DNS or mDNS port and IPv4 or IPv6) through the recogniser, and whatever it
// recognises through the answer logindns would build, into a buffer of
// exactly the announced size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "login_dns.h"

static struct DnsAnswerState st;

static void setup(void)
{
	static const u8 ip[4] = { 192, 168, 1, 1 };

	st.n_login = ldns_names_parse(st.login, LDNS_MAX_NAMES,
				      "routerlogin.lan homerouter.lan a b.c", LOGIN_ALT_NAME);
	st.n_discover = ldns_names_parse(st.discover, LDNS_MAX_NAMES, LOGIN_DISCOVER_DEFAULT, NULL);
	if (st.n_login != 4 || st.n_discover != 2)
		abort();
	memcpy(st.lan_ip, ip, 4);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u8 udp[8] = { 0x30, 0x39, 0, 53 };
	struct ldns_query q;
	struct ldns_rr rr;
	size_t len = 0, got = 0;
	u8 *dns, *out;

	if (!st.n_login)
		setup();
	if (!size)
		return 0;
	dns = malloc(size - 1 ? size - 1 : 1);
	memcpy(dns, data + 1, size - 1);
	ldns_recognise(&st, dns, size - 1, data[0] & 1, data[0] & 2, &q);
	if (q.kind == LDNS_ADDR) {
		const struct LoginName *n = &st.login[q.login];

		ldns_addr_rr(&st, &q, &rr);
		len = 8 + 12 + ldns_addr_body_len(&rr, n->len);
		out = malloc(len);
		got = ldns_build_addr(out, len, udp, dns, n->wire, n->len, &rr);
		free(out);
	} else if (q.kind == LDNS_DISCOVER) {
		const struct LoginName *n = &st.discover[q.discover];

		len = 8 + 12 + ldns_sd_body_len(q.qtype, n->len);
		out = malloc(len);
		got = ldns_build_sd(out, len, udp, dns, n->wire, n->len, q.qtype);
		free(out);
	}
	if (got != len)
		abort(); /* an answer that does not fill its announced size */
	free(dns);
	return 0;
}
