// Use case 0, the progressive chain, through mfwusecase: its layouts (OSD
// before the de-interlacers or after the encode merge, the scene-change
// branch, secondary and MJPEG streams, AV sync) each built, run and deleted
// twice, with every encoder channel's stream decoded and every create
// record's words (zero where nothing is set) compared.
#include "chain_case.h"
#include "stamp/stamp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using uctest::ChainCase;
using uctest::EncoderExpect;

// Sixteen NTSC inputs with moving pictures.
std::string ntscInputs()
{
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += std::to_string(i) + " present ntsc motion\n";
    return s;
}

// Every use case 0 layout: display configuration, board detection and the
// video-device reset before the first create on the VPSS core, the engine
// map on the VIDEO-M3 (engine 0 the even channels, engine 1 the odd: 24
// encode and 8 decode each).
ChainCase progressive(const std::string& name, std::vector<std::string> options)
{
    ChainCase c;
    c.name = name;
    c.id = 0;
    c.options = std::move(options);
    c.vpssBefore = {0xa002u, 0xa001u, 0xa000u};
    c.videoBefore = {0x9008u};
    c.engineMap = uctest::codecEngineMap({{uctest::stride(0, 2, 24), uctest::stride(0, 2, 8)},
                                          {uctest::stride(1, 2, 24), uctest::stride(1, 2, 8)},
                                          {}});
    c.etc = {{"inputs.conf", ntscInputs()}};
    return c;
}

// Encoder channels first..first+count-1 at one size, each carrying the
// stamp of capture channel (channel - first) and, from markBase on (-1:
// none, checked absent), the on-screen display's mark of markBase + (channel - first), or of
// orBase + (channel - first) where the picture was shared.
void addEncoders(ChainCase* c, uint32_t first, uint32_t count, int width, int height, int markBase = -1,
                 int orBase = -1)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int k = static_cast<int>(i);
        c->encoders.push_back(
            EncoderExpect{first + i, width, height, i, markBase < 0 ? uctest::kNoMark : markBase + k,
                          orBase < 0 ? -1 : orBase + k});
    }
}

struct Row {
    ChainCase chain;
    uint32_t scdChannels = 0;  // channels 0.. whose scene-change results reach the application
    std::vector<uint32_t> vpss, video, dsp;  // the creates on each core, in order
    std::vector<uctest::Record> records;     // every record the chain creates
};

// ---- create records ------------------------------------------------------------------------

using uctest::kNone;
using uctest::Record;
using uctest::record;
using uctest::ipcLink;
using uctest::h264Entry;
using uctest::mjpegEntry;
using uctest::defaultBitRate;

constexpr uint32_t kCapture = 0x20000021u, kDupCap = 0x2000000du, kSelect = 0x2000001cu, kDeiA = 0x20000026u,
                   kDeiB = 0x20000028u, kMergeEnc = 0x2000000eu, kDupEnc = 0x2000000au, kMergeSec = 0x20000010u,
                   kDupSec = 0x2000000cu, kMergeAll = 0x20000011u, kMergeDisp = 0x2000000fu, kDupDisp = 0x2000000bu,
                   kNullLink = 0x20000004u;
constexpr uint32_t kOsdFramesOut = 0x20000013u, kOsdFramesIn = 0x16u, kOsdAlg = 0x21u;
constexpr uint32_t kScdScaler = 0x20000034u, kScdNsf = 0x20000022u, kScdFramesOut = 0x20000014u, kScdFramesIn = 0x17u,
                   kScdAlg = 0x22u, kDspBitsOut = 0x18u, kScdBitsInHost = 0x3000001au, kEncBitsInHostScd = 0x3000001bu;
constexpr uint32_t kIpcOutVpss = 0x20000000u, kIpcInVideo = 0x10000002u, kEncoder = 0x10000021u,
                   kBitsOutVideo = 0x10000018u, kBitsOutHost = 0x30000018u, kBitsInVideo = 0x1000001au,
                   kDecoderLink = 0x10000022u, kIpcOutVideo = 0x10000000u, kIpcInVpss = 0x20000002u;
constexpr uint32_t kSwMs[2] = {0x20000030u, 0x20000031u};
constexpr uint32_t kDisplays[3] = {0x2000002au, 0x2000002bu, 0x2000002cu};
constexpr uint32_t kRes1080 = 13, kResNtsc = 0;  // the display parameters' defaults: HDMI and DVO2, SD

// The branches a row builds, and the encoder module's stream counts.
struct Layout {
    bool osdBeforeDei = false, osdAfterMerge = false, scd = false, secondary = false, mjpeg = false;
    uint32_t primary = 16, secondaryChannels = 0;
};

// The records of the progressive chain with NTSC inputs, no decode channels
// and the display parameters' defaults.
std::vector<Record> progressiveRecords(const Layout& l)
{
    std::vector<Record> v;
    Record cap = record("vpss", kCapture, 340).set(0, 4u << 16);  // NTSC, four ports
    for (uint32_t k = 0; k < 4; ++k)
        cap.run(4 + 72 * k, {k, 0x400, 6, 0x203, 1, 1, 0, 0, 0, 0}).set(4 + 72 * k + 64, 1);
    v.push_back(cap.set(292, kDupCap).run(308, {0, 0, 1, 1, 10, 6, 4, 0}));

    std::vector<uint32_t> capOut = {l.osdBeforeDei ? kOsdFramesOut : kSelect, kDisplays[2]};
    if (l.scd)
        capOut.push_back(kScdScaler);
    v.push_back(uctest::dupRecord(kDupCap, kCapture, 0, capOut));
    if (!l.osdBeforeDei) {
        Record sel = record("vpss", kSelect, 1620).run(0, {2, kDupCap, 0, kDeiA, kDeiB});
        for (uint32_t q = 0; q < 2; ++q) {
            sel.run(36 + 264 * q, {q, 8});
            for (uint32_t j = 0; j < 8; ++j)
                sel.set(44 + 264 * q + 4 * j, 8 * q + j);
        }
        v.push_back(sel);
    }
    for (uint32_t i = 0; i < 2; ++i) {
        Record d = uctest::deiRecord(i ? kDeiB : kDeiA, l.osdBeforeDei ? kOsdFramesOut : kSelect, i);
        d.run(8, {kMergeDisp, kMergeEnc, l.secondary ? kMergeSec : kNullLink}).run(28, {1, 1, l.secondary ? 1u : 0u});
        d.set(52, 1);
        for (uint32_t c = 0; c < 8; ++c)
            d.run(76 + 160 * 2 + 20 * c, {1, 1, 2, 1, 2});
        v.push_back(d);
    }
    v.push_back(uctest::mergeRecord(kMergeEnc, {{kDeiA, 1}, {kDeiB, 1}}, kDupEnc));
    std::vector<uint32_t> encOut = {l.secondary ? kMergeAll : kIpcOutVpss};
    if (l.mjpeg)
        encOut.push_back(kMergeAll);
    v.push_back(uctest::dupRecord(kDupEnc, kMergeEnc, 0, encOut));
    if (l.secondary) {
        v.push_back(uctest::mergeRecord(kMergeSec, {{kDeiA, 2}, {kDeiB, 2}}, kDupSec));
        v.push_back(uctest::dupRecord(kDupSec, kMergeSec, 0, {kMergeAll}));
        std::vector<std::pair<uint32_t, uint32_t>> in = {{kDupEnc, 0}, {kDupSec, 0}};
        if (l.mjpeg)
            in.push_back({kDupEnc, 1});
        v.push_back(uctest::mergeRecord(kMergeAll, in, l.osdAfterMerge ? kOsdFramesOut : kIpcOutVpss));
    }
    if (l.osdBeforeDei || l.osdAfterMerge) {
        // The frames visit the DSP (process link 0x16, word +0x28 1) on their way.
        const Record out = l.osdBeforeDei ? ipcLink("vpss", kOsdFramesOut, kDupCap, {kDeiA, kDeiB}, {1, 1, 0})
                                          : ipcLink("vpss", kOsdFramesOut, kMergeAll, {kIpcOutVpss}, {1, 1, 0});
        v.push_back(Record(out).set(36, kOsdFramesIn).set(40, 1));
        v.push_back(ipcLink("dsp", kOsdFramesIn, kOsdFramesOut, {kOsdAlg}, {1, 1, 0}));
        v.push_back(uctest::algRecord(kOsdAlg, kOsdFramesIn).set(0, 1).set(35356, 240));
    }
    if (l.scd) {
        // Half size both ways, 30 frames a second.
        v.push_back(record("vpss", kScdScaler, 60).run(0, {kDupCap, 2, kScdNsf, 0, 0, 1, 1, 2, 1, 2, 0, 0, 30, 30, 1}));
        v.push_back(record("vpss", kScdNsf, 40).run(0, {kScdScaler, 0, 1, kScdFramesOut, 0, 1, 0, 0, 30, 30}));
        v.push_back(ipcLink("vpss", kScdFramesOut, kScdNsf, {kScdFramesIn}, {}));
        v.push_back(ipcLink("dsp", kScdFramesIn, kScdFramesOut, {kScdAlg}, {}));
        Record alg = uctest::algRecord(kScdAlg, kScdFramesIn).set(4, 1).set(16, kDspBitsOut);
        uctest::setScd(alg, 16, 240);
        v.push_back(alg.set(52740, 2).set(52744, 0));
        v.push_back(ipcLink("dsp", kDspBitsOut, kScdAlg, {kScdBitsInHost}, {1, 1, 0}));
    }
    const uint32_t encIn = l.osdAfterMerge ? kOsdFramesOut : l.secondary ? kMergeAll : kDupEnc;
    v.push_back(ipcLink("vpss", kIpcOutVpss, encIn, {kIpcInVideo}, {0, 1, 1}));
    v.push_back(ipcLink("video", kIpcInVideo, kIpcOutVpss, {kEncoder}, {1, 0, 1}));
    Record enc = record("video", kEncoder, 5672).run(0, {kIpcInVideo, 0, kBitsOutVideo});
    uint32_t ch = 0;
    for (; ch < l.primary; ++ch)
        h264Entry(enc, ch, defaultBitRate(ch));
    for (uint32_t i = 0; l.secondary && i < l.secondaryChannels; ++i, ++ch)
        h264Entry(enc, ch, defaultBitRate(ch));
    for (; l.mjpeg && ch < 64; ++ch)
        mjpegEntry(enc, ch, defaultBitRate(ch));
    enc.run(5644, {6, 6});
    if (l.mjpeg)
        enc.run(5652, {6, 6});
    v.push_back(enc);
    v.push_back(ipcLink("video", kBitsOutVideo, kEncoder, {l.scd ? kEncBitsInHostScd : kScdBitsInHost}, {0, 1, 1}));

    // Decode side: no decode channel, every decoder entry its default.
    v.push_back(ipcLink("video", kBitsInVideo, kBitsOutHost, {kDecoderLink}, {1, 0, 1}));
    v.push_back(uctest::decoderRecord(kDecoderLink, kBitsInVideo, kIpcOutVideo));
    v.push_back(ipcLink("video", kIpcOutVideo, kDecoderLink, {kIpcInVpss}, {0, 1, 1}));
    v.push_back(ipcLink("vpss", kIpcInVpss, kIpcOutVideo, {kMergeDisp}, {1, 0, 1}));
    v.push_back(uctest::mergeRecord(kMergeDisp, {{kDeiA, 0}, {kDeiB, 0}, {kIpcInVpss, 0}}, kDupDisp));
    v.push_back(uctest::dupRecord(kDupDisp, kMergeDisp, 0, {kSwMs[0], kSwMs[1]}));
    for (uint32_t i = 0; i < 2; ++i) {
        // The default layout: the stored mosaic, one 1920 x 1080 window of
        // channel 0 at 30 frames a second. +1480 is a word of the display module's.
        Record m = record("vpss", kSwMs[i], 1508).run(0, {1, 5}).run(36, {kDupDisp, i, kDisplays[i]});
        uctest::setStoredMosaicLayout(m);
        m.run(1468, {13, kRes1080, 0}).any(1480).run(1484, {4, 0, 1, 1, 1});
        v.push_back(m);
    }
    for (uint32_t i = 0; i < 2; ++i)
        v.push_back(uctest::displayRecord(kDisplays[i], kSwMs[i], kRes1080));
    v.push_back(uctest::displayRecord(kDisplays[2], kDupCap, kResNtsc).set(12, 1));
    return v;
}

// The creates of the progressive chain on each core in the order of its
// build: the capture side and encode path, then the decode path and displays.
void expectCreates(Row* r, bool osdBeforeDei, bool secondary, bool osdAfterMerge, bool scd)
{
    r->vpss = {0x20000021u, 0x2000000du};
    if (osdBeforeDei)
        r->vpss.push_back(0x20000013u);
    else
        r->vpss.push_back(0x2000001cu);
    for (uint32_t id : {0x20000026u, 0x20000028u, 0x2000000eu, 0x2000000au})
        r->vpss.push_back(id);
    if (secondary)
        for (uint32_t id : {0x20000010u, 0x2000000cu, 0x20000011u})
            r->vpss.push_back(id);
    if (osdAfterMerge)
        r->vpss.push_back(0x20000013u);
    if (scd)
        for (uint32_t id : {0x20000034u, 0x20000022u, 0x20000014u})
            r->vpss.push_back(id);
    for (uint32_t id : {0x20000000u, 0x20000002u, 0x2000000fu, 0x2000000bu, 0x20000030u, 0x20000031u, 0x2000002au,
                        0x2000002bu, 0x2000002cu})
        r->vpss.push_back(id);
    r->video = {0x10000002u, 0x10000021u, 0x10000018u, 0x1000001au, 0x10000022u, 0x10000000u};
    r->dsp.clear();
    if (osdBeforeDei || osdAfterMerge)
        r->dsp = {0x16u, 0x21u};
    if (scd)
        for (uint32_t id : {0x17u, 0x22u, 0x18u})
            r->dsp.push_back(id);
}

void PrintTo(const Row& r, std::ostream* os) { *os << r.chain.name; }

class ProgressiveUseCase : public ::testing::TestWithParam<Row> {};

TEST_P(ProgressiveUseCase, RunsEndToEndOverTwoCycles)
{
    uctest::UseCaseBoard board;
    const uctest::CaseRun run = uctest::runChainCase(GetParam().chain, board);
    if (run.cycles == 0)
        return;
    const uctest::Journals created = run.phaseJournals(1, "journal_begin", "journal_created");
    EXPECT_EQ(uctest::createOrder(created.at("vpss")), GetParam().vpss);
    EXPECT_EQ(uctest::createOrder(created.at("video")), GetParam().video);
    EXPECT_EQ(uctest::createOrder(created.at("dsp")), GetParam().dsp);
    uctest::expectRecords(created, GetParam().records);
    // Scene-change results of every detecting channel reach the application
    // (in either cycle: the first run's results may come late on a busy machine).
    for (uint32_t ch = 0; ch < GetParam().scdChannels; ++ch)
        EXPECT_GT(run.report.number({"cycle", "1", "scd", std::to_string(ch), "results"}) +
                      run.report.number({"cycle", "2", "scd", std::to_string(ch), "results"}),
                  0u)
            << "channel " << ch;
    for (const char* cycle : {"1", "2"})
        for (const auto& line : run.report.find({"cycle", cycle, "scd"}))
            EXPECT_LT(std::stoul(line.at(0)), GetParam().scdChannels) << "results of a channel without detection";
}

// Every branch on: the on-screen display after the encode merge, scene-change
// detection, secondary and MJPEG streams, AV sync. The encode merge numbers
// the full-size streams 0..15, the half-size ones 16..31 and the MJPEG
// copies 32..47, and the display marks each picture with that number; a
// full-size picture and its MJPEG copy are one buffer, marked twice.
Row allBranches()
{
    Row r;
    r.chain = progressive("uc0_osd_scd_secondary_mjpeg_avsync",
                          {"--osdEnable=1", "--scdEnable=1", "--secondaryStreamEnable=1", "--mjpegEnable=1",
                           "--avsyncEnable=1", "--main-streams=16", "--sub-streams=16"});
    addEncoders(&r.chain, 0, 16, 720, 480, 0, 32);
    addEncoders(&r.chain, 16, 16, 360, 240, 16);
    addEncoders(&r.chain, 32, 16, 720, 480, 32, 0);
    r.chain.except.links = {0x16u};  // the display's frames-in: a process link
    r.scdChannels = 16;
    expectCreates(&r, false, true, true, true);
    Layout l;
    l.osdAfterMerge = l.scd = l.secondary = l.mjpeg = true;
    l.secondaryChannels = 16;
    r.records = progressiveRecords(l);
    return r;
}

// The on-screen display between the capture and the de-interlacers: each
// picture marked with its capture channel, the primary streams at full size.
Row osdBeforeDei()
{
    Row r;
    r.chain = progressive("uc0_osd_before_dei", {"--osdEnable=1", "--osdBeforeDei=1", "--main-streams=16"});
    addEncoders(&r.chain, 0, 16, 720, 480, 0);
    r.chain.except.links = {0x16u};
    expectCreates(&r, true, false, false, false);
    Layout l;
    l.osdBeforeDei = true;
    r.records = progressiveRecords(l);
    return r;
}

// Primary streams only, all sixteen: each channel the full NTSC picture of
// its own input (select halves into the two de-interlacers, their full-size
// outputs merged back in channel order).
Row secondary0()
{
    Row r;
    r.chain = progressive("uc0_secondary0", {"--secondaryStreamEnable=0", "--main-streams=16"});
    addEncoders(&r.chain, 0, 16, 720, 480);
    expectCreates(&r, false, false, false, false);
    r.records = progressiveRecords(Layout{});
    return r;
}

std::vector<Row> cases() { return {allBranches(), osdBeforeDei(), secondary0()}; }

INSTANTIATE_TEST_SUITE_P(Progressive, ProgressiveUseCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.chain.name; });

// ---- mosaic changes ------------------------------------------------------------------------

struct Command {
    uint32_t link, cmd;
    std::vector<uint32_t> words;  // the payload's first words
};

std::string describe(const std::vector<Command>& v)
{
    std::string s;
    for (const auto& c : v) {
        char b[48];
        std::snprintf(b, sizeof b, "  0x%08x 0x%04x", c.link, c.cmd);
        s += b;
        for (uint32_t w : c.words)
            s += " " + std::to_string(w);
        s += "\n";
    }
    return s;
}

// The commands of journal entries, each payload cut to as many words as the
// expected command at the same place has.
std::vector<Command> commandsOf(const std::vector<uctest::JournalEntry>& entries, const std::vector<Command>& like)
{
    std::vector<Command> out;
    for (size_t i = 0; i < entries.size(); ++i) {
        Command c{entries[i].linkId, entries[i].cmd, {}};
        const size_t n = i < like.size() ? like[i].words.size() : 0;
        for (size_t k = 0; k < n; ++k)
            c.words.push_back(entries[i].word(4 * k));
        out.push_back(c);
    }
    return out;
}

constexpr uint32_t kDei0 = 0x20000026u, kDei1 = 0x20000028u, kSwms0 = 0x20000030u, kSwms1 = 0x20000031u,
                   kDecoder = 0x10000022u;

// HDMI (device 0) shows inputs 0, 1, 2 and decode channel 0 in 2 x 2 windows
// of 960 x 540; then DVO2 (device 2) inputs 0 and 3..14 and decode channel 1
// in 4 x 4 windows of 480 x 270. After the second change: input 0, small
// there and large on HDMI, gets the larger size capped at its full picture
// (720 x 480); inputs 3..14 their 480 x 270 window; input 15, in no window,
// preview rate 0; decode channels 0 and 1 shown, 2 hidden. Each preview
// size comes with the rate 30 of 60 fields.
TEST(ProgressiveMosaic, WindowSizesRatesAndDecodeChannelsFollowBothMosaics)
{
    uctest::UseCaseBoard board;
    board.writeEtc("inputs.conf", ntscInputs());
    board.writeEtc("cores.conf", "vpss.display_snapshot_ms=100\n");  // the last picture shows the last layout
    const uctest::CaseRun run = board.run({"--usecase=0", "--secondaryStreamEnable=0", "--main-streams=16",
                                           "--dec=720x480:B", "--dec=720x480:B", "--dec=720x480:B",
                                           "--mosaic=100:0:2x2:0,1,2,16",
                                           "--mosaic=200:2:4x4:0,3,4,5,6,7,8,9,10,11,12,13,14,17,17,17",
                                           "--run-ms=2500"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.report.number({"assertions"}, 99), 0u);
    for (const auto& m : run.report.find({"cycle", "1", "mosaic"}))
        EXPECT_EQ(m.back(), "0") << "status of the mosaic change at " << m.at(0) << " ms";

    const uctest::Journals during = run.phaseJournals(1, "journal_created", "journal_deleting");
    // VPSS: the preview and layout commands; the second change's begin at
    // the first size command after the HDMI layout.
    std::vector<uctest::JournalEntry> vpss;
    for (const auto& e : during.at("vpss"))
        if (((e.linkId == kDei0 || e.linkId == kDei1) && (e.cmd == 0x3005u || e.cmd == 0x3003u)) ||
            ((e.linkId == kSwms0 || e.linkId == kSwms1) && e.cmd == 0x8000u))
            vpss.push_back(e);
    size_t at = 0;
    while (at < vpss.size() && !(vpss[at].linkId == kSwms0 && vpss[at].cmd == 0x8000u))
        ++at;
    while (at < vpss.size() && vpss[at].cmd != 0x3005u)
        ++at;
    ASSERT_LT(at, vpss.size()) << "no HDMI layout and no change after it";
    const std::vector<uctest::JournalEntry> second(vpss.begin() + static_cast<long>(at), vpss.end());

    std::vector<Command> want = {{kDei0, 0x3005u, {0, 0, 720, 480}}, {kDei0, 0x3003u, {0, 0, 60, 30}}};
    for (uint32_t input = 3; input <= 14; ++input) {
        const uint32_t dei = input < 8 ? kDei0 : kDei1, ch = input % 8;
        want.push_back({dei, 0x3005u, {0, ch, 480, 270}});
        want.push_back({dei, 0x3003u, {ch, 0, 60, 30}});
    }
    want.push_back({kSwms1, 0x8000u, {}});
    want.push_back({kDei1, 0x3003u, {7, 0, 60, 0}});
    const std::vector<Command> got = commandsOf(second, want);
    EXPECT_EQ(describe(got), describe(want));
    for (const auto& e : second)
        EXPECT_EQ(e.status, 0) << std::hex << e.linkId << " " << e.cmd;

    // VIDEO-M3: the decoder's enables of the second change come last.
    std::vector<uctest::JournalEntry> dec;
    for (const auto& e : during.at("video"))
        if (e.linkId == kDecoder && (e.cmd == 0x2002u || e.cmd == 0x2003u))
            dec.push_back(e);
    ASSERT_GE(dec.size(), 3u);
    const std::vector<Command> wantDec = {{kDecoder, 0x2002u, {0}}, {kDecoder, 0x2002u, {1}}, {kDecoder, 0x2003u, {2}}};
    EXPECT_EQ(describe(commandsOf({dec.end() - 3, dec.end()}, wantDec)), describe(wantDec));

    // DVO2's picture: each window shows its input's stamp.
    const auto shot = board.display(1);
    ASSERT_TRUE(shot.ok());
    const std::vector<uint32_t> inputs = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const int w = shot.width / 4, h = shot.height / 4;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const stamp::Rect r{int(i % 4) * w, int(i / 4) * h, w, h};
        stamp::Stamp st;
        ASSERT_TRUE(stamp::read(shot.luma.data(), shot.width, r, &st)) << "window " << i;
        EXPECT_EQ(st.source, inputs[i]) << "window " << i;
    }
}

}  // namespace
