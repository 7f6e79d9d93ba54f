// The largest chains' frame path on the emulated cores: sixteen inputs, a
// scaled analytics branch, two DEIs with every output queue, merges and
// duplicators, a null source, the second IPC pair to VIDEO-M3 and its merge,
// a display, an encoder of 64 channels (not started: the memory is the
// point). Built, run and deleted twice in one process: every create
// succeeds, frames reach the host, and each shared region is as free after
// each delete as before the first create.
#include "frame_chain.h"

#include <cstdio>

#include "cores/link.h"
#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/encLink.h"

namespace {

using namespace framechain;

::testing::Environment* const gEnv = addChainEnv("poll_ms=4 capture_time_scale=0.5");

// Ids beginning with 2 belong to the side that captures; those beginning with 1 are reached only
// through the two IPC pairs, kIpcOut to kIpcIn and kIpcOut2 to kIpcIn2. A link's record names its
// neighbours by these ids, so a changed id has to stay consistent across every record that
// mentions it.
constexpr uint32_t kCapture = 0x20000021u, kDupCapture = 0x2000000bu, kScaler = 0x20000034u, kNsfScd = 0x20000022u,
                   kSelect = 0x2000001cu, kDei[2] = {0x20000026u, 0x20000028u}, kMergeQ3 = 0x20000010u,
                   kNsfQ3 = 0x20000023u, kMergeQ4 = 0x20000011u, kNsfQ4 = 0x20000024u, kMergeEnc = 0x2000000eu,
                   kMergePreview = 0x2000000fu, kNullSource = 0x20000007u, kDupPreview = 0x2000000au,
                   kDisplay = 0x2000002au, kDupEnc = 0x2000000cu, kIpcOut = 0x20000000u, kIpcOut2 = 0x20000001u,
                   kIpcIn = 0x10000002u, kIpcIn2 = 0x10000003u, kVideoMerge = 0x1000000eu, kEncoder = 0x10000021u,
                   kBitsOut = 0x10000018u;
// capture() divides this by 4 into ports and select() halves it between the two DEIs, so it has to
// stay a multiple of 4. The channel numbers checked in the test are literals up to 15 and do not
// follow it.
constexpr uint32_t kInputs = 16;

// Lays the words out from offset 0 and leaves the rest of the record zero. Words beyond size bytes
// are cut off silently, so each caller's size has to cover its list: nine words need 36.
std::vector<uint8_t> wordsOf(const std::vector<uint32_t>& w, size_t size)
{
    std::vector<uint8_t> b(size, 0);
    std::memcpy(b.data(), w.data(), std::min(size, w.size() * 4));
    return b;
}

std::vector<uint8_t> dup(uint32_t prev, uint32_t prevQ, std::vector<uint32_t> next)
{
    // Nine words: the source link and its queue, the number of consumers, five consumer slots and
    // a closing 1. Unused slots keep the invalid id. For kDupCapture the count is 2, words 3 and 4
    // hold kScaler and kSelect, and words 5 to 7 stay invalid. A sixth consumer would overwrite
    // the closing word.
    std::vector<uint32_t> w = {prev, prevQ, uint32_t(next.size()), SYSTEM_LINK_ID_INVALID, SYSTEM_LINK_ID_INVALID,
                               SYSTEM_LINK_ID_INVALID, SYSTEM_LINK_ID_INVALID, SYSTEM_LINK_ID_INVALID, 1};
    for (size_t q = 0; q < next.size(); ++q)
        w[3 + q] = next[q];
    return wordsOf(w, 36);
}

std::vector<uint8_t> merge(std::vector<std::pair<uint32_t, uint32_t>> in, uint32_t next)
{
    std::vector<uint32_t> w(15, 0);
    w[0] = uint32_t(in.size());
    // Input i takes words 1 + 2i and 2 + 2i as link and queue. Six inputs, as kMergeEnc has, end
    // at word 12, just below the next link in word 13; a seventh would be overwritten by words 13
    // and 14.
    for (size_t i = 0; i < in.size(); ++i) {
        w[1 + 2 * i] = in[i].first;
        w[2 + 2 * i] = in[i].second;
    }
    w[13] = next;
    w[14] = 1;
    return wordsOf(w, 60);
}

std::vector<uint8_t> nsf(uint32_t prev, uint32_t next)
{
    return wordsOf({prev, 0, 0, 0, 1, next, SYSTEM_LINK_ID_INVALID, 0, 30, 30}, 40);
}

std::vector<uint8_t> ipc(uint32_t prev, uint32_t next)
{
    std::vector<uint8_t> r = framesOutRecord(prev);
    // Reuses the frames-out record and fills in the consumer at byte 8. The source queue is the
    // word at byte 4, which the second IPC pair changes afterwards.
    setWord(r, 8, next);
    return r;
}

std::vector<uint8_t> capture()
{
    CaptureLink_CreateParams cap;
    std::memset(&cap, 0, sizeof cap);
    cap.isPalMode = 1;
    // With 16 inputs this gives four instances, numbered 0 to 3, which all feed the single output
    // queue 0.
    cap.numVipInst = kInputs / 4;  // ports of four channels
    for (uint32_t k = 0; k < kInputs / 4; ++k) {
        cap.vipInst[k].vipInstId = k;
        cap.vipInst[k].standard = CAPTURE_STD_MUX_4CH_D1;
        cap.vipInst[k].numOutput = 1;
    }
    cap.outQueParams[0].nextLink = kDupCapture;
    std::vector<uint8_t> b(sizeof cap);
    std::memcpy(b.data(), &cap, sizeof cap);
    return b;
}

std::vector<uint8_t> select()
{
    std::vector<uint8_t> r(1620, 0);
    setWord(r, 0, 2);
    setWord(r, 4, kDupCapture);
    setWord(r, 8, 1);
    setWord(r, 12, kDei[0]);
    setWord(r, 16, kDei[1]);
    for (uint32_t q = 0; q < 2; ++q) {
        // Each output queue has a 264-byte table: its queue number, its channel count, then the
        // input channels. Queue 0 starts at byte 36 and lists channels 0 to 7; queue 1 starts at
        // byte 300 and lists 8 to 15.
        const size_t t = 36 + 264 * q;
        setWord(r, t, q);
        setWord(r, t + 4, kInputs / 2);
        for (uint32_t k = 0; k < kInputs / 2; ++k)
            setWord(r, t + 8 + 4 * k, q * kInputs / 2 + k);
    }
    return r;
}

// The hybrid recorder's DEI: five queues enabled, full size on 0, 1 and 3,
// CIF on 2, QCIF on 4, queue words 6, 6, 6, 2, 3.
std::vector<uint8_t> dei(uint32_t d)
{
    DeiLink_CreateParams p;
    DeiLink_CreateParams_Init(&p);
    // DEI d reads queue d of the select link, so each one handles its own half of the inputs.
    p.inQueParams = {kSelect, d};
    const uint32_t next[DEI_LINK_MAX_OUT_QUE] = {kMergePreview, kMergeEnc, kMergeEnc, kMergeQ3, kMergeQ4};
    const uint32_t bufs[DEI_LINK_MAX_OUT_QUE] = {6, 6, 6, 2, 3};
    for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
        p.outQueParams[q].nextLink = next[q];
        p.enableOut[q] = 1;
        p.queBufWord[q] = bufs[q];
    }
    // The scale is set for every channel the record can hold, not just the eight that the select
    // link passes on.
    for (uint32_t c = 0; c < DEI_LINK_MAX_CH; ++c) {
        p.outScaleFactor[2][c].scaleMode = DEI_SCALE_MODE_ABSOLUTE;
        p.outScaleFactor[2][c].absolute = DeiLink_ScaleSize{352, 288, 1, 1};
        p.outScaleFactor[4][c].scaleMode = DEI_SCALE_MODE_ABSOLUTE;
        p.outScaleFactor[4][c].absolute = DeiLink_ScaleSize{176, 144, 1, 1};
    }
    p.queWord[1] = 1;
    p.word980 = 1;
    std::vector<uint8_t> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

std::vector<uint8_t> scaler()
{
    return wordsOf({kDupCapture, 0, kNsfScd, 0, 0, 0, 352, 288, 1, 1, 0, 3, 50, 4, 1}, 60);
}

std::vector<uint8_t> nullSource()
{
    std::vector<uint8_t> r(3088, 0);
    setWord(r, 0, kMergePreview);
    setWord(r, 4, 4);
    for (uint32_t c = 0; c < 4; ++c) {
        // Channel entries are 48 bytes apart from byte 8, and these ten words skip the first two
        // of each entry, which stay zero. For channel 1 they cover bytes 64 to 103.
        const uint32_t w[10] = {7, 0, 48, 32, 720, 576, 768, 768, 0, 1};
        for (uint32_t i = 0; i < 10; ++i)
            setWord(r, 8 + 48 * c + 4 * (2 + i), w[i]);
    }
    setWord(r, 3080, 33);
    return r;
}

std::vector<uint8_t> display()
{
    DisplayLink_CreateParams d;
    std::memset(&d, 0, sizeof d);
    d.numInputQue = 1;
    d.inQueParams[0] = {kDupPreview, 0};
    d.displayRes = 1;
    d.word32 = 5;
    std::vector<uint8_t> b(sizeof d);
    std::memcpy(b.data(), &d, sizeof d);
    return b;
}

// 64 H.264 channels.
std::vector<uint8_t> encoder()
{
    // Built on the heap, as the record has parameters for 64 channels, then copied into the byte
    // vector that the step owns.
    auto p = std::make_unique<EncLink_CreateParams>();
    std::memset(p.get(), 0, sizeof *p);
    p->inQueParams = {kIpcIn, 0};
    p->outQueParams.nextLink = kBitsOut;
    for (uint32_t c = 0; c < ENC_LINK_MAX_CH; ++c) {
        EncLink_ChCreateParams& e = p->chCreateParams[c];
        e.format = ENC_LINK_FORMAT_H264;
        e.profile = 66;
        e.dataLayout = 1;
        e.encWord5 = 0xFFFFFFFFu;
        e.encWord4 = 3;
        e.intraFrameInterval = 30;
        e.targetBitRate = 512000;
        e.modeWord0 = 1;
        e.modeWord1 = 2;
        e.inputFrameRate = 25;
        e.qpMin = 10;
        e.qpMax = 40;
        e.qpInit = 0xFFFFFFFFu;
    }
    p->numBufPerClass[0] = p->numBufPerClass[1] = 3;
    std::vector<uint8_t> b(sizeof *p);
    std::memcpy(b.data(), p.get(), sizeof *p);
    return b;
}

struct Step {
    uint32_t id;
    std::vector<uint8_t> rec;
};

// Producers before consumers, as the builders create them.
std::vector<Step> chain()
{
    // Frames fork at kDupCapture. One branch runs through the scaler and kNsfScd to kFramesOut,
    // where the test reads them. The other is split over the DEIs: queue 0 goes to the preview
    // merge, 1 and 2 straight to kMergeEnc, and 3 and 4 reach it through a merge and an NSF link
    // each.
    return {
        {kCapture, capture()},
        {kDupCapture, dup(kCapture, 0, {kScaler, kSelect})},
        {kSelect, select()},
        {kDei[0], dei(0)},
        {kDei[1], dei(1)},
        {kMergeQ3, merge({{kDei[0], 3}, {kDei[1], 3}}, kNsfQ3)},
        {kNsfQ3, nsf(kMergeQ3, kMergeEnc)},
        {kMergeQ4, merge({{kDei[0], 4}, {kDei[1], 4}}, kNsfQ4)},
        {kNsfQ4, nsf(kMergeQ4, kMergeEnc)},
        {kMergeEnc, merge({{kDei[0], 1}, {kDei[1], 1}, {kDei[0], 2}, {kDei[1], 2}, {kNsfQ3, 0}, {kNsfQ4, 0}}, kDupEnc)},
        {kDupEnc, dup(kMergeEnc, 0, {kIpcOut, kIpcOut2})},
        {kIpcOut, ipc(kDupEnc, kIpcIn)},
        {kIpcIn, ipc(kIpcOut, kEncoder)},
        {kEncoder, encoder()},
        {kBitsOut, ipc(kEncoder, 0x3000001au)},
        {kIpcOut2, [] {
             // kIpcOut2 is the second consumer listed in kDupEnc, so it has to read queue 1; the
             // record from ipc() is otherwise the same as for the first pair.
             std::vector<uint8_t> r = ipc(kDupEnc, kIpcIn2);
             setWord(r, 4, 1);
             return r;
         }()},
        {kIpcIn2, ipc(kIpcOut2, kVideoMerge)},
        {kVideoMerge, merge({{kIpcIn2, 0}}, 0x10000000u)},  // its consumer is not created
        {kScaler, scaler()},
        {kNsfScd, nsf(kScaler, kFramesOut)},
        {kFramesOut, framesOutRecord(kNsfScd)},
        {kNullSource, nullSource()},
        {kMergePreview, merge({{kDei[0], 0}, {kDei[1], 0}, {kNullSource, 0}}, kDupPreview)},
        {kDupPreview, dup(kMergePreview, 0, {kDisplay, 0x20000030u})},  // no mosaic: a consumer never created
        {kDisplay, display()},
    };
}

struct Free {
    uint64_t region[3];
    bool operator==(const Free& o) const
    {
        return region[0] == o.region[0] && region[1] == o.region[1] && region[2] == o.region[2];
    }
};

Free freeMemory()
{
    // A region without a heap counts as 0 free bytes and so would compare equal at any time.
    Free f{};
    for (uint16_t r = 0; r < 3; ++r) {
        Memory_Stats st{};
        if (IHeap_Handle heap = System_ipcGetSRHeap(r))
            Memory_getStats(heap, &st);
        f.region[r] = st.totalFreeSize;
    }
    return f;
}

class BigChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before System_init and read after System_deInit, so asserts raised during
        // start-up and shutdown count as well.
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
    }
    void TearDown() override
    {
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
};

TEST_F(BigChain, BuiltRunAndDeletedTwiceEveryRegionIsAsFreeAsBefore)
{
    // Taken once, outside the loop, so the second cycle is also measured against the state before
    // the first create and a leak cannot hide in a new baseline.
    const Free before = freeMemory();
    // Guards against a missing heap, whose zeros would let the final comparison of region 2 pass
    // without proving anything.
    ASSERT_GT(before.region[2], 0u);
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::vector<Step> steps = chain();
        // Stops at the first failure, since later links name earlier ones as their source. The
        // steps own the record bytes and outlive the whole cycle.
        for (const Step& s : steps)
            ASSERT_EQ(System_linkCreate(s.id, const_cast<uint8_t*>(s.rec.data()), uint32_t(s.rec.size())), 0)
                << std::hex << s.id;
        const Free built = freeMemory();
        EXPECT_LT(built.region[2], before.region[2]) << "the frame buffers are reserved at create";
        std::printf("chain built: in use region 0 %.1f MiB, region 1 %.1f MiB, region 2 %.1f MiB\n",
                    double(before.region[0] - built.region[0]) / 1048576, double(before.region[1] - built.region[1]) / 1048576,
                    double(before.region[2] - built.region[2]) / 1048576);
        // The receiving ends start first and capture last, so they are already running when
        // pictures arrive. The stop loop below uses the exact reverse order.
        for (uint32_t id : {kFramesOut, kDisplay, kNullSource, kCapture})
            ASSERT_EQ(System_linkStart(id), 0) << std::hex << id;
        {
            // The inner block destroys the reader before any link is stopped or deleted.
            FramesReader reader;
            ASSERT_TRUE(reader.ok());
            // One channel from each group of four inputs, and two from each half.
            const std::set<uint32_t> all = {0, 5, 10, 15};
            const std::vector<Pic> got = reader.read(eachChannel(2, all));
            // The condition given to the read is applied again to what came back, so a read that
            // ended without two pictures on each listed channel fails here.
            EXPECT_TRUE(eachChannel(2, all)(got)) << got.size() << " analytics pictures";
            for (const Pic& p : got) {
                // The size set in the scaler() record, which shows that the pictures came through
                // the scaled branch.
                EXPECT_EQ(p.width, 352u);
                EXPECT_EQ(p.height, 288u);
            }
        }
        for (uint32_t id : {kCapture, kNullSource, kDisplay, kFramesOut})
            EXPECT_EQ(System_linkStop(id), 0) << std::hex << id;
        // Deletes in creation order, producers first, and includes links that were never started,
        // such as the encoder.
        for (auto it = steps.begin(); it != steps.end(); ++it)
            EXPECT_EQ(System_linkDelete(it->id), 0) << std::hex << it->id;
        const Free after = freeMemory();
        EXPECT_EQ(after.region[0], before.region[0]);
        EXPECT_EQ(after.region[1], before.region[1]);
        EXPECT_EQ(after.region[2], before.region[2]);
    }
}

}  // namespace
