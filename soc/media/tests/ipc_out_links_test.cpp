// The host producer links against a consumer played by a fake core: frames
// and bitstream buffers through the host link's list pair to the consumer and
// back, the bitstream pools and the deletion of a channel's pool.
#include "system_fixture.h"

#include "link_api/ipcLink.h"

#include "ipc/Osal.h"
#include "ipc/SharedRegion.h"
#include "ipc/abi_addr.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

// The host links under test sit beside the ids of the links they feed. The consumer ids name no
// link created here: they go in as nextLinkId[0], and the tests expect them back as the payload of
// the notification that a put raises on the fake core.
constexpr uint32_t kFramesOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0;
constexpr uint32_t kFramesConsumer = 0x20000016u;
constexpr uint32_t kBitsOut = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
constexpr uint32_t kBitsOut1 = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_1;
constexpr uint32_t kBitsConsumer = 0x1000001au;
// An element's bufState carries the owning processor in its top four bits and the list state
// below. Sent elements are therefore compared with kOwnerHost OR-ed with an OUTQUE state.
constexpr uint32_t kOwnerHost = uint32_t(SYSTEM_PROC_HOST) << 28;
constexpr auto kLong = std::chrono::seconds(30);

// A consumer link on a fake core: it opens the host link's list pair.
class Consumer {
public:
    // Both lists are found by name, built from the host link's index, so host and consumer meet
    // without passing handles. If the first open fails the second is not tried and ok() stays
    // false, so tests assert ok() before they use the object.
    Consumer(FakeCore& core, uint32_t hostLinkId) : core_(core), hostLinkId_(hostLinkId)
    {
        const std::string idx = std::to_string(SYSTEM_GET_LINK_INDEX(hostLinkId));
        ok_ = core_.view().listOpen("HOST_IPC_OUT_" + idx, &out_) == 0 &&
              core_.view().listOpen("HOST_IPC_IN_" + idx, &in_) == 0;
    }
    ~Consumer()
    {
        core_.view().listClose(out_);
        core_.view().listClose(in_);
    }
    bool ok() const { return ok_; }
    // Takes the head of the host's outgoing list without waiting; null means that the list is
    // empty. The cast is unchecked, so Elem must be the element type of the link whose lists were
    // opened: frames for kFramesOut, bits for kBitsOut.
    template <class Elem>
    Elem* take()
    {
        return static_cast<Elem*>(core_.view().listGetHead(out_));
    }
    // Waits for the next element the host sends.
    template <class Elem>
    Elem* waitTake()
    {
        // The predicate itself takes the element, so a successful poll has already removed it from
        // the list. After 30 seconds without one the result is null, which callers assert on
        // before they touch it.
        Elem* e = nullptr;
        waitFor([&] { return (e = take<Elem>()) != nullptr; }, kLong);
        return e;
    }
    template <class Elem>
    void giveBack(Elem* e, bool notify)
    {
        // The state must change before the element is queued: once it is on the list the host may
        // pick it up at any moment. The same INQUE constant serves frame elements as well as
        // bitstream ones.
        e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, IPC_BITBUF_STATE_INQUE);
        core_.view().listPutTail(in_, e);
        // Without the notification the element just lies in the list, and the host finds it on its
        // next periodic wake-up or on a call that collects returned elements. Several tests depend
        // on that path.
        if (notify)
            core_.notifyHost(hostLinkId_);
    }
    bool outEmpty() { return core_.view().listEmpty(out_); }
    bool inEmpty() { return core_.view().listEmpty(in_); }
    void* ptr(uint32_t srptr) { return core_.view().ptr(srptr); }

private:
    FakeCore& core_;
    uint32_t hostLinkId_;
    uint32_t out_ = 0, in_ = 0;
    bool ok_ = false;
};

// Cleanup shared by the frame and bitstream tests. Links go first, because elements still in
// flight may point into the blocks; then the blocks are freed, and only then does SystemUp take
// down the system that owns the heap.
class IpcOutLinks : public SystemUp {
protected:
    void TearDown() override
    {
        for (uint32_t id : created_)
            System_linkDelete(id);
        // Without a heap for region 1 the blocks are left alone. Memory_free needs the size as
        // well as the pointer, which is why blocks_ stores pairs.
        if (IHeap_Handle heap = System_ipcGetSRHeap(1))
            for (auto& [p, size] : blocks_)
                Memory_free(heap, p, size);
        SystemUp::TearDown();
    }
    void created(uint32_t linkId) { created_.push_back(linkId); }
    // Memory the consumer reaches: the heap of shared region 1.
    uint8_t* sharedBlock(uint32_t size)
    {
        // The 128-byte alignment applies to the start of the block. A failed allocation comes back
        // as null and is not recorded, so TearDown frees just what was really obtained.
        auto* p = static_cast<uint8_t*>(Memory_alloc(System_ipcGetSRHeap(1), size, 128, nullptr));
        if (p)
            blocks_.push_back({p, size});
        return p;
    }
    // Frame descriptors hold addresses in 32 bits, so a host pointer has to be converted before it
    // is stored. The status of the conversion is not looked at; a starts at 0 and keeps that value
    // if nothing is written to it.
    static uint32_t u32(const void* p)
    {
        uint32_t a = 0;
        coreipc::toU32(p, &a);
        return a;
    }

    std::vector<uint32_t> created_;
    std::vector<std::pair<void*, uint32_t>> blocks_;
};

// ---- frames ------------------------------------------------------------------------------------

class IpcFramesOut : public IpcOutLinks {
protected:
    // Channel 0 NV12 in linear memory, channel 1 NV12 tiled, channel 2 of a
    // format without planes.
    int32_t createFrames(uint32_t linkId, uint32_t notifyNext = 1)
    {
        auto prm = std::make_unique<System_IpcFramesOutHostCreateParams>();
        // Everything not set below must be zero, since the link reads the whole structure.
        std::memset(prm.get(), 0, sizeof *prm);
        prm->baseCreateParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
        prm->baseCreateParams.nextLinkId[0] = kFramesConsumer;
        prm->baseCreateParams.numOutQue = 1;
        prm->baseCreateParams.notifyNextLink = notifyNext;
        prm->inQueInfo.numCh = 3;
        for (uint32_t c = 0; c < 3; c++) {
            System_LinkChInfo& ch = prm->inQueInfo.chInfo[c];
            // Three channels make 0 to 2 valid numbers, so channel 3 is the first one beyond the
            // queue. Channel 2 exists but carries a pixel format that gives no planes, which lets
            // a put fail for a reason other than its channel number.
            ch.pixelFormat = c == 2 ? 0x77u : SYSTEM_DF_YUV420SP_UV;
            ch.memType = c == 1 ? SYSTEM_MT_TILEDMEM : SYSTEM_MT_NONTILEDMEM;
            ch.width = 64;
            ch.height = 32;
            ch.lineStride[0] = ch.lineStride[1] = 64;
        }
        const int32_t status = System_linkCreate(linkId, prm.get(), sizeof *prm);
        if (status == 0)
            created(linkId);
        return status;
    }
    // A frame of channel ch whose picture starts with tag.
    System_FrameBuf frame(uint32_t ch, uint32_t tag)
    {
        System_FrameBuf f;
        std::memset(&f, 0, sizeof f);
        // A 64 x 32 picture in this format takes 64 * 32 = 2048 bytes of luma and half as much
        // chroma, 3072 in total. The second plane therefore starts at offset 2048, the distance
        // the consumer side measures later.
        uint8_t* pic = sharedBlock(64 * 32 * 3 / 2);
        if (pic)
            std::memcpy(pic, &tag, sizeof tag);
        f.channelNum = ch;
        f.addr[0][0] = u32(pic);
        f.addr[0][1] = u32(pic ? pic + 64 * 32 : nullptr);
        // The physical addresses are made up and differ by tag: tag 10 gives 0x800000A and
        // 0x900000A. They are compared as numbers and not followed, as are selfRef and word26,
        // which just have to survive the round trip.
        f.phyAddr[0][0] = 0x8000000u + tag;
        f.phyAddr[0][1] = 0x9000000u + tag;
        f.width = 64;
        f.height = 32;
        f.captureTimeLow = tag;
        f.selfRef = 0xABC00000u + tag;
        f.word26 = 7;
        return f;
    }
};

TEST_F(IpcFramesOut, FramesReachTheConsumerAndComeBack)
{
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    System_LinkQueInfo que;
    // Asking a link that has not been created yet is no error: the call succeeds and reports zero
    // channels.
    ASSERT_EQ(IpcFramesOutLink_getInQueInfo(kFramesOut, &que), 0);
    EXPECT_EQ(que.numCh, 0u);
    ASSERT_EQ(createFrames(kFramesOut), 0);
    ASSERT_EQ(IpcFramesOutLink_getInQueInfo(kFramesOut, &que), 0);
    EXPECT_EQ(que.numCh, 3u);
    auto info = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(kFramesOut, info.get()), 0);
    EXPECT_EQ(info->numQue, 1u);
    EXPECT_EQ(info->queInfo[0].chInfo[1].memType, SYSTEM_MT_TILEDMEM);

    Consumer c(vpss, kFramesOut);
    ASSERT_TRUE(c.ok());
    System_FrameBufList list;
    std::memset(&list, 0, sizeof list);
    list.numFrames = 2;
    list.frames[0] = frame(0, 10);
    list.frames[1] = frame(1, 11);
    // A copy taken before the put, so that the returned frames are compared with what the
    // application filled in, whatever happens to list afterwards.
    const System_FrameBufList sent = list;
    ASSERT_EQ(IpcFramesOutLink_putFullVideoFrames(kFramesOut, &list), 0);
    uint32_t payload = 0;
    ASSERT_TRUE(vpss.waitNotify(&payload));
    EXPECT_EQ(payload, kFramesConsumer);

    // Linear planes travel as shared-region pointers, tiled ones as the
    // invalid pointer; the third plane of a two-plane format is never valid.
    auto* e0 = c.take<System_IpcFramesListElem>();
    auto* e1 = c.take<System_IpcFramesListElem>();
    ASSERT_NE(e0, nullptr);
    ASSERT_NE(e1, nullptr);
    EXPECT_TRUE(c.outEmpty());
    for (auto* e : {e0, e1})
        EXPECT_EQ(e->bufState, kOwnerHost | IPC_FRAMEBUF_STATE_OUTQUE);
    // This has to be an ASSERT: the next lines follow the pointer through the core's own view, and
    // an invalid one must stop the test first.
    ASSERT_NE(e0->srBufPtr[0], IPC_LINK_INVALID_SRPTR);
    uint32_t tag = 0;
    std::memcpy(&tag, c.ptr(e0->srBufPtr[0]), sizeof tag);
    EXPECT_EQ(tag, 10u);
    EXPECT_EQ(static_cast<uint8_t*>(c.ptr(e0->srBufPtr[1])) - static_cast<uint8_t*>(c.ptr(e0->srBufPtr[0])), 64 * 32);
    EXPECT_EQ(e0->srBufPtr[2], IPC_LINK_INVALID_SRPTR);
    EXPECT_EQ(e0->phyAddr[0][1], 0x900000Au);
    EXPECT_EQ(e0->captureTimeLow, 10u);
    // The tiled frame has no usable plane pointer at all, so the consumer can identify its picture
    // just by the physical address. Tag 11 makes that 0x8000000 + 0xB.
    for (uint32_t p = 0; p < 3; p++)
        EXPECT_EQ(e1->srBufPtr[p], IPC_LINK_INVALID_SRPTR) << p;
    EXPECT_EQ(e1->phyAddr[0][0], 0x800000Bu);

    // Nothing comes back before the consumer gives the elements back.
    System_FrameBufList back;
    // Having nothing to return counts as success with zero frames, so callers must look at
    // numFrames and not at the status.
    ASSERT_EQ(IpcFramesOutLink_getEmptyVideoFrames(kFramesOut, &back), 0);
    EXPECT_EQ(back.numFrames, 0u);
    c.giveBack(e0, true);
    c.giveBack(e1, false);
    std::vector<System_FrameBuf> got;
    // The two elements are given back separately, so one call may deliver one frame and the next
    // call the other. Results are gathered over the polls until both are there; the exact count is
    // checked afterwards so that a duplicate would show.
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(IpcFramesOutLink_getEmptyVideoFrames(kFramesOut, &back), 0);
        got.insert(got.end(), back.frames, back.frames + back.numFrames);
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    for (uint32_t i = 0; i < 2; i++) {
        const System_FrameBuf& a = sent.frames[i];
        // Matching by index also fixes the order: frames come back in the order in which the
        // consumer returned their elements.
        const System_FrameBuf& b = got[i];
        EXPECT_EQ(b.channelNum, a.channelNum);
        EXPECT_EQ(b.addr[0][0], a.addr[0][0]);
        EXPECT_EQ(b.addr[0][1], a.addr[0][1]);
        EXPECT_EQ(b.phyAddr[0][1], a.phyAddr[0][1]);
        EXPECT_EQ(b.width, a.width);
        EXPECT_EQ(b.captureTimeLow, a.captureTimeLow);
        EXPECT_EQ(b.selfRef, a.selfRef);
        EXPECT_EQ(b.word26, a.word26);
    }

    // Without a notification the periodic wake-up finds returned elements.
    list.numFrames = 1;
    list.frames[0] = frame(0, 12);
    ASSERT_EQ(IpcFramesOutLink_putFullVideoFrames(kFramesOut, &list), 0);
    ASSERT_TRUE(vpss.waitNotify(&payload));
    auto* e2 = c.waitTake<System_IpcFramesListElem>();
    ASSERT_NE(e2, nullptr);
    c.giveBack(e2, false);
    // Each poll overwrites back, and polling stops at the one that brings the frame, so back still
    // holds it when its tag is checked below.
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(IpcFramesOutLink_getEmptyVideoFrames(kFramesOut, &back), 0);
        return back.numFrames == 1;
    }));
    EXPECT_EQ(back.frames[0].captureTimeLow, 12u);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// Frames the consumer never took and elements it gave back just before the
// delete stay in neither list: the pair is shared, and the next user of the
// link id must not find them.
TEST_F(IpcFramesOut, DeleteLeavesBothListsEmpty)
{
    FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
    ASSERT_EQ(createFrames(kFramesOut, 0), 0);
    Consumer c(vpss, kFramesOut);
    ASSERT_TRUE(c.ok());
    System_FrameBufList list;
    std::memset(&list, 0, sizeof list);
    list.numFrames = 2;
    list.frames[0] = frame(0, 20);
    list.frames[1] = frame(1, 21);
    ASSERT_EQ(IpcFramesOutLink_putFullVideoFrames(kFramesOut, &list), 0);
    // One element goes through the consumer and is returned, the other stays in the outgoing list.
    // The delete thus meets leftovers on both sides of the pair.
    auto* e = c.take<System_IpcFramesListElem>();
    ASSERT_NE(e, nullptr);
    c.giveBack(e, false);
    ASSERT_EQ(System_linkDelete(kFramesOut), 0);
    // The link is already gone, so its id is dropped here; otherwise TearDown would delete it a
    // second time.
    created_.clear();
    EXPECT_TRUE(c.outEmpty());
    EXPECT_TRUE(c.inEmpty());
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// Puts that cannot be served send nothing at all and say so.
TEST_F(IpcFramesOut, RefusedPutsSendNothing)
{
    ASSERT_EQ(createFrames(kFramesOut, 0), 0);
    Consumer c(core(SYSTEM_PROC_M3VPSS), kFramesOut);
    ASSERT_TRUE(c.ok());
    const System_FrameBuf good = frame(0, 1);
    // The faulty frame is the last in its put, behind good ones. With three frames and channel 3
    // in the last, the first two could be sent, so an empty list proves that the whole put is
    // checked before anything goes out.
    struct Case {
        const char* what;
        uint32_t linkId;
        uint32_t numFrames;
        uint32_t badChannel;  // put in the last frame
        int32_t status;
    } cases[] = {
        {"no frames", kFramesOut, 0, 0, 0},
        {"17 frames", kFramesOut, 17, 0, -1},
        {"channel beyond the queue", kFramesOut, 3, 3, -1},
        {"format without planes", kFramesOut, 2, 2, -1},
        {"link never created", SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_1, 1, 0, -1},
        {"not a frames out link", SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0, 1, 0, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto list = std::make_unique<System_FrameBufList>();
        std::memset(list.get(), 0, sizeof *list);
        list->numFrames = k.numFrames;
        // The loop is bounded by the array as well as by numFrames, because one case announces
        // more frames than the list can hold. The channel patch below has the same guard, and also
        // skips the case with no frames, where numFrames - 1 would wrap.
        for (uint32_t i = 0; i < k.numFrames && i < VIDFRAME_MAX_FRAME_BUFS; i++)
            list->frames[i] = good;
        if (k.numFrames && k.numFrames <= VIDFRAME_MAX_FRAME_BUFS)
            list->frames[k.numFrames - 1].channelNum = k.badChannel;
        EXPECT_EQ(IpcFramesOutLink_putFullVideoFrames(k.linkId, list.get()), k.status);
        EXPECT_TRUE(c.outEmpty());
    }
    System_LinkQueInfo que;
    // The two kinds of wrong id differ for this query: a frames out link that does not exist yet
    // answers 0 with no channels, while an id that is no such link answers -1. A put gives -1 for
    // both.
    EXPECT_EQ(IpcFramesOutLink_getInQueInfo(SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_1, &que), 0);
    EXPECT_EQ(que.numCh, 0u);
    EXPECT_EQ(IpcFramesOutLink_getInQueInfo(0x30000016u, &que), -1);

    // 1000 elements in flight: the next put is refused whole, and works again
    // once the consumer gave one back and the application took it.
    auto list = std::make_unique<System_FrameBufList>();
    std::memset(list.get(), 0, sizeof *list);
    uint32_t inFlight = 0;
    while (inFlight < 1000) {
        // Full lists of 16 as long as they fit, then the remainder: 62 puts make 992 frames and
        // the last one carries 8, which lands on exactly 1000.
        list->numFrames = std::min<uint32_t>(16, 1000 - inFlight);
        for (uint32_t i = 0; i < list->numFrames; i++)
            list->frames[i] = good;
        ASSERT_EQ(IpcFramesOutLink_putFullVideoFrames(kFramesOut, list.get()), 0);
        inFlight += list->numFrames;
    }
    list->numFrames = 2;
    // The refused put is expected to raise asserts, so the counter is cleared just before it to
    // tie the count to this call.
    OSA_resetAssertCount();
    EXPECT_EQ(IpcFramesOutLink_putFullVideoFrames(kFramesOut, list.get()), -1);
    EXPECT_GT(OSA_getAssertCount(), 0u);
    std::vector<System_IpcFramesListElem*> elems;
    while (auto* e = c.take<System_IpcFramesListElem>())
        elems.push_back(e);
    EXPECT_EQ(elems.size(), 1000u);
    c.giveBack(elems[0], true);
    System_FrameBufList back;
    // Returning the element is not enough on its own; the application must collect the frame
    // before its element can be used for another put.
    ASSERT_TRUE(waitFor([&] {
        EXPECT_EQ(IpcFramesOutLink_getEmptyVideoFrames(kFramesOut, &back), 0);
        return back.numFrames == 1;
    }));
    list->numFrames = 1;
    EXPECT_EQ(IpcFramesOutLink_putFullVideoFrames(kFramesOut, list.get()), 0);
    EXPECT_NE(c.take<System_IpcFramesListElem>(), nullptr);
    // Element 0 was returned above, so the loop starts at 1. No put follows that would need these
    // elements, so no notification is sent.
    for (size_t i = 1; i < elems.size(); i++)
        c.giveBack(elems[i], false);
}

// ---- bitstream buffers -----------------------------------------------------------------------------

struct Ch {
    uint32_t width, height;
};
// A pool as the tests compare it: number of buffers, then bytes per buffer. Equality lets whole
// vectors of pools be compared in one EXPECT_EQ, and the stream operator makes a mismatch readable
// in the test output.
struct Pool {
    int numBufs, bufSize;
    bool operator==(const Pool& o) const { return numBufs == o.numBufs && bufSize == o.bufSize; }
};
std::ostream& operator<<(std::ostream& os, const Pool& p) { return os << "{" << p.numBufs << ", " << p.bufSize << "}"; }

// The request type decides how the values of a request are read: as channel numbers, or as the
// sizes in bytes that the buffers must at least have. Which one a link accepts depends on how its
// pools were made.
constexpr uint32_t kByCh = IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID;
constexpr uint32_t kBySize = IPC_BITSOUTHLOS_BITBUFREQTYPE_BUFSIZE;

class IpcBitsOut : public IpcOutLinks {
protected:
    // With perCh 1 each channel gets its own pool and numBufs is indexed by channel. With perCh 0
    // channels of one resolution class share a pool, and numBufs is indexed by pool, smallest
    // class first. Entries left out stay 0 and select the default count.
    int32_t createBits(uint32_t linkId, uint32_t perCh, const std::vector<Ch>& chs, const std::vector<uint32_t>& numBufs,
                       uint16_t noNotifyMode = 0, uint32_t notifyNext = 1)
    {
        auto prm = std::make_unique<System_IpcBitsOutHostCreateParams>();
        std::memset(prm.get(), 0, sizeof *prm);
        prm->baseCreateParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
        prm->baseCreateParams.nextLinkId[0] = kBitsConsumer;
        prm->baseCreateParams.numOutQue = 1;
        prm->baseCreateParams.notifyNextLink = notifyNext;
        prm->baseCreateParams.noNotifyMode = noNotifyMode;
        prm->inQueInfo.numCh = static_cast<uint32_t>(chs.size());
        for (size_t c = 0; c < chs.size(); c++) {
            prm->inQueInfo.chInfo[c].width = chs[c].width;
            prm->inQueInfo.chInfo[c].height = chs[c].height;
        }
        prm->bufPoolPerCh = perCh;
        for (size_t i = 0; i < numBufs.size(); i++)
            prm->numBufPerCh[i] = numBufs[i];
        const int32_t status = System_linkCreate(linkId, prm.get(), sizeof *prm);
        if (status == 0) {
            created(linkId);
            // A link that is not started lends no buffers, so creating and starting belong
            // together here. The id is recorded first, so TearDown also covers a link whose start
            // fails.
            System_linkStart(linkId);
        }
        return status;
    }
    // The pools as the statistics command prints them: {total, size}; free
    // and lent counts in the other two tables.
    std::vector<std::array<int, 5>> poolTable(uint32_t linkId)
    {
        // The statistics are available just as printed text, so the command runs under a capture
        // of stdout.
        StdoutCapture cap;
        System_linkControl(linkId, IPC_BITS_OUT_LINK_CMD_PRINT_BUFFER_STATISTICS, nullptr, 0, 1);
        std::vector<std::array<int, 5>> rows;
        for (const std::string& line : framedLines(cap.take())) {
            std::array<int, 5> r{};
            // Lines that do not yield five numbers, such as headings, are dropped. Column 1 holds
            // the total, column 2 the free buffers and column 3 the buffer size; tests index the
            // rows by these positions.
            if (std::sscanf(line.c_str(), " %d|%d|%d|%d|%d", &r[0], &r[1], &r[2], &r[3], &r[4]) == 5)
                rows.push_back(r);
        }
        return rows;
    }
    std::vector<Pool> pools(uint32_t linkId)
    {
        std::vector<Pool> out;
        for (const auto& r : poolTable(linkId))
            out.push_back({r[1], r[3]});
        return out;
    }
    System_BitBufList get(uint32_t linkId, uint32_t reqType, const std::vector<uint32_t>& values)
    {
        Vdec_BufRequest req;
        std::memset(&req, 0, sizeof req);
        req.numBufs = static_cast<uint32_t>(values.size());
        req.reqType = reqType;
        for (size_t i = 0; i < values.size(); i++)
            req.value[i] = values[i];
        System_BitBufList list;
        // 99 is a marker that the call must overwrite, even when it lends nothing. The status is
        // expected to be 0 in that case too, so a shortage shows in numBufs alone.
        list.numBufs = 99;
        EXPECT_EQ(IpcBitsOutLink_getEmptyVideoBitStreamBufs(linkId, &list, &req), 0);
        return list;
    }
    static System_BitBufList listOf(std::vector<System_BitBuf*> bufs)
    {
        System_BitBufList l;
        l.numBufs = static_cast<uint32_t>(bufs.size());
        for (size_t i = 0; i < bufs.size(); i++)
            l.bufs[i] = bufs[i];
        return l;
    }
    int32_t put(uint32_t linkId, std::vector<System_BitBuf*> bufs)
    {
        System_BitBufList l = listOf(bufs);
        return IpcBitsOutLink_putFullVideoBitStreamBufs(linkId, &l);
    }
    uint32_t allFree(uint32_t linkId)
    {
        // The reply starts at 7, a value the command does not give, so a result of 0 or 1 really
        // came from the link. The check also takes returned elements back into their pools before
        // it answers.
        uint32_t reply = 7;
        EXPECT_EQ(System_linkControl(linkId, IPC_BITS_OUT_LINK_CMD_CHECK_ALL_BUFS_FREE, &reply, sizeof reply, 1), 0);
        return reply;
    }
    // Deletes a channel's pool on a thread of its own: the command is
    // answered only when the flush element came back.
    std::future<int32_t> deleteCh(uint32_t linkId, uint32_t chId)
    {
        // The ids are captured by value because the thread outlives this call. prm lives on the
        // thread's stack, which works because the last argument makes the command wait for its
        // answer. The future's destructor blocks until the thread ends, so a delete that is never
        // answered would hang the test; finish() guards against that.
        return std::async(std::launch::async, [linkId, chId] {
            IpcBitsOutHLOS_DeleteChBufParams prm{chId};
            return System_linkControl(linkId, IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER, &prm, sizeof prm, 1);
        });
    }
    // A command straight to the link's task, beside the link-control lock
    // that a pending delete holds.
    static int32_t sendDirect(uint32_t linkId, uint32_t cmd, void* prm)
    {
        // The codes -100 and -101 mean that the message was not sent at all. They are kept apart
        // from the link's own answers, such as the -2 tests expect for a refusal.
        OSA_TskHndl* tsk = System_getLinkTskHndl(linkId);
        if (!tsk)
            return -100;
        OSA_MbxHndl ack;
        if (OSA_mbxCreate(&ack) != 0)
            return -101;
        // The call waits for the answer, so the local mailbox and the caller's prm stay valid
        // while the link uses them. The mailbox is deleted only after that.
        const int32_t status = OSA_mbxSendMsg(&tsk->mbxHndl, &ack, static_cast<uint16_t>(cmd), prm, OSA_MSG_FLAG_WAIT_ACK);
        OSA_mbxDelete(&ack);
        return status;
    }
    // The delete's answer. One that does not come is reported, and the
    // delete then finished by a get-empty call (which takes returned
    // elements back), so a failing test does not hang.
    int32_t finish(std::future<int32_t>& del, uint32_t linkId)
    {
        if (del.wait_for(kLong) == std::future_status::ready)
            return del.get();
        ADD_FAILURE() << "the delete did not return";
        get(linkId, kByCh, {});
        del.wait();
        // A value no test expects, so the caller's comparison fails as well.
        return -999;
    }
    int32_t createCh(uint32_t linkId, uint32_t chId, uint32_t numBufs, uint32_t w, uint32_t h)
    {
        IpcBitsOutHLOS_CreateChBufParams prm{chId, numBufs, w, h};
        return System_linkControl(linkId, IPC_BITS_OUT_LINK_CMD_CREATE_CH_BUFFER, &prm, sizeof prm, 1);
    }
};

TEST_F(IpcBitsOut, PoolsPerChannelAndPerResolutionClass)
{
    // Expected pools are listed by rising class size, not in channel order. In the first case
    // numBufPerCh[0] = 3 belongs to the 720 x 576 class, which two channels share, so it has 3 * 2
    // = 6 buffers of 720 * 576 / 2 = 207360 bytes; the HD class has 4 * 1.
    struct Case {
        const char* what;
        uint32_t perCh;
        std::vector<Ch> chs;
        std::vector<uint32_t> numBufPerCh;
        std::vector<Pool> pools;
        // In the last case 100 x 10 gives 100 * 10 / 2 = 500 bytes, which the pool table shows
        // unchanged, while the buffer itself offers 512.
        uint32_t firstCapacity;  // of pool 0's buffers: the size raised to a cache line
    } cases[] = {
        {"two SD channels share a class, the HD one comes after", 0, {{720, 576}, {1920, 1080}, {720, 576}}, {3, 4},
         {{6, 207360}, {4, 1036800}}, 207360},
        {"352 x 288 is the small class, one more column is not; 0 means 6", 0, {{353, 288}, {352, 288}}, {0, 2},
         {{6, 50688}, {2, 207360}}, 50688},
        {"every class by its bounds", 0,
         {{4096, 8}, {8, 3000}, {2100, 8}, {8, 1100}, {1300, 8}, {8, 600}, {8, 300}, {16, 16}},
         {1, 1, 1, 1, 1, 1, 1, 1},
         {{1, 50688}, {1, 207360}, {1, 460800}, {1, 1036800}, {1, 2097152}, {1, 2529792}, {1, 4718592}, {1, 8388608}},
         50688},
        {"one pool per channel, half the picture each", 1, {{100, 10}, {720, 576}}, {0, 2}, {{6, 500}, {2, 207360}}, 512},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(createBits(kBitsOut, k.perCh, k.chs, k.numBufPerCh), 0);
        EXPECT_EQ(pools(kBitsOut), k.pools);
        // The value 0 leads to pool 0 either way: as a channel number it is channel 0, and as a
        // size it fits the smallest class.
        const System_BitBufList l = get(kBitsOut, k.perCh ? kByCh : kBySize, {0});
        ASSERT_EQ(l.numBufs, 1u);
        EXPECT_EQ(l.bufs[0]->capacity, k.firstCapacity);
        EXPECT_EQ(l.bufs[0]->allocPoolID, 0u);
        ASSERT_EQ(put(kBitsOut, {l.bufs[0]}), 0);
        ASSERT_EQ(System_linkDelete(kBitsOut), 0);
        created_.clear();
    }
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

TEST_F(IpcBitsOut, RequestsThatCannotBeServedLendNothing)
{
    // The first link has two classes, 207360 and 1036800 bytes, with two buffers each; the second
    // has one buffer for each of its two channels. The sizes and counts in the table below are
    // chosen around these limits.
    ASSERT_EQ(createBits(kBitsOut, 0, {{720, 576}, {1920, 1080}}, {2, 2}), 0);
    ASSERT_EQ(createBits(kBitsOut1, 1, {{352, 288}, {352, 288}}, {1, 1}), 0);
    struct Case {
        const char* what;
        uint32_t linkId, reqType;
        std::vector<uint32_t> values;
        uint32_t numBufs;
        const char* warning;
    } cases[] = {
        {"larger than every class", kBitsOut, kBySize, {1036801}, 0, nullptr},
        {"smallest fitting class", kBitsOut, kBySize, {207361, 1, 1}, 3, nullptr},
        {"by channel from class pools", kBitsOut, kByCh, {0}, 0, "Buffer Request Type is ChID"},
        {"by size from channel pools", kBitsOut1, kBySize, {1}, 0, "Buffer Request Type is bufSize"},
        {"channel beyond the pools", kBitsOut1, kByCh, {2}, 0, "Invalid channel number requested:[2]"},
        {"a pool runs dry", kBitsOut1, kByCh, {1, 1, 0}, 2, nullptr},
        {"nothing asked", kBitsOut1, kByCh, {}, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Refused request types and channels are reported on stdout while the call still returns
        // 0, so the capture must start before the request.
        StdoutCapture cap;
        const System_BitBufList l = get(k.linkId, k.reqType, k.values);
        const std::string out = cap.take();
        EXPECT_EQ(l.numBufs, k.numBufs);
        if (k.warning) {
            EXPECT_NE(out.find(k.warning), std::string::npos) << out;
        }
        // Whatever was lent goes back, so the next case meets full pools. In the case {1, 1, 0}
        // channel 1 has one buffer: the second request for it is skipped, and the one for channel
        // 0 is still served, which makes 2.
        System_BitBufList back = l;
        ASSERT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(k.linkId, &back), 0);
    }
    // One byte over the smaller class must bring a buffer of the larger one. The table above
    // checked just the count, so the capacity is checked here.
    const System_BitBufList sized = get(kBitsOut, kBySize, {207361});
    ASSERT_EQ(sized.numBufs, 1u);
    EXPECT_EQ(sized.bufs[0]->capacity, 1036800u);
    System_BitBufList l = sized;
    ASSERT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(kBitsOut, &l), 0);

    // A stopped link lends nothing and reports no channels; wrong ids -1.
    System_LinkQueInfo que;
    ASSERT_EQ(IpcBitsOutLink_getInQueInfo(kBitsOut, &que), 0);
    EXPECT_EQ(que.numCh, 2u);
    ASSERT_EQ(System_linkStop(kBitsOut), 0);
    EXPECT_EQ(get(kBitsOut, kBySize, {1}).numBufs, 0u);
    ASSERT_EQ(IpcBitsOutLink_getInQueInfo(kBitsOut, &que), 0);
    EXPECT_EQ(que.numCh, 0u);
    EXPECT_EQ(IpcBitsOutLink_getInQueInfo(SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0, &que), -1);
    Vdec_BufRequest req{};
    EXPECT_EQ(IpcBitsOutLink_getEmptyVideoBitStreamBufs(0x3000001au, &l, &req), -1);
    EXPECT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(0x30000017u, &l), -1);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

TEST_F(IpcBitsOut, FilledBuffersReachTheConsumerAndComeBack)
{
    FakeCore& video = core(SYSTEM_PROC_M3VIDEO);
    ASSERT_EQ(createBits(kBitsOut, 1, {{352, 288}, {352, 288}}, {2, 2}), 0);
    Consumer c(video, kBitsOut);
    ASSERT_TRUE(c.ok());
    // This empties the pool of channel 0 and leaves one buffer in that of channel 1, which the
    // free counts further down rely on.
    System_BitBufList l = get(kBitsOut, kByCh, {0, 0, 1});
    ASSERT_EQ(l.numBufs, 3u);
    for (uint32_t i = 0; i < 3; i++) {
        System_BitBuf* b = l.bufs[i];
        EXPECT_EQ(b->channelNum, i < 2 ? 0u : 1u);
        EXPECT_EQ(b->capacity, 50688u);
        // The text is written through the application's address and later read through the
        // consumer's pointer, which shows that both lead to the same memory.
        std::snprintf(static_cast<char*>(coreipc::fromU32(b->addr)), 16, "frame %u", i);
        b->filledSize = i == 1 ? 0 : 100;  // the second goes back unsent
        b->stampLow = 1000 + i;
    }
    EXPECT_EQ(allFree(kBitsOut), 0u);
    // The pointer is kept because the same buffer is put again later, when it no longer belongs to
    // the application.
    System_BitBuf* const sentFirst = l.bufs[0];
    ASSERT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(kBitsOut, &l), 0);
    uint32_t payload = 0;
    ASSERT_TRUE(video.waitNotify(&payload));
    EXPECT_EQ(payload, kBitsConsumer);
    std::vector<System_IpcBitsListElem*> got;
    while (auto* e = c.take<System_IpcBitsListElem>())
        got.push_back(e);
    ASSERT_EQ(got.size(), 2u);
    const char* want[] = {"frame 0", "frame 2"};
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(got[i]->bufState, kOwnerHost | IPC_BITBUF_STATE_OUTQUE);
        EXPECT_STREQ(static_cast<const char*>(c.ptr(got[i]->srBufPtr)), want[i]);
        EXPECT_EQ(got[i]->bitBuf.filledSize, 100u);
        // A marker of 0 tells a data element from the flush element that a pool's deletion sends,
        // which carries 1.
        EXPECT_EQ(got[i]->bitBuf.flushMarker, 0u);
    }
    // Two with the consumer, one back in its pool.
    auto rows = poolTable(kBitsOut);
    // Channel 0 had two buffers lent: one was sent and the empty one returned, so one is free.
    // Channel 1 also shows one, the buffer that was not asked for.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2], 1);
    EXPECT_EQ(rows[0][4], 0);
    EXPECT_EQ(rows[1][2], 1);
    EXPECT_EQ(allFree(kBitsOut), 0u);

    // A buffer put twice is sent once.
    System_BitBufList again = listOf({sentFirst});
    ASSERT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(kBitsOut, &again), 0);
    EXPECT_TRUE(c.outEmpty());
    EXPECT_GT(OSA_getAssertCount(), 0u);

    // Returned without a notification, each carrying the consumer's own view
    // of its buffer (the physical address) in addr: the check takes them
    // back into their pools all the same.
    for (auto* e : got) {
        // Overwriting addr only proves something if the physical address is really set, hence the
        // check before it.
        ASSERT_NE(e->bitBuf.phyAddr, 0u);
        e->bitBuf.addr = e->bitBuf.phyAddr;
        c.giveBack(e, false);
    }
    EXPECT_EQ(allFree(kBitsOut), 1u);
    rows = poolTable(kBitsOut);
    EXPECT_EQ(rows[0][2], 2);
    EXPECT_EQ(rows[1][2], 2);
}

TEST_F(IpcBitsOut, ChannelPoolCommandsRefusedWithMinus2)
{
    // No notification to the consumer is requested; the test polls the list with waitTake instead.
    ASSERT_EQ(createBits(kBitsOut, 1, {{720, 576}, {720, 576}}, {2, 2}, 0, 0), 0);
    ASSERT_EQ(createBits(kBitsOut1, 0, {{720, 576}}, {2}), 0);
    Consumer c(core(SYSTEM_PROC_M3VIDEO), kBitsOut);
    ASSERT_TRUE(c.ok());
    struct Case {
        const char* what;
        uint32_t linkId, cmd, chId;
    } refused[] = {
        {"delete on class pools", kBitsOut1, IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER, 0},
        {"delete beyond the channels", kBitsOut, IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER, 2},
        {"delete beyond the table", kBitsOut, IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER, 64},
        {"create of a channel not deleted", kBitsOut, IPC_BITS_OUT_LINK_CMD_CREATE_CH_BUFFER, 0},
        {"create on class pools", kBitsOut1, IPC_BITS_OUT_LINK_CMD_CREATE_CH_BUFFER, 0},
    };
    for (const Case& k : refused) {
        SCOPED_TRACE(k.what);
        // One structure serves both commands: the channel comes first in the create parameters as
        // in the delete parameters, and a delete needs nothing beyond it.
        IpcBitsOutHLOS_CreateChBufParams prm{k.chId, 2, 720, 576};
        EXPECT_EQ(System_linkControl(k.linkId, k.cmd, &prm, sizeof prm, 1), -2);
    }
    // The refused commands must not have touched either pool.
    EXPECT_EQ(pools(kBitsOut), (std::vector<Pool>{{2, 207360}, {2, 207360}}));

    // A second delete while one is pending.
    auto first = deleteCh(kBitsOut, 0);
    // The application holds no buffer of channel 0, so the flush goes out without further action.
    // While the consumer keeps it, the delete stays pending.
    auto* flush = c.waitTake<System_IpcBitsListElem>();
    ASSERT_NE(flush, nullptr);
    EXPECT_EQ(flush->bitBuf.flushMarker, 1u);
    // The second delete names the other channel, so the refusal shows that a link handles one
    // pending delete at a time and not merely one per channel.
    IpcBitsOutHLOS_DeleteChBufParams second{1};
    EXPECT_EQ(sendDirect(kBitsOut, IPC_BITS_OUT_LINK_CMD_DELETE_CH_BUFFER, &second), -2);
    c.giveBack(flush, false);
    EXPECT_EQ(finish(first, kBitsOut), 0);

    // A pool above the heap's largest free block: refused, nothing changed.
    Memory_Stats st{};
    Memory_getStats(System_ipcGetSRHeap(1), &st);
    // A 4096 x 4096 picture needs buffers of 0x800000 bytes, 8 MB. With 20 MB as the largest free
    // block, 20 / 8 = 2 and one more makes 3 buffers, or 24 MB, which cannot fit.
    const uint32_t tooMany = st.largestFreeSize / 0x800000u + 1;
    EXPECT_EQ(createCh(kBitsOut, 0, tooMany, 4096, 4096), -2);
    // A deleted pool keeps its row and its old buffer size with a count of 0, so channel numbers
    // still match row numbers.
    EXPECT_EQ(pools(kBitsOut), (std::vector<Pool>{{0, 207360}, {2, 207360}}));
    EXPECT_EQ(get(kBitsOut, kByCh, {0}).numBufs, 0u);
    // Made again: 0 buffers mean 6, the size from the class of the picture.
    EXPECT_EQ(createCh(kBitsOut, 0, 0, 1280, 720), 0);
    EXPECT_EQ(pools(kBitsOut), (std::vector<Pool>{{6, 0x70800}, {2, 207360}}));
    const System_BitBufList l = get(kBitsOut, kByCh, {0});
    ASSERT_EQ(l.numBufs, 1u);
    EXPECT_EQ(l.bufs[0]->capacity, 0x70800u);
    EXPECT_EQ(createCh(kBitsOut, 0, 2, 720, 576), -2);
    System_BitBufList back = l;
    ASSERT_EQ(IpcBitsOutLink_putFullVideoBitStreamBufs(kBitsOut, &back), 0);
}

// The application holds two buffers of the channel: the flush goes out only
// when it gave back the second, and the delete is answered only when the
// flush came back.
TEST_F(IpcBitsOut, DeleteWaitsForTheApplicationAndTheFlush)
{
    ASSERT_EQ(createBits(kBitsOut, 1, {{352, 288}, {352, 288}}, {3, 3}, 0, 0), 0);
    Consumer c(core(SYSTEM_PROC_M3VIDEO), kBitsOut);
    ASSERT_TRUE(c.ok());
    System_BitBufList held = get(kBitsOut, kByCh, {0, 0});
    ASSERT_EQ(held.numBufs, 2u);
    auto del = deleteCh(kBitsOut, 0);
    // The timeout shows that the delete is still pending, and the wait also gives the other thread
    // time to get the command to the link before the next request.
    EXPECT_EQ(del.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(c.outEmpty());
    // Nothing more is lent from a pool being deleted.
    EXPECT_EQ(get(kBitsOut, kByCh, {0}).numBufs, 0u);

    held.bufs[0]->filledSize = 10;  // filled or not, it is not sent any more
    ASSERT_EQ(put(kBitsOut, {held.bufs[0]}), 0);
    EXPECT_TRUE(c.outEmpty());
    ASSERT_EQ(put(kBitsOut, {held.bufs[1]}), 0);
    // take() and not waitTake(): the flush must already be in the list when the put of the last
    // missing buffer returns.
    auto* flush = c.take<System_IpcBitsListElem>();
    ASSERT_NE(flush, nullptr);
    EXPECT_TRUE(c.outEmpty());
    EXPECT_EQ(flush->bitBuf.flushMarker, 1u);
    EXPECT_EQ(flush->bitBuf.channelNum, 0u);
    // The flush element belongs to no pool, which the all-ones pool id expresses. It must not be
    // counted as a buffer when it comes back.
    EXPECT_EQ(flush->bitBuf.allocPoolID, 0xffffffffu);
    EXPECT_EQ(flush->bitBuf.filledSize, 0u);
    EXPECT_EQ(flush->bufState, kOwnerHost | IPC_BITBUF_STATE_OUTQUE);
    // Having all buffers back is not enough. The consumer may still be working on older elements,
    // and the returned flush is what shows that it got past them.
    EXPECT_EQ(del.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    c.giveBack(flush, true);
    EXPECT_EQ(finish(del, kBitsOut), 0);
    EXPECT_EQ(pools(kBitsOut), (std::vector<Pool>{{0, 50688}, {3, 50688}}));
    EXPECT_EQ(get(kBitsOut, kByCh, {0}).numBufs, 0u);
    // A deleted pool has no buffers that could be missing, so the check still answers 1.
    EXPECT_EQ(allFree(kBitsOut), 1u);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// Start-up: nobody takes buffers yet and the consumer returns the flush
// element without a notification. The link still finds it and the delete
// returns, in either notification mode; the link keeps working after it.
TEST_F(IpcBitsOut, DeleteReturnsWithoutNotificationOrApplication)
{
    for (uint16_t mode : {uint16_t(0), uint16_t(1)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(createBits(kBitsOut, 1, {{352, 288}, {720, 576}}, {2, 2}, mode, 0), 0);
        Consumer c(core(SYSTEM_PROC_M3VIDEO), kBitsOut);
        ASSERT_TRUE(c.ok());
        // Both channels are deleted and made again in turn, so the link goes through the cycle
        // twice. Channel 1 comes back smaller: it starts as 720 x 576 and returns with one 352 x
        // 288 buffer, hence the 50688 in the final comparison.
        for (uint32_t ch : {0u, 1u}) {
            auto del = deleteCh(kBitsOut, ch);
            auto* flush = c.waitTake<System_IpcBitsListElem>();
            ASSERT_NE(flush, nullptr);
            EXPECT_EQ(flush->bitBuf.channelNum, ch);
            OSA_waitMsecs(50);  // the periodic thread looks several times meanwhile
            c.giveBack(flush, false);
            EXPECT_EQ(finish(del, kBitsOut), 0);
            EXPECT_EQ(createCh(kBitsOut, ch, 1, 352, 288), 0);
        }
        // Notifications besides the link's own wake-ups count for nothing.
        for (int i = 0; i < 20; i++)
            core(SYSTEM_PROC_M3VIDEO).notifyHost(kBitsOut);
        auto del = deleteCh(kBitsOut, 1);
        auto* flush = c.waitTake<System_IpcBitsListElem>();
        ASSERT_NE(flush, nullptr);
        c.giveBack(flush, false);
        EXPECT_EQ(finish(del, kBitsOut), 0);
        EXPECT_EQ(pools(kBitsOut), (std::vector<Pool>{{1, 50688}, {0, 50688}}));
        EXPECT_EQ(OSA_getAssertCount(), 0u);
        // The next round creates the same link id with the other mode, so the link has to be gone
        // by then, and its id removed from the list TearDown works through.
        ASSERT_EQ(System_linkDelete(kBitsOut), 0);
        created_.clear();
    }
}

}  // namespace
