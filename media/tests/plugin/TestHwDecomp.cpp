// Test hardware-decode plug-in: decodes in software through the program's
// callbacks and counts every call it receives.
//   KCAP_TEST_HWDECOMP_READY=0  the ready query answers false
//   KCAP_TEST_HWDECOMP_NULL=1   the export returns no factory
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "HwDecompTestStats.h"
#include "media/HwDecomp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {

// Zero at load and never reset here, so counts add up across factory calls and releases; a test
// compares values before and after a step.
HwDecompTestStats g_stats;
// Borrowed, and null until SetMutex; Release leaves it set, so the mutex must outlive later Decode
// calls or be replaced.
IHWDecompMutex* g_mutex = nullptr;

// An unset variable matches no value, so without settings the plug-in is ready and hands out its
// factory.
bool EnvIs(const char* name, const char* value) {
  const char* e = std::getenv(name);
  return e && std::strcmp(e, value) == 0;
}

class TestContext : public IHWDecompContext {
 public:
  bool IsActive() override { return true; }
  bool HasPictureData() override { return true; }
  bool IsDecoding() override { return true; }
  int GetValue() override { return kHwDecompTestValue; }
  bool TransferPicture(AVFrame* frame, uint8_t) override {
    ++g_stats.transfers;
    return frame && frame->data[0];
  }
  // A rejected frame returns before the counter, so fills counts accepted YUV420P frames only,
  // whereas TransferPicture counts refusals too.
  bool FillPicture(AVFrame* frame, IDecompVideoData* data) override {
    if (!frame || !frame->data[0] || frame->format != AV_PIX_FMT_YUV420P) return false;
    ++g_stats.fills;
    data->Init(frame->width, frame->height, 0);  // I420
    for (int i = 0; i < data->GetPlaneCount(); ++i) {
      data->SetPlane(frame->data[i], i);
      data->SetStride(frame->linesize[i], i);
    }
    return true;
  }
  void ReleasePicture(AVFrame*) override { ++g_stats.pictureReleases; }
  int Decode(IDecompressor* decompressor, AVCodecContext* context, AVFrame* frame, int* gotPicture,
             uint8_t* data, int size) override {
    ++g_stats.decodes;
    // The lock spans just the callback that does the software decoding; without a mutex the call
    // runs unlocked.
    if (g_mutex) g_mutex->Lock();
    const int rc = decompressor->Decode(context, frame, gotPicture, data, size);
    if (g_mutex) g_mutex->Unlock();
    g_stats.lastPending = decompressor->GetPendingFrames();
    return rc;
  }
};

class TestFactory : public IHWDecompFactory {
 public:
  bool IsReady() override {
    ++g_stats.readyQueries;
    return !EnvIs("KCAP_TEST_HWDECOMP_READY", "0");
  }
  void Release() override {
    ++g_stats.releases;
    contexts_.clear();
  }
  // The map keeps ownership: the result is valid until DetachContext, Release or another
  // PrepareContext for the same key. An unprepared key gives null.
  IHWDecompContext* GetContext(AVCodecContext* context) override {
    auto it = contexts_.find(context);
    return it == contexts_.end() ? nullptr : it->second.get();
  }
  void PrepareContext(AVCodecContext* context, const AVCodec* decoder, int width,
                      int height) override {
    ++g_stats.prepared;
    g_stats.preparedWidth = width;
    g_stats.preparedHeight = height;
    g_stats.preparedWithDecoder = decoder != nullptr;
    // Preparing a key twice destroys its earlier TestContext.
    contexts_[context] = std::make_unique<TestContext>();
  }
  void DetachContext(AVCodecContext* context) override {
    ++g_stats.detached;
    // Erasing an unknown key does nothing, yet the call is still counted.
    contexts_.erase(context);
  }
  void SetMutex(IHWDecompMutex* mutex) override {
    ++g_stats.mutexGiven;
    g_mutex = mutex;
  }
  void SetFunctions(const HwAccelFunctions* functions) override {
    ++g_stats.functionsGiven;
    // Ends as 1 only for a non-null table whose av_buffer_create is set; the table pointer is not
    // kept.
    g_stats.bufferCreateSeen = functions && functions->av_buffer_create != nullptr;
  }

 private:
  std::map<AVCodecContext*, std::unique_ptr<TestContext>> contexts_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IHWDecompFactory* GetHWDecompFactory(void) {
  static TestFactory factory;
  // Counted before the environment check, so a call answered with null shows up too.
  ++g_stats.factoryCalls;
  if (EnvIs("KCAP_TEST_HWDECOMP_NULL", "1")) return nullptr;
  return &factory;
}

extern "C" __attribute__((visibility("default"))) HwDecompTestStats* HwDecompTestGetStats(void) {
  return &g_stats;
}
