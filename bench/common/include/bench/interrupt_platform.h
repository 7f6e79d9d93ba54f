// A kcapsim of the benchmark's own without board programs (one 0x8008 at a
// fifth of real time): this process is the board (it raises MSI 0 and sees
// the doorbell through its port) and the host (the driver's device through
// the user-mode library, a thread waiting on its notification).
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/baselines.h"
#include "bench/sim_root.h"
#include "kcap/KcapDevice.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/shm.h"
#include "kcapsim_harness.h"

namespace kcap::bench {

class InterruptPlatform {
 public:
  SimRoot root;
  std::unique_ptr<kcap::test::Kcapsim> sim;
  kcap::KcapDevice device;
  kcap::pcie::BoardPort port;
  bool ok = false;

  InterruptPlatform() {
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    sim = std::make_unique<kcap::test::Kcapsim>(root.path());
    if (!sim->start({"--board", "8008", "--time-scale", "0.2"})) return;
    std::vector<std::string> paths;
    kcap::EnumerateDeviceInterfaces(paths);
    ok = !paths.empty() && device.MapBoardDevice(paths[0]) == 0 && port.attach(root.path(), 0) == 0;
  }
  ~InterruptPlatform() {
    device.UnmapBoardDevice();
    if (sim) sim->stop();
  }
  InterruptPlatform(const InterruptPlatform&) = delete;
  InterruptPlatform& operator=(const InterruptPlatform&) = delete;

  // Opens the named event of interrupt 0, whose waiters wakes() watches.
  bool openEvent() {
    if (!eventOpen_) eventOpen_ = event_.open(root.path(), "kcap0.msi0");
    return eventOpen_;
  }

  // The driver's counters of host interrupt 0, as SEND_INTERRUPT traces them.
  struct Counts {
    unsigned long long raw = 0, dpc = 0, sig = 0;
    bool ok = false;
  };
  Counts counts() {
    Counts c;
    if (device.Notify(0) != 0) return c;
    std::stringstream trace(sim->trace());
    const std::string key = "Received Interrupt Counts [irq0]:";
    for (std::string line; std::getline(trace, line);) {
      const size_t at = line.find(key);
      if (at != std::string::npos)
        c.ok = std::sscanf(line.c_str() + at + key.size(), " rawCount=%llu dpcCount=%llu sigCount=%llu", &c.raw,
                           &c.dpc, &c.sig) == 3;
    }
    return c;
  }

  // Samples while more() holds: the board raises MSI 0 while a host thread
  // waits on the device's notification (the driver's ISR, DPC and named
  // event), and sample() gets the microseconds from the raise to the waiter
  // running again. The raising thread sleeps until the waiter reports back
  // and the waiter sleeps between samples, as in the eventfd ping: a thread
  // spinning here keeps its processor busy, so the scheduler sends the path's
  // wake-ups to other, idle processors, each woken by an inter-processor
  // interrupt. before and after: the driver's counters around the samples;
  // raises: how many there were. False when a wait timed out (the interrupt
  // did not reach the waiter). openEvent() first.
  bool wakes(const std::function<bool()>& more, const std::function<void(double)>& sample, Counts* before,
             Counts* after, uint32_t* raises) {
    std::atomic<uint32_t> requested{0}, completed{0};
    std::atomic<int64_t> wokeNs{0};
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
      uint32_t done = 0;
      for (;;) {
        while (requested.load() == done) kcap::sim::futexWait(&requested, done, 1000);
        if (stop) break;
        const int rc = device.WaitNotification(kWaitMs, 0);
        wokeNs = nowNs();
        if (rc != 0) ++failures;
        completed = ++done;
        kcap::sim::futexWakeAll(&completed);
      }
    });
    *before = counts();
    uint32_t n = 0;
    while (more()) {
      requested = ++n;
      kcap::sim::futexWakeAll(&requested);
      while (event_.waiters() == 0) std::this_thread::sleep_for(std::chrono::microseconds(10));
      // The waiter is asleep and the driver has re-armed its interrupt by now.
      std::this_thread::sleep_for(kWakeSampleGap);
      const int64_t t0 = nowNs();
      port.raiseMsi(0);
      for (uint32_t c = completed.load(); c != n; c = completed.load()) kcap::sim::futexWait(&completed, c, 1000);
      sample(static_cast<double>(wokeNs.load() - t0) / 1000.0);
    }
    stop = true;
    ++requested;
    kcap::sim::futexWakeAll(&requested);
    waiter.join();
    *after = counts();
    *raises = n;
    return failures == 0;
  }

 private:
  static constexpr int kWaitMs = 10000;
  kcap::sim::SharedEvent event_;
  bool eventOpen_ = false;
};

}  // namespace kcap::bench
