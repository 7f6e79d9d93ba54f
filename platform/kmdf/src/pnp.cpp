// The PnP manager: device life cycle and the PCI bus driver's answers to
// configuration requests.
#include "pnp.h"

#include <cstdlib>
#include <cstring>

#include "host.h"
#include "rtl.h"

namespace kcap::kmdf {

unsigned PnpManager::plug(pcie::Function* fn) {
  auto n = std::make_unique<DeviceNode>();
  n->slot = static_cast<unsigned>(nodes.size());
  n->fn = fn;
  // The way back from a device object to its node: IoCallDriver and IoGetAttachedDeviceReference
  // are handed only the device object and read the node from Stack.
  n->pdo.Stack = n.get();
  nodes.push_back(std::move(n));
  return static_cast<unsigned>(nodes.size() - 1);
}

DeviceNode* PnpManager::node(unsigned slot) { return slot < nodes.size() ? nodes[slot].get() : nullptr; }

void PnpManager::buildResources(DeviceNode* n) {
  n->raw.items.clear();
  pcie::Function* f = n->fn;
  for (unsigned b = 0; b < pcie::kMaxBars; ++b) {
    // BARs of size zero get no descriptor, so an item's index is not its BAR number. With only
    // BARs 0 and 2 present, BAR 2 is item 1.
    if (!f->barSize(b)) continue;
    CM_PARTIAL_RESOURCE_DESCRIPTOR d;
    std::memset(&d, 0, sizeof d);
    d.Type = CmResourceTypeMemory;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(f->barBus(b));
    d.u.Memory.Length = f->barSize(b);
    n->raw.items.push_back(d);
  }
  // A device-private item sits between the memory and interrupt items, so a driver has to pick
  // descriptors by Type and not by position.
  CM_PARTIAL_RESOURCE_DESCRIPTOR priv;
  std::memset(&priv, 0, sizeof priv);
  priv.Type = CmResourceTypeDevicePrivate;
  n->raw.items.push_back(priv);
  CM_PARTIAL_RESOURCE_DESCRIPTOR irq;
  std::memset(&irq, 0, sizeof irq);
  irq.Type = CmResourceTypeInterrupt;
  irq.Flags = CM_RESOURCE_INTERRUPT_MESSAGE | CM_RESOURCE_INTERRUPT_LATCHED;
  irq.u.MessageInterrupt.Raw.MessageCount = static_cast<USHORT>(f->state().msiMessages);
  // Slots lie 0x20 vectors apart: slot 0 gets 0x60, slot 1 gets 0x80, slot 2 gets 0xA0.
  irq.u.MessageInterrupt.Raw.Vector = 0x60 + n->slot * 0x20;
  n->raw.items.push_back(irq);
  // Bus addresses are the same in both lists; only the interrupt differs. It must stay the last
  // item pushed, because back() below is taken to be the interrupt.
  n->translated = n->raw;
  auto& t = n->translated.items.back();
  t.u.MessageInterrupt.Translated.Level = 0x60 + n->slot * 0x20;
  t.u.MessageInterrupt.Translated.Vector = 0x60 + n->slot * 0x20;
  t.u.MessageInterrupt.Translated.Affinity = 1;
}

// Interrupts made while preparing the hardware go with its release.
void PnpManager::deleteInterrupts(DeviceObj* d) {
  for (auto* i : d->interrupts) deleteObject(i);
  d->interrupts.clear();
}

NTSTATUS PnpManager::addDevice(DeviceNode* n) {
  if (!driver) return STATUS_NO_SUCH_DEVICE;
  // Adding twice is harmless: a node that has its device reports success without calling the
  // driver again.
  if (n->device) return STATUS_SUCCESS;
  WDFDEVICE_INIT* init = new WDFDEVICE_INIT;
  init->node = n;
  NTSTATUS st = driver->config.EvtDriverDeviceAdd(reinterpret_cast<WDFDRIVER>(driver), init);
  delete init;  // WdfDeviceCreate clears the caller's pointer; a failed add leaves it to us
  n->lastStatus = st;
  // The driver's callback can fail after the node already got its device. The device is deleted
  // and the pointer cleared, or the next add would take the early success return above and skip
  // the driver.
  if (!NT_SUCCESS(st) && n->device) {
    deleteObject(n->device);
    n->device = nullptr;
  }
  return st;
}

NTSTATUS PnpManager::startDevice(DeviceNode* n) {
  if (!n->device) return STATUS_NO_SUCH_DEVICE;
  if (n->started) return STATUS_SUCCESS;
  if (!n->device->queue) return STATUS_INVALID_DEVICE_STATE;
  // The lists are rebuilt on each start, so they carry the BAR addresses and message count the
  // function has now.
  buildResources(n);
  n->nextMessage = 0;
  NTSTATUS st = STATUS_SUCCESS;
  auto& pnp = n->device->init.pnp;
  auto device = reinterpret_cast<WDFDEVICE>(n->device);
  if (pnp.EvtDevicePrepareHardware)
    st = pnp.EvtDevicePrepareHardware(device, reinterpret_cast<WDFCMRESLIST>(&n->raw),
                                      reinterpret_cast<WDFCMRESLIST>(&n->translated));
  n->lastStatus = st;
  if (!NT_SUCCESS(st)) {
    // The framework releases what a failed start prepared.
    if (pnp.EvtDeviceReleaseHardware) pnp.EvtDeviceReleaseHardware(device, reinterpret_cast<WDFCMRESLIST>(&n->translated));
    // Runs after the release callback, as in stopDevice, so the driver can still reach its
    // interrupt objects while it releases the hardware.
    deleteInterrupts(n->device);
    return st;
  }
  // Each enable callback runs at device IRQL under its interrupt's own lock, and all of them
  // finish before delivery starts, so no message is delivered through this node to an interrupt
  // not yet enabled.
  for (auto* i : n->device->interrupts) {
    std::lock_guard<std::mutex> lock(i->lock);
    IrqlScope irql(DIRQL_LEVEL);
    if (i->config.EvtInterruptEnable) i->config.EvtInterruptEnable(reinterpret_cast<WDFINTERRUPT>(i), device);
  }
  startInterruptDelivery(n);
  {
    // The flag goes up last, once the hardware is prepared and interrupts flow. It changes under
    // openMu because stopDevice clears it and waits for requests under the same mutex.
    std::lock_guard<std::mutex> lock(n->device->openMu);
    n->started = true;
  }
  return STATUS_SUCCESS;
}

NTSTATUS PnpManager::stopDevice(DeviceNode* n) {
  if (!n->device || !n->started) return STATUS_SUCCESS;
  DeviceObj* d = n->device;
  {
    // Clearing the flag and checking the count under one lock leaves no gap between them. The wait
    // gives up openMu while it sleeps, so running requests can finish, and interrupts are still
    // enabled here for requests that depend on one.
    std::unique_lock<std::mutex> lock(d->openMu);
    n->started = false;
    d->openCv.wait(lock, [&] { return d->activeRequests == 0; });
  }
  // Undoes startDevice: disable callbacks, then delivery, then the hardware release, then the
  // interrupt objects. Releasing earlier would let an interrupt routine run against hardware
  // resources the driver has given up.
  for (auto* i : d->interrupts) {
    std::lock_guard<std::mutex> lock(i->lock);
    IrqlScope irql(DIRQL_LEVEL);
    if (i->config.EvtInterruptDisable)
      i->config.EvtInterruptDisable(reinterpret_cast<WDFINTERRUPT>(i), reinterpret_cast<WDFDEVICE>(d));
  }
  stopInterruptDelivery(n);
  NTSTATUS st = STATUS_SUCCESS;
  // A failing release is recorded and returned, but the node counts as stopped all the same.
  if (d->init.pnp.EvtDeviceReleaseHardware)
    st = d->init.pnp.EvtDeviceReleaseHardware(reinterpret_cast<WDFDEVICE>(d), reinterpret_cast<WDFCMRESLIST>(&n->translated));
  deleteInterrupts(d);
  n->lastStatus = st;
  return st;
}

void PnpManager::removeDevice(DeviceNode* n) {
  if (!n->device) return;
  // Returns at once for a device that was not started. Its status is ignored: removal goes on even
  // if the release failed.
  stopDevice(n);
  // Open handles are closed by their owners' connections; a device with
  // handles goes away anyway, and later requests fail. Crosses into the
  // request server: its connection lock is taken under mu.
  for (FileObj* f : g_host->server.detachFilesOf(n->device)) retireFile(f);
  deleteObject(n->device);
  n->device = nullptr;
}

void PnpManager::removeAll() {
  for (auto& n : nodes) removeDevice(n.get());
}

void PnpManager::forget() {
  // Only the pointers are dropped here; no object is deleted. The nodes stay in the vector, so
  // slot numbers remain valid for the next driver.
  for (auto& n : nodes) {
    stopInterruptDelivery(n.get());
    n->started = false;
    n->device = nullptr;
  }
  driver = nullptr;
}

std::vector<DeviceReport> PnpManager::report() {
  std::vector<DeviceReport> out;
  for (auto& n : nodes) {
    DeviceReport r;
    r.slot = n->slot;
    // A node without a device is reported too, with added false and an empty name.
    r.added = n->device != nullptr;
    r.started = n->started;
    r.lastStatus = n->lastStatus;
    if (n->device) r.name = toUtf8(n->device->init.name.c_str(), n->device->init.name.size());
    out.push_back(r);
  }
  return out;
}

DeviceObj* PnpManager::findDeviceByPath(const std::string& path) {
  // Only the incoming path is lowered. Interface paths and links are compared as stored, so they
  // must be kept in lower case to be found.
  std::string p = lower(path);
  for (auto& n : nodes) {
    DeviceObj* d = n->device;
    if (!d) continue;
    for (auto& i : d->interfacePaths)
      if (i == p) return d;
    for (auto& l : d->links) {
      // "\dosdevices\global\kcap0" -> "\\.\kcap0", "\\.\global\kcap0"
      std::string leaf = l.substr(l.rfind('\\') + 1);
      if (p == "\\\\.\\" + leaf || p == "\\\\.\\global\\" + leaf || p == "\\\\?\\global\\" + leaf) return d;
    }
  }
  return nullptr;
}

bool PnpManager::deviceNameTaken(const std::string& name) {
  // Unnamed devices do not collide, so several can exist side by side.
  if (name.empty()) return false;
  for (auto& n : nodes)
    if (n->device && lower(toUtf8(n->device->init.name.c_str(), n->device->init.name.size())) == lower(name))
      return true;
  return false;
}

bool PnpManager::linkTaken(const std::string& link) {
  // An exact comparison, unlike deviceNameTaken: the caller has to pass the link in the form in
  // which links are stored.
  for (auto& n : nodes)
    if (n->device)
      for (auto& x : n->device->links)
        if (x == link) return true;
  return false;
}

}  // namespace kcap::kmdf

using namespace kcap::kmdf;

// ---- device stack and configuration access ----

PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT, PVOID, ULONG, PLARGE_INTEGER, PKEVENT event,
                                  PIO_STATUS_BLOCK iosb) {
  // Zeroed memory leaves the status and stack parameters at 0 until the caller fills them in
  // through IoGetNextIrpStackLocation. IoCallDriver frees the request, so each one can be sent
  // once.
  auto* irp = static_cast<PIRP>(std::calloc(1, sizeof(IRP)));
  if (!irp) return nullptr;
  irp->Stack.MajorFunction = static_cast<UCHAR>(major);
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  return irp;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) { return &irp->Stack; }

NTSTATUS IoCallDriver(PDEVICE_OBJECT dev, PIRP irp) {
  // The function driver passes PnP requests down; the PCI bus driver answers.
  auto* node = static_cast<DeviceNode*>(dev->Stack);
  // A request not handled below completes with the status the caller preset, which is how PnP
  // requests report that nobody answered them.
  NTSTATUS st = irp->IoStatus.Status;
  ULONG_PTR info = 0;
  auto& s = irp->Stack;
  if (node->fn->state().configReadFails) {
    st = STATUS_UNSUCCESSFUL;
  } else if (s.MajorFunction == IRP_MJ_PNP && s.MinorFunction == IRP_MN_READ_CONFIG &&
             s.Parameters.ReadWriteConfig.WhichSpace == PCI_WHICHSPACE_CONFIG) {
    auto* out = static_cast<uint8_t*>(s.Parameters.ReadWriteConfig.Buffer);
    for (ULONG i = 0; i < s.Parameters.ReadWriteConfig.Length; ++i) {
      ULONG at = s.Parameters.ReadWriteConfig.Offset + i;
      // Configuration space is read in aligned 32-bit words and the wanted byte shifted out, so
      // offset and length need no alignment. Offset 0x0A reads the word at 0x08 and shifts by 16.
      out[i] = static_cast<uint8_t>(node->fn->configRead(at & ~3u) >> (8 * (at & 3)));
    }
    st = STATUS_SUCCESS;
    info = s.Parameters.ReadWriteConfig.Length;
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  // The status block is filled before the event is set, since a waiter may read it as soon as it
  // wakes. The request is then freed and the caller must not touch it again; the call completes
  // before it returns and does not leave the request pending.
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  if (irp->UserEvent) KeSetEvent(irp->UserEvent, 0, FALSE);
  std::free(irp);
  return st;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT dev) {
  auto* node = static_cast<DeviceNode*>(dev->Stack);
  // Gives the driver's own device object once one exists, otherwise the object passed in. No
  // reference is counted despite the name.
  return node->device ? &node->device->fdo : dev;
}
