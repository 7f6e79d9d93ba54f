// kcapinfo: opens the KCAP library, prints every board's attributes, capabilities and status,
// and closes the library again. It exits with 0 when at least one board came up, else with 1
// (2 for a wrong command line).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "kcap_sdk.h"

namespace {

constexpr uint32_t kWaitMs = 20000;

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: kcapinfo [--wait MS] [CONFIG-FILE]\n"
               "       kcapinfo --help\n"
               "Opens the KCAP library, prints every board's attributes, capabilities, parameters and\n"
               "status, and closes the library again.\n"
               "  --wait MS     how long the library waits for the boards to start (default %u)\n"
               "  CONFIG-FILE   the library's configuration file (default: kcap.conf in the folder that\n"
               "                WINDIR names)\n"
               "  --help, -h    this text\n"
               "On this virtual platform the board program runs on this host: the load, memory and clock\n"
               "a board reports are the host's. Load is the one-minute load average in percent of one\n"
               "core; memory is in bytes as the board's system reports it, and a status word holds at\n"
               "most 4294967295.\n"
               "Exit status: 0 when at least one board came up (its init status is success), 1 when the\n"
               "library found no board or none came up, 2 for a wrong command line.\n",
               kWaitMs);
}

// A memory word of the status: bytes, and at its largest value the amount may be larger.
std::string MemoryText(uint32_t bytes) {
  std::string text = std::to_string(bytes) + " bytes";
  if (bytes == UINT32_MAX) text += " or more";
  return text;
}

void PrintBoard(uint32_t b) {
  kCAPBoardAttributes_t attrs{};
  attrs.size = sizeof attrs;
  uint32_t r = kCAP_System_GetBoardAttributes(b, &attrs);
  std::cout << "Board " << b << ":\n";
  if (r != 0) {
    std::cout << "  attributes: " << kCAP_Utility_StatusAsString(r) << "\n";
  } else {
    std::printf("  vendor 0x%04X device 0x%04X serial %s\n", attrs.vendorId, attrs.deviceId, attrs.serial);
    std::cout << "  driver " << attrs.driver << "  firmware " << attrs.firmware << "\n";
  }
  std::cout << "  init status: " << kCAP_Utility_StatusAsString(kCAP_Board_GetInitStatus(b)) << "\n";

  kCAPBoardCaps_t caps{};
  caps.size = sizeof caps;
  r = kCAP_Board_GetCapabilities(b, &caps);
  if (r != 0) {
    std::cout << "  capabilities: " << kCAP_Utility_StatusAsString(r) << "\n";
    return;
  }
  std::cout << "  name " << caps.boardName << "  revision " << caps.revision << "  serial " << caps.serial << "\n"
            << "  input standards: " << static_cast<kCAPVideoInStandard_t>(caps.videoInStandards) << "\n"
            << "  output formats: " << static_cast<kCAPVideoOutFormat_t>(caps.videoOutFormats) << "\n"
            << "  processors " << caps.processors << ", video inputs " << caps.videoInputs << ", video outputs "
            << caps.videoOutputs << ", audio inputs " << caps.audioInputs << ", encoders " << caps.videoEncoders
            << " x " << caps.subChannels << " streams, decoders " << caps.videoDecoders << "\n"
            << "  fans " << caps.fans << ", buttons " << caps.buttons << ", temperature sensors "
            << caps.temperatureSensors << ", voltage monitors " << caps.voltageMonitors << "\n"
            << "  audio codecs: " << static_cast<kCAPAudioCodecType_t>(caps.audioEncoderCaps[0]) << "\n"
            << "  analytics: " << static_cast<kCAPAnalyticsType_t>(caps.analyticsCaps[0]) << "\n"
            << "  firmware " << caps.firmwareVersion[0] << "." << caps.firmwareVersion[1] << "."
            << caps.firmwareVersion[2] << "." << caps.firmwareVersion[3] << "  bootloader "
            << caps.bootloaderVersion[0] << "." << caps.bootloaderVersion[1] << "." << caps.bootloaderVersion[2]
            << "." << caps.bootloaderVersion[3] << "  driver " << caps.driver << "\n";

  kCAPBoardParams_t params{};
  if (kCAP_Board_GetParams(b, &params) == 0) {
    std::cout << "  video standard " << static_cast<kCAPVideoInStandard_t>(params.videoStd) << "(in use "
              << static_cast<kCAPVideoInStandard_t>(params.videoStdInUse) << "), audio "
              << static_cast<kCAPAudioSamplingRate_t>(params.audioSampleRate) << ", temperature alert "
              << params.temperatureThreshold << " C\n";
  }
  for (uint32_t p = 0; p < caps.processors; ++p) {
    kCAPBoardStatus_t st{};
    r = kCAP_Board_GetStatus(b, &st, p);
    if (r != 0) {
      std::cout << "  processor " << p << " status: " << kCAP_Utility_StatusAsString(r) << "\n";
      continue;
    }
    std::printf("  processor %u: %u C, fan %u rpm, load %u%% of one core, free memory %s, total memory %s, voltage "
                "%.3f/%.3f V, drift %u ms\n",
                p, st.tempC, st.fanRpm, st.cpuLoad, MemoryText(st.availMem).c_str(), MemoryText(st.totalMem).c_str(),
                st.vActual, st.vSet, st.driftMs);
  }
}

}  // namespace

// kcapinfo [--wait MS] [CONFIG-FILE]
int main(int argc, char** argv) {
  uint32_t waitMs = kWaitMs;
  const char* config = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
      char* end = nullptr;
      waitMs = static_cast<uint32_t>(std::strtoul(argv[++i], &end, 10));
      if (end == argv[i] || *end != '\0') {
        Usage(stderr);
        return 2;
      }
    } else if (argv[i][0] == '-' || config != nullptr) {
      Usage(stderr);
      return 2;
    } else {
      config = argv[i];
    }
  }
  kCAPSystemParams_t params{};
  params.videoInStd = kCAPVideoInStandard_AUTO;
  params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  params.temperatureThreshold = 40;
  params.logLevel = kCAPDebugLevel_WARNING;
  params.logControl = -1;
  if (config) std::snprintf(params.configFile, sizeof params.configFile, "%s", config);

  kCAPSDKInfo_t info{};
  kCAP_System_SDKInfo(&info);
  std::cout << "KCAP SDK " << info.major << "." << info.minor << "." << info.patch << "." << info.build << " (API v"
            << info.apiVersion << ")\n";

  const uint32_t r = kCAP_System_Init(&params, waitMs);
  std::cout << "kCAP_System_Init: " << r << " (" << kCAP_Utility_StatusAsString(r) << ")\n";
  if (r != 0) return 1;
  uint32_t boards = 0;
  kCAP_System_GetBoardCount(&boards);
  std::cout << boards << " board(s)\n";
  // Why no board came up, when none did: each board's init status.
  std::string notUp;
  bool anyUp = false;
  for (uint32_t b = 0; b < boards; ++b) {
    PrintBoard(b);
    const uint32_t s = kCAP_Board_GetInitStatus(b);
    if (s == kCAP_STATUS_SUCCESS) anyUp = true;
    notUp += "; board " + std::to_string(b) + ": " + kCAP_Utility_StatusAsString(s);
  }
  const uint32_t c = kCAP_System_Close();
  std::cout << "kCAP_System_Close: " << c << " (" << kCAP_Utility_StatusAsString(c) << ")\n";
  if (boards == 0) {
    std::cout << "kcapinfo: the library found no board\n";
    return 1;
  }
  if (!anyUp) {
    std::cout << "kcapinfo: no board came up" << notUp << "\n";
    return 1;
  }
  return c == 0 ? 0 : 1;
}
