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

// The driver's settings live under this key. A test that fills it does so before startSim and
// passes --keep-registry, so that the start runs on the test's values.
constexpr const char* kParameters = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Parameters";

// Any stat failure counts as absent, and a link is judged by what it points to.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST_F(SimTest, BootDownloadsTheImagesAndUnpacksTheRootFilesystem) {
  startSim({"--board", "8008"});
  EXPECT_EQ(sim_->traceCount("Attempting firmware load ..."), 1);
  // One line per image: environment script, kernel and root filesystem, the three that FwEnvscr,
  // FwKernel and FwFilesys name in the tests that write the registry.
  EXPECT_EQ(sim_->traceCount("Loading file '"), 3);
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS: required"), 1);
  EXPECT_EQ(sim_->traceCount("Kernel and Filesystem load status: (0x0)"), 1);
  EXPECT_GE(sim_->traceCount("SerialNum=KC8008-0000"), 1);
  EXPECT_TRUE(exists(root_.path() + "/boards/kcap0.0/etc/hostname"));
  EXPECT_NE(sim_->output().find("booted firmware " KCAP_FIRMWARE_VERSION_TEXT), std::string::npos) << sim_->output();
}

TEST_F(SimTest, UnansweredHandshakeTimesOutAndTheDeviceDoesNotStart) {
  startSim({"--board", "8008,boot=never"});
  // Each poll that still finds the flag unchanged leaves one line, so the exact count pins how
  // long the driver waits before it gives up.
  EXPECT_EQ(sim_->traceCount("UBOOT readback bootflag=0x5555"), 20);
  EXPECT_EQ(sim_->traceCount("ERROR Timeout waiting for uboot ACK"), 1);
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 0);
  EXPECT_NE(sim_->output().find("not started: STATUS_IO_TIMEOUT (0xC00000B5): the board's boot loader did not answer"),
            std::string::npos)
      << sim_->output();
  EXPECT_EQ(sim_->traceCount("ERROR (0xC00000B5) STATUS_IO_TIMEOUT"), 1);
  std::vector<std::string> paths;
  // A device that did not start must offer no interface to open, and the board, never having
  // booted, must not have unpacked its root filesystem either.
  EXPECT_EQ(EnumerateDeviceInterfaces(paths), 0);
  EXPECT_FALSE(exists(root_.path() + "/boards/kcap0.0"));
}

// Here the flag does change, but to 0. A driver that waited only for the flag to differ from its
// first value would wrongly take this for an answer.
TEST_F(SimTest, AClearedBootflagIsNoAcknowledgement) {
  startSim({"--board", "8008,ack=0"});
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 0);
  EXPECT_EQ(sim_->traceCount("ERROR Timeout waiting for uboot ACK"), 1);
}

TEST_F(SimTest, StartWithTheFirmwareRunningSkipsTheDownload) {
  startSim({"--board", "8008"});
  // The restart below only means something if the board really booted first, hence ASSERT.
  ASSERT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 1);
  // The host restarts; the board keeps running its firmware.
  std::string answer;
  ASSERT_TRUE(sim_->control("restart-host", &answer)) << answer;
  // Trace counts run on across the restart. The load attempt staying at 1 shows that the second
  // start downloaded nothing, while the host region count of 2 is one allocation per start: unlike
  // a driver reload, a host restart does not keep the memory.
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

// With the firmware already running the EEPROM reads as zeros: the PCI ids
// come from the region information, so the two functions of a 0x8032 board
// still carry one (empty) serial and pair.
TEST_F(SimTest, ZeroEepromTakesItsIdsFromTheRegionInformation) {
  startSim({"--board", "8032"});
  std::string answer;
  ASSERT_TRUE(sim_->control("restart-host", &answer)) << answer;
  // Two lines because the board has two functions, and each one starts and finds the firmware for
  // itself.
  ASSERT_EQ(sim_->traceCount("Firmware is already running."), 2);
  std::vector<BoardDeviceInfo> boards;
  ASSERT_EQ(EnumerateBoardDevices(boards), 2);
  for (const auto& b : boards) {
    SCOPED_TRACE(b.path);
    EXPECT_TRUE(b.opened);
    EXPECT_EQ(b.vendorId(), KCAP_PCI_VENDOR_ID);
    EXPECT_EQ(b.deviceId(), 0x8032);
    EXPECT_EQ(b.serial, "");
  }
}

TEST_F(SimTest, DriverReloadReusesTheHostRegion) {
  startSim({"--board", "8008"});
  KcapDevice dev;
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(0)), 0);
  // A marker in the host region, four bytes without a terminator. Finding it again after the
  // reload proves that the new driver instance maps the same memory and not a fresh allocation.
  std::memcpy(dev.hostWindow().pUserAddr, "kept", 4);
  dev.UnmapBoardDevice();
  std::string answer;
  ASSERT_TRUE(sim_->control("reload", &answer)) << answer;
  EXPECT_EQ(sim_->traceCount("Restoring previously allocated HostRegions"), 1);
  EXPECT_EQ(sim_->traceCount("Reusing previously allocated HostRegion"), 1);
  EXPECT_EQ(sim_->traceCount("Sending reset command to kcap board"), 1);
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 2);  // the reset board boots again
  sim::RegValue v;
  // The saved entry must be gone once the reloaded driver has taken the region back.
  EXPECT_FALSE(sim::Registry(root_.path()).getValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Region", "region.0", &v));
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(0)), 0);
  EXPECT_EQ(std::memcmp(dev.hostWindow().pUserAddr, "kept", 4), 0);
}

TEST_F(SimTest, AStoppedDeviceKeepsItsIndex) {
  startSim({"--board", "8008"});
  std::string answer;
  ASSERT_TRUE(sim_->control("stop 0", &answer)) << answer;
  // Index 0 is still held by the stopped device, so the new board must become kcap1 and not take
  // over kcap0.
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
  // Two different patterns, with the first read back after the second is written: if both devices
  // mapped the same memory, BBBB would have replaced AAAA.
  std::memcpy(a.hostWindow().pUserAddr, "AAAA", 4);
  std::memcpy(b.hostWindow().pUserAddr, "BBBB", 4);
  EXPECT_EQ(std::memcmp(a.hostWindow().pUserAddr, "AAAA", 4), 0);
  EXPECT_EQ(sim_->traceCount("Invalid device index"), 0);
}

TEST_F(SimTest, AFunctionWhoseConfigurationReadFailsGivesItsIndexBack) {
  startSim({"--board", "8008,config=fail", "--board", "8008"});
  // Both functions report as kcap0: the first takes index 0, fails and returns it, and the second
  // then gets it. In the status text fn counts functions and kcap is the device index, so fn1 ends
  // up as kcap0.
  EXPECT_EQ(sim_->traceCount("[kcap0] kcapCreateDevice failed (0xC0000001)"), 1);
  EXPECT_EQ(sim_->traceCount("WdfIoQueueCreate"), 0);
  EXPECT_EQ(sim_->traceCount("[kcap0] kcapCreateDevice SUCCESS"), 1);  // the second function
  std::string answer;
  ASSERT_TRUE(sim_->control("status", &answer));
  EXPECT_NE(answer.find("fn0 (no device): "), std::string::npos) << answer;
  EXPECT_NE(answer.find("fn1 kcap0: "), std::string::npos) << answer;
}

// Two functions for each 8032 and one for the 8008 make five. The map 0xF has bits 0 to 3 set, so
// indexes 0 to 3 are taken and the fifth function finds none.
TEST_F(SimTest, FifthFunctionIsRefused) {
  startSim({"--board", "8032", "--board", "8032", "--board", "8008"});
  EXPECT_EQ(sim_->traceCount("All devices in use: deviceMap=0xF"), 1);
  std::vector<std::string> paths;
  EXPECT_EQ(EnumerateDeviceInterfaces(paths), 4);
}

TEST_F(SimTest, MoreThanSixteenMessagesStopAtTheTable) {
  startSim({"--board", "8008,msi=32"});
  // The trace numbers objects from 1 but messages count from 0, so object 16 serves message 15,
  // the last one that has an event.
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
    // The block closes the stream, so the file has its full size before the start reads it.
    // Seeking to 8388608 and writing one byte gives 8388609 bytes without writing out the gap.
    std::ofstream o(big, std::ios::binary);
    o.seekp(0x800000);  // one byte more than the kernel slot
    o.put(1);
  }
  sim::Registry reg(root_.path());
  reg.createKey(kParameters, false, nullptr);
  reg.setDword(kParameters, "FwEnableLoad", 1);
  // The other two images are the real ones, which leaves the kernel as the only file that can fail
  // the start.
  reg.setString(kParameters, "FwEnvscr", std::string(KCAP_FIRMWARE_DIR) + "/kcap-envscr.img");
  reg.setString(kParameters, "FwKernel", big);
  reg.setString(kParameters, "FwFilesys", std::string(KCAP_FIRMWARE_DIR) + "/kcap-rootfs.img");
  startSim({"--board", "8008", "--keep-registry"});
  EXPECT_EQ(sim_->traceCount("ERROR file of 8388609 bytes exceeds its 8388608 byte slot"), 1);
  EXPECT_EQ(sim_->traceCount("UBOOT ACK SUCCESS"), 0);
  EXPECT_NE(sim_->output().find("not started: STATUS_FILE_TOO_LARGE (0xC0000904)"), std::string::npos) << sim_->output();
}

// What a set of BARs must lead to. The device region is the sum of the windows in use, and a
// skipped one adds nothing to it.
struct BarLayout {
  const char* board;
  const char* window;  // the movable window the driver picks
  uint32_t deviceSize;
  int skipped;
};

class BarLayouts : public SimTest, public ::testing::WithParamInterface<BarLayout> {};

TEST_P(BarLayouts, WindowAndDeviceRegionFollowTheBars) {
  const BarLayout& b = GetParam();
  startSim({"--board", b.board, "--no-firmware-load"});
  EXPECT_EQ(sim_->traceCount("Skipping CmResourceTypeMemory"), b.skipped);
  KcapDevice dev;
  ASSERT_EQ(dev.OpenBoardDevice(pathOfIndex(0)), 0);
  ASSERT_EQ(dev.IoctlGetRegionInfo(), 0);
  EXPECT_EQ(dev.deviceWindow().size, b.deviceSize);
  EXPECT_EQ(dev.hostWindow().size, KCAP_HOST_REGION_SIZE);
  // A copy moves the window the driver picked.
  uint32_t word = 0x600DF00D;
  ASSERT_EQ(dev.IoctlLoadFirmware(&word, 4, 0x88000000, 0), 0);
  EXPECT_EQ(sim_->traceCount(std::string("Mapping PciRegion[") + b.window + "] to deviceMemOffset 0x88000000"), 1);
}

// The larger window is picked and the lower number wins a tie. In the first layout 0x800000 +
// 0x1000000 gives 0x1800000 and window 2 is larger; in the second, two of 0x800000 give 0x1000000
// and window 1. The third keeps the first one's result because its extra BAR is left out.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BarLayouts,
    ::testing::Values(BarLayout{"8008", "2", 0x1800000, 0},                           // 8 MiB + 16 MiB
                      BarLayout{"8008,bar1=0x800000,bar2=0x800000", "1", 0x1000000, 0},  // equal: the first
                      BarLayout{"8008,bar3=0x2000000", "2", 0x1800000, 1}));            // 32 MiB skipped

TEST_F(SimTest, AWindowTooSmallForTheHandshakeFailsTheStart) {
  startSim({"--board", "8008,bar1=0x10000,bar2=0x20000"});
  EXPECT_EQ(sim_->traceCount("ERROR window too small for the boot handshake"), 1);
  EXPECT_NE(sim_->output().find("not started: STATUS_DEVICE_CONFIGURATION_ERROR (0xC0000182)"), std::string::npos)
      << sim_->output();
}

// The same small windows as in the test above, but with no firmware load there is no handshake to
// fail. The device starts, and it is left to MapBoardDevice to refuse it.
TEST_F(SimTest, ShortWindowsAreRefusedByTheLibrary) {
  startSim({"--board", "8008,bar1=0x10000,bar2=0x20000", "--no-firmware-load"});
  KcapDevice dev;
  EXPECT_EQ(dev.MapBoardDevice(pathOfIndex(0)), IPC_MAP_FAILED);
  EXPECT_FALSE(dev.IsOpen());
  KcapDevice again;  // and nothing stayed open
  EXPECT_EQ(again.OpenBoardDevice(pathOfIndex(0)), 0);
}

TEST_F(SimTest, MissingEnableValueFailsTheStart) {
  sim::Registry reg(root_.path());
  reg.createKey(kParameters, false, nullptr);
  // FwEnableLoad is the one value left out, so the single failed query must be its own. The paths
  // name no real image, yet the start has to end with the missing value's status and not with a
  // file error.
  reg.setString(kParameters, "FwEnvscr", "x");
  reg.setString(kParameters, "FwKernel", "x");
  reg.setString(kParameters, "FwFilesys", "x");
  startSim({"--board", "8008", "--keep-registry"});
  EXPECT_EQ(sim_->traceCount("WdfRegistryQuery (0xC0000034)"), 1);
  EXPECT_NE(sim_->output().find("not started: STATUS_OBJECT_NAME_NOT_FOUND (0xC0000034)"), std::string::npos)
      << sim_->output();
}

}  // namespace
}  // namespace kcap::test
