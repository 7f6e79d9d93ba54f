// The kernel host: the part of Windows that loads a KMDF driver, hands it
// the PCIe functions as devices with their resources, delivers their MSI
// messages, and serves user-mode processes (create/close, device control,
// mapping into the caller, named events) on a local socket.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ntddk.h"

namespace kcap::pcie {
class Function;
}

namespace kcap::kmdf {

typedef NTSTATUS (*DriverEntryFn)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// What the installed driver package says about itself (SetupAPI's view).
struct DriverPackage {
  std::string service = "kcap";
  uint32_t driverType = 1;  // kernel driver
  uint64_t version = 0;     // four 16-bit parts, highest first
  int64_t date = 0;         // seconds since 1970
  std::string manufacturer;
  std::string description;
  std::string provider;
};

struct DeviceReport {
  unsigned slot = 0;
  bool added = false;
  bool started = false;
  NTSTATUS lastStatus = 0;
  std::string name;  // "\Device\kcap0" once created
};

class KernelHost {
 public:
  KernelHost(std::string root, DriverPackage package, DriverEntryFn entry);
  ~KernelHost();
  KernelHost(const KernelHost&) = delete;
  KernelHost& operator=(const KernelHost&) = delete;

  // System start: fresh host memory and object namespace, volatile keys
  // dropped, socket listening. false when the socket cannot be made.
  bool boot();
  // Stops serving, removes the devices and unloads the driver.
  void shutdown();

  // Copies driver trace lines to standard error as well.
  void setTraceEcho(bool on);
  std::string tracePath() const;

  NTSTATUS loadDriver();
  void unloadDriver();
  bool driverLoaded() const;
  // The host restarts while the boards keep running: the driver and its
  // devices vanish without callbacks, host memory and volatile keys go.
  void restartHost();

  // A PCIe function appears on the bus. Returns its slot.
  unsigned plugFunction(pcie::Function* fn);
  NTSTATUS addDevice(unsigned slot);
  NTSTATUS startDevice(unsigned slot);
  NTSTATUS stopDevice(unsigned slot);
  void removeDevice(unsigned slot);
  std::vector<DeviceReport> devices() const;

  // Handles "control" messages on the socket (kcapsim's commands).
  void setControlHandler(std::function<std::string(const std::string&, bool*)> handler);

  struct Impl;

 private:
  Impl* impl_;
};

// Text of a trace line with the driver's conventions applied (Windows
// printf widths: %lu is 32-bit, %wZ a UNICODE_STRING, %ws a wide string;
// %!STATUS! names the status the conversion before it printed).
std::string formatWindows(const char* fmt, va_list ap);

// The name of a status ("STATUS_IO_TIMEOUT"), or its code in hex when it has none here.
std::string ntStatusName(NTSTATUS status);

}  // namespace kcap::kmdf
