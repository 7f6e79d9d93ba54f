// The hybrid encode chain (use case 14) against the fake cores: creates per
// core in order, the records' values, the commands after the creates, the
// delete and a second cycle; NTSC and PAL.
#include "stock_chain_fixture.h"

#include "../src/multich_usecase_priv.h"

namespace {

// The all-ones word. Link ids read this value after the delete, and several record words hold it
// too, so those have to be listed in the field tables or the zero check would fail on them.
constexpr uint32_t M1 = 0xffffffffu;

// The top four bits of an id give the core that runs the link: 0 for the DSP, 1 for M3VIDEO, 2 for
// M3VPSS and 3 for the host. kFramesIn = 0x16 is therefore a DSP link.
constexpr uint32_t kCap = 0x20000021u, kDei0 = 0x20000026u, kDei1 = 0x20000028u, kMergeE = 0x2000000eu,
                   kMergeF = 0x2000000fu, kMerge10 = 0x20000010u, kMerge11 = 0x20000011u, kDupB = 0x2000000bu,
                   kFramesOut = 0x20000013u, kNsf = 0x20000022u, kIpcOut = 0x20000000u, kIpcIn = 0x20000002u,
                   kSwms = 0x20000030u, kHdmi = 0x2000002au, kFramesIn = 0x16u, kScd = 0x22u, kDspBits = 0x18u,
                   kIpcInVideo = 0x10000002u, kEnc = 0x10000021u, kEncBits = 0x10000018u, kDecBitsIn = 0x1000001au,
                   kDec = 0x10000022u, kIpcOutVideo = 0x10000000u, kScdHost = 0x3000001au, kEncHost = 0x3000001bu,
                   kDecHost = 0x30000018u;

// Creation order on this core, which is also the expected delete order. A link stands after the
// links on the same core that it reads from: kNsf needs kMergeE, and kMergeF takes kNsf's output
// as its fifth input. The comparison is per core, so it says nothing about how creates on
// different cores interleave.
const std::vector<uint32_t> kVpss = {kCap,   kDei0,  kDei1,   kMerge10, kDupB,   kFramesOut, kMergeE,
                                     kNsf,   kMergeF, kIpcOut, kIpcIn,   kMerge11, kSwms,      kHdmi};
const std::vector<uint32_t> kDsp = {kFramesIn, kScd, kDspBits};
// Two separate paths share this list: kIpcInVideo to kEnc to kEncBits for encoding, then
// kDecBitsIn to kDec to kIpcOutVideo for decoding.
const std::vector<uint32_t> kVideo = {kIpcInVideo, kEnc, kEncBits, kDecBitsIn, kDec, kIpcOutVideo};

// Captured video passes through two DEIs. Their first outputs go through kMerge10 and kDupB both
// to the DSP analysis and to the display mosaic, while the others go through kMergeE, kNsf and
// kMergeF to the encoder. Decoded video joins the mosaic at kMerge11. The fixture sets up host
// links and inputs; the tests build the chain and read back what each core received.
class HybridEncode : public StockChain {
protected:
    void SetUp() override
    {
        StockChain::SetUp();
        // The bits-in and bits-out host links take create records of different sizes, so the three
        // are set up in two steps. A failed ASSERT in SetUp keeps the test body from running.
        for (uint32_t id : {kScdHost, kEncHost})
            ASSERT_TRUE(hostLink(id, sizeof(System_IpcBitsInHostCreateParams)));
        ASSERT_TRUE(hostLink(kDecHost, sizeof(System_IpcBitsOutHostCreateParams)));
    }
    // Prepares the module contexts and the cores' answers, but builds nothing. It has to run
    // before MultiCh_createHybridEnc, and a test that wants other counts has to change them after
    // this call, because it writes them itself.
    void chain(uint16_t pal, bool flags)
    {
        init(14, false, [&](Vsys_Params& p) {
            if (flags)
                p.scdEnable = p.osdEnable = p.osdBeforeDei = p.secondaryStreamEnable = p.mjpegEnable = 1;
            // This follows flags as well, yet the test expects exactly one 0xA006 command in both
            // cases.
            p.avsyncEnable = flags ? 1 : 0;
        });
        gVcapModuleContext.palMode = pal;
        // Matches the expected DEI rate commands, which address channels 0 and 1.
        gVcapModuleContext.vcapConfig.numChn = 2;
        Venc_Params& v = gVencModuleContext.vencConfig;
        // Splits the encoder's channels: 0 to 3 are primary, 4 and 5 secondary, and those from 6
        // on are MJPEG.
        v.mainStreamChannels = 4;
        v.secondStreamChannels = 2;
        v.encChParams[1].bitRate = 1111000;
        v.encChParams[1].gopLength = 60;
        v.encChParams[1].encWord3 = 33;
        // Secondary channels read their rates from entry 16 onward, so entry 17 lands on encoder
        // channel 4 + 1 = 5. Putting values in entry 17 and not in entry 5 shows which of the two
        // was read.
        v.encChParams[17].bitRate = 777000;
        v.encChParams[17].gopLength = 50;
        v.encChParams[17].inputFrameRate = 25;
        v.encChParams[63].inputFrameRate = 15;
        // The profile is indexed by the encoder channel itself, so this value meets the rates of
        // entry 17 in the record of channel 5.
        v.profile[5] = 66;
        // An arbitrary mark that must reappear at offset 1480 of the mosaic's record.
        gVdisModuleContext.vdisConfig.word20 = 0x55;
        // The answer to the channel query sent after the creates. Its last word, 12, is the
        // display channel that the decoder map must later return for decoded channel 0.
        core(SYSTEM_PROC_M3VPSS).setReply(kMerge11, 0x7001, bytesOf({kIpcIn, 1, 12}));
        System_LinkInfo info{};
        info.numQue = 1;
        // Thirteen channels leave kMerge11: 12 previews and the one decoded channel. The mosaic,
        // display and AV sync checks all expect this 13, while the DSP's input below reports only
        // the 12 previews.
        info.queInfo[0].numCh = 13;
        core(SYSTEM_PROC_M3VPSS).setLinkInfo(kMerge11, info);
        info.queInfo[0].numCh = 12;
        core(SYSTEM_PROC_DSP).setLinkInfo(kFramesIn, info);
    }
};

// Each case goes through a full cycle: build, check the records and later commands, delete, then
// build and delete again. The expectations depend on pal only, never on flags, which is how the
// test shows that the flags have no effect on the chain.
TEST_F(HybridEncode, BuildsTheSameChainWhateverTheFlags)
{
    struct Case {
        const char* what;
        uint16_t pal;
        // The two settings change together, so only two of the four combinations run.
        bool flags;
    } cases[] = {{"NTSC, flags clear", 0, false}, {"PAL, flags set", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chain(c.pal, c.flags);
        // Fields per second and lines per field. Later expectations use field / 2, which is 30 for
        // NTSC and 25 for PAL.
        const uint32_t field = c.pal ? 50 : 60;
        const uint32_t height = c.pal ? 288 : 240;
        // Clears reports from the preparation, so the zero checks below cover the build, the
        // delete and the second cycle.
        OSA_resetAssertCount();
        mark();
        MultiCh_createHybridEnc();
        EXPECT_EQ(OSA_getAssertCount(), 0u);

        const auto vpss = since(SYSTEM_PROC_M3VPSS);
        ASSERT_GE(vpss.size(), 2u);
        // These commands come ahead of every create on their core, so they are checked by
        // position.
        EXPECT_EQ(vpss[0].cmd, 0xa001u);
        EXPECT_EQ(vpss[1].cmd, 0xa000u);
        const auto video = since(SYSTEM_PROC_M3VIDEO);
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(video[0].cmd, 0x9008u);
        // One leading word and three engine blocks of 98 words: 1 + 3 * 98 = 295. Unlisted words
        // are zero.
        std::vector<uint32_t> map(295, 0);
        map[0] = 1;
        for (uint32_t e = 0; e < 3; e++) {
            map[1 + 98 * e] = 16;
            // Deals 48 encoder channels round-robin to three engines. Engine 1's block starts at
            // word 99 with the count 16, followed by channels 1, 4, 7 up to 46.
            for (uint32_t i = 0; i < 16; i++)
                map[2 + 98 * e + i] = e + 3 * i;
        }
        // Word 50 lies 49 words into engine 0's block and holds the decode count. The channel
        // number after it, in word 51, is 0 and needs no line.
        map[50] = 1;  // engine 0 decodes channel 0
        EXPECT_EQ(wordsOf(video[0].prm), map);

        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpss);
        EXPECT_EQ(links(SYSTEM_PROC_DSP, SYSTEM_CMD_CREATE), kDsp);
        EXPECT_EQ(links(SYSTEM_PROC_M3VIDEO, SYSTEM_CMD_CREATE), kVideo);
        for (uint32_t h : {kScdHost, kEncHost, kDecHost})
            EXPECT_FALSE(record(h).empty()) << std::hex << h;

        // The full content of a record: its exact size and its nonzero words. Anything not listed
        // must be zero, so an unexpected value fails as surely as a missing one.
        struct Whole {
            uint32_t link;
            size_t size;
            std::vector<Field> fields;
        };
        // Each field is an offset and a value, and a third member of true marks a 16-bit field, as
        // offsets 0 and 2 of kCap show. Merge records start with the input count, followed by link
        // and queue pairs from offset 4, with the output link at 52. kMergeF has five inputs, so
        // its last pair, kNsf queue 0, sits at 4 + 4 * 8 = 36.
        const std::vector<Whole> whole = {
            {kCap, 340,
             {{0, c.pal, true}, {2, 3, true},
              {4, 0}, {8, 0x400}, {12, 6}, {16, 0x203}, {20, 1}, {24, 1}, {68, 1},
              {76, 1}, {80, 0x400}, {84, 6}, {88, 0x203}, {92, 1}, {96, 1}, {112, 1}, {140, 1},
              {148, 2}, {152, 0x400}, {156, 6}, {160, 0x203}, {164, 1}, {168, 1}, {184, 1}, {208, 1}, {212, 1},
              {284, 1}, {292, kDei0}, {296, kDei1}, {316, 1}, {320, 1}, {324, 6}}},
            {kMerge10, 60, {{0, 2}, {4, kDei0}, {8, 0}, {12, kDei1}, {16, 0}, {52, kDupB}, {56, 1}}},
            {kDupB, 36, {{0, kMerge10}, {4, 0}, {8, 2}, {12, kFramesOut}, {16, kMerge11}, {32, 1}}},
            {kMergeE, 60,
             {{0, 4}, {4, kDei0}, {8, 3}, {12, kDei0}, {16, 4}, {20, kDei1}, {24, 3}, {28, kDei1}, {32, 4},
              {52, kNsf}, {56, 1}}},
            {kNsf, 40,
             {{0, kMergeE}, {4, 0}, {8, 1}, {12, kMergeF}, {16, 0}, {20, 1}, {24, 1}, {28, 4}, {32, field / 2},
              {36, field / 2}}},
            {kMergeF, 60,
             {{0, 5}, {4, kDei0}, {8, 1}, {12, kDei0}, {16, 2}, {20, kDei1}, {24, 1}, {28, kDei1}, {32, 2},
              {36, kNsf}, {40, 0}, {52, kIpcOut}, {56, 1}}},
            {kMerge11, 60, {{0, 2}, {4, kDupB}, {8, 1}, {12, kIpcIn}, {16, 0}, {52, kSwms}, {56, 1}}},
            {kHdmi, 44, {{0, 1}, {8, kSwms}, {12, 0}, {24, 13}, {32, 5}}},
        };
        for (const Whole& w : whole) {
            const auto rec = record(w.link);
            // The size is asserted first, because the field offsets only make sense in a record of
            // the right length.
            ASSERT_EQ(rec.size(), w.size) << std::hex << w.link;
            expectFields(rec, w.link, w.fields);
            expectZeroElsewhere(rec, w.link, w.fields);
        }

        // DEI: five outputs, scaled 1/2, 1/2, 1/4, 1/3, 1/5.
        for (const auto& [link, que] : {std::make_pair(kDei0, 0u), std::make_pair(kDei1, 1u)}) {
            // The five output links at offsets 8 to 24 must agree with the merge tables above:
            // queue 0 goes to kMerge10, 1 and 2 to kMergeF, 3 and 4 to kMergeE. The 60 and 30 here
            // are the same for PAL; the standard's own rate arrives later in the 0x3003 commands.
            std::vector<Field> f = {{0, kCap}, {4, que}, {8, kMerge10}, {12, kMergeF}, {16, kMergeF}, {20, kMergeE},
                                    {24, kMergeE}, {48, 0}, {52, 1}, {56, 1}, {60, 0}, {64, 0}, {888, 60},
                                    {892, 30}, {900, 0}, {916, 30}, {924, 0}, {932, 30},
                                    {936, 4}, {940, 4}, {944, 3}, {948, 3}, {952, 3}};
            const uint32_t ratio[5] = {2, 2, 4, 3, 5};
            for (uint32_t q = 0; q < 5; q++) {
                f.push_back({28 + 4 * q, 1});
                for (uint32_t ch : {0u, 7u}) {
                    // Each output has eight channel entries of 20 bytes, hence 160 per output.
                    // Output 4, channel 7 starts at 76 + 640 + 140 = 856. Checking channels 0 and
                    // 7 covers both ends.
                    const size_t at = 76 + 160 * q + 20 * ch;
                    // After the first word come two pairs of 1 over the ratio, so output 2 holds
                    // 1, 1, 4, 1, 4.
                    const uint32_t sf[5] = {1, 1, ratio[q], 1, ratio[q]};
                    for (uint32_t i = 0; i < 5; i++)
                        f.push_back({at + 4 * i, sf[i]});
                }
            }
            expectFields(record(link), link, f);
        }

        // IPC records.
        struct Ipc {
            uint32_t link;
            std::vector<Field> fields;
        };
        // The first argument is the link read from and the third the link fed, so both ends of a
        // core crossing must name each other: kFramesOut feeds kFramesIn, and kFramesIn reads
        // kFramesOut. Only kFramesOut carries a frame rate, at offset 56.
        for (const Ipc& i : std::vector<Ipc>{
                 {kFramesOut,
                  with(with(ipcRecord(kDupB, 0, kFramesIn, 1, 1, 0, M1, 0), 56, field / 2), 60, 2)},
                 {kFramesIn, ipcRecord(kFramesOut, 0, kScd, 1, 1, 0)},
                 {kDspBits, ipcRecord(kScd, 0, kScdHost, 0, 1, 1)},
                 {kIpcOut, ipcRecord(kMergeF, 0, kIpcInVideo, 0, 1, 1)},
                 {kIpcInVideo, ipcRecord(kIpcOut, 0, kEnc, 1, 0, 1)},
                 {kEncBits, ipcRecord(kEnc, 0, kEncHost, 0, 1, 1)},
                 {kDecBitsIn, ipcRecord(kDecHost, 0, kDec, 1, 0, 1)},
                 {kIpcOutVideo, ipcRecord(kDec, 0, kIpcIn, 0, 1, 1)},
                 {kIpcIn, ipcRecord(kIpcOutVideo, 0, kMerge11, 1, 0, 1)},
             }) {
            const auto rec = record(i.link);
            ASSERT_EQ(rec.size(), 92u) << std::hex << i.link;
            expectFields(rec, i.link, i.fields);
            expectZeroElsewhere(rec, i.link, i.fields);
        }
        // The two host bits-in links: SCD results on 0x3000001a, the encoder's on 0x3000001b.
        expectFields(record(kScdHost), kScdHost,
                     {{0, kDspBits}, {4, 0}, {8, M1}, {32, 1}, {44, 0}, {48, 0}, {52, 1, true}});
        // Apart from the source link, this differs from the record above in word 32, which is 0
        // here and 1 for the analysis results.
        expectFields(record(kEncHost), kEncHost,
                     {{0, kEncBits}, {4, 0}, {8, M1}, {32, 0}, {44, 0}, {48, 0}, {52, 1, true}});
        EXPECT_EQ(gVencModuleContext.ipcBitsInHostId, kEncHost);
        EXPECT_EQ(gVcapModuleContext.slotId[19], kScdHost);

        // Host bitstreams to the decoder: one 720 x 576 channel.
        {
            // No link precedes this one, as the host supplies the bitstreams, so the previous-link
            // word is all ones.
            auto f = with(ipcRecord(M1, 0, kDecBitsIn, 1, 0, 0), 0, M1);
            for (const Field& x : std::vector<Field>{{92, 1}, {96 + 24, 720}, {96 + 28, 576}, {96 + 44, 1},
                                                     {3168, 0}, {3172, 4}, {3176, 3}})
                f.push_back(x);
            const auto rec = record(kDecHost);
            expectFields(rec, kDecHost, f);
            expectZeroElsewhere(rec, kDecHost, f);
        }
        {
            // Three link words and 64 channel entries of 14 words: 3 + 64 * 14 = 899 words, or
            // 3596 bytes. The first comparison covers the links and channel 0.
            const auto dec = wordsOf(record(kDec));
            ASSERT_EQ(dec.size(), 3596u / 4);
            EXPECT_EQ((std::vector<uint32_t>(dec.begin(), dec.begin() + 17)),
                      (std::vector<uint32_t>{kDecBitsIn, 0, kIpcOutVideo, 9, 3, 720, 576, 0, 30, 2000000, 1, 4, M1, 1, 0,
                                             0, 0}));
            // The entry of channel 1, which is not decoded: its sizes and rates are zero, but
            // three words still hold their defaults.
            EXPECT_EQ((std::vector<uint32_t>(dec.begin() + 17, dec.begin() + 31)),
                      (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 1, 0, M1, 1, 0, 0, 0}));
            EXPECT_EQ(gVdecModuleContext.vdecConfig.numChn, 1u);
        }

        // Scene-change analysis of the 12 previews.
        {
            const auto rec = record(kScd);
            ASSERT_EQ(rec.size(), 52752u);
            // The height follows the video standard while the width stays at 352. The 12 at the
            // end is the channel count that kFramesIn reported.
            std::vector<Field> f = {{0, 0}, {4, 0}, {8, kFramesIn}, {12, 0}, {16, kDspBits}, {20, M1},
                                    {35352, 352}, {35356, height}, {35360, 352}, {35364, 3}, {35368, 1},
                                    {35372, 2}, {35376, 10}, {35380, 16}, {35384, 8}, {35388, 2}, {35392, 2},
                                    {52740, 3}, {52744, 1, true}, {52746, 1, true}, {52748, 12}};
            for (uint32_t k : {0u, 11u}) {
                // Sixteen entries of 1084 bytes fill the space from 35396 to 52740. The first and
                // last of the 12 active ones are checked.
                const size_t at = 35396 + 1084 * k;
                const uint32_t head[7] = {k, 3, 0, 0, 6, 100, 264};
                for (uint32_t i = 0; i < 7; i++)
                    f.push_back({at + 4 * i, head[i]});
                f.push_back({at + 28, 2, true});
                // The entry's seventh word says 264, so index 263 is the last of its 16-bit
                // values.
                f.push_back({at + 28 + 2 * 263, 2, true});
            }
            // Entry 12 is the first past the reported count. It shows that the per-channel setup
            // stops there, since active entries hold 6 and 2 in these places.
            f.push_back({35396 + 1084 * 12 + 16, 4});  // channel 12 keeps the defaults
            f.push_back({35396 + 1084 * 12 + 28, 4, true});
            expectFields(rec, kScd, f);
        }

        // Encoder: 4 primary, 2 secondary (from entries 16, 17), MJPEG for the rest.
        {
            const auto enc = wordsOf(record(kEnc));
            ASSERT_EQ(enc.size(), 5672u / 4);
            EXPECT_EQ((std::vector<uint32_t>(enc.begin(), enc.begin() + 3)), (std::vector<uint32_t>{kIpcInVideo, 0, kEncBits}));
            // Cuts out one 22-word channel entry after the three link words. Entry 63 ends at word
            // 3 + 22 * 64 = 1411, which is byte 5644, where the trailing words begin.
            auto entry = [&](uint32_t ch) { return std::vector<uint32_t>(enc.begin() + 3 + 22 * ch, enc.begin() + 25 + 22 * ch); };
            EXPECT_EQ(entry(1), (std::vector<uint32_t>{9, 100, 1, 0, 0, 33, M1, 3, 0, 0, 1, 60, 1111000, 1, 2, 30, 0, 10, 40,
                                                       M1, 8, 0}));
            // Channel 5 combines the rates of entry 17 with profile[5]. The 1 in word 9 marks a
            // secondary stream; primary channel 1 has 0 there.
            EXPECT_EQ(entry(5), (std::vector<uint32_t>{9, 66, 1, 0, 0, 0, M1, 3, 0, 1, 1, 50, 777000, 1, 2, 25, 0, 10, 40,
                                                       M1, 8, 0}));
            // The first channel past 4 + 2 switches from codec value 9 to 24 and gets a fixed bit
            // rate of 100000.
            EXPECT_EQ(entry(6), (std::vector<uint32_t>{24, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100000, 0, 0, 30, 0, 0, 0, M1,
                                                       0, 0}));
            EXPECT_EQ(entry(63)[15], 15u);
            EXPECT_EQ((std::vector<uint32_t>(enc.begin() + 5644 / 4, enc.end())), (std::vector<uint32_t>{3, 4, 0, 0, 0, 0, 0}));
        }

        // The HDMI mosaic: the display's default layout for 1080p.
        {
            const auto rec = record(kSwms);
            ASSERT_EQ(rec.size(), 1508u);
            expectFields(rec, kSwms,
                         {{0, 1}, {4, 5}, {36, kMerge11}, {40, 0}, {44, kHdmi}, {1468, 13}, {1472, 13}, {1476, 0},
                          {1480, 0x55}, {1484, 6}, {1488, 4}, {1492, 0}, {1496, 0}, {1500, 1}, {1504, 0},
                          {48, 0}, {52, 1}, {56, 0}, {56 + 20, 1920}, {56 + 24, 1080}, {48 + 1416, 30}});
        }

        // After the creates: DEI rates, the decoded channel's window, AV sync.
        std::vector<std::pair<uint32_t, std::vector<uint32_t>>> dei, want;
        for (const auto& cmd : commands(SYSTEM_PROC_M3VPSS, 0x3003))
            dei.push_back({cmd.linkId, wordsOf(cmd.prm)});
        // Order matters in this comparison: channel outermost, then output, then both DEIs, giving
        // 2 * 5 * 2 = 20 commands. The first is kDei0 with 0, 0, 30, 30 for NTSC.
        for (uint32_t ch = 0; ch < 2; ch++)
            for (uint32_t q = 0; q < 5; q++)
                for (uint32_t link : {kDei0, kDei1})
                    want.push_back({link, {ch, q, field / 2, field / 2}});
        EXPECT_EQ(dei, want);
        const auto chInfo = commands(SYSTEM_PROC_M3VPSS, 0x7001);
        ASSERT_EQ(chInfo.size(), 1u);
        EXPECT_EQ(chInfo[0].linkId, kMerge11);
        // The query goes out with the input link, queue 0 and channel 0. The display channel comes
        // only from the core's reply.
        EXPECT_EQ(wordsOf(chInfo[0].prm), (std::vector<uint32_t>{kIpcIn, 0, 0}));
        uint32_t disp = 0;
        EXPECT_EQ(MultiCh_getDec2DispMap(VDIS_DEV_HDMI, 0, &disp), 0);
        // Previews occupy display channels 0 to 11, so the decoded channel follows at 12. disp
        // starts at 0, so a call that left it alone would fail here.
        EXPECT_EQ(disp, 12u);
        const auto av = commands(SYSTEM_PROC_M3VPSS, 0xA006);
        ASSERT_EQ(av.size(), 1u);
        const auto& cfg = av[0].prm;
        EXPECT_EQ(wordAt(cfg, 0), 13u);
        EXPECT_EQ(wordAt(cfg, 4), kSwms);
        EXPECT_EQ(wordAt(cfg, 8), 0x2000002cu);
        EXPECT_EQ(wordAt(cfg, 16), M1);
        for (uint32_t ch : {0u, 12u}) {
            // Channel entries are 60 bytes long and start at byte 20, so channel 12, the decoded
            // one, begins at 740. The words at 16 to 24, 48 and 56 of an entry are not compared.
            const size_t at = 20 + 60 * ch;
            EXPECT_EQ((std::vector<uint32_t>{wordAt(cfg, at), wordAt(cfg, at + 4), wordAt(cfg, at + 8),
                                             wordAt(cfg, at + 12), wordAt(cfg, at + 28), wordAt(cfg, at + 32),
                                             wordAt(cfg, at + 36), wordAt(cfg, at + 40), wordAt(cfg, at + 44),
                                             wordAt(cfg, at + 52)}),
                      (std::vector<uint32_t>{0, ch, 0, 200, 2, 3000, 3000, 1, 0, 0}));
        }

        // Delete: the created links in creation order, the ids invalid.
        mark();
        MultiCh_deleteHybridEnc();
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_DELETE), kVpss);
        EXPECT_EQ(links(SYSTEM_PROC_DSP, SYSTEM_CMD_DELETE), kDsp);
        EXPECT_EQ(links(SYSTEM_PROC_M3VIDEO, SYSTEM_CMD_DELETE), kVideo);
        for (uint32_t h : {kScdHost, kEncHost, kDecHost}) {
            const auto cmds = hostSince(h);
            // Exactly one command since the mark, so a host link is neither deleted twice nor sent
            // anything else.
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0].cmd, SYSTEM_CMD_DELETE);
        }
        for (uint32_t id : {gVcapModuleContext.captureId, gVcapModuleContext.slotId[0], gVcapModuleContext.slotId[1],
                            gVcapModuleContext.slotId[2], gVcapModuleContext.slotId[8], gVcapModuleContext.slotId[9],
                            gVcapModuleContext.slotId[12], gVcapModuleContext.slotId[14], gVcapModuleContext.slotId[19],
                            gVencModuleContext.encId, gVencModuleContext.ipcBitsInHostId, gVdecModuleContext.decId,
                            gVdecModuleContext.ipcBitsOutHLOSId, gVdisModuleContext.swMsId[0],
                            gVdisModuleContext.displayId[0], gVdisModuleContext.displayId[2]})
            EXPECT_EQ(id, M1);

        // A second build starts from an empty list.
        mark();
        MultiCh_createHybridEnc();
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpss);
        mark();
        MultiCh_deleteHybridEnc();
        // Links remembered from the first cycle would show up here as extra deletes beyond the 14
        // expected.
        EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_DELETE), kVpss);
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
}

// Counts from the caller or a link past what a record holds are reported
// and bounded.
TEST_F(HybridEncode, OversizedCountsAreReportedAndBounded)
{
    // This has to come first, since it sets the ordinary counts that the lines below replace.
    chain(0, false);
    Venc_Params& v = gVencModuleContext.vencConfig;
    // 40 + 40 = 80 streams are asked of a record with 64 channel entries.
    v.mainStreamChannels = 40;
    v.secondStreamChannels = 40;
    System_LinkInfo info{};
    info.numQue = 1;
    info.queInfo[0].numCh = 40;  // more previews than analytics channels
    core(SYSTEM_PROC_DSP).setLinkInfo(kFramesIn, info);
    mark();
    MultiCh_createHybridEnc();
    // Two counts are too large and two reports are expected. There is no reset beforehand, so the
    // preparation must not report anything.
    EXPECT_EQ(OSA_getAssertCount(), 2u);
    const auto enc = wordsOf(record(kEnc));
    ASSERT_EQ(enc.size(), 5672u / 4);
    // With 40 primary streams, the remaining 24 entries, 40 to 63, are secondary and none is left
    // for MJPEG. The last entry starts at word 3 + 22 * 63 = 1389.
    EXPECT_EQ(enc[3 + 22 * 63], 9u) << "every channel H.264";
    EXPECT_EQ(enc[3 + 22 * 63 + 9], 1u) << "the last a secondary stream";
    const auto alg = record(kScd);
    // The 40 reported previews are cut to the record's 16 entries. The last one, 15, must hold the
    // active value 6 and not the default 4.
    EXPECT_EQ(wordAt(alg, 52748), 16u);
    EXPECT_EQ(wordAt(alg, 35396 + 1084 * 15 + 16), 6u);
    // The chain is still built in full despite the reports.
    EXPECT_EQ(links(SYSTEM_PROC_M3VPSS, SYSTEM_CMD_CREATE), kVpss);
    MultiCh_deleteHybridEnc();
}

}  // namespace
