// kcapsim: the virtual PC. Creates the boards' PCIe functions, runs the
// kcap driver in the kernel host and serves user processes until stopped.
//
//   kcapsim [--root DIR] [--board MODEL[,key=value...]]... [--firmware DIR]
//           [--keep-registry] [--no-firmware-load] [--time-scale F]
//           [--verbose] [--once] [--no-board-programs]
//   kcapsim --ctl COMMAND [--root DIR]
//
// Board keys: bus=N serial=TEXT vendor=0xVVVV msi=N boot=answer|never
// delay=MS ack=0xVALUE bar1=BYTES bar2=BYTES bar3=BYTES link=down config=fail
//
// Once a function has booted, its board root is laid out and the board
// program it unpacked (kcapapp) runs on it, its output in
// <root>/kcapapp.<board>.<processor>.log; stopped with kcapsim.
// --no-board-programs leaves the board side to the caller (tests that drive
// the virtual functions themselves).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardmodels/models.h"
#include "kcap/kmdf/kernel_host.h"
#include "kcap/pcie/bootloader.h"
#include "kcap/pcie/function.h"
#include "kcap/sim/protocol.h"
#include "kcap/sim/registry.h"
#include "kcap/sim/shm.h"
#include "kcap_ioctl.h"

extern "C" NTSTATUS kcapDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

constexpr int kBootSettleMs = 30000;  // longest wait for the boards to unpack
constexpr int kProgramStopMs = 20000;  // orderly stop of a board program before it is killed
constexpr const char* kParameters = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\kcap\\Parameters";

struct BoardSpec {
  uint16_t model = KCAP_PCI_DEVICE_8008;
  int bus = -1;
  std::string serial;
  uint16_t vendor = KCAP_PCI_VENDOR_ID;
  uint32_t msi = 4;
  kcap::pcie::BootLoaderOptions boot;
  uint32_t bars[3] = {0x800000, 0x1000000, 0};
  bool linkDown = false;
  bool configFails = false;
};

struct Slot {
  std::unique_ptr<kcap::pcie::Function> fn;
  std::unique_ptr<kcap::pcie::BootLoaderModel> model;
  unsigned slot = 0;
  pid_t program = -1;  // the board program, once started
};

struct Options {
  std::string root;
  std::vector<BoardSpec> boards;
  std::string firmware;
  bool keepRegistry = false;
  bool noLoad = false;
  bool verbose = false;
  bool once = false;
  bool boardPrograms = true;
  std::string ctl;
};

void usage() {
  std::fprintf(stderr,
               "usage: kcapsim [--root DIR] [--board MODEL[,key=value...]]... [--firmware DIR]\n"
               "               [--keep-registry] [--no-firmware-load] [--time-scale F] [--verbose] [--once]\n"
               "               [--no-board-programs]\n"
               "       kcapsim --ctl COMMAND [--root DIR]\n"
               "  MODEL: 8008 or 8032; keys: bus serial vendor msi boot=answer|never delay ack bar1 bar2 bar3 link=down config=fail\n");
}

bool parseNumber(const std::string& s, unsigned long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  *out = std::strtoull(s.c_str(), &end, 0);
  return end && *end == 0;
}

bool parseBoard(const std::string& text, BoardSpec* b, std::string* error) {
  std::stringstream ss(text);
  std::string item;
  bool first = true;
  while (std::getline(ss, item, ',')) {
    unsigned long long v = 0;
    if (first) {
      first = false;
      if (item == "8008" || item == "0x8008") {
        b->model = KCAP_PCI_DEVICE_8008;
      } else if (item == "8032" || item == "0x8032") {
        b->model = KCAP_PCI_DEVICE_8032;
      } else {
        *error = "unknown board model '" + item + "'";
        return false;
      }
      continue;
    }
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool num = parseNumber(value, &v);
    if (key == "bus" && num && v < 256) {
      b->bus = static_cast<int>(v);
    } else if (key == "serial" && !value.empty() && value.size() <= 16) {
      b->serial = value;
    } else if (key == "vendor" && num && v <= 0xFFFF) {
      b->vendor = static_cast<uint16_t>(v);
    } else if (key == "msi" && num && v >= 1 && v <= kcap::pcie::kMaxMsi) {
      b->msi = static_cast<uint32_t>(v);
    } else if (key == "boot" && (value == "answer" || value == "never")) {
      b->boot.answer = value == "answer";
    } else if (key == "delay" && num) {
      b->boot.answerDelayMs = static_cast<double>(v);
    } else if (key == "ack" && num && v <= 0xFFFFFFFF) {
      b->boot.ackValue = static_cast<uint32_t>(v);
    } else if ((key == "bar1" || key == "bar2" || key == "bar3") && num && v <= 0x4000000) {
      b->bars[key[3] - '1'] = static_cast<uint32_t>(v);
    } else if (key == "link" && value == "down") {
      b->linkDown = true;
    } else if (key == "config" && value == "fail") {
      b->configFails = true;
    } else {
      *error = "bad board option '" + item + "'";
      return false;
    }
  }
  return true;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

class Sim {
 public:
  explicit Sim(Options o) : opts_(std::move(o)) {}

  int run();

 private:
  void createFunctions();
  unsigned plug(const BoardSpec& b, unsigned board, unsigned processor);
  void writeRegistry();
  void startAll();
  void waitBoot();
  void startPrograms();
  void stopPrograms();
  std::string describe(unsigned slot);
  std::string control(const std::string& cmd, bool* ok);

  Options opts_;
  std::unique_ptr<kcap::kmdf::KernelHost> host_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  unsigned boards_ = 0;
};

unsigned Sim::plug(const BoardSpec& b, unsigned board, unsigned processor) {
  kcap::pcie::FunctionConfig cfg;
  cfg.vendorId = b.vendor;
  cfg.deviceId = b.model;
  unsigned index = static_cast<unsigned>(slots_.size());
  cfg.busNumber = b.bus >= 0 ? static_cast<uint32_t>(b.bus) + processor : 1 + index;
  cfg.msiMessages = b.msi;
  cfg.barSize[1] = b.bars[0];
  cfg.barSize[2] = b.bars[1];
  cfg.barSize[3] = b.bars[2];
  cfg.board = board;
  cfg.processor = processor;
  char text[17];
  std::string serial = b.serial;
  if (serial.empty()) {
    std::snprintf(text, sizeof text, "KC%04X-%04u", b.model, board);
    serial = text;
  }
  std::memcpy(cfg.serial, serial.data(), std::min(serial.size(), sizeof cfg.serial));
  std::snprintf(text, sizeof text, "KCAP%04X", b.model);
  std::memcpy(cfg.boardName, text, std::strlen(text));
  std::memcpy(cfg.revision, "A1", 2);
  std::snprintf(text, sizeof text, "ASM-%04X-%u", b.model, processor);
  std::memcpy(cfg.assembly, text, std::strlen(text));
  Slot s;
  s.fn = std::make_unique<kcap::pcie::Function>();
  if (!s.fn->create(opts_.root, index, cfg)) {
    std::fprintf(stderr, "kcapsim: cannot create the files of function %u under %s\n", index, opts_.root.c_str());
    std::exit(1);
  }
  if (b.linkDown) s.fn->state().linkUp.store(0);
  s.fn->state().configReadFails = b.configFails ? 1 : 0;
  s.model = std::make_unique<kcap::pcie::BootLoaderModel>(*s.fn, b.boot);
  s.model->start();
  s.slot = host_->plugFunction(s.fn.get());
  slots_.push_back(std::move(s));
  return index;
}

void Sim::createFunctions() {
  for (const auto& b : opts_.boards) {
    unsigned board = boards_++;
    unsigned count = b.model == KCAP_PCI_DEVICE_8032 ? 2 : 1;
    for (unsigned p = 0; p < count; ++p) plug(b, board, p);
  }
}

void Sim::writeRegistry() {
  kcap::sim::Registry reg(opts_.root);
  reg.createKey(kParameters, false, nullptr);
  reg.setDword(kParameters, "FwEnableLoad", opts_.noLoad ? 0 : 1);
  reg.setString(kParameters, "FwEnvscr", opts_.firmware + "/kcap-envscr.img");
  reg.setString(kParameters, "FwKernel", opts_.firmware + "/kcap-kernel.img");
  reg.setString(kParameters, "FwFilesys", opts_.firmware + "/kcap-rootfs.img");
}

std::string Sim::describe(unsigned slot) {
  auto reports = host_->devices();
  const Slot& s = slots_[slot];
  const auto& st = s.fn->state();
  char line[1024];
  std::string name = slot < reports.size() && !reports[slot].name.empty() ? reports[slot].name : "(no device)";
  size_t cut = name.rfind('\\');
  if (cut != std::string::npos) name = name.substr(cut + 1);
  std::string state;
  if (slot >= reports.size() || !reports[slot].added) {
    state = "not added";
  } else if (!reports[slot].started) {
    state = "not started (status " + hex(static_cast<uint32_t>(reports[slot].lastStatus)) + ")";
  } else {
    state = "started";
  }
  std::string boot;
  switch (s.model->state()) {
    case kcap::pcie::kRunning:
    case kcap::pcie::kBootFailed:
      boot = s.model->report();
      break;
    case kcap::pcie::kBooting:
      boot = "booting";
      break;
    default:
      boot = "in its boot loader";
  }
  std::snprintf(line, sizeof line, "fn%u %s: board %u.%u vendor 0x%04X device 0x%04X bus %u serial %.16s: %s; %s", slot,
                name.c_str(), st.board, st.processor, s.fn->vendorId(), s.fn->deviceId(), st.busNumber, st.serial,
                state.c_str(), boot.c_str());
  return line;
}

void Sim::startAll() {
  for (auto& s : slots_) {
    NTSTATUS st = host_->addDevice(s.slot);
    if (NT_SUCCESS(st)) host_->startDevice(s.slot);
  }
}

void Sim::waitBoot() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBootSettleMs);
  for (;;) {
    bool booting = false;
    for (auto& s : slots_) booting |= s.model->state() == kcap::pcie::kBooting;
    if (!booting || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  startPrograms();
}

void Sim::startPrograms() {
  if (!opts_.boardPrograms) return;
  for (unsigned i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.program > 0 || s.model->state() != kcap::pcie::kRunning) continue;
    const auto& st = s.fn->state();
    boardmodels::BoardProgram p;
    p.simRoot = opts_.root;
    p.root = kcap::pcie::boardRootOf(opts_.root, st.board, st.processor);
    p.function = i;
    p.files.vendorId = s.fn->vendorId();
    p.files.model = s.fn->deviceId();
    p.files.serial = std::string(st.serial, strnlen(st.serial, sizeof st.serial));
    p.files.name = std::string(st.boardName, strnlen(st.boardName, sizeof st.boardName));
    p.files.revision = std::string(st.revision, strnlen(st.revision, sizeof st.revision));
    p.files.assembly = std::string(st.assembly, strnlen(st.assembly, sizeof st.assembly));
    p.files.cpu = st.processor;
    p.logFile = opts_.root + "/kcapapp." + std::to_string(st.board) + "." + std::to_string(st.processor) + ".log";
    s.program = boardmodels::startBoardProgram(p);
    if (s.program < 0)
      std::fprintf(stderr, "kcapsim: fn%u: no board program started (%d)\n", i, static_cast<int>(s.program));
  }
}

void Sim::stopPrograms() {
  for (auto& s : slots_) {
    if (s.program > 0) boardmodels::stopBoardProgram(s.program, kProgramStopMs);
    s.program = -1;
  }
}

std::string Sim::control(const std::string& cmdline, bool* ok) {
  std::lock_guard<std::mutex> lock(mu_);
  std::stringstream ss(cmdline);
  std::string cmd, arg;
  ss >> cmd >> arg;
  unsigned long long n = 0;
  bool hasSlot = parseNumber(arg, &n) && n < slots_.size();
  unsigned slot = static_cast<unsigned>(n);
  *ok = true;
  std::string out;
  if (cmd == "status") {
    for (unsigned i = 0; i < slots_.size(); ++i) out += describe(i) + "\n";
  } else if (cmd == "stop" && hasSlot) {
    out = hex(static_cast<uint32_t>(host_->stopDevice(slot)));
  } else if (cmd == "start" && hasSlot) {
    out = hex(static_cast<uint32_t>(host_->startDevice(slot)));
    waitBoot();
  } else if (cmd == "add" && hasSlot) {
    out = hex(static_cast<uint32_t>(host_->addDevice(slot)));
  } else if (cmd == "remove" && hasSlot) {
    host_->removeDevice(slot);
    out = "removed";
  } else if (cmd == "reload") {
    host_->unloadDriver();
    out = hex(static_cast<uint32_t>(host_->loadDriver()));
    startAll();
    waitBoot();
  } else if (cmd == "restart-host") {
    host_->restartHost();
    out = hex(static_cast<uint32_t>(host_->loadDriver()));
    startAll();
    waitBoot();
  } else if (cmd == "plug") {
    BoardSpec b;
    std::string error;
    if (!parseBoard(arg, &b, &error)) {
      *ok = false;
      return error;
    }
    unsigned board = boards_++;
    unsigned count = b.model == KCAP_PCI_DEVICE_8032 ? 2 : 1;
    for (unsigned p = 0; p < count; ++p) {
      unsigned s = plug(b, board, p);
      NTSTATUS st = host_->addDevice(s);
      if (NT_SUCCESS(st)) st = host_->startDevice(s);
      out += "fn" + std::to_string(s) + " " + hex(static_cast<uint32_t>(st)) + "\n";
    }
    waitBoot();
  } else {
    *ok = false;
    out = "unknown command: " + cmdline;
  }
  return out;
}

int Sim::run() {
  kcap::sim::makeDirs(opts_.root);
  int running = kcap::sim::connectKernel(opts_.root);
  if (running >= 0) {
    ::close(running);
    std::fprintf(stderr, "kcapsim: another kcapsim serves %s\n", opts_.root.c_str());
    return 1;
  }
  kcap::kmdf::DriverPackage pkg;
  pkg.version = (static_cast<uint64_t>(KCAP_VERSION_MAJOR) << 48) | (static_cast<uint64_t>(KCAP_VERSION_MINOR) << 32) |
                (static_cast<uint64_t>(KCAP_VERSION_PATCH) << 16);
  pkg.date = KCAP_DRIVER_DATE;
  pkg.manufacturer = "Varnok";
  pkg.description = "KCAP8000 series capture board";
  pkg.provider = "Varnok";
  host_ = std::make_unique<kcap::kmdf::KernelHost>(opts_.root, pkg, &kcapDriverEntry);
  host_->setTraceEcho(opts_.verbose);
  if (!host_->boot()) {
    std::fprintf(stderr, "kcapsim: cannot serve on %s\n", kcap::sim::socketPath(opts_.root).c_str());
    return 1;
  }
  host_->setControlHandler([this](const std::string& c, bool* ok) { return control(c, ok); });
  if (!opts_.keepRegistry) writeRegistry();

  // SIGINT/SIGTERM end the run; they are taken by sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  NTSTATUS st = host_->loadDriver();
  {
    std::lock_guard<std::mutex> lock(mu_);
    createFunctions();
    if (!NT_SUCCESS(st)) {
      std::fprintf(stderr, "kcapsim: the driver did not load (%s)\n", hex(static_cast<uint32_t>(st)).c_str());
    } else {
      startAll();
      waitBoot();
    }
    std::printf("kcapsim: sim root %s, %u board(s), %zu function(s)\n", opts_.root.c_str(), boards_, slots_.size());
    for (unsigned i = 0; i < slots_.size(); ++i) std::printf("kcapsim: %s\n", describe(i).c_str());
    std::fflush(stdout);
  }
  std::string ready = opts_.root + "/kernel/ready";
  {
    std::ofstream r(ready);
    r << getpid() << "\n";
  }
  if (!opts_.once) {
    int sig = 0;
    sigwait(&set, &sig);
  }
  ::unlink(ready.c_str());
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopPrograms();
  }
  host_->shutdown();
  for (auto& s : slots_) s.model->stop();
  std::printf("kcapsim: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.root = kcap::sim::simRoot();
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.rfind('/'));
  o.firmware = dir + "/../firmware";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](const char* what) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kcapsim: %s needs a value\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--root") {
      o.root = next("--root");
    } else if (a == "--board") {
      BoardSpec b;
      std::string error;
      if (!parseBoard(next("--board"), &b, &error)) {
        std::fprintf(stderr, "kcapsim: %s\n", error.c_str());
        return 2;
      }
      o.boards.push_back(b);
    } else if (a == "--firmware") {
      o.firmware = next("--firmware");
    } else if (a == "--keep-registry") {
      o.keepRegistry = true;
    } else if (a == "--no-firmware-load") {
      o.noLoad = true;
    } else if (a == "--time-scale") {
      double s = std::strtod(next("--time-scale").c_str(), nullptr);
      if (s <= 0) {
        std::fprintf(stderr, "kcapsim: --time-scale needs a positive number\n");
        return 2;
      }
      kcap::sim::setTimeScale(s);
    } else if (a == "--verbose" || a == "-v") {
      o.verbose = true;
    } else if (a == "--once") {
      o.once = true;
    } else if (a == "--board-programs") {
      o.boardPrograms = true;
    } else if (a == "--no-board-programs") {
      o.boardPrograms = false;
    } else if (a == "--ctl") {
      o.ctl = next("--ctl");
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (!o.ctl.empty()) {
    std::string answer;
    bool ok = kcap::sim::kernelControl(o.root, o.ctl, &answer);
    if (!ok && answer.empty()) answer = "kcapsim: no answer from " + kcap::sim::socketPath(o.root);
    std::printf("%s%s", answer.c_str(), answer.empty() || answer.back() == '\n' ? "" : "\n");
    return ok ? 0 : 1;
  }
  if (o.boards.empty()) o.boards.push_back(BoardSpec{});
  char real[4096];
  if (realpath(o.firmware.c_str(), real)) o.firmware = real;
  Sim sim(std::move(o));
  return sim.run();
}
