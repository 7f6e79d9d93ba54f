// SDK logging: line format, facilities, level filter, file sink and the debugger sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "SdkFixture.h"

using namespace kcaptest;
using kcap::SDK_object;

namespace {
// A file that cannot be opened reads as an empty string, so a missing log shows up as text not
// found.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

class Logging : public SdkFixture {};

TEST_F(Logging, LinesFollowTheFormat) {
  Sdk();
  KCAP_LOG(kcap::NORML) << "plain line";
  KCAP_BLOG(kcap::WARNG, " kcap0 ") << "board line";
  KCAP_BLOG(kcap::ERROR, " kcap12 ") << "wide board";
  KCAP_LOG_TO(log_c6xdsp, kcap::DEBUG) << "dsp";
  KCAP_LOG_TO(log_driver, kcap::ALWYS) << "drv";
  // Severity 7 is cast in from outside the named values used here, and the number itself is
  // expected between the angle brackets.
  KCAP_LOG_TO(log_messaging, static_cast<kcap::ESeverity>(7)) << "odd";
  // "[HH:MM:SS.ffffff]"
  auto stamped = [](const std::string& l) {
    // The length is tested first so that the indexes after it stay in range. In
    // "[12:34:56.123456]" the colons are at 3 and 6, the dot at 9 and the closing bracket at 16,
    // which makes 17 characters.
    if (l.size() < 17 || l[0] != '[' || l[3] != ':' || l[6] != ':' || l[9] != '.' || l[16] != ']') return false;
    for (int i : {1, 2, 4, 5, 7, 8, 10, 11, 12, 13, 14, 15}) {
      // The cast matters because isdigit is undefined for a negative char.
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return false;
    }
    return true;
  };
  // Only the second string of a pair is compared. A line logged without a board is expected to
  // carry " ----- " in the board field.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"plain line", "[kcapsdk][ ----- ]: <NORML> plain line"},
      {"board line", "[kcapsdk][ kcap0 ]: <WARNG> board line"},
      {"wide board", "[kcapsdk][ kcap12 ]: <ERROR> wide board"},
      {"dsp", "[c6xdsp ][ ----- ]: <DEBUG> dsp"},
      {"drv", "[driver][ ----- ]: <ALWYS> drv"},
      {"odd", "[ipc_msg][ ----- ]: <7> odd"},
  };
  const auto lines = log.Lines();
  for (const auto& w : want) {
    bool found = false;
    for (const auto& l : lines) {
      // Comparing from 17 to the end demands equality of everything after the time stamp, so extra
      // text at the end of a line fails too. The size test keeps the start position inside the
      // string, as compare throws beyond it.
      if (l.size() > 17 && l.compare(17, std::string::npos, w.second) == 0) {
        found = true;
        EXPECT_TRUE(stamped(l)) << l;
      }
    }
    EXPECT_TRUE(found) << w.second;
  }
  // Construction banner with its two blanks before "API".
  EXPECT_TRUE(log.Contains("<ALWYS> Created kCAP SDK, version 1.3.5.129409  API v2 built on "));
  EXPECT_TRUE(log.Contains("<ALWYS> Detected 0 kCAP board(s) present in this system"));
}

TEST_F(Logging, LevelFilterDropsLowerSeverities) {
  SDK_object& sdk = Sdk();
  sdk.SetLogLevel(kCAPDebugLevel_WARNING);
  KCAP_LOG(kcap::DEBUG) << "d-line";
  KCAP_LOG(kcap::NORML) << "n-line";
  KCAP_LOG(kcap::WARNG) << "w-line";
  KCAP_LOG(kcap::ALWYS) << "a-line";
  EXPECT_TRUE(log.Contains("Set SDK log level to WARNING"));
  EXPECT_FALSE(log.Contains("d-line"));
  EXPECT_FALSE(log.Contains("n-line"));
  EXPECT_TRUE(log.Contains("w-line"));
  EXPECT_TRUE(log.Contains("a-line"));
}

TEST_F(Logging, FileSinkContinuesAfterExistingFiles) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  // The directory has to exist first, because File() writes the file without making its parents.
  boost::filesystem::create_directories("kcapsdk_logs");
  // With number 03 taken, the sink must go on with trace_04.log and leave the older file as it
  // was.
  dir.File("kcapsdk_logs/trace_03.log", "older\n");
  SDK_object& sdk = Sdk();
  auto p = DefaultParams();
  std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "trace");
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  KCAP_BLOG(kcap::NORML, " kcap0 ") << "into the file";
  ASSERT_EQ(sdk.Close(), 0u);
  EXPECT_EQ(ReadFile("kcapsdk_logs/trace_03.log"), "older\n");
  const std::string text = ReadFile("kcapsdk_logs/trace_04.log");
  EXPECT_NE(text.find("[kcapsdk][ ----- ]: <ALWYS> Sdk file logging is enabled.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[kcapsdk][ kcap0 ]: <NORML> into the file\n"), std::string::npos);
  EXPECT_NE(text.find("SDK CLOSE completed."), std::string::npos);
  // After close the file sink is gone.
  KCAP_LOG(kcap::ALWYS) << "after close";
  // An unreadable file would pass this check as well, but the matches found above in the same file
  // rule that out.
  EXPECT_EQ(ReadFile("kcapsdk_logs/trace_04.log").find("after close"), std::string::npos);
}

TEST_F(Logging, FileSinkFailureIsReportedAndLoggingGoesOn) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  // A plain file holding the directory's name keeps the log directory from being created, which
  // makes the file sink fail.
  dir.File("kcapsdk_logs", "a file where the directory should be");
  SDK_object& sdk = Sdk();
  auto p = DefaultParams();
  std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "kcapsdk");
  testing::internal::CaptureStderr();
  // The result is kept and checked after the capture has ended, so that a failure message is not
  // swallowed by it.
  const uint32_t r = sdk.Open(p, 2000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 0u);
  EXPECT_NE(err.find("KCAP: Sdk file Logging has been disabled."), std::string::npos) << err;
  EXPECT_TRUE(log.Contains("<WARNG> Sdk file Logging has been disabled."));
}

TEST_F(Logging, DebuggerSinkWritesToStandardErrorOnlyWithADebugger) {
  Sdk();
  // Cleared first, since the variable may be inherited from the environment the tests were started
  // in.
  unsetenv("KCAP_DEBUGGER");
  testing::internal::CaptureStderr();
  KCAP_LOG(kcap::NORML) << "unseen by any debugger";
  // The variable changes while the SDK is already running, so the sink has to follow it from line
  // to line and not just at construction.
  setenv("KCAP_DEBUGGER", "1", 1);
  KCAP_BLOG(kcap::ERROR, "kcap0.1") << "seen by the debugger";
  unsetenv("KCAP_DEBUGGER");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("unseen"), std::string::npos);
  EXPECT_NE(err.find("[kcapsdk][kcap0.1]: <ERROR> seen by the debugger\n"), std::string::npos) << err;
}

// A process killed right after a call logged a warning or an error still leaves those lines,
// and every line before them, in its log file.
TEST_F(Logging, WarningsAndErrorsReachTheFileBeforeTheCallReturns) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  // This body first uses the SDK in the child, because fork copies only the calling thread and any
  // worker threads would be lost.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through exit codes, since assertions failing there would not reach the
  // parent. It uses _exit to skip the exit handlers and destructors copied from the parent.
  if (pid == 0) {
    SDK_object& sdk = Sdk();
    auto p = DefaultParams();
    std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "crash");
    if (sdk.Open(p, 2000) != 0u) _exit(3);
    KCAP_LOG(kcap::NORML) << "ordinary line before the warning";
    KCAP_BLOG(kcap::WARNG, " kcap0 ") << "warned before the crash";
    KCAP_LOG(kcap::NORML) << "ordinary line before the error";
    kCAPTime_t bad{};
    // A time of -1 s is refused, which makes the SDK log the error that is looked for last.
    bad.seconds = -1;
    if (kCAP_System_SetDateTime(&bad, true) != kCAP_STATUS_INVALID_PARAM) _exit(4);
    ::raise(SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that left early fails here with its raw status: on Linux _exit(3) shows as 768.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const std::string text = ReadFile("kcapsdk_logs/crash_00.log");
  // Each ordinary line comes before a warning or an error, so it must have been written out along
  // with that line.
  for (const char* line : {"<NORML> ordinary line before the warning\n", "[ kcap0 ]: <WARNG> warned before the crash\n",
                           "<NORML> ordinary line before the error\n",
                           "<ERROR> Invalid date and time: -1 s since 1970 is outside"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin the file:\n" << text;
  }
}

// Whatever level an earlier open set, the reasons for a refused open are logged and reach
// standard error; an Init made while open changes nothing of the running level.
TEST_F(Logging, EveryOpenStartsFromTheLoggingOfConstruction) {
  backend->functions = {Function("f0", 0x8008, "S1")};
  SDK_object& sdk = Sdk();
  // Without the variable the debugger sink stays quiet, so the text captured below has to reach
  // standard error another way.
  unsetenv("KCAP_DEBUGGER");
  for (const int32_t earlier : {kCAPDebugLevel_DISABLED, kCAPDebugLevel_ALWAYS}) {
    SCOPED_TRACE("earlier open with level " + std::to_string(earlier));
    auto p = DefaultParams();
    p.logLevel = earlier;
    ASSERT_EQ(sdk.Open(p, 2000), 0u);
    ASSERT_EQ(sdk.Close(), 0u);
    auto refused = DefaultParams();
    refused.temperatureThreshold = 1000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kCAP_System_Init(&refused, 2000), 11u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("<ERROR> Invalid temperature threshold 1000 C"), std::string::npos) << err;
  }
  auto p = DefaultParams();
  p.logLevel = kCAPDebugLevel_WARNING;
  ASSERT_EQ(sdk.Open(p, 2000), 0u);
  auto again = DefaultParams();
  // The second Init asks for more detail than the running level allows. Had it been taken over,
  // the NORML line below would appear.
  again.logLevel = kCAPDebugLevel_DEBUG;
  EXPECT_EQ(kCAP_System_Init(&again, 2000), 0u);
  KCAP_LOG(kcap::NORML) << "below the running level";
  KCAP_LOG(kcap::WARNG) << "at the running level";
  EXPECT_FALSE(log.Contains("below the running level"));
  EXPECT_TRUE(log.Contains("at the running level"));
}
