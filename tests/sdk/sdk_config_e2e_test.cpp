// kcap.conf that cannot be taken as it stands, met by an application through the C API (the C
// client) and by kcapinfo against kcapsim running an 0x8008 board: each ends by itself with
// the boards up, names the file and what was wrong, and keeps the application's values.
// Also kcapinfo's command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kcapsim_harness.h"

namespace {

// Longest a client may take; one that blocks on the file runs into it.
constexpr int kClientMs = 100000;
// In milliseconds, as text because it goes onto command lines. It stays below kClientMs, so a
// client that uses up this wait still has 40 s to finish before it counts as hung.
constexpr const char* kInitWait = "60000";

std::string Repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// A negative status stands for a client that ran out of its time, so it is tested before the wait
// macros, which only make sense on a status from waitpid.
std::string Describe(int status)
{
    if (status < 0)
        return "did not end within " + std::to_string(kClientMs / 1000) + " s";
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Compares whole lines, so "init 0" is not satisfied by "board 0 init 0"; the test below looks for
// both.
bool HasLine(const std::string& text, const std::string& line)
{
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        if (l == line)
            return true;
    return false;
}

// The line that holds text, or "".
std::string LineWith(const std::string& text, const std::string& part)
{
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        if (l.find(part) != std::string::npos)
            return l;
    return "";
}

// One unusable or partly usable kcap.conf: make puts it at the given path, and the other fields
// say what both clients must do with it.
struct ConfCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool loads; // the rest of the file applies (it sets the temperature alert to 55)
    std::string line; // what standard error says; "{path}" stands for the file
};

// googletest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const ConfCase& c, std::ostream* os) { *os << c.name; }

// The text is captured by value because the returned function runs long after the argument, often
// a temporary, is gone.
std::function<void(const std::string&)> Text(const std::string& text)
{
    return [text](const std::string& path) { std::ofstream(path, std::ios::binary) << text; };
}

// The root element is left open for each case to continue and close. Its 55 differs from the 70
// the C client asks for, so the temperature in force tells whether the file was applied.
const std::string kHead = "<kcapsdk><temperatureThreshold>55</temperatureThreshold>";

class ConfigE2E : public ::testing::TestWithParam<ConfCase> {
protected:
    void SetUp() override
    {
        ::unsetenv("KCAP_DEBUGGER");
        ::unsetenv("WINDIR");
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        work_ = root_.path() + "/work";
        ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(work_.c_str()), 0);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({ "--board-programs", "--board", "8008" })) << sim_->output();
    }
    // Runs even when an assertion in SetUp failed, hence the test for a null sim_. The working
    // directory lies inside root_, so the process leaves it before root_ is destroyed.
    void TearDown() override
    {
        if (sim_)
            sim_->stop();
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    kcap::test::TempRoot root_;
    std::string work_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

TEST_P(ConfigE2E, InitEndsWithTheBoardsUpAndSaysWhatAndWhere)
{
    const ConfCase& c = GetParam();
    const std::string path = root_.path() + "/kcap.conf";
    c.make(path);
    std::string expected = c.line;
    // 6 is the length of "{path}". Every case's line must contain it, since replace throws when
    // find returns npos.
    expected.replace(expected.find("{path}"), 6, path);

    // An application: the C client asks for a 70 C alert and a 20 s reply time-out.
    const auto app
        = kcap::test::run({ KCAP_C_CLIENT, "--ipc-timeout", "20000", "--config", path, "init", kInitWait, "close" },
            kClientMs, root_.path());
    ASSERT_TRUE(app.exitedWith(0)) << "the application " << Describe(app.status) << "\n" << app.out << app.err;
    EXPECT_TRUE(HasLine(app.out, "init 0")) << app.out;
    EXPECT_TRUE(HasLine(app.out, "board 0 init 0")) << app.out;
    EXPECT_TRUE(HasLine(app.out, "close 0")) << app.out;
    EXPECT_NE(app.err.find(expected), std::string::npos) << "standard error holds no\n  " << expected << "\n"
                                                         << app.err;
    // If no such line was printed, params is empty and the search below fails.
    const std::string params = LineWith(app.err, "KCAP SDK Parameters:");
    // The spaces at both ends keep a longer number such as temp=550 from matching. The time-out is
    // 20000 either way: no file sets a valid one, and the -1 of IpcTimeoutNegative is ignored
    // while the 55 beside it still applies.
    const std::string inForce = c.loads ? " temp=55 ipc_timeout=20000 " : " temp=70 ipc_timeout=20000 ";
    EXPECT_NE(params.find(inForce), std::string::npos) << params;

    // kcapinfo: the same, and the board events go to its callback rather than into warnings.
    const auto info = kcap::test::run({ KCAPINFO, "--wait", kInitWait, path }, kClientMs, root_.path());
    ASSERT_TRUE(info.exitedWith(0)) << "kcapinfo " << Describe(info.status) << "\n" << info.out << info.err;
    EXPECT_NE(info.err.find(expected), std::string::npos) << "standard error holds no\n  " << expected << "\n"
                                                          << info.err;
    EXPECT_NE(info.out.find("notification board 0: BOARDINIT"), std::string::npos) << info.out;
    EXPECT_EQ(info.err.find("callback function not registered"), std::string::npos) << info.err;
    EXPECT_TRUE(HasLine(info.out, "kCAP_System_Close: 0 (The operation completed successfully.)")) << info.out;
}

INSTANTIATE_TEST_SUITE_P(Kcapsim, ConfigE2E,
    ::testing::Values(
        ConfCase { "NestedFiftyThousandDeep", Text(kHead + Repeat("<a>", 50000) + Repeat("</a>", 50000) + "</kcapsdk>"),
            false, "<ERROR> Unable to load configuration: {path}: line 1: elements nested more than 64 deep at <a>" },
        ConfCase { "Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false,
            "<ERROR> Unable to load configuration: {path}: it is a FIFO, not a regular file" },
        ConfCase { "Folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false,
            "<ERROR> Unable to load configuration: {path}: it is a folder, not a regular file" },
        ConfCase { "MismatchedEndTag", Text(kHead + "<logLevel>3</logLevelX></kcapsdk>"), false,
            "<ERROR> Unable to load configuration: {path}: line 1: the end tag </logLevelX> does not match "
            "<logLevel> of line 1" },
        ConfCase { "TwoRootElements", Text(kHead + "</kcapsdk><kcapsdk><logLevel>3</logLevel></kcapsdk>"), false,
            "<ERROR> Unable to load configuration: {path}: line 1: a second root element <kcapsdk>" },
        ConfCase { "ContentAfterTheRoot", Text(kHead + "</kcapsdk>\n<logLevel>3</logLevel>"), false,
            "<ERROR> Unable to load configuration: {path}: line 2: a second root element <logLevel>" },
        ConfCase { "IpcTimeoutNegative", Text(kHead + "<ipcTimeoutMs>-1</ipcTimeoutMs></kcapsdk>"), true,
            "<WARNG> Ignoring kcapsdk.ipcTimeoutMs in {path}: \"-1\" is not a whole number from 0 to 4294967295" }),
    [](const ::testing::TestParamInfo<ConfCase>& i) { return std::string(i.param.name); });

// ---- kcapinfo's command line ------------------------------------------------------------------

struct ArgsCase {
    std::vector<std::string> args;
    int exit;
    std::string firstLine; // of standard output (exit 0) or standard error
};

// Each row runs kcapinfo once and compares the first line of its output in full.
TEST(KcapinfoCommandLine, WrongArgumentsAreNamedBeforeTheLibraryOpens)
{
    kcap::test::TempRoot empty; // no kcapsim serves it
    ::setenv("KCAP_SIM_ROOT", empty.path().c_str(), 1);
    // 1 + 127 = 128 bytes, one more than the longest path accepted.
    const std::string longPath = "/" + std::string(127, 'p');
    // The whole message when --wait comes last with no value; with a bad value the range and the
    // quoted value follow. 4294967296 is 2^32, one past the largest value allowed.
    const std::string wait = "kcapinfo: --wait needs a number of milliseconds";
    const ArgsCase rows[] = {
        { { "--help" }, 0, "usage: kcapinfo [--wait MS] [CONFIG-FILE]" },
        { { "--bogus" }, 2, "kcapinfo: unknown option --bogus" },
        { { "a.conf", "--bogus" }, 2, "kcapinfo: unknown option --bogus" },
        { { "--wait" }, 2, wait },
        { { "--wait", "-5" }, 2, wait + " from 0 to 4294967295, not '-5'" },
        { { "--wait", "abc" }, 2, wait + " from 0 to 4294967295, not 'abc'" },
        { { "--wait", "" }, 2, wait + " from 0 to 4294967295, not ''" },
        { { "--wait", "4294967296" }, 2, wait + " from 0 to 4294967295, not '4294967296'" },
        { { "--wait", "10s" }, 2, wait + " from 0 to 4294967295, not '10s'" },
        { { longPath }, 2, "kcapinfo: the configuration file's path is 128 bytes long; the library takes at most 127" },
        { { "a.conf", "b.conf" }, 2, "kcapinfo: one configuration file only, not 'a.conf' and 'b.conf'" },
    };
    for (const auto& row : rows) {
        std::vector<std::string> argv = { KCAPINFO };
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::string shown;
        // Cut to 20 characters so that the 128-byte path does not flood the trace.
        for (const auto& a : row.args)
            shown += " '" + a.substr(0, 20) + "'";
        SCOPED_TRACE("kcapinfo" + shown);
        const auto r = kcap::test::run(argv, kClientMs, empty.path());
        EXPECT_TRUE(r.exitedWith(row.exit)) << Describe(r.status) << "\n" << r.out << r.err;
        const std::string& text = row.exit == 0 ? r.out : r.err;
        // Without a line break find returns npos, and substr then gives the whole text.
        EXPECT_EQ(text.substr(0, text.find('\n')), row.firstLine) << text;
        // kcapinfo names its library calls on standard output, as the kCAP_System_Close line in
        // the test above shows, so a missing kCAP_System_Init means it stopped at its arguments.
        EXPECT_EQ(r.out.find("kCAP_System_Init"), std::string::npos) << "the library was opened:\n" << r.out;
    }
}

} // namespace
