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
