// The sixteen-channel capture-encode-display chain against the fake cores.
#include "chain_fixture.h"

#include "../src/multich_usecases_b.h"

namespace {

constexpr uint32_t kCap = 0x20000021u, kDei0 = 0x20000026u, kDei1 = 0x20000028u, kNsf = 0x20000022u;
constexpr uint32_t kSc = 0x20000034u, kFOutH = 0x20000014u, kFInH = 0x30000016u, kFOutHost = 0x30000013u;
constexpr uint32_t kFInV = 0x20000016u, kAlg = 0x21u, kFOutD = 0x20000013u, kFInD = 0x16u, kBOutD = 0x18u;
constexpr uint32_t kEnc = 0x10000021u, kBOutV = 0x10000018u, kSwMs = 0x20000030u, kHdmi = 0x2000002au;
constexpr uint32_t kMe = 0x2000000eu, kMf = 0x2000000fu, kM10 = 0x20000010u, kDa = 0x2000000au, kDb = 0x2000000bu;
constexpr uint32_t kOutVpss = 0x20000000u, kInVideo = 0x10000002u;
constexpr uint32_t kNone = 0xffffffffu;

class VcapVencVdis : public ChainTest {
protected:
    // The encoder counts are written after the base init() and before the create call. Two main
    // channels and no second stream mean that just the first two encoder records are filled.
    void init()
    {
        ChainTest::init();
        Venc_Params& enc = gVencModuleContext.vencConfig;
        enc.mainStreamChannels = 2;
        enc.secondStreamChannels = 0;
    }
};

TEST_F(VcapVencVdis, OsdAndScdShareTheDspBranch)
{
    params_.systemUseCase = 2;
    params_.osdEnable = 1;
    params_.scdEnable = 1;
    init();
    mark();
    MultiCh_createVcapVencVdis();
    const auto msgs = since();
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // The two merges are created before their consumers. The DSP branch comes next, then the
    // encode path, and the preview path through the host last.
    const std::vector<uint32_t> creates = {kCap, kDa, kDb, kM10, kSc, kNsf, kDei0, kDei1, kMf, kMe,
                                           kFOutD, kFInD, kAlg, kBOutD, 0x3000001au,
                                           kOutVpss, kInVideo, kEnc, kBOutV, 0x3000001bu,
                                           kFOutH, kFInH, kFOutHost, kFInV, kSwMs, kHdmi};
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), creates);
    // These three commands must precede the capture link; their order among themselves is not
    // checked.
    for (uint32_t cmd : {0xa001u, 0xa000u, 0x9009u})
        EXPECT_LT(indexOf(msgs, 0x2000003fu, cmd), indexOf(msgs, kCap, SYSTEM_CMD_CREATE)) << std::hex << cmd;
    const ChainMsg* map = find(msgs, 0x1000003fu, 0x9008u);
    ASSERT_NE(map, nullptr);
    const auto engines = engineMap(*map);
    // With start, step and count, the series are 0, 2 to 46 and 1, 3 to 47: even channels go to
    // engine 0 and odd ones to engine 1.
    EXPECT_EQ(engines[0].first, series(0, 2, 24));
    EXPECT_EQ(engines[1].first, series(1, 2, 24));
    EXPECT_TRUE(engines[2].first.empty() && engines[0].second.empty());

    // The OSD part is 64 records of 552 bytes from byte 24, so the SCD part starts at 24 + 552 *
    // 64 = 35352.
    const uint32_t scd = 35352;
    // SCD channel records start 44 bytes into that part and take 1084 bytes each. Sixteen of them
    // end at 35396 + 1084 * 16 = 52740, the offset of the three closing words checked below.
    const uint32_t ch5 = 35396 + 1084 * 5;
    // Queue numbers have to agree at both ends. kDei0 sends queue 0 to kMf and queues 1 and 2 to
    // kMe, so kMe lists it twice, at offsets 4 and 28. For the SCD channel, 264 entries of 16 bits
    // start at ch5 + 28; a 32-bit word holds two of them, and 2 * 262 reaches the last pair.
    expectFields(msgs, {
        {kCap, 292, kDa}, {kCap, 296, kDb}, {kCap, 308, 0}, {kCap, 316, 1}, {kCap, 320, 1}, {kCap, 324, 0},
        {kCap, 332, 4}, {kCap, 4 + 36, 0}, {kCap, 4 + 72 * 2 + 36, 1}, {kCap, 4 + 72 * 3 + 12, 0x203},
        {kDa, 0, kCap}, {kDa, 4, 0}, {kDa, 8, 2}, {kDa, 12, kDei0}, {kDa, 16, kM10},
        {kDb, 0, kCap}, {kDb, 4, 1}, {kDb, 12, kDei1}, {kDb, 16, kM10},
        {kM10, 0, 2}, {kM10, 4, kDa}, {kM10, 8, 1}, {kM10, 12, kDb}, {kM10, 16, 1}, {kM10, 52, kSc},
        {kSc, 0, kM10}, {kSc, 8, kNsf}, {kSc, 20, 1}, {kSc, 24, 1}, {kSc, 28, 2}, {kSc, 32, 1}, {kSc, 36, 1},
        {kSc, 40, 1}, {kSc, 44, 0}, {kSc, 48, 60}, {kSc, 52, 30}, {kSc, 56, 1},
        {kNsf, 0, kSc}, {kNsf, 8, 1}, {kNsf, 12, kMe}, {kNsf, 20, 1}, {kNsf, 28, 6}, {kNsf, 32, 30},
        {kDei0, 0, kDa}, {kDei0, 4, 0}, {kDei0, 8, kMf}, {kDei0, 12, kMe}, {kDei0, 16, kMe},
        {kDei0, 28, 1}, {kDei0, 32, 1}, {kDei0, 36, 1}, {kDei0, 40, 0}, {kDei0, 0x34, 0}, {kDei0, 888, 60},
        {kDei0, 0x394, 1}, {kDei0, 892, 30}, {kDei1, 0, kDb}, {kDei1, 76 + 320 + 20 * 7 + 8, 1},
        {kMf, 0, 2}, {kMf, 4, kDei0}, {kMf, 8, 0}, {kMf, 12, kDei1}, {kMf, 52, kFOutH},
        {kMe, 0, 5}, {kMe, 4, kDei0}, {kMe, 8, 1}, {kMe, 12, kDei1}, {kMe, 16, 1}, {kMe, 20, kNsf},
        {kMe, 24, 0}, {kMe, 28, kDei0}, {kMe, 32, 2}, {kMe, 36, kDei1}, {kMe, 40, 2}, {kMe, 52, kFOutD},
        // DSP branch
        {kFOutD, 0, kMe}, {kFOutD, 8, kOutVpss}, {kFOutD, 36, kFInD}, {kFOutD, 40, 1}, {kFOutD, 44, 1},
        {kFOutD, 48, 1}, {kFOutD, 52, 0},
        {kFInD, 0, kFOutD}, {kFInD, 8, kAlg}, {kFInD, 44, 1}, {kFInD, 48, 1}, {kFInD, 52, 0},
        {kAlg, 0, 1}, {kAlg, 4, 1}, {kAlg, 8, kFInD}, {kAlg, 16, kBOutD}, {kAlg, 24 + 552 * 9, 320},
        {kAlg, 24 + 552 * 9 + 12, 9},
        {kAlg, scd, 352}, {kAlg, scd + 4, 240}, {kAlg, scd + 8, 352}, {kAlg, scd + 12, 3}, {kAlg, scd + 20, 2},
        {kAlg, scd + 24, 5}, {kAlg, scd + 36, 30}, {kAlg, scd + 40, 2},
        {kAlg, ch5, 5}, {kAlg, ch5 + 4, 3}, {kAlg, ch5 + 16, 1}, {kAlg, ch5 + 20, 100}, {kAlg, ch5 + 24, 264},
        {kAlg, ch5 + 28, 2 | (2u << 16)}, {kAlg, ch5 + 28 + 2 * 262, 2 | (2u << 16)},
        {kAlg, 52740, 3}, {kAlg, 52744, 0}, {kAlg, 52748, 16},
        {kBOutD, 0, kAlg}, {kBOutD, 8, 0x3000001au}, {kBOutD, 44, 1}, {kBOutD, 48, 1}, {kBOutD, 52, 0},
        {0x3000001au, 0, kBOutD}, {0x3000001au, 48, 1}, {0x3000001au, 52, 0},
        // encode path
        {kOutVpss, 0, kFOutD}, {kOutVpss, 8, kInVideo}, {kOutVpss, 44, 0}, {kOutVpss, 48, 1}, {kOutVpss, 52, 1},
        {kInVideo, 8, kEnc}, {kInVideo, 44, 1}, {kInVideo, 48, 0},
        {kEnc, 0, kInVideo}, {kEnc, 8, kBOutV}, {kEnc, 12, 9}, {kEnc, 12 + 88, 9}, {kEnc, 12 + 176, 0},
        {kEnc, 5644, 6}, {kEnc, 5648, 4}, {kEnc, 5652, 0},
        {kBOutV, 0, kEnc}, {kBOutV, 8, 0x3000001bu}, {0x3000001bu, 0, kBOutV},
        // preview through the host
        {kFOutH, 0, kMf}, {kFOutH, 8, kFInH}, {kFOutH, 44, 0}, {kFOutH, 48, 1}, {kFOutH, 52, 1},
        {kFInH, 0, kFOutH}, {kFInH, 32, 1}, {kFInH, 52, 1},
        {kFOutHost, 8, kFInV}, {kFOutHost, 52, 1}, {kFOutHost, 92, 2},
        {kFInV, 0, kFOutHost}, {kFInV, 8, kSwMs}, {kFInV, 44, 1}, {kFInV, 48, 0}, {kFInV, 52, 1},
        {kSwMs, 0, 1}, {kSwMs, 4, 5}, {kSwMs, 36, kFInV}, {kSwMs, 40, 0}, {kSwMs, 44, kHdmi}, {kSwMs, 0x5bc, 13},
        {kSwMs, 0x5c0, 13}, {kSwMs, 0x5c4, 1}, {kSwMs, 0x5cc, 0}, {kSwMs, 0x5d4, 1}, {kSwMs, 0x5d8, 1},
        {kSwMs, 0x5dc, 1},
        {kHdmi, 8, kSwMs}, {kHdmi, 24, 13},
    });
    // Host bit receivers take their ids in creation order. The DSP branch already has 0x3000001a,
    // so the encoder's stream arrives at 0x3000001b.
    EXPECT_EQ(gVencModuleContext.ipcBitsInHostId, 0x3000001bu);

    mark();
    MultiCh_deleteVcapVencVdis();
    const auto del = since();
    auto deletes = linksOf(del, SYSTEM_CMD_DELETE);
    auto created = creates;
    std::sort(created.begin(), created.end());
    // The comparison sorts a copy because the checks below still need the real first and last
    // deletion.
    auto sorted = deletes;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, created) << "every link once";
    EXPECT_EQ(deletes.front(), kCap);
    EXPECT_EQ(deletes.back(), kBOutD);
    // The DSP's bit output must be gone before command 0x900a is sent.
    EXPECT_LT(indexOf(del, kBOutD, SYSTEM_CMD_DELETE), indexOf(del, 0x2000003fu, 0x900au));
    // indexOf() yields the list's size for a message that was not sent, which would satisfy the
    // comparison above, so the command's presence is checked on its own.
    EXPECT_NE(indexOf(del, 0x2000003fu, 0x900au), del.size());
    EXPECT_EQ(gVdisModuleContext.ipcFramesOutHostId, kNone);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// With OSD and SCD both off there is no DSP link at all. kMe then names kOutVpss as its consumer,
// and the encoder's host receiver moves up to 0x3000001a, the id the DSP branch takes when it
// exists.
TEST_F(VcapVencVdis, WithoutDspTheMergeFeedsTheEncoderDirectly)
{
    params_.systemUseCase = 2;
    init();
    mark();
    MultiCh_createVcapVencVdis();
    const auto msgs = since();
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    const std::vector<uint32_t> creates = {kCap, kDa, kDb, kM10, kSc, kNsf, kDei0, kDei1, kMf, kMe,
                                           kOutVpss, kInVideo, kEnc, kBOutV, 0x3000001au,
                                           kFOutH, kFInH, kFOutHost, kFInV, kSwMs, kHdmi};
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), creates);
    expectFields(msgs, {{kMe, 52, kOutVpss}, {kOutVpss, 0, kMe}, {kBOutV, 8, 0x3000001au}});
    mark();
    MultiCh_deleteVcapVencVdis();
    auto deletes = linksOf(since(), SYSTEM_CMD_DELETE);
    auto created = creates;
    std::sort(created.begin(), created.end());
    std::sort(deletes.begin(), deletes.end());
    EXPECT_EQ(deletes, created);
}

// The frames producer describing other than one queue is reported.
TEST_F(VcapVencVdis, FramesProducerWithTwoQueuesIsReported)
{
    params_.systemUseCase = 2;
    init();
    // Changed after init() and before the create call, which reads this description to set up
    // kFOutHost, the host's producer for the preview path.
    host(kFInH).linkInfo().numQue = 2;
    MultiCh_createVcapVencVdis();
    // Exactly one assert is expected, and creation still returns. The count is read before
    // deletion so that it covers the create call alone.
    EXPECT_EQ(OSA_getAssertCount(), 1u);
    MultiCh_deleteVcapVencVdis();
}

}  // namespace
