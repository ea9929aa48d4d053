/*
 * The fuzz harnesses' own reading of the login modules' answers: a DNS
 * message decoder written apart from the modules' builders (names with
 * compression pointers, records, bounds), and the checks of an answer
 * against the query it answers. Any mismatch aborts.
 */
#ifndef DNS_CHECK_H
#define DNS_CHECK_H

#include <stddef.h>
#include <stdint.h>

#define DC_NAME_MAX 320	/* room for "router." before a 255-byte name */
#define DC_MAX_RR 8

struct dc_rr {
	char name[DC_NAME_MAX];		/* dotted, without the final dot */
	uint16_t type, klass;
	uint32_t ttl;
	size_t rdata;			/* offset of the data in the message */
	uint16_t rdlen;
};

struct dc_msg {
	uint16_t id, flags, qd, an, ns, ar;
	char qname[DC_NAME_MAX];
	uint16_t qtype, qclass;
	int nrr;
	struct dc_rr rr[DC_MAX_RR];
	size_t end;			/* offset after the last record */
};

/* Decodes a message of len bytes (at most one question); 0, or -1 when malformed. */
int dc_decode(const uint8_t *msg, size_t len, struct dc_msg *m);

/* The name at *off (pointers followed), dotted; *off moves past it. 0 or -1. */
int dc_name(const uint8_t *msg, size_t len, size_t *off, char *out);

/* A name in wire form without its root byte, as dotted text. */
void dc_wire_text(const uint8_t *wire, size_t len, char *out);

uint16_t dc_get16(const uint8_t *p);
uint32_t dc_get32(const uint8_t *p);

/* Aborts unless cond holds; what says which check failed (shown by gdb/ASan). */
void dc_require(int cond, const char *what);

/*
 * Checks the UDP message of an address answer: udp (len bytes: UDP header,
 * then DNS) answers the client's UDP header and DNS message (query, at
 * least 4 bytes) for the name (dotted), in DNS or mDNS mode, with the
 * record type and address (addr_len bytes).
 */
void dc_check_addr_answer(const uint8_t *udp, size_t len, const uint8_t *client_udp,
			  const uint8_t *query, const char *name, int mdns, uint16_t qtype,
			  uint16_t atype, uint32_t ttl, const uint8_t *addr, size_t addr_len);

/* The same for the discovery answer to a PTR (12) or SRV (33) query for name. */
void dc_check_sd_answer(const uint8_t *udp, size_t len, const uint8_t *client_udp,
			const uint8_t *query, const char *name, uint16_t qtype);

#endif /* DNS_CHECK_H */
