// Fuzz target: module parameter texts as insmod hands them over: the
// IPv4 addresses (lan_ip, wan_ip, conflict_ip, conflict_mask), the IPv6
// address (lan_ip_6), the name lists (dut_domain, discover_domain), the
// login name of loginredirect and the tip page's host and path. Each
// reading is compared with the harness's own: a regular expression for
// the dotted quad, the C library's inet_pton for IPv6 (without a dotted
// tail, which the modules do not take), and the texts that come back out.
#include <arpa/inet.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dns_check.h"
#include "login_dns.h"
#include "login_redirect.h"
#include "login_tip.h"

static regex_t quad;

static void check_ipv4(const char *text)
{
	regmatch_t m[5];
	u8 out[4], want[4];
	int ok = !regexec(&quad, text, 5, m, 0), i;

	for (i = 0; ok && i < 4; i++) {
		long v = strtol(text + m[i + 1].rm_so, NULL, 10);

		ok = v <= 255;
		want[i] = (u8)v;
	}
	dc_require((login_parse_ipv4(text, out) == 0) == ok, "dotted quad accepted as the rules say");
	if (ok)
		dc_require(!memcmp(out, want, 4), "dotted quad value");
}

static void check_ipv6(const char *text)
{
	u8 out[16], want[16], zero[16] = { 0 };
	int ok = !strchr(text, '.') && inet_pton(AF_INET6, text, want) == 1;
	int rc = login_parse_ipv6(text, out);

	dc_require((rc == 0) == ok, "IPv6 text accepted as inet_pton does");
	dc_require(!memcmp(out, ok ? want : zero, 16), "IPv6 value, :: when refused");
}

static void check_names(const char *text)
{
	struct LoginName tab[LDNS_MAX_NAMES];
	struct RedirectNames rn;
	char decoded[DC_NAME_MAX];
	int n = ldns_names_parse(tab, LDNS_MAX_NAMES, text, LOGIN_ALT_NAME), i;

	dc_require(n >= -1 && n <= LDNS_MAX_NAMES, "name count");
	for (i = 0; i < n; i++) {
		dc_require(tab[i].len >= 2 && tab[i].len <= LDNS_WIRE_MAX, "wire length");
		dc_wire_text(tab[i].wire, tab[i].len, decoded);
		dc_require(strlen(decoded) + 1 == tab[i].len && !strchr(decoded, ' ') && decoded[0] != '.',
			   "wire form of one name");
		dc_require(strstr(text, decoded) != NULL, "the name comes from the list");
	}
	if (lr_names_init(&rn, text) == 0) {
		dc_require(strlen(rn.text[0]) <= LR_NAME_TEXT_MAX && !strncmp(rn.text[0], text, strlen(rn.text[0])),
			   "login name cut, not changed");
		dc_require(!strncmp(rn.text[1], "www.", 4) &&
			   !strncmp(rn.text[1] + 4, text, strlen(rn.text[1]) - 4), "www. name");
		for (i = 0; i < 2; i++) {
			dc_wire_text(rn.wire[i], rn.wire_len[i], decoded);
			dc_require(!strcmp(decoded, rn.text[i]), "wire form of the login names");
		}
	}
}

static void check_tip_texts(const char *domain, const char *path)
{
	char header[TIP_HEADER_SIZE], body[TIP_BODY_SIZE], want[40];
	size_t hlen, blen = tip_page_build(header, body, domain, path, &hlen);

	dc_require(blen == strlen(body) && blen < TIP_BODY_SIZE, "body fits");
	dc_require(hlen == strlen(header) && hlen < TIP_HEADER_SIZE, "header fits");
	snprintf(want, sizeof(want), "Content-Length: %zu\r\n\r\n", blen);
	dc_require(strstr(header, want) != NULL, "Content-Length is the body's");
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	char *text, *second;

	if (!quad.re_nsub &&
	    regcomp(&quad, "^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$", REG_EXTENDED))
		abort();
	text = malloc(size + 1);
	memcpy(text, data, size);
	text[size] = 0;
	check_ipv4(text);
	check_ipv6(text);
	check_names(text);
	/* a tab splits the input into the tip page's host and path */
	second = strchr(text, '\t');
	if (second)
		*second++ = 0;
	check_tip_texts(text, second ? second : "/");
	free(text);
	return 0;
}
