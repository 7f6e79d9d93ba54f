// Board notifications moved from the library's threads to the GUI thread.
#pragma once

#include <wx/event.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "kcap_sdk.h"

class Mainframe;

// A deep copy of one notification: the record, its payload and (for video and audio
// frames) the frame data, which the copied payload's data pointer points to.
struct CopiedBoardEvent {
  CopiedBoardEvent() = default;
  ~CopiedBoardEvent();
  CopiedBoardEvent(const CopiedBoardEvent&) = delete;
  CopiedBoardEvent& operator=(const CopiedBoardEvent&) = delete;

  kCAPCallbackInfo_t info{};
  union Payload {
    kCAPVideoFrameInfo_t video;
    kCAPEventInfo_t event;
    kCAPAudioFrameInfo_t audio;
  } payload{};
  uint8_t* data = nullptr;  // C heap
  bool preview = false;     // counted in the queued preview copies
};

// Copies a notification; null when it is malformed or memory runs out. Only the
// record's size of the payload and the frame's data length are read.
std::unique_ptr<CopiedBoardEvent> CopyBoardEvent(const kCAPCallbackInfo_t& info);

// The event that carries a copy; the copy belongs to the event and goes with it,
// also when a queued event is discarded.
class BoardEvent : public wxCommandEvent {
 public:
  explicit BoardEvent(std::shared_ptr<CopiedBoardEvent> copy);
  wxEvent* Clone() const override { return new BoardEvent(*this); }
  const CopiedBoardEvent* Copy() const { return copy_.get(); }

 private:
  std::shared_ptr<CopiedBoardEvent> copy_;
};

// The library's callback: copies and queues; never touches the window otherwise.
void BoardEventCallback(kCAPCallbackInfo_t* info);

// The window that receives board events: published by the main window after its
// frame exists, cleared after the library closed.
void SetBoardEventTarget(wxEvtHandler* target);

// Preview copies (stream 1 frames) queued and not yet handled are bounded: over
// the bound, new preview frames are dropped at the callback and counted.
constexpr int kMaxQueuedPreviewCopies = 128;
int QueuedPreviewCopies();
uint64_t DroppedPreviewFrames();
// Notifications refused at the callback (malformed, no memory, no target).
uint64_t RefusedNotifications();

// Frame data above this size is taken as malformed.
constexpr uint32_t kMaxFrameDataSize = 32u << 20;
