// The four-channel capture-encode-display chain against the fake cores.
#include "chain_fixture.h"

#include "../src/multich_usecases_b.h"

namespace {

constexpr uint32_t kCap = 0x20000021u, kDei0 = 0x20000026u, kDei1 = 0x20000028u, kNsf = 0x20000022u;
constexpr uint32_t kSc4 = 0x20000034u, kSc5 = 0x20000035u;
constexpr uint32_t kFOutH = 0x20000014u, kFInH = 0x30000016u, kFOutHost = 0x30000013u, kFInV = 0x20000016u;
constexpr uint32_t kAlg = 0x21u, kFOutD = 0x20000013u, kFInD = 0x16u, kBOutD = 0x18u;
constexpr uint32_t kEnc = 0x10000021u, kBOutV = 0x10000018u, kHdmi = 0x2000002au, kDvo2 = 0x2000002bu;
constexpr uint32_t kMe = 0x2000000eu, kMf = 0x2000000fu, kM10 = 0x20000010u, kM11 = 0x20000011u, kM12 = 0x20000012u;
constexpr uint32_t kDa = 0x2000000au, kDb = 0x2000000bu, kDc = 0x2000000cu;
constexpr uint32_t kOutVpss = 0x20000000u, kInVideo = 0x10000002u;

// Base for the capture tests. The OSD and SCD switches are set by a test before init(), and a test
// that leaves them alone gets the shorter chain.
class MultiChHd : public ChainTest {
protected:
    void SetUp() override
    {
        ChainTest::SetUp();
        params_.systemUseCase = 3;
    }
    // Takes the place of the base init() for these tests: the encoder's channel counts are written
    // after the base call and before the chain is built, giving four main streams and no second
    // streams.
    void init()
    {
        ChainTest::init();
        gVencModuleContext.vencConfig.mainStreamChannels = 4;
        gVencModuleContext.vencConfig.secondStreamChannels = 0;
    }
};

TEST_F(MultiChHd, OsdAndScd)
{
    params_.osdEnable = 1;
    params_.scdEnable = 1;
    init();
    mark();
    MultiChHd_createVcapVencVdis();
    const auto msgs = since();
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    // With both switches on there are 30 links. The branch from kFOutD to kBOutD takes host link
    // 0x3000001a, so the encoder's bitstream goes to 0x3000001b.
    const std::vector<uint32_t> creates = {
        kCap, kDa, kDb, kMe, kMf, kDei0, kDei1, kSc4, kSc5, kM10, kNsf, kM11, kM12,
        kFOutD, kFInD, kAlg, kBOutD, 0x3000001au, kDc, kOutVpss, kInVideo, kEnc, kBOutV, 0x3000001bu,
        kFOutH, kFInH, kFOutHost, kFInV, kHdmi, kDvo2};
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), creates);
    // A command that was never sent also fails here, since its index is then the size of the list.
    for (uint32_t cmd : {0xa001u, 0xa000u, 0x9009u})
        EXPECT_LT(indexOf(msgs, 0x2000003fu, cmd), indexOf(msgs, kCap, SYSTEM_CMD_CREATE)) << std::hex << cmd;
    const ChainMsg* map = find(msgs, 0x1000003fu, 0x9008u);
    ASSERT_NE(map, nullptr);
    const auto engines = engineMap(*map);
    // Channels 0 to 3 alternate between the first two engines and 4 to 11 all go to the third,
    // though only four channels are encoded here.
    EXPECT_EQ(engines[0].first, (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(engines[1].first, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(engines[2].first, series(4, 1, 8));

    // Byte offset of channel 3's entry in the kAlg record: entries are 1084 bytes apart from
    // 35396, so this is 38648. Its first word must be the channel number.
    const uint32_t ch3 = 35396 + 1084 * 3;
    // Connections are checked from both ends: kM12 names kFOutD as its next link at byte 52, and
    // kFOutD names kM12 at byte 0. A merge record lists its inputs as link and queue pairs from
    // byte 4, so kM12 reads queue 1 of kDei0 at 4 and 8, kDei1 at 12 and kNsf at 20.
    std::vector<Field> fields = {
        {kCap, 292, kDa}, {kCap, 296, kDb}, {kCap, 308, 0}, {kCap, 312, 1}, {kCap, 316, 0}, {kCap, 332, 4},
        {kDa, 8, 3}, {kDa, 12, kDei0}, {kDa, 16, kMe}, {kDa, 20, kMf}, {kDb, 4, 1}, {kDb, 20, kMf},
        {kMe, 4, kDa}, {kMe, 8, 1}, {kMe, 12, kDb}, {kMe, 16, 1}, {kMe, 52, kSc4},
        {kMf, 4, kDa}, {kMf, 8, 2}, {kMf, 12, kDb}, {kMf, 16, 2}, {kMf, 52, kSc5},
        {kSc4, 0, kMe}, {kSc4, 8, kM10}, {kSc4, 44, 3}, {kSc4, 48, 30}, {kSc4, 52, 30},
        {kSc5, 0, kMf}, {kSc5, 8, kM10}, {kSc5, 44, 3},
        {kM10, 0, 2}, {kM10, 4, kSc4}, {kM10, 12, kSc5}, {kM10, 52, kNsf},
        {kNsf, 0, kM10}, {kNsf, 8, 1}, {kNsf, 12, kM12}, {kNsf, 28, 4}, {kNsf, 32, 30}, {kNsf, 36, 30},
        {kDei0, 0, kDa}, {kDei0, 8, kM11}, {kDei0, 12, kM12}, {kDei0, 16, 0xffffffffu}, {kDei0, 28, 1},
        {kDei0, 32, 1}, {kDei0, 36, 0}, {kDei0, 888, 60}, {kDei1, 0, kDb}, {kDei1, 888, 60},
        {kM11, 0, 2}, {kM11, 4, kDei0}, {kM11, 12, kDei1}, {kM11, 52, kDc},
        {kM12, 0, 3}, {kM12, 4, kDei0}, {kM12, 8, 1}, {kM12, 12, kDei1}, {kM12, 20, kNsf}, {kM12, 52, kFOutD},
        {kFOutD, 0, kM12}, {kFOutD, 8, kOutVpss}, {kFOutD, 36, kFInD}, {kFOutD, 40, 1},
        {kAlg, 0, 1}, {kAlg, 4, 1}, {kAlg, 16, kBOutD}, {kAlg, ch3, 3}, {kAlg, ch3 + 16, 1}, {kAlg, ch3 + 24, 264},
        {kAlg, 52744, 0}, {kAlg, 52748, 4},
        // previews: the direct one to DVO2, the host-returned one to HDMI
        {kDc, 0, kM11}, {kDc, 8, 2}, {kDc, 12, kFOutH}, {kDc, 16, kDvo2},
        {kFOutH, 0, kDc}, {kFOutH, 4, 0}, {kFOutH, 8, kFInH}, {kFInH, 0, kFOutH}, {kFInH, 32, 1},
        {kFInV, 0, kFOutHost}, {kFInV, 8, kHdmi},
        {kHdmi, 0, 1}, {kHdmi, 8, kFInV}, {kHdmi, 12, 0}, {kDvo2, 8, kDc}, {kDvo2, 12, 1},
        {kEnc, 5644, 3}, {kEnc, 5648, 3}, {kEnc, 5652, 3}, {kEnc, 5656, 3}, {kEnc, 5660, 0},
        {kOutVpss, 0, kFOutD},
    };
    // The four port entries are 72 bytes apart from byte 4 and end at 292, where the output queues
    // checked above begin.
    for (uint32_t k = 0; k < 4; k++) {
        const uint32_t p = 4 + 72 * k;
        // The last word splits the ports in pairs: 0 for ports 0 and 1, 1 for ports 2 and 3. For
        // port 2 it is read from 4 + 144 + 36 = 184.
        const uint32_t port[10] = {k, 0x400, 6, 6, 1, 1, 0, 704, 240, k < 2 ? 0u : 1u};
        for (uint32_t w = 0; w < 10; w++)
            fields.push_back({kCap, p + 4 * w, port[w]});
    }
    expectFields(msgs, fields);

    mark();
    MultiChHd_deleteVcapVencVdis();
    const auto del = since();
    // The delete order is not fixed by this test; sorting both lists still catches a link that was
    // missed or deleted twice.
    auto deletes = linksOf(del, SYSTEM_CMD_DELETE);
    auto created = creates;
    std::sort(created.begin(), created.end());
    std::sort(deletes.begin(), deletes.end());
    EXPECT_EQ(deletes, created) << "every link once";
    EXPECT_NE(indexOf(del, 0x2000003fu, 0x900au), del.size());
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

TEST_F(MultiChHd, NeitherOsdNorScd)
{
    init();
    mark();
    MultiChHd_createVcapVencVdis();
    const auto msgs = since();
    // Five links fewer than with both switches on: kFOutD, kFInD, kAlg, kBOutD and one host link
    // are gone. The encoder's bitstream now gets 0x3000001a, the first of the two host ids.
    const std::vector<uint32_t> creates = {
        kCap, kDa, kDb, kMe, kMf, kDei0, kDei1, kSc4, kSc5, kM10, kNsf, kM11, kM12,
        kDc, kOutVpss, kInVideo, kEnc, kBOutV, 0x3000001au, kFOutH, kFInH, kFOutHost, kFInV, kHdmi, kDvo2};
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), creates);
    // With the side branch gone, kM12 feeds kOutVpss directly, and both ends must name each other.
    expectFields(msgs, {{kM12, 52, kOutVpss}, {kOutVpss, 0, kM12}, {kBOutV, 8, 0x3000001au}});
    mark();
    MultiChHd_deleteVcapVencVdis();
    auto deletes = linksOf(since(), SYSTEM_CMD_DELETE);
    auto created = creates;
    std::sort(created.begin(), created.end());
    std::sort(deletes.begin(), deletes.end());
    EXPECT_EQ(deletes, created);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

}  // namespace
