// kcapsim: the virtual PC. Creates the boards' PCIe functions, runs the
// kcap driver in the kernel host and serves user processes until stopped.
//
//   kcapsim [--root DIR] [--board MODEL[,key=value...]]... [--firmware DIR]
//           [--keep-registry] [--no-firmware-load] [--time-scale F]
//           [--verbose] [--once] [--no-board-programs] [--starter-fd N]
//   kcapsim --ctl COMMAND [ARGUMENT...] [--root DIR]
//   kcapsim --help
//
// The sim root (--root, else $KCAP_SIM_ROOT, else /tmp/kcapsim-<uid>) is the
// user's own: / is refused as a usage error (also for --ctl); a missing root
// is created with mode 0700, and one that is not a folder, belongs to another
// user or may be written by group or others is refused before anything is
// created in it. The files kcapsim writes there are never written through a
// link planted in their place.
//
// Board keys: bus=N serial=TEXT vendor=0xVVVV msi=N boot=answer|never
// delay=MS ack=0xVALUE bar1=BYTES bar2=BYTES bar3=BYTES link=down config=fail
// identity=8008|8016|8032 (the model its identity EEPROM names; by default the
// function's device id)
//
// The command of --ctl is its words up to the next option, so "stop 2" and
// stop 2 are the same command. The answer says in words what happened; a
// command that failed or named no function exits with status 1.
//
// The virtual PC's Windows folder ($WINDIR, else <root>/windows) gets the
// default kcap.conf of an installation when it has none.
//
// Once a function has booted, its board root is laid out and the board
// program it unpacked (kcapapp) runs on it, its output in
// <root>/kcapapp.<board>.<processor>.log. kcapsim reaps a board program that
// ends and reports it in its status; stop ends a function's board program
// before the function stops, start and reload boot the function again and
// start a fresh one. The board programs end with kcapsim (SIGINT, SIGTERM
// and SIGHUP stop them in order; if kcapsim is killed, their parent-death
// signal ends them). What a board program starts and leaves running passes
// to kcapsim (its subreaper), which ends it after the board programs. A
// kcapsim that starts on a root where board programs or the socket of an
// earlier one are left ends and removes them.
// --no-board-programs leaves the board side to the caller (tests that drive
// the virtual functions themselves); the board roots are laid out all the
// same, each time a board boots.
//
// A board's first start in a run is a new board as its --board options
// describe it: its identity EEPROM names that model, serial and identity,
// its reset record is blank and its flash holds the boot loader that the root
// filesystem ships. Later starts in the run (stop/start, reload, a board
// program started again after it died) keep the reset record, the flash and
// an identity EEPROM that still names that model; the function's reset (stop,
// reload) hands that identity to the driver, which reads it when it starts the
// function again. Every start lays out the volatile state afresh
// (boardmodels::startBoardRoot).
//
// --starter-fd N ties kcapsim to the process that started it: N is the read
// end of a pipe whose only write end the starter holds. When the starter is
// gone (killed, crashed) the pipe reads end of file and kcapsim stops as on
// SIGTERM, its board programs with it. Test harnesses pass it; a kcapsim
// started from a shell without it runs until it is stopped.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardmodels/models.h"
#include "kcap/kmdf/kernel_host.h"
#include "kcap/pcie/bootloader.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/protocol.h"
#include "kcap/sim/registry.h"
#include "kcap/sim/shm.h"
#include "kcap_ioctl.h"

extern "C" NTSTATUS kcapDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

constexpr int kBootSettleMs = 30000;  // longest wait for the boards to unpack
constexpr int kProgramStopMs = 20000;  // orderly stop of a board program before it is killed
constexpr int kReapPollMs = 100;       // how often ended board programs are looked for
constexpr int kStaleStopMs = 5000;     // a stale board program's orderly end before it is killed
constexpr int kOrphanStopMs = 120000;  // the stop after the starter went, before kcapsim ends at once
constexpr const char* kParameters = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Parameters";

// The files kcapsim gives the boards: the boot images (the root filesystem
// carries the board program), the stand-in board tools and the board's ALSA
// plugin. An installed kcapsim finds them in KCAPSIM_FILES, relative to its
// own folder, so that a moved installation still finds them; the build
// tree's kcapsim takes the boot images from ../firmware and leaves the board
// files to boardmodels (empty: the build's own).
#ifndef KCAPSIM_FILES
#define KCAPSIM_FILES "../lib/kcap"
#endif
#ifndef KCAPSIM_ALSA_PLUGIN
#define KCAPSIM_ALSA_PLUGIN "libasound_module_pcm_kcap.so"
#endif
struct BoardFileDirs {
  std::string firmware;
  std::string toolsDir;
  std::string alsaPlugin;
};

BoardFileDirs boardFilesBeside(const std::string& programDir) {
  const std::string installed = programDir + "/" KCAPSIM_FILES;
  struct stat st;
  if (::stat((installed + "/firmware").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return {installed + "/firmware", installed + "/board-tools", installed + "/" KCAPSIM_ALSA_PLUGIN};
  return {programDir + "/../firmware", "", ""};
}

struct BoardSpec {
  uint16_t model = KCAP_PCI_DEVICE_8008;
  uint16_t identity = 0;  // identity EEPROM model, 0: the device id
  int bus = -1;
  std::string serial;
  uint16_t vendor = KCAP_PCI_VENDOR_ID;
  uint32_t msi = 4;
  kcap::pcie::BootLoaderOptions boot;
  uint32_t bars[3] = {0x800000, 0x1000000, 0};
  bool linkDown = false;
  bool configFails = false;
};

struct Slot {
  std::unique_ptr<kcap::pcie::Function> fn;
  std::unique_ptr<kcap::pcie::BootLoaderModel> model;
  unsigned slot = 0;
  uint16_t identity = 0;
  bool needsProgram = true;  // (re)started since its last board program began
  unsigned bootsSeen = 0;    // boots of its board whose root has been laid out
  bool poweredOn = false;    // its board has started once in this run
  bool stopped = false;      // stopped by --ctl stop, not started since
};

std::string waitText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// The board programs. Every one is started, stopped and reaped on the
// keeper's own thread, which lives as long as kcapsim: a board program's
// parent-death signal follows the thread that started it.
class ProgramKeeper {
 public:
  ProgramKeeper() : thread_([this] { loop(); }) {}
  ~ProgramKeeper() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Starts the board program of function fn (any earlier one must have ended).
  void start(unsigned fn, const boardmodels::BoardProgram& p) {
    call([this, fn, p] {
      const pid_t pid = boardmodels::startBoardProgram(p);
      if (pid < 0) {
        std::fprintf(stderr, "kcapsim: fn%u: no board program started (%d)\n", fn, static_cast<int>(pid));
        return;
      }
      std::lock_guard<std::mutex> lock(tableMu_);
      table_[fn] = Program{pid, true, 0};
    });
  }
  // Ends the board program of fn (SIGTERM, then SIGKILL) and waits for it.
  void stop(unsigned fn) {
    call([this, fn] {
      pid_t pid;
      {
        std::lock_guard<std::mutex> lock(tableMu_);
        auto it = table_.find(fn);
        if (it == table_.end() || !it->second.running) return;
        pid = it->second.pid;
      }
      const int status = boardmodels::stopBoardProgram(pid, kProgramStopMs);
      ended(fn, pid, status, false);
    });
  }
  void stopAll() {
    std::vector<unsigned> fns;
    {
      std::lock_guard<std::mutex> lock(tableMu_);
      for (const auto& kv : table_)
        if (kv.second.running) fns.push_back(kv.first);
    }
    for (unsigned fn : fns) stop(fn);
  }
  // Ends what the board programs left running (commands they started that
  // kcapsim adopted): SIGTERM to each one's process group, SIGKILL after
  // waitMs. Call once the board programs have stopped.
  void endAdopted(int waitMs) {
    call([this, waitMs] {
      // A command runs in a process group of its own, with what it started.
      const auto signalAll = [](const std::vector<pid_t>& pids, int sig) {
        for (pid_t p : pids) {
          if (::getpgid(p) == p) ::kill(-p, sig);
          ::kill(p, sig);
        }
      };
      reap();
      std::vector<pid_t> left = children();
      for (pid_t p : left) std::printf("kcapsim: ending process %d left by a board program\n", static_cast<int>(p));
      std::fflush(stdout);
      signalAll(left, SIGTERM);
      const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      const auto giveUp = killAt + std::chrono::milliseconds(waitMs);
      while (!left.empty() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reap();
        left = children();
        if (std::chrono::steady_clock::now() > killAt) signalAll(left, SIGKILL);
      }
    });
  }
  bool running(unsigned fn) const {
    std::lock_guard<std::mutex> lock(tableMu_);
    auto it = table_.find(fn);
    return it != table_.end() && it->second.running;
  }
  // "; board program PID running" or "; board program PID ended: ...", or
  // nothing before the first start.
  std::string describe(unsigned fn) const {
    std::lock_guard<std::mutex> lock(tableMu_);
    auto it = table_.find(fn);
    if (it == table_.end()) return "";
    const Program& p = it->second;
    return "; board program " + std::to_string(p.pid) +
           (p.running ? std::string(" running") : " ended: " + waitText(p.status));
  }

 private:
  struct Program {
    pid_t pid = -1;
    bool running = false;
    int status = 0;
  };

  // Runs job on the keeper thread and waits for it.
  void call(std::function<void()> job) {
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back([&] {
        job();
        std::lock_guard<std::mutex> d(doneMu);
        done = true;
        doneCv.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> d(doneMu);
    doneCv.wait(d, [&] { return done; });
  }
  void ended(unsigned fn, pid_t pid, int status, bool report) {
    {
      std::lock_guard<std::mutex> lock(tableMu_);
      Program& p = table_[fn];
      if (p.pid != pid) return;
      p.running = false;
      p.status = status;
    }
    if (report) {
      std::printf("kcapsim: fn%u: board program %d ended: %s\n", fn, static_cast<int>(pid), waitText(status).c_str());
      std::fflush(stdout);
    }
  }
  // Reaps every child that ended: board programs, and the processes they
  // left that kcapsim adopted (it is their subreaper).
  void reap() {
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) return;
      unsigned fn = 0;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(tableMu_);
        for (const auto& kv : table_)
          if (kv.second.running && kv.second.pid == pid) {
            fn = kv.first;
            found = true;
          }
      }
      if (found) ended(fn, pid, status, true);
    }
  }
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
      cv_.wait_for(lock, std::chrono::milliseconds(kReapPollMs), [this] { return quit_ || !jobs_.empty(); });
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.erase(jobs_.begin());
        lock.unlock();
        job();
        lock.lock();
      }
      lock.unlock();
      reap();
      lock.lock();
    }
  }

  // The processes whose parent is kcapsim.
  static std::vector<pid_t> children() {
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
      char state = 0;
      long ppid = 0;
      if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
          ppid == self && state != 'Z')
        out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> jobs_;
  bool quit_ = false;
  mutable std::mutex tableMu_;
  std::map<unsigned, Program> table_;
  std::thread thread_;
};

// Processes whose program lies below dir: pid and program path.
std::vector<std::pair<pid_t, std::string>> programsBelow(const std::string& dir) {
  std::vector<std::pair<pid_t, std::string>> found;
  const std::string prefix = dir + "/";
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    char exe[4096];
    const ssize_t n = ::readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    const std::string path(exe, static_cast<size_t>(n));
    if (path.compare(0, prefix.size(), prefix) == 0) found.emplace_back(static_cast<pid_t>(pid), path);
  }
  ::closedir(d);
  return found;
}

// True while pid runs (a zombie has ended).
bool runs(pid_t pid) {
  char exe[16];
  return ::kill(pid, 0) == 0 && ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe) > 0;
}

// Ends what an earlier kcapsim on this root left: board programs that still
// run from its board roots, and its socket.
void cleanStaleRoot(const std::string& root) {
  char real[4096];
  const std::string canonical = ::realpath(root.c_str(), real) ? std::string(real) : root;
  const auto stale = programsBelow(canonical + "/boards");
  for (const auto& p : stale) {
    std::printf("kcapsim: ending stale board program %d (%s) left by an earlier kcapsim on %s\n",
                static_cast<int>(p.first), p.second.c_str(), root.c_str());
    ::kill(p.first, SIGTERM);
  }
  std::fflush(stdout);
  for (int sig : {SIGKILL, 0}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStaleStopMs);
    for (const auto& p : stale) {
      while (runs(p.first) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (runs(p.first) && sig != 0) {
        std::printf("kcapsim: killing stale board program %d\n", static_cast<int>(p.first));
        ::kill(p.first, sig);
      }
    }
  }
  const std::string socket = kcap::sim::socketPath(root);
  struct stat st;
  if (::lstat(socket.c_str(), &st) == 0) {
    std::printf("kcapsim: removing the stale socket %s of an earlier kcapsim\n", socket.c_str());
    ::unlink(socket.c_str());
  }
  ::unlink((root + "/kernel/ready").c_str());
  std::fflush(stdout);
}

// Stops kcapsim (as SIGTERM does) once fd, the read end of its starter's
// pipe, reads end of file. Should that stop not finish, kcapsim ends at once
// and its board programs with it (their parent-death signal).
void watchStarter(int fd) {
  std::thread([fd] {
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    std::printf("kcapsim: the process that started it has gone; stopping\n");
    std::fflush(stdout);
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(kOrphanStopMs));
    std::fprintf(stderr, "kcapsim: did not stop within %d ms; ending now\n", kOrphanStopMs);
    ::_exit(1);
  }).detach();
}

// The kcap.conf an installation ships in the Windows folder: the root
// element alone, every key described. A key present overrides what the
// application passes to kCAP_System_Init, so none is set here.
constexpr const char* kDefaultConfig = R"(<?xml version="1.0" encoding="utf-8"?>
<!--
  kcap.conf: installation settings of the kCAP SDK library, read by every
  kCAP_System_Init that names no configuration file of its own. A key placed
  inside <kcapsdk> replaces the value the application passed (or, under
  <boards>, what a board reports); a key left out keeps it. Edit this file to
  use one, for example <logLevel>1</logLevel>.

  Keys of the library (in <kcapsdk>):
    videoInStd            video input standard: 1 PAL, 2 NTSC, 4 automatic
    audioSampleRate       audio sampling rate: 8 (8 kHz) or 16 (16 kHz)
    ipcTimeoutMs          reply time-out of a board request in ms; 0 means 2000
    temperatureThreshold  board temperature alert threshold, degrees Celsius (0 to 90)
    logLevel              lowest severity logged: 0 off, 1 debug, 2 normal,
                          3 warning, 4 error, 5 always
    logControl            logged at open; nothing else depends on it
    autoTimeSyncMs        board clocks further off than this many ms are set
                          again once a second; 0 off
    UTC                   1 or true: log time stamps and board time in UTC
    logFileName           log files kcapsdk_logs/<name>_00.log, ... below the
                          application's working folder (empty: the application's)

  Keys of board N (in <kcapsdk><boards><kcapN>), each optional:
    videoInputs, videoOutputs, audioInputs, audioOutputs, videoDecoders,
    videoEncoders, streamsPerChannel, buttons
                          lower the count the board reports (never raise it)
    disableWatchdog       1 or true: the board refuses kCAP_Board_WatchDog
    videoHw               children <regRead chan="C" page="P" reg="R"/> and
                          <regWrite chan="C" page="P" reg="R" value="V"/> read or
                          write one video-chip register each, in order (chan and
                          page decimal, reg and value hexadecimal)
-->
<kcapsdk>
</kcapsdk>
)";

// The virtual PC's Windows folder: WINDIR when set, else the sim root's, as
// the library finds it.
std::string windowsFolder(const std::string& root) {
  const char* dir = std::getenv("WINDIR");
  return dir && *dir ? std::string(dir) : root + "/windows";
}

// Installs the default kcap.conf where none is; one already there (perhaps
// edited) is left as it is.
void installDefaultConfig(const std::string& root) {
  const std::string dir = windowsFolder(root);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "kcapsim: cannot create the Windows folder %s: %s; no kcap.conf installed\n", dir.c_str(),
                 std::strerror(errno));
    return;
  }
  const std::string path = dir + "/kcap.conf";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return;
  std::string why;
  if (!kcap::sim::replaceFile(path, kDefaultConfig, 0644, &why))
    std::fprintf(stderr, "kcapsim: cannot install %s: %s\n", path.c_str(), why.c_str());
}

struct Options {
  std::string root;
  std::vector<BoardSpec> boards;
  std::string firmware;
  std::string toolsDir;    // empty: boardmodels' own
  std::string alsaPlugin;  // empty: boardmodels' own
  bool keepRegistry = false;
  bool noLoad = false;
  bool verbose = false;
  bool once = false;
  bool boardPrograms = true;
  int starterFd = -1;
  std::string ctl;
};

void usage(FILE* to) {
  std::fprintf(to,
               "usage: kcapsim [--root DIR] [--board MODEL[,key=value...]]... [--firmware DIR]\n"
               "               [--keep-registry] [--no-firmware-load] [--time-scale F] [--verbose] [--once]\n"
               "               [--no-board-programs] [--starter-fd N]\n"
               "       kcapsim --ctl COMMAND [ARGUMENT...] [--root DIR]\n"
               "       kcapsim --help\n"
               "The virtual PC: the boards' PCIe functions, the kcap driver and the board programs,\n"
               "serving the host library until Ctrl-C (--once: until the boards are up).\n"
               "  --root DIR  the sim root (default $KCAP_SIM_ROOT, else /tmp/kcapsim-<uid>): a folder\n"
               "              other than /, owned by this user and writable by nobody else; a missing\n"
               "              one is created with mode 0700\n"
               "  MODEL: 8008 or 8032; keys: bus serial vendor msi boot=answer|never delay ack bar1 bar2 bar3 link=down config=fail identity\n"
               "  COMMAND: status | stop N | start N | add N | remove N | reload | restart-host | plug MODEL[,key=value...]\n");
}

bool parseNumber(const std::string& s, unsigned long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtoull(s.c_str(), &end, 0);
  return end && *end == 0;
}

bool parseBoard(const std::string& text, BoardSpec* b, std::string* error) {
  std::stringstream ss(text);
  std::string item;
  bool first = true;
  while (std::getline(ss, item, ',')) {
    unsigned long long v = 0;
    if (first) {
      first = false;
      if (item == "8008" || item == "0x8008") {
        b->model = KCAP_PCI_DEVICE_8008;
      } else if (item == "8032" || item == "0x8032") {
        b->model = KCAP_PCI_DEVICE_8032;
      } else {
        *error = "unknown board model '" + item + "'";
        return false;
      }
      continue;
    }
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool num = parseNumber(value, &v);
    if (key == "bus" && num && v < 256) {
      b->bus = static_cast<int>(v);
    } else if (key == "serial" && !value.empty() && value.size() <= 16) {
      b->serial = value;
    } else if (key == "vendor" && num && v <= 0xFFFF) {
      b->vendor = static_cast<uint16_t>(v);
    } else if (key == "msi" && num && v >= 1 && v <= kcap::pcie::kMaxMsi) {
      b->msi = static_cast<uint32_t>(v);
    } else if (key == "boot" && (value == "answer" || value == "never")) {
      b->boot.answer = value == "answer";
    } else if (key == "delay" && num) {
      b->boot.answerDelayMs = static_cast<double>(v);
    } else if (key == "ack" && num && v <= 0xFFFFFFFF) {
      b->boot.ackValue = static_cast<uint32_t>(v);
    } else if ((key == "bar1" || key == "bar2" || key == "bar3") && num && v <= 0x4000000) {
      b->bars[key[3] - '1'] = static_cast<uint32_t>(v);
    } else if (key == "link" && value == "down") {
      b->linkDown = true;
    } else if (key == "config" && value == "fail") {
      b->configFails = true;
    } else if (key == "identity" && (value == "8008" || value == "8016" || value == "8032")) {
      b->identity = static_cast<uint16_t>(std::stoul(value, nullptr, 16));
    } else {
      *error = "bad board option '" + item + "'";
      return false;
    }
  }
  return true;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// A driver status in words: its name and code and, where it tells something
// of the board, what it means.
std::string statusWords(NTSTATUS st) {
  std::string text = kcap::kmdf::ntStatusName(st);
  if (text.compare(0, 2, "0x") != 0) text += " (" + hex(static_cast<uint32_t>(st)) + ")";
  if (st == STATUS_IO_TIMEOUT) text += ": the board's boot loader did not answer the boot handshake";
  return text;
}

class Sim {
 public:
  explicit Sim(Options o) : opts_(std::move(o)) {}

  int run();

 private:
  void createFunctions();
  unsigned plug(const BoardSpec& b, unsigned board, unsigned processor);
  bool writeRegistry();
  void startAll();
  void waitBoot();
  void startBoards();
  void stopPrograms();
  std::string describe(unsigned slot);
  std::string control(const std::string& cmd, bool* ok);

  Options opts_;
  std::unique_ptr<kcap::kmdf::KernelHost> host_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  unsigned boards_ = 0;
  std::unique_ptr<ProgramKeeper> keeper_;
};

unsigned Sim::plug(const BoardSpec& b, unsigned board, unsigned processor) {
  kcap::pcie::FunctionConfig cfg;
  cfg.vendorId = b.vendor;
  cfg.deviceId = b.model;
  unsigned index = static_cast<unsigned>(slots_.size());
  cfg.busNumber = b.bus >= 0 ? static_cast<uint32_t>(b.bus) + processor : 1 + index;
  cfg.msiMessages = b.msi;
  cfg.barSize[1] = b.bars[0];
  cfg.barSize[2] = b.bars[1];
  cfg.barSize[3] = b.bars[2];
  cfg.board = board;
  cfg.processor = processor;
  char text[17];
  std::string serial = b.serial;
  if (serial.empty()) {
    std::snprintf(text, sizeof text, "KC%04X-%04u", b.model, board);
    serial = text;
  }
  std::memcpy(cfg.serial, serial.data(), std::min(serial.size(), sizeof cfg.serial));
  std::snprintf(text, sizeof text, "KCAP%04X", b.identity ? b.identity : b.model);
  std::memcpy(cfg.boardName, text, std::strlen(text));
  std::memcpy(cfg.revision, "A1", 2);
  std::snprintf(text, sizeof text, "ASM-%04X-%u", b.model, processor);
  std::memcpy(cfg.assembly, text, std::strlen(text));
  Slot s;
  s.identity = b.identity;
  s.fn = std::make_unique<kcap::pcie::Function>();
  errno = 0;
  if (!s.fn->create(opts_.root, index, cfg)) {
    const int err = errno;
    std::fprintf(stderr, "kcapsim: cannot create the files of function %u under %s: %s\n", index,
                 opts_.root.c_str(), err ? std::strerror(err) : "no reason given");
    std::exit(1);
  }
  if (b.linkDown) s.fn->state().linkUp.store(0);
  s.fn->state().configReadFails = b.configFails ? 1 : 0;
  s.model = std::make_unique<kcap::pcie::BootLoaderModel>(*s.fn, b.boot);
  s.model->start();
  s.slot = host_->plugFunction(s.fn.get());
  slots_.push_back(std::move(s));
  return index;
}

void Sim::createFunctions() {
  for (const auto& b : opts_.boards) {
    unsigned board = boards_++;
    unsigned count = b.model == KCAP_PCI_DEVICE_8032 ? 2 : 1;
    for (unsigned p = 0; p < count; ++p) plug(b, board, p);
  }
}

bool Sim::writeRegistry() {
  kcap::sim::Registry reg(opts_.root);
  const bool ok = reg.createKey(kParameters, false, nullptr) &&
                  reg.setDword(kParameters, "FwEnableLoad", opts_.noLoad ? 0 : 1) &&
                  reg.setString(kParameters, "FwEnvscr", opts_.firmware + "/kcap-envscr.img") &&
                  reg.setString(kParameters, "FwKernel", opts_.firmware + "/kcap-kernel.img") &&
                  reg.setString(kParameters, "FwFilesys", opts_.firmware + "/kcap-rootfs.img");
  if (!ok) std::fprintf(stderr, "kcapsim: cannot write the registry: %s\n", kcap::sim::Registry::lastError().c_str());
  return ok;
}

std::string Sim::describe(unsigned slot) {
  auto reports = host_->devices();
  const Slot& s = slots_[slot];
  const auto& st = s.fn->state();
  char line[1024];
  std::string name = slot < reports.size() && !reports[slot].name.empty() ? reports[slot].name : "(no device)";
  size_t cut = name.rfind('\\');
  if (cut != std::string::npos) name = name.substr(cut + 1);
  std::string state;
  if (slot >= reports.size() || !reports[slot].added) {
    state = "not added";
  } else if (!reports[slot].started) {
    if (!NT_SUCCESS(reports[slot].lastStatus))
      state = "not started: " + statusWords(reports[slot].lastStatus);
    else
      state = s.stopped ? "stopped (--ctl stop)" : "added, not started";
  } else {
    state = "started";
  }
  std::string boot;
  switch (s.model->state()) {
    case kcap::pcie::kRunning:
    case kcap::pcie::kBootFailed:
      boot = s.model->report();
      break;
    case kcap::pcie::kBooting:
      boot = "booting";
      break;
    default:
      boot = "in its boot loader";
  }
  std::snprintf(line, sizeof line, "fn%u %s: board %u.%u vendor 0x%04X device 0x%04X bus %u serial %.16s: %s; %s", slot,
                name.c_str(), st.board, st.processor, s.fn->vendorId(), s.fn->deviceId(), st.busNumber, st.serial,
                state.c_str(), boot.c_str());
  return line + keeper_->describe(slot);
}

void Sim::startAll() {
  for (auto& s : slots_) {
    NTSTATUS st = host_->addDevice(s.slot);
    if (NT_SUCCESS(st)) host_->startDevice(s.slot);
    s.needsProgram = !keeper_->running(s.slot);
  }
}

void Sim::waitBoot() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBootSettleMs);
  for (;;) {
    bool booting = false;
    for (auto& s : slots_) booting |= s.model->state() == kcap::pcie::kBooting;
    if (!booting || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  startBoards();
}

// Lays out the board root of every board that starts: with board programs,
// one whose program is (re)started, which then runs on it; without, one that
// booted. A board's first start in this run is its power-on (a new board, as
// its --board options describe it); later ones are restarts, which keep the
// EEPROMs and the flash (boardmodels::startBoardRoot). Once a board root is
// laid out, the function's boot loader reads its identity EEPROM at every
// reset, so that the driver's next start finds what a host wrote there.
void Sim::startBoards() {
  for (unsigned i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.model->state() != kcap::pcie::kRunning) continue;
    const unsigned boots = s.model->boots();
    if (opts_.boardPrograms ? !s.needsProgram : boots == s.bootsSeen) continue;
    s.needsProgram = false;
    s.bootsSeen = boots;
    const auto& st = s.fn->state();
    boardmodels::BoardProgram p;
    p.simRoot = opts_.root;
    p.root = kcap::pcie::boardRootOf(opts_.root, st.board, st.processor);
    p.function = i;
    p.files.vendorId = s.fn->vendorId();
    p.files.model = s.identity ? s.identity : s.fn->deviceId();
    p.files.serial = std::string(st.serial, strnlen(st.serial, sizeof st.serial));
    p.files.name = std::string(st.boardName, strnlen(st.boardName, sizeof st.boardName));
    p.files.revision = std::string(st.revision, strnlen(st.revision, sizeof st.revision));
    p.files.assembly = std::string(st.assembly, strnlen(st.assembly, sizeof st.assembly));
    p.files.cpu = st.processor;
    p.files.toolsDir = opts_.toolsDir;
    p.files.alsaPlugin = opts_.alsaPlugin;
    p.logFile = opts_.root + "/kcapapp." + std::to_string(st.board) + "." + std::to_string(st.processor) + ".log";
    const auto start = s.poweredOn ? boardmodels::BoardStart::Restart : boardmodels::BoardStart::PowerOn;
    s.poweredOn = true;
    if (const int r = boardmodels::startBoardRoot(p.root, p.files, start)) {
      std::fprintf(stderr, "kcapsim: fn%u: cannot lay out the board root %s: %s\n", i, p.root.c_str(),
                   std::strerror(-r));
      continue;
    }
    // From now on a reset leaves the driver the identity this board root's
    // EEPROM holds, as the next start keeps it.
    s.model->setIdentitySource([root = p.root, model = p.files.model](KCAP_EEPROM_IMAGE* image) {
      const std::string kept = boardmodels::identityOfModel(root, model);
      if (kept.size() != sizeof *image) return false;
      std::memcpy(image, kept.data(), sizeof *image);
      return true;
    });
    if (opts_.boardPrograms) keeper_->start(i, p);
  }
}

void Sim::stopPrograms() { keeper_->stopAll(); }

std::string Sim::control(const std::string& cmdline, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::stringstream ss(cmdline);
  std::string cmd, arg;
  ss >> cmd >> arg;
  *ok = true;
  std::string out;
  const bool perFunction = cmd == "stop" || cmd == "start" || cmd == "add" || cmd == "remove";
  unsigned long long n = 0;
  if (perFunction && !(parseNumber(arg, &n) && n < slots_.size())) {
    *ok = false;
    const std::string known =
        slots_.empty() ? "there is none" : "there are fn0 to fn" + std::to_string(slots_.size() - 1);
    return arg.empty() ? cmd + ": which function? (" + known + ")"
                       : cmd + " " + arg + ": no such function (" + known + ")";
  }
  const unsigned slot = static_cast<unsigned>(n);
  const std::string fn = "fn" + std::to_string(slot);
  // The answer of a step: in words, and a failure fails the command.
  auto result = [&](NTSTATUS st, const std::string& done, const std::string& failed) {
    if (NT_SUCCESS(st)) return done;
    *ok = false;
    return failed + ": " + statusWords(st);
  };
  if (cmd == "status") {
    for (unsigned i = 0; i < slots_.size(); ++i) out += describe(i) + "\n";
  } else if (cmd == "stop") {
    // The board program ends before its function (and the board it runs on) stops.
    const auto reports = host_->devices();
    const bool wasStarted = slot < reports.size() && reports[slot].started;
    const bool hadProgram = keeper_->running(slot);
    keeper_->stop(slot);
    const NTSTATUS st = host_->stopDevice(slot);
    if (NT_SUCCESS(st) && wasStarted) slots_[slot].stopped = true;
    out = result(st, wasStarted ? fn + " stopped" : fn + " was not started", fn + " did not stop");
    if (hadProgram) out += keeper_->describe(slot);
  } else if (cmd == "start") {
    const auto reports = host_->devices();
    const bool wasStarted = slot < reports.size() && reports[slot].started;
    const NTSTATUS st = host_->startDevice(slot);
    if (NT_SUCCESS(st)) slots_[slot].stopped = false;
    // A function that boots afresh gets a fresh board program; so does a running one whose
    // board program has ended.
    if (!wasStarted || !keeper_->running(slot)) slots_[slot].needsProgram = true;
    waitBoot();
    out = result(st, wasStarted ? fn + " was running" : fn + " started", fn + " did not start");
    if (*ok) out += "\n" + describe(slot);
  } else if (cmd == "add") {
    out = result(host_->addDevice(slot), fn + " added", fn + " was not added");
  } else if (cmd == "remove") {
    keeper_->stop(slot);
    host_->removeDevice(slot);
    slots_[slot].stopped = false;
    out = fn + " removed";
  } else if (cmd == "reload") {
    stopPrograms();
    host_->unloadDriver();
    out = result(host_->loadDriver(), "driver reloaded", "the driver did not load");
    if (*ok) {
      startAll();
      waitBoot();
      for (unsigned i = 0; i < slots_.size(); ++i) out += "\n" + describe(i);
    }
  } else if (cmd == "restart-host") {
    // The PC restarts; the boards run on, and so do their board programs.
    host_->restartHost();
    out = result(host_->loadDriver(), "host restarted, driver loaded", "host restarted; the driver did not load");
    if (*ok) {
      startAll();
      waitBoot();
      for (unsigned i = 0; i < slots_.size(); ++i) out += "\n" + describe(i);
    }
  } else if (cmd == "plug") {
    BoardSpec b;
    std::string error;
    if (!parseBoard(arg, &b, &error)) {
      *ok = false;
      return error;
    }
    unsigned board = boards_++;
    unsigned count = b.model == KCAP_PCI_DEVICE_8032 ? 2 : 1;
    std::vector<std::pair<unsigned, NTSTATUS>> plugged;
    for (unsigned p = 0; p < count; ++p) {
      unsigned s = plug(b, board, p);
      NTSTATUS st = host_->addDevice(s);
      if (NT_SUCCESS(st)) st = host_->startDevice(s);
      slots_[s].needsProgram = true;
      plugged.emplace_back(s, st);
    }
    waitBoot();
    for (const auto& [s, st] : plugged) {
      const std::string name = "fn" + std::to_string(s);
      out += result(st, name + " plugged and started", name + " plugged, not started") + "\n";
    }
  } else {
    *ok = false;
    out = "unknown command: " + cmdline +
          " (commands: status, stop N, start N, add N, remove N, reload, restart-host, plug MODEL[,key=value...])";
  }
  return out;
}

int Sim::run() {
  // SIGINT, SIGTERM and SIGHUP end the run; they are taken by sigwait below.
  // Blocked before any thread starts, so that no other thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (opts_.starterFd >= 0) watchStarter(opts_.starterFd);
  // What a board program starts and leaves running comes to kcapsim, which
  // ends it when it stops.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Nothing is created in a root that is not this user's own.
  std::string why;
  if (!kcap::sim::makePrivateRoot(opts_.root, &why)) {
    std::fprintf(stderr, "kcapsim: %s\n", why.c_str());
    return 1;
  }
  int running = kcap::sim::connectKernel(opts_.root);
  if (running >= 0) {
    ::close(running);
    std::fprintf(stderr, "kcapsim: another kcapsim serves %s\n", opts_.root.c_str());
    return 1;
  }
  cleanStaleRoot(opts_.root);
  installDefaultConfig(opts_.root);
  keeper_ = std::make_unique<ProgramKeeper>();
  kcap::kmdf::DriverPackage pkg;
  pkg.version = (static_cast<uint64_t>(KCAP_VERSION_MAJOR) << 48) | (static_cast<uint64_t>(KCAP_VERSION_MINOR) << 32) |
                (static_cast<uint64_t>(KCAP_VERSION_PATCH) << 16);
  pkg.date = KCAP_DRIVER_DATE;
  pkg.manufacturer = "Varnok";
  pkg.description = "KCAP8000 series capture board";
  pkg.provider = "Varnok";
  host_ = std::make_unique<kcap::kmdf::KernelHost>(opts_.root, pkg, &kcapDriverEntry);
  host_->setTraceEcho(opts_.verbose);
  // Set before the server's threads start: they read it unlocked.
  host_->setControlHandler([this](const std::string& c, bool* ok) { return control(c, ok); });
  const std::string socket = kcap::sim::socketPath(opts_.root);
  if (socket.size() >= sizeof(sockaddr_un::sun_path)) {
    std::fprintf(stderr, "kcapsim: cannot serve on %s: the path is %zu bytes long, a socket's at most %zu\n",
                 socket.c_str(), socket.size(), sizeof(sockaddr_un::sun_path) - 1);
    return 1;
  }
  errno = 0;
  if (!host_->boot()) {
    const int err = errno;
    std::fprintf(stderr, "kcapsim: cannot serve on %s: %s\n", socket.c_str(),
                 err ? std::strerror(err) : "the kernel host did not start");
    return 1;
  }
  if (!opts_.keepRegistry && !writeRegistry()) return 1;

  NTSTATUS st = host_->loadDriver();
  {
    std::lock_guard<std::mutex> lock(mu_);
    createFunctions();
    if (!NT_SUCCESS(st)) {
      std::fprintf(stderr, "kcapsim: the driver did not load: %s\n", statusWords(st).c_str());
    } else {
      startAll();
      waitBoot();
    }
    std::printf("kcapsim: sim root %s, %u board(s), %zu function(s)\n", opts_.root.c_str(), boards_, slots_.size());
    for (unsigned i = 0; i < slots_.size(); ++i) std::printf("kcapsim: %s\n", describe(i).c_str());
    std::fflush(stdout);
  }
  // Written whole at once: who waits for it reads the pid or nothing.
  const std::string ready = opts_.root + "/kernel/ready";
  const bool announced = kcap::sim::replaceFile(ready, std::to_string(::getpid()) + "\n", 0644, &why);
  if (!announced) std::fprintf(stderr, "kcapsim: cannot write %s\n", why.c_str());
  if (announced && !opts_.once) {
    int sig = 0;
    sigwait(&set, &sig);
  }
  ::unlink(ready.c_str());
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopPrograms();
    keeper_->endAdopted(kStaleStopMs);
  }
  host_->shutdown();
  for (auto& s : slots_) s.model->stop();
  keeper_.reset();
  std::printf("kcapsim: stopped\n");
  return announced ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.root = kcap::sim::simRoot();
  bool rootGiven = false;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.rfind('/'));
  const BoardFileDirs files = boardFilesBeside(dir);
  o.firmware = files.firmware;
  o.toolsDir = files.toolsDir;
  o.alsaPlugin = files.alsaPlugin;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kcapsim: %s needs a value\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--root") {
      o.root = next("--root");
      rootGiven = true;
    } else if (a == "--board") {
      BoardSpec b;
      std::string error;
      if (!parseBoard(next("--board"), &b, &error)) {
        std::fprintf(stderr, "kcapsim: %s\n", error.c_str());
        return 2;
      }
      o.boards.push_back(b);
    } else if (a == "--firmware") {
      o.firmware = next("--firmware");
    } else if (a == "--keep-registry") {
      o.keepRegistry = true;
    } else if (a == "--no-firmware-load") {
      o.noLoad = true;
    } else if (a == "--time-scale") {
      double s = std::strtod(next("--time-scale").c_str(), nullptr);
      if (s <= 0) {
        std::fprintf(stderr, "kcapsim: --time-scale needs a positive number\n");
        return 2;
      }
      kcap::sim::setTimeScale(s);
    } else if (a == "--verbose" || a == "-v") {
      o.verbose = true;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--board-programs") {
      o.boardPrograms = true;
    } else if (a == "--no-board-programs") {
      o.boardPrograms = false;
    } else if (a == "--starter-fd") {
      unsigned long long fd = 0;
      const std::string v = next("--starter-fd");
      // The descriptor is kcapsim's alone: its board programs do not inherit it.
      if (!parseNumber(v, &fd) || fd > 65535 || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "kcapsim: --starter-fd %s: not an open descriptor\n", v.c_str());
        return 2;
      }
      o.starterFd = static_cast<int>(fd);
    } else if (a == "--ctl") {
      // The command is every word up to the next option: --ctl "stop 2" and --ctl stop 2 alike.
      next("--ctl");
      o.ctl = argv[i];
      while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) o.ctl += std::string(" ") + argv[++i];
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "kcapsim: %s %s (kcapsim --help lists the options)\n",
                   a.compare(0, 1, "-") == 0 ? "unknown option" : "unexpected argument", a.c_str());
      return 2;
    }
  }
  // The machine's root folder is no sim root: kcapsim would lay its state out in /.
  if (kcap::sim::isMachineRoot(o.root)) {
    std::fprintf(stderr, "kcapsim: --root needs a folder other than /%s\n",
                 rootGiven ? "" : " (KCAP_SIM_ROOT names /)");
    return 2;
  }
  if (!o.ctl.empty()) {
    std::string answer;
    bool ok = kcap::sim::kernelControl(o.root, o.ctl, &answer);
    if (!ok && answer.empty()) answer = "kcapsim: no answer from " + kcap::sim::socketPath(o.root);
    std::printf("%s%s", answer.c_str(), answer.empty() || answer.back() == '\n' ? "" : "\n");
    return ok ? 0 : 1;
  }
  if (o.boards.empty()) o.boards.push_back(BoardSpec{});
  char real[4096];
  if (realpath(o.firmware.c_str(), real)) o.firmware = real;
  Sim sim(std::move(o));
  return sim.run();
}
