// The capture-display chain against the fake cores.
#include "chain_fixture.h"

#include "../src/multich_usecases_b.h"

namespace {

constexpr uint32_t kCap = 0x20000021u, kNsf = 0x20000022u, kDei0 = 0x20000026u, kDei1 = 0x20000028u;
constexpr uint32_t kNull = 0x20000007u, kMerge = 0x2000000eu, kDup = 0x2000000au;
constexpr uint32_t kSwMs0 = 0x20000030u, kSwMs1 = 0x20000031u;
constexpr uint32_t kHdmi = 0x2000002au, kDvo2 = 0x2000002bu, kSd = 0x2000002cu;
constexpr uint32_t kNone = 0xffffffffu;

using CaptureDisplay = ChainTest;

TEST_F(CaptureDisplay, BuildsTracesAndDeletesTheChain)
{
    // Chosen before init(), as are the other parameters of these chain tests.
    params_.systemUseCase = 5;
    init();
    mark();
    // Declared outside the braces because the text must outlive the capture object, whose scope
    // ends before the checks start.
    std::string out;
    {
        StdoutCapture cap;
        MultiCh_createVcapVdis();
        out = cap.take();
    }
    const auto msgs = since();
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // Links are listed from source to sink. The null source comes before the merge that reads it,
    // and both mosaics come before the displays. Deletion is expected in this same order.
    const std::vector<uint32_t> creates = {kCap, kNsf, kDei0, kDei1, kNull, kMerge, kDup,
                                           kSwMs0, kSwMs1, kHdmi, kDvo2, kSd};
    EXPECT_EQ(linksOf(msgs, SYSTEM_CMD_CREATE), creates);
    // The links of this chain carry VPSS ids only, so nothing runs on the video core that would
    // need a map.
    EXPECT_EQ(find(msgs, 0x1000003fu, 0x9008u), nullptr) << "no codec-engine map";
    EXPECT_LT(indexOf(msgs, 0x2000003fu, 0xa001u), indexOf(msgs, 0x2000003fu, 0xa000u));
    EXPECT_LT(indexOf(msgs, 0x2000003fu, 0xa000u), indexOf(msgs, kCap, SYSTEM_CMD_CREATE));

    // The traces must appear in this sequence, which mirrors the create order, and the spaces and
    // newlines inside the strings count as part of the match.
    EXPECT_TRUE(textsInOrder(out, {"Begin MultiCh_createVcapVdis()", "  Begin SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES  Done SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES",
                                   "\n\n Begin Vcap_configVideoDecoder()",
                                   " Done Vcap_configVideoDecoder()", "  varnok begin CAPTURE link create\n ",
                                   "  varnok begin NSF link create", "  varnok begin DEI[0] link create",
                                   "  varnok begin DEI[1] link create", "  varnok begin NULLSRC link create",
                                   "  varnok begin MERGE link create", "  varnok begin DUP link create",
                                   "  varnok begin SWMS[0] link create", "  varnok begin SWMS[1] link create",
                                   "  varnok begin VDIS[0] link create", "  varnok begin VDIS[1] link create",
                                   "  varnok begin SDTV link create", "Done MultiCh_createVcapVdis()"}));

    // Links refer to each other in both directions, so a changed connection touches two entries.
    // The merge, for example, reads pairs of link and queue from offset 4: queue 1 of both DEIs,
    // then queue 0 of the null source. The DEIs in turn name kMerge at offset 12, the slot of
    // their queue 1.
    std::vector<Field> fields = {
        // capture: four ports to the NSF
        {kCap, 0, 0x00040000u}, {kCap, 292, kNsf}, {kCap, 296, 0},
        {kCap, 308, 0}, {kCap, 312, 0}, {kCap, 316, 0}, {kCap, 320, 1}, {kCap, 324, 0}, {kCap, 336, 0},
        // NSF: two outputs, rates 30 / 30, other words 0
        {kNsf, 0, kCap}, {kNsf, 4, 0}, {kNsf, 8, 2}, {kNsf, 12, kDei0}, {kNsf, 16, kDei1},
        {kNsf, 20, 0}, {kNsf, 24, 0}, {kNsf, 28, 0}, {kNsf, 32, 30}, {kNsf, 36, 30},
        // null source: 16 described channels into the merge
        {kNull, 0, kMerge}, {kNull, 4, 16}, {kNull, 3080, 33},
        // merge: DEI previews, then the null source
        {kMerge, 0, 3}, {kMerge, 4, kDei0}, {kMerge, 8, 1}, {kMerge, 12, kDei1}, {kMerge, 16, 1},
        {kMerge, 20, kNull}, {kMerge, 24, 0}, {kMerge, 52, kDup}, {kMerge, 56, 1},
        // duplicator: two mosaics and the SD display
        {kDup, 0, kMerge}, {kDup, 8, 3}, {kDup, 12, kSwMs0}, {kDup, 16, kSwMs1}, {kDup, 20, kSd}, {kDup, 32, 1},
        // SWMS
        {kSwMs0, 0, 1}, {kSwMs0, 4, 5}, {kSwMs0, 36, kDup}, {kSwMs0, 40, 0}, {kSwMs0, 44, kHdmi},
        {kSwMs0, 0x5bc, 13}, {kSwMs0, 0x5c0, 13}, {kSwMs0, 0x5c4, 1}, {kSwMs0, 0x5cc, 0}, {kSwMs0, 0x5dc, 1},
        {kSwMs1, 0, 1}, {kSwMs1, 4, 5}, {kSwMs1, 40, 1}, {kSwMs1, 44, kDvo2}, {kSwMs1, 0x5dc, 1},
        // displays
        {kHdmi, 0, 1}, {kHdmi, 8, kSwMs0}, {kHdmi, 24, 13}, {kHdmi, 32, 5},
        {kDvo2, 8, kSwMs1}, {kSd, 8, kDup}, {kSd, 12, 2}, {kSd, 24, 0}, {kSd, 32, 5},
    };
    for (uint32_t k = 0; k < 4; k++) {
        const uint32_t p = 4 + 72 * k;
        // A port record is 18 words, 72 bytes, and is checked whole; only the first word, the port
        // number, varies.
        const uint32_t port[18] = {k, 0x400, 6, 0x203, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        for (uint32_t w = 0; w < 18; w++)
            fields.push_back({kCap, p + 4 * w, port[w]});
    }
    for (uint32_t c = 0; c < 16; c++) {
        // Twelve words make one 48-byte channel record, the same for the 16 channels.
        const uint32_t words[12] = {0, 0, 7, 0, 48, 32, 720, 576, 768, 768, 0, 1};
        for (uint32_t w = 0; w < 12; w++)
            fields.push_back({kNull, 8 + 48 * c + 4 * w, words[w]});
    }
    // The NSF's queue 0 goes to kDei0 and queue 1 to kDei1, hence i at offset 4. Otherwise the two
    // DEIs are expected to be configured alike.
    for (uint32_t i = 0; i < 2; i++) {
        const uint32_t d = i ? kDei1 : kDei0;
        const std::vector<Field> dei = {
            {d, 0, kNsf}, {d, 4, i}, {d, 8, 0x20000004u}, {d, 12, kMerge}, {d, 16, kNone},
            {d, 28, 0}, {d, 32, 1}, {d, 36, 0}, {d, 52, 0}, {d, 888, 60}, {d, 892, 30}, {d, 900, 0},
            {d, 908, 30}, {d, 936, 7},
        };
        fields.insert(fields.end(), dei.begin(), dei.end());
        for (uint32_t c = 0; c < 8; c++)
            for (uint32_t w = 0; w < 5; w++) {
                // Two tables of eight 20-byte records follow each other: the first starts at 76,
                // the second at 76 + 8 * 20 = 236. Records of the first read 1, 1, 2, 1, 2; the
                // second holds ones throughout.
                fields.push_back({d, 76 + 20 * c + 4 * w, w == 2 || w == 4 ? 2u : 1u});
                fields.push_back({d, 76 + 160 + 20 * c + 4 * w, 1});
            }
    }
    expectFields(msgs, fields);
    const ChainMsg* nsf = find(msgs, kNsf, SYSTEM_CMD_CREATE);
    ASSERT_NE(nsf, nullptr);
    // The last word checked above is at offset 36, so 36 + 4 = 40 bytes means nothing follows it.
    EXPECT_EQ(nsf->prm.size(), 40u);
    const ChainMsg* nullSrc = find(msgs, kNull, SYSTEM_CMD_CREATE);
    ASSERT_NE(nullSrc, nullptr);
    // The 16 records end at 8 + 48 * 16 = 776, while the next word in use is at 8 + 48 * 64 =
    // 3080. The space between, room for 48 more channels, must be zero.
    expectZeroOutside(*nullSrc, {{0, 8 + 48 * 16}, {3080, 3084}});

    // Both mosaics carry device 0's default layout.
    const ChainMsg* s0 = find(msgs, kSwMs0, SYSTEM_CMD_CREATE);
    const ChainMsg* s1 = find(msgs, kSwMs1, SYSTEM_CMD_CREATE);
    ASSERT_TRUE(s0 && s1);
    // The range runs from byte 48 to 48 + 1420 = 1468, which is 0x5bc, where the separately
    // checked words begin. The bytes before 48 are left out because input queue and output link
    // differ between the mosaics.
    EXPECT_TRUE(std::equal(s0->prm.begin() + 48, s0->prm.begin() + 48 + 1420, s1->prm.begin() + 48));
    EXPECT_EQ(gVcapModuleContext.slotId[VCAP_SLOT_DEI_0], kDei0);
    EXPECT_EQ(gVdisModuleContext.displayId[2], kSd);

    mark();
    MultiCh_deleteVcapVdis();
    const auto del = since();
    EXPECT_EQ(linksOf(del, SYSTEM_CMD_DELETE), creates);
    // Deleting must also put the stored ids back to kNone, so that the contexts do not name links
    // that are gone.
    EXPECT_EQ(gVcapModuleContext.captureId, kNone);
    EXPECT_EQ(gVdisModuleContext.swMsId[1], kNone);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

}  // namespace
