// The C API misused, as an application may: kcap_misuse (a C program on kcap_sdk.h alone) runs
// each scenario against kcapsim with the board program of an 0x8008, and every call's status is
// read from its output.
#include "kcapsim_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kProgramMs = 300000;  // longest one scenario may take

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        out.push_back(l);
    return out;
}

// The statuses of the lines "<scenario>: <call> -> N (...)", in order.
std::vector<long> statuses(const std::string& out, const std::string& scenario, const std::string& call)
{
    std::vector<long> found;
    const std::string head = scenario + ": " + call + " -> ";
    for (const auto& l : lines(out))
        if (l.compare(0, head.size(), head) == 0)
            found.push_back(std::strtol(l.c_str() + head.size(), nullptr, 10));
    return found;
}

// The status of the one such line; -1 when there is none or several.
long status(const std::string& out, const std::string& scenario, const std::string& call)
{
    const auto s = statuses(out, scenario, call);
    return s.size() == 1 ? s[0] : -1;
}

// The value of the line "<scenario>: <what>: <value>".
std::string value(const std::string& out, const std::string& scenario, const std::string& what)
{
    const std::string head = scenario + ": " + what + ": ";
    for (const auto& l : lines(out))
        if (l.compare(0, head.size(), head) == 0)
            return l.substr(head.size());
    return "(no line)";
}

class Misuse : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("KCAP_DEBUGGER");
        ::unsetenv("WINDIR");
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        // The board programs take over the environment.
        if (const char* limit = commandLimitMs())
            ::setenv("KCAP_SYSCMD_LIMIT_MS", limit, 1);
        else
            ::unsetenv("KCAP_SYSCMD_LIMIT_MS");
        const std::string work = root_.path() + "/work";
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(work.c_str()), 0);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", "8008"})) << sim_->output();
    }
    void TearDown() override
    {
        if (sim_)
            sim_->stop();
        ::unsetenv("KCAP_SYSCMD_LIMIT_MS");
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    // Runs kcap_misuse to its end; it exits with 0 when no scenario crashed.
    kcap::test::RunResult misuse(std::vector<std::string> args) const
    {
        args.insert(args.begin(), KCAP_MISUSE);
        auto r = kcap::test::run(args, kProgramMs, root_.path());
        EXPECT_TRUE(r.exitedWith(0)) << "kcap_misuse: status " << r.status << "\n" << r.out << r.err;
        return r;
    }
    std::string boardFile(const std::string& rel) const { return root_.path() + "/boards/kcap0.0/" + rel; }
    // A shorter run-time limit of the board's system commands (milliseconds); null: the board's own.
    virtual const char* commandLimitMs() const { return nullptr; }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// Close joins the threads that run the callback: called there it is refused at once, the SDK
// stays open with its callback, and Close from the application closes and frees the board.
TEST_F(Misuse, CloseInsideANotificationIsRefusedAndTheApplicationClosesLater)
{
    const auto r = misuse({"close-in-callback"});
    const std::string& o = r.out;
    const char* s = "close-in-callback";
    for (const char* kind : {"BOARDINIT (monitor thread)", "INTEGRITY (notifier thread)", "ENC_STREAM (video thread)",
                             "AUD_STREAM (audio thread)"}) {
        EXPECT_EQ(status(o, s, std::string("kCAP_System_Close() in a ") + kind + " callback"), 13) << kind << "\n" << o;
    }
    EXPECT_NE(r.err.find("<ERROR> kCAP_System_Close called from the notification callback; call it from an "
                         "application thread"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(status(o, s, "kCAP_System_Init(NULL, 0) (the state)"), 0) << "no longer open\n" << o;
    EXPECT_EQ(value(o, s, "a notification after those").substr(0, 3), "yes") << "the callback was dropped\n" << o;
    EXPECT_EQ(status(o, s, "kCAP_System_Close() from the application"), 0) << o;
    EXPECT_EQ(status(o, s, "kCAP_System_Init(&params, 60000) again"), 0) << o;
    EXPECT_EQ(value(o, s, "boards"), "1") << o;
    EXPECT_EQ(status(o, s, "kCAP_Board_GetInitStatus(0)"), 0) << o;
    EXPECT_EQ(status(o, s, "kCAP_System_Close()"), 0) << o;
}

// Close while Init(params, 0) still opens changes nothing, and another Init answers at once.
TEST_F(Misuse, CloseAndInitWhileOpeningAnswerWithTheState)
{
    const auto r = misuse({"opening"});
    const std::string& o = r.out;
    EXPECT_EQ(status(o, "opening", "kCAP_System_Init(&params, 0)"), 2) << o;
    EXPECT_EQ(status(o, "opening", "kCAP_System_Close() while opening"), 1) << o;
    EXPECT_EQ(status(o, "opening", "kCAP_System_Init(&params, 0) while opening"), 2) << o;
    EXPECT_EQ(status(o, "opening", "kCAP_System_Init(NULL, 0) polled until open"), 0) << o;
    EXPECT_EQ(status(o, "opening", "kCAP_System_Close()"), 0) << o;
}

class MisuseWithCommandLimit : public Misuse {
protected:
    const char* commandLimitMs() const override { return "4000"; }
};

// The command is the buffer's text up to its terminator; the length bounds only the response. A
// command that keeps printing is ended by the board, which then serves the next request.
TEST_F(MisuseWithCommandLimit, ShellCommands)
{
    const auto r = misuse({"syscmd", "syscmd-chatty"});
    const std::string& o = r.out;
    EXPECT_EQ(status(o, "syscmd", "kCAP_Utility_SysCmd(0, \"echo ABCDEFGHIJ\" in 64 bytes, 8)"), 0) << o;
    EXPECT_EQ(value(o, "syscmd", "its first 8 bytes"), "ABCDEFGH") << o;
    EXPECT_EQ(value(o, "syscmd", "bytes 8 to 63"), "untouched") << o;
    EXPECT_EQ(status(o, "syscmd", "kCAP_Utility_SysCmd(0, 5000 bytes without a terminator, 100)"), 11) << o;
    EXPECT_EQ(value(o, "syscmd", "the buffer"), "untouched") << o;

    EXPECT_EQ(status(o, "syscmd-chatty", "kCAP_Utility_SysCmd(0, \"while true; do echo tick; sleep 0.1; done\", 4096)"),
              8)
        << o;
    EXPECT_EQ(status(o, "syscmd-chatty", "kCAP_Board_GetStatus(0) right after"), 0) << o;
    EXPECT_NE(slurp(root_.path() + "/kcapapp.0.0.log").find("System command ended after its longest run time of 4000 ms"),
              std::string::npos);
}

// A command that outlasts the reply time-out: 8, while it runs on; the requests behind it wait
// for it, and one of them may take its late reply (12); later ones succeed.
TEST_F(Misuse, CommandLongerThanTheReplyTimeoutRunsOn)
{
    const auto r = misuse({"syscmd-slow"});
    const std::string& o = r.out;
    ASSERT_EQ(status(o, "syscmd-slow", "kCAP_Board_GetInitStatus(0)"), 0) << o;
    EXPECT_EQ(status(o, "syscmd-slow", "kCAP_Utility_SysCmd(0, \"8 s of counting, then echo ran-on > ...\", 4096)"), 8)
        << o;
    auto after = statuses(o, "syscmd-slow", "kCAP_Board_GetStatus(0) right after");
    for (long s : statuses(o, "syscmd-slow", "kCAP_Board_GetStatus(0) again"))
        after.push_back(s);
    ASSERT_FALSE(after.empty()) << o;
    for (long s : after)
        EXPECT_TRUE(s == 0 || s == 8 || s == 12) << s << "\n" << o;
    EXPECT_EQ(after.back(), 0) << o;
    EXPECT_TRUE(kcap::test::eventually([&] { return slurp(boardFile("misuse-slow")) == "ran-on\n"; }, 30000))
        << "the command did not run to its end";
}

// After an open with log level 0, a refused Init still says why on standard error.
TEST_F(Misuse, RefusedInitAfterASilentOpenSaysWhy)
{
    const auto r = misuse({"log-reset"});
    const std::string& o = r.out;
    EXPECT_EQ(status(o, "log-reset", "kCAP_System_Init(&params with logLevel 0, 60000)"), 0) << o;
    EXPECT_EQ(status(o, "log-reset", "kCAP_System_Close()"), 0) << o;
    EXPECT_EQ(status(o, "log-reset",
                     "kCAP_System_Init(&params with temperatureThreshold 1000, 60000) (the reason: standard error)"),
              11)
        << o;
    EXPECT_NE(r.err.find("<ERROR> Invalid temperature threshold 1000 C"), std::string::npos) << r.err;
}

// Window channels beyond the board and output sizes beyond 1920 x 1080 are refused and change
// nothing; a date before 1970 is refused.
TEST_F(Misuse, ValuesOutOfRangeAreRefused)
{
    const auto r = misuse({"layout", "vout-params", "datetime"});
    const std::string& o = r.out;
    EXPECT_EQ(status(o, "layout", "kCAP_VideoOut_SetLayout(0, 0, a window of input channel 999)"), 11) << o;
    EXPECT_EQ(status(o, "layout", "kCAP_VideoOut_SetLayout(0, 0, a window of decoder channel 16)"), 11) << o;
    EXPECT_EQ(status(o, "layout", "kCAP_VideoOut_SetLayout(0, 0, a window of input channel 1)"), 0) << o;
    EXPECT_NE(r.err.find("Vout 0 window[0] channel (999) exceeds max allowed (15)"), std::string::npos) << r.err;

    EXPECT_EQ(status(o, "vout-params", "kCAP_VideoOut_SetParams(0, 0, 4294967295 x 4294967295)"), 11) << o;
    EXPECT_EQ(status(o, "vout-params", "kCAP_VideoOut_SetParams(0, 0, 1921 x 1080)"), 11) << o;
    EXPECT_EQ(value(o, "vout-params", "output 0 after"), value(o, "vout-params", "output 0 before")) << o;
    EXPECT_EQ(status(o, "vout-params", "kCAP_VideoOut_SetParams(0, 0, 720 x 576)"), 0) << o;

    EXPECT_EQ(status(o, "datetime", "kCAP_System_SetDateTime({1893456000 s, -5 ms}, true)"), 0) << o;
    EXPECT_EQ(status(o, "datetime", "kCAP_System_SetDateTime({0 s, -5 ms}, true)"), 11) << o;
}

// G.711 and PCM take any bit rate; a new serial number shows in the capabilities once the
// board has started again, and in the attributes of a process started after that: a process
// keeps the attributes it read first.
TEST_F(Misuse, BitRatesAndSerialNumbersAsTheBoardsTakeThem)
{
    const std::string kcapsim = KCAPSIM;
    const std::string restart = "'" + kcapsim + "' --ctl 'stop 0' >/dev/null && '" + kcapsim + "' --ctl 'start 0' >/dev/null";
    const auto r = misuse({"--restart", restart, "bitrate", "serial"});
    const std::string& o = r.out;
    for (const char* codec : {"G711u", "G711a", "PCM"})
        for (const char* bitrate : {"0", "4294967295"}) {
            const std::string call = std::string("kCAP_AudioEncoder_SetChannelParams(0, 0, ") + codec + ", 1024, bitrate " +
                                     bitrate + ")";
            EXPECT_EQ(status(o, "bitrate", call), 0) << call << "\n" << o;
        }
    for (long s : statuses(o, "bitrate", "kCAP_AudioEncoder_GetChannelParams(0, 0)"))
        EXPECT_EQ(s, 0) << o;
    EXPECT_NE(o.find("bitrate: stored: codec 8, bitrate 4294967295"), std::string::npos) << o;

    EXPECT_EQ(status(o, "serial", "kCAP_Utility_SetSerialNumber(0, \"KC-MISUSE-1\")"), 0) << o;
    const std::string before = value(o, "serial", "serial before");
    EXPECT_EQ(before, "capabilities \"KC8008-0000\", attributes \"KC8008-0000\"") << o;
    EXPECT_EQ(value(o, "serial", "serial after writing it"), before) << o;
    EXPECT_EQ(value(o, "serial", "board 0's program"), "restart command: exit status 0") << o;
    EXPECT_EQ(value(o, "serial", "serial after the board program restarted"),
              "capabilities \"KC-MISUSE-1\", attributes \"KC8008-0000\"")
        << o;
    EXPECT_EQ(value(o, "serial", "a new process"), "exit status 0") << o;
    EXPECT_EQ(status(o, "serial-read", "kCAP_System_Init(&params, 60000)"), 0) << o;
    EXPECT_EQ(value(o, "serial-read", "serial"), "capabilities \"KC-MISUSE-1\", attributes \"KC-MISUSE-1\"") << o;
}

}  // namespace
