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

/* The bytes of a segment's headers the hook looks at: IPv4 and TCP with options. */
#define TIP_HDR_PEEK (60 + 60)

enum tip_read { TIP_READ_PASS, TIP_READ_MORE, TIP_READ_SEGMENT };

struct tip_segment {
	size_t ihl;		/* IPv4 header length; the TCP header follows */
	size_t thl;		/* TCP header length, options included */
	u32 plen;		/* TCP payload length */
};

/*
 * Reads a packet at conflicttip's hook: pkt holds len bytes from the
 * network header on, wire_len the bytes the packet has from there. An
 * unfragmented IPv4 TCP segment to conflict (4 bytes, network order), port
 * 80, that the packet holds whole, headers included. TIP_READ_MORE when
 * that depends on bytes past len: read min(wire_len, TIP_HDR_PEEK). On
 * TIP_READ_SEGMENT both headers lie whole within len.
 */
enum tip_read tip_segment_read(const u8 *pkt, size_t len, size_t wire_len, const u8 *conflict,
			       struct tip_segment *s);

/* The connection of an intercepted request, every field in network order. */
struct tip_conn {
	__be32 client_ip, server_ip;
	__be16 ip_id, client_port, server_port;
};

/* The connection of the segment with IPv4 header ip and TCP header tcp. */
void tip_conn_of(struct tip_conn *c, const u8 *ip, const u8 *tcp);

/* True for the client's FIN (FIN and ACK set) on connection c. */
bool tip_is_close(const struct tip_conn *c, const u8 *ip, const u8 *tcp);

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
