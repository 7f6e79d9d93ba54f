// A stock chain whose creation fails, through mfwusecase on the emulated
// cores: the run reports the failing status and ends non-zero, the cycle
// leaves nothing behind, and what follows builds the chain whole again.
#include "usecase_harness.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using uctest::CaseRun;
using uctest::Journals;
using uctest::UseCaseBoard;

constexpr uint32_t kVpssSystemLink = 0x2000003fu;

struct Row {
    const char* name;
    uint32_t useCase;
    std::vector<std::string> options;
    std::string coresConf;  // etc/cores.conf (the fault words), etc/chips.conf
    std::string chips;
    // Cycles whose Vsys_create fails, and builds again that fail (cycle, build).
    std::set<uint32_t> failedCycles;
    std::vector<std::pair<uint32_t, uint32_t>> failedBuilds;
    // The message the cores refused in each failed create: "<core> create <link>".
    std::string refused;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// A status the report gives as a negative number.
bool negative(const std::string& status)
{
    return status.size() > 1 && status[0] == '-' && status.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Links created (status >= 0) and deleted in a part of the journals, per core.
std::map<std::string, std::pair<std::multiset<uint32_t>, std::multiset<uint32_t>>> createdAndDeleted(const Journals& j)
{
    std::map<std::string, std::pair<std::multiset<uint32_t>, std::multiset<uint32_t>>> out;
    for (const auto& [core, entries] : j)
        for (const auto& e : entries) {
            if (e.kind == "create" && e.status >= 0)
                out[core].first.insert(e.linkId);
            else if (e.kind == "delete" && e.status >= 0)
                out[core].second.insert(e.linkId);
        }
    return out;
}

class CreateFailure : public ::testing::TestWithParam<Row> {};

TEST_P(CreateFailure, IsReportedAndTheNextBuildIsWhole)
{
    const Row& r = GetParam();
    UseCaseBoard board;
    if (!r.coresConf.empty())
        board.writeEtc("cores.conf", r.coresConf);
    if (!r.chips.empty())
        board.writeEtc("chips.conf", "chips=" + r.chips + "\n");
    std::vector<std::string> options = {"--usecase=" + std::to_string(r.useCase), "--cycles=2", "--run-ms=200"};
    options.insert(options.end(), r.options.begin(), r.options.end());
    const CaseRun run = board.run(options);
    ASSERT_EQ(run.cycles, 2u) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.report.value({"result"}), "create_failed");
    EXPECT_EQ(run.report.number({"failed_creates"}), r.failedCycles.size() + r.failedBuilds.size());
    EXPECT_NE(run.output.find("failed create(s)"), std::string::npos) << run.output;
    EXPECT_EQ(run.report.number({"assertions"}, 99), 0u);
    // The run closes naming each failed create, its status and what the cores refused.
    const std::vector<std::string> reasons = run.closingReasons();
    std::vector<std::string> expected;
    for (uint32_t n = 1; n <= run.cycles; ++n) {
        const std::string cy = std::to_string(n);
        if (r.failedCycles.count(n))
            expected.push_back("cycle " + cy + ": Vsys_create failed with status " +
                               run.report.value({"cycle", cy, "create_status"}) + "; the cores refused " + r.refused +
                               " status ");
        for (const auto& [c, b] : r.failedBuilds)
            if (c == n)
                expected.push_back("cycle " + cy + ": build " + std::to_string(b) + " (Vsys_create again) failed with status " +
                                   run.report.value({"cycle", cy, "build", std::to_string(b), "status"}) +
                                   "; the cores refused " + r.refused + " status ");
    }
    ASSERT_EQ(reasons.size(), expected.size()) << run.output;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(reasons[i].rfind(expected[i], 0), 0u) << reasons[i] << "\nwanted: " << expected[i];

    std::multiset<uint32_t> wholeChain;
    for (uint32_t n = 1; n <= run.cycles; ++n) {
        const std::string cy = std::to_string(n);
        SCOPED_TRACE("cycle " + cy);
        const bool fails = r.failedCycles.count(n) != 0;
        const std::string status = run.report.value({"cycle", cy, "create_status"});
        if (fails) {
            EXPECT_TRUE(negative(status)) << status;
        } else {
            EXPECT_EQ(status, "0");
        }
        for (const auto& [c, b] : r.failedBuilds)
            if (c == n) {
                const auto lines = run.report.find({"cycle", cy, "build", std::to_string(b), "status"});
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_TRUE(negative(lines[0][0])) << "build " << b << ": " << lines[0][0];
            }
        EXPECT_EQ(run.report.value({"cycle", cy, "leaks"}), "0");
        // Every link the cycle created it deleted; a failed create deleted them itself.
        const Journals create = run.phaseJournals(n, "journal_begin", "journal_created");
        for (const auto& [core, cd] : createdAndDeleted(run.cycleJournals(n))) {
            EXPECT_EQ(cd.second, cd.first) << core;
            if (fails) {
                EXPECT_EQ(createdAndDeleted(create)[core].second, cd.first) << core << ": taken back by the create";
            }
        }
        // The displays configured at the start are de-configured at the end.
        std::vector<uint32_t> display;
        const Journals cycle = run.cycleJournals(n);
        for (const auto& e : cycle.at("vpss"))
            if (e.linkId == kVpssSystemLink && (e.cmd == 0xa002u || e.cmd == 0xa003u))
                display.push_back(e.cmd);
        EXPECT_EQ(display, (std::vector<uint32_t>{0xa002u, 0xa003u}));
        if (!fails) {
            std::multiset<uint32_t> links;
            for (const auto& [core, cd] : createdAndDeleted(create))
                links.insert(cd.first.begin(), cd.first.end());
            EXPECT_FALSE(links.empty());
            if (!wholeChain.empty()) {
                EXPECT_EQ(links, wholeChain);
            }
            wholeChain = links;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stock, CreateFailure,
    ::testing::Values(
        // The first mosaic fails once, after the host's bitstream producer and
        // the decode path are built: cycle 1 fails, cycle 2 builds it all.
        Row{"uc4_mosaic_fails_once", 4, {"--numSwMs=2", "--dec=720x576:B"}, "vpss.link_fail_cmd=0x20000030:0:1\n", "", {1}, {},
            "vpss create 0x20000030"},
        // Built again without a delete (three builds of the car DVR chain):
        // the standing chain's first link exists, so each further build fails
        // at once and takes nothing of the standing chain back.
        Row{"uc12_three_builds", 12, {"--builds=3", "--main-streams=2", "--dec=720x576:B"}, "", "tvp5158", {},
            {{1, 2}, {1, 3}, {2, 2}, {2, 3}}, "vpss create 0x20000021"}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
