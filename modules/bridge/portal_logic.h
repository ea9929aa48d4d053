/* SPDX-License-Identifier: GPL-2.0 */
/*
 * portalhook's logic over plain data: the allow list of client hardware
 * addresses, the socket-option value, the decision on a forwarded frame and
 * the answers built in the name of the web server (SYN-ACK, redirect page).
 */
#ifndef PORTAL_LOGIC_H
#define PORTAL_LOGIC_H

#include "bridge_logic.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PORTAL_ALLOW_MAX	256
#define PORTAL_LIST_CAP		128	/* 127 characters and the NUL */
#define PORTAL_MAC_TEXT_LEN	17	/* "xx:xx:xx:xx:xx:xx" */
#define PORTAL_PORT		2060

/* Bits 16 and 17 of the firewall mark; 0x20000 marks a portal port. */
#define PORTAL_MARK_MASK	0x30000u
#define PORTAL_MARK		0x20000u

typedef struct MacAddr {
	u8 b[6];
} MacAddr;

/*
 * The allow list: up to 256 addresses; the same address may be present
 * several times. Kept sorted (as 48-bit numbers), so that the check of a
 * forwarded frame is a binary search; which of two equal entries goes first
 * makes no difference. The kernel publishes a whole list at once, so a
 * reader never sees one half changed.
 */
struct portal_allow {
	unsigned int count;
	u64 key[PORTAL_ALLOW_MAX];
};

/* 0, or -1 when all entries are in use. */
int portal_allow_add(struct portal_allow *a, const MacAddr *mac);
/* Removes the first entry with that address: 0, or -1 when absent. */
int portal_allow_remove(struct portal_allow *a, const MacAddr *mac);
bool portal_allow_has(const struct portal_allow *a, const u8 mac[6]);

/*
 * The option value: exactly 17 characters, six two-digit hexadecimal
 * bytes separated by colons. 0, or -EINVAL for anything else.
 */
int portal_parse_mac(const char *text, MacAddr *mac);

u32 portal_mark(u32 mark);

/* What the forward hook does with a frame from a portal port. */
enum portal_verdict {
	PORTAL_PASS,
	PORTAL_DROP,
	PORTAL_SYNACK,		/* answer with a SYN-ACK, drop the frame */
	PORTAL_REDIRECT,	/* answer with the redirect page, drop the frame */
};

/*
 * The headers of a frame, from its link-layer header on: len bytes at data
 * (len may be less than the frame when only the headers were copied out),
 * wire_len the bytes the whole frame holds.
 */
struct portal_frame {
	const u8 *data;
	size_t len;
	size_t wire_len;
};

struct portal_decision {
	enum portal_verdict verdict;
	size_t l3off;		/* IPv4 header offset from the frame start */
	const char *log;	/* missing-header message on PASS, else NULL */
};

/* Headers copied for the decision: link layer, one tag, IPv4 and TCP at most. */
#define PORTAL_HDR_MAX	(14 + 4 + 60 + 60)

/* Decision for a frame of a client that is not on the allow list. */
void portal_decide(const struct portal_frame *f, struct portal_decision *d);

/*
 * Turns a copy of the client's SYN (len bytes from the link-layer header,
 * IPv4 at l3off) into the SYN-ACK in place. 0, or -1 when the frame is
 * not such a segment.
 */
int portal_make_synack(u8 *frame, size_t len, size_t l3off);

/*
 * Replaces the payload of the client's request (frame of len bytes in a
 * buffer of cap bytes) by resp and turns it into the server's FIN-ACK.
 * Returns the new frame length, or -1 when it does not fit in cap.
 */
long portal_make_redirect(u8 *frame, size_t len, size_t cap, size_t l3off,
			  const char *resp, size_t resp_len);

/* Bytes the redirect frame needs beyond the request's headers. */
#define PORTAL_RESPONSE_MAX	1023

/*
 * The HTTP response sending the browser to the portal on addr (the four
 * bytes of the bridge's IPv4 address in wire order): its length, at most
 * PORTAL_RESPONSE_MAX, written NUL-terminated to out (cap >= 1024).
 */
int portal_build_page(char *out, size_t cap, const u8 addr[4]);

#ifdef __cplusplus
}
#endif

#endif /* PORTAL_LOGIC_H */
