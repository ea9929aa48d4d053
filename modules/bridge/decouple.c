// SPDX-License-Identifier: GPL-2.0
/*
 * decouple: shared hook slots.
 *
 * Defines and exports the variables through which threatblock and the
 * platform's flow-acceleration modules reach each other. No hooks, no /proc
 * entries, no parameters: the slots simply always exist while any user is
 * loaded. See decouple.h for how a slot is filled, emptied and called.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/printk.h>

#include "decouple.h"

decouple_nss_match_fn __rcu block_rule_match_for_NSS_ptr;
EXPORT_SYMBOL_GPL(block_rule_match_for_NSS_ptr);

decouple_hw_accel_remove_fn __rcu blockingc_remove_related_hw_accel_entries;
EXPORT_SYMBOL_GPL(blockingc_remove_related_hw_accel_entries);

decouple_url_class_remove_fn __rcu url_class_remove_related_hw_accel_entries;
EXPORT_SYMBOL(url_class_remove_related_hw_accel_entries);

int ecm_nss_ipv4_register_L3_hook_status;
EXPORT_SYMBOL(ecm_nss_ipv4_register_L3_hook_status);

int threshold_kick_sct;
EXPORT_SYMBOL(threshold_kick_sct);

int threshold_kick_sct_v6;
EXPORT_SYMBOL(threshold_kick_sct_v6);

/* Connection-tracking walk period of the acceleration engine. */
int ecm_iterate_ct_interval = 6000;
EXPORT_SYMBOL(ecm_iterate_ct_interval);

int ct_totally_acceled_by_sfe_from_nss;
EXPORT_SYMBOL(ct_totally_acceled_by_sfe_from_nss);

int pkts_totally_forwarded_via_sfe;
EXPORT_SYMBOL(pkts_totally_forwarded_via_sfe);

int ct_totally_kicked_by_sfe;
EXPORT_SYMBOL(ct_totally_kicked_by_sfe);

static int __init decouple_init(void)
{
	pr_info("decouple module init.\n");
	return 0;
}

static void __exit decouple_exit(void)
{
	pr_info("decouple module exitting.\n");
}

module_init(decouple_init);
module_exit(decouple_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Shared hook slots between modules and the flow-acceleration engine");
