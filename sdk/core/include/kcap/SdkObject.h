#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "kcap/Device.h"
#include "kcap/KcapBoard.h"
#include "kcap/SdkLog.h"
#include "kcap/Transaction.h"
#include "kcap_sdk.h"

namespace kcap {

constexpr uint32_t kSdkVersionMajor = 1;
constexpr uint32_t kSdkVersionMinor = 3;
constexpr uint32_t kSdkVersionPatch = 5;
constexpr uint32_t kSdkVersionBuild = 129409;
constexpr uint32_t kApiVersion = 2;


constexpr uint32_t kDefaultStartupTimeoutMs = 40000;
constexpr uint32_t kOpenPollMs = 10;
constexpr uint32_t kMonitorPeriodMs = 1000;
constexpr int64_t kStallTimeMs = 5000;
constexpr int kMonitorExitWaits = 5;
constexpr uint32_t kCallbackLockTimeoutMs = 2000;
constexpr uint32_t kMaxTemperatureThresholdC = 90;  // what the boards accept

// The library's open state, which the exports answer as a status.
enum OpenState : int32_t {
  kOpen = kCAP_STATUS_SUCCESS,
  kClosed = kCAP_STATUS_SDK_NOT_OPEN,
  kOpening = kCAP_STATUS_PENDING_OPEN
};

// A received board message as the callback dispatch reads it: header fields already stamped
// with the host's numbering, and the payload.
struct BoardMessageView {
  uint32_t payloadType = 0;
  uint32_t board = 0;
  uint32_t channel = 0;
  uint32_t subChannel = 0;
  uint32_t cpu = 0;
  const uint8_t* payload = nullptr;
  size_t payloadSize = 0;
};

// Recursive lock with a timed acquire; its owner may take it again.
class CallbackLock {
 public:
  bool Acquire(int64_t timeoutMs);  // timeoutMs < 0: wait for ever
  void Release();
  bool OwnedByCaller() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_{};
  uint32_t count_ = 0;
};

class SDK_object {
 public:
  static SDK_object& Instance();

  // Open and Close are serialised: a call made while another runs waits for it and then
  // answers from the state it left.
  uint32_t Open(const kCAPSystemParams_t& params, uint32_t waitMs);
  uint32_t Close();
  // At process exit: ends the monitor and receive threads without talking to the boards.
  void StopThreadsAtExit();
  uint32_t GetBoardCount() const;
  std::shared_ptr<KcapBoard> GetBoard(uint32_t index) const;
  uint32_t GetBoardAttributes(uint32_t index, kCAPBoardAttributes_t* out) const;
  bool ReadAttributes(uint32_t boardNumber, kCAPBoardAttributes_t& out) const;
  uint32_t SetDateTime(uint64_t milliseconds, bool utc);
  void GetSDKInfo(kCAPSDKInfo_t* out);
  uint32_t LogStatistics();
  uint32_t LoadConfiguration(int mode);

  uint32_t SetCallback(kCAPCallback_t function, void* context);
  void DispatchCallback(kCAPCallbackInfo_t& info);
  void HandleBoardMessage(const BoardMessageView& msg);
  bool HasCallback() const { return callbackFunction_.load() != nullptr; }

  void SetLogLevel(int32_t level);
  void SetLogTimeUtc(bool utc);
  void EnableFileLogging(const std::string& name);

  int32_t OpenState() const { return openState_.load(); }
  bool Locked() const { return locked_.load(); }
  bool UtcTime() const { return utcTime_.load(); }
  const kCAPSystemParams_t& Params() const { return params_; }
  uint64_t NowMs() const;  // host clock, UTC or local as configured
  int64_t MaxCallbackTimeNs() const { return maxCallbackTime_; }

  // Test hooks: shorter callback lock wait, monitor period and stall time.
  void SetCallbackLockTimeoutMs(int64_t ms) { callbackLockTimeoutMs_ = ms; }
  void SetMonitorPeriodMs(uint32_t ms) { monitorPeriodMs_.store(ms); }
  void SetStallTimeMs(int64_t ms) { stallNs_.store(ms * 1000000); }
  // A stream that delivered nothing for this long counts as stalled.
  int64_t StallNs() const { return stallNs_.load(); }

 private:
  SDK_object();
  ~SDK_object();
  static void MonitorThread(SDK_object* sdk);
  // Sleeps one monitor period or until Close asks for the last pass: the time Close began, or 0.
  int64_t WaitMonitorPeriod();
  // The monitor's last pass: the stall checks as of the time Close began, while the SDK is
  // still open, so that a stall that began or ended before Close is told.
  void LastStallChecks(uint32_t boardCount, int64_t closeNs);
  void BuildAttributes();
  void Adopt(std::vector<DeviceRecord> found, int result);
  void Redetect();
  uint32_t OpenLocked(const kCAPSystemParams_t& params, uint32_t waitMs);
  uint32_t CloseLocked();
  // A copy of the board list, for loops that must not see it change.
  std::vector<std::shared_ptr<KcapBoard>> Boards() const;

  kCAPSystemParams_t params_{};
  std::atomic<int32_t> openState_{kClosed};
  int64_t openTime_ = 0;
  std::atomic<bool> utcTime_{true};
  std::atomic<bool> locked_{false};
  // Serialises Open and Close.
  std::mutex openCloseMutex_;
  // Guards the board list and the detected attributes against the exports while Open and
  // Close change them.
  mutable std::shared_mutex boardsMutex_;
  std::vector<DeviceRecord> devices_;
  std::vector<kCAPBoardAttributes_t> attributes_;
  std::vector<std::shared_ptr<KcapBoard>> boards_;
  uint32_t detectedCount_ = 0;
  uint32_t callbackMask_ = 0xFFFFFFFFu;
  void* callbackContext_ = nullptr;
  std::atomic<kCAPCallback_t> callbackFunction_{nullptr};
  int64_t maxCallbackTime_ = 0;
  CallbackLock callbackLock_;
  kCAPVideoFrameInfo_t videoInfo_{};
  kCAPAudioFrameInfo_t audioInfo_{};
  kCAPEventInfo_t eventInfo_{};
  kCAPCallbackInfo_t boardInfo_{};
  std::unique_ptr<boost::thread_group> startupThreads_;
  boost::thread monitorThread_;
  std::atomic<bool> monitorRunning_{false};
  // Close wakes the monitor for its last pass; closeRequestNs_ (under monitorWakeMutex_) is the
  // time Close began, 0 while the SDK is not closing.
  boost::mutex monitorWakeMutex_;
  boost::condition_variable monitorWake_;
  int64_t closeRequestNs_ = 0;
  boost::shared_ptr<boost::log::sinks::synchronous_sink<LogFileBackend>> fileSink_;
  boost::shared_ptr<boost::log::core> logCore_;
  std::shared_ptr<DeviceBackend> backend_;
  int64_t callbackLockTimeoutMs_ = kCallbackLockTimeoutMs;
  std::atomic<uint32_t> monitorPeriodMs_{kMonitorPeriodMs};
  std::atomic<int64_t> stallNs_{kStallTimeMs * 1000000};
};

// Motion grid conversions between the board's 24 x 22 cells (column after column) and 72 bytes.
uint8_t PackMotionGrid(const uint8_t* grid, uint8_t* packed, bool invert);
uint32_t UnpackMotionGrid(const uint8_t* packed, uint8_t value, uint8_t* grid);

const char* StatusText(uint32_t code);
std::string InternalDateTimeText(uint64_t ms);

}  // namespace kcap
