// Where the transport's log lines go. The host library installs its messaging
// logger; without a sink the lines are dropped.
#pragma once

#include <functional>

namespace kcap {

// Severity levels of the library: 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 fatal.
enum TransportLogLevel : int {
  LOG_TRACE = 0,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_WARNING = 3,
  LOG_ERROR = 4,
  LOG_FATAL = 5,
};

using TransportLogSink = std::function<void(int severity, const char* boardName, const char* line)>;

// Installs the sink (an empty function removes it); lines below minSeverity
// are neither formatted nor passed on.
void setTransportLogSink(TransportLogSink sink, int minSeverity = LOG_TRACE);

// Formats and passes one line to the sink (printf-style).
void transportLog(int severity, const char* boardName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace kcap
