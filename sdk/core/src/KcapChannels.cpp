#include "kcap/KcapChannels.h"

#include <cstring>

#include "kcap/SdkObject.h"

namespace kcap {

namespace {
constexpr size_t kFrameTypeOffset = 28;
constexpr uint32_t kFrameP = 2;
constexpr uint32_t kFrameI = 1;
}  // namespace

void KcapEncoderChan::OnFrame(const BoardMessageView& frame) {
  if (frame.payloadSize >= kFrameTypeOffset + 4 && frame.subChannel < kMaxStreams) {
    uint32_t type;
    std::memcpy(&type, frame.payload + kFrameTypeOffset, sizeof type);
    if (Resyncing(frame.subChannel)) {
      if (type != kFrameI) return;  // waiting for the next key frame
      ClearResync(frame.subChannel);
    }
    (void)kFrameP;
  }
  SDK_object::Instance().HandleBoardMessage(frame);
}

void KcapAudioChan::OnFrame(const BoardMessageView& frame) { SDK_object::Instance().HandleBoardMessage(frame); }

}  // namespace kcap
