/*
 * Checks when a client notify manager calls its registered clients: which sends are due, which of
 * them disarm the client, what a forced send carries and which arguments are refused. A test
 * builds an instance with make(), adds clients with reg(), each backed by a CallbackRecorder, and
 * then sends. Callbacks arrive on the Notify thread, so an expected call is waited for, and the
 * absence of a call is judged only after a later one has come through, such as the one barrier()
 * provokes. Instances built by make() stay alive until TearDown.
 */
#include "callback_recorder.h"
#include "ipc/ClientNotifyMgr.h"

#include <memory>

namespace {

// Has to match the region that options() adds; SharedMemoryFollowsTheRegionsAlignment relies on
// its small line size to see the structures without much padding.
constexpr uint16_t kTinyLineRegion = 3;  // a region with 4-byte cache lines

// Fixture that owns the gate, memory and handle of the instances from make(). Tests use the
// returned handle but leave its deletion to TearDown.
class NotifyMgr : public RecordersUp {
protected:
    // Called while the library is brought up, so the extra region already exists when a test body
    // starts.
    coreipc::KernelOptions options() override
    {
        coreipc::KernelOptions o;
        o.regions.push_back({"SR3", 0x9BF00000u, 0x00100000u, 3, false, 4, true});
        return o;
    }
    // Undoes make() backwards. The manager goes first because it lives in the shared memory and
    // uses the gate; the heap can be closed only after the blocks taken from it are freed; the
    // library comes down last.
    void TearDown() override
    {
        for (auto& i : instances_) {
            // A failed create leaves h null, yet its memory and gate were still taken and are
            // released below.
            if (i.h)
                ClientNotifyMgr_delete(&i.h);
            Memory_free(heap_, i.mem, i.size);
            GateMP_delete(&i.gate);
        }
        if (heap_)
            HeapMemMP_close(&heap_);
        RecordersUp::TearDown();
    }
    struct Instance {
        GateMP_Handle gate = nullptr;
        void* mem = nullptr;
        uint32_t size = 0;
        ClientNotifyMgr_Handle h = nullptr;
    };
    // A new instance in region 0 with its own gate.
    ClientNotifyMgr_Handle make(uint32_t entries, uint32_t subEntries = 1)
    {
        // The heap of region 0 is fetched once and shared by all instances of a test, so that the
        // single close in TearDown matches it.
        if (!heap_)
            heap_ = SharedRegion_getHeap(0);
        Instance i;
        GateMP_Params gp;
        GateMP_Params_init(&gp);
        gp.regionId = 0;
        i.gate = GateMP_create(&gp);
        ClientNotifyMgr_Params p;
        ClientNotifyMgr_Params_init(&p);
        p.numNotifyEntries = entries;
        p.numSubNotifyEntries = subEntries;
        p.regionId = 0;
        // The size depends on the entry counts and the region, so these must be set before the
        // question is asked. The same params then go on to create, now with the memory and gate
        // filled in.
        i.size = ClientNotifyMgr_sharedMemReq(&p);
        i.mem = Memory_alloc(heap_, i.size, 128, nullptr);
        p.sharedAddr = i.mem;
        p.sharedAddrSize = i.size;
        p.gate = i.gate;
        i.h = ClientNotifyMgr_create(&p);
        // Stored even when create failed, so TearDown gives back the gate and memory in that case
        // too.
        instances_.push_back(i);
        return i.h;
    }
    // Registers the recorder both as client handle and as callback context, which lets a test
    // compare call.client with the recorder's address. The client isn't armed here; a test that
    // needs that calls ClientNotifyMgr_enableNotification with the returned id.
    uint32_t reg(ClientNotifyMgr_Handle h, CallbackRecorder* r, uint16_t type, uint32_t wm1)
    {
        ClientNotifyMgr_RegisterParams rp{};
        rp.clientHandle = r;
        rp.procId = MultiProc_self();
        rp.notifyType = type;
        rp.fxnPtr = CallbackRecorder::fn;
        rp.cbContext = r;
        rp.waterMark1 = wm1;
        rp.waterMark2 = 0xFFFFFFFFu;
        // Starts as an id no entry has, so that a failed registration can't be mistaken for entry
        // 0.
        uint32_t id = 0xFFFFFFFFu;
        EXPECT_EQ(ClientNotifyMgr_registerClient(h, &rp, &id), 0);
        return id;
    }
    // Every event before this one has been handled once the barrier client is called.
    void barrier(ClientNotifyMgr_Handle h, int32_t skip, CallbackRecorder* b)
    {
        // The count is taken before the send, so calls b already holds don't satisfy the wait:
        // with 2 recorded, it waits for the third. b should get no ordinary notifications
        // meanwhile, as one of those would end the wait early; the tests therefore register it
        // with type 0. Clients other than skip also receive the payload 9.
        const size_t n = b->count();
        ASSERT_EQ(ClientNotifyMgr_sendForceNotificationMulti(h, skip, 9), 0);
        // A failing ASSERT returns from barrier() only; the calling test carries on with its own
        // checks.
        ASSERT_TRUE(b->waitFor(n + 1));
    }
    IHeap_Handle heap_ = nullptr;
    std::vector<Instance> instances_;
};

// The library's start-up has already set the module up, so this pair of calls merely raises and
// lowers the count, each answering 1. Creating an instance afterwards shows that the first set-up
// still holds.
TEST_F(NotifyMgr, SecondSetupOnlyCountsAndItsDestroyLeavesTheModuleUp)
{
    ClientNotifyMgr_Config cfg{};
    ClientNotifyMgr_getConfig(&cfg);
    EXPECT_EQ(ClientNotifyMgr_setup(&cfg), 1);
    EXPECT_EQ(ClientNotifyMgr_destroy(), 1);
    ClientNotifyMgr_Handle h = make(2);
    ASSERT_NE(h, nullptr) << "still set up";
    EXPECT_EQ(h->numNotifyEntries, 2u);
    EXPECT_EQ(ClientNotifyMgr_setup(nullptr), -2);
}

TEST_F(NotifyMgr, SharedMemoryFollowsTheRegionsAlignment)
{
    struct Case {
        uint16_t region;
        uint32_t entries;
        uint32_t bytes;
    } cases[] = {{0, 4, 128 + 4 * 256}, {kTinyLineRegion, 4, 36 + 4 * 156}, {0, 1, 128 + 256}};
    for (const auto& c : cases) {
        ClientNotifyMgr_Params p;
        ClientNotifyMgr_Params_init(&p);
        p.regionId = c.region;
        p.numNotifyEntries = c.entries;
        EXPECT_EQ(ClientNotifyMgr_sharedMemReq(&p), c.bytes) << "region " << c.region;
    }
    EXPECT_EQ(ClientNotifyMgr_sharedMemModReq(), 0u);
}

// Each row runs on a new instance, so armed flags and counts can't leak from one case to the next.
// Client a is under test; b has type 0 and serves both as the sender of the multi sends and as the
// barrier client.
TEST_F(NotifyMgr, DueRulesOfTheSends)
{
    // calls is how often a was called by the time the barrier is through, and enabledAfter is its
    // armed flag then. In the rows that fire while armed, types 2 and 4 end disarmed and type 1
    // stays armed. Type 3 fires unarmed and ends armed. An unarmed type 1 fires only through the
    // multi send, here with watermarks 0 and 1. In the last row 0xFFFFFFFF counts as far above 10,
    // where a signed comparison would see -1.
    struct Case {
        const char* what;
        uint16_t type;
        uint32_t wm1;
        bool enable, multi;
        uint32_t arg1;
        size_t calls;
        uint8_t enabledAfter;
    } cases[] = {
        {"type 2 at the watermark", 2, 10, true, false, 10, 1, 0},
        {"type 2 below the watermark", 2, 10, true, false, 9, 0, 1},
        {"type 2 not armed", 2, 10, false, false, 10, 0, 0},
        {"type 4 at the watermark", 4, 0, true, false, 0, 1, 0},
        {"type 1 armed above the watermark", 1, 3, true, false, 7, 1, 1},
        {"type 1 watermark 0, multi, not armed", 1, 0, false, true, 0, 1, 0},
        {"type 1 watermark 1, multi, not armed", 1, 1, false, true, 0, 1, 0},
        {"type 1 watermark 0, single, not armed", 1, 0, false, false, 0, 0, 0},
        {"type 1 watermark 2, multi, armed, below", 1, 2, true, true, 1, 0, 1},
        {"type 3 arms itself", 3, 5, false, false, 5, 1, 1},
        {"type 3 below the watermark", 3, 5, false, true, 4, 0, 0},
        {"type 0 never", 0, 0, true, false, 100, 0, 1},
        {"unsigned comparison", 2, 10, true, false, 0xFFFFFFFFu, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClientNotifyMgr_Handle h = make(2);
        ASSERT_NE(h, nullptr);
        CallbackRecorder &a = recorder(), &b = recorder();
        const uint32_t ida = reg(h, &a, c.type, c.wm1);
        const uint32_t idb = reg(h, &b, 0, 0);
        if (c.enable) {
            ASSERT_EQ(ClientNotifyMgr_enableNotification(h, ida, 0), 0);
        }
        // The multi send names b as sender, which leaves a as the only other client; the single
        // send addresses a directly.
        if (c.multi) {
            ASSERT_EQ(ClientNotifyMgr_sendNotificationMulti(h, idb, 0, c.arg1, 0), 0);
        } else {
            ASSERT_EQ(ClientNotifyMgr_sendNotification(h, ida, 0, c.arg1, 0), 0);
        }
        // a is skipped so that the barrier's own forced call doesn't add to the count checked
        // next.
        barrier(h, static_cast<int32_t>(ida), &b);
        EXPECT_EQ(a.count(), c.calls);
        EXPECT_EQ(h->entries[ida]->notifyEnabled[0], c.enabledAfter);
        for (const auto& call : a.snapshot()) {
            EXPECT_EQ(call.client, &a);
            EXPECT_EQ(call.payload, 0u) << "ordinary notifications carry 0";
        }
    }
}

TEST_F(NotifyMgr, DisarmedClientWaitsUntilEnabledAgain)
{
    ClientNotifyMgr_Handle h = make(2);
    ASSERT_NE(h, nullptr);
    CallbackRecorder &a = recorder(), &b = recorder();
    const uint32_t ida = reg(h, &a, 2, 10);
    reg(h, &b, 0, 0);
    ASSERT_EQ(ClientNotifyMgr_enableNotification(h, ida, 0), 0);
    // total is cumulative over the steps. The first send fires and disarms, so the sends of 10 and
    // 50 are lost. Arming again and sending gives 2, not 4: the lost sends aren't made up for.
    const struct {
        bool enableFirst;
        uint32_t arg1;
        size_t total;
    } steps[] = {{false, 10, 1}, {false, 10, 1}, {false, 50, 1}, {true, 10, 2}, {false, 10, 2}};
    for (const auto& s : steps) {
        if (s.enableFirst) {
            ASSERT_EQ(ClientNotifyMgr_enableNotification(h, ida, 0), 0);
        }
        ASSERT_EQ(ClientNotifyMgr_sendNotification(h, ida, 0, s.arg1, 0), 0);
        barrier(h, static_cast<int32_t>(ida), &b);
        EXPECT_EQ(a.count(), s.total);
    }
}

TEST_F(NotifyMgr, TwoSendsBeforeTheCallbackCallTheClientTwice)
{
    ClientNotifyMgr_Handle h = make(2);
    ASSERT_NE(h, nullptr);
    CallbackRecorder &a = recorder();
    const uint32_t ida = reg(h, &a, 1, 0);
    ASSERT_EQ(ClientNotifyMgr_enableNotification(h, ida, 0), 0);
    // Holding the gate keeps the callback (which enters it) from running.
    const IArg key = GateMP_enter(h->gate);
    ASSERT_EQ(ClientNotifyMgr_sendNotification(h, ida, 0, 1, 0), 0);
    ASSERT_EQ(ClientNotifyMgr_sendNotification(h, ida, 0, 1, 0), 0);
    EXPECT_EQ(h->entries[ida]->notifyCount[0], 2);
    EXPECT_EQ(a.count(), 0u);
    GateMP_leave(h->gate, key);
    ASSERT_TRUE(a.waitFor(2));
    // The callback changes notifyCount under the gate. Having seen two calls doesn't prove it has
    // left the gate, so the count is read only after entering it.
    const IArg k2 = GateMP_enter(h->gate);
    EXPECT_EQ(h->entries[ida]->notifyCount[0], 0);
    GateMP_leave(h->gate, k2);
}

// None of the three clients is armed and their types and watermarks differ, yet each gets the
// forced payload. A sender id of -1 matches no entry, so nobody is skipped.
TEST_F(NotifyMgr, ForcedNotificationsCarryTheirPayloadToEveryClientButTheSender)
{
    ClientNotifyMgr_Handle h = make(3);
    ASSERT_NE(h, nullptr);
    CallbackRecorder &a = recorder(), &b = recorder(), &c = recorder();
    const uint32_t ida = reg(h, &a, 1, 0);
    reg(h, &b, 4, 7);
    reg(h, &c, 0, 0);
    ASSERT_EQ(ClientNotifyMgr_sendForceNotificationMulti(h, -1, 5), 0);
    ASSERT_TRUE(a.waitFor(1));
    ASSERT_TRUE(b.waitFor(1));
    ASSERT_TRUE(c.waitFor(1));
    for (auto* r : {&a, &b, &c})
        EXPECT_EQ(r->snapshot()[0].payload, 5u);
    ASSERT_EQ(ClientNotifyMgr_sendForceNotificationMulti(h, static_cast<int32_t>(ida), 6), 0);
    ASSERT_TRUE(b.waitFor(2));
    ASSERT_TRUE(c.waitFor(2));
    // Both calls with payload 6 are in, but a wrong call to a might still be on its way; the
    // barrier flushes it out before a is counted.
    barrier(h, static_cast<int32_t>(ida), &c);
    EXPECT_EQ(a.count(), 1u) << "the sender is skipped";
    EXPECT_EQ(b.snapshot()[1].payload, 6u);
}

// A forced send reports -1 when it finds no client to deliver to, whether the table is empty, the
// sender is alone in it or the addressed entry is free.
TEST_F(NotifyMgr, ForcedMultiWithNobodyToTellFails)
{
    ClientNotifyMgr_Handle h = make(2);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ClientNotifyMgr_sendForceNotificationMulti(h, -1, 1), -1) << "no clients";
    CallbackRecorder &a = recorder();
    const uint32_t ida = reg(h, &a, 1, 0);
    EXPECT_EQ(ClientNotifyMgr_sendForceNotificationMulti(h, static_cast<int32_t>(ida), 1), -1) << "only the sender";
    EXPECT_EQ(ClientNotifyMgr_sendForceNotification(h, 1, 1), -1) << "entry 1 is free";
}

// Both instances are reached through the same event number, so the instance id in the event's
// payload must decide which of them acts.
TEST_F(NotifyMgr, EventNamingAnotherInstanceIsIgnored)
{
    ClientNotifyMgr_Handle x = make(1), y = make(1);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    ASSERT_NE(x->instId, y->instId);
    CallbackRecorder &rx = recorder(), &ry = recorder();
    const uint32_t idx = reg(x, &rx, 1, 0), idy = reg(y, &ry, 1, 0);
    // Both clients have a forced notification pending; one event names y only.
    for (auto [h, id] : {std::pair{x, idx}, std::pair{y, idy}}) {
        const IArg key = GateMP_enter(h->gate);
        // The flag is set by hand because the regular forced send would also raise an event for
        // its own instance and spoil the test.
        h->entries[id]->forceNotify = 1;
        GateMP_leave(h->gate, key);
    }
    // The system key goes into the upper 16 bits and the event number into the lower ones. Only
    // y's number is used, for both sends; the second differs just in the instance id.
    const uint32_t eventId = (uint32_t(Notify_SYSTEMKEY) << 16) | y->ctrl->eventNo;
    ASSERT_EQ(Notify_sendEvent(MultiProc_self(), 0, eventId, y->instId, true), 0);
    ASSERT_TRUE(ry.waitFor(1));
    EXPECT_EQ(rx.count(), 0u);
    // x still has its forced notification pending, so the event for y passed it by without
    // consuming anything. The next event, naming x, then delivers it.
    EXPECT_EQ(x->entries[idx]->forceNotify, 1);
    ASSERT_EQ(Notify_sendEvent(MultiProc_self(), 0, eventId, x->instId, true), 0);
    ASSERT_TRUE(rx.waitFor(1));
}

TEST_F(NotifyMgr, RegistrationLimitsAndArgumentErrors)
{
    ClientNotifyMgr_Handle h = make(2);
    ASSERT_NE(h, nullptr);
    CallbackRecorder &a = recorder(), &b = recorder(), &c = recorder();
    reg(h, &a, 1, 0);
    const uint32_t idb = reg(h, &b, 1, 0);
    // Filled by position: client, processor, type, function, context, then both watermarks as 0.
    // The same values serve for the refused attempt here and the successful one in the table.
    ClientNotifyMgr_RegisterParams rp{&c, MultiProc_self(), 1, CallbackRecorder::fn, &c, 0, 0};
    uint32_t id = 0;
    // Output of the refused registration is captured and dropped to keep the test log readable.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ClientNotifyMgr_registerClient(h, &rp, &id), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_EQ(h->ctrl->numActiveClients, 2u);

    // The calls run while the table is being built, from top to bottom, so row order matters.
    // Entry idb is freed once, the second attempt finds it free, and the later registration takes
    // it again. h is read after the table, so the refused open must leave it unchanged.
    struct Case {
        const char* what;
        int32_t got, want;
    } cases[] = {
        {"enable: id beyond the entries", ClientNotifyMgr_enableNotification(h, 2, 0), -2},
        {"enable: sub-entry 64", ClientNotifyMgr_enableNotification(h, 0, 64), -2},
        {"disable: id beyond the entries", ClientNotifyMgr_disableNotification(h, 5, 0), -2},
        {"multi: sub-entry 64", ClientNotifyMgr_sendNotificationMulti(h, 0, 64, 0, 0), -2},
        {"force: id beyond the entries", ClientNotifyMgr_sendForceNotification(h, 2, 0), -2},
        {"unregister: id beyond the entries", ClientNotifyMgr_unregisterClient(h, 2), -2},
        {"unregister", ClientNotifyMgr_unregisterClient(h, idb), 0},
        {"unregister twice", ClientNotifyMgr_unregisterClient(h, idb), -1},
        {"register without function", [&] {
             ClientNotifyMgr_RegisterParams none{};
             return ClientNotifyMgr_registerClient(h, &none, &id);
         }(), -2},
        {"register after a free entry came back", ClientNotifyMgr_registerClient(h, &rp, &id), 0},
        {"delete without handle", ClientNotifyMgr_delete(nullptr), -2},
        {"open without name or address", ClientNotifyMgr_open(&h, nullptr, nullptr, 0, nullptr), -2},
    };
    for (const auto& c2 : cases)
        EXPECT_EQ(c2.got, c2.want) << c2.what;
    EXPECT_EQ(id, idb) << "the freed entry is taken again";
    const auto* e = h->entries[idb];
    EXPECT_EQ(e->procId, MultiProc_self());
    EXPECT_EQ(e->waterMark2, 0u);
}

// Works on params directly instead of through make(), which would supply the memory and gate whose
// absence is tested.
TEST_F(NotifyMgr, CreateRefusesMissingOrShortMemory)
{
    if (!heap_)
        heap_ = SharedRegion_getHeap(0);
    ClientNotifyMgr_Params p;
    ClientNotifyMgr_Params_init(&p);
    p.numNotifyEntries = 4;
    EXPECT_EQ(ClientNotifyMgr_create(&p), nullptr) << "no memory";
    p.openFlag = 1;
    EXPECT_EQ(ClientNotifyMgr_create(&p), nullptr) << "no memory and no name";
    p.openFlag = 0;
    // Four entries in region 0 need 1152 bytes, so the block itself is large enough; it is the
    // stated size, one byte too small, that gets refused. As no create succeeds, the test still
    // owns the block and frees it itself.
    void* mem = Memory_alloc(heap_, 2048, 128, nullptr);
    p.sharedAddr = mem;
    p.sharedAddrSize = ClientNotifyMgr_sharedMemReq(&p) - 1;
    EXPECT_EQ(ClientNotifyMgr_create(&p), nullptr) << "one byte short";
    EXPECT_EQ(ClientNotifyMgr_create(nullptr), nullptr);
    Memory_free(heap_, mem, 2048);
}

TEST_F(NotifyMgr, OpenByAddressSharesTheInstance)
{
    ClientNotifyMgr_Handle h = make(2);
    ASSERT_NE(h, nullptr);
    ClientNotifyMgr_Handle o = nullptr;
    // The control block's address stands in for a name, and the creator's gate is passed along so
    // that both handles lock the same one.
    ASSERT_EQ(ClientNotifyMgr_open(&o, nullptr, h->ctrl, 0, h->gate), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->instId, h->instId);
    CallbackRecorder &a = recorder(), &b = recorder();
    const uint32_t ida = reg(o, &a, 1, 0);
    reg(h, &b, 0, 0);
    // Arming and sending go through the creator's handle while the client was registered through
    // the opened one, which works only if both look at the same entries.
    ASSERT_EQ(ClientNotifyMgr_enableNotification(h, ida, 0), 0);
    ASSERT_EQ(ClientNotifyMgr_sendNotification(h, ida, 0, 1, 0), 0);
    ASSERT_TRUE(a.waitFor(1)) << "a client registered through the opened handle";
    // Closing clears the opened handle and leaves the instance to its creator's handle, which
    // TearDown deletes.
    EXPECT_EQ(ClientNotifyMgr_close(&o), 0);
    EXPECT_EQ(o, nullptr);
}

}  // namespace
