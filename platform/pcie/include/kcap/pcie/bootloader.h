// Boot images and the boot-loader model of a function.
//
// A root-filesystem image is a ustar archive of a board file tree followed
// by a 256-byte trailer "<VERSION>a.b.c.d</VERSION><TIME>secs</TIME>" padded
// with NULs. The boot-loader model answers the driver's handshake, then
// unpacks the archive from board memory into the board's root.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kcap/pcie/function.h"

namespace kcap::pcie {

constexpr size_t kTrailerSize = KCAP_FW_TRAILER_SIZE;

struct FirmwareVersion {
  uint32_t v[4] = {0, 0, 0, 0};
  int64_t time = 0;
};

// Trailer text for a version; always kTrailerSize bytes.
std::vector<uint8_t> makeTrailer(const FirmwareVersion& fw);
// Reads the tags from the given bytes (missing tags leave zero).
FirmwareVersion parseTrailer(const uint8_t* data, size_t len);

// Builds a ustar archive of a directory tree (sorted, owner 0).
bool buildArchive(const std::string& dir, std::vector<uint8_t>* out, std::string* error);

// Unpacks an archive held in memory into dir. Names that are absolute or
// climb out with ".." are refused. consumed: bytes up to the end marker.
bool unpackArchive(const uint8_t* data, size_t len, const std::string& dir, size_t* consumed,
                   unsigned* files, std::string* error);

// Board-root directory of a function: <root>/boards/kcap<board>.<proc>.
std::string boardRootOf(const std::string& root, unsigned board, unsigned processor);

struct BootLoaderOptions {
  bool answer = true;                 // false: the handshake is never answered
  double answerDelayMs = 50;          // platform time before the acknowledgement
  uint32_t ackValue = KCAP_BOOT_ACK;  // what the boot loader writes back
};

// The board's identity EEPROM as the boot loader reads it when the board is
// reset: fills image and returns true, or returns false when the function's
// own identity stands.
using IdentitySource = std::function<bool(KCAP_EEPROM_IMAGE* image)>;

// Runs the function's boot loader on a thread of the kernel host, woken by
// writes of the mailbox and the boot flag; once booted, the firmware's
// heartbeat runs.
class BootLoaderModel {
 public:
  // Longest sleep between two looks at the mailbox and the boot flag.
  static constexpr int kIdleWaitMs = 100;

  BootLoaderModel(Function& fn, BootLoaderOptions opts);
  ~BootLoaderModel();
  void start();
  void stop();
  // Where a reset command takes the identity it leaves for the driver
  // (Function::resetToBootLoader); without one, the function's own.
  void setIdentitySource(IdentitySource source);

  BootState state() const { return static_cast<BootState>(fn_.state().bootState.load()); }
  // One line on the last boot ("" before any).
  std::string report() const;
  FirmwareVersion version() const;
  // Boots that reached the running firmware since the model was made.
  unsigned boots() const { return boots_.load(); }

 private:
  void run();
  void boot();

  Function& fn_;
  BootLoaderOptions opts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string report_;
  FirmwareVersion version_;
  IdentitySource identity_;
  std::atomic<unsigned> boots_{0};
};

}  // namespace kcap::pcie
