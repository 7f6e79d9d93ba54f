#pragma once
// What the SDK core needs of the host device access and the transport: the PCIe functions found
// and, per function, its ready wait and request/reply exchanges.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kcap_sdk.h"

namespace kcap {

// The maker's PCI vendor id; functions with another id take no part in start-up.
constexpr uint32_t kMakerPciVendorId = 0x1B7E;
constexpr uint32_t kDeviceIdTwoChip = 0x8032;
// Enumeration result when a function could not be opened (held by another process).
constexpr int kDeviceBusy = -20;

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

// One processor's device and control channel.
class ProcessorLink {
 public:
  virtual ~ProcessorLink() = default;
  // Vendor id of the function's region information (0 when it could not be read).
  virtual uint32_t VendorId() const = 0;
  // Waits for firmware stage 3 with a moving tick: 0, -3 on time-out, another internal code.
  virtual int32_t WaitReady(uint32_t timeoutMs) = 0;
  virtual std::string InternalStatusText(int32_t code) const = 0;
  // "Get board caps" with the three per-kind capability queries; fills the record's board words.
  virtual uint32_t QueryCapabilities(kCAPBoardCaps_t& caps) = 0;
  // Resets the host's incoming rings, then "System Initialize".
  virtual uint32_t SystemInitialize(uint32_t timeoutMs) = 0;
  // "Set board params" then "Get board params"; out receives the board's reply.
  virtual uint32_t ExchangeParameters(const kCAPBoardParams_t& params, int32_t logLevel, uint32_t timeoutMs,
                                      kCAPBoardParams_t& out) = 0;
  // "System DeInitialize".
  virtual uint32_t SystemDeinitialize() = 0;
  // Starts and stops the receive threads of the function's board-to-host rings.
  virtual uint32_t StartReceivers() = 0;
  virtual void StopReceivers() = 0;
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Fills out with every function in bus order; the count, or kDeviceBusy.
  virtual int Enumerate(std::vector<DeviceRecord>& out) = 0;
  // Opens and maps one function (never null; a failed open reports vendor id 0).
  virtual std::shared_ptr<ProcessorLink> Open(const DeviceRecord& device) = 0;
};

// Backend used by the SDK object when it is created; the default finds no functions until
// the host device access is linked.
void SetDeviceBackend(std::shared_ptr<DeviceBackend> backend);
std::shared_ptr<DeviceBackend> GetDeviceBackend();

}  // namespace kcap
