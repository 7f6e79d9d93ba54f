// The HD-SDI DVR chain against the fake cores: creation, its set-mosaic
// function and its created-link list.
#include "chain_fixture.h"

#include "../src/multich_usecases_b.h"

#include "link_api/swMsLink.h"

namespace {

// Ids with the leading digit 3 are links on the host, which this chain passes through twice: on
// the way from capture and between encoder and decoder.
constexpr uint32_t kCap = 0x20000021u, kFOut = 0x20000013u, kFInH = 0x30000016u;
constexpr uint32_t kDei28 = 0x20000028u, kDei29 = 0x20000029u, kSc = 0x20000034u;
constexpr uint32_t kSel1c = 0x2000001cu, kSel1d = 0x2000001du, kMe = 0x2000000eu, kMf = 0x2000000fu;
constexpr uint32_t kOutVpss = 0x20000000u, kInV = 0x10000002u, kEnc = 0x10000021u, kBOutV = 0x10000018u;
constexpr uint32_t kBInH = 0x3000001au, kBOutH = 0x30000018u, kBInV = 0x1000001au, kDec = 0x10000022u;
constexpr uint32_t kOutV = 0x10000000u, kInVpss = 0x20000002u, kDup = 0x2000000au;
constexpr uint32_t kSw30 = 0x20000030u, kSw31 = 0x20000031u, kHdmi = 0x2000002au, kDvo2 = 0x2000002bu;
constexpr uint32_t kNone = 0xffffffffu;

// The same list is expected for the deletes, which run in creation order and not in reverse.
const std::vector<uint32_t> kCreates = {kCap, kFOut, kFInH, kDei29, kSel1c, kDei28, kSc, kMf, kSel1d, kMe,
                                        kOutVpss, kInV, kEnc, kBOutV, kBInH, kBOutH, kBInV, kDec, kOutV,
                                        kInVpss, kDup, kSw30, kSw31, kHdmi, kDvo2};

// Fills in the channel count of queue 0 only; further queues exist but report 0 channels.
System_LinkInfo queues(uint32_t numQue, uint32_t numCh0)
{
    System_LinkInfo info;
    std::memset(&info, 0, sizeof info);
    info.numQue = numQue;
    info.queInfo[0].numCh = numCh0;
    return info;
}

class HdSdiDvr : public ChainTest {
protected:
    // The fake cores compute nothing, so everything the chain reads back while it is being built
    // is prepared here. It has to be in place before MultiCh_createHdSdiDVR() runs.
    void SetUp() override
    {
        ChainTest::SetUp();
        params_.systemUseCase = 15;
        params_.avsyncEnable = 1;
        Vdec_paramsInit(&vdec_);
        FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
        // Five channels leave the capture (four SD, one HD), the merge
        // before the pre-encode select carries both paths of each.
        vpss.setLinkInfo(kFOut, queues(2, 5));
        vpss.setLinkInfo(kMf, queues(1, 10));
        vpss.setLinkInfo(kDup, queues(2, 5));
        const uint32_t reply[3] = {kSel1d, 5, 0};
        std::vector<uint8_t> bytes(12);
        std::memcpy(bytes.data(), reply, 12);
        // The answer to the query the chain sends to this merge with kSel1d as its first word.
        vpss.setReply(kMe, 0x7001u, bytes);
        // Both mosaics start with channel 0 in one window.
        SwMsLink_LayoutPrm layout;
        std::memset(&layout, 0, sizeof layout);
        layout.numWin = 1;
        // The words are the channel, two more channel words left invalid, the start position, the
        // size 1920x1080 and a last 0.
        layout.winInfo[0] = {0, kNone, kNone, 0, 0, 1920, 1080, 0};
        layout.outputFPS = 30;
        std::vector<uint8_t> lb(sizeof layout);
        std::memcpy(lb.data(), &layout, sizeof layout);
        vpss.setReply(kSw30, 0x8001u, lb);
        vpss.setReply(kSw31, 0x8001u, lb);
        // A reference, so the assignment and the loop below change the host link's own record. The
        // decode side takes its channel sizes from here: channels 0 to 3 are 720x576 and channel 4
        // is 1920x1080.
        System_LinkInfo& bits = host(kBInH).linkInfo();
        bits = queues(1, 5);
        for (uint32_t c = 0; c < 5; c++) {
            bits.queInfo[0].chInfo[c].width = c < 4 ? 720 : 1920;
            bits.queInfo[0].chInfo[c].height = c < 4 ? 576 : 1080;
            bits.queInfo[0].chInfo[c].word11 = c < 4 ? 1 : 0;
        }
    }
    // Hides the base init() and adds the channel counts after it has run. The defaults give 4 + 1
    // = 5 encoder channels, one for each captured channel.
    void init(uint32_t mainChannels = 4, uint32_t secondChannels = 1)
    {
        ChainTest::init();
        gVcapModuleContext.vcapConfig.numChn = 5;
        gVencModuleContext.vencConfig.mainStreamChannels = mainChannels;
        gVencModuleContext.vencConfig.secondStreamChannels = secondChannels;
    }
    // Decoder channel commands of a message list: {enabled, disabled}.
    static std::pair<std::vector<uint32_t>, std::vector<uint32_t>> decodeSwitches(const std::vector<ChainMsg>& msgs)
    {
        std::pair<std::vector<uint32_t>, std::vector<uint32_t>> out;
        for (const auto& m : msgs) {
            // The channels are kept in sending order, repeats included, so a test can see how many
            // times the decoder was switched.
            if (m.link == kDec && m.cmd == 0x2002u)
                out.first.push_back(m.w(0));
            if (m.link == kDec && m.cmd == 0x2003u)
                out.second.push_back(m.w(0));
        }
        return out;
    }
};

// Checks one complete life of the chain: the creation order, the words in each create record, the
// commands sent once all links exist, and the delete that puts the module contexts back.
TEST_F(HdSdiDvr, BuildsTheChainThroughTheHost)
{
    init();
    mark();
    std::string out;
    {
        StdoutCapture cap;
        MultiCh_createHdSdiDVR();
        out = cap.take();
    }
    const auto msgs = since();
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), kCreates);
    EXPECT_NE(out.find("********* Entered usecase HDSDIDVR <816x> Cap/Enc/Dec/Dis"), std::string::npos);
    // On the VPSS core 0xa001 has to come before 0xa000, and on the video core the engine map has
    // to come before the first create.
    EXPECT_LT(indexOf(msgs, 0x2000003fu, 0xa001u), indexOf(msgs, 0x2000003fu, 0xa000u));
    EXPECT_LT(indexOf(msgs, 0x1000003fu, 0x9008u), indexOf(msgs, kCap, SYSTEM_CMD_CREATE));
    EXPECT_EQ(find(msgs, 0x2000003fu, 0x9009u), nullptr);
    const ChainMsg* map = find(msgs, 0x1000003fu, 0x9008u);
    ASSERT_NE(map, nullptr);
    const auto engines = engineMap(*map);
    EXPECT_EQ(engines[0].first, series(0, 1, 4));
    // The channels are spread over two engines here, and the third one must stay empty.
    EXPECT_EQ(engines[1].first, std::vector<uint32_t>{5});
    EXPECT_TRUE(engines[2].first.empty());

    // Offsets of the two output records of a select link. Each is 264 bytes: queue, channel count
    // and a list of 64 channel words, 8 + 4 * 64. sel0 + 8 + 16 is therefore the fifth list entry.
    const uint32_t sel0 = 36, sel1 = 36 + 264;
    // Encoder channels take 88 bytes each from offset 12, so channel 4 is at 12 + 352 and the
    // words after all 64 records begin at 12 + 88 * 64 = 5644. Decoder channels take 56 bytes each
    // and repeat the encoder's codecs, 9 or 24. The zero at 12 + 56 * 5 shows that no sixth
    // decoder channel was filled in.
    expectFields(msgs, {
        // capture: an SD and an HD-SDI port, both to the host-bound IPC link
        {kCap, 0, 0x00020000u}, {kCap, 4, 0}, {kCap, 8, 0x400}, {kCap, 16, 0x203}, {kCap, 24, 1},
        {kCap, 76, 2}, {kCap, 80, 0x402}, {kCap, 84, 6}, {kCap, 88, 13}, {kCap, 92, 1}, {kCap, 96, 7},
        {kCap, 112, 0}, {kCap, 292, kFOut}, {kCap, 296, 0}, {kCap, 308, 0}, {kCap, 324, 8}, {kCap, 328, 0},
        // every frame visits the host on its way out
        {kFOut, 0, kCap}, {kFOut, 8, kSel1c}, {kFOut, 12, kDei29}, {kFOut, 32, 2}, {kFOut, 36, kFInH},
        {kFOut, 40, 1}, {kFOut, 44, 1}, {kFOut, 48, 1}, {kFOut, 52, 0}, {kFOut, 64, 4}, {kFOut, 68, 1},
        {kFInH, 0, kFOut}, {kFInH, 32, 1}, {kFInH, 48, 1}, {kFInH, 52, 0},
        {kDei29, 0, kFOut}, {kDei29, 4, 1}, {kDei29, 8, kNone}, {kDei29, 12, kMe}, {kDei29, 28, 0},
        {kDei29, 32, 1}, {kDei29, 876, 1}, {kDei29, 888, 60}, {kDei29, 940, 6},
        {kSel1c, 0, 2}, {kSel1c, 4, kFOut}, {kSel1c, 8, 0}, {kSel1c, 12, kDei28}, {kSel1c, 16, kSc},
        {kSel1c, sel0, 0}, {kSel1c, sel0 + 4, 5}, {kSel1c, sel0 + 8 + 16, 4}, {kSel1c, sel1, 1},
        {kSel1c, sel1 + 4, 5}, {kSel1c, sel1 + 8 + 4, 1},
        {kDei28, 0, kSel1c}, {kDei28, 4, 0}, {kDei28, 12, kMf}, {kDei28, 32, 1}, {kDei28, 888, 60},
        {kDei28, 940, 6},
        {kSc, 0, kSel1c}, {kSc, 4, 1}, {kSc, 8, kMf}, {kSc, 44, 3}, {kSc, 56, 7},
        {kMf, 0, 2}, {kMf, 4, kDei28}, {kMf, 8, 1}, {kMf, 12, kSc}, {kMf, 16, 0}, {kMf, 52, kSel1d},
        // the pre-encode select forwards the first half of its channels
        {kSel1d, 0, 1}, {kSel1d, 4, kMf}, {kSel1d, 12, kMe}, {kSel1d, sel0 + 4, 5}, {kSel1d, sel0 + 8 + 16, 4},
        {kSel1d, sel0 + 8 + 20, 0},
        {kMe, 0, 2}, {kMe, 4, kSel1d}, {kMe, 8, 0}, {kMe, 12, kDei29}, {kMe, 16, 1}, {kMe, 52, kOutVpss},
        {kOutVpss, 0, kMe}, {kOutVpss, 8, kInV}, {kInV, 8, kEnc},
        // encoder: H.264, H.264, MJPEG, MJPEG, H.264
        {kEnc, 0, kInV}, {kEnc, 8, kBOutV}, {kEnc, 12, 9}, {kEnc, 12 + 88, 9}, {kEnc, 12 + 176, 24},
        {kEnc, 12 + 176 + 48, 3000000}, {kEnc, 12 + 264, 24}, {kEnc, 12 + 264 + 48, 3000000},
        {kEnc, 12 + 352, 9}, {kEnc, 12 + 440, 0}, {kEnc, 5644, 5}, {kEnc, 5648, 0},
        {kBOutV, 0, kEnc}, {kBOutV, 8, kBInH}, {kBInH, 0, kBOutV},
        // decode side
        {kBOutH, 8, kBInV}, {kBOutH, 32, 1}, {kBOutH, 92, 5}, {kBOutH, 92 + 4 + 48 * 4 + 24, 1920},
        {kBOutH, 92 + 4 + 44, 1}, {kBOutH, 92 + 4 + 48 * 4 + 44, 0}, {kBOutH, 3172, 5}, {kBOutH, 3176, 4},
        {kBInV, 0, kBOutH}, {kBInV, 8, kDec}, {kBInV, 44, 1}, {kBInV, 48, 0},
        {kDec, 0, kBInV}, {kDec, 8, kOutV},
        {kDec, 12, 9}, {kDec, 16, 3}, {kDec, 20, 720}, {kDec, 24, 576}, {kDec, 40, 1}, {kDec, 44, 6},
        {kDec, 56, 1}, {kDec, 12 + 56 * 2, 24},
        {kDec, 12 + 56 * 4, 9}, {kDec, 12 + 56 * 4 + 8, 1920}, {kDec, 12 + 56 * 4 + 12, 1080},
        {kDec, 12 + 56 * 4 + 28, 0}, {kDec, 12 + 56 * 4 + 32, 4}, {kDec, 12 + 56 * 4 + 44, 0},
        {kDec, 12 + 56 * 5, 0},
        {kOutV, 0, kDec}, {kOutV, 8, kInVpss}, {kInVpss, 8, kDup},
        {kDup, 0, kInVpss}, {kDup, 8, 2}, {kDup, 12, kSw30}, {kDup, 16, kSw31},
        // one full-screen window per display
        {kSw30, 0, 1}, {kSw30, 4, 6}, {kSw30, 36, kDup}, {kSw30, 40, 0}, {kSw30, 44, kHdmi},
        {kSw30, 0x5bc, 13}, {kSw30, 0x5c0, 13}, {kSw30, 0x5c4, 0}, {kSw30, 0x5cc, 6}, {kSw30, 0x5d0, 4},
        {kSw30, 0x5d4, 1}, {kSw30, 0x5d8, 1}, {kSw30, 0x5dc, 1},
        {kSw30, 48 + 4, 1}, {kSw30, 48 + 8, 0}, {kSw30, 48 + 8 + 20, 1920}, {kSw30, 48 + 8 + 24, 1080},
        {kSw30, 48 + 1416, 30},
        {kSw31, 36, kDup}, {kSw31, 40, 1}, {kSw31, 44, kDvo2},
        {kHdmi, 8, kSw30}, {kHdmi, 24, 13}, {kDvo2, 8, kSw31},
    });

    // AV sync for HDMI then DVO2.
    const ChainMsg* sync0 = find(msgs, 0x20000036u, 0xa006u, 0);
    // The last argument of find() selects among equal commands, 0 being the first. The two sync
    // commands differ in the mosaic link they name.
    const ChainMsg* sync2 = find(msgs, 0x20000036u, 0xa006u, 1);
    ASSERT_TRUE(sync0 && sync2);
    EXPECT_EQ(sync0->w(4), kSw30);
    EXPECT_EQ(sync2->w(4), kSw31);
    EXPECT_EQ(sync0->w(12), 5u);
    EXPECT_EQ(sync0->w(16), kNone);
    // Channel 3's record starts at 20 + 60 * 3 = 200.
    EXPECT_EQ(sync0->w(20 + 60 * 3 + 4), 3u);
    EXPECT_EQ(sync0->w(20 + 60 * 3 + 8), 1u);
    EXPECT_EQ(sync0->w(20 + 60 * 3 + 12), 200u);

    // After creation: preview rates, mosaics, the encode switch.
    const size_t lastCreate = indexOf(msgs, kDvo2, SYSTEM_CMD_CREATE);
    // The second of these commands is the one for channel 1; its words are channel, stream, input
    // rate and output rate.
    const ChainMsg* fps = find(msgs, kDei28, 0x3003u, 1);
    ASSERT_NE(fps, nullptr);
    EXPECT_EQ(fps->w(0), 1u);
    EXPECT_EQ(fps->w(4), 1u);
    EXPECT_EQ(fps->w(8), 30u);
    EXPECT_EQ(fps->w(12), 30u);
    // The rates are a run-time command, so even the first one has to come after the last link was
    // created.
    EXPECT_GT(indexOf(msgs, kDei28, 0x3003u), lastCreate);
    EXPECT_NE(find(msgs, kSw30, 0x8000u), nullptr);
    EXPECT_NE(find(msgs, kSw31, 0x8000u), nullptr);
    const auto switches = decodeSwitches(msgs);
    // Both mosaics are set once after creation and each pass switches all five decoder channels.
    // Each display shows only channel 0, so 0 is enabled and 1 to 4 are disabled, twice.
    EXPECT_EQ(switches.first, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(switches.second, (std::vector<uint32_t>{1, 2, 3, 4, 1, 2, 3, 4}));
    const ChainMsg* q = find(msgs, kMe, 0x7001u);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->w(0), kSel1d);
    const ChainMsg* b0 = find(msgs, kSel1c, 0xb000u, 0);
    const ChainMsg* b1 = find(msgs, kSel1c, 0xb000u, 1);
    const ChainMsg* b2 = find(msgs, kSel1d, 0xb000u, 0);
    ASSERT_TRUE(b0 && b1 && b2);
    // The first word is the output queue and the second its channel count. The first command
    // empties output 1, the second gives output 0 the channels 0 to 4.
    EXPECT_EQ(b0->w(0), 1u);
    EXPECT_EQ(b0->w(4), 0u);
    EXPECT_EQ(b1->w(0), 0u);
    EXPECT_EQ(b1->w(4), 5u);
    EXPECT_EQ(b1->w(8 + 16), 4u);
    EXPECT_EQ(b2->w(0), 0u);
    EXPECT_EQ(b2->w(4), 5u);
    // The merge is asked about its inputs before the selects are changed.
    EXPECT_GT(indexOf(msgs, kSel1c, 0xb000u), indexOf(msgs, kMe, 0x7001u));
    EXPECT_EQ(gVdisModuleContext.setMosaicFxn, &multich_hdsdidvr_set_mosaic);

    mark();
    MultiCh_deleteHdSdiDVR();
    EXPECT_EQ(linksOf(since(), SYSTEM_CMD_DELETE), kCreates);
    // The delete also withdraws the mosaic function and the link ids, so later display calls
    // cannot address links that are gone.
    EXPECT_EQ(gVdisModuleContext.setMosaicFxn, nullptr);
    EXPECT_EQ(gVdecModuleContext.decId, kNone);
    EXPECT_EQ(gVdisModuleContext.swMsId[1], kNone);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// A channel shown only on DVO2 stays enabled at the decoder; the SD device
// has no mosaic of this chain.
TEST_F(HdSdiDvr, SetMosaicKeepsDecodeChannelsOnEitherDisplay)
{
    init();
    MultiCh_createHdSdiDVR();
    auto mosaic = std::make_unique<Vdis_MosaicParams>();
    std::memset(mosaic.get(), 0, sizeof *mosaic);
    mosaic->numberOfWindows = 2;
    mosaic->winList[0] = {0, 0, 960, 1080};
    mosaic->winList[1] = {960, 0, 960, 1080};
    mosaic->chnMap[0] = 3;
    mosaic->chnMap[1] = 4;
    mosaic->outputFPS = 30;

    mark();
    EXPECT_EQ(multich_hdsdidvr_set_mosaic(VDIS_DEV_DVO2, mosaic.get()), 0);
    const auto msgs = since();
    const auto switches = decodeSwitches(msgs);
    // Channel 0 is enabled because HDMI still shows it, 3 and 4 because of the new DVO2 mosaic.
    // Channels on neither display are disabled.
    EXPECT_EQ(switches.first, (std::vector<uint32_t>{0, 3, 4}));
    EXPECT_EQ(switches.second, (std::vector<uint32_t>{1, 2}));
    const ChainMsg* layout = find(msgs, kSw31, 0x8000u);
    ASSERT_NE(layout, nullptr);
    // The command carries the complete layout, 8 + 32 * 44 + 4 = 1420 bytes, however few windows
    // are used.
    EXPECT_EQ(layout->prm.size(), 1420u);
    EXPECT_EQ(layout->w(4), 2u);
    EXPECT_EQ(layout->w(8), 3u);
    EXPECT_EQ(layout->w(12), kNone);
    // The second window starts at 8 + 32 = 40, and its horizontal position is 12 bytes further on.
    EXPECT_EQ(layout->w(8 + 32 + 12), 960u);
    EXPECT_EQ(layout->w(1416), 30u);
    // Changing one display must not send a layout to the other one.
    EXPECT_EQ(find(msgs, kSw30, 0x8000u), nullptr);

    // HDMI now shows channel 2 only: 2 (HDMI), 3 and 4 (DVO2) enabled.
    mosaic->numberOfWindows = 1;
    // Only the first entry changes. The old channel 4 in the second entry lies beyond the window
    // count and does not count for HDMI.
    mosaic->chnMap[0] = 2;
    mark();
    EXPECT_EQ(multich_hdsdidvr_set_mosaic(VDIS_DEV_HDMI, mosaic.get()), 0);
    const auto again = decodeSwitches(since());
    // DVO2 still contributes the 3 and 4 of the previous call. Channel 0 drops out because no
    // display shows it any longer.
    EXPECT_EQ(again.first, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(again.second, (std::vector<uint32_t>{0, 1}));

    mark();
    // Refused before anything is sent, and without an assert report.
    EXPECT_EQ(multich_hdsdidvr_set_mosaic(VDIS_DEV_SD, mosaic.get()), -1);
    EXPECT_TRUE(since().empty());
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    MultiCh_deleteHdSdiDVR();
}

// More encoder channels than the codec map has entries: reported, the
// record holds the five mapped channels only.
TEST_F(HdSdiDvr, EightEncoderChannelsAreReported)
{
    // Four main and four second-stream channels make 8, three more than the codec map covers.
    init(4, 4);
    mark();
    MultiCh_createHdSdiDVR();
    const auto msgs = since();
    EXPECT_GE(OSA_getAssertCount(), 1u);
    const ChainMsg* enc = find(msgs, kEnc, SYSTEM_CMD_CREATE);
    ASSERT_NE(enc, nullptr);
    // The last mapped channel keeps its codec, so the excess channels do not disturb the valid
    // ones.
    EXPECT_EQ(enc->w(12 + 88 * 4), 9u);
    // Covers all 22 words, 88 bytes, of channels 5 to 7, which must still be zero.
    for (uint32_t c = 5; c < 8; c++)
        for (uint32_t w = 0; w < 22; w++)
            EXPECT_EQ(enc->w(12 + 88 * c + 4 * w), 0u) << c << " " << w;
    // The report does not stop the build: all links are created, and all of them can be deleted
    // again.
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), kCreates);
    mark();
    MultiCh_deleteHdSdiDVR();
    EXPECT_EQ(linksOf(since(), SYSTEM_CMD_DELETE), kCreates);
}

// Building three times without a delete fills the created-link list: the
// overflow is reported, the list keeps its first 64 links.
TEST_F(HdSdiDvr, CreatedLinkListNeverOverflows)
{
    init();
    // One build creates 25 links, so two builds fit with 50 and the third would need 75. The list
    // is full after 14 links of the third build.
    for (int i = 0; i < 3; i++)
        MultiCh_createHdSdiDVR();
    EXPECT_GE(OSA_getAssertCount(), 1u);
    mark();
    MultiCh_deleteHdSdiDVR();
    // The delete works from the list, so it sends 64 commands and not 75, with the same links
    // named more than once.
    EXPECT_EQ(linksOf(since(), SYSTEM_CMD_DELETE).size(), 64u);
}

}  // namespace
