// The virtual PCIe function of one system-on-chip: configuration dword,
// BAR0 application registers, board memory behind the memory BARs, MSI
// towards the host and the doorbell from the host. All of it lives in files
// under <sim root>/pcie so that the kernel host and the board processes
// share it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kcap/sim/shm.h"

namespace kcap::pcie {

// Device ids of the maker's boards.
constexpr uint16_t kDeviceId8008 = 0x8008;
constexpr uint16_t kDeviceId8032 = 0x8032;

// BAR0 application registers.
namespace reg {
constexpr uint32_t kCmdStatus = 0x004;
constexpr uint32_t kCmdObEnable = 1u << 1;
constexpr uint32_t kCmdIbEnable = 1u << 2;
constexpr uint32_t kObSize = 0x030;
constexpr uint32_t kMsiIrq = 0x054;
constexpr uint32_t kGp0 = 0x070;
constexpr uint32_t kGp1 = 0x074;  // firmware tick
constexpr uint32_t kGp2 = 0x078;  // firmware stage
constexpr uint32_t kGp3 = 0x07C;
constexpr uint32_t obOffsetIndex(unsigned n) { return 0x200 + 8 * n; }
constexpr uint32_t obOffsetHi(unsigned n) { return 0x204 + 8 * n; }
constexpr uint32_t ibBar(unsigned m) { return 0x300 + 16 * m; }
constexpr uint32_t ibStartLo(unsigned m) { return 0x304 + 16 * m; }
constexpr uint32_t ibStartHi(unsigned m) { return 0x308 + 16 * m; }
constexpr uint32_t ibOffset(unsigned m) { return 0x30C + 16 * m; }
constexpr unsigned kInboundEntries = 4;
}  // namespace reg

// Mailbox commands in gp0.
constexpr uint32_t kMailboxPing = 0xAAAA;
constexpr uint32_t kMailboxReset = 0xDEAD;

constexpr unsigned kOutboundWindows = 24;
constexpr uint64_t kOutboundWindowSize = 0x100000;
constexpr unsigned kMaxBars = 6;
constexpr unsigned kMaxMsi = 32;
constexpr uint32_t kRegBarSize = 0x1000;
constexpr uint64_t kBoardMemorySize = 1ull << 32;  // the board's 32-bit address space

// Board addresses the boot loader and the driver agree on.
constexpr uint32_t kEepromAddress = 0x4043FE00;
constexpr uint32_t kEepromSize = 256;
constexpr uint32_t kHandshakeWindow = 0x40400000;
constexpr uint32_t kBootflagAddress = kHandshakeWindow + 0x3FFFC;
constexpr uint32_t kBootGo = 0x5555;
constexpr uint32_t kBootAck = 0xAAAA;
constexpr uint32_t kEnvscrAddress = 0x80400000;
constexpr uint32_t kKernelAddress = 0x80800000;
constexpr uint32_t kFilesysAddress = 0x81000000;
constexpr uint32_t kFilesysLimit = 0x83000000;  // end of the root-filesystem slot
// Where the memory BARs point after reset: the shared ring area.
constexpr uint32_t kDeviceRegionBase = 0x90000000;

// Firmware stages in gp2.
constexpr uint32_t kStageBootLoader = 1;
constexpr uint32_t kStageLinux = 2;

// Host memory: 1 MiB chunks of the kernel host's physical memory file, each
// with its own synthetic physical address.
constexpr uint64_t kHostChunkSize = 0x100000;
constexpr unsigned kHostChunks = 128;
constexpr uint64_t kHostPhysBase = 0x140000000ull;
uint64_t hostChunkPhys(unsigned chunk);
// File offset of a host physical address; false outside host memory.
bool hostPhysToOffset(uint64_t phys, uint64_t* offset);
std::string hostMemoryPath(const std::string& root);

// What a function looks like; written once by the kernel host at creation.
struct FunctionConfig {
  uint16_t vendorId = 0;
  uint16_t deviceId = kDeviceId8008;
  uint32_t busNumber = 0;
  uint32_t msiMessages = 4;
  uint32_t barSize[kMaxBars] = {kRegBarSize, 0x800000, 0x1000000, 0, 0, 0};
  char serial[16] = {};
  char boardName[16] = {};
  char revision[16] = {};
  char assembly[16] = {};
  uint32_t board = 0;      // board number
  uint32_t processor = 0;  // system-on-chip index on the board
};

// Boot-loader model states.
enum BootState : uint32_t {
  kBootLoader = 0,  // waiting for the handshake
  kBooting = 1,     // acknowledged, unpacking the images
  kRunning = 2,     // firmware running
  kBootFailed = 3,  // images could not be booted
};

// Shared state page of a function (page 1 of its control file).
struct FunctionState {
  uint32_t magic;
  uint32_t version;
  uint32_t configDword0;  // vendor id | device id << 16
  uint32_t busNumber;
  uint32_t msiMessages;
  uint32_t board;
  uint32_t processor;
  uint32_t configReadFails;  // the bus answers configuration reads with an error
  uint32_t barSize[kMaxBars];
  uint32_t barDefaultTarget[kMaxBars];
  uint64_t barBus[kMaxBars];
  char serial[16];
  char boardName[16];
  char revision[16];
  char assembly[16];
  std::atomic<uint32_t> linkUp;
  std::atomic<uint32_t> heartbeatEnabled;
  std::atomic<uint32_t> bootState;
  std::atomic<uint32_t> pingCount;
  std::atomic<uint32_t> resetCount;
  // Board to host: MSI messages raised, and a sequence to sleep on.
  std::atomic<uint32_t> msiSeq;
  std::atomic<uint32_t> msiRaised[kMaxMsi];
  // Host to board: doorbell writes, and a sequence to sleep on.
  std::atomic<uint32_t> doorbellSeq;
  std::atomic<uint32_t> lastDoorbell;
  std::atomic<uint32_t> doorbellCount[kMaxMsi];
};
static_assert(offsetof(FunctionState, barBus) == 80, "state layout");
static_assert(offsetof(FunctionState, linkUp) == 192, "state layout");
static_assert(offsetof(FunctionState, msiRaised) == 216, "state layout");
static_assert(sizeof(FunctionState) == 480, "state layout");
static_assert(sizeof(FunctionState) <= 4096, "state fits its page");

constexpr uint32_t kStateMagic = 0x6B706366;  // "fcpk"

// One virtual function, as mapped into this process. Both the kernel host
// (host-side accessors) and board processes (board-side accessors) use it.
class Function {
 public:
  Function() = default;
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;

  static std::string dirOf(const std::string& root);
  // Creates the function's files (fresh reset state). index: 0..
  bool create(const std::string& root, unsigned index, const FunctionConfig& cfg);
  // Attaches to a function the kernel host created.
  bool attach(const std::string& root, unsigned index);
  bool isOpen() const { return state_ != nullptr; }
  unsigned index() const { return index_; }
  const std::string& root() const { return root_; }

  FunctionState& state() const { return *state_; }
  uint16_t vendorId() const { return static_cast<uint16_t>(state_->configDword0); }
  uint16_t deviceId() const { return static_cast<uint16_t>(state_->configDword0 >> 16); }
  unsigned barCount() const;
  uint32_t barSize(unsigned bar) const { return bar < kMaxBars ? state_->barSize[bar] : 0; }
  uint64_t barBus(unsigned bar) const { return bar < kMaxBars ? state_->barBus[bar] : 0; }
  // Sum of the memory BARs after the register BAR.
  uint64_t deviceMemorySize() const;

  // --- host side (what a read or write over the link does) ---
  uint32_t configRead(uint32_t offset) const;
  uint32_t hostReadReg(uint32_t offset) const;
  void hostWriteReg(uint32_t offset, uint32_t value);
  // Memory BAR access through the inbound translation; false when the
  // range leaves the BAR.
  bool hostReadBar(unsigned bar, uint64_t offset, void* dst, size_t len) const;
  bool hostWriteBar(unsigned bar, uint64_t offset, const void* src, size_t len);
  // Board address a memory BAR's first byte reaches now.
  uint32_t inboundTarget(unsigned bar) const;

  // --- board side ---
  uint32_t reg(uint32_t offset) const;
  void setReg(uint32_t offset, uint32_t value);
  uint8_t* boardMemory() const { return mem_.data(); }
  bool boardRead(uint32_t addr, void* dst, size_t len) const;
  bool boardWrite(uint32_t addr, const void* src, size_t len);
  void raiseMsi(unsigned n);
  // Reset to the boot loader: default inbound entries, EEPROM image,
  // cleared handshake word, stage 1, no heartbeat.
  void resetToBootLoader();
  // Points the inbound entries back at the device region (firmware start).
  void restoreInbound();

  // The files a mapping of this function is made of.
  int regsFd() const { return ctl_.fd(); }
  int memoryFd() const { return mem_.fd(); }

 private:
  std::atomic<uint32_t>* regWord(uint32_t offset) const;
  bool mapFiles(const std::string& root, unsigned index, bool create);

  std::string root_;
  unsigned index_ = 0;
  sim::SharedFile ctl_;  // page 0: BAR0 registers, page 1: state
  sim::SharedFile mem_;  // board memory, indexed by board address
  FunctionState* state_ = nullptr;
};

// EEPROM image the boot loader leaves at kEepromAddress.
struct EepromImage {
  uint16_t vendorId;
  uint16_t deviceId;
  char serial[16];
  char boardName[16];
  char revision[16];
  char assembly[16];
  uint8_t variant;
  uint8_t rest[187];
} __attribute__((packed));
static_assert(sizeof(EepromImage) == kEepromSize, "EEPROM image size");
static_assert(offsetof(EepromImage, serial) == 4 && offsetof(EepromImage, assembly) == 52 &&
                  offsetof(EepromImage, variant) == 68,
              "EEPROM layout");

// A mapped view of a memory window (board side).
struct Window {
  uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Board-side port of a function: what the board's PCIe endpoint driver and
// the firmware reach. Attach by sim root and function index.
class BoardPort {
 public:
  BoardPort() = default;
  ~BoardPort();
  BoardPort(const BoardPort&) = delete;
  BoardPort& operator=(const BoardPort&) = delete;

  // 0, or -1 when the function does not exist.
  int attach(const std::string& root, unsigned index);
  void detach();
  Function& function() { return fn_; }

  // BAR0 registers as the board sees them.
  uint32_t readReg(uint32_t offset) const { return fn_.reg(offset); }
  void writeReg(uint32_t offset, uint32_t value) { fn_.setReg(offset, value); }
  void setStage(uint32_t stage) { fn_.setReg(reg::kGp2, stage); }
  void tick() { fn_.setReg(reg::kGp1, fn_.reg(reg::kGp1) + 1); }
  // Lets the firmware model advance the tick (on by default once running).
  void setHeartbeat(bool on) { fn_.state().heartbeatEnabled.store(on ? 1 : 0); }

  // Board memory by board address (the whole 32-bit space is mapped).
  uint8_t* boardMemory(uint32_t addr) const { return fn_.boardMemory() + addr; }
  // Window 0: the board memory behind the memory BARs (the device region).
  Window window0() const;
  // Window 1: host memory through the 24 outbound windows as the driver
  // programmed them. 0, or -7 when a window is off or points outside host
  // memory. Maps again on every call.
  int mapOutbound(Window* out);

  // Doorbell to the host (MSI message n).
  void raiseMsi(unsigned n) { fn_.raiseMsi(n); }
  // Host doorbells: a sequence that every SEND_INTERRUPT moves on.
  uint32_t doorbellSequence() const { return fn_.state().doorbellSeq.load(); }
  // Waits until the sequence differs from seen; true when it did.
  bool waitDoorbell(uint32_t seen, int timeoutMs) const;
  uint32_t lastDoorbell() const { return fn_.state().lastDoorbell.load(); }

 private:
  Function fn_;
  sim::SharedFile host_;
  uint8_t* outbound_ = nullptr;
};

}  // namespace kcap::pcie
