// Ends what a benchmark started when the benchmark itself is ended early.
// Once installed, SIGINT, SIGTERM and SIGHUP (unless ignored), and a fatal
// signal (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL), make a thread of the
// guard's own
//  - send SIGTERM to every child process of the benchmark (kcapsim then
//    stops its board programs in order), and SIGKILL to those still running
//    after a grace period;
//  - remove the folders a GuardedFolder names (sim roots);
//  - ignore SIGPIPE from then on (a write to an ended child fails);
//  - end the program: with status 128 + the signal (also when the program
//    calls exit meanwhile), or for a fatal signal with that signal's own
//    default action.
// A board program whose kcapsim was killed ends by its parent-death signal;
// a kcapsim of the test harness whose benchmark was killed stops by itself.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kcap::bench {

namespace detail {

// How long the children have to end after SIGTERM.
constexpr auto kChildGrace = std::chrono::seconds(30);

struct ChildGuard {
  std::mutex mu;
  std::vector<std::string> folders;
  std::atomic<pid_t> owner{-1};  // a forked copy of the program is no benchmark
  std::atomic<int> wakeFd{-1};
  std::atomic<int> cleaning{0};  // the signal being handled
  std::atomic<bool> cleaned{false};
};

// Never destroyed: a signal may come while the program's statics go away.
inline ChildGuard& childGuard() {
  static ChildGuard* g = new ChildGuard;
  return *g;
}

inline bool isFatal(int sig) {
  return sig == SIGABRT || sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

// The processes whose parent is this one.
inline std::vector<pid_t> childProcesses() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// True once pid has ended and is reaped (here or by another thread).
inline bool reaped(pid_t pid) {
  const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

inline void endChildren() {
  const std::vector<pid_t> kids = childProcesses();
  for (pid_t k : kids) ::kill(k, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kChildGrace;
  for (pid_t k : kids) {
    while (!reaped(k)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(k, SIGKILL);
        ::waitpid(k, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

inline void removeFolders() {
  ChildGuard& g = childGuard();
  // The thread that took a fatal signal may hold the lock: then the folders stay.
  std::unique_lock<std::mutex> lock(g.mu, std::defer_lock);
  for (int i = 0; i < 100 && !lock.try_lock(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!lock.owns_lock()) return;
  // The program may be removing the same folder meanwhile: a walk that
  // loses an entry to it stops, the next one goes on.
  for (const auto& f : g.folders)
    for (int pass = 0; pass < 10 && ::access(f.c_str(), F_OK) == 0; ++pass)
      ::nftw(f.c_str(), &removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

inline void cleanUpOnSignal(int readFd) {
  unsigned char sig = 0;
  while (::read(readFd, &sig, 1) < 0 && errno == EINTR) {
  }
  endChildren();
  removeFolders();
  childGuard().cleaned = true;
  if (!isFatal(sig)) ::_exit(128 + sig);
  // The thread that took the fatal signal ends the program.
}

// A program that calls exit meanwhile (a toolkit whose display went away
// with the X server, a benchmark that saw its kcapsim end) waits for the
// clean-up and ends as the signal says.
inline void onExit() {
  ChildGuard& g = childGuard();
  const int sig = g.cleaning.load();
  if (sig == 0 || isFatal(sig)) return;
  const auto deadline = std::chrono::steady_clock::now() + kChildGrace + std::chrono::seconds(5);
  while (!g.cleaned && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::_exit(128 + sig);
}

inline void onSignal(int sig) {
  const int savedErrno = errno;
  ChildGuard& g = childGuard();
  if (::getpid() != g.owner.load()) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = savedErrno;
    return;
  }
  // The first signal starts the clean-up; a later one joins it.
  int idle = 0;
  if (g.cleaning.compare_exchange_strong(idle, sig)) {
    // The clean-up ends the children while the program may still write to
    // their pipes and sockets: such a write fails, it does not end the
    // program before the clean-up is done.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    const unsigned char c = static_cast<unsigned char>(sig);
    if (::write(g.wakeFd.load(), &c, 1) < 0) {
    }
  }
  if (isFatal(sig)) {
    const timespec tick{0, 10 * 1000 * 1000};
    const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(kChildGrace).count() / 10 + 500;
    for (long i = 0; i < ticks && !g.cleaned; ++i) ::nanosleep(&tick, nullptr);
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // taken when the handler returns
  }
  errno = savedErrno;
}

}  // namespace detail

// Installs the guard (once; later calls do nothing).
inline void endChildrenOnSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::ChildGuard& g = detail::childGuard();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    g.wakeFd = fds[1];
    g.owner = ::getpid();
    std::thread(&detail::cleanUpOnSignal, fds[0]).detach();
    std::atexit(&detail::onExit);
    struct sigaction sa {};
    sa.sa_handler = &detail::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
  });
}

// A folder the guard removes when it ends the benchmark, while the object
// lives (installs the guard).
class GuardedFolder {
 public:
  explicit GuardedFolder(std::string path) : path_(std::move(path)) {
    endChildrenOnSignal();
    detail::ChildGuard& g = detail::childGuard();
    std::lock_guard<std::mutex> lock(g.mu);
    g.folders.push_back(path_);
  }
  ~GuardedFolder() {
    detail::ChildGuard& g = detail::childGuard();
    // Once the clean-up runs it removes the folder: the program, which it
    // ends, might not get to the end of it.
    if (g.cleaning) return;
    std::lock_guard<std::mutex> lock(g.mu);
    auto it = std::find(g.folders.begin(), g.folders.end(), path_);
    if (it != g.folders.end()) g.folders.erase(it);
  }
  GuardedFolder(const GuardedFolder&) = delete;
  GuardedFolder& operator=(const GuardedFolder&) = delete;

 private:
  std::string path_;
};

}  // namespace kcap::bench
