// What a channel needs of the device underneath: the ring regions of the two
// memory windows, the peer's doorbell and a wait for the own doorbell. The
// host's device access and the board's device node implement it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcap {

struct IpcRegion {
  uint8_t* pointer = nullptr;
  size_t size = 0;
};

class ChannelDevice {
 public:
  virtual ~ChannelDevice() = default;

  // Region 0..9: 0 and IPC_NOT_OPEN (device not open) or IPC_INVALID_ARGUMENT
  // (index above 9, out cleared).
  virtual int region(uint32_t index, IpcRegion& out) = 0;
  // Rings the peer's doorbell for a channel index: 0 or a negative code.
  virtual int notify(uint32_t channelIndex) = 0;
  // Waits up to timeoutMs for the own doorbell of a channel index: 0 rung,
  // IPC_TIMEOUT, another negative code on failure. A doorbell that arrives
  // between two waits need not be remembered.
  virtual int waitNotification(uint32_t timeoutMs, uint32_t channelIndex) = 0;
};

// The ten ring regions of the two windows: region 2k lies in the own window
// (window 0, read by this side), region 2k+1 at the same offset in the peer's
// window (window 1, written by this side).
constexpr uint32_t kRegionCount = 10;
constexpr size_t kMiB = 1024 * 1024;
// Both windows must hold at least this many bytes for the layout.
constexpr size_t kMinWindowSize = 24 * kMiB;

struct RegionPlace {
  size_t offset;
  size_t size;
};
// By k = region / 2.
constexpr RegionPlace kRegionPlaces[kRegionCount / 2] = {
    {0, 1 * kMiB},         // control
    {4 * kMiB, 20 * kMiB}, // video stream
    {1 * kMiB, 1 * kMiB},  // tunnel
    {2 * kMiB, 1 * kMiB},  // notifier
    {3 * kMiB, 1 * kMiB},  // audio stream
};

// Fills the region table from the two window addresses.
inline void layoutRegions(uint8_t* ownWindow, uint8_t* peerWindow, IpcRegion (&table)[kRegionCount]) {
  for (uint32_t k = 0; k < kRegionCount / 2; ++k) {
    table[2 * k] = IpcRegion{ownWindow + kRegionPlaces[k].offset, kRegionPlaces[k].size};
    table[2 * k + 1] = IpcRegion{peerWindow + kRegionPlaces[k].offset, kRegionPlaces[k].size};
  }
}

}  // namespace kcap
