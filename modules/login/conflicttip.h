/* SPDX-License-Identifier: GPL-2.0 */
/* What conflicttip offers other modules. */
#ifndef CONFLICTTIP_H
#define CONFLICTTIP_H

#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/tcp.h>

/* iph and tcph: copies of the client's headers (tcph with its options). */
void dlogin_http_output(struct sk_buff *skb, const struct iphdr *iph, const struct tcphdr *tcph);
void dlogin_fack_output(struct sk_buff *skb, const struct iphdr *iph, const struct tcphdr *tcph);
const char *dlogin_qz_domain(void);
const char *dlogin_qz_conflicttips_path(void);

#endif /* CONFLICTTIP_H */
