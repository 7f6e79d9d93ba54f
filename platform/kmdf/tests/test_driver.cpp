/*
 * A small KMDF driver whose device answers control requests and turns an interrupt into a pulse on
 * a named event. testDriverEntry registers add, which creates an exclusive device with a parallel
 * queue and its interface; prepare and release then make and drop the interrupt and event. ioctl
 * echoes its input reversed, reads the caller's memory through an MDL, or holds a request at a
 * gate. Tests steer it through shutGate and openGate and watch it through gateWaiters and the
 * global counters, which are shared by the whole process.
 */
#include "test_driver.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kcap::test {

std::atomic<int> g_cleanups{0};
std::atomic<int> g_releases{0};
// Milliseconds for which dpc leaves the event set before clearing it; at zero it clears at once.
std::atomic<int> g_dpcHoldMs{0};

namespace {

std::mutex g_gateMu;
std::condition_variable g_gateCv;
// Guarded by g_gateMu, like the waiter count. The gate starts open.
bool g_gateShut = false;
int g_gateWaiters = 0;

// Blocks the calling request while the gate is shut. With the gate open the count goes up and down
// under one hold of the lock, so gateWaiters sees only requests that are really held.
void passGate() {
  std::unique_lock<std::mutex> lock(g_gateMu);
  ++g_gateWaiters;
  g_gateCv.notify_all();
  g_gateCv.wait(lock, [] { return !g_gateShut; });
  --g_gateWaiters;
}

struct TDEV {
  PKEVENT event;
  HANDLE eventHandle;
  WDFINTERRUPT interrupt;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TDEV, tdev)
struct TFILE {
  ULONG requests;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TFILE, tfile)

BOOLEAN isr(WDFINTERRUPT i, ULONG) {
  WdfInterruptQueueDpcForIsr(i);
  return TRUE;
}

VOID dpc(WDFINTERRUPT i, WDFOBJECT) {
  TDEV* d = tdev(WdfInterruptGetDevice(i));
  if (d->event) {
    KeSetEvent(d->event, 0, FALSE);
    if (g_dpcHoldMs) std::this_thread::sleep_for(std::chrono::milliseconds(g_dpcHoldMs.load()));
    KeClearEvent(d->event);
  }
}

NTSTATUS prepare(WDFDEVICE dev, WDFCMRESLIST raw, WDFCMRESLIST tr) {
  TDEV* d = tdev(dev);
  for (ULONG i = 0; i < WdfCmResourceListGetCount(tr); ++i) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR t = WdfCmResourceListGetDescriptor(tr, i);
    if (t->Type != CmResourceTypeInterrupt) continue;
    WDF_INTERRUPT_CONFIG cfg;
    WDF_INTERRUPT_CONFIG_INIT(&cfg, isr, dpc);
    cfg.InterruptRaw = WdfCmResourceListGetDescriptor(raw, i);
    cfg.InterruptTranslated = t;
    NTSTATUS st = WdfInterruptCreate(dev, &cfg, WDF_NO_OBJECT_ATTRIBUTES, &d->interrupt);
    if (!NT_SUCCESS(st)) return st;
  }
  DECLARE_CONST_UNICODE_STRING(name, L"\\BaseNamedObjects\\test0.msi0");
  d->event = IoCreateNotificationEvent(const_cast<PUNICODE_STRING>(&name), &d->eventHandle);
  return d->event ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS release(WDFDEVICE dev, WDFCMRESLIST) {
  TDEV* d = tdev(dev);
  if (d->eventHandle) ZwClose(d->eventHandle);
  d->event = nullptr;
  d->eventHandle = nullptr;
  ++g_releases;
  return STATUS_SUCCESS;
}

VOID ioctl(WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
  PVOID in = nullptr, out = nullptr;
  size_t inLen = 0, outLen = 0;
  // These two checks apply to gate and peek requests as well: each needs some input and an output
  // buffer at least as long as it.
  NTSTATUS st = WdfRequestRetrieveInputBuffer(r, 1, &in, &inLen);
  if (NT_SUCCESS(st)) st = WdfRequestRetrieveOutputBuffer(r, inLen, &out, &outLen);
  if (NT_SUCCESS(st) && code == kGateIoctl) {
    passGate();
    WdfRequestCompleteWithInformation(r, st, 0);
    return;
  }
  if (NT_SUCCESS(st) && code == kPeekIoctl) {
    PeekRequest req{};
    if (inLen < sizeof req) return WdfRequestComplete(r, STATUS_INVALID_PARAMETER);
    // The request is copied out before anything is written to the output, which can share its
    // memory with the input.
    std::memcpy(&req, in, sizeof req);
    // This bounds the copy further down to what the output buffer can hold.
    if (req.length > outLen) return WdfRequestComplete(r, STATUS_BUFFER_TOO_SMALL);
    PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(req.address), static_cast<ULONG>(req.length), FALSE, FALSE,
                             nullptr);
    if (!mdl) return WdfRequestComplete(r, STATUS_INSUFFICIENT_RESOURCES);
    // MmProbeAndLockPages reports a bad address by raising an exception, not by a return value.
    // The handler frees the MDL, which has no locked pages at that point.
    KCAP_TRY { MmProbeAndLockPages(mdl, UserMode, IoReadAccess); }
    KCAP_EXCEPT {
      IoFreeMdl(mdl);
      return WdfRequestComplete(r, STATUS_ACCESS_VIOLATION);
    }
    std::memcpy(out, MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), req.length);
    // The pages must be unlocked before the MDL that describes them is freed.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, req.length);
  }
  if (NT_SUCCESS(st) && code != kEchoIoctl) st = STATUS_INVALID_DEVICE_REQUEST;
  if (NT_SUCCESS(st)) {
    // Works from a copy because both buffers of a buffered request can be the same memory.
    std::vector<uint8_t> copy(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inLen);
    for (size_t i = 0; i < inLen; ++i) static_cast<uint8_t*>(out)[i] = copy[inLen - 1 - i];
    // Requests of one handle run in parallel: count them atomically.
    __atomic_fetch_add(&tfile(WdfRequestGetFileObject(r))->requests, 1u, __ATOMIC_RELAXED);
    WdfRequestCompleteWithInformation(r, st, inLen);
    return;
  }
  WdfRequestComplete(r, st);
}

VOID fileCleanup(WDFFILEOBJECT) { ++g_cleanups; }

NTSTATUS add(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = prepare;
  pnp.EvtDeviceReleaseHardware = release;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  // Allows one open handle at a time; like the other settings on init it must come before
  // WdfDeviceCreate.
  WdfDeviceInitSetExclusive(init, TRUE);
  WDF_FILEOBJECT_CONFIG fc;
  WDF_FILEOBJECT_CONFIG_INIT(&fc, nullptr, nullptr, fileCleanup);
  WDF_OBJECT_ATTRIBUTES fa;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fa, TFILE);
  WdfDeviceInitSetFileObjectConfig(init, &fc, &fa);
  WDF_OBJECT_ATTRIBUTES da;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&da, TDEV);
  WDFDEVICE dev;
  NTSTATUS st = WdfDeviceCreate(&init, &da, &dev);
  if (!NT_SUCCESS(st)) return st;
  WDF_IO_QUEUE_CONFIG qc;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&qc, WdfIoQueueDispatchParallel);
  qc.EvtIoDeviceControl = ioctl;
  WDFQUEUE q;
  st = WdfIoQueueCreate(dev, &qc, WDF_NO_OBJECT_ATTRIBUTES, &q);
  if (!NT_SUCCESS(st)) return st;
  DECLARE_CONST_UNICODE_STRING(ref, L"test0");
  return WdfDeviceCreateDeviceInterface(dev, &TEST_INTERFACE_GUID, &ref);
}

}  // namespace

// Holds gate requests that arrive from now on. Each stays incomplete, and its thread blocked,
// until openGate is called.
void shutGate() {
  std::lock_guard<std::mutex> lock(g_gateMu);
  g_gateShut = true;
}

void openGate() {
  std::lock_guard<std::mutex> lock(g_gateMu);
  g_gateShut = false;
  g_gateCv.notify_all();
}

int gateWaiters() {
  std::lock_guard<std::mutex> lock(g_gateMu);
  return g_gateWaiters;
}

NTSTATUS testDriverEntry(PDRIVER_OBJECT drv, PUNICODE_STRING path) {
  WDF_DRIVER_CONFIG cfg;
  WDF_DRIVER_CONFIG_INIT(&cfg, add);
  return WdfDriverCreate(drv, path, WDF_NO_OBJECT_ATTRIBUTES, &cfg, nullptr);
}

}  // namespace kcap::test
