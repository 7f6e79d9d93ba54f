// Kernel services: IRQL and exception state, debug output, events and
// waits.
#include "services.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host.h"
#include "rtl.h"

namespace kcap::kmdf {

namespace {
// Keeps a simulated IRQL and exception code for each thread, and builds events that respect that
// level. An event call first finds the EventImpl behind the KEVENT, then goes one of two ways: a
// named event is handled by its SharedEvent, a local one by the mutex and condition variable
// together with the State field of the KEVENT. A named event set at DISPATCH_LEVEL or above is
// only signalled; the IrqlScope that brings the thread back below that level sends the wake. Debug
// output is formatted here and passed to the host's trace, or dropped while there is no host.
thread_local NTSTATUS t_seh = STATUS_SUCCESS;
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Named events set at DISPATCH_LEVEL or above whose waiters are woken once
// the level drops below it: as on a processor running a DPC, the threads it
// readies run after it (a pulse's clear and the interrupt's re-arm come first).
thread_local std::vector<sim::SharedEvent*> t_pendingWakes;

constexpr NTSTATUS kStatusTimeout = 0x102;

// Makes the state on first use when Impl is null. Impl must be null or valid, since any other
// value is taken for an EventImpl.
EventImpl* eventImpl(PRKEVENT e) {
  if (!e->Impl) e->Impl = new EventImpl;
  return static_cast<EventImpl*>(e->Impl);
}

// An event needs no teardown (many live on a stack for one request): the
// state behind it belongs to the event's storage, reused by the next event
// initialized there, so that repeated requests do not pile it up.
EventImpl* storageEvent(PRKEVENT e) {
  static std::mutex mu;
  static std::map<PRKEVENT, std::unique_ptr<EventImpl>> events;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = events[e];
  if (!slot) slot = std::make_unique<EventImpl>();
  return slot.get();
}
}  // namespace

IrqlScope::IrqlScope(KIRQL level) : saved_(t_irql) { t_irql = level; }
IrqlScope::~IrqlScope() {
  t_irql = saved_;
  // Nested scopes wake nobody early: going PASSIVE, DISPATCH, DIRQL, the inner scope restores
  // DISPATCH and leaves the queue alone, and the outer one restores PASSIVE and empties it.
  if (saved_ < DISPATCH_LEVEL && !t_pendingWakes.empty()) {
    for (sim::SharedEvent* e : t_pendingWakes) e->wake();
    t_pendingWakes.clear();
  }
}

// Only records the code: control returns to the caller, a later raise overwrites it, and it stays
// readable through KmdfSehCode until KmdfSehClear.
void raiseException(NTSTATUS code) { t_seh = code; }

Trace::~Trace() {
  if (file_) std::fclose(file_);
}

void Trace::open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "a");
}

void Trace::write(ULONG level, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  static const char* levels[] = {"ERROR", "WARN ", "TRACE", "INFO "};
  if (file_) {
    // The mask keeps the index inside the table: level 5 is written as level 1.
    std::fprintf(file_, "%s %s", levels[level & 3], text.c_str());
    if (text.empty() || text.back() != '\n') std::fputc('\n', file_);
    std::fflush(file_);
  }
  if (echo_) {
    std::fputs(text.c_str(), stderr);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
  }
}

// Takes only an event whose KEVENT and Impl both came from new. The Impl set by KeInitializeEvent
// belongs to the map in storageEvent and would be freed twice.
void destroyNamedEvent(KEVENT* event) {
  delete static_cast<EventImpl*>(event->Impl);
  delete event;
}

}  // namespace kcap::kmdf

using namespace kcap::kmdf;
namespace sim = kcap::sim;

NTSTATUS KmdfSehCode(void) { return t_seh; }
void KmdfSehClear(void) { t_seh = STATUS_SUCCESS; }
KIRQL KeGetCurrentIrql(void) { return t_irql; }

// ---- debug output ----

ULONG vDbgPrintEx(ULONG, ULONG Level, PCSTR Format, va_list ap) {
  std::string s = formatWindows(Format, ap);
  if (g_host) g_host->trace.write(Level, s);
  return 0;
}

ULONG vDbgPrintExWithPrefix(PCSTR Prefix, ULONG, ULONG Level, PCSTR Format, va_list ap) {
  std::string s = std::string(Prefix ? Prefix : "") + formatWindows(Format, ap);
  if (g_host) g_host->trace.write(Level, s);
  return 0;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  vDbgPrintEx(ComponentId, Level, Format, ap);
  va_end(ap);
  return 0;
}

VOID DbgBreakPoint(void) {
  if (g_host) g_host->trace.write(DPFLTR_WARNING_LEVEL, "[kernel] breakpoint ignored: no kernel debugger attached\n");
}

BOOLEAN KdRefreshDebuggerNotPresent(void) { return TRUE; }

// ---- events and waits ----

VOID KeInitializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state) {
  e->Impl = storageEvent(e);
  e->Type = type;
  e->State = state ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT e, KPRIORITY, BOOLEAN) {
  EventImpl* i = eventImpl(e);
  if (i->named) {
    if (t_irql < DISPATCH_LEVEL) return i->shared.set() ? 1 : 0;
    bool prev = i->shared.signal();
    // An event set several times at the raised level is queued once and so gets one wake.
    if (std::find(t_pendingWakes.begin(), t_pendingWakes.end(), &i->shared) == t_pendingWakes.end())
      t_pendingWakes.push_back(&i->shared);
    return prev ? 1 : 0;
  }
  std::lock_guard<std::mutex> lock(i->mu);
  LONG prev = e->State;
  e->State = 1;
  // All waiters wake even for a synchronization event; each checks State again under the lock, so
  // the first to clear it wins and the others go back to sleep.
  i->cv.notify_all();
  return prev;
}

VOID KeClearEvent(PRKEVENT e) {
  EventImpl* i = eventImpl(e);
  if (i->named) return i->shared.clear();
  std::lock_guard<std::mutex> lock(i->mu);
  e->State = 0;
}

LONG KeReadStateEvent(PRKEVENT e) {
  EventImpl* i = eventImpl(e);
  if (i->named) return i->shared.isSet() ? 1 : 0;
  std::lock_guard<std::mutex> lock(i->mu);
  return e->State;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  auto* e = static_cast<PRKEVENT>(object);
  EventImpl* i = eventImpl(e);
  int ms = -1;
  // Units of 100 ns become milliseconds: -200000 gives 20, and anything under 10000 gives 0. A
  // null timeout leaves -1, which waits without limit.
  if (timeout) ms = static_cast<int>((timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart) / 10000);
  if (i->named) return i->shared.wait(ms) == sim::SharedEvent::kSignalled ? STATUS_SUCCESS : kStatusTimeout;
  std::unique_lock<std::mutex> lock(i->mu);
  auto ready = [&] { return e->State != 0; };
  if (ms < 0)
    i->cv.wait(lock, ready);
  else if (!i->cv.wait_for(lock, std::chrono::milliseconds(ms), ready))
    return kStatusTimeout;
  // Cleared while the lock is still held, so one set lets one waiter through; a notification event
  // stays set until KeClearEvent.
  if (e->Type == SynchronizationEvent) e->State = 0;
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  LONGLONG v = interval->QuadPart < 0 ? -interval->QuadPart : interval->QuadPart;
  // Divided as a double to keep fractions: 5000 units sleep for 0.5 ms.
  sim::sleepMs(static_cast<double>(v) / 10000.0);
  return STATUS_SUCCESS;
}

PKEVENT IoCreateNotificationEvent(PUNICODE_STRING name, PHANDLE handle) {
  std::string n = toUtf8(name);
  const std::string prefix = "\\BaseNamedObjects\\";
  // Something must follow the prefix: \BaseNamedObjects\abc is created as "abc", while the bare
  // prefix is refused.
  if (n.compare(0, prefix.size(), prefix) != 0 || n.size() == prefix.size()) return nullptr;
  auto* e = new KEVENT;
  e->Type = NotificationEvent;
  e->State = 0;
  auto* i = new EventImpl;
  i->named = true;
  if (!i->shared.create(g_host->root, n.substr(prefix.size()))) {
    delete i;
    delete e;
    return nullptr;
  }
  e->Impl = i;
  HandleEntry h;
  h.type = HandleEntry::kEventHandle;
  h.event = e;
  *handle = g_host->objects.add(h);
  return e;
}
