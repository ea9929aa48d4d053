/* SPDX-License-Identifier: GPL-2.0 */
/*
 * conflicttip as plain C: the tip page texts, the path of the intercepted
 * request, the /proc report and the TCP header of the two replies.
 */
#ifndef LOGIN_TIP_H
#define LOGIN_TIP_H

#include "login_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TIP_HEADER_SIZE 128
#define TIP_BODY_SIZE 1024
#define TIP_REPORT_SIZE 256
#define TIP_PATH_SIZE 128
#define TIP_PATH_SCAN 128	/* how far the path's end is looked for */
/* The most of a request the hook looks at: "GET " and the path scan. */
#define TIP_PEEK (4 + TIP_PATH_SCAN + 1)
#define TIP_WINDOW 16384

/* Builds body and header (cut to fit); returns the body length, *hlen the header's. */
size_t tip_page_build(char *header, char *body, const char *domain, const char *path,
		      size_t *hlen);

/*
 * The path of a request: payload (len bytes) starts with "GET"; the text
 * after "GET " up to the next space, or "/" when a newline comes first or
 * no space is found within TIP_PATH_SCAN characters. Returns 0, or -1 when
 * the payload is empty or does not start with "GET".
 */
int tip_request_path(const u8 *payload, size_t len, char *path);

/* The /proc line; tip_ip in host order. Returns its length. */
size_t tip_report(char *out, u32 tip_ip, const char *path, int stage);

/*
 * The reply's TCP header (tcp_len bytes, 20..60) from the client's:
 * ports exchanged, sequence numbers from the client's, FIN added, window
 * 16384, checksum 0, options as no-operation bytes. fack: the final
 * acknowledgement (FIN cleared, ACK set, the client's FIN acknowledged).
 */
void tip_tcp_reply(u8 *out, const u8 *client, size_t tcp_len, u32 client_payload_len,
		   bool fack);

#ifdef __cplusplus
}
#endif

#endif /* LOGIN_TIP_H */
