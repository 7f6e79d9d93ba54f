/*
 * Carries the reports of a USB module's worker to the GUI as queued wxWidgets events. Both
 * callbacks go through Post, which stamps the event with the current session number, so that the
 * receiver can drop reports of an earlier session.
 */
#include "app/usbdioevents.h"

#include <atomic>

#include "app/ControlCenterIds.h"

namespace {

std::atomic<wxEvtHandler*> g_target{nullptr};
std::atomic<unsigned> g_session{0};

void Post(wxEventType type, int value, long extra, UsbDioDevice* device) {
  wxEvtHandler* target = g_target.load(std::memory_order_acquire);
  // Without a target the report is dropped.
  if (target == nullptr) return;
  try {
    UsbDioEvent* event = new UsbDioEvent(type, g_session.load(std::memory_order_acquire));
    event->SetInt(value);
    event->SetExtraLong(extra);
    event->SetClientData(device);
    // QueueEvent may be called from another thread and takes ownership of the event.
    target->QueueEvent(event);
  } catch (...) {
    // Out of memory: the report is lost, never thrown into the worker.
  }
}

}  // namespace

void PostUsbDioPointEvent(size_t point, bool on, UsbDioDevice* device) {
  Post(UsbDioPointEventType, static_cast<int>(point), on ? 1 : 0, device);
}

void PostUsbDioErrorEvent(int code, UsbDioDevice* device) { Post(UsbDioErrorEventType, code, 0, device); }

void SetUsbDioEventTarget(wxEvtHandler* target) { g_target.store(target, std::memory_order_release); }

// fetch_add gives the old number, hence the + 1: from 4 the session becomes 5 and 5 is returned.
unsigned NextUsbDioSession() { return g_session.fetch_add(1, std::memory_order_acq_rel) + 1; }

unsigned CurrentUsbDioSession() { return g_session.load(std::memory_order_acquire); }
