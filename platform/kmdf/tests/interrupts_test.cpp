// Interrupt delivery: a message raised by the function runs the driver's
// ISR and DPC, which pulse the named event a user thread waits on; between
// interrupts the interrupt thread polls for as long as they follow closely.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fixture.h"

TEST_F(KernelHostTest, MessageInterruptPulsesTheNamedEvent) {
  HANDLE ev = OpenEvent(SYNCHRONIZE, FALSE, "Global\\test0.msi0");
  ASSERT_NE(ev, nullptr);
  kcap::sim::SharedEvent probe;
  ASSERT_TRUE(probe.open(root_, "test0.msi0"));
  DWORD result = 1;
  std::thread waiter([&] { result = WaitForSingleObject(ev, 20000); });
  for (int i = 0; i < 20000 && probe.waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fn_.raiseMsi(0);
  waiter.join();
  EXPECT_EQ(result, static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(ev, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  fn_.raiseMsi(1);  // no interrupt object for message 1 in this driver
  EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, "Global\\nothing"), nullptr);
  CloseHandle(ev);
}

// The threads a DPC's pulse releases run once the DPC has returned, as on
// the processor that ran it: a wait that starts after a released waiter runs
// again never finds the event still set, however long the DPC takes between
// its set and its clear.
TEST_F(KernelHostTest, APulseReleasesItsWaitersOnlyAfterTheDeferredCall) {
  kcap::test::g_dpcHoldMs = 100;
  HANDLE ev = OpenEvent(SYNCHRONIZE, FALSE, "Global\\test0.msi0");
  ASSERT_NE(ev, nullptr);
  kcap::sim::SharedEvent probe;
  ASSERT_TRUE(probe.open(root_, "test0.msi0"));
  DWORD first = 1, second = 1;
  std::thread waiter([&] {
    first = WaitForSingleObject(ev, 20000);
    second = WaitForSingleObject(ev, 0);
  });
  for (int i = 0; i < 20000 && probe.waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fn_.raiseMsi(0);
  waiter.join();
  EXPECT_EQ(first, static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(second, static_cast<DWORD>(WAIT_TIMEOUT)) << "the waiter ran while the DPC still had the event set";
  CloseHandle(ev);
}

namespace {

// Context switches of this process's thread of that name so far: the times
// it slept (voluntary) and the times it was preempted; -1 when there is no
// such thread.
struct Switches {
  long slept = -1;
  long preempted = -1;
};

Switches switchesOfThread(const std::string& name) {
  Switches s;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return s;
  while (dirent* e = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string n;
    if (!std::getline(comm, n) || n != name) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.slept = std::stol(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.preempted = std::stol(line.substr(27));
    }
  }
  closedir(dir);
  return s;
}

}  // namespace

// Interrupts a millisecond or two apart: the interrupt thread sleeps between
// them when its poll may not grow beyond the usual 20 us; when it may grow to
// 2 s, the thread soon polls through the gaps and sleeps no more.
TEST_F(KernelHostTest, TheInterruptThreadPollsThroughGapsItMayCover) {
  struct Polls {
    int poll = kcap::sim::pollMicroseconds(), answer = kcap::sim::answerPollMicroseconds();
    ~Polls() {
      kcap::sim::setPollMicroseconds(poll);
      kcap::sim::setAnswerPollMicroseconds(answer);
    }
  } saved;
  struct Case {
    const char* what;
    int ceilingUs;
    bool sleeps;
  } cases[] = {{"the usual poll only", 0, true}, {"a poll that may grow to 2 s", 2 * 1000 * 1000, false}};
  constexpr int kInterrupts = 40;
  kcap::sim::setPollMicroseconds(20);
  HANDLE ev = OpenEvent(SYNCHRONIZE, FALSE, "Global\\test0.msi0");
  ASSERT_NE(ev, nullptr);
  kcap::sim::SharedEvent probe;
  ASSERT_TRUE(probe.open(root_, "test0.msi0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kcap::sim::setAnswerPollMicroseconds(c.ceilingUs);
    Switches before = switchesOfThread("kcapsim-irq");  // the thread names itself once it runs
    for (int k = 0; k < 20000 && before.slept < 0; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      before = switchesOfThread("kcapsim-irq");
    }
    ASSERT_GE(before.slept, 0);
    std::atomic<int> released{0};
    std::thread waiter([&] {
      for (int i = 0; i < kInterrupts; ++i) {
        if (WaitForSingleObject(ev, 20000) != WAIT_OBJECT_0) break;
        ++released;
      }
    });
    // Each raised once the waiter waits again, after the one before.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kInterrupts && std::chrono::steady_clock::now() < deadline; ++i) {
      while ((released.load() != i || probe.waiters() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      fn_.raiseMsi(0);
    }
    waiter.join();
    EXPECT_EQ(released.load(), kInterrupts);
    const Switches after = switchesOfThread("kcapsim-irq");
    const long sleeps = after.slept - before.slept, preempted = after.preempted - before.preempted;
    if (c.sleeps) {
      // A thread preempted in its short poll that gets the processor back only
      // after the next interrupt finds that interrupt without a sleep: on a
      // loaded machine such gaps count as not polled through.
      EXPECT_GE(sleeps + preempted, kInterrupts / 2) << "slept " << sleeps << " times, preempted " << preempted;
    } else {
      EXPECT_LT(sleeps, kInterrupts / 2) << "slept " << sleeps << " times";
    }
  }
  CloseHandle(ev);
}
