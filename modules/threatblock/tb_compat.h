/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The rule and log logic of threatblock is plain C over plain data: the same
 * files are compiled into the kernel module and into the user-space unit
 * tests. This header is the only place that knows which of the two it is,
 * but for the packet reader tb_pkt_header, which block_packet.h makes
 * inline in the module.
 */
#ifndef TB_COMPAT_H
#define TB_COMPAT_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/string.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/stdarg.h>
#include <linux/compiler.h>
#include <linux/rcupdate.h>
#else
#include <stdint.h>
#include <stddef.h>
#include <string.h>
#include <stdio.h>
#include <stdarg.h>
#include <errno.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t s32;
typedef uint64_t u64;
typedef int64_t s64;
#endif

/*
 * The packet check reads the rule chains without the table's lock, inside an
 * RCU read-side section; writers hold the lock. The chain links are published
 * with tb_rcu_assign() and read by the packet check with tb_rcu_deref();
 * writers read them with tb_protected(). Words the packet check reads or
 * writes beside the writers (rule_count, the security switch, last_hit) go
 * through TB_READ_ONCE/TB_WRITE_ONCE. In user space the same operations are
 * C11 atomics, so tests can run readers and writers on threads.
 */
#ifdef __KERNEL__
#define TB_RCU			__rcu
#define tb_rcu_deref(p)		rcu_dereference(p)
#define tb_protected(p)		rcu_dereference_protected(p, 1)
#define tb_rcu_assign(p, v)	rcu_assign_pointer(p, v)
#define tb_rcu_init(p, v)	RCU_INIT_POINTER(p, v)
#define TB_READ_ONCE(x)		READ_ONCE(x)
#define TB_WRITE_ONCE(x, v)	WRITE_ONCE(x, v)
#else
#define TB_RCU
#define tb_rcu_deref(p)		__atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define tb_protected(p)		(p)
#define tb_rcu_assign(p, v)	__atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define tb_rcu_init(p, v)	((p) = (v))
#define TB_READ_ONCE(x)		__atomic_load_n(&(x), __ATOMIC_RELAXED)
#define TB_WRITE_ONCE(x, v)	__atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Kernel log line of this module: the environment (kernel glue or test)
 * supplies it. The message carries the calling function and source line.
 */
void tb_log(const char *func, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

#define TB_LOG(fmt, ...) tb_log(__func__, __LINE__, fmt, ##__VA_ARGS__)

/*
 * The same for a message any packet can cause: the environment may drop
 * some of a burst (the kernel glue writes at most what net_ratelimit() lets
 * through), so that traffic cannot flood the log.
 */
void tb_log_limited(const char *func, int line, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

#define TB_LOG_LIMITED(fmt, ...) tb_log_limited(__func__, __LINE__, fmt, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* TB_COMPAT_H */
