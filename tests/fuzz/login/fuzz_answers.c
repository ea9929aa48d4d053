// Fuzz target: the answer builders over arbitrary configured names and
// arbitrary client headers: a name list as the module parameter gives it,
// then for every name the DNS, mDNS and discovery answers into exactly
// sized buffers, each read back by the harness's own DNS decoder and
// compared with the name (as the parameter wrote it), the client's headers
// and the records the answer must hold; and conflicttip's TCP reply header
// over arbitrary bytes, checked field by field.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dns_check.h"
#include "login_dns.h"
#include "login_tip.h"

static void check_tip_reply(const u8 *data, size_t size)
{
	size_t thl = 20 + 4 * (data[20] % 11), i;
	u8 *client = malloc(thl), *out = malloc(thl);
	u32 plen = (u32)data[21] << 8 | data[22];
	bool fack = data[23] & 1;

	memset(client, 0, thl);
	memcpy(client, data, thl < size ? thl : size);
	tip_tcp_reply(out, client, thl, plen, fack);
	dc_require(!memcmp(out, client + 2, 2) && !memcmp(out + 2, client, 2), "ports exchanged");
	dc_require(dc_get32(out + 4) == dc_get32(client + 8), "sequence = client's acknowledgement");
	dc_require(dc_get32(out + 8) == dc_get32(client + 4) + plen + (fack ? 1 : 0),
		   "acknowledgement of the client's bytes (and FIN)");
	dc_require(out[12] == client[12], "data offset kept");
	dc_require(out[13] == (fack ? (u8)((client[13] & ~0x01) | 0x10) : (u8)(client[13] | 0x01)),
		   "flags");
	dc_require(dc_get16(out + 14) == TIP_WINDOW && dc_get16(out + 16) == 0, "window, checksum 0");
	for (i = 20; i < thl; i++)
		dc_require(out[i] == 1, "options are no-operations");
	free(client);
	free(out);
}

/* The i-th space-separated name of text (as ldns_names_parse splits it), cut like the module. */
static void nth_name(const char *text, int i, char *out)
{
	size_t len;

	for (;;) {
		while (*text == ' ')
			text++;
		len = strcspn(text, " ");
		if (!i--)
			break;
		text += len;
	}
	if (len > LDNS_TEXT_MAX)
		len = LDNS_TEXT_MAX;
	memcpy(out, text, len);
	out[len] = 0;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static struct LoginName tab[LDNS_MAX_NAMES];
	u8 udp[8] = { 0 }, dnsh[12] = { 0 }, ip6[16], ip4[4] = { 10, 0, 0, 1 };
	char *text, name[LDNS_TEXT_MAX + 1], decoded[DC_NAME_MAX];
	int n, i, mode;

	if (size < 24)
		return 0;
	memcpy(udp, data, 8);
	memcpy(dnsh, data + 8, 12);
	for (i = 0; i < 16; i++)
		ip6[i] = (u8)(data[i] ^ 0x5A);
	check_tip_reply(data, size);
	text = malloc(size - 24 + 1);
	memcpy(text, data + 24, size - 24);
	text[size - 24] = 0;
	n = ldns_names_parse(tab, LDNS_MAX_NAMES, text, "a.b");
	for (i = 0; i < n; i++) {
		nth_name(text, i, name);
		dc_wire_text(tab[i].wire, tab[i].len, decoded);
		dc_require(!strcmp(decoded, name), "wire form reads back as the name");
		dc_require(tab[i].alternative == !strcmp(name, "a.b"), "alternative flag");
		for (mode = 0; mode < 4; mode++) {
			bool v6 = mode & 2, mdns = mode & 1;
			u16 type = v6 ? 28 : 1, sd = v6 ? 33 : 12;
			struct ldns_rr rr = {
				.mdns = mdns, .qtype = type, .atype = type, .ttl = mdns ? 120 : 0,
				.rdata = v6 ? ip6 : ip4, .rdlen = v6 ? 16 : 4,
			};
			size_t len = 20 + ldns_addr_body_len(&rr, tab[i].len);
			u8 *out = malloc(len);

			dc_require(ldns_build_addr(out, len, udp, dnsh, tab[i].wire, tab[i].len, &rr) == len,
				   "answer fills its size");
			dc_check_addr_answer(out, len, udp, dnsh, name, mdns, type, type, rr.ttl,
					     rr.rdata, rr.rdlen);
			free(out);
			len = 20 + ldns_sd_body_len(sd, tab[i].len);
			out = malloc(len);
			dc_require(ldns_build_sd(out, len, udp, dnsh, tab[i].wire, tab[i].len, sd) == len,
				   "discovery answer fills its size");
			dc_check_sd_answer(out, len, udp, dnsh, name, sd);
			free(out);
		}
	}
	free(text);
	return 0;
}
