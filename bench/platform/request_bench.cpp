// The control round trip of the C API and the board interrupt, each next to
// the plain Linux mechanism it is held against, measured in one run:
//  - request: kCAP_Board_GetStatus through libkcap_sdk.so (the C API alone)
//    against kcapsim and its board program, next to a one-hop Unix-socket
//    round trip of the same sizes (a request of the message header, a reply
//    of the header and the status record) to a server process;
//  - interrupt: the board raises MSI 0 and a host thread waiting on the
//    device's notification (the driver's ISR, DPC and named event) runs
//    again, next to an eventfd wake between two processes.
// Every round measures the four in turn; the figures are the medians of the
// rounds, without and with a fixed competing load (--busy N spinning
// threads). The socket and the request are measured twice a round: first
// as they come after the other measurements, then sustained, after
// --warmup calls in a row that are not timed (on some machines the round
// trip of a client that keeps asking gets faster over its first thousands
// of calls; the socket's does not). Wake-ups are voluntary context switches
// per call, per process (the calling thread apart from the library's other
// threads).
//
// Options: --calls N per round (2000), --rounds N (3), --busy N (4; 0: no
// loaded rounds), --warmup N (20000 untimed calls before the sustained
// series; 0: no sustained series), --threads (wake-ups per thread name as well),
// --two-boards (also the round trip with a second board open: one board
// asked, each asked in turn, both asked at once from two threads),
// --streams N[,N...] (also the round trip while N channels of an 0x8032
// board stream H.264 CIF at the inputs' full rate, each count on a fresh
// system, 0 for none; KCAP_CORES_SETTINGS, when set, chooses the cores'
// settings).
// The library finds the boards once per process, when it is first used, and
// keeps that list across kCAP_System_Close and kCAP_System_Init: each system
// after the first (the two boards, each streaming count) is therefore
// measured by a fresh copy of this program (--alone), whose output follows
// this one's.
// Exit status 0 when every measurement ran.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/baselines.h"
#include "bench/busy_load.h"
#include "bench/interrupt_platform.h"
#include "bench/sim_root.h"
#include "kcap/KcapDevice.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/shm.h"
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequestBytes = kcap::message::kHeaderSize;
constexpr size_t kReplyBytes = kcap::message::kHeaderSize + sizeof(kcap::message::MsgSystemStatus_t);
constexpr uint32_t kInitWaitMs = 60000;
constexpr uint32_t kInputsPerProcessor = 16;
// Longest window without calls beside a measured one (wake-ups of the
// processes on their own).
constexpr std::chrono::duration<double> kIdleWindow{1.0};

using kcap::bench::nowNs;

double medianOf(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string readLine(const std::string& path) {
  std::string s;
  std::getline(std::ifstream(path), s);
  return s;
}

// ---- wake-ups ---------------------------------------------------------------------------------

// Voluntary context switches of each thread of a process by thread id, with
// the threads' names.
struct ThreadWakes {
  std::string name;
  double switches = 0;
};
using WakeTable = std::map<std::string, ThreadWakes>;

WakeTable wakesOf(pid_t pid) {
  WakeTable out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(base.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = base + "/" + e->d_name;
    std::ifstream status(dir + "/status");
    double switches = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::atof(line.c_str() + 24);
    out[e->d_name] = ThreadWakes{readLine(dir + "/comm"), switches};
  }
  ::closedir(d);
  return out;
}

// Switches over a window by thread name (threads born inside count whole).
std::map<std::string, double> wakesByName(const WakeTable& before, const WakeTable& after) {
  std::map<std::string, double> out;
  for (const auto& [tid, t] : after) {
    auto b = before.find(tid);
    out[t.name] += t.switches - (b != before.end() ? b->second.switches : 0);
  }
  return out;
}

double total(const std::map<std::string, double>& m) {
  double s = 0;
  for (const auto& kv : m) s += kv.second;
  return s;
}

long threadSwitches() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// What the watched processes did over a window: voluntary context switches
// per process (the calling process less its calling thread, which is
// "caller") and per thread name within each process.
struct WakeWindow {
  double seconds = 0;
  std::map<std::string, double> perProcess;
  std::map<std::string, std::map<std::string, double>> perThread;
};

class WakeWatch {
 public:
  void add(const std::string& name, pid_t pid) { procs_.push_back({name, pid, {}}); }
  void start() {
    for (auto& p : procs_) p.before = wakesOf(p.pid);
    callerBefore_ = threadSwitches();
    start_ = Clock::now();
  }
  WakeWindow stop() const {
    WakeWindow w;
    w.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double caller = static_cast<double>(threadSwitches() - callerBefore_);
    w.perProcess["caller"] = caller;
    for (const auto& p : procs_) {
      std::map<std::string, double> by = wakesByName(p.before, wakesOf(p.pid));
      double sum = total(by);
      if (p.pid == ::getpid()) sum -= caller;
      w.perProcess[p.name] += sum;
      for (const auto& [n, v] : by) w.perThread[p.name][n] += v;
    }
    return w;
  }

 private:
  struct Proc {
    std::string name;
    pid_t pid;
    WakeTable before;
  };
  std::vector<Proc> procs_;
  long callerBefore_ = 0;
  Clock::time_point start_;
};

// Wake-ups per call of a measured window, summed over rounds; with an idle
// window beside it, also less what the processes do on their own in the
// same time (the calling thread does nothing on its own).
struct WakeSums {
  std::map<std::string, double> perCall, perCallLessIdle;
  std::map<std::string, std::map<std::string, double>> perThread;
  int rounds = 0;
  void add(const WakeWindow& calls, double n, const WakeWindow* idle) {
    for (const auto& [name, v] : calls.perProcess) {
      perCall[name] += v / n;
      double own = 0;
      if (idle && idle->seconds > 0 && name != "caller") {
        auto it = idle->perProcess.find(name);
        if (it != idle->perProcess.end()) own = it->second * calls.seconds / idle->seconds;
      }
      if (idle) perCallLessIdle[name] += (v - own) / n;
    }
    for (const auto& [proc, byName] : calls.perThread)
      for (const auto& [name, v] : byName) perThread[proc][name] += v / n;
    ++rounds;
  }
};

// ---- baselines --------------------------------------------------------------------------------

// Client -> server process -> client over a stream socket pair.
// warmup: untimed round trips before the timed ones.
bool socketRoundTrips(int calls, int warmup, std::vector<double>* us, WakeSums* wakes) {
  kcap::bench::SocketRoundTrip sock(kRequestBytes, kReplyBytes);
  // One exchange first: the server runs and waits in its read.
  bool ok = sock.once();
  for (int i = 0; ok && i < warmup; ++i) ok = sock.once();
  WakeWatch watch;
  if (ok) {
    watch.add("server", sock.server());
    watch.start();
  }
  for (int i = 0; ok && i < calls; ++i) {
    const int64_t t0 = nowNs();
    ok = sock.once();
    us->push_back(static_cast<double>(nowNs() - t0) / 1000.0);
  }
  if (ok) wakes->add(watch.stop(), calls, nullptr);
  return ok;
}

bool eventfdWakes(int calls, std::vector<double>* us) {
  kcap::bench::EventfdPing ping;
  bool ok = ping.ok();
  for (int i = 0; ok && i < calls; ++i) {
    double one = 0;
    ok = ping.sample(&one);
    us->push_back(one);
  }
  return ok;
}

// ---- board interrupt to a waiting host thread --------------------------------------------------

using kcap::bench::InterruptPlatform;

// Each raise must come through as one ISR call, one DPC and one pulse:
// *pulsesPerRaise is NaN when not.
bool msiWakes(InterruptPlatform& irq, int calls, std::vector<double>* us, double* pulsesPerRaise) {
  InterruptPlatform::Counts before, after;
  uint32_t n = 0;
  int i = 0;
  const bool ok = irq.wakes([&] { return i++ < calls; }, [&](double one) { us->push_back(one); }, &before, &after, &n);
  if (before.ok && after.ok && n) {
    const double raw = double(after.raw - before.raw), dpc = double(after.dpc - before.dpc),
                 sig = double(after.sig - before.sig);
    *pulsesPerRaise = raw == n && dpc == n ? sig / n : NAN;
  }
  return ok;
}

// ---- the C API --------------------------------------------------------------------------------

// libkcap_sdk.so loaded on its own (its own copies of the platform's
// user-mode pieces), through its exported C functions only.
struct Sdk {
  void* lib = nullptr;
  decltype(&kCAP_System_Init) init = nullptr;
  decltype(&kCAP_System_Close) close = nullptr;
  decltype(&kCAP_Board_GetInitStatus) initStatus = nullptr;
  decltype(&kCAP_Board_GetStatus) status = nullptr;
  decltype(&kCAP_VideoEncoder_GetChannelParams) getEncoder = nullptr;
  decltype(&kCAP_VideoEncoder_SetChannelParams) setEncoder = nullptr;
  decltype(&kCAP_VideoEncoder_Start) startEncoder = nullptr;
  std::string error;

  Sdk() {
    lib = ::dlopen(KCAP_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib) {
      error = ::dlerror();
      return;
    }
    bind(init, "kCAP_System_Init");
    bind(close, "kCAP_System_Close");
    bind(initStatus, "kCAP_Board_GetInitStatus");
    bind(status, "kCAP_Board_GetStatus");
    bind(getEncoder, "kCAP_VideoEncoder_GetChannelParams");
    bind(setEncoder, "kCAP_VideoEncoder_SetChannelParams");
    bind(startEncoder, "kCAP_VideoEncoder_Start");
  }
  template <typename F>
  void bind(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(lib, name));
    if (!f) error = std::string("libkcap_sdk.so lacks ") + name;
  }
};

Sdk& sdk() {
  static Sdk s;
  return s;
}

// A kcapsim with board programs and the library open on its boards.
struct System {
  kcap::bench::SimRoot root;
  std::unique_ptr<kcap::test::Kcapsim> sim;
  std::vector<pid_t> boardPrograms;
  uint32_t boards = 0;
  std::string error;

  explicit System(const std::vector<std::string>& models) {
    Sdk& s = sdk();
    if (!s.error.empty()) {
      error = s.error;
      return;
    }
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    sim = std::make_unique<kcap::test::Kcapsim>(root.path());
    std::vector<std::string> args = {"--board-programs"};
    for (const auto& m : models) args.insert(args.end(), {"--board", m});
    if (!sim->start(args)) {
      error = "kcapsim did not come up";
      return;
    }
    kCAPSystemParams_t params{};
    params.videoInStd = kCAPVideoInStandard_AUTO;
    params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    params.temperatureThreshold = 70;
    params.ipcTimeoutMs = 10000;  // a loaded machine's board programs answer late
    params.logLevel = kCAPDebugLevel_ERROR;
    params.logControl = -1;
    std::snprintf(params.configFile, sizeof params.configFile, "%s", "/nonexistent/kcap.conf");
    const std::string cwd = get_current_dir_name();
    if (::chdir(root.path().c_str()) != 0) {
      error = "chdir";
      return;
    }
    if (s.init(&params, kInitWaitMs) != 0) error = "the library did not open the boards";
    boards = static_cast<uint32_t>(models.size());
    for (uint32_t b = 0; error.empty() && b < boards; ++b)
      if (s.initStatus(b) != 0) error = "board " + std::to_string(b) + " did not come up";
    if (::chdir(cwd.c_str()) != 0) error = "chdir";
    for (const auto& [pid, path] : kcap::test::processesBelow(root.path()))
      if (path.size() >= 7 && path.compare(path.size() - 7, 7, "kcapapp") == 0) boardPrograms.push_back(pid);
  }
  ~System() {
    if (sim) {
      sdk().close();
      sim->stop();
    }
  }

  void watch(WakeWatch* w) const {
    w->add("library", ::getpid());
    w->add("kcapsim", sim->pid());
    for (pid_t p : boardPrograms) w->add("kcapapp", p);
  }

  // Round trips to the board (processor 0) of each call's turn; then as
  // long again (at most kIdleWindow) without calls, for what the processes
  // do on their own.
  // warmup: untimed calls before the timed ones.
  bool requests(int calls, int warmup, const std::vector<uint32_t>& turn, std::vector<double>* us, WakeSums* wakes) {
    Sdk& s = sdk();
    kCAPBoardStatus_t st;
    // One exchange first: every thread on the path has run once.
    for (uint32_t b : turn)
      if (s.status(b, &st, 0) != 0) return false;
    for (int i = 0; i < warmup; ++i)
      if (s.status(turn[static_cast<size_t>(i) % turn.size()], &st, 0) != 0) return false;
    WakeWatch w;
    watch(&w);
    w.start();
    for (int i = 0; i < calls; ++i) {
      const uint32_t b = turn[static_cast<size_t>(i) % turn.size()];
      const int64_t t0 = nowNs();
      if (s.status(b, &st, 0) != 0) return false;
      us->push_back(static_cast<double>(nowNs() - t0) / 1000.0);
    }
    const WakeWindow busy = w.stop();
    w.start();
    std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(
        std::chrono::duration<double>(busy.seconds), kIdleWindow));
    const WakeWindow idle = w.stop();
    wakes->add(busy, calls, &idle);
    return true;
  }

  // Two threads, each asking its own board, at the same time.
  bool concurrentRequests(int calls, std::vector<double>* us) {
    Sdk& s = sdk();
    std::vector<double> mine[2];
    std::atomic<bool> ok{true};
    std::vector<std::thread> t;
    for (uint32_t b = 0; b < 2; ++b)
      t.emplace_back([&, b] {
        kCAPBoardStatus_t st;
        for (int i = 0; i < calls && ok; ++i) {
          const int64_t t0 = nowNs();
          if (s.status(b, &st, 0) != 0) ok = false;
          mine[b].push_back(static_cast<double>(nowNs() - t0) / 1000.0);
        }
      });
    for (auto& x : t) x.join();
    for (auto& m : mine) us->insert(us->end(), m.begin(), m.end());
    return ok;
  }

  // Starts the main stream (H.264 CIF at the inputs' rate) of n channels,
  // half of them on each processor of an 0x8032.
  bool stream(uint32_t n) {
    Sdk& s = sdk();
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t ch = i < (n + 1) / 2 ? i : kInputsPerProcessor + i - (n + 1) / 2;
      const kCAPStreamId_t id{ch, 0};
      VideoEncoderParams_t p{};
      if (s.getEncoder(0, id, &p) != 0) return false;
      p.codec = kCAPVideoCodec_H264;
      p.resolution = kCAPVideoResolution_CIF;
      if (s.setEncoder(0, id, &p) != 0 || s.startEncoder(0, id, true) != 0) return false;
    }
    return true;
  }
};

// ---- rounds and the report ---------------------------------------------------------------------

struct Series {
  std::vector<double> median, p99;
  WakeSums wakes;
  void add(const std::vector<double>& us) {
    const kcap::bench::Figure f = kcap::bench::figureOf(us);
    median.push_back(f.median);
    p99.push_back(f.p99);
  }
};

struct Options {
  int calls = 2000;
  int warmup = 20000;
  int rounds = 3;
  unsigned busy = 4;
  bool threads = false;
  bool twoBoards = false;
  std::vector<uint32_t> streams;
  // Set in a copy of this program that measures one system: "two-boards",
  // or "streams" with one count in streams.
  std::string alone;
};

std::string spread(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char b[128];
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::snprintf(b, sizeof b, "%.1f (%.1f..%.1f)", medianOf(v), *lo, *hi);
  return b;
}

void printWakeLine(const char* what, const std::map<std::string, double>& m, int rounds) {
  std::printf("  wake-ups per call, %s:", what);
  double sum = 0;
  for (const auto& [name, v] : m) {
    std::printf(" %s %.2f", name.c_str(), v / rounds);
    sum += v / rounds;
  }
  std::printf("  (all %.2f)\n", sum);
}

void printWakes(const char* what, const Series& s, bool threads) {
  const WakeSums& w = s.wakes;
  if (w.rounds == 0) return;
  printWakeLine(what, w.perCall, w.rounds);
  if (!w.perCallLessIdle.empty())
    printWakeLine((std::string(what) + ", less the processes' own").c_str(), w.perCallLessIdle, w.rounds);
  if (!threads) return;
  for (const auto& [proc, byName] : w.perThread) {
    std::printf("    %s:", proc.c_str());
    for (const auto& [name, v] : byName)
      if (v / w.rounds >= 0.005) std::printf(" %s %.2f", name.c_str(), v / w.rounds);
    std::printf("\n");
  }
}

// Ratios per round, then their median: a round's figure and its baseline
// were taken side by side.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(a[i] / b[i]);
  return r;
}

void line(const char* name, const Series& s) {
  std::printf("  %-34s median us %-24s p99 us %s\n", name, spread(s.median).c_str(), spread(s.p99).c_str());
}

const char* verdict(double ratio, double limit) { return std::isnan(ratio) ? "n/a" : ratio <= limit ? "met" : "MISSED"; }

// A measurement of a round: it fills the samples (and the wake-ups, where it
// counts them) of its series.
struct Measure {
  Series* series;
  std::function<bool(std::vector<double>* us, WakeSums* wakes)> run;
};

// Rounds under one load.
struct LoadSet {
  unsigned busy = 0;
  std::vector<std::string> loads;  // load average at the start of each round
  bool ok = true;

  std::string title() const { return busy ? "with --busy " + std::to_string(busy) : "without competing load"; }
  std::string loadList() const {
    std::string s;
    for (const auto& l : loads) s += (s.empty() ? "" : ", ") + l;
    return s;
  }
};

// One round: the measurements in turn, side by side, under the set's load.
void measureRound(LoadSet* set, const std::vector<Measure>& measures) {
  std::unique_ptr<kcap::bench::BusyLoad> load;
  if (set->busy) load = std::make_unique<kcap::bench::BusyLoad>(set->busy);
  set->loads.push_back(kcap::bench::loadAverage());
  for (const Measure& m : measures) {
    std::vector<double> us;
    set->ok = set->ok && m.run(&us, &m.series->wakes);
    m.series->add(us);
  }
}

// The rounds of two sets, one without load and one with the competing load
// of --busy (none when it is 0): they alternate, so that both see the same
// machine. round(set) measures one round under the set's load.
template <class Set, class Round>
void alternateRounds(const Options& o, Set* quiet, Set* loaded, Round round) {
  loaded->busy = o.busy;
  for (int r = 0; r < o.rounds && quiet->ok && loaded->ok; ++r) {
    round(quiet);
    if (o.busy) round(loaded);
  }
}

Measure socketMeasure(const Options& o, Series* s, int warmup = 0) {
  return {s, [&o, warmup](std::vector<double>* us, WakeSums* w) { return socketRoundTrips(o.calls, warmup, us, w); }};
}

Measure requestMeasure(const Options& o, System& sys, std::vector<uint32_t> turn, Series* s, int warmup = 0) {
  return {s, [&o, &sys, turn, warmup](std::vector<double>* us, WakeSums* w) {
            return sys.requests(o.calls, warmup, turn, us, w);
          }};
}

// The four figures of the targets under one load, over the rounds.
struct TargetSet : LoadSet {
  Series sock, req, sockSustained, reqSustained, efd, msi;
  double pulses = 0;
  int pulseRounds = 0;
};

void targetRound(const Options& o, TargetSet* t, System& sys, InterruptPlatform& irq) {
  const int wakeCalls = std::max(1, o.calls / 2);
  std::vector<Measure> m = {socketMeasure(o, &t->sock), requestMeasure(o, sys, {0}, &t->req)};
  if (o.warmup > 0)
    m.insert(m.end(), {socketMeasure(o, &t->sockSustained, o.warmup),
                       requestMeasure(o, sys, {0}, &t->reqSustained, o.warmup)});
  m.push_back({&t->efd, [&](std::vector<double>* us, WakeSums*) { return eventfdWakes(wakeCalls, us); }});
  m.push_back({&t->msi, [&](std::vector<double>* us, WakeSums*) {
                 double p = NAN;
                 const bool ok = msiWakes(irq, wakeCalls, us, &p);
                 if (!std::isnan(p)) {
                   t->pulses += p;
                   ++t->pulseRounds;
                 }
                 return ok;
               }});
  measureRound(t, m);
}

bool report(const Options& o, const TargetSet& t) {
  std::printf("\n%s (load average at the rounds' start: %s), %d rounds of %d calls:\n", t.title().c_str(),
              t.loadList().c_str(), o.rounds, o.calls);
  if (!t.ok) {
    std::printf("  a measurement failed\n");
    return false;
  }
  line("Unix-socket round trip", t.sock);
  line("C API request (kCAP_Board_GetStatus)", t.req);
  line("eventfd wake between processes", t.efd);
  line("board interrupt to a host thread", t.msi);
  const double rm = medianOf(ratios(t.req.median, t.sock.median)), rp = medianOf(ratios(t.req.p99, t.sock.p99));
  const double wm = medianOf(ratios(t.msi.median, t.efd.median));
  std::printf("  request / socket: median %.2fx (at most 3: %s), p99 %.2fx (at most 10: %s)\n", rm, verdict(rm, 3),
              rp, verdict(rp, 10));
  std::printf("  interrupt / eventfd: median %.2fx (at most 3: %s); event pulses per interrupt %.2f\n", wm,
              verdict(wm, 3), t.pulseRounds ? t.pulses / t.pulseRounds : NAN);
  if (o.warmup > 0) {
    std::printf("  sustained, after %d calls in a row:\n", o.warmup);
    line("Unix-socket round trip", t.sockSustained);
    line("C API request (kCAP_Board_GetStatus)", t.reqSustained);
    const double sm = medianOf(ratios(t.reqSustained.median, t.sockSustained.median)),
                 sp = medianOf(ratios(t.reqSustained.p99, t.sockSustained.p99));
    std::printf("  sustained request / socket: median %.2fx (at most 3: %s), p99 %.2fx (at most 10: %s)\n", sm,
                verdict(sm, 3), sp, verdict(sp, 10));
  }
  printWakes("socket", t.sock, false);
  printWakes("request", t.req, o.threads);
  return true;
}

bool targets(const Options& o, System& sys, InterruptPlatform& irq) {
  TargetSet quiet, loaded;
  alternateRounds(o, &quiet, &loaded, [&](TargetSet* t) { targetRound(o, t, sys, irq); });
  bool ok = report(o, quiet);
  if (o.busy) ok = report(o, loaded) && ok;
  return ok;
}

// The round trip with a second board open: board 0 asked alone, both asked
// in turn, both asked at once from two threads.
struct TwoBoardSet : LoadSet {
  Series sock, one, alternate, both;
};

bool twoBoards(const Options& o) {
  System sys({"8008", "8008"});
  if (!sys.error.empty()) {
    std::printf("\ntwo boards: %s\n", sys.error.c_str());
    return false;
  }
  TwoBoardSet quiet, loaded;
  alternateRounds(o, &quiet, &loaded, [&](TwoBoardSet* t) {
    measureRound(t, {socketMeasure(o, &t->sock), requestMeasure(o, sys, {0}, &t->one),
                     requestMeasure(o, sys, {0, 1}, &t->alternate),
                     {&t->both, [&](std::vector<double>* us, WakeSums*) {
                        return sys.concurrentRequests(o.calls / 2, us);
                      }}});
  });
  bool ok = true;
  for (const TwoBoardSet* t : {&quiet, &loaded}) {
    if (t == &loaded && !o.busy) continue;
    std::printf("\ntwo 0x8008 boards open, %s (load average at the rounds' start: %s):\n", t->title().c_str(),
                t->loadList().c_str());
    if (!t->ok) {
      std::printf("  a measurement failed\n");
      ok = false;
      continue;
    }
    line("Unix-socket round trip", t->sock);
    line("board 0 asked", t->one);
    line("boards 0 and 1 asked in turn", t->alternate);
    line("both asked at once (two threads)", t->both);
    std::printf("  request / socket: board 0 %.2fx, in turn %.2fx, at once %.2fx\n",
                medianOf(ratios(t->one.median, t->sock.median)), medianOf(ratios(t->alternate.median, t->sock.median)),
                medianOf(ratios(t->both.median, t->sock.median)));
    printWakes("board 0 asked", t->one, o.threads);
    printWakes("in turn", t->alternate, o.threads);
  }
  return ok;
}

bool streaming(const Options& o, uint32_t channels) {
  // The emulated capture at the inputs' full rate, unless the caller chose
  // the cores' settings.
  const bool own = std::getenv("KCAP_CORES_SETTINGS") == nullptr;
  if (own) ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1", 1);
  System sys({"8032"});
  if (own) ::unsetenv("KCAP_CORES_SETTINGS");
  if (!sys.error.empty() || (channels && !sys.stream(channels))) {
    std::printf("\n%u channels streaming: %s\n", channels, sys.error.empty() ? "a stream did not start" : sys.error.c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the streams settle
  LoadSet set;
  Series sock, req;
  const std::string load0 = kcap::bench::loadAverage();
  for (int r = 0; r < o.rounds && set.ok; ++r)
    measureRound(&set, {socketMeasure(o, &sock), requestMeasure(o, sys, {0}, &req)});
  std::printf("\n0x8032 board, %u channels streaming H.264 CIF (load average %s at the start, %s at the end):\n",
              channels, load0.c_str(), kcap::bench::loadAverage().c_str());
  if (!set.ok) {
    std::printf("  a measurement failed\n");
    return false;
  }
  line("Unix-socket round trip", sock);
  line("C API request (kCAP_Board_GetStatus)", req);
  std::printf("  request / socket: median %.2fx, p99 %.2fx\n", medianOf(ratios(req.median, sock.median)),
              medianOf(ratios(req.p99, sock.p99)));
  printWakes("request", req, o.threads);
  return true;
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--threads") {
      o->threads = true;
    } else if (a == "--two-boards") {
      o->twoBoards = true;
    } else if (a == "--calls" && v) {
      o->calls = std::atoi(v);
      ++i;
    } else if (a == "--warmup" && v) {
      o->warmup = std::atoi(v);
      ++i;
    } else if (a == "--rounds" && v) {
      o->rounds = std::atoi(v);
      ++i;
    } else if (a == "--busy" && v) {
      o->busy = static_cast<unsigned>(std::atoi(v));
      ++i;
    } else if (a == "--alone" && v) {
      o->alone = v;
      ++i;
    } else if (a == "--streams" && v) {
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) o->streams.push_back(static_cast<uint32_t>(std::atoi(n.c_str())));
      ++i;
    } else {
      return false;
    }
  }
  for (uint32_t n : o->streams)
    if (n > 32) return false;
  if (!o->alone.empty() && o->alone != "two-boards" && !(o->alone == "streams" && o->streams.size() == 1))
    return false;
  return o->calls >= 10 && o->warmup >= 0 && o->rounds >= 1 && o->busy <= 64;
}

// Measures one system in a fresh copy of this program (its own library
// instance, which finds that system's boards) and waits for it; its output
// goes where this program's does. what names the system in a failure line.
bool alone(const Options& o, const std::string& part, const std::vector<uint32_t>& streams, const std::string& what) {
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) {
    std::printf("\n%s: this program's path is unknown\n", what.c_str());
    return false;
  }
  exe[len] = '\0';
  std::vector<std::string> args = {exe,        "--calls", std::to_string(o.calls), "--rounds", std::to_string(o.rounds),
                                   "--busy",   std::to_string(o.busy), "--alone", part};
  if (o.threads) args.push_back("--threads");
  for (uint32_t n : streams) args.insert(args.end(), {"--streams", std::to_string(n)});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), environ) != 0) {
    std::printf("\n%s: the measuring process did not start\n", what.c_str());
    return false;
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) {
    std::printf("\n%s: the measuring process was lost\n", what.c_str());
    return false;
  }
  if (WIFSIGNALED(status)) std::printf("\n%s: the measuring process ended by signal %d\n", what.c_str(), WTERMSIG(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--calls N>=10] [--warmup N] [--rounds N] [--busy N] [--threads] [--two-boards] "
                 "[--streams N[,N...]] (N of 0..32)\n",
                 argv[0]);
    return 2;
  }
  if (!o.alone.empty()) {
    // A copy of the program started by the one below: it ends with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const bool ok = o.alone == "two-boards" ? twoBoards(o) : streaming(o, o.streams[0]);
    std::fflush(stdout);
    return ok ? 0 : 1;
  }
  std::printf("request %zu bytes, reply %zu bytes; load average %s\n", kRequestBytes, kReplyBytes,
              kcap::bench::loadAverage().c_str());
  bool ok = true;
  {
    InterruptPlatform irq;
    if (!irq.ok || !irq.openEvent()) {
      std::fprintf(stderr, "the interrupt platform did not come up\n");
      return 1;
    }
    System sys({"8008"});
    if (!sys.error.empty()) {
      std::fprintf(stderr, "%s\n", sys.error.c_str());
      return 1;
    }
    ok = targets(o, sys, irq);
  }
  if (o.twoBoards) ok = alone(o, "two-boards", {}, "two boards") && ok;
  for (uint32_t n : o.streams) ok = alone(o, "streams", {n}, std::to_string(n) + " channels streaming") && ok;
  return ok ? 0 : 1;
}
