/*
 * Kernel types for module logic compiled in user space (unit tests). A logic
 * header includes <linux/types.h> when __KERNEL__ is defined and this file
 * otherwise, so the same C file builds in both worlds.
 */
#ifndef MODLOGIC_USER_H
#define MODLOGIC_USER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <errno.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
/* Byte-order markers: plain integers here, checked by sparse in the kernel. */
typedef uint16_t __be16;
typedef uint32_t __be32;
typedef uint16_t __le16;
typedef uint32_t __le32;

#endif /* MODLOGIC_USER_H */
