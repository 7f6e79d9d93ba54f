/*
 * Runs a private Xvfb process and examines an X display through Xlib. Xvfb::start forks the server
 * and learns its display number over a pipe, and the resulting name can be given to a Connection.
 * A Connection walks the window tree to match titles, and the root coordinates it finds tell grab
 * which rectangle to copy into an Image. X errors are ignored for the whole process, so calls on
 * windows that vanish meanwhile show up as failed return values.
 */
#include "xdriver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

namespace kcap::xdriver {

namespace {
// The header holds the display as void*, so its users need not include Xlib; the cast back is made
// here.
Display* D(void* p) { return static_cast<Display*>(p); }

// Xlib's default handler ends the program on a protocol error, such as a query on a window that
// has just closed.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// Prefers the UTF-8 _NET_WM_NAME and falls back to WM_NAME when that is absent, empty or of
// another type. Returns an empty string when neither gives a title.
std::string TitleOf(Display* dpy, Window w) {
  Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length 1024 counts 32-bit units, so up to 4096 bytes of title are read.
  if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!title.empty()) return title;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// Collects three levels below the starting window, each parent before its children. One level
// would not do, because a window manager may put a program's window inside frame windows of its
// own.
void Walk(Display* dpy, Window w, int depth, std::vector<Window>* out) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    out->push_back(children[i]);
    if (depth < 2) Walk(dpy, children[i], depth + 1, out);
  }
  if (children) XFree(children);
}
}  // namespace

Xvfb::~Xvfb() { stop(); }

// Overwrites pid_, so a server already running must be stopped first.
bool Xvfb::start(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // The descriptor keeps its number across exec, so Xvfb can be told it as plain text.
  const std::string fd = std::to_string(fds[1]);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::close(fds[0]);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so if Xvfb dies early the read below sees end of file
  // and the loop ends without using up the 30 seconds.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 200 ms so that the deadline is checked again between them.
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // No number arrived, so the child is ended and reaped here.
  if (number.empty()) {
    stop();
    return false;
  }
  display_ = ":" + number;
  return true;
}

void Xvfb::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows about 5 seconds (100 times 50 ms) for a normal exit before SIGKILL. Once waitpid has
    // reaped the child, pid_ becomes -1, so neither the code below nor a second stop signals a
    // number that may belong to another process.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  display_.clear();
}

size_t Image::colours(int x, int y, int w, int h) const {
  std::set<uint32_t> seen;
  // Clips to the image: x = -5 with w = 10 looks at columns 0 to 4. A rectangle wholly outside
  // gives 0.
  for (int yy = std::max(0, y); yy < std::min(height, y + h); ++yy)
    for (int xx = std::max(0, x); xx < std::min(width, x + w); ++xx) {
      const uint8_t* p = &rgb[(size_t(yy) * width + xx) * 3];
      seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  return seen.size();
}

bool Image::writePpm(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  // fclose comes first so that the file is closed even after a short write. Its result counts
  // because buffered data may fail to reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

Connection::Connection(const std::string& display) {
  dpy_ = XOpenDisplay(display.c_str());
  if (dpy_ != nullptr) XSetErrorHandler(IgnoreErrors);
}

Connection::~Connection() {
  if (dpy_ != nullptr) XCloseDisplay(D(dpy_));
}

std::vector<WindowInfo> Connection::findByTitle(const std::string& title) {
  std::vector<WindowInfo> found;
  if (!ok()) return found;
  Display* dpy = D(dpy_);
  std::vector<Window> all;
  Walk(dpy, DefaultRootWindow(dpy), 0, &all);
  for (Window w : all) {
    if (TitleOf(dpy, w) != title) continue;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) continue;
    WindowInfo info;
    info.id = w;
    info.width = a.width;
    info.height = a.height;
    info.viewable = a.map_state == IsViewable;
    Window child = 0;
    // The position in the attributes is relative to the parent, which may be a frame, so the
    // window's origin is translated to root coordinates.
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &info.x, &info.y, &child);
    // Viewable windows go in at the front, which reverses their order. XQueryTree lists siblings
    // from bottom to top, so the topmost of them comes first.
    if (info.viewable)
      found.insert(found.begin(), info);
    else
      found.push_back(info);
  }
  return found;
}

bool Connection::waitForTitle(const std::string& title, int timeoutMs, WindowInfo* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Looks at least once, even with a timeout of 0. On false, *out is left as it was.
  do {
    for (const WindowInfo& w : findByTitle(title)) {
      if (w.viewable) {
        if (out) *out = w;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<std::string> Connection::titles() {
  std::vector<std::string> out;
  if (!ok()) return out;
  Display* dpy = D(dpy_);
  std::vector<Window> all;
  Walk(dpy, DefaultRootWindow(dpy), 0, &all);
  for (Window w : all) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) continue;
    const std::string t = TitleOf(dpy, w);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

Image Connection::grab(int x, int y, int width, int height) {
  Image img;
  if (!ok() || width <= 0 || height <= 0) return img;
  Display* dpy = D(dpy_);
  // The rectangle must lie wholly on the screen. Otherwise the server reports an error, XGetImage
  // returns null and the caller gets an empty image.
  XImage* xi = XGetImage(dpy, DefaultRootWindow(dpy), x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (xi == nullptr) return img;
  img.width = width;
  img.height = height;
  img.rgb.resize(size_t(width) * height * 3);
  for (int yy = 0; yy < height; ++yy)
    for (int xx = 0; xx < width; ++xx) {
      const unsigned long p = XGetPixel(xi, xx, yy);
      uint8_t* o = &img.rgb[(size_t(yy) * width + xx) * 3];
      // The shifts fit the usual masks 0xFF0000, 0xFF00 and 0xFF: pixel 0x336699 becomes the bytes
      // 0x33, 0x66, 0x99.
      o[0] = uint8_t((p & xi->red_mask) >> 16);
      o[1] = uint8_t((p & xi->green_mask) >> 8);
      o[2] = uint8_t(p & xi->blue_mask);
    }
  XDestroyImage(xi);
  return img;
}

Image Connection::grabScreen() {
  if (!ok()) return Image();
  Display* dpy = D(dpy_);
  return grab(0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy)));
}

bool Connection::sendDeleteWindow(unsigned long window) {
  if (!ok()) return false;
  Display* dpy = D(dpy_);
  XEvent e;
  std::memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window. True means that the
  // event was sent, not that the window has closed.
  const bool sent = XSendEvent(dpy, window, False, NoEventMask, &e) != 0;
  // Xlib buffers requests, so without the flush the event could wait until a later call.
  XFlush(dpy);
  return sent;
}

}  // namespace kcap::xdriver
