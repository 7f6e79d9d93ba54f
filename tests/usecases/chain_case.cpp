#include "chain_case.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace uctest {

std::string joinedProblems(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& x : v)
        s += "  " + x + "\n";
    return s;
}

namespace {

std::vector<uint32_t> systemCommands(const std::vector<JournalEntry>& entries, uint32_t systemLink)
{
    std::vector<uint32_t> cmds;
    for (const auto& e : beforeFirstCreate(entries))
        if (e.kind == "control" && e.linkId == systemLink)
            cmds.push_back(e.cmd);
    return cmds;
}

}  // namespace

CaseRun runChainCase(const ChainCase& c, const UseCaseBoard& board)
{
    std::vector<std::string> options = {"--usecase=" + std::to_string(c.id), "--cycles=2", "--run-ms=1500"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    for (const auto& [name, text] : c.etc)
        board.writeEtc(name, text);
    const CaseRun run = board.run(options);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.cycles, 2u);
    if (run.exitCode != 0 || run.cycles != 2u)
        return run;
    EXPECT_EQ(run.report.number({"assertions"}, 99), 0u) << run.output;

    const Journals created = run.phaseJournals(1, "journal_begin", "journal_created");
    EXPECT_EQ(systemCommands(created.at("vpss"), kVpssSystemLink), c.vpssBefore);
    EXPECT_EQ(systemCommands(created.at("video"), kVideoSystemLink), c.videoBefore);
    if (!c.engineMap.empty()) {
        bool found = false;
        for (const auto& e : beforeFirstCreate(created.at("video")))
            if (e.linkId == kVideoSystemLink && e.cmd == 0x9008u) {
                found = true;
                EXPECT_EQ(e.payload, c.engineMap);
            }
        EXPECT_TRUE(found) << "no codec-engine map before the first create";
    }
    EXPECT_EQ(joinedProblems(checkConnections(created, c.except)), "");
    std::vector<std::string> cycleProblems = checkDeleteCycles(run);
    if (c.cyclesMayDiffer)
        cycleProblems.erase(std::remove_if(cycleProblems.begin(), cycleProblems.end(),
                                           [](const std::string& p) {
                                               return p.find(" journal differs from cycle 1") != std::string::npos;
                                           }),
                            cycleProblems.end());
    EXPECT_EQ(joinedProblems(cycleProblems), "");

    for (const auto& want : c.encoders) {
        SCOPED_TRACE("encoder channel " + std::to_string(want.channel));
        const auto line = run.report.find({"cycle", "1", "encoder", std::to_string(want.channel)});
        EXPECT_EQ(line.size(), 1u) << "no stream";
        if (line.size() != 1u)
            continue;
        const std::string file = line[0].back();
        const std::string codec = file.substr(file.rfind('.') + 1);
        std::string error;
        const auto frames = decodeStream(run.outDir + "/cycle1/" + file, codec, &error, want.window);
        EXPECT_EQ(error, "");
        EXPECT_FALSE(frames.empty());
        size_t stamped = 0, marked = 0;
        for (const auto& f : frames) {
            EXPECT_EQ(f.width, want.width);
            EXPECT_EQ(f.height, want.height);
            if (f.stamped) {
                ++stamped;
                EXPECT_EQ(f.source, want.source);
            }
            if (f.osdMarked && want.osdMark >= 0) {
                ++marked;
                EXPECT_TRUE(static_cast<int>(f.osdChannel) == want.osdMark ||
                            (want.osdMarkOr >= 0 && static_cast<int>(f.osdChannel) == want.osdMarkOr))
                    << "mark of channel " << f.osdChannel;
            }
        }
        EXPECT_GT(stamped, frames.size() / 2) << stamped << " of " << frames.size() << " pictures stamped";
        if (want.osdMark >= 0) {
            EXPECT_GT(marked, frames.size() / 2) << marked << " of " << frames.size() << " pictures marked";
        } else if (want.osdMark == kNoMark) {
            const size_t any = static_cast<size_t>(
                std::count_if(frames.begin(), frames.end(), [](const DecodedFrame& f) { return f.osdMarked; }));
            EXPECT_EQ(any, 0u) << "a mark on a path that does not pass the on-screen display";
        }
    }
    return run;
}

}  // namespace uctest
