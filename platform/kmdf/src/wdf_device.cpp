// Framework devices: device initialisation, the device object, its
// interfaces and links, and its file objects.
#include <cstdio>
#include <cstring>

#include "host.h"
#include "kcap/sim/protocol.h"
#include "rtl.h"

using namespace kcap::kmdf;
namespace pcie = kcap::pcie;

// Gathers the driver's settings in a WDFDEVICE_INIT and turns them into a DeviceObj on the node
// that the init names. The setters only write to init->data, and WdfDeviceCreate copies that data
// into the device, so a setter called afterwards does not change the device. Interface paths and
// symbolic links come later, because they are kept in lists on the device itself.
VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS cb) {
  init->data.pnp = *cb;
}
VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, DEVICE_TYPE type) { init->data.type = type; }
VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT init, BOOLEAN excl) { init->data.exclusive = excl; }
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, PCUNICODE_STRING name) {
  if (!name || RtlUnicodeStringValidate(name) != STATUS_SUCCESS) return STATUS_INVALID_PARAMETER;
  // Length counts bytes, so it is divided to get characters; the buffer need not end in a null.
  init->data.name.assign(name->Buffer, name->Length / sizeof(WCHAR));
  return STATUS_SUCCESS;
}
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, PWDF_FILEOBJECT_CONFIG cfg, PWDF_OBJECT_ATTRIBUTES attrs) {
  init->data.fileConfig = *cfg;
  if (attrs) {
    init->data.fileAttributes = *attrs;
    init->data.hasFileAttributes = true;
  }
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT f) { return reinterpret_cast<WDFDEVICE>(reinterpret_cast<FileObj*>(f)->device); }

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attrs, WDFDEVICE* out) {
  DeviceNode* node = (*init)->node;
  // A node carries one device. This check and the name check come before the allocation, so a
  // refused call leaves the node as it was.
  if (node->device) return STATUS_INVALID_DEVICE_STATE;
  if (g_host->pnp.deviceNameTaken(toUtf8((*init)->data.name.c_str(), (*init)->data.name.size())))
    return STATUS_OBJECT_NAME_COLLISION;
  auto* d = new DeviceObj;
  d->node = node;
  d->init = (*init)->data;
  d->fdo.Stack = node;
  // Without a parent in the attributes the device hangs under the driver object, and deleting the
  // driver then deletes it too.
  applyAttributes(d, attrs, reinterpret_cast<Obj*>(g_host->pnp.driver));
  node->device = d;
  *out = reinterpret_cast<WDFDEVICE>(d);
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE d) { return &reinterpret_cast<DeviceObj*>(d)->fdo; }
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE d) { return &reinterpret_cast<DeviceObj*>(d)->node->pdo; }
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE d) { return &reinterpret_cast<DeviceObj*>(d)->node->pdo; }

NTSTATUS WdfDeviceQueryProperty(WDFDEVICE d, DEVICE_REGISTRY_PROPERTY p, ULONG len, PVOID buf, PULONG result) {
  if (p != DevicePropertyBusNumber) return STATUS_INVALID_PARAMETER;
  // The size is reported before the length is checked, so a caller may pass a length of 0 to learn
  // how much room it needs.
  if (result) *result = sizeof(ULONG);
  if (len < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG bus = reinterpret_cast<DeviceObj*>(d)->node->fn->state().busNumber;
  std::memcpy(buf, &bus, sizeof bus);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE h, const GUID* cls, PCUNICODE_STRING ref) {
  auto* d = reinterpret_cast<DeviceObj*>(h);
  pcie::Function* f = d->node->fn;
  char path[512];
  // Bus number and slot tell apart two functions with equal ids. Vendor 0x1d4b, device 0x0007, bus
  // 9 and slot 2 give \\?\pci#ven_1d4b&dev_0007#9&00000002&0&00# followed by the class GUID.
  std::snprintf(path, sizeof path, "\\\\?\\pci#ven_%04x&dev_%04x#%u&%08x&0&00#%s", f->vendorId(), f->deviceId(),
                f->state().busNumber, d->node->slot, kcap::sim::guidText(*cls).c_str());
  std::string p = path;
  if (ref && ref->Buffer) p += "\\" + toUtf8(ref);
  d->interfacePaths.push_back(lower(p));
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE h, PCUNICODE_STRING link) {
  auto* d = reinterpret_cast<DeviceObj*>(h);
  // Lowered before the lookup and stored that way, so links that differ only in case collide.
  std::string l = lower(toUtf8(link));
  if (g_host->pnp.linkTaken(l)) return STATUS_OBJECT_NAME_COLLISION;
  d->links.push_back(l);
  return STATUS_SUCCESS;
}
