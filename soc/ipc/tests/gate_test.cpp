/*
 * Tests the GateMP lock between host threads and a simulated core, along with its handle rules and
 * error results. The fixture supplies a running setup with shared regions and the kernel_ object
 * that cores attach to. Entering a gate yields a nonzero key that the matching leave must be
 * given, and 0 means the gate was not entered. The last test uses no fixture, to see the module
 * before any setup.
 */
#include "fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Gates = IpcUp;

// Makes a named gate in region 0 with the remote protection setting that the tests sharing it with
// a core need. It returns null when creation fails, for example when the name is already taken,
// and the caller deletes the gate.
GateMP_Handle makeGate(const char* name)
{
    GateMP_Params p;
    GateMP_Params_init(&p);
    p.name = name;
    p.regionId = 0;
    p.remoteProtect = 2;
    return GateMP_create(&p);
}

TEST_F(Gates, HostAndCoreShareACounterWithoutLosingUpdates)
{
    GateMP_Handle gate = makeGate("counter-gate");
    ASSERT_NE(gate, nullptr);
    IHeap_Handle heap = SharedRegion_getHeap(0);
    auto* counter = static_cast<volatile uint32_t*>(Memory_calloc(heap, 128, 128, nullptr));
    ASSERT_NE(counter, nullptr);
    // The core has its own mapping of the region, so the counter's address is passed as a region
    // pointer that each side turns into a local address.
    const uint32_t sp = SharedRegion_getSRPtr(const_cast<uint32_t*>(counter), 0);

    constexpr int kRounds = 20000;
    auto core = kernel_->attachCore(2);
    uint32_t knl = 0;
    ASSERT_EQ(core->gateOpen("counter-gate", &knl), 0);
    EXPECT_EQ(knl, GateMP_getKnlHandle(gate));
    auto* coreCounter = static_cast<volatile uint32_t*>(core->ptr(sp));
    ASSERT_NE(coreCounter, nullptr);
    ASSERT_NE(coreCounter, counter) << "the core uses its own mapping";

    std::thread coreThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            uint32_t key = 0;
            // Leaving early on a failed entry loses updates, so the final sum check reports it.
            if (core->gateEnter(knl, &key) != 0)
                return;
            const uint32_t v = *coreCounter;
            // Every 64th round gives up the processor between the read and the write. That invites
            // the other side in at the worst moment, and an update would be lost if the gate did
            // not keep it out.
            if ((i & 63) == 0)
                std::this_thread::yield();
            *coreCounter = v + 1;
            core->gateLeave(knl, key);
        }
    });
    std::thread hostThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            const IArg key = GateMP_enter(gate);
            const uint32_t v = *counter;
            if ((i & 63) == 0)
                std::this_thread::yield();
            *counter = v + 1;
            GateMP_leave(gate, key);
        }
    });
    coreThread.join();
    hostThread.join();
    // Two sides of 20000 rounds each must add up to 40000. The joins above make sure both have
    // finished before the counter is read.
    EXPECT_EQ(*counter, 2u * kRounds);
    EXPECT_EQ(core->gateClose(knl), 0);
    Memory_free(heap, const_cast<uint32_t*>(counter), 128);
    EXPECT_EQ(HeapMemMP_close(&heap), 0);
    EXPECT_EQ(GateMP_delete(&gate), 0);
}

TEST_F(Gates, NestedEntryByTheOwnerDoesNotDeadlock)
{
    GateMP_Handle gate = makeGate("nested");
    ASSERT_NE(gate, nullptr);
    // The keys of the two levels must differ, and they are given back in reverse order: nested
    // first, then outer.
    const IArg outer = GateMP_enter(gate);
    ASSERT_NE(outer, 0u);
    const IArg nested = GateMP_enter(gate);  // same thread: must return
    EXPECT_NE(nested, 0u);
    EXPECT_NE(nested, outer);

    // Another thread waits until the owner has left both levels.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        const IArg k = GateMP_enter(gate);
        entered = true;
        GateMP_leave(gate, k);
    });
    GateMP_leave(gate, nested);
    // Gives the other thread time to get in if the gate were wrongly free. If that thread starts
    // late, entered is still false, so a slow machine can't fail this check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load()) << "still held at the outer level";
    GateMP_leave(gate, outer);
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(GateMP_delete(&gate), 0);
}

TEST_F(Gates, HandlesOpenCloseAndErrors)
{
    GateMP_Handle gate = makeGate("shared-gate");
    ASSERT_NE(gate, nullptr);
    const uint32_t rec = GateMP_getSharedAddr(gate);
    void* recAddr = SharedRegion_getPtr(rec);
    ASSERT_NE(recAddr, nullptr);
    GateMP_Handle a = nullptr, b = nullptr, byName = nullptr;
    // Each open gives a separate host object, but all of them carry the same knlHandle, so each
    // must be closed on its own.
    EXPECT_EQ(GateMP_openByAddr(recAddr, &a), 0);
    EXPECT_EQ(GateMP_openByAddr(recAddr, &b), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->knlHandle, b->knlHandle);
    EXPECT_EQ(GateMP_open("shared-gate", &byName), 0);
    EXPECT_EQ(byName->knlHandle, gate->knlHandle);
    EXPECT_EQ(GateMP_close(&a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(GateMP_close(&b), 0);
    EXPECT_EQ(GateMP_close(&byName), 0);

    // This object did not come from a create or an open, so close must refuse it with -2 and leave
    // the pointer alone.
    GateMP_Object stranger{};
    GateMP_Handle s = &stranger;
    EXPECT_EQ(GateMP_close(&s), -2);
    EXPECT_EQ(s, &stranger) << "a handle never opened is left as it was";
    EXPECT_EQ(GateMP_close(nullptr), -2);
    GateMP_Handle none = nullptr;
    EXPECT_EQ(GateMP_delete(&none), -2);
    EXPECT_EQ(GateMP_enter(nullptr), 0u);

    GateMP_Params p;
    GateMP_Params_init(&p);
    p.regionId = 9;
    EXPECT_EQ(GateMP_create(&p), nullptr) << "no address and no such region";
    EXPECT_EQ(makeGate("shared-gate"), nullptr) << "the name is taken";

    // A close the driver refuses still releases the object.
    GateMP_Handle c = nullptr;
    ASSERT_EQ(GateMP_openByAddr(recAddr, &c), 0);
    kernel_->injectStatus(coreipc::gateCmd(coreipc::kNrClose), -1);
    EXPECT_EQ(GateMP_close(&c), -1);
    EXPECT_EQ(c, nullptr);

    // The module is already up, so setup only adds a user and returns 1. The destroy that balances
    // it also returns 1, and the gate can still be deleted afterwards.
    EXPECT_EQ(GateMP_setup(nullptr), 1);
    EXPECT_EQ(GateMP_destroy(), 1);
    EXPECT_EQ(GateMP_delete(&gate), 0);
}

// A plain TEST without the fixture, so nothing has set the module up. The second destroy shows
// that a refused call doesn't push the user count below 0.
TEST(GatesNotSetUp, EnterReturnsZeroAndDestroyRefuses)
{
    GateMP_Object g{};
    EXPECT_EQ(GateMP_enter(&g), 0u);
    EXPECT_EQ(GateMP_destroy(), -7);
    EXPECT_EQ(GateMP_destroy(), -7) << "the count stays at 0";
}

}  // namespace
