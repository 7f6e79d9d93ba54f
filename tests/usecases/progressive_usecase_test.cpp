// Use case 0, the progressive chain, through mfwusecase: its layouts (OSD
// before the de-interlacers or after the encode merge, the scene-change
// branch, secondary and MJPEG streams, AV sync) each built, run and deleted
// twice, with every encoder channel's stream decoded.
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
};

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
