// Configuration file and logging setup of the SDK object.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <boost/filesystem.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/property_tree/ptree.hpp>

#include <windows.h>

#include "kcap/ConfigFile.h"
#include "kcap/SdkLog.h"
#include "kcap/SdkObject.h"

namespace logging = boost::log;
namespace pt = boost::property_tree;

namespace kcap {

namespace {
#if defined(_WIN32)
// The separator belongs to the leaf because it is appended straight to the directory text:
// C:\Windows becomes C:\Windows\kcap.conf.
constexpr const char* kConfigLeaf = "\\kcap.conf";
#else
constexpr const char* kConfigLeaf = "/kcap.conf";
#endif
}  // namespace

// Runs twice per open. OpenLocked calls it with mode 0 before it checks the parameters, so
// overrides from the file pass the same checks as the caller's values. MonitorThread calls it with
// mode 1 once the start-up threads have ended, and each board then gets its own section. Both
// callers ignore the status, so a file that cannot be loaded does not stop an open.
uint32_t SDK_object::LoadConfiguration(int mode) {
  std::string path = params_.configFile;
  if (path.empty()) {
    char windir[MAX_PATH] = {};
    const UINT n = GetWindowsDirectoryA(windir, MAX_PATH);
    // Zero means the call failed, and a result of MAX_PATH or more is the size it would have
    // needed, not a length. In both cases the path stays empty.
    if (n > 0 && n < MAX_PATH) path = std::string(windir, n) + kConfigLeaf;
  }
  KCAP_LOG(NORML) << "Loading configuration from " << path << " ...";
  try {
    pt::ptree tree;
    std::string reason;
    if (!LoadConfigTree(path, tree, reason)) {
      KCAP_LOG(ERROR) << "Unable to load configuration: " << reason;
      return kCAP_STATUS_GENERAL_FAILURE;
    }
    if (mode == 0) {
      KCAP_LOG(NORML) << "Applying configuration overrides for Sdk ...";
      // Each key converts to the type of the field it sets, or is ignored with a warning.
      const pt::ptree none;
      // The section is optional: without it the keys are looked up in an empty tree.
      const auto root = tree.get_child_optional("kcapsdk");
      const ConfigKeys keys(root ? *root : none, "kcapsdk.", path);
      if (auto v = keys.Unsigned("videoInStd")) params_.videoInStd = *v;
      if (auto v = keys.Unsigned("audioSampleRate")) params_.audioSampleRate = *v;
      if (auto v = keys.Unsigned("ipcTimeoutMs")) params_.ipcTimeoutMs = *v;
      if (auto v = keys.Unsigned("temperatureThreshold", kMaxTemperatureThresholdC)) params_.temperatureThreshold = *v;
      if (auto v = keys.Signed("logLevel", kCAPDebugLevel_DISABLED, kCAPDebugLevel_ALWAYS)) params_.logLevel = *v;
      if (auto v = keys.Signed("logControl")) params_.logControl = *v;
      if (auto v = keys.Unsigned("autoTimeSyncMs")) params_.autoTimeSyncMs = *v;
      if (auto v = keys.Bool("UTC")) utcTime_.store(*v);
      // The limit of one less than the array, with the memset below, keeps the name terminated. An
      // empty value is skipped, so the file can replace the caller's log file name but not clear
      // it.
      if (auto v = keys.Text("logFileName", sizeof params_.logFileName - 1); v && !v->empty()) {
        std::memset(params_.logFileName, 0, sizeof params_.logFileName);
        std::memcpy(params_.logFileName, v->data(), v->size());
      }
    } else {
      for (auto& b : boards_) {
        // Board 0 reads the section kcapsdk.boards.kcap0. A board without a section is still
        // called, with an empty tree.
        const std::string key = "kcapsdk.boards.kcap" + std::to_string(b->Number());
        const auto child = tree.get_child_optional(key);
        b->ApplyConfigOverrides(child ? *child : pt::ptree(), path);
      }
    }
    KCAP_LOG(NORML) << "Configuration file " << path << " loaded successfully.";
    return kCAP_STATUS_SUCCESS;
  } catch (const std::exception& e) {
    KCAP_LOG(ERROR) << "Unable to load configuration: " << path << ": " << e.what();
    return kCAP_STATUS_GENERAL_FAILURE;
  }
}

void SDK_object::SetLogLevel(int32_t level) {
  // Logged before the change, so the previous settings decide whether it appears; after level 0 it
  // would be lost.
  KCAP_LOG(ALWYS) << "Set SDK log level to " << static_cast<kCAPDebugLevel_t>(level);
  if (level == 0) {
    logCore_->set_logging_enabled(false);
    return;
  }
  logCore_->set_logging_enabled(true);
  const ESeverity min = static_cast<ESeverity>(level);
  // Level 3 lets WARNG, ERROR and ALWYS through. A record without a severity is dropped.
  logCore_->set_filter([min](const logging::attribute_value_set& attrs) {
    auto s = logging::extract<ESeverity>("Severity", attrs);
    return s && static_cast<int>(*s) >= static_cast<int>(min);
  });
}

void SDK_object::SetLogTimeUtc(bool utc) {
  auto attrs = logCore_->get_global_attributes();
  auto it = attrs.find("TimeStamp");
  if (it == attrs.end()) return;
  // Inserting into an attribute set does not replace an existing name, so the old clock has to go
  // first.
  attrs.erase(it);
  if (utc) {
    attrs.insert("TimeStamp", logging::attributes::utc_clock());
  } else {
    attrs.insert("TimeStamp", logging::attributes::local_clock());
  }
  logCore_->set_global_attributes(attrs);
}

void SDK_object::EnableFileLogging(const std::string& name) {
  using Backend = LogFileBackend;
  using Sink = logging::sinks::synchronous_sink<Backend>;
  try {
    auto backend = boost::make_shared<Backend>(
        logging::keywords::file_name = std::string(kLogDirectory) + "/" + name + "_%2N.log",
        logging::keywords::rotation_size = kLogRotationBytes);
    // Kept as a member so that CloseLocked can remove and flush this same sink.
    fileSink_ = boost::make_shared<Sink>(backend);
    backend->set_file_collector(logging::sinks::file::make_collector(
        logging::keywords::target = kLogDirectory, logging::keywords::max_size = kLogDirectoryBytes));
    // No newline from the formatter, because the text file backend ends each record itself.
    fileSink_->set_formatter(MakeLineFormatter(false));
    KCAP_LOG(NORML) << "Scanning log file directory '" << kLogDirectory << "' ...";
    // Needs the collector set above. Files of earlier runs then count toward the directory limit
    // and the file counter goes on after them.
    backend->scan_for_files();
    logCore_->add_sink(fileSink_);
    SetFileLogOpen(true);
    KCAP_LOG(ALWYS) << "Sdk file logging is enabled.";
  } catch (const std::exception& e) {
    // Undoes whatever part was reached. Clearing the flag before the warnings below matters: the
    // debug output takes warnings without a debugger only while no log file is open.
    if (fileSink_) logCore_->remove_sink(fileSink_);
    fileSink_.reset();
    SetFileLogOpen(false);
    std::cerr << "\nKCAP EXCEPTION: " << e.what() << std::endl << "KCAP: Sdk file Logging has been disabled." << std::endl;
    KCAP_LOG(WARNG) << "EXCEPTION: " << e.what();
    KCAP_LOG(WARNG) << "Sdk file Logging has been disabled.";
  }
}

}  // namespace kcap
