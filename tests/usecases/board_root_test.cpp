// The board root mfwusecase runs in: it must be named, and no board program
// may run in it. A board program that ended leaves its device node behind,
// which keeps nobody out.
#include "kcapsim_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// mfwusecase with use case 16 (no chain), briefly, from the folder `work`.
kcap::test::RunResult runUseCase16(const std::string& simRoot, const std::string& work, const std::string& boardRoot)
{
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "KCAP_BOARD_ROOT", "-C", work, "KCAP_SIM_ROOT=" + simRoot};
    if (!boardRoot.empty())
        argv.push_back("KCAP_BOARD_ROOT=" + boardRoot);
    argv.insert(argv.end(), {MFWUSECASE, "--usecase=16", "--run-ms=100"});
    return kcap::test::run(argv, 120000, simRoot);
}

}  // namespace

TEST(MfwusecaseBoardRoot, IsRefusedWithoutKcapBoardRootAndLeavesTheWorkingFolderAlone)
{
    kcap::test::TempRoot sim;
    const std::string work = sim.path() + "/work";
    fs::create_directories(work);
    fs::create_directories(sim.path() + "/boards");
    const kcap::test::RunResult r = runUseCase16(sim.path(), work, "");
    EXPECT_TRUE(r.exitedWith(2)) << r.status << "\n" << r.out << r.err;
    EXPECT_EQ(r.err.rfind("mfwusecase: KCAP_BOARD_ROOT is not set: name the board root to run in", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    // Nothing in the working folder (no var/), nor in the sim root's default board root.
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_TRUE(fs::is_empty(sim.path() + "/boards"));
}

TEST(MfwusecaseBoardRoot, IsRefusedWhileTheBoardProgramRunsAndRunsOnceItEnded)
{
    kcap::test::TempRoot sim;
    const std::string work = sim.path() + "/work";
    fs::create_directories(work);
    kcap::test::Kcapsim kcapsim(sim.path());
    ASSERT_TRUE(kcapsim.start({"--board", "8008", "--board-programs"})) << kcapsim.output();
    const std::string board = sim.path() + "/boards/kcap0.0";
    // The board program has its board device once its control task runs.
    ASSERT_TRUE(kcap::test::eventually(
        [&] { return readAll(sim.path() + "/kcapapp.0.0.log").find("[kcap]Control task started") != std::string::npos; },
        90000))
        << readAll(sim.path() + "/kcapapp.0.0.log");

    const kcap::test::RunResult refused = runUseCase16(sim.path(), work, board);
    EXPECT_TRUE(refused.exitedWith(1)) << refused.status << "\n" << refused.out << refused.err;
    const std::string reason = "mfwusecase: a board program runs in " + board + ": process ";
    EXPECT_EQ(refused.err.rfind(reason, 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find(" (kcapapp) holds its board device " + board + "/dev/kcap_ep0"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(board + "/var/mfwusecase"));
    EXPECT_TRUE(fs::is_empty(work));
    std::string status;
    ASSERT_TRUE(kcapsim.control("status", &status));
    EXPECT_NE(status.find("board program"), std::string::npos);
    EXPECT_NE(status.find("running"), std::string::npos) << status;

    // Stopped, the board program leaves its node; mfwusecase runs.
    ASSERT_TRUE(kcapsim.control("stop 0"));
    ASSERT_TRUE(fs::exists(board + "/dev/kcap_ep0"));
    const kcap::test::RunResult ran = runUseCase16(sim.path(), work, board);
    EXPECT_TRUE(ran.exitedWith(0)) << ran.status << "\n" << ran.out << ran.err;
    EXPECT_TRUE(fs::exists(board + "/var/mfwusecase/report.txt"));
}
