/* SPDX-License-Identifier: GPL-2.0 */
/*
 * loginredirect as plain C: the two login names, the HTTP request reader,
 * the redirect response and the rewrite of a copied request into it.
 */
#ifndef LOGIN_REDIRECT_H
#define LOGIN_REDIRECT_H

#include "login_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LR_NAME "routerlogin.lan"	/* the login name; "www." + it is the other */
#define LR_URL_DEFAULT "http://routerlogin.lan/webpages/login.html"
#define LR_NAME_TEXT_MAX 63
#define LR_LINE_MAX 255
#define LR_BODY_MAX 1022
#define LR_RESPONSE_MAX 2048

struct RedirectNames {
	char text[2][LR_NAME_TEXT_MAX + 1];
	u8 wire[2][LR_NAME_TEXT_MAX + 1];
	u16 wire_len[2];
};

/* Both names from the login name (cut to 63 characters). 0, or -1 if malformed. */
int lr_names_init(struct RedirectNames *n, const char *name);

/* Index of the name whose wire form starts the question, or -1 (bounded by len). */
int lr_dns_match(const struct RedirectNames *n, const u8 *dns, size_t len);

/* The most of a DNS query the hook looks at: header, the longer name, root, type. */
#define LR_DNS_MSG_PEEK (LOGIN_DNSHDR_LEN + LR_NAME_TEXT_MAX + 1 + 1 + 2)
/* ... and of the packet, from its network header on. */
#define LR_DNS_PEEK (60 + LOGIN_UDPHDR_LEN + LR_DNS_MSG_PEEK)

enum lr_dns_verdict {
	LR_DNS_PASS,
	LR_DNS_MORE,		/* decided by bytes past len: read LR_DNS_PEEK */
	LR_DNS_LOCAL_SOURCE,	/* a query for a name from 127.0.0.1 or lan: logged, passed */
	LR_DNS_ANSWER,		/* an A or AAAA query for a name from a LAN client */
};

struct lr_dns_query {
	size_t udp;		/* offset of the UDP header */
	int name;		/* the name asked for (LOCAL_SOURCE and ANSWER) */
};

/*
 * Reads a packet at loginredirect's pre-routing hook: pkt holds len bytes
 * from the network header on, wire_len the bytes the packet has from there.
 * An unfragmented IPv4 UDP datagram to port 53 that the packet holds whole,
 * not from wan, with a query (QR clear) whose question starts with one of
 * the names; then its source and its type. Reads nothing beyond len.
 */
enum lr_dns_verdict lr_dns_read(const struct RedirectNames *n, const u8 *wan, const u8 *lan,
				const u8 *pkt, size_t len, size_t wire_len,
				struct lr_dns_query *q);

/* The bytes of a segment's headers the HTTP hook looks at. */
#define LR_HTTP_PEEK (60 + LOGIN_TCPHDR_LEN)
/* The most of a request's payload the reader looks at: request line and Host header. */
#define LR_HTTP_PAYLOAD_PEEK 1024

enum lr_http_verdict {
	LR_HTTP_PASS,
	LR_HTTP_MORE,		/* decided by bytes past len: read LR_HTTP_PEEK */
	LR_HTTP_NO_IPHDR,	/* shorter than an IPv4 header: logged, passed */
	LR_HTTP_NO_TCPHDR,	/* a TCP segment without room for its header: logged, passed */
	LR_HTTP_PAYLOAD,	/* a segment to port 80 with payload: read it */
};

struct lr_http_segment {
	size_t ihl;		/* IPv4 header length */
	size_t payload;		/* offset of the TCP payload */
	u32 plen;		/* its length */
};

/*
 * Reads a packet at loginredirect's local-in hook as lr_dns_read() does: an
 * unfragmented IPv4 TCP segment to port 80 that the packet holds whole,
 * with payload. Reads nothing beyond len.
 */
enum lr_http_verdict lr_http_read(const u8 *pkt, size_t len, size_t wire_len,
				  struct lr_http_segment *s);

/*
 * 1 when payload (len bytes) is a request for the start or login page with
 * one of the names as host; 0 otherwise (also for lines without an end).
 */
int lr_request_matches(const struct RedirectNames *n, const u8 *payload, size_t len);

/* The whole response text for url into out (LR_RESPONSE_MAX + 1 bytes); its length. */
size_t lr_build_response(char *out, const char *url);

/* How much of a response of resp_len is sent for a request of req_len payload bytes. */
size_t lr_response_cut(size_t resp_len, size_t req_len);

/*
 * Turns a copied request (IPv4 header of iphlen bytes at ip, then its TCP
 * header, then resp_len response bytes) into the reply: addresses and ports
 * exchanged, sequence numbers from the request, FIN+ACK, lengths and
 * checksums. The TCP header must already be cut to 20 bytes (no options:
 * the request's timestamp would be stale in the other direction).
 */
void lr_make_reply(u8 *ip, size_t iphlen, u32 req_payload_len, size_t resp_len);

#ifdef __cplusplus
}
#endif

#endif /* LOGIN_REDIRECT_H */
