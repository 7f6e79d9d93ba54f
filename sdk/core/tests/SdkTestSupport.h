#pragma once
// Test support: scripted PCIe functions, captured log lines and a private working directory.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "kcap/Device.h"
#include "kcap/SdkLog.h"

namespace kcaptest {

struct FakeFunction {
  kcap::DeviceRecord record;
  uint32_t vendorId = kcap::kMakerPciVendorId;
  int32_t readyResult = 0;  // what WaitReady answers
  uint32_t capsStatus = 0;
  uint32_t initStatus = 0;
  uint32_t paramsStatus = 0;
  uint32_t videoInputs = 16, videoOutputs = 1, audioInputs = 16, videoDecoders = 2, subChannels = 2;
  uint32_t buttons = 1, fans = 1;
};

struct LinkStats {
  std::atomic<int> readyWaits{0}, deinits{0}, receiversStarted{0}, receiversStopped{0};
  std::atomic<uint32_t> lastReadyTimeoutMs{0};
  std::atomic<int32_t> lastLogLevel{-1};
};

class FakeLink : public kcap::ProcessorLink {
 public:
  FakeLink(const FakeFunction& f, std::shared_ptr<LinkStats> stats) : f_(f), stats_(std::move(stats)) {}
  uint32_t VendorId() const override { return f_.vendorId; }
  int32_t WaitReady(uint32_t timeoutMs) override {
    ++stats_->readyWaits;
    stats_->lastReadyTimeoutMs = timeoutMs;
    return f_.readyResult;
  }
  std::string InternalStatusText(int32_t code) const override { return "code " + std::to_string(code); }
  uint32_t QueryCapabilities(kCAPBoardCaps_t& c) override {
    if (f_.capsStatus != 0) return f_.capsStatus;
    c.videoInStandards = 7;
    std::snprintf(c.boardName, sizeof c.boardName, "%s", "KCAP-TEST");
    std::snprintf(c.serial, sizeof c.serial, "%s", f_.record.serial.c_str());
    c.videoInputs = f_.videoInputs;
    c.videoOutputs = f_.videoOutputs;
    c.audioInputs = f_.audioInputs;
    c.videoEncoders = f_.videoInputs;
    c.videoDecoders = f_.videoDecoders;
    c.subChannels = f_.subChannels;
    c.buttons = f_.buttons;
    c.fans = f_.fans;
    c.firmwareVersion[0] = 3;
    return 0;
  }
  uint32_t SystemInitialize(uint32_t) override { return f_.initStatus; }
  uint32_t ExchangeParameters(const kCAPBoardParams_t& p, int32_t logLevel, uint32_t,
                              kCAPBoardParams_t& out) override {
    stats_->lastLogLevel = logLevel;
    if (f_.paramsStatus != 0) return f_.paramsStatus;
    out = p;
    out.videoStdInUse = kCAPVideoInStandard_PAL;
    return 0;
  }
  uint32_t SystemDeinitialize() override {
    ++stats_->deinits;
    return 0;
  }
  uint32_t StartReceivers() override {
    ++stats_->receiversStarted;
    return 0;
  }
  void StopReceivers() override { ++stats_->receiversStopped; }

 private:
  FakeFunction f_;
  std::shared_ptr<LinkStats> stats_;
};

class FakeBackend : public kcap::DeviceBackend {
 public:
  std::vector<FakeFunction> functions;
  int enumerateResult = 0;  // 0: the number of functions
  std::shared_ptr<LinkStats> stats = std::make_shared<LinkStats>();

  int Enumerate(std::vector<kcap::DeviceRecord>& out) override {
    out.clear();
    for (const auto& f : functions) out.push_back(f.record);
    return enumerateResult != 0 ? enumerateResult : static_cast<int>(out.size());
  }
  std::shared_ptr<kcap::ProcessorLink> Open(const kcap::DeviceRecord& d) override {
    for (const auto& f : functions) {
      if (f.record.path == d.path) return std::make_shared<FakeLink>(f, stats);
    }
    return nullptr;
  }
};

inline FakeFunction Function(const std::string& path, uint32_t deviceId, const std::string& serial) {
  FakeFunction f;
  f.record.path = path;
  f.record.vendorId = kcap::kMakerPciVendorId;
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
  LogCapture() {
    sink_ = boost::make_shared<Sink>(boost::make_shared<Backend>(this));
    sink_->set_formatter(kcap::MakeLineFormatter(false));
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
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
  size_t Count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  class Backend : public boost::log::sinks::basic_formatted_sink_backend<char> {
   public:
    explicit Backend(LogCapture* owner) : owner_(owner) {}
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
    path_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kcapsdk-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(path_);
    old_ = boost::filesystem::current_path();
    boost::filesystem::current_path(path_);
  }
  ~TempDir() {
    boost::system::error_code ec;
    boost::filesystem::current_path(old_, ec);
    boost::filesystem::remove_all(path_, ec);
  }
  std::string Path() const { return path_.string(); }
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
  kCAPSystemParams_t p{};
  p.videoInStd = kCAPVideoInStandard_AUTO;
  p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  p.temperatureThreshold = 40;
  p.logLevel = kCAPDebugLevel_DEBUG;
  p.logControl = -1;
  std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
  return p;
}

}  // namespace kcaptest
