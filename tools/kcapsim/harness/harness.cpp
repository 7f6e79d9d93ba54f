/*
 * Runs programs as child processes for tests and collects what they leave behind. Kcapsim starts
 * the simulator on a root directory, waits for its ready file and reads output and trace back from
 * files below that root; Child and run() do the like for any program, with output files per child.
 * In both classes a positive pid_ means a child not yet reaped, and the waiting methods set it to
 * -1 once they reap it, so that no later signal reaches a reused process id. Waits poll with
 * WNOHANG against a steady-clock deadline. The last functions inspect processes through /proc and
 * join the library's logs.
 */
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kcap/sim/protocol.h"
#include "kcap/sim/shm.h"
#include "kcapsim_harness.h"

extern char** environ;

namespace kcap::test {

namespace {
// Upper bounds only: the waits poll every 10 ms and return as soon as the state is reached.
constexpr int kStartTimeoutMs = 60000;
constexpr int kStopTimeoutMs = 60000;
// The descriptor kcapsim watches for its starter (see Kcapsim::start).
constexpr int kStarterFd = 3;

// A file that cannot be opened gives an empty string, the same as an empty file. Reading to the
// end instead of asking for the size also suits /proc files, whose reported size is 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/kcaptest-XXXXXX";
  const char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp/kcaptest-fallback";
}

TempRoot::~TempRoot() { sim::removeTree(path_); }

Kcapsim::Kcapsim(std::string root) : root_(std::move(root)) {}

Kcapsim::~Kcapsim() {
  if (pid_ > 0) stop();
  closeStarter();
}

// Closing the write end gives kcapsim end-of-file on its descriptor. The -1 makes repeated calls
// harmless, which stop() followed by the destructor relies on.
void Kcapsim::closeStarter() {
  if (starter_ >= 0) ::close(starter_);
  starter_ = -1;
}

// Call it only while no kcapsim of this object runs, since pid_ is overwritten. After a timeout it
// returns false but keeps pid_, so stop() or the destructor still ends the process.
bool Kcapsim::start(const std::vector<std::string>& args) {
  std::vector<std::string> all = {KCAPSIM_PATH, "--root", root_};
  all.insert(all.end(), args.begin(), args.end());
  // Tests drive the board side themselves unless they ask for the board programs.
  if (std::find(args.begin(), args.end(), "--board-programs") == args.end()) all.push_back("--no-board-programs");
  all.push_back("--starter-fd");
  all.push_back(std::to_string(kStarterFd));
  std::vector<char*> argv;
  // The pointers borrow the strings in all, which must not change from here until the spawn.
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // As kcapsim makes a missing root: private (kcapsim refuses one that others may write to).
  std::string why;
  // The root has to exist before the spawn, because the child's output file is opened inside it.
  sim::makePrivateRoot(root_, &why);
  ::unlink((root_ + "/kernel/ready").c_str());
  // kcapsim stops when this process is gone, however it ends: it watches the
  // read end of a pipe whose write end only this process holds (close-on-exec,
  // so no program this process starts keeps kcapsim running). A pipe, not a
  // parent-death signal: that follows the starting thread, and tests start
  // kcapsim from threads that end before it.
  closeStarter();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  if (fds[0] == kStarterFd) {
    // dup2 onto itself would keep close-on-exec.
    const int moved = ::fcntl(fds[0], F_DUPFD_CLOEXEC, kStarterFd + 1);
    ::close(fds[0]);
    // The copy is at least 4, so the dup2 below makes a real duplicate, one without close-on-exec
    // that survives into kcapsim.
    fds[0] = moved;
    if (moved < 0) {
      ::close(fds[1]);
      return false;
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], kStarterFd);
  std::string out = root_ + "/kcapsim.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Runs after descriptor 1 is opened: both streams then share one file offset and do not
  // overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The board programs' emulated capture makes a picture a second unless the
  // test chose its own core settings: most tests need no pictures, and a
  // full-rate frame path on every board would load a small machine.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  static char slowCapture[] = "KCAP_CORES_SETTINGS=capture_time_scale=0.04";
  // Added only when the variable is unset, so the environment never gets a second entry for it
  // from here.
  if (!std::getenv("KCAP_CORES_SETTINGS")) envp.push_back(slowCapture);
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  // Stored before the result is checked, so that the failure path can close it through
  // closeStarter().
  starter_ = fds[1];
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified.
    pid_ = -1;
    closeStarter();
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // The old ready file was removed before the spawn, so one found now belongs to this run.
    if (access((root_ + "/kernel/ready").c_str(), F_OK) == 0) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives the exit code, or -1 when nothing was running or a signal ended the process, which
// includes the SIGKILL sent after the timeout.
int Kcapsim::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  closeStarter();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Kcapsim::control(const std::string& command, std::string* answer) const {
  return sim::kernelControl(root_, command, answer);
}

std::string Kcapsim::output() const { return readFile(root_ + "/kcapsim.out"); }

std::string Kcapsim::trace() const { return readFile(root_ + "/kernel/trace.log"); }

// Counts lines, not occurrences: a line that holds text twice adds one.
int Kcapsim::traceCount(const std::string& text) const {
  std::stringstream ss(trace());
  std::string line;
  int n = 0;
  while (std::getline(ss, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace kcap::test

namespace kcap::test {

// Unlike stop(), returns the raw wait status, so a test can tell a signal from an exit. A timeout
// leaves pid_ set, and stop() can still follow.
int Kcapsim::signalAndWait(int sig, int timeoutMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  closeStarter();
  return status;
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

bool Child::start(const std::vector<std::string>& args, const std::string& outFile, const std::string& errFile) {
  // A second start is refused until the first child is reaped; otherwise its pid would be lost.
  if (pid_ > 0 || args.empty()) return false;
  outFile_ = outFile;
  errFile_ = errFile;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads its input gets end-of-file at once instead of the test's own input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

// Also -1 when no child is left to wait for, as after awaitOutput() has seen it end: the status is
// gone by then.
int Child::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  return status;
}

bool Child::signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

std::string Child::out() const { return readFile(outFile_); }

std::string Child::err() const { return readFile(errFile_); }

bool Child::awaitOutput(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Looks once more, because the child may have written the text between the check above and
      // its end.
      return out().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool RunResult::exitedWith(int code) const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

RunResult run(const std::vector<std::string>& argv, int timeoutMs, const std::string& scratchDir) {
  static int serial = 0;
  // Process id and serial keep the names apart between calls and between test processes that share
  // scratchDir.
  const std::string base = scratchDir + "/run" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  RunResult r;
  Child c;
  // A program that cannot be started leaves status at -1, just like a timeout.
  if (!c.start(argv, base + ".out", base + ".err")) return r;
  r.status = c.wait(timeoutMs);
  r.out = c.out();
  r.err = c.err();
  ::unlink((base + ".out").c_str());
  ::unlink((base + ".err").c_str());
  return r;
}

// The path is relative to the working directory; without the directory the result is empty. Files
// are joined in readdir order, which is not sorted.
std::string sdkLogs() {
  std::string all;
  DIR* d = ::opendir("kcapsdk_logs");
  if (d == nullptr) return all;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("kcapsdk_logs/") + e->d_name);
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  ::closedir(d);
  return all;
}

std::vector<std::pair<pid_t, std::string>> processesBelow(const std::string& dir) {
  std::vector<std::pair<pid_t, std::string>> found;
  char real[4096];
  // The exe links in /proc hold resolved paths, so dir is resolved too. The final slash keeps
  // /tmp/a from matching /tmp/ab/prog.
  const std::string prefix = (realpath(dir.c_str(), real) ? std::string(real) : dir) + "/";
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Drops entries that are not processes: "self" converts to 0, and trailing characters leave
    // end short of the terminator.
    if (pid <= 0 || *end != '\0') continue;
    char exe[4096];
    // readlink writes no terminator, so the length n is used below. It fails for processes that
    // may not be inspected, and these are passed over.
    const ssize_t n = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    const std::string path(exe, static_cast<size_t>(n));
    bool below = path.compare(0, prefix.size(), prefix) == 0;
    const size_t slash = path.rfind('/');
    if (!below && path.compare(slash + 1, std::string::npos, "kcapapp") == 0) {
      // A board program run from the build tree: the board root it started
      // on, from its environment (NUL-separated entries).
      const std::string env = readFile("/proc/" + std::string(e->d_name) + "/environ");
      static const std::string key = "KCAP_BOARD_ROOT=";
      for (size_t at = 0; at < env.size() && !below;) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        // Compared at the start of an entry only, so a longer name that merely ends in the key
        // does not match.
        if (env.compare(at, key.size(), key) == 0) {
          std::string root = env.substr(at + key.size(), end - at - key.size());
          if (realpath(root.c_str(), real)) root = real;
          // With the slash added, a board root equal to dir counts as below it as well.
          below = (root + "/").compare(0, prefix.size(), prefix) == 0;
        }
        at = end + 1;
      }
    }
    if (below) found.emplace_back(static_cast<pid_t>(pid), path);
  }
  closedir(d);
  return found;
}

bool isZombie(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold ')' or spaces, so the last ')' is
  // the reliable mark. In "12 (a) b) Z 1" it is at index 8 and the state at 10. A process that is
  // gone reads as empty and gives false.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace kcap::test
