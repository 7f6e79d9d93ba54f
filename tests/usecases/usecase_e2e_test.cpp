// The stock use cases run through mfwusecase, each in a board root of its
// own: the cores' journals, the report and the leak comparison.
#include "usecase_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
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

// Times `text` stands in the output.
size_t occurrences(const std::string& output, const std::string& text)
{
    size_t n = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++n;
    return n;
}

// The assertion part of a run's closing reasons, from reasons[*at] on: the
// count against the expected one, then each text with the times it came, as
// often as the framework printed it and adding up to the report's count.
// *at moves past it.
void expectAssertionReasons(const CaseRun& run, const std::vector<std::string>& reasons, size_t* at,
                            uint32_t expected)
{
    const uint64_t total = run.report.number({"assertions"});
    const std::string e = std::to_string(expected);
    ASSERT_LT(*at, reasons.size()) << run.output;
    EXPECT_EQ(reasons[*at], std::to_string(total) + " assertion(s) reported, " + e + " expected (--expect-asserts=" + e +
                                "):");
    ++*at;
    const std::regex line(R"((\d+) x (ASSERT \(.*))");
    uint64_t sum = 0;
    std::smatch m;
    for (; *at < reasons.size() && std::regex_match(reasons[*at], m, line); ++*at) {
        const uint64_t times = std::stoull(m[1]);
        sum += times;
        EXPECT_EQ(occurrences(run.output, " " + m[2].str() + " \r\n"), times) << reasons[*at];
    }
    EXPECT_GT(sum, 0u) << "no assertion text";
    EXPECT_EQ(sum, total);
}

// Each leak of cycle n from reasons[*at] on, as the report lists them.
void expectLeakReasons(const CaseRun& run, const std::vector<std::string>& reasons, size_t* at, uint32_t n)
{
    const std::string cy = std::to_string(n);
    const auto found = run.report.find({"cycle", cy, "leak"});
    ASSERT_FALSE(found.empty()) << run.output;
    ASSERT_LT(*at, reasons.size()) << run.output;
    EXPECT_EQ(reasons[(*at)++], "cycle " + cy + " left " + std::to_string(found.size()) +
                                    " thing(s) behind after Vsys_delete:");
    for (size_t i = 0; i < found.size() && i < 10; ++i, ++*at) {
        std::string text;
        for (const auto& w : found[i])
            text += (text.empty() ? "" : " ") + w;
        ASSERT_LT(*at, reasons.size());
        EXPECT_EQ(reasons[*at], text);
    }
}

// A console line given with "@" for the output folder and "N" for a frame count.
std::regex consoleLine(const std::string& text, const std::string& outDir)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern = "mfwusecase: ";
    for (char c : text)
        pattern += c == '@'   ? std::regex_replace(outDir, special, R"(\$&)")
                   : c == 'N' ? std::string(R"([1-9]\d*)")
                              : std::regex_replace(std::string(1, c), special, R"(\$&)");
    return std::regex(pattern);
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
        uint32_t asserts, expected;
    };
    const Row table[] = {
        {{}, 1, "assert", 1, 0},
        {{"--expect-asserts=1"}, 0, "ok", 1, 1},
        // Once a cycle: the run closes with the one text, reported twice.
        {{"--cycles=2", "--expect-asserts=1"}, 1, "assert", 2, 1},
    };
    for (const Row& row : table) {
        UseCaseBoard board;
        board.writeEtc("cores.conf", "vpss.link_fail_cmd=0x2000003f:0xa003\n");
        std::vector<std::string> options = {"--usecase=16", "--run-ms=100"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        const CaseRun run = board.run(options);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
        EXPECT_EQ(run.report.value({"result"}), row.result);
        EXPECT_EQ(run.report.number({"assertions"}), row.asserts);
        EXPECT_NE(run.output.find(" ASSERT ("), std::string::npos) << run.output;
        const Journals del = run.phaseJournals(1, "journal_deleting", "journal_end");
        ASSERT_EQ(del.at("vpss").size(), 1u);
        EXPECT_NE(del.at("vpss")[0].status, 0);
        const auto reasons = run.closingReasons();
        if (row.exitCode == 0) {
            EXPECT_TRUE(reasons.empty()) << run.output;
            continue;
        }
        size_t at = 0;
        expectAssertionReasons(run, reasons, &at, row.expected);
        EXPECT_EQ(at, 2u) << "one text";
        EXPECT_EQ(at, reasons.size()) << run.output;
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
        const char* said;  // in the program's output; the start of the one reason a failed run closes with
        // The console's line on the stream files, "@" standing for the output
        // folder, each "N" for a frame count; empty: none.
        std::string streams;
    };
    const Row table[] = {
        {"both channels deliver", "", {"--main-streams=2"}, 0, "ok", "2 encoder channel(s) enabled",
         "cycle 1 streams in @/cycle1/: enc_ch00.h264 (N frames), enc_ch01.h264 (N frames)"},
        {"channel 1's pictures all dropped", "video.enc_drop_share=0x10000021:1:100\n", {"--main-streams=2"}, 1,
         "silent", "encoder channel 1 delivered no frame (encoder: coded 0, skipped 0, dropped ",
         "cycle 1 streams in @/cycle1/: enc_ch00.h264 (N frames)"},
        {"the capture stalled", "vpss.link_stall=0x20000021\n", {"--main-streams=2"}, 1, "silent",
         "encoder channel 0 delivered no frame, nor did any of the encoder's 2 enabled channel(s) in cycle 1",
         "cycle 1 wrote no stream file (its folder: @/cycle1/)"},
        {"no channel given", "", {}, 0, "ok", "no stream written: the chain's encoder has no channel enabled", ""},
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
        const auto reasons = run.closingReasons();
        if (row.exitCode == 0) {
            EXPECT_TRUE(reasons.empty()) << run.output;
        } else {
            ASSERT_EQ(reasons.size(), 1u) << run.output;
            EXPECT_EQ(reasons[0].rfind(row.said, 0), 0u) << reasons[0];
        }
        const std::regex line = consoleLine(row.streams, run.outDir);
        size_t lines = 0;
        std::istringstream out(run.output);
        for (std::string l; std::getline(out, l);) {
            lines += std::regex_match(l, line);
            if (row.streams.empty()) {
                EXPECT_EQ(l.find(" streams in "), std::string::npos) << l;
                EXPECT_EQ(l.find("wrote no stream file"), std::string::npos) << l;
            }
        }
        if (!row.streams.empty()) {
            EXPECT_EQ(lines, 1u) << "no line " << row.streams << "\n" << run.output;
        }
    }
}

// The console names the stream files' folder of each cycle as a path of
// this host, with the frames of each file, and the report's path; here the
// board root is given relative to the working folder and the output goes
// where it goes by default.
TEST(UseCaseProgram, ConsoleNamesWhereTheStreamsAre)
{
    UseCaseBoard board;
    const CaseRun run = board.runFromAbove({"--usecase=2", "--main-streams=2", "--cycles=2", "--run-ms=800"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.cycles, 2u);
    const std::string out = board.root() + "/var/mfwusecase";
    ASSERT_EQ(out.front(), '/');
    for (uint32_t n = 1; n <= run.cycles; ++n) {
        const std::string cy = std::to_string(n);
        const std::string dir = out + "/cycle" + cy + "/";
        std::string files;
        const auto encoders = run.report.find({"cycle", cy, "encoder"});
        ASSERT_EQ(encoders.size(), 2u);
        for (const auto& e : encoders) {
            // <channel> frames <F> keys <K> bytes <B> file <name>
            ASSERT_EQ(e.size(), 9u);
            files += (files.empty() ? "" : ", ") + e[8] + " (" + e[2] + " frames)";
            EXPECT_EQ(std::to_string(std::filesystem::file_size(dir + e[8])), e[6]) << dir + e[8];
        }
        EXPECT_TRUE(run.saidLine("mfwusecase: cycle " + cy + " streams in " + dir + ": " + files)) << run.output;
    }
    EXPECT_TRUE(run.saidLine("mfwusecase: report in " + out + "/report.txt")) << run.output;
}

// A failed run closes with every reason it failed for, in order: the
// assertions (each text, how often), the channels that delivered nothing
// and what a cycle left behind; nothing else. Without decoder chips the
// capture's chip set-up reports assertions; a delete of the encoder that its
// core refuses leaves the encoder on the core.
TEST(UseCaseProgram, FailedRunClosesWithEachReason)
{
    struct Row {
        const char* what;
        std::string chips, coresConf;
        bool asserts;
        const char* silent;  // the start of the reason naming the channel, or null
        bool leak;
    };
    const char* const dropped = "encoder channel 1 delivered no frame (encoder: coded 0, skipped 0, dropped ";
    const Row table[] = {
        {"no decoder chip", "none", "", true, nullptr, false},
        {"the encoder's delete refused", "", "video.link_fail_cmd=0x10000021:3\n", false, nullptr, true},
        {"all three", "none", "video.link_fail_cmd=0x10000021:3\nvideo.enc_drop_share=0x10000021:1:100\n", true, dropped,
         true},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        UseCaseBoard board;
        if (!row.chips.empty())
            board.writeEtc("chips.conf", "chips=" + row.chips + "\n");
        if (!row.coresConf.empty())
            board.writeEtc("cores.conf", row.coresConf);
        const CaseRun run = board.run({"--usecase=2", "--main-streams=2", "--run-ms=800"});
        EXPECT_EQ(run.exitCode, 1) << run.output;
        const auto reasons = run.closingReasons();
        ASSERT_FALSE(reasons.empty()) << run.output;
        size_t at = 0;
        if (row.asserts)
            expectAssertionReasons(run, reasons, &at, 0);
        if (row.silent) {
            ASSERT_LT(at, reasons.size()) << run.output;
            EXPECT_EQ(reasons[at++].rfind(row.silent, 0), 0u) << run.output;
        }
        if (row.leak) {
            expectLeakReasons(run, reasons, &at, 1);
            EXPECT_TRUE(run.saidLine("mfwusecase:     link video 0x10000021")) << run.output;
        }
        EXPECT_EQ(at, reasons.size()) << run.output;
    }
}

}  // namespace
