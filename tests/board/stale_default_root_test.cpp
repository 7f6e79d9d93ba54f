// The test programs that carry the board start-up, run while the user's
// default sim root holds the board an earlier kcapsim left (an 0x8008 with
// one decoder chip, a used reset record with NTSC): none of them opens any
// file of it, and the board tests that used to read it pass.
#include "boardmodels/models.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kRunSeconds = 240;

std::vector<std::string> programs()
{
    std::ifstream in(KCAP_STARTUP_TEST_PROGRAMS);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// Every open, read, write, creation or removal below a folder.
class Watch {
public:
    explicit Watch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ < 0)
            return;
        add(dir);
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_directory())
                add(e.path().string());
        events();  // the walk above opened every folder
    }
    ~Watch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0 && !dirs_.empty(); }
    // What happened since the last call, one "<path> <event>" line each.
    std::string events()
    {
        std::string out;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return out;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                std::string what = e->mask & IN_OPEN     ? "opened"
                                   : e->mask & IN_ACCESS ? "read"
                                   : e->mask & IN_MODIFY ? "written"
                                   : e->mask & IN_CREATE ? "created"
                                                         : "removed";
                const auto it = dirs_.find(e->wd);
                out += (it == dirs_.end() ? std::string("?") : it->second) + "/" + (e->len ? e->name : "") + " " +
                       what + "\n";
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

private:
    void add(const std::string& dir)
    {
        const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CREATE | IN_DELETE);
        if (wd >= 0)
            dirs_[wd] = dir;
    }
    int fd_;
    std::map<int, std::string> dirs_;
};

class StaleDefaultRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kcap-stale-sim-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        sim_ = tmpl;
        const std::string board = sim_ + "/boards/kcap0.0";
        boardmodels::BoardFiles files;
        files.model = 0x8008;
        files.name = "KCAP8008";
        files.blankResetRecord = false;
        ASSERT_EQ(boardmodels::layoutBoardRoot(board, files, true), 0);
        // A reset record in use: NTSC configured and used, a reset to report.
        std::string record(boardmodels::kEepromSize, '\0');
        record[12] = 2;
        record[13] = 2;
        record[14] = 1;
        std::ofstream(board + boardmodels::kResetEeprom, std::ios::binary) << record;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(sim_, ec);
    }
    // Runs a test program with the stale root as the default sim root (and
    // no board root named); its wait status, and its output in *out.
    int run(const std::string& program, const std::string& args, std::string* out) const
    {
        const std::string log = sim_ + ".log";
        const std::string cmd = "cd /tmp && env -u KCAP_BOARD_ROOT KCAP_SIM_ROOT=" + sim_ + " timeout " +
                                std::to_string(kRunSeconds) + " " + program + " " + args + " >" + log + " 2>&1";
        const int status = std::system(cmd.c_str());
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        *out = ss.str();
        fs::remove(log);
        return status;
    }

    std::string sim_;
};

TEST_F(StaleDefaultRoot, NoTestProgramWithTheBoardStartUpOpensIt)
{
    const auto list = programs();
    ASSERT_FALSE(list.empty()) << "no test programs listed in " << KCAP_STARTUP_TEST_PROGRAMS;
    Watch watch(sim_);
    ASSERT_TRUE(watch.ok()) << std::strerror(errno);
    for (const auto& program : list) {
        SCOPED_TRACE(program);
        std::string out;
        const int status = run(program, "--gtest_list_tests", &out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        EXPECT_EQ(watch.events(), "") << "the program's start read the stale board root";
    }
}

// The board's media path on a 16-input board: with the stale root read, the
// second decoder chip was missing and the reset record's NTSC was used.
TEST_F(StaleDefaultRoot, BoardMediaTestsDoNotReadIt)
{
    std::string cores;
    for (const auto& program : programs())
        if (fs::path(program).filename() == "boardcores_test")
            cores = program;
    if (cores.empty())
        GTEST_SKIP() << "boardcores_test is not built here";
    Watch watch(sim_);
    ASSERT_TRUE(watch.ok()) << std::strerror(errno);
    std::string out;
    const int status =
        run(cores, "--gtest_filter=Cores.StopAndStartLeaveNoAssertion:Cores.StartStopHeapsVideoPresentAndAutoStandard", &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out.find("ASSERT ("), std::string::npos) << out;
    EXPECT_EQ(watch.events(), "");
}

}  // namespace
