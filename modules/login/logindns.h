/* SPDX-License-Identifier: GPL-2.0 */
/* The answer builders of logindns, for other modules. */
#ifndef LOGINDNS_H
#define LOGINDNS_H

#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/udp.h>

#include "login_dns.h"

/*
 * Each takes the client's packet, copies of its network, UDP and DNS
 * headers (the DNS one as the recogniser saw it) and the recognised query
 * (its type, the matched name and DNS or mDNS mode). Nothing is sent when
 * no route, device or buffer is available.
 */
void dlogin_dns_output(struct sk_buff *skb, const struct iphdr *iph, const struct udphdr *udph,
		       const u8 *dnsh, const struct ldns_query *q);
void dlogin6_dns_output(struct sk_buff *skb, const struct ipv6hdr *ip6h,
			const struct udphdr *udph, const u8 *dnsh, const struct ldns_query *q);
void dlogin_dns_output_sd(struct sk_buff *skb, const struct iphdr *iph,
			  const struct udphdr *udph, const u8 *dnsh, const struct ldns_query *q);

#endif /* LOGINDNS_H */
