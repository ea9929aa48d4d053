// Fuzz target: an arbitrary frame from a fenced client through the portal
// decision; a frame answered is turned into the SYN-ACK or the redirect page
// (built for an address taken from the input) in a buffer of exactly the
// room the kernel side gives it. The decision may see only the first bytes
// of the frame, as when the kernel copies the headers out, and must then
// agree with what it decides on the whole frame. Every answer is checked
// against the request: addresses and ports exchanged, sequence numbers,
// flags, the page as payload, and both checksums verified from scratch.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "portal_logic.h"

static void require(int cond, const char *what)
{
	if (!cond) {
		fprintf(stderr, "portal answer check failed: %s\n", what);
		abort();
	}
}

static uint16_t be16(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Ones' complement sum, folded: 0xffff over data that carries its right checksum. */
static uint16_t fold_sum(const uint8_t *p, size_t n, uint32_t sum)
{
	size_t i;

	for (i = 0; i + 1 < n; i += 2)
		sum += be16(p + i);
	if (n & 1)
		sum += (uint32_t)p[n - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)sum;
}

/*
 * The answer (frame of len bytes, IPv4 at l3) to the request req: returns
 * the TCP header's offset after checking what every answer shares.
 */
static size_t check_reply(const uint8_t *ans, size_t len, const uint8_t *req, size_t l3)
{
	const uint8_t *ip = ans + l3, *rip = req + l3;
	size_t ihl = (size_t)(ip[0] & 15) * 4, tot = be16(ip + 2), tcp_len;

	require(!memcmp(ans, req + 6, 6) && !memcmp(ans + 6, req, 6), "Ethernet addresses exchanged");
	require(!memcmp(ans + 12, req + 12, l3 - 12), "EtherType and tags kept");
	require(ihl == (size_t)(rip[0] & 15) * 4 && ihl >= 20, "IPv4 header length kept");
	require(l3 + tot == len, "IPv4 total length is the answer's");
	require(!memcmp(ip + 12, rip + 16, 4) && !memcmp(ip + 16, rip + 12, 4), "addresses exchanged");
	require(ip[9] == 6 && ip[8] == rip[8], "TCP, TTL kept");
	require(fold_sum(ip, ihl, 0) == 0xffff, "IPv4 header checksum verifies");
	tcp_len = tot - ihl;
	require(!memcmp(ip + ihl, rip + ihl + 2, 2) && !memcmp(ip + ihl + 2, rip + ihl, 2),
		"ports exchanged");
	require(fold_sum(ip + ihl, tcp_len, fold_sum(ip + 12, 8, 0) + 6 + (uint32_t)tcp_len) == 0xffff,
		"TCP checksum verifies");
	return l3 + ihl;
}

int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n)
{
	struct portal_decision dec, whole;
	struct portal_frame f;
	char page[PORTAL_RESPONSE_MAX + 1];
	u8 *frame, *req;
	size_t copied;
	int plen;

	if (n < 5)
		return 0;
	plen = portal_build_page(page, sizeof(page), d);
	require(plen > 0 && plen <= PORTAL_RESPONSE_MAX && (size_t)plen == strlen(page), "page size");
	{
		char url[64];

		snprintf(url, sizeof(url), "window.location.href=\"http://%d.%d.%d.%d:2060/wifidog?url=\"",
			 d[0], d[1], d[2], d[3]);
		require(strstr(page, url) != NULL, "the page sends to the portal on the address");
		require(!strncmp(page, "HTTP/1.1 200 OK\n", 16), "status line");
	}
	copied = d[4];
	d += 5;
	n -= 5;
	frame = malloc(n ? n : 1);
	req = malloc(n ? n : 1);
	memcpy(frame, d, n);
	memcpy(req, d, n);
	f.data = frame;
	f.wire_len = n;
	f.len = n;
	portal_decide(&f, &whole);
	f.len = copied < n ? copied : n;
	portal_decide(&f, &dec);
	/* With the headers cut off the decision is to pass (and log), never another answer. */
	require(dec.verdict == whole.verdict || dec.verdict == PORTAL_PASS, "decision on a prefix");
	if (dec.verdict == PORTAL_SYNACK) {
		size_t t;

		require(portal_make_synack(frame, n, dec.l3off) == 0, "a SYN decided on is answered");
		t = check_reply(frame, dec.l3off + be16(frame + dec.l3off + 2), req, dec.l3off);
		require(frame[t + 13] == (req[t + 13] | 0x10), "SYN-ACK flags");
		require(be32(frame + t + 4) == 0 && be32(frame + t + 8) == be32(req + t + 4) + 1,
			"sequence 0, the client's SYN acknowledged");
		require(!memcmp(frame + t + 12, req + t + 12, 1) &&
			!memcmp(frame + t + 14, req + t + 14, 2), "data offset and window kept");
		require(!memcmp(frame + t + 20, req + t + 20, (size_t)(req[t + 12] >> 4) * 4 - 20),
			"the client's options kept");
	} else if (dec.verdict == PORTAL_REDIRECT) {
		size_t cap = n + (size_t)plen + 1, t, doff, rplen;
		u8 *room = malloc(cap);
		long len;

		memcpy(room, frame, n);
		len = portal_make_redirect(room, n, cap, dec.l3off, page, (size_t)plen);
		require(len > 0 && (size_t)len <= cap, "the page fits the room it is given");
		t = check_reply(room, (size_t)len, req, dec.l3off);
		doff = (size_t)(req[t + 12] >> 4) * 4;
		rplen = be16(req + dec.l3off + 2) - (t - dec.l3off) - doff;
		require(!memcmp(room + t + doff, page, (size_t)plen) && t + doff + (size_t)plen == (size_t)len,
			"the page is the payload");
		require(room[t + 13] == (0x11 | (req[t + 13] & 0xc0)), "FIN ACK with CWR and ECE kept");
		require(be32(room + t + 4) == be32(req + t + 8), "sequence = the request's acknowledgement");
		require(be32(room + t + 8) == be32(req + t + 4) + (uint32_t)rplen,
			"the request's payload acknowledged");
		free(room);
	}
	free(req);
	free(frame);
	return 0;
}
