#pragma once
// Channel and output objects of a board. Their stream work is added by the channel layer;
// here they carry their board-wide number and the processor that serves them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kcap {

class KcapProcessor;

class KcapChan {
 public:
  KcapChan(std::shared_ptr<KcapProcessor> proc, uint32_t number) : proc_(std::move(proc)), number_(number) {}
  uint32_t Number() const { return number_; }
  const std::shared_ptr<KcapProcessor>& Processor() const { return proc_; }
  // Marks a stream as lost so that it waits for the next key frame; returns the previous flag.
  bool SetResync(uint32_t stream) {
    if (stream >= kMaxStreams) throw std::logic_error("Invalid streamId");
    const uint32_t bit = 1u << stream;
    return (resync_.fetch_or(bit) & bit) != 0;
  }
  bool Resyncing(uint32_t stream) const { return stream < kMaxStreams && (resync_.load() >> stream) & 1u; }

  static constexpr uint32_t kMaxStreams = 2;

 private:
  std::shared_ptr<KcapProcessor> proc_;
  uint32_t number_;
  std::atomic<uint32_t> resync_{0};
};

class KcapEncoderChan : public KcapChan {
 public:
  using KcapChan::KcapChan;
};
class KcapDecoderChan : public KcapChan {
 public:
  using KcapChan::KcapChan;
};
class KcapAudioChan : public KcapChan {
 public:
  using KcapChan::KcapChan;
};
class KcapVout : public KcapChan {
 public:
  using KcapChan::KcapChan;
};

}  // namespace kcap
