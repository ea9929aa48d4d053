// Fuzz target: the answer builders over arbitrary configured names and
// arbitrary client headers: a name list as the module parameter gives it,
// then for every name the DNS, mDNS and discovery answers into exactly
// sized buffers, and conflicttip's TCP reply header over arbitrary bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "login_dns.h"
#include "login_tip.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static struct LoginName tab[LDNS_MAX_NAMES];
	u8 udp[8] = { 0 }, dnsh[12] = { 0 }, ip6[16] = { 0 }, ip4[4] = { 10, 0, 0, 1 };
	char *text;
	int n, i, mode;

	if (size < 24)
		return 0;
	memcpy(udp, data, 8);
	memcpy(dnsh, data + 8, 12);
	{
		/* conflicttip's reply header from a client header of any length */
		size_t thl = 20 + 4 * (data[20] % 11);
		u8 *client = malloc(thl), *out = malloc(thl);

		memset(client, 0, thl);
		memcpy(client, data, thl < size ? thl : size);
		tip_tcp_reply(out, client, thl, (u32)data[21] << 8 | data[22], data[23] & 1);
		free(client);
		free(out);
	}
	text = malloc(size - 24 + 1);
	memcpy(text, data + 24, size - 24);
	text[size - 24] = 0;
	n = ldns_names_parse(tab, LDNS_MAX_NAMES, text, "a.b");
	free(text);
	for (i = 0; i < n; i++) {
		for (mode = 0; mode < 4; mode++) {
			struct ldns_rr rr = {
				.mdns = mode & 1, .qtype = mode & 2 ? 28 : 1, .atype = mode & 2 ? 28 : 1,
				.ttl = 120, .rdata = mode & 2 ? ip6 : ip4, .rdlen = mode & 2 ? 16 : 4,
			};
			size_t len = 20 + ldns_addr_body_len(&rr, tab[i].len);
			u8 *out = malloc(len);

			if (ldns_build_addr(out, len, udp, dnsh, tab[i].wire, tab[i].len, &rr) != len)
				abort();
			free(out);
			len = 20 + ldns_sd_body_len(mode & 2 ? 33 : 12, tab[i].len);
			out = malloc(len);
			if (ldns_build_sd(out, len, udp, dnsh, tab[i].wire, tab[i].len,
					  mode & 2 ? 33 : 12) != len)
				abort();
			free(out);
		}
	}
	return 0;
}
