/*
 * Runs the SDK object over scripted devices and collects what it logs and sends. A case fills the
 * backend's functions first and then calls Sdk(), which installs the backend and creates the
 * object. Teardown closes the object, drops the backend's handlers and prints the captured log if
 * the case failed. Received stores notifications under its mutex and wakes a test that waits for a
 * number of them.
 */
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "SdkTestSupport.h"
#include "kcap/SdkObject.h"

namespace kcaptest {

// The SDK object is process-wide: every case that creates it runs in a process of its own
// (ctest runs each case separately).
class SdkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool used = false;
    if (used) GTEST_SKIP() << "the SDK object needs a process per test case (run through ctest)";
    used = true;
    backend = std::make_shared<FakeBackend>();
  }
  void TearDown() override {
    if (created) kcap::SDK_object::Instance().Close();
    // A skipped SetUp leaves backend null, and TearDown runs even then.
    if (backend) backend->ClearHandlers();
    if (HasFailure()) {
      for (const auto& l : log.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
    }
  }
  // Creates the SDK object over the scripted functions.
  kcap::SDK_object& Sdk() {
    if (!created) {
      // Must precede the first Instance() call, because boards are detected when the object is
      // created.
      kcap::SetDeviceBackend(backend);
      created = true;
      auto& sdk = kcap::SDK_object::Instance();
      sdk.SetMonitorPeriodMs(20);
      sdk.SetStallTimeMs(kcap::kStallTimeMs);
      return sdk;
    }
    return kcap::SDK_object::Instance();
  }

  std::shared_ptr<FakeBackend> backend;
  bool created = false;
  TempDir dir;
  LogCapture log;
};

// Records every notification.
struct Received {
  static Received& Get() {
    static Received r;
    return r;
  }
  static void Callback(kCAPCallbackInfo_t* info) {
    Received& r = Get();
    std::lock_guard<std::mutex> g(r.m);
    // This copy still holds the payload pointer; read the typed copies below once the callback has
    // returned.
    r.infos.push_back(*info);
    if (info->payloadSize == sizeof(kCAPEventInfo_t)) r.events.push_back(*static_cast<kCAPEventInfo_t*>(info->payload));
    if (info->type == kCAPCallback_ENC_STREAM) r.video.push_back(*static_cast<kCAPVideoFrameInfo_t*>(info->payload));
    if (info->type == kCAPCallback_AUD_STREAM) r.audio.push_back(*static_cast<kCAPAudioFrameInfo_t*>(info->payload));
    r.cv.notify_all();
  }
  // Waits (generously) until n notifications arrived.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return infos.size() >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<kCAPCallbackInfo_t> infos;
  std::vector<kCAPEventInfo_t> events;
  std::vector<kCAPVideoFrameInfo_t> video;
  std::vector<kCAPAudioFrameInfo_t> audio;
};

}  // namespace kcaptest
