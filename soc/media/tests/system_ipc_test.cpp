// The framework's IPC glue against fake cores: link notifications both
// ways, the named list pairs of IPC links, shared-region heaps and a core's
// memory read by symbol.
#include "system_fixture.h"

#include "ipc/ListMP.h"
#include "ipc/SharedRegion.h"

#include <cstring>
#include <mutex>

namespace {

using SystemIpc = SystemUp;

// The callback type takes only the task handle and no context pointer, so what it saw has to live
// in a file-level object. The mutex guards the list because the callback runs on the notification
// thread while the test reads.
struct NotifySeen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<OSA_TskHndl*> calls;
};
NotifySeen gSeen;

void recordNotify(OSA_TskHndl* pTsk)
{
    std::lock_guard<std::mutex> g(gSeen.mu);
    gSeen.calls.push_back(pTsk);
    gSeen.cv.notify_all();
}

TEST_F(SystemIpc, NotificationsReachOnlyThisProcessorsLinks)
{
    {
        // The record outlives a test, so a repeated run in the same process would otherwise start
        // with old entries and break the count of two below.
        std::lock_guard<std::mutex> g(gSeen.mu);
        gSeen.calls.clear();
    }
    TestHostLink link;
    ASSERT_TRUE(link.start(0x30000031u, false));
    ASSERT_EQ(System_ipcRegisterNotifyCb(0x30000031u, recordNotify), 0);

    // Ignored in the handler itself: another line or event.
    System_ipcNotifyHandler(1, 1, SYSTEM_IPC_NOTIFY_EVENT_ID, nullptr, 0x30000031u);
    System_ipcNotifyHandler(1, SYSTEM_IPC_NOTIFY_LINE_ID, 16, nullptr, 0x30000031u);

    // Through the notification thread: index 64 and another processor's link
    // of the same index are ignored, the host's link is called with its task.
    const uint32_t reports = OSA_getAssertCount();
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    ASSERT_EQ(video.notifyHost(0x30000040u), 0);
    // The top four bits of a link id name the processor and the low bits the index: this is index
    // 0x31 on processor 1, the next one the same index on processor 0, and the host is 3.
    ASSERT_EQ(video.notifyHost(0x10000031u), 0);
    ASSERT_EQ(video.notifyHost(0x00000031u), 0);
    ASSERT_EQ(video.notifyHost(0x30000031u), 0);
    {
        std::unique_lock<std::mutex> g(gSeen.mu);
        // The predicate is tested under the lock before the first wait, so a callback that ran
        // earlier is not missed.
        ASSERT_TRUE(gSeen.cv.wait_for(g, std::chrono::seconds(30), [] { return !gSeen.calls.empty(); }));
    }
    // A link without a callback: nothing happens.
    ASSERT_EQ(video.notifyHost(0x30000033u), 0);
    // Notifications are handled in order. Once this second call to the registered link is seen,
    // the one for 0x33 has been dealt with too, so a count of exactly two shows it added nothing.
    ASSERT_EQ(video.notifyHost(0x30000031u), 0);
    {
        std::unique_lock<std::mutex> g(gSeen.mu);
        ASSERT_TRUE(gSeen.cv.wait_for(g, std::chrono::seconds(30), [] { return gSeen.calls.size() >= 2; }));
        EXPECT_EQ(gSeen.calls.size(), 2u);
        EXPECT_EQ(gSeen.calls[0], &link.tsk);
        EXPECT_EQ(gSeen.calls[1], &link.tsk);
    }
    EXPECT_EQ(OSA_getAssertCount(), reports + 2);  // the two links of other processors
    // The link and its task are locals of this test, so the callback is taken away before they go.
    System_ipcRegisterNotifyCb(0x30000031u, nullptr);
}

TEST_F(SystemIpc, SendNotifyWakesTheLinksCore)
{
    const System_LinkId targets[] = {0x10000005u, 0x20000016u, 0x00000018u};
    for (System_LinkId target : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(System_ipcSendNotify(target), 0);
        uint32_t payload = 0;
        ASSERT_TRUE(core(SYSTEM_GET_PROC_ID(target)).waitNotify(&payload));
        // The payload is the whole link id, processor bits included, not just the index.
        EXPECT_EQ(payload, target);
    }
    EXPECT_EQ(System_ipcSendNotify(0x40000001u), -1);
}

TEST_F(SystemIpc, ListPairsByNameBetweenHostAndCores)
{
    char outName[32], inName[32];
    // The index is printed in decimal: 0x18 gives 24, and 0x1a below gives 26. The prefix comes
    // from the processor bits.
    System_ipcGetListMPName(0x30000018u, outName, inName);
    EXPECT_STREQ(outName, "HOST_IPC_OUT_24");
    EXPECT_STREQ(inName, "HOST_IPC_IN_24");
    System_ipcGetListMPName(0x1000001au, outName, inName);
    EXPECT_STREQ(outName, "VIDEO-M3_IPC_OUT_26");

    // A pair the host makes: a core opens it by name and takes what the host
    // put (a host link index no link of the framework uses).
    ListMP_Handle out = nullptr, in = nullptr;
    GateMP_Handle outGate = nullptr, inGate = nullptr;
    // Index 0x1c is 28, which gives the names the core opens below.
    ASSERT_EQ(System_ipcListMPCreate(0, 0x3000001cu, &out, &in, &outGate, &inGate), 0);
    auto* elem = static_cast<uint32_t*>(System_ipcListMPAllocListElemMem(0, 64));
    ASSERT_NE(elem, nullptr);
    // The first two words of a ListMP element are its list links, so the payload starts at the
    // third.
    elem[2] = 0xFEEDu;
    ASSERT_EQ(ListMP_putTail(out, elem), 0);

    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    uint32_t coreOut = 0, coreIn = 0;
    ASSERT_EQ(video.view().listOpen("HOST_IPC_OUT_28", &coreOut), 0);
    ASSERT_EQ(video.view().listOpen("HOST_IPC_IN_28", &coreIn), 0);
    // Out and in are named from the host's side: the core takes from the host's out list and
    // returns the element on its in list.
    auto* got = static_cast<uint32_t*>(video.view().listGetHead(coreOut));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got[2], 0xFEEDu);
    ASSERT_EQ(video.view().listPutTail(coreIn, got), 0);
    EXPECT_EQ(ListMP_getHead(in), elem);

    // Reset empties both.
    ListMP_putTail(out, elem);
    // Reset only unlinks the element and does not free it, so the test still owns it and gives it
    // back next with the size it was allocated with.
    EXPECT_EQ(System_ipcListMPReset(out, in), 0);
    EXPECT_TRUE(ListMP_empty(out));
    EXPECT_TRUE(ListMP_empty(in));
    EXPECT_EQ(System_ipcListMPFreeListElemMem(0, elem, 64), 0);
    System_ipcListMPDelete(&out, &in, &outGate, &inGate);
    uint32_t gone = 0;
    EXPECT_NE(video.view().listOpen("HOST_IPC_OUT_28", &gone), 0);
}

TEST_F(SystemIpc, ProducerListsCreatedLateAreFoundOnTheFifthAttempt)
{
    // The delay between attempts has to outlast the producer's pause and both creates, or the
    // fifth attempt would miss as well.
    System_ipcSetOpenRetryDelay(300);
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    const uint32_t openCmd = coreipc::listCmd(coreipc::kNrOpen);
    const uint64_t before = kernel_->commandCount(openCmd);
    uint32_t coreOut = 0, coreIn = 0;
    std::thread producer([&] {
        if (waitFor([&] { return kernel_->commandCount(openCmd) >= before + 4; })) {
            // The count shows that the fourth open was issued, not that it has finished. The pause
            // lets it fail before the name appears.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            video.view().listCreate("VIDEO-M3_IPC_OUT_24", 0, 0, &coreOut);
            video.view().listCreate("VIDEO-M3_IPC_IN_24", 0, 0, &coreIn);
        }
    });
    ListMP_Handle out = nullptr, in = nullptr;
    std::string text;
    {
        StdoutCapture cap;
        EXPECT_EQ(System_ipcListMPOpen(0x10000018u, &out, &in), 0);
        text = cap.take();
    }
    // The join comes before coreOut and coreIn are used, since the producer thread writes them.
    producer.join();
    size_t attempts = 0, notFound = 0;
    for (size_t at = 0; (at = text.find("Opening ListMP [VIDEO-M3_IPC_OUT_24]", at)) != std::string::npos; at++)
        attempts++;
    for (size_t at = 0; (at = text.find("VIDEO-M3_IPC_OUT_24:ListMP not found", at)) != std::string::npos; at++)
        notFound++;
    EXPECT_EQ(attempts, 5u) << text;
    EXPECT_EQ(notFound, 4u) << text;
    EXPECT_NE(text.find("Opening ListMP [VIDEO-M3_IPC_IN_24]"), std::string::npos);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(System_ipcListMPClose(&out, &in), 0);
    video.view().listDelete(coreOut);
    video.view().listDelete(coreIn);
}

TEST_F(SystemIpc, SharedRegionHeapsAreCachedAndMissingOnesAskedAgain)
{
    IHeap_Handle h0 = System_ipcGetSRHeap(0);
    ASSERT_NE(h0, nullptr);
    EXPECT_EQ(System_ipcGetSRHeap(0), h0);
    EXPECT_NE(System_ipcGetSRHeap(1), nullptr);
    EXPECT_EQ(System_ipcGetSRHeap(5), nullptr);  // no such region
    const uint32_t reports = OSA_getAssertCount();
    EXPECT_EQ(System_ipcGetSRHeap(16), nullptr);
    EXPECT_EQ(OSA_getAssertCount(), reports + 1);
}

TEST_F(SystemIpc, SlaveCoreSymbolIsReadAsPhysicalMemory)
{
    uint32_t address = 0;
    ASSERT_EQ(System_ipcGetSlaveCoreSymbolAddress("gExceptionInfo", SYSTEM_PROC_M3VPSS, &address), 0);
    EXPECT_EQ(address, kExceptionPhys[2]);
    auto* mem = static_cast<uint8_t*>(core(SYSTEM_PROC_M3VPSS).view().phys(address));
    ASSERT_NE(mem, nullptr);
    // Runs from 100 down to 1 and never hits zero, so a copy left at its initial zeros cannot
    // match.
    for (int i = 0; i < 100; i++)
        mem[i] = static_cast<uint8_t>(100 - i);
    uint8_t copy[100] = {};
    EXPECT_EQ(System_ipcCopySlaveCoreSymbolContents("gExceptionInfo", SYSTEM_PROC_M3VPSS, copy, sizeof copy), 0);
    EXPECT_EQ(std::memcmp(copy, mem, sizeof copy), 0);

    const uint32_t reports = OSA_getAssertCount();
    EXPECT_EQ(System_ipcGetSlaveCoreSymbolAddress("noSuchSymbol", SYSTEM_PROC_M3VPSS, &address), -1);
    EXPECT_GT(OSA_getAssertCount(), reports);
}

}  // namespace
