// The host library's access to the kcap driver: finding the boards' PCIe
// functions, what identifies each, and per processor the exclusive open,
// the two mapped windows carved into the ten ring regions, doorbells,
// interrupt-event waits, register polling and image loading.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kcap/ChannelDevice.h"
#include "kcap/IpcStatus.h"
#include "kcap_ioctl.h"

namespace kcap {

constexpr uint32_t kEventCount = KCAP_MAX_INTERRUPTS;  // one named event per MSI message
// The identity part of the EEPROM image: ids, texts and the variant byte.
constexpr size_t kIdentitySize = offsetof(KCAP_EEPROM_IMAGE, variant) + 1;
constexpr size_t kFirmwareTrailerSize = KCAP_FW_TRAILER_SIZE;

// The installed driver as the system reports it.
struct DriverInfo {
  uint32_t driverType = 0;
  uint32_t version[4] = {0, 0, 0, 0};  // highest part first
  int64_t dateSeconds = 0;             // since 1970
  uint32_t dateMilliseconds = 0;
  std::string manufacturer;
  std::string description;
  std::string provider;
};

// The firmware image's version trailer.
struct FirmwareInfo {
  uint32_t version[4] = {0, 0, 0, 0};
  int64_t buildTime = 0;  // seconds since 1970
};

// What identifies one PCIe function; read without keeping it open.
struct BoardDeviceInfo {
  BoardDeviceInfo() = default;
  explicit BoardDeviceInfo(const std::string& path);

  uint16_t vendorId() const { return static_cast<uint16_t>(identity[0] | identity[1] << 8); }
  uint16_t deviceId() const { return static_cast<uint16_t>(identity[2] | identity[3] << 8); }

  std::string path;
  bool opened = false;
  uint8_t identity[kIdentitySize] = {};
  std::string serial;
  std::string revision;
  std::string assembly;
  DriverInfo driver;
  FirmwareInfo firmware;
};

// Number of interfaces the system reported; paths in ascending bus order.
int EnumerateDeviceInterfaces(std::vector<std::string>& paths);
// That number, or IPC_DEVICE_BUSY when a function could not be opened.
int EnumerateBoardDevices(std::vector<BoardDeviceInfo>& out);
int ReadDriverInfo(const std::string& path, DriverInfo& out);
int ReadFirmwareFilesysPath(std::string& out);
// Reads the version trailer of a firmware image file (zero when absent).
FirmwareInfo ReadFirmwareVersion(const std::string& file);

class KcapDevice : public ChannelDevice {
 public:
  struct EventCounters {
    std::atomic<uint64_t> signalled{0};
    std::atomic<uint64_t> timedOut{0};
    std::atomic<uint64_t> failed{0};
  };

  KcapDevice();
  ~KcapDevice() override;
  KcapDevice(const KcapDevice&) = delete;
  KcapDevice& operator=(const KcapDevice&) = delete;

  int OpenBoardDevice(const std::string& path);
  int MapBoardDevice(const std::string& path);
  void UnmapBoardDevice();
  void CloseBoardDevice();

  int GetRegion(uint32_t index, IpcRegion& out);
  bool IsOpen() const { return open_; }
  int Notify(uint32_t channelIndex);
  int WaitNotification(uint32_t timeoutMs, uint32_t channelIndex);
  int Ping();

  // ChannelDevice
  int region(uint32_t index, IpcRegion& out) override { return GetRegion(index, out); }
  int notify(uint32_t channelIndex) override { return Notify(channelIndex); }
  int waitNotification(uint32_t timeoutMs, uint32_t channelIndex) override {
    return WaitNotification(timeoutMs, channelIndex);
  }

  // Driver requests: IPC_NOT_OPEN without a handle, IPC_IOCTL_FAILED when the
  // driver fails them.
  int IoctlReadGpRegisters(GpRegisters_t& out);
  int IoctlGetRegionInfo();
  int IoctlMapRegion(MapRegionRequest_t& window);
  int IoctlUnmapRegion(MapRegionRequest_t& window);
  int IoctlLoadFirmware(const void* buffer, uint32_t size, uint32_t boardAddress, uint32_t bootflag);
  int IoctlSendInterrupt(uint32_t index);
  int IoctlReadEeprom(uint8_t (&out)[KCAP_EEPROM_SIZE]);
  int IoctlDebugPing();
  int OpenMsiEvents();
  int WaitMsiEvent(uint32_t timeoutMs, uint32_t index);

  uint32_t deviceIndex() const { return deviceIndex_; }
  uint32_t vendorId() const { return vendorId_; }
  uint32_t deviceId() const { return deviceId_; }
  const MapRegionRequest_t& hostWindow() const { return hostWindow_; }
  const MapRegionRequest_t& deviceWindow() const { return deviceWindow_; }
  const EventCounters& counters(uint32_t event) const { return counters_[event % kEventCount]; }
  const std::string& path() const { return path_; }

 private:
  int ioctl(DWORD code, void* in, DWORD inLen, void* out, DWORD outLen, DWORD* returned = nullptr);

  IpcRegion regions_[kRegionCount];
  MapRegionRequest_t hostWindow_{};
  MapRegionRequest_t deviceWindow_{};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  uint32_t deviceIndex_ = 0;
  uint32_t vendorId_ = 0;
  uint32_t deviceId_ = 0;
  HANDLE events_[kEventCount];
  EventCounters counters_[kEventCount];
  bool open_ = false;
  std::string path_;
};

// 0 once gp2 equals wanted while gp1 moves; IPC_TIMEOUT after timeoutMs.
int WaitProcessorState(KcapDevice& device, uint32_t timeoutMs, uint32_t wanted);
// Copies a file into board memory through LOAD_FIRMWARE.
int LoadImageFile(KcapDevice& device, const std::string& file, uint32_t boardAddress, uint32_t bootflag);

}  // namespace kcap
