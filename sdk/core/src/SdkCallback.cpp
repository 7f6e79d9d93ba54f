// Callback registration, dispatch and conversion of board messages into notifications.
#include <cstring>
#include <sstream>

#include <boost/format.hpp>

#include "kcap/IpcStatus.h"
#include "kcap/Payloads.h"
#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"
#include "kcap/StreamFrames.h"

namespace kcap {

namespace {

constexpr uint32_t kPayloadVideoFrame = message::PT_VIDEO_FRAME;
constexpr uint32_t kPayloadAudioFrame = message::PT_AUDIO_FRAME;
constexpr uint32_t kPayloadEvent = message::PT_EVENT;
// The frame data follows its descriptor directly, so these sizes serve both as the shortest
// acceptable message and as the offset of the data.
constexpr size_t kVideoDescriptorBytes = sizeof(message::VideoFrameDescriptor_t);
constexpr size_t kAudioDescriptorBytes = sizeof(message::AudioFrameDescriptor_t);
constexpr size_t kEventBytes = sizeof(message::MsgEvent_t);

// The board events' callback flags are the API's.
constexpr bool SameFlag(message::EventCallback_t wire, kCAPCallbackType_t api) {
  return static_cast<uint32_t>(wire) == static_cast<uint32_t>(api);
}
// HandleBoardMessage puts the mapped event flag into info.type by a plain cast, and
// DispatchCallback tests it against API flags and the application's mask. The build must stop if
// the two sets of values drift apart.
static_assert(SameFlag(message::EVCB_TEMPERATURE, kCAPCallback_TEMPERATURE) &&
                  SameFlag(message::EVCB_FAN_SPEED, kCAPCallback_FANSPEED) &&
                  SameFlag(message::EVCB_VOLTAGE, kCAPCallback_VOLTAGE) &&
                  SameFlag(message::EVCB_BUTTON, kCAPCallback_BUTTON) &&
                  SameFlag(message::EVCB_WATCHDOG, kCAPCallback_WATCHDOG) &&
                  SameFlag(message::EVCB_TAMPER, kCAPCallback_TAMPER) &&
                  SameFlag(message::EVCB_MOTION, kCAPCallback_MOTION) &&
                  SameFlag(message::EVCB_INTEGRITY, kCAPCallback_INTEGRITY),
              "event callback flags");

// The record at the start of a payload (which need not be aligned).
template <class T>
T Record(const uint8_t* p) {
  // Copies sizeof(T) bytes without a check, so the caller must have compared the payload size
  // first. T has to be trivially copyable.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string TypeText(uint32_t type) {
  std::ostringstream os;
  os << static_cast<kCAPCallbackType_t>(type);
  return os.str();
}

kCAPTime_t TimeFromMs(uint64_t ms) {
  kCAPTime_t t{};
  // 61250 ms becomes 61 s and 250 ms; the remainder stays below 1000 and so fits the 32-bit field.
  t.seconds = static_cast<int64_t>(ms / 1000);
  t.milliseconds = static_cast<int32_t>(ms % 1000);
  return t;
}

// Board event type -> callback type; 0 when the type has no mapping.
uint32_t MapEventType(uint32_t ev) {
  const message::EventTypeMap& map = message::kCAPEventTypeMap();
  const auto it = map.find(ev);
  return it == map.end() ? 0 : it->second;
}

uint32_t IntegrityOf(uint32_t ev) {
  switch (ev) {
    case message::EV_VIDEO_LOSS: return kCAPIntegrity_VIDEOLOSS;
    case message::EV_VIDEO_FRAMES_DROPPED: return kCAPIntegrity_VIDEODROP;
    case message::EV_AUDIO_LOSS: return kCAPIntegrity_AUDIOLOSS;
    case message::EV_AUDIO_FRAMES_DROPPED: return kCAPIntegrity_AUDIODROP;
    default: return 0;
  }
}

}  // namespace

// Turns a grid of 22 columns by 24 rows, stored column after column, into 72 bytes stored row
// after row, three bytes to a row with the leftmost column in the highest bit. Without invert, a
// cell counts as set when it is not zero, and the largest cell value is returned because the bits
// cannot hold levels.
uint8_t PackMotionGrid(const uint8_t* grid, uint8_t* packed, bool invert) {
  std::memset(packed, invert ? 0xFF : 0x00, 72);
  uint8_t maxValue = 0;
  if (invert) return 0;
  for (int c = 0; c < 22; ++c) {
    for (int r = 0; r < 24; ++r) {
      const uint8_t v = grid[24 * c + r];
      if (v == 0) continue;
      // Column 9, row 2 is read from grid[218] and sets bit 6 (0x40) of packed[7]. The last two
      // bits of each row have no column and stay 0.
      packed[3 * r + c / 8] |= static_cast<uint8_t>(1u << (7 - (c % 8)));
      if (v > maxValue) maxValue = v;
    }
  }
  return maxValue;
}

// Reads the bit layout of PackMotionGrid back into a column-ordered grid of 528 cells. The
// original levels are gone, so each set cell receives the same value and the others 0. The result
// counts set bits, not nonzero cells, so it is right even when value is 0.
uint32_t UnpackMotionGrid(const uint8_t* packed, uint8_t value, uint8_t* grid) {
  uint32_t set = 0;
  for (int r = 0; r < 24; ++r) {
    for (int c = 0; c < 22; ++c) {
      const bool on = (packed[3 * r + c / 8] >> (7 - (c % 8))) & 1;
      grid[24 * c + r] = on ? value : 0;
      set += on ? 1 : 0;
    }
  }
  return set;
}

uint32_t SDK_object::SetCallback(kCAPCallback_t function, void* context) {
  // DispatchCallback holds this lock while the application function runs, so the function and its
  // context change as a pair and not in the middle of a callback on another thread.
  callbackLock_.Acquire(-1);
  if (function != callbackFunction_.load() || context != callbackContext_) {
    callbackFunction_.store(function);
    callbackContext_ = context;
    KCAP_LOG(NORML) << (boost::format("Callback function changed to %p (context %p)") %
                        reinterpret_cast<void*>(function) % context)
                           .str();
  }
  callbackLock_.Release();
  return kCAP_STATUS_SUCCESS;
}

// Last step before the application: checks that the SDK is open, that a function is registered and
// that the type is in callbackMask_, then calls it with the lock held. HandleBoardMessage arrives
// here already owning callbackLock_, so the lock must let its owner acquire it again, and each
// acquire needs its own release. For types other than the two stream types, a payload that is not
// null must be a kCAPEventInfo_t, as it is read as one for the log.
void SDK_object::DispatchCallback(kCAPCallbackInfo_t& info) {
  const std::string boardName = GetBoard(info.boardIndex)->Name();
  if (openState_.load() == kClosed) return;
  // A slow application callback can hold the lock past the timeout. The notification is then
  // dropped, not queued, so the calling thread is not blocked for longer.
  if (!callbackLock_.Acquire(callbackLockTimeoutMs_)) {
    KCAP_LOG(ERROR) << "Callback " << TypeText(static_cast<uint32_t>(info.type))
                    << " discarded: Failed to acquire callback lock after " << callbackLockTimeoutMs_ << " ms";
    return;
  }
  const kCAPCallback_t fn = callbackFunction_.load();
  const uint32_t type = static_cast<uint32_t>(info.type);
  if (fn == nullptr) {
    KCAP_BLOG(WARNG, boardName) << "Callback " << TypeText(type)
                                << " discarded: Application callback function not registered";
  } else if ((type & callbackMask_) == 0) {
    KCAP_BLOG(WARNG, boardName) << "Callback " << TypeText(type) << " discarded: disabled by application";
  } else {
    if (type != kCAPCallback_ENC_STREAM && type != kCAPCallback_AUD_STREAM && info.payload != nullptr) {
      const auto* ev = static_cast<const kCAPEventInfo_t*>(info.payload);
      std::ostringstream what, state;
      // An integrity event is logged by its specific cause, such as video loss, since the callback
      // type alone would not tell which one occurred.
      if (type == kCAPCallback_INTEGRITY) {
        what << static_cast<kCAPIntegrity_t>(ev->integrity);
      } else {
        what << static_cast<kCAPCallbackType_t>(type);
      }
      // The state word comes from the board: only the bits the type names
      // are formed into one (any other value is not a value of the type).
      state << static_cast<kCAPEventState_t>(ev->state & (kCAPEventState_NORMAL | kCAPEventState_ASSERTED));
      KCAP_BLOG(NORML, boardName) << (boost::format("EVENT:%s state:%s cpu:%u Ch.%02u value:%d value2:%u") %
                                      what.str() % state.str() % ev->cpu % ev->channel % ev->value % ev->value2)
                                         .str();
    }
    // Filled in here, under the lock, so the context matches the function just read and callers
    // need not set it.
    info.context = callbackContext_;
    const int64_t t0 = platform::MonotonicNs();
    try {
      fn(&info);
    } catch (...) {
      // An application exception must not unwind through the library's threads.
      KCAP_BLOG(ERROR, boardName) << "Callback " << TypeText(type) << " raised an exception";
    }
    const int64_t dt = platform::MonotonicNs() - t0;
    // Longest run of the application function so far, in nanoseconds. A call that ended in an
    // exception counts too.
    if (dt > maxCallbackTime_) maxCallbackTime_ = dt;
  }
  callbackLock_.Release();
}

// Turns one board message into a notification: takes the lock, checks the payload size, converts
// the wire record into the member structure for its kind and passes boardInfo_ to
// DispatchCallback. These member structures are reused for each message, so the lock must stay
// held from the first write until the application returns. What the application receives is
// therefore overwritten by later messages.
void SDK_object::HandleBoardMessage(const BoardMessageView& msg) {
  const auto board = GetBoard(msg.board);
  const std::string& boardName = board->Name();
  if (openState_.load() == kClosed) return;
  if (!callbackLock_.Acquire(callbackLockTimeoutMs_)) {
    KCAP_BLOG(ERROR, boardName) << "Failed to acquire callback lock after " << callbackLockTimeoutMs_ << " ms";
    // The frame is lost at this point, which leaves a gap in the stream, so its encoder channel is
    // told to resync that substream. The channel number comes with the message and is checked
    // before it is used as an index.
    if (msg.payloadType == kPayloadVideoFrame) {
      const auto& enc = board->EncoderChans();
      if (msg.channel < enc.size()) enc[msg.channel]->SetResync(msg.subChannel);
    }
    return;
  }
  // Releases the lock on each of the many returns below, including the error paths.
  struct Releaser {
    CallbackLock& l;
    ~Releaser() { l.Release(); }
  } releaser{callbackLock_};

  // Checked early to save the conversion work; DispatchCallback checks again for its other
  // callers.
  if (callbackFunction_.load() == nullptr) {
    KCAP_LOG(WARNG) << "Callback discarded: Application callback function not registered";
    return;
  }
  const uint8_t* p = msg.payload;
  kCAPCallbackInfo_t& info = boardInfo_;
  std::memset(&info, 0, sizeof info);
  info.boardIndex = msg.board;
  switch (msg.payloadType) {
    case kPayloadVideoFrame: {
      if (p == nullptr || msg.payloadSize < kVideoDescriptorBytes) {
        KCAP_BLOG(ERROR, boardName) << "Video frame message too short: " << msg.payloadSize << " bytes";
        return;
      }
      const auto d = Record<message::VideoFrameDescriptor_t>(p);
      const uint32_t dataSize = d.length;
      // The size test above guarantees that this subtraction cannot wrap. Comparing against what
      // remains, instead of adding to dataSize, also avoids an overflow with a very large length.
      if (dataSize > msg.payloadSize - kVideoDescriptorBytes) {
        KCAP_BLOG(ERROR, boardName) << "Video frame data size " << dataSize << " exceeds the message";
        return;
      }
      kCAPVideoFrameInfo_t& v = videoInfo_;
      v.channel = msg.channel;
      v.stream = d.subChannel;
      v.sequence = d.seq;
      v.loss = d.loss != 0 ? 1 : 0;
      v.drops = d.drops;
      v.codec = d.codec;
      v.frameType = d.frameType;
      v.width = d.width;
      v.height = d.height;
      v.stride = d.stride;
      v.timeStamp = TimeFromMs(d.time);
      v.motion = d.motion != 0 ? 1 : 0;
      PackMotionGrid(d.motionGrid, v.motionGrid, false);
      v.tamper = d.tamper != 0 ? 1 : 0;
      v.dataSize = dataSize;
      // The frame data is not copied: the pointer leads into the message's own buffer, so it is
      // good only as long as that buffer is. The cast is needed because the API field is not
      // const.
      v.data = const_cast<uint8_t*>(p + kVideoDescriptorBytes);
      info.type = kCAPCallback_ENC_STREAM;
      info.timeStamp = v.timeStamp;
      info.payloadSize = sizeof(kCAPVideoFrameInfo_t);
      info.payload = &v;
      DispatchCallback(info);
      return;
    }
    case kPayloadAudioFrame: {
      if (p == nullptr || msg.payloadSize < kAudioDescriptorBytes) {
        KCAP_BLOG(ERROR, boardName) << "Audio frame message too short: " << msg.payloadSize << " bytes";
        return;
      }
      const auto d = Record<message::AudioFrameDescriptor_t>(p);
      const uint32_t dataSize = d.length;
      if (dataSize > msg.payloadSize - kAudioDescriptorBytes) {
        KCAP_BLOG(ERROR, boardName) << "Audio frame data size " << dataSize << " exceeds the message";
        return;
      }
      kCAPAudioFrameInfo_t& a = audioInfo_;
      a.channel = msg.channel;
      a.sequence = d.seq;
      a.loss = 0;
      a.drops = d.drops;
      a.codec = d.codec;
      a.timeStamp = TimeFromMs(d.time);
      a.dataSize = dataSize;
      a.data = const_cast<uint8_t*>(p + kAudioDescriptorBytes);
      info.type = kCAPCallback_AUD_STREAM;
      info.timeStamp = a.timeStamp;
      info.payloadSize = sizeof(kCAPAudioFrameInfo_t);
      info.payload = &a;
      DispatchCallback(info);
      return;
    }
    case kPayloadEvent: {
      if (p == nullptr || msg.payloadSize < kEventBytes) {
        KCAP_BLOG(ERROR, boardName) << "Event message too short: " << msg.payloadSize << " bytes";
        return;
      }
      const auto ev = Record<message::MsgEvent_t>(p);
      const uint32_t evType = ev.type;
      const uint32_t cbType = MapEventType(evType);
      // Zero marks an unmapped type, which could not pass the mask test in DispatchCallback
      // anyway; stopping here lets the log name the firmware's event number.
      if (cbType == 0) {
        KCAP_BLOG(ERROR, boardName) << "Unhandled firmware event type " << evType;
        return;
      }
      const uint64_t evTime = ev.time;
      kCAPEventInfo_t& e = eventInfo_;
      info.type = static_cast<int32_t>(cbType);
      info.timeStamp = TimeFromMs(evTime);
      e.cpu = msg.cpu;
      e.channel = msg.channel;
      e.value = ev.value;
      // eventInfo_ still holds the previous event, so this is reset; the last-reset event is the
      // one case below that fills it.
      e.value2 = 0;
      e.state = ev.state;
      info.payloadSize = sizeof(kCAPEventInfo_t);
      info.payload = &e;
      if (cbType == kCAPCallback_INTEGRITY) {
        e.integrity = IntegrityOf(evType);
      } else if (evType == message::EV_WATCHDOG_WARNING) {
        // Logged only: the return skips DispatchCallback, so the application is not notified of
        // this warning.
        KCAP_BLOG(WARNG, boardName) << "WATCHDOG warning: Board reset will occur in 2 seconds !!!";
        return;
      } else if (evType == message::EV_LAST_RESET) {
        // The event's time is when the earlier reset happened, in milliseconds. The application
        // gets it in whole seconds, and value carries the status code whose name is logged.
        e.value2 = evTime / 1000;
        KCAP_BLOG(ALWYS, boardName) << "WATCHDOG previously occurred on " << InternalDateTimeText(evTime)
                                    << " with error : " << statusName(e.value);
      }
      DispatchCallback(info);
      return;
    }
    default:
      KCAP_BLOG(ERROR, boardName) << "Unhandled callback message type " << msg.payloadType;
      return;
  }
}

}  // namespace kcap
