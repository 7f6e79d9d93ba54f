// A 0x8008 board and a 0x8032 board under kcapsim, reached through the
// host's device access: enumeration, windows shared with the board side,
// doorbells both ways, processor state and exclusive open.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "kcap/sim/shm.h"

// The tests meet each simulated function from two ends: KcapDevice is the host's access, and
// pcie::BoardPort, attached to the same sim root and device index, is the board's. A test acts at
// one end and reads the effect at the other, through window memory, doorbell sequence numbers,
// event waiters or the simulator's trace. The simulator runs as a separate program, so a test
// takes its starting count first, then acts, then waits or polls up to a deadline. The
// exclusive-open test also needs a second host process, which a helper starts and which reports
// through a pipe.
extern char** environ;

namespace kcap::test {
namespace {

constexpr int kLongWaitMs = 20000;

// Two boards give three functions, because the 0x8032 board has two processors. Device index 0 is
// the 0x8008, and 1 and 2 are the processors of the 0x8032.
class TwoBoards : public SimTest {
 protected:
  // The base SetUp has to come first: it sets KCAP_SIM_ROOT, and the host calls used here take no
  // root argument.
  void SetUp() override {
    SimTest::SetUp();
    // fn0: 0x8008 on bus 7 (kcap0); fn1, fn2: 0x8032 on buses 3 and 4.
    startSim({"--board", "8008,bus=7", "--board", "8032,bus=3"});
  }
};

// Two orders meet here. The kcap number follows the --board arguments, while the list is sorted by
// bus: buses 3, 4 and 7 put kcap1 first and kcap0 last.
TEST_F(TwoBoards, EnumeratesFunctionsInBusOrderWithTheirIdentity) {
  std::vector<BoardDeviceInfo> boards;
  ASSERT_EQ(EnumerateBoardDevices(boards), 3);
  ASSERT_EQ(boards.size(), 3u);
  const uint16_t devices[] = {0x8032, 0x8032, 0x8008};
  const char* tags[] = {"\\kcap1bus3", "\\kcap2bus4", "\\kcap0bus7"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(boards[i].path);
    EXPECT_TRUE(boards[i].opened);
    EXPECT_NE(boards[i].path.find(tags[i]), std::string::npos);
    EXPECT_EQ(boards[i].vendorId(), KCAP_PCI_VENDOR_ID);
    EXPECT_EQ(boards[i].deviceId(), devices[i]);
    EXPECT_EQ(boards[i].revision, "A1");
    EXPECT_EQ(boards[i].driver.manufacturer, "Varnok");
    EXPECT_EQ(boards[i].driver.provider, "Varnok");
    EXPECT_EQ(boards[i].driver.version[0], 1u);
    EXPECT_GT(boards[i].driver.dateSeconds, 0);
    char version[64];
    // The four numbers are joined with dots so that they can be compared with the version text as
    // a whole.
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", boards[i].firmware.version[0], boards[i].firmware.version[1],
                  boards[i].firmware.version[2], boards[i].firmware.version[3]);
    EXPECT_EQ(std::string(version), KCAP_FIRMWARE_VERSION_TEXT);
    EXPECT_GT(boards[i].firmware.buildTime, 0);
  }
  // The two processors of the 0x8032 board carry one serial.
  EXPECT_EQ(boards[0].serial, boards[1].serial);
  EXPECT_NE(boards[0].serial, boards[2].serial);
  EXPECT_EQ(boards[0].assembly, "ASM-8032-0");
  EXPECT_EQ(boards[1].assembly, "ASM-8032-1");
}

TEST_F(TwoBoards, WindowsCarryBytesBetweenHostAndBoard) {
  // One function of each board: index 0 is the 0x8008, index 2 the second processor of the 0x8032.
  for (uint32_t index : {0u, 2u}) {
    SCOPED_TRACE(index);
    KcapDevice dev;
    ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(index)), 0);
    ASSERT_EQ(dev.deviceIndex(), index);
    pcie::BoardPort port;
    ASSERT_EQ(port.attach(root_.path(), index), 0);

    // Host to board: the odd regions lie in board memory (window 0 there).
    pcie::Window board0 = port.window0();
    // Region 3 starts 4 MiB into the window and is 20 MiB long, so its last bytes end exactly at
    // 24 MiB. A smaller window would make the reads below run past its end.
    ASSERT_GE(board0.size, 24u << 20);
    for (uint32_t r = 1; r < kRegionCount; r += 2) {
      IpcRegion region;
      ASSERT_EQ(dev.GetRegion(r, region), 0);
      // The host address is turned into a distance from the start of the device window. The same
      // distance from the start of the board's window 0 must then reach the same byte.
      size_t offset = static_cast<size_t>(region.pointer - static_cast<uint8_t*>(dev.deviceWindow().pUserAddr));
      // The first and the last eight bytes of the region are tried, so a mapping that stops short
      // of the region's end shows up.
      for (size_t at : {size_t{0}, region.size - 8}) {
        // The value names its own place, so a write that lands elsewhere can't pass for the right
        // one. Region 3 at its first byte has offset 0x400000 and gives 0xC0DE000300400000.
        uint64_t value = 0xC0DE000000000000ull | (uint64_t{r} << 32) | (offset + at);
        std::memcpy(region.pointer + at, &value, 8);
        uint64_t seen = 0;
        std::memcpy(&seen, board0.data + offset + at, 8);
        EXPECT_EQ(seen, value) << "region " << r << " offset " << at;
      }
    }
    // Board to host: each outbound window reaches its own host chunk.
    pcie::Window board1;
    ASSERT_EQ(port.mapOutbound(&board1), 0);
    // The 24 chunks are 1 MiB each, and the value carries index and chunk: index 2, chunk 5 writes
    // 0xB0A00205 at 0x500080. The whole set is written before the first read, so two chunks that
    // shared one target would show as a wrong value in the earlier one.
    for (uint32_t n = 0; n < 24; ++n) {
      uint32_t value = 0xB0A00000u | (index << 8) | n;
      std::memcpy(board1.data + n * 0x100000u + 0x80, &value, 4);
    }
    auto* host = static_cast<uint8_t*>(dev.hostWindow().pUserAddr);
    for (uint32_t n = 0; n < 24; ++n) {
      uint32_t seen = 0;
      std::memcpy(&seen, host + n * 0x100000u + 0x80, 4);
      EXPECT_EQ(seen, 0xB0A00000u | (index << 8) | n) << "chunk " << n;
    }
  }
}

TEST_F(TwoBoards, BoardDoorbellWakesEveryWaiterOnEventZero) {
  KcapDevice dev;
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(1)), 0);
  pcie::BoardPort port;
  ASSERT_EQ(port.attach(root_.path(), 1), 0);
  // Opened only to count the waiters; the test neither sets nor waits on it.
  sim::SharedEvent event;
  ASSERT_TRUE(event.open(root_.path(), "kcap1.msi0"));

  constexpr int kWaiters = 4;
  int results[kWaiters];
  std::vector<std::thread> threads;
  // The threads pass channels 0 to 3, yet their wake-ups are all expected in counters(0). i is
  // captured by value, so each thread fills its own slot of results, which is read after the
  // joins.
  for (int i = 0; i < kWaiters; ++i)
    threads.emplace_back([&, i] { results[i] = dev.WaitNotification(kLongWaitMs, static_cast<uint32_t>(i)); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
  // The pulse reaches only threads that already wait, so the doorbell must not ring before the
  // fourth is in place. A late thread would sit out its 20 seconds and return a time-out. The
  // deadline turns a thread that never arrives into a failed check instead of a hang.
  while (event.waiters() < kWaiters && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  port.raiseMsi(0);
  for (auto& t : threads) t.join();
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(results[i], 0) << "waiter " << i;
  EXPECT_EQ(dev.counters(0).signalled.load(), static_cast<uint64_t>(kWaiters));
  // A pulse is gone once delivered: a later wait runs into its time-out.
  EXPECT_EQ(dev.WaitNotification(100, 0), IPC_TIMEOUT);
  EXPECT_EQ(dev.counters(0).timedOut.load(), 1u);
}

TEST_F(TwoBoards, TwoQuickMessagesNeverQueueTwoDeferredCalls) {
  KcapDevice dev;
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(0)), 0);
  pcie::BoardPort port;
  ASSERT_EQ(port.attach(root_.path(), 0), 0);
  port.raiseMsi(0);
  port.raiseMsi(0);
  // The doorbell trace reports the interrupt's counters.
  std::string line;
  // The counters are printed when the host rings a doorbell, so each turn rings again until a line
  // shows both interrupts. With a sleep of 1 ms a turn, the limit is about 20 seconds or more.
  for (int i = 0; i < kLongWaitMs && line.empty(); ++i) {
    ASSERT_EQ(dev.Notify(0), 0);
    std::string trace = sim_->trace();
    // The space after the 2 keeps counts such as 20 from matching, and rfind takes the newest such
    // line.
    size_t at = trace.rfind("Received Interrupt Counts [irq0]: rawCount=2 ");
    if (at != std::string::npos) line = trace.substr(at, trace.find('\n', at) - at);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(line.empty());
  unsigned raw = 0, dpc = 0, sig = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "Received Interrupt Counts [irq0]: rawCount=%u  dpcCount=%u  sigCount=%u", &raw,
                        &dpc, &sig),
            3)
      << line;
  EXPECT_EQ(raw, 2u);
  // The second interrupt may come while the deferred call of the first is still queued and then
  // share it, or come later and get its own. Both 1 and 2 are therefore right.
  EXPECT_GE(dpc, 1u);
  EXPECT_LE(dpc, 2u);
  EXPECT_EQ(sig, dpc);  // nobody left the event set
}

TEST(Kcapsim, ASecondInstanceOnOneSimRootIsRefused) {
  // The root is declared before the two simulators, so it is destroyed after them.
  TempRoot root;
  Kcapsim first(root.path()), second(root.path());
  ASSERT_TRUE(first.start({"--board", "8008", "--time-scale", "0.5"}));
  EXPECT_FALSE(second.start({"--board", "8008"}));
  EXPECT_NE(second.output().find("another kcapsim serves"), std::string::npos) << second.output();
  std::string answer;
  EXPECT_TRUE(first.control("status", &answer));  // the first one still serves
  EXPECT_NE(answer.find("fn0 kcap0:"), std::string::npos);
}

TEST_F(TwoBoards, SendInterruptReachesTheBoard) {
  KcapDevice dev;
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(0)), 0);
  pcie::BoardPort port;
  ASSERT_EQ(port.attach(root_.path(), 0), 0);
  // The sequence is read before Notify. Read afterwards, it could already include the ring, and
  // waitDoorbell would wait for another one.
  uint32_t seq = port.doorbellSequence();
  ASSERT_EQ(dev.Notify(4), 0);
  ASSERT_TRUE(port.waitDoorbell(seq, kLongWaitMs));
  // Every channel rings the board's interrupt 0.
  EXPECT_EQ(port.lastDoorbell(), 0u);
  EXPECT_EQ(dev.Notify(16), IPC_INVALID_ARGUMENT);
  // The accepted call counts once, and the refused channel 16 adds nothing.
  EXPECT_EQ(port.doorbellSequence(), seq + 1);
}

TEST_F(TwoBoards, WaitProcessorStateNeedsTheStageAndAMovingTick) {
  KcapDevice dev;
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(2)), 0);
  pcie::BoardPort port;
  ASSERT_EQ(port.attach(root_.path(), 2), 0);
  // With the heartbeat stopped and the stage set, the first wait meets one condition of two. The
  // second wait meets the other one, and the third has both.
  port.setHeartbeat(false);
  port.setStage(3);
  EXPECT_EQ(WaitProcessorState(dev, 300, 3), IPC_TIMEOUT);  // stage reached, tick still
  port.setHeartbeat(true);
  EXPECT_EQ(WaitProcessorState(dev, 300, 4), IPC_TIMEOUT);  // tick moves, other stage
  EXPECT_EQ(WaitProcessorState(dev, kLongWaitMs, 3), 0);
}

// Opens a function in a child process that keeps it until killed.
pid_t holdInChild(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe, which carries the holder's one
  // line, "held" or "failed".
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  const char* argv[] = {KCAP_DEVICE_HOLDER, path.c_str(), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end. Otherwise the read below would never see the end of
  // the pipe when the child dies without a word or was never started.
  close(fds[1]);
  char line[16] = {};
  // This blocks until the holder has printed, which it does after mapping, so the function is
  // already taken when a pid is returned. One byte is left unread to keep the text terminated.
  ssize_t n = read(fds[0], line, sizeof line - 1);
  close(fds[0]);
  if (n <= 0 || std::strncmp(line, "held", 4) != 0) return -1;
  return pid;
}

TEST_F(TwoBoards, ExclusiveOpenSurvivesTheHoldersDeath) {
  std::string path = pathOfIndex(0);
  pid_t holder = holdInChild(path);
  ASSERT_GT(holder, 0);
  // Ends the child if a fatal assertion leaves the test early; without it the holder would pause
  // for ever.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{holder};
  {
    KcapDevice dev;
    EXPECT_EQ(dev.OpenBoardDevice(path), IPC_OPEN_FAILED);
    std::vector<BoardDeviceInfo> boards;
    EXPECT_EQ(EnumerateBoardDevices(boards), IPC_DEVICE_BUSY);
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The child is already reaped and its pid may be given to another process, so the destructor
  // must not signal it.
  reaper.pid = -1;
  // The kernel host notices the closed connection and releases the handle.
  KcapDevice dev;
  int rc = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
  // The release follows the holder's death with some delay, so early attempts may still be refused
  // and are repeated.
  while ((rc = dev.MapBoardDevice(path)) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rc, 0);
  // A normal close releases it at once.
  dev.UnmapBoardDevice();
  // No retry loop here: dev still exists but has been unmapped, and the next open must succeed at
  // the first attempt.
  KcapDevice again;
  EXPECT_EQ(again.MapBoardDevice(path), 0);
}

TEST_F(TwoBoards, RegionsPingAndImageFiles) {
  KcapDevice dev;
  ASSERT_EQ(dev.MapBoardDevice(pathOfIndex(0)), 0);
  // Filled with values that are not zero, so the checks below prove that a refused index clears
  // the result.
  IpcRegion r{reinterpret_cast<uint8_t*>(1), 5};
  EXPECT_EQ(dev.GetRegion(10, r), IPC_INVALID_ARGUMENT);
  EXPECT_EQ(r.pointer, nullptr);
  EXPECT_EQ(r.size, 0u);
  ASSERT_EQ(dev.GetRegion(3, r), 0);
  EXPECT_EQ(r.pointer, static_cast<uint8_t*>(dev.deviceWindow().pUserAddr) + (4u << 20));
  EXPECT_EQ(r.size, 20u << 20);

  pcie::BoardPort port;
  ASSERT_EQ(port.attach(root_.path(), 0), 0);
  uint32_t pings = port.function().state().pingCount.load();
  EXPECT_EQ(dev.Ping(), 0);
  for (int i = 0; i < kLongWaitMs && port.function().state().pingCount.load() == pings; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop ends at the first change; this check then demands exactly one ping.
  EXPECT_EQ(port.function().state().pingCount.load(), pings + 1);

  std::string empty = root_.path() + "/empty.img", image = root_.path() + "/update.img";
  { std::ofstream(empty, std::ios::binary); }
  { std::ofstream(image, std::ios::binary) << "UPDATE-IMAGE"; }
  // An empty file opens but yields no data, so it has a different error from the missing file
  // below.
  EXPECT_EQ(LoadImageFile(dev, empty, 0x88000000, 0), IPC_READ_FAILED);
  EXPECT_EQ(LoadImageFile(dev, root_.path() + "/missing.img", 0x88000000, 0), IPC_OPEN_FAILED);
  ASSERT_EQ(LoadImageFile(dev, image, 0x88000000, 0), 0);
  EXPECT_EQ(std::memcmp(port.boardMemory(0x88000000), "UPDATE-IMAGE", 12), 0);
}

TEST_F(TwoBoards, ClosingAHandleUnmapsItsWindows) {
  HANDLE h = CreateFile(pathOfIndex(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // One structure serves as input and output. The null address asks for a mapping, and the driver
  // puts the mapped address in its place.
  MapRegionRequest_t req{KCAP_DEVICE_REGION_OFFSET, 0, nullptr};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, KCAP_IOCTL_MAP_UNMAP_REGION, &req, sizeof req, &req, sizeof req, &got, nullptr));
  ASSERT_NE(req.pUserAddr, nullptr);
  // msync serves as a probe: it fails on an address range that is not mapped, where touching the
  // memory would kill the test.
  EXPECT_EQ(msync(req.pUserAddr, 4096, MS_ASYNC), 0);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_NE(msync(req.pUserAddr, 4096, MS_ASYNC), 0);  // gone with the handle
}

}  // namespace
}  // namespace kcap::test
