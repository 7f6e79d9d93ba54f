// Use case 0 against fake cores: the links each core is asked to create, in
// order, the records' values, the commands before and after, the delete
// order and what the set-mosaic function sends.
#include "list_producer.h"
#include "usecase_fixture.h"

#include "boardmodels/models.h"
#include "link_api/mergeLink.h"
#include "link_api/swMsLink.h"

#include <algorithm>
#include <map>
#include <memory>

namespace {

// One configuration of the chain. build() copies the switches into Vsys_Params, and name labels
// failures through the trace.
struct Flags {
    const char* name;
    uint16_t osd, osdBeforeDei, scd, secondary, mjpeg;
    uint32_t avsync;
};

// Field of a record: link, byte offset, expected word.
struct FieldValue {
    // The top four bits of the id tell the core: 2 is the VPSS, 1 the VIDEO-M3, and ids without
    // them are looked up among the DSP's commands.
    uint32_t link;
    size_t offset;
    uint32_t value;
};

// Builds the chain on fake cores that log the commands they receive. build() ends with a mark and
// Vsys_create, after which a test reads each core's log with since() and compares ids, order and
// parameter words.
class Progressive : public UseCaseTest {
protected:
    void SetUp() override
    {
        UseCaseTest::SetUp();
        boardmodels::installI2c();  // the chain opens the board's bus
        // This capture stays open for the whole test. chainAssertionsAbsent() closes it and may
        // open another, so a test must not start a stderr capture of its own.
        testing::internal::CaptureStderr();
        // The display merge tells each input's channels: 8 a DEI, then the decoder's.
        core(SYSTEM_PROC_M3VPSS).setReplyFn(0x2000000fu, 0x7001u, [](const std::vector<uint8_t>& in) {
            // The reply is three words: the link asked about, its channel count and its first
            // channel. The ranges join up as 0 to 7, 8 to 15 and 16 to 17; a link not in the table
            // gets zeros for the last two.
            uint32_t w[3] = {wordAt(in, 0), 0, 0};
            const std::map<uint32_t, std::pair<uint32_t, uint32_t>> ranges{
                {0x20000026u, {8, 0}}, {0x20000028u, {8, 8}}, {0x20000002u, {2, 16}}};
            if (auto it = ranges.find(w[0]); it != ranges.end()) {
                w[1] = it->second.first;
                w[2] = it->second.second;
            }
            std::vector<uint8_t> out(12);
            std::memcpy(out.data(), w, 12);
            return out;
        });
        System_LinkInfo info;
        std::memset(&info, 0, sizeof info);
        // Three queues are announced but just the first has channels. Its 720 x 480 size and 768
        // stride return in SetMosaicSizesPreviewsAndDecodeChannels as the cap on the preview size
        // and as the two pitch words.
        info.numQue = 3;
        info.queInfo[0].numCh = 8;
        for (uint32_t c = 0; c < 8; ++c) {
            info.queInfo[0].chInfo[c].width = 720;
            info.queInfo[0].chInfo[c].height = 480;
            info.queInfo[0].chInfo[c].lineStride[0] = 768;
            info.queInfo[0].chInfo[c].lineStride[1] = 768;
        }
        core(SYSTEM_PROC_M3VPSS).setLinkInfo(0x20000026u, info);
        core(SYSTEM_PROC_M3VPSS).setLinkInfo(0x20000028u, info);
        // The lists the host's bitstream consumers open: a failed create ends the build.
        producers_.push_back(std::make_unique<Producer>(core(SYSTEM_PROC_M3VIDEO), 0x10000018u, "VIDEO-M3"));
        producers_.push_back(std::make_unique<Producer>(core(SYSTEM_PROC_DSP), 0x18u, "DSP"));
        for (const auto& p : producers_)
            ASSERT_TRUE(p->ok());
    }
    void TearDown() override
    {
        // Passing false closes the capture without opening a new one, which keeps the pairs
        // balanced.
        chainAssertionsAbsent(false);
        // A test that stops before Vsys_delete would otherwise leave the global pointing at its
        // chain's function.
        gVdisModuleContext.setMosaicFxn = nullptr;
        // The producers were built on the fake cores, so they go before the base class takes those
        // down.
        producers_.clear();
        UseCaseTest::TearDown();
    }
    void build(const Flags& f)
    {
        Vsys_Params p;
        Vsys_paramsInit(&p);
        p.osdEnable = f.osd;
        p.osdBeforeDei = f.osdBeforeDei;
        p.scdEnable = f.scd;
        p.secondaryStreamEnable = f.secondary;
        p.mjpegEnable = f.mjpeg;
        p.avsyncEnable = f.avsync;
        initModules(0, &p);
        Venc_Params v;
        Venc_paramsInit(&v);
        v.mainStreamChannels = 16;
        v.secondStreamChannels = 16;
        // A different rate for each channel shows which entry a record value was taken from:
        // encoder entry 15 must hold 115 and entry 63 must hold 163.
        for (uint32_t c = 0; c < 64; ++c)
            v.encChParams[c].inputFrameRate = 100 + c;
        Venc_init(&v);
        // Two decode channels follow the sixteen preview channels, so they are channels 16 and 17
        // on the mosaics.
        gVdecModuleContext.vdecConfig.numChn = 2;
        // Marking after the module set-up makes the later since() calls start at the first command
        // of Vsys_create.
        mark();
        // A failed ASSERT here leaves build() and not the calling test, which goes on with its own
        // checks.
        ASSERT_EQ(Vsys_create(), 0);
    }
    // The chain reports no failed check (the host links, meeting fake cores
    // without lists, report theirs).
    void chainAssertionsAbsent(bool goOn = true)
    {
        // Reading the capture also ends it. goOn starts the next one, which the loop over the
        // cases needs because each round reads its own text.
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find(" ASSERT (multich_progressive"), std::string::npos) << err;
        if (goOn)
            testing::internal::CaptureStderr();
    }
    // Keeps the order and any repeats, so a link created twice or out of turn fails the
    // comparison.
    static std::vector<uint32_t> creates(const std::vector<FakeCore::Command>& cmds)
    {
        std::vector<uint32_t> ids;
        for (const auto& c : cmds)
            if (c.cmd == SYSTEM_CMD_CREATE)
                ids.push_back(c.linkId);
        return ids;
    }
    // Gives the first create of the link, or null if there is none. The pointer leads into cmds,
    // so that vector must stay alive while the result is used.
    static const FakeCore::Command* record(const std::vector<FakeCore::Command>& cmds, uint32_t link)
    {
        for (const auto& c : cmds)
            if (c.cmd == SYSTEM_CMD_CREATE && c.linkId == link)
                return &c;
        return nullptr;
    }

    std::vector<std::unique_ptr<Producer>> producers_;
};

// The first row turns everything on, with the OSD after the merge. The second moves the OSD before
// the DEI and leaves out scene change. The third asks for both OSD and scene change but has no
// secondary stream, which drops both.
const Flags kCases[] = {
    {"osd after merge, scd, secondary, mjpeg, av sync", 1, 0, 1, 1, 1, 1},
    {"osd before dei", 1, 1, 0, 1, 0, 0},
    {"secondary 0", 1, 0, 1, 0, 0, 0},
};

// Each case builds and deletes the whole chain in turn, so state left behind by one delete would
// disturb the next create.
TEST_F(Progressive, CreatesRecordsCommandsAndDeletes)
{
    for (const Flags& f : kCases) {
        SCOPED_TRACE(f.name);
        // The later OSD sits on the secondary stream's path. In the third case osd is 1 and
        // osdBeforeDei is 0, yet secondary 0 makes this false.
        const bool osdAfter = f.osd && !f.osdBeforeDei && f.secondary;
        const bool scd = f.scd && f.secondary;
        build(f);
        // These are copies taken before the next mark(), so the create log can still be used after
        // Vsys_delete, when the DSP counts are compared.
        const auto vpss = since(SYSTEM_PROC_M3VPSS), video = since(SYSTEM_PROC_M3VIDEO), dsp = since(SYSTEM_PROC_DSP);

        // Creates per core in order.
        std::vector<uint32_t> wantVpss{0x20000021u, 0x2000000du};
        // The OSD link and 0x2000001c take the same place in the chain, ahead of both DEIs, so
        // exactly one of them is created here.
        if (f.osdBeforeDei)
            wantVpss.push_back(0x20000013u);
        else
            wantVpss.push_back(0x2000001cu);
        for (uint32_t id : {0x20000026u, 0x20000028u, 0x2000000eu, 0x2000000au})
            wantVpss.push_back(id);
        // The OSD after the merge comes behind 0x20000011, and the three scene-change links follow
        // it. Without a secondary stream none of these are created.
        if (f.secondary) {
            for (uint32_t id : {0x20000010u, 0x2000000cu, 0x20000011u})
                wantVpss.push_back(id);
            if (osdAfter)
                wantVpss.push_back(0x20000013u);
            if (scd)
                for (uint32_t id : {0x20000034u, 0x20000022u, 0x20000014u})
                    wantVpss.push_back(id);
        }
        for (uint32_t id : {0x20000000u, 0x20000002u, 0x2000000fu, 0x2000000bu, 0x20000030u, 0x20000031u, 0x2000002au,
                            0x2000002bu, 0x2000002cu})
            wantVpss.push_back(id);
        EXPECT_EQ(creates(vpss), wantVpss);
        EXPECT_EQ(creates(video),
                  (std::vector<uint32_t>{0x10000002u, 0x10000021u, 0x10000018u, 0x1000001au, 0x10000022u, 0x10000000u}));
        // The OSD pair comes first and the scene-change links after it. The first case expects all
        // five, the second just the pair, the third no link at all.
        std::vector<uint32_t> wantDsp;
        if (f.osdBeforeDei || osdAfter)
            wantDsp = {0x16u, 0x21u};
        if (scd)
            for (uint32_t id : {0x17u, 0x22u, 0x18u})
                wantDsp.push_back(id);
        EXPECT_EQ(creates(dsp), wantDsp);

        // Before any create: the display configuration and the device reset on
        // the VPSS, the codec-engine map on the VIDEO-M3.
        ASSERT_GE(vpss.size(), 2u);
        EXPECT_EQ(vpss[0].cmd, 0xa002u);
        EXPECT_EQ(vpss[1].cmd, 0xa001u);  // the board's identity
        ASSERT_GE(vpss.size(), 3u);
        EXPECT_EQ(vpss[2].linkId, 0x2000003fu);
        EXPECT_EQ(vpss[2].cmd, 0xa000u);
        EXPECT_EQ(vpss[2].prm.size(), 0u);
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(video[0].cmd, 0x9008u);
        // The map holds a count for each engine followed by its channels. Entry k of engine 0 lies
        // at 8 + 4 * k, so the last of 24 is at 8 + 92 = 100, written below as 4 + 4 * 24, and
        // holds 2 * 23 = 46.
        EXPECT_EQ(video[0].prm.size(), 1180u);
        EXPECT_EQ(wordAt(video[0].prm, 4), 24u);         // engine 0 encodes 0, 2, .., 46
        EXPECT_EQ(wordAt(video[0].prm, 4 + 4 * 24), 46u);
        EXPECT_EQ(wordAt(video[0].prm, 200), 8u);        // and decodes 0, 2, .., 14

        // Record values.
        const uint32_t none = 0xffffffffu;
        // Offsets are spelled as start + entry size * index + field. For the encoder, 12 + 88 * 15
        // + 60 is the frame rate of channel 15, because entries start at 12 and take 88 bytes.
        // Words that depend on the flags follow the links actually present: 0x20000000 is fed by
        // the OSD link if that comes after the merge, by 0x20000011 if there is just a secondary
        // stream, and by 0x2000000a otherwise.
        std::vector<FieldValue> want{
            {0x20000021u, 0, 4u << 16},  // PAL flag 0, four ports
            {0x20000021u, 4 + 4, 0x400}, {0x20000021u, 4 + 12, 0x203}, {0x20000021u, 4 + 16, 1},
            {0x20000021u, 4 + 20, 1}, {0x20000021u, 4 + 64, 1}, {0x20000021u, 4 + 72 * 3, 3},
            {0x20000021u, 292, 0x2000000du}, {0x20000021u, 308 + 8, 1}, {0x20000021u, 308 + 16, 10},
            {0x20000021u, 308 + 20, 6}, {0x20000021u, 308 + 24, 4},
            {0x20000026u, 0, f.osdBeforeDei ? 0x20000013u : 0x2000001cu}, {0x20000028u, 4, 1},
            {0x20000026u, 8, 0x2000000fu}, {0x20000026u, 12, 0x2000000eu},
            {0x20000026u, 16, f.secondary ? 0x20000010u : 0x20000004u}, {0x20000026u, 20, none},
            {0x20000026u, 28, 1}, {0x20000026u, 32, 1}, {0x20000026u, 36, f.secondary ? 1u : 0u},
            {0x20000026u, 52, 1}, {0x20000026u, 76 + 160 * 2 + 20 * 7 + 8, 2}, {0x20000026u, 76 + 160 + 8, 1},
            {0x20000026u, 888, 60}, {0x20000026u, 892, 30}, {0x20000026u, 936, 7},
            {0x2000000du, 0, 0x20000021u}, {0x2000000du, 8, scd ? 3u : 2u},
            {0x2000000du, 12, f.osdBeforeDei ? 0x20000013u : 0x2000001cu}, {0x2000000du, 16, 0x2000002cu},
            {0x2000000du, 32, 1},
            {0x2000000au, 0, 0x2000000eu}, {0x2000000au, 8, f.mjpeg ? 2u : 1u},
            {0x2000000au, 12, f.secondary ? 0x20000011u : 0x20000000u},
            {0x2000000eu, 0, 2}, {0x2000000eu, 4, 0x20000026u}, {0x2000000eu, 8, 1}, {0x2000000eu, 12, 0x20000028u},
            {0x2000000eu, 52, 0x2000000au},
            {0x2000000fu, 0, 3}, {0x2000000fu, 20, 0x20000002u}, {0x2000000fu, 52, 0x2000000bu},
            {0x2000000bu, 8, 2}, {0x2000000bu, 12, 0x20000030u}, {0x2000000bu, 16, 0x20000031u},
            {0x20000030u, 0, 1}, {0x20000030u, 4, 5}, {0x20000031u, 36, 0x2000000bu}, {0x20000031u, 40, 1},
            {0x20000031u, 44, 0x2000002bu}, {0x20000030u, 1468, 13}, {0x20000030u, 1484, 4},
            {0x20000030u, 1492, 1}, {0x20000030u, 1496, 1},
            {0x2000002bu, 0, 1}, {0x2000002bu, 8, 0x20000031u}, {0x2000002bu, 32, 5},
            {0x2000002cu, 8, 0x2000000du}, {0x2000002cu, 12, 1},
            {0x20000000u, 0, f.secondary ? (osdAfter ? 0x20000013u : 0x20000011u) : 0x2000000au},
            {0x20000000u, 8, 0x10000002u}, {0x20000000u, 44, 0}, {0x20000000u, 48, 1},
            {0x10000021u, 0, 0x10000002u}, {0x10000021u, 8, 0x10000018u}, {0x10000021u, 12, 9},
            {0x10000021u, 12 + 88 * 15 + 60, 115}, {0x10000021u, 5644, 6}, {0x10000021u, 5648, 6},
            {0x10000021u, 5652, f.mjpeg ? 6u : 0u},
            {0x10000021u, 12 + 88 * 63, f.mjpeg ? 24u : 0u},
            {0x10000021u, 12 + 88 * 63 + 60, f.mjpeg ? 163u : 0u},  // MJPEG: the channel's input frame rate
            {0x10000021u, 12 + 88 * 16, f.secondary ? 9u : (f.mjpeg ? 24u : 0u)},
            // Outputs no queue uses are left 0.
            {0x20000021u, 296, 0}, {0x20000021u, 304, 0}, {0x2000000du, scd ? 24u : 20u, 0},
            {0x2000000au, f.mjpeg ? 20u : 16u, 0}, {0x2000000bu, 20, 0}, {0x2000000bu, 28, 0},
            {0x10000018u, 8, scd ? 0x3000001bu : 0x3000001au},
            {0x10000022u, 0, 0x1000001au}, {0x10000022u, 8, 0x10000000u}, {0x10000022u, 12, 9},
            {0x10000022u, 16, 3}, {0x10000022u, 12 + 28, 1}, {0x10000022u, 12 + 44, 1},
            {0x10000022u, 12 + 56 * 2, 0}, {0x10000022u, 12 + 56 * 2 + 36, none},
        };
        // The frames pass from 0x20000013 on the VPSS to 0x16 and on to 0x21 on the DSP. Before
        // the DEI the OSD link feeds both DEIs; after the merge it feeds 0x20000000 alone and its
        // second output stays invalid. Window entry 9, at 24 + 552 * 9, holds its own index 9.
        if (f.osdBeforeDei || osdAfter) {
            for (FieldValue v : std::vector<FieldValue>{
                     {0x21u, 0, 1}, {0x21u, 4, 0}, {0x21u, 8, 0x16u}, {0x21u, 24, 320}, {0x21u, 28, 64},
                     {0x21u, 24 + 552 * 9 + 12, 9}, {0x16u, 0, 0x20000013u}, {0x16u, 8, 0x21u},
                     {0x20000013u, 8, f.osdBeforeDei ? 0x20000026u : 0x20000000u},
                     {0x20000013u, 12, f.osdBeforeDei ? 0x20000028u : none},
                     {0x20000013u, 36, 0x16u}, {0x20000013u, 40, 1}})  // the process link, then word +0x28
                want.push_back(v);
        }
        // With scene change 0x2000000d has three outputs instead of two, and 0x20000034 reads the
        // one with index 2. The per-channel entries start at 35396 and take 1084 bytes, so the one
        // at 35396 + 1084 * 3 carries channel 3.
        if (scd) {
            for (FieldValue v : std::vector<FieldValue>{
                     {0x22u, 0, 0}, {0x22u, 4, 1}, {0x22u, 8, 0x17u}, {0x22u, 16, 0x18u}, {0x22u, 35352, 352},
                     {0x22u, 35356, 240}, {0x22u, 35360, 352}, {0x22u, 35388, 2}, {0x22u, 35392, 2},
                     {0x22u, 35396 + 1084 * 3, 3},
                     {0x22u, 35396 + 16, 6}, {0x22u, 35396 + 20, 100}, {0x22u, 35396 + 24, 264},
                     {0x22u, 35396 + 28, 0x00020002u}, {0x22u, 52740, 2}, {0x22u, 52744, 0}, {0x22u, 52748, 16},
                     {0x20000034u, 0, 0x2000000du}, {0x20000034u, 4, 2}, {0x20000034u, 8, 0x20000022u},
                     {0x20000034u, 20, 1}, {0x20000034u, 24, 1}, {0x20000034u, 28, 2}, {0x20000034u, 32, 1},
                     {0x20000034u, 36, 2}, {0x20000022u, 12, 0x20000014u},  // ratios 1/2 and 1/2
                     {0x20000022u, 16, 0},
                     {0x18u, 8, 0x3000001au}})
                want.push_back(v);
        }
        // 0x2000001c is absent when the OSD comes before the DEI, and looking up its record would
        // then stop the test.
        if (!f.osdBeforeDei)
            for (size_t at : {20u, 32u})
                want.push_back({0x2000001cu, at, 0});
        for (const FieldValue& v : want) {
            // 0x2000000f >> 28 is 2 and picks the VPSS; 0x21 >> 28 is 0 and falls through to the
            // DSP. The three logs have one type, so the reference binds to the log itself and r
            // stays valid.
            const auto& cmds = v.link >> 28 == 2 ? vpss : v.link >> 28 == 1 ? video : dsp;
            const FakeCore::Command* r = record(cmds, v.link);
            ASSERT_NE(r, nullptr) << std::hex << v.link;
            EXPECT_EQ(wordAt(r->prm, v.offset), v.value) << std::hex << "link 0x" << v.link << " +" << std::dec << v.offset;
        }
        // The table above has no entries for links that must be absent, so their absence is
        // checked here.
        if (!f.secondary) {
            EXPECT_EQ(record(vpss, 0x20000034u), nullptr);
            EXPECT_EQ(record(dsp, 0x21u), nullptr);
        }

        // After the creates: the decoder's and the DEIs' channels asked of the
        // display merge, the AV-sync configuration, the mosaics applied.
        std::vector<uint32_t> asked;
        // Order matters here too: the decoder is asked about first and then the two DEIs, although
        // the DEIs have the lower channels.
        for (const auto& c : vpss)
            if (c.linkId == 0x2000000fu && c.cmd == 0x7001u)
                asked.push_back(wordAt(c.prm, 0));
        EXPECT_EQ(asked, (std::vector<uint32_t>{0x20000002u, 0x20000026u, 0x20000028u}));
        // One layout for each of the two mosaics; the count alone is compared, not the content.
        size_t layouts = 0;
        for (const auto& c : vpss)
            if (c.cmd == 0x8000u && (c.linkId == 0x20000030u || c.linkId == 0x20000031u))
                ++layouts;
        EXPECT_EQ(layouts, 2u);
        // With scene change the DSP's link 0x18 sends to 0x3000001a, so the encoder's bitstream
        // goes to 0x3000001b instead.
        EXPECT_EQ(gVencModuleContext.ipcBitsInHostId, scd ? 0x3000001bu : 0x3000001au);
        EXPECT_EQ(gVdisModuleContext.avsyncCfg[VDIS_DEV_HDMI].chPrm[1].avsyncEnable, f.avsync ? 1u : 0u);
        EXPECT_EQ(gVdisModuleContext.avsyncCfg[VDIS_DEV_DVO2].syncMasterLinkId, 0x20000031u);

        // Delete order.
        mark();
        ASSERT_EQ(Vsys_delete(), 0);
        std::vector<uint32_t> deleted;
        for (uint32_t p : {SYSTEM_PROC_M3VPSS, SYSTEM_PROC_M3VIDEO, SYSTEM_PROC_DSP})
            for (const auto& c : since(p))
                if (c.cmd == SYSTEM_CMD_DELETE)
                    deleted.push_back(c.linkId);
        // The delete order is a sequence of its own and not the create order reversed: 0x20000021
        // is both the first created and the first deleted.
        std::vector<uint32_t> wantVpssDel{0x20000021u};
        if (f.osdBeforeDei || osdAfter)
            wantVpssDel.push_back(0x20000013u);
        if (!f.osdBeforeDei)
            wantVpssDel.push_back(0x2000001cu);
        if (scd)
            for (uint32_t id : {0x20000034u, 0x20000022u, 0x20000014u})
                wantVpssDel.push_back(id);
        for (uint32_t id : {0x20000026u, 0x20000028u, 0x20000000u, 0x20000002u, 0x20000030u, 0x20000031u, 0x2000002au,
                            0x2000002bu, 0x2000002cu, 0x2000000au, 0x2000000bu})
            wantVpssDel.push_back(id);
        // The secondary stream's links go in two steps: 0x2000000c before 0x2000000d, then
        // 0x20000010 and 0x20000011 after 0x2000000e.
        if (f.secondary)
            wantVpssDel.push_back(0x2000000cu);
        wantVpssDel.push_back(0x2000000du);
        wantVpssDel.push_back(0x2000000eu);
        if (f.secondary) {
            wantVpssDel.push_back(0x20000010u);
            wantVpssDel.push_back(0x20000011u);
        }
        wantVpssDel.push_back(0x2000000fu);
        std::vector<uint32_t> gotVpssDel;
        for (const auto& c : since(SYSTEM_PROC_M3VPSS))
            if (c.cmd == SYSTEM_CMD_DELETE)
                gotVpssDel.push_back(c.linkId);
        EXPECT_EQ(gotVpssDel, wantVpssDel);
        std::vector<uint32_t> gotVideoDel;
        for (const auto& c : since(SYSTEM_PROC_M3VIDEO))
            if (c.cmd == SYSTEM_CMD_DELETE)
                gotVideoDel.push_back(c.linkId);
        EXPECT_EQ(gotVideoDel, (std::vector<uint32_t>{0x10000002u, 0x10000021u, 0x10000018u, 0x1000001au, 0x10000022u,
                                                      0x10000000u}));
        // For the DSP just the numbers are compared: as many deletes as there were creates, in
        // whatever order. dsp is still the log taken before the delete.
        EXPECT_EQ(creates(dsp).size(), [&] {
            size_t n = 0;
            for (const auto& c : since(SYSTEM_PROC_DSP))
                n += c.cmd == SYSTEM_CMD_DELETE ? 1 : 0;
            return n;
        }());
        const auto lastVpss = since(SYSTEM_PROC_M3VPSS);
        ASSERT_FALSE(lastVpss.empty());
        // The closing command on the VPSS has to come after the last link is gone.
        EXPECT_EQ(lastVpss.back().cmd, 0xa003u);
        EXPECT_EQ(gVdisModuleContext.setMosaicFxn, nullptr);
        // Checks this round's text and reopens the capture for the next case or for TearDown.
        chainAssertionsAbsent();
    }
}

// Turns (channel, rectangle) pairs into a layout: pair w fills entry w of both the channel map and
// the window list, so the order of the pairs is the order of the windows. Entries past the last
// pair stay 0.
Vdis_MosaicParams mosaicOf(std::vector<std::pair<uint32_t, Vdis_Rect>> windows)
{
    Vdis_MosaicParams m;
    std::memset(&m, 0, sizeof m);
    m.numberOfWindows = static_cast<uint32_t>(windows.size());
    m.outputFPS = 30;
    for (size_t w = 0; w < windows.size(); ++w) {
        m.chnMap[w] = windows[w].first;
        m.winList[w] = windows[w].second;
    }
    return m;
}

// Set mosaic: a channel small on one mosaic and large on the other gets the
// larger size capped at its full size; one in no window is stopped; a hidden
// decode channel is disabled, a shown one enabled.
TEST_F(Progressive, SetMosaicSizesPreviewsAndDecodeChannels)
{
    // With every option off there are still sixteen preview channels on two DEIs and two decode
    // channels.
    build(Flags{"plain", 0, 0, 0, 0, 0, 0});
    gVdisModuleContext.vdisConfig.numChannels = 0;  // no channel switched off at the display module
    // DVO2: channel 0 full screen, channel 9 small, decode channel 0 (16) small.
    const Vdis_MosaicParams dvo2 =
        mosaicOf({{0, {0, 0, 1920, 1080}}, {9, {0, 0, 352, 240}}, {16, {352, 0, 352, 240}}, {20, {704, 0, 352, 240}}});
    // HDMI: channel 0 small, channel 2 small, channel 9 at 360 x 200.
    const Vdis_MosaicParams hdmi =
        mosaicOf({{0, {0, 0, 352, 240}}, {2, {352, 0, 176, 120}}, {9, {0, 240, 360, 200}}});
    mark();
    // DVO2 is set first because the HDMI call below sizes a preview channel from its windows on
    // both mosaics.
    ASSERT_EQ(Vdis_setMosaicParams(VDIS_DEV_DVO2, &dvo2), 0);
    {
        // The layout sent to the DVO2 mosaic: windows {channel, -1, -1, x, y, w, h, 0}.
        const FakeCore::Command* sent = nullptr;
        const auto cmds = since(SYSTEM_PROC_M3VPSS);
        for (const auto& c : cmds)
            if (c.linkId == 0x20000031u && c.cmd == 0x8000u)
                sent = &c;
        ASSERT_NE(sent, nullptr);
        ASSERT_EQ(sent->prm.size(), 1420u);
        // The window count is at 4 and the windows follow from 8 in steps of 32 bytes, so the
        // channel of the third window is at 72 and must be 16. The output rate of 30 closes the
        // record at 1416.
        EXPECT_EQ(wordAt(sent->prm, 4), 4u);
        const uint32_t win0[8] = {0, 0xffffffffu, 0xffffffffu, 0, 0, 1920, 1080, 0};
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(wordAt(sent->prm, 8 + 4 * i), win0[i]) << i;
        EXPECT_EQ(wordAt(sent->prm, 8 + 32 * 2), 16u);
        EXPECT_EQ(wordAt(sent->prm, 1416), 30u);
    }
    // Drops the commands of the DVO2 call; from here on the log shows what the HDMI call alone
    // sends.
    mark();
    ASSERT_EQ(Vdis_setMosaicParams(VDIS_DEV_HDMI, &hdmi), 0);
    const auto vpss = since(SYSTEM_PROC_M3VPSS), video = since(SYSTEM_PROC_M3VIDEO);

    struct Due {
        uint32_t link, cmd;
        std::vector<uint32_t> words;
    };
    // Each shown preview channel gets its size and then its rate, and the new layout comes last.
    // Channel 2 is on HDMI alone and keeps its window size of 176 x 120. Channel 9 becomes channel
    // 1 of the second DEI, 9 - 8. The rate words are the channel, 0, then 60 and 30.
    const std::vector<Due> want{
        // channel 0: 352 x 240 here, full screen on DVO2: 720 x 480 (capped)
        {0x20000026u, 0x3005u, {0, 0, 720, 480, 768, 768, 0}},
        {0x20000026u, 0x3003u, {0, 0, 60, 30}},
        {0x20000026u, 0x3005u, {0, 2, 176, 120, 768, 768, 0}},
        {0x20000026u, 0x3003u, {2, 0, 60, 30}},
        // channel 9 (DEI 1 channel 1): larger of 360 x 200 and 352 x 240 in each direction
        {0x20000028u, 0x3005u, {0, 1, 360, 240, 768, 768, 0}},
        {0x20000028u, 0x3003u, {1, 0, 60, 30}},
        {0x20000030u, 0x8000u, {}},
    };
    std::vector<Due> got;
    for (const auto& c : vpss) {
        if (c.cmd == 0x3005u || c.cmd == 0x3003u || c.cmd == 0x8000u) {
            std::vector<uint32_t> w;
            // A layout is recorded without its words, since want compares just its place in the
            // order.
            if (c.cmd != 0x8000u)
                for (size_t o = 0; o < c.prm.size(); o += 4)
                    w.push_back(wordAt(c.prm, o));
            got.push_back({c.linkId, c.cmd, w});
        }
    }
    // The rest of got holds the stopped channels, so it may be longer than want but not shorter.
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].link, want[i].link) << i;
        EXPECT_EQ(got[i].cmd, want[i].cmd) << i;
        EXPECT_EQ(got[i].words, want[i].words) << i;
    }
    // Then rate 0 for every preview channel in no window of either mosaic:
    // DEI 0 channels 1, 3 .. 7, DEI 1 channels 0, 2 .. 7.
    std::vector<std::pair<uint32_t, uint32_t>> stopped;
    // Begins where the expected list ended. A stopped channel gets the same rate command as a
    // shown one, with 0 instead of 30 as its last word.
    for (size_t i = want.size(); i < got.size(); ++i) {
        ASSERT_EQ(got[i].cmd, 0x3003u);
        EXPECT_EQ(got[i].words[1], 0u);
        EXPECT_EQ(got[i].words[2], 60u);
        EXPECT_EQ(got[i].words[3], 0u);
        stopped.push_back({got[i].link, got[i].words[0]});
    }
    // Of sixteen preview channels 0, 2 and 9 are shown, which leaves six on the first DEI and
    // seven on the second. Channel 8 is channel 0 there, and it is stopped.
    std::vector<std::pair<uint32_t, uint32_t>> wantStopped;
    for (uint32_t c : {1u, 3u, 4u, 5u, 6u, 7u})
        wantStopped.push_back({0x20000026u, c});
    for (uint32_t c : {0u, 2u, 3u, 4u, 5u, 6u, 7u})
        wantStopped.push_back({0x20000028u, c});
    EXPECT_EQ(stopped, wantStopped);
    // Decode channel 0 (mosaic channel 16) shown, 1 (17) in no window.
    std::vector<std::pair<uint32_t, uint32_t>> dec;
    // The HDMI layout has no window for channel 16, but DVO2 still shows it, so decode channel 0
    // gets 0x2002. Channel 1 is on neither mosaic and gets 0x2003.
    for (const auto& c : video)
        if (c.linkId == 0x10000022u)
            dec.push_back({c.cmd, wordAt(c.prm, 0)});
    EXPECT_EQ(dec, (std::vector<std::pair<uint32_t, uint32_t>>{{0x2002u, 0}, {0x2003u, 1}}));

    // A device without a mosaic link.
    const uint32_t saved = gVdisModuleContext.swMsId[1];
    // With an invalid mosaic link the call must fail before sending any command. The id is put
    // back before Vsys_delete because the context is global.
    gVdisModuleContext.swMsId[1] = SYSTEM_LINK_ID_INVALID;
    mark();
    EXPECT_EQ(Vdis_setMosaicParams(VDIS_DEV_DVO2, &dvo2), -1);
    EXPECT_TRUE(since().empty());
    gVdisModuleContext.swMsId[1] = saved;
    Vsys_delete();
}

}  // namespace
