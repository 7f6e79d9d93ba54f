/*
 * Exercises lists in shared memory that the host and the cores use at the same time. The host goes
 * through the ListMP calls, while a core works through an attached view with its own handles and
 * addresses. Elements are allocated from region 0's heap, linked into a list by one side and
 * possibly taken off and freed by the other. The tests cover order under concurrent producers, the
 * plain operations, refused arguments, and which side may close or delete first.
 */
#include "setup_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The links must come first: the list calls take and return a pointer to the element's start,
// which is cast to Element. The two fields behind them are the test's own payload.
struct Element {
    ListMP_Elem links;
    uint32_t producer;
    uint32_t seq;
};

using SharedLists = LibUp;

// Three threads act as cores and append 400 numbered elements apiece while the host takes them off
// the head. Producers may interleave freely, but the numbers from any one of them must arrive
// without a gap.
TEST_F(SharedLists, CoreProducersHostConsumerInOrderNoneLost)
{
    GateMP_Params gp;
    GateMP_Params_init(&gp);
    gp.regionId = 0;
    GateMP_Handle gate = GateMP_create(&gp);
    ASSERT_NE(gate, nullptr);
    ListMP_Params lp;
    ListMP_Params_init(&lp);
    lp.name = "VPSS-M3_IPC_OUT_0";
    lp.regionId = 0;
    lp.gate = gate;
    ListMP_Handle list = ListMP_create(&lp);
    ASSERT_NE(list, nullptr);

    constexpr uint32_t kPerCore = 400;
    const uint16_t cores[] = {0, 1, 2};
    std::vector<std::thread> producers;
    std::atomic<int> failures{0};
    for (uint16_t id : cores)
        producers.emplace_back([&, id] {
            // A thread attaches as its own core and opens the list and heap by itself, so its
            // handles and addresses belong to that view. Failures go into an atomic counter, which
            // the main thread checks after joining.
            auto view = kernel_->attachCore(id);
            uint32_t lh = 0, heap = 0;
            if (!view || view->listOpen("VPSS-M3_IPC_OUT_0", &lh) != 0 || view->regionHeap(0, &heap) != 0) {
                ++failures;
                return;
            }
            for (uint32_t i = 0; i < kPerCore; ++i) {
                const uint32_t sp = view->heapAlloc(heap, sizeof(Element), 8);
                // The heap hands out a shared pointer value, which must be turned into an address
                // in this core's view before it is used.
                auto* e = static_cast<Element*>(view->ptr(sp));
                if (!e) {
                    ++failures;
                    return;
                }
                // The payload is written before the element is linked, because the host may take
                // it as soon as it is on the list.
                e->producer = id;
                e->seq = i;
                if (view->listPutTail(lh, e) != 0)
                    ++failures;
            }
        });

    // Holds the sequence number expected next from a producer. It is later set to the received
    // number plus one, so a single gap is reported once: after 4, an arriving 6 fails and 7 is
    // then expected.
    std::vector<uint32_t> next(3, 0);
    uint32_t taken = 0;
    IHeap_Handle heap = SharedRegion_getHeap(0);
    ASSERT_NE(heap, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    // The deadline makes a lost element end in a failed count instead of an endless loop.
    while (taken < 3 * kPerCore && std::chrono::steady_clock::now() < deadline) {
        auto* e = static_cast<Element*>(ListMP_getHead(list));
        // Null only means that the list is empty at the moment; producers may still be running.
        if (!e) {
            std::this_thread::yield();
            continue;
        }
        // The producer number is checked before it is used as an index into next.
        ASSERT_LT(e->producer, 3u);
        EXPECT_EQ(e->seq, next[e->producer]) << "producer " << e->producer;
        next[e->producer] = e->seq + 1;
        ++taken;
        // The host frees a block that a core allocated, which works because both use the heap of
        // region 0.
        Memory_free(heap, e, sizeof(Element));
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(taken, 3 * kPerCore);
    EXPECT_TRUE(ListMP_empty(list));
    EXPECT_EQ(HeapMemMP_close(&heap), 0);
    EXPECT_EQ(ListMP_delete(&list), 0);
    EXPECT_EQ(list, nullptr);
    // The list was created with this gate, so the gate is deleted after the list.
    EXPECT_EQ(GateMP_delete(&gate), 0);
}

TEST_F(SharedLists, ListOperationsOnHostElements)
{
    ListMP_Params lp;
    ListMP_Params_init(&lp);
    lp.regionId = 0;
    ListMP_Handle list = ListMP_create(&lp);
    ASSERT_NE(list, nullptr);
    IHeap_Handle heap = SharedRegion_getHeap(0);
    Element* e[4];
    for (uint32_t i = 0; i < 4; ++i) {
        e[i] = static_cast<Element*>(Memory_alloc(heap, sizeof(Element), 8, nullptr));
        ASSERT_NE(e[i], nullptr);
        e[i]->seq = i;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(ListMP_getHead(list), nullptr) << "empty list";
    EXPECT_TRUE(ListMP_empty(list));
    // The list grows as e1, then e0 e1, then e0 e1 e3, and the insert puts e2 in front of e3.
    ASSERT_EQ(ListMP_putTail(list, e[1]), 0);
    ASSERT_EQ(ListMP_putHead(list, e[0]), 0);
    ASSERT_EQ(ListMP_putTail(list, e[3]), 0);
    ASSERT_EQ(ListMP_insert(list, e[2], e[3]), 0);
    EXPECT_EQ(ListMP_next(list, nullptr), e[0]);
    EXPECT_EQ(ListMP_next(list, e[1]), e[2]);
    EXPECT_EQ(ListMP_prev(list, e[2]), e[1]);
    EXPECT_EQ(ListMP_next(list, e[3]), nullptr);
    // This leaves e0 e2 e3, so the tail is e3 and the heads are e0 and then e2.
    EXPECT_EQ(ListMP_remove(list, e[1]), 0);
    EXPECT_EQ(ListMP_getTail(list), e[3]);
    EXPECT_EQ(ListMP_getHead(list), e[0]);
    EXPECT_EQ(ListMP_getHead(list), e[2]);
    EXPECT_EQ(ListMP_getHead(list), nullptr);
    // Taking from an empty list is an ordinary result and must not print an error.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing reported";
    for (auto* x : e)
        Memory_free(heap, x, sizeof(Element));
    EXPECT_EQ(HeapMemMP_close(&heap), 0);
    EXPECT_EQ(ListMP_delete(&list), 0);
}

TEST_F(SharedLists, EdgeCases)
{
    const uint32_t create = coreipc::listCmd(coreipc::kNrCreate);
    ListMP_Params lp;
    ListMP_Params_init(&lp);
    // With neither a shared address nor a valid region there is no place for the list, so the
    // create is refused before a command is sent.
    lp.sharedAddr = nullptr;
    lp.regionId = SharedRegion_INVALIDREGIONID;
    EXPECT_EQ(ListMP_create(&lp), nullptr);
    EXPECT_EQ(kernel_->commandCount(create), 0u) << "nothing sent";

    // The odd start value makes it visible whether a failed open writes to the handle.
    ListMP_Handle h = reinterpret_cast<ListMP_Handle>(0x1234);
    EXPECT_EQ(ListMP_open("NOBODY_IPC_IN_0", &h), -5);
    EXPECT_EQ(h, reinterpret_cast<ListMP_Handle>(0x1234)) << "left untouched";
    // A null list counts as not empty, so a caller cannot use this answer to detect a bad handle.
    EXPECT_FALSE(ListMP_empty(nullptr));

    lp.regionId = 0;
    lp.name = "HOST_IPC_IN_0";
    ListMP_Handle owner = ListMP_create(&lp);
    ASSERT_NE(owner, nullptr);
    ListMP_Handle opened = nullptr;
    ASSERT_EQ(ListMP_open("HOST_IPC_IN_0", &opened), 0);
    // The caller gets the kernel's error from the close but loses the handle all the same, so it
    // must not try the close again.
    kernel_->injectStatus(coreipc::listCmd(coreipc::kNrClose), -1);
    EXPECT_EQ(ListMP_close(&opened), -1);
    EXPECT_EQ(opened, nullptr) << "freed and nulled whatever the kernel said";

    ListMP_Config cfg{};
    // The module is already up here, so this set-up and destroy only move its count, and no
    // destroy command reaches the kernel.
    EXPECT_EQ(ListMP_setup(&cfg), 1);
    EXPECT_EQ(ListMP_destroy(), 1);
    EXPECT_EQ(kernel_->commandCount(coreipc::listCmd(coreipc::kNrDestroy)), 0u);
    EXPECT_EQ(ListMP_delete(&owner), 0);
}

// A list a core created and the host opened by name: the host's close frees
// its own handle and succeeds whether the core deleted the list before or
// after it; the name is free again once the creator deleted it.
TEST_F(SharedLists, OpenerClosesBeforeOrAfterTheCreatorDeletes)
{
    struct Case {
        const char* what;
        bool creatorFirst;
    } cases[] = {{"creator deletes, then the opener closes", true},
                 {"opener closes, then the creator deletes", false}};
    auto core = kernel_->attachCore(2);
    ASSERT_NE(core, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The second round creates the same name again, which works only if the first round
        // released it.
        for (int round = 0; round < 2; ++round) {  // a chain stopped and started again
            SCOPED_TRACE(round);
            uint32_t created = 0;
            ASSERT_EQ(core->listCreate("VPSS-M3_IPC_OUT_20", 0, 0, &created), 0);
            ListMP_Handle opened = nullptr;
            ASSERT_EQ(ListMP_open("VPSS-M3_IPC_OUT_20", &opened), 0);
            ASSERT_NE(opened, nullptr);
            if (c.creatorFirst) {
                EXPECT_EQ(core->listDelete(created), 0);
                EXPECT_EQ(ListMP_close(&opened), 0);
            } else {
                EXPECT_EQ(ListMP_close(&opened), 0);
                EXPECT_TRUE(core->listEmpty(created)) << "the creator's list stays";
                EXPECT_EQ(core->listDelete(created), 0);
            }
            EXPECT_EQ(opened, nullptr);
            EXPECT_NE(core->listClose(created), 0) << "nothing left to close";
            ListMP_Handle again = nullptr;
            EXPECT_EQ(ListMP_open("VPSS-M3_IPC_OUT_20", &again), -5) << "deleted";
        }
    }

    // Two opens of a deleted list: each closes once, a third close is refused.
    uint32_t created = 0;
    ASSERT_EQ(core->listCreate("VIDEO-M3_IPC_IN_24", 0, 0, &created), 0);
    uint32_t first = 0, second = 0;
    ASSERT_EQ(core->listOpen("VIDEO-M3_IPC_IN_24", &first), 0);
    ASSERT_EQ(core->listOpen("VIDEO-M3_IPC_IN_24", &second), 0);
    // The list is deleted while two opens are outstanding, so both handles must stay closable
    // after it is gone.
    ASSERT_EQ(core->listDelete(created), 0);
    EXPECT_EQ(core->listClose(first), 0);
    EXPECT_EQ(core->listClose(second), 0);
    EXPECT_NE(core->listClose(second), 0);
    EXPECT_NE(core->listClose(0x7fff0000u), 0) << "a handle never handed out";
}

}  // namespace
