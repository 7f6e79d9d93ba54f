/*
 * Implements the PCIe function as two shared mappings: a control file with the registers and the
 * state page, and a 4 GiB file for board memory. Host accesses pass the link check and the inbound
 * translation before they reach the same words the board side uses directly. Events travel as
 * sequence counters in the state page: the writer stores its data, moves the counter on and wakes
 * the sleepers, which covers MSI, doorbells and the mailbox. BoardPort adds the board's view of
 * host memory by resolving the programmed outbound windows to file offsets and mapping them side
 * by side.
 */
#include "kcap/pcie/function.h"

#include <sys/mman.h>

#include <chrono>
#include <cstring>

namespace kcap::pcie {

namespace {
// Host chunks are scattered over a sparse physical range with holes, so that
// address-translation mistakes land outside host memory.
constexpr unsigned kPhysStride = 37;  // coprime with kHostChunks
// Each 1 MiB chunk is followed by a 1 MiB hole, so running off the end of a chunk does not reach
// another one.
constexpr uint64_t kPhysSpacing = 2 * kHostChunkSize;
// Bus addresses of the BARs: a 256 MiB slot per function, 32 MiB per BAR.
constexpr uint64_t kBarBusBase = 0x400000000ull;
constexpr uint64_t kBarBusPerFunction = 0x10000000ull;
// Six BARs take 192 MiB of the 256 MiB slot. BAR 2 of function 1 sits at 0x400000000 + 0x10000000
// + 2 * 0x2000000 = 0x414000000. A BAR larger than 32 MiB would overlap the next.
constexpr uint64_t kBarBusPerBar = 0x2000000ull;

// The result is stored in the shared state page and compared by other processes, so it has to come
// from a clock they have in common; on Linux the steady clock is system-wide.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// Chunk 1 lands in slot 37, at 0x144A00000, and chunk 4 in slot 148 % 128 = 20, at 0x142800000.
// Because the stride is coprime with the chunk count, no two chunks share a slot.
uint64_t hostChunkPhys(unsigned chunk) {
  return kHostPhysBase + static_cast<uint64_t>((chunk * kPhysStride) % kHostChunks) * kPhysSpacing;
}

// Undoes hostChunkPhys by searching for the chunk that owns the slot. 0x144A00010 is slot 37,
// chunk 1, so the offset is 0x100010; 0x144B00000 falls in the hole behind that chunk and is
// refused.
bool hostPhysToOffset(uint64_t phys, uint64_t* offset) {
  if (phys < kHostPhysBase) return false;
  uint64_t rel = phys - kHostPhysBase;
  uint64_t slot = rel / kPhysSpacing;
  uint64_t within = rel % kPhysSpacing;
  if (slot >= kHostChunks || within >= kHostChunkSize) return false;
  for (unsigned c = 0; c < kHostChunks; ++c) {
    if ((c * kPhysStride) % kHostChunks == slot) {
      *offset = static_cast<uint64_t>(c) * kHostChunkSize + within;
      return true;
    }
  }
  return false;
}

std::string hostMemoryPath(const std::string& root) { return root + "/kernel/physmem"; }

std::string Function::dirOf(const std::string& root) { return root + "/pcie"; }

bool Function::mapFiles(const std::string& root, unsigned index, bool create) {
  std::string base = dirOf(root) + "/fn" + std::to_string(index);
  if (create) {
    sim::makeDirs(dirOf(root));
    if (!ctl_.create(base + ".ctl", 2 * 4096) || !mem_.create(base + ".mem", kBoardMemorySize)) return false;
  } else {
    if (!ctl_.open(base + ".ctl") || !mem_.open(base + ".mem")) return false;
    // The accessors do no further size checks against the files, so a file too short for both
    // control pages or the whole 32-bit address space is rejected here.
    if (ctl_.size() < 2 * 4096 || mem_.size() < kBoardMemorySize) return false;
  }
  root_ = root;
  index_ = index;
  state_ = reinterpret_cast<FunctionState*>(ctl_.data() + 4096);
  return true;
}

bool Function::create(const std::string& root, unsigned index, const FunctionConfig& cfg) {
  if (!mapFiles(root, index, true)) return false;
  std::memset(ctl_.data(), 0, 2 * 4096);
  FunctionState& s = *state_;
  s.version = 1;
  s.configDword0 = static_cast<uint32_t>(cfg.vendorId) | static_cast<uint32_t>(cfg.deviceId) << 16;
  s.busNumber = cfg.busNumber;
  s.msiMessages = cfg.msiMessages;
  s.board = cfg.board;
  s.processor = cfg.processor;
  // Memory BARs are laid out back to back from the device region. With the default sizes BAR 1
  // reaches 0x90000000 and BAR 2 0x90800000. window0() relies on there being no gaps.
  uint32_t target = kDeviceRegionBase;
  for (unsigned b = 0; b < kMaxBars; ++b) {
    s.barSize[b] = cfg.barSize[b];
    s.barBus[b] = cfg.barSize[b] ? kBarBusBase + index * kBarBusPerFunction + b * kBarBusPerBar : 0;
    if (b > 0 && cfg.barSize[b]) {
      s.barDefaultTarget[b] = target;
      target += cfg.barSize[b];
    }
  }
  std::memcpy(s.serial, cfg.serial, 16);
  std::memcpy(s.boardName, cfg.boardName, 16);
  std::memcpy(s.revision, cfg.revision, 16);
  std::memcpy(s.assembly, cfg.assembly, 16);
  s.linkUp.store(1);
  // Set after the configuration fields because attach() takes the magic as proof of a created
  // function. The reset that follows reads the BAR sizes, targets and identity, so it must come
  // after them too.
  s.magic = kStateMagic;
  resetToBootLoader();
  return true;
}

bool Function::attach(const std::string& root, unsigned index) {
  if (!mapFiles(root, index, false) || state_->magic != kStateMagic) {
    ctl_.close();
    mem_.close();
    state_ = nullptr;
    return false;
  }
  return true;
}

// Gives the highest BAR in use plus one, so an unused BAR below it is still counted. The default
// configuration gives 3.
unsigned Function::barCount() const {
  unsigned n = 0;
  for (unsigned b = 0; b < kMaxBars; ++b)
    if (state_->barSize[b]) n = b + 1;
  return n;
}

uint64_t Function::deviceMemorySize() const {
  uint64_t sum = 0;
  for (unsigned b = 1; b < kMaxBars; ++b) sum += state_->barSize[b];
  return sum;
}

// The mask 0xFFC both aligns the offset and wraps it into the register page: 0x1006 addresses the
// word at 0x004. Board-side callers thus stay inside the page whatever offset they pass.
std::atomic<uint32_t>* Function::regWord(uint32_t offset) const {
  return reinterpret_cast<std::atomic<uint32_t>*>(ctl_.data() + (offset & (kRegBarSize - 4)));
}

uint32_t Function::configRead(uint32_t offset) const {
  // All ones is what a PCI read returns when no device answers; the host register and BAR reads
  // below do the same while the link is down.
  if (!state_->linkUp.load()) return 0xFFFFFFFF;
  if (offset == 0) return state_->configDword0;
  return 0;
}

uint32_t Function::hostReadReg(uint32_t offset) const {
  if (!state_->linkUp.load() || offset >= kRegBarSize) return 0xFFFFFFFF;
  return reg(offset);
}

void Function::hostWriteReg(uint32_t offset, uint32_t value) {
  if (!state_->linkUp.load() || offset >= kRegBarSize) return;
  regWord(offset)->store(value);
  if ((offset & (kRegBarSize - 4)) == KCAP_REG_GP0) ringMailbox();
  if (offset == KCAP_REG_MSI_IRQ) {
    // Value and count are stored before the sequence moves, so a board thread woken by it finds
    // them up to date. Message numbers wrap at 32: a value of 33 counts as message 1.
    state_->lastDoorbell.store(value);
    state_->doorbellCount[value % kMaxMsi].fetch_add(1);
    state_->doorbellSeq.fetch_add(1);
    sim::futexWakeAll(&state_->doorbellSeq);
  }
}

// While translation is enabled, the first entry naming this BAR wins. Cleared entries hold BAR 0,
// which cannot match because BAR 0 has been turned away above. Without a match, or with
// translation off, the reset target applies.
uint32_t Function::inboundTarget(unsigned bar) const {
  if (bar == 0 || bar >= kMaxBars) return 0;
  if (regWord(KCAP_REG_CMD_STATUS)->load() & KCAP_CMD_IB_XLT_EN) {
    for (unsigned m = 0; m < KCAP_IB_ENTRIES; ++m)
      if (regWord(KCAP_REG_IB_BAR(m))->load() == bar) return regWord(KCAP_REG_IB_OFFSET(m))->load();
  }
  return state_->barDefaultTarget[bar];
}

bool Function::hostReadBar(unsigned bar, uint64_t offset, void* dst, size_t len) const {
  if (bar == 0 || bar >= kMaxBars || offset + len > state_->barSize[bar]) return false;
  if (!state_->linkUp.load()) {
    std::memset(dst, 0xFF, len);
    return true;
  }
  return boardRead(static_cast<uint32_t>(inboundTarget(bar) + offset), dst, len);
}

bool Function::hostWriteBar(unsigned bar, uint64_t offset, const void* src, size_t len) {
  if (bar == 0 || bar >= kMaxBars || offset + len > state_->barSize[bar]) return false;
  // A write over a dead link is dropped but still reported as done, as posted writes give the
  // sender no answer. False is kept for ranges or BARs that are wrong.
  if (!state_->linkUp.load()) return true;
  return boardWrite(static_cast<uint32_t>(inboundTarget(bar) + offset), src, len);
}

uint32_t Function::reg(uint32_t offset) const {
  if ((offset & (kRegBarSize - 4)) == FIRMWARE_TICK_REG) advanceHeartbeat();
  return regWord(offset)->load();
}

// Unlike hostWriteReg, this ignores the link state and does not ring the doorbell when the
// doorbell register is written.
void Function::setReg(uint32_t offset, uint32_t value) {
  regWord(offset)->store(value);
  if ((offset & (kRegBarSize - 4)) == KCAP_REG_GP0) ringMailbox();
}

void Function::advanceHeartbeat() const {
  FunctionState& s = *state_;
  // Both conditions are needed, so the tick stands still during a boot even if the heartbeat has
  // been switched on. With last at 1000 and now at 1250, the first reader adds 250 and a second
  // one in the same millisecond adds nothing.
  if (!s.heartbeatEnabled.load() || s.bootState.load() != kRunning) return;
  const int64_t now = steadyMs();
  int64_t last = s.heartbeatMs.load();
  // One reader wins each step; the others see its count.
  if (now > last && s.heartbeatMs.compare_exchange_strong(last, now))
    regWord(FIRMWARE_TICK_REG)->fetch_add(static_cast<uint32_t>(now - last));
}

void Function::setHeartbeat(bool on) {
  FunctionState& s = *state_;
  if (!on) advanceHeartbeat();  // the count so far stays
  // The time base is renewed before the flag is set, otherwise the first read would add the whole
  // time the heartbeat was off.
  s.heartbeatMs.store(steadyMs());
  s.heartbeatEnabled.store(on ? 1 : 0);
}

void Function::ringMailbox() {
  state_->mailboxSeq.fetch_add(1);
  sim::futexWakeAll(&state_->mailboxSeq);
}

void Function::noteBoardWrite(uint64_t addr, size_t len) {
  // Tests for overlap of two half-open ranges, so a large copy that merely covers part of the flag
  // word also wakes the model. Stores through the boardMemory() pointer do not pass here and are
  // noticed at the model's next timed look.
  if (addr < KCAP_BOOTFLAG_ADDRESS + 4ull && addr + len > KCAP_BOOTFLAG_ADDRESS) ringMailbox();
}

bool Function::boardRead(uint32_t addr, void* dst, size_t len) const {
  // The sum is taken in 64 bits: address 0xFFFFFFFC with length 8 is refused instead of wrapping
  // to address 4.
  if (static_cast<uint64_t>(addr) + len > kBoardMemorySize) return false;
  if (len == 4 && addr % 4 == 0) {
    // An aligned word is one bus access.
    uint32_t v = __atomic_load_n(reinterpret_cast<uint32_t*>(mem_.data() + addr), __ATOMIC_SEQ_CST);
    std::memcpy(dst, &v, 4);
    return true;
  }
  std::memcpy(dst, mem_.data() + addr, len);
  return true;
}

bool Function::boardWrite(uint32_t addr, const void* src, size_t len) {
  if (static_cast<uint64_t>(addr) + len > kBoardMemorySize) return false;
  if (len == 4 && addr % 4 == 0) {
    uint32_t v;
    std::memcpy(&v, src, 4);
    __atomic_store_n(reinterpret_cast<uint32_t*>(mem_.data() + addr), v, __ATOMIC_SEQ_CST);
  } else {
    std::memcpy(mem_.data() + addr, src, len);
  }
  // Comes after the data is stored, so a model woken by it reads the new flag.
  noteBoardWrite(addr, len);
  return true;
}

void Function::raiseMsi(unsigned n) {
  if (n >= kMaxMsi) return;
  // The message's own count goes up before the sequence, so a thread that wakes on msiSeq can tell
  // from the counts which message was raised.
  state_->msiRaised[n].fetch_add(1);
  state_->msiSeq.fetch_add(1);
  sim::wakeSleepers(&state_->msiSeq, &state_->msiSleepers);
}

void Function::restoreInbound() {
  FunctionState& s = *state_;
  // Entry m serves BAR m + 1, since BAR 0 holds the registers and is not translated. Entries
  // without a BAR are zeroed so that inboundTarget() passes over them.
  for (unsigned m = 0; m < KCAP_IB_ENTRIES; ++m) {
    unsigned bar = m + 1;
    bool used = bar < kMaxBars && s.barSize[bar] != 0;
    setReg(KCAP_REG_IB_BAR(m), used ? bar : 0);
    setReg(KCAP_REG_IB_START_LO(m), used ? static_cast<uint32_t>(s.barBus[bar]) : 0);
    setReg(KCAP_REG_IB_START_HI(m), used ? static_cast<uint32_t>(s.barBus[bar] >> 32) : 0);
    setReg(KCAP_REG_IB_OFFSET(m), used ? s.barDefaultTarget[bar] : 0);
  }
  // Sets the one bit and leaves the others, so a firmware start does not switch off outbound
  // translation the driver has enabled.
  regWord(KCAP_REG_CMD_STATUS)->fetch_or(KCAP_CMD_IB_XLT_EN);
}

void Function::resetToBootLoader(const KCAP_EEPROM_IMAGE* identity) {
  FunctionState& s = *state_;
  // Must precede the clearing of the tick below, or a concurrent read could add elapsed time to
  // the fresh zero.
  setHeartbeat(false);
  // Overwrites the whole register, which also turns outbound translation off. mapOutbound() then
  // fails until the driver has programmed its windows again.
  setReg(KCAP_REG_CMD_STATUS, KCAP_CMD_IB_XLT_EN);
  setReg(KCAP_REG_OB_SIZE, 0);
  for (unsigned n = 0; n < KCAP_OB_WINDOWS; ++n) {
    setReg(KCAP_REG_OB_OFFSET_INDEX(n), 0);
    setReg(KCAP_REG_OB_OFFSET_HI(n), 0);
  }
  restoreInbound();
  setReg(KCAP_REG_GP0, 0);
  setReg(FIRMWARE_TICK_REG, 0);
  setReg(FIRMWARE_STAGE_REG, KCAP_STAGE_BOOT_LOADER);
  KCAP_EEPROM_IMAGE e;
  std::memset(&e, 0, sizeof e);
  e.vendorId = vendorId();
  e.deviceId = deviceId();
  std::memcpy(e.serial, identity ? identity->serial : s.serial, 16);
  std::memcpy(e.boardName, identity ? identity->boardName : s.boardName, 16);
  std::memcpy(e.revision, identity ? identity->revision : s.revision, 16);
  std::memcpy(e.assembly, identity ? identity->assembly : s.assembly, 16);
  e.variant = static_cast<uint8_t>(s.processor);
  boardWrite(KCAP_EEPROM_ADDRESS, &e, sizeof e);
  uint32_t zero = 0;
  // The flag is cleared before the state returns to kBootLoader, so a go value left from the
  // previous boot cannot start another one.
  boardWrite(KCAP_BOOTFLAG_ADDRESS, &zero, 4);
  s.bootState.store(kBootLoader);
}

// ---- board port ----

BoardPort::~BoardPort() { detach(); }

int BoardPort::attach(const std::string& root, unsigned index) {
  detach();
  return fn_.attach(root, index) ? 0 : -1;
}

// Pointers handed out by mapOutbound() are dead after this. The function's own mapping stays in
// place.
void BoardPort::detach() {
  if (outbound_) munmap(outbound_, KCAP_OB_WINDOWS * KCAP_OB_WINDOW_SIZE);
  outbound_ = nullptr;
  host_.close();
}

// Uses the reset targets, not the current inbound entries, so the window does not move when the
// host retargets a BAR. By default it covers 24 MiB from 0x90000000.
Window BoardPort::window0() const {
  Window w;
  if (!fn_.isOpen()) return w;
  w.data = fn_.boardMemory() + fn_.state().barDefaultTarget[1];
  w.size = fn_.deviceMemorySize();
  return w;
}

int BoardPort::mapOutbound(Window* out) {
  *out = Window{};
  if (!fn_.isOpen()) return -2;
  if (!host_.isOpen() && !host_.open(hostMemoryPath(fn_.root()))) return -7;
  if (!(fn_.reg(KCAP_REG_CMD_STATUS) & KCAP_CMD_OB_XLT_EN)) return -7;
  uint64_t offsets[KCAP_OB_WINDOWS];
  // Resolves the complete set of windows before touching the mapping, so a window that is off or
  // badly addressed leaves the earlier view intact. The low bits of lo carry flags such as the
  // enable bit and are masked off the address.
  for (unsigned n = 0; n < KCAP_OB_WINDOWS; ++n) {
    uint32_t lo = fn_.reg(KCAP_REG_OB_OFFSET_INDEX(n));
    uint32_t hi = fn_.reg(KCAP_REG_OB_OFFSET_HI(n));
    if (!(lo & KCAP_OB_ENABLE)) return -7;
    uint64_t phys = static_cast<uint64_t>(hi) << 32 | (lo & ~static_cast<uint32_t>(KCAP_OB_WINDOW_SIZE - 1));
    if (!hostPhysToOffset(phys, &offsets[n])) return -7;
  }
  size_t total = KCAP_OB_WINDOWS * KCAP_OB_WINDOW_SIZE;
  if (!outbound_) {
    // Reserves one address range without access, so that windows scattered over host memory appear
    // contiguous. The range is reused on later calls, which keeps the base address the same until
    // detach().
    void* p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return -7;
    outbound_ = static_cast<uint8_t*>(p);
  }
  for (unsigned n = 0; n < KCAP_OB_WINDOWS; ++n) {
    // MAP_FIXED replaces whatever this slot of the reservation showed before. If a later window
    // fails, the earlier ones have already switched over, while out stays empty.
    void* p = mmap(outbound_ + n * KCAP_OB_WINDOW_SIZE, KCAP_OB_WINDOW_SIZE, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_FIXED, host_.fd(), static_cast<off_t>(offsets[n]));
    if (p == MAP_FAILED) return -7;
  }
  out->data = outbound_;
  out->size = total;
  return 0;
}

// seen should be read before the caller checks for work: a doorbell that arrives in between then
// makes this return true at once. Several doorbells may be covered by one return.
bool BoardPort::waitDoorbell(uint32_t seen, int timeoutMs) const {
  auto& seq = fn_.state().doorbellSeq;
  // A fixed deadline keeps early wake-ups from extending the wait. With a timeout of zero this is
  // a plain poll.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (seq.load() == seen) {
    // Rounded up: the last part of a millisecond is slept, not spun through.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    sim::futexWait(&seq, seen, static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace kcap::pcie
