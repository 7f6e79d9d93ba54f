// A kernel host in a sim root of the test's own, with the test driver
// loaded on one started function (two MSI messages), reached through the
// Windows user-mode calls of the same process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "kcap/kmdf/kernel_host.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/shm.h"
#include "test_driver.h"
// The user-mode side, in the same process.
#include <setupapi.h>
#include <windows.h>

// Boots a fresh kernel host for each test and brings the test driver up to a started device, so a
// test body can open it at once. SetUp must keep its order: the root directory, the function in
// it, the booted host, the loaded driver, and then plug, add and start for the slot. interfacePath
// finds the device through the setup calls and open takes the path it returns.
class KernelHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These counters are globals that outlive a test, so each test starts them from zero.
    kcap::test::g_cleanups = 0;
    kcap::test::g_releases = 0;
    kcap::test::g_dpcHoldMs = 0;
    // mkdtemp writes the final name into this array, so it must be writable.
    char tmpl[] = "/tmp/kcapkmdf-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("KCAP_SIM_ROOT", root_.c_str(), 1);
    kcap::pcie::FunctionConfig cfg;
    cfg.vendorId = 0x1D4B;
    cfg.busNumber = 9;
    cfg.msiMessages = 2;
    ASSERT_TRUE(fn_.create(root_, 0, cfg));
    host_ = std::make_unique<kcap::kmdf::KernelHost>(root_, kcap::kmdf::DriverPackage{}, &kcap::test::testDriverEntry);
    ASSERT_TRUE(host_->boot());
    ASSERT_EQ(host_->loadDriver(), STATUS_SUCCESS);
    unsigned slot = host_->plugFunction(&fn_);
    ASSERT_EQ(host_->addDevice(slot), STATUS_SUCCESS);
    ASSERT_EQ(host_->startDevice(slot), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The host goes before the directory it was given and before fn_, whose address it received in
    // plugFunction.
    host_.reset();
    kcap::sim::removeTree(root_);
  }
  std::string interfacePath() {
    const GUID* cls = &kcap::test::TEST_INTERFACE_GUID;
    HDEVINFO set = SetupDiGetClassDevs(cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface;
    iface.cbSize = sizeof iface;
    std::string path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, cls, 0, &iface)) {
      DWORD need = 0;
      // The first call only asks for the size; the second fills a buffer of that size. The path
      // stays empty if no interface is found.
      SetupDiGetDeviceInterfaceDetail(set, &iface, nullptr, 0, &need, nullptr);
      std::vector<uint8_t> buf(need);
      auto* d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA>(buf.data());
      // cbSize is the size of the fixed structure, not of the longer buffer that holds the path.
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
  std::unique_ptr<kcap::kmdf::KernelHost> host_;
};
