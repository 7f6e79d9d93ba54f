// The decode-display chain against the fake cores.
#include "chain_fixture.h"

#include "../src/multich_usecases_b.h"

namespace {

constexpr uint32_t kBitsOutHost = 0x30000018u, kBitsIn = 0x1000001au, kDec = 0x10000022u;
constexpr uint32_t kIpcOut = 0x10000000u, kIpcIn = 0x20000002u, kMpSc = 0x20000037u, kDup = 0x2000000au;
constexpr uint32_t kSwMs0 = 0x20000030u, kSwMs1 = 0x20000031u, kDisp0 = 0x2000002au, kDisp1 = 0x2000002bu;
// Stands in an id field that names no link; the module contexts are expected to hold it again once
// the chain is deleted.
constexpr uint32_t kNone = 0xffffffffu;

// The base setup is three decode channels shown on two mosaics. A test that wants another shape
// changes params_ or vdec_ before its init() call, and init() comes before the chain is created.
class DecodeDisplay : public ChainTest {
protected:
    void SetUp() override
    {
        ChainTest::SetUp();
        params_.systemUseCase = 4;
        params_.numSwMs = 2;
        params_.avsyncEnable = 1;
        Vdec_paramsInit(&vdec_);
        vdec_.numChn = 3;
        // The decoder's create record must carry these letters as the numbers 9, 24 and 6, in this
        // order.
        const uint32_t codecs[3] = {'B', 'M', 'X'};
        // Each value differs by channel, so a field copied from the wrong channel shows: channel 2
        // is 752x496 with 12, 22, 'X', 27 and 3000000.
        for (uint32_t c = 0; c < 3; c++)
            vdec_.decChannelParams[c] = {720 + 16 * c, 480 + 8 * c, 10 + c, 20 + c, codecs[c], 25 + c, 1000000 * (c + 1)};
    }
};

TEST_F(DecodeDisplay, BuildsTheChainInOrderWithItsRecords)
{
    init();
    // since() returns what was sent after the latest mark(), so the traffic of init() stays out of
    // the exact lists below.
    mark();
    MultiCh_createVdecVdis();
    const auto msgs = since();
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // The links come up along the data path, from the host's bit producer to the displays, with
    // both mosaics ahead of both displays.
    const std::vector<uint32_t> creates = {kBitsOutHost, kBitsIn, kDec, kIpcOut, kIpcIn, kMpSc,
                                           kDup,         kSwMs0,  kSwMs1, kDisp0, kDisp1};
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), creates);

    // Before the first create: platform query, reset, engine map, 0x9009.
    const size_t firstCreate = indexOf(msgs, kBitsOutHost, SYSTEM_CMD_CREATE);
    // indexOf() gives the list's size for a message that was not sent, so a missing command fails
    // this comparison as well as a late one.
    for (uint32_t cmd : {0xa001u, 0xa000u, 0x9009u})
        EXPECT_LT(indexOf(msgs, 0x2000003fu, cmd), firstCreate) << std::hex << cmd;
    // The loop only places each command ahead of the first create; the order of query and reset
    // needs its own check.
    EXPECT_LT(indexOf(msgs, 0x2000003fu, 0xa001u), indexOf(msgs, 0x2000003fu, 0xa000u));
    const ChainMsg* map = find(msgs, 0x1000003fu, 0x9008u);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->prm.size(), 1180u);
    EXPECT_EQ(map->w(0), 1u);
    const auto engines = engineMap(*map);
    // Channels 0 to 49 are dealt to the three engines in turn: 0, 3, ... 48, then 1, 4, ... 49,
    // then 2, 5, ... 47, which makes 17 + 17 + 16 = 50. The map has this size although only three
    // channels are decoded.
    EXPECT_EQ(engines[0].second, series(0, 3, 17));
    EXPECT_EQ(engines[1].second, series(1, 3, 17));
    EXPECT_EQ(engines[2].second, series(2, 3, 16));
    EXPECT_EQ(engines[2].second.back(), 47u);
    for (const auto& e : engines)
        EXPECT_TRUE(e.first.empty());
    EXPECT_LT(indexOf(msgs, 0x1000003fu, 0x9008u), firstCreate);

    const ChainMsg* host = find(msgs, kBitsOutHost, SYSTEM_CMD_CREATE);
    ASSERT_NE(host, nullptr);
    const uint32_t qi = 92;  // input-queue info of the host producer
    // Each entry is a link id, a byte offset into that link's create record and the 32-bit word
    // expected there. The host's channel entries are 48 bytes apart from qi + 4, the decoder's 56
    // bytes apart from 12. Channel 2's width of 752 is therefore at 92 + 4 + 96 + 24 = 216 in the
    // host record and at 12 + 112 + 8 = 132 in the decoder's. Offset 12 + 168 is the fourth
    // decoder entry, which stays zero with three channels.
    expectFields(msgs, {
        // host IpcBitsOut: one queue to IpcBits-in, per-channel pools
        {kBitsOutHost, 8, kBitsIn}, {kBitsOutHost, 32, 1}, {kBitsOutHost, 0xc60, 1},
        {kBitsOutHost, qi, 3},
        {kBitsOutHost, qi + 4 + 24, 720}, {kBitsOutHost, qi + 4 + 28, 480}, {kBitsOutHost, qi + 4 + 44, 1},
        {kBitsOutHost, qi + 4 + 48 * 2 + 24, 752}, {kBitsOutHost, qi + 4 + 48 * 2 + 28, 496},
        {kBitsOutHost, 0xc64, 6}, {kBitsOutHost, 0xc64 + 8, 6}, {kBitsOutHost, 0xc64 + 12, 0},
        // IpcBits-in {1, 0, 1}
        {kBitsIn, 0, kBitsOutHost}, {kBitsIn, 8, kDec}, {kBitsIn, 44, 1}, {kBitsIn, 48, 0}, {kBitsIn, 52, 1},
        // decoder: channel formats by codec letter
        {kDec, 0, kBitsIn}, {kDec, 4, 0}, {kDec, 8, kIpcOut},
        {kDec, 12 + 0, 9}, {kDec, 12 + 56 + 0, 24}, {kDec, 12 + 112 + 0, 6},
        {kDec, 12 + 4, 3}, {kDec, 12 + 8, 720}, {kDec, 12 + 12, 480}, {kDec, 12 + 16, 20},
        {kDec, 12 + 20, 25}, {kDec, 12 + 24, 1000000}, {kDec, 12 + 28, 1}, {kDec, 12 + 32, 10},
        {kDec, 12 + 36, kNone}, {kDec, 12 + 44, 0},
        {kDec, 12 + 112 + 8, 752}, {kDec, 12 + 112 + 32, 12}, {kDec, 12 + 168, 0},
        // IPC-out {1, 1, 0}, IPC-in {1, 1, 0}
        {kIpcOut, 0, kDec}, {kIpcOut, 8, kIpcIn}, {kIpcOut, 44, 1}, {kIpcOut, 48, 1}, {kIpcOut, 52, 0},
        {kIpcIn, 0, kIpcOut}, {kIpcIn, 8, kMpSc}, {kIpcIn, 44, 1}, {kIpcIn, 48, 1}, {kIpcIn, 52, 0},
        // MP scaler
        {kMpSc, 0, kIpcIn}, {kMpSc, 4, 0}, {kMpSc, 8, kDup}, {kMpSc, 12, 0}, {kMpSc, 16, 4}, {kMpSc, 20, 0},
        // duplicator to both SWMS
        {kDup, 0, kMpSc}, {kDup, 8, 2}, {kDup, 12, kSwMs0}, {kDup, 16, kSwMs1}, {kDup, 20, 0}, {kDup, 32, 1},
        // SWMS
        {kSwMs0, 0, 2}, {kSwMs0, 4, 4}, {kSwMs0, 8, 7}, {kSwMs0, 20, 0}, {kSwMs0, 24, 4},
        {kSwMs0, 36, kDup}, {kSwMs0, 40, 0}, {kSwMs0, 44, kDisp0}, {kSwMs0, 0x5bc, 13},
        {kSwMs0, 0x5c0, 13}, {kSwMs0, 0x5c4, 1}, {kSwMs0, 0x5cc, 255}, {kSwMs0, 0x5d0, 7},
        {kSwMs0, 0x5d4, 0}, {kSwMs0, 0x5d8, 1}, {kSwMs0, 0x5dc, 1}, {kSwMs0, 0x5e0, 0},
        {kSwMs1, 0, 2}, {kSwMs1, 4, 6}, {kSwMs1, 8, 5}, {kSwMs1, 36, kDup}, {kSwMs1, 40, 1},
        {kSwMs1, 44, kDisp1}, {kSwMs1, 0x5d8, 1},
        // displays
        {kDisp0, 0, 1}, {kDisp0, 8, kSwMs0}, {kDisp0, 12, 0}, {kDisp0, 24, 13}, {kDisp0, 32, 5},
        {kDisp1, 8, kSwMs1}, {kDisp1, 12, 0},
    });
    // The default layout fills the SWMS record's layout.
    const ChainMsg* swms0 = find(msgs, kSwMs0, SYSTEM_CMD_CREATE);
    ASSERT_NE(swms0, nullptr);
    EXPECT_GT(swms0->w(48 + 4), 0u);

    // AV sync for both displays, every channel synchronised.
    const ChainMsg* sync0 = find(msgs, 0x20000036u, 0xa006u, 0);
    // Both sync messages go to the same link with the same command; the last argument tells them
    // apart, and word 4 names the mosaic each belongs to.
    const ChainMsg* sync1 = find(msgs, 0x20000036u, 0xa006u, 1);
    ASSERT_NE(sync0, nullptr);
    ASSERT_NE(sync1, nullptr);
    EXPECT_EQ(sync0->w(4), kSwMs0);
    EXPECT_EQ(sync1->w(4), kSwMs1);
    EXPECT_EQ(sync0->w(12), 3u);
    EXPECT_EQ(sync0->w(16), kNone);
    // The channel entries start at byte 20 and take 15 words, or 60 bytes, each. Channel 2 thus
    // starts at 140, and the 180 at index 3 is read from byte 152.
    const uint32_t words[15] = {0, 2, 1, 180, 0, 750, 0, 2, 3000, 3000, 1, 0, 0, 0, 0};
    for (uint32_t k = 0; k < 15; k++)
        EXPECT_EQ(sync1->w(20 + 60 * 2 + 4 * k), words[k]) << k;

    // Maps: decode channel c on SWMS channel c of displays 0 and 1.
    uint32_t disp = 99;
    // disp starts at 99 and the two lookups expect different values, so a call that returned 0
    // without writing its output would show.
    EXPECT_EQ(MultiCh_getDec2DispMap(0, 2, &disp), 0);
    EXPECT_EQ(disp, 2u);
    EXPECT_EQ(MultiCh_getDec2DispMap(1, 1, &disp), 0);
    EXPECT_EQ(disp, 1u);
    EXPECT_EQ(gVdecModuleContext.decId, kDec);
    EXPECT_EQ(gVdisModuleContext.mpSclrId, kMpSc);

    mark();
    MultiCh_deleteVdecVdis();
    const auto del = since();
    // Deletion does not simply reverse creation: the decoder goes first, then the links that feed
    // it, then each mosaic with its own display, and the links between decoder and mosaics last.
    const std::vector<uint32_t> deletes = {kDec, kBitsIn, kBitsOutHost, kSwMs0, kDisp0, kSwMs1,
                                           kDisp1, kMpSc, kDup, kIpcOut, kIpcIn};
    EXPECT_EQ(linksOf(del, SYSTEM_CMD_DELETE), deletes);
    EXPECT_LT(indexOf(del, kIpcIn, SYSTEM_CMD_DELETE), indexOf(del, 0x2000003fu, 0x900au));
    // Needed beside the check above: if 0x900a were never sent, its index would be the list's size
    // and the "less than" would still hold.
    EXPECT_NE(indexOf(del, 0x2000003fu, 0x900au), del.size());
    EXPECT_EQ(gVdecModuleContext.decId, kNone);
    EXPECT_EQ(gVdisModuleContext.swMsId[0], kNone);
    EXPECT_EQ(gVdisModuleContext.displayId[3], kNone);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// numSwMs 1 and 0: fewer mosaics, the duplicator's outputs follow.
TEST_F(DecodeDisplay, MosaicCountShapesTheDisplaySide)
{
    struct Case {
        uint32_t numSwMs;
        std::vector<uint32_t> tail;  // creates after the MP scaler
    } cases[] = {
        {1, {kDup, kSwMs0, kDisp0}},
        {0, {kDup}},
    };
    // The chain is built and deleted once per row, so each row starts without links from the row
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.numSwMs);
        params_.numSwMs = c.numSwMs;
        init();
        mark();
        MultiCh_createVdecVdis();
        const auto msgs = since();
        auto creates = linksOf(msgs, SYSTEM_CMD_CREATE);
        // The first six creates, host producer to MP scaler, do not depend on the mosaic count.
        // Without this guard a shorter list would make begin() + 6 run past the end.
        ASSERT_GE(creates.size(), 6u);
        EXPECT_EQ(std::vector<uint32_t>(creates.begin() + 6, creates.end()), c.tail);
        const ChainMsg* dup = find(msgs, kDup, SYSTEM_CMD_CREATE);
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(dup->w(8), c.numSwMs);
        EXPECT_EQ(gVdisModuleContext.swMsId[1], kNone);
        // One sync message is expected per mosaic, so none at all when there are no mosaics.
        EXPECT_EQ(linksOf(msgs, 0xa006u).size(), c.numSwMs);
        mark();
        MultiCh_deleteVdecVdis();
        auto deletes = linksOf(since(), SYSTEM_CMD_DELETE);
        // Creation and deletion orders differ, so both lists are sorted; equality then means each
        // created link was deleted exactly once.
        std::sort(creates.begin(), creates.end());
        std::sort(deletes.begin(), deletes.end());
        EXPECT_EQ(deletes, creates);
    }
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// More decode channels than a record holds: reported, the records stop at 64.
TEST_F(DecodeDisplay, TooManyDecodeChannelsIsReported)
{
    vdec_.numChn = 70;
    init();
    mark();
    MultiCh_createVdecVdis();
    const auto msgs = since();
    // Only a lower bound, because more than one place may report the excess; the record checks
    // below pin the limit itself.
    EXPECT_GE(OSA_getAssertCount(), 1u);
    const ChainMsg* host = find(msgs, kBitsOutHost, SYSTEM_CMD_CREATE);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->w(92), 64u);
    const ChainMsg* sync = find(msgs, 0x20000036u, 0xa006u);
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->w(12), 64u);
    // The excess channels are cut, not the chain: all eleven links are still created, and later
    // deleted.
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE).size(), 11u);
    mark();
    MultiCh_deleteVdecVdis();
    EXPECT_EQ(linksOf(since(), SYSTEM_CMD_DELETE).size(), 11u);
}

}  // namespace
