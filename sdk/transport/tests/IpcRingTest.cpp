#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "kcap/IpcRing.h"

using namespace kcap;

namespace {

constexpr uint32_t kHost = 0;
constexpr uint32_t kBoard = 1;

IpcRingControl_t* control(test::Region& r) { return reinterpret_cast<IpcRingControl_t*>(r.data()); }

// A ring in one region with the consumer on the board side and the producer on
// the host side, both attached and answered.
struct RingPair {
  explicit RingPair(size_t size) : region(size) {
    consumer = std::make_unique<IpcRingConsumer>(region.data(), size, kBoard);
    producer = std::make_unique<IpcRingProducer>(region.data(), size, kHost);
    consumer->sync();
    producer->sync();
  }
  int write(const std::vector<uint8_t>& data) { return producer->writeOne(data.data(), static_cast<uint32_t>(data.size())); }
  test::Region region;
  std::unique_ptr<IpcRingConsumer> consumer;
  std::unique_ptr<IpcRingProducer> producer;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return v;
}

TEST(IpcRing, CapacityIsRegionMinusControlBlock) {
  test::Region region(1024 * 1024);
  IpcRingConsumer consumer(region.data(), region.size(), kBoard);
  EXPECT_EQ(consumer.capacity(), 1048548u);
  EXPECT_FALSE(consumer.isValid());
}

TEST(IpcRing, ProducerBuiltBeforeConsumerWaitsForHandshake) {
  test::Region region(4096);
  IpcRingProducer producer(region.data(), region.size(), kHost);
  const auto data = pattern(100, 1);
  EXPECT_EQ(producer.writeOne(data.data(), 100), -10);
  EXPECT_EQ(producer.writeOne(data.data(), 100), -10);
  IpcRingConsumer consumer(region.data(), region.size(), kBoard);
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(consumer.read(out.data(), 4096), -3);  // producer's reset answered, own not yet
  int r = -10;
  for (int i = 0; i < 3 && r != 0; ++i) {
    r = producer.writeOne(data.data(), 100);
  }
  ASSERT_EQ(r, 0);
  ASSERT_EQ(consumer.read(out.data(), 4096), 100);
  EXPECT_EQ(0, std::memcmp(out.data(), data.data(), 100));
}

TEST(IpcRing, RecordHeaderStraddlingTheEndIsReadBack) {
  // Put the write index at capacity - 3 before the record is written.
  for (uint32_t before : {3u, 1u, 7u, 8u, 0u}) {
    RingPair ring(28 + 1000);
    const uint32_t cap = ring.producer->capacity();
    const uint32_t fill = cap - before - 8;  // one record that ends at cap - before
    std::vector<uint8_t> out(cap);
    if (fill > 0 && fill < cap - 9) {
      ASSERT_EQ(ring.write(pattern(fill, 3)), 0);
      ASSERT_EQ(ring.consumer->read(out.data(), cap), static_cast<int>(fill));
      ring.consumer->sync();  // publishes the read index
    }
    const auto data = pattern(500, static_cast<uint8_t>(before));
    ASSERT_EQ(ring.write(data), 0) << "before end " << before;
    ASSERT_EQ(ring.consumer->read(out.data(), cap), 500) << "before end " << before;
    EXPECT_EQ(0, std::memcmp(out.data(), data.data(), 500));
  }
}

// Large records take the streaming copy: every byte must arrive, whatever the
// alignment of source and ring position and wherever the record wraps.
TEST(IpcRing, LargeRecordsArriveWholeAtEveryAlignmentAndWrap) {
  RingPair ring(1024 * 1024);
  const uint32_t capacity = ring.consumer->capacity();
  struct Case {
    uint32_t size;
    uint32_t sourceOffset;  // misaligns the source
  } cases[] = {{256 * 1024, 0}, {300 * 1024 + 3, 1}, {400 * 1024 + 61, 7}, {capacity / 2, 15}, {700 * 1024 + 5, 3}};
  std::vector<uint8_t> out(capacity);
  uint8_t seed = 1;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      std::vector<uint8_t> source = pattern(c.size + c.sourceOffset, seed++);
      ASSERT_EQ(ring.producer->writeOne(source.data() + c.sourceOffset, c.size), 0);
      ASSERT_EQ(ring.consumer->read(out.data(), static_cast<uint32_t>(out.size())), static_cast<int>(c.size));
      ASSERT_EQ(std::memcmp(out.data(), source.data() + c.sourceOffset, c.size), 0);
      ring.consumer->sync();  // hands the space back to the producer
    }
  }
}

TEST(IpcRing, ExactFitLeavesOneByteUnused) {
  for (size_t regionSize : {size_t{28 + 4096}, size_t{1024 * 1024}}) {
    RingPair ring(regionSize);
    const uint32_t cap = ring.producer->capacity();
    EXPECT_EQ(ring.write(pattern(cap - 8, 1)), -11) << regionSize;
    EXPECT_TRUE(ring.producer->isEmpty());
    EXPECT_EQ(ring.write(pattern(cap - 9, 1)), 0) << regionSize;
    EXPECT_EQ(ring.producer->used(), cap - 1);
    EXPECT_EQ(ring.producer->free(), 1u);
    EXPECT_EQ(ring.write(pattern(1, 1)), -11);
    std::vector<uint8_t> out(cap);
    EXPECT_EQ(ring.consumer->read(out.data(), cap), static_cast<int>(cap - 9));
    EXPECT_EQ(0, std::memcmp(out.data(), pattern(cap - 9, 1).data(), cap - 9));
  }
}

TEST(IpcRing, GatherListSkipsNullPiecesAndWritesNothingWhenEmpty) {
  RingPair ring(28 + 4096);
  const IpcPiece nothing[] = {{nullptr, 100}, {nullptr, 5}};
  EXPECT_EQ(ring.producer->write(nothing, 2), 0);
  EXPECT_EQ(ring.producer->write(nullptr, 0), 0);
  EXPECT_TRUE(ring.producer->isEmpty());

  const auto a = pattern(10, 1), b = pattern(20, 2);
  const IpcPiece pieces[] = {{a.data(), 10}, {nullptr, 1000}, {b.data(), 20}};
  ASSERT_EQ(ring.producer->write(pieces, 3), 0);
  std::vector<uint8_t> out(64);
  ASSERT_EQ(ring.consumer->read(out.data(), 64), 30);
  EXPECT_EQ(0, std::memcmp(out.data(), a.data(), 10));
  EXPECT_EQ(0, std::memcmp(out.data() + 10, b.data(), 20));
}

TEST(IpcRing, ReaderBufferTooSmallIsAFramingErrorThatEmptiesTheRing) {
  RingPair ring(28 + 4096);
  ASSERT_EQ(ring.write(pattern(200, 1)), 0);
  ASSERT_EQ(ring.write(pattern(50, 2)), 0);
  EXPECT_EQ(ring.consumer->read(nullptr, 200), -6);  // refused, nothing consumed
  ring.consumer->sync();
  EXPECT_EQ(ring.consumer->used(), 200u + 50u + 16u);
  std::vector<uint8_t> out(200);
  EXPECT_EQ(ring.consumer->read(out.data(), 100), -22);
  EXPECT_EQ(ring.consumer->read(out.data(), 200), -3);  // reset not yet answered
  // The producer answers at its next sync; the record behind is gone too.
  ASSERT_EQ(ring.producer->sync(), 0);
  EXPECT_TRUE(ring.producer->isEmpty());
  EXPECT_EQ(ring.consumer->read(out.data(), 200), -3);
  ASSERT_EQ(ring.write(pattern(60, 3)), 0);
  EXPECT_EQ(ring.consumer->read(out.data(), 200), 60);
}

// Damage to the record header in the data area: each case is a framing error
// that empties the ring, after which traffic resumes.
TEST(IpcRing, DamagedHeadersAreFramingErrors) {
  struct Case {
    const char* what;
    uint32_t marker;
    uint32_t length;
  } kCases[] = {
      {"corrupt marker", 0xDEADBEEE, 100},
      {"length beyond the readable bytes", kIpcRecordMarker, 101},
      {"zero length", kIpcRecordMarker, 0},
      {"huge length", kIpcRecordMarker, 0xFFFFFFF8u},
  };
  for (const Case& c : kCases) {
    RingPair ring(28 + 4096);
    ASSERT_EQ(ring.write(pattern(100, 1)), 0);
    const IpcRecordHeader_t bad{c.marker, c.length};
    std::memcpy(ring.region.data() + kIpcRingControlSize, &bad, sizeof(bad));
    std::vector<uint8_t> out(4096, 0xAA);
    EXPECT_EQ(ring.consumer->read(out.data(), 4096), -22) << c.what;
    EXPECT_EQ(ring.consumer->read(out.data(), 4096), -3) << c.what;
    EXPECT_EQ(ring.consumer->used(), 0u) << c.what;
    // The producer's next write answers the reset and succeeds.
    ASSERT_EQ(ring.write(pattern(30, 9)), 0) << c.what;
    ASSERT_EQ(ring.consumer->read(out.data(), 4096), 30) << c.what;
    EXPECT_EQ(0, std::memcmp(out.data(), pattern(30, 9).data(), 30)) << c.what;
  }
}

TEST(IpcRing, CapacitiesThatDifferNeverBecomeValid) {
  test::Region region(28 + 4096);
  IpcRingConsumer consumer(region.data(), 28 + 4096, kBoard);
  IpcRingProducer producer(region.data(), 28 + 2048, kHost);
  const auto data = pattern(10, 1);
  for (int i = 0; i < 5; ++i) {
    consumer.sync();
    EXPECT_EQ(producer.writeOne(data.data(), 10), -10);
  }
  std::vector<uint8_t> out(64);
  EXPECT_EQ(consumer.read(out.data(), 64), -3);
}

TEST(IpcRing, LockFlagLeftByDeadPeerTimesOutThenNewRingClearsIt) {
  RingPair ring(28 + 4096);
  // The board (consumer side) died holding the lock.
  control(ring.region)->flag[kBoard] = 1;
  control(ring.region)->turn = kBoard;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ring.producer->sync(), -10);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kIpcRingLockTimeoutMs));
  EXPECT_EQ(ring.write(pattern(10, 1)), -10);
  // Another ring built on the region by the surviving side gives up on the
  // lock after its time-out and clears the flags.
  {
    const auto before = std::chrono::steady_clock::now();
    IpcRingProducer second(ring.region.data(), ring.region.size(), kHost);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kIpcRingLockTimeoutMs));
    EXPECT_EQ(control(ring.region)->flag[kBoard], 0u);
    EXPECT_EQ(control(ring.region)->flag[kHost], 0u);
  }
  control(ring.region)->flag[kBoard] = 1;
  control(ring.region)->turn = kBoard;
  // The restarted board builds its ring: flags are cleared, the handshake runs.
  ring.consumer = std::make_unique<IpcRingConsumer>(ring.region.data(), ring.region.size(), kBoard);
  EXPECT_EQ(control(ring.region)->flag[kBoard], 0u);
  std::vector<uint8_t> out(64);
  int r = -10;
  for (int i = 0; i < 3 && r != 0; ++i) {
    r = ring.write(pattern(10, 1));
    ring.consumer->sync();
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(ring.consumer->read(out.data(), 64), 10);
}

// A write that cannot take the lock fails and changes nothing, also when the
// consumer only moved its read index since the producer's last sync.
TEST(IpcRing, WriteThatCannotTakeTheLockPublishesNothing) {
  RingPair ring(28 + 4096);
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(ring.write(pattern(60, 3)), 0);
  ASSERT_EQ(ring.consumer->read(out.data(), 4096), 60);
  ring.consumer->sync();  // publishes the read index
  const uint32_t used = ring.producer->used();
  control(ring.region)->flag[kBoard] = 1;
  control(ring.region)->turn = kBoard;
  EXPECT_EQ(ring.write(pattern(70, 4)), -10);
  EXPECT_EQ(ring.producer->used(), used);
  control(ring.region)->flag[kBoard] = 0;
  EXPECT_EQ(ring.consumer->read(out.data(), 4096), -3);
  ASSERT_EQ(ring.write(pattern(80, 5)), 0);
  ASSERT_EQ(ring.consumer->read(out.data(), 4096), 80);
  EXPECT_EQ(0, std::memcmp(out.data(), pattern(80, 5).data(), 80));
  EXPECT_EQ(ring.consumer->read(out.data(), 4096), -3);
}

TEST(IpcRing, RestartedConsumerNeverSeesWhatTheOldOneLeft) {
  RingPair ring(28 + 4096);
  ASSERT_EQ(ring.write(pattern(100, 1)), 0);
  ASSERT_EQ(ring.write(pattern(100, 2)), 0);
  ring.consumer.reset();
  ring.consumer = std::make_unique<IpcRingConsumer>(ring.region.data(), ring.region.size(), kBoard);
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(ring.consumer->read(out.data(), 4096), -3);
  int r = -10;
  for (int i = 0; i < 3 && r != 0; ++i) {
    r = ring.write(pattern(40, 3));
  }
  ASSERT_EQ(r, 0);
  ASSERT_EQ(ring.consumer->read(out.data(), 4096), 40);
  EXPECT_EQ(0, std::memcmp(out.data(), pattern(40, 3).data(), 40));
  EXPECT_EQ(ring.consumer->read(out.data(), 4096), -3);
}

TEST(IpcRing, RestartedProducerMakesConsumerSkipToItsIndex) {
  RingPair ring(28 + 4096);
  ASSERT_EQ(ring.write(pattern(100, 1)), 0);
  ring.producer.reset();
  ring.producer = std::make_unique<IpcRingProducer>(ring.region.data(), ring.region.size(), kHost);
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(ring.consumer->read(out.data(), 4096), -3);  // the unread record is dropped
  int r = -10;
  for (int i = 0; i < 3 && r != 0; ++i) {
    r = ring.write(pattern(70, 5));
  }
  ASSERT_EQ(r, 0);
  ASSERT_EQ(ring.consumer->read(out.data(), 4096), 70);
  EXPECT_EQ(0, std::memcmp(out.data(), pattern(70, 5).data(), 70));
}

TEST(IpcRing, GarbageControlBlockIsNeverTakenForData) {
  test::Region region(28 + 4096);
  std::memset(region.data(), 0x5A, region.size());
  control(region)->flag[0] = control(region)->flag[1] = 0;
  IpcRingConsumer consumer(region.data(), region.size(), kBoard);
  IpcRingProducer producer(region.data(), region.size(), kHost);
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(consumer.read(out.data(), 4096), -3);
  int r = -10;
  for (int i = 0; i < 3 && r != 0; ++i) {
    r = producer.writeOne("abc", 3);
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(consumer.read(out.data(), 4096), 3);
}

TEST(IpcRing, RegionsTooSmallOrMisalignedAreNeverValid) {
  test::Region region(64);
  IpcRingProducer tiny(region.data(), 36, kHost);
  EXPECT_EQ(tiny.writeOne("a", 1), -10);
  IpcRingConsumer none(nullptr, 4096, kBoard);
  std::vector<uint8_t> out(8);
  EXPECT_EQ(none.read(out.data(), 8), -3);
  EXPECT_EQ(none.sync(), -10);
}

// Two threads, one per party, over rings of odd capacities: every record
// arrives whole and in order while headers and payloads cross the end of the
// data area. The lengths (and so every position in the ring) follow from the
// sequence number alone; the timing decides only who waits.
struct StressCase {
  const char* name;
  size_t regionSize;
  uint32_t records;
  uint32_t minLength;
  uint32_t lengthSpan;  // lengths run over [minLength, minLength + lengthSpan)
  uint32_t maxPieces;   // gather lists of 1..maxPieces pieces
  bool spin;            // retry at once (contention on the control block) or yield
};

uint32_t stressLength(const StressCase& c, uint32_t seq) {
  return c.minLength + static_cast<uint32_t>((seq * 2654435761u) >> 7) % c.lengthSpan;
}

uint8_t stressByte(uint32_t seq, uint32_t k) { return static_cast<uint8_t>((seq * 131u) ^ (k * 7u) ^ (k >> 8)); }

void retryPause(const StressCase& c, uint32_t attempt) {
  if (!c.spin || attempt % 64 == 63) {
    std::this_thread::yield();
  }
}

class RingStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(RingStress, RecordsArriveWholeAndInOrderAcrossTheEnd) {
  const StressCase& c = GetParam();
  RingPair ring(c.regionSize);
  const uint32_t capacity = ring.consumer->capacity();
  // Both indices start at 0: where each record's header lands is known, and
  // the cases must make headers straddle the end at every split.
  std::vector<uint32_t> headerSplits(kIpcRecordHeaderSize, 0);
  uint64_t position = 0;
  for (uint32_t seq = 0; seq < c.records; ++seq) {
    const uint64_t left = capacity - position;
    if (left < kIpcRecordHeaderSize) {
      ++headerSplits[left];
    }
    position = (position + kIpcRecordHeaderSize + stressLength(c, seq)) % capacity;
  }
  for (uint32_t split = 1; split < kIpcRecordHeaderSize; ++split) {
    ASSERT_GT(headerSplits[split], 0u) << "no header split after " << split << " bytes";
  }

  const uint32_t maxLength = c.minLength + c.lengthSpan;
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::vector<uint8_t> buf(maxLength);
    for (uint32_t seq = 0; seq < c.records && !stop; ++seq) {
      const uint32_t len = stressLength(c, seq);
      for (uint32_t k = 0; k < len; ++k) {
        buf[k] = stressByte(seq, k);
      }
      // Cut into up to maxPieces pieces, a null piece between them.
      IpcPiece pieces[16];
      uint32_t count = 0;
      const uint32_t parts = 1 + seq % c.maxPieces;
      uint32_t at = 0;
      for (uint32_t p = 0; p < parts; ++p) {
        const uint32_t end = p + 1 == parts ? len : at + (len - at) / (parts - p);
        pieces[count++] = IpcPiece{buf.data() + at, end - at};
        if (p + 1 < parts) {
          pieces[count++] = IpcPiece{nullptr, 12345};
        }
        at = end;
      }
      for (uint32_t attempt = 0; ring.producer->write(pieces, count) != 0 && !stop; ++attempt) {
        retryPause(c, attempt);
      }
    }
  });
  std::vector<uint8_t> out(maxLength);
  uint32_t next = 0;
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  for (uint32_t attempt = 0; next < c.records && error.empty() && std::chrono::steady_clock::now() < deadline;) {
    const int n = ring.consumer->read(out.data(), maxLength);
    if (n == -3) {
      retryPause(c, attempt++);
      continue;
    }
    if (n != static_cast<int>(stressLength(c, next))) {
      error = "record " + std::to_string(next) + ": length " + std::to_string(n);
    }
    for (int k = 0; k < n && error.empty(); ++k) {
      if (out[k] != stressByte(next, static_cast<uint32_t>(k))) {
        error = "record " + std::to_string(next) + " byte " + std::to_string(k);
      }
    }
    ++next;
  }
  stop = true;
  producer.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(next, c.records);
}

INSTANTIATE_TEST_SUITE_P(
    IpcRing, RingStress,
    ::testing::Values(
        // Records up to 600 bytes, one piece, the losing side yields.
        StressCase{"yielding", 28 + 8192 + 13, 50000, 4, 590, 1, false},
        // Small records in gather lists, both sides retrying at once: the
        // lock and the unlocked looks at the control block are contended
        // all the time.
        StressCase{"small_spinning", 28 + 1021, 60000, 1, 96, 4, true},
        // Records of up to a third of the ring: it is full most of the time.
        StressCase{"large_spinning", 28 + 4096 + 7, 20000, 100, 1300, 3, true}),
    [](const ::testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

}  // namespace
