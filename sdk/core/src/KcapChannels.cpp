/*
 * Turns board messages for video and audio channels into counted, filtered frames for the
 * application, and channel settings into board commands. A frame enters through OnFrame, passes
 * Intake, which holds it while an enable is being answered, and reaches Deliver, which checks,
 * counts and forwards it. Settings go out as transactions built with the channel number. Start
 * changes the flag and counters before the command is issued and puts them back if it fails. lock_
 * guards the counters and times, heldLock_ the held frames and motionLock_ the motion state, while
 * callbacks are dispatched with none of them held.
 */
#include "kcap/KcapChannels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include <boost/format.hpp>

#include "kcap/KcapBoard.h"
#include "kcap/KcapProcessor.h"
#include "kcap/Payloads.h"
#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"
#include "kcap/StreamFrames.h"

namespace kcap {

using namespace message;

namespace {

constexpr uint32_t kFrameI = kCAPFrameType_Iframe;
constexpr uint32_t kFrameP = kCAPFrameType_Pframe;
constexpr int64_t kNsPerSecond = 1000000000LL;
// Longest gap since the last change time that SmoothMotion still measures; after a longer one it
// starts timing afresh.
constexpr int64_t kMotionRestartNs = 2000000000LL;
// Put in the value field of a register read request, the same field the answer is read from.
constexpr uint32_t kRegisterReadFill = 0xCDCDCDCDu;

// Mask value sent to the board, and the motion threshold, per motion sensitivity 0..10.
// A threshold of 0 means "every cell of the mask" (100 %).
constexpr uint8_t kMotionMaskValue[11] = {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// Counts of cells, so a higher sensitivity needs fewer: level 5 reports motion from 3 cells, level
// 10 from a single one.
constexpr uint32_t kMotionThresholdCells[11] = {0, 4, 4, 4, 4, 3, 3, 2, 2, 1, 1};

// The codec value is the index, with the letters at 1, 2 and 4 and digits as placeholders between.
// A value past the table prints as a question mark, so a bad descriptor cannot read beyond it.
char CodecLetter(uint32_t codec) {
  static const char kLetters[] = {'0', 'J', 'H', '3', 'R'};
  return codec < sizeof kLetters ? kLetters[codec] : '?';
}

char FrameTypeLetter(uint32_t type) {
  static const char kLetters[] = {'A', 'I', 'P', 'B', '?'};
  return type < sizeof kLetters ? kLetters[type] : '?';
}

// Gives the tag for log lines. Without a processor or a board it is an empty string, so logging
// works for a channel that has neither.
std::string BoardNameOf(const std::shared_ptr<KcapProcessor>& proc) {
  if (!proc) return std::string();
  const auto board = proc->Board();
  return board ? board->Name() : std::string();
}

// The host's local time, as kCAP_Utility_GetCurrentTime(false) gives it.
kCAPTime_t LocalTimeNow() {
  const auto now = std::chrono::system_clock::now();
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  // tm_gmtoff is in seconds east of UTC, hence the factor: two hours east adds 7200 * 1000000
  // microseconds. If the conversion fails, the time stays in UTC.
  if (localtime_r(&t, &lt) != nullptr) us += static_cast<int64_t>(lt.tm_gmtoff) * 1000000;
  kCAPTime_t r{};
  r.seconds = us / 1000000;
  // Keeps only the part below a second: 1234567 microseconds give 1 second and 234 milliseconds.
  r.milliseconds = static_cast<int32_t>((us / 1000) % 1000);
  return r;
}

}  // namespace

// ---- base -------------------------------------------------------------------------------------

// Names are made with snprintf: channels are made on several processors' threads at once, and a
// stream formatter's first use there races on the locale's lazily filled tables.
KcapChan::KcapChan(std::shared_ptr<KcapProcessor> proc, uint32_t number, const char* nameFormat)
    : proc_(std::move(proc)), number_(number) {
  // The format must take exactly one integer. snprintf cuts a longer name to fit and still ends it
  // with a null.
  char name[64];
  std::snprintf(name, sizeof name, nameFormat, number);
  name_ = name;
  // Stream names are built once here because log lines use them for every frame. Channel 3 with
  // the format "ChE.%02d" gives "ChE.03(1) " for stream 1; the trailing space separates it from
  // the log text.
  for (uint32_t s = 0; s < kMaxStreams; ++s) streamNames_[s] = name_ + "(" + std::to_string(s) + ") ";
}

KcapChan::~KcapChan() = default;

// Capped at kMaxStreams because the result bounds loops over arrays of that size, whatever number
// the board reports.
uint32_t KcapChan::StreamsPerChannel() const {
  if (!proc_) return kMaxStreams;
  return std::min<uint32_t>(proc_->Capabilities().subChannels, kMaxStreams);
}

// Needs a processor, unlike BoardNumber and Cpu, which fall back to 0 without one.
std::unique_ptr<KcapCommand> KcapChan::CreateTransaction() const { return proc_->CreateTransaction(number_); }

uint32_t KcapChan::BoardNumber() const { return proc_ ? proc_->BoardNumber() : 0; }
uint32_t KcapChan::Cpu() const { return proc_ ? proc_->Index() : 0; }

// Reads the flag without taking lock_, so it can be called both with the lock held, as in
// BeginStart and CheckStall, and without it.
bool KcapChan::IsEnabled(uint32_t stream) const {
  CheckStream(stream);
  return enabled_[stream].load() != 0;
}

const std::string& KcapChan::GetStreamName(uint32_t stream) const {
  CheckStream(stream);
  return streamNames_[stream];
}

// Copies the counters under the lock and works out the running time on the copy, so asking never
// changes the stored values. An out of range stream leaves out untouched.
uint32_t KcapChan::GetCounters(int64_t nowNs, uint32_t stream, kCAPCounter_t* out) const {
  if (stream >= StreamsPerChannel()) return kCAP_STATUS_CHANNEL_RANGE;
  std::lock_guard<std::mutex> g(lock_);
  *out = counters_[stream];
  // A stream that never ran has no counting time.
  if (out->enabledSeconds == 0 && startTime_[stream] != 0) {
    // A start time of 0 means the clock is stopped. A start at 5.0 s read at 12.5 s gives 7 whole
    // seconds; in the first second the result is 0, which the rate methods take as no rate yet.
    out->enabledSeconds = static_cast<uint64_t>((nowNs - startTime_[stream]) / kNsPerSecond);
  }
  return kCAP_STATUS_SUCCESS;
}

// For callers that do not hold lock_. BeginStart already holds it and must call
// ResetCountersLocked directly, since std::mutex cannot be locked twice by one thread.
void KcapChan::ResetCounters(bool enable, int64_t nowNs) {
  std::lock_guard<std::mutex> g(lock_);
  ResetCountersLocked(enable, nowNs);
}

// Call with lock_ held and the enabled flags already at their new values, because they decide
// which clocks run. With enable set it clears the counters of the whole channel, not of one
// stream, and restarts the clocks of enabled streams. Otherwise it only freezes the time of
// streams that have stopped and keeps their counts.
void KcapChan::ResetCountersLocked(bool enable, int64_t nowNs) {
  const uint32_t n = StreamsPerChannel();
  if (enable) {
    for (auto& c : counters_) c = kCAPCounter_t{};
    for (uint32_t s = 0; s < n; ++s) {
      // Stall time is measured from here, so a stream just enabled gets the full stall period to
      // send its first frame.
      lastFrameTime_[s] = nowNs;
      stalled_[s] = 0;
      startTime_[s] = enabled_[s].load() != 0 ? nowNs : 0;
    }
    return;
  }
  // Only streams that no longer run stop their clock.
  for (uint32_t s = 0; s < n; ++s) {
    // A start time of 0 means the clock was stopped before; going on would overwrite the frozen
    // time with a meaningless one.
    if (enabled_[s].load() != 0 || startTime_[s] == 0) continue;
    counters_[s].enabledSeconds = static_cast<uint64_t>((nowNs - startTime_[s]) / kNsPerSecond);
    startTime_[s] = 0;
  }
}

// Saves the state, switches the flag and resets the counters under one hold of lock_, so a stall
// check cannot see the new flag with the old frame time. All streams are saved because an enable
// clears the counters of all of them.
KcapChan::StartState KcapChan::BeginStart(uint32_t stream, bool enable) {
  StartState saved;
  std::lock_guard<std::mutex> g(lock_);
  for (uint32_t s = 0; s < kMaxStreams; ++s) {
    saved.startTime[s] = startTime_[s];
    saved.lastFrame[s] = lastFrameTime_[s];
    saved.counters[s] = counters_[s];
    saved.stalled[s] = stalled_[s];
  }
  saved.wasEnabled = IsEnabled(stream);
  // Must come after the old flag is saved and before the reset, which reads the flag to choose
  // between starting and stopping the clock.
  SetEnabled(stream, enable);
  ResetCountersLocked(enable, platform::MonotonicNs());
  return saved;
}

// Puts back what BeginStart saved, for a request the board refused. Counts gathered on any stream
// of the channel since then are overwritten.
void KcapChan::UndoStart(uint32_t stream, const StartState& saved) {
  std::lock_guard<std::mutex> g(lock_);
  SetEnabled(stream, saved.wasEnabled);
  for (uint32_t s = 0; s < kMaxStreams; ++s) {
    startTime_[s] = saved.startTime[s];
    lastFrameTime_[s] = saved.lastFrame[s];
    counters_[s] = saved.counters[s];
    stalled_[s] = saved.stalled[s];
  }
}

// Returns the stream's total of frames including this one, or 0 for a disabled stream, which is
// not counted. Whatever is not an I-frame goes into the other counters.
uint64_t KcapChan::CountFrame(uint32_t frameType, uint32_t bytes, uint32_t stream) {
  if (!IsEnabled(stream)) return 0;
  std::lock_guard<std::mutex> g(lock_);
  kCAPCounter_t& c = counters_[stream];
  lastFrameTime_[stream] = platform::MonotonicNs();
  if (frameType == kFrameI) {
    ++c.keyFrames;
    c.keyBytes += bytes;
  } else {
    ++c.otherFrames;
    c.otherBytes += bytes;
  }
  return c.keyFrames + c.otherFrames;
}

// Also refreshes the last frame time: a stream whose frames are dropped is still sending and must
// not be taken for stalled. It takes lock_ itself, so a caller must not hold it.
uint64_t KcapChan::AddDrops(uint32_t stream, uint32_t count) {
  if (!IsEnabled(stream)) return 0;
  std::lock_guard<std::mutex> g(lock_);
  lastFrameTime_[stream] = platform::MonotonicNs();
  counters_[stream].droppedFrames += count;
  return counters_[stream].droppedFrames;
}

uint64_t KcapChan::Drops(uint32_t stream) const {
  if (stream >= kMaxStreams) return 0;
  std::lock_guard<std::mutex> g(lock_);
  return counters_[stream].droppedFrames;
}

// The exchange sets the flag and returns its former value in one step, so of several callers just
// one is told that the resync is new. In the encoder channel, Deliver then discards P-frames until
// an I-frame clears it.
bool KcapChan::SetResync(uint32_t stream) {
  CheckStream(stream);
  return resync_[stream].exchange(1) != 0;
}

// Average in bits per second over the whole time the stream has been enabled, not a recent value:
// 1250000 bytes in 10 seconds give 1000000. A bad stream or a time below one second gives 0.
double KcapChan::GetBitRate(int64_t nowNs, uint32_t stream) const {
  kCAPCounter_t c{};
  if (GetCounters(nowNs, stream, &c) != kCAP_STATUS_SUCCESS || c.enabledSeconds == 0) return 0.0;
  return static_cast<double>(c.keyBytes + c.otherBytes) / static_cast<double>(c.enabledSeconds) * 8.0;
}

// Drops per second, not a share of the frames: 30 drops in 60 seconds give 0.5.
double KcapChan::GetDropRate(int64_t nowNs, uint32_t stream) const {
  kCAPCounter_t c{};
  if (GetCounters(nowNs, stream, &c) != kCAP_STATUS_SUCCESS || c.enabledSeconds == 0) return 0.0;
  return static_cast<double>(c.droppedFrames) / static_cast<double>(c.enabledSeconds);
}

double KcapChan::GetDataRate(int64_t nowNs, uint32_t stream, kCAPCounter_t* snapshot) const {
  kCAPCounter_t c{};
  if (GetCounters(nowNs, stream, &c) != kCAP_STATUS_SUCCESS) return 0.0;
  if (snapshot != nullptr) {
    c.enabledSeconds -= snapshot->enabledSeconds;
    c.keyFrames -= snapshot->keyFrames;
    c.otherFrames -= snapshot->otherFrames;
  }
  const double rate = c.enabledSeconds == 0
                          ? 0.0
                          : static_cast<double>(c.keyFrames + c.otherFrames) / static_cast<double>(c.enabledSeconds);
  if (snapshot != nullptr) *snapshot = c;
  return rate;
}

// ---- encoder channel --------------------------------------------------------------------------

KcapChan::Enabling::Enabling(KcapChan& chan, uint32_t stream, bool enable)
    : chan_(chan), stream_(stream), on_(enable) {
  // A disable needs no hold, and the destructor makes the same test so that the count stays
  // balanced.
  if (!on_) return;
  std::lock_guard<std::mutex> g(chan_.heldLock_);
  // Enables of one stream may overlap, so they are counted. Only the first one empties the hold; a
  // later one must not discard frames already kept for it.
  if (chan_.enabling_[stream_]++ == 0) {
    chan_.held_[stream_].clear();
    chan_.heldOverflow_[stream_] = 0;
  }
}

// Ends the hold. Frames stay in it if the stream is enabled, and the next call of Intake delivers
// them. If the enable was refused, they are discarded, which requires UndoStart to have run before
// this destructor.
KcapChan::Enabling::~Enabling() {
  if (!on_) return;
  std::lock_guard<std::mutex> g(chan_.heldLock_);
  --chan_.enabling_[stream_];
  if (!chan_.IsEnabled(stream_)) {
    chan_.held_[stream_].clear();
    chan_.heldOverflow_[stream_] = 0;
  }
}

// Keeps frames back while an enable is pending, and otherwise delivers what was held followed by
// the new frame. The stream must already be checked against kMaxStreams, since it indexes the
// arrays directly.
void KcapChan::Intake(const BoardMessageView& frame, uint32_t stream) {
  std::vector<HeldFrame> ready;
  uint32_t overflow = 0;
  {
    std::lock_guard<std::mutex> g(heldLock_);
    if (enabling_[stream] != 0) {
      if (held_[stream].size() < kMaxHeldFrames && frame.payload != nullptr) {
        // The payload is copied because the view only points at the caller's buffer, which may be
        // reused before the board answers.
        held_[stream].push_back(HeldFrame{frame.payloadType, frame.board, frame.channel, frame.subChannel, frame.cpu,
                                          std::vector<uint8_t>(frame.payload, frame.payload + frame.payloadSize)});
      } else {
        KCAP_BLOG(DEBUG, BoardNameOf(Processor())) << GetStreamName(stream) << "frame dropped while its enable is answered";
        if (frame.payload != nullptr) ++heldOverflow_[stream];
      }
      return;
    }
    // Taken out under the lock and delivered after it is released, since Deliver calls into the
    // application and an Enabling on another thread needs heldLock_.
    ready.swap(held_[stream]);
    overflow = std::exchange(heldOverflow_[stream], 0);
  }
  // The stream runs: what did not fit the hold counts as dropped.
  if (overflow != 0) AddDrops(stream, overflow);
  for (HeldFrame& h : ready) {
    BoardMessageView v;
    v.payloadType = h.payloadType;
    v.board = h.board;
    v.channel = h.channel;
    v.subChannel = h.subChannel;
    v.cpu = h.cpu;
    // The view points into the held copy, which lives until Intake returns; delivery must not keep
    // the pointer.
    v.payload = h.payload.data();
    v.payloadSize = h.payload.size();
    Deliver(v);
  }
  // Comes last so that the application receives the frames in the order in which they arrived.
  Deliver(frame);
}

KcapEncoderChan::KcapEncoderChan(std::shared_ptr<KcapProcessor> proc, uint32_t number)
    : KcapChan(std::move(proc), number, "ChE.%02d") {
  // Replaces the names the base constructor made, adding the prefix to each.
  for (uint32_t s = 0; s < kMaxStreams; ++s) streamNames_[s] = "ENC_STREAM " + Name() + "(" + std::to_string(s) + ") ";
}

uint32_t KcapEncoderChan::Start(uint32_t stream, bool enable) {
  const std::string board = BoardNameOf(Processor());
  KCAP_BLOG(NORML, board) << (boost::format("%s video streamId(%d) %s") % Name() % stream %
                              (enable ? "ENABLE" : "DISABLE"))
                                 .str();
  CheckStream(stream);
  // While an enable is answered the stream's frames are held; a failed request's frames never
  // reach the application.
  const Enabling enabling(*this, stream, enable);
  // Must follow the construction of enabling: the flag goes on here, before the board has agreed,
  // and without the hold a frame arriving now would be delivered at once.
  const StartState saved = BeginStart(stream, enable);
  auto t = CreateTransaction();
  t->Header().subChannel = stream;
  t->Payload<MsgEnableChannel_t>().enable = enable ? 1 : 0;
  const uint32_t r = t->Issue(CMD_SET_VIDEO_ENCODER_ENABLE);
  // Runs before enabling is destroyed, so its destructor sees the restored flag and drops frames
  // held for a refused enable.
  if (r != kCAP_STATUS_SUCCESS) UndoStart(stream, saved);
  return r;
}

uint32_t KcapEncoderChan::GetChannelCaps(kCAPVideoEncoderCaps_t* out) {
  const std::string board = BoardNameOf(Processor());
  KCAP_BLOG(NORML, board) << Name() << " get capabilities ...";
  auto t = CreateTransaction();
  const uint32_t r = t->Issue(CMD_GET_VIDEO_ENCODER_CAPS);
  if (r == kCAP_STATUS_SUCCESS) {
    const auto& c = t->Payload<MsgVideoEncoderCaps_t>();
    out->codecs = c.codecs;
    out->resolutions = c.resolutions;
    out->framerate = c.framerate;
  }
  KCAP_BLOG(NORML, board) << (boost::format("%s get capabilities completed, status %d") % Name() % r).str();
  return r;
}

// out is written only when the board answers with success, so the caller must test the status
// before using it.
uint32_t KcapEncoderChan::GetStreamParams(uint32_t stream, VideoEncoderParams_t* out) {
  CheckStream(stream);
  auto t = CreateTransaction();
  t->Header().subChannel = stream;
  const uint32_t r = t->Issue(CMD_GET_VIDEO_ENCODER_PARAMS);
  if (r == kCAP_STATUS_SUCCESS) {
    const auto& p = t->Payload<MsgVideoEncoderParams_t>();
    // The enabled state comes from the channel's own flag; the other values come from the board's
    // answer.
    out->enabled = IsEnabled(stream);
    out->codec = p.codec;
    out->profile = p.h264Profile;
    out->mode = p.mode;
    out->frameRate = p.frameRate;
    out->resolution = p.resolution;
    out->rateControl = p.rateControl;
    out->quality = p.quality;
    out->gopSize = p.gopSize;
    out->bitrate = p.bitrate;
  }
  return r;
}

uint32_t KcapEncoderChan::SetStreamParams(uint32_t stream, const VideoEncoderParams_t& params) {
  CheckStream(stream);
  KCAP_BLOG(NORML, BoardNameOf(Processor())) << Name() << " set encoder params ...";
  auto t = CreateTransaction();
  t->Header().subChannel = stream;
  auto& p = t->Payload<MsgVideoEncoderParams_t>();
  p.codec = params.codec;
  p.frameRate = params.frameRate;
  p.resolution = params.resolution;
  p.rateControl = params.rateControl;
  p.quality = params.quality;
  p.gopSize = params.gopSize;
  p.bitrate = params.bitrate;
  p.h264Profile = params.profile;
  p.mode = params.mode;
  const uint32_t r = t->Issue(CMD_SET_VIDEO_ENCODER_PARAMS);
  // Rates are averages since the last reset, so old and new settings would otherwise mix. The
  // reset covers every stream of the channel, though only one got new parameters.
  if (r == kCAP_STATUS_SUCCESS) ResetCounters(true, platform::MonotonicNs());
  return r;
}

uint32_t KcapEncoderChan::GetInputParams(kCAPVideoInParams_t* out) {
  const std::string board = BoardNameOf(Processor());
  KCAP_BLOG(NORML, board) << Name() << " get parameters ...";
  auto t = CreateTransaction();
  const uint32_t r = t->Issue(CMD_GET_VIDEO_IN_PARAMS);
  if (r == kCAP_STATUS_SUCCESS) {
    const auto& p = t->Payload<MsgVideoInParams_t>();
    out->hue = p.hue;
    out->saturation = p.saturation;
    out->brightness = p.brightness;
    out->contrast = p.contrast;
    out->sharpness = p.sharpness;
    out->gain = p.gain;
    out->agc = p.agc != 0;
    // The masks are copied as raw bytes here and in SetInputParams, so a difference in size
    // between the two types has to stop the build.
    static_assert(sizeof out->masks == sizeof p.masks, "mask rectangles");
    std::memcpy(out->masks, p.masks, sizeof out->masks);
  }
  KCAP_BLOG(NORML, board) << (boost::format("%s get parameters completed, status %d") % Name() % r).str();
  return r;
}

uint32_t KcapEncoderChan::SetInputParams(const kCAPVideoInParams_t& params) {
  KCAP_BLOG(NORML, BoardNameOf(Processor())) << Name() << " set parameters ...";
  auto t = CreateTransaction();
  auto& p = t->Payload<MsgVideoInParams_t>();
  p.hue = params.hue;
  p.saturation = params.saturation;
  p.brightness = params.brightness;
  p.contrast = params.contrast;
  p.sharpness = params.sharpness;
  p.gain = params.gain;
  p.agc = params.agc ? 1 : 0;
  std::memcpy(p.masks, params.masks, sizeof p.masks);
  // The caller's structure supplies no osd entries, so the request states a count of zero.
  p.osd.numberOsd = 0;
  return t->Issue(CMD_SET_VIDEO_IN_PARAMS);
}

uint32_t KcapEncoderChan::GetAnalyticsParams(kCAPAnalyticsParams_t* out) {
  KCAP_BLOG(NORML, BoardNameOf(Processor())) << Name() << " get analytics ...";
  auto t = CreateTransaction();
  const uint32_t r = t->Issue(CMD_GET_ANALYTICS_PARAMS);
  if (r == kCAP_STATUS_SUCCESS) {
    const auto& p = t->Payload<MsgAnalyticsParams_t>();
    out->tamperSens = p.tamperSensitivity;
    // The cells the board holds; the sensitivity and smoothing of the last write.
    PackMotionGrid(p.motionMask, out->motionMask, false);
    {
      // The sensitivity cannot be worked back from the board's mask: levels 1 and 2 both send the
      // value 1. The lock keeps the three values from one and the same write.
      std::lock_guard<std::mutex> g(motionLock_);
      out->motionSens = motionSens_;
      out->motionSmoothBegin = motionSmoothBegin_;
      out->motionSmoothEnd = motionSmoothEnd_;
    }
    std::memset(out->reserved, 0, sizeof out->reserved);
  }
  return r;
}

// Checks the limits first, so a bad value changes neither the board nor the channel. The smoothing
// values stay on the host, where SmoothMotion uses them; the board gets just the mask and the
// tamper sensitivity.
uint32_t KcapEncoderChan::SetAnalyticsParams(const kCAPAnalyticsParams_t& params) {
  const std::string board = BoardNameOf(Processor());
  // The sensitivity indexes the mask table below and, once stored, the threshold table for every
  // frame, so it is checked before any use.
  if (params.motionSens > kMaxMotionSens) {
    KCAP_BLOG(ERROR, board) << (boost::format("%s motion sensitivity %u exceeds max (10)") % Name() % params.motionSens)
                                   .str();
    return kCAP_STATUS_INVALID_PARAM;
  }
  if (params.motionSmoothBegin > kMaxMotionSmoothMs) {
    KCAP_BLOG(ERROR, board) << (boost::format("%s motion_smooth_begin_ms %u exceeds max (%u)") % Name() %
                                params.motionSmoothBegin % kMaxMotionSmoothMs)
                                   .str();
    return kCAP_STATUS_INVALID_PARAM;
  }
  if (params.motionSmoothEnd > kMaxMotionSmoothMs) {
    KCAP_BLOG(ERROR, board) << (boost::format("%s motion_smooth_end_ms %u exceeds max (%u)") % Name() %
                                params.motionSmoothEnd % kMaxMotionSmoothMs)
                                   .str();
    return kCAP_STATUS_INVALID_PARAM;
  }
  KCAP_BLOG(NORML, board) << Name() << " set analytics ...";
  auto t = CreateTransaction();
  auto& p = t->Payload<MsgAnalyticsParams_t>();
  const uint32_t cells = UnpackMotionGrid(params.motionMask, kMotionMaskValue[params.motionSens], p.motionMask);
  p.tamperSensitivity = params.tamperSens;
  const uint32_t r = t->Issue(CMD_SET_ANALYTICS_PARAMS);
  if (r == kCAP_STATUS_SUCCESS) {
    {
      // Stored only after the board accepted the mask, so that the thresholds match the cells it
      // reports on. Smoothing starts over: the state is idle, and a change time of 0 normally
      // makes the next frame begin a new period.
      std::lock_guard<std::mutex> g(motionLock_);
      motionCells_ = cells;
      motionSens_ = params.motionSens;
      motionSmoothBegin_ = params.motionSmoothBegin;
      motionSmoothEnd_ = params.motionSmoothEnd;
      motionActive_ = 0;
      motionChangeTime_ = 0;
    }
    KCAP_BLOG(NORML, board) << (boost::format("%s  tamperSens=%u   motionSens=%u  motionSmoothBegin=%u  "
                                              "motionSmoothEnd=%u") %
                                Name() % params.tamperSens % params.motionSens % params.motionSmoothBegin %
                                params.motionSmoothEnd)
                                   .str();
  }
  return r;
}

uint32_t KcapEncoderChan::RawRegisterRead(int32_t page, int32_t reg, uint32_t* value) {
  // Each device serves eight channels: channel 5 gives 0 and channel 11 gives 1. This number is
  // passed to IssueOnChannel in place of the channel's own.
  const uint32_t dev = (Number() >> 3) & 1u;
  auto t = CreateTransaction();
  auto& p = t->Payload<MsgTw2868Register_t>();
  p.page = static_cast<uint32_t>(page);
  p.reg = static_cast<uint32_t>(reg);
  p.val = kRegisterReadFill;
  const uint32_t r = t->IssueOnChannel(CMD_GET_TW2868_REG, dev);
  const std::string board = BoardNameOf(Processor());
  if (r == kCAP_STATUS_SUCCESS) {
    *value = t->Payload<MsgTw2868Register_t>().val;
    KCAP_BLOG(NORML, board) << (boost::format("%s Read videoHw [dev=%u page=%u reg=0x%02X] : value=0x%02X") % Name() %
                                dev % static_cast<uint32_t>(page) % static_cast<uint32_t>(reg) % *value)
                                   .str();
  } else {
    KCAP_BLOG(WARNG, board) << (boost::format("%s FAILED Read videoHw [dev=%u page=%u reg=0x%02X] : %s") % Name() %
                                dev % static_cast<uint32_t>(page) % static_cast<uint32_t>(reg) % StatusText(r))
                                   .str();
  }
  return r;
}

// Chooses the device as RawRegisterRead does. Success and failure are logged at the same level,
// with the status text telling them apart.
uint32_t KcapEncoderChan::RawRegisterWrite(int32_t page, int32_t reg, uint32_t value) {
  const uint32_t dev = (Number() >> 3) & 1u;
  auto t = CreateTransaction();
  auto& p = t->Payload<MsgTw2868Register_t>();
  p.page = static_cast<uint32_t>(page);
  p.reg = static_cast<uint32_t>(reg);
  p.val = value;
  const uint32_t r = t->IssueOnChannel(CMD_SET_TW2868_REG, dev);
  KCAP_BLOG(NORML, BoardNameOf(Processor()))
      << (boost::format("%s Write videoHw [dev=%u page=%u reg=0x%02X value=0x%02X] : %s") % Name() % dev %
          static_cast<uint32_t>(page) % static_cast<uint32_t>(reg) % value % StatusText(r))
             .str();
  return r;
}

// Returns true only when the smoothed state flips, which is when an event is due; state and
// percent are set on every call. The state belongs to the channel, so frames of all its streams
// feed the same timing.
bool KcapEncoderChan::SmoothMotion(uint32_t motionCount, int64_t nowNs, uint8_t& state, uint32_t& percent) {
  std::lock_guard<std::mutex> g(motionLock_);
  percent = 0;
  // Before a mask is set, or with an empty one, there is nothing to divide by, so the state stays
  // as it is.
  if (motionCells_ == 0) {
    state = motionActive_;
    return false;
  }
  // Multiplied in 64 bits so that a large count cannot overflow. 6 moving cells of 80 give 7,
  // rounded down.
  percent = static_cast<uint32_t>(static_cast<uint64_t>(motionCount) * 100u / motionCells_);
  const uint32_t cells = kMotionThresholdCells[motionSens_];
  // The usual test compares cells, not the percentage: at sensitivity 5, 3 moving cells are enough
  // however large the mask. Only a threshold of 0 asks for 100 percent.
  const bool present = cells == 0 ? percent >= 100 : motionCount >= cells;
  const int64_t elapsed = nowNs - motionChangeTime_;
  bool changed = false;
  // After a long gap the elapsed time says nothing about steady motion or stillness, so this frame
  // only sets a new starting point and changes no state.
  if (elapsed > kMotionRestartNs) {
    motionChangeTime_ = nowNs;
  } else if (present) {
    if (motionActive_) {
      // Motion while active moves the time on, so the end delay runs from motion last seen. With
      // an end time of 1000 ms and motion last seen at 5000 ms, the first still frame at or after
      // 6000 ms ends it.
      motionChangeTime_ = nowNs;
    } else if (elapsed >= static_cast<int64_t>(motionSmoothBegin_) * 1000000) {
      motionActive_ = 1;
      changed = true;
    }
  } else {
    if (!motionActive_) {
      // Stillness while idle moves the time on, so motion must last without a break. With a begin
      // time of 500 ms and the last still frame at 1000 ms, motion is reported by the first moving
      // frame at or after 1500 ms, and a still frame in between starts the wait again.
      motionChangeTime_ = nowNs;
    } else if (elapsed >= static_cast<int64_t>(motionSmoothEnd_) * 1000000) {
      motionActive_ = 0;
      changed = true;
    }
  }
  state = motionActive_;
  return changed;
}

// Carries the frame's own time, split into seconds and milliseconds: 1234567 gives 1234 and 567.
// The payload points at a local variable, so it is valid only until this method returns.
void KcapEncoderChan::NotifyMotion(uint8_t state, uint32_t percent, uint64_t timeMs) {
  kCAPEventInfo_t ev{};
  ev.integrity = 0;
  ev.channel = Number();
  ev.state = state ? kCAPEventState_ASSERTED : kCAPEventState_NORMAL;
  ev.value = static_cast<int32_t>(percent);
  ev.cpu = Cpu();
  kCAPCallbackInfo_t info{};
  info.type = kCAPCallback_MOTION;
  info.boardIndex = BoardNumber();
  info.timeStamp.seconds = static_cast<int64_t>(timeMs / 1000);
  info.timeStamp.milliseconds = static_cast<int32_t>(timeMs % 1000);
  info.payloadSize = sizeof ev;
  info.payload = &ev;
  SDK_object::Instance().DispatchCallback(info);
}

void KcapEncoderChan::OnFrame(const BoardMessageView& frame) {
  const uint32_t stream = frame.subChannel;
  // Intake and Deliver index arrays by stream without a range check of their own, so a frame with
  // a bad number has to end here.
  if (stream >= kMaxStreams || stream >= StreamsPerChannel()) return;
  Intake(frame, stream);
}

// Checks, counts and forwards one frame. Without a registered callback it returns before counting,
// so neither the counters nor the last frame time move.
void KcapEncoderChan::Deliver(const BoardMessageView& frame) {
  const uint32_t stream = frame.subChannel;
  if (!IsEnabled(stream)) return;
  SDK_object& sdk = SDK_object::Instance();
  if (!sdk.HasCallback()) return;
  if (frame.payload == nullptr || frame.payloadSize < sizeof(VideoFrameDescriptor_t)) {
    KCAP_BLOG(ERROR, BoardNameOf(Processor()))
        << GetStreamName(stream) << "Video frame message too short: " << frame.payloadSize << " bytes";
    return;
  }
  VideoFrameDescriptor_t d;
  // Copied rather than read through a cast, because the payload is a plain byte buffer with no
  // promised alignment.
  std::memcpy(&d, frame.payload, sizeof d);
  const int64_t now = platform::MonotonicNs();
  uint64_t drops = 0;
  if (d.frameType == kFrameI) {
    // An I-frame can be decoded without earlier frames, so it ends a resync, and the P-frames
    // after it pass again.
    ClearResync(stream);
    std::lock_guard<std::mutex> g(lock_);
    lastFrameTime_[stream] = now;
    ++counters_[stream].keyFrames;
    counters_[stream].keyBytes += d.length;
    drops = counters_[stream].droppedFrames;
  } else if (d.frameType == kFrameP) {
    std::lock_guard<std::mutex> g(lock_);
    if (Resyncing(stream)) {
      KCAP_BLOG(DEBUG, BoardNameOf(Processor())) << GetStreamName(stream) << "RESYNC: discarding P-frame seq:" << d.seq;
      // Counted directly, since AddDrops would lock lock_ a second time. Unlike AddDrops this
      // leaves the last frame time alone, so a stream that delivers nothing but discarded P-frames
      // can be reported as stalled.
      ++counters_[stream].droppedFrames;
      return;
    }
    lastFrameTime_[stream] = now;
    ++counters_[stream].otherFrames;
    counters_[stream].otherBytes += d.length;
    drops = counters_[stream].droppedFrames;
  } else {
    std::ostringstream type;
    type << static_cast<kCAPFrameType_t>(d.frameType);
    KCAP_BLOG(ERROR, BoardNameOf(Processor())) << GetStreamName(stream) << "Received invalid frame type " << type.str();
    return;
  }

  uint8_t motion = 0;
  uint32_t percent = 0;
  // lock_ is released by now, which matters because NotifyMotion calls the application. The event
  // goes out before the frame that caused it.
  if (SmoothMotion(d.motionCount, now, motion, percent)) NotifyMotion(motion, percent, d.time);
  d.motion = motion;
  // The receive buffer is the receive thread's own: the notification reads the smoothed state.
  std::memcpy(const_cast<uint8_t*>(frame.payload) + offsetof(VideoFrameDescriptor_t, motion), &d.motion,
              sizeof d.motion);

  KCAP_BLOG(DEBUG, BoardNameOf(Processor()))
      << GetStreamName(stream)
      << (boost::format("codec:%c ft:%c w:%u h:%u seq:%u drops:%llu loss:%u motion:%u tamper:%u sz:%u") %
          CodecLetter(d.codec) % FrameTypeLetter(d.frameType) % d.width % d.height % d.seq %
          static_cast<unsigned long long>(drops) % static_cast<uint32_t>(d.loss) % d.motion % d.tamper % d.length)
             .str();
  sdk.HandleBoardMessage(frame);
}

// Reports changes only: one event when a stream stalls and one when it recovers or is disabled,
// not one for each check.
void KcapEncoderChan::CheckStall(int64_t nowNs) {
  const uint32_t n = StreamsPerChannel();
  for (uint32_t s = 0; s < n; ++s) {
    bool report = false, stalled = false;
    const int64_t stallNs = SDK_object::Instance().StallNs();
    {
      std::lock_guard<std::mutex> g(lock_);
      stalled = IsEnabled(s) && nowNs - lastFrameTime_[s] >= stallNs;
      // The stored state is updated under the same lock as the test, so two checks at once cannot
      // report one change twice.
      if ((stalled ? 1 : 0) != stalled_[s]) {
        stalled_[s] = stalled ? 1 : 0;
        report = true;
      }
    }
    if (!report) continue;
    kCAPEventInfo_t ev{};
    ev.integrity = kCAPIntegrity_VIDEOSTALL;
    ev.channel = Number();
    ev.state = stalled ? kCAPEventState_ASSERTED : kCAPEventState_NORMAL;
    ev.value = static_cast<int32_t>(s);
    ev.cpu = Cpu();
    kCAPCallbackInfo_t info{};
    info.type = kCAPCallback_INTEGRITY;
    info.boardIndex = BoardNumber();
    info.timeStamp = LocalTimeNow();
    info.payloadSize = sizeof ev;
    info.payload = &ev;
    // Dispatched after lock_ is released, so that a callback asking for this channel's counters
    // does not block itself.
    SDK_object::Instance().DispatchCallback(info);
  }
}

// ---- audio channel ----------------------------------------------------------------------------

namespace {

// Works like CodecLetter, with the letters at 1, 2, 4 and 8, the single bits SetEncoderParams
// tests, and digits for values between them.
char AudioCodecLetter(uint32_t codec) {
  static const char kLetters[] = {'0', 'U', 'A', '3', 'G', '5', '6', '7', 'P'};
  return codec < sizeof kLetters ? kLetters[codec] : '?';
}

std::string AudioCodecText(uint32_t codec) {
  std::ostringstream s;
  s << static_cast<kCAPAudioCodecType_t>(codec);
  return s.str();
}

}  // namespace

KcapAudioChan::KcapAudioChan(std::shared_ptr<KcapProcessor> proc, uint32_t number)
    : KcapChan(std::move(proc), number, "ChA.%02d") {
  streamNames_[0] = "AUD_STREAM " + Name() + " ";
  // Start enables just stream 0, so the second name only marks log lines that should not normally
  // appear.
  streamNames_[1] = "AUD_INVALID";
}

uint32_t KcapAudioChan::Start(bool enable) {
  KCAP_BLOG(NORML, BoardNameOf(Processor()))
      << (boost::format("%s audio %s") % Name() % (enable ? "ENABLE" : "DISABLE")).str();
  // A refused request puts the flag and the counters back: a stream the board never started
  // must not be reported as stalled.
  const Enabling enabling(*this, 0, enable);
  // The same order as in the encoder channel: hold first, then flag and counters, then the
  // request, with UndoStart before the hold ends.
  const StartState saved = BeginStart(0, enable);
  auto t = CreateTransaction();
  t->Header().subChannel = 0;
  t->Payload<MsgEnableChannel_t>().enable = enable ? 1 : 0;
  const uint32_t r = t->Issue(CMD_SET_AUDIO_ENCODER_ENABLE);
  if (r != kCAP_STATUS_SUCCESS) UndoStart(0, saved);
  return r;
}

uint32_t KcapAudioChan::GetEncoderParams(kCAPAudioEncoderParams_t* out) {
  auto t = CreateTransaction();
  const uint32_t r = t->Issue(CMD_GET_AUDIO_ENCODER_PARAMS);
  if (r == kCAP_STATUS_SUCCESS) {
    const auto& p = t->Payload<MsgAudioEncoderParams_t>();
    out->codec = p.codec;
    out->samplesPerBuffer = p.bufferSize;
    out->bitrate = p.bitrate;
    KCAP_BLOG(NORML, BoardNameOf(Processor()))
        << (boost::format("%s get audio enc : codec=%s  samplesPerBuffer=%u  bitrate=%u") % Name() %
            AudioCodecText(out->codec) % out->samplesPerBuffer % out->bitrate)
               .str();
  }
  return r;
}

uint32_t KcapAudioChan::SetEncoderParams(const kCAPAudioEncoderParams_t& params) {
  const std::string board = BoardNameOf(Processor());
  KCAP_BLOG(NORML, board) << (boost::format("%s set audio enc : codec=%s  samplesPerBuffer=%u  bitrate=%u") % Name() %
                              AudioCodecText(params.codec) % params.samplesPerBuffer % params.bitrate)
                                 .str();
  // Without a processor nothing is offered, so each codec is refused and CreateTransaction, which
  // needs one, is not reached.
  const uint32_t offered = Processor() ? Processor()->Capabilities().audioEncoderCaps[0] : 0;
  // Codecs are bits, and one shared with the board's set is enough: 2 passes against an offer of
  // 6, while 8 is refused. A codec of 0 shares no bit and is refused too.
  if ((params.codec & offered) == 0) {
    KCAP_BLOG(ERROR, board) << "Unsupported audio codec: " << AudioCodecText(params.codec);
    return kCAP_STATUS_NOT_SUPPORTED;
  }
  auto t = CreateTransaction();
  auto& p = t->Payload<MsgAudioEncoderParams_t>();
  p.codec = params.codec;
  p.bufferSize = params.samplesPerBuffer;
  p.bitrate = params.bitrate;
  const uint32_t r = t->Issue(CMD_SET_AUDIO_ENCODER_PARAMS);
  // Restarts the averages for the new codec or bitrate, but only if the board took them; a refused
  // change keeps the counts.
  if (r == kCAP_STATUS_SUCCESS) ResetCounters(true, platform::MonotonicNs());
  return r;
}

uint32_t KcapAudioChan::GetInputParams(kCAPAudioInParams_t* out) {
  auto t = CreateTransaction();
  const uint32_t r = t->Issue(CMD_GET_AUDIO_IN_PARAMS);
  if (r == kCAP_STATUS_SUCCESS) {
    // The application's gain travels in the message's volume field in both directions, with no
    // scaling.
    out->gain = t->Payload<MsgAudioInParams_t>().volume;
    KCAP_BLOG(NORML, BoardNameOf(Processor()))
        << (boost::format("%s get audio input params : gain=%d") % Name() % out->gain).str();
  }
  return r;
}

uint32_t KcapAudioChan::SetInputParams(const kCAPAudioInParams_t& params) {
  KCAP_BLOG(NORML, BoardNameOf(Processor()))
      << (boost::format("%s set audio input params : gain=%d") % Name() % params.gain).str();
  auto t = CreateTransaction();
  t->Payload<MsgAudioInParams_t>().volume = params.gain;
  return t->Issue(CMD_SET_AUDIO_IN_PARAMS);
}

void KcapAudioChan::OnFrame(const BoardMessageView& frame) {
  const uint32_t stream = frame.subChannel;
  if (stream >= kMaxStreams || stream >= StreamsPerChannel()) return;
  Intake(frame, stream);
}

void KcapAudioChan::Deliver(const BoardMessageView& frame) {
  const uint32_t stream = frame.subChannel;
  if (!IsEnabled(stream)) return;
  SDK_object& sdk = SDK_object::Instance();
  if (!sdk.HasCallback()) return;
  if (frame.payload == nullptr || frame.payloadSize < sizeof(AudioFrameDescriptor_t)) {
    KCAP_BLOG(ERROR, BoardNameOf(Processor()))
        << GetStreamName(stream) << "Audio frame message too short: " << frame.payloadSize << " bytes";
    return;
  }
  AudioFrameDescriptor_t d;
  std::memcpy(&d, frame.payload, sizeof d);
  uint64_t drops = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    lastFrameTime_[stream] = platform::MonotonicNs();
    // Audio has no dependent frames, so each one counts as a key frame and the other counters stay
    // at 0. The rate methods add both kinds and so work unchanged.
    ++counters_[stream].keyFrames;
    counters_[stream].keyBytes += d.length;
    drops = counters_[stream].droppedFrames;
  }
  KCAP_BLOG(DEBUG, BoardNameOf(Processor()))
      << GetStreamName(stream)
      << (boost::format(" codec:%c seq:%u drops:%llu sz:%u") % AudioCodecLetter(d.codec) % d.seq %
          static_cast<unsigned long long>(drops) % d.length)
             .str();
  sdk.HandleBoardMessage(frame);
}

// The same change detection as for video, but for stream 0 alone, the one Start enables. The event
// is built and dispatched after the lock is released.
void KcapAudioChan::CheckStall(int64_t nowNs) {
  bool report = false, stalled = false;
  const int64_t stallNs = SDK_object::Instance().StallNs();
  {
    std::lock_guard<std::mutex> g(lock_);
    stalled = IsEnabled(0) && nowNs - lastFrameTime_[0] >= stallNs;
    if ((stalled ? 1 : 0) != stalled_[0]) {
      stalled_[0] = stalled ? 1 : 0;
      report = true;
    }
  }
  if (!report) return;
  kCAPEventInfo_t ev{};
  ev.integrity = kCAPIntegrity_AUDIOSTALL;
  ev.channel = Number();
  ev.state = stalled ? kCAPEventState_ASSERTED : kCAPEventState_NORMAL;
  ev.value = 0;
  ev.cpu = Cpu();
  kCAPCallbackInfo_t info{};
  info.type = kCAPCallback_INTEGRITY;
  info.boardIndex = BoardNumber();
  info.timeStamp = LocalTimeNow();
  info.payloadSize = sizeof ev;
  info.payload = &ev;
  SDK_object::Instance().DispatchCallback(info);
}

}  // namespace kcap
