// Result codes shared by the host transport and the board application.
#pragma once

#include <cstdint>

namespace kcap {

// 0 is success, negative values are failures. Functions that return a count
// or a length treat every value >= 0 as success.
enum IpcStatus_t : int32_t {
  IPC_SUCCESS = 0,
  IPC_OPEN_FAILED = -1,            // "Unable to open device or file"
  IPC_NOT_OPEN = -2,               // "Device or file not open"
  IPC_TIMEOUT = -3,                // "Operation timed out"
  IPC_NOT_FOUND = -4,              // "Device or file does not exist"
  IPC_INVALID_ARGUMENT = -5,       // "Invalid argument"
  IPC_NULL_POINTER = -6,           // "Null pointer"
  IPC_MAP_FAILED = -7,             // "Unable to map or unmap memory region"
  IPC_IOCTL_FAILED = -8,           // "Failed calling ioctl"
  IPC_FIRMWARE_LOAD_FAILED = -9,   // "Firmware load failed"
  IPC_SYNC_FAILED = -10,           // "Failed synchronization"
  IPC_NO_SPACE = -11,              // "Insufficient space for the requested operation"
  IPC_TASK_STOPPED = -12,          // "Task stopped"
  IPC_TASK_RUNNING = -13,          // "Task running"
  IPC_COMMAND_FAILED = -14,        // "The command failed"
  IPC_UNKNOWN_COMMAND = -15,       // "Invalid or unknown command"
  IPC_NOT_IMPLEMENTED = -16,       // "Request not implemented"
  IPC_CANCELED = -17,              // "Operation canceled"
  IPC_READ_FAILED = -18,           // "Read operation failed"
  IPC_WRITE_FAILED = -19,          // "Write operation failed"
  IPC_DEVICE_BUSY = -20,           // "Device busy"
  IPC_WATCHDOG_SDK = -21,          // "Watchdog reset occurred (sdk controlled)"
  IPC_PROTOCOL_ERROR = -22,        // "Message protocol error"
  IPC_WATCHDOG_BOARD = -23,        // "Watchdog reset occurred (on board)"
};

// Fixed English text of a result code; "Unknown error" for any other value.
// Pure, allocation-free and thread-safe.
const char* statusName(int32_t value) noexcept;

}  // namespace kcap
