// Round trips through kcapsim: READ_GPREGISTERS, SEND_INTERRUPT seen by the
// board, and MSI 0 from the board to a waiting host thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "kcap/KcapDevice.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/shm.h"
#include "kcapsim_harness.h"

namespace {

struct Platform {
  kcap::test::TempRoot root;
  std::unique_ptr<kcap::test::Kcapsim> sim;
  kcap::KcapDevice device;
  kcap::pcie::BoardPort port;
  bool ok = false;
  Platform() {
    setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    sim = std::make_unique<kcap::test::Kcapsim>(root.path());
    if (!sim->start({"--board", "8008", "--time-scale", "0.2"})) return;
    std::vector<std::string> paths;
    kcap::EnumerateDeviceInterfaces(paths);
    ok = !paths.empty() && device.MapBoardDevice(paths[0]) == 0 && port.attach(root.path(), 0) == 0;
  }
};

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

void BM_MsiWakesHostThread(benchmark::State& state) {
  Platform& p = platform();
  if (!p.ok) return state.SkipWithError("kcapsim did not come up");
  kcap::sim::SharedEvent probe;
  if (!probe.open(p.root.path(), "kcap0.msi0")) return state.SkipWithError("no event");
  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<int> rc{-1};
    std::thread waiter([&] { rc = p.device.WaitNotification(10000, 0); });
    while (probe.waiters() == 0) std::this_thread::yield();
    // Let the previous deferred call re-arm the interrupt: a message that
    // arrives before that is not claimed.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    state.ResumeTiming();
    p.port.raiseMsi(0);
    while (rc.load() == -1) std::this_thread::yield();
    state.PauseTiming();
    waiter.join();
    if (rc != 0) state.SkipWithError("wait failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MsiWakesHostThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
