#include "kcap/IpcRing.h"

#include <chrono>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kcap {

namespace {

// Words of the control block, by index.
enum Word : size_t { W_FLAG0 = 0, W_FLAG1 = 1, W_TURN = 2, W_STATE = 3, W_WRITE = 4, W_READ = 5, W_CAPACITY = 6 };

inline uint32_t* word(IpcRingControl_t* c, size_t w) { return reinterpret_cast<uint32_t*>(c) + w; }

// Large records go into the ring with streaming stores: the lines then reach
// the peer from memory instead of from this core's cache, which is what
// bounds a cross-process copy of this size.
constexpr uint32_t kStreamingCopyMin = 256 * 1024;

void ringCopy(uint8_t* dst, const void* src, uint32_t n) {
#if defined(__SSE2__)
  if (n >= kStreamingCopyMin) {
    const auto* s = static_cast<const uint8_t*>(src);
    // Head up to 16-byte alignment of the destination.
    uint32_t head = static_cast<uint32_t>((16 - (reinterpret_cast<uintptr_t>(dst) & 15)) & 15);
    std::memcpy(dst, s, head);
    uint32_t i = head;
    for (; i + 64 <= n; i += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    }
    std::memcpy(dst + i, s + i, n - i);
    _mm_sfence();  // ordered before the write index is published
    return;
  }
#endif
  std::memcpy(dst, src, n);
}

// Ordering. The lock follows Peterson's algorithm with one full barrier: the
// own flag is stored relaxed and published by the exchange on the turn word
// (acquire-release), whose single modification order settles which party
// yields; the peer's flag and the turn are read with acquire, so whichever
// store lets a party in (the peer's release of its flag, or the peer's later
// exchange on the turn) orders everything the peer did under the lock before
// what this party does under it. Release of the lock is a release store.
// The state, index and capacity words are only written under the lock, which
// orders them, and the payload bytes around them: the producer's copy into
// the ring is ordered before the write index it publishes, the consumer's
// copy out of it before the read index it publishes. Outside the lock a
// party only compares them with what it left there (peek), and the producer
// takes the read index with acquire (IpcRingProducer::catchUp).
inline uint32_t* flagWord(IpcRingControl_t* c, uint32_t party) { return word(c, W_FLAG0 + party); }
inline uint32_t loadLocked(IpcRingControl_t* c, size_t w) { return __atomic_load_n(word(c, w), __ATOMIC_RELAXED); }
inline void storeLocked(IpcRingControl_t* c, size_t w, uint32_t v) { __atomic_store_n(word(c, w), v, __ATOMIC_RELAXED); }

// A word of the control block read outside the lock: only compared with what
// this party last left there (or, for the peer's lock flag, with 0).
inline uint32_t peek(const IpcRingControl_t* c, size_t w) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(c) + w, __ATOMIC_RELAXED);
}

// Spins between two readings of the clock while the lock is held by the peer:
// a few microseconds at most, far below the time-out.
constexpr int kSpinsPerClockRead = 64;

// Index arithmetic modulo the capacity; n is at most the capacity.
inline uint32_t advance(uint32_t index, uint32_t n, uint32_t capacity) {
  const uint32_t left = capacity - index;
  return n < left ? index + n : n - left;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield" ::: "memory");
#endif
}

}  // namespace

IpcRingBase::IpcRingBase(void* region, size_t size, uint32_t party)
    : data_(nullptr), control_(nullptr), party_(party & 1u) {
  // A region too small for a control block and one record, too large for the
  // 32-bit indices, or misaligned for the control words, is never valid.
  if (region == nullptr || size <= kIpcRingControlSize + kIpcRecordHeaderSize || size > 0x7FFFFFFFu ||
      (reinterpret_cast<uintptr_t>(region) & 3u) != 0) {
    return;
  }
  control_ = static_cast<IpcRingControl_t*>(region);
  data_ = static_cast<uint8_t*>(region) + kIpcRingControlSize;
  capacity_ = static_cast<uint32_t>(size - kIpcRingControlSize);
  if (lock()) {
    unlock();
  } else {
    // The peer died holding the lock: clear it and go on.
    __atomic_store_n(flagWord(control_, 0), 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(flagWord(control_, 1), 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(word(control_, W_TURN), 0u, __ATOMIC_SEQ_CST);
  }
}

bool IpcRingBase::lock() {
  const uint32_t peer = 1u - party_;
  uint32_t* const own = flagWord(control_, party_);
  const uint32_t* const peerFlag = flagWord(control_, peer);
  uint32_t* const turn = word(control_, W_TURN);
  __atomic_store_n(own, 1u, __ATOMIC_RELAXED);
  __atomic_exchange_n(turn, peer, __ATOMIC_ACQ_REL);
  auto mayEnter = [&] {
    return __atomic_load_n(peerFlag, __ATOMIC_ACQUIRE) == 0 || __atomic_load_n(turn, __ATOMIC_ACQUIRE) != peer;
  };
  if (mayEnter()) {
    return true;
  }
  // The peer holds the lock or is about to: only now does the time-out run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIpcRingLockTimeoutMs);
  for (;;) {
    for (int i = 0; i < kSpinsPerClockRead; ++i) {
      cpuRelax();
      if (mayEnter()) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      __atomic_store_n(own, 0u, __ATOMIC_RELEASE);
      return false;
    }
  }
}

void IpcRingBase::unlock() { __atomic_store_n(flagWord(control_, party_), 0u, __ATOMIC_RELEASE); }

uint32_t IpcRingBase::used() const {
  if (!isValid()) {
    return 0;
  }
  return writeIndex_ >= readIndex_ ? writeIndex_ - readIndex_ : capacity_ - readIndex_ + writeIndex_;
}

uint32_t IpcRingBase::free() const {
  if (!isValid()) {
    return 0;
  }
  if (readIndex_ == writeIndex_) {
    return capacity_;
  }
  return readIndex_ > writeIndex_ ? readIndex_ - writeIndex_ : capacity_ - writeIndex_ + readIndex_;
}

// ---- Producer ---------------------------------------------------------------

IpcRingProducer::IpcRingProducer(void* region, size_t size, uint32_t party) : IpcRingBase(region, size, party) {
  sync();
}

IpcRingProducer::~IpcRingProducer() {
  detach_ = true;
  sync();
}

int IpcRingProducer::sync() {
  bool locked = false;
  return handshake(locked);
}

int IpcRingProducer::handshake(bool& locked) {
  locked = control_ != nullptr && lock();
  if (!locked) {
    return IPC_SYNC_FAILED;
  }
  uint32_t state = loadLocked(control_, W_STATE);
  const uint32_t sharedRead = loadLocked(control_, W_READ);
  const uint32_t sharedCapacity = loadLocked(control_, W_CAPACITY);
  if (detach_) {
    state &= ~static_cast<uint32_t>(RING_PRODUCER_ATTACHED);
  } else {
    state |= RING_PRODUCER_ATTACHED;
  }
  if (resetRequest_) {
    state |= RING_PRODUCER_RESET;
  }
  if (state & RING_CONSUMER_RESET) {
    state &= ~static_cast<uint32_t>(RING_CONSUMER_RESET);
    writeIndex_ = sharedRead;  // the ring becomes empty
  }
  storeLocked(control_, W_STATE, state);
  storeLocked(control_, W_WRITE, writeIndex_);
  storeLocked(control_, W_READ, sharedRead);
  storeLocked(control_, W_CAPACITY, sharedCapacity);
  unlock();
  syncedState_ = state;

  readIndex_ = sharedRead;
  valid_ = (state & RING_CONSUMER_ATTACHED) != 0 && sharedCapacity == capacity_ && (state & RING_PRODUCER_RESET) == 0;
  resetRequest_ = false;
  return isValid() ? IPC_SUCCESS : IPC_SYNC_FAILED;
}

int IpcRingProducer::write(const IpcPiece* pieces, uint32_t count) {
  uint64_t sum = 0;
  for (uint32_t i = 0; pieces != nullptr && i < count; ++i) {
    if (pieces[i].data != nullptr) {
      sum += pieces[i].length;
    }
  }
  // When the opening sync would only load the read index, the lock is left
  // alone until the closing one. That one then stands for both: should the
  // peer take the lock in between and never give it back, the write fails as
  // a failed opening sync would, with nothing changed.
  const uint32_t readBefore = readIndex_;
  const bool skipOpening = catchUp();
  if (!skipOpening) {
    const int r = sync();
    if (r < 0) {
      return r;
    }
  }
  const uint32_t available = free();
  if (sum == 0) {
    return IPC_SUCCESS;
  }
  // One byte always stays unused so that a full ring never looks empty.
  if (!(static_cast<uint64_t>(available) > sum + kIpcRecordHeaderSize)) {
    return IPC_NO_SPACE;
  }
  auto copyIn = [this](const void* src, uint32_t n) {
    const uint32_t first = n < capacity_ - writeIndex_ ? n : capacity_ - writeIndex_;
    ringCopy(data_ + writeIndex_, src, first);
    if (n > first) {
      ringCopy(data_, static_cast<const uint8_t*>(src) + first, n - first);
    }
    writeIndex_ = advance(writeIndex_, n, capacity_);
  };
  const uint32_t start = writeIndex_;
  const IpcRecordHeader_t header{kIpcRecordMarker, static_cast<uint32_t>(sum)};
  copyIn(&header, sizeof(header));
  for (uint32_t i = 0; i < count; ++i) {
    if (pieces[i].data != nullptr && pieces[i].length != 0) {
      copyIn(pieces[i].data, pieces[i].length);
    }
  }
  bool locked = false;
  handshake(locked);  // publishes the new write index
  if (!locked && skipOpening) {
    writeIndex_ = start;  // not published: the record is not written
    readIndex_ = readBefore;
    return IPC_SYNC_FAILED;
  }
  return IPC_SUCCESS;
}

int IpcRingProducer::writeOne(const void* data, uint32_t length) {
  const IpcPiece piece{data, length};
  return write(&piece, 1);
}

bool IpcRingProducer::catchUp() {
  if (!valid_ || resetRequest_ || detach_ || control_ == nullptr) {
    return false;
  }
  // The consumer publishes its read index with release, after its copy out of
  // the space it frees: acquiring it orders that copy before ours into it.
  // The words read after it are then at least as new as the consumer's last
  // sync that is seen; when they still hold what the last sync of this party
  // left there, a sync would find no request, no detach, no other capacity.
  // With the peer's lock flag up a sync would wait (or time out): then it runs.
  const uint32_t sharedRead = __atomic_load_n(word(control_, W_READ), __ATOMIC_ACQUIRE);
  if (sharedRead >= capacity_ || peek(control_, W_STATE) != syncedState_ || peek(control_, W_WRITE) != writeIndex_ ||
      peek(control_, W_CAPACITY) != capacity_ || peek(control_, W_FLAG0 + (1u - party_)) != 0) {
    return false;
  }
  readIndex_ = sharedRead;
  return true;
}

// ---- Consumer ---------------------------------------------------------------

IpcRingConsumer::IpcRingConsumer(void* region, size_t size, uint32_t party) : IpcRingBase(region, size, party) {
  sync();
}

IpcRingConsumer::~IpcRingConsumer() {
  detach_ = true;
  sync();
}

int IpcRingConsumer::sync() {
  if (control_ == nullptr || !lock()) {
    return IPC_SYNC_FAILED;
  }
  uint32_t state = loadLocked(control_, W_STATE);
  const uint32_t sharedWrite = loadLocked(control_, W_WRITE);
  if (detach_) {
    state &= ~static_cast<uint32_t>(RING_CONSUMER_ATTACHED);
  } else {
    state |= RING_CONSUMER_ATTACHED;
  }
  if (resetRequest_) {
    state |= RING_CONSUMER_RESET;
  }
  if (state & RING_PRODUCER_RESET) {
    state &= ~static_cast<uint32_t>(RING_PRODUCER_RESET);
    readIndex_ = sharedWrite;  // unread data is dropped
  }
  storeLocked(control_, W_STATE, state);
  storeLocked(control_, W_WRITE, sharedWrite);
  __atomic_store_n(word(control_, W_READ), readIndex_, __ATOMIC_RELEASE);  // see catchUp
  storeLocked(control_, W_CAPACITY, capacity_);
  unlock();
  syncedState_ = state;
  syncedRead_ = readIndex_;

  writeIndex_ = sharedWrite;
  resetRequest_ = false;
  valid_ = (state & (RING_CONSUMER_RESET | RING_PRODUCER_ATTACHED)) == RING_PRODUCER_ATTACHED;
  return isValid() ? IPC_SUCCESS : IPC_SYNC_FAILED;
}

bool IpcRingConsumer::settled() const {
  // After a sync that left the ring valid, the shared state, write index,
  // read index and capacity equal the state written and the own copies. Any
  // change by the producer, or a record read since, shows as a difference.
  // With the peer's lock flag up a sync would wait (or time out): then it runs.
  // A record read since the last sync needs one, which is known without
  // looking (and so without pulling the line away from the producer).
  return valid_ && !resetRequest_ && !detach_ && control_ != nullptr && readIndex_ == syncedRead_ &&
         peek(control_, W_STATE) == syncedState_ && peek(control_, W_WRITE) == writeIndex_ &&
         peek(control_, W_READ) == readIndex_ && peek(control_, W_CAPACITY) == capacity_ &&
         peek(control_, W_FLAG0 + (1u - party_)) == 0;
}

int IpcRingConsumer::read(void* buffer, uint32_t max) {
  if (buffer == nullptr) {
    return IPC_NULL_POINTER;  // the caller's fault: nothing is consumed
  }
  // Validity is taken from the fields the sync leaves. A consumer polling a
  // ring in which nothing changed since its last sync (the read index it
  // published, no new record, no request) skips it: it would only write back
  // what is there, and the control block's cache line stays with the
  // producer.
  if (!settled()) {
    sync();
  }
  if (!isValid()) {
    return IPC_TIMEOUT;
  }
  const uint32_t available = used();
  if (available < kIpcRecordHeaderSize) {
    return IPC_TIMEOUT;
  }
  auto copyOut = [this](void* dst, uint32_t n) {
    const uint32_t first = n < capacity_ - readIndex_ ? n : capacity_ - readIndex_;
    std::memcpy(dst, data_ + readIndex_, first);
    if (n > first) {
      std::memcpy(static_cast<uint8_t*>(dst) + first, data_, n - first);
    }
    readIndex_ = advance(readIndex_, n, capacity_);
  };
  IpcRecordHeader_t header;
  copyOut(&header, sizeof(header));
  // A zero length is a framing error too: there is no payload to hand out.
  if (header.marker != kIpcRecordMarker || header.length == 0 ||
      static_cast<uint64_t>(header.length) + kIpcRecordHeaderSize > available || header.length > max ||
      header.length > 0x7FFFFFFFu) {
    resetRequest_ = true;
    valid_ = false;  // nothing more is read until the reset is answered
    sync();
    return IPC_PROTOCOL_ERROR;
  }
  copyOut(buffer, header.length);
  return static_cast<int>(header.length);
}

int IpcRingConsumer::requestReset() {
  resetRequest_ = true;
  valid_ = false;
  return sync();
}

}  // namespace kcap
