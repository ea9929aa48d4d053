/*
 * Exercises the block pool through its allocation and release calls and checks the books it keeps:
 * idle counts per class, the heap chain, the guard words and the printed reports. Several tests
 * take a PoolSnapshot, allocate, release and then demand an equal snapshot, so a lost block shows
 * up in the test that lost it. They share the one table that mmm_table() returns, so a block kept
 * by one test would shift the counts the next one reads. Tests that misuse a block capture
 * standard output and compare the pool's message with the expected text.
 */
#include "test_support.h"
#include "util/cloud_util.h"
#include "util/mmm.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Reads the word directly in front of the payload, so p must be the start of a block. A released
// pool block can still be read, as it stays in the area.
uint32_t header_of(const void *p)
{
    return reinterpret_cast<const MmmWord *>(static_cast<const uint8_t *>(p) - sizeof(MmmWord))->value;
}

TEST(Pool, HeapBlocksAreCountedLikeAreaBlocks)
{
    // A block is counted in the class the area would have given (and the
    // table dump reads the same either way); in the sanitizer builds it is a
    // heap block of its own, outside the area.
    const MmmTable *table = mmm_table();
    PoolSnapshot before = pool_snapshot();
    std::vector<void *> taken;
    // Each size falls in a class of its own, 0, 1, 2 and 7, so each of the four counts below drops
    // by exactly one.
    for (size_t size : {1, 40, 100, 4096})
        taken.push_back(mmmAlloc(size));
    EXPECT_EQ(pool_snapshot().free[0], before.free[0] - 1);
    EXPECT_EQ(pool_snapshot().free[1], before.free[1] - 1);
    EXPECT_EQ(pool_snapshot().free[2], before.free[2] - 1);
    EXPECT_EQ(pool_snapshot().free[7], before.free[7] - 1);
    for (void *p : taken) {
        auto *q = static_cast<const uint8_t *>(p);
        // The area runs from the table's own address up to poolend, so a block from it must lie
        // between the two.
        bool inside = q > reinterpret_cast<const uint8_t *>(table) && q < table->poolend;
        EXPECT_EQ(inside, !mmm_heap_blocks());
        mmmFree(p);
    }
    EXPECT_EQ(pool_snapshot(), before);
}

TEST(Pool, AreaSizeIsDerivedFromTheRecords)
{
    // 51364 bytes on a 32-bit target (40-byte header, 20-byte pool heads,
    // 4-byte guard words); on x86_64 the header holds a 40-byte mutex and
    // 8-byte pointers (72), pool heads are 24 and guard slots 8: 53440.
    size_t expected = sizeof(void *) == 4 ? 51364 : 53440;
#if !defined(__x86_64__)
    // The size of the mutex in the header depends on the platform, so a 64-bit target other than
    // x86_64 need not come to 53440.
    if (sizeof(void *) != 4)
        GTEST_SKIP() << "figure known for 32-bit targets and x86_64 only";
#endif
    EXPECT_EQ(mmm_area_size(CLOUD_POOL_TABLE), expected);
    const MmmTable *table = mmm_table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->poolend - reinterpret_cast<const uint8_t *>(table), static_cast<ptrdiff_t>(expected));
    EXPECT_EQ(table->poolnum, 8);
}

TEST(Pool, RequestTakesTheSmallestFittingClassOrTheHeap)
{
    struct Case {
        size_t size;
        int pool; // -1: heap
    };
    // The sizes sit on both sides of the class limits: 32 still fits class 0 and 33 moves to class
    // 1, 64 and 65 do the same one class up, and 4097 is one byte too many for class 7, so it goes
    // to the heap. A request for 0 bytes is valid and takes a class 0 block.
    const Case cases[] = {{0, 0}, {1, 0}, {32, 0}, {33, 1}, {64, 1}, {65, 2}, {4096, 7}, {4097, -1}, {5000, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        PoolSnapshot before = pool_snapshot();
        int dynamic_before = mmm_table()->dynamictimes;
        void *p = mmmAlloc(c.size);
        ASSERT_NE(p, nullptr);
        memset(p, 0xAB, c.size);
        EXPECT_EQ(pool_index_of(p), c.pool);
        if (c.pool < 0) {
            EXPECT_EQ(mmm_table()->dynamictimes, dynamic_before + 1);
            // A new heap block becomes the head of the chain, and its payload starts right behind
            // the MmmHeapBlock record.
            const MmmHeapBlock *head = mmm_table()->chainhead;
            ASSERT_NE(head, nullptr);
            EXPECT_EQ(reinterpret_cast<const uint8_t *>(head) + sizeof(MmmHeapBlock), p);
            EXPECT_EQ(head->magic, MMM_BLOCK_MAGIC);
            EXPECT_EQ(head->length, static_cast<int32_t>(c.size));
        } else {
            EXPECT_EQ(mmm_table()->dynamictimes, dynamic_before);
            EXPECT_EQ(mmm_pool_head(c.pool)->free, before.free[static_cast<size_t>(c.pool)] - 1);
        }
        mmmFree(p);
        EXPECT_EQ(pool_snapshot(), before);
    }
}

TEST(Pool, BlockHeaderCarriesDebugIdAndBusyBit)
{
    void *p = mmmAllocStatic(0x1234, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(header_of(p), mmm_block_header(0x1234, true));
    // The low 16 bits must read as the magic whatever debug id and busy state the header carries.
    EXPECT_EQ(header_of(p) & 0xFFFF, MMM_BLOCK_MAGIC);
    mmmFree(p);
    if (!mmm_heap_blocks()) { // a released heap block is no longer there to read
        EXPECT_EQ(header_of(p), mmm_block_header(MMM_DBGID_IDLE, false));
    }
}

TEST(Pool, ExhaustedClassFallsToTheNextLargerOne)
{
    PoolSnapshot before = pool_snapshot();
    std::vector<void *> taken;
    // Requests of 20 bytes belong to class 0, so taking as many as were idle empties it and the
    // next one has to spill.
    for (int i = 0; i < before.free[0]; ++i)
        taken.push_back(mmmAlloc(20));
    EXPECT_EQ(mmm_pool_head(0)->free, 0);
    void *spill = mmmAlloc(20);
    EXPECT_EQ(pool_index_of(spill), 1);
    // Static allocation never goes to the heap.
    std::vector<void *> statics;
    // Only class 7 can hold 4096 bytes, so the loop ends when that class is empty. If static
    // allocation could fall back to the heap, it would not stop there.
    while (void *p = mmmAllocStatic(1, 4096))
        statics.push_back(p);
    EXPECT_EQ(mmmAllocStatic(1, 4096), nullptr);
    for (void *p : statics)
        mmmFree(p);
    mmmFree(spill);
    for (void *p : taken)
        mmmFree(p);
    EXPECT_EQ(pool_snapshot(), before);
}

TEST(PoolGuard, SecondReleaseIsReportedAndChangesNothing)
{
    SKIP_WITH_HEAP_BLOCKS();
    // A pool block is recognised by its header; a heap block by its place on
    // the chain, so a released one is never read or handed back again.
    const std::pair<size_t, const char *> cases[] = {
        {16, "mmmFreeStatic():Try to free invalid memory 0x%p.\n"},
        {5000, "mmmFreeDynamic():Try to free invalid memory 0x%p.\n"},
    };
    for (const auto &[size, message] : cases) {
        void *p = mmmAlloc(size);
        mmmFree(p);
        // Taken after the first release: this is the state the second one must leave untouched.
        PoolSnapshot before = pool_snapshot();
        std::string text;
        {
            // The inner block ends the capture before the expectations run, so a failure message
            // goes to the real output.
            StdoutCapture out;
            mmmFree(p);
            text = out.text();
        }
        EXPECT_EQ(text, format(message, p)) << size;
        EXPECT_EQ(pool_snapshot(), before) << size;
    }
}

// New blocks go to the front, so the chain first reads 7000, 6000, 5000. Releasing b must join its
// neighbours in both directions: next of the 7000 block leads to the 5000 block, and prev of that
// leads back.
TEST(Pool, HeapChainKeepsNeighboursLinked)
{
    void *a = mmmAlloc(5000);
    void *b = mmmAlloc(6000);
    void *c = mmmAlloc(7000);
    mmmFree(b); // middle of the chain: c -> a remains
    const MmmHeapBlock *head = mmm_table()->chainhead;
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->length, 7000);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->length, 5000);
    EXPECT_EQ(head->next->prev, head);
    mmmFree(c);
    mmmFree(a);
    // Holds only if no earlier test left a heap block on the chain.
    EXPECT_EQ(mmm_table()->chainhead, nullptr);
}

TEST(PoolGuard, OneByteOverrunIsReportedAndTheBlockStillReleased)
{
    SKIP_WITH_HEAP_BLOCKS();
    PoolSnapshot before = pool_snapshot();
    // 32 bytes fill a class 0 block completely, so the byte after them already belongs to the next
    // guard word. With a smaller request the same overrun would stay inside the block.
    auto *p = static_cast<uint8_t *>(mmmAlloc(32));
    ASSERT_EQ(pool_index_of(p), 0);
    uint8_t saved = p[32 + 0]; // first byte of the next guard word
    p[32] = 0x00;
    // Read after the damage, because the report shows the word as it now stands: its low 16 bits
    // as Magic and the whole of it as Tail.
    uint32_t after = reinterpret_cast<const MmmWord *>(p + 32)->value;
    StdoutCapture out;
    mmmFree(p);
    std::string text = out.text();
    p[32] = saved; // repair the neighbour so the rest of the suite has a sound pool
    EXPECT_EQ(text, format("mmmFreeStatic():Memory 0x%p overflow, Magic=0x%x, Tail = 0x%x, size=%d.\n",
                           static_cast<void *>(p), after & 0xFFFF, after, 32));
    EXPECT_EQ(pool_snapshot(), before);
}

TEST(PoolGuard, AddressThatIsNoBlockStartIsRefused)
{
    SKIP_WITH_HEAP_BLOCKS();
    auto *p = static_cast<uint8_t *>(mmmAlloc(64));
    // Taken while p is busy, so an equal snapshot after the refused call shows that p was not
    // released by it.
    PoolSnapshot before = pool_snapshot();
    StdoutCapture out;
    mmmFree(p + 8);
    EXPECT_EQ(out.text(), format("mmmFreeStatic():There is no memory pool for address 0x%p.\n",
                                 static_cast<void *>(p + 8)));
    EXPECT_EQ(pool_snapshot(), before);
    mmmFree(p);
}

TEST(Pool, SecondInitKeepsTheArea)
{
    const MmmTable *table = mmm_table();
    StdoutCapture out;
    mmmInit(CLOUD_POOL_TABLE);
    EXPECT_EQ(out.text(), "mmmInit():mem table already exists!\n");
    EXPECT_EQ(mmm_table(), table);
}

TEST(Pool, DumpListsPoolsAndHeapBlocks)
{
    void *heap = mmmAlloc(5000);
    // 5000 bytes exceed the largest class, so the block is on the chain and, as the newest, at its
    // head.
    void *node = mmm_table()->chainhead;
    StdoutCapture out;
    mmmTableDump();
    std::string text = out.text();
    mmmFree(heap);
    EXPECT_NE(text.find("*************************MMM TABLE DUMP**********************\n"), std::string::npos);
    EXPECT_NE(text.find(format(" poolhead(%d)  poolnum", static_cast<int>(sizeof(MmmTable)))), std::string::npos);
    // The row of the last class: head index 7 is listed as 8. The fields are padded to fixed
    // widths, so a changed column width fails here too.
    EXPECT_NE(text.find(format("  %-6d%-16p%-12d%-10d", 8, static_cast<const void *>(mmm_pool_head(7)), 4096, 1)),
              std::string::npos);
    EXPECT_NE(text.find(format("  %-8d%-14p%-10d%-6d", 0, node, MMM_BLOCK_MAGIC,
                               5000)),
              std::string::npos)
        << text;
}

TEST(Pool, AlignedRecordsSitOnTheirAlignment)
{
    PoolSnapshot before = pool_snapshot();
    std::vector<void *> records;
    // Seven alignments times four sizes give 28 records, all held at once and released together
    // after the loops.
    for (size_t align : {1, 2, 4, 8, 16, 64, 128}) {
        for (size_t size : {1, 24, 300, 5000}) {
            auto *p = static_cast<uint8_t *>(cloud_pool_alloc_aligned(size, align));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
            for (size_t i = 0; i < size; ++i)
                ASSERT_EQ(p[i], 0) << "zeroed";
            memset(p, 0xFF, size);
            records.push_back(p);
        }
    }
    for (void *p : records)
        cloud_pool_free_aligned(p);
    EXPECT_EQ(pool_snapshot(), before);
    // 0 and 3 are not powers of two, and 256 is the next power after 128, the largest alignment
    // used above. A refused request must take no block.
    for (size_t bad : {0, 3, 256})
        EXPECT_EQ(cloud_pool_alloc_aligned(8, bad), nullptr) << bad;
    EXPECT_EQ(pool_snapshot(), before);
}

TEST(Pool, StrdupCopiesIntoThePool)
{
    char *copy = cloud_strdup("hello");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hello");
    // With its terminator the text needs 6 bytes, which fit class 0.
    EXPECT_EQ(pool_index_of(copy), 0);
    mmmFree(copy);
    EXPECT_EQ(cloud_strdup(nullptr), nullptr);
}

} // namespace
