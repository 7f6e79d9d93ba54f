// A channel device over one shared-memory file that both parties map: the
// host window, the board window, and a page of doorbell words (futexes).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kcap/ChannelDevice.h"

namespace kcap {
namespace shm {

// The file: [host window][board window][control page][user area], the two
// windows of equal size. The control page starts with one doorbell word per
// side: a side rings the other's word and waits on its own. The board's
// endpoint node over such a file reads the same layout.
constexpr size_t kControlPageSize = 4096;
// Bytes for the users of the file (test status words and the like).
constexpr size_t kUserAreaSize = 4096;
constexpr uint32_t kHostDoorbell = 0;
constexpr uint32_t kBoardDoorbell = 1;
// The window size of a file of fileLength bytes (at least
// kControlPageSize + kUserAreaSize), and the offset of its doorbell words.
constexpr size_t windowSizeOf(size_t fileLength) { return (fileLength - kControlPageSize - kUserAreaSize) / 2; }
constexpr size_t doorbellOffset(size_t windowSize) { return 2 * windowSize; }

class SharedFileDevice : public ChannelDevice {
 public:
  // Creates (or truncates) the file: two windows of windowSize bytes, zeroed.
  static int create(const std::string& path, size_t windowSize = kMinWindowSize);

  // side: 0 host (reads the host window), 1 board (reads the board window).
  SharedFileDevice(const std::string& path, uint32_t side);
  ~SharedFileDevice() override;
  SharedFileDevice(const SharedFileDevice&) = delete;
  SharedFileDevice& operator=(const SharedFileDevice&) = delete;

  bool isOpen() const { return base_ != nullptr; }
  int region(uint32_t index, IpcRegion& out) override;
  int notify(uint32_t channelIndex) override;
  int waitNotification(uint32_t timeoutMs, uint32_t channelIndex) override;

  // Doorbells this object has rung.
  uint64_t notifications() const { return notifications_.load(); }
  // Start of the user area (kUserAreaSize bytes, shared by both sides).
  uint8_t* userArea() const;
  // The own and the peer's window.
  uint8_t* ownWindow() const { return own_; }
  uint8_t* peerWindow() const { return peer_; }
  size_t windowSize() const { return windowSize_; }

 private:
  uint32_t* doorbell(uint32_t side) const;

  uint32_t side_;
  uint8_t* base_ = nullptr;
  size_t length_ = 0;
  size_t windowSize_ = 0;
  uint8_t* own_ = nullptr;
  uint8_t* peer_ = nullptr;
  IpcRegion regions_[kRegionCount];
  std::atomic<uint64_t> notifications_{0};
};

}  // namespace shm
}  // namespace kcap
