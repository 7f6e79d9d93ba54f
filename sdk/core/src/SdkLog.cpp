/*
 * Builds the logging pipeline that the SDK's messages run through. Channel loggers create records,
 * global attributes add time and ids, and a shared formatter turns each record into one line for
 * the debugger sink or the log file backend. A process-wide flag links the two outputs: while a
 * log file is open, the debugger sink passes records only when a debugger is attached. InitLogging
 * has to run before a line can carry a time stamp.
 */
#include "kcap/SdkLog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/format.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "kcap/Platform.h"

namespace logging = boost::log;

namespace kcap {

namespace {
// Indexed by the severity number, so the order must follow ESeverity; both users check for 0 to 5
// first.
const char* const kSeverityNames[] = {"DISAB", "DEBUG", "NORML", "WARNG", "ERROR", "ALWYS"};

// Atomic because the sink filter reads it on whichever thread is logging.
std::atomic<bool> gFileLogOpen{false};

// Passes each formatted line to the debugger.
class DebuggerBackend
    : public logging::sinks::basic_formatted_sink_backend<char, logging::sinks::concurrent_feeding> {
 public:
  void consume(const logging::record_view&, const std::string& line) {
    platform::DebugOutput(line.c_str());
  }
};
}  // namespace

std::ostream& operator<<(std::ostream& os, ESeverity s) {
  const int v = static_cast<int>(s);
  // A value outside the table prints as its number, so 7 gives "7" rather than reading past the
  // end.
  if (v >= 0 && v <= 5) return os << kSeverityNames[v];
  return os << v;
}

FacilityLogger::FacilityLogger(const char* channel) : logger_(logging::keywords::channel = std::string(channel)) {}

log_kcapsdk::log_kcapsdk() : FacilityLogger("kcapsdk") {}
log_messaging::log_messaging() : FacilityLogger("ipc_msg") {}
log_c6xdsp::log_c6xdsp() : FacilityLogger("c6xdsp ") {}
log_m3vpss::log_m3vpss() : FacilityLogger("m3vpss ") {}
log_m3video::log_m3video() : FacilityLogger("m3video") {}
log_host::log_host() : FacilityLogger("a8core ") {}
log_kcapapp::log_kcapapp() : FacilityLogger("kcap_fw") {}
log_driver::log_driver() : FacilityLogger("driver") {}

// Gives lines such as [12:30:05.250000][kcapsdk][board]: <WARNG> text. A null board prints
// kNoBoardName in the third field.
std::string FormatLogLine(const std::string& time, const std::string& channel, const std::string* board,
                          int severity, const std::string& text) {
  std::string sev = (severity >= 0 && severity <= 5) ? kSeverityNames[severity] : std::to_string(severity);
  return (boost::format("[%1%][%2%][%3%]: <%4%> %5%") % time % channel % (board ? *board : kNoBoardName) % sev %
          text)
      .str();
}

void InitLogging() {
  static std::once_flag once;
  // Repeated calls do nothing; a second run would add a second debugger sink and print each line
  // twice.
  std::call_once(once, [] {
    auto core = logging::core::get();
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    core->add_global_attribute("RecordID", logging::attributes::counter<unsigned int>(1));
    core->add_global_attribute("ProcessID", logging::attributes::current_process_id());
    core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());
    log_c6xdsp::Instance();
    log_m3vpss::Instance();
    log_m3video::Instance();
    log_host::Instance();
    log_kcapapp::Instance();
    log_driver::Instance();
    log_messaging::Instance();
    log_kcapsdk::Instance();

    using Sink = logging::sinks::synchronous_sink<DebuggerBackend>;
    auto sink = boost::make_shared<Sink>();
    // Without a log file, warnings and above always pass so that they are not lost. Everything
    // else needs an attached debugger.
    sink->set_filter([](const logging::attribute_value_set& attrs) {
      if (!gFileLogOpen.load()) {
        const auto s = logging::extract<ESeverity>("Severity", attrs);
        if (s && static_cast<int>(*s) >= static_cast<int>(WARNG)) return true;
      }
      return platform::DebuggerPresent();
    });
    sink->set_formatter(MakeLineFormatter(true));
    core->add_sink(sink);
  });
}

void LogFileBackend::consume(const logging::record_view& rec, const string_type& line) {
  text_file_backend::consume(rec, line);
  const auto s = logging::extract<ESeverity>("Severity", rec);
  // Forces warnings and above out to the file at once, so they survive a process that dies soon
  // after; lower severities may stay buffered.
  if (s && static_cast<int>(*s) >= static_cast<int>(WARNG)) flush();
}

void SetFileLogOpen(bool open) { gFileLogOpen.store(open); }

// The returned function holds only the newline flag, so one copy can serve each sink. A missing
// attribute leaves its field empty instead of failing the record.
std::function<void(const logging::record_view&, logging::formatting_ostream&)> MakeLineFormatter(bool newline) {
  return [newline](const logging::record_view& rec, logging::formatting_ostream& strm) {
    std::string time;
    if (auto ts = logging::extract<boost::posix_time::ptime>("TimeStamp", rec)) {
      const auto tod = ts->time_of_day();
      char buf[32];
      // Scales the clock's own ticks to microseconds: at 1000000000 ticks per second, 250000000
      // ticks become 250000 and print as .250000.
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", static_cast<int>(tod.hours()),
                    static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                    static_cast<int>(tod.fractional_seconds() * 1000000 / tod.ticks_per_second()));
      time = buf;
    }
    std::string channel;
    if (auto ch = logging::extract<std::string>("Channel", rec)) channel = *ch;
    auto board = logging::extract<std::string>("BoardName", rec);
    // A record without a severity therefore prints as DISAB.
    int sev = 0;
    if (auto s = logging::extract<ESeverity>("Severity", rec)) sev = static_cast<int>(*s);
    std::string text;
    if (auto m = logging::extract<std::string>("Message", rec)) text = *m;
    strm << FormatLogLine(time, channel, board ? &board.get() : nullptr, sev, text);
    if (newline) strm << "\n";
  };
}

}  // namespace kcap
