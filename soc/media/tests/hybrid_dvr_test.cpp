// The hybrid DVR chain (use case 11) against the fake cores: creates per
// core in order, the records' values, the commands after the creates, the
// set-mosaic function's commands for a table of layouts, PAL, the delete
// and the bad inputs.
#include "stock_chain_fixture.h"

#include "../src/multich_usecase_priv.h"

#include <array>
#include <filesystem>
#include <fstream>

namespace {

// All ones is the value the tests expect where a record names no link, and in each checked slot
// and id once the chain is deleted.
constexpr uint32_t M1 = 0xffffffffu;

// The top nibble of an id follows the core that owns the link: 0 for the DSP list, 1 for the video
// list, 2 for the VPSS list and 3 for the links on the host.
constexpr uint32_t kCap = 0x20000021u, kDupB = 0x2000000bu, kSel = 0x2000001cu, kDei0 = 0x20000026u,
                   kDei1 = 0x20000028u, kMerge10 = 0x20000010u, kNsf23 = 0x20000023u, kMerge11 = 0x20000011u,
                   kNsf24 = 0x20000024u, kMergeE = 0x2000000eu, kOsdOut = 0x20000013u, kIpcOut = 0x20000000u,
                   kScaler = 0x20000034u, kNsf22 = 0x20000022u, kScdOut = 0x20000014u, kIpcIn = 0x20000002u,
                   kMergeF = 0x2000000fu, kDupA = 0x2000000au, kSwmsHdmi = 0x20000030u, kSwmsSd = 0x20000031u,
                   kHdmi = 0x2000002au, kSd = 0x2000002cu, kOsdIn = 0x16u, kOsd = 0x21u, kScdIn = 0x17u,
                   kScd = 0x22u, kDspBits = 0x18u, kIpcInVideo = 0x10000002u, kEnc = 0x10000021u,
                   kEncBits = 0x10000018u, kDecBitsIn = 0x1000001au, kDec = 0x10000022u,
                   kIpcOutVideo = 0x10000000u, kScdHost = 0x3000001au, kEncHost = 0x3000001bu,
                   kDecHost = 0x30000018u;

// The order matters: the create and the delete commands are both compared with this list, so
// teardown is expected to run first to last, not in reverse.
const std::vector<uint32_t> kVpss = {kCap,    kDupB,  kSel,   kDei0,  kDei1,  kMerge10, kNsf23, kMerge11,
                                     kNsf24,  kMergeE, kOsdOut, kIpcOut, kScaler, kNsf22, kScdOut, kIpcIn,
                                     kMergeF, kDupA,  kSwmsHdmi, kSwmsSd, kHdmi, kSd};
const std::vector<uint32_t> kDsp = {kOsdIn, kOsd, kScdIn, kScd, kDspBits};
// The three lists fix the order within one core only; nothing here checks how commands to
// different cores interleave.
const std::vector<uint32_t> kVideo = {kIpcInVideo, kEnc, kEncBits, kDecBitsIn, kDec, kIpcOutVideo};

// An SWMS layout as the link answers 0x8001: windows {channel, x, y, w, h}.
std::vector<uint8_t> layoutBytes(const std::vector<std::array<uint32_t, 5>>& windows)
{
    // Zero-initialised, so windows past numWin stay zero in the bytes handed back.
    SwMsLink_LayoutPrm l{};
    l.numWin = static_cast<uint32_t>(windows.size());
    l.outputFPS = 30;
    for (size_t i = 0; i < windows.size(); i++) {
        const auto& w = windows[i];
        // Eight words make a 32-byte window: channel, two all-ones words, x, y, width, height, 0.
        // There is no bound check on winInfo, so callers must keep the list short.
        l.winInfo[i] = {w[0], M1, M1, w[1], w[2], w[3], w[4], 0};
    }
    std::vector<uint8_t> b(sizeof l);
    std::memcpy(b.data(), &l, sizeof l);
    return b;
}

// Turns the same {channel, x, y, w, h} tuples into the caller's side of the interface. chnMap and
// winList run in parallel, so entry i of both describes window i.
Vdis_MosaicParams mosaicOf(const std::vector<std::array<uint32_t, 5>>& windows)
{
    Vdis_MosaicParams m{};
    m.numberOfWindows = static_cast<uint32_t>(windows.size());
    m.outputFPS = 30;
    for (size_t i = 0; i < windows.size(); i++) {
        const auto& w = windows[i];
        m.chnMap[i] = w[0];
        m.winList[i] = {w[1], w[2], w[3], w[4]};
    }
    return m;
}

// SetUp registers what the chain talks to outside the three cores. Each test then calls chain()
// for the configuration and the cores' answers, and mark() just before the action, so that the
// later queries see only that action's commands.
class HybridDvr : public StockChain {
protected:
    void SetUp() override
    {
        StockChain::SetUp();
        // The SCD and encoder bitstreams come in to the host and the decoder's go out from it,
        // hence the different create structure for kDecHost below.
        for (uint32_t id : {kScdHost, kEncHost})
            ASSERT_TRUE(hostLink(id, sizeof(System_IpcBitsInHostCreateParams)));
        ASSERT_TRUE(hostLink(kDecHost, sizeof(System_IpcBitsOutHostCreateParams)));
        chip(0x28, std::make_shared<boardmodels::Tw28xxModel>(boardmodels::Tw28xxModel::kTw2968Id, 1, 0));
        chip(0x29, std::make_shared<boardmodels::Tw28xxModel>(boardmodels::Tw28xxModel::kTw2968Id, 1, 8));
    }
    void TearDown() override
    {
        // Goes before the base teardown, so the video decoder is deleted while the fixture is
        // still set up.
        Vcap_deleteVideoDecoder();
        StockChain::TearDown();
    }
    // 16 capture channels, 16 + 16 + 16 encoder channels, four decoded;
    // both mosaics answer an empty layout unless given one.
    void chain(uint16_t pal, uint16_t osd, uint16_t scd, uint32_t avsync = 0)
    {
        // The lambda adjusts the system parameters that init() is given; the module contexts are
        // filled in afterwards.
        init(11, false, [&](Vsys_Params& p) {
            p.osdEnable = osd;
            p.scdEnable = scd;
            p.mjpegEnable = 1;
            p.avsyncEnable = avsync;
        });
        gVcapModuleContext.palMode = pal;
        gVcapModuleContext.vcapConfig.numChn = 16;
        // With MJPEG enabled the encoder has 64 channels: 16 main, 16 second, 16 MJPEG and 16
        // extra. Each stream gets its own bit rate so that a record built from the wrong entry
        // shows up.
        Venc_Params& v = gVencModuleContext.vencConfig;
        v.mainStreamChannels = 16;
        v.secondStreamChannels = 16;
        v.extraCount = 16;
        v.encChParams[0].encWord13 = 1;
        v.encChParams[0].bitRate = 4000000;
        v.encChParams[16].encWord13 = 1;
        v.encChParams[16].bitRate = 512000;
        v.encChParams[32].bitRate = 64000;
        v.encChParams[32].encWord13 = 1;
        // A rate found nowhere else in the table. It must come back in the entry of MJPEG channel
        // 40, which shows that those channels read the parameters of their own index.
        v.encChParams[40].inputFrameRate = 12;
        Vdec_Params& d = gVdecModuleContext.vdecConfig;
        // The two last values differ per channel, so a swapped channel is visible: channel 3 must
        // appear in the decoder record with 23 and 1000003.
        for (uint32_t c = 0; c < 4; c++)
            d.decChannelParams[c] = {960, 576, 0, 0, VDEC_CODEC_H264, 20 + c, 1000000 + c};
        Vdis_Params& vd = gVdisModuleContext.vdisConfig;
        vd.numChannels = 32;
        // An arbitrary marker; both mosaic records must carry it at offset 1480.
        vd.word20 = 0x55;
        vd.deviceParams[VDIS_DEV_HDMI].resolution = VSYS_STD_1080P_60;
        vd.deviceParams[VDIS_DEV_SD].resolution = VSYS_STD_NTSC;
        vd.mosaicParams[VDIS_DEV_SD].userSetDefaultLayout = 0;
        vd.mosaicParams[VDIS_DEV_SD].outputFPS = 30;
        // Every display channel starts enabled. A disabled one would have its window blanked,
        // which the set-mosaic test provokes on purpose by clearing one flag.
        for (uint32_t dev = 0; dev < VDIS_DEV_MAX; dev++)
            for (uint32_t c = 0; c < VDIS_CHN_MAX; c++)
                gVdisChnMapInfo[dev].isEnable[c] = 1;
        FakeCore& vpss = core(SYSTEM_PROC_M3VPSS);
        // The last word of each answer is where that input's channels start after the merge: DEI 0
        // at 0, DEI 1 at 8, decoded at 16. Decoded channel 3 is therefore display channel 16 + 3 =
        // 19, which the build test checks.
        vpss.setReplyFor(kMergeF, 0x7001, kIpcIn, bytesOf({kIpcIn, 4, 16}));
        vpss.setReplyFor(kMergeF, 0x7001, kDei0, bytesOf({kDei0, 8, 0}));
        vpss.setReplyFor(kMergeF, 0x7001, kDei1, bytesOf({kDei1, 8, 8}));
        // 16 capture and 4 decoded channels give the 20 on each of the two queues, one per mosaic.
        // The AV sync commands must report the same 20.
        System_LinkInfo info{};
        info.numQue = 2;
        info.queInfo[0].numCh = info.queInfo[1].numCh = 20;
        vpss.setLinkInfo(kDupA, info);
        // Only queue 0, the preview output, is described. Its 704 x 480 picture limits the sizes
        // the set-mosaic function may ask for, and the stride of 768 comes back in those commands.
        System_LinkInfo dei{};
        dei.numQue = 5;
        dei.queInfo[0].numCh = 8;
        for (uint32_t c = 0; c < 8; c++) {
            System_LinkChInfo& ch = dei.queInfo[0].chInfo[c];
            ch.width = 704;
            ch.height = 480;
            ch.lineStride[0] = ch.lineStride[1] = 768;
        }
        vpss.setLinkInfo(kDei0, dei);
        vpss.setLinkInfo(kDei1, dei);
        vpss.setReply(kSwmsHdmi, 0x8001, layoutBytes({}));
        vpss.setReply(kSwmsSd, 0x8001, layoutBytes({}));
    }
    // Creates the graphics planes' files under the test root. They start as "x", so a later "1"
    // can only come from the code under test. Call it before the create that switches the SD
    // output.
    void planes()
    {
        for (int plane = 0; plane < 2; plane++) {
            const std::string dir = root_ + "/sys/devices/platform/vpss/graphics" + std::to_string(plane);
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "/enabled") << "x";
        }
    }
    std::string file(const std::string& rel)
    {
        std::ifstream in(root_ + "/sys/devices/platform/vpss/" + rel);
        std::string s;
        // With '\0' as the delimiter the whole file is read, newlines included, so a comparison
        // with "1" also rules out a trailing newline. A file that cannot be opened gives an empty
        // string.
        std::getline(in, s, '\0');
        return s;
    }
    // The set-mosaic commands since mark(): DEI sizes and rates, decoder enables.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> mosaicCommands()
    {
        // Flattens the commands into pairs of command and words. The video core's commands are
        // appended after all those of the VPSS core, so the result says nothing about the order
        // between the two cores.
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
        for (const auto& c : since(SYSTEM_PROC_M3VPSS))
            if (c.cmd == 0x3005 || c.cmd == 0x3003 || c.cmd == 0x8000) {
                // Sizes and rates get the link id put in front of their words, as the same channel
                // number exists on both DEIs. For 0x8000 only the link id is kept; the test checks
                // the layout payload on its own.
                auto w = wordsOf(c.prm);
                if (c.cmd == 0x8000)
                    w = {c.linkId};
                else
                    w.insert(w.begin(), c.linkId);
                out.push_back({c.cmd, w});
            }
        for (const auto& c : since(SYSTEM_PROC_M3VIDEO))
            if (c.cmd == 0x2002 || c.cmd == 0x2003)
                out.push_back({c.cmd, wordsOf(c.prm)});
        return out;
    }
};

using Cmds = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

TEST_F(HybridDvr, BuildsEveryLinkInOrderWithItsRecord)
{
    // Both cases run through the same expectations below: the flags must not change which links
    // are built or what their records hold.
    struct Case {
        const char* what;
        uint16_t osd, scd;
    } cases[] = {{"OSD and SCD", 1, 1}, {"both clear", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chain(0, c.osd, c.scd);
        // Clears assertions counted earlier, so the zero expected after the create covers this
        // build alone.
        OSA_resetAssertCount();
        mark();
        MultiCh_createHybridDVR();
        EXPECT_EQ(OSA_getAssertCount(), 0u);

        const auto vpss = since(SYSTEM_PROC_M3VPSS);
        ASSERT_GE(vpss.size(), 2u);
        // These two commands must reach the VPSS core, in this order, before anything else does;
        // likewise 0x9008 on the video core.
        EXPECT_EQ(vpss[0].cmd, 0xa001u);
        EXPECT_EQ(vpss[1].cmd, 0xa000u);
        const auto video = since(SYSTEM_PROC_M3VIDEO);
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(video[0].cmd, 0x9008u);
        // One leading word and three blocks of 98 words make 295. A block holds an encoder count,
        // 48 encoder slots, a decoder count and 48 decoder slots.
        std::vector<uint32_t> map(295, 0);
        map[0] = 1;
        const uint32_t enc[3] = {22, 21, 21}, dec[3] = {7, 7, 6};
        // Channels are dealt out in turn over the three blocks. Of 64 encoder channels block 0
        // gets 0, 3, ... 63, which is 22, and the others 21 each; 20 decoder channels split into
        // 7, 7 and 6. Unused slots stay 0.
        for (uint32_t e = 0; e < 3; e++) {
            map[1 + 98 * e] = enc[e];
            for (uint32_t i = 0; i < enc[e]; i++)
                map[2 + 98 * e + i] = e + 3 * i;
            map[50 + 98 * e] = dec[e];
            for (uint32_t i = 0; i < dec[e]; i++)
                map[51 + 98 * e + i] = e + 3 * i;
        }
        EXPECT_EQ(wordsOf(video[0].prm), map);

        // Both DSP branches built and named whatever the flags.
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpss);
        EXPECT_EQ(links(SYSTEM_PROC_DSP, SYSTEM_CMD_CREATE), kDsp);
        EXPECT_EQ(links(SYSTEM_PROC_M3VIDEO, SYSTEM_CMD_CREATE), kVideo);
        for (uint32_t h : {kScdHost, kEncHost, kDecHost}) {
            const auto cmds = hostSince(h);
            ASSERT_EQ(cmds.size(), 1u) << std::hex << h << " created once";
            EXPECT_EQ(cmds[0].cmd, SYSTEM_CMD_CREATE);
        }
        EXPECT_EQ(gVencModuleContext.ipcBitsInHostId, kEncHost);
        // Pairs of slot index and link id. The table is used again after the delete, when each of
        // these slots must be all ones.
        const uint32_t slots[][2] = {{0, kOsd},  {12, kOsdIn}, {14, kOsdOut}, {1, kScd},   {13, kScdIn},
                                     {15, kScdOut}, {19, kScdHost}, {2, kNsf22}, {3, kNsf23}, {4, kNsf24},
                                     {6, kScaler}, {8, kDei0},   {9, kDei1}};
        for (const auto& s : slots)
            EXPECT_EQ(gVcapModuleContext.slotId[s[0]], s[1]) << "slot " << s[0];

        // Records listed here are checked completely: the size, the listed fields, and zero in all
        // other bytes. A new non-zero field in one of them has to be added to its list.
        struct Whole {
            uint32_t link;
            size_t size;
            std::vector<Field> fields;
        };
        // A third member of true marks a 16-bit field, as with the two halfwords at offsets 0 and
        // 2. The first one follows the PAL setting and is 1 in the PAL test.
        std::vector<Field> cap = {{0, 0, true}, {2, 4, true}, {292, kDupB}, {324, 8}};
        // Four capture entries of 72 bytes start at offset 4 and end at 4 + 4 * 72 = 292, where
        // the next link's id follows.
        for (uint32_t k = 0; k < 4; k++) {
            const size_t at = 4 + 72 * k;
            for (const Field& f : std::vector<Field>{{at, k}, {at + 4, 0x400}, {at + 8, 6}, {at + 12, 0x208},
                                                     {at + 16, 1}, {at + 20, 1}, {at + 64, 1}})
                cap.push_back(f);
        }
        // Splits the 16 channels over two output queues whose blocks lie 264 bytes apart, at 36
        // and 300. Queue 0 passes channels 0 to 7 to kDei0 and queue 1 passes 8 to 15 to kDei1.
        std::vector<Field> sel = {{0, 2}, {4, kDupB}, {8, 1}, {12, kDei0}, {16, kDei1}, {36, 0}, {40, 8},
                                  {300, 1}, {304, 8}};
        for (uint32_t j = 0; j < 8; j++) {
            sel.push_back({44 + 4 * j, j});
            sel.push_back({308 + 4 * j, 8 + j});
        }
        // Both ends of a connection are spelled out, so rerouting a link means changing two
        // records. In a 60-byte merge record the inputs are pairs of link and queue from offset 4;
        // kMergeE fills all six, up to offset 51, and the output link follows at 52.
        const std::vector<Whole> whole = {
            {kCap, 340, cap},
            {kDupB, 36, {{0, kCap}, {4, 0}, {8, 2}, {12, kScaler}, {16, kSel}, {32, 1}}},
            {kSel, 1620, sel},
            {kMerge10, 60, {{0, 2}, {4, kDei0}, {8, 3}, {12, kDei1}, {16, 3}, {52, kNsf23}, {56, 1}}},
            {kNsf23, 40, {{0, kMerge10}, {4, 0}, {8, 1}, {12, kMergeE}, {20, 1}, {24, 0}, {28, 3}, {32, 30}, {36, 30}}},
            {kMerge11, 60, {{0, 2}, {4, kDei0}, {8, 4}, {12, kDei1}, {16, 4}, {52, kNsf24}, {56, 1}}},
            {kNsf24, 40, {{0, kMerge11}, {4, 0}, {8, 1}, {12, kMergeE}, {20, 1}, {24, 0}, {28, 3}, {32, 30}, {36, 30}}},
            {kMergeE, 60,
             {{0, 6}, {4, kDei0}, {8, 1}, {12, kDei1}, {16, 1}, {20, kDei0}, {24, 2}, {28, kDei1}, {32, 2},
              {36, kNsf23}, {40, 0}, {44, kNsf24}, {48, 0}, {52, kOsdOut}, {56, 1}}},
            {kScaler, 60,
             {{0, kDupB}, {4, 0}, {8, kNsf22}, {12, 0}, {16, 0}, {20, 0}, {24, 352}, {28, 240}, {32, 1}, {36, 1},
              {40, 0}, {44, 3}, {48, 60}, {52, 4}, {56, 1}}},
            {kNsf22, 40, {{0, kScaler}, {4, 0}, {8, 1}, {12, kScdOut}, {20, 1}, {24, 0}, {28, 3}, {32, 30}, {36, 30}}},
            {kMergeF, 60,
             {{0, 3}, {4, kDei0}, {8, 0}, {12, kDei1}, {16, 0}, {20, kIpcIn}, {24, 0}, {52, kDupA}, {56, 1}}},
            {kDupA, 36, {{0, kMergeF}, {4, 0}, {8, 2}, {12, kSwmsHdmi}, {16, kSwmsSd}, {32, 1}}},
            {kHdmi, 44, {{0, 1}, {8, kSwmsHdmi}, {12, 0}, {24, VSYS_STD_1080P_60}, {32, 5}}},
            {kSd, 44, {{0, 1}, {8, kSwmsSd}, {12, 0}, {24, VSYS_STD_NTSC}, {32, 5}}},
        };
        for (const Whole& w : whole) {
            const auto rec = record(w.link);
            // Stops on a wrong size, since the offsets checked next assume a record of this
            // length.
            ASSERT_EQ(rec.size(), w.size) << std::hex << w.link;
            expectFields(rec, w.link, w.fields);
            expectZeroElsewhere(rec, w.link, w.fields);
        }

        // DEI: five outputs; CIF and QCIF by explicit size.
        for (const auto& [link, que] : {std::make_pair(kDei0, 0u), std::make_pair(kDei1, 1u)}) {
            // Outputs 0 to 4 go to kMergeF, kMergeE twice, kMerge10 and kMerge11. This mirrors the
            // queue numbers in the merge records above: kMergeF reads queue 0, kMergeE queues 1
            // and 2, and the other two queues 3 and 4.
            std::vector<Field> f = {{0, kSel}, {4, que}, {8, kMergeF}, {12, kMergeE}, {16, kMergeE},
                                    {20, kMerge10}, {24, kMerge11}, {48, 0}, {52, 1}, {56, 0}, {68, 0}, {72, 0},
                                    {888, 60}, {936, 6}, {940, 6}, {944, 6}, {948, 2}, {952, 3}, {980, 1}};
            for (uint32_t q = 0; q < 5; q++)
                f.push_back({28 + 4 * q, 1});
            // A first word of 0 goes with a real width and height in the next two words; the other
            // outputs have 1 in all five words.
            const uint32_t cif[5] = {0, 352, 240, 1, 1}, qcif[5] = {0, 176, 120, 1, 1};
            // Only the first and the last of the eight channels are checked. An entry lies at 76 +
            // 160 * output + 20 * channel, so the QCIF width of channel 7 is at 76 + 640 + 140 + 4
            // = 860 + 4 = 864.
            for (uint32_t ch : {0u, 7u})
                for (uint32_t i = 0; i < 5; i++) {
                    f.push_back({76 + 160 * 0 + 20 * ch + 4 * i, 1});
                    f.push_back({76 + 160 * 1 + 20 * ch + 4 * i, 1});
                    f.push_back({76 + 160 * 2 + 20 * ch + 4 * i, cif[i]});
                    f.push_back({76 + 160 * 3 + 20 * ch + 4 * i, 1});
                    f.push_back({76 + 160 * 4 + 20 * ch + 4 * i, qcif[i]});
                }
            expectFields(record(link), link, f);
        }

        // IPC records.
        struct Ipc {
            uint32_t link;
            std::vector<Field> fields;
        };
        // Read by its first argument, each row names the link it takes data from. kOsdOut feeds
        // two links, the video core through kIpcOut and the DSP through kOsdIn. kScdOut has no
        // second output, and two of its words are overridden with 2.
        for (const Ipc& i : std::vector<Ipc>{
                 {kOsdOut, ipcRecord(kMergeE, 0, kIpcOut, 1, 1, 0, kOsdIn, 1)},
                 {kOsdIn, ipcRecord(kOsdOut, 0, kOsd, 1, 1, 0)},
                 {kIpcOut, ipcRecord(kOsdOut, 0, kIpcInVideo, 0, 1, 1)},
                 {kIpcInVideo, ipcRecord(kIpcOut, 0, kEnc, 1, 0, 1)},
                 {kEncBits, ipcRecord(kEnc, 0, kEncHost, 0, 1, 1)},
                 {kScdOut, with(with(ipcRecord(kNsf22, 0, kScdIn, 1, 1, 0, M1, 0), 56, 2), 60, 2)},
                 {kScdIn, ipcRecord(kScdOut, 0, kScd, 1, 1, 0)},
                 {kDspBits, ipcRecord(kScd, 0, kScdHost, 0, 1, 1)},
                 {kDecBitsIn, ipcRecord(kDecHost, 0, kDec, 1, 0, 1)},
                 {kIpcOutVideo, ipcRecord(kDec, 0, kIpcIn, 0, 1, 1)},
                 {kIpcIn, ipcRecord(kIpcOutVideo, 0, kMergeF, 1, 0, 1)},
             }) {
            const auto rec = record(i.link);
            ASSERT_EQ(rec.size(), 92u) << std::hex << i.link;
            expectFields(rec, i.link, i.fields);
            expectZeroElsewhere(rec, i.link, i.fields);
        }
        expectFields(record(kScdHost), kScdHost, {{0, kDspBits}, {4, 0}, {8, M1}, {44, 0}, {48, 0}, {52, 1, true}});
        expectFields(record(kEncHost), kEncHost, {{0, kEncBits}, {4, 0}, {8, M1}, {44, 0}, {48, 0}, {52, 1, true}});
        {
            // This host link is where the decode path starts, so its previous link is all ones.
            // The 92-byte IPC record is followed by the channel count and 48-byte channel entries
            // from offset 96.
            auto f = ipcRecord(M1, 0, kDecBitsIn, 1, 0, 0);
            f.push_back({92, 4});
            for (uint32_t ch = 0; ch < 4; ch++) {
                f.push_back({96 + 48 * ch + 24, 960});
                f.push_back({96 + 48 * ch + 28, 576});
                f.push_back({96 + 48 * ch + 44, 1});
            }
            f.push_back({3172, 5});
            f.push_back({3176, 4});
            const auto rec = record(kDecHost);
            expectFields(rec, kDecHost, f);
            expectZeroElsewhere(rec, kDecHost, f);
            // chain() does not set this count; after the create it must match the four channels
            // configured there.
            EXPECT_EQ(gVdecModuleContext.vdecConfig.numChn, 4u);
        }
        {
            const auto d = wordsOf(record(kDec));
            // Three link words and 64 entries of 14 words make 899 words, or 3596 bytes.
            ASSERT_EQ(d.size(), 3596u / 4);
            EXPECT_EQ((std::vector<uint32_t>(d.begin(), d.begin() + 3)), (std::vector<uint32_t>{kDecBitsIn, 0, kIpcOutVideo}));
            auto entry = [&](uint32_t ch) { return std::vector<uint32_t>(d.begin() + 3 + 14 * ch, d.begin() + 17 + 14 * ch); };
            EXPECT_EQ(entry(3), (std::vector<uint32_t>{9, 3, 960, 576, 0, 23, 1000003, 1, 6, M1, 1, 1, 0, 0}));
            // Channel 4 is the first one not configured. Its entry is still not all zero: words 7,
            // 9 and 10 hold the same values as in a used entry.
            EXPECT_EQ(entry(4), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, M1, 1, 0, 0, 0}));
        }

        // DSP: OSD on the encode path, SCD on 16 channels.
        expectFields(record(kOsd), kOsd,
                     {{0, 1}, {4, 0}, {8, kOsdIn}, {12, 0}, {16, M1}, {24 + 552 * 63, 320}, {24 + 552 * 63 + 4, 64},
                      {24 + 552 * 63 + 8, 7}, {24 + 552 * 63 + 12, 63}});
        {
            // The 11 words at 35352 end at 35396, where the channel entries begin. 16 entries of
            // 1084 bytes end at 35396 + 17344 = 52740, the offset of the next field checked.
            std::vector<Field> f = {{0, 0}, {4, 1}, {8, kScdIn}, {12, 0}, {16, kDspBits}, {52740, 2}, {52748, 16}};
            const uint32_t words[11] = {352, 240, 352, 3, 1, 2, 10, 16, 8, 2, 2};
            for (uint32_t i = 0; i < 11; i++)
                f.push_back({35352 + 4 * i, words[i]});
            // First and last channel only. The halfword with index 263 is the last one within the
            // 264 given in the entry's head.
            for (uint32_t k : {0u, 15u}) {
                const size_t at = 35396 + 1084 * k;
                const uint32_t head[7] = {k, 3, 0, 0, 6, 100, 264};
                for (uint32_t i = 0; i < 7; i++)
                    f.push_back({at + 4 * i, head[i]});
                f.push_back({at + 28 + 2 * 263, 2, true});
            }
            expectFields(record(kScd), kScd, f);
        }

        // Encoder: D1 0..15, CIF 16..31, MJPEG 32..47, extra 48..63 from entry 32.
        {
            const auto e = wordsOf(record(kEnc));
            // Three link words, 64 entries of 22 words and seven closing words make 1418 words, or
            // 5672 bytes.
            ASSERT_EQ(e.size(), 5672u / 4);
            EXPECT_EQ((std::vector<uint32_t>(e.begin(), e.begin() + 3)), (std::vector<uint32_t>{kIpcInVideo, 0, kEncBits}));
            auto entry = [&](uint32_t ch) { return std::vector<uint32_t>(e.begin() + 3 + 22 * ch, e.begin() + 25 + 22 * ch); };
            EXPECT_EQ(entry(0), (std::vector<uint32_t>{9, 100, 1, 0, 0, 0, M1, 3, 0, 1, 2, 30, 4000000, 1, 2, 30, 1, 10, 40,
                                                       M1, 8, 0}));
            EXPECT_EQ(entry(16), (std::vector<uint32_t>{9, 100, 1, 0, 0, 0, M1, 3, 0, 1, 2, 30, 512000, 1, 2, 30, 0, 10, 40,
                                                        M1, 8, 0}));
            // The 12 is the input frame rate chain() put in parameter entry 40. The bit rate of
            // 100000 is not set by chain().
            EXPECT_EQ(entry(40), (std::vector<uint32_t>{24, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100000, 0, 0, 12, 0, 0, 0, M1,
                                                        0, 0}));
            EXPECT_EQ(entry(48), (std::vector<uint32_t>{9, 100, 1, 0, 0, 0, M1, 3, 0, 1, 2, 30, 64000, 1, 2, 30, 0, 10, 40,
                                                        M1, 8, 0}));
            // The last extra channel equals the first, so the extra channels share parameter entry
            // 32 and do not step through 32 to 47; entry 47 has no bit rate from chain().
            EXPECT_EQ(entry(63), entry(48));
            EXPECT_EQ((std::vector<uint32_t>(e.begin() + 5644 / 4, e.end())), (std::vector<uint32_t>{3, 5, 5, 0, 0, 0, 0}));
        }

        // Mosaics: two 960 x 720 windows on HDMI; the SD display's default layout.
        {
            // The layout starts at offset 48 and its 32-byte windows at 56. The windows are
            // centred vertically, (1080 - 720) / 2 = 180, and the second one starts at x = 960.
            const auto rec = record(kSwmsHdmi);
            expectFields(rec, kSwmsHdmi,
                         {{0, 1}, {4, 5}, {36, kDupA}, {40, 0}, {44, kHdmi}, {1468, 13}, {1472, VSYS_STD_1080P_60},
                          {1476, 0}, {1480, 0x55}, {1484, 6}, {1488, 4}, {1492, 1}, {1496, 1}, {1500, 1}, {48, 0},
                          {52, 2}, {56, 0}, {68, 0}, {72, 180}, {76, 960}, {80, 720}, {88, 1}, {100, 960}, {104, 180},
                          {108, 960}, {112, 720}, {48 + 1416, 30}});
            // Takes queue 1 of kDupA, where HDMI takes queue 0. The window count of 8 is at offset
            // 52.
            const auto sd = record(kSwmsSd);
            expectFields(sd, kSwmsSd,
                         {{0, 1}, {4, 5}, {36, kDupA}, {40, 1}, {44, kSd}, {1468, 1}, {1472, VSYS_STD_NTSC},
                          {1480, 0x55}, {1484, 6}, {1488, 4}, {1492, 0}, {1496, 1}, {1500, 1},
                          {52, 8}, {56, 48}, {76, 288}, {80, 288}});
        }

        // After the creates: DEI rates and the analytics scaler per channel,
        // the decoded channels' windows, both mosaics' AV sync.
        Cmds rates, want;
        // A channel takes ten rate commands and one scaler command, so the first 11 * 16 entries
        // are the set-up. The limit keeps out rate commands sent later for the mosaics, while a
        // surplus 0x7007 is still collected and fails the comparison.
        for (const auto& cmd : since(SYSTEM_PROC_M3VPSS))
            if ((cmd.cmd == 0x3003 && (cmd.linkId == kDei0 || cmd.linkId == kDei1) && rates.size() < 11 * 16) ||
                cmd.cmd == 0x7007) {
                auto w = wordsOf(cmd.prm);
                w.insert(w.begin(), cmd.linkId);
                rates.push_back({cmd.cmd, w});
            }
        // Expected order: channel by channel, queue by queue, DEI 0 before DEI 1, and the scaler's
        // command after the last queue.
        for (uint32_t ch = 0; ch < 16; ch++) {
            const uint32_t fps[5][2] = {{30, 30}, {30, 30}, {30, 30}, {150, 10}, {150, 150}};
            for (uint32_t q = 0; q < 5; q++)
                for (uint32_t dei : {kDei0, kDei1})
                    want.push_back({0x3003, {dei, ch, q, fps[q][0], fps[q][1]}});
            want.push_back({0x7007, {kScaler, ch, 1}});
        }
        EXPECT_EQ(rates, want);
        uint32_t disp = 0;
        for (uint32_t dev : {VDIS_DEV_HDMI, VDIS_DEV_SD}) {
            EXPECT_EQ(MultiCh_getDec2DispMap(dev, 3, &disp), 0);
            EXPECT_EQ(disp, 19u);
        }
        // One command per mosaic and display pair, expected although chain() was called with
        // avsync 0. Channel entries are 60 bytes from offset 20; entry 17, the second decoded
        // channel, stands for the rest.
        const auto av = commands(SYSTEM_PROC_M3VPSS, 0xA006);
        ASSERT_EQ(av.size(), 2u);
        const uint32_t avSwms[2] = {kSwmsHdmi, kSwmsSd}, avDisp[2] = {kHdmi, kSd};
        for (uint32_t i = 0; i < 2; i++) {
            EXPECT_EQ(wordAt(av[i].prm, 0), 20u);
            EXPECT_EQ(wordAt(av[i].prm, 4), avSwms[i]);
            EXPECT_EQ(wordAt(av[i].prm, 8), avDisp[i]);
            EXPECT_EQ(wordAt(av[i].prm, 16), M1);
            EXPECT_EQ(wordAt(av[i].prm, 20 + 60 * 17 + 4), 17u);
            EXPECT_EQ(wordAt(av[i].prm, 20 + 60 * 17 + 8), 0u);
            EXPECT_EQ(wordAt(av[i].prm, 20 + 60 * 17 + 12), 200u);
        }
        EXPECT_EQ(gVdisModuleContext.setMosaicFxn != nullptr, true);

        // Delete.
        mark();
        MultiCh_deleteHybridDVR();
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_DELETE), kVpss);
        EXPECT_EQ(links(SYSTEM_PROC_DSP, SYSTEM_CMD_DELETE), kDsp);
        EXPECT_EQ(links(SYSTEM_PROC_M3VIDEO, SYSTEM_CMD_DELETE), kVideo);
        for (uint32_t h : {kScdHost, kEncHost, kDecHost})
            EXPECT_EQ(hostSince(h).size(), 1u);
        EXPECT_EQ(gVdisModuleContext.setMosaicFxn, nullptr);
        for (const auto& s : slots)
            EXPECT_EQ(gVcapModuleContext.slotId[s[0]], M1);
        EXPECT_EQ(gVencModuleContext.ipcBitsInHostId, M1);
        EXPECT_EQ(gVdisModuleContext.swMsId[0], M1);
        EXPECT_EQ(gVdisModuleContext.swMsId[2], M1);
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
}

// The set-mosaic function: DEI preview sizes for the windows shown, rate 0
// for previews shown nowhere, decoder channels enabled when shown.
TEST_F(HybridDvr, SetMosaicFollowsBothMosaics)
{
    chain(0, 1, 1);
    MultiCh_createHybridDVR();
    ASSERT_EQ(OSA_getAssertCount(), 0u);

    // The steps build on each other: what a step expects depends on the layout the other display
    // kept from the step before.
    struct Step {
        const char* what;
        uint32_t dev;
        std::vector<std::array<uint32_t, 5>> windows;
        Cmds want;
    };
    // Preview output 0 of the given DEI channels, input rate 30 and output rate 0.
    auto off = [](uint32_t dei, std::vector<uint32_t> chs) {
        Cmds c;
        for (uint32_t ch : chs)
            c.push_back({0x3003, {dei, ch, 0, 30, 0}});
        return c;
    };
    auto join = [](std::vector<Cmds> parts) {
        Cmds all;
        for (auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // 0x3005 carries queue then channel, 0x3003 channel then queue; capture 8 is channel 0 of
    // kDei1. In step 1 the 960 x 720 window is cut to the 704 x 480 picture. In step 2 capture 0
    // keeps that size, because HDMI still shows it larger than the 360 x 240 window on SD. In step
    // 3 HDMI drops captures 0 and 16: capture 0 stays on through SD, while decode 0, shown nowhere
    // now, is disabled. Enables come before disables.
    const std::vector<Step> steps = {
        {"HDMI: capture 0 large, decode 0",
         VDIS_DEV_HDMI,
         {{0, 0, 180, 960, 720}, {16, 960, 180, 960, 720}},
         join({{{0x3005, {kDei0, 0, 0, 704, 480, 768, 768, 0}}, {0x3003, {kDei0, 0, 0, 30, 30}},
                {0x8000, {kSwmsHdmi}}},
               off(kDei0, {1, 2, 3, 4, 5, 6, 7}), off(kDei1, {0, 1, 2, 3, 4, 5, 6, 7}),
               {{0x2002, {0}}, {0x2003, {1}}, {0x2003, {2}}, {0x2003, {3}}}})},
        {"SD: capture 0 small here and large on HDMI, 1 and 8 small, decode 1",
         VDIS_DEV_SD,
         {{0, 0, 0, 360, 240}, {1, 360, 0, 360, 240}, {8, 0, 240, 360, 240}, {17, 360, 240, 360, 240}},
         join({{{0x3005, {kDei0, 0, 0, 704, 480, 768, 768, 0}}, {0x3003, {kDei0, 0, 0, 30, 30}},
                {0x3005, {kDei0, 0, 1, 360, 240, 768, 768, 0}}, {0x3003, {kDei0, 1, 0, 30, 30}},
                {0x3005, {kDei1, 0, 0, 360, 240, 768, 768, 0}}, {0x3003, {kDei1, 0, 0, 30, 30}},
                {0x8000, {kSwmsSd}}},
               off(kDei0, {2, 3, 4, 5, 6, 7}), off(kDei1, {1, 2, 3, 4, 5, 6, 7}),
               {{0x2002, {0}}, {0x2002, {1}}, {0x2003, {2}}, {0x2003, {3}}}})},
        {"HDMI: capture 9 in a window larger than its picture",
         VDIS_DEV_HDMI,
         {{9, 0, 0, 1920, 1080}},
         join({{{0x3005, {kDei1, 0, 1, 704, 480, 768, 768, 0}}, {0x3003, {kDei1, 1, 0, 30, 30}},
                {0x8000, {kSwmsHdmi}}},
               off(kDei0, {2, 3, 4, 5, 6, 7}), off(kDei1, {2, 3, 4, 5, 6, 7}),
               {{0x2002, {1}}, {0x2003, {0}}, {0x2003, {2}}, {0x2003, {3}}}})},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        mark();
        const Vdis_MosaicParams m = mosaicOf(s.windows);
        EXPECT_EQ(Vdis_setMosaicParams(s.dev, &m), 0);
        EXPECT_EQ(mosaicCommands(), s.want);
        const auto layout = commands(SYSTEM_PROC_M3VPSS, 0x8000);
        // Exactly one layout per call, sent to the display that was changed.
        ASSERT_EQ(layout.size(), 1u);
        ASSERT_EQ(layout[0].prm.size(), 1420u);
        EXPECT_EQ(wordAt(layout[0].prm, 4), s.windows.size());
        for (size_t w = 0; w < s.windows.size(); w++) {
            // Same window format as in layoutBytes(): x is the fourth word, at +12, and the width
            // the sixth, at +20.
            const size_t at = 8 + 32 * w;
            EXPECT_EQ((std::vector<uint32_t>{wordAt(layout[0].prm, at), wordAt(layout[0].prm, at + 4),
                                             wordAt(layout[0].prm, at + 12), wordAt(layout[0].prm, at + 20)}),
                      (std::vector<uint32_t>{s.windows[w][0], M1, s.windows[w][1], s.windows[w][3]}));
        }
    }
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // A window of a channel the display has disabled is blank and sizes nothing.
    gVdisChnMapInfo[VDIS_DEV_SD].isEnable[1] = 0;
    mark();
    const Vdis_MosaicParams m = mosaicOf({{1, 0, 0, 360, 240}});
    EXPECT_EQ(Vdis_setMosaicParams(VDIS_DEV_SD, &m), 0);
    EXPECT_TRUE(commands(SYSTEM_PROC_M3VPSS, 0x3005).empty());
    // Offset 8 is the first window's channel; 255 has replaced channel 1.
    EXPECT_EQ(wordAt(commands(SYSTEM_PROC_M3VPSS, 0x8000).at(0).prm, 8), 255u);
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // A device without a mosaic link.
    EXPECT_EQ(Vdis_setMosaicParams(VDIS_DEV_DVO2, &m), -1);
    MultiCh_deleteHybridDVR();
}

// PAL capture: rates from field rate 50, CIF and QCIF at 288 and 144 lines,
// the SD output switched to PAL with the graphics planes off meanwhile.
TEST_F(HybridDvr, PalCaptureSwitchesTheSdOutput)
{
    chain(1, 1, 1);
    // The files must exist before the create, as it is the create that switches the SD output.
    planes();
    mark();
    MultiCh_createHybridDVR();
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    EXPECT_EQ(halfAt(record(kCap), 0), 1u);
    const auto dei = record(kDei0);
    // Offset 76 + 320 + 8 is the height for output 2, channel 0; the next two are width and height
    // for output 4.
    EXPECT_EQ(wordAt(dei, 76 + 320 + 8), 288u);
    EXPECT_EQ(wordAt(dei, 76 + 640 + 4), 176u);
    EXPECT_EQ(wordAt(dei, 76 + 640 + 8), 144u);
    EXPECT_EQ(wordAt(record(kScaler), 28), 288u);
    EXPECT_EQ(wordAt(record(kScaler), 48), 50u);
    EXPECT_EQ(wordAt(record(kScd), 35356), 288u);
    // The same 264 as with NTSC, although the picture has 288 lines instead of 240.
    EXPECT_EQ(wordAt(record(kScd), 35396 + 24), 264u);
    EXPECT_EQ(wordAt(record(kSwmsHdmi), 48 + 1416), 25u);
    std::vector<std::vector<uint32_t>> first;
    // Commands alternate between the DEIs, so the first five for kDei0 are channel 0 on queues 0
    // to 4.
    for (const auto& c : commands(SYSTEM_PROC_M3VPSS, 0x3003))
        if (c.linkId == kDei0 && first.size() < 5)
            first.push_back(wordsOf(c.prm));
    // The preview on queue 0 stays at 30 / 30. The others scale with the field rate, 150 * 50 / 60
    // = 125, except for the output rate of 10 on queue 3.
    EXPECT_EQ(first, (std::vector<std::vector<uint32_t>>{
                         {0, 0, 30, 30}, {0, 1, 25, 25}, {0, 2, 25, 25}, {0, 3, 125, 10}, {0, 4, 125, 125}}));
    // chain() configured SD as NTSC, so PAL here is the work of the create; HDMI keeps its mode.
    EXPECT_EQ(Vdis_getResolution(VDIS_DEV_SD), static_cast<int32_t>(VSYS_STD_PAL));
    EXPECT_EQ(Vdis_getResolution(VDIS_DEV_HDMI), static_cast<int32_t>(VSYS_STD_1080P_60));
    EXPECT_EQ(gVdisModuleContext.vdisConfig.tiedDevicesMask, 3u);
    // Both planes end up switched on again. Only this final value is checked, not the switching
    // off in between.
    EXPECT_EQ(file("graphics0/enabled"), "1");
    EXPECT_EQ(file("graphics1/enabled"), "1");
    MultiCh_deleteHybridDVR();
}

// Bad inputs: reported by the framework's assertion, nothing written past a
// record, list or map.
TEST_F(HybridDvr, BadInputsAreReportedAndBounded)
{
    {
        SCOPED_TRACE("extraCount 30");
        chain(0, 1, 1);
        // 16 + 16 + 16 + 30 = 78 channels, more than the 64 entries of the encoder record.
        gVencModuleContext.vencConfig.extraCount = 30;
        mark();
        ::testing::internal::CaptureStderr();
        MultiCh_createHybridDVR();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("numEncCh <= ENC_LINK_MAX_CH"), std::string::npos) << err;
        const auto e = wordsOf(record(kEnc));
        ASSERT_EQ(e.size(), 5672u / 4);
        // Word 0 of entry 63, the last that fits, is still filled in, and the record keeps its
        // size.
        EXPECT_EQ(e[3 + 22 * 63], 9u);
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpss);
        MultiCh_deleteHybridDVR();
    }
    {
        SCOPED_TRACE("HDMI at 720p");
        chain(0, 1, 1);
        // The HDMI layout is made for 1920 x 1080, so a 1280 x 720 output must trip its size
        // assertion.
        gVdisModuleContext.vdisConfig.deviceParams[VDIS_DEV_HDMI].resolution = VSYS_STD_720P_60;
        OSA_resetAssertCount();
        mark();
        ::testing::internal::CaptureStderr();
        MultiCh_createHybridDVR();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // The expected text includes the function name and the number 833, so it has to be kept in
        // step with what the assertion prints.
        EXPECT_NE(err.find(" ASSERT (multich_hybrid_dvr.c|multich_hybriddvr_set_swms_960Hwin_layoutprm|833) :: "
                           "(outWidth == 1920) && (outHeight == 1080)"),
                  std::string::npos)
            << err;
        EXPECT_EQ(OSA_getAssertCount(), 1u);
        const auto rec = record(kSwmsHdmi);
        EXPECT_EQ(wordAt(rec, 1472), VSYS_STD_720P_60);
        // At 720 lines the centring offset is (720 - 720) / 2 = 0. The second window starts at x =
        // 960 and is cut to the 1280 - 960 = 320 columns left.
        EXPECT_EQ(wordAt(rec, 72), 0u);
        EXPECT_EQ(wordAt(rec, 108), 320u);
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpss);
        MultiCh_deleteHybridDVR();
    }
    {
        SCOPED_TRACE("a mosaic of more windows than a mosaic holds");
        chain(0, 1, 1);
        MultiCh_createHybridDVR();
        OSA_resetAssertCount();
        Vdis_MosaicParams m = mosaicOf({{0, 0, 0, 100, 100}});
        // Only one window is really filled in; the count alone is out of range.
        m.numberOfWindows = 1000;
        mark();
        // The call still succeeds: the assertion reports the count, and the layout sent is cut to
        // VDIS_MOSAIC_WIN_MAX windows.
        EXPECT_EQ(Vdis_setMosaicParams(VDIS_DEV_HDMI, &m), 0);
        EXPECT_GE(OSA_getAssertCount(), 1u);
        EXPECT_EQ(wordAt(commands(SYSTEM_PROC_M3VPSS, 0x8000).at(0).prm, 4), uint32_t(VDIS_MOSAIC_WIN_MAX));
        MultiCh_deleteHybridDVR();
    }
}

}  // namespace
