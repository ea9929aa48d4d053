/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Packet hook slots of the network core: every received and every
 * transmitted packet is offered to the handler stored here, with its
 * EtherType (skb->protocol), network header and link-layer header set. A
 * nonzero return drops the packet.
 *
 * A router kernel that provides these slots itself exports them from its
 * network core; there the blockhooks module is not built into the image and
 * not loaded (it would clash with the kernel's own symbols). On a stock
 * kernel, such as Debian's, blockhooks provides them from netfilter hooks.
 *
 * The owner stores its handler with WRITE_ONCE(), empties the slot before it
 * unloads and then waits with synchronize_rcu(); callers read the slot once
 * inside an RCU read-side section.
 */
#ifndef BLOCKHOOKS_H
#define BLOCKHOOKS_H

struct sk_buff;

typedef int (*blocking_hook_fn)(struct sk_buff *skb);

extern blocking_hook_fn blocking_recv;
extern blocking_hook_fn blocking_xmit;

#endif /* BLOCKHOOKS_H */
