// kCAPControlCenter: the control centre's entry point.
//
// The command line is read before the toolkit starts, so that --help and a
// bad option are answered without a display.
#include <wx/app.h>
#include <wx/log.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/kcapcontrolcenter.h"

namespace {

const char kProgram[] = "kCAPControlCenter";

const char kUsage[] =
    "usage: kCAPControlCenter [--display DISPLAY]\n"
    "\n"
    "Opens the control centre on the boards of the kcapsim that serves the sim root\n"
    "KCAP_SIM_ROOT names (default /tmp/kcapsim-$UID): board status, live preview of\n"
    "every channel, the audio of one channel, Record -> Record Video, and the USB\n"
    "digital-I/O modules the HID library finds. Needs an X display: DISPLAY, or\n"
    "--display. The library's log files go to kcapsdk_logs/ below the working folder;\n"
    "kcap.conf and usbdio.ini are read from the Windows folder ($WINDIR, else\n"
    "$KCAP_SIM_ROOT/windows/). A bad option ends it with exit status 2.\n";

int BadUsage(const char* what, const char* arg) {
  std::fprintf(stderr, "%s: %s%s\nTry '%s --help'.\n", kProgram, what, arg, kProgram);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // What the toolkit gets: the program's name and the display option.
  std::vector<char*> toolkitArgs{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(a, "--display") == 0) {
      if (i + 1 >= argc) return BadUsage("option --display needs a value", "");
      toolkitArgs.push_back(argv[i]);
      toolkitArgs.push_back(argv[++i]);
    } else if (std::strncmp(a, "--display=", 10) == 0) {
      toolkitArgs.push_back(argv[i]);
    } else if (a[0] == '-') {
      return BadUsage("unknown option ", a);
    } else {
      return BadUsage("unexpected argument ", a);
    }
  }
  int toolkitArgc = static_cast<int>(toolkitArgs.size());
  toolkitArgs.push_back(nullptr);

  wxSetAssertHandler(nullptr);
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(toolkitArgc, toolkitArgs.data());
}
