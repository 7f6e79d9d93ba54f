#pragma once
// SDK logging: one Boost.Log core, one logger per facility, a debugger sink and an optional
// rotating file sink.
#include <functional>
#include <ostream>
#include <string>

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>

#include "kcap/Singleton.h"

namespace kcap {

enum ESeverity { DISAB = 0, DEBUG = 1, NORML = 2, WARNG = 3, ERROR = 4, ALWYS = 5 };

std::ostream& operator<<(std::ostream& os, ESeverity s);

using SdkLogger = boost::log::sources::severity_channel_logger_mt<ESeverity, std::string>;

// Directory of the rotating log files, relative to the working directory.
constexpr const char* kLogDirectory = "kcapsdk_logs";
constexpr unsigned long long kLogRotationBytes = 104857600ULL;   // 100 MiB per file
constexpr unsigned long long kLogDirectoryBytes = 1048576000ULL; // 1000 MiB in the directory

// Shown in place of a missing BoardName attribute.
constexpr const char* kNoBoardName = " ----- ";

class FacilityLogger {
 public:
  explicit FacilityLogger(const char* channel);
  SdkLogger& get() { return logger_; }

 private:
  SdkLogger logger_;
};

#define KCAP_DECLARE_LOGGER(cls)                               \
  class cls : public FacilityLogger, public Singleton<cls> {   \
    friend class Singleton<cls>;                               \
    cls();                                                     \
  };

KCAP_DECLARE_LOGGER(log_kcapsdk)
KCAP_DECLARE_LOGGER(log_messaging)
KCAP_DECLARE_LOGGER(log_c6xdsp)
KCAP_DECLARE_LOGGER(log_m3vpss)
KCAP_DECLARE_LOGGER(log_m3video)
KCAP_DECLARE_LOGGER(log_host)
KCAP_DECLARE_LOGGER(log_kcapapp)
KCAP_DECLARE_LOGGER(log_driver)
#undef KCAP_DECLARE_LOGGER

// The log file: records are written through the stream's buffer, and a record of severity WARNG
// or above is flushed to the file before the call that logged it returns, so that a process
// that dies right after still leaves the lines that say why.
class LogFileBackend : public boost::log::sinks::text_file_backend {
 public:
  using boost::log::sinks::text_file_backend::text_file_backend;
  void consume(const boost::log::record_view& rec, const string_type& line);
};

// Creates the loggers in their fixed order, adds the global attributes and the debugger sink.
// The debugger sink passes every record while a debugger is attached, and the records of
// severity WARNG and above while no log file is open, so that what goes wrong before the log
// file opens (or without one) is read on the debug output.
void InitLogging();
// Whether the SDK's log file is open (set by the SDK object as it adds and removes its sink).
void SetFileLogOpen(bool open);
// The record formatter of the sinks; with newline a line end follows every record.
std::function<void(const boost::log::record_view&, boost::log::formatting_ostream&)> MakeLineFormatter(bool newline);
// Formats one record as the SDK prints it (without line end).
std::string FormatLogLine(const std::string& time, const std::string& channel, const std::string* board,
                          int severity, const std::string& text);

}  // namespace kcap

#define KCAP_LOG_TO(logcls, sev) BOOST_LOG_SEV(::kcap::logcls::Instance().get(), (sev))
#define KCAP_LOG(sev) KCAP_LOG_TO(log_kcapsdk, sev)
#define KCAP_BLOG(sev, name) KCAP_LOG(sev) << ::boost::log::add_value("BoardName", std::string(name))
