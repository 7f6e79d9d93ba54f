#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kcap/Device.h"
#include "kcap_sdk.h"

namespace kcap {

class KcapBoard;

// Reply time-out of "System Initialize" and "Set board params".
constexpr uint32_t kStartupRequestTimeoutMs = 12000;

class KcapProcessor {
 public:
  KcapProcessor(const DeviceRecord& device, std::shared_ptr<ProcessorLink> link);
  ~KcapProcessor();
  KcapProcessor(const KcapProcessor&) = delete;
  KcapProcessor& operator=(const KcapProcessor&) = delete;

  int Attach(const std::shared_ptr<KcapBoard>& board);

  static void StartupThread(std::shared_ptr<KcapProcessor> proc, kCAPBoardParams_t params, uint32_t timeoutMs);
  static void ShutdownThread(std::shared_ptr<KcapProcessor> proc);

  int32_t WaitForReady(uint32_t timeoutMs);
  uint32_t QueryCapabilities();
  uint32_t SetParameters(const kCAPBoardParams_t& params);
  uint32_t StartIpcThreads();

  bool PassesIdentity() const { return link_->VendorId() == kMakerPciVendorId; }
  int32_t InitStatus() const { return initStatus_.load(); }
  void SetInitStatus(int32_t s) { initStatus_.exchange(s); }

  uint32_t Index() const { return index_; }
  uint32_t ChannelBase() const { return channelBase_; }
  const std::string& Name() const { return name_; }
  const DeviceRecord& Device() const { return device_; }
  const kCAPBoardCaps_t& Capabilities() const { return caps_; }
  const kCAPBoardParams_t& BoardParams() const { return params_; }
  std::shared_ptr<KcapBoard> Board() const { return board_.lock(); }
  ProcessorLink& Link() { return *link_; }

 private:
  void Shutdown();

  uint32_t index_ = 0;
  std::string name_ = "?proc? ";
  std::weak_ptr<KcapBoard> board_;
  uint32_t channelBase_ = 0;
  DeviceRecord device_;
  std::shared_ptr<ProcessorLink> link_;
  std::atomic<int32_t> initStatus_{1};
  std::atomic<bool> receiving_{false};
  kCAPBoardCaps_t caps_{};
  kCAPBoardParams_t params_{};
};

}  // namespace kcap
