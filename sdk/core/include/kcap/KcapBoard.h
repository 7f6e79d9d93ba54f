/*
 * Models one board as a set of processors plus the encoder, decoder, audio and output objects they
 * serve, and carries the calls that concern the whole board. Processors are added to the list
 * first, and the start-up and shutdown entry points work on a shared pointer to the board. Callers
 * then reach a channel or output by its index on the board. The channel lists, the capabilities
 * and the start-up status are shared by these calls, while decoder input and its throttle have
 * state and a lock of their own.
 */
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/thread/thread.hpp>

#include "kcap/KcapChannels.h"
#include "kcap/KcapDecoderChan.h"
#include "kcap/KcapProcessor.h"
#include "kcap/KcapVout.h"
#include "kcap_sdk.h"

namespace kcap {

constexpr uint32_t kSysCmdMaxLength = 4096;
constexpr uint32_t kEepromBytes = 256;
// Confirms kCAP_Utility_FlashBoard.
constexpr uint32_t kFlashKey = 0x4B434150;  // "KCAP"

// Must be owned by a std::shared_ptr before shared_from_this can be used. A processor refers back
// to its board through a weak pointer, so the two don't keep each other alive.
class KcapBoard : public std::enable_shared_from_this<KcapBoard> {
 public:
  explicit KcapBoard(uint32_t number);

  void AddProcessor(const std::shared_ptr<KcapProcessor>& proc) { processors_.push_back(proc); }
  void Open(boost::thread_group& threads, const kCAPBoardParams_t& params, uint32_t timeoutMs);
  // The pointer and the parameters are taken by value: the board stays alive while this runs, and
  // the caller's parameter structure may go away meanwhile.
  static void StartupThread(std::shared_ptr<KcapBoard> board, kCAPBoardParams_t params, uint32_t timeoutMs);
  void SendBoardInitEvent();
  static void ShutdownThread(std::shared_ptr<KcapBoard> board);
  // file: the configuration file the subtree comes from, named in the warnings.
  void ApplyConfigOverrides(const boost::property_tree::ptree& node, const std::string& file = std::string());
  void ApplyRegisterOverrides(const boost::property_tree::ptree& node, const std::string& file = std::string());

  int32_t GetCapabilities(kCAPBoardCaps_t* out) const;
  int32_t GetParams(kCAPBoardParams_t* out) const;

  uint32_t GetStatus(uint32_t processor, kCAPBoardStatus_t* out);
  uint32_t SyncTime(uint64_t timeMs, uint32_t driftLimitMs);
  uint32_t WatchDog(uint32_t timeoutSeconds, bool enable);
  uint32_t SetTemperatureAlert(int32_t thresholdC);
  uint32_t SysCmd(std::string& text, uint32_t processor);
  uint32_t ReadEEProm(uint32_t processor, uint32_t device, uint32_t offset, uint32_t length, void* dst);
  uint32_t WriteEEProm(uint32_t processor, uint32_t device, uint32_t offset, uint32_t length, const void* src);
  uint32_t UpdateBootloader(bool force);
  uint32_t GetBootloaderInfo(kCAPFirmwareInfo_t* current, kCAPFirmwareInfo_t* upgrade);
  uint32_t FlashBootloader(const char* i1, const char* i2, const char* i3, const char* i4, uint32_t key);
  uint32_t RawRegisterRead(uint32_t chan, int32_t page, int32_t reg, uint32_t* value);
  uint32_t RawRegisterWrite(uint32_t chan, int32_t page, int32_t reg, uint32_t value);
  // Stall checks of every stream (monitor) and one statistics line per stream.
  void CheckStreamStalls(int64_t now);
  void LogStatistics(int64_t now);
  // Checks an application frame for a decoder and hands it to the decoder channel.
  uint32_t SendDecoderFrame(uint32_t chan, const kCAPDecoderFrame_t& frame);
  // Asks the decoders to shed the share of their input that the board's drop rate calls for.
  void UpdateDecoderThrottle(int64_t now);
  // Hold this around KcapDecoderChan::SendFrame and FpsEstimate, which rely on the caller for
  // locking. It is a std::mutex, so a thread that already holds it must not lock it again.
  std::mutex& DecoderSendLock() { return decoderSendLock_; }

  bool AllPassIdentity() const;
  uint32_t Number() const { return number_; }
  const std::string& Name() const { return name_; }
  int32_t InitStatus() const { return initStatus_.load(); }
  bool WatchdogDisabled() const { return watchdogDisabled_; }
  // Reads 0 until the capabilities have been filled in, because caps_ starts zeroed.
  uint32_t StreamsPerChannel() const { return caps_.subChannels; }
  size_t ProcessorCount() const { return processors_.size(); }
  const std::shared_ptr<KcapProcessor>& GetProcessor(size_t i) const;
  const std::vector<std::shared_ptr<KcapProcessor>>& Processors() const { return processors_; }
  // The reference points into the board's list, so copy the shared pointer if it must outlive a
  // change to that list.
  const std::shared_ptr<KcapEncoderChan>& GetEncoderChan(size_t i) const { return At(encoders_, i); }
  const std::shared_ptr<KcapDecoderChan>& GetDecoderChan(size_t i) const { return At(decoders_, i); }
  const std::shared_ptr<KcapAudioChan>& GetAudioChan(size_t i) const { return At(audios_, i); }
  const std::shared_ptr<KcapVout>& GetVout(size_t i) const { return At(vouts_, i); }
  const std::vector<std::shared_ptr<KcapEncoderChan>>& EncoderChans() const { return encoders_; }
  const std::vector<std::shared_ptr<KcapDecoderChan>>& DecoderChans() const { return decoders_; }
  const std::vector<std::shared_ptr<KcapAudioChan>>& AudioChans() const { return audios_; }
  const std::vector<std::shared_ptr<KcapVout>>& Vouts() const { return vouts_; }

 private:
  template <class T>
  static const T& At(const std::vector<T>& v, size_t i) {
    // With 4 entries, indexes 0 to 3 pass and 4 throws. A negative number converted to size_t
    // becomes huge and throws too, so callers must be ready for std::out_of_range.
    if (i >= v.size()) throw std::out_of_range("invalid vector<T> subscript");
    return v[i];
  }

  std::string TimeZoneText() const;

  uint32_t number_;
  std::string name_;
  bool watchdogDisabled_ = false;
  std::vector<std::shared_ptr<KcapProcessor>> processors_;
  std::vector<std::shared_ptr<KcapEncoderChan>> encoders_;
  std::vector<std::shared_ptr<KcapDecoderChan>> decoders_;
  std::vector<std::shared_ptr<KcapAudioChan>> audios_;
  // Each output holds a plain reference to its board, so a copied pointer must not be used after
  // the board is gone.
  std::vector<std::shared_ptr<KcapVout>> vouts_;
  kCAPBoardCaps_t caps_{};
  // Atomic so that InitStatus can be polled from one thread while another stores the result.
  std::atomic<int32_t> initStatus_{kCAP_STATUS_SDK_NOT_OPEN};
  uint32_t regChan_ = 0;
  int32_t regPage_ = 0;
  uint32_t regReg_ = 0;
  uint32_t regValue_ = 0;
  uint32_t eFuse_[2][2] = {};
  // Decoder input and throttle.
  std::mutex decoderSendLock_;  // guards decoderFrame_ and the decoder channels' estimates
  message::VideoFrameDescriptor_t decoderFrame_{};
  // Carries the drop sum and time from one throttle pass to the next: a sum going from 100 to 160
  // over 2 seconds is 30 drops per second.
  ThrottleAccount throttleAccount_;
  // Has no default constructor, so the board's constructor must give it a reference time.
  ThrottleController throttle_;
};

}  // namespace kcap
