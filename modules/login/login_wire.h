/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Packet building steps shared by the login-domain modules, as plain C over
 * byte buffers: the IPv4 and IPv6 headers of a reply derived from the
 * client's, the TCP/UDP checksums, address texts. All multi-byte fields in
 * the buffers are in network byte order; the helpers read and write them
 * byte by byte, so no alignment is assumed.
 */
#ifndef LOGIN_WIRE_H
#define LOGIN_WIRE_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/string.h>
#else
#include "modlogic_user.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define LOGIN_IPHDR_LEN 20
#define LOGIN_IP6HDR_LEN 40
#define LOGIN_UDPHDR_LEN 8
#define LOGIN_TCPHDR_LEN 20
#define LOGIN_DNSHDR_LEN 12
#define LOGIN_ETHHDR_LEN 14

static inline u16 lw_get16(const u8 *p)
{
	return (u16)((p[0] << 8) | p[1]);
}

static inline u32 lw_get32(const u8 *p)
{
	return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

static inline void lw_put16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}

static inline void lw_put32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

/*
 * TCP or UDP checksum over IPv4: the transport header at l4 (checksum field
 * already 0) plus payload_len bytes after it, with the pseudo-header taken
 * from iph. Returns 0 for any protocol but TCP and UDP. Host order.
 */
u16 login_csum(const u8 *iph, const u8 *l4, size_t payload_len);

/* The IPv4 header checksum over len bytes (its checksum field included). */
u16 login_ip_csum(const u8 *iph, size_t len);

/*
 * A 20-byte reply header from the client's first 20 bytes: header length 5,
 * Don't Fragment set, the given TTL and addresses; total length, ID and
 * checksum are left for the caller.
 */
void login_iphdr_fill(u8 *out, const u8 *client, u8 ttl, const u8 *saddr, const u8 *daddr);

/* A 40-byte IPv6 reply header: addresses exchanged, UDP, hop limit 45. */
void login_ip6hdr_fill(u8 *out, const u8 *client);

/* UDP checksum over IPv6 of udp_len bytes at udp (field 0); 0 becomes 0xFFFF. */
u16 login_udp6_csum(const u8 *ip6h, const u8 *udp, size_t udp_len);

/*
 * The header length of an IPv4 packet (pkt holds at least its first 20
 * bytes) that carries proto, is not a fragment and lies whole within the
 * wire_len bytes the packet has: its total length goes to *tot. 0 for any
 * other packet.
 */
size_t login_ipv4_whole(const u8 *pkt, size_t wire_len, u8 proto, size_t *tot);

/* "a.b.c.d", four decimal numbers 0..255: 0, else -1. */
int login_parse_ipv4(const char *text, u8 *out);

/*
 * IPv6 text: groups of 1..4 hex digits, at most one "::"; no IPv4 tail.
 * 0 on success; -1 (and out all zero) otherwise.
 */
int login_parse_ipv6(const char *text, u8 *out);

#ifdef __cplusplus
}
#endif

#endif /* LOGIN_WIRE_H */
