#pragma once
// Channel and output objects of a board: their board-wide number, the processor that serves
// them, per-stream enable and resynchronisation flags, counters and stall state. The encoder
// channel turns the video input, encoder, analytics and register calls into board requests
// and takes the channel's video frames.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kcap_sdk.h"

namespace kcap {

class KcapProcessor;
class KcapCommand;
struct BoardMessageView;

class KcapChan {
 public:
  static constexpr uint32_t kMaxStreams = 2;
  // Frames a stream may hold while its enable request is in flight.
  static constexpr size_t kMaxHeldFrames = 8;

  // nameFormat: "ChE.%02d", "ChA.%02d" or "ChD.%02d".
  KcapChan(std::shared_ptr<KcapProcessor> proc, uint32_t number, const char* nameFormat = "Ch.%02d");
  virtual ~KcapChan();
  KcapChan(const KcapChan&) = delete;
  KcapChan& operator=(const KcapChan&) = delete;

  uint32_t Number() const { return number_; }
  const std::shared_ptr<KcapProcessor>& Processor() const { return proc_; }
  const std::string& Name() const { return name_; }
  // The serving processor's streams per channel (at most kMaxStreams).
  uint32_t StreamsPerChannel() const;
  std::unique_ptr<KcapCommand> CreateTransaction() const;

  bool IsEnabled(uint32_t stream) const;
  const std::string& GetStreamName(uint32_t stream) const;
  // Copies a stream's counters; word 0 of a running stream is its time so far: the status.
  uint32_t GetCounters(int64_t nowNs, uint32_t stream, kCAPCounter_t* out) const;
  // enable: both streams restart counting at now; disable: streams no longer enabled freeze.
  void ResetCounters(bool enable, int64_t nowNs);
  // Counts a delivered frame of an enabled stream: the frames counted so far (0 when disabled).
  uint64_t CountFrame(uint32_t frameType, uint32_t bytes, uint32_t stream);
  // Board-reported or discarded frames of an enabled stream: the drop count (0 when disabled).
  uint64_t AddDrops(uint32_t stream, uint32_t count);
  uint64_t Drops(uint32_t stream) const;

  // Marks a stream as lost so that it waits for the next key frame; returns the previous flag.
  bool SetResync(uint32_t stream);
  bool Resyncing(uint32_t stream) const { return stream < kMaxStreams && resync_[stream].load() != 0; }

  double GetBitRate(int64_t nowNs, uint32_t stream) const;
  double GetDropRate(int64_t nowNs, uint32_t stream) const;
  // Frames per second; with a snapshot, over the time since the snapshot was taken.
  double GetDataRate(int64_t nowNs, uint32_t stream, kCAPCounter_t* snapshot) const;

 protected:
  void CheckStream(uint32_t stream) const {
    if (stream >= StreamsPerChannel()) throw std::logic_error("Invalid streamId");
  }
  bool ClearResync(uint32_t stream) { return resync_[stream].exchange(0) != 0; }
  void SetEnabled(uint32_t stream, bool on) { enabled_[stream].store(on ? 1 : 0); }
  // ResetCounters with lock_ held.
  void ResetCountersLocked(bool enable, int64_t nowNs);

  // A start or stop request: the flag and the counters change together under lock_ (the
  // monitor's stall check never sees an enabled stream with the times of one that never ran),
  // and a refused request puts back what was there.
  struct StartState {
    bool wasEnabled = false;
    int64_t startTime[kMaxStreams];
    int64_t lastFrame[kMaxStreams];
    kCAPCounter_t counters[kMaxStreams];
    uint8_t stalled[kMaxStreams];
  };
  StartState BeginStart(uint32_t stream, bool enable);
  void UndoStart(uint32_t stream, const StartState& saved);
  // Frames of a stream whose enable request is in flight are held until the answer: dropped
  // when the request failed, delivered (by Deliver, on the receive thread) before the stream's
  // next frame when it succeeded. An Enabling object spans one enable request.
  class Enabling {
   public:
    Enabling(KcapChan& chan, uint32_t stream, bool enable);
    ~Enabling();
    Enabling(const Enabling&) = delete;
    Enabling& operator=(const Enabling&) = delete;

   private:
    KcapChan& chan_;
    uint32_t stream_;
    bool on_;
  };
  // A received frame of stream: held while the stream's enable is answered, otherwise
  // delivered after what was held.
  void Intake(const BoardMessageView& frame, uint32_t stream);
  // Hands an intake frame to the application (an enabled stream's frame only).
  virtual void Deliver(const BoardMessageView& frame) { (void)frame; }
  // Board number and processor index for notifications.
  uint32_t BoardNumber() const;
  uint32_t Cpu() const;

  std::string streamNames_[kMaxStreams];
  mutable std::mutex lock_;  // guards the fields below
  int64_t startTime_[kMaxStreams] = {};
  kCAPCounter_t counters_[kMaxStreams] = {};
  int64_t lastFrameTime_[kMaxStreams] = {};
  uint8_t stalled_[kMaxStreams] = {};

 private:
  std::shared_ptr<KcapProcessor> proc_;
  uint32_t number_;
  std::string name_;
  std::atomic<uint8_t> enabled_[kMaxStreams] = {};
  std::atomic<uint8_t> resync_[kMaxStreams] = {};

  struct HeldFrame {
    uint32_t payloadType, board, channel, subChannel, cpu;
    std::vector<uint8_t> payload;
  };
  std::mutex heldLock_;
  uint32_t enabling_[kMaxStreams] = {};  // enable requests in flight
  std::vector<HeldFrame> held_[kMaxStreams];
  uint32_t heldOverflow_[kMaxStreams] = {};  // frames that found the hold full
};

class KcapEncoderChan : public KcapChan {
 public:
  static constexpr uint32_t kMaxMotionSens = 10;
  static constexpr uint32_t kMaxMotionSmoothMs = 2000;

  KcapEncoderChan(std::shared_ptr<KcapProcessor> proc, uint32_t number);

  uint32_t Start(uint32_t stream, bool enable);
  uint32_t GetChannelCaps(kCAPVideoEncoderCaps_t* out);
  uint32_t GetStreamParams(uint32_t stream, VideoEncoderParams_t* out);
  uint32_t SetStreamParams(uint32_t stream, const VideoEncoderParams_t& params);
  uint32_t GetInputParams(kCAPVideoInParams_t* out);
  uint32_t SetInputParams(const kCAPVideoInParams_t& params);
  uint32_t GetAnalyticsParams(kCAPAnalyticsParams_t* out);
  uint32_t SetAnalyticsParams(const kCAPAnalyticsParams_t& params);
  uint32_t RawRegisterRead(int32_t page, int32_t reg, uint32_t* value);
  uint32_t RawRegisterWrite(int32_t page, int32_t reg, uint32_t value);

  // A received video frame of this channel (the receive buffer is the view's payload). A frame
  // of a stream whose enable request is in flight is held until the answer: dropped when the
  // request failed, delivered before the stream's next frame when it succeeded.
  void OnFrame(const BoardMessageView& frame);
  // Reports streams that stalled or came back since the last check.
  void CheckStall(int64_t nowNs);


 private:
  void Deliver(const BoardMessageView& frame) override;
  // Smooths the board's motion count; returns the state to deliver and whether it changed.
  bool SmoothMotion(uint32_t motionCount, int64_t nowNs, uint8_t& state, uint32_t& percent);
  void NotifyMotion(uint8_t state, uint32_t percent, uint64_t timeMs);

  // The motion fields: written by the analytics write, read and written by the intake.
  std::mutex motionLock_;
  uint8_t motionActive_ = 0;
  uint32_t motionSens_ = 0;
  uint32_t motionSmoothBegin_ = 250;
  uint32_t motionSmoothEnd_ = 500;
  uint32_t motionCells_ = 0;
  int64_t motionChangeTime_ = 0;
};

// One audio input of the board: input gain, encoder settings, start and stop of its stream
// (stream 0; stream 1 carries nothing), the intake of its frames and its stall check.
class KcapAudioChan : public KcapChan {
 public:
  KcapAudioChan(std::shared_ptr<KcapProcessor> proc, uint32_t number);

  uint32_t Start(bool enable);
  uint32_t GetEncoderParams(kCAPAudioEncoderParams_t* out);
  uint32_t SetEncoderParams(const kCAPAudioEncoderParams_t& params);
  uint32_t GetInputParams(kCAPAudioInParams_t* out);
  uint32_t SetInputParams(const kCAPAudioInParams_t& params);

  // A received audio frame of this channel; held while the stream's enable is answered, as an
  // encoder stream's frames are.
  void OnFrame(const BoardMessageView& frame);
  // Reports the stream when it stalled or came back since the last check.
  void CheckStall(int64_t nowNs);

 private:
  void Deliver(const BoardMessageView& frame) override;
};

}  // namespace kcap
