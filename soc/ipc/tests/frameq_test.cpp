#include "callback_recorder.h"
#include "ipc/FrameQ.h"

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

namespace {

// Kept small so that tests can drain the pool; several expected counts are written relative to it.
constexpr uint32_t kFrames = 4;
// The two buffers of a frame differ in size, so mixing them up would show.
constexpr uint32_t kBuf0 = 1000, kBuf1 = 500;

// Owns the pool, the queue and the handles that open() returns. Tests don't close these handles
// themselves, as TearDown would then close them again.
class FrameQueue : public RecordersUp {
protected:
    void SetUp() override
    {
        RecordersUp::SetUp();
        // The pool must exist before the queue, which finds it by name.
        FrameQBufMgr_ShMem_Params bp;
        FrameQBufMgr_ShMem_Params_init(&bp);
        bp.name = "FqPool";
        bp.numFreeFramePools = 1;
        bp.numFreeFramesPerPool[0] = kFrames;
        bp.numFrameBufsPerFrame[0] = 2;
        // Room for two buffer entries plus a 16-byte header extension: 24 + 2 * 32 + 16 = 104
        // bytes.
        bp.frameHeaderBufSize[0] = FrameQBufMgr_getFrameHeaderSize(2) + 16;
        bp.frameBufSize[0][0] = kBuf0;
        bp.frameBufSize[0][1] = kBuf1;
        pool_ = FrameQBufMgr_create(&bp);
        ASSERT_NE(pool_, nullptr);
        FrameQ_ShMem_Params qp;
        FrameQ_ShMem_Params_init(&qp);
        qp.name = "Video";
        qp.numNotifyEntries = 4;
        qp.numSubNotifyEntries = 2;
        qp.frameQBufMgrName = "FqPool";
        queue_ = FrameQ_create(&qp);
        ASSERT_NE(queue_, nullptr);
    }
    // Opened handles go first, then the queue, then the pool it draws from. The deletes are
    // checked, so a test that leaves the queue or pool in a state they can't be deleted from fails
    // here.
    void TearDown() override
    {
        for (FrameQ_Handle& h : opened_)
            if (h)
                FrameQ_close(&h);
        if (queue_) {
            EXPECT_EQ(FrameQ_delete(&queue_), 0);
        }
        if (pool_) {
            EXPECT_EQ(FrameQBufMgr_delete(&pool_), 0);
        }
        RecordersUp::TearDown();
    }
    // Opens a further handle in the given mode and remembers it for TearDown. A failed open is
    // reported but still returns, with a null handle.
    FrameQ_Handle open(uint32_t mode, const char* name = "Video")
    {
        FrameQ_ShMem_OpenParams op{};
        op.commonOpenParams.name = name;
        op.openMode = mode;
        FrameQ_Handle h = nullptr;
        EXPECT_EQ(FrameQ_open(&op, &h), 0);
        opened_.push_back(h);
        return h;
    }
    uint32_t freeFrames()
    {
        // Starts with a value no count can have, so a call that fails to write it can't pass for
        // an empty pool.
        uint32_t n = 0xFFFFFFFFu;
        EXPECT_EQ(FrameQBufMgr_getNumFreeFrames(pool_, &n), 0);
        return n;
    }
    FrameQBufMgr_Handle pool_ = nullptr;
    FrameQ_Handle queue_ = nullptr;
    std::vector<FrameQ_Handle> opened_;
};

// Turns the 32-bit buffer address in the header into a pointer. It is only usable while the caller
// holds the frame, between alloc or get and the following put or free, because the header carries
// physical addresses outside that span.
uint8_t* buffer(FrameQ_Frame f, uint32_t i) { return static_cast<uint8_t*>(coreipc::fromU32(FrameQ_getFrameBuffer(f, i))); }

// One frame makes the full round trip. Data, valid size, offset and extension must all arrive,
// while the buffer addresses change from local to physical and back on the way.
TEST_F(FrameQueue, WriterToReaderWithLocalAddressesOnEachSide)
{
    FrameQ_Handle w = open(FrameQ_MODE_WRITER), r = open(FrameQ_MODE_READER);
    FrameQ_Frame f = nullptr;
    ASSERT_EQ(FrameQ_alloc(w, &f), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(freeFrames(), kFrames - 1);
    ASSERT_EQ(FrameQ_getNumFrameBuffers(f), 2u);
    EXPECT_EQ(FrameQ_getFrameBufSize(f, 0), kBuf0);
    EXPECT_EQ(FrameQ_getFrameBufSize(f, 1), kBuf1);
    EXPECT_EQ(f->headerSize, FrameQBufMgr_getFrameHeaderSize(2) + 16);
    // Noted while the header still holds local addresses; after the put they are compared with
    // what the header then contains.
    uint32_t phys[2];
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_NE(SharedRegion_getId(buffer(f, i)), SharedRegion_INVALIDREGIONID) << "local address of buffer " << i;
        phys[i] = static_cast<uint32_t>(Memory_translate(buffer(f, i), Memory_XltFlags_Virt2Phys));
        EXPECT_NE(phys[i], 0u);
    }
    // The values wrap at a byte: index 85 gives 255 and index 86 gives 2.
    for (uint32_t i = 0; i < 100; ++i)
        buffer(f, 0)[i] = static_cast<uint8_t>(i * 3);
    ASSERT_EQ(FrameQ_setFrameBufValidSize(f, 0, 100), 0);
    // Offset 500 equals the size of this buffer, which is allowed because none of it is marked
    // valid.
    ASSERT_EQ(FrameQ_setFrameBufDataStartOffset(f, 1, 500), 0);
    // Four bytes, so the terminating zero travels too and the reader can compare the text as a
    // string.
    std::memcpy(FrameQ_getHeaderExtension(f), "ext", 4);
    ASSERT_EQ(FrameQ_put(w, f), 0);
    EXPECT_EQ(f->frameBufInfo[0].frmBuffer, phys[0]) << "handed over in physical form";
    EXPECT_EQ(f->frameBufInfo[1].frmBuffer, phys[1]);
    uint32_t n = 0;
    ASSERT_EQ(FrameQ_getNumFrames(r, &n), 0);
    EXPECT_EQ(n, 1u);
    FrameQ_Frame g = nullptr;
    ASSERT_EQ(FrameQ_get(r, &g), 0);
    ASSERT_EQ(g, f) << "one reader gets the frame itself";
    EXPECT_EQ(FrameQ_getFrameBufValidSize(g, 0), 100u);
    EXPECT_EQ(FrameQ_getFrameBufDataStartOffset(g, 1), 500u);
    EXPECT_STREQ(static_cast<const char*>(FrameQ_getHeaderExtension(g)), "ext");
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(buffer(g, 0)[i], static_cast<uint8_t>(i * 3));
    ASSERT_EQ(FrameQ_free(r, g), 0);
    EXPECT_EQ(freeFrames(), kFrames);
    // With its only frame taken, the queue answers -1 and also clears the stale pointer in g.
    EXPECT_EQ(FrameQ_get(r, &g), -1);
    EXPECT_EQ(g, nullptr);
}

TEST_F(FrameQueue, EachHandleKeepsToItsRole)
{
    FrameQ_Handle w = open(FrameQ_MODE_WRITER), r = open(FrameQ_MODE_READER);
    // A junk value other than null, so that the null checked after the refusal must have been
    // written by the call.
    FrameQ_Frame f = reinterpret_cast<FrameQ_Frame>(&f);
    EXPECT_EQ(FrameQ_alloc(r, &f), -16);
    EXPECT_EQ(f, nullptr) << "a refused alloc leaves no frame";
    f = reinterpret_cast<FrameQ_Frame>(&f);
    EXPECT_EQ(FrameQ_alloc(queue_, &f), -16) << "the creator neither writes nor reads";
    EXPECT_EQ(f, nullptr);
    FrameQ_Frame v[2] = {reinterpret_cast<FrameQ_Frame>(&f), reinterpret_cast<FrameQ_Frame>(&f)};
    const uint32_t ids[2] = {0, 0};
    uint8_t n = 2;
    // The refused vector call clears both pointers and also sets the count to 0.
    EXPECT_EQ(FrameQ_allocv(r, v, ids, &n), -16);
    EXPECT_EQ(v[0], nullptr);
    EXPECT_EQ(v[1], nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(FrameQ_get(w, &f), -16) << "writers do not get";
    EXPECT_EQ(FrameQ_sendNotify(r, 1), -16) << "readers do not send";
    ASSERT_EQ(FrameQ_alloc(w, &f), 0);
    ASSERT_EQ(FrameQ_put(w, f), 0);
    ASSERT_EQ(FrameQ_get(r, &f), 0);
    // The put needs no writer mode here since the reader holds the frame. It goes back into the
    // queue and the same reader gets it again.
    EXPECT_EQ(FrameQ_put(r, f), 0) << "a reader may put back what it got";
    ASSERT_EQ(FrameQ_get(r, &f), 0);
    FrameQ_Frame d = nullptr;
    // After the duplication two headers refer to one frame. Freeing the first leaves the pool at
    // 3; only freeing the second brings it back to 4.
    ASSERT_EQ(FrameQ_dup(r, f, &d), 0);
    EXPECT_NE(d, f) << "a duplicate has its own header";
    EXPECT_EQ(FrameQ_getFrameBuffer(d, 0), FrameQ_getFrameBuffer(f, 0)) << "and shares the buffers";
    ASSERT_EQ(FrameQ_free(r, f), 0);
    EXPECT_EQ(freeFrames(), kFrames - 1) << "the duplicate still holds the frame";
    FrameQ_Frame both[1] = {d};
    ASSERT_EQ(FrameQ_freev(r, both, 1), 0);
    EXPECT_EQ(freeFrames(), kFrames);
}

// Frame i is marked with the byte 0xA0 + i and put into queue i, so a reader can tell whether it
// got the right frame from the right queue.
TEST_F(FrameQueue, EveryReaderGetsEveryFrame)
{
    FrameQ_Handle w = open(FrameQ_MODE_WRITER), a = open(FrameQ_MODE_READER), b = open(FrameQ_MODE_READER);
    FrameQ_Frame f[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(FrameQ_alloc(w, &f[i]), 0);
        buffer(f[i], 0)[0] = static_cast<uint8_t>(0xA0 + i);
    }
    uint32_t ids[2] = {0, 1};
    ASSERT_EQ(FrameQ_putv(w, f, ids, 2), 0);
    uint32_t counts[2] = {};
    // Only a is asked, but b has its own copies waiting as well; taking frames as one reader
    // removes nothing from the other.
    ASSERT_EQ(FrameQ_getvNumFrames(a, counts, ids, 2), 0);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u);
    // A set drops repeats, so four headers for two readers and two frames means that none was
    // shared.
    std::set<FrameQ_Frame> headers;
    for (FrameQ_Handle r : {a, b}) {
        FrameQ_Frame got[2] = {};
        uint8_t n = 2;
        ASSERT_EQ(FrameQ_getv(r, got, ids, &n), 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_NE(got[i], nullptr);
            EXPECT_EQ(buffer(got[i], 0)[0], 0xA0 + i) << "filled queue " << i;
            headers.insert(got[i]);
        }
        EXPECT_EQ(FrameQ_freev(r, got, 2), 0);
    }
    EXPECT_EQ(headers.size(), 4u) << "each reader holds headers of its own";
    // The frames are back only now that both readers have freed their headers.
    EXPECT_EQ(freeFrames(), kFrames);
}

// Both readers hear of the writer's message and of a new frame through the same callback. The
// payload tells them apart: 7 for the message, 0 for the frame.
TEST_F(FrameQueue, ReadersAreToldOfFramesAndOfMessages)
{
    FrameQ_Handle w = open(FrameQ_MODE_WRITER), a = open(FrameQ_MODE_READER), b = open(FrameQ_MODE_READER);
    CallbackRecorder &ra = recorder(), &rb = recorder();
    FrameQ_NotifyParams np{1, 1, CallbackRecorder::fn, &ra, nullptr};
    ASSERT_EQ(FrameQ_registerNotifier(a, &np), 0);
    // Registering fills in the handle that was passed as null, and the callback later reports it
    // as client.
    EXPECT_EQ(np.cbClientHandle, a);
    // A handle takes one notifier at a time; the second attempt is refused and the first stays in
    // force, as the messages below show.
    EXPECT_EQ(FrameQ_registerNotifier(a, &np), -32);
    FrameQ_NotifyParams nb{1, 1, CallbackRecorder::fn, &rb, nullptr};
    ASSERT_EQ(FrameQ_registerNotifier(b, &nb), 0);
    ASSERT_EQ(FrameQ_sendNotify(w, 7), 0);
    ASSERT_TRUE(ra.waitFor(1));
    ASSERT_TRUE(rb.waitFor(1));
    EXPECT_EQ(ra.snapshot()[0].payload, 7u);
    EXPECT_EQ(rb.snapshot()[0].payload, 7u);
    EXPECT_EQ(ra.snapshot()[0].client, a);
    FrameQ_Frame f;
    ASSERT_EQ(FrameQ_alloc(w, &f), 0);
    ASSERT_EQ(FrameQ_put(w, f), 0);
    ASSERT_TRUE(ra.waitFor(2));
    ASSERT_TRUE(rb.waitFor(2));
    EXPECT_EQ(ra.snapshot()[1].payload, 0u) << "a new frame";
    // The frame was put only to cause a notification. Both readers have to take and free it to
    // return it to the pool.
    for (FrameQ_Handle r : {a, b}) {
        ASSERT_EQ(FrameQ_get(r, &f), 0);
        ASSERT_EQ(FrameQ_free(r, f), 0);
    }
    EXPECT_EQ(FrameQ_unregisterNotifier(a), 0);
    EXPECT_EQ(FrameQ_unregisterNotifier(a), -1);
}

TEST_F(FrameQueue, WriterIsToldWhenFramesComeBack)
{
    FrameQ_Handle w = open(FrameQ_MODE_WRITER), r = open(FrameQ_MODE_READER);
    CallbackRecorder& rw = recorder();
    // The level is the whole pool. Taking one frame leaves 3 free, so the call comes only when the
    // reader's free brings the number back to 4.
    FrameQ_NotifyParams np{3, kFrames, CallbackRecorder::fn, &rw, nullptr};
    ASSERT_EQ(FrameQ_registerNotifier(w, &np), 0);
    FrameQ_Frame f;
    ASSERT_EQ(FrameQ_alloc(w, &f), 0);
    ASSERT_EQ(FrameQ_put(w, f), 0);
    ASSERT_EQ(FrameQ_get(r, &f), 0);
    ASSERT_EQ(FrameQ_free(r, f), 0);
    ASSERT_TRUE(rw.waitFor(1)) << "the pool is full again";
    EXPECT_EQ(rw.snapshot()[0].client, w);
}

TEST_F(FrameQueue, FailingGetvLeavesEveryPointerNull)
{
    FrameQ_Handle r = open(FrameQ_MODE_READER);
    // Address 1 marks entries the call hasn't touched. Nothing was put, so the get must fail, and
    // every entry has to be cleared, not just the first.
    FrameQ_Frame got[3] = {reinterpret_cast<FrameQ_Frame>(1), reinterpret_cast<FrameQ_Frame>(1), reinterpret_cast<FrameQ_Frame>(1)};
    const uint32_t ids[3] = {0, 1, 0};
    uint8_t n = 3;
    EXPECT_LT(FrameQ_getv(r, got, ids, &n), 0);
    for (FrameQ_Frame g : got)
        EXPECT_EQ(g, nullptr);
}

// A name that is present overrides the address, even when it turns out to be unusable. A name of
// 32 characters is refused with -2 as an argument error, while a well-formed unknown one gives -3.
TEST_F(FrameQueue, OpenByNameRules)
{
    const std::string longName(32, 'V');
    struct Case {
        const char* what;
        const char* name;
        bool withAddress;
        int32_t status;
    } cases[] = {
        {"32 characters clear the address and are not looked up", longName.c_str(), true, -2},
        {"unknown name", "NoSuchQueue", false, -3},
        {"neither name nor address", nullptr, false, -2},
    };
    for (const auto& c : cases) {
        FrameQ_ShMem_OpenParams op{};
        op.commonOpenParams.name = c.name;
        op.commonOpenParams.sharedAddr = c.withAddress ? reinterpret_cast<void*>(queue_) : nullptr;
        op.openMode = FrameQ_MODE_READER;
        FrameQ_Handle h = nullptr;
        testing::internal::CaptureStdout();
        EXPECT_EQ(FrameQ_open(&op, &h), c.status) << c.what;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(h, nullptr);
        // Only with a name is the address expected to be cleared; the row without one passed null
        // anyway.
        if (c.name) {
            EXPECT_EQ(op.commonOpenParams.sharedAddr, nullptr) << c.what;
        }
    }
    // A copy, so the fixture's own handle is untouched whatever the call does to its argument.
    FrameQ_Handle bad = queue_;
    EXPECT_EQ(FrameQ_close(&bad), -2) << "the created handle is deleted, not closed";
}

// A core thread writes 40 numbered frames while the host reads them. As the pool has only 4,
// frames must be reused, and the writer regularly has to wait for the host to free one.
TEST_F(FrameQueue, CoreWriterHostReader)
{
    FrameQ_Handle r = open(FrameQ_MODE_READER);
    CallbackRecorder& rec = recorder();
    FrameQ_NotifyParams np{1, 1, CallbackRecorder::fn, &rec, nullptr};
    ASSERT_EQ(FrameQ_registerNotifier(r, &np), 0);
    constexpr uint32_t kCount = 40;
    // Counts failures on the core thread, which the host loop watches so that it doesn't wait for
    // frames that will never come.
    std::atomic<int> coreFailures{0};
    std::thread core([&] {
        auto view = kernel_->attachCore(2);  // VPSS-M3
        uint32_t h = 0;
        if (!view || view->frameQOpen("Video", FrameQ_MODE_WRITER, &h) != 0) {
            ++coreFailures;
            return;
        }
        // seq moves on only after a put, so an attempt that found the pool empty is repeated with
        // the same number and none is skipped.
        for (uint32_t seq = 0; seq < kCount;) {
            coreipc::FrameHeaderWire* f = view->frameAlloc(h);
            if (!f) {  // pool empty: the host has not freed yet
                std::this_thread::yield();
                continue;
            }
            auto* data = static_cast<uint32_t*>(view->phys(f->frameBufInfo[0].frmBuffer));
            if (!data) {
                ++coreFailures;
                break;
            }
            // The number and its complement are written together; the host checks both, which
            // would reveal a half-written or stale buffer.
            data[0] = seq;
            data[1] = ~seq;
            f->frameBufInfo[0].validSize = 8;
            if (view->framePut(h, f) != 0)
                ++coreFailures;
            ++seq;
        }
        view->frameQClose(h);
    });
    uint32_t next = 0;
    while (next < kCount && coreFailures == 0) {
        // The count has to be read before the get. If a frame arrives just after a failed get, its
        // notification raises the count above seen and the wait ends at once; read later, the
        // count would include that call and the host would wait for another one.
        const size_t seen = rec.count();
        FrameQ_Frame f = nullptr;
        if (FrameQ_get(r, &f) != 0) {
            // A time-out ends the loop with next below kCount, which the check after the join
            // reports.
            if (!rec.waitFor(seen + 1))
                break;
            continue;
        }
        auto* data = reinterpret_cast<uint32_t*>(buffer(f, 0));
        EXPECT_EQ(data[0], next);
        EXPECT_EQ(data[1], ~next);
        EXPECT_EQ(FrameQ_getFrameBufValidSize(f, 0), 8u);
        ASSERT_EQ(FrameQ_free(r, f), 0);
        ++next;
    }
    // After the join the core has closed its handle and changes nothing more, so the counters and
    // the pool can be judged.
    core.join();
    EXPECT_EQ(coreFailures.load(), 0);
    EXPECT_EQ(next, kCount);
    EXPECT_EQ(freeFrames(), kFrames);
}

// Each frame goes to two readers, one on a core and one on the host, and returns to the pool only
// after both have freed it. The payload sits in the second buffer, so the address conversion of
// more than the first is covered.
TEST_F(FrameQueue, HostWriterFeedsAHostAndACoreReader)
{
    FrameQ_Handle w = open(FrameQ_MODE_WRITER), r = open(FrameQ_MODE_READER);
    auto view = kernel_->attachCore(0);  // DSP
    ASSERT_NE(view, nullptr);
    uint32_t coreReader = 0;
    ASSERT_EQ(view->frameQOpen("Video", FrameQ_MODE_READER, &coreReader), 0);
    EXPECT_EQ(view->frameGet(coreReader), nullptr) << "nothing put yet";
    for (uint32_t seq = 0; seq < 10; ++seq) {
        FrameQ_Frame f = nullptr;
        ASSERT_EQ(FrameQ_alloc(w, &f), 0);
        std::memcpy(buffer(f, 1), &seq, sizeof seq);
        ASSERT_EQ(FrameQ_setFrameBufValidSize(f, 1, sizeof seq), 0);
        ASSERT_EQ(FrameQ_put(w, f), 0);

        coreipc::FrameHeaderWire* c = view->frameGet(coreReader);
        ASSERT_NE(c, nullptr);
        // The core maps the physical address through its own view, whereas the host's buffer()
        // uses the local address it finds in the header.
        auto* data = static_cast<const uint32_t*>(view->phys(c->frameBufInfo[1].frmBuffer));
        ASSERT_NE(data, nullptr) << "the core sees physical buffer addresses";
        EXPECT_EQ(*data, seq);
        EXPECT_EQ(c->frameBufInfo[1].validSize, sizeof seq);
        ASSERT_EQ(view->frameFree(c), 0);

        FrameQ_Frame g = nullptr;
        ASSERT_EQ(FrameQ_get(r, &g), 0);
        EXPECT_EQ(*reinterpret_cast<const uint32_t*>(buffer(g, 1)), seq);
        ASSERT_EQ(FrameQ_free(r, g), 0);
    }
    EXPECT_EQ(freeFrames(), kFrames);
    // This last frame is never taken by the core, whose copy would keep it out of the pool.
    // Closing the core's reader gives that copy up, and the host's free then completes the return.
    FrameQ_Frame f = nullptr;
    ASSERT_EQ(FrameQ_alloc(w, &f), 0);
    ASSERT_EQ(FrameQ_put(w, f), 0);
    EXPECT_EQ(freeFrames(), kFrames - 1);
    ASSERT_EQ(view->frameQClose(coreReader), 0);
    ASSERT_EQ(FrameQ_get(r, &f), 0);
    ASSERT_EQ(FrameQ_free(r, f), 0);
    EXPECT_EQ(freeFrames(), kFrames) << "the frame the core reader left went back with its close";
}

TEST_F(FrameQueue, BufferManagerEdgeCases)
{
    const uint32_t allocv = coreipc::fqbmCmd(coreipc::kFbAllocv);
    // Taken before the bad calls. The command count staying the same shows that counts of 0 and 65
    // are refused on this side, without asking the kernel.
    const uint64_t before = kernel_->commandCount(allocv);
    FrameQ_Frame v[65] = {};
    uint32_t ids[65] = {};
    uint8_t n = 0;
    EXPECT_EQ(FrameQBufMgr_allocv(pool_, v, ids, &n), -2);
    n = 65;
    testing::internal::CaptureStdout();
    EXPECT_EQ(FrameQBufMgr_allocv(pool_, v, ids, &n), -2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("FrameQ_MAX_FRAMESINVAPI"), std::string::npos);
    EXPECT_EQ(kernel_->commandCount(allocv), before) << "nothing was sent";
    // Five frames from a pool of four: the count is acceptable but can't be met, so the call fails
    // without keeping the four it could have had.
    n = kFrames + 1;
    EXPECT_LT(FrameQBufMgr_allocv(pool_, v, ids, &n), 0) << "all or nothing";
    EXPECT_EQ(v[0], nullptr);
    EXPECT_EQ(freeFrames(), kFrames);
    EXPECT_EQ(FrameQBufMgr_remove(pool_, 0, nullptr), -14);
    EXPECT_EQ(FrameQBufMgr_add(pool_, 0), nullptr);
    EXPECT_EQ(FrameQBufMgr_getHandle(FrameQBufMgr_getId(pool_)), pool_);
    EXPECT_EQ(FrameQBufMgr_getHandle(0xFFFF), nullptr);
    CallbackRecorder& rec = recorder();
    FrameQBufMgr_NotifyParams np{3, 1, CallbackRecorder::fn, &rec, pool_};
    ASSERT_EQ(FrameQBufMgr_registerNotifier(pool_, &np), 0);
    EXPECT_EQ(FrameQBufMgr_registerNotifier(pool_, &np), -1);

    n = 2;
    ASSERT_EQ(FrameQBufMgr_allocv(pool_, v, ids, &n), 0);
    // Two frames with three duplicates each. dupv wants one pointer per source frame, hence the
    // extra array pointing at the rows.
    FrameQ_Frame dups[2][3] = {};
    FrameQ_Frame* rows[2] = {dups[0], dups[1]};
    ASSERT_EQ(FrameQBufMgr_dupv(pool_, v, rows, 3, 2), 0);
    for (int i = 0; i < 2; ++i)
        for (int d = 0; d < 3; ++d) {
            ASSERT_NE(dups[i][d], nullptr);
            EXPECT_NE(dups[i][d], v[i]);
            EXPECT_EQ(FrameQ_getFrameBuffer(dups[i][d], 1), FrameQ_getFrameBuffer(v[i], 1));
        }
    // Worked out before the free, while the header still holds the local address.
    const uint32_t phys0 = static_cast<uint32_t>(Memory_translate(buffer(v[0], 0), Memory_XltFlags_Virt2Phys));
    // Gives up the two original headers only. Three duplicates per frame remain, so the free count
    // stays at 2 until the rows below are freed as well.
    ASSERT_EQ(FrameQBufMgr_freev(pool_, v, 2), 0);
    EXPECT_EQ(v[0]->frameBufInfo[0].frmBuffer, phys0) << "freed in physical form";
    EXPECT_EQ(freeFrames(), kFrames - 2) << "the duplicates hold the frames";
    for (auto& row : dups)
        ASSERT_EQ(FrameQBufMgr_freev(pool_, row, 3), 0);
    EXPECT_EQ(freeFrames(), kFrames);
    ASSERT_TRUE(rec.waitFor(1)) << "frames came back";
    EXPECT_EQ(rec.snapshot()[0].client, pool_);
    EXPECT_EQ(FrameQBufMgr_unregisterNotifier(pool_), 0);
    EXPECT_EQ(FrameQBufMgr_unregisterNotifier(pool_), 0) << "nothing registered: reported, not failed";
}

// A taken name and an interface type of 1 both make create return null. Opening by name yields a
// handle on the same instance, which is closed here on its own while the fixture keeps pool_.
TEST_F(FrameQueue, BufferManagerCreateAndOpenRules)
{
    FrameQBufMgr_ShMem_Params bp;
    FrameQBufMgr_ShMem_Params_init(&bp);
    bp.name = "FqPool";
    EXPECT_EQ(FrameQBufMgr_create(&bp), nullptr) << "the name is taken";
    bp.name = "Other";
    bp.interfaceType = 1;
    EXPECT_EQ(FrameQBufMgr_create(&bp), nullptr);
    FrameQBufMgr_ShMem_OpenParams op{"NoSuchPool", 0, nullptr};
    FrameQBufMgr_Handle h = nullptr;
    EXPECT_EQ(FrameQBufMgr_open(&h, &op), -3);
    op.name = "FqPool";
    ASSERT_EQ(FrameQBufMgr_open(&h, &op), 0);
    EXPECT_EQ(h->instId, pool_->instId);
    EXPECT_EQ(h->objType, 32u);
    EXPECT_EQ(FrameQBufMgr_close(&h), 0);
    EXPECT_EQ(h, nullptr);
}

// Runs without a fixture, so neither module is set up. Destroy answers 2 and is no error, while
// each module refuses an alloc with a code of its own.
TEST(FrameModulesDown, DestroyWithoutSetupAnswersTwo)
{
    EXPECT_EQ(FrameQBufMgr_destroy(), 2);
    EXPECT_EQ(FrameQ_destroy(), 2);
    FrameQ_Frame f = reinterpret_cast<FrameQ_Frame>(1);
    EXPECT_EQ(FrameQ_alloc(nullptr, &f), -17);
    EXPECT_EQ(FrameQBufMgr_alloc(nullptr, &f), -15);
}

}  // namespace
