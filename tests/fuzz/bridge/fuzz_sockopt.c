// Fuzz target: a run of socket-option values (17 bytes each, in a buffer of
// exactly 17 bytes) added to and removed from the allow list, which is
// checked against a simple count of what was accepted.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "portal_logic.h"

int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n)
{
	static struct portal_allow list;
	unsigned int expect = 0;

	memset(&list, 0, sizeof(list));
	while (n >= 1 + PORTAL_MAC_TEXT_LEN) {
		char *value = malloc(PORTAL_MAC_TEXT_LEN);
		MacAddr mac;
		int rc;

		memcpy(value, d + 1, PORTAL_MAC_TEXT_LEN);
		rc = portal_parse_mac(value, &mac);
		free(value);
		if (rc == 0) {
			if (d[0] & 1) {
				rc = portal_allow_add(&list, &mac);
				if (rc == 0 && (++expect > PORTAL_ALLOW_MAX ||
						!portal_allow_has(&list, mac.b)))
					abort();
				if (rc && expect != PORTAL_ALLOW_MAX)
					abort();
			} else if (portal_allow_remove(&list, &mac) == 0) {
				expect--;
			}
		} else if (rc != -EINVAL) {
			abort();
		}
		if (list.count != expect)
			abort();
		d += 1 + PORTAL_MAC_TEXT_LEN;
		n -= 1 + PORTAL_MAC_TEXT_LEN;
	}
	return 0;
}
