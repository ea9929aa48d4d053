/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The packet-building steps of loginlib: a route back to a LAN client, a
 * reply buffer that carries the client connection's tracking state, reply
 * network headers derived from the client's and the TCP/UDP checksum.
 * Callers own every buffer and route they pass.
 */
#ifndef LOGINLIB_H
#define LOGINLIB_H

#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <net/route.h>

u16 dlogin_csum_calc(const struct iphdr *iph, void *l4, int payload_len);
struct rtable *dlogin_rtable(const struct iphdr *iph);
void dlogin_skb_prep(struct sk_buff *nskb, struct sk_buff *oskb, struct rtable *rt);
/* oskb must hold its Ethernet header (the reply goes to its source address). */
void dlogin6_skb_prep(struct sk_buff *nskb, const struct sk_buff *oskb);
struct iphdr *dlogin_iphdr_set(struct sk_buff *nskb, const struct iphdr *iph);
struct iphdr *dlogin_iphdr_set_sd(struct sk_buff *nskb, const struct iphdr *iph, const char *src);
struct iphdr *dlogin_iphdr_mdns_set(struct sk_buff *nskb, const struct iphdr *iph, const char *src);
struct ipv6hdr *dlogin_ip6hdr_set(struct sk_buff *nskb, const struct ipv6hdr *ip6h);

#endif /* LOGINLIB_H */
