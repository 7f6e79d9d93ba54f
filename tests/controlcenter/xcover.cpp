// A window of another program passing over a part of the screen.
#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>

bool CoverAndUncover(const std::string& display, int x, int y, int w, int h, unsigned long rgb) {
  Display* dpy = XOpenDisplay(display.c_str());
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
  XCloseDisplay(dpy);
  return true;
}

