// Interrupt delivery: a message raised by the function runs the driver's
// ISR and DPC, which pulse the named event a user thread waits on.
#include <chrono>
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
