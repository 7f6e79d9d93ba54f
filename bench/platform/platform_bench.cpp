// Costs of the virtual platform's paths, each next to the plain Linux
// mechanism it stands in for:
//  - READ_GPREGISTERS, and SEND_INTERRUPT seen by the board;
//  - a board interrupt (MSI 0) through the driver's ISR, DPC and named event
//    to a waiting host thread, next to an eventfd wake between two processes;
//  - a C API request (board status through libkcap_sdk.so against kcapsim and
//    its board program), next to a two-hop Unix-socket relay of the same
//    sizes (client -> relay -> server and back).
// The latency benchmarks report the median and the 99th percentile of their
// samples (median_us, p99_us); the interrupt benchmark also reports how many
// ISR calls, DPC runs and event pulses the driver counted per sample.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/baselines.h"
#include "bench/interrupt_platform.h"
#include "kcap/KcapDevice.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/shm.h"
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

namespace {

using kcap::bench::nowNs;

// Latency samples in microseconds; reported as counters and as the
// benchmark's manual time.
class Samples {
 public:
  void add(benchmark::State& state, double us) {
    us_.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  void report(benchmark::State& state) {
    if (us_.empty()) return;
    const kcap::bench::Figure f = kcap::bench::figureOf(us_);
    state.counters["median_us"] = f.median;
    state.counters["p99_us"] = f.p99;
  }

 private:
  std::vector<double> us_;
};

using Platform = kcap::bench::InterruptPlatform;

Platform& platform() {
  static Platform p;
  return p;
}

void BM_ReadGpRegisters(benchmark::State& state) {
  Platform& p = platform();
  if (!p.ok) return state.SkipWithError("kcapsim did not come up");
  GpRegisters_t gp;
  for (auto _ : state) benchmark::DoNotOptimize(p.device.IoctlReadGpRegisters(gp));
}
BENCHMARK(BM_ReadGpRegisters);

void BM_DoorbellToBoard(benchmark::State& state) {
  Platform& p = platform();
  if (!p.ok) return state.SkipWithError("kcapsim did not come up");
  for (auto _ : state) {
    uint32_t seq = p.port.doorbellSequence();
    p.device.Notify(0);
    p.port.waitDoorbell(seq, 10000);
  }
}
BENCHMARK(BM_DoorbellToBoard);

// One sample: the board raises MSI 0 while a host thread waits on the
// device's notification (the named event of interrupt 0); the time from
// the raise to the waiter running again.
void BM_MsiWakesHostThread(benchmark::State& state) {
  Platform& p = platform();
  if (!p.ok) return state.SkipWithError("kcapsim did not come up");
  if (!p.openEvent()) return state.SkipWithError("no event");
  Samples samples;
  Platform::Counts before, after;
  uint32_t n = 0;
  const bool ok = p.wakes([&] { return state.KeepRunning(); }, [&](double us) { samples.add(state, us); }, &before,
                          &after, &n);
  if (!ok) return state.SkipWithError("a wait timed out: the interrupt did not reach the waiter");
  samples.report(state);
  if (before.ok && after.ok && n) {
    state.counters["isr_per_sample"] = static_cast<double>(after.raw - before.raw) / static_cast<double>(n);
    state.counters["dpc_per_sample"] = static_cast<double>(after.dpc - before.dpc) / static_cast<double>(n);
    state.counters["pulses_per_sample"] = static_cast<double>(after.sig - before.sig) / static_cast<double>(n);
  }
}
BENCHMARK(BM_MsiWakesHostThread)->UseManualTime()->Iterations(2000);

// The same one-way wake-up between two processes with an eventfd: the
// parent writes, the child blocked in read takes the time it woke.
void BM_EventfdWakeBetweenProcesses(benchmark::State& state) {
  kcap::bench::EventfdPing ping;
  Samples samples;
  bool failed = !ping.ok();
  for (auto _ : state) {
    double us = 0;
    if (failed || !ping.sample(&us)) {
      failed = true;
      break;
    }
    samples.add(state, us);
  }
  if (failed) return state.SkipWithError("eventfd ping failed");
  samples.report(state);
}
BENCHMARK(BM_EventfdWakeBetweenProcesses)->UseManualTime()->Iterations(2000);

// ---- C API request next to a Unix-socket relay ------------------------------------------------

constexpr size_t kRequestBytes = kcap::message::kHeaderSize;
constexpr size_t kReplyBytes = kcap::message::kHeaderSize + sizeof(kcap::message::MsgSystemStatus_t);

// libkcap_sdk.so loaded on its own (its own copies of the platform's
// user-mode pieces), against a kcapsim of its own with the board program.
struct SdkOnKcapsim {
  kcap::bench::SimRoot root;
  std::unique_ptr<kcap::test::Kcapsim> sim;
  void* lib = nullptr;
  decltype(&kCAP_System_Init) init = nullptr;
  decltype(&kCAP_System_Close) close = nullptr;
  decltype(&kCAP_Board_GetInitStatus) initStatus = nullptr;
  decltype(&kCAP_Board_GetStatus) status = nullptr;
  std::string error;

  SdkOnKcapsim() {
    lib = dlopen(KCAP_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib) {
      error = dlerror();
      return;
    }
    init = reinterpret_cast<decltype(init)>(dlsym(lib, "kCAP_System_Init"));
    close = reinterpret_cast<decltype(close)>(dlsym(lib, "kCAP_System_Close"));
    initStatus = reinterpret_cast<decltype(initStatus)>(dlsym(lib, "kCAP_Board_GetInitStatus"));
    status = reinterpret_cast<decltype(status)>(dlsym(lib, "kCAP_Board_GetStatus"));
    if (!init || !close || !initStatus || !status) {
      error = "libkcap_sdk.so lacks an export";
      return;
    }
    const std::string previousRoot = getenv("KCAP_SIM_ROOT") ? getenv("KCAP_SIM_ROOT") : "";
    setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    sim = std::make_unique<kcap::test::Kcapsim>(root.path());
    if (!sim->start({"--board-programs", "--board", "8008"})) {
      error = "kcapsim did not come up";
      return;
    }
    kCAPSystemParams_t params{};
    params.videoInStd = kCAPVideoInStandard_AUTO;
    params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    params.temperatureThreshold = 40;
    params.logLevel = kCAPDebugLevel_ERROR;
    params.logControl = -1;
    std::snprintf(params.configFile, sizeof params.configFile, "%s", "/nonexistent/kcap.conf");
    const std::string cwd = get_current_dir_name();
    if (chdir(root.path().c_str()) != 0) {
      error = "chdir";
      return;
    }
    if (init(&params, 30000) != 0 || initStatus(0) != 0) error = "the board did not come up";
    if (chdir(cwd.c_str()) != 0) error = "chdir";
    if (!previousRoot.empty()) setenv("KCAP_SIM_ROOT", previousRoot.c_str(), 1);
  }
  ~SdkOnKcapsim() {
    if (close) close();
    if (sim) sim->stop();
  }
};

SdkOnKcapsim& sdk() {
  static SdkOnKcapsim s;
  return s;
}

void BM_CApiBoardStatusRoundTrip(benchmark::State& state) {
  SdkOnKcapsim& s = sdk();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  Samples samples;
  kCAPBoardStatus_t st;
  for (auto _ : state) {
    const int64_t t0 = nowNs();
    if (s.status(0, &st, 0) != 0) return state.SkipWithError("kCAP_Board_GetStatus failed");
    samples.add(state, static_cast<double>(nowNs() - t0) / 1000.0);
  }
  samples.report(state);
  state.counters["request_bytes"] = kRequestBytes;
  state.counters["reply_bytes"] = kReplyBytes;
}
BENCHMARK(BM_CApiBoardStatusRoundTrip)->UseManualTime()->Iterations(1000);

// Client -> relay -> server and back over stream sockets, a request of the
// C API request's size and a reply of its reply's size, each hop a process.
void BM_UnixSocketRelayRoundTrip(benchmark::State& state) {
  kcap::bench::SocketRoundTrip relay(kRequestBytes, kReplyBytes, 1);
  Samples samples;
  bool failed = !relay.ok();
  for (auto _ : state) {
    if (failed) break;
    const int64_t t0 = nowNs();
    failed = !relay.once();
    samples.add(state, static_cast<double>(nowNs() - t0) / 1000.0);
  }
  if (failed) return state.SkipWithError("relay failed");
  samples.report(state);
  state.counters["request_bytes"] = kRequestBytes;
  state.counters["reply_bytes"] = kReplyBytes;
}
BENCHMARK(BM_UnixSocketRelayRoundTrip)->UseManualTime()->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
