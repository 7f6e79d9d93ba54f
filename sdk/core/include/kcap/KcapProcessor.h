#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/thread/thread.hpp>

#include "kcap/Channel.h"
#include "kcap/Device.h"
#include "kcap/Message.h"
#include "kcap_sdk.h"

namespace kcap {

class KcapBoard;

// Reply time-out of "System Initialize" and "Set board params".
constexpr uint32_t kStartupRequestTimeoutMs = 12000;
// Receive time-out of the receive threads.
constexpr uint32_t kReceiveTimeoutMs = 1000;
constexpr uint32_t kRelaySendTimeoutMs = 100;
constexpr uint32_t kFlashStartTimeoutMs = 4000;
constexpr uint32_t kFlashDoneTimeoutMs = 10000;
// How long the board may take to attach to a new control channel before the wait is logged.
constexpr uint32_t kControlAttachQuietMs = 500;

// A request/reply exchange of one processor: the message buffer and the processor.
class KcapCommand {
 public:
  KcapCommand(class KcapProcessor& proc, uint32_t boardChannel);
  message::MessageHeader_t& Header() { return msg_->header; }
  template <class T>
  T& Payload() {
    return *reinterpret_cast<T*>(msg_->payload);
  }
  // Sends the command and waits for its reply: the API status. timeoutMs 0: the IPC time-out.
  uint32_t Issue(uint32_t command, uint32_t timeoutMs = 0);
  // The same with a header channel other than the transaction's (the EEPROM selector).
  uint32_t IssueOnChannel(uint32_t command, uint32_t channel, uint32_t timeoutMs = 0);
  // Clears the payload for the next request on the same transaction.
  void ClearPayload();
  // The message layer's line of the SDK statistics.
  static void LogIpcStatistics();

 private:
  KcapProcessor& proc_;
  std::unique_ptr<message::Message_t> msg_;
  uint32_t board_, channel_;
};

class KcapProcessor {
 public:
  KcapProcessor(const DeviceRecord& device, std::shared_ptr<ProcessorDevice> dev);
  ~KcapProcessor();
  KcapProcessor(const KcapProcessor&) = delete;
  KcapProcessor& operator=(const KcapProcessor&) = delete;

  int Attach(const std::shared_ptr<KcapBoard>& board);

  static void StartupThread(std::shared_ptr<KcapProcessor> proc, kCAPBoardParams_t params, uint32_t timeoutMs);
  static void ShutdownThread(std::shared_ptr<KcapProcessor> proc);
  static void NotifierThread(KcapProcessor* proc);
  static void StreamThread(KcapProcessor* proc, std::shared_ptr<Channel> channel);

  int32_t WaitForReady(uint32_t timeoutMs);
  // Waits until the board has attached to the new control channel, then drops whatever an
  // earlier process's exchange left in it: the init status.
  int32_t TakeControlChannel(uint32_t timeoutMs);
  uint32_t QueryCapabilities();
  uint32_t SetParameters(const kCAPBoardParams_t& params);
  uint32_t StartIpcThreads();
  void StopReceiveThreads();
  uint32_t LoadImages(const char* i1, const char* i2, const char* i3, const char* i4);
  void OnFirmwareLog(const uint8_t* payload, size_t size);
  std::unique_ptr<KcapCommand> CreateTransaction(uint32_t boardChannel) {
    return std::unique_ptr<KcapCommand>(new KcapCommand(*this, boardChannel));
  }

  bool PassesIdentity() const { return dev_ && dev_->VendorId() == KCAP_PCI_VENDOR_ID; }
  int32_t InitStatus() const { return initStatus_.load(); }
  void SetInitStatus(int32_t s) { initStatus_.exchange(s); }

  uint32_t Index() const { return index_; }
  uint32_t ChannelBase() const { return channelBase_; }
  uint32_t BoardNumber() const { return boardNumber_; }
  const std::string& Name() const { return name_; }
  const DeviceRecord& Device() const { return device_; }
  const kCAPBoardCaps_t& Capabilities() const { return caps_; }
  const kCAPBoardParams_t& BoardParams() const { return params_; }
  std::shared_ptr<KcapBoard> Board() const { return board_.lock(); }
  Channel* Control() const { return control_.get(); }
  Channel* VideoChannel() const { return video_.get(); }
  Channel* AudioChannel() const { return audio_.get(); }

 private:
  void Shutdown();
  void DispatchNotifier(message::Message_t& m, int length);
  void DispatchStream(message::Message_t& m, int length, uint32_t channelIndex, const std::string& name);

  uint32_t index_ = 0;
  std::string name_ = "?proc? ";
  std::weak_ptr<KcapBoard> board_;
  uint32_t boardNumber_ = 0;
  uint32_t channelBase_ = 0;
  DeviceRecord device_;
  std::shared_ptr<ProcessorDevice> dev_;
  std::atomic<int32_t> initStatus_{kCAP_STATUS_SDK_NOT_OPEN};
  std::shared_ptr<ControlChannel> control_;
  std::shared_ptr<VideoStreamChannel> video_;
  std::shared_ptr<AudioStreamChannel> audio_;
  std::shared_ptr<NotifierChannel> notifier_;
  boost::thread videoThread_, audioThread_, notifierThread_;
  kCAPBoardCaps_t caps_{};
  kCAPBoardParams_t params_{};
};

}  // namespace kcap
