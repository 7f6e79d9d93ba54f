// The library against the virtual PC: a board whose firmware never signals ready, and a second
// process while the first holds the boards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "SdkTestSupport.h"
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

using namespace kcaptest;

namespace {

constexpr uint32_t kWaitMs = 1500;

kCAPSystemParams_t Params() {
  kCAPSystemParams_t p = DefaultParams();
  p.logLevel = kCAPDebugLevel_NORMAL;
  return p;
}

// Each step passes one 32-bit word. A failed or short read, end of file included, gives
// 0xFFFFFFFF, which matches none of the values the steps expect (0, 1, 2, 8, 9), so the caller's
// comparison fails.
uint32_t Get(int fd) {
  uint32_t v = 0xFFFFFFFF;
  if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0xFFFFFFFF;
  return v;
}
void Put(int fd, uint32_t v) {
  if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) _exit(3);
}

// The forked side, in step with the test body: on 1 it tries Init while the other process holds
// the board and sends two words, on 2 it tries again and sends three. The order of its Puts must
// match the order of the test's Gets. It leaves by _exit, so the copies of sim and root it got
// from the fork are not destroyed here.
[[noreturn]] void SecondProcess(int in, int out) {
  if (Get(in) != 1) _exit(2);
  LogCapture log;
  const kCAPSystemParams_t p = Params();
  Put(out, kCAP_System_Init(&p, kWaitMs));
  Put(out, log.Contains("Sdk is currently LOCKED. In use by another process?") ? 1 : 0);
  if (Get(in) != 2) _exit(2);
  Put(out, kCAP_System_Init(&p, kWaitMs));
  Put(out, kCAP_Board_GetInitStatus(0));
  Put(out, kCAP_System_Close());
  _exit(0);
}

}  // namespace

TEST(Kcapsim, UnreadyBoardTimesOutAndASecondProcessWaitsForTheFirst) {
  kcap::test::TempRoot root;
  kcap::test::Kcapsim sim(root.path());
  ASSERT_TRUE(sim.start({"--board", "8008"})) << sim.output();
  ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // Forked before this process calls the library, so the child inherits no library state from it,
  // but does inherit KCAP_SIM_ROOT.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) SecondProcess(toChild[0], toParent[1]);

  LogCapture log;
  const kCAPSystemParams_t p = Params();
  const auto t0 = std::chrono::steady_clock::now();
  // Init itself succeeds; that the board never became ready shows only in its init status, 8,
  // below.
  EXPECT_EQ(kCAP_System_Init(&p, kWaitMs), 0u);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, kWaitMs);
  EXPECT_LT(ms, kWaitMs + 15000);  // bounded by the board's wait, not by any other
  EXPECT_EQ(kCAP_Board_GetInitStatus(0), 8u);
  kCAPBoardAttributes_t a{};
  a.size = sizeof a;
  ASSERT_EQ(kCAP_System_GetBoardAttributes(0, &a), 0u);
  EXPECT_EQ(a.deviceId, 0x8008u);
  EXPECT_TRUE(log.Contains("Timeout waiting for ready signal: Processor stalled"));

  Put(toChild[1], 1);
  EXPECT_EQ(Get(toParent[0]), 9u) << "second process while the first holds the board";
  EXPECT_EQ(Get(toParent[0]), 1u) << "LOCKED line";
  // Close has to come before the 2, which sends the child into its second Init.
  EXPECT_EQ(kCAP_System_Close(), 0u);
  Put(toChild[1], 2);
  EXPECT_EQ(Get(toParent[0]), 0u) << "second process after the first closed";
  EXPECT_EQ(Get(toParent[0]), 8u) << "its board's init status";
  EXPECT_EQ(Get(toParent[0]), 0u) << "its close";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A second cycle in this process.
  EXPECT_EQ(kCAP_System_Init(&p, kWaitMs), 0u);
  EXPECT_EQ(kCAP_System_Close(), 0u);
  sim.stop();
}
