// Two processes, one per party, over one shared-memory file.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ringpeer/RingPeerShared.h"
#include "shm/SharedFileDevice.h"
#include "TestSupport.h"
#include "kcap/Channel.h"

// POSIX leaves this declaration to the program. spawnPeer passes it on, so the peer inherits this
// test's environment.
extern char** environ;

using namespace kcap;
using namespace kcap::ringpeer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kStallMs = 120000;
constexpr auto kPhaseTimeout = std::chrono::seconds(120);
// The controlling test's records carry this incarnation (the peer checks it).
constexpr uint32_t kControllerIncarnation = 1000;
// Incarnation numbers index an array of this size and 0 is rejected, so 1 to 255 are usable. That
// is why the test requires fewer than 256 cycles.
constexpr uint32_t kMaxIncarnations = 256;

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// because strtoull reports it that way.
uint64_t envCount(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// argv borrows the characters of program and args, which stay alive until posix_spawn returns. The
// program path is also argv[0], and the list must end in a null pointer. The caller has to reap
// the returned pid.
pid_t spawnPeer(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  return pid;
}

// Exit code of the peer, or -1 when it did not end in time (it is killed).
int waitPeer(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Death by a signal is folded into the exit code the way shells do it: SIGKILL gives 128 + 9
      // = 137, so it cannot pass for a clean 0.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // This wait may block, since SIGKILL cannot be caught, and it leaves no zombie behind.
  waitpid(pid, &status, 0);
  return -1;
}

// The condition is tested before the clock, so one that already holds succeeds even with a zero
// timeout.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct PeerKind {
  const char* name;
  const char* program;
  uint32_t party;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of PeerKind.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const PeerKind& kind, std::ostream* os) { *os << kind.name << " peer"; }

const PeerKind kBoardPeer{"board", KCAP_RINGPEER_BOARD, 1};
const PeerKind kHostPeer{"host", KCAP_RINGPEER_HOST, 0};

// A million records of random sizes each way; headers wrap at the end of the
// data area; checksums agree on both sides.
void runExchange(const PeerKind& peer, uint64_t count) {
  test::TempDir dir;
  const std::string file = dir.file("windows");
  ASSERT_EQ(shm::SharedFileDevice::create(file), 0);
  // The test plays the party the peer does not: 0 against the board peer, 1 against the host peer.
  const uint32_t self = 1 - peer.party;
  shm::SharedFileDevice device(file, self);
  ASSERT_TRUE(device.isOpen());
  auto* status = reinterpret_cast<PeerStatus*>(device.userArea());
  AudioStreamChannel channel(&device, "kcap0.0", self);
  IpcRegion region;
  ASSERT_EQ(device.region(CHANNEL_AUDIO_STREAM * 2, region), 0);
  const uint32_t capacity = static_cast<uint32_t>(region.size - kIpcRingControlSize);

  const uint64_t seed = 77;
  const pid_t pid = spawnPeer(peer.program, {"exchange", file, std::to_string(count), "4242"});
  ASSERT_GT(pid, 0);
  const ExchangeResult res = exchange(channel, capacity, count, seed, 1, kStallMs);
  // Raised only after this side's exchange has returned. The peer's words are compared after
  // waitPeer has reaped it, so they can no longer change.
  storeWord(&status->stop, 1u);
  EXPECT_EQ(waitPeer(pid, std::chrono::seconds(300)), 0);

  EXPECT_EQ(res.errors, 0u);
  EXPECT_EQ(loadWord(&status->errors), 0u);
  EXPECT_EQ(res.sent, count);
  EXPECT_EQ(res.received, count);
  EXPECT_EQ(loadWord(&status->received), count);
  EXPECT_EQ(loadWord(&status->sent), count);
  // What one side sent is what the other received, byte for byte.
  EXPECT_EQ(res.sentBytes, loadWord(&status->receivedBytes));
  EXPECT_EQ(res.sentHash, loadWord(&status->receivedHash));
  EXPECT_EQ(res.receivedBytes, loadWord(&status->sentBytes));
  EXPECT_EQ(res.receivedHash, loadWord(&status->sentHash));
  // At least one header must have been split in either direction, or the run has not exercised the
  // wrap it is meant to cover.
  EXPECT_GT(res.headerWraps + loadWord(&status->headerWraps), 0u);
  std::printf("[ exchange ] %s peer: %llu records each way, %llu + %llu bytes, %u + %u split headers, %.2f s\n",
              peer.name, static_cast<unsigned long long>(count), static_cast<unsigned long long>(res.sentBytes),
              static_cast<unsigned long long>(res.receivedBytes), res.headerWraps, loadWord(&status->headerWraps),
              res.seconds);
}

TEST(TwoProcess, MillionRecordsWithBoardPeer) { runExchange(kBoardPeer, envCount("KCAP_EXCHANGE_RECORDS", 1000000)); }

// A tenth of the count, 100000 by default.
TEST(TwoProcess, RecordsWithHostPeer) { runExchange(kHostPeer, envCount("KCAP_EXCHANGE_RECORDS", 1000000) / 10); }

// The surviving side streams both ways while the peer is killed and restarted
// several times: it never reads a partial or stale record, and traffic
// resumes in both directions after each restart.
class KillRestart : public ::testing::TestWithParam<PeerKind> {};

// One channel and two threads live through all cycles while this thread starts, watches and kills
// peers. Cycle k starts a peer with incarnation k, so the receiver can tell from a record which
// process wrote it.
TEST_P(KillRestart, SurvivorNeverReadsPartialOrStaleRecords) {
  const PeerKind peer = GetParam();
  const uint32_t cycles = static_cast<uint32_t>(envCount("KCAP_KILL_CYCLES", 20));
  ASSERT_LT(cycles, kMaxIncarnations);
  test::TempDir dir;
  const std::string file = dir.file("windows");
  ASSERT_EQ(shm::SharedFileDevice::create(file), 0);
  const uint32_t self = 1 - peer.party;
  shm::SharedFileDevice device(file, self);
  ASSERT_TRUE(device.isOpen());
  auto* status = reinterpret_cast<PeerStatus*>(device.userArea());
  NotifierChannel channel(&device, "kcap0.0", self);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> errors{0};
  std::atomic<uint64_t> fromIncarnation[kMaxIncarnations] = {};
  std::thread sender([&] {
    Rng rng(5);
    std::vector<uint8_t> buf(kExchangeMaxRecord);
    uint32_t seq = 1;
    while (!stop) {
      const uint32_t len = static_cast<uint32_t>(sizeof(RecordHead)) + rng.below(kExchangeMaxRecord - sizeof(RecordHead) + 1);
      makeRecord(buf.data(), len, kControllerIncarnation, seq);
      // The number advances only after a successful send, so a failed attempt uses up no sequence
      // number.
      if (channel.send(buf.data(), len, 100) == 0) {
        ++seq;
      }
    }
  });
  std::thread receiver([&] {
    std::vector<uint8_t> in(message::kMaxMessageSize);
    uint32_t newest = 0, lastSeq = 0;
    while (!stop) {
      const int n = channel.receive(in.data(), static_cast<uint32_t>(in.size()), 100);
      // Not counted as an error; going round again also lets the loop notice stop.
      if (n < 0) {
        continue;
      }
      RecordHead h{};
      // The range check also guards the array index used further down.
      if (!checkRecord(in.data(), n, &h) || h.incarnation == 0 || h.incarnation >= kMaxIncarnations) {
        ++errors;  // partial or damaged
        continue;
      }
      if (h.incarnation < newest) {
        ++errors;  // stale: left by an earlier incarnation
        continue;
      }
      // A new incarnation starts its own numbering, so the order check starts over at 0.
      if (h.incarnation > newest) {
        newest = h.incarnation;
        lastSeq = 0;
      }
      // Gaps are accepted: after 3, a 5 passes but another 3 is an error.
      if (h.seq <= lastSeq) {
        ++errors;  // repeated or out of order
      }
      lastSeq = h.seq;
      ++fromIncarnation[h.incarnation];
    }
  });

  std::mt19937 random(12345);
  constexpr uint64_t kProgress = 300;
  for (uint32_t k = 1; k <= cycles; ++k) {
    const pid_t pid = spawnPeer(peer.program, {"stream", file, std::to_string(k)});
    if (pid <= 0) {
      // A fatal assertion would return here with both threads still joinable, which ends the
      // process, so the loop is left instead.
      ADD_FAILURE() << "cannot start " << peer.program;
      break;
    }
    // Both directions must carry 300 records. The incarnation is compared as well because the
    // status words outlive a killed peer and may still hold its counts.
    const bool flowing = waitFor(
        [&] {
          return loadWord(&status->incarnation) == k && loadWord(&status->received) >= kProgress &&
                 fromIncarnation[k].load() >= kProgress;
        },
        std::chrono::duration_cast<std::chrono::seconds>(kPhaseTimeout));
    EXPECT_TRUE(flowing) << "incarnation " << k << ": peer received " << loadWord(&status->received)
                         << ", survivor received " << fromIncarnation[k].load();
    if (k < cycles) {
      // A delay of 0 to 4999 microseconds lets the kill land at different points of the traffic;
      // the fixed seed repeats the same delays in each run.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
      kill(pid, SIGKILL);
      int st = 0;
      // Reaped before the next spawn, so two peers never act for the same party at once.
      waitpid(pid, &st, 0);
    } else {
      // The last peer is asked to stop rather than killed, so its exit code can be checked.
      storeWord(&status->stop, 1u);
      EXPECT_EQ(waitPeer(pid, std::chrono::seconds(120)), 0);
    }
    if (!flowing) {
      break;
    }
  }
  // Both threads use locals of this function by reference, so they must end before it returns and
  // before the totals are read.
  stop = true;
  sender.join();
  receiver.join();
  EXPECT_EQ(errors.load(), 0u) << "survivor saw bad records";
  EXPECT_EQ(loadWord(&status->errors), 0u) << "peer saw bad records";
}

INSTANTIATE_TEST_SUITE_P(Peers, KillRestart, ::testing::Values(kBoardPeer, kHostPeer),
                         [](const ::testing::TestParamInfo<PeerKind>& info) { return std::string(info.param.name); });

}  // namespace
