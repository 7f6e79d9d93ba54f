// Run-time loading: library names and search, usability, the version
// report, and the binding of the hardware-decode plug-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "VideoClips.h"
#include "media/LibWrapper.h"
#include "media/VideoDecoder.h"
#include "plugin/HwDecompTestStats.h"

namespace {

using namespace mediatest;

// The test keeps its own reference to the plug-in so that its counters
// outlive the wrappers' unloading.
void* PinnedPlugin() {
  // Opened on the first call and never closed, so the library's reference count can't drop to
  // zero. A failed open is remembered too: later calls give null again.
  static void* handle =
      dlopen((std::string(KCAP_TEST_PLUGIN_DIR) + "/libhwdecomp.so").c_str(), RTLD_NOW);
  return handle;
}

// Finds the plug-in's accessor by name and returns a reference to the counters inside the library,
// so writing through it resets the real counts. When the plug-in or the symbol is absent, callers
// get a local zeroed record instead of a null reference.
HwDecompTestStats& Stats() {
  static HwDecompTestStats none{};
  void* h = PinnedPlugin();
  auto fn = h ? reinterpret_cast<HwDecompTestStats* (*)()>(dlsym(h, "HwDecompTestGetStats")) : nullptr;
  return fn ? *fn() : none;
}

// Each plug-in test starts from zero counts.
class PluginTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. The counters live in the library and
  // are shared by all tests of the process, hence the reset.
  void SetUp() override {
    ASSERT_NE(nullptr, PinnedPlugin()) << dlerror();
    Stats() = HwDecompTestStats{};
  }
};

TEST(LibraryNameTest, MapsStemAndVersionToSonames) {
  EXPECT_STREQ("libavcodec.so.59", MakeLibraryName("avcodec", "59"));
  // A null version leaves the number off the name.
  EXPECT_STREQ("libswscale.so", MakeLibraryName("swscale", nullptr));
  EXPECT_STREQ("libhwdecomp.so", MakeLibraryName("hwdecomp", nullptr));
}

TEST(LibraryLoadTest, ScalerFallsBackToTheUnversionedName) {
  Dl_info info{};
  ASSERT_TRUE(SWScaleLibrary().IsLoadedAndUsable());
  // dladdr tells which file the loaded function came from. That real file is linked into the
  // temporary directory below.
  ASSERT_NE(0, dladdr(reinterpret_cast<void*>(SWScaleLibrary().sws_scale), &info));
  TempDir tmp;
  SWScaleLib lib;
  // The directory is still empty, so neither name is found, and the search doesn't go on to the
  // system's own copy.
  EXPECT_FALSE(lib.Load(tmp.path().c_str()));
  EXPECT_FALSE(lib.IsLoaded());
  // Only the plain name exists now, so a successful load has to come from the fallback.
  std::filesystem::create_symlink(info.dli_fname, tmp.file("libswscale.so"));
  EXPECT_TRUE(lib.Load(tmp.path().c_str()));
  EXPECT_TRUE(lib.IsLoadedAndUsable());
}

TEST(LibraryLoadTest, CodecLibraryWithoutCloseIsNotUsedOrReported) {
  DebugCapture capture;
  DecompAVCodecLib without;
  // The plug-in directory is valid, so a missing plug-in can only be due to the unusable codec
  // library. The file itself opens: IsLoaded is true while IsUsable is false.
  EXPECT_FALSE(without.Load(KCAP_TEST_FAKE_DIR "/noclose", KCAP_TEST_PLUGIN_DIR));
  EXPECT_TRUE(without.IsLoaded());
  EXPECT_FALSE(without.IsUsable());
  EXPECT_FALSE(without.IsLoadedFlag());
  EXPECT_FALSE(without.Plugin().IsLoaded()) << "no plug-in without a usable codec library";
  EXPECT_FALSE(capture.Contains("Loading avcodec"));

  DecompAVCodecLib with;
  EXPECT_TRUE(with.Load(KCAP_TEST_FAKE_DIR "/withclose", nullptr));
  EXPECT_TRUE(capture.Contains("Loading avcodec version 56.12.100"));
  // The version is packed as major, minor and micro in steps of 16 and 8 bits: 56.12.100 is
  // 3673188.
  EXPECT_EQ(56u * 65536u + 12u * 256u + 100u, with.Version());
}

TEST(LibraryLoadTest, RealCodecLibraryIsReportedAtStart) {
  DebugCapture capture;
  DecompAVCodecLib lib;
  ASSERT_TRUE(lib.Load());
  const unsigned v = lib.Version();
  EXPECT_TRUE(capture.Contains("Loading avcodec version " + std::to_string(v >> 16) + "." +
                               std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF)));
  EXPECT_EQ(nullptr, lib.Factory()) << "no plug-in on the search path";
}

TEST_F(PluginTest, FactoryReceivesMutexAndEntryPointsAndIsReleased) {
  DecompAVCodecLib lib;
  ASSERT_TRUE(lib.Load(nullptr, KCAP_TEST_PLUGIN_DIR));
  ASSERT_NE(nullptr, lib.Factory());
  // This reference stays valid after Unload because the test holds its own handle to the plug-in.
  HwDecompTestStats& s = Stats();
  EXPECT_EQ(1, s.factoryCalls);
  EXPECT_EQ(1, s.mutexGiven);
  EXPECT_EQ(1, s.functionsGiven);
  EXPECT_EQ(1, s.bufferCreateSeen);
  // Readiness is asked once, during Load.
  EXPECT_EQ(1, s.readyQueries);
  lib.Unload();
  EXPECT_EQ(1, s.releases);
  EXPECT_EQ(nullptr, lib.Factory());
}

TEST_F(PluginTest, FactoryThatIsNotReadyIsForgottenOnce) {
  // Has to be set before Load, which is when the factory is asked whether it is ready. The
  // environment belongs to the whole process, so it is cleared again at the end.
  setenv("KCAP_TEST_HWDECOMP_READY", "0", 1);
  DebugCapture capture;
  DecompAVCodecLib lib;
  EXPECT_TRUE(lib.Load(nullptr, KCAP_TEST_PLUGIN_DIR));
  EXPECT_EQ(nullptr, lib.Factory());
  EXPECT_TRUE(lib.Plugin().IsLoaded()) << "the library stays loaded";
  int count = 0;
  // Compares the whole line, newline included, and adds one per match, so a repeated message would
  // show as 2.
  for (const auto& l : capture.lines()) count += l == "avcodec may have been built without hwaccel support\n";
  EXPECT_EQ(1, count);
  lib.Unload();
  EXPECT_EQ(0, Stats().releases) << "a forgotten factory is not released";
  unsetenv("KCAP_TEST_HWDECOMP_READY");
}

TEST_F(PluginTest, ExportWithoutFactoryLeavesThePluginAbsent) {
  setenv("KCAP_TEST_HWDECOMP_NULL", "1", 1);
  DecompAVCodecLib lib;
  EXPECT_TRUE(lib.Load(nullptr, KCAP_TEST_PLUGIN_DIR));
  EXPECT_EQ(nullptr, lib.Factory());
  // Here the library itself is let go, while a factory that is merely not ready leaves it loaded.
  EXPECT_FALSE(lib.Plugin().IsLoaded());
  unsetenv("KCAP_TEST_HWDECOMP_NULL");
}

TEST_F(PluginTest, FfmpegDecoderDecodesThroughThePlugin) {
  TempDir tmp;
  auto packets = MakeH264Packets(tmp);
  ASSERT_EQ(size_t(kClipFrames), packets.size());
  // The decoder works through this shared wrapper, so the plug-in has to be bound before Init.
  ASSERT_TRUE(AVCodecLibrary().Load(nullptr, KCAP_TEST_PLUGIN_DIR));
  ASSERT_NE(nullptr, AVCodecLibrary().Factory());
  HwDecompTestStats& s = Stats();
  {
    // The inner block ends the decoder before the library is unloaded; the detach count is read
    // after its closing brace.
    CDecompressor dec;
    ASSERT_TRUE(dec.Init(MediaCodec::H264, kClipW, kClipH, 1));
    EXPECT_EQ(1, s.prepared);
    EXPECT_EQ(kClipW, s.preparedWidth);
    EXPECT_EQ(kClipH, s.preparedHeight);
    EXPECT_EQ(1, s.preparedWithDecoder);
    EXPECT_TRUE(dec.IsHwDecoding());
    int pictures = 0, calls = 0;
    std::vector<uint8_t> rgb(size_t(kClipW) * kClipH * 3);
    MediaImage dst;
    InitImage(&dst, kClipW, kClipH, MediaFormat::RGB24);
    AttachImageBuffer(&dst, rgb.data(), kClipW);
    // Runs on the picture the decoder holds at that moment. A failed ASSERT inside leaves only the
    // lambda, not the test.
    auto check = [&] {
      ++pictures;
      EXPECT_TRUE(dec.HasHwPicture());
      EXPECT_TRUE(dec.HasHwPictureData());
      EXPECT_EQ(kHwDecompTestValue, dec.GetHwValue());
      EXPECT_EQ(0, dec.TransferHwPicture(0));
      ASSERT_EQ(0, dec.ConvertPicture(&dst));
      int r, g, b;
      Bt601(kClipQuad[1], &r, &g, &b);
      // Centre of the top-right quadrant: row 60, column 240, which is byte (60 * 320 + 240) * 3 =
      // 58320.
      const uint8_t* p = &rgb[(size_t(kClipH / 4) * kClipW + kClipW * 3 / 4) * 3];
      EXPECT_NEAR(p[0], r, 12);
      EXPECT_NEAR(p[1], g, 12);
      EXPECT_NEAR(p[2], b, 12);
    };
    for (auto& p : packets) {
      int got = 0;
      ++calls;
      ASSERT_GE(dec.Decompress(&got, p.data(), int(p.size())), 0);
      if (got) check();
    }
    // A null packet of size 0 asks for pictures still held back. The limit of 64 calls turns a
    // pending count that never falls into a failure instead of an endless loop.
    while (dec.GetPendingFrames() > 0 && calls < 64) {
      int got = 0;
      ++calls;
      dec.Decompress(&got, nullptr, 0);
      if (got) check();
    }
    EXPECT_EQ(kClipFrames, pictures);
    // The drain calls are counted as well as the packets.
    EXPECT_EQ(calls, s.decodes) << "every decode went through the plug-in";
    EXPECT_EQ(pictures, s.fills) << "pictures came from the plug-in";
    EXPECT_EQ(pictures, s.pictureReleases);
    EXPECT_EQ(0, s.lastPending);
  }
  EXPECT_EQ(1, s.detached);
  AVCodecLibrary().Unload();
  EXPECT_EQ(1, s.releases);
  // Loads the shared wrapper again without the plug-in directory, as other tests expect to find
  // it.
  EXPECT_TRUE(AVCodecLibrary().Load());
}

}  // namespace
