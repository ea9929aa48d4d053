// The agent's memory pool: size-classed blocks in one area made at start-up,
// guarded by magic words that reveal overruns and double releases, with a
// guarded heap fallback when no block fits.
//
// Layout (all words in the machine's byte order): the table header, then per
// pool its head, its blocks (header word + data) and its tail word. On a 32-bit
// target the header is 40 bytes, a pool head 20 and a heap-fallback header 16;
// on a 64-bit host the pointer-sized fields (and the slot of each guard word,
// which keeps block data pointer-aligned) grow, so every size here is derived
// from the structures below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

inline constexpr uint16_t MMM_BLOCK_MAGIC = 0x5D6F;
inline constexpr uint32_t MMM_POOL_TAIL = 0xF4E2A0C7;
inline constexpr uint16_t MMM_DBGID_IDLE = 0x7FFF;
inline constexpr uint16_t MMM_DBGID_GENERAL = 0x7FFE;

// One row of a creation table; a zero size ends the table.
struct MmmCreateEntry {
    int32_t size;
    int32_t count;
};

struct MmmHeapBlock {
    uint16_t magic;
    uint16_t spare;
    int32_t length;
    MmmHeapBlock *prev;
    MmmHeapBlock *next;
};

// A guard word (block header or pool tail) in a slot as wide as a pointer.
struct alignas(void *) MmmWord {
    uint32_t value;
};

struct MmmPoolHead {
    int32_t size;
    int32_t blocks;
    int32_t free;
    int32_t usage;
    MmmWord *tail;
};

struct MmmTable {
    int32_t poolnum;
    uint8_t *poolend;
    int32_t dynamictimes;
    MmmHeapBlock *chainhead;
    pthread_mutex_t lock;
};

// The 32-bit target's figures (the table header also holds the C library's
// mutex and is checked by the tests).
static_assert(sizeof(void *) != 4 || (sizeof(MmmPoolHead) == 20 && sizeof(MmmHeapBlock) == 16 && sizeof(MmmWord) == 4),
              "pool records must keep their 32-bit layout");

// Block header word: bits 0-15 magic, 16-30 dbgId, 31 busy.
constexpr uint32_t mmm_block_header(uint16_t dbg_id, bool busy)
{
    return MMM_BLOCK_MAGIC | (static_cast<uint32_t>(dbg_id & 0x7FFF) << 16) | (busy ? 0x80000000u : 0u);
}

// The agent's table: 32x256, 64x128, 128x64, 256x32, 512x8, 1024x4, 2048x2, 4096x1.
extern const MmmCreateEntry CLOUD_POOL_TABLE[];

// Bytes of the area a creation table needs.
size_t mmm_area_size(const MmmCreateEntry *table);

void mmmInit(const MmmCreateEntry *table);
void *mmmAllocStatic(uint16_t dbgId, size_t size);
void *mmmAlloc(size_t size);
void mmmFree(void *address);
void mmmTableDump();

// True in a build whose pool blocks come from the heap one by one (the
// sanitizer builds): the counters are kept, the area's guard words are not
// used.
bool mmm_heap_blocks();
// Index of the pool a busy block is counted in (0-based), -1 for a heap
// fallback block or an address that is no block.
int mmm_block_pool(const void *address);

// The area's header (for statistics), or nothing before mmmInit.
const MmmTable *mmm_table();
// The head of pool index (0-based), or nothing.
const MmmPoolHead *mmm_pool_head(int index);
