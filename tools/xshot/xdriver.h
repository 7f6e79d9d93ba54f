// A program's windows seen through Xlib: an X server of a test's own (Xvfb),
// windows found by title, their size, screenshots and the window manager's
// close request.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kcap::xdriver {

// An Xvfb of its own (24-bit, its display number read through -displayfd),
// ended with the object.
class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool start(int width = 1280, int height = 1024);
  void stop();
  // ":N", or empty before start.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, red first
  bool empty() const { return rgb.empty(); }
  // Number of distinct colours in a rectangle (clipped).
  size_t colours(int x, int y, int w, int h) const;
  bool writePpm(const std::string& path) const;
};

struct WindowInfo {
  unsigned long id = 0;
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
  bool viewable = false;
};

class Connection {
 public:
  explicit Connection(const std::string& display);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // Top-level windows whose title is exactly title (viewable ones first).
  std::vector<WindowInfo> findByTitle(const std::string& title);
  // Waits up to timeoutMs for a viewable window with that title.
  bool waitForTitle(const std::string& title, int timeoutMs, WindowInfo* out);
  // Every title of the viewable top-level windows.
  std::vector<std::string> titles();
  // A rectangle of the root window.
  Image grab(int x, int y, int width, int height);
  Image grabWindow(const WindowInfo& w) { return grab(w.x, w.y, w.width, w.height); }
  Image grabScreen();
  // Asks the window's client to close (WM_DELETE_WINDOW).
  bool sendDeleteWindow(unsigned long window);

 private:
  void* dpy_ = nullptr;
};

}  // namespace kcap::xdriver
