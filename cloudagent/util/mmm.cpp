#include "mmm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

const MmmCreateEntry CLOUD_POOL_TABLE[] = {
    {32, 256}, {64, 128}, {128, 64}, {256, 32}, {512, 8}, {1024, 4}, {2048, 2}, {4096, 1}, {0, 0},
};

#ifndef CLOUD_POOL_HEAP_BLOCKS
#define CLOUD_POOL_HEAP_BLOCKS 0
#endif

namespace {

MmmTable *area;

// In a sanitizer build every pool block is a heap block of exactly the size
// asked for, so that the sanitizer sees each overrun, use after release and
// leak; the pools' counters move as if the block had come from the area, so
// the table dump and the tests' accounting read the same. The header right
// before the data ends in the block header word, as in the area, and keeps
// the data as aligned as an area block's.
constexpr bool kHeapBlocks = CLOUD_POOL_HEAP_BLOCKS != 0;
constexpr uint32_t kHeapBlockCheck = 0x4D4D4D48;

struct MmmLoanHeader {
    int32_t pool; // index of the pool the block is counted in
    int32_t size; // bytes asked for
    MmmWord check;
    MmmWord word; // block header word: magic, dbgId, busy
};

constexpr size_t kWord = sizeof(MmmWord);
constexpr size_t kPoolHeadSize = sizeof(MmmPoolHead);
constexpr size_t kHeapHeaderSize = sizeof(MmmHeapBlock);

const char *const kNotInitialised = "memory talbe has not been initialized\n";

uint8_t *area_bytes()
{
    return reinterpret_cast<uint8_t *>(area);
}

MmmPoolHead *first_pool()
{
    return reinterpret_cast<MmmPoolHead *>(area_bytes() + sizeof(MmmTable));
}

uint8_t *pool_blocks(MmmPoolHead *pool)
{
    return reinterpret_cast<uint8_t *>(pool) + kPoolHeadSize;
}

size_t pool_stride(const MmmPoolHead *pool)
{
    return kWord + static_cast<size_t>(pool->size);
}

MmmPoolHead *next_pool(MmmPoolHead *pool)
{
    // Pools have no index of their own: the next head starts one word after this pool's tail, so
    // walking on depends on an undamaged tail pointer.
    return reinterpret_cast<MmmPoolHead *>(reinterpret_cast<uint8_t *>(pool->tail) + kWord);
}

MmmWord *block_word(uint8_t *block)
{
    return reinterpret_cast<MmmWord *>(block);
}

bool tail_intact(const MmmPoolHead *pool)
{
    return pool->tail->value == MMM_POOL_TAIL;
}

bool entry_valid(const MmmCreateEntry &e)
{
    // A size that is a multiple of the word keeps each following header word, and the tail,
    // aligned.
    return e.size > 0 && e.count > 0 && e.size % static_cast<int32_t>(kWord) == 0;
}

// A heap block counted in pool index (its free count already taken).
void *loan_block(MmmPoolHead *pool, int32_t index, uint16_t dbg_id, size_t size)
{
    auto *header = static_cast<MmmLoanHeader *>(malloc(sizeof(MmmLoanHeader) + size));
    if (!header)
        return nullptr;
    header->pool = index;
    header->size = static_cast<int32_t>(size);
    header->check.value = kHeapBlockCheck;
    header->word.value = mmm_block_header(dbg_id, true);
    pool->free--;
    pool->usage++;
    return header + 1;
}

MmmLoanHeader *loan_header(void *address)
{
    auto *header = static_cast<MmmLoanHeader *>(address) - 1;
    if (header->check.value != kHeapBlockCheck || (header->word.value & 0xFFFF) != MMM_BLOCK_MAGIC ||
        !(header->word.value & 0x80000000u) || header->pool < 0 || header->pool >= area->poolnum)
        return nullptr;
    return header;
}

bool on_chain(const void *address)
{
    const auto *block = reinterpret_cast<const MmmHeapBlock *>(static_cast<const uint8_t *>(address) - kHeapHeaderSize);
    for (const MmmHeapBlock *it = area->chainhead; it; it = it->next)
        if (it == block)
            return true;
    return false;
}

MmmPoolHead *pool_at(int32_t index)
{
    MmmPoolHead *pool = first_pool();
    for (int32_t i = 0; i < index; ++i)
        pool = next_pool(pool);
    return pool;
}

void free_loan_locked(void *address)
{
    MmmLoanHeader *header = loan_header(address);
    if (!header) {
        printf("%s():Try to free invalid memory 0x%p.\n", "mmmFreeStatic", address);
        return;
    }
    pool_at(header->pool)->free++;
    header->check.value = 0;
    header->word.value = mmm_block_header(MMM_DBGID_IDLE, false);
    free(header);
}

void *alloc_static_locked(uint16_t dbg_id, size_t size)
{
    MmmPoolHead *pool = first_pool();
    for (int32_t i = 0; i < area->poolnum; ++i, pool = next_pool(pool)) {
        if (static_cast<size_t>(pool->size) >= size && pool->free > 0) {
            if (kHeapBlocks)
                return loan_block(pool, i, dbg_id, size);
            uint8_t *block = pool_blocks(pool);
            for (int32_t b = 0; b < pool->blocks; ++b, block += pool_stride(pool)) {
                uint32_t word = block_word(block)->value;
                if ((word & 0xFFFF) != MMM_BLOCK_MAGIC)
                    return nullptr;
                if (word & 0x80000000u)
                    continue;
                block_word(block)->value = mmm_block_header(dbg_id, true);
                pool->free--;
                pool->usage++;
                return block + kWord;
            }
        }
        if (!tail_intact(pool))
            return nullptr;
    }
    return nullptr;
}

void free_static_locked(void *address)
{
    auto *p = static_cast<uint8_t *>(address);
    // Find the pool and make sure the address is the data start of one of its
    // blocks, so that no word outside a block header is ever taken for one.
    MmmPoolHead *pool = first_pool();
    MmmPoolHead *owner = nullptr;
    for (int32_t i = 0; i < area->poolnum; ++i, pool = next_pool(pool)) {
        if (!tail_intact(pool)) {
            printf("mem tail fault\n");
            return;
        }
        uint8_t *begin = pool_blocks(pool);
        uint8_t *end = reinterpret_cast<uint8_t *>(pool->tail);
        if (p >= begin + kWord && p < end) {
            // The offset must leave exactly one header word over: with 4-byte words, the 32-byte
            // pool has a stride of 36, so valid data offsets are 4, 40, 76 and so on.
            if (static_cast<size_t>(p - begin) % pool_stride(pool) == kWord)
                owner = pool;
            break;
        }
    }
    if (!owner) {
        printf("%s():There is no memory pool for address 0x%p.\n", "mmmFreeStatic", address);
        return;
    }
    MmmWord *header = block_word(p - kWord);
    // The busy bit is cleared on release, so a second release of the same block stops here and
    // cannot raise free twice.
    if ((header->value & 0xFFFF) != MMM_BLOCK_MAGIC || !(header->value & 0x80000000u)) {
        printf("%s():Try to free invalid memory 0x%p.\n", "mmmFreeStatic", address);
        return;
    }
    owner->free++;
    header->value = mmm_block_header(MMM_DBGID_IDLE, false);
    // The word after the data is the next block's header or, for the last block, the pool tail, so
    // both values are accepted. The block has been released by now; a mismatch is only reported.
    uint32_t after = reinterpret_cast<MmmWord *>(p + owner->size)->value;
    if ((after & 0xFFFF) != MMM_BLOCK_MAGIC && after != MMM_POOL_TAIL)
        printf("%s():Memory 0x%p overflow, Magic=0x%x, Tail = 0x%x, size=%d.\n", "mmmFreeStatic", address,
               after & 0xFFFF, after, owner->size);
}

void free_dynamic_locked(void *address)
{
    // Until the chain walk finds it, this pointer is only compared and not dereferenced.
    auto *block = reinterpret_cast<MmmHeapBlock *>(static_cast<uint8_t *>(address) - kHeapHeaderSize);
    // Only a block on the chain is looked at: a stray or already released
    // address is never read or handed back to the heap.
    MmmHeapBlock *it = area->chainhead;
    while (it && it != block)
        it = it->next;
    if (!it) {
        printf("%s():Try to free invalid memory 0x%p.\n", "mmmFreeDynamic", address);
        return;
    }
    if (block->magic != MMM_BLOCK_MAGIC) {
        printf("%s():Try to free invalid memory 0x%p, magic is %d.\n", "mmmFreeDynamic", address, block->magic);
        return;
    }
    if (block->prev)
        block->prev->next = block->next;
    else
        area->chainhead = block->next;
    if (block->next)
        block->next->prev = block->prev;
    block->magic = 0;
    free(block);
}

} // namespace

size_t mmm_area_size(const MmmCreateEntry *table)
{
    size_t total = sizeof(MmmTable);
    // Each row needs its blocks with their header words, a pool head and a tail word. On the
    // 32-bit target the row {32, 256} takes 256 * 36 + 20 + 4 = 9240 bytes.
    for (const MmmCreateEntry *e = table; e->size != 0; ++e)
        total += static_cast<size_t>(e->count) * (kWord + static_cast<size_t>(e->size)) + kPoolHeadSize + kWord;
    return total;
}

// No lock is held here, because the lock is part of what is being built; other threads must not
// use the pool until this returns.
void mmmInit(const MmmCreateEntry *table)
{
    if (area) {
        printf("%s():mem table already exists!\n", "mmmInit");
        return;
    }
    int32_t poolnum = 0;
    for (const MmmCreateEntry *e = table; e->size != 0; ++e, ++poolnum) {
        // Rows are checked before anything is allocated, so a bad row leaves area null.
        if (!entry_valid(*e)) {
            printf("%s():bad pool entry size=%d, count=%d\n", "mmmInit", e->size, e->count);
            return;
        }
    }
    size_t size = mmm_area_size(table);
    void *mem = calloc(1, size);
    if (!mem) {
        printf("init error\n");
        return;
    }
    printf("%s():Total mem size=%d, addr=0x%p.\n", "mmmInit", static_cast<int>(size), mem);
    auto *t = new (mem) MmmTable{};
    t->poolnum = poolnum;
    t->poolend = static_cast<uint8_t *>(mem) + size;
    t->dynamictimes = 0;
    t->chainhead = nullptr;
    pthread_mutex_init(&t->lock, nullptr);
    // Must be set before first_pool is called, which computes its address from area.
    area = t;

    auto *pool = first_pool();
    for (int32_t i = 0; i < poolnum; ++i) {
        const MmmCreateEntry &e = table[i];
        pool->size = e.size;
        pool->blocks = e.count;
        pool->free = e.count;
        pool->usage = 0;
        uint8_t *block = pool_blocks(pool);
        for (int32_t b = 0; b < e.count; ++b, block += kWord + static_cast<size_t>(e.size))
            block_word(block)->value = mmm_block_header(MMM_DBGID_IDLE, false);
        // The tail pointer must be in place before next_pool, which uses it to find the following
        // head.
        pool->tail = reinterpret_cast<MmmWord *>(block);
        pool->tail->value = MMM_POOL_TAIL;
        pool = next_pool(pool);
    }
}

void *mmmAllocStatic(uint16_t dbgId, size_t size)
{
    if (!area) {
        printf("%s", kNotInitialised);
        return nullptr;
    }
    pthread_mutex_lock(&area->lock);
    void *p = alloc_static_locked(dbgId, size);
    pthread_mutex_unlock(&area->lock);
    return p;
}

// A pool block still holds what its last user left in it, while a heap block comes zeroed, so
// callers cannot count on either.
void *mmmAlloc(size_t size)
{
    if (!area) {
        printf("%s", kNotInitialised);
        return nullptr;
    }
    // mmmAllocStatic takes and releases the lock itself, so the lock must not be held at this
    // point.
    if (void *p = mmmAllocStatic(MMM_DBGID_GENERAL, size))
        return p;
    __atomic_fetch_add(&area->dynamictimes, 1, __ATOMIC_RELAXED); // a statistic; no lock needed
    // Keeps the length within int32_t and stops the addition of the header size below from
    // wrapping.
    if (size > static_cast<size_t>(INT32_MAX) - kHeapHeaderSize)
        return nullptr;
    auto *block = static_cast<MmmHeapBlock *>(calloc(1, size + kHeapHeaderSize));
    if (!block)
        return nullptr;
    block->magic = MMM_BLOCK_MAGIC;
    block->length = static_cast<int32_t>(size);
    // The block is filled in before locking, since no other thread can see it until it is linked
    // at the head of the chain.
    pthread_mutex_lock(&area->lock);
    block->prev = nullptr;
    block->next = area->chainhead;
    if (area->chainhead)
        area->chainhead->prev = block;
    area->chainhead = block;
    pthread_mutex_unlock(&area->lock);
    return reinterpret_cast<uint8_t *>(block) + kHeapHeaderSize;
}

void mmmFree(void *address)
{
    if (!area) {
        printf("%s", kNotInitialised);
        return;
    }
    if (!address)
        return;
    auto *p = static_cast<uint8_t *>(address);
    pthread_mutex_lock(&area->lock);
    if (kHeapBlocks && !on_chain(address))
        free_loan_locked(address);
    else if (!kHeapBlocks && p > area_bytes() && p < area->poolend)
        free_static_locked(address);
    else
        free_dynamic_locked(address);
    pthread_mutex_unlock(&area->lock);
}

bool mmm_heap_blocks()
{
    return kHeapBlocks;
}

int mmm_block_pool(const void *address)
{
    if (!area || !address)
        return -1;
    pthread_mutex_lock(&area->lock);
    int index = -1;
    if (kHeapBlocks) {
        if (!on_chain(address)) {
            MmmLoanHeader *header = loan_header(const_cast<void *>(address));
            index = header ? header->pool : -1;
        }
    } else {
        auto *p = static_cast<const uint8_t *>(address);
        MmmPoolHead *pool = first_pool();
        for (int32_t i = 0; i < area->poolnum && index < 0; ++i, pool = next_pool(pool))
            if (p >= pool_blocks(pool) && p < reinterpret_cast<uint8_t *>(pool->tail))
                index = i;
    }
    pthread_mutex_unlock(&area->lock);
    return index;
}

// Checks all the tails before printing, since the second walk steps through the same tail
// pointers. The lock is held throughout, so the figures belong to one moment.
void mmmTableDump()
{
    if (!area) {
        printf("%s", kNotInitialised);
        return;
    }
    const char *stars = "*************************************************************";
    const char *dashes = "-------------------------------------------------------------";
    pthread_mutex_lock(&area->lock);
    MmmPoolHead *pool = first_pool();
    for (int32_t i = 0; i < area->poolnum; ++i, pool = next_pool(pool)) {
        if (!tail_intact(pool)) {
            printf("mem tail fault\n");
            pthread_mutex_unlock(&area->lock);
            return;
        }
    }
    printf("%s\n*************************MMM TABLE DUMP**********************\n%s\n", stars, dashes);
    printf(" poolhead(%d)  poolnum  dynamictimes  chainhead  poolend     \n%s\n", static_cast<int>(sizeof(MmmTable)),
           dashes);
    printf(" %-16p%-11d%-10d%-10p%-10p\n%s\n", static_cast<void *>(area), area->poolnum, area->dynamictimes,
           static_cast<void *>(area->chainhead), static_cast<void *>(area->poolend), dashes);
    printf(" index  poolhead(%d)    size    blocks    free     usage  \n%s\n", static_cast<int>(kPoolHeadSize), dashes);
    pool = first_pool();
    for (int32_t i = 0; i < area->poolnum; ++i, pool = next_pool(pool))
        printf("  %-6d%-16p%-12d%-10d%-10d%-10d\n", i + 1, static_cast<void *>(pool), pool->size, pool->blocks,
               pool->free, pool->usage);
    printf("%s\n index  chainnode(%d)   magic    length    prev    next      \n%s\n", dashes,
           static_cast<int>(kHeapHeaderSize), dashes);
    if (!area->chainhead)
        printf("(nil)\n");
    int index = 0;
    for (MmmHeapBlock *b = area->chainhead; b; b = b->next, ++index)
        printf("  %-8d%-14p%-10d%-6d%-11p%-11p\n", index, static_cast<void *>(b), b->magic, b->length,
               static_cast<void *>(b->prev), static_cast<void *>(b->next));
    printf("%s\n", stars);
    fflush(stdout);
    pthread_mutex_unlock(&area->lock);
}

const MmmTable *mmm_table()
{
    return area;
}

const MmmPoolHead *mmm_pool_head(int index)
{
    if (!area || index < 0 || index >= area->poolnum)
        return nullptr;
    MmmPoolHead *pool = first_pool();
    for (int i = 0; i < index; ++i)
        pool = next_pool(pool);
    return pool;
}
