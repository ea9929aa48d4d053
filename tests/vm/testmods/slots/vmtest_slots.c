// SPDX-License-Identifier: GPL-2.0
/*
 * Rig test module for decouple: logs the value of every slot as it finds it,
 * fills block_rule_match_for_NSS_ptr with its own check, calls through it the
 * way a user of the slot must, and empties it again on unload.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/rcupdate.h>

#include "decouple.h"

// Exercises the decouple slots from a separate module at load and unload. Init logs the slots
// first, then claims the match slot with this function and calls it through the pointer under RCU;
// exit clears the slot and waits for readers. The match returns 1 only for equal addresses, equal
// ports and protocol 17, so the logged result is predictable.
static int vmtest_nss_match(__be32 saddr, __be32 daddr, __be16 sport,
			    __be16 dport, u8 protocol)
{
	return saddr == daddr && sport == dport && protocol == 17;
}

static int __init vmtest_slots_init(void)
{
	decouple_nss_match_fn fn;
	// Stays -1 if no call is made, which the handler's 0 or 1 can't be mistaken for.
	int ret = -1;

	// The pointer is only compared with NULL, never followed, so no read lock is needed.
	pr_info("vmtest_slots: block_rule_match_for_NSS_ptr=%d\n",
		rcu_access_pointer(block_rule_match_for_NSS_ptr) != NULL);
	pr_info("vmtest_slots: blockingc_remove_related_hw_accel_entries=%d\n",
		rcu_access_pointer(blockingc_remove_related_hw_accel_entries) != NULL);
	pr_info("vmtest_slots: url_class_remove_related_hw_accel_entries=%d\n",
		rcu_access_pointer(url_class_remove_related_hw_accel_entries) != NULL);
	pr_info("vmtest_slots: ecm_nss_ipv4_register_L3_hook_status=%d\n",
		ecm_nss_ipv4_register_L3_hook_status);
	pr_info("vmtest_slots: threshold_kick_sct=%d\n", threshold_kick_sct);
	pr_info("vmtest_slots: threshold_kick_sct_v6=%d\n", threshold_kick_sct_v6);
	pr_info("vmtest_slots: ecm_iterate_ct_interval=%d\n", ecm_iterate_ct_interval);
	pr_info("vmtest_slots: ct_totally_acceled_by_sfe_from_nss=%d\n",
		ct_totally_acceled_by_sfe_from_nss);
	pr_info("vmtest_slots: pkts_totally_forwarded_via_sfe=%d\n",
		pkts_totally_forwarded_via_sfe);
	pr_info("vmtest_slots: ct_totally_kicked_by_sfe=%d\n", ct_totally_kicked_by_sfe);

	// An occupied slot fails the load and keeps its handler.
	if (rcu_access_pointer(block_rule_match_for_NSS_ptr))
		return -EBUSY;
	rcu_assign_pointer(block_rule_match_for_NSS_ptr, vmtest_nss_match);

	rcu_read_lock();
	fn = rcu_dereference(block_rule_match_for_NSS_ptr);
	if (fn)
		ret = fn(htonl(0x0a000001), htonl(0x0a000001), htons(53), htons(53), 17);
	rcu_read_unlock();
	pr_info("vmtest_slots: call through slot returned %d\n", ret);
	return 0;
}

static void __exit vmtest_slots_exit(void)
{
	RCU_INIT_POINTER(block_rule_match_for_NSS_ptr, NULL);
	// Callers that fetched the pointer earlier may still be running vmtest_nss_match, so unloading
	// must wait for them after the slot is cleared.
	synchronize_rcu();
	pr_info("vmtest_slots: slot emptied\n");
}

module_init(vmtest_slots_init);
module_exit(vmtest_slots_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("VM rig test module: uses the decouple slots");
