// Named events shared through the sim root: pulse semantics across threads.
#include <chrono>
#include <thread>
#include <vector>

#include "root_dir.h"

namespace kcap::test {
namespace {

constexpr int kLongMs = 20000;

void waitForWaiters(sim::SharedEvent& e, uint32_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
  while (e.waiters() < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SharedEvent, PulseReleasesEveryWaiterAndOnlyThem) {
  RootDir root;
  sim::SharedEvent owner, user;
  bool created = false;
  ASSERT_TRUE(owner.create(root.path(), "kcap0.msi0", &created));
  EXPECT_TRUE(created);
  ASSERT_TRUE(user.open(root.path(), "kcap0.msi0"));
  constexpr int kThreads = 6;
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = user.wait(kLongMs); });
  waitForWaiters(owner, kThreads);
  EXPECT_FALSE(owner.set());  // was not signalled
  owner.clear();
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, sim::SharedEvent::kSignalled);
  EXPECT_EQ(user.wait(50), sim::SharedEvent::kTimeout);  // the pulse is over
}

TEST(SharedEvent, SetStaysSignalledUntilCleared) {
  RootDir root;
  sim::SharedEvent e;
  ASSERT_TRUE(e.create(root.path(), "ev"));
  e.set();
  EXPECT_TRUE(e.set());  // already signalled
  EXPECT_EQ(e.wait(0), sim::SharedEvent::kSignalled);
  EXPECT_EQ(e.wait(0), sim::SharedEvent::kSignalled);
  e.clear();
  EXPECT_EQ(e.wait(10), sim::SharedEvent::kTimeout);
  bool created = true;
  sim::SharedEvent again;
  ASSERT_TRUE(again.create(root.path(), "ev", &created));
  EXPECT_FALSE(created);
}

TEST(SharedEvent, OpeningAMissingEventFails) {
  RootDir root;
  sim::SharedEvent e;
  EXPECT_FALSE(e.open(root.path(), "kcap3.msi0"));
  EXPECT_FALSE(e.isOpen());
}

}  // namespace
}  // namespace kcap::test
