// Shared by the ring peer program, the two-process tests, the demo and the
// benchmark: self-checking test records, the status words in the shared
// file's user area, and the record exchange both processes run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kcap/Channel.h"
#include "kcap/IpcRing.h"

namespace kcap {
namespace ringpeer {

// ---- Test records -----------------------------------------------------------

// 64-bit FNV-1a, continued from a previous value.
inline uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ull) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Small deterministic generator (xorshift64*), the same in every process.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 2654435761ull + 0x9E3779B97F4A7C15ull) {}
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

#pragma pack(push, 1)
// Head of every test record; the body follows, then nothing else.
struct RecordHead {
  uint32_t incarnation;  // which start of the sending process
  uint32_t seq;          // per sender, from 1
  uint32_t length;       // whole record, head included
  uint64_t bodyHash;     // FNV-1a of the body
};
#pragma pack(pop)
static_assert(sizeof(RecordHead) == 20, "record head");

// Fills buf with a record of `length` bytes (>= sizeof(RecordHead)).
inline void makeRecord(uint8_t* buf, uint32_t length, uint32_t incarnation, uint32_t seq) {
  RecordHead h{incarnation, seq, length, 0};
  Rng rng((static_cast<uint64_t>(incarnation) << 32) ^ seq);
  for (uint32_t i = sizeof(h); i < length; ++i) {
    buf[i] = static_cast<uint8_t>(rng.next() >> 56);
  }
  h.bodyHash = fnv1a(buf + sizeof(h), length - sizeof(h));
  std::memcpy(buf, &h, sizeof(h));
}

// True when buf holds one complete, intact record of exactly n bytes.
inline bool checkRecord(const uint8_t* buf, int n, RecordHead* out) {
  if (n < static_cast<int>(sizeof(RecordHead))) {
    return false;
  }
  RecordHead h;
  std::memcpy(&h, buf, sizeof(h));
  if (h.length != static_cast<uint32_t>(n) || fnv1a(buf + sizeof(h), n - sizeof(h)) != h.bodyHash) {
    return false;
  }
  if (out != nullptr) {
    *out = h;
  }
  return true;
}

// ---- The sink's ring ---------------------------------------------------------

// Waiting for the other side of the sink's ring (the ring full for the writer,
// empty for the reader): a short pause first, so that the waiting side leaves
// the control block to the other, and a yield once in a while, so that on a
// busy machine the other side gets the processor.
class RingWait {
 public:
  void pause() {
    for (int i = 0; i < kPauses; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (++misses_ % kMissesPerYield == 0) {
      std::this_thread::yield();
    }
  }
  void reset() { misses_ = 0; }

 private:
  static constexpr int kPauses = 64;
  static constexpr unsigned kMissesPerYield = 16;
  unsigned misses_ = 0;
};

// The sink drains the video stream channel's ring from the host: the host
// writes its region 3, which the board side reads as its region 2.
constexpr uint32_t kSinkWriterRegion = 3;
constexpr uint32_t kSinkReaderRegion = 2;

// ---- Status words in the shared file's user area ----------------------------

struct PeerStatus {
  uint32_t stop;          // set by the controller: finish and exit
  uint32_t ready;         // the peer has built its channel
  uint32_t incarnation;   // incarnation of the running peer
  uint32_t errors;        // bad, stale or out-of-order records the peer saw
  uint64_t received;      // records the peer received (all incarnations)
  uint64_t receivedBytes;
  uint64_t receivedHash;  // running hash over the received payloads
  uint64_t sent;          // records the peer sent (this incarnation)
  uint64_t sentBytes;
  uint64_t sentHash;
  uint32_t lastSeqSeen;   // highest controller seq the peer has received
  uint32_t headerWraps;   // records the peer sent whose ring header straddled the end
};

inline uint32_t loadWord(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void storeWord(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline uint64_t loadWord(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void storeWord(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// ---- Record exchange --------------------------------------------------------

struct ExchangeResult {
  uint64_t sent = 0, sentBytes = 0, sentHash = 1469598103934665603ull;
  uint64_t received = 0, receivedBytes = 0, receivedHash = 1469598103934665603ull;
  uint32_t errors = 0;
  uint32_t headerWraps = 0;  // own records whose 8-byte ring header straddled the end
  double seconds = 0;
};

constexpr uint32_t kExchangeMaxRecord = 1500;
constexpr uint32_t kExchangeSendTimeoutMs = 1000;
constexpr uint32_t kExchangeReceiveTimeoutMs = 100;

// Sends `count` records of random sizes (seeded by `seed`) and receives
// `count` records from the peer at the same time; every received record is
// checked. Gives up when nothing moves for stallMs.
inline ExchangeResult exchange(Channel& channel, uint32_t ringCapacity, uint64_t count, uint64_t seed,
                               uint32_t incarnation, uint32_t stallMs) {
  ExchangeResult res;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> sendFailed{false};
  std::thread sender([&] {
    Rng rng(seed);
    std::vector<uint8_t> buf(kExchangeMaxRecord);
    uint64_t pos = 0;  // write position in the ring; both rings start at 0
    auto lastProgress = std::chrono::steady_clock::now();
    for (uint64_t i = 1; i <= count; ++i) {
      const uint32_t len = static_cast<uint32_t>(sizeof(RecordHead)) + rng.below(kExchangeMaxRecord - sizeof(RecordHead) + 1);
      makeRecord(buf.data(), len, incarnation, static_cast<uint32_t>(i));
      int r;
      while ((r = channel.send(buf.data(), len, kExchangeSendTimeoutMs)) < 0) {
        if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(stallMs)) {
          sendFailed = true;
          return;
        }
      }
      lastProgress = std::chrono::steady_clock::now();
      if (ringCapacity - pos < kIpcRecordHeaderSize) {
        ++res.headerWraps;
      }
      pos = (pos + kIpcRecordHeaderSize + len) % ringCapacity;
      ++res.sent;
      res.sentBytes += len;
      res.sentHash = fnv1a(buf.data(), len, res.sentHash);
    }
  });
  std::vector<uint8_t> in(message::kMaxMessageSize);
  uint32_t lastSeq = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (res.received < count) {
    const int n = channel.receive(in.data(), static_cast<uint32_t>(in.size()), kExchangeReceiveTimeoutMs);
    if (n < 0) {
      if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(stallMs)) {
        ++res.errors;
        break;
      }
      continue;
    }
    lastProgress = std::chrono::steady_clock::now();
    RecordHead h{};
    if (!checkRecord(in.data(), n, &h) || h.seq != lastSeq + 1) {
      ++res.errors;
    } else {
      lastSeq = h.seq;
    }
    ++res.received;
    res.receivedBytes += static_cast<uint32_t>(n);
    res.receivedHash = fnv1a(in.data(), static_cast<size_t>(n), res.receivedHash);
  }
  sender.join();
  if (sendFailed) {
    ++res.errors;
  }
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return res;
}

}  // namespace ringpeer
}  // namespace kcap
