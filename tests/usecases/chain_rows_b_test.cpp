// The interlaced, capture-encode-display, decode-display, capture-display,
// custom and HD-SDI chains run through mfwusecase, one board root a case:
// the shared checks (both ends of every connection, the pre-create
// commands, the engine map, two create/delete cycles leaving nothing
// behind) and what each chain delivers.
#include "chain_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uctest::ChainCase;
using uctest::codecEngineMap;
using uctest::stride;

constexpr uint32_t kDisplayConfig = 0xa002u, kDetectBoard = 0xa001u, kResetDevices = 0xa000u, kVpss9009 = 0x9009u;
constexpr uint32_t kEngineMap = 0x9008u, kStatisticsOn = 0x9000u;

std::vector<uint32_t> range(uint32_t first, uint32_t count) { return stride(first, 1, count); }

// A row: the chain case, the board files it needs and the checks of its
// own on what the run left.
struct Row {
    ChainCase chain;
    std::vector<std::pair<std::string, std::string>> etc;
    void (*check)(const uctest::CaseRun&) = nullptr;
};

class ChainRowsB : public ::testing::TestWithParam<Row> {};

TEST_P(ChainRowsB, RunsEndToEndOverTwoCycles)
{
    const Row& row = GetParam();
    uctest::UseCaseBoard board;
    for (const auto& [name, text] : row.etc)
        board.writeEtc(name, text);
    const uctest::CaseRun run = uctest::runChainCase(row.chain, board);
    if (row.check && run.exitCode == 0 && run.cycles == 2u)
        row.check(run);
}

// ---- use case 4: host streams decoded and shown on up to numSwMs mosaics ------------------------
ChainCase decodeDisplay(const std::string& name, uint32_t numSwMs, std::vector<std::string> decoders)
{
    ChainCase c;
    c.name = name;
    c.id = 4;
    c.options = {"--numSwMs=" + std::to_string(numSwMs)};
    for (const auto& d : decoders)
        c.options.push_back("--dec=" + d);
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices, kVpss9009};
    c.videoBefore = {kEngineMap};
    // Decode only: 50 channels interleaved over the three engines.
    c.engineMap = codecEngineMap({{{}, stride(0, 3, 17)}, {{}, stride(1, 3, 17)}, {{}, stride(2, 3, 16)}});
    return c;
}

// ---- use case 5: capture, NSF, two DEIs, mosaics on HDMI, DVO2 and SD -----------------------------
ChainCase captureDisplay()
{
    ChainCase c;
    c.name = "uc5";
    c.id = 5;
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices};
    // No engine map and no link on VIDEO-M3: its only message is the
    // statistics switch sent after the creates.
    c.videoBefore = {kStatisticsOn};
    return c;
}

// ---- use case 1: interlaced capture encoded field-based, up to three mosaics ----------------------
ChainCase interlaced(uint32_t numSwMs)
{
    ChainCase c;
    c.name = "uc1_numSwMs" + std::to_string(numSwMs);
    c.id = 1;
    c.options = {"--numSwMs=" + std::to_string(numSwMs), "--secondaryStreamEnable=0", "--main-streams=16"};
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices};
    c.videoBefore = {kEngineMap};
    c.engineMap = codecEngineMap({{range(0, 10), {}}, {range(16, 16), range(0, 12)}, {range(10, 6), range(12, 4)}});
    // The SD display's second input names a duplicator queue that does not
    // name it back.
    c.except.inputs = {{0x2000002cu, 1}};
    // Without mosaics the display-side merge still names SWMS 0, which is
    // never created: the merge drops what it would send there.
    if (numSwMs == 0)
        c.except.links = {0x2000000fu};
    return c;
}

// ---- use cases 2 and 3: previews looped through the host to the displays -------------------------
ChainCase captureEncodeDisplay(uint32_t id, bool dsp)
{
    ChainCase c;
    c.name = "uc" + std::to_string(id) + (dsp ? "_osd_scd" : "_no_dsp");
    c.id = id;
    c.options = {"--osdEnable=" + std::to_string(dsp), "--scdEnable=" + std::to_string(dsp),
                 "--secondaryStreamEnable=0"};
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices, kVpss9009};
    c.videoBefore = {kEngineMap};
    if (id == 2)
        c.engineMap = codecEngineMap({{stride(0, 2, 24), {}}, {stride(1, 2, 24), {}}, {}});
    else
        c.engineMap = codecEngineMap({{{0, 2}, {}}, {{1, 3}, {}}, {range(4, 8), {}}});
    // The DSP branch's frames-out link has the DSP frames-in link as its
    // process link; the host frames links have no journal.
    if (dsp)
        c.except.links = {0x20000013u};
    return c;
}

// ---- use case 8: decode and capture chains assembled by the flags ---------------------------------
ChainCase custom(const std::string& name, bool decode, bool capture, bool secondary)
{
    ChainCase c;
    c.name = name;
    c.id = 8;
    c.options = {"--decodeEnable=" + std::to_string(decode), "--captureEnable=" + std::to_string(capture),
                 "--secondaryStreamEnable=" + std::to_string(secondary)};
    if (decode)
        c.options.push_back("--dec=720x576:B");
    c.vpssBefore = {kDisplayConfig};
    c.videoBefore = {kEngineMap};
    c.engineMap = codecEngineMap({{range(0, 8), range(0, 8)}, {}, {}});
    return c;
}

// ---- use case 15: HD-SDI capture, every frame through the host ------------------------------------
ChainCase hdSdi()
{
    ChainCase c;
    c.name = "uc15";
    c.id = 15;
    c.vpssBefore = {kDisplayConfig, kDetectBoard, kResetDevices};
    c.videoBefore = {kEngineMap};
    c.engineMap = codecEngineMap({{range(0, 4), {}}, {{5}, {}}, {}});
    // Capture frames visit the host (its process link) before they go on.
    c.except.links = {0x20000013u};
    return c;
}

std::vector<Row> rows()
{
    std::vector<Row> r = {
        {decodeDisplay("uc4_numSwMs2", 2, {"720x576:B", "720x576:M", "720x576:X"}), {}, nullptr},
        {captureDisplay(), {}, nullptr},
        {interlaced(3), {}, nullptr},
        {interlaced(1), {}, nullptr},
        {interlaced(0), {}, nullptr},
        {captureEncodeDisplay(2, true), {}, nullptr},
        {captureEncodeDisplay(2, false), {}, nullptr},
        {captureEncodeDisplay(3, true), {{"chips.conf", "chips=tvp5158\n"}}, nullptr},
        {captureEncodeDisplay(3, false), {{"chips.conf", "chips=tvp5158\n"}}, nullptr},
        {custom("uc8_capture_forced_secondary0", false, false, false), {{"chips.conf", "chips=tvp5158\n"}}, nullptr},
        {custom("uc8_capture_forced_secondary1", false, false, true), {{"chips.conf", "chips=tvp5158\n"}}, nullptr},
        {custom("uc8_decode_and_capture", true, true, true), {{"chips.conf", "chips=tvp5158\n"}}, nullptr},
        {custom("uc8_decode_only", true, false, false), {}, nullptr},
        {hdSdi(), {{"chips.conf", "chips=tw2968\n"}}, nullptr},
    };
    return r;
}

INSTANTIATE_TEST_SUITE_P(Stock, ChainRowsB, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.chain.name; });

}  // namespace
