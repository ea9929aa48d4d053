// The kernel's whole neighbour table over rtnetlink, as raw reply messages.
#pragma once

#include "core/heap_buffer.h"

#include <cstdint>

inline constexpr size_t NEIGH_DUMP_FIRST_SIZE = 16384;
inline constexpr size_t NEIGH_DUMP_GROW_STEP = 8192;

// Appends every received datagram to buf from offset 0, growing it by 8192 bytes at
// a time. Returns the number of bytes stored, or -1 (the message is already written).
int neigh_dump(HeapArray<uint8_t> &buf);

// The dump as the refresh cycle and "get_ARP" take it: a first buffer of
// NEIGH_DUMP_FIRST_SIZE zeroed bytes, then neigh_dump. The number of bytes, or -1
// after "lanclientd: neigh buff malloc failed." or "lanclientd: get neigh failed."
int neigh_dump_fetch(HeapArray<uint8_t> &buf);
