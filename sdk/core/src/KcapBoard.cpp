/*
 * Presents a board made of several processors as one device. Start-up runs one thread per
 * processor, then merges their capabilities and builds the board's channel lists; shutdown ends
 * the processors and empties those lists. In between, a request creates a transaction on a
 * processor, fills its payload, issues a command and reads the reply from the same transaction.
 * Requests to all processors go out one after another and stop at a hard failure, so earlier
 * processors keep the change. initStatus_ carries the board's state to callers and is written last
 * by both threads.
 */
#include "kcap/KcapBoard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>

#include "kcap/ConfigFile.h"
#include "kcap/Payloads.h"

#include "kcap/Platform.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"

namespace pt = boost::property_tree;

namespace kcap {

using namespace message;

// The blanks are part of the name: board 0 is logged as " kcap0 ".
KcapBoard::KcapBoard(uint32_t number)
    : number_(number), name_((boost::format(" kcap%u ") % number).str()), throttle_(platform::MonotonicNs()) {
  caps_.size = sizeof(kCAPBoardCaps_t);
  throttleAccount_.timeNs = platform::MonotonicNs();
}

const std::shared_ptr<KcapProcessor>& KcapBoard::GetProcessor(size_t i) const {
  // Also reached for index 0 before processors are added or after ShutdownThread has emptied the
  // list, so GetParams and SetTemperatureAlert throw in those states.
  if (i >= processors_.size()) throw std::out_of_range("invalid vector<T> subscript");
  return processors_[i];
}

// One processor that fails the identity test rules out the whole board, while a board without
// processors passes.
bool KcapBoard::AllPassIdentity() const {
  for (const auto& p : processors_) {
    if (!p->PassesIdentity()) return false;
  }
  return true;
}

// Returns at once: the outcome appears later in initStatus_, and the caller joins the thread
// through the group it passed in.
void KcapBoard::Open(boost::thread_group& threads, const kCAPBoardParams_t& params, uint32_t timeoutMs) {
  KCAP_BLOG(ALWYS, name_) << "Opening board "
                          << " vin=" << static_cast<kCAPVideoInStandard_t>(params.videoStd)
                          << " audio=" << static_cast<kCAPAudioSamplingRate_t>(params.audioSampleRate)
                          << " temp=" << params.temperatureThreshold << " ...";
  for (const auto& p : processors_) {
    if (!p->PassesIdentity()) {
      KCAP_BLOG(ALWYS, name_) << "Skipping startup thread: Board VID/PID is not Varnok";
      // The board counts as open although nothing was started. Its channel lists stay empty, and
      // SendBoardInitEvent sends nothing for it.
      initStatus_.exchange(kCAP_STATUS_SUCCESS);
      return;
    }
  }
  // Set before the thread exists. Set afterwards, it could overwrite the result of a thread that
  // finished quickly.
  initStatus_.exchange(kCAP_STATUS_PENDING_OPEN);
  // The thread shares ownership, so the board cannot be destroyed while it starts. This requires
  // that the board is already held by a shared_ptr.
  auto self = shared_from_this();
  threads.create_thread([self, params, timeoutMs] { KcapBoard::StartupThread(self, params, timeoutMs); });
}

void KcapBoard::StartupThread(std::shared_ptr<KcapBoard> board, kCAPBoardParams_t params, uint32_t timeoutMs) {
  const std::string name = (boost::format("kcap%u_Startup") % board->number_).str();
  platform::NameCurrentThread(name.c_str());
  KCAP_BLOG(DEBUG, board->name_) << "Thread " << name << " is starting.";
  // Kept as the result if the board has no processors, since the loop below then does not run.
  int32_t last = kCAP_STATUS_GENERAL_FAILURE;
  try {
    boost::thread_group group;
    for (const auto& p : board->processors_) {
      group.create_thread([p, params, timeoutMs] { KcapProcessor::StartupThread(p, params, timeoutMs); });
    }
    // After the join only this thread builds the lists, in processor order, so channel numbers do
    // not depend on which processor started first.
    group.join_all();
    // A board is ready only when every processor is.
    bool anyFailed = false;
    int32_t firstFailure = kCAP_STATUS_SUCCESS;
    for (size_t i = 0; i < board->processors_.size(); ++i) {
      const auto& p = board->processors_[i];
      const int32_t s = p->InitStatus();
      last = s;
      if (s != kCAP_STATUS_SUCCESS) {
        // The first failure in processor order becomes the board's status: with results success,
        // A, B the board reports A, whatever a later processor returned.
        if (!anyFailed) firstFailure = s;
        anyFailed = true;
        continue;
      }
      const kCAPBoardCaps_t& pc = p->Capabilities();
      if (i == 0) {
        // Processor 0 supplies the whole record, including the fields that are not added up. Later
        // processors only add their counts, so two processors with 8 video inputs each make a
        // board with 16.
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
      // The list size at the moment of creation is the channel number, so numbering runs on across
      // processors: after 8 inputs on the first, the second begins at 8. Decoders and audio
      // channels are numbered the same way. Video outputs instead get k, which restarts at 0 for
      // each processor.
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
      for (uint32_t k = 0; k < pc.videoOutputs; ++k) board->vouts_.push_back(std::make_shared<KcapVout>(*board, p, k));
    }
    if (anyFailed) last = firstFailure;
  } catch (const std::exception& e) {
    KCAP_BLOG(ERROR, board->name_) << "EXCEPTION in thread " << name << " : " << e.what();
    last = kCAP_STATUS_GENERAL_FAILURE;
  }
  // Stored after the lists and capabilities are complete, so whoever reads success here finds them
  // filled.
  board->initStatus_.exchange(last);
  KCAP_BLOG(DEBUG, board->name_) << "Thread " << name << " has completed.";
}

// Reports the outcome of start-up through the SDK callback and then starts the processors' IPC
// threads. A failure is sent too, as an asserted event with the status in value.
void KcapBoard::SendBoardInitEvent() {
  if (!AllPassIdentity()) return;
  kCAPEventInfo_t ev{};
  const int32_t status = initStatus_.load();
  ev.state = status != kCAP_STATUS_SUCCESS ? kCAPEventState_ASSERTED : kCAPEventState_NORMAL;
  ev.value = status;
  ev.value2 = SDK_object::Instance().GetBoardCount();
  ev.cpu = 0;
  kCAPCallbackInfo_t info{};
  info.type = kCAPCallback_BOARDINIT;
  info.boardIndex = number_;
  const uint64_t now = SDK_object::Instance().NowMs();
  // Splits milliseconds into seconds and a rest: 1234567 becomes 1234 s and 567 ms.
  info.timeStamp.seconds = static_cast<int64_t>(now / 1000);
  info.timeStamp.milliseconds = static_cast<int32_t>(now % 1000);
  info.payloadSize = sizeof ev;
  // Points to a local, so the payload is valid only until this method returns.
  info.payload = &ev;
  KCAP_BLOG(NORML, name_) << "Sending BoardInit event ..";
  SDK_object::Instance().DispatchCallback(info);
  // Started after the dispatch has returned, so these threads do not run while the init event is
  // being delivered.
  for (const auto& p : processors_) p->StartIpcThreads();
}

// Takes the pointer by value, which keeps the board alive until the thread ends.
void KcapBoard::ShutdownThread(std::shared_ptr<KcapBoard> board) {
  KCAP_BLOG(ALWYS, board->name_) << "Requesting BOARD CLOSE ...";
  const std::string name = (boost::format("kcap%u_Shutdown") % board->number_).str();
  platform::NameCurrentThread(name.c_str());
  KCAP_BLOG(DEBUG, board->name_) << "Thread " << name << " is starting.";
  boost::thread_group group;
  for (const auto& p : board->processors_) group.create_thread([p] { KcapProcessor::ShutdownThread(p); });
  // All processors must have finished shutting down before the lists below are emptied. The
  // channels go first because each was built on a processor, and the processors follow.
  group.join_all();
  board->vouts_.clear();
  board->encoders_.clear();
  board->audios_.clear();
  board->decoders_.clear();
  board->processors_.clear();
  board->initStatus_.exchange(kCAP_STATUS_SDK_NOT_OPEN);
  KCAP_BLOG(DEBUG, board->name_) << "Thread " << name << " has completed.";
  KCAP_BLOG(ALWYS, board->name_) << "BOARD CLOSE completed";
}

// Configuration can only reduce what start-up found. Call it after start-up, when caps_ and the
// encoder list are filled; an empty node changes nothing.
void KcapBoard::ApplyConfigOverrides(const pt::ptree& node, const std::string& file) {
  if (node.empty()) return;
  KCAP_BLOG(NORML, name_) << "Applying board configuration overrides ...";
  const std::string prefix = "kcapsdk.boards.kcap" + std::to_string(number_) + ".";
  const ConfigKeys keys(node, prefix, file, &name_);
  kCAPBoardCaps_t c = caps_;
  auto lower = [&keys](const char* key, uint32_t& word) {
    // Takes the smaller value: with 16 inputs found, 8 in the file gives 8, and 32 leaves 16. A
    // missing or bad value leaves the count alone.
    if (auto v = keys.Unsigned(key)) word = std::min<uint32_t>(word, *v);
  };
  lower("videoInputs", c.videoInputs);
  lower("videoOutputs", c.videoOutputs);
  lower("audioInputs", c.audioInputs);
  lower("audioOutputs", c.audioOutputs);
  lower("videoDecoders", c.videoDecoders);
  lower("videoEncoders", c.videoEncoders);
  lower("streamsPerChannel", c.subChannels);
  lower("buttons", c.buttons);
  // Without the key the watchdog stays usable, and an earlier setting is reset.
  watchdogDisabled_ = keys.Bool("disableWatchdog").value_or(false);
  const auto hw = node.get_child_optional("videoHw");
  ApplyRegisterOverrides(hw ? *hw : pt::ptree(), file);
  // Only the reported counts change. The channel lists keep their length, so register access still
  // reaches every encoder that start-up created.
  caps_ = c;
}

// Carries out the regRead and regWrite elements in file order. Channel, page, register and value
// are kept in members, so an element without one of them reuses the last. Reading register 10 on
// channel 1 and then writing register 11 with no value copies the one into the other.
void KcapBoard::ApplyRegisterOverrides(const pt::ptree& node, const std::string& file) {
  if (node.empty()) return;
  const std::string prefix = "kcapsdk.boards.kcap" + std::to_string(number_) + ".videoHw.";
  size_t reads = 0, writes = 0;
  for (const auto& child : node) {
    const bool isRead = child.first == "regRead";
    const bool isWrite = child.first == "regWrite";
    if (!isRead && !isWrite) continue;
    const size_t index = isRead ? ++reads : ++writes;  // the log names the n-th element of its kind
    const auto attrs = child.second.get_child_optional("<xmlattr>");
    if (attrs) {
      // An element with an attribute that does not convert is skipped as a whole: it would
      // reach another register than the one meant.
      const std::string element = prefix + child.first + "[" + std::to_string(index) + "]";
      const ConfigKeys keys(*attrs, element + " attribute ", file, &name_);
      const auto chan = keys.Unsigned("chan");
      const auto page = keys.Signed("page");
      const auto reg = keys.Hex("reg");
      const auto value = keys.Hex("value");
      // True only for an attribute that is present but did not convert. An absent one is allowed
      // and keeps the previous value.
      const auto bad = [&attrs](const char* key, bool converted) { return attrs->count(key) != 0 && !converted; };
      if (bad("chan", chan.has_value()) || bad("page", page.has_value()) || bad("reg", reg.has_value()) ||
          bad("value", value.has_value())) {
        KCAP_BLOG(WARNG, name_) << "Skipping " << element << " in " << file << ": an attribute is not valid";
        continue;
      }
      // Assigned only after all four have passed, so a skipped element leaves nothing behind for
      // the next one to inherit.
      if (chan) regChan_ = *chan;
      if (page) regPage_ = *page;
      if (reg) regReg_ = *reg;
      if (value) regValue_ = *value;
    }
    if (isRead) {
      uint32_t value = regValue_;
      if (RawRegisterRead(regChan_, regPage_, static_cast<int32_t>(regReg_), &value) == kCAP_STATUS_SUCCESS) {
        // A failed read keeps the previous value.
        regValue_ = value;
      }
    } else {
      RawRegisterWrite(regChan_, regPage_, static_cast<int32_t>(regReg_), regValue_);
    }
  }
}

int32_t KcapBoard::GetCapabilities(kCAPBoardCaps_t* out) const {
  // Read before the copy, because the copy overwrites the size field of the caller's record.
  const uint32_t callerSize = out->size;
  // The part before driver is the basic record. A caller that sets size to 0 gets exactly that
  // part, while one that declares more also gets the bytes from driver on, up to the size it gave.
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

uint32_t KcapBoard::GetStatus(uint32_t i, kCAPBoardStatus_t* out) {
  if (i >= processors_.size()) return kCAP_STATUS_INDEX_RANGE;
  // Cleared before the request, so a failed request leaves zeros and not old values.
  std::memset(out, 0, sizeof *out);
  const auto& proc = processors_[i];
  auto t = proc->CreateTransaction(0);
  const uint32_t r = t->Issue(CMD_GET_SYSTEM_STATUS);
  // Taken right after the reply, so the drift below includes little more than the reply's way
  // back.
  const uint64_t hostMs = SDK_object::Instance().NowMs();
  if (r != kCAP_STATUS_SUCCESS) return r;
  const MsgSystemStatus_t& s = t->Payload<MsgSystemStatus_t>();
  out->processorCount = static_cast<uint32_t>(processors_.size());
  out->boardTime.seconds = static_cast<int64_t>(s.time / 1000);
  out->boardTime.milliseconds = static_cast<int32_t>(s.time % 1000);
  out->tempC = s.temp;
  out->fanRpm = s.fanRpm;
  out->cpuLoad = s.load;
  out->availMem = s.memFree;
  out->totalMem = s.memTotal;
  out->prevWdErr = s.resetError;
  out->prevWdTime.seconds = static_cast<int64_t>(s.resetTime / 1000);
  out->prevWdTime.milliseconds = static_cast<int32_t>(s.resetTime % 1000);
  out->btn = s.button;
  out->cabDetect = s.ribbon;
  out->vidDetect = s.videoPresent;
  out->vSet = s.voltageNominal / 1000000.0;
  out->vActual = s.voltageMeasured / 1000000.0;
  // The times are unsigned, so the smaller is taken from the larger. Host 1000 and board 1300 give
  // 300, as does the reverse; the direction of the drift is not kept.
  out->driftMs = static_cast<uint32_t>(hostMs > s.time ? hostMs - s.time : s.time - hostMs);
  // The two words are remembered for the first two processors and logged only when they change, so
  // regular status calls do not repeat them.
  if (i < 2) {
    const uint32_t svt = s.reserved[0], hvt = s.reserved[1];
    if (svt != eFuse_[i][0]) {
      eFuse_[i][0] = svt;
      KCAP_BLOG(DEBUG, name_) << "eFuseSVT=" << svt;
    }
    if (hvt != eFuse_[i][1]) {
      eFuse_[i][1] = hvt;
      KCAP_BLOG(DEBUG, name_) << "eFuseHVT=" << hvt;
    }
  }
  // A processor without a video or audio channel is shown as 0 percent full.
  const int vidFull = proc->VideoChannel() ? proc->VideoChannel()->fillPercent(false) : 0;
  const int audFull = proc->AudioChannel() ? proc->AudioChannel()->fillPercent(false) : 0;
  KCAP_BLOG(NORML, name_) << (boost::format("CPUSTATUS:  fanRpm=%u  tempC=%u  cpuLoad=%u  vidFull=%u  audFull=%u  "
                                            "driftMs=%u  availMem=%u  totalMem=%u  btn=%u  vidDetect=0x%X  "
                                            "cabDetect=%u  vSet=%f  vActual=%f  prevWdErr=%d  prevWdTime=%s UTC") %
                              s.fanRpm % s.temp % s.load % vidFull % audFull % out->driftMs % s.memFree %
                              s.memTotal % s.button % s.videoPresent % s.ribbon % out->vSet % out->vActual %
                              s.resetError % InternalDateTimeText(s.resetTime))
                                 .str();
  return kCAP_STATUS_SUCCESS;
}

std::string KcapBoard::TimeZoneText() const {
  const std::time_t now = std::time(nullptr);
  std::tm lt{}, ut{};
  if (!localtime_r(&now, &lt)) throw std::runtime_error("could not convert calendar time to local time");
  if (!gmtime_r(&now, &ut)) throw std::runtime_error("could not convert calendar time to UTC time");
  // Hours of (UTC - local), always signed.
  const long hours = -lt.tm_gmtoff / 3600;
  return (boost::format("GMT%+d") % hours).str();
}

// With a drift limit of 0 every processor is set. Otherwise each is asked for its status first and
// set only if it is off by more than the limit: with 500, a drift of 500 is left alone and 501 is
// corrected.
uint32_t KcapBoard::SyncTime(uint64_t timeMs, uint32_t driftLimitMs) {
  const int32_t st = initStatus_.load();
  if (st != kCAP_STATUS_SUCCESS) return static_cast<uint32_t>(st);
  const std::string tz = TimeZoneText();
  // 0: the host's time when each processor's request goes out (a time read once would
  // reach the later processors late by the earlier ones' round trips).
  const bool now = timeMs == 0;
  for (size_t i = 0; i < processors_.size(); ++i) {
    kCAPBoardStatus_t status{};
    const uint32_t r = GetStatus(static_cast<uint32_t>(i), &status);
    if (r != kCAP_STATUS_SUCCESS) return r;
    // Read again in each round and after the status request, so the time sent is as fresh as
    // possible.
    if (now) timeMs = SDK_object::Instance().NowMs();
    if (driftLimitMs != 0 && status.driftMs <= driftLimitMs) continue;
    auto t = processors_[i]->CreateTransaction(0);
    auto& dt = t->Payload<MsgDateTime_t>();
    dt.time = timeMs;
    std::snprintf(dt.tz, sizeof dt.tz, "%s", tz.c_str());
    const uint32_t s = t->Issue(CMD_SET_DATE_TIME);
    if (s != kCAP_STATUS_SUCCESS) return s;
    if (driftLimitMs != 0) {
      KCAP_BLOG(NORML, name_) << "AutoTimeSync drift " << status.driftMs << " exceeded " << driftLimitMs
                              << " ms, synchronized cpu to host";
    } else {
      KCAP_BLOG(NORML, name_) << "Clock reference reset to " << InternalDateTimeText(timeMs) << " ("
                              << (SDK_object::Instance().UtcTime() ? "UTC" : "local") << ")";
    }
  }
  return kCAP_STATUS_SUCCESS;
}

uint32_t KcapBoard::WatchDog(uint32_t timeoutSeconds, bool enable) {
  // Checked before the board's state, so a watchdog disabled in the configuration gives the same
  // answer on a closed board. It refuses disabling requests as well as enabling ones.
  if (watchdogDisabled_) {
    KCAP_BLOG(WARNG, name_) << "Watchdog function is manually disabled by kcap.conf";
    return kCAP_STATUS_NOT_SUPPORTED;
  }
  if (enable) {
    KCAP_BLOG(NORML, name_) << "Enabling watchdog: timeout=" << timeoutSeconds << " seconds.";
  } else {
    KCAP_BLOG(NORML, name_) << "Disabling watchdog.";
  }
  const int32_t s = initStatus_.load();
  if (s != kCAP_STATUS_SUCCESS) return static_cast<uint32_t>(s);
  for (const auto& proc : processors_) {
    auto t = proc->CreateTransaction(0);
    auto& w = t->Payload<MsgWatchdog_t>();
    // The board expects milliseconds: 30 seconds are sent as 30000.
    w.timeout = timeoutSeconds * 1000;
    w.enable = enable ? 1 : 0;
    const uint32_t r = t->Issue(CMD_SET_WATCHDOG);
    if (r != kCAP_STATUS_SUCCESS) return r;
  }
  return kCAP_STATUS_SUCCESS;
}

uint32_t KcapBoard::SetTemperatureAlert(int32_t thresholdC) {
  // Starts from processor 0's parameters and changes only the threshold. Every processor then
  // receives this complete set, so they all end up with processor 0's values.
  kCAPBoardParams_t p = GetProcessor(0)->BoardParams();
  KCAP_BLOG(NORML, name_) << "Changing temperature threshold from " << p.temperatureThreshold << " C to "
                          << thresholdC << " C.";
  p.temperatureThreshold = thresholdC;
  const int32_t s = initStatus_.load();
  if (s != kCAP_STATUS_SUCCESS) return static_cast<uint32_t>(s);
  for (const auto& proc : processors_) {
    const uint32_t r = proc->SetParameters(p);
    if (r != kCAP_STATUS_SUCCESS) return r;
  }
  return kCAP_STATUS_SUCCESS;
}

// The string is both request and reply: on success it holds the board's answer, on failure it
// still holds the command.
uint32_t KcapBoard::SysCmd(std::string& text, uint32_t i) {
  if (text.size() >= kSysCmdMaxLength) {
    KCAP_BLOG(ERROR, name_) << "System command exceeds max length " << kSysCmdMaxLength;
    return kCAP_STATUS_INVALID_PARAM;
  }
  if (i >= processors_.size()) return kCAP_STATUS_INDEX_RANGE;
  auto t = processors_[i]->CreateTransaction(0);
  auto& c = t->Payload<MsgSystemCommand_t>();
  std::memcpy(c.text, text.data(), text.size());
  c.length = static_cast<uint32_t>(text.size());
  KCAP_BLOG(NORML, name_) << "Invoking system command : " << text;
  const uint32_t r = t->Issue(CMD_SYSTEM_COMMAND);
  if (r == kCAP_STATUS_SUCCESS) {
    const auto& reply = t->Payload<MsgSystemCommand_t>();
    // The length comes from the board, so it is limited to kSysCmdMaxLength before the text is
    // copied.
    text.assign(reply.text, std::min<uint32_t>(reply.length, kSysCmdMaxLength));
    KCAP_BLOG(NORML, name_) << "Received system response : \n" << text;
  }
  return r;
}

uint32_t KcapBoard::ReadEEProm(uint32_t i, uint32_t device, uint32_t offset, uint32_t length, void* dst) {
  KCAP_BLOG(NORML, name_) << (boost::format("Reading eeprom(%u.%u) data offset=%u len=%u ...") % i % device %
                              offset % length)
                                 .str();
  if (i >= processors_.size()) return kCAP_STATUS_INDEX_RANGE;
  // The offset is tested first so that the subtraction cannot wrap below zero. Comparing with the
  // space left also avoids adding offset and length, which could overflow: at kEepromBytes - 16 up
  // to 16 bytes are allowed. WriteEEProm uses the same test.
  if (offset > kEepromBytes - 1 || length > kEepromBytes - offset) return kCAP_STATUS_INVALID_PARAM;
  auto t = processors_[i]->CreateTransaction(0);
  t->Header().channel = device;
  auto& e = t->Payload<MsgEeprom_t>();
  e.offset = offset;
  e.size = length;
  const uint32_t r = t->IssueOnChannel(CMD_GET_EEPROM, device);
  // The destination is written only on success and must have room for length bytes.
  if (r == kCAP_STATUS_SUCCESS) std::memcpy(dst, t->Payload<MsgEeprom_t>().data, length);
  return r;
}

uint32_t KcapBoard::WriteEEProm(uint32_t i, uint32_t device, uint32_t offset, uint32_t length, const void* src) {
  KCAP_BLOG(NORML, name_) << (boost::format("Writing eeprom(%u.%u) data offset=%u len=%u ...") % i % device %
                              offset % length)
                                 .str();
  if (i >= processors_.size()) return kCAP_STATUS_INDEX_RANGE;
  if (offset > kEepromBytes - 1 || length > kEepromBytes - offset) return kCAP_STATUS_INVALID_PARAM;
  auto t = processors_[i]->CreateTransaction(0);
  auto& e = t->Payload<MsgEeprom_t>();
  e.offset = offset;
  e.size = length;
  std::memcpy(e.data, src, length);
  return t->IssueOnChannel(CMD_SET_EEPROM, device);
}

// Asks each processor in turn to update its bootloader. INVALID_PARAM is taken as "no update
// needed" and the loop goes on, while any other failure ends it at once.
uint32_t KcapBoard::UpdateBootloader(bool force) {
  uint32_t last = kCAP_STATUS_SUCCESS;
  bool anyUpdated = false, allSkipped = true;
  for (const auto& proc : processors_) {
    KCAP_BLOG(NORML, name_) << "Updating bootloader " << (force ? " (FORCED)" : "(AUTO)");
    auto t = proc->CreateTransaction(0);
    t->Payload<MsgBootloadUpdate_t>().force = force ? 1 : 0;
    last = t->Issue(CMD_UPDATE_BOOTLOAD);
    if (last == kCAP_STATUS_SUCCESS) {
      KCAP_BLOG(NORML, name_) << "Bootloader updated successfully";
      anyUpdated = true;
      allSkipped = false;
    } else if (last == kCAP_STATUS_INVALID_PARAM) {
      KCAP_BLOG(NORML, name_) << "Bootloader did not require update";
    } else {
      KCAP_BLOG(NORML, name_) << "Bootloader failed to update";
      return last;
    }
  }
  // If every processor declined, the answer is NOT_SUPPORTED, which lets the caller tell "nothing
  // to do" from an update. An empty list does not count as declined.
  if (!processors_.empty() && allSkipped) return kCAP_STATUS_NOT_SUPPORTED;
  if (anyUpdated && last == kCAP_STATUS_SUCCESS) return kCAP_STATUS_SUCCESS;
  return last;
}

uint32_t KcapBoard::GetBootloaderInfo(kCAPFirmwareInfo_t* current, kCAPFirmwareInfo_t* upgrade) {
  for (size_t i = 0; i < processors_.size(); ++i) {
    auto t = processors_[i]->CreateTransaction(0);
    const uint32_t r = t->Issue(CMD_GET_BOOTLOAD_UPDATE);
    if (r != kCAP_STATUS_SUCCESS) return r;
    const auto& b = t->Payload<MsgBootloadUpdate_t>();
    kCAPFirmwareInfo_t cur{}, upg{};
    const uint32_t c[4] = {b.bootload.a, b.bootload.b, b.bootload.c, b.bootload.d};
    const uint32_t u[4] = {b.update.a, b.update.b, b.update.c, b.update.d};
    std::memcpy(cur.version, c, sizeof c);
    std::memcpy(upg.version, u, sizeof u);
    KCAP_BLOG(NORML, name_) << "Bootloader version: Current=" << cur << "   Upgrade=" << upg
                            << (b.valid ? " (valid)" : " (INVALID)");
    // The caller gets the versions of processor 0. Those of the other processors appear only in
    // the log, but a failure on one of them still becomes the result.
    if (i == 0) {
      *current = cur;
      *upgrade = upg;
    }
  }
  return kCAP_STATUS_SUCCESS;
}

uint32_t KcapBoard::FlashBootloader(const char* i1, const char* i2, const char* i3, const char* i4, uint32_t key) {
  KCAP_BLOG(ALWYS, name_) << "Flashing new bootloader and eeprom image ...";
  // The key is compared before anything is sent to a processor, so a wrong one leaves the board
  // unchanged.
  if (key != kFlashKey) {
    KCAP_BLOG(ERROR, name_) << "Bootloader flash access denied: Incorrect key value.";
    return kCAP_STATUS_INVALID_PARAM;
  }
  const int32_t s = initStatus_.load();
  if (s != kCAP_STATUS_SUCCESS) return static_cast<uint32_t>(s);
  // Processors are flashed one after another. If one fails, those before it already have the new
  // images and those after it keep the old.
  for (const auto& proc : processors_) {
    const uint32_t r = proc->LoadImages(i1, i2, i3, i4);
    if (r != kCAP_STATUS_SUCCESS) return r;
  }
  KCAP_BLOG(ALWYS, name_) << "Bootloader and eeprom flash SUCCEEDED, full system restart is now required!";
  return kCAP_STATUS_SUCCESS;
}

// The channel is the board-wide encoder number, and the encoder passes the access to its own
// processor. Before start-up has filled the list, every channel is out of range.
uint32_t KcapBoard::RawRegisterRead(uint32_t chan, int32_t page, int32_t reg, uint32_t* value) {
  if (chan < encoders_.size()) return encoders_[chan]->RawRegisterRead(page, reg, value);
  KCAP_BLOG(ERROR, name_) << "video_hw_raw_register_read : Invalid channel " << chan;
  return kCAP_STATUS_CHANNEL_RANGE;
}

uint32_t KcapBoard::RawRegisterWrite(uint32_t chan, int32_t page, int32_t reg, uint32_t value) {
  if (chan < encoders_.size()) return encoders_[chan]->RawRegisterWrite(page, reg, value);
  KCAP_BLOG(ERROR, name_) << "video_hw_raw_register_write : Invalid channel " << chan;
  return kCAP_STATUS_CHANNEL_RANGE;
}

// All streams are judged against the same time, so the result does not depend on how long the
// checks before them took.
void KcapBoard::CheckStreamStalls(int64_t now) {
  for (const auto& e : encoders_) e->CheckStall(now);
  for (const auto& a : audios_) a->CheckStall(now);
}

void KcapBoard::LogStatistics(int64_t now) {
  auto line = [this, now](const KcapChan& ch, uint32_t s) {
    const double bps = ch.GetBitRate(now, s);
    KCAP_BLOG(ALWYS, name_) << (boost::format("STATISTICS::%s : dps=%.2f, fps=%.2f, bps=%.2f (%.2f kBit/s)") %
                                ch.GetStreamName(s) % ch.GetDropRate(now, s) % ch.GetDataRate(now, s, nullptr) % bps %
                                (bps / 1024.0))
                                   .str();
  };
  for (const auto& e : encoders_) {
    // Encoders get one line for each stream up to the board's streams per channel, and audio
    // channels have stream 0 only.
    for (uint32_t s = 0; s < StreamsPerChannel(); ++s) line(*e, s);
  }
  for (const auto& a : audios_) line(*a, 0);
}

}  // namespace kcap
