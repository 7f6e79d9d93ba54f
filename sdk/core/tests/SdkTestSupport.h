/*
 * Simulates PCIe boards in shared-memory files so that SDK code can be tested without hardware,
 * and gives tests their log capture and scratch directory. The first open of a function creates
 * its memory file and a board thread on side 1; each successful open returns a host device on side
 * 0 of that file. Requests cross the file to the board thread, which answers from its script and
 * records settings under a mutex for the test to read. The backend keeps its boards between opens,
 * so their state survives a close and reopen until StopBoards drops them.
 */
#pragma once
// Test support: scripted PCIe functions, captured log lines and a private working directory.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "kcap/Channel.h"
#include "kcap/Device.h"
#include "kcap/Message.h"
#include "kcap/Payloads.h"
#include "kcap/StreamFrames.h"
#include "shm/SharedFileDevice.h"
#include "kcap/SdkLog.h"

namespace kcaptest {

// What a scripted board answers.
struct BoardScript {
  int32_t initStatus = 0;        // reply status of "System Initialize" (internal code)
  int32_t bootloadStatus = -5;   // reply status of "Update Bootload"
  // Reported in the board capabilities. The video and audio input counts also serve as the encoder
  // counts.
  uint32_t videoInputs = 16, videoOutputs = 1, audioInputs = 16, videoDecoders = 2, subChannels = 2;
  uint32_t buttons = 1, fans = 1;
  int64_t clockOffsetMs = 0;     // board clock - host clock
  uint32_t statusDelayMs = 0;    // how long "Get system status" takes to answer
  int32_t requestStatus = 0;     // reply status of the channel requests (encoder, video in, analytics, registers)
};

// The board copies this when it is first opened and each host device copies it at its own open. A
// later change to the backend's list therefore reaches new devices but not a running board, which
// has setters for that.
struct FakeFunction {
  kcap::DeviceRecord record;
  uint32_t vendorId = KCAP_PCI_VENDOR_ID;
  // A nonzero value is returned at once, without waiting for the board.
  int readyResult = 0;  // what the ready wait answers
  // Also returned by waits for stages other than ready.
  int loadResult = 0;   // what image loading answers
  uint32_t cpu = 0;     // processor index the board stamps
  BoardScript script;
};

inline uint64_t WallMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The board side of one function: answers control requests and sends notifier traffic.
class FakeBoard {
 public:
  // The thread starts in the constructor body, when the channels, maps and flags it uses have all
  // been built.
  FakeBoard(const std::string& path, const FakeFunction& f)
      : f_(f), dev_(path, 1), control_(&dev_, "board", 1), notifier_(&dev_, "board", 1), video_(&dev_, "board", 1),
        audio_(&dev_, "board", 1), msg_(new kcap::message::Message_t) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeBoard() {
    // The board thread looks at this flag between requests, so an idle board ends within about one
    // 50 ms receive. The join must finish before the members go away.
    stop_ = true;
    thread_.join();
  }
  // True once the board serves its control channel (what the firmware stage 3 tells).
  bool Ready() const { return ready_.load(); }
  // A command that never came counts as 0, as the lookup adds a zero entry. Requests taken by a
  // handler are counted too.
  int Count(uint32_t command) {
    std::lock_guard<std::mutex> g(m_);
    return counts_[command];
  }
  // Gives the last accepted parameters, or zeros before the first. A refused request leaves them
  // as they were.
  kcap::message::MsgBoardParams_t Params() {
    std::lock_guard<std::mutex> g(m_);
    return params_;
  }
  std::string LastTimeZone() {
    std::lock_guard<std::mutex> g(m_);
    return tz_;
  }
  // Unlike the board parameters, this holds the last request even when the board refused it.
  kcap::message::MsgWatchdog_t Watchdog() {
    std::lock_guard<std::mutex> g(m_);
    return watchdog_;
  }
  // A date and time request from the host replaces this offset.
  void SetClockOffset(int64_t ms) {
    std::lock_guard<std::mutex> g(m_);
    f_.script.clockOffsetMs = ms;
  }
  int64_t ClockOffset() {
    std::lock_guard<std::mutex> g(m_);
    return f_.script.clockOffsetMs;
  }
  void SetStatusDelay(uint32_t ms) {
    std::lock_guard<std::mutex> g(m_);
    f_.script.statusDelayMs = ms;
  }
  // Sends from the calling thread on the notifier channel, so an event can go out while the board
  // thread is busy with a request. Returns the result of the channel's send.
  int SendEvent(uint32_t type, int32_t value, uint32_t state, uint32_t channel, uint32_t sub = 0) {
    std::vector<uint8_t> b(kcap::message::kHeaderSize + sizeof(kcap::message::MsgEvent_t), 0);
    auto* h = reinterpret_cast<kcap::message::MessageHeader_t*>(b.data());
    Stamp(*h, kcap::message::PT_EVENT, static_cast<uint32_t>(b.size()), channel, sub);
    kcap::message::MsgEvent_t ev{type, value, state, WallMs()};
    std::memcpy(b.data() + kcap::message::kHeaderSize, &ev, sizeof ev);
    return notifier_.send(b.data(), static_cast<uint32_t>(b.size()), 1000);
  }
  int SendLog(uint32_t level, uint32_t source, const std::string& text, uint32_t declaredLength = 0) {
    std::vector<uint8_t> b(kcap::message::kHeaderSize + 12 + text.size(), 0);
    auto* h = reinterpret_cast<kcap::message::MessageHeader_t*>(b.data());
    Stamp(*h, kcap::message::PT_LOG_MESSAGE, static_cast<uint32_t>(b.size()), 0, 0);
    // A nonzero declaredLength lets the message claim a length it does not have: "abc" with 500
    // carries 3 text bytes but says 500. Zero means the true length.
    const uint32_t words[3] = {level, source, declaredLength ? declaredLength : static_cast<uint32_t>(text.size())};
    std::memcpy(b.data() + kcap::message::kHeaderSize, words, sizeof words);
    std::memcpy(b.data() + kcap::message::kHeaderSize + 12, text.data(), text.size());
    return notifier_.send(b.data(), static_cast<uint32_t>(b.size()), 1000);
  }
  // Channel requests answer with this status from now on (internal code).
  void SetRequestStatus(int32_t status) {
    std::lock_guard<std::mutex> g(m_);
    f_.script.requestStatus = status;
  }
  // Last enable request of (channel, stream): -1 when none came.
  int Enabled(uint32_t channel, uint32_t sub) {
    std::lock_guard<std::mutex> g(m_);
    // Channel and stream share one key, for example channel 2 and stream 1 give 33. It stays
    // unique as long as stream numbers are below 16. Using find keeps "never asked" apart from a
    // stored 0.
    const auto it = enables_.find(channel * 16 + sub);
    return it == enables_.end() ? -1 : static_cast<int>(it->second);
  }
  // Last audio enable request of a channel: -1 when none came.
  int AudioEnabled(uint32_t channel) {
    std::lock_guard<std::mutex> g(m_);
    const auto it = audioEnables_.find(channel);
    return it == audioEnables_.end() ? -1 : static_cast<int>(it->second);
  }
  // An audio frame of dataSize bytes (each byte its offset) on the audio stream channel.
  int SendAudio(uint32_t channel, uint32_t sub, uint32_t seq, uint32_t codec, uint32_t dataSize, uint32_t drops = 0) {
    // 64 bytes are set aside for the descriptor and the samples follow them; the part the
    // descriptor does not fill stays zero.
    std::vector<uint8_t> b(kcap::message::kHeaderSize + 64 + dataSize, 0);
    auto* h = reinterpret_cast<kcap::message::MessageHeader_t*>(b.data());
    Stamp(*h, kcap::message::PT_AUDIO_FRAME, static_cast<uint32_t>(b.size()), channel, sub);
    kcap::message::AudioFrameDescriptor_t d{};
    d.channel = channel;
    d.seq = seq;
    d.length = dataSize;
    d.time = WallMs();
    d.codec = codec;
    d.drops = drops;
    std::memcpy(b.data() + kcap::message::kHeaderSize, &d, sizeof d);
    // The pattern wraps at 256, so byte 300 holds 44.
    for (uint32_t i = 0; i < dataSize; ++i) b[kcap::message::kHeaderSize + 64 + i] = static_cast<uint8_t>(i);
    return audio_.send(b.data(), static_cast<uint32_t>(b.size()), 1000);
  }
  // A channel that was never set gives a zeroed structure.
  kcap::message::MsgAnalyticsParams_t Analytics(uint32_t channel) {
    std::lock_guard<std::mutex> g(m_);
    return analytics_[channel];
  }
  // Answers the requests it takes (reply status and payload type; the payload in place), before
  // the built-in answers.
  using Handler = std::function<bool(kcap::message::MessageHeader_t&, uint8_t*, int32_t&, uint32_t&)>;
  // Takes the mutex, so it waits for a running handler to return; after that the old one is not
  // called again.
  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> g(m_);
    handler_ = std::move(h);
  }
  // The next message the host sent on the video stream channel: its length, or a failure.
  int ReceiveVideo(std::vector<uint8_t>& out, uint32_t timeoutMs) {
    // The buffer is sized for the largest message, then cut to what arrived. On a timeout or
    // failure it ends up empty.
    out.resize(kcap::message::kMaxMessageSize);
    const int r = video_.receive(out.data(), static_cast<uint32_t>(out.size()), timeoutMs);
    out.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return r;
  }
  int SendVideo(uint32_t channel, uint32_t sub, uint32_t frameType, uint32_t seq, uint32_t dataSize,
                uint32_t motionCount = 0) {
    // The frame data starts 624 bytes after the header and stays zero. Descriptor fields are
    // written by byte offset below, so they must agree with the layout the host reads.
    std::vector<uint8_t> b(kcap::message::kHeaderSize + 624 + dataSize, 0);
    auto* h = reinterpret_cast<kcap::message::MessageHeader_t*>(b.data());
    Stamp(*h, kcap::message::PT_VIDEO_FRAME, static_cast<uint32_t>(b.size()), channel, sub);
    uint8_t* d = b.data() + kcap::message::kHeaderSize;
    const uint32_t words[] = {channel, sub, seq, dataSize};
    std::memcpy(d, words, sizeof words);
    std::memcpy(d + 24, &words[0], 0);
    const uint32_t codec = 2;
    std::memcpy(d + 24, &codec, 4);
    std::memcpy(d + 28, &frameType, 4);
    const uint64_t t = WallMs();
    std::memcpy(d + 32, &t, 8);
    // Only the count is written. The rest of the descriptor stays zero whatever the count says.
    std::memcpy(d + 40, &motionCount, 4);
    return video_.send(b.data(), static_cast<uint32_t>(b.size()), 1000);
  }

 private:
  // Leaves command and status alone; the senders pass fresh zeroed buffers, so both are 0 there.
  void Stamp(kcap::message::MessageHeader_t& h, uint32_t type, uint32_t size, uint32_t channel, uint32_t sub) {
    h.type = type;
    h.size = size;
    h.time = WallMs();
    h.cpu = f_.cpu;
    h.channel = channel;
    h.subChannel = sub;
  }
  // Answers in the buffer the request came in, so the payload must already be in place and the
  // channel fields go back as received. Call it without the mutex held: the send may wait up to a
  // second, and tests would be blocked from reading the board's state.
  void Reply(int32_t status, uint32_t type) {
    auto& h = msg_->header;
    // A failure carries no payload. The size is worked out afterwards, so it shrinks with the
    // type.
    if (status < 0) type = kcap::message::PT_NULL;
    h.command = 0;
    h.status = status;
    h.type = type;
    h.size = kcap::message::kHeaderSize + kcap::message::payloadSize(type);
    h.time = WallMs();
    h.cpu = f_.cpu;
    control_.send(msg_.get(), h.size, 1000);
  }
  void Run() {
    using namespace kcap::message;
    while (!stop_) {
      // The short timeout lets the loop notice stop_ when no requests come.
      const int r = control_.receive(*msg_, 50);
      // Set once the first receive has returned, even if it only timed out, so readiness needs no
      // request from the host.
      ready_ = true;
      if (r < 0) continue;
      auto& h = msg_->header;
      uint8_t* p = msg_->payload;
      // Locked after the receive, so tests can use the board while it waits. Each case below
      // copies what it needs, unlocks and then replies.
      std::unique_lock<std::mutex> g(m_);
      ++counts_[h.command];
      if (handler_) {
        int32_t status = 0;
        uint32_t type = PT_NULL;
        // When the handler declines, the built-in answer follows and sees any change the handler
        // made to the header or payload.
        if (handler_(h, p, status, type)) {
          g.unlock();
          Reply(status, type);
          continue;
        }
      }
      switch (h.command) {
        // Read after the unlock, which is fine for script values without a setter. Those that
        // tests can change later are copied while the lock is held.
        case CMD_SYSTEM_INITIALIZE: g.unlock(); Reply(f_.script.initStatus, PT_NULL); break;
        case CMD_SYSTEM_DEINITIALIZE: g.unlock(); Reply(0, PT_NULL); break;
        case CMD_GET_BOARD_CAPS: {
          MsgBoardCaps_t c{};
          c.supportedInputStandards = 7;
          c.supportedOutputFormats = 1;
          c.videoInCount = c.videoEncoderCount = f_.script.videoInputs;
          c.videoOutCount = f_.script.videoOutputs;
          c.audioInCount = c.audioEncoderCount = f_.script.audioInputs;
          c.videoDecoderCount = f_.script.videoDecoders;
          c.subChannelCount = f_.script.subChannels;
          c.buttonCount = f_.script.buttons;
          c.fanCount = f_.script.fans;
          c.tempSensorCount = 1;
          std::snprintf(c.serialNumber, sizeof c.serialNumber, "%s", f_.record.serial.c_str());
          std::snprintf(c.boardName, sizeof c.boardName, "%s", "KCAP8000-TEST");
          c.firmware = MsgVersion_t{2, 1, 0, 7};
          c.bios = MsgVersion_t{2013, 1, 0, 0};
          std::memcpy(p, &c, sizeof c);
          g.unlock();
          Reply(0, PT_BOARD_CAPS);
          break;
        }
        case CMD_GET_AUDIO_ENCODER_CAPS: {
          const uint32_t w[3] = {11, 24, 63};  // G711u, G711a, PCM; 8 and 16 kHz
          std::memcpy(p, w, sizeof w);
          g.unlock();
          Reply(0, PT_AUDIO_ENCODER_CAPS);
          break;
        }
        case CMD_GET_ANALYTICS_CAPS: {
          const uint32_t w[3] = {3, 22, 24};
          std::memcpy(p, w, sizeof w);
          g.unlock();
          Reply(0, PT_ANALYTICS_CAPS);
          break;
        }
        case CMD_GET_VIDEO_DECODER_CAPS: {
          const uint32_t w[3] = {3, 704, 576};
          std::memcpy(p, w, sizeof w);
          g.unlock();
          Reply(0, PT_VIDEO_DECODER_CAPS);
          break;
        }
        case CMD_SET_BOARD_PARAMS: {
          MsgBoardParams_t q;
          std::memcpy(&q, p, sizeof q);
          // The limit may be 0 to 90 inclusive. A request for 95 is answered with -5 and the
          // earlier parameters stay.
          const bool ok = q.temperatureLimit >= 0 && q.temperatureLimit <= 90;
          if (ok) params_ = q;
          g.unlock();
          Reply(ok ? 0 : -5, PT_NULL);
          break;
        }
        case CMD_GET_BOARD_PARAMS: {
          MsgBoardParams_t q = params_;
          // Set in the reply's copy alone, so Params() still shows exactly what the host sent.
          q.videoStandardUsed = 1;
          std::memcpy(p, &q, sizeof q);
          g.unlock();
          Reply(0, PT_BOARD_PARAMS);
          break;
        }
        case CMD_GET_SYSTEM_STATUS: {
          MsgSystemStatus_t st{};
          st.temp = 45;
          st.fanRpm = 3000;
          // Worked out in signed numbers because the board clock may run behind: an offset of
          // -5000 reports a time five seconds before the host's.
          st.time = static_cast<uint64_t>(static_cast<int64_t>(WallMs()) + f_.script.clockOffsetMs);
          st.load = 12;
          st.memFree = 1000;
          st.memTotal = 2000;
          st.resetError = -23;
          st.videoPresent = 0xF;
          st.voltageMeasured = 11900000;
          st.voltageNominal = 12000000;
          std::memcpy(p, &st, sizeof st);
          // Copied under the lock and slept after it, so a test can still count requests or change
          // the delay meanwhile. The board has one thread and serves no other request until the
          // sleep is over.
          const uint32_t delay = f_.script.statusDelayMs;
          g.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          Reply(0, PT_SYSTEM_STATUS);
          break;
        }
        case CMD_SET_DATE_TIME: {
          MsgDateTime_t dt;
          std::memcpy(&dt, p, sizeof dt);
          // Keeps the difference rather than the time, so the board clock goes on running. A time
          // 3000 ms ahead of now gives +3000, which the system status then reports.
          f_.script.clockOffsetMs = static_cast<int64_t>(dt.time) - static_cast<int64_t>(WallMs());
          // The bounded length copes with a time zone that fills its field without a terminator.
          tz_ = std::string(dt.tz, strnlen(dt.tz, sizeof dt.tz));
          g.unlock();
          Reply(0, PT_NULL);
          break;
        }
        case CMD_SET_WATCHDOG: {
          // Stored before the check, so Watchdog() shows refused requests as well.
          std::memcpy(&watchdog_, p, sizeof watchdog_);
          // Accepts a disabled watchdog with whatever timeout, a timeout of 0, or 15000 to 99000
          // inclusive. Enabling it with 10000 is answered with -5.
          const bool ok = !watchdog_.enable || watchdog_.timeout == 0 ||
                          (watchdog_.timeout >= 15000 && watchdog_.timeout <= 99000);
          g.unlock();
          Reply(ok ? 0 : -5, PT_NULL);
          break;
        }
        case CMD_SYSTEM_COMMAND: {
          MsgSystemCommand_t c;
          std::memcpy(&c, p, sizeof c);
          // The length comes from the request, so it is capped before the text is read.
          const std::string out = "ran: " + std::string(c.text, std::min<uint32_t>(c.length, 4096));
          MsgSystemCommand_t rep{};
          // Capped again because the prefix adds 5 characters: a command of 4096 would make 4101.
          rep.length = static_cast<uint32_t>(std::min<size_t>(out.size(), 4096));
          std::memcpy(rep.text, out.data(), rep.length);
          std::memcpy(p, &rep, sizeof rep);
          g.unlock();
          Reply(0, PT_SYSTEM_COMMAND);
          break;
        }
        case CMD_GET_EEPROM: {
          MsgEeprom_t e;
          std::memcpy(&e, p, sizeof e);
          const bool ok = h.channel < 2 && e.size <= 256;
          // Gives bytes a test can predict from position and channel: offset 10 on channel 1
          // starts with 26. All 256 are filled, even when a smaller size was asked for.
          for (uint32_t i = 0; i < 256; ++i) e.data[i] = static_cast<uint8_t>(e.offset + i + 16 * h.channel);
          std::memcpy(p, &e, sizeof e);
          g.unlock();
          Reply(ok ? 0 : -5, PT_EEPROM);
          break;
        }
        case CMD_SET_EEPROM: g.unlock(); Reply(h.channel < 2 ? 0 : -5, PT_NULL); break;
        case CMD_UPDATE_BOOTLOAD: g.unlock(); Reply(f_.script.bootloadStatus, PT_NULL); break;
        case CMD_GET_BOOTLOAD_UPDATE: {
          MsgBootloadUpdate_t b{};
          b.bootload = MsgVersion_t{2013, 1, 0, 0};
          b.update = MsgVersion_t{2013, 7, 0, 0};
          b.valid = 1;
          std::memcpy(p, &b, sizeof b);
          g.unlock();
          Reply(0, PT_BOOTLOAD_UPDATE);
          break;
        }
        case CMD_SET_VIDEO_ENCODER_ENABLE:
        case CMD_SET_VIDEO_ENCODER_PARAMS:
        case CMD_SET_VIDEO_IN_PARAMS:
        case CMD_SET_ANALYTICS_PARAMS:
        case CMD_SET_TW2868_REG: {
          const int32_t st = f_.script.requestStatus;
          // Under a scripted failure nothing is stored, so a later read still gives the values
          // from before.
          if (st == 0) {
            const uint32_t key = h.channel * 16 + h.subChannel;
            if (h.command == CMD_SET_VIDEO_ENCODER_ENABLE) std::memcpy(&enables_[key], p, 4);
            if (h.command == CMD_SET_VIDEO_ENCODER_PARAMS) std::memcpy(&encoder_[key], p, sizeof(MsgVideoEncoderParams_t));
            if (h.command == CMD_SET_VIDEO_IN_PARAMS) std::memcpy(&videoIn_[h.channel], p, sizeof(MsgVideoInParams_t));
            if (h.command == CMD_SET_ANALYTICS_PARAMS) std::memcpy(&analytics_[h.channel], p, sizeof(MsgAnalyticsParams_t));
            if (h.command == CMD_SET_TW2868_REG) {
              MsgTw2868Register_t r;
              std::memcpy(&r, p, sizeof r);
              // The channel starts at bit 40, the page at bit 20 and the register fills the low
              // bits. Channel 1, page 2, register 3 gives 0x10000200003. Pages and registers must
              // stay below 2^20 or keys would overlap.
              registers_[(static_cast<uint64_t>(h.channel) << 40) | (static_cast<uint64_t>(r.page) << 20) | r.reg] = r.val;
            }
          }
          g.unlock();
          Reply(st, PT_NULL);
          break;
        }
        case CMD_SET_AUDIO_ENCODER_ENABLE:
        case CMD_SET_AUDIO_ENCODER_PARAMS:
        case CMD_SET_AUDIO_IN_PARAMS: {
          const int32_t st = f_.script.requestStatus;
          if (st == 0) {
            if (h.command == CMD_SET_AUDIO_ENCODER_ENABLE) std::memcpy(&audioEnables_[h.channel], p, 4);
            if (h.command == CMD_SET_AUDIO_ENCODER_PARAMS) std::memcpy(&audioEncoder_[h.channel], p, 12);
            if (h.command == CMD_SET_AUDIO_IN_PARAMS) std::memcpy(&audioGain_[h.channel], p, 4);
          }
          g.unlock();
          Reply(st, PT_NULL);
          break;
        }
        case CMD_GET_AUDIO_ENCODER_PARAMS: {
          // Parameters that were never set read as zeros. The copy is made even when a failure is
          // scripted, as Reply then drops the payload for a negative status.
          std::memcpy(p, &audioEncoder_[h.channel], sizeof(MsgAudioEncoderParams_t));
          const int32_t st = f_.script.requestStatus;
          g.unlock();
          Reply(st, PT_AUDIO_ENCODER_PARAMS);
          break;
        }
        case CMD_GET_AUDIO_IN_PARAMS: {
          std::memcpy(p, &audioGain_[h.channel], 4);
          const int32_t st = f_.script.requestStatus;
          g.unlock();
          Reply(st, PT_AUDIO_IN_PARAMS);
          break;
        }
        case CMD_GET_VIDEO_ENCODER_CAPS: {
          const MsgVideoEncoderCaps_t c{7, 0x1C, 30, 1};
          std::memcpy(p, &c, sizeof c);
          const int32_t st = f_.script.requestStatus;
          g.unlock();
          Reply(st, PT_VIDEO_ENCODER_CAPS);
          break;
        }
        case CMD_GET_VIDEO_ENCODER_PARAMS: {
          std::memcpy(p, &encoder_[h.channel * 16 + h.subChannel], sizeof(MsgVideoEncoderParams_t));
          const int32_t st = f_.script.requestStatus;
          g.unlock();
          Reply(st, PT_VIDEO_ENCODER_PARAMS);
          break;
        }
        case CMD_GET_VIDEO_IN_PARAMS: {
          std::memcpy(p, &videoIn_[h.channel], sizeof(MsgVideoInParams_t));
          const int32_t st = f_.script.requestStatus;
          g.unlock();
          Reply(st, PT_VIDEO_IN_PARAMS);
          break;
        }
        case CMD_GET_ANALYTICS_PARAMS: {
          std::memcpy(p, &analytics_[h.channel], sizeof(MsgAnalyticsParams_t));
          const int32_t st = f_.script.requestStatus;
          g.unlock();
          Reply(st, PT_ANALYTICS_PARAMS);
          break;
        }
        case CMD_GET_TW2868_REG: {
          MsgTw2868Register_t r;
          std::memcpy(&r, p, sizeof r);
          // The page and register come from the request and go back with the value. A register
          // never written reads 0.
          r.val = registers_[(static_cast<uint64_t>(h.channel) << 40) | (static_cast<uint64_t>(r.page) << 20) | r.reg];
          std::memcpy(p, &r, sizeof r);
          const int32_t st = f_.script.requestStatus;
          g.unlock();
          Reply(st, PT_TW2868_REGISTER);
          break;
        }
        // An unknown command still gets an answer, so the host does not have to run into its
        // timeout.
        default: g.unlock(); Reply(-15, PT_NULL); break;
      }
    }
  }

  FakeFunction f_;
  kcap::shm::SharedFileDevice dev_;
  kcap::ControlChannel control_;
  kcap::NotifierChannel notifier_;
  kcap::VideoStreamChannel video_;
  kcap::AudioStreamChannel audio_;
  // One buffer for both request and reply, which works because the board thread alone uses it and
  // handles one request at a time.
  std::unique_ptr<kcap::message::Message_t> msg_;
  // Guards the recorded requests, the handler and the script values that have setters. The
  // channels are used without it.
  std::mutex m_;
  std::map<uint32_t, int> counts_;
  kcap::message::MsgBoardParams_t params_{};
  kcap::message::MsgWatchdog_t watchdog_{};
  std::string tz_;
  std::map<uint32_t, uint32_t> enables_;
  std::map<uint32_t, kcap::message::MsgVideoEncoderParams_t> encoder_;
  std::map<uint32_t, kcap::message::MsgVideoInParams_t> videoIn_;
  std::map<uint32_t, kcap::message::MsgAnalyticsParams_t> analytics_;
  std::map<uint64_t, uint32_t> registers_;
  Handler handler_;
  std::map<uint32_t, uint32_t> audioEnables_;
  std::map<uint32_t, kcap::message::MsgAudioEncoderParams_t> audioEncoder_;
  std::map<uint32_t, uint32_t> audioGain_;
  // Atomic because the board thread and the threads of the test use these flags without the mutex.
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// Shared by all devices of a backend, so the counts outlast any single device. Atomic because
// devices may be used from several threads.
struct LinkStats {
  std::atomic<int> readyWaits{0}, opens{0};
  std::atomic<uint32_t> lastReadyTimeoutMs{0};
};

// The host side of one function over the shared-memory file.
class FakeDevice : public kcap::ProcessorDevice {
 public:
  FakeDevice(const std::string& path, const FakeFunction& f, std::shared_ptr<LinkStats> stats,
             std::shared_ptr<FakeBoard> board)
      : f_(f), shm_(path, 0), stats_(std::move(stats)), board_(std::move(board)) {}
  int region(uint32_t index, kcap::IpcRegion& out) override { return shm_.region(index, out); }
  int notify(uint32_t channelIndex) override { return shm_.notify(channelIndex); }
  int waitNotification(uint32_t timeoutMs, uint32_t channelIndex) override {
    return shm_.waitNotification(timeoutMs, channelIndex);
  }
  uint32_t VendorId() const override { return f_.vendorId; }
  int WaitProcessorState(uint32_t timeoutMs, uint32_t stage) override {
    if (stage == KCAP_STAGE_READY) {
      ++stats_->readyWaits;
      stats_->lastReadyTimeoutMs = timeoutMs;
      if (f_.readyResult != 0) return f_.readyResult;
      // Readiness is tested before the time, so a ready board succeeds even with a timeout of 0.
      // Time is counted in sleeps of 5 ms: with a timeout of 12 the wait gives up after three of
      // them.
      for (uint32_t waited = 0; !board_->Ready(); waited += 5) {
        if (waited >= timeoutMs) return -3;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return 0;
    }
    return f_.loadResult;
  }
  int LoadImageFile(const std::string&, uint32_t, bool) override { return f_.loadResult; }
  // Hands over the descriptor, which the destructor closes; -1 means there is none. Call it once
  // per device, since an earlier descriptor would not be closed.
  void HoldLock(int fd) { lockFd_ = fd; }
  ~FakeDevice() override {
    // Closing the descriptor releases the lock, so the function can be opened again.
    if (lockFd_ >= 0) ::close(lockFd_);
  }

 private:
  FakeFunction f_;
  kcap::shm::SharedFileDevice shm_;
  std::shared_ptr<LinkStats> stats_;
  std::shared_ptr<FakeBoard> board_;
  int lockFd_ = -1;
};

class FakeBackend : public kcap::DeviceBackend {
 public:
  std::vector<FakeFunction> functions;
  int enumerateResult = 0;  // 0: the number of functions
  std::shared_ptr<LinkStats> stats = std::make_shared<LinkStats>();
  // Holds the memory files and lock files. The default follows the working directory at the time
  // of the call.
  std::string directory = ".";

  // With exclusive set, a function is held by the process that opened it, as the driver's
  // devices are (a lock on a file beside the function's memory file).
  bool exclusive = false;

  int Enumerate(std::vector<kcap::DeviceRecord>& out) override {
    out.clear();
    bool busy = false;
    for (const auto& f : functions) {
      out.push_back(f.record);
      if (exclusive) {
        // Tests whether the lock is free and lets go of it again by closing. Each open has its own
        // flock lock, so a function held by this same process counts as busy too.
        const int fd = ::open((directory + "/" + f.record.path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
          out.back().opened = false;
          busy = true;
        }
        if (fd >= 0) ::close(fd);
      }
    }
    // A busy function outranks enumerateResult. The list is filled in either case, with the busy
    // entries marked as not opened.
    if (busy) return kcap::kDeviceBusy;
    return enumerateResult != 0 ? enumerateResult : static_cast<int>(out.size());
  }
  // Only drops the backend's own references. A board that a host device still holds runs on until
  // that device is gone.
  void StopBoards() { boards.clear(); }
  // Drops every board's request handler: a test's handler state may die
  // before the boards do.
  void ClearHandlers() {
    // An entry can be null, because Board() adds an empty one when asked for a path that was never
    // opened.
    for (auto& b : boards)
      if (b.second) b.second->SetHandler(nullptr);
  }
  std::shared_ptr<kcap::ProcessorDevice> Open(const kcap::DeviceRecord& d) override {
    for (const auto& f : functions) {
      if (f.record.path != d.path) continue;
      // Counted ahead of the lock, so a refused open is included.
      ++stats->opens;
      const std::string file = directory + "/" + f.record.path + ".shm";
      int lockFd = -1;
      if (exclusive) {
        // Kept open for the life of the device, unlike the probe in Enumerate. If another holder
        // has the lock, the open gives null.
        lockFd = ::open((directory + "/" + f.record.path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
          if (lockFd >= 0) ::close(lockFd);
          return nullptr;
        }
      }
      // Later opens reuse the running board and its memory file, with the settings and counts
      // gathered so far.
      if (!boards[f.record.path]) {
        kcap::shm::SharedFileDevice::create(file);
        boards[f.record.path] = std::make_shared<FakeBoard>(file, f);
      }
      auto dev = std::make_shared<FakeDevice>(file, f, stats, boards[f.record.path]);
      dev->HoldLock(lockFd);
      return dev;
    }
    return nullptr;
  }
  // Null until the path has been opened.
  std::shared_ptr<FakeBoard> Board(const std::string& path) { return boards[path]; }

  std::map<std::string, std::shared_ptr<FakeBoard>> boards;
};

// The path identifies the function in Open and also names its memory and lock files, so it must be
// unique and usable as a file name.
inline FakeFunction Function(const std::string& path, uint32_t deviceId, const std::string& serial) {
  FakeFunction f;
  f.record.path = path;
  f.record.vendorId = KCAP_PCI_VENDOR_ID;
  f.record.deviceId = deviceId;
  f.record.serial = serial;
  f.record.driver.major = 1;
  f.record.driver.minor = 2;
  std::snprintf(f.record.driver.provider, sizeof f.record.driver.provider, "%s", "kcap");
  f.record.firmware.version[0] = 4;
  return f;
}

// Collects every formatted log line.
class LogCapture {
 public:
  // The logging core is global to the process, so this collects lines from every thread from here
  // until the destructor.
  LogCapture() {
    sink_ = boost::make_shared<Sink>(boost::make_shared<Backend>(this));
    sink_->set_formatter(kcap::MakeLineFormatter(false));
    boost::log::core::get()->add_sink(sink_);
  }
  // The backend points back to this object, so the sink must be out of the core before the members
  // are destroyed.
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
  // Returns a copy, so callers can search it while other threads go on logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  bool Contains(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (generously) for a line that contains text.
  bool WaitFor(const std::string& text) {
    // 4000 rounds of 5 ms give at least 20 seconds before it reports failure; a line already there
    // returns at once.
    for (int i = 0; i < 4000; ++i) {
      if (Contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Counts lines, not occurrences: a line holding the text twice adds 1.
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  class Backend : public boost::log::sinks::basic_formatted_sink_backend<char> {
   public:
    explicit Backend(LogCapture* owner) : owner_(owner) {}
    // The synchronous frontend calls this in the thread that logs, while a test may be reading the
    // lines from another.
    void consume(const boost::log::record_view&, const std::string& line) {
      std::lock_guard<std::mutex> g(owner_->m_);
      owner_->lines_.push_back(line);
    }

   private:
    LogCapture* owner_;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;
  boost::shared_ptr<Sink> sink_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Runs the test case in a fresh directory of its own and removes it afterwards.
class TempDir {
 public:
  TempDir() {
    // Each percent sign becomes a random hexadecimal digit, which keeps test runs side by side
    // apart.
    path_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kcapsdk-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(path_);
    old_ = boost::filesystem::current_path();
    // The working directory belongs to the whole process, so two of these must not be alive in
    // different threads. Relative paths such as the log directory land here.
    boost::filesystem::current_path(path_);
  }
  ~TempDir() {
    boost::system::error_code ec;
    // Goes back first, so that the directory being removed is not the current one. The error codes
    // keep both calls from throwing in a destructor.
    boost::filesystem::current_path(old_, ec);
    boost::filesystem::remove_all(path_, ec);
  }
  std::string Path() const { return path_.string(); }
  // Replaces an existing file of that name and returns the full path. A name with directories in
  // it needs them to exist already.
  std::string File(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    FILE* f = std::fopen(p.string().c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return p.string();
  }

 private:
  boost::filesystem::path path_, old_;
};

inline kCAPSystemParams_t DefaultParams() {
  // Everything not set below is zero, so the log file name is empty until a test fills it in.
  kCAPSystemParams_t p{};
  p.videoInStd = kCAPVideoInStandard_AUTO;
  p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  p.temperatureThreshold = 40;
  p.logLevel = kCAPDebugLevel_DEBUG;
  p.logControl = -1;
  // Names a path that is not expected to exist, so that settings on the machine do not influence
  // the tests.
  std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
  return p;
}

}  // namespace kcaptest
