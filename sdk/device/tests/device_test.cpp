// Device access without a running kernel host, and the firmware trailer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "kcap/KcapDevice.h"
#include "kcap/sim/shm.h"

namespace kcap {
namespace {

// Gives each test its own empty directory as KCAP_SIM_ROOT, so no board or driver setting from
// elsewhere can show up.
class NoKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kcapdev-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("KCAP_SIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { sim::removeTree(root_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = root_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a test reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string root_;
};

TEST_F(NoKernel, FirmwareVersionComesFromTheLast256Bytes) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t v[4];
    int64_t time;
  };
  std::string tags = "<VERSION>1.3.5.129409</VERSION><TIME>1700000000</TIME>";
  // Zeros fill the tags up to exactly 256 bytes. In "tagged" the trailer starts at byte 1000,
  // right at the tags; in "tags too early" it starts at byte 300 of 556, past them. "short" has
  // valid tags but only 54 bytes.
  std::string padded = tags + std::string(256 - tags.size(), '\0');
  const Case cases[] = {
      {"short", tags, {0, 0, 0, 0}, 0},
      {"tagged", std::string(1000, 'x') + padded, {1, 3, 5, 129409}, 1700000000},
      {"tags too early", padded + std::string(300, 'x'), {0, 0, 0, 0}, 0},
      {"no tags", std::string(512, 'y'), {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareInfo fw = ReadFirmwareVersion(write(c.name, c.bytes));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fw.version[i], c.v[i]);
    EXPECT_EQ(fw.buildTime, c.time);
  }
  FirmwareInfo none = ReadFirmwareVersion(root_ + "/missing");
  EXPECT_EQ(none.version[0], 0u);
}

TEST_F(NoKernel, ClosedDeviceAnswersNotOpen) {
  KcapDevice dev;
  IpcRegion r{reinterpret_cast<uint8_t*>(1), 5};
  EXPECT_EQ(dev.GetRegion(0, r), IPC_NOT_OPEN);
  EXPECT_EQ(dev.Notify(0), IPC_NOT_OPEN);
  EXPECT_EQ(dev.WaitNotification(10, 0), IPC_NOT_OPEN);
  EXPECT_EQ(dev.Ping(), IPC_NOT_OPEN);
  GpRegisters_t gp;
  EXPECT_EQ(dev.IoctlReadGpRegisters(gp), IPC_NOT_OPEN);
  // 16 is out of range, and the range is checked before the handle.
  EXPECT_EQ(dev.IoctlSendInterrupt(16), IPC_INVALID_ARGUMENT);
  EXPECT_EQ(dev.WaitMsiEvent(10, 0), IPC_NOT_OPEN);
  // The image exists, so the status can only come from the closed device.
  EXPECT_EQ(LoadImageFile(dev, write("img", "abc"), 0x88000000, 0), IPC_NOT_OPEN);
  // The first register read fails, so this returns without waiting.
  EXPECT_EQ(WaitProcessorState(dev, 10, 3), IPC_NOT_OPEN);
  EXPECT_FALSE(dev.IsOpen());
  dev.UnmapBoardDevice();  // nothing to undo
}

TEST_F(NoKernel, NothingToFindOrOpen) {
  std::vector<BoardDeviceInfo> boards;
  EXPECT_EQ(EnumerateBoardDevices(boards), 0);
  EXPECT_TRUE(boards.empty());
  KcapDevice dev;
  EXPECT_EQ(dev.OpenBoardDevice("\\\\?\\pci#nothing"), IPC_OPEN_FAILED);
  EXPECT_EQ(dev.MapBoardDevice("\\\\?\\pci#nothing"), IPC_OPEN_FAILED);
  std::string path;
  EXPECT_EQ(ReadFirmwareFilesysPath(path), IPC_NOT_FOUND);
  DriverInfo info;
  EXPECT_EQ(ReadDriverInfo("\\\\?\\pci#nothing", info), IPC_NOT_FOUND);
  // The constructor stops at the failed open, leaving identity zeroed and the vendor id 0.
  BoardDeviceInfo record("\\\\?\\pci#nothing");
  EXPECT_FALSE(record.opened);
  EXPECT_EQ(record.vendorId(), 0);
}

}  // namespace
}  // namespace kcap
