// Runs kcapsim for a test in a sim root of the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kcap::test {

// Polls cond every 20 ms until it holds (true) or ms have passed (false).
template <class Cond>
bool eventually(Cond cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A fresh directory under /tmp, removed with the object.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Kcapsim {
 public:
  explicit Kcapsim(std::string root);
  ~Kcapsim();
  Kcapsim(const Kcapsim&) = delete;
  Kcapsim& operator=(const Kcapsim&) = delete;

  // Starts kcapsim with these arguments (plus --root) and waits until it
  // is ready; false when it exits or does not come up. kcapsim stops by
  // itself, its board programs with it, once this process is gone (killed,
  // crashed), whichever thread started it. Unless the test sets
  // KCAP_CORES_SETTINGS, the board programs capture one picture a second
  // (capture_time_scale=0.04); tests of the media path set it themselves.
  bool start(const std::vector<std::string>& args);
  // SIGTERM and wait; the exit status.
  int stop();
  bool control(const std::string& command, std::string* answer = nullptr) const;
  std::string output() const;
  std::string trace() const;
  // Lines of the trace that contain text.
  int traceCount(const std::string& text) const;
  const std::string& root() const { return root_; }
  // kcapsim's process while it runs, -1 otherwise.
  pid_t pid() const { return pid_; }
  // Sends sig to kcapsim and waits (up to timeoutMs) for it to end: its wait
  // status, or -1 when it did not end (it then keeps running).
  int signalAndWait(int sig, int timeoutMs);

 private:
  void closeStarter();

  std::string root_;
  pid_t pid_ = -1;
  int starter_ = -1;  // write end of the pipe kcapsim watches
};

// A program a test runs, with its standard output and error in files of its
// own; killed and reaped with the object.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] (a path) with argv; environment: the test's.
  bool start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile);
  // Its wait status, or -1 when it did not end within timeoutMs (it is then killed).
  int wait(int timeoutMs);
  bool signal(int sig) const;
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until the standard output holds text; false when the program
  // ended or timeoutMs passed first.
  bool awaitOutput(const std::string& text, int timeoutMs);

 private:
  pid_t pid_ = -1;
  std::string outFile_, errFile_;
};

// Runs a program to its end: its wait status (-1 after timeoutMs), output
// and error text.
struct RunResult {
  int status = -1;
  std::string out, err;
  bool exitedWith(int code) const;
};
RunResult run(const std::vector<std::string>& argv, int timeoutMs, const std::string& scratchDir);

// The processes whose program lies below dir, or board programs (kcapapp)
// started on a board root below dir (KCAP_BOARD_ROOT: a sanitizer build's
// board program runs from the build tree), for example the board programs of
// a sim root's boards: pid and program path.
std::vector<std::pair<pid_t, std::string>> processesBelow(const std::string& dir);
// True when pid is a zombie (ended, not reaped).
bool isZombie(pid_t pid);

// Every log file the host library wrote below the working directory
// ("kcapsdk_logs"), joined: what a failed check shows of the library's view.
std::string sdkLogs();

}  // namespace kcap::test
