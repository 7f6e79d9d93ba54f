// The car DVR chain (use cases 12 and 17) against the fake cores: creates
// per core in order, the records' values, the commands before and after the
// creates, the delete, the chip probe and the bad inputs.
#include "stock_chain_fixture.h"

#include "../src/multich_usecase_priv.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Each test fills the module contexts through smallChain, calls mark, builds the chain and then
// reads back what the fake cores and the faked host links received since that mark. Create records
// are compared by byte offset against tables written out here, so the constants below are the
// reference for link ids, wiring and create order. The order of calls matters: smallChain runs
// init and sets the contexts, so a test changes single fields after it, and whatever is sent
// before mark stays out of the comparison. The contexts are globals shared with the code under
// test, and they carry over from one build to the next within a test.
constexpr uint32_t M1 = 0xffffffffu;

// The leading digit of an id tells the processor: 0x2 for the VPSS-M3, 0x1 for the VIDEO-M3, 0x3
// for the host and none for the DSP. The low digits repeat across processors, as in 0x20000002 and
// 0x10000002, so they do not identify a link by themselves.
constexpr uint32_t kCap = 0x20000021u, kDei0 = 0x20000026u, kDei1 = 0x20000027u, kSwms0 = 0x20000030u,
                   kSwms2 = 0x20000032u, kMergeE = 0x2000000eu, kMergeF = 0x2000000fu, kMerge10 = 0x20000010u,
                   kMergeVideo = 0x1000000eu, kDupA = 0x2000000au, kDupB = 0x2000000bu, kIpcOut0 = 0x20000000u,
                   kIpcOut1 = 0x20000001u, kIpcIn2 = 0x20000002u, kIpcIn0Video = 0x10000002u,
                   kIpcIn1Video = 0x10000003u, kIpcOutVideo = 0x10000000u, kFramesOut = 0x20000013u,
                   kFramesIn = 0x16u, kOsd = 0x21u, kEnc = 0x10000021u, kBitsOutVideo = 0x10000018u,
                   kBitsInHost = 0x3000001au, kBitsOutHost = 0x30000018u, kBitsInVideo = 0x1000001au,
                   kDec = 0x10000022u, kSd = 0x2000002cu;

// Within a core every link comes after the links of that core it reads from: kMergeE, for example,
// follows kSwms0 and kDei0. The same lists serve for the deletes, which run in creation order and
// not in reverse.
const std::vector<uint32_t> kVpssCreates = {kCap,     kDei0,  kDei1,  kSwms0, kMergeE,    kDupA,    kMerge10, kIpcOut0,
                                            kIpcIn2, kMergeF, kSwms2, kFramesOut, kDupB, kIpcOut1, kSd};
// kIpcIn1Video comes late because it is fed by kIpcOut1, near the end of the VPSS-M3 list. The
// lists are compared core by core, so the tests do not check how creates on different cores
// interleave.
const std::vector<uint32_t> kVideoCreates = {kIpcIn0Video, kBitsInVideo, kDec,        kIpcOutVideo,
                                             kIpcIn1Video, kMergeVideo,  kEnc,        kBitsOutVideo};
const std::vector<uint32_t> kDspCreates = {kFramesIn, kOsd};

// Fixture for the chain with a small, fixed set of channels. The values in smallChain and the
// expected tables in the tests belong together: changing one without the other breaks the
// comparisons.
class CarDvr : public StockChain {
protected:
    // The two host links are given the size of their create parameters, the size the tests later
    // expect of their records. A failed ASSERT here ends the set-up, and the test body is then not
    // run.
    void SetUp() override
    {
        StockChain::SetUp();
        ASSERT_TRUE(hostLink(kBitsOutHost, sizeof(System_IpcBitsOutHostCreateParams)));
        ASSERT_TRUE(hostLink(kBitsInHost, sizeof(System_IpcBitsInHostCreateParams)));
    }
    // The video decoder is deleted before the base fixture is torn down. This also runs after
    // tests that never enabled the decoder or already deleted it, so the call has to accept having
    // nothing to delete.
    void TearDown() override
    {
        Vcap_deleteVideoDecoder();
        StockChain::TearDown();
    }
    // The module parameters of a small chain: two capture channels, seven
    // encoder channels, two decode channels.
    void smallChain(uint32_t avsync = 0, uint16_t pal = 0, uint32_t useCase = 12)
    {
        // smallChain can run several times in one test, so the old I2C devices are detached before
        // the pair is fitted again.
        if (!chipsChosen_) {
            // A TW2968 pair answers the probe (the chips are not driven).
            boardmodels::detachI2cDevices();
            chip(0x28, std::make_shared<boardmodels::Tw28xxModel>(boardmodels::Tw28xxModel::kTw2968Id, 1, 0));
            chip(0x29, std::make_shared<boardmodels::Tw28xxModel>(boardmodels::Tw28xxModel::kTw2968Id, 1, 8));
        }
        // The use case and the AV-sync switch go in through init. The fields below are written
        // straight into the module contexts afterwards, so that the build reads these values and
        // not those init left there.
        init(useCase, false, [&](Vsys_Params& p) { p.avsyncEnable = avsync; });
        gVcapModuleContext.palMode = pal;
        gVcapModuleContext.vcapConfig.numChn = 2;
        Venc_Params& v = gVencModuleContext.vencConfig;
        // Five main and two second streams give encoder channels 0 to 6. Channel 7 is the first
        // unused one and is expected to stay all zero in the encoder record.
        v.mainStreamChannels = 5;
        v.secondStreamChannels = 2;
        // Only channel 1 gets its own settings, nearly all of them different, so that two swapped
        // fields show up in its record. Channel 6 keeps the defaults and is checked for those.
        Venc_ChnParams& c1 = v.encChParams[1];
        c1.encWord2 = 21;
        c1.encWord3 = 23;  // not carried
        c1.encWord4 = 24;
        c1.encWord5 = 25;
        c1.encHalf12 = 12;
        c1.encWord7 = 27;
        c1.encWord8 = 28;
        c1.gopLength = 45;
        c1.bitRate = 1234567;
        c1.inputFrameRate = 25;
        c1.encWord13 = 1;
        c1.qpMin = 11;
        c1.qpMax = 41;
        c1.qpInit = 31;
        c1.encWord17 = 17;
        c1.encWord18 = 18;
        v.profile[1] = 77;
        Vdec_Params& d = gVdecModuleContext.vdecConfig;
        d.numChn = 2;
        // The two decode channels differ in size, frame rate and bit rate, so a record that mixes
        // them up fails.
        d.decChannelParams[0] = {960, 576, 0, 0, VDEC_CODEC_H264, 25, 1500000};
        d.decChannelParams[1] = {720, 480, 0, 0, VDEC_CODEC_H264, 30, 900000};
        // The display starts as NTSC whatever pal is. With pal set to 1 the build therefore meets
        // a mismatch and has to switch the output; with 0 it must leave it alone.
        gVdisModuleContext.vdisConfig.deviceParams[VDIS_DEV_SD].resolution = VSYS_STD_NTSC;
        // The SD display's stored AV-sync configuration, words the chain keeps.
        AvsyncLink_SynchConfigParams& stored = gVdisModuleContext.avsyncCfg[VDIS_DEV_SD];
        std::memset(&stored, 0, sizeof stored);
        // Both fields get non-zero marks after the clear. They must turn up again at offsets 20
        // and 48 of the channel entries in the AV-sync configuration the build sends.
        for (AvsyncLink_ChPrm& ch : stored.chPrm) {
            ch.word20 = 750;
            ch.waitForVideo = 1;
        }
        // Canned answers for kMergeF. The build's own request carries 0 in the second word where
        // this reply has 2, and the six channels of the link info match the six AV-sync entries
        // checked later.
        core(SYSTEM_PROC_M3VPSS).setReply(kMergeF, 0x7001, bytesOf({kIpcIn2, 2, 0}));
        System_LinkInfo info{};
        info.numQue = 1;
        info.queInfo[0].numCh = 6;
        core(SYSTEM_PROC_M3VPSS).setLinkInfo(kMergeF, info);
    }
    // Set to true by a test that fits its own chips, or none, before it calls smallChain, which
    // would otherwise replace them with the TW2968 pair. Setting it back to false brings the pair
    // back on the next call.
    bool chipsChosen_ = false;
    // The graphics planes' switches, set to x.
    void planes()
    {
        // The files start with x, which is neither 0 nor 1. Reading x back later shows that the
        // build never wrote the switch, while 1 shows that it turned the plane on.
        for (int plane = 0; plane < 2; plane++) {
            const std::string dir = root_ + "/sys/devices/platform/vpss/graphics" + std::to_string(plane);
            std::filesystem::create_directories(dir);
            std::ofstream(dir + "/enabled") << "x";
        }
    }
    std::string sysfs(int plane)
    {
        // Reading up to a null character takes in the whole file, so an extra newline would fail
        // the comparison too. A file that cannot be opened gives an empty string.
        std::ifstream in(root_ + "/sys/devices/platform/vpss/graphics" + std::to_string(plane) + "/enabled");
        std::string s;
        std::getline(in, s, '\0');
        return s;
    }
};

TEST_F(CarDvr, BuildsEveryLinkInOrderWithItsRecord)
{
    // The chain and the plane files are prepared before the mark, so that the first VPSS-M3
    // message seen after it is the build's own.
    smallChain();
    planes();
    mark();
    MultiCh_createCarDVR();
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    // Before any create: platform info and the video-device reset on the
    // VPSS-M3, the codec-engine map on the VIDEO-M3.
    const auto vpss = since(SYSTEM_PROC_M3VPSS);
    ASSERT_GE(vpss.size(), 3u);
    EXPECT_EQ(vpss[0].cmd, 0xa001u);
    EXPECT_EQ(vpss[1].cmd, 0xa000u);
    EXPECT_EQ(vpss[1].prmSize, 0u);
    EXPECT_EQ(vpss[2].cmd, SYSTEM_CMD_CREATE);
    const auto video = since(SYSTEM_PROC_M3VIDEO);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].cmd, 0x9008u);
    ASSERT_EQ(video[0].prm.size(), 1180u);
    // The 1180 bytes are 295 words. Two tables lie 49 words apart: a count of 16 at word 1 with
    // the ids 0 to 15 from word 2, and the same again at words 50 and 51. Every word not set here
    // must be zero.
    std::vector<uint32_t> map(295, 0);
    map[0] = 1;
    map[1] = 16;
    for (uint32_t c = 0; c < 16; c++) {
        map[2 + c] = c;
        map[51 + c] = c;
    }
    map[50] = 16;
    EXPECT_EQ(wordsOf(video[0].prm), map);

    EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpssCreates);
    EXPECT_EQ(links(SYSTEM_PROC_M3VIDEO, SYSTEM_CMD_CREATE), kVideoCreates);
    EXPECT_EQ(links(SYSTEM_PROC_DSP, SYSTEM_CMD_CREATE), kDspCreates);
    EXPECT_EQ(record(kBitsOutHost).size(), sizeof(System_IpcBitsOutHostCreateParams));
    EXPECT_EQ(record(kBitsInHost).size(), sizeof(System_IpcBitsInHostCreateParams));

    // Records whose every other byte is zero.
    struct Whole {
        uint32_t link;
        size_t size;
        std::vector<Field> fields;
    };
    // A field is a byte offset and a value, with true marking a 16-bit one. In the capture record
    // the ports start at byte 4 and take 72 bytes each, so port 1 starts at 76, and word 16 of
    // ports 2 and 3 falls at 148 + 64 = 212 and 220 + 64 = 284.
    const std::vector<Whole> whole = {
        {kCap, 340,
         {{0, 0, true}, {2, 2, true},
          // port 0
          {4, 0}, {8, 0x400}, {12, 6}, {16, 0x203}, {20, 1}, {24, 1}, {64, 1}, {68, 1},
          // port 1
          {76, 1}, {80, 0x400}, {84, 6}, {88, 0x203}, {92, 1}, {96, 1}, {112, 1}, {140, 1},
          // ports 2 and 3 keep word 16 of the clear
          {212, 1}, {284, 1},
          {292, kDei0}, {296, kDei1}, {320, 1}, {324, 8}}},
        {kMergeE, 60, {{0, 2}, {4, kSwms0}, {8, 0}, {12, kDei0}, {16, 1}, {52, kDupA}, {56, 1}}},
        {kDupA, 36, {{0, kMergeE}, {4, 0}, {8, 2}, {12, kMerge10}, {16, kMerge10}, {32, 1}}},
        {kMerge10, 60, {{0, 2}, {4, kDupA}, {8, 0}, {12, kDupA}, {16, 1}, {52, kIpcOut0}, {56, 1}}},
        {kMergeF, 60,
         {{0, 3}, {4, kIpcIn2}, {8, 0}, {12, kDei0}, {16, 2}, {20, kDei1}, {24, 2}, {52, kSwms2}, {56, 1}}},
        {kDupB, 36, {{0, kFramesOut}, {4, 0}, {8, 2}, {12, kSd}, {16, kIpcOut1}, {32, 1}}},
        {kMergeVideo, 60,
         {{0, 2}, {4, kIpcIn0Video}, {8, 0}, {12, kIpcIn1Video}, {16, 0}, {52, kEnc}, {56, 1}}},
        {kSd, 44, {{0, 1}, {8, kDupB}, {12, 0}, {24, VSYS_STD_NTSC}, {32, 5}, {36, 3}, {40, 1}}},
    };
    for (const Whole& w : whole) {
        const auto rec = record(w.link);
        // The size is asserted first, because the offsets only mean something in a record of the
        // expected length. The zero check then catches a stray value at any offset the table does
        // not list.
        ASSERT_EQ(rec.size(), w.size) << std::hex << w.link;
        expectFields(rec, w.link, w.fields);
        expectZeroElsewhere(rec, w.link, w.fields);
    }

    // SWMS records: the 2 x 2 mosaic of port 1 and the full SD picture.
    auto swms = [](uint32_t prev, uint32_t prevQue, uint32_t next, std::vector<Field> windows, uint32_t word1496,
                   uint32_t word1504) {
        std::vector<Field> f = {{0, 1},   {4, 8},      {36, prev}, {40, prevQue}, {44, next},    {48, 0},
                                {1464, 27}, {1468, 1}, {1472, 0},  {1484, 3},     {1488, 8},     {1496, word1496},
                                {1500, 7}, {1504, word1504}};
        // Each window contributes eight fields, so the window count follows from the list: 32
        // fields make 4 windows for the mosaic, and 8 make 1 for the full picture.
        f.push_back({52, static_cast<uint32_t>(windows.size() / 8)});
        for (const Field& w : windows)
            f.push_back(w);
        return f;
    };
    auto window = [](uint32_t w, uint32_t ch, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        // Windows take 32 bytes each from byte 56 on, which puts window 3 at 56 + 96 = 152. The
        // PAL test uses the same arithmetic to pick out that window.
        const size_t at = 56 + 32 * w;
        return std::vector<Field>{{at, ch},      {at + 4, 0},       {at + 8, 0},  {at + 12, x},
                                  {at + 16, y}, {at + 20, width}, {at + 24, height}, {at + 28, 0}};
    };
    // The 720 x 480 NTSC picture is cut into four windows of 360 x 240. All four are expected
    // although only two capture channels are configured.
    std::vector<Field> quad;
    for (const auto& w : {window(0, 0, 0, 0, 360, 240), window(1, 1, 360, 0, 360, 240),
                          window(2, 2, 0, 240, 360, 240), window(3, 3, 360, 240, 360, 240)})
        quad.insert(quad.end(), w.begin(), w.end());
    const auto swms0 = swms(kDei1, 1, kMergeE, quad, 0, 0);
    const auto swms2 = swms(kMergeF, 0, kFramesOut, window(0, 0, 0, 0, 720, 480), 1, 1);
    for (const auto& [link, fields] : {std::make_pair(kSwms0, swms0), std::make_pair(kSwms2, swms2)}) {
        const auto rec = record(link);
        ASSERT_EQ(rec.size(), 1508u);
        expectFields(rec, link, fields);
        expectZeroElsewhere(rec, link, fields);
    }

    // DEI records: queues 1 and 2 at full size on top of the defaults.
    for (const auto& [link, q0, q1, q2] :
         {std::make_tuple(kDei0, 0u, kMergeE, kMergeF), std::make_tuple(kDei1, 1u, kSwms0, kMergeF)}) {
        // The two DEI links read queues 0 and 1 of the capture link. Their next links at bytes 12
        // and 16 mirror the inputs named elsewhere: kMergeE takes queue 1 of kDei0, kSwms0 queue 1
        // of kDei1, and kMergeF queue 2 of both.
        const auto rec = record(link);
        ASSERT_EQ(rec.size(), 988u);
        // The computed offset is 76 + 640 + 140 + 16 = 872. It lies in the last of the eight
        // 20-byte entries of row 4, so it checks that the defaults reach the end of that row.
        expectFields(rec, link,
                     {{0, kCap}, {4, q0}, {8, M1}, {12, q1}, {16, q2}, {20, M1}, {24, M1},
                      {28, 0}, {32, 1}, {36, 1}, {40, 0}, {44, 0}, {48, 0}, {52, 0},
                      {76, 1}, {80, 1}, {84, 1}, {88, 1}, {92, 1}, {76 + 160 * 4 + 20 * 7 + 16, 1},
                      {888, 60}, {892, 30}, {896, 30}, {900, 0}, {904, 0}, {908, 30}, {912, 30}, {916, 30},
                      {920, 0}, {924, 0}, {928, 30}, {932, 30},
                      {936, 7}, {940, 7}, {944, 7}, {948, 7}, {952, 7}, {956, 0}, {976, 0}, {980, 0}});
    }

    // IPC records.
    struct Ipc {
        uint32_t link, prev, prevQue, next, nn, np, nm, w9, w10;
    };
    // Links that hand over between cores appear as pairs, so both ends of the wiring are checked:
    // kIpcOut0 names kIpcIn0Video as next, and kIpcIn0Video names kIpcOut0 as previous. kIpcOut1
    // reads queue 1 of kDupB because that duplicate lists kSd first and kIpcOut1 second.
    for (const Ipc& i : std::vector<Ipc>{
             {kIpcOut0, kMerge10, 0, kIpcIn0Video, 1, 1, 0, M1, 0},
             {kIpcIn0Video, kIpcOut0, 0, kMergeVideo, 1, 1, 0, M1, 1},
             {kBitsInVideo, kBitsOutHost, 0, kDec, 1, 0, 1, M1, 1},
             {kIpcOutVideo, kDec, 0, kIpcIn2, 1, 1, 0, M1, 1},
             {kIpcIn2, kIpcOutVideo, 0, kMergeF, 1, 1, 0, M1, 1},
             {kFramesOut, kSwms2, 0, kDupB, 1, 1, 0, kFramesIn, 1},
             {kFramesIn, kFramesOut, 0, kOsd, 1, 1, 0, M1, 1},
             {kIpcOut1, kDupB, 1, kIpcIn1Video, 1, 1, 0, M1, 1},
             {kIpcIn1Video, kIpcOut1, 0, kMergeVideo, 1, 1, 0, M1, 1},
             {kBitsOutVideo, kEnc, 0, kBitsInHost, 0, 1, 1, M1, 1},
         }) {
        const auto rec = record(i.link);
        ASSERT_EQ(rec.size(), 92u) << std::hex << i.link;
        const auto f = ipcRecord(i.prev, i.prevQue, i.next, i.nn, i.np, i.nm, i.w9, i.w10);
        expectFields(rec, i.link, f);
        expectZeroElsewhere(rec, i.link, f);
    }

    // Host bitstreams towards the decoder: two channels of the decoder's sizes.
    {
        const auto rec = record(kBitsOutHost);
        // This link has no predecessor, hence the invalid id. Channel entries take 48 bytes from
        // byte 96, so channel 1 starts at 144, and the words at 3168 come right after 64 entries:
        // 96 + 48 * 64.
        auto f = ipcRecord(M1, 0, kBitsInVideo, 1, 0, 0);
        for (const Field& x : std::vector<Field>{{92, 2}, {96 + 24, 960}, {96 + 28, 576}, {96 + 44, 1},
                                                 {144 + 24, 720}, {144 + 28, 480}, {144 + 44, 1},
                                                 {3168, 0}, {3172, 6}})
            f.push_back(x);
        expectFields(rec, kBitsOutHost, f);
        expectZeroElsewhere(rec, kBitsOutHost, f);
    }
    // Host bits-in of the encoder: polled, without notifications.
    expectFields(record(kBitsInHost), kBitsInHost,
                 {{0, kBitsOutVideo}, {4, 0}, {8, M1}, {32, 1}, {44, 0}, {48, 0}, {52, 1, true}});

    // Decoder: the configured channels, the rest as initialised.
    {
        const auto dec = wordsOf(record(kDec));
        ASSERT_EQ(dec.size(), 3596u / 4);
        EXPECT_EQ((std::vector<uint32_t>(dec.begin(), dec.begin() + 3)), (std::vector<uint32_t>{kBitsInVideo, 0, kIpcOutVideo}));
        // Three link words are followed by 14 words per channel: 3 + 14 * 64 = 899, the whole
        // record. Unused channels are not all zero, so entry 2 is spelled out and the last entry
        // is compared with it.
        auto entry = [&](uint32_t c) { return std::vector<uint32_t>(dec.begin() + 3 + 14 * c, dec.begin() + 17 + 14 * c); };
        EXPECT_EQ(entry(0), (std::vector<uint32_t>{9, 3, 960, 576, 2, 25, 1500000, 1, 6, M1, 1, 0, 0, 0}));
        EXPECT_EQ(entry(1), (std::vector<uint32_t>{9, 3, 720, 480, 2, 30, 900000, 1, 6, M1, 1, 0, 0, 0}));
        EXPECT_EQ(entry(2), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, M1, 1, 0, 0, 0}));
        EXPECT_EQ(entry(63), entry(2));
    }

    // On-screen display on the DSP: OSD on, SCD off, the defaults elsewhere.
    {
        const auto rec = record(kOsd);
        ASSERT_EQ(rec.size(), 52752u);
        // The first and last entries are sampled to prove the strides. Entries of 552 bytes from
        // byte 24 end at 24 + 552 * 64 = 35352, where the next fields begin, and entries of 1084
        // bytes from byte 35396 end at 35396 + 1084 * 16 = 52740.
        expectFields(rec, kOsd,
                     {{0, 1}, {4, 0}, {8, kFramesIn}, {12, 0}, {16, M1}, {20, M1},
                      {24, 320}, {28, 64}, {32, 7}, {36, 0}, {40, 0},
                      {24 + 552 * 63, 320}, {24 + 552 * 63 + 12, 63},
                      {35352, 352}, {35356, 240}, {35360, 704}, {35364, 3}, {35368, 1}, {35372, 2}, {35376, 10},
                      {35380, 16}, {35384, 8}, {35388, 30}, {35392, 5},
                      {35396, 0}, {35400, 3}, {35412, 4}, {35416, 100}, {35420, 264}, {35424, 4, true},
                      {35396 + 1084 * 15, 15}, {52740, 3}, {52744, 1, true}, {52746, 1, true}, {52748, 0}});
    }

    // Encoder: the configured channels from their parameters, buffer counts 6, 6.
    {
        const auto enc = wordsOf(record(kEnc));
        ASSERT_EQ(enc.size(), 5672u / 4);
        EXPECT_EQ((std::vector<uint32_t>(enc.begin(), enc.begin() + 3)), (std::vector<uint32_t>{kMergeVideo, 0, kBitsOutVideo}));
        // The encoder entries take 22 words each after three link words. 64 of them end at word
        // 1411, byte 5644, which leaves the seven trailing words checked below.
        auto entry = [&](uint32_t c) { return std::vector<uint32_t>(enc.begin() + 3 + 22 * c, enc.begin() + 25 + 22 * c); };
        // The record does not keep the order of the parameters: encWord5 (25) comes before
        // encWord4 (24), and encHalf12 sits in the upper half of its word as 12 << 16. The 23
        // given to encWord3 must not appear anywhere.
        EXPECT_EQ(entry(1), (std::vector<uint32_t>{9, 77, 1, 0, 21, 0, 25, 24, 27, 12u << 16, 28, 45, 1234567, 1, 2,
                                                   25, 1, 11, 41, 31, 17, 18}));
        // Channel 6 from its defaults (profile 100, bit rate 2000000, GOP 30).
        EXPECT_EQ(entry(6), (std::vector<uint32_t>{9, 100, 1, 0, 0, 0, M1, 3, 0, 0, 1, 30, 2000000, 1, 2, 30, 0, 10, 40,
                                                   M1, 8, 0}));
        // Unlike the decoder, the encoder leaves the entries beyond its configured channels
        // completely zero.
        EXPECT_EQ(entry(7), std::vector<uint32_t>(22, 0));
        EXPECT_EQ((std::vector<uint32_t>(enc.begin() + 5644 / 4, enc.end())), (std::vector<uint32_t>{6, 6, 0, 0, 0, 0, 0}));
    }

    // After the creates: DEI rates per capture channel, encoder rates, the
    // decoder-to-display map and the SD picture's AV sync.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> dei;
    for (const auto& c : commands(SYSTEM_PROC_M3VPSS, 0x3003))
        dei.push_back({c.linkId, wordsOf(c.prm)});
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> wantDei;
    // For each capture channel the three queues are set in turn, each on kDei0 and then on kDei1,
    // which makes 2 * 3 * 2 = 12 commands. Queue 0 goes from 60 to 30, the other two from 30 to
    // 30.
    for (uint32_t k = 0; k < 2; k++)
        for (const auto& w : {std::vector<uint32_t>{k, 0, 60, 30}, std::vector<uint32_t>{k, 1, 30, 30},
                              std::vector<uint32_t>{k, 2, 30, 30}})
            for (uint32_t link : {kDei0, kDei1})
                wantDei.push_back({link, w});
    EXPECT_EQ(dei, wantDei);

    // Both command codes are collected into one list, so their order is checked as well. Each of
    // the seven channels gets exactly one of the two; the rates are in thousandths, so 5000 for
    // channel 3 is 5 frames per second.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> enc;
    for (const auto& c : since(SYSTEM_PROC_M3VIDEO))
        if (c.cmd == 0x5004 || c.cmd == 0x5010)
            enc.push_back({c.cmd, wordsOf(c.prm)});
    EXPECT_EQ(enc, (std::vector<std::pair<uint32_t, std::vector<uint32_t>>>{
                       {0x5004, {0, 30000, 0}}, {0x5004, {1, 30000, 0}}, {0x5010, {2}}, {0x5004, {3, 5000, 0}},
                       {0x5004, {4, 30000, 0}}, {0x5010, {5}}, {0x5010, {6}}}));

    const auto chInfo = commands(SYSTEM_PROC_M3VPSS, 0x7001);
    ASSERT_EQ(chInfo.size(), 1u);
    EXPECT_EQ(chInfo[0].linkId, kMergeF);
    EXPECT_EQ(wordsOf(chInfo[0].prm), (std::vector<uint32_t>{kIpcIn2, 0, 0}));
    // The start value 99 makes the check fail if the call returns 0 without writing its output.
    uint32_t disp = 99;
    EXPECT_EQ(MultiCh_getDec2DispMap(VDIS_DEV_SD, 1, &disp), 0);
    EXPECT_EQ(disp, 1u);

    const auto av = commands(SYSTEM_PROC_M3VPSS, 0xA006);
    ASSERT_EQ(av.size(), 1u);
    // The 3860 bytes are a 20-byte head and 64 entries of 60 bytes. Only the first six entries are
    // looked at below, as many as the channel count in word 0.
    ASSERT_EQ(av[0].prm.size(), 3860u);
    const auto& cfg = av[0].prm;
    EXPECT_EQ(wordAt(cfg, 0), 6u);
    EXPECT_EQ(wordAt(cfg, 4), kSwms2);
    EXPECT_EQ(wordAt(cfg, 8), kSd);
    EXPECT_EQ(wordAt(cfg, 16), 0u);
    for (uint32_t c = 0; c < 6; c++) {
        const size_t at = 20 + 60 * c;
        EXPECT_EQ(wordAt(cfg, at + 4), c);
        EXPECT_EQ(wordAt(cfg, at + 8), 0u) << "AV sync off";
        EXPECT_EQ(wordAt(cfg, at + 12), 200u);
        EXPECT_EQ(wordAt(cfg, at + 20), 750u) << "kept from the display's stored configuration";
        EXPECT_EQ(wordAt(cfg, at + 28), 2u);
        EXPECT_EQ(wordAt(cfg, at + 32), 3000u);
        EXPECT_EQ(wordAt(cfg, at + 36), 3000u);
        EXPECT_EQ(wordAt(cfg, at + 40), 1u);
        EXPECT_EQ(wordAt(cfg, at + 48), 1u) << "kept";
    }
    AvsyncLink_SynchConfigParams stored{};
    // The display's stored configuration must equal the message byte for byte, so a later reader
    // sees what the core was sent, including the words that were kept.
    Vdis_getAvsyncConfig(VDIS_DEV_SD, &stored);
    EXPECT_EQ(std::memcmp(&stored, cfg.data(), sizeof stored), 0);

    // Link ids in the module contexts.
    EXPECT_EQ(gVcapModuleContext.captureId, kCap);
    EXPECT_EQ(gVcapModuleContext.slotId[0], kOsd);
    EXPECT_EQ(gVcapModuleContext.slotId[8], kDei0);
    EXPECT_EQ(gVcapModuleContext.slotId[9], kDei1);
    EXPECT_EQ(gVcapModuleContext.slotId[12], kFramesIn);
    EXPECT_EQ(gVcapModuleContext.slotId[14], kFramesOut);
    EXPECT_EQ(gVencModuleContext.ipcBitsInHostId, kBitsInHost);
    // The build fills in this id although no link 0x20000031 is created; the create list holds
    // only 0x20000030 and 0x20000032.
    EXPECT_EQ(gVdisModuleContext.swMsId[1], 0x20000031u);
    EXPECT_EQ(gVdisModuleContext.displayId[2], kSd);

    // NTSC: the SD output stays as it is.
    EXPECT_EQ(sysfs(0), "x");
    EXPECT_EQ(sysfs(1), "x");
    EXPECT_EQ(Vdis_getResolution(VDIS_DEV_SD), static_cast<int32_t>(VSYS_STD_NTSC));

    // Delete: every created link in creation order, the ids back to invalid.
    mark();
    MultiCh_deleteCarDVR();
    EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_DELETE), kVpssCreates);
    EXPECT_EQ(links(SYSTEM_PROC_M3VIDEO, SYSTEM_CMD_DELETE), kVideoCreates);
    EXPECT_EQ(links(SYSTEM_PROC_DSP, SYSTEM_CMD_DELETE), kDspCreates);
    for (uint32_t h : {kBitsOutHost, kBitsInHost}) {
        const auto cmds = hostSince(h);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].cmd, SYSTEM_CMD_DELETE);
    }
    // All these ids must be back at the invalid value, so that code running after the delete
    // cannot address a link that is gone.
    for (uint32_t id : {gVcapModuleContext.captureId, gVcapModuleContext.slotId[0], gVcapModuleContext.slotId[8],
                        gVcapModuleContext.slotId[9], gVcapModuleContext.slotId[12], gVcapModuleContext.slotId[14],
                        gVencModuleContext.encId, gVencModuleContext.ipcBitsInHostId, gVencModuleContext.ipcBitsOutId,
                        gVdecModuleContext.decId, gVdecModuleContext.ipcBitsInRTOSId,
                        gVdecModuleContext.ipcBitsOutHLOSId, gVdisModuleContext.swMsId[0],
                        gVdisModuleContext.swMsId[1], gVdisModuleContext.swMsId[2], gVdisModuleContext.displayId[2]})
        EXPECT_EQ(id, M1);

    // A second cycle sends the same creates.
    mark();
    // This build runs without another smallChain, so the delete must reset the link ids but leave
    // the channel settings usable.
    MultiCh_createCarDVR();
    EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpssCreates);
    EXPECT_EQ(OSA_getAssertCount(), 0u);
    MultiCh_deleteCarDVR();
}

// Use cases 12 and 17 build the same chain through Vsys_create, and
// Vsys_delete takes it down for both.
TEST_F(CarDvr, UseCases12And17AreBuiltAndDeletedAlike)
{
    // Vsys_create selects the builder from the use case given to init, whereas the other tests
    // call MultiCh_createCarDVR directly. Running both ids in one test also shows that the first
    // delete leaves room for the next build.
    for (uint32_t id : {12u, 17u}) {
        SCOPED_TRACE(id);
        smallChain(0, 0, id);
        mark();
        EXPECT_EQ(Vsys_create(), 0);
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpssCreates);
        EXPECT_EQ(links(SYSTEM_PROC_M3VIDEO, SYSTEM_CMD_CREATE), kVideoCreates);
        EXPECT_EQ(links(SYSTEM_PROC_DSP, SYSTEM_CMD_CREATE), kDspCreates);
        mark();
        EXPECT_EQ(Vsys_delete(), 0);
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_DELETE), kVpssCreates);
        EXPECT_EQ(links(SYSTEM_PROC_M3VIDEO, SYSTEM_CMD_DELETE), kVideoCreates);
        EXPECT_EQ(links(SYSTEM_PROC_DSP, SYSTEM_CMD_DELETE), kDspCreates);
        for (uint32_t h : {kBitsOutHost, kBitsInHost}) {
            const auto cmds = hostSince(h);
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0].cmd, SYSTEM_CMD_DELETE);
        }
        EXPECT_EQ(gVcapModuleContext.captureId, M1);
    }
    EXPECT_EQ(OSA_getAssertCount(), 0u);
}

// PAL capture: field rate 50, mosaic rate 23, PAL sizes, and the SD output
// switched to PAL with both graphics planes left on again; AV sync on the
// first channel of the SD picture when asked for.
TEST_F(CarDvr, PalCaptureSwitchesTheSdOutput)
{
    // The arguments turn AV sync on and select PAL capture, while the display still starts as
    // NTSC.
    smallChain(1, 1);
    planes();
    mark();
    MultiCh_createCarDVR();
    EXPECT_EQ(OSA_getAssertCount(), 0u);

    const auto cap = record(kCap);
    EXPECT_EQ(halfAt(cap, 0), 1u);
    const auto s0 = record(kSwms0);
    EXPECT_EQ(wordAt(s0, 1472), 1u);
    EXPECT_EQ(wordAt(s0, 1464), 23u);
    // Window 3 is the lower right quarter of 720 x 576: x stays at 360, and y and the height
    // become 576 / 2 = 288.
    EXPECT_EQ(wordAt(s0, 56 + 32 * 3 + 12), 360u);
    EXPECT_EQ(wordAt(s0, 56 + 32 * 3 + 16), 288u);
    EXPECT_EQ(wordAt(s0, 56 + 32 * 3 + 24), 288u);
    const auto s2 = record(kSwms2);
    EXPECT_EQ(wordAt(s2, 1464), 23u);
    EXPECT_EQ(wordAt(s2, 56 + 20), 720u);
    EXPECT_EQ(wordAt(s2, 56 + 24), 576u);
    EXPECT_EQ(wordAt(record(kOsd), 35356), 288u);

    const auto dei = commands(SYSTEM_PROC_M3VPSS, 0x3003);
    ASSERT_EQ(dei.size(), 12u);
    EXPECT_EQ(wordsOf(dei[0].prm), (std::vector<uint32_t>{0, 0, 50, 25}));
    EXPECT_EQ(dei[1].linkId, kDei1);
    EXPECT_EQ(wordsOf(dei[2].prm), (std::vector<uint32_t>{0, 1, 25, 25}));
    std::vector<std::vector<uint32_t>> fps;
    for (const auto& c : commands(SYSTEM_PROC_M3VIDEO, 0x5004))
        fps.push_back(wordsOf(c.prm));
    // Only the full-rate channels follow the standard, from 30000 down to 25000. Channel 3 keeps
    // its 5000 in both standards.
    EXPECT_EQ(fps, (std::vector<std::vector<uint32_t>>{{0, 25000, 0}, {1, 25000, 0}, {3, 5000, 0}, {4, 25000, 0}}));

    // The SD output is PAL, its display link created for it; the planes on.
    EXPECT_EQ(Vdis_getResolution(VDIS_DEV_SD), static_cast<int32_t>(VSYS_STD_PAL));
    // The SD link's own record must already say PAL, so the output has to be switched before that
    // link is created.
    EXPECT_EQ(wordAt(record(kSd), 24), VSYS_STD_PAL);
    EXPECT_EQ(sysfs(0), "1");
    EXPECT_EQ(sysfs(1), "1");

    const auto av = commands(SYSTEM_PROC_M3VPSS, 0xA006);
    ASSERT_EQ(av.size(), 1u);
    // The first check reads channel 0's switch, the second the same word one 60-byte entry further
    // on, which must stay off even though AV sync was requested.
    EXPECT_EQ(wordAt(av[0].prm, 20 + 8), 1u);
    EXPECT_EQ(wordAt(av[0].prm, 20 + 60 + 8), 0u);
    MultiCh_deleteCarDVR();
}

// The probe finds a TW2968 pair at the TW28xx addresses or four TVP5158; the
// chips' standard decides the capture's.
TEST_F(CarDvr, DecoderChipsFoundWhereTheBoardHasThem)
{
    struct Case {
        const char* what;
        bool tw2968;
        bool pal;
        const char* idLine;
        std::vector<std::string> created;
    } cases[] = {
        {"TW2968 pair, NTSC", true, false, "TWL_CHIP_ID_READ:0x1e",
         {"createPrm.deviceId = 0x404", "createPrm.deviceId = 0x404"}},
        {"TW2968 pair, PAL", true, true, "TWL_CHIP_ID_READ:0x1e",
         {"createPrm.deviceId = 0x404", "createPrm.deviceId = 0x404"}},
        {"four TVP5158, NTSC", false, false, "TVP_CHIP_ID_READ:0x5158",
         {"createPrm.deviceId = 0x400", "createPrm.deviceId = 0x400", "createPrm.deviceId = 0x400",
          "createPrm.deviceId = 0x400"}},
        {"four TVP5158, PAL", false, true, "TVP_CHIP_ID_READ:0x5158",
         {"createPrm.deviceId = 0x400", "createPrm.deviceId = 0x400", "createPrm.deviceId = 0x400",
          "createPrm.deviceId = 0x400"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be set before smallChain, which would otherwise detach the chips fitted below and
        // put its own pair in their place.
        chipsChosen_ = true;
        boardmodels::detachI2cDevices();
        std::ostringstream in;
        for (int i = 0; i < 16; i++)
            in << i << (c.pal ? " pal\n" : " ntsc\n");
        inputs(in.str());
        if (c.tw2968) {
            chip(0x28, std::make_shared<boardmodels::Tw28xxModel>(boardmodels::Tw28xxModel::kTw2968Id, 1, 0));
            chip(0x29, std::make_shared<boardmodels::Tw28xxModel>(boardmodels::Tw28xxModel::kTw2968Id, 1, 8));
        } else {
            // The addresses are not in ascending order: the second chip, built with 4, sits at
            // 0x5C and the third, built with 8, at 0x5A.
            const uint16_t addr[4] = {0x58, 0x5C, 0x5A, 0x5E};
            for (unsigned i = 0; i < 4; i++)
                chip(addr[i], std::make_shared<boardmodels::Tvp5158Model>(4 * i));
        }
        smallChain();
        gVcapModuleContext.vcapConfig.enableVideoDecoderDevices = 1;
        OSA_resetAssertCount();
        mark();
        StdoutCapture out;
        MultiCh_createCarDVR();
        const std::string text = out.take();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
        std::vector<std::string> want = {c.idLine};
        want.insert(want.end(), c.created.begin(), c.created.end());
        EXPECT_TRUE(linesInOrder(text, want));
        EXPECT_EQ(text.find("Device not found"), std::string::npos) << text;
        // smallChain set palMode to 0 in every case, so a 1 here can only come from the standard
        // the chips detected.
        EXPECT_EQ(halfAt(record(kCap), 0), c.pal ? 1u : 0u);
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpssCreates);
        // The chain and the decoder are both taken down before the next case swaps the I2C devices
        // under them.
        MultiCh_deleteCarDVR();
        Vcap_deleteVideoDecoder();
    }
}

// Bad inputs: reported by the framework's assertion, nothing written past a
// record or list, every created link deleted.
TEST_F(CarDvr, BadInputsAreReportedAndBounded)
{
    // No decoder chip fitted: the probe reports it and the chain is built
    // with four descriptions no driver takes.
    {
        SCOPED_TRACE("no chip");
        chipsChosen_ = true;
        boardmodels::detachI2cDevices();
        smallChain();
        gVcapModuleContext.vcapConfig.enableVideoDecoderDevices = 1;
        mark();
        StdoutCapture out;
        ::testing::internal::CaptureStderr();
        MultiCh_createCarDVR();
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string text = out.take();
        // The assertion goes to stderr and the device descriptions to stdout, hence the two
        // captures. The whole text of the assertion is matched, so rewording or moving it means
        // updating this string.
        EXPECT_NE(err.find(" ASSERT (multich_car_dvr.c|multich_cardvr_get_videodecoder_device_id|412) :: deviceId != ~0u"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(linesInOrder(text, {"createPrm.deviceId = 0xFFFFFFFF", "createPrm.deviceId = 0xFFFFFFFF",
                                        "createPrm.deviceId = 0xFFFFFFFF", "createPrm.deviceId = 0xFFFFFFFF"}));
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpssCreates);
        MultiCh_deleteCarDVR();
        Vcap_deleteVideoDecoder();
    }

    // 40 main and 40 sub streams: 64 encoder channels at most.
    {
        SCOPED_TRACE("80 encoder channels");
        // The block before left the bus empty, so the flag is cleared to have smallChain fit the
        // default pair again.
        chipsChosen_ = false;
        smallChain();
        gVencModuleContext.vencConfig.mainStreamChannels = 40;
        gVencModuleContext.vencConfig.secondStreamChannels = 40;
        OSA_resetAssertCount();
        mark();
        MultiCh_createCarDVR();
        EXPECT_GE(OSA_getAssertCount(), 1u);
        const auto enc = wordsOf(record(kEnc));
        ASSERT_EQ(enc.size(), 5672u / 4);
        EXPECT_EQ(enc[3 + 22 * 63], 9u) << "channel 63 is built";
        // These words directly follow the entry of channel 63. Eighty entries would need 3 + 22 *
        // 80 = 1763 words in a record of 1418, so intact values here show that the build stopped
        // at the limit.
        EXPECT_EQ((std::vector<uint32_t>(enc.begin() + 5644 / 4, enc.end())), (std::vector<uint32_t>{6, 6, 0, 0, 0, 0, 0}));
        uint32_t highest = 0, count = 0;
        for (const auto& c : since(SYSTEM_PROC_M3VIDEO))
            if (c.cmd == 0x5004 || c.cmd == 0x5010) {
                highest = std::max(highest, wordAt(c.prm, 0));
                count++;
            }
        // One rate command per channel, 64 in all with 63 as the highest number, shows that the
        // commands after the creates obey the same limit as the record.
        EXPECT_EQ(count, 64u);
        EXPECT_EQ(highest, 63u);
        MultiCh_deleteCarDVR();
    }

    // Three builds without a delete: the list of created links holds 64, the
    // third build ends at the first link it has no room for, and the delete
    // takes exactly the 64.
    {
        SCOPED_TRACE("three builds");
        smallChain();
        OSA_resetAssertCount();
        mark();
        MultiCh_createCarDVR();
        MultiCh_createCarDVR();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
        // One build creates 15 + 8 + 2 links on the cores and 2 on the host, 27 in all. Two builds
        // use 54 places, so the third gets 10 more links and then fails with a single assertion.
        EXPECT_LT(MultiCh_createCarDVR(), 0);
        EXPECT_EQ(OSA_getAssertCount(), 1u);
        // What the list has no room for is not created: every link created is deleted.
        auto count = [&](uint32_t cmd) {
            // Host links do not appear in the per-core lists, so their commands are added
            // separately. Without them the total would fall short of 64.
            size_t n = links(SYSTEM_PROC_M3VPSS, cmd).size() + links(SYSTEM_PROC_M3VIDEO, cmd).size() +
                       links(SYSTEM_PROC_DSP, cmd).size();
            for (uint32_t h : {kBitsOutHost, kBitsInHost})
                for (const auto& c : hostSince(h))
                    n += c.cmd == cmd ? 1 : 0;
            return n;
        };
        EXPECT_EQ(count(SYSTEM_CMD_CREATE), 64u);
        mark();
        MultiCh_deleteCarDVR();
        EXPECT_EQ(count(SYSTEM_CMD_DELETE), 64u);
        // After the delete the list starts empty again.
        OSA_resetAssertCount();
        // Had the delete left the list full, this build would fail at its first link; no assertion
        // means that all 27 found room.
        MultiCh_createCarDVR();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
        MultiCh_deleteCarDVR();
    }
}

}  // namespace
