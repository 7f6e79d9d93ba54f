// xshot: a screenshot of an X display (or of one window found by its title) as a PPM file.
//   xshot [--display :N] [--title TEXT] [--wait MS] OUT.ppm
#include <cstdio>
#include <cstdlib>
#include <string>

#include "xdriver.h"

namespace {

const char kUsage[] =
    "usage: xshot [--display :N] [--title TEXT] [--wait MS] OUT.ppm\n"
    "\n"
    "Writes a screenshot of the X display (DISPLAY, or --display) to OUT.ppm (binary\n"
    "PPM); with --title, of the window whose title is TEXT only, waiting up to MS\n"
    "milliseconds (default 0) for it to appear. Prints the file's name. Exit status 1\n"
    "when the display, the window or the file fails, 2 for a bad option.\n";

// Returns the exit status for a bad option, so that main can report and leave in one statement.
int BadUsage(const std::string& what) {
  std::fprintf(stderr, "xshot: %s\nTry 'xshot --help'.\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // getenv returns null when DISPLAY is unset, and a std::string must not be built from null.
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  std::string title, out;
  int waitMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--display" || a == "--title" || a == "--wait") {
      if (i + 1 >= argc) return BadUsage("option " + a + " needs a value");
      // The next argument is taken as the value even if it starts with a dash.
      const std::string v = argv[++i];
      if (a == "--display") {
        display = v;
      } else if (a == "--title") {
        title = v;
      } else {
        char* end = nullptr;
        const long ms = std::strtol(v.c_str(), &end, 10);
        // The empty test is needed because strtol would read "" as 0. The limit of one day,
        // 86400000 ms, fits an int, so the cast below loses nothing.
        if (v.empty() || *end != '\0' || ms < 0 || ms > 24L * 3600 * 1000)
          return BadUsage("option --wait takes milliseconds, not '" + v + "'");
        waitMs = static_cast<int>(ms);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return BadUsage("unknown option " + a);
    } else if (!out.empty()) {
      return BadUsage("one output file only, not " + out + " and " + a);
    } else {
      out = a;
    }
  }
  if (out.empty()) return BadUsage("no output file");
  kcap::xdriver::Connection x(display);
  if (!x.ok()) {
    std::fprintf(stderr, "xshot: cannot open display \"%s\"\n", display.c_str());
    return 1;
  }
  kcap::xdriver::Image img;
  if (title.empty()) {
    img = x.grabScreen();
  } else {
    kcap::xdriver::WindowInfo w;
    // With the default wait of 0 the window is still looked for once.
    if (!x.waitForTitle(title, waitMs, &w)) {
      std::fprintf(stderr, "xshot: no window \"%s\"\n", title.c_str());
      return 1;
    }
    // This copies the window's rectangle from the root window, so whatever covers the window
    // appears in the picture too.
    img = x.grabWindow(w);
  }
  // An empty image stops here before writePpm runs, so a failed grab does not create or overwrite
  // the output file.
  if (img.empty() || !img.writePpm(out)) {
    std::fprintf(stderr, "xshot: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}
