/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Shared slots exported by the decouple module.
 *
 * Modules that must reach each other (and the platform's flow-acceleration
 * engine) go through these variables instead of linking against each other, so
 * either side can be loaded and unloaded on its own. decouple is loaded before
 * every user and unloaded after all of them.
 *
 * Function slots: the owner publishes with rcu_assign_pointer() and empties the
 * slot (RCU_INIT_POINTER(slot, NULL) followed by synchronize_rcu()) before it
 * unloads; a caller loads the slot with rcu_dereference() inside
 * rcu_read_lock()/rcu_read_unlock() and calls it only when it is not NULL.
 */
#ifndef DECOUPLE_H
#define DECOUPLE_H

#include <linux/types.h>
#include <linux/compiler_types.h>

/* Address-only rule check: addresses and ports in network byte order; 1 on a match. */
typedef int (*decouple_nss_match_fn)(__be32 saddr, __be32 daddr,
				     __be16 sport, __be16 dport, u8 protocol);
/* Drops accelerated flows between two IPv4 addresses (native 32-bit values). */
typedef void (*decouple_hw_accel_remove_fn)(u32 addr1, u32 addr2);
/* Left to the acceleration modules; nothing in this system fills or calls it. */
typedef void (*decouple_url_class_remove_fn)(void);

/* GPL-only exports */
extern decouple_nss_match_fn __rcu block_rule_match_for_NSS_ptr;
extern decouple_hw_accel_remove_fn __rcu blockingc_remove_related_hw_accel_entries;

/* plain exports */
extern decouple_url_class_remove_fn __rcu url_class_remove_related_hw_accel_entries;
extern int ecm_nss_ipv4_register_L3_hook_status;
extern int threshold_kick_sct;
extern int threshold_kick_sct_v6;
extern int ecm_iterate_ct_interval;
extern int ct_totally_acceled_by_sfe_from_nss;
extern int pkts_totally_forwarded_via_sfe;
extern int ct_totally_kicked_by_sfe;

#endif /* DECOUPLE_H */
