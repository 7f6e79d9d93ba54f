/*
 * Pairs an outgoing and an incoming ring, both found through a ChannelDevice, and turns their
 * single attempts into calls with a time-out. Sending and receiving take separate mutexes, held
 * for one ring attempt and released while waiting, so neither direction blocks the other. The base
 * send notifies the peer only after a refused write; ControlChannel and TunnelChannel also notify
 * after a successful one. The wait loops are interruption points for Boost threads.
 */
#include "kcap/Channel.h"

#include <chrono>
#include <thread>

#include <boost/thread/thread.hpp>

#include "kcap/Transaction.h"
#include "kcap/TransportLog.h"

namespace kcap {

namespace {

using Clock = std::chrono::steady_clock;

// Where another thread asked the calling thread to stop (Boost.Thread).
inline void interruptionPoint() { boost::this_thread::interruption_point(); }

}  // namespace

Channel::Channel(ChannelDevice* device, uint32_t index, uint32_t consumerRegion, uint32_t producerRegion,
                 std::string name, uint32_t party)
    : device_(device), index_(index), name_(std::move(name)) {
  if (device_ == nullptr) {
    return;
  }
  IpcRegion region;
  if (device_->region(producerRegion, region) == 0 && region.pointer != nullptr) {
    producer_ = std::make_shared<IpcRingProducer>(region.pointer, region.size, party);
  }
  // Cleared so that a failed query cannot leave the producer's region here for the consumer to
  // use.
  region = IpcRegion{};
  if (device_->region(consumerRegion, region) == 0 && region.pointer != nullptr) {
    consumer_ = std::make_shared<IpcRingConsumer>(region.pointer, region.size, party);
  }
}

Channel::~Channel() = default;

int Channel::send(const void* data, uint32_t length, uint32_t timeoutMs) {
  const IpcPiece piece{data, length};
  return send(&piece, 1, timeoutMs);  // virtual: a subclass's override applies
}

int Channel::send(const IpcPiece* pieces, uint32_t count, uint32_t timeoutMs) {
  if (!producer_) {
    return IPC_NOT_OPEN;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int r;
    {
      // One lock covers the whole record, so pieces of two senders cannot interleave.
      std::lock_guard<std::recursive_mutex> lock(sendMutex_);
      r = producer_->write(pieces, count);
    }
    if (r >= 0) {
      return r;
    }
    notify();
    std::this_thread::sleep_for(std::chrono::milliseconds(kSendRetrySleepMs));
    interruptionPoint();
    // Tested after the attempt, so a time-out of 0 still tries once; the ring's own error is
    // returned, such as IPC_NO_SPACE.
    if (Clock::now() >= deadline) {
      return r;
    }
  }
}

int Channel::receive(void* buffer, uint32_t max, uint32_t timeoutMs) {
  if (!consumer_) {
    return IPC_NOT_OPEN;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int r;
    {
      std::lock_guard<std::recursive_mutex> lock(receiveMutex_);
      r = consumer_->read(buffer, max);
    }
    if (r >= 0) {
      return r;
    }
    // Waiting in slices makes the loop look at the ring again even if no notification comes.
    waitNotification(timeoutMs / kReceiveSlices);
    interruptionPoint();
    if (Clock::now() >= deadline) {
      return r;
    }
  }
}

int Channel::receive(message::Message_t& message, uint32_t timeoutMs) {
  return receive(static_cast<void*>(&message), message::kMaxMessageSize, timeoutMs);
}

int Channel::notify() {
  if (device_ == nullptr) {
    return IPC_NOT_OPEN;
  }
  return device_->notify(index_);
}

int Channel::reset() {
  if (!consumer_) {
    return IPC_NOT_OPEN;
  }
  std::lock_guard<std::recursive_mutex> lock(receiveMutex_);
  // The ring's result is dropped because it reports failure until the producer answers the reset;
  // until then reads yield nothing.
  consumer_->requestReset();
  return IPC_SUCCESS;
}

int Channel::waitAttached(uint32_t timeoutMs) {
  if (!producer_) {
    return IPC_NOT_OPEN;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int r;
    {
      std::lock_guard<std::recursive_mutex> lock(sendMutex_);
      // Succeeds once the consumer is attached and has published the same capacity as ours.
      r = producer_->sync();
    }
    if (r == IPC_SUCCESS) {
      return r;
    }
    if (Clock::now() >= deadline) {
      return IPC_TIMEOUT;
    }
    notify();  // a peer waiting for its doorbell looks at its rings
    std::this_thread::sleep_for(std::chrono::milliseconds(kAttachPollMs));
    interruptionPoint();
  }
}

int Channel::fillPercent(bool outgoing) {
  if (outgoing) {
    if (!producer_) {
      return IPC_NOT_OPEN;
    }
    std::lock_guard<std::recursive_mutex> lock(sendMutex_);
    producer_->sync();
    const uint32_t free = producer_->free();
    // A valid ring keeps one byte unused, so 0 free means it is not synchronised, not that it is
    // full. With capacity 1000 and 250 free the result is 75.
    if (free == 0) {
      return 0;
    }
    return static_cast<int>(100u - free * 100u / producer_->capacity());
  }
  if (!consumer_) {
    return IPC_NOT_OPEN;
  }
  std::lock_guard<std::recursive_mutex> lock(receiveMutex_);
  consumer_->sync();
  // 64-bit: a 20 MiB ring times 100 does not fit 32 bits.
  return static_cast<int>(static_cast<uint64_t>(consumer_->used()) * 100u / consumer_->capacity());
}

int Channel::waitNotification(uint32_t timeoutMs) {
  if (device_ == nullptr) {
    return IPC_NOT_OPEN;
  }
  return device_->waitNotification(timeoutMs, index_);
}

uint32_t Channel::lastRequestId() const {
  std::lock_guard<std::recursive_mutex> lock(sendMutex_);
  return requestCounter_;
}

int ControlChannel::send(const IpcPiece* pieces, uint32_t count, uint32_t timeoutMs) {
  const int r = Channel::send(pieces, count, timeoutMs);
  // A failed notification is returned although the record is already in the ring, so sending again
  // after it would queue the record twice.
  return r < 0 ? r : notify();
}

int TunnelChannel::send(const IpcPiece* pieces, uint32_t count, uint32_t timeoutMs) {
  const int r = Channel::send(pieces, count, timeoutMs);
  return r < 0 ? r : notify();
}

}  // namespace kcap
