#pragma once
// What the SDK core needs of the host device access: the PCIe functions found and, per
// function, its ring regions and doorbells, its ready state and image loading.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kcap/ChannelDevice.h"
#include "kcap/IpcStatus.h"
#include "kcap_hw.h"
#include "kcap_sdk.h"

namespace kcap {

// Functions whose vendor id is not KCAP_PCI_VENDOR_ID take no part in start-up;
// firmware stages are the KCAP_STAGE_* values of kcap_hw.h.
// Enumeration result when a function could not be opened (held by another process).
constexpr int kDeviceBusy = IPC_DEVICE_BUSY;

// One PCIe function as enumeration reports it.
struct DeviceRecord {
  std::string path;
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  std::string serial;
  kCAPDriverInfo_t driver{};
  kCAPFirmwareInfo_t firmware{};
  bool opened = true;
};

// One opened and mapped function.
class ProcessorDevice : public ChannelDevice {
 public:
  // Vendor id of the function's region information (0 when it could not be read).
  virtual uint32_t VendorId() const = 0;
  // Polls the firmware stage until it reads `stage` while the heartbeat moves: 0, -3, or a failure.
  virtual int WaitProcessorState(uint32_t timeoutMs, uint32_t stage) = 0;
  // Writes a file's bytes to a board address through the driver: 0 or a failure.
  virtual int LoadImageFile(const std::string& path, uint32_t address, bool boot) = 0;
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Fills out with every function in bus order; the count, or kDeviceBusy.
  virtual int Enumerate(std::vector<DeviceRecord>& out) = 0;
  // Opens and maps one function; null when it cannot be opened at all.
  virtual std::shared_ptr<ProcessorDevice> Open(const DeviceRecord& device) = 0;
};

// Backend used by the SDK object when it is created; the default finds no functions until
// the host device access is linked.
void SetDeviceBackend(std::shared_ptr<DeviceBackend> backend);
std::shared_ptr<DeviceBackend> GetDeviceBackend();
// The functions of the kcap driver (host device access).
std::shared_ptr<DeviceBackend> MakeDriverBackend();

}  // namespace kcap
