// USB digital-I/O module reports moved from the module's worker thread to the
// GUI thread.
#pragma once

#include <wx/event.h>

#include <cstddef>

class UsbDioDevice;

// A point or error report: a command event (id 0) whose integer, extra long and
// client data are those of its type; it also carries the opening of the module
// it belongs to, so that reports of a module closed since change nothing.
class UsbDioEvent : public wxCommandEvent {
 public:
  UsbDioEvent(wxEventType type, unsigned session) : wxCommandEvent(type, 0), session_(session) {}
  wxEvent* Clone() const override { return new UsbDioEvent(*this); }
  unsigned Session() const { return session_; }

 private:
  unsigned session_;
};

// The worker's callbacks: build the event and queue it on the published window.
void PostUsbDioPointEvent(size_t point, bool on, UsbDioDevice* device);
void PostUsbDioErrorEvent(int code, UsbDioDevice* device);

// The window that receives the reports: published by the main window while its
// frame exists, cleared after its module was closed.
void SetUsbDioEventTarget(wxEvtHandler* target);
// Starts a new opening (before its worker starts); reports stamped earlier are stale.
unsigned NextUsbDioSession();
unsigned CurrentUsbDioSession();
