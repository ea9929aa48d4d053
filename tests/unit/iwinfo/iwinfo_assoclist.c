/*
 * iwinfo_assoclist IFNAME: the stations of IFNAME as the daemon sees them,
 * walked in steps of sizeof(struct iwinfo_assoclist_entry). One line per
 * station: "MAC signal=N noise=N inactive=N rx_packets=N tx_packets=N
 * authorized=0|1" (authorized only in a host build), then
 * "count=N entry_size=N".
 * Exit 1: no wireless backend for IFNAME; 2: the list could not be read.
 */
#include <stdio.h>
#include <string.h>

/* a router's iwinfo.h pulls in utils.h, which draws -Wignored-qualifiers */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
#include <iwinfo.h>
#pragma GCC diagnostic pop

int main(int argc, char **argv)
{
	static char buf[IWINFO_BUFSIZE];
	const struct iwinfo_ops *ops;
	struct iwinfo_assoclist_entry e;
	int len = 0, off;

	if (argc != 2) {
		fprintf(stderr, "usage: %s IFNAME\n", argv[0]);
		return 2;
	}
	ops = iwinfo_backend(argv[1]);
	if (!ops) {
		fprintf(stderr, "No such wireless device: %s\n", argv[1]);
		return 1;
	}
	if (ops->assoclist(argv[1], buf, &len) != 0) {
		fprintf(stderr, "%s: association list not available\n", argv[1]);
		iwinfo_finish();
		return 2;
	}
	for (off = 0; off + (int)sizeof(e) <= len; off += (int)sizeof(e)) {
		memcpy(&e, buf + off, sizeof(e));
		printf("%02x:%02x:%02x:%02x:%02x:%02x signal=%d noise=%d inactive=%u "
		       "rx_packets=%u tx_packets=%u",
		       e.mac[0], e.mac[1], e.mac[2], e.mac[3], e.mac[4], e.mac[5],
		       e.signal, e.noise, e.inactive, e.rx_packets, e.tx_packets);
#ifdef IWINFO_HOST_LAYOUT
		/* the flag bits' member names are this tree's header's own */
		printf(" authorized=%d", e.is_authorized);
#endif
		printf("\n");
	}
	printf("count=%d entry_size=%zu\n", len / (int)sizeof(e), sizeof(e));
	iwinfo_finish();
	return 0;
}
