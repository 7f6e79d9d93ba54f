// Named events shared through the sim root: pulse semantics across threads;
// waits on a shared word that poll before they sleep, and the adaptive poll.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "root_dir.h"

namespace kcap::test {
namespace {

constexpr int kLongMs = 20000;

// Sets how long waiters poll for the scope of a test.
class PollFor {
 public:
  explicit PollFor(int us) : saved_(sim::pollMicroseconds()) { sim::setPollMicroseconds(us); }
  ~PollFor() { sim::setPollMicroseconds(saved_); }

 private:
  int saved_;
};

template <typename Ready>
bool waitUntil(Ready ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void waitForWaiters(sim::SharedEvent& e, uint32_t n) {
  waitUntil([&] { return e.waiters() >= n; });
}

// Waiters asleep and waiters still polling (a poll longer than the test)
// are all released by one pulse, which a wait starting after it misses.
TEST(SharedEvent, PulseReleasesEveryWaiterAndOnlyThem) {
  for (int pollUs : {0, 60 * 1000 * 1000}) {
    SCOPED_TRACE(pollUs);
    PollFor poll(pollUs);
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
    PollFor shortPoll(0);
    EXPECT_EQ(user.wait(50), sim::SharedEvent::kTimeout);  // the pulse is over
  }
}

// A set whose wake-up is deferred (as a deferred call's set then clear)
// releases its waiters only at the wake-up, polling ones included.
TEST(SharedEvent, DeferredWakeReleasesTheWaitersOnlyWhenItComes) {
  for (int pollUs : {0, 60 * 1000 * 1000}) {
    SCOPED_TRACE(pollUs);
    PollFor poll(pollUs);
    RootDir root;
    sim::SharedEvent owner, user;
    ASSERT_TRUE(owner.create(root.path(), "kcap0.msi0"));
    ASSERT_TRUE(user.open(root.path(), "kcap0.msi0"));
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = user.wait(kLongMs); });
    waitForWaiters(owner, 1);
    EXPECT_FALSE(owner.signal());
    owner.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result, -1);  // still waiting
    {
      PollFor shortPoll(0);
      EXPECT_EQ(user.wait(0), sim::SharedEvent::kTimeout);  // the set is over
    }
    owner.wake();
    waiter.join();
    EXPECT_EQ(result, sim::SharedEvent::kSignalled);
  }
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

// Two mappings of one shared word and its sleeper count, as two processes
// see them.
struct SharedWord {
  RootDir root;
  sim::SharedFile a, b;
  std::atomic<uint32_t>* word(sim::SharedFile& f) { return reinterpret_cast<std::atomic<uint32_t>*>(f.data()); }
  std::atomic<uint32_t>* sleepers(sim::SharedFile& f) { return word(f) + 1; }
  SharedWord() {
    EXPECT_TRUE(a.create(root.path() + "/word", 4096));
    EXPECT_TRUE(b.open(root.path() + "/word"));
  }
};

// A change made while the waiter sleeps wakes it; one made while it polls
// is seen without a wake-up call (no sleeper is counted when it happens).
TEST(PollThenWait, AChangeReachesASleepingOrPollingWaiter) {
  struct Case {
    const char* name;
    int pollUs;      // the default
    int callPollUs;  // the wait's own (negative: the default)
    bool asleep;     // the waiter sleeps when the word changes
  } cases[] = {
      {"no poll", 0, -1, true},
      {"short poll", 20, -1, true},
      {"poll longer than the test", 60 * 1000 * 1000, -1, false},
      {"the wait's own poll, longer than the test", 0, 60 * 1000 * 1000, false},
      {"the wait's own poll: none", 60 * 1000 * 1000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollFor poll(c.pollUs);
    SharedWord w;
    ASSERT_TRUE(w.a.isOpen() && w.b.isOpen());
    std::atomic<int> result{-1};
    std::thread waiter(
        [&] { result = sim::pollThenWait(w.word(w.b), 0, w.sleepers(w.b), kLongMs, c.callPollUs) ? 1 : 0; });
    if (c.asleep) {
      EXPECT_TRUE(waitUntil([&] { return w.sleepers(w.a)->load() == 1; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.sleepers(w.a)->load(), c.asleep ? 1u : 0u);
    w.word(w.a)->fetch_add(1);
    sim::wakeSleepers(w.word(w.a), w.sleepers(w.a));
    waiter.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(w.sleepers(w.a)->load(), 0u);
  }
}

// The adaptive window: kept while it covers the waits, doubled by a wait
// beyond it within the ceiling, back at the floor after a longer one.
TEST(PollThenWait, TheAdaptiveWindowFollowsTheWaits) {
  struct Case {
    const char* what;
    int pollUs;
    int64_t waitedUs;
    int floorUs, ceilingUs;
    int next;
  } cases[] = {
      {"a wait the window covered", 80, 50, 20, 200, 80},
      {"a wait beyond the window", 20, 50, 20, 200, 40},
      {"doubling stops at the ceiling", 160, 190, 20, 200, 200},
      {"a wait beyond the ceiling", 160, 5000, 20, 200, 20},
      {"no wait at all (a time-out)", 200, INT64_MAX, 20, 200, 20},
      {"a ceiling not above the floor", 20, 10, 20, 0, 20},
      {"a window above a lowered ceiling", 2000, 50, 20, 200, 200},
      {"growth from a floor of 0", 0, 5, 0, 200, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sim::adaptPollMicroseconds(c.pollUs, c.waitedUs, c.floorUs, c.ceilingUs), c.next);
  }
}

TEST(PollThenWait, TimesOutWhenTheWordStays) {
  for (int pollUs : {0, 20}) {
    SCOPED_TRACE(pollUs);
    PollFor poll(pollUs);
    SharedWord w;
    ASSERT_TRUE(w.a.isOpen());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sim::pollThenWait(w.word(w.a), 0, w.sleepers(w.a), 30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    EXPECT_FALSE(sim::pollThenWait(w.word(w.a), 0, w.sleepers(w.a), 0));
    EXPECT_TRUE(sim::pollThenWait(w.word(w.a), 1, w.sleepers(w.a), 0));  // differs already
    EXPECT_EQ(w.sleepers(w.a)->load(), 0u);
  }
}

// Ping-pong over two words through two mappings: a change that falls
// between a waiter's last look and its sleep must still wake it (a lost
// wake-up shows as a round that runs into its time-out). Short polls put
// the hand-over right in that gap.
TEST(PollThenWait, NoWakeUpIsLostInPingPong) {
  constexpr uint32_t kRounds = 3000;
  for (int pollUs : {0, 1, 3, 20}) {
    SCOPED_TRACE(pollUs);
    PollFor poll(pollUs);
    SharedWord w;
    ASSERT_TRUE(w.a.isOpen() && w.b.isOpen());
    // Words 0/1: ping and its sleepers; words 2/3: pong and its sleepers.
    std::atomic<uint32_t>* ping[2] = {w.word(w.a), w.word(w.b)};
    std::atomic<uint32_t>* pong[2] = {w.word(w.a) + 2, w.word(w.b) + 2};
    auto awaitChange = [](std::atomic<uint32_t>* word, uint32_t old) {
      while (word->load() == old)
        if (!sim::pollThenWait(word, old, word + 1, kLongMs)) return false;
      return true;
    };
    std::atomic<int> lost{0};
    std::thread echo([&] {
      for (uint32_t i = 0; i < kRounds; ++i) {
        if (!awaitChange(ping[1], i)) {
          ++lost;
          return;
        }
        pong[1]->store(i + 1);
        sim::wakeSleepers(pong[1], pong[1] + 1);
      }
    });
    for (uint32_t i = 0; i < kRounds && !lost; ++i) {
      ping[0]->store(i + 1);
      sim::wakeSleepers(ping[0], ping[0] + 1);
      if (!awaitChange(pong[0], i)) ++lost;
    }
    echo.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(pong[0]->load(), kRounds);
  }
}

}  // namespace
}  // namespace kcap::test
