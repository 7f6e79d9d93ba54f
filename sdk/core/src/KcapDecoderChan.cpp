/*
 * Feeds compressed frames to a board's decoders and thins them out while the board is dropping
 * frames elsewhere. UpdateDecoderThrottle turns the drop counts of the encoder and audio channels
 * into a percentage, through StepThrottle and ThrottleController, and gives it to each decoder.
 * SendDecoderFrame checks a frame, fills the board's one shared descriptor under decoderSendLock_
 * and calls SendFrame, which estimates the frame rate, lets Discards decide and writes the frame
 * to the processor's video channel. Start resets the rate estimate under the same lock.
 */
#include "kcap/KcapDecoderChan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <boost/format.hpp>

#include "kcap/IpcStatus.h"
#include "kcap/KcapBoard.h"
#include "kcap/KcapProcessor.h"
#include "kcap/Payloads.h"
#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"
#include "kcap/Transaction.h"

namespace kcap {

using namespace message;

namespace {

constexpr int64_t kNsPerSecond = 1000000000LL;

char CodecLetter(uint32_t codec) {
  static const char kLetters[] = {'0', 'J', 'H', '3', 'R'};
  // The entries are single chars, so sizeof is also their number; a code past the table prints as
  // '?' instead of reading beyond it.
  return codec < sizeof kLetters ? kLetters[codec] : '?';
}

char FrameTypeLetter(uint32_t type) {
  static const char kLetters[] = {'A', 'I', 'P', 'B', '?'};
  return type < sizeof kLetters ? kLetters[type] : '?';
}

// E cannot be deduced from the argument, so the caller names it; the cast lets the stream use the
// operator<< of that enum where there is one.
template <class E>
std::string EnumText(uint32_t v) {
  std::ostringstream os;
  os << static_cast<E>(v);
  return os.str();
}

// Gives an empty name when there is no processor or it has no board, so a log line can still be
// written.
std::string BoardNameOf(const std::shared_ptr<KcapProcessor>& proc) {
  if (!proc) return std::string();
  const auto board = proc->Board();
  return board ? board->Name() : std::string();
}

}  // namespace

// ---- throttle ---------------------------------------------------------------------------------

double ThrottleController::Update(int64_t nowNs, uint64_t dropRate) {
  // Exponential smoothing: a call moves smoothed_ by the fraction kSmoothing towards the new rate.
  // With a fraction of 0.5, a rate of 8 would take it from 0 to 4 and then to 6, so one burst of
  // drops does not swing the throttle.
  smoothed_ += kSmoothing * (static_cast<double>(dropRate) - smoothed_);
  const double error = smoothed_ - setpoint_;
  const double dt = static_cast<double>((nowNs - referenceNs_) / kNsPerSecond);
  // kp_ scales the integral and the derivative as well as the error, so ki_ and kd_ act relative
  // to it and a change to kp_ shifts all three terms.
  integral_ += dt * ki_ * kp_ * error;
  // Within the first second there is no interval to take a derivative over.
  const double derivative = dt > 0 ? (kd_ / dt) * kp_ * (error - previousError_) : 0.0;
  previousError_ = error;
  return kp_ * error + integral_ + derivative;
}

// Converts a running drop total into drops per second and then into a percentage. The division is
// whole: 25 new drops over 10 s give a rate of 2, and a call within a second of the last one gives
// 0.
ThrottleStep StepThrottle(ThrottleController& controller, ThrottleAccount& account, int64_t nowNs, uint64_t dropSum) {
  ThrottleStep step;
  const int64_t seconds = (nowNs - account.timeNs) / kNsPerSecond;
  // Counters that restarted below the last sum drop nothing.
  if (seconds > 0 && dropSum >= account.dropSum) step.rate = (dropSum - account.dropSum) / static_cast<uint64_t>(seconds);
  account.dropSum = dropSum;
  account.timeNs = nowNs;
  const double output = controller.Update(nowNs, step.rate);
  step.percent = std::floor(output * 100 + 0.5) / 100;
  // Limited before the conversion: a negative or not-a-number output asks for nothing.
  const double limited = step.percent > 0 ? std::min<double>(step.percent, KcapDecoderChan::kMaxThrottlePct) : 0.0;
  // The cast cuts off the fraction: 12.35 becomes 12 and 0.99 becomes 0.
  step.channelPct = static_cast<uint32_t>(limited);
  return step;
}

// Drops of the decoders themselves stay out of the sum; otherwise the frames discarded by the
// throttle would raise the throttle further. A stream whose counters cannot be read adds nothing.
void KcapBoard::UpdateDecoderThrottle(int64_t now) {
  uint64_t sum = 0;
  kCAPCounter_t c{};
  for (const auto& e : encoders_) {
    for (uint32_t s = 0; s < StreamsPerChannel(); ++s) {
      if (e->GetCounters(now, s, &c) == kCAP_STATUS_SUCCESS) sum += c.droppedFrames;
    }
  }
  for (const auto& a : audios_) {
    if (a->GetCounters(now, 0, &c) == kCAP_STATUS_SUCCESS) sum += c.droppedFrames;
  }
  const ThrottleStep step = StepThrottle(throttle_, throttleAccount_, now, sum);
  if (step.percent >= 1.0) {
    KCAP_BLOG(WARNG, name_) << (boost::format("DECTHROTTLE: sysDropRate=%.2f fps, decThrottlePct=%.2f") %
                                throttle_.Smoothed() % step.percent)
                                   .str();
  }
  for (const auto& d : decoders_) d->SetThrottlePct(step.channelPct);
}

// ---- decoder input ----------------------------------------------------------------------------

uint32_t KcapBoard::SendDecoderFrame(uint32_t chan, const kCAPDecoderFrame_t& frame) {
  const auto& dec = At(decoders_, chan);
  const std::string& name = dec->GetStreamName(0);
  if (frame.channel != chan) {
    KCAP_BLOG(ERROR, name_) << name << "Incorrect decoder channel number " << frame.channel;
    return kCAP_STATUS_CHANNEL_RANGE;
  }
  if (frame.frameType != kCAPFrameType_Iframe && frame.frameType != kCAPFrameType_Pframe) {
    KCAP_BLOG(ERROR, name_) << name << "Unsupported compressed frame type "
                            << static_cast<kCAPFrameType_t>(frame.frameType);
    return kCAP_STATUS_NOT_SUPPORTED;
  }
  // Sizes equal to the limits pass. The checks up to the null pointer test run before the lock, so
  // a refused frame neither waits for another sender nor touches the shared descriptor.
  const uint32_t maxWidth = caps_.videoDecoderCaps[1], maxHeight = caps_.videoDecoderCaps[2];
  if (frame.height > maxHeight) {
    KCAP_BLOG(ERROR, name_) << name << "Frame height " << frame.height << " exceeds max " << maxHeight;
    return kCAP_STATUS_INVALID_PARAM;
  }
  if (frame.width > maxWidth) {
    KCAP_BLOG(ERROR, name_) << name << "Frame width " << frame.width << " exceeds max " << maxWidth;
    return kCAP_STATUS_INVALID_PARAM;
  }
  if (frame.dataSize > kMaxVideoFrameData) {
    KCAP_BLOG(ERROR, name_) << name << "Buffer length " << frame.dataSize << " exceeds max " << kMaxVideoFrameData;
    return kCAP_STATUS_INVALID_PARAM;
  }
  if (frame.data == nullptr) {
    KCAP_BLOG(ERROR, name_) << name << "Buffer contains invalid data pointer";
    return kCAP_STATUS_INVALID_POINTER;
  }
  // decoderFrame_ is shared by the decoders of the board, so the lock is held until SendFrame has
  // returned. It also guards the rate estimate that SendFrame updates and Start resets. Senders on
  // different channels therefore wait for each other.
  std::lock_guard<std::mutex> g(decoderSendLock_);
  VideoFrameDescriptor_t& d = decoderFrame_;
  // The board counts channels per processor, 16 to each: channel 17 goes out as 1.
  d.channel = chan & 0xF;
  d.subChannel = 0;
  d.codec = frame.codec;
  d.frameType = frame.frameType;
  d.height = frame.height;
  d.width = frame.width;
  // Milliseconds in one number: 5 s and 250 ms give 5250.
  d.time = static_cast<uint64_t>(frame.timeStamp.seconds * 1000 + frame.timeStamp.milliseconds);
  d.seq = frame.sequence;
  d.length = frame.dataSize;
  return dec->SendFrame(d, frame.data);
}

// ---- decoder channel --------------------------------------------------------------------------

KcapDecoderChan::KcapDecoderChan(std::shared_ptr<KcapProcessor> proc, uint32_t number)
    : KcapChan(std::move(proc), number, "ChD.%02d") {
  // The trailing space separates the name from the message text that log lines append directly to
  // it.
  streamNames_[0] = "DEC_STREAM " + Name() + " ";
  streamNames_[1].clear();
}

bool KcapDecoderChan::Discards(uint32_t throttlePct, double fpsEstimate, uint32_t sendCount, uint32_t frameType,
                               uint32_t codec) {
  if (throttlePct == 0 || fpsEstimate == 0) return false;
  if (static_cast<double>(sendCount) < fpsEstimate - throttlePct * fpsEstimate / 100) return false;
  const bool h264 = codec == kCAPVideoCodec_H264;
  return (frameType == kCAPFrameType_Iframe && !h264) || (frameType == kCAPFrameType_Pframe && h264);
}

// Stored without the send lock, so a throttle update does not wait for a frame being sent;
// SendFrame loads the value once per frame.
void KcapDecoderChan::SetThrottlePct(uint32_t percent) { throttlePct_.store(std::min(percent, kMaxThrottlePct)); }

uint32_t KcapDecoderChan::Start(bool enable) {
  const std::string board = BoardNameOf(Processor());
  KCAP_BLOG(NORML, board) << (boost::format("%s decoder %s") % Name() % (enable ? "ENABLE" : "DISABLE")).str();
  // What a refused request puts back.
  const StartState saved = BeginStart(0, enable);
  // The estimate belongs to the frame senders: it restarts under their lock.
  if (const auto b = Processor()->Board()) {
    std::lock_guard<std::mutex> g(b->DecoderSendLock());
    rateSnapshot_ = kCAPCounter_t{};
    fpsEstimate_ = 0;
  }
  auto t = CreateTransaction();
  t->Header().subChannel = 0;
  t->Payload<MsgEnableChannel_t>().enable = enable ? 1 : 0;
  const uint32_t r = t->Issue(CMD_SET_VIDEO_DECODER_ENABLE);
  // BeginStart ran before the board was asked, so a refusal has to be rolled back or the channel
  // would keep the state of a start that did not happen.
  if (r != kCAP_STATUS_SUCCESS) UndoStart(0, saved);
  return r;
}

// The fields of out are written only on success, but the log line reads them either way, so the
// caller passes an initialised structure.
uint32_t KcapDecoderChan::GetChannelParams(kCAPVideoDecoderParams_t* out) {
  auto t = CreateTransaction();
  const uint32_t r = t->Issue(CMD_GET_VIDEO_DECODER_PARAMS);
  if (r == kCAP_STATUS_SUCCESS) {
    const auto& p = t->Payload<MsgVideoDecoderParams_t>();
    out->codec = p.codec;
    out->maxWidth = p.maxWidth;
    out->maxHeight = p.maxHeight;
    out->fps = p.fps;
  }
  KCAP_BLOG(NORML, BoardNameOf(Processor()))
      << (boost::format("%s get decoder parameters codec=%s  maxWidth=%u  maxHeight=%u  fps=%u") % Name() %
          EnumText<kCAPVideoCodecType_t>(out->codec) % out->maxWidth % out->maxHeight % out->fps)
             .str();
  return r;
}

uint32_t KcapDecoderChan::SetChannelParams(const kCAPVideoDecoderParams_t& params) {
  KCAP_BLOG(NORML, BoardNameOf(Processor()))
      << (boost::format("%s set decoder parameters codec=%s  maxWidth=%u  maxHeight=%u  fps=%u") % Name() %
          EnumText<kCAPVideoCodecType_t>(params.codec) % params.maxWidth % params.maxHeight % params.fps)
             .str();
  auto t = CreateTransaction();
  auto& p = t->Payload<MsgVideoDecoderParams_t>();
  p.codec = params.codec;
  p.maxWidth = params.maxWidth;
  p.maxHeight = params.maxHeight;
  p.fps = params.fps;
  return t->Issue(CMD_SET_VIDEO_DECODER_PARAMS);
}

uint32_t KcapDecoderChan::SendFrame(const VideoFrameDescriptor_t& frame, const uint8_t* data) {
  const std::string board = BoardNameOf(Processor());
  if (!IsEnabled(0)) {
    KCAP_BLOG(ERROR, board) << GetStreamName(0) << "decoder channel not enabled.";
    return kCAP_STATUS_GENERAL_FAILURE;
  }
  MessageHeader_t h{};
  h.type = PT_VIDEO_FRAME;
  h.size = kVideoFrameHeadSize + frame.length;
  h.command = CMD_VIDEO_FRAME;
  h.time = frame.time;
  h.board = BoardNumber();
  h.channel = Number() & 0xF;
  h.subChannel = 0;

  // Counted ahead of the throttle decision, so a frame discarded below is in the frame count as
  // well as in the drop count.
  CountFrame(frame.frameType, frame.length, 0);
  ++sendCount_;
  // A round ends once as many frames were offered as the estimate expects in a second. The
  // estimate then moves a fifth of the way to the measured rate: from 0 with a rate of 30 it
  // becomes 6, then 10.8. At an estimate of 0 the first frame already ends the round.
  if (static_cast<double>(sendCount_) >= fpsEstimate_) {
    const double rate = GetDataRate(platform::MonotonicNs(), 0, &rateSnapshot_);
    fpsEstimate_ += 0.2 * (rate - fpsEstimate_);
    sendCount_ = 0;
  }
  if (Discards(throttlePct_.load(), fpsEstimate_, sendCount_, frame.frameType, frame.codec)) {
    KCAP_BLOG(DEBUG, board) << (boost::format("DISCARD (throttle) fps:%.2f index:%u codec:%c ft:%c w:%u h:%u sz:%u") %
                                fpsEstimate_ % sendCount_ % CodecLetter(frame.codec) %
                                FrameTypeLetter(frame.frameType) % frame.width % frame.height % frame.length)
                                   .str();
    AddDrops(0, 1);
    // A throttled frame is reported as success, since the caller has nothing to correct; only the
    // drop counter shows it.
    return kCAP_STATUS_SUCCESS;
  }
  KCAP_BLOG(DEBUG, board) << (boost::format("SEND codec:%c fps:%.2f ft:%c w:%u h:%u seq:%u sz:%u ts:%u") %
                              CodecLetter(frame.codec) % fpsEstimate_ % FrameTypeLetter(frame.frameType) %
                              frame.width % frame.height % frame.seq % frame.length %
                              static_cast<uint32_t>(frame.time))
                                 .str();
  Channel* video = Processor()->VideoChannel();
  // Header, descriptor and frame bytes are handed over as separate pieces of one message, which
  // saves joining them in a buffer first. Their order is the layout the receiver reads.
  const IpcPiece pieces[3] = {{&h, sizeof h}, {&frame, sizeof frame}, {data, frame.length}};
  // A missing channel becomes IPC_NOT_OPEN and takes the same path as a failed send: logged,
  // counted as a drop and mapped to an API status.
  const int r = video != nullptr ? video->send(pieces, 3, kSendTimeoutMs) : IPC_NOT_OPEN;
  if (r < 0) {
    KCAP_BLOG(ERROR, board) << GetStreamName(0)
                            << (boost::format("Error sending frame seq:%u : %s") % frame.seq % statusName(r)).str();
    AddDrops(0, 1);
    return static_cast<uint32_t>(apiStatusFromFrameSend(r));
  }
  return kCAP_STATUS_SUCCESS;
}

}  // namespace kcap
