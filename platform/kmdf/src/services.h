// Kernel services of the host: the IRQL and exception state of a thread,
// the driver's trace file, and the events the driver waits on or names.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "kcap/sim/shm.h"
#include "ntddk.h"

namespace kcap::kmdf {

// Runs a callback at a raised IRQL and restores the caller's level.
class IrqlScope {
 public:
  explicit IrqlScope(KIRQL level);
  ~IrqlScope();
  IrqlScope(const IrqlScope&) = delete;
  IrqlScope& operator=(const IrqlScope&) = delete;

 private:
  KIRQL saved_;
};

// Reports an exception of the running kernel routine (see KCAP_EXCEPT).
void raiseException(NTSTATUS code);

// The driver's trace lines: a file under the sim root, optionally copied to
// standard error.
class Trace {
 public:
  ~Trace();
  void open(const std::string& path);
  void setEcho(bool on) { echo_ = on; }
  void write(ULONG level, const std::string& text);

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
  bool echo_ = false;
};

// What stands behind a KEVENT: a local event, or a named one shared with
// user processes through the sim root.
struct EventImpl {
  bool named = false;
  sim::SharedEvent shared;
  std::mutex mu;
  std::condition_variable cv;
};

// Frees a named event made by IoCreateNotificationEvent (its handle closes).
void destroyNamedEvent(KEVENT* event);

}  // namespace kcap::kmdf
