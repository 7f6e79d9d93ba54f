// Device start: firmware download and handshake, its time-out, starts that
// find the firmware running, driver reloads, and the device-index rules.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

#include "fixture.h"
#include "kcap/sim/registry.h"

namespace kcap::test {
namespace {

constexpr const char* kParameters = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Parameters";

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST_F(SimTest, BootDownloadsTheImagesAndUnpacksTheRootFilesystem) {
  startSim({"--board", "8008"});
  EXPECT_EQ(sim_->traceCount("Attempting firmware load ..."), 1);
  EXPECT_EQ(sim_->traceCount("Loading file '"), 3);
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS: required"), 1);
  EXPECT_EQ(sim_->traceCount("Kernel and Filesystem load status: (0x0)"), 1);
  EXPECT_GE(sim_->traceCount("SerialNum=KC8008-0000"), 1);
  EXPECT_TRUE(exists(root_.path() + "/boards/kcap0.0/etc/hostname"));
  EXPECT_NE(sim_->output().find("booted firmware " KCAP_FIRMWARE_VERSION_TEXT), std::string::npos) << sim_->output();
}

TEST_F(SimTest, UnansweredHandshakeTimesOutAndTheDeviceDoesNotStart) {
  startSim({"--board", "8008,boot=never"});
  EXPECT_EQ(sim_->traceCount("UBOOT readback bootflag=0x5555"), 20);
  EXPECT_EQ(sim_->traceCount("ERROR Timeout waiting for uboot ACK"), 1);
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 0);
  EXPECT_NE(sim_->output().find("not started (status 0xC00000B5)"), std::string::npos) << sim_->output();
  std::vector<std::string> paths;
  EXPECT_EQ(EnumerateDeviceInterfaces(paths), 0);
  EXPECT_FALSE(exists(root_.path() + "/boards/kcap0.0"));
}

TEST_F(SimTest, AClearedBootflagIsNoAcknowledgement) {
  startSim({"--board", "8008,ack=0"});
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 0);
  EXPECT_EQ(sim_->traceCount("ERROR Timeout waiting for uboot ACK"), 1);
}

TEST_F(SimTest, StartWithTheFirmwareRunningSkipsTheDownload) {
  startSim({"--board", "8008"});
  ASSERT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 1);
  // The host restarts; the board keeps running its firmware.
  std::string answer;
  ASSERT_TRUE(sim_->control("restart-host", &answer)) << answer;
  EXPECT_EQ(sim_->traceCount("Firmware is already running."), 1);
  EXPECT_EQ(sim_->traceCount("Attempting firmware load ..."), 1);
  EXPECT_EQ(sim_->traceCount("Allocating new HostRegion for KCAP device 0"), 2);
  // Nothing was cached: the EEPROM reads back as zeros.
  KcapDevice dev;
  ASSERT_EQ(dev.OpenBoardDevice(pathOfIndex(0)), 0);
  uint8_t eeprom[KCAP_EEPROM_SIZE];
  ASSERT_EQ(dev.IoctlReadEeprom(eeprom), 0);
  EXPECT_EQ(std::count(eeprom, eeprom + KCAP_EEPROM_SIZE, 0), KCAP_EEPROM_SIZE);
}

TEST_F(SimTest, DriverReloadReusesTheHostRegion) {
  startSim({"--board", "8008"});
  KcapDevice dev;
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(0)), 0);
  std::memcpy(dev.hostWindow().pUserAddr, "kept", 4);
  dev.UnmapBoardDevice();
  std::string answer;
  ASSERT_TRUE(sim_->control("reload", &answer)) << answer;
  EXPECT_EQ(sim_->traceCount("Restoring previously allocated HostRegions"), 1);
  EXPECT_EQ(sim_->traceCount("Reusing previously allocated HostRegion"), 1);
  EXPECT_EQ(sim_->traceCount("Sending reset command to kcap board"), 1);
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 2);  // the reset board boots again
  sim::RegValue v;
  EXPECT_FALSE(sim::Registry(root_.path()).getValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Region", "region.0", &v));
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(0)), 0);
  EXPECT_EQ(std::memcmp(dev.hostWindow().pUserAddr, "kept", 4), 0);
}

TEST_F(SimTest, AStoppedDeviceKeepsItsIndex) {
  startSim({"--board", "8008"});
  std::string answer;
  ASSERT_TRUE(sim_->control("stop 0", &answer)) << answer;
  ASSERT_TRUE(sim_->control("plug 8008", &answer)) << answer;
  ASSERT_TRUE(sim_->control("status", &answer));
  EXPECT_NE(answer.find("fn1 kcap1:"), std::string::npos) << answer;
  // Restarted, the first device still has its own names and memory.
  ASSERT_TRUE(sim_->control("start 0", &answer)) << answer;
  KcapDevice a, b;
  ASSERT_EQ(a.MapBoardDevice(pathOfIndex(0)), 0);
  ASSERT_EQ(b.MapBoardDevice(pathOfIndex(1)), 0);
  EXPECT_EQ(a.deviceIndex(), 0u);
  EXPECT_EQ(b.deviceIndex(), 1u);
  std::memcpy(a.hostWindow().pUserAddr, "AAAA", 4);
  std::memcpy(b.hostWindow().pUserAddr, "BBBB", 4);
  EXPECT_EQ(std::memcmp(a.hostWindow().pUserAddr, "AAAA", 4), 0);
  EXPECT_EQ(sim_->traceCount("Invalid device index"), 0);
}

TEST_F(SimTest, FifthFunctionIsRefused) {
  startSim({"--board", "8032", "--board", "8032", "--board", "8008"});
  EXPECT_EQ(sim_->traceCount("All devices in use: deviceMap=0xF"), 1);
  std::vector<std::string> paths;
  EXPECT_EQ(EnumerateDeviceInterfaces(paths), 4);
}

TEST_F(SimTest, MoreThanSixteenMessagesStopAtTheTable) {
  startSim({"--board", "8008,msi=32"});
  EXPECT_EQ(sim_->traceCount("Creating WDFINTERRUPT object 16 of 32"), 1);
  EXPECT_EQ(sim_->traceCount("Creating WDFINTERRUPT object 17 of 32"), 0);
  KcapDevice dev;
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(0)), 0);
  pcie::BoardPort port;
  ASSERT_EQ(port.attach(root_.path(), 0), 0);
  port.raiseMsi(20);  // no interrupt object: dropped
  port.raiseMsi(15);
  sim::SharedEvent e15;
  ASSERT_TRUE(e15.open(root_.path(), "kcap0.msi15"));
}

TEST_F(SimTest, ImageLargerThanItsSlotFailsTheStart) {
  std::string big = root_.path() + "/big-kernel.img";
  {
    std::ofstream o(big, std::ios::binary);
    o.seekp(0x800000);  // one byte more than the kernel slot
    o.put(1);
  }
  sim::Registry reg(root_.path());
  reg.createKey(kParameters, false, nullptr);
  reg.setDword(kParameters, "FwEnableLoad", 1);
  reg.setString(kParameters, "FwEnvscr", std::string(KCAP_FIRMWARE_DIR) + "/kcap-envscr.img");
  reg.setString(kParameters, "FwKernel", big);
  reg.setString(kParameters, "FwFilesys", std::string(KCAP_FIRMWARE_DIR) + "/kcap-rootfs.img");
  startSim({"--board", "8008", "--keep-registry"});
  EXPECT_EQ(sim_->traceCount("ERROR file of 8388609 bytes exceeds its 8388608 byte slot"), 1);
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 0);
  EXPECT_NE(sim_->output().find("not started (status 0xC0000904)"), std::string::npos) << sim_->output();
}

TEST_F(SimTest, MissingEnableValueFailsTheStart) {
  sim::Registry reg(root_.path());
  reg.createKey(kParameters, false, nullptr);
  reg.setString(kParameters, "FwEnvscr", "x");
  reg.setString(kParameters, "FwKernel", "x");
  reg.setString(kParameters, "FwFilesys", "x");
  startSim({"--board", "8008", "--keep-registry"});
  EXPECT_EQ(sim_->traceCount("WdfRegistryQuery (0xC0000034)"), 1);
  EXPECT_NE(sim_->output().find("not started (status 0xC0000034)"), std::string::npos) << sim_->output();
}

}  // namespace
}  // namespace kcap::test
