// Fuzz target: a TCP payload as a browser sends it through loginredirect's
// request reader and conflicttip's path reader, and loginredirect's reply
// rewrite over a copied packet built from the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "login_redirect.h"
#include "login_tip.h"

static struct RedirectNames names;

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static char response[LR_RESPONSE_MAX + 1];
	char path[TIP_PATH_SIZE];
	u8 *buf = malloc(size ? size : 1);
	size_t rlen, iphlen;
	u8 *pkt;

	if (!names.wire_len[0] && lr_names_init(&names, LR_NAME))
		abort();
	memcpy(buf, data, size);
	lr_request_matches(&names, buf, size);
	if (tip_request_path(buf, size, path) == 0 && strlen(path) >= TIP_PATH_SIZE)
		abort();
	free(buf);

	if (size < 2)
		return 0;
	iphlen = 20 + 4 * (data[0] % 11);
	rlen = lr_response_cut(lr_build_response(response, "http://r/"), data[1]);
	pkt = malloc(iphlen + 20 + rlen);
	memset(pkt, 0, iphlen + 20);
	memcpy(pkt, data, size < iphlen + 20 ? size : iphlen + 20);
	pkt[9] = 6;
	memcpy(pkt + iphlen + 20, response, rlen);
	lr_make_reply(pkt, iphlen, (u32)size, rlen);
	if (login_ip_csum(pkt, iphlen) != 0)
		abort(); /* the rewritten header must verify */
	free(pkt);
	return 0;
}
