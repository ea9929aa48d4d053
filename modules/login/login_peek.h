/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Kernel side of the packet readers in login_*.c: the readers take the
 * bytes of a packet from its network header on, as far as they want them.
 * A hook first hands them what the linear part holds (no copy, the usual
 * case), and only when a reader asks for more a copy of up to its peek.
 */
#ifndef LOGIN_PEEK_H
#define LOGIN_PEEK_H

#include <linux/skbuff.h>

/* Bytes the packet has from its network header on; 0 when it has none. */
static inline unsigned int login_wire_len(const struct sk_buff *skb)
{
	int noff = skb_network_offset(skb);

	if (noff < 0 || skb_headlen(skb) < noff)
		return 0;
	return skb->len - noff;
}

/* The linear bytes from the network header (at most want) and their count. */
static inline const u8 *login_head_bytes(const struct sk_buff *skb, unsigned int want,
					 unsigned int *len)
{
	int head = (int)skb_headlen(skb) - skb_network_offset(skb);

	*len = head > 0 ? min_t(unsigned int, head, want) : 0;
	return skb_network_header(skb);
}

/*
 * min(want, wire) bytes from the network header, copied into buf when they
 * are not linear; NULL when the packet does not hold them.
 */
static inline const u8 *login_peek_bytes(const struct sk_buff *skb, unsigned int want,
					 void *buf, unsigned int *len)
{
	*len = min(login_wire_len(skb), want);
	return skb_header_pointer(skb, skb_network_offset(skb), *len, buf);
}

#endif /* LOGIN_PEEK_H */
