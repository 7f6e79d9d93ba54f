// The host consumer links against a producer played by a fake core: buffers
// and frames through the producer's list pair, to the application and back.
#include "list_producer.h"
#include "system_fixture.h"

#include "link_api/ipcLink.h"

#include "ipc/SharedRegion.h"
#include "ipc/abi_addr.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kBitsIn = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kBitsProducer = 0x10000018u;
constexpr uint32_t kFramesIn = SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0;
constexpr uint32_t kFramesProducer = 0x20000014u;

// Atomic because the count can rise while a test is polling it. It outlives a single test, so
// SetUp clears it.
std::atomic<uint32_t> gCallbacks{0};
void countCallback(void*) { gCallbacks++; }

// A buffer's state word holds the owning processor in its top four bits and the queue state below.
// Comparing the whole word therefore checks both who owns a buffer and where it is.
constexpr uint32_t kOwnerVideo = uint32_t(SYSTEM_PROC_M3VIDEO) << 28;
constexpr uint32_t kOwnerHost = uint32_t(SYSTEM_PROC_HOST) << 28;

// A test puts elements on the producer's out list and notifies the host. The link moves them to
// its own queue, the application takes them with a get call, and a put call sends them back to the
// producer's return list, where takeReturned finds them. State words and tags show at each stage
// that the right element arrived.
class IpcInLinks : public SystemUp {
protected:
    void SetUp() override
    {
        SystemUp::SetUp();
        gCallbacks = 0;
    }
    void TearDown() override
    {
        // Holds only links whose create succeeded, so a test that stops at a failed ASSERT is
        // still cleaned up. The links must go before the producer is released, and the producer
        // before the base fixture shuts down.
        for (uint32_t id : created_)
            System_linkDelete(id);
        producer_.reset();
        SystemUp::TearDown();
    }
    // The producer outlives the host link, which closes its lists at delete.
    Producer& producer(uint32_t procId, uint32_t linkId, const char* name)
    {
        // Replaces any earlier producer, so a reference returned by a previous call becomes
        // invalid.
        producer_ = std::make_unique<Producer>(core(procId), linkId, name);
        return *producer_;
    }
    // With notifyPrev at 1 a put also notifies the producer's core, and the test should collect
    // that notification. Tests that do not look at it pass 0.
    int32_t createBitsIn(uint16_t noNotifyMode, uint32_t notifyPrev = 1)
    {
        System_IpcBitsInHostCreateParams prm;
        // Clears the members that are not set below, which would otherwise hold whatever was on
        // the stack.
        std::memset(&prm, 0, sizeof prm);
        prm.baseCreateParams.prevLinkId = kBitsProducer;
        prm.baseCreateParams.numOutQue = 1;
        prm.baseCreateParams.notifyPrevLink = notifyPrev;
        prm.baseCreateParams.noNotifyMode = noNotifyMode;
        prm.cbFxn = countCallback;
        const int32_t status = System_linkCreate(kBitsIn, &prm, sizeof prm);
        if (status == 0)
            created_.push_back(kBitsIn);
        return status;
    }
    // numOutQue is the number of output queues among which the producer's channels are divided.
    int32_t createFramesIn(uint32_t numOutQue)
    {
        System_IpcFramesInHostCreateParams prm;
        std::memset(&prm, 0, sizeof prm);
        prm.baseCreateParams.prevLinkId = kFramesProducer;
        prm.baseCreateParams.numOutQue = numOutQue;
        prm.baseCreateParams.notifyPrevLink = 1;
        prm.cbFxn = countCallback;
        const int32_t status = System_linkCreate(kFramesIn, &prm, sizeof prm);
        if (status == 0)
            created_.push_back(kFramesIn);
        return status;
    }
    // Makes one full 256-byte buffer, or returns null if the producer has no room. The tag goes
    // into both the payload and channelNum, so a test can recognize the element and also prove
    // that its data is readable. addr is not set here, although a later test reads the payload
    // through it.
    System_IpcBitsListElem* bits(Producer& p, uint32_t tag)
    {
        auto* e = p.make<System_IpcBitsListElem>(256, tag);
        if (!e)
            return nullptr;
        e->srBufPtr = p.dataSrPtr(e);
        e->bitBuf.capacity = 256;
        e->bitBuf.filledSize = 16;
        e->bitBuf.channelNum = tag;
        // Leaves the element as the producer would: owned by M3VIDEO and queued for output.
        e->bufState = kOwnerVideo | IPC_BITBUF_STATE_OUTQUE;
        return e;
    }
    std::vector<uint32_t> created_;
    std::unique_ptr<Producer> producer_;
};

// Notifications and the poller both post NEW_DATA; each is counted, so the
// link never finds the count at 0, whatever mix arrives.
TEST_F(IpcInLinks, BitsNotificationsAreCountedInEveryMode)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    Producer& p = producer(SYSTEM_PROC_M3VIDEO, kBitsProducer, "VIDEO-M3");
    ASSERT_TRUE(p.ok());
    // Both modes run against the same producer, so each round has to leave the lists empty for the
    // next.
    for (uint16_t mode : {uint16_t(0), uint16_t(1)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(createBitsIn(mode, 0), 0);
        std::vector<System_IpcBitsListElem*> elems;
        for (uint32_t i = 0; i < 20; i++) {
            elems.push_back(bits(p, i));
            ASSERT_NE(elems.back(), nullptr);
            p.put(elems.back());
            // One notification per buffer, 20 in all, so they can overlap with each other and, in
            // mode 1, with the polling.
            ASSERT_EQ(video.notifyHost(kBitsIn), 0);
        }
        System_BitBufList list;
        uint32_t got = 0;
        // Buffers may arrive over several calls, so the count is summed and each batch is given
        // back at once. The test needs exactly 20: a lost buffer ends in a timeout, and a
        // duplicate could push the sum past 20.
        ASSERT_TRUE(waitFor([&] {
            list.numBufs = 0;
            EXPECT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(kBitsIn, &list), 0);
            got += list.numBufs;
            if (list.numBufs) {
                EXPECT_EQ(IpcBitsInLink_putEmptyVideoBitStreamBufs(kBitsIn, &list), 0);
            }
            return got == 20;
        }));
        // Polling in mode 1 for a while more: still nothing reported.
        OSA_waitMsecs(100);
        EXPECT_EQ(OSA_getAssertCount(), 0u);
        // Empties the return list before the next round.
        while (p.takeReturned()) {
        }
        ASSERT_EQ(System_linkDelete(kBitsIn), 0);
        // The link was deleted by hand, so it must leave the list or TearDown would delete it a
        // second time.
        created_.clear();
    }
}

TEST_F(IpcInLinks, BitsGetTakesAtMost64AndPutRefusesMore)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    Producer& p = producer(SYSTEM_PROC_M3VIDEO, kBitsProducer, "VIDEO-M3");
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(createBitsIn(0), 0);
    std::vector<System_IpcBitsListElem*> elems;
    // Six more than the 64 that one list can hold, so a second get is needed.
    for (uint32_t i = 0; i < 70; i++) {
        elems.push_back(bits(p, 1000 + i));
        ASSERT_NE(elems.back(), nullptr);
        p.put(elems.back());
    }
    ASSERT_EQ(video.notifyHost(kBitsIn), 0);
    // A single notification must bring in all 70. Waiting for the empty out list as well as the
    // callback makes sure they have all been picked up before the first get.
    ASSERT_TRUE(waitFor([&] { return gCallbacks.load() >= 1 && p.outEmpty(); }));

    System_BitBufList first, second, third;
    ASSERT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(kBitsIn, &first), 0);
    ASSERT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(kBitsIn, &second), 0);
    ASSERT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(kBitsIn, &third), 0);
    // 70 = 64 + 6, and a get with nothing left succeeds with a count of 0.
    EXPECT_EQ(first.numBufs, 64u);
    EXPECT_EQ(second.numBufs, 6u);
    EXPECT_EQ(third.numBufs, 0u);
    // In order, owned by the host, readable through addr.
    for (uint32_t i = 0; i < 64; i++) {
        // The cast relies on the buffer handed to the application lying at the start of its list
        // element.
        auto* e = reinterpret_cast<System_IpcBitsListElem*>(first.bufs[i]);
        EXPECT_EQ(e->bitBuf.channelNum, 1000 + i);
        EXPECT_EQ(e->bufState, kOwnerHost | IPC_BITBUF_STATE_RECEIVED);
        uint32_t tag = 0;
        std::memcpy(&tag, coreipc::fromU32(e->bitBuf.addr), sizeof tag);
        EXPECT_EQ(tag, 1000 + i);
    }

    // More than a list holds: refused, nothing read or returned.
    System_BitBufList tooMany = first;
    tooMany.numBufs = 65;
    EXPECT_EQ(IpcBitsInLink_putEmptyVideoBitStreamBufs(kBitsIn, &tooMany), -1);
    EXPECT_EQ(p.takeReturned(), nullptr);
    // Put also fails for a link id that was never created.
    EXPECT_EQ(IpcBitsInLink_putEmptyVideoBitStreamBufs(0x3000001cu, &first), -1);

    for (System_BitBufList* l : {&first, &second}) {
        ASSERT_EQ(IpcBitsInLink_putEmptyVideoBitStreamBufs(kBitsIn, l), 0);
        uint32_t payload = 0;
        // Each put sends its own notification, whose payload is the producer's link id.
        ASSERT_TRUE(video.waitNotify(&payload));
        EXPECT_EQ(payload, kBitsProducer);
    }
    uint32_t back = 0;
    // The elements must come back in the order they were sent, across both lists: channels 1000 to
    // 1069.
    while (auto* e = static_cast<System_IpcBitsListElem*>(p.takeReturned())) {
        EXPECT_EQ(e->bitBuf.channelNum, 1000 + back);
        EXPECT_EQ(e->bufState, kOwnerHost | IPC_BITBUF_STATE_INQUE);
        back++;
    }
    EXPECT_EQ(back, 70u);
    // Given back twice: the second time is refused.
    const uint32_t reports = OSA_getAssertCount();
    ASSERT_EQ(IpcBitsInLink_putEmptyVideoBitStreamBufs(kBitsIn, &second), 0);
    EXPECT_EQ(p.takeReturned(), nullptr);
    EXPECT_GT(OSA_getAssertCount(), reports);
    uint32_t payload = 0;
    // Takes a notification the second put may have sent, without requiring one.
    video.waitNotify(&payload);
}

// With 1000 buffers waiting for the application, a further one goes back
// to the producer at once instead of being lost.
TEST_F(IpcInLinks, BitsBeyondAFullQueueGoBackToTheProducer)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    Producer& p = producer(SYSTEM_PROC_M3VIDEO, kBitsProducer, "VIDEO-M3");
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(createBitsIn(0, 0), 0);
    // Three more than the queue holds, all announced by a single notification.
    for (uint32_t i = 0; i < 1003; i++) {
        auto* e = bits(p, i);
        ASSERT_NE(e, nullptr);
        p.put(e);
    }
    ASSERT_EQ(video.notifyHost(kBitsIn), 0);
    ASSERT_TRUE(waitFor([&] { return gCallbacks.load() >= 1 && p.outEmpty(); }));
    std::vector<uint32_t> returned;
    while (auto* e = static_cast<System_IpcBitsListElem*>(p.takeReturned())) {
        EXPECT_EQ(SYSTEM_IPC_BITS_GET_BUFSTATE(e->bufState), IPC_BITBUF_STATE_INQUE);
        returned.push_back(e->bitBuf.channelNum);
    }
    // The first 1000 keep their places and the newest, numbers 1000 to 1002, are turned away in
    // order.
    EXPECT_EQ(returned, (std::vector<uint32_t>{1000, 1001, 1002}));
    uint32_t held = 0;
    System_BitBufList list;
    // 1000 buffers take 15 full lists and one of 40. The next get is empty and ends the loop,
    // after an empty list has also been put.
    do {
        ASSERT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(kBitsIn, &list), 0);
        held += list.numBufs;
        IpcBitsInLink_putEmptyVideoBitStreamBufs(kBitsIn, &list);
    } while (list.numBufs);
    EXPECT_EQ(held, 1000u);
}

TEST_F(IpcInLinks, BitsAfterStopStayWithTheApplication)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    Producer& p = producer(SYSTEM_PROC_M3VIDEO, kBitsProducer, "VIDEO-M3");
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(createBitsIn(0, 0), 0);
    for (uint32_t i = 0; i < 3; i++)
        p.put(bits(p, i));
    ASSERT_EQ(video.notifyHost(kBitsIn), 0);
    ASSERT_TRUE(waitFor([&] { return gCallbacks.load() >= 1 && p.outEmpty(); }));
    System_BitBufList list;
    ASSERT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(kBitsIn, &list), 0);
    ASSERT_EQ(list.numBufs, 3u);
    // The application still holds three buffers when the link stops. Giving them back then
    // succeeds, but they do not reach the producer.
    ASSERT_EQ(System_linkStop(kBitsIn), 0);
    EXPECT_EQ(IpcBitsInLink_putEmptyVideoBitStreamBufs(kBitsIn, &list), 0);
    EXPECT_EQ(p.takeReturned(), nullptr);
    System_BitBufList none;
    // A nonzero start value shows that get writes the count itself, even on a stopped link.
    none.numBufs = 7;
    EXPECT_EQ(IpcBitsInLink_getFullVideoBitStreamBufs(kBitsIn, &none), 0);
    EXPECT_EQ(none.numBufs, 0u);
}

// Frames: output queues dealt from the producer's channels, plane addresses
// from the channel's format, frames without a usable address back to the
// producer, never to the application.
class IpcFramesIn : public IpcInLinks {
protected:
    // Describes eight producer channels in one queue and gives one of them an unknown pixel
    // format. A number past 7 leaves them all valid. The tests call this before creating the link.
    void producerInfo(uint32_t badFormatChannel)
    {
        System_LinkInfo info;
        std::memset(&info, 0, sizeof info);
        info.numQue = 1;
        info.queInfo[0].numCh = 8;
        for (uint32_t c = 0; c < 8; c++) {
            System_LinkChInfo& ch = info.queInfo[0].chInfo[c];
            ch.pixelFormat = c == badFormatChannel ? 0x55u : SYSTEM_DF_YUV420SP_UV;
            ch.width = 704;
            ch.height = 576;
            // The stride is wider than the 704-pixel picture, so the second plane's offset has to
            // use 720.
            ch.lineStride[0] = ch.lineStride[1] = 720;
            // A different mark per channel, used to check which output queue each one landed in.
            ch.word11 = 0xC0 + c;
        }
        core(SYSTEM_PROC_M3VPSS).setLinkInfo(kFramesProducer, info);
    }
    // Makes a frame whose payload starts with 500 + channel. It carries a physical address in any
    // case, but a shared region pointer only if inRegion is true; without one, the physical
    // address is all the link can work from.
    System_IpcFramesListElem* frame(Producer& p, uint32_t channel, bool inRegion = true)
    {
        auto* e = p.make<System_IpcFramesListElem>(720 * 576 * 3 / 2, 500 + channel);
        if (!e)
            return nullptr;
        uint32_t phys = 0;
        core(SYSTEM_PROC_M3VPSS).view().toPhys(core(SYSTEM_PROC_M3VPSS).view().ptr(p.dataSrPtr(e)), &phys);
        e->phyAddr[0][0] = phys;
        // The second plane follows 576 lines of 720 bytes, 414720 bytes after the first.
        e->phyAddr[0][1] = phys + 576 * 720;
        e->channelNum = channel;
        e->width = 704;
        e->srBufPtr[0] = inRegion ? p.dataSrPtr(e) : SharedRegion_INVALIDSRPTR;
        e->srBufPtr[1] = e->srBufPtr[2] = SharedRegion_INVALIDSRPTR;
        e->bufState = (uint32_t(SYSTEM_PROC_M3VPSS) << 28) | IPC_FRAMEBUF_STATE_OUTQUE;
        return e;
    }
};

TEST_F(IpcFramesIn, OutputQueuesAndPlaneAddresses)
{
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    Producer& p = producer(SYSTEM_PROC_M3VPSS, kFramesProducer, "VPSS-M3");
    ASSERT_TRUE(p.ok());
    producerInfo(6);
    ASSERT_EQ(createFramesIn(2), 0);
    System_LinkInfo info;
    ASSERT_EQ(System_linkGetInfo(kFramesIn, &info), 0);
    ASSERT_EQ(info.numQue, 2u);
    for (uint32_t q = 0; q < 2; q++) {
        EXPECT_EQ(info.queInfo[q].numCh, 4u);
        // Channels are dealt in consecutive runs: queue 0 gets 0 to 3 and queue 1 gets 4 to 7.
        // Queue 1, channel 2 must show 0xC0 + 6.
        for (uint32_t c = 0; c < 4; c++)
            EXPECT_EQ(info.queInfo[q].chInfo[c].word11, 0xC0 + 4 * q + c);
    }

    // Channel 2 in a region, channel 3 outside every region (mapped through
    // physical memory), channel 6 of an unknown format, channel 70 beyond
    // the table.
    struct Case {
        uint32_t channel;
        bool inRegion;
        // False does not mean that the frame must come back. Channel 3 may go either way,
        // depending on whether its physical address can be mapped.
        bool mustArrive;
    } cases[] = {{2, true, true}, {3, false, true}, {6, true, false}, {70, true, false}};
    for (const Case& c : cases)
        p.put(frame(p, c.channel, c.inRegion));
    ASSERT_EQ(vpss.notifyHost(kFramesIn), 0);
    ASSERT_TRUE(waitFor([&] { return p.outEmpty(); }));
    // An empty out list shows only that the frames were picked up. This leaves time to sort them
    // into arrivals and returns.
    OSA_waitMsecs(50);

    System_FrameBufList list;
    ASSERT_EQ(IpcFramesInLink_getFullVideoFrames(kFramesIn, &list), 0);
    std::vector<uint32_t> arrived;
    for (uint32_t i = 0; i < list.numFrames; i++) {
        const System_FrameBuf& f = list.frames[i];
        arrived.push_back(f.channelNum);
        // Never an address the application could not read.
        ASSERT_NE(f.addr[0][0], 0u);
        EXPECT_EQ(f.addr[0][1], f.addr[0][0] + 576 * 720);
        uint32_t tag = 0;
        std::memcpy(&tag, coreipc::fromU32(f.addr[0][0]), sizeof tag);
        EXPECT_EQ(tag, 500 + f.channelNum);
        EXPECT_EQ(f.width, 704u);
        // selfRef leads from the application's frame back to the producer's list element, whose
        // state must now name the host as owner.
        auto* e = static_cast<System_IpcFramesListElem*>(coreipc::fromU32(f.selfRef));
        EXPECT_EQ(e->bufState, kOwnerHost | IPC_FRAMEBUF_STATE_RECEIVED);
    }
    std::vector<uint32_t> backAtOnce;
    while (auto* e = static_cast<System_IpcFramesListElem*>(p.takeReturned()))
        backAtOnce.push_back(e->channelNum);
    // Collects the notification for frames sent back at once, so the wait after the later put does
    // not mistake it for its own.
    if (!backAtOnce.empty()) {
        uint32_t payload = 0;
        ASSERT_TRUE(vpss.waitNotify(&payload));
        EXPECT_EQ(payload, kFramesProducer);
    }
    for (const Case& c : cases) {
        const bool got = std::count(arrived.begin(), arrived.end(), c.channel) == 1;
        const bool back = std::count(backAtOnce.begin(), backAtOnce.end(), c.channel) == 1;
        // Exactly one of the two must hold, so a frame is neither lost nor both delivered and
        // returned.
        EXPECT_NE(got, back) << c.channel;
        if (c.mustArrive) {
            EXPECT_TRUE(got) << c.channel;
        }
        if (c.channel == 6 || c.channel == 70) {
            EXPECT_TRUE(back) << c.channel;
        }
    }

    // More frames than a list holds: refused; the frames go back otherwise.
    System_FrameBufList tooMany = list;
    // A copy with a false count, so the real list can still be given back afterwards.
    tooMany.numFrames = 17;
    EXPECT_EQ(IpcFramesInLink_putEmptyVideoFrames(kFramesIn, &tooMany), -1);
    EXPECT_EQ(p.takeReturned(), nullptr);
    ASSERT_EQ(IpcFramesInLink_putEmptyVideoFrames(kFramesIn, &list), 0);
    uint32_t payload = 0;
    ASSERT_TRUE(vpss.waitNotify(&payload));
    uint32_t returned = 0;
    while (auto* e = static_cast<System_IpcFramesListElem*>(p.takeReturned())) {
        EXPECT_EQ(e->bufState, kOwnerHost | IPC_FRAMEBUF_STATE_INQUE);
        returned++;
    }
    // Only the frames that reached the application come back here; the rejected ones were drained
    // earlier.
    EXPECT_EQ(returned, list.numFrames);
}

TEST_F(IpcFramesIn, StopReturnsWaitingFramesAndNotifiesTheProducer)
{
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    Producer& p = producer(SYSTEM_PROC_M3VPSS, kFramesProducer, "VPSS-M3");
    ASSERT_TRUE(p.ok());
    // No channel has number 99, so every format is valid.
    producerInfo(99);
    ASSERT_EQ(createFramesIn(1), 0);
    for (uint32_t c = 0; c < 3; c++)
        p.put(frame(p, c));
    // The host was never notified, so the frames are still waiting in the producer's out list. The
    // stop itself has to collect them, send them back and notify the producer.
    ASSERT_EQ(System_linkStop(kFramesIn), 0);
    uint32_t payload = 0;
    ASSERT_TRUE(vpss.waitNotify(&payload));
    EXPECT_EQ(payload, kFramesProducer);
    uint32_t n = 0;
    while (auto* e = static_cast<System_IpcFramesListElem*>(p.takeReturned())) {
        EXPECT_EQ(e->bufState, kOwnerHost | IPC_FRAMEBUF_STATE_INQUE);
        // Returned in the order sent: channels 0, 1, 2.
        EXPECT_EQ(e->channelNum, n);
        n++;
    }
    EXPECT_EQ(n, 3u);
    System_FrameBufList list;
    // A stopped link still answers with success and an empty list, whereas the id below, which
    // this test never created, gives -1.
    ASSERT_EQ(IpcFramesInLink_getFullVideoFrames(kFramesIn, &list), 0);
    EXPECT_EQ(list.numFrames, 0u);
    EXPECT_EQ(IpcFramesInLink_getFullVideoFrames(0x30000018u, &list), -1);
}

}  // namespace
