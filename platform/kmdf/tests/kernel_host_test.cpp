// The kernel host with a small driver of the test's own, reached through
// the Windows user-mode calls: enumeration, exclusive open, parallel
// requests on one handle, MSI to named event, close and cleanup.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "kcap/kmdf/kernel_host.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/protocol.h"
#include "kcap/sim/shm.h"
#include <unistd.h>
#include "wdf.h"
// The user-mode side, in the same process.
#include <setupapi.h>
#include <windows.h>

namespace {

DEFINE_GUID(TEST_INTERFACE_GUID, 0x12345678, 0x1111, 0x2222, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66);

// Device context, reached through tdev(). prepare fills the event and its handle, release clears
// both, and dpc reads the event in between. With more than one interrupt resource, interrupt holds
// the object created last, because each pass of the loop in prepare writes the same field.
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

std::atomic<int> g_cleanups{0};
// Both counters belong to the process, not to a fixture, and SetUp does not reset them. The tests
// compare exact values, so they rely on a start from zero.
std::atomic<int> g_releases{0};

// Claims the interrupt and leaves the rest to dpc: KeSetEvent may not be called at device
// interrupt level.
BOOLEAN isr(WDFINTERRUPT i, ULONG) {
  WdfInterruptQueueDpcForIsr(i);
  return TRUE;
}

VOID dpc(WDFINTERRUPT i, WDFOBJECT) {
  TDEV* d = tdev(WdfInterruptGetDevice(i));
  if (d->event) {
    // A notification event stays set until it is cleared. Setting and clearing it at once releases
    // the threads already waiting and leaves nothing for a later wait to find, so a waiter that
    // arrives after the clear misses this pulse.
    KeSetEvent(d->event, 0, FALSE);
    KeClearEvent(d->event);
  }
}

NTSTATUS prepare(WDFDEVICE dev, WDFCMRESLIST raw, WDFCMRESLIST tr) {
  TDEV* d = tdev(dev);
  // The raw and translated lists run in parallel: index i names the same resource in both, so an
  // interrupt's two descriptors must be taken with the same index.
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
  // User mode opens this same event as Global\test0.msi0. The two spellings must change together.
  DECLARE_CONST_UNICODE_STRING(name, L"\\BaseNamedObjects\\test0.msi0");
  d->event = IoCreateNotificationEvent(const_cast<PUNICODE_STRING>(&name), &d->eventHandle);
  return d->event ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS release(WDFDEVICE dev, WDFCMRESLIST) {
  TDEV* d = tdev(dev);
  if (d->eventHandle) ZwClose(d->eventHandle);
  // With the pointer cleared, a dpc that runs later skips the event, and a second release would
  // find no handle to close.
  d->event = nullptr;
  d->eventHandle = nullptr;
  ++g_releases;
  return STATUS_SUCCESS;
}

// Echo: the output is the input reversed.
VOID ioctl(WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG code) {
  PVOID in = nullptr, out = nullptr;
  size_t inLen = 0, outLen = 0;
  // At least one byte of input is required, and the output must hold as many bytes as came in. The
  // control code is checked only after both, so an unknown code with a short buffer fails with the
  // buffer's status.
  NTSTATUS st = WdfRequestRetrieveInputBuffer(r, 1, &in, &inLen);
  if (NT_SUCCESS(st)) st = WdfRequestRetrieveOutputBuffer(r, inLen, &out, &outLen);
  if (NT_SUCCESS(st) && code != 0x222000) st = STATUS_INVALID_DEVICE_REQUEST;
  if (NT_SUCCESS(st)) {
    // Input and output of a buffered request can be the same memory. Reversing 1 2 3 in place
    // would give 3 2 3, as the first byte is overwritten before it is read.
    std::vector<uint8_t> copy(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inLen);
    for (size_t i = 0; i < inLen; ++i) static_cast<uint8_t*>(out)[i] = copy[inLen - 1 - i];
    tfile(WdfRequestGetFileObject(r))->requests++;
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
  // Everything set on init has to come before WdfDeviceCreate, which takes init over.
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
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
  // Parallel dispatch lets ioctl run for several requests at once, also on one handle.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&qc, WdfIoQueueDispatchParallel);
  qc.EvtIoDeviceControl = ioctl;
  WDFQUEUE q;
  st = WdfIoQueueCreate(dev, &qc, WDF_NO_OBJECT_ATTRIBUTES, &q);
  if (!NT_SUCCESS(st)) return st;
  // The reference string ends up in the interface path; the exclusive-open test looks for \test0
  // there.
  DECLARE_CONST_UNICODE_STRING(ref, L"test0");
  return WdfDeviceCreateDeviceInterface(dev, &TEST_INTERFACE_GUID, &ref);
}

NTSTATUS entry(PDRIVER_OBJECT drv, PUNICODE_STRING path) {
  WDF_DRIVER_CONFIG cfg;
  WDF_DRIVER_CONFIG_INIT(&cfg, add);
  return WdfDriverCreate(drv, path, WDF_NO_OBJECT_ATTRIBUTES, &cfg, nullptr);
}

}  // namespace


class KernelHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kcapkmdf-XXXXXX";
    // mkdtemp replaces the X characters inside tmpl and returns a pointer to that local array, so
    // root_ keeps its own copy.
    root_ = mkdtemp(tmpl);
    setenv("KCAP_SIM_ROOT", root_.c_str(), 1);
    kcap::pcie::FunctionConfig cfg;
    cfg.vendorId = 0x1D4B;
    cfg.busNumber = 9;
    cfg.msiMessages = 2;
    ASSERT_TRUE(fn_.create(root_, 0, cfg));
    host_ = std::make_unique<kcap::kmdf::KernelHost>(root_, kcap::kmdf::DriverPackage{}, &entry);
    ASSERT_TRUE(host_->boot());
    ASSERT_EQ(host_->loadDriver(), STATUS_SUCCESS);
    unsigned slot = host_->plugFunction(&fn_);
    ASSERT_EQ(host_->addDevice(slot), STATUS_SUCCESS);
    ASSERT_EQ(host_->startDevice(slot), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The host goes first, while the directory it was given still exists.
    host_.reset();
    kcap::sim::removeTree(root_);
  }
  // Returns the path of the first present interface, or an empty string when there is none, which
  // is how the tests see that a device is hidden.
  std::string interfacePath() {
    HDEVINFO set = SetupDiGetClassDevs(&TEST_INTERFACE_GUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof iface;
    std::string path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &TEST_INTERFACE_GUID, 0, &iface)) {
      DWORD need = 0;
      // This call has no buffer and serves only to fill need with the size for the second one.
      SetupDiGetDeviceInterfaceDetail(set, &iface, nullptr, 0, &need, nullptr);
      std::vector<uint8_t> buf(need);
      auto* d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA>(buf.data());
      // cbSize is the size of the fixed structure, not of the allocated buffer.
      d->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA);
      if (SetupDiGetDeviceInterfaceDetail(set, &iface, d, need, nullptr, nullptr)) path = d->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
  }
  HANDLE open(const std::string& path) {
    return CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  std::string root_;
  kcap::pcie::Function fn_;
  // Declared after fn_ so that it is destroyed before it: the host was handed a pointer to fn_.
  std::unique_ptr<kcap::kmdf::KernelHost> host_;
};

TEST_F(KernelHostTest, OneExclusiveHandleServesParallelRequests) {
  std::string path = interfacePath();
  ASSERT_NE(path.find("\\test0"), std::string::npos) << path;
  HANDLE h = open(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(path), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        uint8_t in[3] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 7};
        uint8_t out[8] = {};
        DWORD got = 0;
        // The input {t, i, 7} comes back as {7, i, t}, so the last byte shows whether a thread got
        // its own answer. Four threads with 25 requests each make 100.
        if (DeviceIoControl(h, 0x222000, in, 3, out, 8, &got, nullptr) && got == 3 && out[0] == 7 && out[2] == t)
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
  uint8_t in[1] = {1}, out[1];
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(h, 0x222004, in, 1, out, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // One byte of input needs one byte of output; with none, the driver's request for the output
  // buffer fails.
  EXPECT_FALSE(DeviceIoControl(h, 0x222000, in, 1, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(g_cleanups.load(), 1);
  HANDLE again = open(path);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  EXPECT_FALSE(CloseHandle(again));
}

TEST_F(KernelHostTest, AnExtraConnectionOutlivingItsHandleIsRefused) {
  using namespace kcap::sim;
  std::string path = interfacePath();
  int primary = connectKernel(root_);
  int extra = connectKernel(root_);
  ASSERT_GE(primary, 0);
  ASSERT_GE(extra, 0);
  MsgHeader h{}, r{};
  std::vector<uint8_t> data;
  h.type = kMsgOpen;
  h.length = path.size();
  ASSERT_TRUE(sendMsg(primary, h, path.data()) && recvMsg(primary, &r, &data));
  ASSERT_EQ(r.status, 0u);
  MsgHeader attach{};
  attach.type = kMsgAttach;
  // The reply to the open carries the handle's identifier in a; attach names the handle by it.
  attach.a = r.a;
  ASSERT_TRUE(sendMsg(extra, attach, nullptr) && recvMsg(extra, &r, &data));
  ASSERT_EQ(r.status, 0u);
  MsgHeader close{};
  close.type = kMsgClose;
  ASSERT_TRUE(sendMsg(primary, close, nullptr) && recvMsg(primary, &r, &data));
  ::close(primary);
  uint8_t in = 5;
  MsgHeader io{};
  io.type = kMsgIoctl;
  io.a = 0x222000;
  // Two 32-bit lengths packed into one word, here 1 and 1, which gives 0x100000001.
  io.b = 1ull | (1ull << 32);
  io.length = 1;
  ASSERT_TRUE(sendMsg(extra, io, &in) && recvMsg(extra, &r, &data));
  EXPECT_EQ(r.status, 0xC0000128u);  // the handle is closed
  MsgHeader bad{};
  bad.type = 77;
  // The refusal before did not end the connection: it still answers, and an unknown type gets an
  // invalid-parameter status.
  ASSERT_TRUE(sendMsg(extra, bad, nullptr) && recvMsg(extra, &r, &data));
  EXPECT_EQ(r.status, 0xC000000Du);
  ::close(extra);
  HANDLE again = open(path);  // the device is free again
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

TEST_F(KernelHostTest, MessageInterruptPulsesTheNamedEvent) {
  HANDLE ev = OpenEvent(SYNCHRONIZE, FALSE, "Global\\test0.msi0");
  ASSERT_NE(ev, nullptr);
  kcap::sim::SharedEvent probe;
  ASSERT_TRUE(probe.open(root_, "test0.msi0"));
  DWORD result = 1;
  std::thread waiter([&] { result = WaitForSingleObject(ev, 20000); });
  // The pulse is lost unless the waiter is already blocked, so the interrupt is raised only once
  // the probe sees a waiter, or after about 20 seconds of polling.
  for (int i = 0; i < 20000 && probe.waiters() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fn_.raiseMsi(0);
  waiter.join();
  EXPECT_EQ(result, static_cast<DWORD>(WAIT_OBJECT_0));
  // The event was cleared again after the pulse, so a new wait runs into its timeout.
  EXPECT_EQ(WaitForSingleObject(ev, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  fn_.raiseMsi(1);  // no interrupt object for message 1 in this driver
  EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, "Global\\nothing"), nullptr);
  CloseHandle(ev);
}

TEST_F(KernelHostTest, StoppingReleasesAndRemovedDevicesVanish) {
  host_->stopDevice(0);
  EXPECT_EQ(g_releases.load(), 1);
  EXPECT_EQ(interfacePath(), "");
  EXPECT_EQ(host_->startDevice(0), STATUS_SUCCESS);
  EXPECT_NE(interfacePath(), "");
  host_->removeDevice(0);
  // One release came from the stop, the second from removing the restarted device.
  EXPECT_EQ(g_releases.load(), 2);
  EXPECT_EQ(open("\\\\?\\whatever"), INVALID_HANDLE_VALUE);
  g_releases = 0;
  g_cleanups = 0;
}

TEST(FormatWindows, WindowsWidthsAndStatusText) {
  auto fmt = [](const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    std::string s = kcap::kmdf::formatWindows(f, ap);
    va_end(ap);
    return s;
  };
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, L"\\Device\\kcap0");
  // %lu and %lX take 32-bit values, as long has 32 bits on Windows, so plain unsigned arguments
  // fit here.
  EXPECT_EQ(fmt("%lu %lX %llX %wZ (0x%lX) %!STATUS!", 7u, 0xC00000B5u, 0x140000000ull, &u, 5u),
            "7 C00000B5 140000000 \\Device\\kcap0 (0x5) %!STATUS!");
  EXPECT_EQ(fmt("%-16s|%04lX|%c", "KC", 0x8008u, 'N'), "KC              |8008|N");
}
