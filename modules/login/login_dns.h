/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Login host name answers as plain C: the names in DNS wire form, the
 * recognition of a query over the bytes a packet holds, and the UDP
 * messages (UDP header, DNS header, body) of the three answers.
 */
#ifndef LOGIN_DNS_H
#define LOGIN_DNS_H

#include "login_wire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Deployment values compiled into the modules. */
#define LOGIN_NAME_DEFAULT "routerlogin.lan"	/* the router's login host name */
#define LOGIN_ALT_NAME "homerouter.lan"		/* its second brand name */
#define LOGIN_MDNS_HOST "homerouter"		/* SRV target: <label>.local */
#define LOGIN_DISCOVER_UUID "5f1c2a9e-7d3b-4e8a-9c61-0b2d4f6e8a13"
#define LOGIN_DISCOVER_DEFAULT "_alexa._tcp.local router._alexa._tcp.local"

#define LDNS_MAX_NAMES 4
#define LDNS_WIRE_MAX 255	/* wire form without the root byte */
#define LDNS_TEXT_MAX 254	/* longer names are cut to this */
/* The most of a query the recogniser looks at: header, name, root, type. */
#define LDNS_QUERY_PEEK (LOGIN_DNSHDR_LEN + LDNS_WIRE_MAX + 3)

#define LDNS_TYPE_A 1
#define LDNS_TYPE_PTR 12
#define LDNS_TYPE_TXT 16
#define LDNS_TYPE_AAAA 28
#define LDNS_TYPE_SRV 33

struct LoginName {
	u8 wire[LDNS_WIRE_MAX];
	u16 len;
	bool alternative;
};

struct DnsAnswerState {
	struct LoginName login[LDNS_MAX_NAMES];
	int n_login;
	struct LoginName discover[LDNS_MAX_NAMES];
	int n_discover;
	u8 lan_ip[4];
	u8 lan_ip6[16];
};

/*
 * text (at most text_len bytes, cut to LDNS_TEXT_MAX) to wire form: each
 * label preceded by its length, no root byte. Returns the wire length, or
 * -1 for an empty name, an empty label or a label over 63 bytes, or when
 * the result would not fit cap.
 */
int ldns_name_wire(const char *text, size_t text_len, u8 *out, size_t cap);

/*
 * Fills tab from a list of names separated by single spaces (at most max
 * entries; further names are ignored). Returns the count, or -1 when a
 * name is malformed. A name equal to alt gets the alternative flag.
 */
int ldns_names_parse(struct LoginName *tab, int max, const char *list, const char *alt);

enum ldns_kind { LDNS_PASS, LDNS_ADDR, LDNS_DISCOVER };

struct ldns_query {
	enum ldns_kind kind;
	bool mdns;
	int login;		/* index of the matched login name, or -1 */
	int discover;		/* index of the matched discovery name, or -1 */
	u16 qtype;
};

/*
 * Recognises a query: dns holds the len bytes of the UDP payload that the
 * packet carries (len may be anything). Reads nothing beyond len.
 */
void ldns_recognise(const struct DnsAnswerState *st, const u8 *dns, size_t len,
		    bool mdns, bool ipv6, struct ldns_query *q);

/*
 * The most of a packet, from its network header, that the packet reader
 * looks at: an IPv4 header with options (or the IPv6 header), the UDP
 * header and the query peek.
 */
#define LDNS_PACKET_PEEK (60 + LOGIN_UDPHDR_LEN + LDNS_QUERY_PEEK)

/* Where the parts of a query lie in the bytes given to ldns_packet_read(). */
struct ldns_packet {
	size_t udp;		/* offset of the UDP header */
	size_t dns_len;		/* bytes of the DNS message at udp + 8 */
	struct ldns_query q;
};

enum ldns_read { LDNS_READ_DONE, LDNS_READ_MORE };

/*
 * Reads a packet as logindns' hooks see it: pkt holds len bytes from the
 * network header on, wire_len the bytes the packet has from there (len may
 * be less). IPv4 must carry UDP directly, unfragmented, with a total length
 * the packet holds; with ignore_me set, one addressed to st->lan_ip is left
 * alone. IPv6 must carry UDP as its next header (no extension headers are
 * walked) and is left alone whenever ignore_me is set. The UDP destination
 * port picks DNS (53) or mDNS (5353) mode; the message is recognised by
 * ldns_recognise() and the result left in p->q (kind LDNS_PASS for
 * anything else).
 *
 * Returns LDNS_READ_MORE, with nothing decided, when the answer depends on
 * bytes past len that the packet has: call again with
 * min(wire_len, LDNS_PACKET_PEEK) bytes. Reads nothing beyond len.
 */
enum ldns_read ldns_packet_read(const struct DnsAnswerState *st, const u8 *pkt, size_t len,
				size_t wire_len, bool ipv6, bool ignore_me, struct ldns_packet *p);

/* One address record: the answer's shape. */
struct ldns_rr {
	bool mdns;	/* mDNS: no question, flags |= 0x8400, cache-flush class */
	u16 qtype;	/* type in the question (DNS mode) */
	u16 atype;	/* type of the answer record */
	u32 ttl;
	const u8 *rdata;
	u16 rdlen;
};

/* Bytes after the DNS header of an address answer for a name of name_len. */
size_t ldns_addr_body_len(const struct ldns_rr *rr, size_t name_len);

/*
 * The UDP message of an address answer into out (cap bytes): the client's
 * UDP header with ports exchanged and the length set (checksum 0), the DNS
 * header and the body. Returns its length, or 0 when it does not fit.
 */
size_t ldns_build_addr(u8 *out, size_t cap, const u8 *client_udp, const u8 *client_dns,
		       const u8 *name, size_t name_len, const struct ldns_rr *rr);

/* The rr that logindns answers with for a recognised address query. */
void ldns_addr_rr(const struct DnsAnswerState *st, const struct ldns_query *q, struct ldns_rr *rr);

/* Body length and UDP message of the discovery answer (PTR or SRV). */
size_t ldns_sd_body_len(u16 qtype, size_t name_len);
size_t ldns_build_sd(u8 *out, size_t cap, const u8 *client_udp, const u8 *client_dns,
		     const u8 *name, size_t name_len, u16 qtype);

#ifdef __cplusplus
}
#endif

#endif /* LOGIN_DNS_H */
