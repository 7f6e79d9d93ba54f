// Stock chains run through mfwusecase, one board root a case: the links
// named at both ends, the pre-create commands, every link deleted with
// nothing left behind over two cycles, and each encoder channel's stream
// decoding at the size its path gives with the stamps of the capture
// channel that reaches it.
#include "usecase_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using uctest::CaseRun;
using uctest::JournalEntry;
using uctest::Journals;
using uctest::UseCaseBoard;

constexpr uint32_t kVpssSystemLink = 0x2000003fu;
constexpr uint32_t kVideoSystemLink = 0x1000003fu;

// One encoder channel as the chain should deliver it.
struct EncoderExpect {
    uint32_t channel;
    int width, height;
    uint32_t source;  // the capture channel whose stamp it carries
};

struct ChainCase {
    std::string name;
    uint32_t id;
    std::vector<std::string> options;
    uctest::ConnectionExceptions except;
    // Pre-create commands on the VPSS and VIDEO-M3 system links, in order
    // (the display configuration 0xa002 first).
    std::vector<uint32_t> vpssBefore, videoBefore;
    std::vector<uint8_t> engineMap;  // the 0x9008 record; empty: none sent
    std::vector<EncoderExpect> encoders;
};

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v)
        s += "  " + x + "\n";
    return s;
}

std::vector<uint32_t> systemCommands(const std::vector<JournalEntry>& entries, uint32_t systemLink)
{
    std::vector<uint32_t> cmds;
    for (const auto& e : uctest::beforeFirstCreate(entries))
        if (e.kind == "control" && e.linkId == systemLink)
            cmds.push_back(e.cmd);
    return cmds;
}

class ChainUseCase : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainUseCase, RunsEndToEndOverTwoCycles)
{
    const ChainCase& c = GetParam();
    UseCaseBoard board;
    std::vector<std::string> options = {"--usecase=" + std::to_string(c.id), "--cycles=2", "--run-ms=1500"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const CaseRun run = board.run(options);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.cycles, 2u);
    EXPECT_EQ(run.report.number({"assertions"}, 99), 0u) << run.output;

    const Journals created = run.phaseJournals(1, "journal_begin", "journal_created");
    EXPECT_EQ(systemCommands(created.at("vpss"), kVpssSystemLink), c.vpssBefore);
    EXPECT_EQ(systemCommands(created.at("video"), kVideoSystemLink), c.videoBefore);
    if (!c.engineMap.empty()) {
        bool found = false;
        for (const auto& e : uctest::beforeFirstCreate(created.at("video")))
            if (e.linkId == kVideoSystemLink && e.cmd == 0x9008u) {
                found = true;
                EXPECT_EQ(e.payload, c.engineMap);
            }
        EXPECT_TRUE(found) << "no codec-engine map before the first create";
    }
    EXPECT_EQ(joined(uctest::checkConnections(created, c.except)), "");
    EXPECT_EQ(joined(uctest::checkDeleteCycles(run)), "");

    for (const auto& want : c.encoders) {
        SCOPED_TRACE("encoder channel " + std::to_string(want.channel));
        const auto line = run.report.find({"cycle", "1", "encoder", std::to_string(want.channel)});
        ASSERT_EQ(line.size(), 1u) << "no stream";
        const std::string file = line[0].back();
        const std::string codec = file.substr(file.rfind('.') + 1);
        std::string error;
        const auto frames = uctest::decodeStream(run.outDir + "/cycle1/" + file, codec, &error);
        ASSERT_EQ(error, "");
        ASSERT_FALSE(frames.empty());
        size_t stamped = 0;
        for (const auto& f : frames) {
            EXPECT_EQ(f.width, want.width);
            EXPECT_EQ(f.height, want.height);
            if (f.stamped) {
                ++stamped;
                EXPECT_EQ(f.source, want.source);
            }
        }
        EXPECT_GT(stamped, frames.size() / 2) << stamped << " of " << frames.size() << " pictures stamped";
    }
}

// Use case 0, sixteen primary streams only: display configuration, board detection
// and video-device reset before the first create on the VPSS core, the
// engine map on the VIDEO-M3 (engine 0 the even channels, engine 1 the odd:
// 24 encode and 8 decode each).
ChainCase progressiveSecondary0()
{
    ChainCase c;
    c.name = "uc0_secondary0";
    c.id = 0;
    c.options = {"--secondaryStreamEnable=0", "--main-streams=16"};
    c.vpssBefore = {0xa002u, 0xa001u, 0xa000u};
    c.videoBefore = {0x9008u};
    c.engineMap = uctest::codecEngineMap({{uctest::stride(0, 2, 24), uctest::stride(0, 2, 8)},
                                          {uctest::stride(1, 2, 24), uctest::stride(1, 2, 8)},
                                          {}});
    return c;
}

std::vector<ChainCase> cases() { return {progressiveSecondary0()}; }

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ChainUseCase);
INSTANTIATE_TEST_SUITE_P(Stock, ChainUseCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<ChainCase>& i) { return i.param.name; });

}  // namespace
