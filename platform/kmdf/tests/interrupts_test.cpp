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
