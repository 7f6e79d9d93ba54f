// The PnP manager: the functions on the bus, the driver's devices on them,
// and their life cycle (add, prepare hardware on start, release on stop).
//
// Locking: `mu` (recursive, the driver's callbacks run under it and call
// back into the framework) is held for every change of the driver or the
// devices and while the request server resolves a path or enumerates. It
// is taken before the request server's connection lock and before a
// device's openMu; never while holding either.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interrupts.h"
#include "kcap/kmdf/kernel_host.h"
#include "wdf_objects.h"

namespace kcap::kmdf {

struct DeviceNode {
  unsigned slot = 0;
  pcie::Function* fn = nullptr;
  DEVICE_OBJECT pdo{};
  DeviceObj* device = nullptr;
  bool started = false;
  NTSTATUS lastStatus = 0;
  ResList raw, translated;
  ULONG nextMessage = 0;
  InterruptDelivery irq;
};

struct PnpManager {
  std::recursive_mutex mu;
  DriverObj* driver = nullptr;
  // Functions are only added (plugFunction); a node lives as long as the host.
  std::vector<std::unique_ptr<DeviceNode>> nodes;

  unsigned plug(pcie::Function* fn);
  DeviceNode* node(unsigned slot);
  NTSTATUS addDevice(DeviceNode* n);
  NTSTATUS startDevice(DeviceNode* n);
  NTSTATUS stopDevice(DeviceNode* n);
  void removeDevice(DeviceNode* n);
  void removeAll();
  // The host restarts: devices and driver vanish without callbacks.
  void forget();
  std::vector<DeviceReport> report();

  // A device by the path a user opens: an interface path or a link name.
  DeviceObj* findDeviceByPath(const std::string& path);
  bool deviceNameTaken(const std::string& name);
  bool linkTaken(const std::string& link);

 private:
  void buildResources(DeviceNode* n);
  void deleteInterrupts(DeviceObj* d);
};

}  // namespace kcap::kmdf
