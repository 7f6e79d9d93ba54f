#pragma once
// Channel and output objects of a board: their board-wide number, the processor that serves
// them, per-stream resynchronisation flags and drop counts. Parameter and stream control
// requests are added by the channel layer.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kcap {

class KcapProcessor;
struct BoardMessageView;

class KcapChan {
 public:
  static constexpr uint32_t kMaxStreams = 2;

  KcapChan(std::shared_ptr<KcapProcessor> proc, uint32_t number) : proc_(std::move(proc)), number_(number) {}
  uint32_t Number() const { return number_; }
  const std::shared_ptr<KcapProcessor>& Processor() const { return proc_; }

  // Marks a stream as lost so that it waits for the next key frame; returns the previous flag.
  bool SetResync(uint32_t stream) {
    CheckStream(stream);
    const uint32_t bit = 1u << stream;
    return (resync_.fetch_or(bit) & bit) != 0;
  }
  bool Resyncing(uint32_t stream) const { return stream < kMaxStreams && ((resync_.load() >> stream) & 1u); }
  void AddDrops(uint32_t stream, uint32_t count) {
    CheckStream(stream);
    drops_[stream] += count;
  }
  uint64_t Drops(uint32_t stream) const { return stream < kMaxStreams ? drops_[stream].load() : 0; }

 protected:
  static void CheckStream(uint32_t stream) {
    if (stream >= kMaxStreams) throw std::logic_error("Invalid streamId");
  }
  bool ClearResync(uint32_t stream) {
    const uint32_t bit = 1u << stream;
    return (resync_.fetch_and(~bit) & bit) != 0;
  }

 private:
  std::shared_ptr<KcapProcessor> proc_;
  uint32_t number_;
  std::atomic<uint32_t> resync_{0};
  std::atomic<uint64_t> drops_[kMaxStreams] = {};
};

class KcapEncoderChan : public KcapChan {
 public:
  using KcapChan::KcapChan;
  // A received video frame: after a loss its stream waits for the next key frame.
  void OnFrame(const BoardMessageView& frame);
};

class KcapDecoderChan : public KcapChan {
 public:
  using KcapChan::KcapChan;
};

class KcapAudioChan : public KcapChan {
 public:
  using KcapChan::KcapChan;
  void OnFrame(const BoardMessageView& frame);
};

class KcapVout : public KcapChan {
 public:
  using KcapChan::KcapChan;
};

}  // namespace kcap
