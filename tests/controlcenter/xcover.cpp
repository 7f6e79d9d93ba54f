// A window of another program passing over a part of the screen.
#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>

void* OpenCoverDisplay(const std::string& display) { return XOpenDisplay(display.c_str()); }

void CloseCoverDisplay(void* display) {
  if (display != nullptr) XCloseDisplay(static_cast<Display*>(display));
}

bool CoverAndUncover(void* display, int x, int y, int w, int h, unsigned long rgb) {
  Display* dpy = static_cast<Display*>(display);
  if (dpy == nullptr) return false;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;  // a 24-bit TrueColor root: the pixel is the colour
  const Window cover = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy, cover);
  XSync(dpy, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  XDestroyWindow(dpy, cover);
  XSync(dpy, False);
  CloseCoverDisplay(dpy);
  return true;
}

