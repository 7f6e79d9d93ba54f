// Use case 0, the progressive chain, through mfwusecase: its layouts (OSD
// before the de-interlacers or after the encode merge, the scene-change
// branch, secondary and MJPEG streams, AV sync) each built, run and deleted
// twice, with every encoder channel's stream decoded.
#include "chain_case.h"

#include <gtest/gtest.h>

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
// none), the on-screen display's mark of markBase + (channel - first), or of
// orBase + (channel - first) where the picture was shared.
void addEncoders(ChainCase* c, uint32_t first, uint32_t count, int width, int height, int markBase = -1,
                 int orBase = -1)
{
    for (uint32_t i = 0; i < count; ++i) {
        const int k = static_cast<int>(i);
        c->encoders.push_back(
            EncoderExpect{first + i, width, height, i, markBase < 0 ? -1 : markBase + k, orBase < 0 ? -1 : orBase + k});
    }
}

struct Row {
    ChainCase chain;
    uint32_t scdChannels = 0;  // channels 0.. whose scene-change results reach the application
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.chain.name; }

class ProgressiveUseCase : public ::testing::TestWithParam<Row> {};

TEST_P(ProgressiveUseCase, RunsEndToEndOverTwoCycles)
{
    uctest::UseCaseBoard board;
    const uctest::CaseRun run = uctest::runChainCase(GetParam().chain, board);
    for (uint32_t ch = 0; ch < GetParam().scdChannels; ++ch)
        EXPECT_GT(run.report.number({"cycle", "1", "scd", std::to_string(ch), "results"}), 0u) << "channel " << ch;
    for (const auto& line : run.report.find({"cycle", "1", "scd"}))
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
    return r;
}

std::vector<Row> cases() { return {allBranches(), osdBeforeDei(), secondary0()}; }

INSTANTIATE_TEST_SUITE_P(Progressive, ProgressiveUseCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.chain.name; });

}  // namespace
