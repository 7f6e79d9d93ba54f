#pragma once
// Decoder channel objects and the board's decoder throttle: the application's compressed
// frames go to the board through the decoder channel, which estimates their rate and, when
// the board drops its own frames, discards the last share of each estimated second.
#include <atomic>
#include <cstdint>
#include <memory>

#include "kcap/KcapChannels.h"
#include "kcap/StreamFrames.h"
#include "kcap_sdk.h"

namespace kcap {

// The throttle's controller: a smoothed drop rate fed through proportional, integral and
// derivative terms. Time is the steady clock in ns; dt counts whole seconds since the
// reference time.
class ThrottleController {
 public:
  static constexpr double kSmoothing = 0.3;

  explicit ThrottleController(int64_t referenceNs) : referenceNs_(referenceNs) {}

  // One step with the drop rate (frames per second) measured at now: the output.
  double Update(int64_t nowNs, uint64_t dropRate);
  double Smoothed() const { return smoothed_; }

 private:
  double smoothed_ = 0;
  int64_t referenceNs_;
  double previousError_ = 0;
  double setpoint_ = 0;
  double kp_ = 2.5;
  double integral_ = 0;
  double ki_ = 0;
  double kd_ = 0.2;
};

// The board's drop count and time of the last throttle pass.
struct ThrottleAccount {
  uint64_t dropSum = 0;
  int64_t timeNs = 0;
};

struct ThrottleStep {
  uint64_t rate = 0;       // drops per second since the last pass
  double percent = 0;      // the controller's output, two decimals
  uint32_t channelPct = 0; // what the decoder channels are given (0..99)
};

// One pass: the rate since the last pass (0 within a second of it, or when the counters
// restarted below the last sum), the controller's step and the share for the decoders.
ThrottleStep StepThrottle(ThrottleController& controller, ThrottleAccount& account, int64_t nowNs, uint64_t dropSum);

class KcapDecoderChan : public KcapChan {
 public:
  static constexpr uint32_t kMaxThrottlePct = 99;
  static constexpr uint32_t kSendTimeoutMs = 100;

  KcapDecoderChan(std::shared_ptr<KcapProcessor> proc, uint32_t number);

  uint32_t Start(bool enable);
  uint32_t GetChannelParams(kCAPVideoDecoderParams_t* out);
  uint32_t SetChannelParams(const kCAPVideoDecoderParams_t& params);
  // Sends (or discards) one frame; the caller holds the board's decoder-send lock.
  uint32_t SendFrame(const message::VideoFrameDescriptor_t& frame, const uint8_t* data);
  void SetThrottlePct(uint32_t percent);
  uint32_t ThrottlePct() const { return throttlePct_.load(); }
  // The input rate estimate (read under the board's decoder-send lock).
  double FpsEstimate() const { return fpsEstimate_; }

  // The discard rule: the last throttlePct per cent of each estimated second, key frames of
  // H.264 never, P-frames of the other codecs never.
  static bool Discards(uint32_t throttlePct, double fpsEstimate, uint32_t sendCount, uint32_t frameType,
                       uint32_t codec);

 private:
  uint32_t sendCount_ = 0;
  double fpsEstimate_ = 0;
  std::atomic<uint32_t> throttlePct_{0};
  kCAPCounter_t rateSnapshot_{};
};

}  // namespace kcap
