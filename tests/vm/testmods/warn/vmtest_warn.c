// SPDX-License-Identifier: GPL-2.0
/* Rig self-test module: warns once at load so the rig must report the run failed. */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/bug.h>

static int __init vmtest_warn_init(void)
{
	WARN(1, "vmtest_warn: deliberate warning at load\n");
	return 0;
}

static void __exit vmtest_warn_exit(void)
{
}

module_init(vmtest_warn_init);
module_exit(vmtest_warn_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("VM rig self-test: a module whose load warns");
