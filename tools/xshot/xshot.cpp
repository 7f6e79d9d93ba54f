// xshot: a screenshot of an X display (or of one window found by its title) as a PPM file.
//   xshot [--display :N] [--title TEXT] [--wait MS] OUT.ppm
#include <cstdio>
#include <cstdlib>
#include <string>

#include "xdriver.h"

int main(int argc, char** argv) {
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  std::string title, out;
  int waitMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--display" && i + 1 < argc) {
      display = argv[++i];
    } else if (a == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (a == "--wait" && i + 1 < argc) {
      waitMs = std::atoi(argv[++i]);
    } else if (a == "--help" || a == "-h") {
      std::printf("usage: xshot [--display :N] [--title TEXT] [--wait MS] OUT.ppm\n");
      return 0;
    } else {
      out = a;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "xshot: no output file (xshot --help)\n");
    return 2;
  }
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
    if (!x.waitForTitle(title, waitMs, &w)) {
      std::fprintf(stderr, "xshot: no window \"%s\"\n", title.c_str());
      return 1;
    }
    img = x.grabWindow(w);
  }
  if (img.empty() || !img.writePpm(out)) {
    std::fprintf(stderr, "xshot: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}
