#include "kcap/KcapBoard.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>

#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"

namespace pt = boost::property_tree;

namespace kcap {

namespace {
// Board requests that need the transport's payload records answer this until it is linked.
constexpr uint32_t kNotLinked = 7;
}  // namespace

KcapBoard::KcapBoard(uint32_t number) : number_(number), name_((boost::format(" kcap%u ") % number).str()) {
  caps_.size = sizeof(kCAPBoardCaps_t);
}

const std::shared_ptr<KcapProcessor>& KcapBoard::GetProcessor(size_t i) const {
  if (i >= processors_.size()) throw std::out_of_range("invalid vector<T> subscript");
  return processors_[i];
}

bool KcapBoard::AllPassIdentity() const {
  for (const auto& p : processors_) {
    if (!p->PassesIdentity()) return false;
  }
  return true;
}

void KcapBoard::Open(boost::thread_group& threads, const kCAPBoardParams_t& params, uint32_t timeoutMs) {
  KCAP_BLOG(ALWYS, name_) << "Opening board "
                          << " vin=" << static_cast<kCAPVideoInStandard_t>(params.videoStd)
                          << " audio=" << static_cast<kCAPAudioSamplingRate_t>(params.audioSampleRate)
                          << " temp=" << params.temperatureThreshold << " ...";
  for (const auto& p : processors_) {
    if (!p->PassesIdentity()) {
      KCAP_BLOG(ALWYS, name_) << "Skipping startup thread: Board VID/PID is not Varnok";
      initStatus_.exchange(0);
      return;
    }
  }
  initStatus_.exchange(2);
  auto self = shared_from_this();
  threads.create_thread([self, params, timeoutMs] { KcapBoard::StartupThread(self, params, timeoutMs); });
}

void KcapBoard::StartupThread(std::shared_ptr<KcapBoard> board, kCAPBoardParams_t params, uint32_t timeoutMs) {
  const std::string name = (boost::format("kcap%u_Startup") % board->number_).str();
  platform::NameCurrentThread(name.c_str());
  KCAP_BLOG(DEBUG, board->name_) << "Thread " << name << " is starting.";
  int32_t last = 9;
  try {
    boost::thread_group group;
    for (const auto& p : board->processors_) {
      group.create_thread([p, params, timeoutMs] { KcapProcessor::StartupThread(p, params, timeoutMs); });
    }
    group.join_all();
    // A board is ready only when every processor is.
    bool anyFailed = false;
    int32_t firstFailure = 0;
    for (size_t i = 0; i < board->processors_.size(); ++i) {
      const auto& p = board->processors_[i];
      const int32_t s = p->InitStatus();
      last = s;
      if (s != 0) {
        if (!anyFailed) firstFailure = s;
        anyFailed = true;
        continue;
      }
      const kCAPBoardCaps_t& pc = p->Capabilities();
      if (i == 0) {
        board->caps_ = pc;
        board->caps_.boardIndex = board->number_;
        board->caps_.processors = static_cast<uint32_t>(board->processors_.size());
      } else {
        kCAPBoardCaps_t& c = board->caps_;
        c.videoInputs += pc.videoInputs;
        c.videoOutputs += pc.videoOutputs;
        c.audioInputs += pc.audioInputs;
        c.audioOutputs += pc.audioOutputs;
        c.videoEncoders += pc.videoEncoders;
        c.audioEncoders += pc.audioEncoders;
        c.videoDecoders += pc.videoDecoders;
        c.audioDecoders += pc.audioDecoders;
        c.fans += pc.fans;
        c.buttons += pc.buttons;
        c.temperatureSensors += pc.temperatureSensors;
        c.voltageMonitors += pc.voltageMonitors;
      }
      for (uint32_t k = 0; k < pc.videoInputs; ++k) {
        board->encoders_.push_back(
            std::make_shared<KcapEncoderChan>(p, static_cast<uint32_t>(board->encoders_.size())));
      }
      for (uint32_t k = 0; k < pc.videoDecoders; ++k) {
        board->decoders_.push_back(
            std::make_shared<KcapDecoderChan>(p, static_cast<uint32_t>(board->decoders_.size())));
      }
      for (uint32_t k = 0; k < pc.audioInputs; ++k) {
        board->audios_.push_back(std::make_shared<KcapAudioChan>(p, static_cast<uint32_t>(board->audios_.size())));
      }
      for (uint32_t k = 0; k < pc.videoOutputs; ++k) board->vouts_.push_back(std::make_shared<KcapVout>(p, k));
    }
    if (anyFailed) last = firstFailure;
  } catch (const std::exception& e) {
    KCAP_BLOG(ERROR, board->name_) << "EXCEPTION in thread " << name << " : " << e.what();
    last = 9;
  }
  board->initStatus_.exchange(last);
  KCAP_BLOG(DEBUG, board->name_) << "Thread " << name << " has completed.";
}

void KcapBoard::SendBoardInitEvent() {
  if (!AllPassIdentity()) return;
  kCAPEventInfo_t ev{};
  const int32_t status = initStatus_.load();
  ev.state = status != 0 ? kCAPEventState_ASSERTED : kCAPEventState_NORMAL;
  ev.value = status;
  ev.value2 = SDK_object::Instance().GetBoardCount();
  ev.cpu = 0;
  kCAPCallbackInfo_t info{};
  info.type = kCAPCallback_BOARDINIT;
  info.boardIndex = number_;
  const uint64_t now = SDK_object::Instance().NowMs();
  info.timeStamp.seconds = static_cast<int64_t>(now / 1000);
  info.timeStamp.milliseconds = static_cast<int32_t>(now % 1000);
  info.payloadSize = sizeof ev;
  info.payload = &ev;
  KCAP_BLOG(NORML, name_) << "Sending BoardInit event ..";
  SDK_object::Instance().DispatchCallback(info);
  for (const auto& p : processors_) p->StartIpcThreads();
}

void KcapBoard::ShutdownThread(std::shared_ptr<KcapBoard> board) {
  KCAP_BLOG(ALWYS, board->name_) << "Requesting BOARD CLOSE ...";
  const std::string name = (boost::format("kcap%u_Shutdown") % board->number_).str();
  platform::NameCurrentThread(name.c_str());
  KCAP_BLOG(DEBUG, board->name_) << "Thread " << name << " is starting.";
  boost::thread_group group;
  for (const auto& p : board->processors_) group.create_thread([p] { KcapProcessor::ShutdownThread(p); });
  group.join_all();
  board->vouts_.clear();
  board->encoders_.clear();
  board->audios_.clear();
  board->decoders_.clear();
  board->processors_.clear();
  board->initStatus_.exchange(1);
  KCAP_BLOG(DEBUG, board->name_) << "Thread " << name << " has completed.";
  KCAP_BLOG(ALWYS, board->name_) << "BOARD CLOSE completed";
}

void KcapBoard::ApplyConfigOverrides(const pt::ptree& node) {
  if (node.empty()) return;
  KCAP_BLOG(NORML, name_) << "Applying board configuration overrides ...";
  kCAPBoardCaps_t c = caps_;
  auto lower = [&node](const char* key, uint32_t& word) {
    if (auto v = node.get_optional<unsigned>(key)) word = std::min<uint32_t>(word, *v);
  };
  lower("videoInputs", c.videoInputs);
  lower("videoOutputs", c.videoOutputs);
  lower("audioInputs", c.audioInputs);
  lower("audioOutputs", c.audioOutputs);
  lower("videoDecoders", c.videoDecoders);
  lower("videoEncoders", c.videoEncoders);
  lower("streamsPerChannel", c.subChannels);
  lower("buttons", c.buttons);
  watchdogDisabled_ = node.get<bool>("disableWatchdog", false);
  const auto hw = node.get_child_optional("videoHw");
  ApplyRegisterOverrides(hw ? *hw : pt::ptree());
  caps_ = c;
}

void KcapBoard::ApplyRegisterOverrides(const pt::ptree& node) {
  if (node.empty()) return;
  for (const auto& child : node) {
    const bool isRead = child.first == "regRead";
    const bool isWrite = child.first == "regWrite";
    if (!isRead && !isWrite) continue;
    const auto attrs = child.second.get_child_optional("<xmlattr>");
    if (attrs) {
      if (auto v = attrs->get_optional<std::string>("chan")) regChan_ = static_cast<uint32_t>(std::stoul(*v, nullptr, 10));
      if (auto v = attrs->get_optional<std::string>("page")) regPage_ = static_cast<int32_t>(std::stol(*v, nullptr, 10));
      if (auto v = attrs->get_optional<std::string>("reg")) regReg_ = static_cast<uint32_t>(std::stoul(*v, nullptr, 16));
      if (auto v = attrs->get_optional<std::string>("value")) regValue_ = static_cast<uint32_t>(std::stoul(*v, nullptr, 16));
    }
    if (isRead) {
      uint32_t value = regValue_;
      if (RawRegisterRead(regChan_, regPage_, static_cast<int32_t>(regReg_), &value) == 0) regValue_ = value;
    } else {
      RawRegisterWrite(regChan_, regPage_, static_cast<int32_t>(regReg_), regValue_);
    }
  }
}

int32_t KcapBoard::GetCapabilities(kCAPBoardCaps_t* out) const {
  const uint32_t callerSize = out->size;
  constexpr size_t kFixed = offsetof(kCAPBoardCaps_t, driver);
  if (callerSize != 0 && callerSize < kFixed) {
    // A caller that declares a shorter record gets only what fits.
    std::memcpy(out, &caps_, callerSize);
    return initStatus_.load();
  }
  std::memcpy(out, &caps_, kFixed);
  if (callerSize > kFixed && callerSize <= sizeof(kCAPBoardCaps_t)) {
    std::memcpy(reinterpret_cast<uint8_t*>(out) + kFixed, reinterpret_cast<const uint8_t*>(&caps_) + kFixed,
                callerSize - kFixed);
  }
  return initStatus_.load();
}

int32_t KcapBoard::GetParams(kCAPBoardParams_t* out) const {
  *out = GetProcessor(0)->BoardParams();
  return initStatus_.load();
}

uint32_t KcapBoard::GetStatus(uint32_t processor, kCAPBoardStatus_t* out) {
  if (processor >= processors_.size()) return 14;
  std::memset(out, 0, sizeof *out);
  return kNotLinked;
}

uint32_t KcapBoard::SyncTime(uint64_t, uint32_t) {
  const int32_t s = initStatus_.load();
  if (s != 0) return static_cast<uint32_t>(s);
  return kNotLinked;
}

uint32_t KcapBoard::WatchDog(uint32_t timeoutSeconds, bool enable) {
  if (watchdogDisabled_) {
    KCAP_BLOG(WARNG, name_) << "Watchdog function is manually disabled by kcap.conf";
    return 13;
  }
  if (enable) {
    KCAP_BLOG(NORML, name_) << "Enabling watchdog: timeout=" << timeoutSeconds << " seconds.";
  } else {
    KCAP_BLOG(NORML, name_) << "Disabling watchdog.";
  }
  const int32_t s = initStatus_.load();
  if (s != 0) return static_cast<uint32_t>(s);
  return kNotLinked;
}

uint32_t KcapBoard::SetTemperatureAlert(int32_t thresholdC) {
  kCAPBoardParams_t p = GetProcessor(0)->BoardParams();
  KCAP_BLOG(NORML, name_) << "Changing temperature threshold from " << p.temperatureThreshold << " C to "
                          << thresholdC << " C.";
  p.temperatureThreshold = thresholdC;
  const int32_t s = initStatus_.load();
  if (s != 0) return static_cast<uint32_t>(s);
  for (const auto& proc : processors_) {
    const uint32_t r = proc->SetParameters(p);
    if (r != 0) return r;
  }
  return 0;
}

uint32_t KcapBoard::SysCmd(std::string& text, uint32_t processor) {
  if (text.size() >= kSysCmdMaxLength) {
    KCAP_BLOG(ERROR, name_) << "System command exceeds max length " << kSysCmdMaxLength;
    return 11;
  }
  if (processor >= processors_.size()) return 14;
  KCAP_BLOG(NORML, name_) << "Invoking system command : " << text;
  return kNotLinked;
}

uint32_t KcapBoard::ReadEEProm(uint32_t processor, uint32_t device, uint32_t offset, uint32_t length, void*) {
  KCAP_BLOG(NORML, name_) << (boost::format("Reading eeprom(%u.%u) data offset=%u len=%u ...") % processor % device %
                              offset % length)
                                 .str();
  if (processor >= processors_.size()) return 14;
  if (offset > kEepromBytes - 1 || length > kEepromBytes - offset) return 11;
  return kNotLinked;
}

uint32_t KcapBoard::WriteEEProm(uint32_t processor, uint32_t device, uint32_t offset, uint32_t length,
                                const void*) {
  KCAP_BLOG(NORML, name_) << (boost::format("Writing eeprom(%u.%u) data offset=%u len=%u ...") % processor % device %
                              offset % length)
                                 .str();
  if (processor >= processors_.size()) return 14;
  if (offset > kEepromBytes - 1 || length > kEepromBytes - offset) return 11;
  return kNotLinked;
}

uint32_t KcapBoard::UpdateBootloader(bool force) {
  if (processors_.empty()) return 13;
  KCAP_BLOG(NORML, name_) << "Updating bootloader " << (force ? " (FORCED)" : "(AUTO)");
  return kNotLinked;
}

uint32_t KcapBoard::GetBootloaderInfo(kCAPFirmwareInfo_t*, kCAPFirmwareInfo_t*) {
  if (processors_.empty()) return 0;
  return kNotLinked;
}

uint32_t KcapBoard::FlashBootloader(const char*, const char*, const char*, const char*, uint32_t key) {
  KCAP_BLOG(ALWYS, name_) << "Flashing new bootloader and eeprom image ...";
  if (key != kFlashKey) {
    KCAP_BLOG(ERROR, name_) << "Bootloader flash access denied: Incorrect key value.";
    return 11;
  }
  const int32_t s = initStatus_.load();
  if (s != 0) return static_cast<uint32_t>(s);
  return kNotLinked;
}

uint32_t KcapBoard::RawRegisterRead(uint32_t chan, int32_t, int32_t, uint32_t*) {
  if (chan < encoders_.size()) return kNotLinked;
  KCAP_BLOG(ERROR, name_) << "video_hw_raw_register_read : Invalid channel " << chan;
  return 5;
}

uint32_t KcapBoard::RawRegisterWrite(uint32_t chan, int32_t, int32_t, uint32_t) {
  if (chan < encoders_.size()) return kNotLinked;
  KCAP_BLOG(ERROR, name_) << "video_hw_raw_register_write : Invalid channel " << chan;
  return 5;
}

void KcapBoard::LogStatistics(int64_t) {}

}  // namespace kcap
