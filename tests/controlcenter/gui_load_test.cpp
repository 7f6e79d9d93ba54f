// The control centre under load against kcapsim with real board programs: a GUI
// thread that stops taking events for 10 s while 32 channels preview, record and
// send audio keeps its memory bounded (preview copies over the bound are dropped
// and counted at the callback) and loses no main-stream or audio frame.
#include <gtest/gtest.h>
#include <wx/eventfilter.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/ControlCenterIds.h"
#include "app/boardevents.h"
#include "app/kcapboard.h"
#include "app/mainframe.h"
#include "gui_support.h"
#include "kcap_sdk.h"

using namespace cctest;

namespace {

std::string Label(wxWindow* w) { return std::string(w->GetLabel().utf8_str()); }

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * size_t(::sysconf(_SC_PAGESIZE));
}

enum Kind { kMain, kPreview, kAudio, kKinds };

Kind KindOf(const kCAPCallbackInfo_t& info) {
  if (info.type == kCAPCallback_AUD_STREAM) return kAudio;
  if (info.type == kCAPCallback_ENC_STREAM && info.payload != nullptr &&
      static_cast<const kCAPVideoFrameInfo_t*>(info.payload)->stream == 1)
    return kPreview;
  return info.type == kCAPCallback_ENC_STREAM ? kMain : kKinds;
}

// Sits between the library and the program's callback: notifications delivered
// while counting carry a mark in their context, and the frames of each kind that
// reached the program and that it dropped at once are counted.
struct Tap {
  static void* Mark() { return reinterpret_cast<void*>(uintptr_t(0x7a9)); }
  static std::atomic<bool> counting;
  static std::atomic<uint64_t> delivered[kKinds];
  static std::atomic<uint64_t> dropped;
  static std::atomic<uint64_t> bytes[kKinds];  // frame data delivered
  static void Callback(kCAPCallbackInfo_t* info) {
    if (info == nullptr || !counting.load()) {
      BoardEventCallback(info);
      return;
    }
    kCAPCallbackInfo_t marked = *info;
    marked.context = Mark();
    const Kind kind = KindOf(marked);
    const uint64_t before = DroppedPreviewFrames();
    BoardEventCallback(&marked);
    if (kind != kKinds) {
      delivered[kind].fetch_add(1);
      bytes[kind].fetch_add(kind == kAudio ? static_cast<const kCAPAudioFrameInfo_t*>(info->payload)->dataSize
                                           : static_cast<const kCAPVideoFrameInfo_t*>(info->payload)->dataSize);
    }
    dropped.fetch_add(DroppedPreviewFrames() - before);
  }
};
std::atomic<bool> Tap::counting{false};
std::atomic<uint64_t> Tap::delivered[kKinds];
std::atomic<uint64_t> Tap::dropped{0};
std::atomic<uint64_t> Tap::bytes[kKinds];

// Counts the marked board events the main window is given.
class Handled : public wxEventFilter {
 public:
  uint64_t count[kKinds] = {};
  int FilterEvent(wxEvent& event) override {
    if (event.GetEventType() == BoardEventType) {
      if (const BoardEvent* e = dynamic_cast<const BoardEvent*>(&event)) {
        if (e->Copy() != nullptr && e->Copy()->info.context == Tap::Mark()) {
          const Kind kind = KindOf(e->Copy()->info);
          if (kind != kKinds) ++count[kind];
        }
      }
    }
    return Event_Skip;
  }
};

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // Frame copies of 64 KiB and more get pages of their own and give them back when
    // freed, so that resident memory follows the copies alive.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 10);
    // A fifth of the inputs' rate keeps the emulated capture light on a small machine.
    ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=0.2", 1);
  }
  void TearDown() override {
    if (filter_) wxEvtHandler::RemoveFilter(&handled);
    app.stop();
    ::unsetenv("KCAP_CORES_SETTINGS");
  }
  bool Start(const SimOptions& o) {
    if (!env.start(o)) {
      ADD_FAILURE() << env.error;
      return false;
    }
    if (!app.startWithBoard()) {
      ADD_FAILURE() << app.error;
      return false;
    }
    return true;
  }
  Environment env;
  InProcessApp app;
  Handled handled;
  bool filter_ = false;
};

}  // namespace

TEST_F(Load, ABlockedGuiThreadKeepsMemoryBoundedAndLosesNoMainOrAudioFrame) {
  SimOptions o;
  o.args = {"--board", "8032"};
  // Generous transaction time-outs: a starved machine answers 32 enables late.
  o.kcapConf = "<kcapsdk><ipcTimeoutMs>8000</ipcTimeoutMs></kcapsdk>";
  ASSERT_TRUE(Start(o));
  Mainframe* f = app.frame();
  ASSERT_NE(f, nullptr);
  boost::shared_ptr<kCAPBoard> board = f->SelectedBoard();
  ASSERT_EQ(board->m_caps.videoEncoders, 32u);
  auto detected = [&] {
    for (int ch = 0; ch < 32; ++ch)
      if (Label(f->m_detectCells[ch].stateLabel) != "Yes") return false;
    return true;
  };
  ASSERT_TRUE(app.pumpUntil(detected, 90000));

  // Main streams of every channel, as a recording starts them.
  const kCAPVideoEncoderParams_t record = {
      true, kCAPVideoCodec_H264, 0, 0, 15, kCAPVideoResolution_CIF, kCAPRateControl_VBR, 8, 15, 256000};
  ASSERT_EQ(board->SetRecordStreams(true, &record), 0u);
  wxEvtHandler::AddFilter(&handled);
  filter_ = true;
  ASSERT_EQ(kCAP_System_SetCallback(&Tap::Callback, nullptr), 0u);
  Tap::counting.store(true);
  // The process settles at its working size (library buffers, allocator arenas).
  app.pump(6000);

  // The GUI thread takes no event for 10 s; another thread watches memory and the queue.
  const size_t residentBefore = ResidentBytes();
  std::atomic<bool> blocked{true};
  size_t residentMax = residentBefore;
  int queuedMax = 0;
  std::thread watcher([&] {
    while (blocked.load()) {
      residentMax = std::max(residentMax, ResidentBytes());
      queuedMax = std::max(queuedMax, QueuedPreviewCopies());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const uint64_t droppedBefore = Tap::dropped.load();
  const uint64_t mainBefore = Tap::delivered[kMain].load(), audioBefore = Tap::delivered[kAudio].load();
  const uint64_t previewBefore = Tap::delivered[kPreview].load();
  uint64_t bytesBefore[kKinds];
  for (int k = 0; k < kKinds; ++k) bytesBefore[k] = Tap::bytes[k].load();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  blocked.store(false);
  watcher.join();
  const uint64_t droppedWhileBlocked = Tap::dropped.load() - droppedBefore;
  const uint64_t mainWhileBlocked = Tap::delivered[kMain].load() - mainBefore;
  const uint64_t audioWhileBlocked = Tap::delivered[kAudio].load() - audioBefore;
  const uint64_t previewWhileBlocked = Tap::delivered[kPreview].load() - previewBefore;
  uint64_t bytesWhileBlocked[kKinds];
  for (int k = 0; k < kKinds; ++k) bytesWhileBlocked[k] = Tap::bytes[k].load() - bytesBefore[k];

  // Back at work: the queue drains and the pictures go on.
  app.pump(3000);
  Tap::counting.store(false);
  ASSERT_EQ(board->SetRecordStreams(false, nullptr), 0u);
  const bool drained = app.pumpUntil(
      [&] {
        return handled.count[kMain] == Tap::delivered[kMain].load() &&
               handled.count[kAudio] == Tap::delivered[kAudio].load() &&
               handled.count[kPreview] + Tap::dropped.load() == Tap::delivered[kPreview].load();
      },
      30000);

  std::cout << "while blocked 10 s: delivered main " << mainWhileBlocked << ", audio " << audioWhileBlocked
            << ", preview " << previewWhileBlocked << " (dropped at the callback " << droppedWhileBlocked
            << "); queued preview copies at most " << queuedMax << " (bound " << kMaxQueuedPreviewCopies
            << "); resident memory " << residentBefore / 1048576.0 << " MiB -> at most " << residentMax / 1048576.0
            << " MiB; main and audio data " << (bytesWhileBlocked[kMain] + bytesWhileBlocked[kAudio]) / 1048576.0
            << " MiB, every preview picture queued would be " << bytesWhileBlocked[kPreview] / 1048576.0 << " MiB\n"
            << "in all: main " << Tap::delivered[kMain] << " delivered / " << handled.count[kMain] << " handled, audio "
            << Tap::delivered[kAudio] << " / " << handled.count[kAudio] << ", preview " << Tap::delivered[kPreview]
            << " delivered = " << handled.count[kPreview] << " handled + " << Tap::dropped << " dropped\n";
  EXPECT_TRUE(drained);
  EXPECT_GT(mainWhileBlocked, 0u);
  EXPECT_GT(audioWhileBlocked, 0u);
  // Preview frames over the bound were dropped, never main-stream or audio frames.
  EXPECT_GT(droppedWhileBlocked, 0u);
  EXPECT_LE(queuedMax, kMaxQueuedPreviewCopies);
  EXPECT_EQ(handled.count[kMain], Tap::delivered[kMain].load());
  EXPECT_EQ(handled.count[kAudio], Tap::delivered[kAudio].load());
  // Bounded: what the process grew by is what it must keep (every main-stream and
  // audio frame) plus at most the bound of preview pictures, with room for the
  // toolkit's events and the allocator.
  // The address checker holds freed blocks back (its quarantine), so under it
  // the process's size says nothing of what it keeps; the queue bound above holds.
#if !defined(__SANITIZE_ADDRESS__)
  const uint64_t pictureBytes = previewWhileBlocked != 0 ? bytesWhileBlocked[kPreview] / previewWhileBlocked : 0;
  const uint64_t mustKeep = bytesWhileBlocked[kMain] + bytesWhileBlocked[kAudio];
  EXPECT_LT(residentMax - residentBefore, mustKeep + uint64_t(kMaxQueuedPreviewCopies) * pictureBytes + (24u << 20));
#endif
  // The window took up the pictures again.
  EXPECT_TRUE(app.pumpUntil(detected, 30000));
}
