// The custom chain against the fake cores: the pieces each flag builds.
#include "chain_fixture.h"

#include "../src/multich_usecases_b.h"

namespace {

// The ids are written out as numbers, so a link that is renumbered in the chain fails here. The
// leading digit is the core, and 3 is the host.
constexpr uint32_t kCap = 0x20000021u, kSel = 0x2000001cu, kDei28 = 0x20000028u, kDei29 = 0x20000029u;
constexpr uint32_t kDa = 0x2000000au, kDb = 0x2000000bu, kSw31 = 0x20000031u, kNsf = 0x20000022u;
constexpr uint32_t kMe = 0x2000000eu, kMf = 0x2000000fu, kSw30 = 0x20000030u, kSd = 0x2000002cu;
constexpr uint32_t kBOutH = 0x30000018u, kBInV = 0x1000001au, kDec = 0x10000022u, kOutV = 0x10000000u;
constexpr uint32_t kInVpss = 0x20000002u;
constexpr uint32_t kOutVpss = 0x20000000u, kInV = 0x10000002u, kEnc = 0x10000021u, kBOutV = 0x10000018u;
constexpr uint32_t kBInH = 0x3000001au;

// Each list is one piece of the chain in creation order, from source to sink. This one runs from
// the host's bitstream output through the decoder to the VPSS core.
const std::vector<uint32_t> kDecode = {kBOutH, kBInV, kDec, kOutV, kInVpss};
const std::vector<uint32_t> kOnePort = {kCap, kSel, kDei28, kDa, kMe, kMf};
// The one-port list with a second path inserted before the two merges, which are created only
// after everything that feeds them.
const std::vector<uint32_t> kTwoPorts = {kCap, kSel, kDei28, kDa, kDei29, kDb, kSw31, kNsf, kMe, kMf};
const std::vector<uint32_t> kSdOut = {kSw30, kSd};
const std::vector<uint32_t> kEncode = {kOutVpss, kInV, kEnc, kBOutV, kBInH};

// Appends the pieces in the order given, which is also the creation order the test expects.
std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

using Custom = ChainTest;

// The cases run one after another on the same fixture, so each delete has to leave a state the
// next build can start from. Capture disabled means two things here: without decode the capture
// and encode pieces are built anyway, with decode they are left out.
TEST_F(Custom, FlagsChooseThePieces)
{
    struct Case {
        const char* what;
        uint16_t capture, decode, secondary;
        std::vector<uint32_t> creates;
        uint32_t sdInput;            // SWMS 0x20000030's input
        std::vector<uint32_t> mfIn;  // merge 0x2000000f's input links
    } cases[] = {
        {"decode 0, capture forced on, two ports", 0, 0, 1, join({kTwoPorts, kSdOut, kEncode}), kMf, {kDa, kDb}},
        {"decode and capture, one port", 1, 1, 0, join({kDecode, kOnePort, kSdOut, kEncode}), kMf, {kDa, kInVpss}},
        {"decode and capture, two ports", 1, 1, 1, join({kDecode, kTwoPorts, kSdOut, kEncode}), kMf,
         {kDa, kDb, kInVpss}},
        {"decode only", 0, 1, 0, join({kDecode, kSdOut}), kInVpss, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case, so that a report is charged to the flags that caused it.
        OSA_resetAssertCount();
        params_.systemUseCase = 8;
        params_.captureEnable = c.capture;
        params_.decodeEnable = c.decode;
        params_.secondaryStreamEnable = c.secondary;
        vdec_.numChn = 2;
        init();
        // Written after init(), directly into the module's own configuration.
        gVencModuleContext.vencConfig.mainStreamChannels = 2;
        mark();
        MultiCh_createCustomVcapVencVdecVdis();
        const auto msgs = since();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
        EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), c.creates);
        // This chain must leave 0xa000 and 0xa001 alone, whereas the HD-SDI chain sends both.
        EXPECT_EQ(find(msgs, 0x2000003fu, 0xa000u), nullptr);
        EXPECT_EQ(find(msgs, 0x2000003fu, 0xa001u), nullptr);
        const ChainMsg* map = find(msgs, 0x1000003fu, 0x9008u);
        ASSERT_NE(map, nullptr);
        // The whole channel series sits on the first engine, and the second one must stay empty.
        EXPECT_EQ(engineMap(*map)[0].first, series(0, 1, 8));
        EXPECT_EQ(engineMap(*map)[0].second, series(0, 1, 8));
        EXPECT_TRUE(engineMap(*map)[1].first.empty());
        // The engine map has to reach the video core before the first link of the chain is
        // created, whichever link that is for the flags at hand.
        EXPECT_LT(indexOf(msgs, 0x1000003fu, 0x9008u), indexOf(msgs, c.creates[0], SYSTEM_CMD_CREATE));

        // Each entry is a link, a byte offset into its create record and the word expected there.
        // For the mosaic link the layout starts at 48 and is 1420 bytes long, so the fields after
        // it begin at 48 + 1420 = 0x5bc.
        expectFields(msgs, {{kSw30, 0, 1}, {kSw30, 4, 5}, {kSw30, 36, c.sdInput}, {kSw30, 40, 0},
                            {kSw30, 44, kSd}, {kSw30, 0x5bc, 1}, {kSw30, 0x5c0, 0}, {kSw30, 0x5c4, 0},
                            {kSw30, 0x5cc, 255}, {kSw30, 0x5d4, 0}, {kSw30, 0x5d8, 0}, {kSw30, 0x5dc, 1},
                            {kSd, 0, 1}, {kSd, 8, kSw30}, {kSd, 12, 0}, {kSd, 24, 0}, {kSd, 32, 5}});
        // The decoded pictures go into the merge when capture runs and straight to the SD mosaic
        // when it does not.
        if (c.decode)
            expectFields(msgs, {{kInVpss, 8, c.sdInput == kMf ? kMf : kSw30}, {kDec, 12 + 32, 5},
                                {kDec, 12 + 44, 0}});
        if (!c.mfIn.empty()) {
            const ChainMsg* mf = find(msgs, kMf, SYSTEM_CMD_CREATE);
            ASSERT_NE(mf, nullptr);
            // The merge record starts with the number of inputs, followed by pairs of 8 bytes
            // whose first word is the source link. Three inputs thus lie at 4, 12 and 20. The next
            // link is at 4 + 6 * 8 = 52, behind room for six pairs.
            EXPECT_EQ(mf->w(0), c.mfIn.size());
            for (uint32_t i = 0; i < c.mfIn.size(); i++)
                EXPECT_EQ(mf->w(4 + 8 * i), c.mfIn[i]) << i;
            EXPECT_EQ(mf->w(52), kSw30);
            const bool two = c.secondary != 0;
            // With one port the select passes channels 0 and 1 to the DEI. With two ports it
            // passes only channel 0, and the second port goes directly to the other DEI.
            expectFields(msgs, {
                {kCap, 0, two ? 0x00020000u : 0x00010000u}, {kCap, 292, kSel}, {kCap, 296, two ? kDei29 : 0},
                {kCap, 308, 0}, {kCap, 320, 1}, {kCap, 324, 8}, {kCap, 4 + 36, 0},
                {kSel, 0, 1}, {kSel, 4, kCap}, {kSel, 8, 0}, {kSel, 12, kDei28}, {kSel, 36, 0},
                {kSel, 40, two ? 1u : 2u}, {kSel, 44, 0}, {kSel, 48, two ? 0u : 1u},
                {kDei28, 0, kSel}, {kDei28, 12, kDa}, {kDei28, 28, 0}, {kDei28, 32, 1}, {kDei28, 36, 0},
                {kDei28, 52, 0}, {kDei28, 888, 60}, {kDei28, 892, 30},
                {kDa, 0, kDei28}, {kDa, 4, 1}, {kDa, 8, 2}, {kDa, 12, kMe}, {kDa, 16, kMf},
                {kMe, 0, two ? 2u : 1u}, {kMe, 4, kDa}, {kMe, 8, 0}, {kMe, 52, kOutVpss}, {kOutVpss, 0, kMe},
            });
            if (two) {
                const uint32_t l = 48;  // layout
                // Windows take 32 bytes each from l + 8, with the position at +12 and +16 and the
                // size at +20 and +24. Window 3 starts at 360, 288 and window 2 at 0, 288: four
                // quarters of a 720x576 picture. The frame rate follows 44 windows, at 8 + 32 * 44
                // = 1416.
                expectFields(msgs, {
                    {kCap, 4 + 72 + 36, 1}, {kDei29, 0, kCap}, {kDei29, 4, 1}, {kDei29, 12, kDb},
                    {kDb, 0, kDei29}, {kDb, 12, kSw31}, {kDb, 16, kMf},
                    {kSw31, 0, 1}, {kSw31, 4, 5}, {kSw31, 36, kDb}, {kSw31, 40, 0}, {kSw31, 44, kNsf},
                    {kSw31, 0x5bc, 1}, {kSw31, 0x5c0, 0},
                    {kSw31, l + 4, 4}, {kSw31, l + 8 + 32 * 3, 3}, {kSw31, l + 8 + 32 * 3 + 12, 360},
                    {kSw31, l + 8 + 32 * 3 + 16, 288}, {kSw31, l + 8 + 32 * 2 + 12, 0},
                    {kSw31, l + 8 + 32 * 2 + 16, 288}, {kSw31, l + 8 + 32 * 1 + 20, 360},
                    {kSw31, l + 8 + 32 * 1 + 24, 288}, {kSw31, l + 1416, 30},
                    {kNsf, 0, kSw31}, {kNsf, 8, 1}, {kNsf, 12, kMe}, {kNsf, 32, 30}, {kNsf, 36, 30},
                    {kMe, 12, kNsf}, {kMe, 16, 0},
                });
                const ChainMsg* sync = find(msgs, 0x20000036u, 0xa006u);
                ASSERT_NE(sync, nullptr);
                EXPECT_EQ(sync->w(8), 0x2000002cu);  // the SD display, set before the capture chain
                EXPECT_EQ(sync->w(4), kSw31);
                EXPECT_EQ(sync->w(16), 0u);
                EXPECT_EQ(sync->w(12), 11u);  // the duplicator's channels as the fake core counts them
                // Channel records are 60 bytes each from offset 20, so these words belong to
                // channel 4, whose record starts at 260.
                EXPECT_EQ(sync->w(20 + 60 * 4 + 4), 4u);
                EXPECT_EQ(sync->w(20 + 60 * 4 + 28), 1u);
                EXPECT_EQ(sync->w(20 + 60 * 4 + 32), 120u);
                EXPECT_EQ(sync->w(20 + 60 * 4 + 36), 120u);
            } else {
                EXPECT_EQ(find(msgs, 0x20000036u, 0xa006u), nullptr);
            }
        }
        uint32_t disp = 0;
        // Starts from disp = 0, so a failing lookup counts as "not mapped". The entry must read 1
        // exactly when the decode piece was built.
        EXPECT_EQ(MultiCh_getDec2DispMap(3, 1, &disp) == 0 && disp == 1, c.decode != 0);

        mark();
        MultiCh_deleteCustomVcapVencVdecVdis();
        auto deletes = linksOf(since(), SYSTEM_CMD_DELETE);
        auto created = c.creates;
        // Both lists are sorted because only completeness matters here: every created link is
        // deleted once, in whatever order.
        std::sort(created.begin(), created.end());
        std::sort(deletes.begin(), deletes.end());
        EXPECT_EQ(deletes, created);
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
}

}  // namespace
