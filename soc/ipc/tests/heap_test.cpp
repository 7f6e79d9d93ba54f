/*
 * Tests the shared memory heaps through the general Memory calls: the heap of a region, a
 * HeapMemMP heap placed inside a block of that region heap, and a HeapBufMP heap of fixed blocks.
 * After each change the tests compare the heap's statistics with exact byte counts, so hidden
 * overhead or a lost block shows up. Cores attached through kernel_ use the same heaps by kernel
 * handle or by name. Blocks and handles are given back before a test ends, from the innermost heap
 * outwards.
 */
#include "fixture.h"

namespace {

using Heaps = IpcUp;

// 98304 is 768 * 128, so blocks of this size lie end to end without padding even at an alignment
// of 128.
constexpr uint32_t kMsgSize = 98304;  // one link message
constexpr uint32_t kPoolSize = 5 * kMsgSize;

// The fields start at 1, so one that getStats leaves unwritten won't pass for an expected 0 or a
// real size.
void expectStats(IHeap_Handle h, uint32_t total, uint32_t free, uint32_t largest)
{
    Memory_Stats st{1, 1, 1};
    Memory_getStats(h, &st);
    EXPECT_EQ(st.totalSize, total);
    EXPECT_EQ(st.totalFreeSize, free);
    EXPECT_EQ(st.largestFreeSize, largest);
}

TEST_F(Heaps, RegionHeapGivesContiguousAscendingBlocksWithExactStatistics)
{
    IHeap_Handle heap = SharedRegion_getHeap(0);
    ASSERT_NE(heap, nullptr);
    SharedRegion_Entry e{};
    ASSERT_EQ(SharedRegion_getEntry(0, &e), 0);
    const uint32_t len = e.len;
    expectStats(heap, len, len, len);

    char* blocks[5];
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        blocks[i] = static_cast<char*>(Memory_alloc(heap, kMsgSize, 0, nullptr));
        ASSERT_NE(blocks[i], nullptr);
        // Blocks follow each other from the region's base with no header between them: block 2
        // starts at 196608.
        EXPECT_EQ(blocks[i], static_cast<char*>(e.base) + i * kMsgSize);
        const uint32_t used = (i + 1) * kMsgSize;
        expectStats(heap, len, len - used, len - used);
    }
    // Free out of order: holes count in the free total, the tail stays the largest.
    Memory_free(heap, blocks[1], kMsgSize);
    // Four blocks are still in use, so free space is len - 4 blocks. The hole is one block, and
    // the largest piece is the tail after all five, len - 5 blocks.
    expectStats(heap, len, len - 4 * kMsgSize, len - 5 * kMsgSize);
    Memory_free(heap, blocks[3], kMsgSize);
    expectStats(heap, len, len - 3 * kMsgSize, len - 5 * kMsgSize);
    Memory_free(heap, blocks[2], kMsgSize);  // joins 1..3 into one hole
    // Only blocks 0 and 4 are still in use. The joined hole is three blocks long, so for the tail
    // to remain the largest piece the region must hold at least eight blocks, 786432 bytes.
    expectStats(heap, len, len - 2 * kMsgSize, len - 5 * kMsgSize);
    // The hole is reused first (lowest address).
    char* again = static_cast<char*>(Memory_alloc(heap, 2 * kMsgSize, 0, nullptr));
    EXPECT_EQ(again, blocks[1]);
    expectStats(heap, len, len - 4 * kMsgSize, len - 5 * kMsgSize);
    // Freed with the size it was allocated with, two blocks in one call, although the space once
    // belonged to blocks 1 and 2.
    Memory_free(heap, again, 2 * kMsgSize);
    Memory_free(heap, blocks[4], kMsgSize);
    Memory_free(heap, blocks[0], kMsgSize);
    expectStats(heap, len, len, len);

    // A block freed twice or not from this heap changes nothing.
    Memory_free(heap, blocks[0], kMsgSize);
    Memory_free(heap, static_cast<char*>(e.base) + 3, 8);
    expectStats(heap, len, len, len);

    // Two handles name one heap; a core allocates from it too.
    IHeap_Handle other = SharedRegion_getHeap(0);
    EXPECT_NE(other, heap);
    EXPECT_EQ(HeapMemMP_getKnlHandle(other), HeapMemMP_getKnlHandle(heap));
    auto core = kernel_->attachCore(2);
    uint32_t knl = 0;
    ASSERT_EQ(core->regionHeap(0, &knl), 0);
    EXPECT_EQ(knl, HeapMemMP_getKnlHandle(heap));
    // The whole heap is free again, so the core's block lands at the region's base. The statistics
    // drop by exactly 1000 bytes, with no rounding up to 128.
    const uint32_t sp = core->heapAlloc(knl, 1000, 128);
    ASSERT_NE(sp, coreipc::kInvalidSRPtr);
    EXPECT_EQ(SharedRegion_getPtr(sp), e.base);
    expectStats(other, len, len - 1000, len - 1000);
    EXPECT_EQ(core->heapFree(knl, sp, 1000), 0);
    expectStats(other, len, len, len);
    // Each getHeap call gave its own handle, so both are closed.
    EXPECT_EQ(HeapMemMP_close(&other), 0);
    EXPECT_EQ(HeapMemMP_close(&heap), 0);
}

// Builds one heap inside a block taken from another. Teardown must run in the opposite order:
// messages, inner heap, gate, pool block, and last the region heap's handle, since each step still
// relies on what the later ones release.
TEST_F(Heaps, MessageHeapInsideTheRegionHeap)
{
    IHeap_Handle srHeap = SharedRegion_getHeap(0);
    ASSERT_NE(srHeap, nullptr);
    void* pool = Memory_alloc(srHeap, kPoolSize, 0, nullptr);
    ASSERT_NE(pool, nullptr);

    GateMP_Params gp;
    GateMP_Params_init(&gp);
    gp.remoteProtect = 2;
    gp.regionId = 0;
    GateMP_Handle gate = GateMP_create(&gp);
    ASSERT_NE(gate, nullptr);

    HeapMemMP_Params hp;
    HeapMemMP_Params_init(&hp);
    hp.name = "IPC_MSGQ_MSG_HEAP";
    // The heap manages memory the caller supplies, so this test, not HeapMemMP_delete, gives the
    // pool back to the region heap.
    hp.sharedAddr = pool;
    hp.sharedBufSize = kPoolSize;
    hp.gate = gate;
    HeapMemMP_Handle heap = HeapMemMP_create(&hp);
    ASSERT_NE(heap, nullptr);
    expectStats(heap, kPoolSize, kPoolSize, kPoolSize);

    void* msgs[5];
    for (int i = 0; i < 5; ++i) {
        msgs[i] = Memory_alloc(heap, kMsgSize, 0, nullptr);
        ASSERT_NE(msgs[i], nullptr);
        // The pool is exactly five messages long and all five fit, so the heap keeps no
        // bookkeeping inside it.
        EXPECT_EQ(msgs[i], static_cast<char*>(pool) + i * kMsgSize);
        expectStats(heap, kPoolSize, kPoolSize - (i + 1) * kMsgSize, kPoolSize - (i + 1) * kMsgSize);
    }
    // A full heap is an ordinary result for the caller to handle: null comes back and nothing may
    // be printed to standard output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Memory_alloc(heap, 8, 0, nullptr), nullptr) << "full";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A heap without a blocking query is asked safely.
    EXPECT_TRUE(Memory_query(heap, Memory_Query_HEAPBLOCKING));
    EXPECT_FALSE(Memory_query(heap, 2));

    // Found by name from a core, and by address from the host.
    auto core = kernel_->attachCore(1);
    uint32_t knl = 0;
    EXPECT_EQ(core->heapOpen("IPC_MSGQ_MSG_HEAP", &knl), 0);
    EXPECT_EQ(knl, HeapMemMP_getKnlHandle(heap));
    HeapMemMP_Handle byAddr = nullptr;
    EXPECT_EQ(HeapMemMP_openByAddr(pool, &byAddr), 0);
    ASSERT_NE(byAddr, nullptr);
    EXPECT_EQ(HeapMemMP_close(&byAddr), 0);
    EXPECT_EQ(byAddr, nullptr);
    // Any non-null value serves as a marker here. It shows that a failed open doesn't write to the
    // caller's handle, not even a null.
    HeapMemMP_Handle missing = reinterpret_cast<HeapMemMP_Handle>(this);
    EXPECT_EQ(HeapMemMP_open("NO_SUCH_HEAP", &missing), -5);
    EXPECT_EQ(missing, reinterpret_cast<HeapMemMP_Handle>(this)) << "left unchanged";

    for (void* m : msgs)
        Memory_free(heap, m, kMsgSize);
    expectStats(heap, kPoolSize, kPoolSize, kPoolSize);
    EXPECT_EQ(HeapMemMP_delete(&heap), 0);
    EXPECT_EQ(heap, nullptr);
    EXPECT_EQ(GateMP_delete(&gate), 0);
    Memory_free(srHeap, pool, kPoolSize);
    // The region heap must be whole again, which shows that the inner heap and its gate left
    // nothing allocated in region 0.
    SharedRegion_Entry e{};
    SharedRegion_getEntry(0, &e);
    expectStats(srHeap, e.len, e.len, e.len);
    EXPECT_EQ(HeapMemMP_close(&srHeap), 0);
}

TEST_F(Heaps, FixedBlockHeap)
{
    HeapBufMP_Params p;
    HeapBufMP_Params_init(&p);
    p.name = "blocks";
    p.regionId = 1;
    p.blockSize = 200;
    p.numBlocks = 4;
    p.align = 128;
    HeapBufMP_Handle heap = HeapBufMP_create(&p);
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(Memory_query(heap, Memory_Query_HEAPBLOCKING));
    // Blocks are rounded up to the alignment: 200 becomes 256, so four blocks take 1024 bytes. The
    // largest free piece is one block, however many are free.
    expectStats(heap, 4 * 256, 4 * 256, 256);
    void* b[4];
    for (int i = 0; i < 4; ++i) {
        b[i] = Memory_alloc(heap, 200, 0, nullptr);
        ASSERT_NE(b[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b[i]) % 128, 0u);
    }
    expectStats(heap, 1024, 0, 0);
    EXPECT_EQ(Memory_alloc(heap, 200, 0, nullptr), nullptr);
    EXPECT_EQ(Memory_alloc(heap, 300, 0, nullptr), nullptr) << "larger than a block";
    Memory_free(heap, b[2], 200);
    expectStats(heap, 1024, 256, 256);
    // A request for 10 bytes takes a whole block, and b[2] is the only one free. The same pointer
    // is back in use, so the loop below frees each block once.
    EXPECT_EQ(Memory_alloc(heap, 10, 0, nullptr), b[2]);
    for (void* x : b)
        Memory_free(heap, x, 200);
    EXPECT_EQ(HeapBufMP_delete(&heap), 0);
}

// Null handles and parameters must give an error value and not crash: null, 0, false or -2,
// depending on the call.
TEST_F(Heaps, ArgumentChecks)
{
    EXPECT_EQ(HeapMemMP_create(nullptr), nullptr);
    EXPECT_EQ(HeapMemMP_alloc(nullptr, 8, 0), nullptr);
    EXPECT_EQ(HeapMemMP_close(nullptr), -2);
    HeapMemMP_Handle none = nullptr;
    EXPECT_EQ(HeapMemMP_delete(&none), -2);
    EXPECT_EQ(HeapMemMP_getKnlHandle(nullptr), 0u);
    EXPECT_FALSE(HeapBufMP_isBlocking(nullptr));
    // As with gates, a further setup and its matching destroy both return 1 while the module stays
    // up for the fixture.
    EXPECT_EQ(HeapMemMP_setup(nullptr), 1);
    EXPECT_EQ(HeapMemMP_destroy(), 1);
}

}  // namespace
