// The interlaced chain against the fake cores.
#include "chain_fixture.h"

#include "../src/multich_usecases_b.h"

namespace {

// The top hex digit of a link id selects the core that runs it: 2 is the VPSS M3, 1 the video M3,
// 0 the DSP and 3 the host. So kAlg 0x21 and kCap 0x20000021 are different links although their
// low digits agree.
constexpr uint32_t kCap = 0x20000021u, kNsf = 0x20000022u, kSc = 0x20000034u;
constexpr uint32_t kAlg = 0x21u, kFOut = 0x20000013u, kFIn = 0x16u;
constexpr uint32_t kEnc = 0x10000021u, kBOutV = 0x10000018u, kBInH = 0x3000001au;
constexpr uint32_t kDec = 0x10000022u, kBInV = 0x1000001au, kBOutH = 0x30000018u;
constexpr uint32_t kDupA = 0x2000000au, kDupB = 0x2000000bu, kMergeE = 0x2000000eu, kMergeF = 0x2000000fu;
constexpr uint32_t kOutVpss = 0x20000000u, kInVideo = 0x10000002u, kOutVideo = 0x10000000u, kInVpss = 0x20000002u;
constexpr uint32_t kSwMs0 = 0x20000030u, kSwMs1 = 0x20000031u, kSwMs2 = 0x20000032u;
constexpr uint32_t kD0 = 0x2000002au, kD1 = 0x2000002bu, kD2 = 0x2000002cu;
constexpr uint32_t kNone = 0xffffffffu;

// A test adjusts params_ after SetUp() and before init(), then builds the chain. init() has to
// come before the create call because it puts the encoder settings, the host link's description
// and the merge's reply in place.
class Interlaced : public ChainTest {
protected:
    void SetUp() override
    {
        ChainTest::SetUp();
        params_.systemUseCase = 1;
        Vdec_paramsInit(&vdec_);
        // Set after Vdec_paramsInit() so that the count stands over whatever that call writes.
        vdec_.numChn = 2;
    }
    void init()
    {
        ChainTest::init();
        Venc_Params& enc = gVencModuleContext.vencConfig;
        enc.mainStreamChannels = 2;
        enc.secondStreamChannels = 2;
        // Two main and two second-stream channels make four entries. The values differ per channel
        // so that a swapped record shows: channel 3 gets 500000 * 4 = 2000000 and 20 + 3 = 23,
        // both looked for in kEnc's parameters.
        for (uint32_t c = 0; c < 4; c++) {
            enc.encChParams[c].bitRate = 500000 * (c + 1);
            enc.encChParams[c].gopLength = 20 + c;
        }
        // The encoder's host link describes two streams; the merge numbers
        // the decoded channels after the 16 captured ones.
        System_LinkInfo& info = host(kBInH).linkInfo();
        // Only queue 0 is filled: channel 0 is 704x240, channel 1 is 352x120. The same sizes are
        // expected later in the parameters of kBOutH and kDec, which shows that the decode side is
        // sized from this description.
        info.numQue = 3;
        info.queInfo[0].numCh = 2;
        for (uint32_t c = 0; c < 2; c++) {
            info.queInfo[0].chInfo[c].width = 704 - 352 * c;
            info.queInfo[0].chInfo[c].height = 240 - 120 * c;
            info.queInfo[0].chInfo[c].word11 = 5;
        }
        // The reply holds a link id, a channel count and the first output channel. Starting at 16,
        // decoded channel 1 must be looked up as 16 + 1 = 17.
        const uint32_t reply[3] = {kInVpss, vdec_.numChn, 16};
        std::vector<uint8_t> bytes(12);
        std::memcpy(bytes.data(), reply, 12);
        core(SYSTEM_PROC_M3VPSS).setReply(kMergeF, 0x7001u, bytes);
    }
};

TEST_F(Interlaced, ThreeMosaicsWithSecondaryStreamsAndOsd)
{
    params_.numSwMs = 3;
    params_.secondaryStreamEnable = 1;
    params_.osdEnable = 1;
    init();
    // Marking after init() limits since() to the messages of the create call.
    mark();
    MultiCh_createInterlacedVcapVencVdecVdis();
    const auto msgs = since();
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // Creation order matters: kBInH must exist before kBOutH, whose channel description is taken
    // from it. The DSP trio kFOut, kFIn, kAlg sits between the encode merge and kOutVpss because
    // OSD is on.
    const std::vector<uint32_t> creates = {
        kCap, kDupA, kNsf, kSc, kMergeE, kFOut, kFIn, kAlg, kOutVpss, kInVideo, kEnc, kBOutV, kBInH,
        kBOutH, kBInV, kDec, kOutVideo, kInVpss, kMergeF, kDupB, kSwMs0, kD0, kSwMs1, kD1, kSwMs2, kD2};
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), creates);
    EXPECT_LT(indexOf(msgs, 0x2000003fu, 0xa001u), indexOf(msgs, 0x2000003fu, 0xa000u));
    EXPECT_LT(indexOf(msgs, 0x1000003fu, 0x9008u), indexOf(msgs, kCap, SYSTEM_CMD_CREATE));
    EXPECT_EQ(find(msgs, 0x2000003fu, 0x9009u), nullptr);
    const ChainMsg* map = find(msgs, 0x1000003fu, 0x9008u);
    ASSERT_NE(map, nullptr);
    const auto engines = engineMap(*map);
    // series() takes start, step and count. The first lists are 0 to 9, 16 to 31 and 10 to 15, so
    // channels 0 to 31 land on exactly one engine each. The second lists split 0 to 15 into 0 to
    // 11 and 12 to 15.
    EXPECT_EQ(engines[0].first, series(0, 1, 10));
    EXPECT_TRUE(engines[0].second.empty());
    EXPECT_EQ(engines[1].first, series(16, 1, 16));
    EXPECT_EQ(engines[1].second, series(0, 1, 12));
    EXPECT_EQ(engines[2].first, series(10, 1, 6));
    EXPECT_EQ(engines[2].second, series(12, 1, 4));

    // An entry is a link id, a byte offset into that link's create parameters and the expected
    // 32-bit word. Array offsets are base + stride * index + member: 12 + 88 * 3 + 48 is encoder
    // channel 3's bit rate, and 12 + 56 + 8 is decoder channel 1's width. The zeros at 12 + 88 * 4
    // and 12 + 112 show that the entry after the last channel in use stays empty.
    std::vector<Field> fields = {
        {kCap, 0, 0x00040000u}, {kCap, 292, kDupA}, {kCap, 296, 0},
        {kCap, 308, 0}, {kCap, 312, 0}, {kCap, 316, 1}, {kCap, 320, 1}, {kCap, 324, 12}, {kCap, 328, 0},
        {kDupA, 0, kCap}, {kDupA, 8, 3}, {kDupA, 12, kMergeF}, {kDupA, 16, kNsf}, {kDupA, 20, kSc},
        {kNsf, 0, kDupA}, {kNsf, 4, 1}, {kNsf, 8, 1}, {kNsf, 12, kMergeE}, {kNsf, 20, 1}, {kNsf, 24, 0},
        {kNsf, 28, 0}, {kNsf, 32, 30}, {kNsf, 36, 30},
        {kSc, 0, kDupA}, {kSc, 4, 2}, {kSc, 8, kMergeE}, {kSc, 12, 1}, {kSc, 16, 0}, {kSc, 20, 1},
        {kSc, 24, 1}, {kSc, 28, 2}, {kSc, 32, 1}, {kSc, 36, 2}, {kSc, 40, 0}, {kSc, 44, 0}, {kSc, 48, 30},
        {kSc, 52, 15}, {kSc, 56, 7},
        {kMergeE, 0, 2}, {kMergeE, 4, kNsf}, {kMergeE, 12, kSc}, {kMergeE, 52, kFOut},
        // OSD branch: every frame visits the DSP
        {kFOut, 0, kMergeE}, {kFOut, 8, kOutVpss}, {kFOut, 32, 1}, {kFOut, 36, kFIn}, {kFOut, 40, 1},
        {kFIn, 0, kFOut}, {kFIn, 8, kAlg},
        {kAlg, 0, 1}, {kAlg, 4, 0}, {kAlg, 8, kFIn}, {kAlg, 12, 0}, {kAlg, 16, kNone},
        {kAlg, 24, 320}, {kAlg, 28, 64}, {kAlg, 24 + 552 * 63 + 12, 63},
        // encode path flags
        {kOutVpss, 0, kFOut}, {kOutVpss, 8, kInVideo}, {kOutVpss, 44, 0}, {kOutVpss, 48, 1}, {kOutVpss, 52, 1},
        {kInVideo, 0, kOutVpss}, {kInVideo, 8, kEnc}, {kInVideo, 44, 1}, {kInVideo, 48, 0}, {kInVideo, 52, 1},
        {kEnc, 0, kInVideo}, {kEnc, 4, 0}, {kEnc, 8, kBOutV}, {kEnc, 5644, 6}, {kEnc, 5648, 6},
        {kEnc, 12 + 88 * 3 + 48, 2000000}, {kEnc, 12 + 88 * 3 + 44, 23}, {kEnc, 12 + 88 * 4, 0},
        {kBOutV, 0, kEnc}, {kBOutV, 8, kBInH}, {kBOutV, 44, 0}, {kBOutV, 48, 1}, {kBOutV, 52, 1},
        {kBInH, 0, kBOutV},
        // decode side: the host producer describes what the encoder produces
        {kBOutH, 8, kBInV}, {kBOutH, 32, 1}, {kBOutH, 92, 2}, {kBOutH, 92 + 4 + 24, 704},
        {kBOutH, 92 + 4 + 48 + 28, 120}, {kBOutH, 92 + 4 + 44, 5},
        {kBInV, 0, kBOutH}, {kBInV, 8, kDec}, {kBInV, 44, 1}, {kBInV, 48, 0}, {kBInV, 52, 1},
        {kDec, 0, kBInV}, {kDec, 8, kOutVideo}, {kDec, 12, 9}, {kDec, 16, 3}, {kDec, 20, 704}, {kDec, 24, 240},
        {kDec, 32, 30}, {kDec, 36, 2000000}, {kDec, 40, 0}, {kDec, 56, 1}, {kDec, 12 + 56 + 8, 352},
        {kDec, 12 + 112, 0},
        {kOutVideo, 0, kDec}, {kOutVideo, 8, kInVpss}, {kOutVideo, 44, 0}, {kOutVideo, 48, 1},
        {kInVpss, 0, kOutVideo}, {kInVpss, 8, kMergeF}, {kInVpss, 44, 1}, {kInVpss, 48, 0},
        // display side
        {kMergeF, 0, 2}, {kMergeF, 4, kDupA}, {kMergeF, 8, 0}, {kMergeF, 12, kInVpss}, {kMergeF, 16, 0},
        {kMergeF, 52, kDupB},
        {kDupB, 0, kMergeF}, {kDupB, 8, 3}, {kDupB, 12, kSwMs0}, {kDupB, 16, kSwMs1}, {kDupB, 20, kSwMs2},
        {kSwMs0, 0, 1}, {kSwMs0, 4, 1}, {kSwMs1, 0, 1}, {kSwMs1, 4, 2}, {kSwMs2, 0, 1}, {kSwMs2, 4, 5},
        {kSwMs1, 36, kDupB}, {kSwMs1, 40, 1}, {kSwMs1, 44, kD1}, {kSwMs1, 0x5bc, 13}, {kSwMs1, 0x5c4, 1},
        {kSwMs1, 0x5cc, 0}, {kSwMs2, 40, 2}, {kSwMs2, 44, kD2}, {kSwMs2, 0x5bc, 1}, {kSwMs2, 0x5c0, 0},
        {kD0, 0, 1}, {kD0, 8, kSwMs0}, {kD0, 24, 13},
        {kD2, 0, 2}, {kD2, 8, kSwMs2}, {kD2, 12, 0}, {kD2, 16, kDupA}, {kD2, 20, 2}, {kD2, 24, 0},
    };
    expectFields(msgs, fields);
    // Four 72-byte port records start at byte 4 and end at 4 + 72 * 4 = 292, where the word naming
    // kDupA begins.
    for (uint32_t k = 0; k < 4; k++)
        expectFields(msgs, {{kCap, 4 + 72 * k, k}, {kCap, 8 + 72 * k, 0x400}, {kCap, 16 + 72 * k, 0x203},
                            {kCap, 20 + 72 * k, 1}, {kCap, 24 + 72 * k, 1}, {kCap, 68 + 72 * k, 1}});

    // Each encoder entry is the channel's 88-byte channel record.
    const ChainMsg* enc = find(msgs, kEnc, SYSTEM_CMD_CREATE);
    ASSERT_NE(enc, nullptr);
    for (uint32_t c = 0; c < 4; c++) {
        EncLink_ChCreateParams want;
        Venc_fillChnCreatePrm(&gVencModuleContext.vencConfig.encChParams[c], VENC_CODEC_H264,
                              gVencModuleContext.vencConfig.profile[c], &want);
        EXPECT_EQ(std::memcmp(enc->prm.data() + 12 + 88 * c, &want, 88), 0) << c;
    }
    const ChainMsg* alg = find(msgs, kAlg, SYSTEM_CMD_CREATE);
    ASSERT_NE(alg, nullptr);
    // The block keeps its full size although scene-change detection is left off, shown by the 0 at
    // offset 4.
    EXPECT_EQ(alg->prm.size(), 52752u);

    // Decoded channels follow the 16 captured ones on displays 0 and 1.
    const ChainMsg* q = find(msgs, kMergeF, 0x7001u);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->w(0), kInVpss);
    uint32_t disp = 0;
    // The arguments are display, decoded channel and result. Display 0 is asked for channel 1 and
    // display 1 for channel 0, so both displays are covered.
    EXPECT_EQ(MultiCh_getDec2DispMap(0, 1, &disp), 0);
    EXPECT_EQ(disp, 17u);
    EXPECT_EQ(MultiCh_getDec2DispMap(1, 0, &disp), 0);
    EXPECT_EQ(disp, 16u);

    mark();
    MultiCh_deleteInterlacedVcapVencVdecVdis();
    // Deletion follows creation order with one exception: kOutVpss goes before kFOut, kFIn and
    // kAlg instead of after them.
    const std::vector<uint32_t> deletes = {
        kCap, kDupA, kNsf, kSc, kMergeE, kOutVpss, kFOut, kFIn, kAlg, kInVideo, kEnc, kBOutV, kBInH,
        kBOutH, kBInV, kDec, kOutVideo, kInVpss, kMergeF, kDupB, kSwMs0, kD0, kSwMs1, kD1, kSwMs2, kD2};
    EXPECT_EQ(linksOf(since(), SYSTEM_CMD_DELETE), deletes);
    EXPECT_EQ(gVencModuleContext.encId, kNone);
    EXPECT_EQ(gVdisModuleContext.swMsId[2], kNone);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// numSwMs 1 and 0, without secondary streams or OSD; 7 is more than the chain
// has mosaics for: reported, three built.
TEST_F(Interlaced, MosaicCountShapesTheDisplaySide)
{
    // One mosaic is fed straight from the merge, so there is no kDupB. With none, no display link
    // is created, yet the merge's output word still names kSwMs0. With 7, the duplicator feeds the
    // three mosaics that exist and an assert is counted.
    struct Case {
        uint32_t numSwMs;
        std::vector<uint32_t> display;  // creates after merge 0x2000000f's
        uint32_t mergeOut;
        bool reported;
    } cases[] = {
        {1, {kSwMs0, kD0}, kSwMs0, false},
        {0, {}, kSwMs0, false},
        {7, {kDupB, kSwMs0, kD0, kSwMs1, kD1, kSwMs2, kD2}, kDupB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.numSwMs);
        // The cases share one fixture, so the count is cleared for each, and the chain is deleted
        // at the end of a pass before the next one builds it again.
        OSA_resetAssertCount();
        params_.numSwMs = c.numSwMs;
        init();
        mark();
        MultiCh_createInterlacedVcapVencVdecVdis();
        const auto msgs = since();
        EXPECT_EQ(OSA_getAssertCount() > 0, c.reported);
        // Without secondary streams kSc is gone, leaving kDupA two outputs and kMergeE one input.
        // Without OSD the merge feeds kOutVpss directly.
        std::vector<uint32_t> want = {kCap, kDupA, kNsf, kMergeE, kOutVpss, kInVideo, kEnc, kBOutV, kBInH,
                                      kBOutH, kBInV, kDec, kOutVideo, kInVpss, kMergeF};
        want.insert(want.end(), c.display.begin(), c.display.end());
        EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), want);
        expectFields(msgs, {{kDupA, 8, 2}, {kMergeE, 0, 1}, {kMergeE, 52, kOutVpss}, {kOutVpss, 0, kMergeE},
                            {kMergeF, 52, c.mergeOut}});
        if (c.numSwMs == 1)
            expectFields(msgs, {{kSwMs0, 36, kMergeF}, {kSwMs0, 40, 0}});
        mark();
        MultiCh_deleteInterlacedVcapVencVdecVdis();
        auto deletes = linksOf(since(), SYSTEM_CMD_DELETE);
        // Sorting drops the order, which the test above pins down, and leaves the rule that a
        // created link is deleted exactly once. It must come after the create check, since want is
        // sorted in place.
        std::sort(want.begin(), want.end());
        std::sort(deletes.begin(), deletes.end());
        EXPECT_EQ(deletes, want);
    }
}

}  // namespace
