// One-directional ring of length-framed records in a shared-memory region that
// exactly two parties (host = 0, board = 1) map. The ring lives in the
// consumer's memory; the producer writes into it from the other side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcap/IpcStatus.h"

#ifndef KCAP_IPC_PARTY
#error "KCAP_IPC_PARTY must be defined (0 host, 1 board): link kcap_transport_host or kcap_transport_board"
#endif

namespace kcap {

// Party number of this build: 0 on the host, 1 on the board.
constexpr uint32_t kIpcParty = KCAP_IPC_PARTY;
static_assert(kIpcParty == 0 || kIpcParty == 1, "party is 0 or 1");

#pragma pack(push, 1)
// Control block at the start of every ring region (a wire format).
struct IpcRingControl_t {
  uint32_t flag[2];    // party i wants the lock
  uint32_t turn;       // party that yields when both want the lock
  uint32_t state;      // IpcRingState bits
  uint32_t writeIndex; // producer, under the lock
  uint32_t readIndex;  // consumer, under the lock
  uint32_t capacity;   // consumer, under the lock
};

// Header of every record.
struct IpcRecordHeader_t {
  uint32_t marker;  // kIpcRecordMarker
  uint32_t length;  // payload bytes that follow, at least 1
};
#pragma pack(pop)

static_assert(sizeof(IpcRingControl_t) == 28, "ring control block is 28 bytes");
static_assert(offsetof(IpcRingControl_t, turn) == 8, "turn offset");
static_assert(offsetof(IpcRingControl_t, state) == 12, "state offset");
static_assert(offsetof(IpcRingControl_t, writeIndex) == 16, "write index offset");
static_assert(offsetof(IpcRingControl_t, readIndex) == 20, "read index offset");
static_assert(offsetof(IpcRingControl_t, capacity) == 24, "capacity offset");
static_assert(sizeof(IpcRecordHeader_t) == 8, "record header is 8 bytes");

constexpr uint32_t kIpcRecordMarker = 0xDEADBEEF;
constexpr uint32_t kIpcRingControlSize = sizeof(IpcRingControl_t);
constexpr uint32_t kIpcRecordHeaderSize = sizeof(IpcRecordHeader_t);

enum IpcRingState : uint32_t {
  RING_PRODUCER_RESET = 1,
  RING_CONSUMER_RESET = 2,
  RING_CONSUMER_ATTACHED = 4,
  RING_PRODUCER_ATTACHED = 8,
};

// Longest wait for the two-party lock, on the monotonic clock.
constexpr uint32_t kIpcRingLockTimeoutMs = 100;

// One piece of a gather list; a null pointer is skipped.
struct IpcPiece {
  const void* data;
  uint32_t length;
};

class IpcRingBase {
 public:
  IpcRingBase(const IpcRingBase&) = delete;
  IpcRingBase& operator=(const IpcRingBase&) = delete;

  uint32_t capacity() const { return capacity_; }
  // Bytes between the read and the write index (local copies, no sync).
  uint32_t used() const;
  // Bytes from the write index up to the read index (local copies, no sync).
  uint32_t free() const;
  bool isEmpty() const { return readIndex_ == writeIndex_; }
  bool isValid() const { return valid_ && writeIndex_ < capacity_ && readIndex_ < capacity_; }
  uint32_t party() const { return party_; }

 protected:
  // region: the whole ring region (control block + data area); size in bytes.
  IpcRingBase(void* region, size_t size, uint32_t party);
  ~IpcRingBase() = default;

  // Two-party lock over flag/turn; false when the deadline passed.
  bool lock();
  void unlock();

  uint8_t* data_;
  IpcRingControl_t* control_;
  uint32_t writeIndex_ = 0;
  uint32_t readIndex_ = 0;
  uint32_t capacity_ = 0;
  bool resetRequest_ = true;
  bool detach_ = false;
  bool valid_ = false;
  uint32_t party_;
  uint32_t syncedState_ = 0;  // state word the last synchronisation wrote back
};

class IpcRingProducer : public IpcRingBase {
 public:
  // A producer is built on the region it writes (in the peer's memory).
  IpcRingProducer(void* region, size_t size, uint32_t party = kIpcParty);
  ~IpcRingProducer();

  // Handshake under the lock: 0 when usable, IPC_SYNC_FAILED otherwise.
  int sync();
  // One record gathered from pieces: 0 written (or nothing to write),
  // IPC_SYNC_FAILED not synchronised, IPC_NO_SPACE does not fit.
  int write(const IpcPiece* pieces, uint32_t count);
  int writeOne(const void* data, uint32_t length);

 private:
  // sync; locked tells whether the lock was taken (only then may anything
  // have changed).
  int handshake(bool& locked);
  // Stands for the opening sync of a write when that would only load the read
  // index: nothing else changed since the last sync. Then it loads the read
  // index without the lock and returns true; otherwise it changes nothing.
  bool catchUp();
};

class IpcRingConsumer : public IpcRingBase {
 public:
  // A consumer is built on the region it reads (in its own memory).
  IpcRingConsumer(void* region, size_t size, uint32_t party = kIpcParty);
  ~IpcRingConsumer();

  int sync();
  // Copies the next record's payload into buffer: its length (> 0);
  // IPC_TIMEOUT when nothing complete is there or the ring is not valid;
  // IPC_PROTOCOL_ERROR on a framing error (the ring is then reset);
  // IPC_NULL_POINTER for a null buffer (nothing is consumed).
  int read(void* buffer, uint32_t max);
  // Drops all unread data and tells the producer to realign.
  int requestReset();

 private:
  // True when a sync now would change nothing: no local request is pending,
  // the ring is valid and the shared words still hold what the last sync left
  // there (the read index it published, no new record, no request of the
  // peer). Reads them without the lock; writes nothing.
  bool settled() const;

  uint32_t syncedRead_ = 0;  // read index the last synchronisation published
};

}  // namespace kcap
