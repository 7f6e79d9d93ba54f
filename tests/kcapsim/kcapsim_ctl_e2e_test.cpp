// kcapsim and its board programs: the --ctl commands in both forms, a board
// program that dies, stop/start and reload, kcapsim itself ending or the
// process that started it, and a kcapsim that starts on a root an earlier one
// left behind; after each, an application (the C client) gets the boards.
#include "kcap/sim/protocol.h"
#include "kcapsim_harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRunMs = 120000;
constexpr int kSettleMs = 10000;  // how long a process may take to end or a report to change
constexpr int kStarterGoneMs = 60000;  // kcapsim's stop once its starter is gone

bool hasLine(const std::string& text, const std::string& line)
{
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        if (l == line)
            return true;
    return false;
}

std::string describe(int status)
{
    if (status < 0)
        return "did not end in time";
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A process whose arguments are argv, or -1.
pid_t commandRunning(const std::vector<std::string>& argv)
{
    std::string want;
    for (const auto& a : argv)
        want += a + '\0';
    DIR* d = ::opendir("/proc");
    if (!d)
        return -1;
    pid_t found = -1;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str() == want)
            found = static_cast<pid_t>(pid);
    }
    ::closedir(d);
    return found;
}

// Polls cond until it holds or the time is up.
template <class Cond>
bool eventually(Cond cond, int ms = kSettleMs)
{
    return kcap::test::eventually(cond, ms);
}

class KcapsimBoards : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1); }
    void TearDown() override
    {
        if (sim_)
            sim_->stop();
    }
    bool start(std::vector<std::string> args, bool programs = true)
    {
        if (programs)
            args.insert(args.begin(), "--board-programs");
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        return sim_->start(args);
    }
    // kcapsim --root ROOT --ctl WORDS...
    kcap::test::RunResult ctl(const std::vector<std::string>& words) const
    {
        std::vector<std::string> argv{KCAPSIM, "--root", root_.path(), "--ctl"};
        argv.insert(argv.end(), words.begin(), words.end());
        return kcap::test::run(argv, kRunMs, root_.path());
    }
    // The status line of function fn.
    std::string status(unsigned fn) const
    {
        const auto r = ctl({"status"});
        std::stringstream ss(r.out);
        std::string line;
        const std::string head = "fn" + std::to_string(fn) + " ";
        while (std::getline(ss, line))
            if (line.compare(0, head.size(), head) == 0)
                return line;
        return "(no line for fn" + std::to_string(fn) + " in: " + r.out + r.err + ")";
    }
    std::vector<std::pair<pid_t, std::string>> programs() const
    {
        return kcap::test::processesBelow(root_.path() + "/boards");
    }
    // The board programs once n of them run (a program just started may not
    // have replaced the starting process yet).
    std::vector<std::pair<pid_t, std::string>> settledPrograms(size_t n) const
    {
        std::vector<std::pair<pid_t, std::string>> p;
        eventually([&] {
            p = programs();
            return p.size() == n;
        });
        return p;
    }
    pid_t onlyProgram() const
    {
        const auto p = settledPrograms(1);
        return p.size() == 1 ? p[0].first : -1;
    }
    // An application opens the boards: every board's init status is 0.
    void expectClientGetsBoards(uint32_t boards) const
    {
        const auto r = kcap::test::run({KCAP_C_CLIENT, "init", "20000", "close"}, kRunMs, root_.path());
        EXPECT_TRUE(r.exitedWith(0)) << r.err;
        EXPECT_TRUE(hasLine(r.out, "init 0")) << r.out;
        EXPECT_TRUE(hasLine(r.out, "boards " + std::to_string(boards))) << r.out;
        for (uint32_t b = 0; b < boards; ++b)
            EXPECT_TRUE(hasLine(r.out, "board " + std::to_string(b) + " init 0")) << r.out;
    }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// ---- the command words -----------------------------------------------------------------

struct CtlStep {
    std::vector<std::string> argv;  // after the program name
    std::string expect;             // a line of the answer
};

TEST_F(KcapsimBoards, CtlTakesTheCommandQuotedOrAsSeparateWords)
{
    ASSERT_TRUE(start({"--board", "8008"}, false)) << sim_->output();
    const std::string r = root_.path();
    const std::vector<CtlStep> steps = {
        {{"--root", r, "--ctl", "status"}, ""},
        {{"--root", r, "--ctl", "stop", "0"}, "fn0 stopped"},
        {{"--root", r, "--ctl", "start", "0"}, "fn0 started"},
        {{"--root", r, "--ctl", "stop 0"}, "fn0 stopped"},
        {{"--ctl", "start", "0", "--root", r}, "fn0 started"},
        {{"--root", r, "--ctl", "plug", "8008"}, "fn1 plugged and started"},
        {{"--root", r, "--ctl", "plug 8008,serial=KC-TWO"}, "fn2 plugged and started"},
    };
    for (const auto& s : steps) {
        std::string words;
        for (const auto& a : s.argv)
            words += " " + a;
        SCOPED_TRACE("kcapsim" + words);
        std::vector<std::string> argv{KCAPSIM};
        argv.insert(argv.end(), s.argv.begin(), s.argv.end());
        const auto res = kcap::test::run(argv, kRunMs, root_.path());
        EXPECT_TRUE(res.exitedWith(0)) << describe(res.status) << "\n" << res.out << res.err;
        if (!s.expect.empty()) {
            EXPECT_TRUE(hasLine(res.out, s.expect)) << res.out;
        }
    }
    EXPECT_NE(status(2).find("serial KC-TWO"), std::string::npos) << status(2);
    const auto bad = kcap::test::run({KCAPSIM, "--root", r, "--ctl"}, kRunMs, root_.path());
    EXPECT_TRUE(bad.exitedWith(2)) << "--ctl without a command: " << describe(bad.status);
}

// ---- answers in words, failures fail ------------------------------------------------------

struct AnswerCase {
    const char* command;
    int exitCode;
    std::string answer;  // a line of the answer
};

TEST_F(KcapsimBoards, CtlAnswersInWordsAndFailsWhatFailed)
{
    ASSERT_TRUE(start({"--board", "8008", "--board", "8008,boot=never"})) << sim_->output();
    const pid_t program = onlyProgram();
    ASSERT_GT(program, 0);
    const std::string never = "STATUS_IO_TIMEOUT (0xC00000B5): the board's boot loader did not answer the boot handshake";
    EXPECT_NE(status(1).find("not started: " + never), std::string::npos) << status(1);
    EXPECT_NE(sim_->output().find("not started: " + never), std::string::npos) << sim_->output();
    // In order: each row acts on what the rows before left.
    const AnswerCase rows[] = {
        {"stop 7", 1, "stop 7: no such function (there are fn0 to fn1)"},
        {"start", 1, "start: which function? (there are fn0 to fn1)"},
        {"stop x", 1, "stop x: no such function (there are fn0 to fn1)"},
        {"frob 0", 1,
         "unknown command: frob 0 (commands: status, stop N, start N, add N, remove N, reload, restart-host, "
         "plug MODEL[,key=value...])"},
        {"stop 0", 0, "fn0 stopped; board program " + std::to_string(program) + " ended: exit status 0"},
        {"stop 0", 0, "fn0 was not started"},
        {"start 1", 1, "fn1 did not start: " + never},
        {"stop 1", 0, "fn1 was not started"},
        {"plug 8008,boot=never", 1, "fn2 plugged, not started: " + never},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        const auto r = ctl({row.command});
        EXPECT_TRUE(r.exitedWith(row.exitCode)) << describe(r.status) << "\n" << r.out << r.err;
        EXPECT_TRUE(hasLine(r.out, row.answer)) << r.out;
    }
    // The status tells a function stopped on command from one that failed to start.
    EXPECT_NE(status(0).find(": stopped (--ctl stop); in its boot loader; board program"), std::string::npos)
        << status(0);
    EXPECT_NE(status(1).find(": not started: " + never), std::string::npos) << status(1);
    const std::string trace = sim_->trace();
    EXPECT_NE(trace.find("ERROR (0xC00000B5) STATUS_IO_TIMEOUT"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("%!STATUS!"), std::string::npos) << "a status the trace leaves unnamed";
}

// ---- the installed configuration file -----------------------------------------------------

// kcapsim installs the default kcap.conf in its Windows folder: an application
// that names no file of its own reads it without an error, one that names a
// missing file still gets the error, and a file the user edited stays.
TEST_F(KcapsimBoards, InstalledConfigurationFileIsReadWithoutAnError)
{
    ::unsetenv("WINDIR");
    ASSERT_TRUE(start({"--board", "8008"})) << sim_->output();
    const std::string conf = root_.path() + "/windows/kcap.conf";
    std::ifstream installed(conf);
    std::stringstream text;
    text << installed.rdbuf();
    EXPECT_NE(text.str().find("<kcapsdk>"), std::string::npos) << conf << ": " << text.str();
    const std::string missing = root_.path() + "/nowhere/kcap.conf";
    struct Row {
        std::string config;
        std::string error;  // the error line on standard error; empty: no error line at all
    };
    const Row rows[] = {
        {"", ""},
        {missing, "<ERROR> Unable to load configuration: " + missing + ": cannot open file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("--config '" + row.config + "'");
        const auto r = kcap::test::run({KCAP_C_CLIENT, "--config", row.config, "init", "20000", "close"}, kRunMs,
                                       root_.path());
        EXPECT_TRUE(r.exitedWith(0)) << r.err;
        EXPECT_TRUE(hasLine(r.out, "init 0")) << r.out;
        if (row.error.empty()) {
            EXPECT_EQ(r.err.find("<ERROR>"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
        }
    }

    // A kcapsim started again leaves the user's own file as it is.
    const std::string own = "<kcapsdk><logLevel>3</logLevel></kcapsdk>\n";
    { std::ofstream(conf, std::ios::trunc) << own; }
    sim_->stop();
    ASSERT_TRUE(start({"--board", "8008"}, false)) << sim_->output();
    std::ifstream kept(conf);
    std::stringstream after;
    after << kept.rdbuf();
    EXPECT_EQ(after.str(), own);
}

// ---- a board program that dies, stop and start --------------------------------------------

TEST_F(KcapsimBoards, KilledBoardProgramIsReapedReportedAndStartedAfresh)
{
    ASSERT_TRUE(start({"--board", "8008"})) << sim_->output();
    const pid_t first = onlyProgram();
    ASSERT_GT(first, 0) << "one board program";
    expectClientGetsBoards(1);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return gone(first); })) << "the board program stays a zombie";
    const std::string died = "board program " + std::to_string(first) + " ended: killed by signal 9";
    EXPECT_TRUE(eventually([&] { return status(0).find(died) != std::string::npos; })) << status(0);

    EXPECT_TRUE(ctl({"stop", "0"}).exitedWith(0));
    EXPECT_TRUE(ctl({"start", "0"}).exitedWith(0));
    const pid_t second = onlyProgram();
    ASSERT_GT(second, 0) << "a board program after start";
    EXPECT_NE(second, first);
    EXPECT_NE(status(0).find("board program " + std::to_string(second) + " running"), std::string::npos)
        << status(0);
    expectClientGetsBoards(1);

    // Stop ends the running board program before the function stops; start runs a fresh one.
    EXPECT_TRUE(ctl({"stop", "0"}).exitedWith(0));
    EXPECT_TRUE(gone(second)) << "the board program outlived its function";
    EXPECT_NE(status(0).find("board program " + std::to_string(second) + " ended"), std::string::npos)
        << status(0);
    EXPECT_TRUE(ctl({"start", "0"}).exitedWith(0));
    const pid_t third = onlyProgram();
    ASSERT_GT(third, 0);
    EXPECT_NE(third, second);
    expectClientGetsBoards(1);
}

// ---- reload of the driver, restart of the PC ---------------------------------------------

TEST_F(KcapsimBoards, ReloadBootsTheBoardsAgainWithFreshBoardPrograms)
{
    ASSERT_TRUE(start({"--board", "8008", "--board", "8032"})) << sim_->output();
    const auto before = settledPrograms(3);
    ASSERT_EQ(before.size(), 3u);
    expectClientGetsBoards(2);

    const auto r = ctl({"reload"});
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    for (unsigned fn = 0; fn < 3; ++fn) {
        const std::string line = status(fn);
        EXPECT_NE(line.find("booted firmware"), std::string::npos) << line;
        EXPECT_NE(line.find(" running"), std::string::npos) << line;
    }
    for (const auto& p : before)
        EXPECT_TRUE(gone(p.first)) << "board program " << p.first << " of before the reload";
    EXPECT_EQ(settledPrograms(3).size(), 3u);
    expectClientGetsBoards(2);
}

// The boards run on while the PC restarts, and so do their board programs.
TEST_F(KcapsimBoards, RestartOfThePcKeepsTheBoardPrograms)
{
    ASSERT_TRUE(start({"--board", "8008"})) << sim_->output();
    const pid_t program = onlyProgram();
    ASSERT_GT(program, 0);
    const auto r = ctl({"restart-host"});
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_EQ(onlyProgram(), program);
    EXPECT_NE(status(0).find("board program " + std::to_string(program) + " running"), std::string::npos)
        << status(0);
    expectClientGetsBoards(1);
}

// ---- kcapsim ends: its board programs end with it -----------------------------------------

struct EndCase {
    const char* name;
    int signal;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class KcapsimEnds : public KcapsimBoards, public ::testing::WithParamInterface<EndCase> {};

TEST_P(KcapsimEnds, BoardProgramsEndWithItAndTheNextKcapsimBootsTheRoot)
{
    ASSERT_TRUE(start({"--board", "8008", "--board", "8032"})) << sim_->output();
    const auto before = settledPrograms(3);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_GE(sim_->signalAndWait(GetParam().signal, kRunMs), 0) << "kcapsim did not end";
    EXPECT_TRUE(eventually([&] {
        for (const auto& p : before)
            if (!gone(p.first))
                return false;
        return true;
    })) << "board programs outlived kcapsim";

    ASSERT_TRUE(start({"--board", "8008", "--board", "8032"})) << sim_->output();
    const std::string out = sim_->output();
    EXPECT_EQ(out.find("boot failed"), std::string::npos) << out;
    for (unsigned fn = 0; fn < 3; ++fn)
        EXPECT_NE(status(fn).find(" running"), std::string::npos) << status(fn);
    expectClientGetsBoards(2);
}

INSTANTIATE_TEST_SUITE_P(Kcapsim, KcapsimEnds,
                         ::testing::Values(EndCase{"Killed", SIGKILL}, EndCase{"HungUp", SIGHUP},
                                           EndCase{"Terminated", SIGTERM}),
                         [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// A command the application ran on the board left a process running: it ends
// with kcapsim.
TEST_F(KcapsimBoards, ProcessLeftByABoardProgramEndsWithKcapsim)
{
    ASSERT_TRUE(start({"--board", "8008"})) << sim_->output();
    ASSERT_EQ(settledPrograms(1).size(), 1u);
    // A sleep this test alone runs: its seconds name it.
    const std::string seconds = "7" + std::to_string(::getpid());
    const auto r = kcap::test::run(
        {KCAP_C_CLIENT, "init", "20000", "syscmd", "0", "sleep " + seconds + " >/dev/null 2>&1 &", "close"}, kRunMs,
        root_.path());
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    pid_t left = -1;
    ASSERT_TRUE(eventually([&] {
        left = commandRunning({"sleep", seconds});
        return left > 0;
    })) << r.out;
    EXPECT_EQ(sim_->stop(), 0) << sim_->output();
    const auto ended = [&] { return gone(left) || kcap::test::isZombie(left); };
    EXPECT_TRUE(eventually(ended)) << "the command's process outlived kcapsim";
    EXPECT_NE(sim_->output().find("ending process " + std::to_string(left) + " left by a board program"),
              std::string::npos)
        << sim_->output();
    if (!ended())
        ::kill(left, SIGKILL);
}

// ---- the process that started kcapsim is gone ----------------------------------------------

// A test process holding a started kcapsim, its harness started from a thread
// that has ended since, is killed: kcapsim and its board program end by
// themselves.
TEST_F(KcapsimBoards, KilledStarterTakesKcapsimAndItsBoardProgramsWithIt)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(fds[0]);
        pid_t sim = -1;
        std::thread starter([&] {
            static kcap::test::Kcapsim k(root_.path());  // never stopped: the process is killed
            if (k.start({"--board-programs", "--board", "8008"}))
                sim = k.pid();
        });
        starter.join();
        if (::write(fds[1], &sim, sizeof sim) != sizeof sim)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    pid_t sim = -1;
    const bool told = ::read(fds[0], &sim, sizeof sim) == sizeof sim;
    ::close(fds[0]);
    // Ends what the holder left, also when a check below fails.
    struct Reaper {
        pid_t holder;
        pid_t* sim;
        ~Reaper()
        {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            if (*sim > 0)
                ::kill(*sim, SIGKILL);
        }
    } reaper{holder, &sim};
    ASSERT_TRUE(told && sim > 0) << "the holder's kcapsim did not start";
    const auto programs = settledPrograms(1);
    ASSERT_EQ(programs.size(), 1u);
    // The thread that started it has ended; kcapsim serves on.
    EXPECT_NE(status(0).find(" running"), std::string::npos) << status(0);

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    const auto ended = [](pid_t p) { return gone(p) || kcap::test::isZombie(p); };
    EXPECT_TRUE(eventually([&] { return ended(sim); }, kStarterGoneMs)) << "kcapsim outlived the process that started it";
    EXPECT_TRUE(eventually([&] { return ended(programs[0].first); })) << "its board program runs on";
    EXPECT_TRUE(this->programs().empty());
    if (ended(sim))
        sim = -1;
}

// A descriptor to watch that is no open one is refused.
TEST_F(KcapsimBoards, StarterDescriptorMustBeOpen)
{
    for (const char* fd : {"77", "x", "-1"}) {
        const auto r = kcap::test::run({KCAPSIM, "--root", root_.path(), "--starter-fd", fd}, kRunMs, root_.path());
        EXPECT_TRUE(r.exitedWith(2)) << fd << ": " << describe(r.status);
        EXPECT_NE(r.err.find("--starter-fd " + std::string(fd) + ": not an open descriptor"), std::string::npos)
            << r.err;
    }
}

// ---- a root left behind by an earlier kcapsim -----------------------------------------------

TEST_F(KcapsimBoards, StaleBoardProgramAndSocketAreCleanedUp)
{
    // A board program of an earlier kcapsim still runs from the board root,
    // and the earlier kcapsim's socket is left.
    const std::string bin = root_.path() + "/boards/kcap0.0/usr/bin";
    ASSERT_EQ(std::system(("mkdir -p '" + bin + "' '" + root_.path() + "/kernel'").c_str()), 0);
    {
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(bin + "/kcapapp", std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(::chmod((bin + "/kcapapp").c_str(), 0755), 0);
    kcap::test::Child stale;
    ASSERT_TRUE(stale.start({bin + "/kcapapp", "600"}, root_.path() + "/stale.out", root_.path() + "/stale.err"));
    ASSERT_TRUE(eventually([&] { return programs().size() == 1; }));
    const std::string socketPath = kcap::sim::socketPath(root_.path());
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);

    ASSERT_TRUE(start({"--board", "8008"})) << sim_->output();
    const std::string out = sim_->output();
    EXPECT_NE(out.find("stale board program " + std::to_string(stale.pid())), std::string::npos) << out;
    EXPECT_NE(out.find("stale socket"), std::string::npos) << out;
    const int staleStatus = stale.wait(kSettleMs);
    EXPECT_TRUE(staleStatus >= 0 && WIFSIGNALED(staleStatus)) << describe(staleStatus);
    EXPECT_NE(status(0).find(" running"), std::string::npos) << status(0);
    expectClientGetsBoards(1);
}

}  // namespace
