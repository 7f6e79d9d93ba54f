// The frame path of the board's chain on the emulated VPSS core, in a
// process set up as the board program is: capture -> select -> two DEIs ->
// merge -> dup -> select -> IPC frames out, read on the host side from the
// frames-out link's list pair. Pictures are checked by their size, pitch,
// stamps and content, the inputs file and the chip's colour registers by
// what the pictures show, and the link fault words and statistics by what
// arrives and what the core logs.
#include "system_priv.h"

#include "cores_env.h"
#include "frame_chain.h"

#include "boardmodels/i2c.h"
#include "boardmodels/video_decoders.h"
#include "boardsys/sys.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "ipc/GateMP.h"
#include "ipc/ListMP.h"
#include "ipc/SharedRegion.h"
#include "link_api/avsyncLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/selectLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "picture.h"
#include "stamp/stamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCapture = 0x20000021u, kSelectIn = 0x2000001cu, kDeiA = 0x20000026u, kDeiB = 0x20000028u,
                   kMerge = 0x2000000eu, kDup = 0x2000000bu, kSelectRaw = 0x2000001du, kFramesOut = 0x20000014u,
                   kIpcOutToVideo = 0x20000000u, kVpssSystem = 0x2000003fu;
constexpr uint32_t kInputs = 4;           // capture channels: DEI A carries 0, 1; DEI B 2, 3
constexpr uint32_t kStreams = 2 * kInputs;  // merge: 0..3 main, 4..7 sub
constexpr uint32_t kLogBase = 0xBF000000u, kLogSlot = 20512, kLogHead = 32, kLogRing = 18432;

// Board monotonic time in ms, the capture time's clock.
uint64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// ---- the process -------------------------------------------------------------------------------
::testing::Environment* const gEnv = corestest::addCoresEnv({"vpss", "poll_ms=2 capture_time_scale=2", {}, {}, true});

void writeInputs(const std::string& text)
{
    const fs::path tmp = fs::path(corestest::root()) / "etc" / ".inputs.tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << text;
    }
    fs::rename(tmp, fs::path(corestest::root()) / "etc" / "inputs.conf");
}

// New text of the VPSS core's log area, taken as its reader would.
std::string takeVpssLog()
{
    std::fstream f(corestest::root() + "/dev/mem", std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t base = kLogBase + SYSTEM_PROC_M3VPSS * kLogSlot;
    uint32_t head[3] = {};
    f.seekg(base);
    f.read(reinterpret_cast<char*>(head), sizeof head);
    std::vector<char> ring(kLogRing);
    f.seekg(base + kLogHead);
    f.read(ring.data(), kLogRing);
    std::string out;
    for (uint32_t r = head[2]; r != head[1] && r < kLogRing; r = (r + 1) % kLogRing)
        out += ring[r];
    f.seekp(base + 8);
    f.write(reinterpret_cast<const char*>(&head[1]), 4);
    return out;
}

// ---- records -----------------------------------------------------------------------------------
template <class T>
std::vector<uint8_t> bytes(const T& rec)
{
    std::vector<uint8_t> b(sizeof rec);
    std::memcpy(b.data(), &rec, sizeof rec);
    return b;
}

template <class T>
T zeroed()
{
    T t;
    std::memset(&t, 0, sizeof t);
    return t;
}

void create(uint32_t linkId, std::vector<uint8_t> rec)
{
    ASSERT_EQ(System_linkCreate(linkId, rec.data(), static_cast<uint32_t>(rec.size())), 0) << std::hex << linkId;
}

void buildChain()
{
    auto cap = zeroed<CaptureLink_CreateParams>();
    cap.isPalMode = 1;
    cap.numVipInst = 1;  // one port of four channels
    cap.vipInst[0].standard = CAPTURE_STD_MUX_4CH_D1;
    cap.vipInst[0].numOutput = 1;
    cap.outQueParams[0].nextLink = kSelectIn;
    create(kCapture, bytes(cap));

    auto sel = zeroed<SelectLink_CreateParams>();
    sel.inQueParams = {kCapture, 0};
    sel.numOutQue = 2;
    sel.outQueParams[0].nextLink = kDeiA;
    sel.outQueParams[1].nextLink = kDeiB;
    for (uint32_t q = 0; q < 2; ++q) {
        sel.outQueChInfo[q].outQueId = q;
        sel.outQueChInfo[q].numOutCh = kInputs / 2;
        for (uint32_t k = 0; k < kInputs / 2; ++k)
            sel.outQueChInfo[q].inChNum[k] = q * kInputs / 2 + k;
    }
    create(kSelectIn, bytes(sel));

    for (uint32_t d = 0; d < 2; ++d) {
        auto dei = zeroed<DeiLink_CreateParams>();
        dei.inQueParams = {kSelectIn, d};
        for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q)
            dei.outQueParams[q].nextLink = SYSTEM_LINK_ID_INVALID;
        dei.outQueParams[DEI_LINK_OUT_QUE_MAIN].nextLink = kMerge;
        dei.outQueParams[DEI_LINK_OUT_QUE_SUB].nextLink = kMerge;
        dei.enableOut[DEI_LINK_OUT_QUE_PREVIEW] = dei.enableOut[DEI_LINK_OUT_QUE_MAIN] = dei.enableOut[DEI_LINK_OUT_QUE_SUB] = 1;
        create(d ? kDeiB : kDeiA, bytes(dei));
    }

    auto merge = zeroed<MergeLink_CreateParams>();
    merge.numInQue = 4;
    merge.inQueParams[0] = {kDeiA, DEI_LINK_OUT_QUE_MAIN};
    merge.inQueParams[1] = {kDeiB, DEI_LINK_OUT_QUE_MAIN};
    merge.inQueParams[2] = {kDeiA, DEI_LINK_OUT_QUE_SUB};
    merge.inQueParams[3] = {kDeiB, DEI_LINK_OUT_QUE_SUB};
    merge.outQueParams.nextLink = kDup;
    create(kMerge, bytes(merge));

    // Queue 0 goes to a link that is never created here: a consumer that
    // takes nothing, which must not hold up queue 1.
    auto dup = zeroed<DupLink_CreateParams>();
    dup.inQueParams = {kMerge, 0};
    dup.numOutQue = 2;
    dup.outQueParams[0].nextLink = kIpcOutToVideo;
    dup.outQueParams[1].nextLink = kSelectRaw;
    create(kDup, bytes(dup));

    auto raw = zeroed<SelectLink_CreateParams>();
    raw.inQueParams = {kDup, 1};
    raw.numOutQue = 1;
    raw.outQueParams[0].nextLink = kFramesOut;
    raw.outQueChInfo[0].numOutCh = kStreams;
    for (uint32_t k = 0; k < kStreams; ++k)
        raw.outQueChInfo[0].inChNum[k] = k;
    create(kSelectRaw, bytes(raw));

    auto ipc = zeroed<System_IpcLinkCreateParams>();
    ipc.prevLinkId = kSelectRaw;
    for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        ipc.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    ipc.nextLinkId[0] = 0x30000016u;
    ipc.numOutQue = 1;
    ipc.noNotifyMode = 1;
    std::vector<uint8_t> ipcRec(92, 0);
    std::memcpy(ipcRec.data(), &ipc, sizeof ipc);
    create(kFramesOut, ipcRec);

    for (uint32_t id : {kFramesOut, kDeiA, kDeiB, kCapture})
        ASSERT_EQ(System_linkStart(id), 0) << std::hex << id;
}

void deleteChain()
{
    System_linkStop(kCapture);
    for (uint32_t id : {kCapture, kSelectIn, kDeiA, kDeiB, kDup, kMerge, kSelectRaw, kFramesOut})
        EXPECT_EQ(System_linkDelete(id), 0) << std::hex << id;
}

// ---- the host side -----------------------------------------------------------------------------
using framechain::countByChannel;
using framechain::FramesReader;
using framechain::Pic;

// Every stream channel (or each one named) has at least n pictures.
auto eachChannel(uint32_t n, std::set<uint32_t> channels = {})
{
    if (channels.empty())
        for (uint32_t c = 0; c < kStreams; ++c)
            channels.insert(c);
    return framechain::eachChannel(n, std::move(channels));
}

class VpssChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        writeInputs("");
        ASSERT_EQ(System_init(), 0);
        takeVpssLog();
        buildChain();
        if (HasFatalFailure())
            return;
        reader_ = std::make_unique<FramesReader>(true);
        ASSERT_TRUE(reader_->ok());
    }
    void TearDown() override
    {
        reader_.reset();
        deleteChain();
        System_deInit();
        writeInputs("");
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
    std::unique_ptr<FramesReader> reader_;
};

// ---- tests -------------------------------------------------------------------------------------

// Main and sub pictures of every channel: sizes by queue, the sub picture
// in a buffer laid out for the capture size (pitch above width), the
// stamp of its own board channel with rising frame numbers, and the capture
// time carried from the capture.
TEST_F(VpssChain, PicturesCarryTheirSizesStampsAndCaptureTimes)
{
    const uint64_t before = monotonicMs();
    const std::vector<Pic> got = reader_->read(eachChannel(5));
    ASSERT_TRUE(eachChannel(5)(got)) << got.size() << " pictures";
    std::map<uint32_t, uint32_t> lastFrame;
    for (const Pic& p : got) {
        SCOPED_TRACE("stream channel " + std::to_string(p.ch));
        ASSERT_LT(p.ch, kStreams);
        const bool main = p.ch < kInputs;
        EXPECT_EQ(p.width, main ? 704u : 352u);
        EXPECT_EQ(p.height, main ? 576u : 288u);
        EXPECT_EQ(p.pitch, 720u);
        ASSERT_TRUE(p.stamped);
        EXPECT_EQ(p.st.source, p.ch % kInputs) << "the board channel of the picture";
        if (lastFrame.count(p.ch)) {
            EXPECT_GT(p.st.frame, lastFrame[p.ch]) << "frame numbers rise";
        }
        lastFrame[p.ch] = p.st.frame;
        EXPECT_GE(p.time + 1000, before);
        EXPECT_LE(p.time, monotonicMs());
        EXPECT_FALSE(p.uniformBelowBand) << "a moving scene, not a flat one";
    }
}

// The frame links' buffers are all made at create, in the frame region, and
// so are the IPC links' list elements, in region 0: no region's free size
// follows the frames in flight.
TEST_F(VpssChain, FrameBuffersAndElementsAreReservedAtCreate)
{
    auto freeOf = [](uint16_t region) {
        Memory_Stats st{};
        IHeap_Handle heap = System_ipcGetSRHeap(region);
        if (heap)
            Memory_getStats(heap, &st);
        return st;
    };
    const Memory_Stats frames = freeOf(2), other = freeOf(1), elements = freeOf(0);
    ASSERT_GT(frames.totalSize, 0u);
    const uint64_t reserved = frames.totalSize - frames.totalFreeSize;
    const uint64_t captureBuffers = uint64_t(kInputs) * 2 * 720 * 576 * 3 / 2;  // two a channel at least
    EXPECT_GE(reserved, captureBuffers) << "the capture's buffers at least";
    ASSERT_TRUE(eachChannel(5)(reader_->read(eachChannel(5))));
    EXPECT_EQ(freeOf(2).totalFreeSize, frames.totalFreeSize);
    EXPECT_EQ(freeOf(1).totalFreeSize, other.totalFreeSize);
    EXPECT_EQ(freeOf(0).totalFreeSize, elements.totalFreeSize);
}

// The inputs file, re-read while the capture runs: an absent signal gives a
// flat blank picture without stamp, a covered lens a uniform picture that is
// still stamped; the other inputs are unchanged.
TEST_F(VpssChain, InputStatesShowInThePictures)
{
    ASSERT_TRUE(eachChannel(2)(reader_->read(eachChannel(2))));
    writeInputs("1 absent\n2 covered\n");
    reader_->read(eachChannel(4));  // pictures made before the change come out first
    const std::vector<Pic> got = reader_->read(eachChannel(4));
    ASSERT_TRUE(eachChannel(4)(got));
    for (const Pic& p : got) {
        SCOPED_TRACE("stream channel " + std::to_string(p.ch));
        switch (p.ch % kInputs) {
        case 1:
            EXPECT_FALSE(p.stamped);
            EXPECT_TRUE(p.flat);
            EXPECT_EQ(p.level, 16);
            break;
        case 2:
            EXPECT_TRUE(p.stamped);
            EXPECT_TRUE(p.uniformBelowBand);
            EXPECT_NE(p.level, 16);
            break;
        default:
            EXPECT_TRUE(p.stamped);
            EXPECT_FALSE(p.uniformBelowBand);
        }
    }
    writeInputs("");
    reader_->read(eachChannel(4));
    const std::vector<Pic> back = reader_->read(eachChannel(2));
    for (const Pic& p : back) {
        if (p.ch % kInputs == 1) {
            EXPECT_TRUE(p.stamped) << "stamped pictures again once the signal is back";
        }
    }
}

// A stall word on one DEI stops exactly the channels it carries (inputs 2
// and 3: streams 2, 3, 6, 7); the others go on, and they come back on resume.
TEST_F(VpssChain, StallingOneDeiStopsOnlyItsChannels)
{
    ASSERT_TRUE(eachChannel(2)(reader_->read(eachChannel(2))));
    cores::installedCores()->inject(SYSTEM_PROC_M3VPSS, "link_stall=0x20000028");
    // Pictures already on their way come out ahead of newer ones.
    reader_->read(eachChannel(4, {0, 1, 4, 5}));
    const auto stalled = countByChannel(reader_->read(eachChannel(8, {0, 1, 4, 5})));
    for (uint32_t c : {0u, 1u, 4u, 5u})
        EXPECT_GE(stalled.count(c) ? stalled.at(c) : 0u, 8u) << "channel " << c << " of the running DEI";
    for (uint32_t c : {2u, 3u, 6u, 7u})
        EXPECT_EQ(stalled.count(c), 0u) << "channel " << c << " of the stalled DEI";

    cores::installedCores()->inject(SYSTEM_PROC_M3VPSS, "link_resume=0x20000028");
    const std::vector<Pic> back = reader_->read(eachChannel(3, {2, 3, 6, 7}));
    EXPECT_TRUE(eachChannel(3, {2, 3, 6, 7})(back));
}

// One channel stalled on the capture: only that input's streams stop.
TEST_F(VpssChain, StallingOneCaptureChannelStopsOnlyItsStreams)
{
    ASSERT_TRUE(eachChannel(2)(reader_->read(eachChannel(2))));
    cores::installedCores()->inject(SYSTEM_PROC_M3VPSS, "link_stall=0x20000021:1");
    reader_->read(eachChannel(4, {0, 2, 3, 4, 6, 7}));
    const auto counts = countByChannel(reader_->read(eachChannel(6, {0, 2, 3, 4, 6, 7})));
    EXPECT_EQ(counts.count(1), 0u);
    EXPECT_EQ(counts.count(5), 0u);
    for (uint32_t c : {0u, 2u, 3u, 4u, 6u, 7u})
        EXPECT_GE(counts.count(c) ? counts.at(c) : 0u, 6u) << "channel " << c;
    cores::installedCores()->inject(SYSTEM_PROC_M3VPSS, "link_resume=0x20000021:1");
}

// Output size of one channel's sub stream (0x3005), read back with 0x3006;
// the picture keeps the buffer's pitch. A size beyond the queue's buffers,
// a channel or queue the DEI does not have, and a wrong block are refused.
TEST_F(VpssChain, DeiOutputSizesChangeByCommand)
{
    DeiLink_chDynamicSetOutRes r{DEI_LINK_OUT_QUE_SUB, 1, 176, 144, {0, 0, 0}};
    ASSERT_EQ(System_linkControl(kDeiA, DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &r, sizeof r, 1), 0);
    DeiLink_chDynamicSetOutRes q{DEI_LINK_OUT_QUE_SUB, 1, 0, 0, {0, 0, 0}};
    ASSERT_EQ(System_linkControl(kDeiA, DEI_LINK_CMD_GET_OUTPUTRESOLUTION, &q, sizeof q, 1), 0);
    EXPECT_EQ(q.width, 176u);
    EXPECT_EQ(q.height, 144u);
    EXPECT_EQ(q.pitch[0], 720u);

    struct Bad {
        uint32_t queue, ch, width, height;
    } bad[] = {{DEI_LINK_OUT_QUE_SUB, 1, 1280, 720}, {DEI_LINK_OUT_QUE_SUB, 2, 352, 288}, {DEI_LINK_MAX_OUT_QUE, 0, 352, 288},
               {DEI_LINK_OUT_QUE_ANALYTICS, 0, 704, 576}, {DEI_LINK_OUT_QUE_SUB, 0, 0, 0}};
    for (const Bad& b : bad) {
        DeiLink_chDynamicSetOutRes x{b.queue, b.ch, b.width, b.height, {0, 0, 0}};
        EXPECT_LT(System_linkControl(kDeiA, DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &x, sizeof x, 1), 0)
            << b.queue << "/" << b.ch << " " << b.width << "x" << b.height;
    }
    EXPECT_LT(System_linkControl(kDeiA, DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &r, sizeof r - 4, 1), 0);

    reader_->read(eachChannel(4));
    const std::vector<Pic> got = reader_->read(eachChannel(3));
    for (const Pic& p : got) {
        if (p.ch != 5)
            continue;
        EXPECT_EQ(p.width, 176u);
        EXPECT_EQ(p.height, 144u);
        EXPECT_EQ(p.pitch, 720u);
        EXPECT_TRUE(p.stamped) << "the stamp survives an eighth of the capture width... and a quarter";
        EXPECT_EQ(p.st.source, 1u);
    }
}

// Per channel and queue: a frame rate (0x3003) keeps one of every five
// frames, a disabled channel (0x3002) stops its stream until enabled
// (0x3001); the merge tells where an input's channels start (0x7001).
TEST_F(VpssChain, DeiRatesEnablesAndMergeChannelInfo)
{
    DeiLink_ChFpsParams rate{0, DEI_LINK_OUT_QUE_MAIN, 25, 5};
    ASSERT_EQ(System_linkControl(kDeiA, DEI_LINK_CMD_SET_FRAME_RATE, &rate, sizeof rate, 1), 0);
    DeiLink_ChannelInfo off{1, DEI_LINK_OUT_QUE_SUB, 0};
    ASSERT_EQ(System_linkControl(kDeiA, DEI_LINK_CMD_DISABLE_CHANNEL, &off, sizeof off, 1), 0);
    struct Bad {
        uint32_t cmd;
        std::vector<uint32_t> words;
    } bad[] = {
        {DEI_LINK_CMD_SET_FRAME_RATE, {0, DEI_LINK_OUT_QUE_MAIN, 5, 25}},  // more out than in
        {DEI_LINK_CMD_SET_FRAME_RATE, {2, DEI_LINK_OUT_QUE_MAIN, 25, 5}},  // DEI A has channels 0, 1
        {DEI_LINK_CMD_SET_FRAME_RATE, {0, DEI_LINK_MAX_OUT_QUE, 25, 5}},
        {DEI_LINK_CMD_SET_FRAME_RATE, {0, 1, 25}},
        {DEI_LINK_CMD_ENABLE_CHANNEL, {2, 1, 1}},
        {DEI_LINK_CMD_ENABLE_CHANNEL, {0, 1}},
    };
    for (Bad& b : bad)
        EXPECT_LT(System_linkControl(kDeiA, b.cmd, b.words.data(), uint32_t(b.words.size() * 4), 1), 0) << std::hex << b.cmd;

    reader_->read(eachChannel(3, {1, 2, 3, 4, 6, 7}));
    const std::vector<Pic> got = reader_->read(eachChannel(4, {0, 1, 4}));
    ASSERT_TRUE(eachChannel(4, {0, 1, 4})(got));
    // Frame numbers of the stamps: input 0's main stream steps by five or
    // more, input 0's sub stream (not limited) by less at times.
    auto gaps = [&](uint32_t ch) {
        std::vector<uint32_t> g;
        uint32_t last = 0;
        bool first = true;
        for (const Pic& p : got) {
            if (p.ch != ch || !p.stamped)
                continue;
            if (!first)
                g.push_back(p.st.frame - last);
            last = p.st.frame;
            first = false;
        }
        return g;
    };
    const std::vector<uint32_t> reduced = gaps(0), full = gaps(4);
    ASSERT_FALSE(reduced.empty());
    EXPECT_GE(*std::min_element(reduced.begin(), reduced.end()), 5u);
    EXPECT_LT(*std::min_element(full.begin(), full.end()), 5u);
    EXPECT_EQ(countByChannel(got).count(5), 0u) << "sub stream of input 1 disabled";

    off.enable = 1;
    ASSERT_EQ(System_linkControl(kDeiA, DEI_LINK_CMD_ENABLE_CHANNEL, &off, sizeof off, 1), 0);
    EXPECT_TRUE(eachChannel(2, {5})(reader_->read(eachChannel(2, {5}))));

    struct Info {
        uint32_t input, numCh, start;
    } infos[] = {{kDeiA, 2, 0}, {kDeiB, 2, 2}};
    for (const Info& i : infos) {
        MergeLink_InLinkChInfo ci{i.input, 0, 0};
        ASSERT_EQ(System_linkControl(kMerge, MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &ci, sizeof ci, 1), 0);
        EXPECT_EQ(ci.numCh, i.numCh);
        EXPECT_EQ(ci.startChNum, i.start);
    }
    MergeLink_InLinkChInfo none{kCapture, 0, 0};
    EXPECT_LT(System_linkControl(kMerge, MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &none, sizeof none, 1), 0);
}

// Brightness from the decoder chip's registers, and a mask from 0x100d,
// show in that channel's pictures only.
TEST_F(VpssChain, ChipBrightnessAndMasksShowInTheirChannelOnly)
{
    auto* chip = dynamic_cast<boardmodels::Tw28xxModel*>(boardmodels::i2cDevice(2, 0x28).get());
    ASSERT_NE(chip, nullptr);
    const std::vector<Pic> ref = reader_->read(eachChannel(2));
    std::map<uint32_t, double> mean;
    for (const Pic& p : ref)
        if (p.ch < kInputs)
            mean[p.ch] = p.meanLuma;
    // Input 0: brightness +60 (the register holds the value ^ 0x80 as written by the driver: 0x3C).
    chip->setReg(0, 0x01, 0x3C);
    // Input 3: a mask of 100 x 50 field lines at (200, 150), black.
    auto bi = zeroed<CaptureLink_BlindInfo>();
    bi.channelId = 3;
    bi.numBlindArea = 1;
    bi.win[0] = {200, 150, 100, 50, 0x80108010u, 1};
    ASSERT_EQ(System_linkControl(kCapture, CAPTURE_LINK_CMD_CONFIGURE_BLIND_INFO, &bi, sizeof bi, 1), 0);
    bi.channelId = 4;
    EXPECT_LT(System_linkControl(kCapture, CAPTURE_LINK_CMD_CONFIGURE_BLIND_INFO, &bi, sizeof bi, 1), 0) << "no channel 4";

    reader_->read(eachChannel(4));
    const std::vector<Pic> got = reader_->read(eachChannel(2));
    for (const Pic& p : got) {
        if (p.ch >= kInputs)
            continue;
        SCOPED_TRACE("channel " + std::to_string(p.ch));
        if (p.ch == 0) {
            EXPECT_GT(p.meanLuma, mean[0] + 30);
        } else {
            EXPECT_NEAR(p.meanLuma, mean[p.ch], 12);
        }
        // The mask at full height: lines 300..399, pixels 200..299 of 720, scaled to 704.
        const uint32_t x = 250 * 704 / 720, y = 350;
        const uint8_t v = p.luma[size_t(y) * p.width + x];
        if (p.ch == 3) {
            EXPECT_NEAR(v, 16, 3);
        }
        EXPECT_TRUE(p.stamped);
    }
    chip->setReg(0, 0x01, 0x00);
}

// Each picture shows exactly what a capture drawn from scratch and scaled
// would: the capture keeps its buffers' pixels from one picture to the next
// and redraws only what changed, so a reused buffer must show this frame's
// box and stamp (no trace of the last ones) and masks as they stand now.
TEST_F(VpssChain, PicturesMatchOnesDrawnFromScratch)
{
    auto blind = [](bool on) {
        auto bi = zeroed<CaptureLink_BlindInfo>();
        bi.channelId = 3;
        bi.numBlindArea = on ? 1 : 0;
        bi.win[0] = {200, 150, 100, 50, 0x80108010u, on ? 1u : 0u};  // lines 300..399 at full height
        return System_linkControl(kCapture, CAPTURE_LINK_CMD_CONFIGURE_BLIND_INFO, &bi, sizeof bi, 1);
    };
    // The pictures the chain may have made: scaled from the input, or, for
    // a sub picture whose main picture was made too, averaged from that (a
    // main queue out of buffers is not made, and the sub picture is scaled
    // from the input then).
    auto expected = [](const Pic& p, bool masked) {
        const uint32_t ch = p.ch % kInputs;
        std::vector<uint8_t> src(720 * 576 * 3 / 2);
        const cores::Nv12 in{src.data(), src.data() + 720 * 576, 720, 576, 720};
        cores::Scene sc;
        sc.channel = ch;
        sc.frame = p.st.frame;
        cores::drawScene(in, sc);
        if (masked && ch == 3) {
            cores::MaskWindow m;
            m.x = 200;
            m.y = 300;
            m.width = 100;
            m.height = 100;
            cores::paintMask(in, m);
        }
        cores::drawStamp(in, ch, p.st.frame);
        auto scaled = [&](const cores::Nv12& from) {
            std::vector<uint8_t> dst(size_t(p.width) * p.height * 3 / 2);
            const cores::Nv12 out{dst.data(), dst.data() + size_t(p.width) * p.height, int(p.width), int(p.height), int(p.width)};
            cores::scale(from, out);
            dst.resize(size_t(p.width) * p.height);
            return dst;
        };
        std::vector<std::vector<uint8_t>> can{scaled(in)};
        if (p.width == 352) {
            std::vector<uint8_t> main(704 * 576 * 3 / 2);
            const cores::Nv12 m{main.data(), main.data() + 704 * 576, 704, 576, 704};
            cores::scale(in, m);
            can.push_back(scaled(m));
        }
        return can;
    };
    struct Step {
        const char* what;
        bool masked;
    };
    for (const Step& step : {Step{"no mask", false}, Step{"a mask on input 3", true}, Step{"the mask taken off", false}}) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(blind(step.masked), 0);
        reader_->read(eachChannel(4));  // pictures made before the change come out first
        const std::vector<Pic> got = reader_->read(eachChannel(8));
        ASSERT_TRUE(eachChannel(8)(got));
        for (const Pic& p : got) {
            SCOPED_TRACE("stream channel " + std::to_string(p.ch) + " frame " + std::to_string(p.st.frame));
            ASSERT_TRUE(p.stamped);
            ASSERT_EQ(p.luma.size(), size_t(p.width) * p.height);
            size_t differ = p.luma.size();
            for (const std::vector<uint8_t>& want : expected(p, step.masked)) {
                size_t d = 0;
                for (size_t i = 0; i < want.size(); ++i)
                    d += want[i] != p.luma[i];
                differ = std::min(differ, d);
            }
            EXPECT_EQ(differ, 0u) << "luma samples unlike the picture drawn from scratch";
        }
    }
}

// Statistics: each link's print counts what passed through it, into the
// core's log; a command fault word fails the named command once.
TEST_F(VpssChain, StatisticsCountFramesAndCommandFaultsFail)
{
    ASSERT_TRUE(eachChannel(3)(reader_->read(eachChannel(3))));
    takeVpssLog();
    for (uint32_t id : {kCapture, kDeiA, kDeiB, kMerge, kDup, kSelectIn, kSelectRaw, kFramesOut}) {
        const uint32_t cmd = id == kCapture ? 0x1002u : id == kDeiA || id == kDeiB ? 0x3004u : id == kFramesOut ? 0x7001u : 0x8002u;
        EXPECT_EQ(System_linkControl(id, cmd, nullptr, 0, 1), 0) << std::hex << id;
    }
    const std::string perLink = takeVpssLog();
    for (const char* line : {"link 0x20000021 capture (cmd 0x1002): ", "link 0x20000026 dei (cmd 0x3004): ",
                             "link 0x2000000e merge (cmd 0x8002): ", "link 0x20000014 ipc-frames-out (cmd 0x7001): "})
        EXPECT_NE(perLink.find(line), std::string::npos) << line << "\n" << perLink;

    // With the capture stopped the counts stand still; the core prints all
    // links at once.
    ASSERT_EQ(System_linkStop(kCapture), 0);
    uint32_t prm[3] = {1, 1, 0};
    EXPECT_EQ(System_linkControl(kVpssSystem, 0x9004, prm, sizeof prm, 1), 0);
    const std::string log = takeVpssLog();
    auto counts = [&](uint32_t id, const char* kind) {
        char key[64];
        std::snprintf(key, sizeof key, "STATISTICS: link 0x%08x %s: ", id, kind);
        const size_t at = log.find(key);
        std::array<unsigned long long, 3> n{0, 0, 0};
        unsigned long long cmds = 0, data = 0;
        if (at != std::string::npos)
            std::sscanf(log.c_str() + at + std::strlen(key), "%llu commands, %llu new data, %llu in, %llu out, %llu dropped",
                        &cmds, &data, &n[0], &n[1], &n[2]);
        return n;
    };
    const auto cap = counts(kCapture, "capture");
    const auto deiA = counts(kDeiA, "dei"), deiB = counts(kDeiB, "dei");
    const auto merge = counts(kMerge, "merge");
    const auto dup = counts(kDup, "dup");
    EXPECT_EQ(cap[0], 0u) << log;
    EXPECT_GE(cap[1], 3u * kInputs) << log;
    EXPECT_GT(deiA[0], 0u);
    EXPECT_GT(deiB[0], 0u);
    const auto sel = counts(kSelectIn, "select");
    // What a link put out its consumer took, or the link dropped it (a
    // newer frame of the channel replaced it in the queue).
    EXPECT_LE(sel[0], cap[1]);
    EXPECT_GE(sel[0] + cap[2], cap[1]) << log;
    EXPECT_LE(deiA[0] + deiB[0], sel[1]);
    EXPECT_GE(deiA[0] + deiB[0] + sel[2], sel[1]) << log;
    EXPECT_LE(merge[0], deiA[1] + deiB[1]);
    EXPECT_GT(dup[1], 0u);
    EXPECT_GT(dup[2], 0u) << "queue 0 has no consumer: its frames are dropped and counted";
    const auto ipc = counts(kFramesOut, "ipc-frames-out");
    EXPECT_GT(ipc[1], 0u) << log;
    EXPECT_NE(log.find("STATISTICS: VPSS-M3"), std::string::npos) << log;

    cores::installedCores()->inject(SYSTEM_PROC_M3VPSS, "link_fail_cmd=0x20000026:0x3005:1");
    DeiLink_chDynamicSetOutRes r{DEI_LINK_OUT_QUE_SUB, 0, 352, 288, {0, 0, 0}};
    EXPECT_EQ(System_linkControl(kDeiA, DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &r, sizeof r, 1), -110);
    EXPECT_EQ(System_linkControl(kDeiA, DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &r, sizeof r, 1), 0) << "only once";
}

// Select tables read and rewritten: a blocked output channel stops its
// pictures, a restored one brings them back at once, each made from its own
// channel's picture (none left over from while the channel was blocked and
// its pictures went unmade), over several rounds.
TEST_F(VpssChain, SelectTableRoutesAndBlocksChannels)
{
    auto ownStamps = [](const std::vector<Pic>& got, uint32_t ch) {
        for (const Pic& p : got)
            if (p.ch == ch) {
                ASSERT_TRUE(p.stamped) << "a picture of output channel " << ch << " without a stamp";
                EXPECT_EQ(p.st.source, ch % kInputs);
            }
    };
    auto t = zeroed<SelectLink_OutQueChInfo>();
    ASSERT_EQ(System_linkControl(kSelectRaw, SELECT_LINK_CMD_GET_OUT_QUE_CH_INFO, &t, sizeof t, 1), 0);
    EXPECT_EQ(t.numOutCh, kStreams);
    EXPECT_EQ(t.inChNum[6], 6u);
    t.inChNum[6] = (kInputs + 1) * 2 + 30;  // an input channel that does not exist
    ASSERT_EQ(System_linkControl(kSelectRaw, SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO, &t, sizeof t, 1), 0);
    reader_->read(eachChannel(4, {7}));
    const auto counts = countByChannel(reader_->read(eachChannel(6, {7})));
    EXPECT_EQ(counts.count(6), 0u);
    EXPECT_GE(counts.count(7) ? counts.at(7) : 0u, 6u);
    t.outQueId = 1;
    EXPECT_LT(System_linkControl(kSelectRaw, SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO, &t, sizeof t, 1), 0) << "one queue only";
    t.outQueId = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        t.inChNum[6] = 6;
        ASSERT_EQ(System_linkControl(kSelectRaw, SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO, &t, sizeof t, 1), 0);
        const std::vector<Pic> back = reader_->read(eachChannel(2, {6}));
        EXPECT_TRUE(eachChannel(2, {6})(back));
        ownStamps(back, 6);
        t.inChNum[6] = (kInputs + 1) * 2 + 30;
        ASSERT_EQ(System_linkControl(kSelectRaw, SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO, &t, sizeof t, 1), 0);
        ownStamps(reader_->read(eachChannel(2, {7})), 6);
    }
}

// ---- stand-ins ---------------------------------------------------------------------------------
class StandIns : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
    }
    void TearDown() override
    {
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
};

// Decoder, mosaic and display stand-ins: created from their records, they
// describe their outputs from them, keep the layout they are given, answer
// the chain's commands and refuse what names no channel or does not fit.
TEST_F(StandIns, DecoderMosaicAndDisplayAnswerTheChainsCommands)
{
    constexpr uint32_t kDecoder = 0x10000022u, kSwms = 0x20000031u, kDisplay = 0x2000002bu;
    auto dec = std::make_unique<DecLink_CreateParams>();
    std::memset(dec.get(), 0, sizeof *dec);
    dec->inQueParams = {0x1000001au, 0};
    dec->outQueParams.nextLink = 0x10000000u;
    for (uint32_t c = 0; c < 2; ++c) {
        dec->chCreateParams[c].format = DEC_LINK_FORMAT_H264;
        dec->chCreateParams[c].targetMaxWidth = 720;
        dec->chCreateParams[c].targetMaxHeight = 576;
    }
    create(kDecoder, bytes(*dec));
    auto info = std::make_unique<System_LinkInfo>();
    ASSERT_EQ(System_linkGetInfo(kDecoder, info.get()), 0);
    EXPECT_EQ(info->numQue, 1u);
    EXPECT_EQ(info->queInfo[0].numCh, 2u);
    EXPECT_EQ(info->queInfo[0].chInfo[1].width, 720u);
    EXPECT_EQ(info->queInfo[0].chInfo[1].height, 576u);

    auto swms = std::make_unique<SwMsLink_CreateParams>();
    std::memset(swms.get(), 0, sizeof *swms);
    swms->inQueParams = {0x2000000au, 1};
    swms->outQueParams.nextLink = kDisplay;
    swms->layoutPrm.numWin = 4;
    swms->layoutPrm.winInfo[3].channelNum = 3;
    swms->outRes = 9;  // 1280 x 720
    create(kSwms, bytes(*swms));
    auto disp = zeroed<DisplayLink_CreateParams>();
    disp.numInputQue = 1;
    disp.inQueParams[0] = {kSwms, 0};
    create(kDisplay, bytes(disp));

    struct Cmd {
        uint32_t link, cmd;
        std::vector<uint32_t> words;
        int32_t status;
    } table[] = {
        {kDecoder, DEC_LINK_CMD_ENABLE_CHANNEL, {1}, 0},
        {kDecoder, DEC_LINK_CMD_DISABLE_CHANNEL, {1}, 0},
        {kDecoder, DEC_LINK_CMD_ENABLE_CHANNEL, {64}, -108},
        {kDecoder, DEC_LINK_CMD_DISABLE_CHANNEL, {}, -105},
        {kDecoder, DEC_LINK_CMD_PRINT_STATISTICS, {}, 0},
        {kDecoder, DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS, {}, 0},
        {kSwms, SYSTEM_SW_MS_LINK_CMD_PRINT_STATISTICS, {}, 0},
        {kSwms, SYSTEM_SW_MS_LINK_CMD_PRINT_BUFFER_STATISTICS, {}, 0},
        {kSwms, 0x8009, {}, -103},
        {kDisplay, DISPLAY_LINK_CMD_PRINT_STATISTICS, {}, 0},
        {kDisplay, DISPLAY_LINK_CMD_CHANGE_RESOLUTION, {3}, 0},
        {kDisplay, DISPLAY_LINK_CMD_CHANGE_RESOLUTION, {3, 4}, -105},
    };
    for (Cmd& c : table)
        EXPECT_EQ(System_linkControl(c.link, c.cmd, c.words.empty() ? nullptr : c.words.data(),
                                     uint32_t(c.words.size() * 4), 1),
                  c.status)
            << std::hex << c.link << " cmd " << c.cmd;

    SwMsLink_LayoutPrm layout;
    std::memset(&layout, 0, sizeof layout);
    ASSERT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_GET_LAYOUT_PARAMS, &layout, sizeof layout, 1), 0);
    EXPECT_EQ(layout.numWin, 4u);
    EXPECT_EQ(layout.winInfo[3].channelNum, 3u);
    layout.numWin = 1;
    layout.winInfo[0].channelNum = 7;
    ASSERT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, &layout, sizeof layout, 1), 0);
    layout.numWin = SYSTEM_SW_MS_MAX_WIN + 1;
    EXPECT_LT(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, &layout, sizeof layout, 1), 0);
    std::memset(&layout, 0, sizeof layout);
    ASSERT_EQ(System_linkControl(kSwms, SYSTEM_SW_MS_LINK_CMD_GET_LAYOUT_PARAMS, &layout, sizeof layout, 1), 0);
    EXPECT_EQ(layout.numWin, 1u) << "the layout kept is the last one accepted";
    EXPECT_EQ(layout.winInfo[0].channelNum, 7u);
    ASSERT_EQ(System_linkGetInfo(kSwms, info.get()), 0);
    EXPECT_EQ(info->queInfo[0].chInfo[0].width, 1280u);

    for (uint32_t id : {kDisplay, kSwms, kDecoder}) {
        EXPECT_EQ(System_linkStart(id), 0);
        EXPECT_EQ(System_linkStop(id), 0);
        EXPECT_EQ(System_linkDelete(id), 0);
    }
}

// The AV-sync link makes its shared object and gate: the host finds the
// object by the pointer 0xa005 returns, opens the gate by the address at
// its start, and reads the wall-time base that 0xa000 gave.
TEST_F(StandIns, AvsyncMakesItsSharedObjectAndGate)
{
    uint32_t base[2] = {0x12345678u, 0x9u};
    ASSERT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_INIT, base, sizeof base, 1), 0);
    uint32_t srptr = SharedRegion_INVALIDSRPTR;
    ASSERT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_GET_SROBJ, &srptr, sizeof srptr, 1), 0);
    auto* obj = static_cast<uint32_t*>(SharedRegion_getPtr(srptr));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj[4], base[0]);
    EXPECT_EQ(obj[5], base[1]);
    EXPECT_EQ(obj[8], 1u);
    GateMP_Handle gate = nullptr;
    ASSERT_EQ(GateMP_openByAddr(SharedRegion_getPtr(obj[0]), &gate), 0);
    GateMP_close(&gate);

    auto cfg = std::make_unique<AvsyncLink_SynchConfigParams>();
    std::memset(cfg.get(), 0, sizeof *cfg);
    cfg->displayLinkId = 0x2000002bu;
    cfg->numCh = 2;
    EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AVSYNCCFG, cfg.get(), sizeof *cfg, 1), 0);
    cfg->numCh = AVSYNC_MAX_CHANNELS_PER_DISPLAY + 1;
    EXPECT_LT(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AVSYNCCFG, cfg.get(), sizeof *cfg, 1), 0);
    EXPECT_LT(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_AVSYNCCFG, cfg.get(), 100, 1), 0);
    uint32_t again = SharedRegion_INVALIDSRPTR;
    ASSERT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_GET_SROBJ, &again, sizeof again, 1), 0);
    EXPECT_EQ(again, srptr) << "one object for the core's life";
    EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_AVSYNC, AVSYNC_LINK_CMD_DEINIT, nullptr, 0, 1), 0);
}

}  // namespace

namespace {

// The cores tell which links a chain left on them and how many frames a
// link passed: what the use-case program's leak check and counts read.
TEST_F(VpssChain, CoresTellTheirCreatedLinksAndFrameCounts)
{
    auto cores = cores::installedCores();
    ASSERT_NE(cores, nullptr);
    std::vector<uint32_t> vpss = cores->createdLinks(2);
    std::sort(vpss.begin(), vpss.end());
    std::vector<uint32_t> chain = {kCapture, kSelectIn, kDeiA, kDeiB, kDup, kMerge, kSelectRaw, kFramesOut};
    std::sort(chain.begin(), chain.end());
    EXPECT_EQ(vpss, chain) << "the system link is resident, not created";
    EXPECT_TRUE(cores->createdLinks(0).empty());
    EXPECT_TRUE(cores->createdLinks(1).empty());

    ASSERT_TRUE(eachChannel(2)(reader_->read(eachChannel(2))));
    cores::LinkCounts capture, dei;
    ASSERT_TRUE(cores->linkCounts(kCapture, &capture));
    ASSERT_TRUE(cores->linkCounts(kDeiA, &dei));
    EXPECT_GT(capture.framesOut, 0u);
    EXPECT_GT(dei.framesIn, 0u);
    cores::LinkCounts none;
    EXPECT_FALSE(cores->linkCounts(0x20000035u, &none)) << "never created";
    EXPECT_FALSE(cores->linkCounts(0x2000ffffu, &none)) << "no such index";

    deleteChain();
    EXPECT_TRUE(cores->createdLinks(2).empty());
    EXPECT_FALSE(cores->linkCounts(kCapture, &capture));
    buildChain();  // for the tear-down's delete
}

}  // namespace

namespace {

// Cameras that change their standard while the capture runs go on from their
// last picture at the new rate (25 or 30 a second, times the time scale): a
// picture's frame number counts the camera's pictures, so between two pictures
// of a channel it moves on by the time between them over a frame period of one
// standard or the other, across each change too.
TEST_F(VpssChain, CamerasThatChangeTheirStandardGoOnAtTheirNewRate)
{
    const double scale = 2;  // capture_time_scale of this process
    const double palMs = 1000 / (25 * scale), ntscMs = 1000 / (30 * scale);
    std::vector<Pic> got = reader_->read(eachChannel(10, {0, 1, 2, 3}));
    for (const char* inputs : {"0 ntsc\n1 ntsc\n2 ntsc\n3 ntsc\n", "", "0 ntsc\n1 ntsc\n2 ntsc\n3 ntsc\n"}) {
        writeInputs(inputs);
        const std::vector<Pic> more = reader_->read(eachChannel(20, {0, 1, 2, 3}));
        ASSERT_TRUE(eachChannel(20, {0, 1, 2, 3})(more)) << "pictures stopped after the inputs became \"" << inputs << "\"";
        got.insert(got.end(), more.begin(), more.end());
    }
    std::map<uint32_t, std::vector<Pic>> byChannel;
    for (const Pic& p : got)
        if (p.ch < kInputs && p.stamped)
            byChannel[p.ch].push_back(p);
    ASSERT_EQ(byChannel.size(), size_t{kInputs});
    for (auto& [ch, pics] : byChannel) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        std::sort(pics.begin(), pics.end(), [](const Pic& a, const Pic& b) { return a.st.frame < b.st.frame; });
        for (size_t i = 1; i < pics.size(); ++i) {
            const double frames = double(pics[i].st.frame - pics[i - 1].st.frame);
            const double ms = double(pics[i].time) - double(pics[i - 1].time);
            EXPECT_GE(ms, frames * ntscMs - 2) << "frame " << pics[i].st.frame << ": numbers ran ahead of the time";
            EXPECT_LE(ms, frames * palMs + 2) << "frame " << pics[i].st.frame << ": no pictures for " << ms << " ms";
        }
    }
}

// A stopped capture makes no picture, though its next picture's wake-up
// was already set; started again it makes pictures anew.
TEST_F(VpssChain, AStoppedCaptureMakesNoMorePictures)
{
    auto cores = cores::installedCores();
    ASSERT_NE(cores, nullptr);
    ASSERT_TRUE(eachChannel(2)(reader_->read(eachChannel(2))));
    ASSERT_EQ(System_linkStop(kCapture), 0);
    cores::LinkCounts stopped, later;
    ASSERT_TRUE(cores->linkCounts(kCapture, &stopped));
    reader_->readFor(std::chrono::milliseconds(300));
    ASSERT_TRUE(cores->linkCounts(kCapture, &later));
    EXPECT_EQ(later.framesOut + later.framesDropped, stopped.framesOut + stopped.framesDropped);

    ASSERT_EQ(System_linkStart(kCapture), 0);
    ASSERT_TRUE(eachChannel(2)(reader_->read(eachChannel(2))));
    ASSERT_TRUE(cores->linkCounts(kCapture, &later));
    EXPECT_GT(later.framesOut, stopped.framesOut);
}

}  // namespace
