// SPDX-License-Identifier: GPL-2.0
/*
 * Rig test module with a GPL-incompatible licence. It refers to all ten
 * decouple slots; loading it must fail with exactly the GPL-only ones unknown.
 */
#include <linux/module.h>
#include <linux/init.h>

#include "decouple.h"

static int __init vmtest_nongpl_init(void)
{
	pr_info("vmtest_nongpl: loaded %d %d %d %d %d %d %d %d %d %d\n",
		rcu_access_pointer(block_rule_match_for_NSS_ptr) != NULL,
		rcu_access_pointer(blockingc_remove_related_hw_accel_entries) != NULL,
		rcu_access_pointer(url_class_remove_related_hw_accel_entries) != NULL,
		ecm_nss_ipv4_register_L3_hook_status, threshold_kick_sct,
		threshold_kick_sct_v6, ecm_iterate_ct_interval,
		ct_totally_acceled_by_sfe_from_nss, pkts_totally_forwarded_via_sfe,
		ct_totally_kicked_by_sfe);
	return 0;
}

static void __exit vmtest_nongpl_exit(void)
{
}

module_init(vmtest_nongpl_init);
module_exit(vmtest_nongpl_exit);
MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("VM rig test module: GPL-only slots must stay out of reach");
