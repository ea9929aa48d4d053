// Fuzz target: an arbitrary frame from a fenced client through the portal
// decision; a frame answered is turned into the SYN-ACK or the redirect page
// (built for an address taken from the input) in a buffer of exactly the
// room the kernel side gives it. The decision may see only the first bytes
// of the frame, as when the kernel copies the headers out.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "portal_logic.h"

int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n)
{
	struct portal_decision dec;
	struct portal_frame f;
	char page[PORTAL_RESPONSE_MAX + 1];
	u8 *frame;
	size_t copied;
	int plen;

	if (n < 5)
		return 0;
	plen = portal_build_page(page, sizeof(page), d);
	if (plen <= 0 || plen > PORTAL_RESPONSE_MAX || (size_t)plen != strlen(page))
		abort();
	copied = d[4];
	d += 5;
	n -= 5;
	frame = malloc(n ? n : 1);
	memcpy(frame, d, n);
	f.data = frame;
	f.len = copied < n ? copied : n;
	f.wire_len = n;
	portal_decide(&f, &dec);
	if (dec.verdict == PORTAL_SYNACK) {
		if (portal_make_synack(frame, n, dec.l3off))
			abort(); /* a SYN the decision answers can always be answered */
	} else if (dec.verdict == PORTAL_REDIRECT) {
		size_t cap = n + (size_t)plen + 1;
		u8 *room = malloc(cap);
		long len;

		memcpy(room, frame, n);
		len = portal_make_redirect(room, n, cap, dec.l3off, page, (size_t)plen);
		if (len < 0 || (size_t)len > cap)
			abort();
		free(room);
	}
	free(frame);
	return 0;
}
