// The virtual function as both sides see it: registers, doorbells and MSI,
// inbound and outbound address translation.
#include <chrono>
#include <cstring>
#include <thread>

#include "root_dir.h"
#include "kcap/pcie/function.h"

namespace kcap::test {
namespace {

using namespace kcap::pcie;

// Drives one virtual function from both ends: host_ creates it under a temporary root, board_
// attaches to the same root and index, and what one side does is checked through the other.
// Attaching comes after creating, since the board joins what the host has set up. Tests also reach
// into the shared state directly, to force a boot state or take the link down without running a
// boot loader.
class FunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FunctionConfig cfg;
    cfg.vendorId = 0x1D4B;
    cfg.deviceId = KCAP_PCI_DEVICE_8032;
    cfg.busNumber = 5;
    std::memcpy(cfg.serial, "SERIAL-1", 8);
    ASSERT_TRUE(host_.create(root_.path(), 0, cfg));
    // Success is 0 here, while create reports it as true.
    ASSERT_EQ(board_.attach(root_.path(), 0), 0);
  }
  // Members are destroyed in reverse order, so board and host let go before the directory is
  // removed.
  RootDir root_;
  Function host_;
  BoardPort board_;
};

TEST_F(FunctionTest, ResetLeavesIdentityEepromAndBootLoaderStage) {
  // The first config word holds the device id in its upper half and the vendor id in its lower:
  // 0x8032 and 0x1D4B give 0x80321D4B.
  EXPECT_EQ(host_.configRead(0), 0x80321D4Bu);
  EXPECT_EQ(host_.deviceMemorySize(), 24u << 20);
  EXPECT_EQ(host_.hostReadReg(FIRMWARE_STAGE_REG), KCAP_STAGE_BOOT_LOADER);
  KCAP_EEPROM_IMAGE e;
  ASSERT_TRUE(host_.boardRead(KCAP_EEPROM_ADDRESS, &e, sizeof e));
  EXPECT_EQ(e.vendorId, 0x1D4B);
  EXPECT_EQ(e.deviceId, 0x8032);
  EXPECT_STREQ(std::string(e.serial, 16).c_str(), "SERIAL-1");
}

TEST_F(FunctionTest, DoorbellWakesTheBoardAndMsiCountsPerMessage) {
  // Taken before the thread starts, so a ring that comes ahead of the wait still counts as new.
  uint32_t seen = board_.doorbellSequence();
  std::thread ringer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host_.hostWriteReg(KCAP_REG_MSI_IRQ, 15);
  });
  EXPECT_TRUE(board_.waitDoorbell(seen, 20000));
  ringer.join();
  EXPECT_EQ(board_.lastDoorbell(), 15u);
  EXPECT_EQ(host_.state().doorbellCount[15].load(), 1u);
  // With the current sequence as the starting point no ring is outstanding, so the wait runs out
  // and returns false.
  EXPECT_FALSE(board_.waitDoorbell(board_.doorbellSequence(), 10));
  // Raising the same message twice counts twice; the two are not merged.
  board_.raiseMsi(2);
  board_.raiseMsi(2);
  EXPECT_EQ(host_.state().msiRaised[2].load(), 2u);
  EXPECT_EQ(host_.state().msiSeq.load(), 2u);
}

// The heartbeat tick moves only while the firmware runs with its heartbeat
// on, as the host and the board read it; switched off it keeps its count,
// and switched on again it goes on from there.
TEST_F(FunctionTest, HeartbeatTicksWhileTheFirmwareRunsWithItOn) {
  struct Case {
    BootState state;
    bool heartbeat;
    bool moves;
  } cases[] = {
      {kRunning, true, true},
      {kRunning, false, false},
      {kBootLoader, true, false},
      {kBooting, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " heartbeat " << c.heartbeat);
    host_.state().bootState.store(c.state);
    board_.setHeartbeat(c.heartbeat);
    // Read after state and heartbeat are set, so ticks from the previous case don't count as
    // movement in this one.
    const uint32_t before = host_.hostReadReg(FIRMWARE_TICK_REG);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host_.hostReadReg(FIRMWARE_TICK_REG) != before, c.moves);
    EXPECT_EQ(board_.readReg(FIRMWARE_TICK_REG) != before, c.moves);
  }
  host_.state().bootState.store(kRunning);
  board_.setHeartbeat(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  board_.setHeartbeat(false);
  const uint32_t frozen = host_.hostReadReg(FIRMWARE_TICK_REG);
  // The 5 ms sleep gives at least one tick per millisecond; a count kept from earlier cases can
  // only add to it.
  EXPECT_GE(frozen, 5u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(host_.hostReadReg(FIRMWARE_TICK_REG), frozen);
  board_.setHeartbeat(true);
  // Had the 500 ms pause been counted, the difference would be 500 or more. Unsigned subtraction
  // keeps it right even if the counter wraps.
  EXPECT_LT(host_.hostReadReg(FIRMWARE_TICK_REG) - frozen, 500u) << "no jump over the time it was off";
  host_.resetToBootLoader();
  EXPECT_EQ(host_.hostReadReg(FIRMWARE_TICK_REG), 0u);
}

TEST_F(FunctionTest, LinkDownReadsAllOnesAndDropsWrites) {
  // Gives the register a value other than all ones while the link is up, so the 0xFFFFFFFF below
  // comes from the link state.
  board_.setStage(2);
  host_.state().linkUp.store(0);
  EXPECT_EQ(host_.hostReadReg(FIRMWARE_STAGE_REG), 0xFFFFFFFFu);
  EXPECT_EQ(host_.configRead(0), 0xFFFFFFFFu);
  uint32_t seq = board_.doorbellSequence();
  host_.hostWriteReg(KCAP_REG_MSI_IRQ, 1);
  EXPECT_EQ(board_.doorbellSequence(), seq);
  uint8_t buf[4];
  // A read over a dead link still succeeds; only the data, all ones, tells the host.
  ASSERT_TRUE(host_.hostReadBar(1, 0, buf, 4));
  EXPECT_EQ(buf[0], 0xFF);
}

TEST_F(FunctionTest, InboundEntryMovesTheWindow) {
  uint32_t v = 0x11223344;
  ASSERT_TRUE(host_.hostWriteBar(2, 0x10, &v, 4));
  uint32_t seen = 0;
  // BAR 2 starts 8 MiB into the board's window, so host offset 0x10 lands at 0x800010.
  std::memcpy(&seen, board_.window0().data + 0x800000 + 0x10, 4);
  EXPECT_EQ(seen, v);
  // Re-point entry 1 (BAR 2) at the handshake area.
  host_.hostWriteReg(KCAP_REG_IB_OFFSET(1), KCAP_HANDSHAKE_ADDRESS);
  v = 0x5555;
  // With the window at the handshake area, offset 0x3FFFC, the last word of its first 256 KiB, is
  // the boot flag.
  ASSERT_TRUE(host_.hostWriteBar(2, 0x3FFFC, &v, 4));
  std::memcpy(&seen, board_.boardMemory(KCAP_BOOTFLAG_ADDRESS), 4);
  EXPECT_EQ(seen, 0x5555u);
  // Starts at 0xFFFFFE and would end 2 bytes beyond the 16 MiB BAR; the write is refused although
  // its first half fits.
  EXPECT_FALSE(host_.hostWriteBar(2, 0x1000000 - 2, &v, 4));  // past the BAR
  host_.restoreInbound();
  EXPECT_EQ(host_.inboundTarget(2), kDeviceRegionBase + 0x800000u);
}

TEST_F(FunctionTest, OutboundWindowsFollowTheTranslationRegisters) {
  sim::makeDirs(root_.path() + "/kernel");
  sim::SharedFile physmem;
  ASSERT_TRUE(physmem.create(hostMemoryPath(root_.path()), kHostChunks * kHostChunkSize));
  Window w;
  EXPECT_EQ(board_.mapOutbound(&w), -7);  // translation off
  for (unsigned n = 0; n < KCAP_OB_WINDOWS; ++n) {
    uint64_t phys = hostChunkPhys(100 + n);
    host_.hostWriteReg(KCAP_REG_OB_OFFSET_HI(n), static_cast<uint32_t>(phys >> 32));
    host_.hostWriteReg(KCAP_REG_OB_OFFSET_INDEX(n), static_cast<uint32_t>(phys) | 1);
  }
  // Switched on only after every window has its address, by setting one bit and keeping the rest
  // of the register.
  host_.hostWriteReg(KCAP_REG_CMD_STATUS, host_.hostReadReg(KCAP_REG_CMD_STATUS) | KCAP_CMD_OB_XLT_EN);
  ASSERT_EQ(board_.mapOutbound(&w), 0);
  for (unsigned n = 0; n < KCAP_OB_WINDOWS; ++n) {
    // Each window gets its own value, so swapped windows would show: window 3 writes 4, expected
    // in chunk 103. Indexing chunks by window size needs the two sizes to be equal.
    w.data[n * KCAP_OB_WINDOW_SIZE + 1] = static_cast<uint8_t>(n + 1);
    EXPECT_EQ(physmem.data()[(100 + n) * KCAP_OB_WINDOW_SIZE + 1], n + 1) << n;
  }
  // A window pointing between the chunks is refused.
  host_.hostWriteReg(KCAP_REG_OB_OFFSET_INDEX(3), static_cast<uint32_t>(hostChunkPhys(5) + kHostChunkSize) | 1);
  EXPECT_EQ(board_.mapOutbound(&w), -7);
}

TEST(HostMemory, ChunkAddressesAreDistinctAndMapBack) {
  for (unsigned c = 0; c < kHostChunks; ++c) {
    uint64_t off = 0;
    // Mapping back to a different offset for each chunk also proves that no two chunks share an
    // address.
    ASSERT_TRUE(hostPhysToOffset(hostChunkPhys(c) + 0x1234, &off));
    EXPECT_EQ(off, c * kHostChunkSize + 0x1234);
  }
  uint64_t off;
  // Neighbouring chunks are not adjacent in physical addresses, so code can't run from one into
  // the next.
  EXPECT_NE(hostChunkPhys(1), hostChunkPhys(0) + kHostChunkSize);
  EXPECT_FALSE(hostPhysToOffset(kHostPhysBase - 1, &off));
}

}  // namespace
}  // namespace kcap::test
