// Device models of the board's Linux, installed behind the board seam, and
// the layout of a board root (the files a booted board finds).
#pragma once

#include "boardsys/soc_mem.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace boardmodels {

// "/dev/watchdog": the Linux watchdog interface (keep-alive, set/get time-out,
// enable/disable). Once armed it must be kicked within its time-out, else it
// fires: onExpire runs (default: the board process is killed at once, as a
// hardware reset would). Every call is journalled, one line each, in
// <board root>/var/log/watchdog ("<ms> open|arm <s>|kick|disarm|close|expire").
void installWatchdog(std::function<void()> onExpire = {});
const char kWatchdogJournal[] = "/var/log/watchdog";

// "/sys/class/gpio/gpioN/value" for every GPIO present below the board root:
// poll reports POLLPRI when the value file changes in the direction its
// "edge" file selects ("rising", "falling", "both"); "none" never wakes.
// Anyone who rewrites the value file (a test, another process) makes an edge.
void installGpio();

// "/dev/i2c-<n>": the I2C buses (see i2c.h for the devices on them).
void installI2c();

// A PCIe endpoint node (boardPath, e.g. "/dev/kcap_ep0") over a shared file
// laid out as the transport's shared-file device (host window, board window,
// doorbell words, user area): window information (window 0 the board window,
// window 1 the host window), doorbell to the host, start, poll that wakes every
// handle once per host doorbell (a read takes it), mmap of both windows and
// flock. Returns 0 or -errno.
int installSharedFileEndpoint(const std::string& boardPath, const std::string& sharedFile);
// A PCIe endpoint node (boardPath) over function `function` of the virtual
// platform in simRoot: window 0 the board memory behind the memory BARs,
// window 1 the host memory through the outbound windows, doorbell as MSI 0,
// poll that wakes every handle once per host doorbell, start setting firmware
// stage 3, exclusive lock. Returns 0 or -errno (-ENODEV: no such function).
int installPcieEndpoint(const std::string& boardPath, const std::string& simRoot, unsigned function);

// Start requests seen by the installed endpoint.
uint32_t sharedFileEndpointStarts();

// Everything the board program needs; called once at its start-up, after the
// board root is set.
void installAll();

// What a board root holds for one system-on-chip.
struct BoardFiles {
    uint16_t vendorId = 0;
    uint16_t model = 0x8016;         // identity EEPROM model id
    std::string serial = "00000000";
    std::string name = "KCAP8016";
    std::string revision = "A";
    std::string assembly = "0";
    unsigned cpu = 0;                // processor index, 0 or 1
    uint32_t socId[2] = {0x0b94402f, 0x00000001};
    bool blankResetRecord = true;    // reset EEPROM all 0xFF
    int fanRpm = 5000;
    int tempMilliC = 45000;
    int microvolts = 1000000;
    int button = 1;                  // level of gpio20: 1 = released
    std::string bios = "";           // not stored: the program's environment ("": the flash's)
    // Folder of the stand-in board tools ("flashcp", "hwclock") that are
    // copied into the root's /usr/sbin; empty: the build's own.
    std::string toolsDir;
    // The board's ALSA plugin copied into the root (see boardaudio/audio.h);
    // empty: the build's own.
    std::string alsaPlugin;
};

// The board tools that layoutBoardRoot puts on the board root's PATH, and
// where the stand-ins keep their calls and read their scripts.
const char kToolsFolder[] = "/usr/sbin";
const char* const kBoardTools[] = {"flashcp", "hwclock"};
std::string toolCallsPath(const std::string& root, const std::string& tool);
std::string toolScriptPath(const std::string& root, const std::string& tool);
// Scripts the next calls of a stand-in tool: one "<status> [<delay ms>]" line
// per call, the last one holding for later calls. Returns 0 or -errno.
int scriptTool(const std::string& root, const std::string& tool, const std::string& script);

// Physical addresses the board program reads through "/dev/mem".
constexpr uint64_t kSocIdAddress = boardsys::kSocIdAddress;
constexpr uint64_t kCpuIdAddress = boardsys::kCpuIdAddress;
constexpr uint64_t kRemoteLogBase = boardsys::kCoreLogBase;
constexpr uint64_t kRemoteLogSlotSize = boardsys::kCoreLogSlotSize;
constexpr uint64_t kMemFileSize = 0x100000000ull;  // 4 GiB, sparse
constexpr size_t kEepromSize = 256;

const char kIdentityEeprom[] = "/sys/bus/i2c/devices/2-0069/eeprom";
const char kResetEeprom[] = "/sys/bus/i2c/devices/2-006a/eeprom";

// Creates (or completes) a board root: dev/mem, EEPROMs, hwmon, regulator,
// GPIO, LED and RTC watchdog attributes, the board tools, the sound (ALSA
// plugin, etc/asound.conf, etc/audio.conf when absent), and the usual folders. Existing
// EEPROM contents are kept unless overwrite is set. Returns 0 or -errno.
int layoutBoardRoot(const std::string& root, const BoardFiles& files, bool overwrite = false);

// Writes the identity block of files into a 256-byte EEPROM image.
void identityImage(const BoardFiles& files, uint8_t (&image)[kEepromSize]);

// The boot loader's SPI flash, and the boot loader image the root
// filesystem ships (what a new board's flash holds).
const char kFlash[] = "/dev/mtd0";
const char kShippedBootloader[] = "/opt/kcap/firmware/u-boot.noxip.bin.spi";

// The version "a.b.c.d" of the boot loader image in file (a flash or an
// image file): big-endian image length N and load address 0x40400000, the
// image, then "<META>...<VERSION>a.b.c.d</VERSION>..." at N + 8 within the
// last 256 bytes. "" when the file is missing or holds no such image.
std::string bootloaderVersion(const std::string& file);

// What a board start does with the root of a board that booted:
// - PowerOn (the first start of the board in a virtual PC's run): the board
//   is new, as its files describe it: identity EEPROM, blank reset record,
//   and in flash the boot loader the root filesystem ships.
// - Restart (stop/start, reload, a board program started again after a
//   watchdog reset): the reset record and the flash stay, and so does the
//   identity EEPROM while it names the files' model (a host may have
//   written it); one that names another model is written from the files.
// Either way the volatile state is laid out afresh: dev/mem (the chip's
// memory), var/run, and the sensor, GPIO, LED and RTC watchdog attributes.
enum class BoardStart { PowerOn, Restart };
int startBoardRoot(const std::string& root, const BoardFiles& files, BoardStart start);

// The root's identity EEPROM (its 256 bytes) when it names model, the one a
// restart keeps; empty when it is missing, of another size or names another
// model.
std::string identityOfModel(const std::string& root, uint16_t model);

// The board program of one function, as the virtual PC starts it after the
// board booted: the board root is laid out (around what the root-filesystem
// image unpacked), then the program in the root runs with its endpoint node
// on the function and its standard output and error in logFile. Its
// environment is the caller's with KCAP_BOARD_ROOT, KCAP_SIM_ROOT,
// KCAP_PCIE_FUNCTION and ALSA_CONFIG_PATH (the root's etc/asound.conf) set,
// and "bios" set as the boot loader sets it: files.bios, else the version of
// the boot loader in the root's flash; unset when the flash holds none.
const char kBoardProgram[] = "/usr/bin/kcapapp";
struct BoardProgram {
    std::string simRoot;
    std::string root;     // board root
    unsigned function = 0;
    BoardFiles files;
    std::string logFile;
};
// The program's pid, or -errno (-ENOENT: the root holds no program). The
// program is killed when the calling thread ends (its parent-death signal),
// so it is started from a thread that lives as long as the virtual PC.
pid_t startBoardProgram(const BoardProgram& program);
// SIGTERM, then (after waitMs) SIGKILL; the wait status.
int stopBoardProgram(pid_t pid, int waitMs);

// Test helpers: write one text attribute below root (replaces the value,
// as sysfs does), and one block of bytes into root/dev/mem.
int writeAttr(const std::string& root, const std::string& boardPath, const std::string& value);
int writeMem(const std::string& root, uint64_t address, const void* data, size_t size);

}  // namespace boardmodels
