// Two processes and one set of boards: the second is refused while the first holds them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "SdkFixture.h"

using namespace kcaptest;

namespace {

// Parent and child are split by a fork made before either touches the SDK, so each sets up its own
// backend and SDK instance, and two pipes of 32-bit values keep them in step. The parent opens and
// wakes the child, whose open must fail; it then closes and wakes the child again for an open that
// must succeed. The child makes no gtest checks: it writes raw results, and the parent must read
// them in the order they were written.
std::shared_ptr<FakeBackend> ExclusiveBackend() {
  auto b = std::make_shared<FakeBackend>();
  b->exclusive = true;
  b->functions = {Function("f0", 0x8008, "S1")};
  return b;
}

void Put(int fd, uint32_t v) { ASSERT_EQ(::write(fd, &v, sizeof v), static_cast<ssize_t>(sizeof v)); }
uint32_t Get(int fd) {
  // A failed or short read gives 0xFFFFFFFF, which none of the expected results (9, 1 and 0)
  // equals.
  uint32_t v = 0xFFFFFFFF;
  if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0xFFFFFFFF;
  return v;
}

// The second process: waits for its turns, reports results through the pipe.
[[noreturn]] void SecondProcess(int in, int out) {
  uint32_t v;
  // Blocks until the parent holds the boards; only the arrival counts, not the value.
  if (::read(in, &v, sizeof v) != sizeof v) _exit(2);
  kcap::SetDeviceBackend(ExclusiveBackend());
  LogCapture log;
  kcap::SDK_object& sdk = kcap::SDK_object::Instance();
  const uint32_t first = sdk.Open(DefaultParams(), 5000);
  const uint32_t line = log.Contains("<ERROR> Sdk is currently LOCKED. In use by another process?") ? 1 : 0;
  if (::write(out, &first, sizeof first) < 0 || ::write(out, &line, sizeof line) < 0) _exit(2);
  if (::read(in, &v, sizeof v) != sizeof v) _exit(2);
  const uint32_t second = sdk.Open(DefaultParams(), 5000);
  uint32_t count = 0;
  kCAP_System_GetBoardCount(&count);
  const uint32_t closed = sdk.Close();
  if (::write(out, &second, sizeof second) < 0 || ::write(out, &count, sizeof count) < 0 ||
      ::write(out, &closed, sizeof closed) < 0)
    _exit(2);
  // Ends the child without running exit handlers copied from the parent, and keeps it from
  // returning into the test body.
  _exit(0);
}

}  // namespace

TEST(TwoProcesses, SecondIsRefusedWhileTheFirstHoldsTheBoards) {
  TempDir dir;
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) SecondProcess(toChild[0], toParent[1]);

  auto backend = ExclusiveBackend();
  kcap::SetDeviceBackend(backend);
  kcap::SDK_object& sdk = kcap::SDK_object::Instance();
  sdk.SetMonitorPeriodMs(20);
  ASSERT_EQ(sdk.Open(DefaultParams(), 5000), 0u);
  Put(toChild[1], 1);
  EXPECT_EQ(Get(toParent[0]), 9u);
  EXPECT_EQ(Get(toParent[0]), 1u) << "the LOCKED line";
  EXPECT_EQ(sdk.Close(), 0u);
  backend->StopBoards();
  Put(toChild[1], 2);
  EXPECT_EQ(Get(toParent[0]), 0u) << "the second open after the first closed";
  EXPECT_EQ(Get(toParent[0]), 1u) << "board count";
  EXPECT_EQ(Get(toParent[0]), 0u) << "close";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
