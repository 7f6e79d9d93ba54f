// Callback registration, dispatch and conversion of board messages into notifications.
#include <cstring>
#include <sstream>

#include <boost/format.hpp>

#include "kcap/IpcStatus.h"
#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"

namespace kcap {

namespace {

constexpr uint32_t kPayloadVideoFrame = 29;
constexpr uint32_t kPayloadAudioFrame = 30;
constexpr uint32_t kPayloadEvent = 31;
constexpr size_t kVideoDescriptorBytes = 624;
constexpr size_t kAudioDescriptorBytes = 64;
constexpr size_t kEventBytes = 20;
constexpr size_t kMotionCells = 24 * 22;

constexpr uint32_t kEventWatchdogWarning = 10;
constexpr uint32_t kEventLastReset = 12;

template <class T>
T Rd(const uint8_t* p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

std::string TypeText(uint32_t type) {
  std::ostringstream os;
  os << static_cast<kCAPCallbackType_t>(type);
  return os.str();
}

kCAPTime_t TimeFromMs(uint64_t ms) {
  kCAPTime_t t{};
  t.seconds = static_cast<int64_t>(ms / 1000);
  t.milliseconds = static_cast<int32_t>(ms % 1000);
  return t;
}

// Board event type -> callback type; 0 when the type has no mapping.
uint32_t MapEventType(uint32_t ev) {
  switch (ev) {
    case 1: case 2: case 3: case 4: return kCAPCallback_INTEGRITY;
    case 5: return kCAPCallback_TEMPERATURE;
    case 6: return kCAPCallback_FANSPEED;
    case 7: return kCAPCallback_BUTTON;
    case 8: return kCAPCallback_MOTION;
    case 9: return kCAPCallback_TAMPER;
    case 10: return kCAPCallback_WATCHDOG;
    case 11: return kCAPCallback_VOLTAGE;
    case 12: return kCAPCallback_WATCHDOG;
    default: return 0;
  }
}

uint32_t IntegrityOf(uint32_t ev) {
  switch (ev) {
    case 1: return kCAPIntegrity_VIDEOLOSS;
    case 2: return kCAPIntegrity_VIDEODROP;
    case 3: return kCAPIntegrity_AUDIOLOSS;
    case 4: return kCAPIntegrity_AUDIODROP;
    default: return 0;
  }
}

}  // namespace

uint8_t PackMotionGrid(const uint8_t* grid, uint8_t* packed, bool invert) {
  std::memset(packed, invert ? 0xFF : 0x00, 72);
  uint8_t maxValue = 0;
  if (invert) return 0;
  for (int c = 0; c < 22; ++c) {
    for (int r = 0; r < 24; ++r) {
      const uint8_t v = grid[24 * c + r];
      if (v == 0) continue;
      packed[3 * r + c / 8] |= static_cast<uint8_t>(1u << (7 - (c % 8)));
      if (v > maxValue) maxValue = v;
    }
  }
  return maxValue;
}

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

void SDK_object::DispatchCallback(kCAPCallbackInfo_t& info) {
  const std::string boardName = GetBoard(info.boardIndex)->Name();
  if (openState_.load() == kClosed) return;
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
      if (type == kCAPCallback_INTEGRITY) {
        what << static_cast<kCAPIntegrity_t>(ev->integrity);
      } else {
        what << static_cast<kCAPCallbackType_t>(type);
      }
      state << static_cast<kCAPEventState_t>(ev->state);
      KCAP_BLOG(NORML, boardName) << (boost::format("EVENT:%s state:%s cpu:%u Ch.%02u value:%d value2:%u") %
                                      what.str() % state.str() % ev->cpu % ev->channel % ev->value % ev->value2)
                                         .str();
    }
    info.context = callbackContext_;
    const int64_t t0 = platform::MonotonicNs();
    try {
      fn(&info);
    } catch (...) {
      // An application exception must not unwind through the library's threads.
      KCAP_BLOG(ERROR, boardName) << "Callback " << TypeText(type) << " raised an exception";
    }
    const int64_t dt = platform::MonotonicNs() - t0;
    if (dt > maxCallbackTime_) maxCallbackTime_ = dt;
  }
  callbackLock_.Release();
}

void SDK_object::HandleBoardMessage(const BoardMessageView& msg) {
  const auto board = GetBoard(msg.board);
  const std::string& boardName = board->Name();
  if (openState_.load() == kClosed) return;
  if (!callbackLock_.Acquire(callbackLockTimeoutMs_)) {
    KCAP_BLOG(ERROR, boardName) << "Failed to acquire callback lock after " << callbackLockTimeoutMs_ << " ms";
    if (msg.payloadType == kPayloadVideoFrame) {
      const auto& enc = board->EncoderChans();
      if (msg.channel < enc.size()) enc[msg.channel]->SetResync(msg.subChannel);
    }
    return;
  }
  struct Releaser {
    CallbackLock& l;
    ~Releaser() { l.Release(); }
  } releaser{callbackLock_};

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
      const uint32_t dataSize = Rd<uint32_t>(p, 12);
      if (dataSize > msg.payloadSize - kVideoDescriptorBytes) {
        KCAP_BLOG(ERROR, boardName) << "Video frame data size " << dataSize << " exceeds the message";
        return;
      }
      kCAPVideoFrameInfo_t& v = videoInfo_;
      v.channel = msg.channel;
      v.stream = Rd<uint32_t>(p, 4);
      v.sequence = Rd<uint32_t>(p, 8);
      v.loss = p[16] != 0 ? 1 : 0;
      v.drops = Rd<uint32_t>(p, 20);
      v.codec = Rd<uint32_t>(p, 24);
      v.frameType = Rd<uint32_t>(p, 28);
      v.width = Rd<uint32_t>(p, 584);
      v.height = Rd<uint32_t>(p, 588);
      v.stride = Rd<uint32_t>(p, 580);
      v.timeStamp = TimeFromMs(Rd<uint64_t>(p, 32));
      v.motion = Rd<uint32_t>(p, 48) != 0 ? 1 : 0;
      PackMotionGrid(p + 52, v.motionGrid, false);
      v.tamper = Rd<uint32_t>(p, 44) != 0 ? 1 : 0;
      v.dataSize = dataSize;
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
      const uint32_t dataSize = Rd<uint32_t>(p, 8);
      if (dataSize > msg.payloadSize - kAudioDescriptorBytes) {
        KCAP_BLOG(ERROR, boardName) << "Audio frame data size " << dataSize << " exceeds the message";
        return;
      }
      kCAPAudioFrameInfo_t& a = audioInfo_;
      a.channel = msg.channel;
      a.sequence = Rd<uint32_t>(p, 4);
      a.loss = 0;
      a.drops = Rd<uint32_t>(p, 24);
      a.codec = Rd<uint32_t>(p, 20);
      a.timeStamp = TimeFromMs(Rd<uint64_t>(p, 12));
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
      const uint32_t evType = Rd<uint32_t>(p, 0);
      const uint32_t cbType = MapEventType(evType);
      if (cbType == 0) {
        KCAP_BLOG(ERROR, boardName) << "Unhandled firmware event type " << evType;
        return;
      }
      const uint64_t evTime = Rd<uint64_t>(p, 12);
      kCAPEventInfo_t& e = eventInfo_;
      info.type = static_cast<int32_t>(cbType);
      info.timeStamp = TimeFromMs(evTime);
      e.cpu = msg.cpu;
      e.channel = msg.channel;
      e.value = Rd<int32_t>(p, 4);
      e.value2 = 0;
      e.state = Rd<uint32_t>(p, 8);
      info.payloadSize = sizeof(kCAPEventInfo_t);
      info.payload = &e;
      if (cbType == kCAPCallback_INTEGRITY) {
        e.integrity = IntegrityOf(evType);
      } else if (evType == kEventWatchdogWarning) {
        KCAP_BLOG(WARNG, boardName) << "WATCHDOG warning: Board reset will occur in 2 seconds !!!";
        return;
      } else if (evType == kEventLastReset) {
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
