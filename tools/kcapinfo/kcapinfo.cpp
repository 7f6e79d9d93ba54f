// kcapinfo: opens the KCAP library, prints every board's attributes, capabilities and status,
// and closes the library again. It exits with 0 when at least one board came up, else with 1
// (2 for a wrong command line).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kcap_sdk.h"

namespace {

// Parses the command line, opens the library and walks over the boards, printing as it goes. Board
// notifications come in through OnNotification, which turns each into a text line and queues it
// under a lock; main prints the queue once after Init and once after the board listing, so these
// lines do not land in the middle of a board's block. The callback has to be registered before
// Init, and the board queries belong between a successful Init and Close. The exit status is built
// from each board's init status and the result of Close.
constexpr uint32_t kWaitMs = 20000;

// The default wait shown in the text is filled in from kWaitMs, so the help follows the constant
// when it changes.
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
               "It prints the board notifications it receives (board start-up, voltage, ...) as lines\n"
               "\"notification board N: TYPE STATE value V\", equal ones in a row as one line.\n"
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
  // 4294967294 prints as plain bytes, 4294967295 as "4294967295 bytes or more", because a
  // saturated word cannot be told from an exact amount.
  if (bytes == UINT32_MAX) text += " or more";
  return text;
}

// Needs an initialised library. Failed attributes are reported and the rest still follows; failed
// capabilities end the block, because the processor loop below takes its count from them.
void PrintBoard(uint32_t b) {
  kCAPBoardAttributes_t attrs{};
  // The struct is zeroed and carries its own size into the call; the capabilities below are asked
  // for in the same way.
  attrs.size = sizeof attrs;
  uint32_t r = kCAP_System_GetBoardAttributes(b, &attrs);
  std::cout << "Board " << b << ":\n";
  if (r != 0) {
    std::cout << "  attributes: " << kCAP_Utility_StatusAsString(r) << "\n";
  } else {
    // printf and std::cout are mixed here. The lines keep their order because the standard streams
    // stay synchronised with stdio, so turning that off would scramble the report.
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
  // The casts to the enum types select the library's own text output for these values instead of
  // bare numbers. Of the codec and analytics arrays only the first entry is shown.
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
  // When the parameters cannot be read, this line is simply left out of the report; no error is
  // printed for it.
  if (kCAP_Board_GetParams(b, &params) == 0) {
    std::cout << "  video standard " << static_cast<kCAPVideoInStandard_t>(params.videoStd) << "(in use "
              << static_cast<kCAPVideoInStandard_t>(params.videoStdInUse) << "), audio "
              << static_cast<kCAPAudioSamplingRate_t>(params.audioSampleRate) << ", temperature alert "
              << params.temperatureThreshold << " C\n";
  }
  for (uint32_t p = 0; p < caps.processors; ++p) {
    // Declared inside the loop, so each processor starts from a zeroed status and shows nothing of
    // the one before. A processor that fails is reported and the next one is still asked.
    kCAPBoardStatus_t st{};
    r = kCAP_Board_GetStatus(b, &st, p);
    if (r != 0) {
      std::cout << "  processor " << p << " status: " << kCAP_Utility_StatusAsString(r) << "\n";
      continue;
    }
    // The strings returned by MemoryText are temporaries that live until the whole printf call
    // ends, so their c_str() pointers are valid here. Storing such a pointer in a variable first
    // would leave it dangling.
    std::printf("  processor %u: %u C, fan %u rpm, load %u%% of one core, free memory %s, total memory %s, voltage "
                "%.3f/%.3f V, drift %u ms\n",
                p, st.tempC, st.fanRpm, st.cpuLoad, MemoryText(st.availMem).c_str(), MemoryText(st.totalMem).c_str(),
                st.vActual, st.vSet, st.driftMs);
  }
}

// A wrong command line: what was wrong, the usage's first lines, exit status 2.
int CommandLineError(const std::string& what) {
  // Goes to stderr, which keeps stdout for the report. The fixed return value lets main report and
  // leave in one return statement.
  std::fprintf(stderr,
               "kcapinfo: %s\n"
               "usage: kcapinfo [--wait MS] [CONFIG-FILE]\n"
               "       kcapinfo --help\n",
               what.c_str());
  return 2;
}

// Milliseconds: decimal digits only, at most what a 32-bit word holds.
bool ParseMs(const char* text, uint32_t& ms) {
  // Without this test an empty argument would skip the loop and count as 0.
  if (*text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after every digit, so v is at most 4294967295 before the next multiplication and the
    // 64-bit sum cannot overflow. "4294967295" is accepted, "4294967296" is refused at its last
    // digit. On a refusal ms keeps its old value.
    if (v > UINT32_MAX) return false;
  }
  ms = static_cast<uint32_t>(v);
  return true;
}

// The board notifications that arrive while kcapinfo runs, printed by the main thread.
std::mutex gNotifyLock;
// Lines in order of arrival, guarded by gNotifyLock: OnNotification appends, PrintNotifications
// takes them all out.
std::vector<std::string> gNotifications;

// A value as the library prints it, without its padding blanks.
template <class T>
std::string Words(const T& value) {
  std::ostringstream os;
  os << value;
  // Reading word by word drops leading and trailing blanks and shrinks inner runs to one: "  AB
  // CD " becomes "AB CD".
  std::istringstream in(os.str());
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Called by the library. It makes its text from info during the call and keeps no pointer to it or
// to its payload.
void OnNotification(kCAPCallbackInfo_t* info) {
  if (info == nullptr) return;
  std::string line = "notification board " + std::to_string(info->boardIndex) + ": " +
                     Words(static_cast<kCAPCallbackType_t>(info->type));
  // Only a payload of exactly the event's size is read as an event; anything else gives a line
  // with board and type alone.
  if (info->payload != nullptr && info->payloadSize == sizeof(kCAPEventInfo_t)) {
    const auto* e = static_cast<const kCAPEventInfo_t*>(info->payload);
    line += " " + Words(static_cast<kCAPEventState_t>(e->state)) + " value " + std::to_string(e->value);
  }
  // Taken after the text is built, so the lock is held just for the append.
  std::lock_guard<std::mutex> g(gNotifyLock);
  gNotifications.push_back(line);
}

// Prints the notifications received so far, a run of equal ones as one line with its count.
void PrintNotifications() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(gNotifyLock);
    // The swap empties the shared list in one step and the printing happens without the lock, so a
    // callback never waits for the console. A second call prints only what came in since the
    // first.
    lines.swap(gNotifications);
  }
  // The lines A A B A print as "A (2 times)", "B", "A", with i going 0, 2, 3, 4. Only neighbours
  // are merged, so the order of events stays visible. n starts at 1, so i moves on in each round.
  for (size_t i = 0; i < lines.size();) {
    size_t n = 1;
    while (i + n < lines.size() && lines[i + n] == lines[i]) ++n;
    std::cout << lines[i];
    if (n > 1) std::cout << " (" << n << " times)";
    std::cout << "\n";
    i += n;
  }
}

}  // namespace

// kcapinfo [--wait MS] [CONFIG-FILE]
int main(int argc, char** argv) {
  uint32_t waitMs = kWaitMs;
  const char* config = nullptr;
  kCAPSystemParams_t params{};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Arguments are handled from left to right: help ends the program as soon as it is reached,
    // but an error in an earlier argument comes first.
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--wait") {
      if (i + 1 >= argc) return CommandLineError("--wait needs a number of milliseconds");
      // The increment consumes the value, so argv[i] in the message below is the refused text.
      // "--wait -5" therefore complains about "-5" as a number, not as an unknown option.
      if (!ParseMs(argv[++i], waitMs)) {
        return CommandLineError("--wait needs a number of milliseconds from 0 to " + std::to_string(UINT32_MAX) +
                                ", not '" + argv[i] + "'");
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here; it is taken as a file name.
      return CommandLineError("unknown option " + arg);
    } else if (config != nullptr) {
      return CommandLineError("one configuration file only, not '" + std::string(config) + "' and '" + arg + "'");
    } else if (arg.size() >= sizeof params.configFile) {
      // The length test uses >= because the array must also hold the terminating null: a path may
      // have one byte less than the array's size.
      return CommandLineError("the configuration file's path is " + std::to_string(arg.size()) +
                              " bytes long; the library takes at most " + std::to_string(sizeof params.configFile - 1));
    } else {
      // Points into argv, which lasts as long as the program; arg is destroyed at the end of this
      // round.
      config = argv[i];
    }
  }
  // These settings are fixed; the command line decides only the wait and the configuration file.
  params.videoInStd = kCAPVideoInStandard_AUTO;
  params.audioSampleRate = kCAPAudioSamplingRate_8KHz;
  params.temperatureThreshold = 40;
  params.logLevel = kCAPDebugLevel_WARNING;
  params.logControl = -1;
  if (config) std::snprintf(params.configFile, sizeof params.configFile, "%s", config);
  // Registered before Init, so that the library hands over the board events rather than
  // warning that nobody takes them.
  kCAP_System_SetCallback(&OnNotification, nullptr);

  kCAPSDKInfo_t info{};
  // Asked before Init, so the version is on the screen even when Init fails.
  kCAP_System_SDKInfo(&info);
  std::cout << "KCAP SDK " << info.major << "." << info.minor << "." << info.patch << "." << info.build << " (API v"
            << info.apiVersion << ")\n";

  const uint32_t r = kCAP_System_Init(&params, waitMs);
  std::cout << "kCAP_System_Init: " << r << " (" << kCAP_Utility_StatusAsString(r) << ")\n";
  // Close is paired with a successful Init only, so this path leaves without it.
  if (r != 0) return 1;
  uint32_t boards = 0;
  kCAP_System_GetBoardCount(&boards);
  std::cout << boards << " board(s)\n";
  // Shows what arrived during Init; the second call below shows what arrived while the boards were
  // being listed.
  PrintNotifications();
  // Why no board came up, when none did: each board's init status.
  std::string notUp;
  bool anyUp = false;
  for (uint32_t b = 0; b < boards; ++b) {
    PrintBoard(b);
    const uint32_t s = kCAP_Board_GetInitStatus(b);
    // A board counts as up by its init status alone, whether or not its other queries worked.
    // notUp collects each board's status but is printed only if none is up.
    if (s == kCAP_STATUS_SUCCESS) anyUp = true;
    notUp += "; board " + std::to_string(b) + ": " + kCAP_Utility_StatusAsString(s);
  }
  PrintNotifications();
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
  // A failed Close gives 1 even though a board came up.
  return c == 0 ? 0 : 1;
}
