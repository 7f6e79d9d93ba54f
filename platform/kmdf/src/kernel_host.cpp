// The kernel host: boots the machine's kernel side, loads the driver and
// drives the modules through the system's life cycle.
//
// Lock order where one call crosses modules: PnP lock (pnp.h), then the
// request server's connection lock (server.h), then a file's or a
// device's own lock. The memory manager's and the object manager's locks
// are leaves.
#include "kcap/kmdf/kernel_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include "host.h"
#include "kcap/sim/protocol.h"
#include "rtl.h"

namespace kcap::kmdf {

KernelHost::Impl* g_host = nullptr;

KernelHost::KernelHost(std::string root, DriverPackage package, DriverEntryFn entry)
    : impl_(new Impl(std::move(root), std::move(package), entry)) {
  g_host = impl_;
}

KernelHost::~KernelHost() {
  shutdown();
  g_host = nullptr;
  delete impl_;
}

bool KernelHost::boot() {
  Impl& k = *impl_;
  sim::makeDirs(k.root + "/kernel");
  // Only this user reaches the kernel host and its objects.
  ::chmod((k.root + "/kernel").c_str(), 0700);
  sim::removeTree(k.root + "/kernel/objects");
  sim::makeDirs(k.root + "/kernel/objects");
  k.trace.open(tracePath());
  k.registry.clearVolatile();
  if (!k.memory.boot(k.root)) return false;
  return k.server.start(sim::socketPath(k.root));
}

void KernelHost::shutdown() {
  impl_->server.stop();
  unloadDriver();
}

void KernelHost::setTraceEcho(bool on) { impl_->trace.setEcho(on); }

std::string KernelHost::tracePath() const { return impl_->root + "/kernel/trace.log"; }

NTSTATUS KernelHost::loadDriver() {
  Impl& k = *impl_;
  std::lock_guard<std::recursive_mutex> pnp(k.pnp.mu);
  if (k.pnp.driver) return STATUS_SUCCESS;
  DRIVER_OBJECT wdm;
  static wchar_t name[] = L"\\Driver\\kcap";
  RtlInitUnicodeString(&wdm.DriverName, name);
  std::wstring reg = toWide(k.servicePath());
  UNICODE_STRING regPath;
  regPath.Buffer = reg.data();
  regPath.Length = static_cast<USHORT>(reg.size() * sizeof(WCHAR));
  regPath.MaximumLength = regPath.Length;
  k.registry.createKey(k.servicePath(), false, nullptr);
  NTSTATUS st = k.entry(&wdm, &regPath);
  if (!NT_SUCCESS(st) && k.pnp.driver) {
    deleteObject(k.pnp.driver);
    k.pnp.driver = nullptr;
  }
  return st;
}

void KernelHost::unloadDriver() {
  Impl& k = *impl_;
  std::lock_guard<std::recursive_mutex> pnp(k.pnp.mu);
  k.pnp.removeAll();
  if (!k.pnp.driver) return;
  DriverObj* d = k.pnp.driver;
  PFN_WDF_DRIVER_UNLOAD unload = d->config.EvtDriverUnload;
  deleteObject(d);  // runs the driver context cleanup
  k.pnp.driver = nullptr;
  if (unload) unload(reinterpret_cast<WDFDRIVER>(d));
}

bool KernelHost::driverLoaded() const { return impl_->pnp.driver != nullptr; }

void KernelHost::restartHost() {
  Impl& k = *impl_;
  std::lock_guard<std::recursive_mutex> pnp(k.pnp.mu);
  // Everything of the old system is gone without any callback; handles of
  // the old system die, other connections (control) stay.
  k.pnp.forget();
  k.server.dropHandles();
  k.memory.reset();
  k.objects.clear();
  k.registry.clearVolatile();
}

unsigned KernelHost::plugFunction(pcie::Function* fn) {
  std::lock_guard<std::recursive_mutex> pnp(impl_->pnp.mu);
  return impl_->pnp.plug(fn);
}

namespace {
// One life-cycle step of the device in a slot, under the PnP lock.
NTSTATUS stepSlot(KernelHost::Impl& k, unsigned slot, NTSTATUS (PnpManager::*step)(DeviceNode*)) {
  std::lock_guard<std::recursive_mutex> pnp(k.pnp.mu);
  DeviceNode* n = k.pnp.node(slot);
  return n ? (k.pnp.*step)(n) : STATUS_NO_SUCH_DEVICE;
}
}  // namespace

NTSTATUS KernelHost::addDevice(unsigned slot) { return stepSlot(*impl_, slot, &PnpManager::addDevice); }
NTSTATUS KernelHost::startDevice(unsigned slot) { return stepSlot(*impl_, slot, &PnpManager::startDevice); }
NTSTATUS KernelHost::stopDevice(unsigned slot) { return stepSlot(*impl_, slot, &PnpManager::stopDevice); }

void KernelHost::removeDevice(unsigned slot) {
  std::lock_guard<std::recursive_mutex> pnp(impl_->pnp.mu);
  if (DeviceNode* n = impl_->pnp.node(slot)) impl_->pnp.removeDevice(n);
}

std::vector<DeviceReport> KernelHost::devices() const {
  std::lock_guard<std::recursive_mutex> pnp(impl_->pnp.mu);
  return impl_->pnp.report();
}

void KernelHost::setControlHandler(std::function<std::string(const std::string&, bool*)> handler) {
  impl_->server.setControlHandler(std::move(handler));
}

}  // namespace kcap::kmdf
