// Fuzz target: what languard reads of a packet for the router: the first
// byte picks the port tag and local_access_flag, the rest is an IPv4
// packet from its network header on (through lg_ipv4_closed) and, read as
// the transport header the IPv6 chain walk found, through
// lg_transport_closed. The verdict is checked against the port sets
// (an untagged packet always continues, relaxed mode closes no more than
// strict, a drop needs the whole transport header and a closed port), and
// it must not change when bytes past the transport header change.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "languard_logic.h"

static void require(int cond, const char *what)
{
	if (!cond) {
		fprintf(stderr, "languard check failed: %s\n", what);
		abort();
	}
}

static const u16 tcp_closed[] = { 22, 80, 443, 20001, 20002, 20, 21, 139, 445, 2222, 8200, 20005 };

static bool in(u16 port, const u16 *set, size_t n)
{
	while (n--)
		if (set[n] == port)
			return true;
	return false;
}

/* The verdict rules, read straight from the port sets. */
static bool expected(u8 proto, const u8 *l4, size_t len, enum lg_mode mode, bool ipv6)
{
	u16 port;

	if (mode == LG_MODE_NONE || (proto != 6 && proto != 17) || len < (proto == 6 ? 20u : 8u))
		return false;
	port = (u16)(l4[2] << 8 | l4[3]);
	if (proto == 6)
		return in(port, tcp_closed, mode == LG_MODE_STRICT ? 12 : 5);
	if (ipv6 && port == 20002)
		return true;
	return mode == LG_MODE_STRICT && (port == 137 || port == 138);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	enum lg_mode mode;
	size_t len, ihl;
	u8 *pkt, proto;
	bool v;

	if (size < 1)
		return 0;
	mode = lg_mode_of(data[0] & 0x7f, data[0] & 0x80);
	len = size - 1;
	pkt = malloc(len ? len : 1);
	memcpy(pkt, data + 1, len);

	v = lg_ipv4_closed(pkt, len, len, mode);
	ihl = len ? (size_t)(pkt[0] & 0x0f) * 4 : 0;
	require(v == (len >= 20 && ihl >= 20 && ihl <= len &&
		      expected(pkt[9], pkt + ihl, len - ihl, mode, false)), "IPv4 verdict");
	if (v && mode == LG_MODE_RELAXED)
		require(lg_ipv4_closed(pkt, len, len, LG_MODE_STRICT), "relaxed closes no more");
	if (v) {
		/* only the header is read: the bytes after it do not matter */
		size_t end = ihl + (pkt[9] == 6 ? 20 : 8);

		memset(pkt + end, 0xA5, len - end);
		require(lg_ipv4_closed(pkt, end, len, mode), "the verdict lies in the headers");
		memcpy(pkt, data + 1, len);
	}

	proto = data[0] & 1 ? 6 : 17;
	require(lg_transport_closed(proto, pkt, len, mode, true) == expected(proto, pkt, len, mode, true),
		"IPv6 transport verdict");
	require(lg_transport_closed(proto, pkt, len, mode, false) ==
		expected(proto, pkt, len, mode, false), "IPv4 transport verdict");
	free(pkt);
	return 0;
}
