/*
 * Turns a status value into a fixed text by using its negation as the index, so the order of the
 * texts must follow the status codes.
 */
#include "kcap/IpcStatus.h"

namespace kcap {

const char* statusName(int32_t value) noexcept {
  static const char* const kTexts[] = {
      "Success",
      "Unable to open device or file",
      "Device or file not open",
      "Operation timed out",
      "Device or file does not exist",
      "Invalid argument",
      "Null pointer",
      "Unable to map or unmap memory region",
      "Failed calling ioctl",
      "Firmware load failed",
      "Failed synchronization",
      "Insufficient space for the requested operation",
      "Task stopped",
      "Task running",
      "The command failed",
      "Invalid or unknown command",
      "Request not implemented",
      "Operation canceled",
      "Read operation failed",
      "Write operation failed",
      "Device busy",
      "Watchdog reset occurred (sdk controlled)",
      "Message protocol error",
      "Watchdog reset occurred (on board)",
  };
  // The 24 texts cover 0 down to -23; -3 gives "Operation timed out". The range is tested before
  // the negation, so the smallest int32_t is never negated.
  constexpr int32_t kCount = static_cast<int32_t>(sizeof(kTexts) / sizeof(kTexts[0]));
  if (value > 0 || value <= -kCount) {
    return "Unknown error";
  }
  return kTexts[-value];
}

}  // namespace kcap
