/* SPDX-License-Identifier: GPL-2.0 */
/*
 * languard's logic over plain data: the port tag, the service check on
 * packets for the router and the /proc value of local_access_flag.
 */
#ifndef LANGUARD_LOGIC_H
#define LANGUARD_LOGIC_H

#include "bridge_logic.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LG_DEVICE_LIST_CAP	127	/* 126 characters and the NUL */
#define LG_DENY_ALL_CAP		255	/* 254 characters and the NUL */
#define LG_FLAG_WRITE_MAX	31

/* Port tag bits in the low byte of the traffic-control index. */
#define LG_TAG_DEVICE		0x01
#define LG_TAG_DENY_ALL		0x04

enum lg_mode {
	LG_MODE_NONE,		/* untagged: not checked */
	LG_MODE_STRICT,
	LG_MODE_RELAXED,	/* device_list port with local access allowed */
};

/* The tag of a frame that entered through port `name`. */
u8 lg_port_tag(const char *device_list, const char *deny_all, const char *name);

enum lg_mode lg_mode_of(u8 tag, int local_access_flag);

/* True when a packet to the router with that destination port is dropped. */
bool lg_tcp_closed(u16 dport, enum lg_mode mode);
bool lg_udp_closed(u16 dport, enum lg_mode mode, bool ipv6);

/* Protocol numbers of the transport headers the check reads. */
#define LG_PROTO_TCP	6
#define LG_PROTO_UDP	17

/*
 * The service check of a transport header: l4 holds len bytes of the
 * header of protocol proto (TCP needs 20 of them, UDP 8; fewer: the packet
 * continues). True when the packet is dropped.
 */
bool lg_transport_closed(u8 proto, const u8 *l4, size_t len, enum lg_mode mode, bool ipv6);

/* The bytes of an IPv4 packet the local-in check looks at. */
#define LG_IPV4_PEEK	(60 + 20)

/*
 * The IPv4 local-in check: pkt holds len bytes of the packet from its
 * network header on, wire_len the bytes the packet has (at least
 * min(wire_len, LG_IPV4_PEEK) of them must be given). True when dropped.
 */
bool lg_ipv4_closed(const u8 *pkt, size_t len, size_t wire_len, enum lg_mode mode);

/*
 * Reads the text of a local_access_flag write as a decimal integer
 * (leading blanks, an optional sign, digits; what follows is ignored):
 * 0 with *value set, -EINVAL for 32 bytes or more, -EPERM for text that
 * is not a number (or does not fit an int). *value is untouched on failure.
 */
int lg_parse_flag(const char *text, size_t count, int *value);

#ifdef __cplusplus
}
#endif

#endif /* LANGUARD_LOGIC_H */
