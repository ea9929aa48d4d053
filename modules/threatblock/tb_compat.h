/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The rule and log logic of threatblock is plain C over plain data: the same
 * files are compiled into the kernel module and into the user-space unit
 * tests. This header is the only place that knows which of the two it is.
 */
#ifndef TB_COMPAT_H
#define TB_COMPAT_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/string.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/stdarg.h>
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

#ifdef __cplusplus
}
#endif

#endif /* TB_COMPAT_H */
