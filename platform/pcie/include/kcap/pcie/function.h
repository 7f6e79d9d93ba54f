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
#include "kcap_hw.h"

namespace kcap::pcie {

// Registers, windows, stages, handshake and addresses are the board
// function's (kcap_hw.h); the rest is how this model lays them out.
constexpr unsigned kMaxBars = 6;
constexpr unsigned kMaxMsi = 32;
constexpr uint32_t kRegBarSize = 0x1000;
constexpr uint64_t kBoardMemorySize = 1ull << 32;  // the board's 32-bit address space
// Where the memory BARs point after reset: the shared ring area.
constexpr uint32_t kDeviceRegionBase = 0x90000000;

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
  uint16_t deviceId = KCAP_PCI_DEVICE_8008;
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
  // Host interrupt threads asleep on msiSeq (sim::pollThenWait).
  std::atomic<uint32_t> msiSleepers;
  // What the boot-loader model serves moved on: a mailbox write (gp0) or a
  // write over the boot flag word. The model sleeps on it.
  std::atomic<uint32_t> mailboxSeq;
  uint32_t reserved;
  // The heartbeat tick runs at one count per millisecond while the firmware
  // runs with its heartbeat on; it is brought up to date when read. The
  // steady clock (ms) it was last brought up to date at.
  std::atomic<int64_t> heartbeatMs;
};
static_assert(offsetof(FunctionState, barBus) == 80, "state layout");
static_assert(offsetof(FunctionState, linkUp) == 192, "state layout");
static_assert(offsetof(FunctionState, msiRaised) == 216, "state layout");
static_assert(offsetof(FunctionState, heartbeatMs) == 496, "state layout");
static_assert(sizeof(FunctionState) == 504, "state layout");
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
  // The firmware's heartbeat on or off; the tick freezes while it is off.
  void setHeartbeat(bool on);
  // Reset to the boot loader: default inbound entries, EEPROM image,
  // cleared handshake word, stage 1, no heartbeat. The EEPROM image carries
  // the function's ids and processor index, and the serial, name, revision
  // and assembly of identity (the board's identity EEPROM as the boot loader
  // reads it), or the function's own when identity is null.
  void resetToBootLoader(const KCAP_EEPROM_IMAGE* identity = nullptr);
  // Points the inbound entries back at the device region (firmware start).
  void restoreInbound();

  // The files a mapping of this function is made of.
  int regsFd() const { return ctl_.fd(); }
  int memoryFd() const { return mem_.fd(); }

 private:
  std::atomic<uint32_t>* regWord(uint32_t offset) const;
  // Brings the heartbeat tick up to date.
  void advanceHeartbeat() const;
  // The boot-loader model has something to look at.
  void ringMailbox();
  // A write of [addr, addr + len) of board memory reaches the boot flag.
  void noteBoardWrite(uint64_t addr, size_t len);
  bool mapFiles(const std::string& root, unsigned index, bool create);

  std::string root_;
  unsigned index_ = 0;
  sim::SharedFile ctl_;  // page 0: BAR0 registers, page 1: state
  sim::SharedFile mem_;  // board memory, indexed by board address
  FunctionState* state_ = nullptr;
};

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
  void setStage(uint32_t stage) { fn_.setReg(FIRMWARE_STAGE_REG, stage); }
  void tick() { fn_.setReg(FIRMWARE_TICK_REG, fn_.reg(FIRMWARE_TICK_REG) + 1); }
  // Lets the firmware model advance the tick (on by default once running).
  void setHeartbeat(bool on) { fn_.setHeartbeat(on); }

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
