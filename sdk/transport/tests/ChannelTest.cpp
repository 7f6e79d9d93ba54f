/*
 * Runs the host and board ends of each channel in one process over one shared file, and checks
 * return codes, bytes and doorbell counts. A typical test builds one channel per party, calls
 * attach, and sends its first record through sendAttached, whose long time-out lets the ring
 * handshake finish before anything is measured. Results are compared as plain numbers: -2 for a
 * channel without rings, -3 for a receive that timed out, -10 for a send to a peer that is not
 * attached. ScriptedDevice stands between channel and file where doorbells must be counted or made
 * to fail.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ChannelFixture.h"
#include "kcap/Channel.h"

using namespace kcap;
using namespace kcap::test;
using Clock = std::chrono::steady_clock;

namespace {

class ChannelTest : public SharedFileTest {};

// Bytes depend on position and seed, so shifted or swapped records show up. With seed 9, byte 20
// is 9 ^ 260, cut to 13. Two different seeds differ at every position.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>(seed ^ (i * 13));
  }
  return v;
}

// Sends with a generous time-out (the handshake needs the receiver's syncs).
int sendAttached(Channel& ch, const std::vector<uint8_t>& data) {
  return ch.send(data.data(), static_cast<uint32_t>(data.size()), 2000);
}

// Both sides synchronise their consumers once more, as their receive threads
// would: afterwards both directions are attached and answered.
void attach(Channel& a, Channel& b) {
  a.fillPercent(false);
  b.fillPercent(false);
}

// Every channel kind pairs the host's producer with the board's consumer of
// the same index, in both directions.
template <typename C>
void checkRoundTrip(ChannelDevice* hostDevice, ChannelDevice* boardDevice, uint8_t seed) {
  C hostSide(hostDevice, "kcap0.0", kHostParty);
  C boardSide(boardDevice, "", kBoardParty);
  attach(hostSide, boardSide);
  attach(hostSide, boardSide);
  ASSERT_TRUE(hostSide.hasRings());
  // Different lengths and seeds per direction, so a record read back from the wrong ring cannot
  // pass.
  const auto down = pattern(1000, seed), up = pattern(3000, seed + 1);
  ASSERT_EQ(sendAttached(hostSide, down), 0);
  std::vector<uint8_t> in(message::kMaxMessageSize);
  ASSERT_EQ(boardSide.receive(in.data(), static_cast<uint32_t>(in.size()), 2000), 1000);
  EXPECT_EQ(0, std::memcmp(in.data(), down.data(), 1000));
  ASSERT_EQ(sendAttached(boardSide, up), 0);
  auto msg = std::make_unique<message::Message_t>();
  ASSERT_EQ(hostSide.receive(*msg, 2000), 3000);
  EXPECT_EQ(0, std::memcmp(msg.get(), up.data(), 3000));
}

TEST_F(ChannelTest, EveryChannelKindCarriesRecordsBothWays) {
  checkRoundTrip<ControlChannel>(host.get(), board.get(), 1);
  checkRoundTrip<VideoStreamChannel>(host.get(), board.get(), 2);
  checkRoundTrip<NotifierChannel>(host.get(), board.get(), 3);
  checkRoundTrip<AudioStreamChannel>(host.get(), board.get(), 4);
  checkRoundTrip<TunnelChannel>(host.get(), board.get(), 5);
}

TEST_F(ChannelTest, SendToPeerWithoutRingsFailsAfterTimeoutRingingEachRound) {
  ScriptedDevice device(host.get());
  NotifierChannel ch(&device, "kcap0.0", kHostParty);
  const auto data = pattern(10, 1);
  const auto start = Clock::now();
  EXPECT_EQ(ch.send(data.data(), 10, 50), -10);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  // One doorbell per 1 ms round: at least one, at most one per millisecond.
  EXPECT_GE(device.notifies.load(), 1);
  // 50 rounds of 1 ms, with two to spare for the first and last attempt.
  EXPECT_LE(device.notifies.load(), 52);
  // Time-out 0: exactly one attempt, one doorbell.
  device.notifies = 0;
  EXPECT_EQ(ch.send(data.data(), 10, 0), -10);
  EXPECT_EQ(device.notifies.load(), 1);
}

TEST_F(ChannelTest, ControlSendReturnsTheFailedDoorbellAlthoughTheRecordIsInTheRing) {
  ScriptedDevice device(host.get());
  ControlChannel hostSide(&device, "kcap0.0", kHostParty);
  ControlChannel boardSide(board.get(), "", kBoardParty);
  attach(hostSide, boardSide);
  const auto data = pattern(77, 9);
  ASSERT_EQ(sendAttached(hostSide, data), 0);
  std::vector<uint8_t> in(1000);
  ASSERT_EQ(boardSide.receive(in.data(), 1000, 1000), 77);
  // From here the doorbell fails, but only after the record was written: the board still reads all
  // 77 bytes. A caller that sees -8 and sends again would therefore deliver the record twice.
  device.notifyResult = -8;
  EXPECT_EQ(hostSide.send(data.data(), 77, 100), -8);
  EXPECT_EQ(boardSide.receive(in.data(), 1000, 1000), 77);
  // A stream channel does not ring after a successful send.
  VideoStreamChannel video(&device, "kcap0.0", kHostParty);
  VideoStreamChannel boardVideo(board.get(), "", kBoardParty);
  attach(video, boardVideo);
  ASSERT_EQ(sendAttached(video, data), 0);
  // Taken after the first send, because rounds spent on the handshake may ring as well.
  const int before = device.notifies.load();
  EXPECT_EQ(video.send(data.data(), 77, 100), 0);
  EXPECT_EQ(device.notifies.load(), before);
}

TEST_F(ChannelTest, ReceiveWithoutTrafficWaitsInTenthsAndTimesOut) {
  ScriptedDevice device(host.get());
  NotifierChannel hostSide(&device, "kcap0.0", kHostParty);
  NotifierChannel boardSide(board.get(), "", kBoardParty);
  attach(hostSide, boardSide);
  std::vector<uint8_t> in(100);
  const auto start = Clock::now();
  EXPECT_EQ(hostSide.receive(in.data(), 100, 300), -3);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  // A receive splits its time-out into ten slices: 300 ms gives waits of 30 ms. The upper bound of
  // 11 waits leaves room for one more slice at the end.
  EXPECT_EQ(device.lastWaitMs.load(), 30u);
  EXPECT_GE(device.waits.load(), 1);
  EXPECT_LE(device.waits.load(), 11);
}

TEST_F(ChannelTest, DoorbellWakesAWaitingReceiver) {
  NotifierChannel hostSide(host.get(), "kcap0.0", kHostParty);
  NotifierChannel boardSide(board.get(), "", kBoardParty);
  attach(hostSide, boardSide);
  // This first exchange completes the handshake, so the timed receive below depends on the
  // doorbell alone.
  ASSERT_EQ(sendAttached(boardSide, pattern(5, 1)), 0);
  std::vector<uint8_t> in(100);
  ASSERT_EQ(hostSide.receive(in.data(), 100, 1000), 5);
  const auto out = pattern(5, 7);
  std::thread sender([&] {
    // Gives the main thread time to enter its wait before the record appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    boardSide.send(out.data(), 5, 1000);
    boardSide.notify();
  });
  // Much shorter than the 2 s slice when the doorbell wakes the wait.
  EXPECT_EQ(hostSide.receive(in.data(), 100, 20000), 5);
  sender.join();
}

TEST_F(ChannelTest, RecordLongerThanBufferIsLostAndTheTimeoutIsTheResult) {
  NotifierChannel hostSide(host.get(), "kcap0.0", kHostParty);
  NotifierChannel boardSide(board.get(), "", kBoardParty);
  attach(hostSide, boardSide);
  ASSERT_EQ(sendAttached(boardSide, pattern(200, 1)), 0);
  std::vector<uint8_t> in(200);
  // Long enough for rounds after the one that met the record: on a slow
  // machine (a sanitizer build) a single round may outlast a short time-out,
  // and the result is then that round's -22.
  EXPECT_EQ(hostSide.receive(in.data(), 100, 1000), -3);
  // The buffer is now large enough for the 200 bytes, yet nothing arrives: the failed read emptied
  // the ring instead of leaving the record for a second try.
  EXPECT_EQ(hostSide.receive(in.data(), 200, 50), -3);
  // Traffic resumes after the reset.
  ASSERT_EQ(sendAttached(boardSide, pattern(150, 2)), 0);
  EXPECT_EQ(hostSide.receive(in.data(), 200, 1000), 150);
}

TEST_F(ChannelTest, ResetDropsUnreadRecords) {
  AudioStreamChannel hostSide(host.get(), "kcap0.0", kHostParty);
  AudioStreamChannel boardSide(board.get(), "", kBoardParty);
  attach(hostSide, boardSide);
  ASSERT_EQ(sendAttached(boardSide, pattern(100, 1)), 0);
  ASSERT_EQ(sendAttached(boardSide, pattern(100, 2)), 0);
  // Discards both unread records, so the next one received must be the 40 bytes sent afterwards.
  EXPECT_EQ(hostSide.reset(), 0);
  ASSERT_EQ(sendAttached(boardSide, pattern(40, 3)), 0);
  std::vector<uint8_t> in(200);
  ASSERT_EQ(hostSide.receive(in.data(), 200, 1000), 40);
  EXPECT_EQ(0, std::memcmp(in.data(), pattern(40, 3).data(), 40));
}

TEST_F(ChannelTest, FillPercentTruncatesLikeTheStatusRecordExpects) {
  ControlChannel hostSide(host.get(), "kcap0.0", kHostParty);
  ControlChannel boardSide(board.get(), "", kBoardParty);
  attach(hostSide, boardSide);
  ASSERT_EQ(sendAttached(hostSide, pattern(1, 1)), 0);
  std::vector<uint8_t> in(message::kMaxMessageSize);
  ASSERT_EQ(boardSide.receive(in.data(), static_cast<uint32_t>(in.size()), 1000), 1);
  EXPECT_EQ(boardSide.fillPercent(false), 0);  // also publishes the read index
  EXPECT_EQ(hostSide.fillPercent(true), 0);
  // 1 MiB ring, capacity 1048548: leave free one byte short of a quarter.
  const uint32_t capacity = 1048548;
  // capacity / 4 is 262137, so 262136 bytes stay free and 786412 are used. The free share is
  // 24.9999 %, cut to 24, and the producer side reports 100 - 24 = 76. The consumer side cuts the
  // used share, 75.0001 %, to 75.
  const uint32_t freeWanted = capacity / 4 - 1;
  const uint32_t usedWanted = capacity - freeWanted;
  std::vector<uint8_t> big(300000);
  uint32_t used = 0;
  while (used < usedWanted) {
    const uint32_t rest = usedWanted - used;
    // Each record also takes an 8-byte header, so the last payload is the rest less 8. The loop
    // sends 300000, 300000 and 186388 bytes, which with three headers makes exactly 786412.
    const uint32_t len = rest - 8 > big.size() ? static_cast<uint32_t>(big.size()) : rest - 8;
    ASSERT_EQ(hostSide.send(big.data(), len, 1000), 0);
    used += len + 8;
  }
  EXPECT_EQ(hostSide.fillPercent(true), 76);
  EXPECT_EQ(boardSide.fillPercent(false), static_cast<int>(static_cast<uint64_t>(usedWanted) * 100 / capacity));
}

TEST_F(ChannelTest, ChannelWithoutRingsRefusesEveryOperation) {
  ScriptedDevice device(host.get());
  device.open = false;
  ControlChannel ch(&device, "kcap0.0", kHostParty);
  EXPECT_FALSE(ch.hasRings());
  std::vector<uint8_t> in(10);
  EXPECT_EQ(ch.send(in.data(), 10, 10), -2);
  EXPECT_EQ(ch.receive(in.data(), 10, 10), -2);
  EXPECT_EQ(ch.reset(), -2);
  EXPECT_EQ(ch.fillPercent(true), -2);
  EXPECT_EQ(ch.fillPercent(false), -2);
  auto msg = std::make_unique<message::Message_t>();
  // transact looks for rings before it checks the header size, so even a message that was never
  // filled in gives -2.
  EXPECT_EQ(ch.transact(*msg, 10), -2);
}

TEST_F(ChannelTest, ConcurrentSendersProduceWholeRecords) {
  NotifierChannel hostSide(host.get(), "kcap0.0", kHostParty);
  NotifierChannel boardSide(board.get(), "", kBoardParty);
  attach(hostSide, boardSide);
  // Finishes the handshake before the threads start; the main thread reads this one-byte record
  // first, so it is not counted below.
  ASSERT_EQ(sendAttached(boardSide, pattern(1, 0)), 0);
  constexpr int kPerThread = 3000;
  auto senderFn = [&](uint8_t tag) {
    std::vector<uint8_t> buf(700);
    for (int i = 0; i < kPerThread; ++i) {
      // Lengths cycle through 2 to 691, which stays within the 700-byte buffer and keeps at least
      // one byte after the tag.
      const uint32_t len = 2 + static_cast<uint32_t>(i % 690);
      buf[0] = tag;
      std::memset(buf.data() + 1, tag, len - 1);
      // Retries the same record until it is accepted, since a full ring is expected while the
      // reader lags behind.
      while (boardSide.send(buf.data(), len, 1000) != 0) {
      }
    }
  };
  std::thread a(senderFn, 0xA1), b(senderFn, 0xB2);
  std::vector<uint8_t> in(1000);
  int counts[2] = {0, 0};
  int bad = 0;
  ASSERT_EQ(hostSide.receive(in.data(), 1000, 1000), 1);
  while (counts[0] + counts[1] < 2 * kPerThread) {
    const int n = hostSide.receive(in.data(), 1000, 5000);
    if (n < 0) {
      ++bad;
      break;
    }
    const uint8_t tag = in[0];
    for (int k = 1; k < n; ++k) {
      // A byte with the other thread's tag means that two sends were mixed within one record.
      bad += in[k] != tag;
    }
    if (tag == 0xA1 || tag == 0xB2) {
      const int t = tag == 0xA1 ? 0 : 1;
      // Records of one sender must arrive in order, so its count so far predicts the next length:
      // after 690 records the cycle restarts at 2. A lost, repeated or reordered record breaks the
      // match.
      bad += n != 2 + counts[t] % 690;
      ++counts[t];
    } else {
      ++bad;
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(counts[0], kPerThread);
  EXPECT_EQ(counts[1], kPerThread);
}

}  // namespace
