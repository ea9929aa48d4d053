// SPDX-License-Identifier: GPL-2.0
#include "login_tip.h"

#ifdef __KERNEL__
#include <linux/kernel.h>
#else
#include <stdio.h>
#endif

// Writes the texts and TCP header bytes for answering an intercepted HTTP request: a 503 page
// whose script loads the given path from the given domain, a one-line report, and the header of
// the reply. The functions share no state; the printed texts pass through fitted(), so the lengths
// returned are those the buffers really hold.
static size_t fitted(int n, size_t size)
{
	if (n < 0)
		return 0;
	return (size_t)n >= size ? size - 1 : (size_t)n;
}

size_t tip_page_build(char *header, char *body, const char *domain, const char *path,
		      size_t *hlen)
{
	size_t blen;

	// The body comes first because the header states its length, after any cut.
	blen = fitted(snprintf(body, TIP_BODY_SIZE,
		"<HTML><meta http-equiv=\"Cache-Control\" content=\"no-cache\">\r\n"
		"<meta http-equiv=\"Pragma\" content=\"no-cache\">\r\n"
		"<meta http-equiv=\"Expires\" content=\"0\">\r\n"
		"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n"
		"<script language=\"JavaScript\" type=\"text/javascript\">\r\n"
		"function redirect(){ window.location.href = \"http://%s%s\";}\r\n"
		"</script>\r\n<BODY onLoad=\"redirect()\"></BODY></HTML>\r\n\r\n",
		domain, path), TIP_BODY_SIZE);
	*hlen = fitted(snprintf(header, TIP_HEADER_SIZE,
		"HTTP/1.1 503 Service Unavailable\r\nConnection: Close\r\n"
		"Content-Type: text/html\r\nContent-Length: %d\r\n\r\n", (int)blen),
		TIP_HEADER_SIZE);
	return blen;
}

int tip_request_path(const u8 *payload, size_t len, char *path)
{
	size_t i;

	if (len < 3 || memcmp(payload, "GET", 3))
		return -1;
	strcpy(path, "/");
	for (i = 4; i < len && i < 4 + TIP_PATH_SCAN; i++) {
		if (payload[i] == '\n')
			return 0;
		// For "GET /a HTTP/1.1" the space is at index 6, so n is 2 and path becomes "/a".
		if (payload[i] == ' ') {
			size_t n = i - 4;

			if (n > TIP_PATH_SIZE - 1)
				n = TIP_PATH_SIZE - 1;
			memcpy(path, payload + 4, n);
			path[n] = 0;
			return 0;
		}
	}
	return 0;
}

enum tip_read tip_segment_read(const u8 *pkt, size_t len, size_t wire_len, const u8 *conflict,
			       struct tip_segment *s)
{
	size_t ihl, tot, thl;

	s->ihl = s->thl = 0;
	s->plen = 0;
	if (len > wire_len)
		len = wire_len;
	if (len < LOGIN_IPHDR_LEN)
		return len < wire_len ? TIP_READ_MORE : TIP_READ_PASS;
	ihl = login_ipv4_whole(pkt, wire_len, 6, &tot);
	if (!ihl || memcmp(pkt + 16, conflict, 4) || tot < ihl + LOGIN_TCPHDR_LEN)
		return TIP_READ_PASS;
	if (len < ihl + LOGIN_TCPHDR_LEN)
		return TIP_READ_MORE;
	thl = (size_t)(pkt[ihl + 12] >> 4) * 4;
	if (lw_get16(pkt + ihl + 2) != 80 || thl < LOGIN_TCPHDR_LEN || tot < ihl + thl)
		return TIP_READ_PASS;
	/* the whole TCP header: the replies have its length */
	if (len < ihl + thl)
		return TIP_READ_MORE;
	s->ihl = ihl;
	s->thl = thl;
	s->plen = (u32)(tot - ihl - thl);
	return TIP_READ_SEGMENT;
}

void tip_conn_of(struct tip_conn *c, const u8 *ip, const u8 *tcp)
{
	memcpy(&c->client_ip, ip + 12, 4);
	memcpy(&c->server_ip, ip + 16, 4);
	memcpy(&c->ip_id, ip + 4, 2);
	memcpy(&c->client_port, tcp, 2);
	memcpy(&c->server_port, tcp + 2, 2);
}

bool tip_is_close(const struct tip_conn *c, const u8 *ip, const u8 *tcp)
{
	struct tip_conn now;

	tip_conn_of(&now, ip, tcp);
	return now.client_ip == c->client_ip && now.server_ip == c->server_ip &&
	       now.client_port == c->client_port && now.server_port == c->server_port &&
	       (tcp[13] & 0x11) == 0x11;
}

size_t tip_report(char *out, u32 tip_ip, const char *path, int stage)
{
	return fitted(snprintf(out, TIP_REPORT_SIZE, "%u.%u.%u.%u %s %s\r\n",
			       (unsigned int)(tip_ip >> 24), (unsigned int)(tip_ip >> 16 & 0xFF),
			       (unsigned int)(tip_ip >> 8 & 0xFF), (unsigned int)(tip_ip & 0xFF),
			       path, stage > 2 ? "success" : "fail"), TIP_REPORT_SIZE);
}

void tip_tcp_reply(u8 *out, const u8 *client, size_t tcp_len, u32 client_payload_len,
		   bool fack)
{
	u32 ack = lw_get32(client + 4) + client_payload_len;

	// out must not be the client's own header: its source port would be overwritten before it is
	// read.
	memcpy(out, client + 2, 2);
	memcpy(out + 2, client, 2);
	memcpy(out + 4, client + 8, 4);
	memcpy(out + 12, client + 12, 8);
	out[13] |= 0x01;
	if (fack) {
		out[13] = (u8)((out[13] & ~0x01) | 0x10);
		// A FIN takes one sequence number: client sequence 1000 without payload is acknowledged as
		// 1001.
		ack++;
	}
	lw_put32(out + 8, ack);
	lw_put16(out + 14, TIP_WINDOW);
	lw_put16(out + 16, 0);
	if (tcp_len > LOGIN_TCPHDR_LEN)
		memset(out + LOGIN_TCPHDR_LEN, 1, tcp_len - LOGIN_TCPHDR_LEN);
}
