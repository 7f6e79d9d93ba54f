// Duplex message path between the host and one system-on-chip: a producer ring
// in the peer's memory, a consumer ring in the own memory, and the doorbells.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kcap/ChannelDevice.h"
#include "kcap/IpcRing.h"
#include "kcap/Message.h"

namespace kcap {

enum ChannelIndex : uint32_t {
  CHANNEL_VIDEO_STREAM = 0,
  CHANNEL_CONTROL = 1,
  CHANNEL_TUNNEL = 2,
  CHANNEL_NOTIFIER = 3,
  CHANNEL_AUDIO_STREAM = 4,
};

// Pause between two send attempts while the ring is full or not attached.
constexpr uint32_t kSendRetrySleepMs = 1;
// A receive waits for the doorbell in slices of its time-out / this.
constexpr uint32_t kReceiveSlices = 10;
// Pause between two looks at the outgoing ring while waiting for the peer to attach.
constexpr uint32_t kAttachPollMs = 5;

class Channel {
 public:
  // Builds the producer ring on the producer region, then the consumer ring on
  // the consumer region, each only when the device yields the region.
  Channel(ChannelDevice* device, uint32_t index, uint32_t consumerRegion, uint32_t producerRegion,
          std::string name, uint32_t party = kIpcParty);
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One record of length bytes (through the gather-list send).
  virtual int send(const void* data, uint32_t length, uint32_t timeoutMs);
  // One record gathered from pieces, retried (doorbell, 1 ms pause) until the
  // time-out: 0, or the last ring failure (IPC_SYNC_FAILED, IPC_NO_SPACE);
  // IPC_NOT_OPEN without rings.
  virtual int send(const IpcPiece* pieces, uint32_t count, uint32_t timeoutMs);
  // The next record: its length, or IPC_TIMEOUT (nothing within the time-out),
  // IPC_PROTOCOL_ERROR (framing error in the last attempt), IPC_NOT_OPEN
  // without rings.
  virtual int receive(void* buffer, uint32_t max, uint32_t timeoutMs);
  // Into a message buffer of the largest message size.
  virtual int receive(message::Message_t& message, uint32_t timeoutMs);
  // Rings the peer's doorbell.
  virtual int notify();
  // Drops everything not yet read: 0, or IPC_NOT_OPEN without rings.
  virtual int reset();

  // Waits until the peer has attached to the outgoing ring and answered its
  // reset, that is until the peer's receive side has synchronised since this
  // side was built: 0, IPC_TIMEOUT after timeoutMs, IPC_NOT_OPEN without
  // rings.
  int waitAttached(uint32_t timeoutMs);

  // Fill level in percent of the outgoing (producer) or incoming ring.
  int fillPercent(bool outgoing);
  // Waits for the own doorbell of this channel (host name and board name).
  int waitNotification(uint32_t timeoutMs);
  int poll(uint32_t timeoutMs) { return waitNotification(timeoutMs); }

  // Request/reply exchange on a control channel: the request in message is
  // sent with a new request id and the reply overwrites it. The reply's status
  // (0 or negative), or IPC_SYNC_FAILED/IPC_NO_SPACE (not sent), IPC_TIMEOUT
  // (no reply), IPC_PROTOCOL_ERROR.
  int transact(message::Message_t& message, uint32_t timeoutMs);

  uint32_t index() const { return index_; }
  const std::string& name() const { return name_; }
  bool hasRings() const { return producer_ && consumer_; }
  uint32_t lastRequestId() const;

 protected:
  ChannelDevice* device_;
  uint32_t index_;
  uint32_t requestCounter_ = 0;
  std::string name_;
  std::shared_ptr<IpcRingProducer> producer_;
  std::shared_ptr<IpcRingConsumer> consumer_;
  mutable std::recursive_mutex receiveMutex_;
  mutable std::recursive_mutex sendMutex_;
};

// Control and tunnel channels ring the peer after every successful send; the
// doorbell's result becomes the send's result.
class ControlChannel : public Channel {
 public:
  explicit ControlChannel(ChannelDevice* device, std::string name = std::string(), uint32_t party = kIpcParty)
      : Channel(device, CHANNEL_CONTROL, 0, 1, std::move(name), party) {}
  using Channel::send;
  int send(const IpcPiece* pieces, uint32_t count, uint32_t timeoutMs) override;
};

class TunnelChannel : public Channel {
 public:
  explicit TunnelChannel(ChannelDevice* device, std::string name = std::string(), uint32_t party = kIpcParty)
      : Channel(device, CHANNEL_TUNNEL, 4, 5, std::move(name), party) {}
  using Channel::send;
  int send(const IpcPiece* pieces, uint32_t count, uint32_t timeoutMs) override;
};

class VideoStreamChannel : public Channel {
 public:
  explicit VideoStreamChannel(ChannelDevice* device, std::string name = std::string(), uint32_t party = kIpcParty)
      : Channel(device, CHANNEL_VIDEO_STREAM, 2, 3, std::move(name), party) {}
};

class NotifierChannel : public Channel {
 public:
  explicit NotifierChannel(ChannelDevice* device, std::string name = std::string(), uint32_t party = kIpcParty)
      : Channel(device, CHANNEL_NOTIFIER, 6, 7, std::move(name), party) {}
};

class AudioStreamChannel : public Channel {
 public:
  explicit AudioStreamChannel(ChannelDevice* device, std::string name = std::string(), uint32_t party = kIpcParty)
      : Channel(device, CHANNEL_AUDIO_STREAM, 8, 9, std::move(name), party) {}
};

}  // namespace kcap
