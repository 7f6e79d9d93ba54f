// The stock use cases run through mfwusecase, each in a board root of its
// own: the cores' journals, the report and the leak comparison.
#include "usecase_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using uctest::CaseRun;
using uctest::JournalEntry;
using uctest::Journals;
using uctest::UseCaseBoard;

constexpr uint32_t kVpssSystemLink = 0x2000003fu;
constexpr uint32_t kVdisParamsSize = 3568;

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v)
        s += "  " + x + "\n";
    return s;
}

std::string describe(const Journals& j)
{
    std::string s;
    for (const auto& [core, entries] : j)
        for (const auto& e : entries) {
            char line[96];
            std::snprintf(line, sizeof line, "  %s %s 0x%08x 0x%04x %u %d\n", core.c_str(), e.kind.c_str(), e.linkId,
                          e.cmd, e.size, e.status);
            s += line;
        }
    return s;
}

// Exactly one message on all cores: a VPSS system-link command with the
// display record.
void expectOnlyDisplayCommand(const Journals& j, uint32_t cmd, const std::string& phase)
{
    size_t total = 0;
    for (const auto& [core, entries] : j)
        total += entries.size();
    ASSERT_EQ(total, 1u) << phase << ":\n" << describe(j);
    ASSERT_EQ(j.at("vpss").size(), 1u) << phase << ":\n" << describe(j);
    const JournalEntry& e = j.at("vpss").front();
    EXPECT_EQ(e.kind, "control") << phase;
    EXPECT_EQ(e.linkId, kVpssSystemLink) << phase;
    EXPECT_EQ(e.cmd, cmd) << phase;
    EXPECT_EQ(e.size, kVdisParamsSize) << phase;
    EXPECT_EQ(e.payload.size(), kVdisParamsSize) << phase;
    EXPECT_EQ(e.status, 0) << phase;
}

// ---- ids that select no chain -------------------------------------------------------------------
struct NullCase {
    uint32_t id;
    std::vector<std::string> options;
};

class NullUseCase : public ::testing::TestWithParam<NullCase> {};

TEST_P(NullUseCase, ConfiguresTheDisplaysOnlyAndLeavesNothingBehindOverTwoCycles)
{
    const NullCase& c = GetParam();
    UseCaseBoard board;
    std::vector<std::string> options = {"--usecase=" + std::to_string(c.id), "--cycles=2", "--run-ms=200"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const CaseRun run = board.run(options);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.report.value({"result"}), "ok");
    EXPECT_EQ(run.report.number({"assertions"}, 99), 0u);
    EXPECT_EQ(run.report.number({"usecase"}, 99), c.id);
    ASSERT_EQ(run.cycles, 2u);
    for (uint32_t n = 1; n <= run.cycles; ++n) {
        const std::string cy = std::to_string(n);
        SCOPED_TRACE("cycle " + cy);
        for (const char* core : {"dsp", "video", "vpss"})
            EXPECT_EQ(run.report.number({"cycle", cy, "links", core}, 99), 0u) << core;
        EXPECT_EQ(run.report.value({"cycle", cy, "set_mosaic"}), "module");
        expectOnlyDisplayCommand(run.phaseJournals(n, "journal_begin", "journal_created"), 0xa002u, "create");
        expectOnlyDisplayCommand(run.phaseJournals(n, "journal_deleting", "journal_end"), 0xa003u, "delete");
        EXPECT_TRUE(run.report.find({"cycle", cy, "encoder"}).empty());
    }
    EXPECT_EQ(joined(uctest::checkDeleteCycles(run)), "");
    EXPECT_EQ(joined(uctest::checkConnections(run.journals)), "");
}

// 16 is the board application's own id; the flags and counts that the
// stock chains read change nothing where no chain is built.
INSTANTIATE_TEST_SUITE_P(
    Ids, NullUseCase,
    ::testing::Values(NullCase{16, {}}, NullCase{6, {}}, NullCase{7, {}}, NullCase{9, {}}, NullCase{10, {}},
                      NullCase{13, {}}, NullCase{18, {}},
                      NullCase{16, {"--osdEnable=1", "--scdEnable=1", "--numSwMs=2", "--capture-channels=4",
                                    "--main-streams=4", "--dec=720x576:B", "--display=0:8"}}),
    [](const ::testing::TestParamInfo<NullCase>& i) {
        return "id" + std::to_string(i.param.id) + (i.param.options.empty() ? "" : "_with_options");
    });

// A timed mosaic change where no chain installed its set-mosaic function
// goes to the display module's, which finds no mosaic link: it fails and
// nothing reaches the cores.
TEST(UseCaseProgram, MosaicChangeWithoutAChainFails)
{
    UseCaseBoard board;
    const CaseRun run = board.run({"--usecase=16", "--run-ms=300", "--mosaic=50:0:2x2:3,2,1,0"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto m = run.report.find({"cycle", "1", "mosaic"});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0], (std::vector<std::string>{"50", "device", "0", "windows", "4", "status", "-1"}));
    expectOnlyDisplayCommand(run.phaseJournals(1, "journal_begin", "journal_created"), 0xa002u, "create");
    EXPECT_EQ(run.report.number({"assertions"}, 99), 0u);
}

// Bad command lines: a clear message and status 2, no report.
TEST(UseCaseProgram, BadOptionsAreRefused)
{
    const std::vector<std::vector<std::string>> table = {
        {"--usecase=x"}, {"--cycles=0"}, {"--builds=0"}, {"--numSwMs"}, {"--nosuch=1"}, {"--dec=720:B"},
        {"--dec=720x576:BB"}, {"--mosaic=10:0:0x2"}, {"--display=0"}, {"--run-ms=-5"},
    };
    UseCaseBoard board;
    const std::string cut = board.root() + "/cut.feed";
    {
        // A frame that claims 100 bytes and holds 3.
        std::ofstream f(cut, std::ios::binary);
        f.write("\x64\0\0\0abc", 7);
    }
    const std::vector<std::vector<std::string>> feeds = {
        {"--dec=720x576:B:30:" + board.root() + "/no/such.feed"},
        {"--dec=720x576:B:30:" + cut},
    };
    auto all = table;
    all.insert(all.end(), feeds.begin(), feeds.end());
    for (const auto& options : all) {
        const CaseRun run = board.run(options);
        EXPECT_EQ(run.exitCode, 2) << options[0] << "\n" << run.output;
        EXPECT_NE(run.output.find("mfwusecase: "), std::string::npos) << options[0];
    }
}

}  // namespace

namespace {

// A display de-configuration the VPSS core refuses is reported by the
// framework's assertion: the run fails unless the caller expected it.
TEST(UseCaseProgram, UnexpectedAssertionFailsTheRun)
{
    struct Row {
        std::vector<std::string> options;
        int exitCode;
        const char* result;
    };
    const Row table[] = {
        {{}, 1, "assert"},
        {{"--expect-asserts=1"}, 0, "ok"},
    };
    for (const Row& row : table) {
        UseCaseBoard board;
        board.writeEtc("cores.conf", "vpss.link_fail_cmd=0x2000003f:0xa003\n");
        std::vector<std::string> options = {"--usecase=16", "--run-ms=100"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        const CaseRun run = board.run(options);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
        EXPECT_EQ(run.report.value({"result"}), row.result);
        EXPECT_EQ(run.report.number({"assertions"}), 1u);
        EXPECT_NE(run.output.find(" ASSERT ("), std::string::npos) << run.output;
        const Journals del = run.phaseJournals(1, "journal_deleting", "journal_end");
        ASSERT_EQ(del.at("vpss").size(), 1u);
        EXPECT_NE(del.at("vpss")[0].status, 0);
    }
}

}  // namespace

namespace {

// An encoder channel whose pictures the encoder dropped for a fault, or an
// encoder that no picture reaches, fails the run with the channel named; an
// encoder given no channel writes no stream and says so. Use case 2's encoder is
// 0x10000021, its capture 0x20000021.
TEST(UseCaseProgram, EncoderChannelsThatDeliverNothingFailTheRun)
{
    struct Row {
        const char* what;
        std::string coresConf;
        std::vector<std::string> options;
        int exitCode;
        const char* result;
        const char* said;  // in the program's output
    };
    const Row table[] = {
        {"both channels deliver", "", {"--main-streams=2"}, 0, "ok", "2 encoder channel(s) enabled"},
        {"channel 1's pictures all dropped", "video.enc_drop_share=0x10000021:1:100\n", {"--main-streams=2"}, 1,
         "silent", "encoder channel 1 delivered no frame (encoder: coded 0, skipped 0, dropped "},
        {"the capture stalled", "vpss.link_stall=0x20000021\n", {"--main-streams=2"}, 1, "silent",
         "encoder channel 0 delivered no frame, nor did any of the encoder's 2 enabled channel(s) in cycle 1"},
        {"no channel given", "", {}, 0, "ok", "no stream written: the chain's encoder has no channel enabled"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        UseCaseBoard board;
        if (!row.coresConf.empty())
            board.writeEtc("cores.conf", row.coresConf);
        std::vector<std::string> options = {"--usecase=2", "--run-ms=800"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        const CaseRun run = board.run(options);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
        EXPECT_EQ(run.report.value({"result"}), row.result);
        EXPECT_NE(run.output.find(row.said), std::string::npos) << run.output;
    }
}

}  // namespace
