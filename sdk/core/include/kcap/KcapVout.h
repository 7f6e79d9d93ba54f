#pragma once
// One video output of a board: capabilities, output parameters and the layout of windows and
// text. On a board with two processors a layout goes to both, each told which windows it fills.
#include <cstdint>
#include <memory>

#include "kcap_sdk.h"

namespace kcap {

class KcapBoard;
class KcapCommand;
class KcapProcessor;

class KcapVout {
 public:
  static constexpr uint32_t kMaxWindows = 32;
  static constexpr uint32_t kMaxTextItems = 4;
  // Sub channel that addresses a processor's internal output (the picture relayed to the other).
  static constexpr uint32_t kInternalOutput = 100;
  // Window source of a window the processor leaves without a picture.
  static constexpr uint32_t kSourceNoPicture = 3;

  KcapVout(KcapBoard& board, std::shared_ptr<KcapProcessor> proc, uint32_t output)
      : board_(board), processor_(std::move(proc)), output_(output) {}
  KcapVout(const KcapVout&) = delete;
  KcapVout& operator=(const KcapVout&) = delete;

  uint32_t Output() const { return output_; }
  const std::shared_ptr<KcapProcessor>& Processor() const { return processor_; }
  std::unique_ptr<KcapCommand> CreateTransaction() const;

  uint32_t GetCaps(kCAPVideoOutCaps_t* out);
  uint32_t GetParams(kCAPVideoOutParams_t* out);
  uint32_t SetParams(const kCAPVideoOutParams_t& params);
  uint32_t SetLayout(const kCAPVideoOutLayout_t& layout);

 private:
  KcapBoard& board_;
  std::shared_ptr<KcapProcessor> processor_;
  uint32_t output_;
};

}  // namespace kcap
