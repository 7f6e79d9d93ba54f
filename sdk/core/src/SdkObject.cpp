/*
 * Runs the life of the single SDK object: it finds the devices, opens them as boards, watches them
 * from a monitor thread and closes everything again. Construction enumerates the devices, so
 * counts and attributes are available before an open. An open checks the parameters, groups
 * processors into boards and starts their start-up threads; the monitor thread waits for those and
 * then declares the SDK open. One mutex serializes open and close, a shared mutex guards the board
 * and attribute lists, and an atomic state tells the threads when to stop.
 */
#include "kcap/SdkObject.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/utility/setup/file.hpp>

#include "kcap/Platform.h"
#include "kcap/TransportLog.h"
#include "kcap/SdkLog.h"

namespace logging = boost::log;

namespace kcap {

namespace {

std::mutex gBackendMutex;
std::shared_ptr<DeviceBackend> gBackend;

// Stands in when the build has no device support: it finds nothing, so the SDK object can still be
// built and an open ends with kCAP_STATUS_NO_BOARDS.
class NoDeviceBackend : public DeviceBackend {
 public:
  int Enumerate(std::vector<DeviceRecord>& out) override {
    out.clear();
    return 0;
  }
  std::shared_ptr<ProcessorDevice> Open(const DeviceRecord&) override { return nullptr; }
};

// The moment this source file was compiled, which can be older than the rest of the library after
// a partial build.
const char* BuildStamp() { return __DATE__ " " __TIME__; }

std::string BannerLine(const char* prefix) {
  return (boost::format("%s%d.%d.%d.%d  API v%d built on %s") % prefix % kSdkVersionMajor % kSdkVersionMinor %
          kSdkVersionPatch % kSdkVersionBuild % kApiVersion % BuildStamp())
      .str();
}

// Fixed-length copy into a char array that always leaves it terminated.
template <size_t N>
void CopyText(char (&dst)[N], const std::string& src) {
  std::memset(dst, 0, N);
  std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}


// Why a log file name is refused, or null. The name is a file name of its own: the file goes
// into the log folder and nowhere else.
const char* LogFileNameProblem(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    // As a signed char, a byte of 0x80 or above would be negative and count as a control
    // character; unsigned, such names pass.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\') return "a name with a path is not taken, only a file name";
    if (c < 0x20 || c == 0x7F) return "it holds a control character";
    if (std::strchr(":*?\"<>|", c) != nullptr) return "it holds a character that file names cannot hold";
  }
  return nullptr;
}

// A text as it can be printed in a log line: control characters as \xNN.
std::string PrintableText(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      // A line feed comes out as the four characters \x0A, so a refused name cannot split the log
      // line that reports it.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The offset in force at this moment, daylight saving included: two hours east of UTC gives 7200.
int64_t GmtOffsetSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  return lt.tm_gmtoff;
}

void AtExitCheck();

// A step of Close that failed; the log itself may be what failed.
void CloseStepFailed(const char* what, const char* why) noexcept {
  // The function is noexcept, so an exception leaving it would end the process in the middle of a
  // close. Standard error takes the message when the log throws.
  try {
    KCAP_LOG(ERROR) << "SDK CLOSE: " << what << " failed: " << why;
  } catch (...) {
    std::fprintf(stderr, "KCAP: SDK CLOSE: %s failed: %s\n", what, why);
  }
}

}  // namespace

// Has to be called before the first SDK_object::Instance(), because the constructor fetches the
// backend and keeps it. Setting null makes the next GetDeviceBackend create the default again.
void SetDeviceBackend(std::shared_ptr<DeviceBackend> backend) {
  std::lock_guard<std::mutex> g(gBackendMutex);
  gBackend = std::move(backend);
}

// Creates the default on first use, under the same mutex as the setter, so threads racing here get
// one and the same backend.
std::shared_ptr<DeviceBackend> GetDeviceBackend() {
  std::lock_guard<std::mutex> g(gBackendMutex);
  if (!gBackend) {
#if defined(KCAP_HAVE_DEVICE)
    gBackend = MakeDriverBackend();
#else
    gBackend = std::make_shared<NoDeviceBackend>();
#endif
  }
  return gBackend;
}

// Formats without any zone shift, so a value that already holds the local offset prints as local
// time. 1500 gives 1970-01-01 00:00:01.500, and a time that cannot be converted gives "?".
std::string InternalDateTimeText(uint64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tmv{};
  char buf[64];
  if (!gmtime_r(&t, &tmv) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv) == 0) return "?";
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03u", buf, static_cast<unsigned>(ms % 1000));
  return out;
}

// ---- callback lock ----------------------------------------------------------------------------

bool CallbackLock::Acquire(int64_t timeoutMs) {
  std::unique_lock<std::mutex> l(m_);
  const auto self = std::this_thread::get_id();
  // The owner may enter again without waiting, which lets a callback call back into code that
  // takes the lock. Each success needs its own Release.
  if (count_ > 0 && owner_ == self) {
    ++count_;
    return true;
  }
  auto free = [this] { return count_ == 0; };
  // A negative timeout waits without limit and zero tries once. The predicate is tested again
  // after each wake-up, so a spurious one does not hand out the lock.
  if (timeoutMs < 0) {
    cv_.wait(l, free);
  } else if (!cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), free)) {
    return false;
  }
  owner_ = self;
  count_ = 1;
  return true;
}

void CallbackLock::Release() {
  std::lock_guard<std::mutex> l(m_);
  // A call from a thread that is not the owner is ignored, so it cannot free a lock held by
  // another.
  if (count_ == 0 || owner_ != std::this_thread::get_id()) return;
  if (--count_ == 0) {
    owner_ = std::thread::id();
    // One waiter is enough, since only one can become the owner.
    cv_.notify_one();
  }
}

// Open and Close use this to recognise a call made from inside the notification callback, where
// waiting for the library's threads would deadlock.
bool CallbackLock::OwnedByCaller() const {
  std::lock_guard<std::mutex> l(m_);
  return count_ > 0 && owner_ == std::this_thread::get_id();
}

// ---- construction -----------------------------------------------------------------------------

SDK_object& SDK_object::Instance() {
  // The static initializer runs once even when several threads make the first call, so the exit
  // handler is registered once too.
  static SDK_object* instance = [] {
    auto* p = new SDK_object();  // kept until the process ends; threads may still use it at exit
    std::atexit(AtExitCheck);
    return p;
  }();
  return *instance;
}

namespace {
void AtExitCheck() {
  SDK_object& sdk = SDK_object::Instance();
  if (sdk.OpenState() == kOpen) {
    std::cerr << "\nKCAP: Abnormal Sdk termination!" << std::endl;
  }
  // The library's threads must not outlive the process's static objects.
  sdk.StopThreadsAtExit();
}
}  // namespace

SDK_object::SDK_object() : startupThreads_(new boost::thread_group) {
  logCore_ = logging::core::get();
  // Comes before the first log line below, so that line already has its attributes and the
  // debugger sink.
  InitLogging();
  setTransportLogSink([](int severity, const char* boardName, const char* line) {
    // Pulls the transport's number into 1 to 5: 0 becomes DEBUG and 9 becomes ALWYS, so no line is
    // tagged DISAB.
    const ESeverity sev = static_cast<ESeverity>(severity < 1 ? 1 : severity > 5 ? 5 : severity);
    if (boardName && *boardName) {
      KCAP_LOG_TO(log_messaging, sev) << boost::log::add_value("BoardName", std::string(boardName)) << line;
    } else {
      KCAP_LOG_TO(log_messaging, sev) << line;
    }
  });
  KCAP_LOG(ALWYS) << BannerLine("Created kCAP SDK, version ");
  backend_ = GetDeviceBackend();
  std::vector<DeviceRecord> found;
  const int n = backend_->Enumerate(found);
  Adopt(std::move(found), n);
}

// Takes over one enumeration result as a whole. A busy result, or a single device that is not
// opened, marks the SDK as locked, and OpenLocked then refuses until Redetect finds them all free.
void SDK_object::Adopt(std::vector<DeviceRecord> found, int result) {
  bool anyClosed = result == kDeviceBusy;
  for (const auto& d : found) anyClosed = anyClosed || !d.opened;
  locked_ = anyClosed;
  if (anyClosed) KCAP_LOG(ALWYS) << "Sdk is currently LOCKED. In use by another process?";
  uint32_t detected;
  {
    // Records and the attributes built from them change under one exclusive lock, so readers never
    // see a mix of two enumerations. The count is copied out so that logging happens after the
    // lock is released.
    std::unique_lock<std::shared_mutex> g(boardsMutex_);
    devices_ = std::move(found);
    attributes_.clear();
    BuildAttributes();
    detectedCount_ = static_cast<uint32_t>(attributes_.size());
    detected = detectedCount_;
  }
  KCAP_LOG(ALWYS) << "Detected " << detected << " kCAP board(s) present in this system";
}

void SDK_object::Redetect() {
  // The other process may have released the boards since: look again rather than stay locked.
  std::vector<DeviceRecord> found;
  const int n = backend_->Enumerate(found);
  bool anyClosed = n == kDeviceBusy;
  for (const auto& d : found) anyClosed = anyClosed || !d.opened;
  // While something is still in use, the previous records and the locked state stay as they were.
  if (!anyClosed) Adopt(std::move(found), n);
}

SDK_object::~SDK_object() = default;

// Makes one entry per board, not per device. A KCAP_PCI_DEVICE_8032 board appears as two records
// with the same serial, so such a pair plus one other device gives two entries from three records.
// The caller holds boardsMutex_ exclusively.
void SDK_object::BuildAttributes() {
  for (size_t i = 0; i < devices_.size(); ++i) {
    const DeviceRecord& d = devices_[i];
    kCAPBoardAttributes_t a{};
    a.vendorId = d.vendorId;
    a.deviceId = d.deviceId;
    CopyText(a.serial, d.serial);
    a.driver = d.driver;
    a.firmware = d.firmware;
    if (d.deviceId != KCAP_PCI_DEVICE_8032) {
      attributes_.push_back(a);
      continue;
    }
    size_t same = 0;
    for (const auto& o : devices_) same += (o.serial == d.serial) ? 1 : 0;
    // The count includes the record itself, so 2 means exactly one partner. A lone record, or
    // three sharing a serial, gets an error line each and no entry.
    if (same == 2) {
      attributes_.push_back(a);
      ++i;  // the partner follows in bus order
    } else {
      KCAP_LOG(ERROR) << "KCAP8032 ignoring non-matching serial number " << d.serial;
    }
  }
}

// The answer changes meaning with the state: while closed it is the number detected, afterwards
// the number of boards an open really created, which is smaller when a device could not be opened.
uint32_t SDK_object::GetBoardCount() const {
  std::shared_lock<std::shared_mutex> g(boardsMutex_);
  if (openState_.load() == kClosed) return detectedCount_;
  return static_cast<uint32_t>(boards_.size());
}

std::shared_ptr<KcapBoard> SDK_object::GetBoard(uint32_t index) const {
  std::shared_lock<std::shared_mutex> g(boardsMutex_);
  // Callers need a valid index or must handle the exception. The returned pointer keeps the board
  // alive even if a close empties the list meanwhile.
  if (index >= boards_.size()) throw std::out_of_range("invalid vector<T> subscript");
  return boards_[index];
}

std::vector<std::shared_ptr<KcapBoard>> SDK_object::Boards() const {
  std::shared_lock<std::shared_mutex> g(boardsMutex_);
  // A copy, so callers can walk the boards through slow calls without holding the lock.
  return boards_;
}

uint64_t SDK_object::NowMs() const {
  const auto now = std::chrono::system_clock::now();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // In local mode the offset is added to the count itself: one hour east of UTC adds 3600000 ms.
  if (!utcTime_.load()) ms += GmtOffsetSeconds() * 1000;
  return static_cast<uint64_t>(ms);
}

// ---- open and close ---------------------------------------------------------------------------

uint32_t SDK_object::Open(const kCAPSystemParams_t& params, uint32_t waitMs) {
  // Open and Close wait for the threads that run the callback: from one of them Init answers
  // from the state at once rather than wait for a Close that waits for it.
  if (callbackLock_.OwnedByCaller()) {
    switch (openState_.load()) {
      case kOpen:
        KCAP_LOG(WARNG) << "KCAP SDK is already open.";
        return kCAP_STATUS_SUCCESS;
      case kOpening:
        KCAP_LOG(WARNG) << "KCAP SDK is already in process of opening.";
        return kCAP_STATUS_PENDING_OPEN;
      default:
        KCAP_LOG(ERROR) << "kCAP_System_Init called from the notification callback while the SDK closes; call it "
                           "from an application thread";
        return kCAP_STATUS_NOT_SUPPORTED;
    }
  }
  // Held for the whole open, including the wait for start-up, so a Close from another thread
  // blocks until Open returns.
  std::lock_guard<std::mutex> g(openCloseMutex_);
  return OpenLocked(params, waitMs);
}

uint32_t SDK_object::Close() {
  // Close joins the threads that run the callback: called from one of them it would wait for
  // itself. Refused before anything changes, so the SDK stays open and the callback registered.
  if (callbackLock_.OwnedByCaller()) {
    if (openState_.load() != kOpen) return kCAP_STATUS_SDK_NOT_OPEN;
    KCAP_LOG(ERROR) << "kCAP_System_Close called from the notification callback; call it from an application "
                       "thread";
    return kCAP_STATUS_NOT_SUPPORTED;
  }
  std::lock_guard<std::mutex> g(openCloseMutex_);
  return CloseLocked();
}

// Refusals come first, then parameter checks, logging, boards and threads. The state stays kClosed
// until the boards exist, so the earlier returns leave nothing for a close to undo in the boards.
// Must run under openCloseMutex_.
uint32_t SDK_object::OpenLocked(const kCAPSystemParams_t& params, uint32_t waitMs) {
  const int32_t state = openState_.load();
  // Every open starts from the logging of construction, whatever an earlier open set: what
  // refuses this one reaches the debug output. An open SDK keeps its running level.
  if (state == kClosed) {
    logCore_->set_logging_enabled(true);
    logCore_->reset_filter();
  }
  // Only a closed SDK may look again, because Adopt replaces the records that open boards were
  // created from.
  if (locked_ && state == kClosed) Redetect();
  if (locked_) {
    KCAP_LOG(ERROR) << "Sdk is currently LOCKED. In use by another process?";
    return kCAP_STATUS_GENERAL_FAILURE;
  }
  if (state == kOpening) {
    KCAP_LOG(WARNG) << "KCAP SDK is already in process of opening.";
    return kCAP_STATUS_PENDING_OPEN;
  }
  if (state == kOpen) {
    KCAP_LOG(WARNG) << "KCAP SDK is already open.";
    return kCAP_STATUS_SUCCESS;
  }
  openTime_ = platform::MonotonicNs();
  // Looks for the terminator in the caller's arrays, because the copy below is terminated by force
  // and would hide that a name was cut.
  const bool nameEnds = std::memchr(params.logFileName, '\0', sizeof params.logFileName) != nullptr;
  const bool configEnds = std::memchr(params.configFile, '\0', sizeof params.configFile) != nullptr;
  params_ = params;
  params_.logFileName[sizeof params_.logFileName - 1] = '\0';
  params_.configFile[sizeof params_.configFile - 1] = '\0';
  if (configEnds) LoadConfiguration(0);  // a cut name would read another file
  // After the configuration, so that a zero from the file gets the default as well.
  if (params_.ipcTimeoutMs == 0) params_.ipcTimeoutMs = kDefaultIpcTimeoutMs;
  // The parameters are checked before anything is created; the reasons go to the debug output,
  // since no log file is open yet. Settings every board receives are checked once here rather
  // than failing each board.
  bool valid = true;
  if (!configEnds) {
    KCAP_LOG(ERROR) << "Invalid configuration file name: it does not end within its " << sizeof params.configFile
                    << " characters";
    valid = false;
  }
  if (!nameEnds) {
    KCAP_LOG(ERROR) << "Invalid log file name: it does not end within its " << sizeof params.logFileName
                    << " characters";
    valid = false;
  } else if (const char* why = LogFileNameProblem(params_.logFileName)) {
    KCAP_LOG(ERROR) << "Invalid log file name '" << PrintableText(params_.logFileName) << "': " << why;
    valid = false;
  }
  if (params_.logLevel < kCAPDebugLevel_DISABLED || params_.logLevel > kCAPDebugLevel_ALWAYS) {
    KCAP_LOG(ERROR) << "Invalid log level " << params_.logLevel;
    valid = false;
  }
  if (params_.temperatureThreshold > kMaxTemperatureThresholdC) {
    KCAP_LOG(ERROR) << "Invalid temperature threshold " << params_.temperatureThreshold << " C";
    valid = false;
  }
  if (!valid) return kCAP_STATUS_INVALID_PARAM;
  // Done only once all checks have passed, so a refused open creates no log file. With an empty
  // name, output goes to the debugger sink alone.
  if (params_.logFileName[0] != '\0') EnableFileLogging(params_.logFileName);

  KCAP_LOG(ALWYS) << BannerLine("Opening KCAP SDK version ");
  KCAP_LOG(ALWYS) << "KCAP SDK Parameters: "
                  << " vin=" << static_cast<kCAPVideoInStandard_t>(params_.videoInStd)
                  << " audio=" << static_cast<kCAPAudioSamplingRate_t>(params_.audioSampleRate)
                  << " temp=" << params_.temperatureThreshold << " ipc_timeout=" << params_.ipcTimeoutMs
                  << " loglevel=" << static_cast<kCAPDebugLevel_t>(params_.logLevel)
                  << " logfile=" << params_.logFileName << " logcontrol=" << params_.logControl
                  << " configfile=" << params_.configFile << " auto_time_sync_ms=" << params_.autoTimeSyncMs;
  // Set after the banner and the parameter lines, so those are written even when the chosen level
  // turns logging off.
  SetLogLevel(params_.logLevel);
  SetLogTimeUtc(utcTime_.load());

  KCAP_LOG(ALWYS) << "Found " << detectedCount_ << " KCAP board(s) in this system";
  if (detectedCount_ == 0) return kCAP_STATUS_NO_BOARDS;

  for (const DeviceRecord& d : devices_) {
    if (d.deviceId == KCAP_PCI_DEVICE_8032) {
      size_t same = 0;
      for (const auto& o : devices_) same += (o.serial == d.serial) ? 1 : 0;
      // The same pairing rule as in BuildAttributes: half a board is not opened.
      if (same != 2) {
        KCAP_LOG(WARNG) << "Skipping device pid=0x8032 serial=" << d.serial
                        << " because only 1 of 2 processors has enumerated!";
        continue;
      }
    }
    auto dev = backend_->Open(d);
    // A device that does not open is passed over and the others still come up.
    if (!dev) continue;
    auto proc = std::make_shared<KcapProcessor>(d, dev);
    bool attached = false;
    for (size_t i = 0; i < boards_.size() && !attached; ++i) {
      const auto& b = boards_[i];
      // Safe to take the last processor, because a board enters boards_ only after its first one
      // was added.
      const auto& last = b->Processors().back();
      // Matches the second processor of a pair to the board its partner created. Empty serials are
      // excluded, or unrelated devices without one would be merged.
      if (!last->Device().serial.empty() && last->Device().serial == d.serial && d.deviceId == KCAP_PCI_DEVICE_8032) {
        KCAP_LOG(NORML) << "Board " << i << " detected multiple processors.";
        proc->Attach(b);
        b->AddProcessor(proc);
        attached = true;
      }
    }
    if (!attached) {
      // The number is the position the board is about to take in boards_, so GetBoard(n) returns
      // board n.
      auto board = std::make_shared<KcapBoard>(static_cast<uint32_t>(boards_.size()));
      proc->Attach(board);
      board->AddProcessor(proc);
      // Only the insertion needs the exclusive lock, against readers on other threads. Open and
      // close, which alone change the list, already exclude each other.
      std::unique_lock<std::shared_mutex> g(boardsMutex_);
      boards_.push_back(board);
    }
  }

  // Stored before any thread starts. Later, it could overwrite the kOpen that a quick monitor
  // thread had already set.
  openState_.store(kOpening);
  KCAP_LOG(ALWYS) << "KCAP SDK waiting for " << boards_.size() << " board(s) to signal ready ...";
  kCAPBoardParams_t bp{};
  bp.videoStd = params_.videoInStd;
  bp.videoStdInUse = 0;
  bp.audioSampleRate = params_.audioSampleRate;
  bp.temperatureThreshold = static_cast<int32_t>(params_.temperatureThreshold);
  // Zero means that the caller does not wait, but the start-up itself still gets a limit.
  const uint32_t startupMs = waitMs != 0 ? waitMs : kDefaultStartupTimeoutMs;
  for (auto& b : boards_) b->Open(*startupThreads_, bp, startupMs);

  {
    boost::lock_guard<boost::mutex> w(monitorWakeMutex_);
    // A time left from the previous close would make the new monitor leave its loop at once.
    closeRequestNs_ = 0;
  }
  // Set here as well as in the thread, so that it is already true before the thread first runs.
  monitorRunning_.store(true);
  monitorThread_ = boost::thread(&SDK_object::MonitorThread, this);

  if (waitMs != 0) {
    // Each start-up is bounded by its own waits; the poll is bounded as well.
    const int64_t limitNs = platform::MonotonicNs() +
                            (static_cast<int64_t>(waitMs) + 2 * kStartupRequestTimeoutMs +
                             8 * static_cast<int64_t>(params_.ipcTimeoutMs) + 1000) * 1000000;
    while (openState_.load() == kOpening && platform::MonotonicNs() < limitNs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kOpenPollMs));
    }
  }
  // The state is returned as the status, so the numeric values of the states are part of what
  // callers see. After a wait that ran out this is still kOpening, and the start-up goes on in the
  // background.
  return static_cast<uint32_t>(openState_.load());
}

// Stops the monitor first, then the start-up threads, then the boards, and closes the log file
// last so that the steps before it can still report there. An SDK that is still opening is
// answered with kCAP_STATUS_SDK_NOT_OPEN.
uint32_t SDK_object::CloseLocked() {
  if (openState_.load() != kOpen) return kCAP_STATUS_SDK_NOT_OPEN;
  // Close waits for the library's threads: an interruption of the calling thread must not cut
  // that short.
  boost::this_thread::disable_interruption noInterruption;
  // Every step runs even when one before it failed: the boards are always released and no
  // thread of this open outlives it.
  std::atomic<bool> failed{false};
  auto step = [&failed](const char* what, auto&& body) {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      CloseStepFailed(what, e.what());
    } catch (...) {
      CloseStepFailed(what, "unknown exception");
    }
    failed.store(true);
  };
  step("announcing the close", [] { KCAP_LOG(ALWYS) << "Requesting SDK CLOSE ..."; });
  // The monitor ends with a last stall check while the SDK is still open and the callback
  // registered: what changed before this call is told before it returns.
  step("stopping the monitor thread", [this] {
    {
      boost::lock_guard<boost::mutex> w(monitorWakeMutex_);
      // Written under the mutex that WaitMonitorPeriod holds while testing it, so the wake-up
      // cannot slip in between its test and its wait.
      closeRequestNs_ = platform::MonotonicNs();
    }
    monitorWake_.notify_all();
    // Each round lasts about one kMonitorPeriodMs, cut into 100 short sleeps so that the close
    // goes on soon after the monitor ends.
    for (int n = kMonitorExitWaits; n > 0 && monitorRunning_.load(); --n) {
      KCAP_LOG(NORML) << "Waiting for Monitor thread to exit .. " << n;
      for (int i = 0; i < 100 && monitorRunning_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kMonitorPeriodMs / 100));
      }
    }
  });
  // Only now, because the monitor's final check needs the open state; a monitor that is still
  // running sees the change and leaves its loop.
  openState_.store(kClosed);
  step("unregistering the callback", [this] { SetCallback(nullptr, nullptr); });
  step("joining the monitor thread", [this] {
    // Ends a monitor that outlasted the wait above, at its next interruption point.
    monitorThread_.interrupt();
    if (monitorThread_.joinable()) monitorThread_.join();
  });
  // A monitor thread that could not be joined is left to end by itself (the SDK is closed).
  if (monitorThread_.joinable()) monitorThread_.detach();
  step("joining the start-up threads", [this] { startupThreads_->join_all(); });
  // The joined group still lists its ended threads; the next open starts with an empty one.
  step("renewing the start-up thread group", [this] { startupThreads_.reset(new boost::thread_group); });

  const std::vector<std::shared_ptr<KcapBoard>> boards = Boards();
  step("shutting down the boards", [&boards, &step] {
    boost::thread_group shutdown;
    for (const auto& b : boards) {
      // The board is captured by value, so the thread keeps it alive by itself. The reference to
      // step is valid because join_all below returns before this scope ends.
      auto body = [b, &step] { step("shutting down a board", [&b] { KcapBoard::ShutdownThread(b); }); };
      try {
        shutdown.create_thread(body);
      } catch (...) {
        body();  // no thread for it: shut it down here
      }
    }
    shutdown.join_all();
  });
  {
    // After the shutdown, so boards are let go only when their threads are done with them.
    std::unique_lock<std::shared_mutex> g(boardsMutex_);
    boards_.clear();
  }
  step("completing the close", [] { KCAP_LOG(ALWYS) << "SDK CLOSE completed."; });
  step("closing the log file", [this] {
    if (fileSink_) {
      const auto sink = fileSink_;
      fileSink_.reset();
      // Cleared before the sink is removed, so a warning logged in between reaches the debug
      // output. The flush comes after the removal, when no new record can arrive at the sink.
      SetFileLogOpen(false);
      logCore_->remove_sink(sink);
      sink->flush();
    }
    logCore_->flush();
  });
  return failed.load() ? kCAP_STATUS_GENERAL_FAILURE : kCAP_STATUS_SUCCESS;
}

// The short way out at process exit: threads are interrupted and joined, but the boards are not
// shut down and the callback is not unregistered. Returns at once when a normal close has already
// ended the monitor.
void SDK_object::StopThreadsAtExit() {
  if (openState_.load() == kClosed && !monitorRunning_.load()) return;
  openState_.store(kClosed);
  // The monitor may be waiting for the start-up threads itself; the interruption breaks that wait,
  // so it can be joined before them.
  monitorThread_.interrupt();
  if (monitorThread_.joinable()) monitorThread_.join();
  startupThreads_->interrupt_all();
  startupThreads_->join_all();
  for (auto& b : boards_) {
    for (const auto& p : b->Processors()) p->StopReceiveThreads();
  }
}

uint32_t SDK_object::GetBoardAttributes(uint32_t index, kCAPBoardAttributes_t* out) const {
  std::shared_lock<std::shared_mutex> g(boardsMutex_);
  if (attributes_.empty()) return kCAP_STATUS_NO_BOARDS;
  if (index >= attributes_.size()) return kCAP_STATUS_BOARD_RANGE;
  if (locked_) {
    KCAP_LOG(ERROR) << "Unable to read attributes for board " << index << ". Board in use by another process?";
    return kCAP_STATUS_GENERAL_FAILURE;
  }
  const kCAPBoardAttributes_t& a = attributes_[index];
  const uint32_t size = out->size;
  out->vendorId = a.vendorId;
  out->deviceId = a.deviceId;
  std::memcpy(out->serial, a.serial, sizeof out->serial);
  // Any other declared size gets only the vendor, the device and the serial, so callers built with
  // a shorter structure are not written past its end.
  if (size >= 169 && size <= sizeof(kCAPBoardAttributes_t)) {
    // Only what the caller's declared size holds.
    const size_t from = offsetof(kCAPBoardAttributes_t, driver);
    std::memcpy(reinterpret_cast<uint8_t*>(out) + from, reinterpret_cast<const uint8_t*>(&a) + from, size - from);
  }
  return kCAP_STATUS_SUCCESS;
}

// Unlike GetBoardAttributes, it does not look at the locked state; false means only that the
// number is out of range.
bool SDK_object::ReadAttributes(uint32_t boardNumber, kCAPBoardAttributes_t& out) const {
  std::shared_lock<std::shared_mutex> g(boardsMutex_);
  if (boardNumber >= attributes_.size()) return false;
  out = attributes_[boardNumber];
  return true;
}

uint32_t SDK_object::SetDateTime(uint64_t milliseconds, bool utc) {
  // Stored first, so NowMs and the log time stamps already follow the new setting when the boards
  // are set.
  utcTime_.store(utc);
  SetLogTimeUtc(utc);
  // Every board gets its clock even when an earlier one fails; the first failure is returned.
  uint32_t first = kCAP_STATUS_SUCCESS;
  const auto boards = Boards();
  // Both limits are needed: while the SDK is closed, GetBoardCount gives the detected number
  // although the list is empty.
  for (uint32_t i = 0; i < GetBoardCount() && i < boards.size(); ++i) {
    const auto& b = boards[i];
    // A board that fails its identity check is skipped without counting as a failure.
    if (!b->AllPassIdentity()) continue;
    const uint32_t r = b->SyncTime(milliseconds, 0);
    if (r != kCAP_STATUS_SUCCESS && first == kCAP_STATUS_SUCCESS) first = r;
  }
  return first;
}

void SDK_object::GetSDKInfo(kCAPSDKInfo_t* out) {
  out->major = kSdkVersionMajor;
  out->minor = kSdkVersionMinor;
  out->patch = kSdkVersionPatch;
  out->build = kSdkVersionBuild;
  out->apiVersion = kApiVersion;
  KCAP_LOG(DEBUG) << BannerLine("KCAP SDK version ");
}

uint32_t SDK_object::LogStatistics() {
  const int64_t now = platform::MonotonicNs();
  // Both times are kept in nanoseconds: 90000000000 prints as 90 seconds, and a callback of
  // 2500000 as 2 milliseconds.
  KCAP_LOG(ALWYS) << "STATISTICS::SDK Uptime=" << (now - openTime_) / 1000000000 << " seconds"
                  << "  MaxCallbackTime=" << maxCallbackTime_ / 1000000 << " milliseconds";
  for (auto& b : Boards()) b->LogStatistics(now);
  KcapCommand::LogIpcStatistics();
  return kCAP_STATUS_SUCCESS;
}

// ---- monitor ----------------------------------------------------------------------------------

int64_t SDK_object::WaitMonitorPeriod() {
  boost::unique_lock<boost::mutex> w(monitorWakeMutex_);
  monitorWake_.wait_for(w, boost::chrono::milliseconds(monitorPeriodMs_.load()),
                        [this] { return closeRequestNs_ != 0; });
  return closeRequestNs_;
}

// Uses the time of the close request instead of the current time, so the time spent closing is not
// taken for a stall. An error on one board is logged and the rest are still checked.
void SDK_object::LastStallChecks(uint32_t boardCount, int64_t closeNs) {
  for (uint32_t i = 0; i < boardCount; ++i) {
    try {
      auto board = GetBoard(i);
      if (board->InitStatus() != kCAP_STATUS_SUCCESS || !board->AllPassIdentity()) continue;
      board->CheckStreamStalls(closeNs);
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (const std::exception& e) {
      KCAP_LOG(ERROR) << "EXCEPTION in thread kcapsdk_monitor : " << e.what();
    }
  }
}

// Waits for the start-up threads, sets the clocks, applies the boards' configuration, and only
// then stores kOpen, which releases a waiting OpenLocked. After that it checks the boards once per
// period until a close request, a state change or an interruption ends it. Interruptions are
// passed up from the inner handlers to the outer one, since swallowing one would leave the thread
// running while the close waits to join it.
void SDK_object::MonitorThread(SDK_object* sdk) {
  const std::string name = "kcapsdk_monitor";
  platform::NameCurrentThread(name.c_str());
  // Taken while the state is kOpening, so it counts the boards created, not the devices detected.
  // The list stays unchanged until CloseLocked empties it.
  const uint32_t n = sdk->GetBoardCount();
  KCAP_LOG(DEBUG) << "Thread " << name << " is starting.";
  sdk->monitorRunning_.store(true);
  try {
    sdk->startupThreads_->join_all();
    // A failure here is logged and the SDK opens all the same.
    try {
      sdk->SetDateTime(0, sdk->utcTime_.load());
      sdk->LoadConfiguration(1);
    } catch (const boost::thread_interrupted&) {
      throw;
    } catch (const std::exception& e) {
      KCAP_LOG(ERROR) << "EXCEPTION in thread " << name << " : " << e.what();
    }
    // Before the init events, so a callback that reacts to one already finds the SDK open.
    sdk->openState_.store(kOpen);
    for (auto& b : sdk->boards_) {
      try {
        b->SendBoardInitEvent();
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        KCAP_LOG(ERROR) << "EXCEPTION in thread " << name << " : " << e.what();
      }
    }
    while (sdk->openState_.load() == kOpen) {
      try {
        const int64_t closeNs = sdk->WaitMonitorPeriod();
        boost::this_thread::interruption_point();
        if (closeNs != 0) {
          sdk->LastStallChecks(n, closeNs);
          break;
        }
        const int64_t now = platform::MonotonicNs();
        // The state is read again for each board, so a close does not have to wait for a full
        // round.
        for (uint32_t i = 0; i < n && sdk->openState_.load() == kOpen; ++i) {
          auto board = sdk->GetBoard(i);
          if (board->InitStatus() != kCAP_STATUS_SUCCESS || !board->AllPassIdentity()) continue;
          board->CheckStreamStalls(now);
          // A setting of zero turns the periodic clock check off.
          if (sdk->params_.autoTimeSyncMs != 0) board->SyncTime(0, sdk->params_.autoTimeSyncMs);
          board->UpdateDecoderThrottle(now);
        }
        boost::this_thread::yield();
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        KCAP_LOG(ERROR) << "EXCEPTION in thread " << name << " : " << e.what();
        boost::this_thread::yield();
      }
    }
  } catch (const boost::thread_interrupted&) {
    KCAP_LOG(DEBUG) << "Thread " << name << " received shutdown request.";
  } catch (const std::exception& e) {
    KCAP_LOG(ERROR) << "EXCEPTION in thread " << name << " : " << e.what();
  }
  KCAP_LOG(DEBUG) << "Thread " << name << " has stopped.";
  // CloseLocked polls this flag, so it is cleared last, after the thread's final log line.
  sdk->monitorRunning_.store(false);
}

}  // namespace kcap
