/*
 * Carries board notifications from the library's threads to the GUI thread. The callback checks
 * that a window is published, reserves a place for a preview frame, deep-copies the record and
 * queues it as an event; the copy's destructor later frees the data and gives the place back. The
 * target and the counters are atomics shared by these threads, so no lock is taken.
 */
#include "app/boardevents.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "app/ControlCenterIds.h"

namespace {

std::atomic<wxEvtHandler*> g_target{nullptr};
std::atomic<int> g_queuedPreview{0};
std::atomic<uint64_t> g_droppedPreview{0};
std::atomic<uint64_t> g_refused{0};

// The payload record of a notification type with a handler; 0 for the others.
size_t PayloadRecordSize(int32_t type) {
  switch (type) {
    case kCAPCallback_ENC_STREAM: return sizeof(kCAPVideoFrameInfo_t);
    case kCAPCallback_AUD_STREAM: return sizeof(kCAPAudioFrameInfo_t);
    case kCAPCallback_TEMPERATURE:
    case kCAPCallback_FANSPEED:
    case kCAPCallback_BUTTON:
    case kCAPCallback_INTEGRITY: return sizeof(kCAPEventInfo_t);
    default: return 0;
  }
}

// Copies a frame's data into the C heap; false when it is malformed or memory runs out.
bool CopyData(const uint8_t* data, uint32_t size, uint8_t** out) {
  // Size is checked before allocating, so an empty frame or one over 32 MiB is refused without
  // touching the heap.
  if (size == 0 || size > kMaxFrameDataSize || data == nullptr) return false;
  *out = static_cast<uint8_t*>(std::malloc(size));
  if (*out == nullptr) return false;
  std::memcpy(*out, data, size);
  return true;
}

}  // namespace

CopiedBoardEvent::~CopiedBoardEvent() {
  std::free(data);
  // The flag is set only after a copy has succeeded, so a half-built copy that is thrown away does
  // not lower the count.
  if (preview) g_queuedPreview.fetch_sub(1, std::memory_order_relaxed);
}

std::unique_ptr<CopiedBoardEvent> CopyBoardEvent(const kCAPCallbackInfo_t& info) {
  const size_t recordSize = PayloadRecordSize(info.type);
  // A larger payload is accepted, but only the known record is read from it; a shorter one would
  // make the memcpy below read past its end.
  if (recordSize == 0 || info.payload == nullptr || info.payloadSize < recordSize) return nullptr;
  std::unique_ptr<CopiedBoardEvent> copy(new (std::nothrow) CopiedBoardEvent);
  if (!copy) return nullptr;
  copy->info = info;
  std::memcpy(&copy->payload, info.payload, recordSize);
  // The copied record still points at the library's payload, so it is redirected to the copy's
  // own, and the size is cut to what was copied.
  copy->info.payload = &copy->payload;
  copy->info.payloadSize = static_cast<uint32_t>(recordSize);
  if (info.type == kCAPCallback_ENC_STREAM) {
    kCAPVideoFrameInfo_t& v = copy->payload.video;
    // The frame's pointer is still the library's at this point. On failure the destructor frees
    // copy->data, which is null, and never the library's buffer.
    if (!CopyData(v.data, v.dataSize, &copy->data)) return nullptr;
    v.data = copy->data;
  } else if (info.type == kCAPCallback_AUD_STREAM) {
    kCAPAudioFrameInfo_t& a = copy->payload.audio;
    if (!CopyData(a.data, a.dataSize, &copy->data)) return nullptr;
    a.data = copy->data;
  }
  return copy;
}

BoardEvent::BoardEvent(std::shared_ptr<CopiedBoardEvent> copy)
    : wxCommandEvent(BoardEventType, 0), copy_(std::move(copy)) {}

// The release store pairs with the callback's acquire load, so a thread that sees the window also
// sees everything written before it was published.
void SetBoardEventTarget(wxEvtHandler* target) { g_target.store(target, std::memory_order_release); }

void BoardEventCallback(kCAPCallbackInfo_t* info) {
  wxEvtHandler* target = g_target.load(std::memory_order_acquire);
  if (info == nullptr || target == nullptr) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Preview pictures beyond the bound are dropped before any copy is made.
  bool preview = false;
  if (info->type == kCAPCallback_ENC_STREAM && info->payload != nullptr &&
      info->payloadSize >= sizeof(kCAPVideoFrameInfo_t) &&
      static_cast<const kCAPVideoFrameInfo_t*>(info->payload)->stream == 1) {
    preview = true;
    // The place is taken before the test, so two threads cannot both claim the last one. fetch_add
    // returns the old value: 127 admits the 128th copy, while 128 is undone and counted as
    // dropped.
    if (g_queuedPreview.fetch_add(1, std::memory_order_relaxed) >= kMaxQueuedPreviewCopies) {
      g_queuedPreview.fetch_sub(1, std::memory_order_relaxed);
      g_droppedPreview.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_ptr<CopiedBoardEvent> copy = CopyBoardEvent(*info);
  if (!copy) {
    // No copy exists to give the reserved place back, so it is returned by hand.
    if (preview) g_queuedPreview.fetch_sub(1, std::memory_order_relaxed);
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // From here the copy answers for the reserved place, and its destructor returns it.
  copy->preview = preview;
  try {
    // The window owns the event once it is queued. If creating the shared pointer throws, it
    // deletes the copy it was given, so the preview count is still restored.
    target->QueueEvent(new BoardEvent(std::shared_ptr<CopiedBoardEvent>(copy.release())));
  } catch (...) {
    // Out of memory queueing: the notification is lost, never thrown into the library.
    g_refused.fetch_add(1, std::memory_order_relaxed);
  }
}

// May briefly read above the bound while a callback is undoing a reservation.
int QueuedPreviewCopies() { return g_queuedPreview.load(std::memory_order_relaxed); }
uint64_t DroppedPreviewFrames() { return g_droppedPreview.load(std::memory_order_relaxed); }
uint64_t RefusedNotifications() { return g_refused.load(std::memory_order_relaxed); }
