// Frames the host fills, through the host's IpcFramesOut link and the
// VPSS-M3's IpcFramesIn link 0x20000016 to the SD mosaic and display, read
// back from the display's snapshot file and taken back by the host; the
// AV-sync link's shared object, wall time, commands and play counts; the
// VPSS system link's display-shift command.
#include "system_priv.h"

#include "cores_env.h"

#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "ipc/Osal.h"
#include "ipc/SharedRegion.h"
#include "ipc/abi_addr.h"
#include "link_api/avsyncLink.h"
#include "link_api/displayLink.h"
#include "link_api/ipcLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_avsync.h"
#include "mfw_vdis.h"
#include "mfw_vsys.h"
#include "osa.h"
#include "stamp/stamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs a whole frame chain inside each test, with the test thread as both producer and consumer.
// The fixture stamps a free buffer with a source and a frame number and puts it into the host
// link. The picture comes out as a PPM file, whose decoded stamp tells which frame was shown,
// while the buffer comes back through the host link. The free set and the sent and returned
// counters tie the two ends together, so they change in step with each put and each return. The
// AV-sync tests use the same chain and read the core's shared object by byte offsets.
constexpr uint32_t kHostOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0;
constexpr uint32_t kFramesIn = 0x20000016u;
constexpr uint32_t kSdSwms = 0x20000032u, kSdDisplay = 0x2000002cu;
constexpr uint32_t kVpssSystem = 0x2000003fu;
constexpr auto kLongWait = std::chrono::seconds(30);
constexpr uint32_t kPicW = 352, kPicH = 288;
// One 4:2:0 picture: 352 x 288 = 101376 bytes of luma followed by 50688 bytes of interleaved
// chroma, 152064 in all. The same size must be given when the buffers are allocated and when they
// are freed.
constexpr uint32_t kPicBytes = kPicW * kPicH * 3 / 2;
constexpr uint32_t kSource[2] = {77, 78};  // stamp sources of channel 0 (linear) and 1 (tiled)
// Also the bound of selfRef: a frame carries its buffer's index, 0 to 7, through the chain and
// back.
constexpr uint32_t kBufs = 8;

::testing::Environment* const gEnv = corestest::addCoresEnv({"host-frames", "poll_ms=2 display_snapshot_ms=40"});

// Milliseconds of the steady clock. The value paces the puts, serves as capture time and is
// compared with the core's wall time, so another clock here would break those comparisons.
uint64_t nowMs()
{
    return uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// One parsed picture file. ok becomes true once header and pixels have been read in full; sequence
// tells a new picture from a second read of the same one. The luma rows are packed, width bytes
// apart.
struct Snapshot {
    bool ok = false;
    uint64_t sequence = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> luma;
};

// Parses the display's PPM file and turns its RGB into luma, the form the stamp reader takes. A
// file that is absent, short or has another header gives ok = false; the polling caller simply
// tries again.
Snapshot readSnapshot(const std::string& path)
{
    Snapshot s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return s;
    unsigned long long seq = 0, time = 0;
    int w = 0, h = 0, max = 0;
    // The five fields and a maximum of 255 (one byte per sample) must match. The single newline
    // after the header is taken by fgetc and not by the format, because whitespace in a scanf
    // format would also swallow leading pixel bytes that happen to look like blanks.
    if (std::fscanf(f, "P6\n# sequence %llu time %llu\n%d %d\n%d", &seq, &time, &w, &h, &max) == 5 && max == 255 &&
        std::fgetc(f) == '\n' && w > 0 && h > 0) {
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        if (std::fread(rgb.data(), 1, rgb.size(), f) == rgb.size()) {
            s.ok = true;
            s.sequence = seq;
            s.width = w;
            s.height = h;
            s.luma.resize(size_t(w) * h);
            // Integer RGB to limited-range luma. Black gives (0 + 128) / 256 + 16 = 16; white
            // gives (220 * 255 + 128) / 256 + 16 = 235. black() relies on that floor of 16.
            for (size_t i = 0; i < s.luma.size(); ++i)
                s.luma[i] = uint8_t((66 * rgb[3 * i] + 129 * rgb[3 * i + 1] + 25 * rgb[3 * i + 2] + 128) / 256 + 16);
        }
    }
    std::fclose(f);
    return s;
}

SwMsLink_LayoutPrm twoWindows()
{
    SwMsLink_LayoutPrm l;
    std::memset(&l, 0, sizeof l);
    l.numWin = 2;
    l.outputFPS = 30;
    for (uint32_t w = 0; w < 2; ++w) {
        SwMsLink_LayoutWinInfo& wi = l.winInfo[w];
        wi.channelNum = w;
        wi.word1 = wi.word2 = 0xFFFFFFFFu;
        // Window 0 covers columns 0 to 359 and window 1 columns 360 to 719, which together fill
        // the 720 x 576 mosaic. The rectangles that the tests check follow from this split.
        wi.startX = 360 * w;
        wi.startY = 0;
        wi.width = 360;
        wi.height = 576;
    }
    return l;
}

// host IpcFramesOut -> VPSS IpcFramesIn -> SD mosaic (channel 0 left,
// channel 1 right) -> SD display. Channel 0's pictures lie in linear
// memory, channel 1's are declared tiled.
class HostFrames : public ::testing::Test {
protected:
    // Creates the links from the host towards the display, each naming its neighbours by id, then
    // starts them and allocates the picture buffers. The ids of the records must agree: one link's
    // nextLinkId is the link whose prevLinkId points back.
    void SetUp() override
    {
        // The count is cleared here so that the zero expected in TearDown speaks for this test
        // alone.
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
        auto host = std::make_unique<System_IpcFramesOutHostCreateParams>();
        std::memset(host.get(), 0, sizeof *host);
        System_IpcLinkCreateParams& b = host->baseCreateParams;
        b.prevLinkId = SYSTEM_LINK_ID_INVALID;
        // The memset left 0 in the output slots, so the unused ones are marked invalid explicitly
        // before slot 0 gets its link.
        for (int i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
            b.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
        b.nextLinkId[0] = kFramesIn;
        b.numOutQue = 1;
        b.notifyNextLink = 1;
        host->inQueInfo.numCh = 2;
        // The two channels differ in memType alone, so a difference in how their frames fare comes
        // from that. Both planes have a stride of 352: the chroma row holds 176 pairs of two
        // bytes.
        for (uint32_t c = 0; c < 2; ++c) {
            System_LinkChInfo& ch = host->inQueInfo.chInfo[c];
            ch.pixelFormat = SYSTEM_DF_YUV420SP_UV;
            ch.memType = c == 1 ? SYSTEM_MT_TILEDMEM : SYSTEM_MT_NONTILEDMEM;
            ch.width = kPicW;
            ch.height = kPicH;
            ch.lineStride[0] = ch.lineStride[1] = kPicW;
        }
        create(kHostOut, host.get(), sizeof *host);

        System_IpcLinkCreateParams in;
        std::memset(&in, 0, sizeof in);
        in.prevLinkId = kHostOut;
        for (int i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
            in.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
        in.nextLinkId[0] = kSdSwms;
        in.numOutQue = 1;
        in.notifyNextLink = 1;
        in.notifyPrevLink = 1;
        create(kFramesIn, &in, sizeof in);

        auto swms = std::make_unique<SwMsLink_CreateParams>();
        std::memset(swms.get(), 0, sizeof *swms);
        swms->inQueParams = {kFramesIn, 0};
        swms->outQueParams.nextLink = kSdDisplay;
        swms->maxOutRes = 1;  // 720 x 576
        swms->outRes = 1;
        swms->layoutPrm = twoWindows();
        create(kSdSwms, swms.get(), sizeof *swms);
        DisplayLink_CreateParams d;
        std::memset(&d, 0, sizeof d);
        d.numInputQue = 1;
        d.inQueParams[0] = {kSdSwms, 0};
        d.displayRes = 1;
        create(kSdDisplay, &d, sizeof d);
        // Started from the display back to the host link, so that each consumer is running before
        // its producer can hand it a frame.
        for (uint32_t id : {kSdDisplay, kSdSwms, kFramesIn, kHostOut})
            ASSERT_EQ(System_linkStart(id), 0) << std::hex << id;

        // The position in bufs_ is the buffer's index from here on, so bufs_ must keep its order
        // for the test's lifetime. At first the host owns all eight.
        for (uint32_t i = 0; i < kBufs; ++i) {
            Vsys_AllocBufInfo info{};
            ASSERT_EQ(Vsys_allocBuf(1, kPicBytes, 128, &info), 0);
            bufs_.push_back(static_cast<uint8_t*>(info.virtAddr));
            free_.insert(i);
        }
    }
    // Stops the remaining links from the consumer end backwards, and deletes them after the last
    // stop, so no link is deleted while a neighbour still runs. Links a test deleted itself are no
    // longer in created_.
    void TearDown() override
    {
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            System_linkStop(*it);
        for (uint32_t id : created_)
            System_linkDelete(id);
        // The buffers go after the links, which may hold frames in them until they are deleted,
        // and before System_deInit.
        for (uint8_t* p : bufs_)
            Vsys_freeBuf(1, p, kPicBytes);
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
    // Records the id after the creation succeeded, so TearDown does not touch a link that was
    // never made.
    void create(uint32_t id, void* rec, uint32_t size)
    {
        ASSERT_EQ(System_linkCreate(id, rec, size), 0) << std::hex << id;
        created_.push_back(id);
    }

    // Takes back what the consumer returned; puts the next frame of channel
    // ch when a buffer is free (at most one every 20 ms). False when no
    // buffer was free.
    bool pump(uint32_t ch)
    {
        // Taking returns first lets a buffer that has just come back be used in this same call.
        reclaim();
        if (free_.empty())
            return false;
        const uint64_t t = nowMs();
        // True here means that nothing was sent yet but a buffer is free. With lastPut_ at 1000, a
        // call at 1019 leaves here and one at 1020 sends. Callers that need a number of frames
        // must count sent_, not calls.
        if (t < lastPut_ + 20)
            return true;
        lastPut_ = t;
        const uint32_t i = *free_.begin();
        uint8_t* y = bufs_[i];
        uint8_t* uv = y + kPicW * kPicH;
        // The picture is refilled each time because the buffer still holds an older stamp. Luma
        // 120 lies far above the limit of 18 in black(), so a picture shown in the wrong window
        // would be noticed; chroma 128 is neutral grey.
        std::memset(y, 120, kPicW * kPicH);
        std::memset(uv, 128, kPicW * kPicH / 2);
        // next_ is shared by both channels: the numbers rise within a channel but may have gaps
        // when the channels alternate.
        stamp::writeNv12({kSource[ch], next_}, y, kPicW, uv, kPicW, kPicW, kPicH);
        System_FrameBufList list;
        std::memset(&list, 0, sizeof list);
        list.numFrames = 1;
        System_FrameBuf& f = list.frames[0];
        f.channelNum = ch;
        // The frame record holds 32-bit addresses, so the host pointers are converted. reclaim()
        // repeats the conversion to check that the luma address returned unchanged.
        uint32_t ya = 0, uva = 0;
        coreipc::toU32(y, &ya);
        coreipc::toU32(uv, &uva);
        f.addr[0][0] = ya;
        f.addr[0][1] = uva;
        f.phyAddr[0][0] = uint32_t(Memory_translate(y, Memory_XltFlags_Virt2Phys));
        f.phyAddr[0][1] = uint32_t(Memory_translate(uv, Memory_XltFlags_Virt2Phys));
        f.width = kPicW;
        f.height = kPicH;
        f.pitch = kPicW;
        // The 64-bit time travels as two words: 0x100000005 becomes low 5 and high 1.
        f.captureTimeLow = uint32_t(t);
        f.captureTimeHigh = uint32_t(t >> 32);
        f.selfRef = i;
        // On a refusal the buffer stays in free_ and the counters stay as they were, so the
        // bookkeeping still matches what the chain holds.
        if (IpcFramesOutLink_putFullVideoFrames(kHostOut, &list) != 0) {
            ADD_FAILURE() << "put refused";
            return false;
        }
        // Leaving the free set after the put is early enough: indexes are added back by reclaim(),
        // which runs on this same thread, so even a frame returned at once is seen later.
        free_.erase(i);
        ++sent_[ch];
        ++next_;
        return true;
    }
    // Takes one batch of returned frames from the host link and moves their buffers back to free_.
    // An empty batch changes nothing. A failed ASSERT leaves the rest of the batch uncounted.
    void reclaim()
    {
        System_FrameBufList back;
        std::memset(&back, 0, sizeof back);
        ASSERT_EQ(IpcFramesOutLink_getEmptyVideoFrames(kHostOut, &back), 0);
        for (uint32_t k = 0; k < back.numFrames; ++k) {
            const System_FrameBuf& f = back.frames[k];
            // Checked before selfRef is used as an index into bufs_; the channel number is checked
            // likewise before it indexes returned_.
            ASSERT_LT(f.selfRef, kBufs);
            uint32_t addr = 0;
            coreipc::toU32(bufs_[f.selfRef], &addr);
            EXPECT_EQ(f.addr[0][0], addr) << "the frame comes back as it went";
            // insert() reports false when the index is already in the set, which is how a frame
            // returned twice shows up.
            EXPECT_TRUE(free_.insert(f.selfRef).second) << "a frame comes back once";
            ASSERT_LT(f.channelNum, 2u);
            ++returned_[f.channelNum];
        }
    }
    // Pumps channel ch until done() holds for a new snapshot.
    bool snapshotUntil(uint32_t ch, const std::function<bool(const Snapshot&)>& done)
    {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        // Each sequence number is passed to done() once, however often the file is read. The
        // callers depend on this, as their callbacks count pictures. A snapshot numbered 0 would
        // be skipped.
        uint64_t seq = 0;
        while (std::chrono::steady_clock::now() < end) {
            pump(ch);
            const Snapshot s = readSnapshot(file_);
            if (s.ok && s.sequence != seq) {
                seq = s.sequence;
                if (done(s))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return false;
    }
    // Pumps nothing until every frame sent came back.
    bool allBack()
    {
        // A buffer is either in free_ or out in the chain, so a full set means the links hold
        // nothing more.
        return backUntil([&] { return free_.size() == kBufs; });
    }
    // Polls for up to 30 seconds without sending, testing the condition after each reclaim(), so
    // done() may look at free_ and returned_ as they stand.
    bool backUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (std::chrono::steady_clock::now() < end) {
            reclaim();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        return false;
    }

    const std::string file_ = boardsys::path("/var/run/display/display2.ppm");
    // In creation order, which TearDown uses backwards for stopping and forwards for deleting.
    std::vector<uint32_t> created_;
    std::vector<uint8_t*> bufs_;
    // Indexes of the buffers the host owns now. Being an ordered set, it makes pump() reuse the
    // lowest free index first.
    std::set<uint32_t> free_;
    // One time for both channels: the 20 ms spacing holds across them, not per channel.
    uint64_t lastPut_ = 0;
    // Starts at 1 so that the very first frame is already greater than a test's initial last frame
    // of 0.
    uint32_t next_ = 1;
    uint32_t sent_[2] = {}, returned_[2] = {};
};

// True when no pixel of the rectangle exceeds 18, two levels above the 16 that black converts to.
// The rectangle is not clipped: the caller must keep it inside the snapshot.
bool black(const Snapshot& s, int x0, int y0, int w, int h)
{
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            if (s.luma[size_t(y) * s.width + x] > 18)
                return false;
    return true;
}

// The host's frames reach the display's snapshot with their stamps, frame
// numbers advancing; every frame comes back to the host once, as it went.
// A tiled channel's frames travel without a buffer pointer: the consumer
// shows none of them and gives each back.
TEST_F(HostFrames, TestFramesReachASnapshotAndComeBack)
{
    uint32_t shown = 0, lastFrame = 0;
    // A snapshot of another size or without a readable stamp counts as not ready, since the
    // display may write files before the first frame reaches it. The checks below run on stamped
    // pictures.
    ASSERT_TRUE(snapshotUntil(0, [&](const Snapshot& s) {
        stamp::Stamp st;
        if (s.width != 720 || s.height != 576 || !stamp::read(s.luma.data(), s.width, {0, 0, 360, 576}, &st))
            return false;
        EXPECT_EQ(st.source, kSource[0]);
        EXPECT_GE(st.frame, lastFrame) << "frame numbers never go back";
        // The same frame may appear in several snapshots, hence the GE above; a picture counts as
        // shown when its number has risen. Numbers 4, 4, 7, 9 make three.
        if (st.frame > lastFrame)
            ++shown;
        lastFrame = st.frame;
        // Columns 368 to 711 and rows 8 to 567: the right window less a margin of 8 pixels on each
        // side.
        EXPECT_TRUE(black(s, 368, 8, 344, 560)) << "no picture of the tiled channel";
        return shown >= 3;
    }));
    EXPECT_GT(returned_[0], 0u) << "frames come back while the chain runs";

    const uint32_t tiledBefore = returned_[1];
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    // Counts by sent_ because pump() also returns without sending inside the 20 ms spacing.
    while (sent_[1] < 6 && std::chrono::steady_clock::now() < end)
        pump(1);
    ASSERT_EQ(sent_[1], 6u);
    EXPECT_TRUE(backUntil([&] { return returned_[1] - tiledBefore == sent_[1]; }));
    EXPECT_EQ(free_.size(), kBufs - 1) << "the mosaic holds the linear channel's newest frame";
    const Snapshot s = readSnapshot(file_);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(black(s, 368, 8, 344, 560));
    stamp::Stamp st;
    ASSERT_TRUE(stamp::read(s.luma.data(), s.width, {0, 0, 360, 576}, &st));
    EXPECT_EQ(st.source, kSource[0]) << "the linear channel's last picture stays";

    // Stopping and deleting the VPSS side gives back what it still held.
    for (int i = 0; i < 20; ++i) {
        pump(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The host link stays up, since the frames given back by the deleted links are fetched through
    // it. Each id leaves created_ so that TearDown does not stop and delete it again.
    for (uint32_t id : {kSdDisplay, kSdSwms, kFramesIn}) {
        ASSERT_EQ(System_linkStop(id), 0);
        ASSERT_EQ(System_linkDelete(id), 0);
        created_.erase(std::find(created_.begin(), created_.end(), id));
    }
    ASSERT_TRUE(allBack());
    EXPECT_EQ(returned_[0], sent_[0]);
    EXPECT_EQ(returned_[1], sent_[1]);
}

// ---- AV sync ---------------------------------------------------------------------------------
class AvsyncObject {
public:
    // Asks the link for the object's shared-region pointer and maps it into this process. The
    // checks are EXPECTs because gtest's ASSERT macros return from the function, which a
    // constructor does not allow.
    AvsyncObject()
    {
        uint32_t sp = SharedRegion_INVALIDSRPTR;
        EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_GET_SROBJ, &sp, sizeof sp, 1), 0);
        o_ = static_cast<uint8_t*>(SharedRegion_getPtr(sp));
        EXPECT_NE(o_, nullptr);
    }
    // Copies the word afresh on each call, so a polling caller follows the core's changes. off is
    // in bytes; memcpy puts no alignment demand on it.
    uint32_t get32(uint32_t off) const
    {
        uint32_t v;
        std::memcpy(&v, o_ + off, 4);
        return v;
    }
    // Low word first: 0x1000 at off and 2 at off + 4 give 0x200001000.
    uint64_t get64(uint32_t off) const { return uint64_t(get32(off)) | uint64_t(get32(off + 4)) << 32; }
    float getFloat(uint32_t off) const
    {
        float f;
        std::memcpy(&f, o_ + off, 4);
        return f;
    }

private:
    // Points into shared memory that this class does not own, so there is nothing to release.
    uint8_t* o_ = nullptr;
};

// Two channels for the SD display with the same limits, of which channel 0 alone is synchronised.
// That contrast is what the tests measure; channel 1 is the control.
std::unique_ptr<AvsyncLink_SynchConfigParams> sdConfig()
{
    auto cfg = std::make_unique<AvsyncLink_SynchConfigParams>();
    std::memset(cfg.get(), 0, sizeof *cfg);
    cfg->syncMasterLinkId = kSdSwms;
    cfg->displayLinkId = kSdDisplay;
    cfg->numCh = 2;
    cfg->word16 = 0xFFFFFFFFu;
    for (uint32_t c = 0; c < 2; ++c) {
        cfg->chPrm[c].audioPresent = 0xFFFFFFFFu;
        cfg->chPrm[c].avsyncEnable = c == 0;
        cfg->chPrm[c].playerTimerMode = 2;
        cfg->chPrm[c].maxLeadMs = 3000;
        cfg->chPrm[c].maxLagMs = 3000;
    }
    return cfg;
}

// The object the host opened at start-up: the core keeps its wall time on
// the board's monotonic clock, the configuration's entries land where the
// host reads them, the pictures the SD mosaic shows of a synchronised
// channel are counted as plays (its player time running), the other
// channel's not; audio queues are served by the display that synchronises
// their channel and counted in the word after the bitstream logs.
TEST_F(HostFrames, AvsyncKeepsWallTimeAndCountsPlays)
{
    AvsyncObject o;
    const uint64_t w1 = Avsync_getWallTime();
    EXPECT_LE(w1, nowMs());
    // The core's time may trail the board's clock by up to 30 seconds here but may not run ahead
    // of it. The loop below then requires it to advance by 40 ms.
    EXPECT_GE(w1 + 30000, nowMs());
    uint64_t w2 = w1;
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (w2 < w1 + 40 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        w2 = Avsync_getWallTime();
    }
    EXPECT_GE(w2, w1 + 40) << "the core keeps its wall time on the monotonic clock";
    EXPECT_LE(w2, nowMs());
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_WALLTIME_BASE_VALID), 1u) << "the base given at start-up";

    auto cfg = sdConfig();
    ASSERT_EQ(Avsync_configSyncConfigInfo(cfg.get()), 0);
    // Display 2, channels 0 and 1: the word at byte 8 follows avsyncEnable, 1 and 0. The lead and
    // lag limits are both 3000, so the check at byte 32 does not tell which of them lies there.
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_SYNCHENTRY(2, 0) + 8), 1u);
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_SYNCHENTRY(2, 0) + 32), 3000u);
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_SYNCHENTRY(2, 1) + 8), 0u);
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_SYNCHENTRY(2, 2) + 4), 0xFFFFFFFFu) << "a channel the configuration leaves out";
    const uint32_t rc = AVSYNC_SROBJ_OFFSET_REFCLK(2);
    // The AVSYNC_RC_WORD and AVSYNC_PT_WORD values are word indexes, hence the factor 4 on top of
    // a byte offset. There is one player time for the one synchronised channel, and the master
    // refers to that same place.
    EXPECT_EQ(o.get32(rc + 4 * AVSYNC_RC_WORD_NUM_PLAYERTIMES), 1u);
    EXPECT_EQ(SharedRegion_getPtr(o.get32(rc + 4 * AVSYNC_RC_WORD_MASTER)),
              SharedRegion_getPtr(o.get32(rc + 4 * AVSYNC_RC_WORD_PLAYERTIMES)));
    const uint32_t pt0 = AVSYNC_SROBJ_OFFSET_PLAYERTIME(2, 0), pt1 = AVSYNC_SROBJ_OFFSET_PLAYERTIME(2, 1);
    // Must be read before the first pump: the state leaves INIT once pictures of the channel are
    // played.
    EXPECT_EQ(o.get32(pt0 + 4 * AVSYNC_PT_WORD_STATE), AVSYNC_PLAYERTIME_STATE_INIT);
    EXPECT_EQ(o.get64(pt0 + 4 * AVSYNC_PT_WORD_MEDIA_TIME_BASE), AVSYNC_INVALID_PTS);

    // The callback ignores the picture itself; snapshotUntil() is used here to keep frames flowing
    // while the play count rises to 3.
    ASSERT_TRUE(snapshotUntil(0, [&](const Snapshot&) { return o.get32(AVSYNC_SROBJ_OFFSET_VIDSTATS(2, 0)) >= 3; }));
    EXPECT_EQ(o.get32(pt0 + 4 * AVSYNC_PT_WORD_STATE), AVSYNC_PLAYERTIME_STATE_RUNNING);
    EXPECT_NE(o.get64(pt0 + 4 * AVSYNC_PT_WORD_WALL_TIME_BASE), AVSYNC_INVALID_PTS);
    EXPECT_LE(o.get64(pt0 + 4 * AVSYNC_PT_WORD_MEDIA_TIME_BASE), o.get64(pt0 + 4 * AVSYNC_PT_WORD_LAST_VIDEO_PTS));
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_VIDSTATS(2, 1)), 0u);
    EXPECT_EQ(o.get32(pt1 + 4 * AVSYNC_PT_WORD_STATE), AVSYNC_PLAYERTIME_STATE_INIT);
    // The display may show one picture many times; a count above the number of frames sent would
    // mean repeats were counted.
    EXPECT_LE(o.get32(AVSYNC_SROBJ_OFFSET_VIDSTATS(2, 0)), sent_[0]) << "a picture counts once";

    // Paused, new pictures count as replays; played again, as plays.
    AvsyncLink_ChCmdPrm pause{kSdDisplay, 0};
    ASSERT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_PAUSE, &pause, sizeof pause, 1), 0);
    const uint32_t plays = o.get32(AVSYNC_SROBJ_OFFSET_VIDSTATS(2, 0));
    ASSERT_TRUE(snapshotUntil(0, [&](const Snapshot&) { return o.get32(AVSYNC_SROBJ_OFFSET_VIDSTATS(2, 0) + 4) >= 2; }));
    // One more play is allowed for a picture already on its way when the count was read. The
    // replays are the next word, at byte 4 of the statistics.
    EXPECT_LE(o.get32(AVSYNC_SROBJ_OFFSET_VIDSTATS(2, 0)), plays + 1);
    AvsyncLink_PlayPrm play{kSdDisplay, AVSYNC_ALL_CHANNEL_ID, 0};
    ASSERT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_PLAY, &play, sizeof play, 1), 0);
    ASSERT_TRUE(snapshotUntil(0, [&](const Snapshot&) { return o.get32(AVSYNC_SROBJ_OFFSET_VIDSTATS(2, 0)) >= plays + 3; }));

    // Audio queues: channel 0 is served by display 2, channel 1 by none;
    // both are counted right after the bitstream logs.
    Avsync_AudQueObj served, unserved;
    // The second word is the channel and the third the queue's depth; the two records differ in
    // the channel alone.
    const AvsyncLink_AudQueCreateParams p0{0, 0, 4}, p1{0, 1, 4};
    ASSERT_EQ(Avsync_audQueCreate(&p0, &served), 0);
    EXPECT_NE(served.syncEntry, nullptr);
    EXPECT_NE(served.playerTime, nullptr);
    // Creating the served queue sets this word of channel 0's entry to 0; deleting the queue puts
    // back 0xFFFFFFFF, as checked at the end.
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_SYNCHENTRY(2, 0) + 4), 0u);
    ASSERT_EQ(Avsync_audQueCreate(&p1, &unserved), 0);
    // Channel 1 is not synchronised, so its queue gets no player time, yet its creation succeeds
    // and is counted.
    EXPECT_EQ(unserved.playerTime, nullptr);
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_NUM_AUDQUE_CREATED), 2u);

    // The host's statistics list the served, synchronised channel's plays.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Avsync_printStatistics(), 0);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t video = out.find("AVSYNC:Video Stats DisplayID:2\n AVSYNC:Video Stats NumCh:1");
    ASSERT_NE(video, std::string::npos) << out;
    const size_t row = out.find("\n   0| ", video);
    ASSERT_NE(row, std::string::npos) << out;
    EXPECT_LT(row, out.find("AVSYNC:Audio Stats", video)) << out;
    // The row's prefix is 7 characters long: newline, three blanks, 0, bar, blank. stoi then reads
    // the first column and stops at the first character that is no digit.
    EXPECT_GE(std::stoi(out.substr(row + 7)), 3) << out;
    EXPECT_EQ(Avsync_audQueDelete(&unserved), 0);
    EXPECT_EQ(Avsync_audQueDelete(&served), 0);
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_NUM_AUDQUE_CREATED), 0u);
    EXPECT_EQ(o.get32(AVSYNC_SROBJ_OFFSET_SYNCHENTRY(2, 0) + 4), 0xFFFFFFFFu);
}

// Every AV-sync command by its block size; the controls by display and
// channel; what they change in the player times.
TEST_F(HostFrames, AvsyncCommandsTable)
{
    AvsyncObject o;
    auto cfg = sdConfig();
    ASSERT_EQ(Avsync_configSyncConfigInfo(cfg.get()), 0);
    // The block's size and its contents fail differently: a pause of one word instead of two gives
    // -105, a pause of full size for channel 64 gives -108.
    constexpr int32_t kBlock = -105, kInvalid = -108;
    // words is the whole control block, four bytes each. The rows run in order on one object, and
    // the speed and first-PTS rows leave the values that are checked after the loop, so a row that
    // resets channel 1 must not follow them.
    struct Case {
        const char* what;
        uint32_t cmd;
        std::vector<uint32_t> words;
        int32_t status;
    } cases[] = {
        {"init without its base", AVSYNC_LINK_CMD_INIT, {1}, kBlock},
        {"deinit with a block", AVSYNC_LINK_CMD_DEINIT, {1}, kBlock},
        {"pause", AVSYNC_LINK_CMD_PAUSE, {kSdDisplay, 1}, 0},
        {"pause of all channels", AVSYNC_LINK_CMD_PAUSE, {kSdDisplay, AVSYNC_ALL_CHANNEL_ID}, 0},
        {"pause of channel 64", AVSYNC_LINK_CMD_PAUSE, {kSdDisplay, 64}, kInvalid},
        {"pause of a link that is no display", AVSYNC_LINK_CMD_PAUSE, {kSdSwms, 1}, kInvalid},
        {"pause of the fourth display", AVSYNC_LINK_CMD_PAUSE, {0x2000002du, 1}, kInvalid},
        {"pause short", AVSYNC_LINK_CMD_PAUSE, {kSdDisplay}, kBlock},
        {"unpause", AVSYNC_LINK_CMD_UNPAUSE, {kSdDisplay, AVSYNC_ALL_CHANNEL_ID}, 0},
        {"speed", AVSYNC_LINK_CMD_SET_PLAYBACK_SPEED, {kSdDisplay, 1, 2000, 0}, 0},
        {"speed short", AVSYNC_LINK_CMD_SET_PLAYBACK_SPEED, {kSdDisplay, 1, 2000}, kBlock},
        {"object pointer without room", AVSYNC_LINK_CMD_GET_SROBJ, {}, kBlock},
        {"configuration short", AVSYNC_LINK_CMD_AVSYNCCFG, {kSdSwms, kSdDisplay}, kBlock},
        {"audio queue of channel 64", AVSYNC_LINK_CMD_AUDQUE_CREATE, {0, 64, 4}, kInvalid},
        {"audio queue of depth 0", AVSYNC_LINK_CMD_AUDQUE_CREATE, {0, 1, 0}, kInvalid},
        {"step", AVSYNC_LINK_CMD_STEP_FWD, {kSdDisplay, 1}, 0},
        {"first video PTS", AVSYNC_LINK_CMD_SET_FIRST_VIDPTS, {kSdDisplay, 1, 0x1000, 2}, 0},
        {"first audio PTS", AVSYNC_LINK_CMD_SET_FIRST_AUDPTS, {kSdDisplay, 1, 0x900, 2}, 0},
        {"first audio PTS short", AVSYNC_LINK_CMD_SET_FIRST_AUDPTS, {kSdDisplay, 1, 0x900}, kBlock},
        {"back-end delay", AVSYNC_LINK_CMD_SET_VIDEO_BACKEND_DELAY, {kSdDisplay, 40}, 0},
        {"play", AVSYNC_LINK_CMD_PLAY, {kSdDisplay, 1, 0}, 0},
        {"seek short", AVSYNC_LINK_CMD_SEEK, {kSdDisplay, 1, 2, 3, 4, 5, 6}, kBlock},
        {"scan", AVSYNC_LINK_CMD_SCAN, {kSdDisplay, 1, 2, 3}, 0},
        {"beyond the commands", AVSYNC_LINK_CMD_SCAN + 1, {}, -103},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint32_t> w = k.words;
        // An empty row is sent as a null block of size 0.
        EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, k.cmd, w.empty() ? nullptr : w.data(), uint32_t(w.size() * 4), 1),
                  k.status);
    }
    const uint32_t pt = AVSYNC_SROBJ_OFFSET_PLAYERTIME(2, 1);
    // The speed is given in thousandths: 2000 reads back as 2.0. The later step, play and scan
    // rows leave it alone.
    EXPECT_EQ(o.getFloat(pt + 4 * AVSYNC_PT_WORD_SPEED), 2.0f);
    EXPECT_EQ(o.get64(pt + 4 * AVSYNC_PT_WORD_FIRST_VIDEO_PTS), 0x200001000ull);
    EXPECT_EQ(o.get64(pt + 4 * AVSYNC_PT_WORD_FIRST_AUDIO_PTS), 0x200000900ull);
    EXPECT_EQ(o.getFloat(AVSYNC_SROBJ_OFFSET_PLAYERTIME(2, 0) + 4 * AVSYNC_PT_WORD_SPEED), 1.0f) << "another channel";

    // A reset of all channels of the display clears them; the configuration
    // of a link that is no display is refused.
    AvsyncLink_ChCmdPrm reset{kSdDisplay, AVSYNC_ALL_CHANNEL_ID};
    // One command for all channels puts channel 1 back to speed 1.0 and an invalid first video
    // PTS.
    ASSERT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_RESET_PLAYERTIME, &reset, sizeof reset, 1), 0);
    EXPECT_EQ(o.getFloat(pt + 4 * AVSYNC_PT_WORD_SPEED), 1.0f);
    EXPECT_EQ(o.get64(pt + 4 * AVSYNC_PT_WORD_FIRST_VIDEO_PTS), AVSYNC_INVALID_PTS);
    // The record that was accepted above is sent again with one field changed, so the refusal
    // comes from the display id.
    cfg->displayLinkId = kSdSwms;
    EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AVSYNCCFG, cfg.get(), sizeof *cfg, 1), kInvalid);
    cfg->displayLinkId = 0x2000002du;  // the fourth display: kept, no place in the object
    EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AVSYNCCFG, cfg.get(), sizeof *cfg, 1), 0);
}

// The display module's playback controls of the SD device reach the link
// with the blocks it takes; their effect shows in the player times.
TEST_F(HostFrames, DisplayPlaybackControlsAreTakenByTheLink)
{
    AvsyncObject o;
    Vdis_init(nullptr);
    // Set after Vdis_init. Entry 2 supplies the link id for device 3, used by the calls below.
    gVdisModuleContext.displayId[2] = kSdDisplay;
    constexpr uint32_t kSd = 3;
    const uint32_t seek[6] = {1, 2, 3, 4, 5, 6};
    // The calls are held as std::function because the seek row captures a local array. The rows
    // that reset player times and speeds come before those that set channel 1's PTS values and
    // speed; otherwise the values read after the loop would be gone.
    struct Case {
        const char* what;
        std::function<int32_t()> call;
    } cases[] = {
        {"pause", [] { return Vdis_pauseChn(kSd, 1); }},
        {"pause all", [] { return Vdis_pauseAllChn(kSd); }},
        {"unpause all", [] { return Vdis_unPauseAllChn(kSd); }},
        {"step all", [] { return Vdis_stepFwdAllChn(kSd); }},
        {"play", [] { return Vdis_playChn(kSd, 1, 0); }},
        {"play all", [] { return Vdis_playAllChn(kSd, 0); }},
        {"scan", [] { return Vdis_scanChn(kSd, 1, 2, 3); }},
        {"scan all", [] { return Vdis_scanAllChn(kSd, 2, 3); }},
        {"reset all", [] { return Vdis_resetPlayerTimerAllChn(kSd); }},
        {"seek", [&] { return Vdis_seekPlayback(kSd, seek); }},
        {"back-end delay", [] { return Vdis_setVideoBackEndDelay(kSd, 40); }},
        {"speed reset all", [] { return Vdis_resetPlaybackSpeedAllChn(kSd); }},
        {"first audio PTS", [] { return Vdis_setFirstAudPts(kSd, 1, 0x900, 0); }},
        {"first video PTS", [] { return Vdis_setFirstVidPts(kSd, 1, 0x1000, 0); }},
        {"speed", [] { return Vdis_setPlaybackSpeedChn(kSd, 1, 500, 0); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.call(), 0);
    }
    // A status of 0 shows that the link took the block; the player time shows that the values
    // arrived. 500 thousandths read back as 0.5, and the PTS values have a high word of 0.
    const uint32_t pt = AVSYNC_SROBJ_OFFSET_PLAYERTIME(2, 1);
    EXPECT_EQ(o.getFloat(pt + 4 * AVSYNC_PT_WORD_SPEED), 0.5f);
    EXPECT_EQ(o.get64(pt + 4 * AVSYNC_PT_WORD_FIRST_VIDEO_PTS), 0x1000u);
    EXPECT_EQ(o.get64(pt + 4 * AVSYNC_PT_WORD_FIRST_AUDIO_PTS), 0x900u);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// The display shift of a device: its 56-byte entry to the VPSS system link.
TEST_F(HostFrames, DisplayShiftReachesTheVpssSystemLink)
{
    Vdis_init(nullptr);
    // Asked for all four devices, 0 to 3; each must succeed without raising an assert.
    for (uint32_t dev = 0; dev < 4; ++dev)
        EXPECT_EQ(Vdis_DisplayShiftAdjust(dev), 0) << dev;
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    // 14 words of four bytes make the 56-byte entry; word 6, at byte 24, is the one varied below.
    std::vector<uint32_t> entry(14, 0);
    entry[6] = 4;
    EXPECT_EQ(System_linkControl(kVpssSystem, 0xa006, entry.data(), 56, 1), 0);
    // The same entry one word short: 13 x 4 = 52 bytes, refused for its size with -105.
    EXPECT_EQ(System_linkControl(kVpssSystem, 0xa006, entry.data(), 52, 1), -105);
    // Now the size is right and the value in word 6 is not, so the status is -108 instead. 4 was
    // accepted above; 0, 3 and 16 are refused.
    for (uint32_t bit : {0u, 3u, 16u}) {
        entry[6] = bit;
        EXPECT_EQ(System_linkControl(kVpssSystem, 0xa006, entry.data(), 56, 1), -108) << bit;
    }
}

}  // namespace
