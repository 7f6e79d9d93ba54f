/*
 * Formats printf-style messages and passes them to one process-wide sink that can be swapped at
 * run time. A lock-free threshold rejects low severities before any formatting, and without a sink
 * it stays above LOG_FATAL. Lines over 511 characters are cut.
 */
#include "kcap/TransportLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kcap {

namespace {

std::mutex gMutex;
std::shared_ptr<const TransportLogSink> gSink;
std::atomic<int> gMinSeverity{LOG_FATAL + 1};

}  // namespace

void setTransportLogSink(TransportLogSink sink, int minSeverity) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (sink) {
    gSink = std::make_shared<const TransportLogSink>(std::move(sink));
    gMinSeverity.store(minSeverity);
  } else {
    gSink.reset();
    gMinSeverity.store(LOG_FATAL + 1);
  }
}

void transportLog(int severity, const char* boardName, const char* format, ...) {
  if (severity < gMinSeverity.load(std::memory_order_relaxed)) {
    return;
  }
  // This reference keeps the sink alive after unlocking, so a sink may itself log or be replaced
  // meanwhile without deadlock.
  std::shared_ptr<const TransportLogSink> sink;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    sink = gSink;
  }
  if (!sink) {
    return;
  }
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  try {
    (*sink)(severity, boardName != nullptr ? boardName : "", line);
  } catch (...) {
    // A failing sink must not break the transport.
  }
}

}  // namespace kcap
