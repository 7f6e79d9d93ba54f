// Image conversion through every backend, the registry's dispatch rules and
// the backends' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "media/ImageConverter.h"
#include "media/LibWrapper.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using mediatest::TempDir;

// Tolerances: per 8-bit channel against the BT.601 reference; a 5-bit channel
// adds its quantum (8), a 6-bit channel its quantum (4).
constexpr int kTol8 = 6;
constexpr int kTol5 = kTol8 + 8;
constexpr int kTol6 = kTol8 + 4;
// Mean absolute difference per channel between two backends' whole pictures
// (16-bit formats add half their 5-bit quantum).
constexpr double kMaxMeanDiff = 4.0;
constexpr double kMaxMeanDiff16 = kMaxMeanDiff + 4.0;

// Member order matters: kQuad fills these by position as luma, then U, then V.
struct Yuv {
  uint8_t y, u, v;
};
// Plain ints, so that differences can go negative and ReadRgb can give -1 for a format it does not
// read.
struct Rgb {
  int r, g, b;
};

// Quadrants: top-left, top-right, bottom-left, bottom-right.
const Yuv kQuad[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {180, 128, 128}};

// Limited-range BT.601 with luma offset 16 and chroma centred on 128, rounded and clamped to
// 0..255. For kQuad[0] = {81, 90, 240}: y = 75.66, u = -38, v = 112, so r = 254.4, g = -0.5, b =
// -1.0, giving {254, 0, 0}, a red. The other three quadrants come out green, blue and a grey of
// 191.
Rgb Reference(const Yuv& c) {
  const double y = 1.164 * (c.y - 16), u = c.u - 128.0, v = c.v - 128.0;
  auto clip = [](double x) { return int(std::lround(std::clamp(x, 0.0, 255.0))); };
  return {clip(y + 1.596 * v), clip(y - 0.813 * v - 0.391 * u), clip(y + 2.018 * u)};
}

// An image in its own buffer.
struct Picture {
  // The plane pointers in img point into this vector's heap block. Moving a Picture keeps them
  // valid because the block moves along with the vector; a copy would still point into the
  // original's buffer.
  std::vector<uint8_t> buf;
  MediaImage img;
};

// Reserves four bytes per pixel, enough for ARGB, plus 64 spare bytes, whatever the format. The
// fill value lets a test recognise bytes that a conversion did not write.
Picture Alloc(MediaPixelFormat f, int w, int h, uint8_t fill = 0) {
  Picture p;
  p.buf.assign(size_t(w) * h * 4 + 64, fill);
  InitImage(&p.img, w, h, f);
  AttachImageBuffer(&p.img, p.buf.data(), w);
  return p;
}

// Gives the kQuad index: 1 is added for the right half and 2 for the bottom half. The middle
// column and row belong to the right and bottom, so in a 128x96 picture (64, 47) is quadrant 1 and
// (64, 48) is quadrant 3.
int QuadOf(int x, int y, int w, int h) { return (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0); }

// Paints the four kQuad colours in two passes: the first writes luma, or whole pixels for the
// packed formats, and the second writes the separate chroma planes. A format that neither pass
// knows stays zero-filled.
Picture MakeSource(MediaPixelFormat f, int w, int h) {
  Picture p = Alloc(f, w, h);
  MediaImage& m = p.img;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Yuv& c = kQuad[QuadOf(x, y, w, h)];
      switch (f) {
        case MediaFormat::I420:
        case MediaFormat::YV12:
        case MediaFormat::NV12:
        case MediaFormat::I422: m.planes[0][y * m.strides[0] + x] = c.y; break;
        case MediaFormat::YUY2: {
          // Two neighbouring pixels share four bytes, Y0 U Y1 V. Pixel 5 belongs to the group at
          // byte 8 and puts its luma at byte 10. Both pixels write the shared chroma, so the
          // second one wins; that is harmless while the quadrant border lies on an even column.
          uint8_t* px = m.planes[0] + y * m.strides[0] + (x / 2) * 4;
          px[(x & 1) * 2] = c.y;
          px[1] = c.u;
          px[3] = c.v;
          break;
        }
        case MediaFormat::UYVY: {
          // Same grouping as YUY2 with the bytes ordered U Y0 V Y1, so luma lands on the odd
          // offsets.
          uint8_t* px = m.planes[0] + y * m.strides[0] + (x / 2) * 4;
          px[1 + (x & 1) * 2] = c.y;
          px[0] = c.u;
          px[2] = c.v;
          break;
        }
        default: break;
      }
    }
  }
  const bool sub420 = f == MediaFormat::I420 || f == MediaFormat::YV12 || f == MediaFormat::NV12;
  if (sub420 || f == MediaFormat::I422) {
    // 4:2:0 formats have one chroma row for two luma rows, while I422 halves only the width and
    // keeps the full number of rows.
    const int ch = sub420 ? h / 2 : h;
    for (int cy = 0; cy < ch; ++cy) {
      for (int cx = 0; cx < w / 2; ++cx) {
        // Chroma positions are scaled back to luma positions before the lookup, so both planes
        // change colour at the same place: with w = 128, chroma column 32 maps to luma column 64,
        // the first of the right half.
        const Yuv& c = kQuad[QuadOf(cx * 2, sub420 ? cy * 2 : cy, w, h)];
        if (f == MediaFormat::NV12) {
          // NV12 has a single chroma plane with U and V alternating, hence the step of two bytes
          // per sample.
          m.planes[1][cy * m.strides[1] + cx * 2] = c.u;
          m.planes[1][cy * m.strides[1] + cx * 2 + 1] = c.v;
        } else if (f == MediaFormat::YV12) {
          // YV12 stores V in plane 1 and U in plane 2, the reverse of I420 in the branch below.
          m.planes[1][cy * m.strides[1] + cx] = c.v;
          m.planes[2][cy * m.strides[2] + cx] = c.u;
        } else {
          m.planes[1][cy * m.strides[1] + cx] = c.u;
          m.planes[2][cy * m.strides[2] + cx] = c.v;
        }
      }
    }
  }
  return p;
}

// Brings the supported RGB layouts to 8-bit r, g, b so that pictures in different formats can be
// compared directly. Other formats give {-1, -1, -1}.
Rgb ReadRgb(const MediaImage& m, int x, int y) {
  const uint8_t* row = m.planes[0] + ptrdiff_t(y) * m.strides[0];
  // Repeats the top bits in the freed low bits so that the full range is reached: 31 becomes 248 |
  // 7 = 255 and 0 stays 0. A plain shift would stop at 248 and add a constant error to bright
  // colours. expand6 does the same, taking 63 to 255.
  auto expand5 = [](int v) { return (v << 3) | (v >> 2); };
  auto expand6 = [](int v) { return (v << 2) | (v >> 4); };
  switch (m.format) {
    case MediaFormat::RGB24: return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case MediaFormat::BGR24: return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    // In memory the order is B, G, R, A; the alpha at byte 3 is left out here and checked
    // separately in the matrix test.
    case MediaFormat::ARGB: return {row[4 * x + 2], row[4 * x + 1], row[4 * x]};
    case MediaFormat::RGB565: {
      // The 16-bit pixel is put together low byte first, so the result does not depend on the
      // host's byte order.
      const int w = row[2 * x] | (row[2 * x + 1] << 8);
      return {expand5((w >> 11) & 0x1F), expand6((w >> 5) & 0x3F), expand5(w & 0x1F)};
    }
    case MediaFormat::RGB555: {
      const int w = row[2 * x] | (row[2 * x + 1] << 8);
      // Five bits for each channel; the mask on the red field drops the unused top bit, so its
      // value has no effect.
      return {expand5((w >> 10) & 0x1F), expand5((w >> 5) & 0x1F), expand5(w & 0x1F)};
    }
    default: return {-1, -1, -1};
  }
}

// Channel 0 is red, 1 green and 2 blue. Only the green of RGB565 has six bits, so it gets a
// tighter limit than its neighbours.
int Tolerance(MediaPixelFormat f, int channel) {
  if (f == MediaFormat::RGB555) return kTol5;
  if (f == MediaFormat::RGB565) return channel == 1 ? kTol6 : kTol5;
  return kTol8;
}

// The result becomes part of the parameterised test names, which must be unique. Two formats that
// both fall through to "other" would clash if they were added to AllCases.
const char* FormatName(MediaPixelFormat f) {
  switch (f) {
    case MediaFormat::I420: return "I420";
    case MediaFormat::YUY2: return "YUY2";
    case MediaFormat::RGB24: return "RGB24";
    case MediaFormat::BGR24: return "BGR24";
    case MediaFormat::ARGB: return "ARGB";
    case MediaFormat::RGB565: return "RGB565";
    case MediaFormat::RGB555: return "RGB555";
    case MediaFormat::UYVY: return "UYVY";
    case MediaFormat::NV12: return "NV12";
    case MediaFormat::YV12: return "YV12";
    default: return "other";
  }
}

// Goes through ReadRgb, so it suits only the formats that function reads; with others the -1
// values would wrap to 255 and give a white picture.
void SavePng(const MediaImage& m, const std::string& path) {
  std::vector<uint8_t> rgb(size_t(m.width) * m.height * 3);
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const Rgb c = ReadRgb(m, x, y);
      uint8_t* p = &rgb[(size_t(y) * m.width + x) * 3];
      p[0] = uint8_t(c.r);
      p[1] = uint8_t(c.g);
      p[2] = uint8_t(c.b);
    }
  mediatest::WritePngRgb(path, rgb.data(), m.width, m.height, m.width * 3);
}

// A registry with only the null and libyuv backends: libyuv's hand-back finds
// no taker and it does all the work itself.
ConverterRegistry& LibyuvOnlyRegistry() {
  // Built once on first use and never deleted. Initialisation of a function-local static is
  // thread-safe, which matters because NestedInfo also calls this from a second thread.
  static ConverterRegistry* r = [] {
    std::vector<std::unique_ptr<IImageConvertInfo>> v;
    v.push_back(std::make_unique<ImageConvertInfo<NullImageConverter>>());
    v.push_back(std::make_unique<ImageConvertInfo<libyuvImageConverter>>());
    return new ConverterRegistry(std::move(v));
  }();
  return *r;
}

enum class Backend { Libyuv, Ipp, Ffmpeg, Registry };
const char* BackendName(Backend b) {
  switch (b) {
    case Backend::Libyuv: return "libyuv";
    case Backend::Ipp: return "ipp";
    case Backend::Ffmpeg: return "ffmpeg";
    default: return "registry";
  }
}

// Runs one conversion through the chosen backend. IPP and FFmpeg are called directly, so a refusal
// reaches the test instead of being covered up by another backend.
MediaResult RunBackend(Backend b, const MediaImage& src, MediaImage& dst, int x, int y, int w,
                       int h) {
  switch (b) {
    case Backend::Libyuv: {
      // The override lasts only until the end of this case block, so later calls see the usual
      // registry again.
      ConverterRegistry::ScopedOverride only(&LibyuvOnlyRegistry());
      return ConverterRegistry::Instance().Convert(src, dst, 2, x, y, w, h, MediaCodec::None);
    }
    case Backend::Ipp: return ImageConvertInfo<IPPImageConverter>().Convert(src, dst, 2, x, y, w, h, MediaCodec::None);
    case Backend::Ffmpeg:
      return ImageConvertInfo<AVCodecImageConverter>().Convert(src, dst, 2, x, y, w, h, MediaCodec::None);
    default: return ConverterRegistry::Instance().Convert(src, dst, 2, x, y, w, h, MediaCodec::None);
  }
}

// SameSize converts the whole picture 1:1, Scaled halves both sides, and Cropped takes a 64x48
// window without scaling it.
enum class Mode { SameSize, Scaled, Cropped };
const char* ModeName(Mode m) {
  return m == Mode::SameSize ? "same" : m == Mode::Scaled ? "scaled" : "cropped";
}

// Half of each side, 64 and 48, is even, so the quadrant borders fall between chroma samples and
// no sample has to mix two colours.
constexpr int kSrcW = 128, kSrcH = 96;

struct Case {
  MediaPixelFormat src;
  MediaPixelFormat dst;
  Mode mode;
};

class ConversionMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(ConversionMatrix, EveryBackendMatchesReferenceColoursAndEachOther) {
  // Checked first because the FFmpeg backend declines when the scaler library is absent, which
  // would otherwise show up only as a puzzling wrong result code.
  ASSERT_TRUE(SWScaleLibrary().IsLoadedAndUsable()) << "scaler library not loaded";
  const Case c = GetParam();
  TempDir tmp;
  const std::string pngDir = mediatest::PngDir(tmp);
  Picture src = MakeSource(c.src, kSrcW, kSrcH);

  int dw = kSrcW, dh = kSrcH, x = 0, y = 0, w = kSrcW, h = kSrcH;
  // Sample points (destination) and the quadrant each must show.
  std::vector<std::array<int, 3>> samples;
  switch (c.mode) {
    case Mode::SameSize:
      // Centres of the quadrants, well away from the borders, where filtering and chroma
      // interpolation may blend colours.
      samples = {{32, 24, 0}, {96, 24, 1}, {32, 72, 2}, {96, 72, 3}};
      break;
    case Mode::Scaled:
      dw = 64;
      dh = 48;
      samples = {{16, 12, 0}, {48, 12, 1}, {16, 36, 2}, {48, 36, 3}};
      break;
    case Mode::Cropped:
      dw = 64;
      dh = 48;
      x = 40;
      y = 32;
      w = 64;
      h = 48;
      // The window starts at (40, 32), so the source borders at 64 and 48 appear at column 24 and
      // row 16. The four areas are therefore unequal, and these are their centres: (12, 8) is
      // source pixel (52, 40), still quadrant 0. Ignoring the offset would show up as wrong
      // colours.
      samples = {{12, 8, 0}, {44, 8, 1}, {12, 32, 2}, {44, 32, 3}};
      break;
  }

  std::vector<Picture> results;
  for (Backend b : {Backend::Libyuv, Backend::Ipp, Backend::Ffmpeg, Backend::Registry}) {
    SCOPED_TRACE(BackendName(b));
    // An untouched 8-bit channel reads as 90, far from any reference value, so a backend that
    // reports success without writing fails the colour checks.
    Picture dst = Alloc(c.dst, dw, dh, 0x5A);
    ASSERT_EQ(0, RunBackend(b, src.img, dst.img, x, y, w, h));
    // A converter may change the height of the destination, as it does for odd values; these even
    // heights must survive.
    ASSERT_EQ(dh, dst.img.height);
    for (const auto& s : samples) {
      const Rgb want = Reference(kQuad[s[2]]);
      const Rgb got = ReadRgb(dst.img, s[0], s[1]);
      EXPECT_NEAR(got.r, want.r, Tolerance(c.dst, 0)) << "at " << s[0] << "," << s[1];
      EXPECT_NEAR(got.g, want.g, Tolerance(c.dst, 1)) << "at " << s[0] << "," << s[1];
      EXPECT_NEAR(got.b, want.b, Tolerance(c.dst, 2)) << "at " << s[0] << "," << s[1];
      if (c.dst == MediaFormat::ARGB) {
        // Alpha has to be opaque even though the source formats carry none.
        EXPECT_EQ(255, dst.img.planes[0][s[1] * dst.img.strides[0] + 4 * s[0] + 3]);
      }
    }
    SavePng(dst.img, pngDir + "/" + FormatName(c.src) + "_to_" + FormatName(c.dst) + "_" +
                         ModeName(c.mode) + "_" + BackendName(b) + ".png");
    // Must be a move, so that img keeps pointing into the buffer it travels with.
    results.push_back(std::move(dst));
  }
  // Whole pictures agree across backends.
  for (size_t i = 1; i < results.size(); ++i) {
    // Averages the absolute difference over pixels and channels. Backends may differ along the
    // quadrant borders because their filters differ; for 64x48 the 8-bit limit of 4.0 allows a
    // total of 36864.
    double sum = 0;
    for (int yy = 0; yy < dh; ++yy)
      for (int xx = 0; xx < dw; ++xx) {
        const Rgb a = ReadRgb(results[0].img, xx, yy), b = ReadRgb(results[i].img, xx, yy);
        sum += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
      }
    const bool packed16 = c.dst == MediaFormat::RGB565 || c.dst == MediaFormat::RGB555;
    EXPECT_LE(sum / (3.0 * dw * dh), packed16 ? kMaxMeanDiff16 : kMaxMeanDiff)
        << "libyuv vs backend " << i;
  }
}

// Four sources, five destinations and three modes make 60 cases, and each runs through four
// backend choices.
std::vector<Case> AllCases() {
  std::vector<Case> v;
  for (MediaPixelFormat s : {MediaFormat::NV12, MediaFormat::I420, MediaFormat::YUY2, MediaFormat::UYVY})
    for (MediaPixelFormat d : {MediaFormat::RGB24, MediaFormat::BGR24, MediaFormat::ARGB,
                               MediaFormat::RGB565, MediaFormat::RGB555})
      for (Mode m : {Mode::SameSize, Mode::Scaled, Mode::Cropped}) v.push_back({s, d, m});
  return v;
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ConversionMatrix, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(FormatName(i.param.src)) + "_" +
                                  FormatName(i.param.dst) + "_" + ModeName(i.param.mode);
                         });

// ---------------------------------------------------------------------------
// Registry dispatch

class FixedInfo : public IImageConvertInfo {
 public:
  // A fake backend that counts calls and returns a fixed result without touching any image. The
  // counter is borrowed and has to outlive the object.
  explicit FixedInfo(MediaResult result, std::atomic<int>* calls) : result_(result), calls_(calls) {}
  MediaResult Rotate180(uint8_t*, int, int, int, MediaPixelFormat) override {
    ++*calls_;
    return result_;
  }
  MediaResult Flip(uint8_t*, int, int, int, MediaPixelFormat, uint8_t, uint8_t) override {
    ++*calls_;
    return result_;
  }
  MediaResult Convert(const MediaImage&, MediaImage&, int, int, int, int, int,
                      MediaCodecType) override {
    ++*calls_;
    return result_;
  }

 private:
  MediaResult result_;
  std::atomic<int>* calls_;
};

// Builds a chain of null, libyuv and two fakes, asked in that order. The counters live in the
// fixture and so outlast a registry held by the test body.
struct RegistryFixture : ::testing::Test {
  std::atomic<int> thirdCalls{0}, fourthCalls{0};
  std::unique_ptr<ConverterRegistry> Make(MediaResult third, MediaResult fourth) {
    std::vector<std::unique_ptr<IImageConvertInfo>> v;
    v.push_back(std::make_unique<ImageConvertInfo<NullImageConverter>>());
    v.push_back(std::make_unique<ImageConvertInfo<libyuvImageConverter>>());
    v.push_back(std::make_unique<FixedInfo>(third, &thirdCalls));
    v.push_back(std::make_unique<FixedInfo>(fourth, &fourthCalls));
    return std::make_unique<ConverterRegistry>(std::move(v));
  }
};

TEST_F(RegistryFixture, ScaledNv12IsHandedToTheNextBackendWhoseErrorIsReturned) {
  auto reg = Make(-5, 0);
  ConverterRegistry::ScopedOverride use(reg.get());
  Picture src = MakeSource(MediaFormat::NV12, 640, 480);
  Picture dst = Alloc(MediaFormat::RGB24, 320, 240, 0xAB);
  // Zero for the rectangle means the whole source. The null backend declines, libyuv hands the
  // 640x480 to 320x240 job on, and the third entry's -5 ends the search. The untouched 0xAB bytes
  // show that libyuv did not scale it after all.
  EXPECT_EQ(-5, ConverterRegistry::Instance().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(1, thirdCalls.load());
  EXPECT_EQ(0, fourthCalls.load()) << "a backend after an error was asked";
  EXPECT_TRUE(std::all_of(dst.buf.begin(), dst.buf.begin() + 320 * 240 * 3,
                          [](uint8_t b) { return b == 0xAB; }));
}

TEST_F(RegistryFixture, LibyuvScalesItselfWhenEveryOtherBackendDeclines) {
  auto reg = Make(MediaError::NotHandled, MediaError::NotHandled);
  ConverterRegistry::ScopedOverride use(reg.get());
  Picture src = MakeSource(MediaFormat::NV12, 640, 480);
  Picture dst = Alloc(MediaFormat::RGB24, 320, 240);
  EXPECT_EQ(0, ConverterRegistry::Instance().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  // Exactly one call per fake shows that libyuv, after offering the job once, does the work
  // instead of offering it again.
  EXPECT_EQ(1, thirdCalls.load());
  EXPECT_EQ(1, fourthCalls.load());
  const Rgb got = ReadRgb(dst.img, 240, 180), want = Reference(kQuad[3]);
  EXPECT_NEAR(got.r, want.r, kTol8);
  EXPECT_NEAR(got.g, want.g, kTol8);
  EXPECT_NEAR(got.b, want.b, kTol8);
}

TEST_F(RegistryFixture, SameSizeConversionAsksNoOtherBackend) {
  auto reg = Make(-5, -5);
  ConverterRegistry::ScopedOverride use(reg.get());
  Picture src = MakeSource(MediaFormat::NV12, 640, 480);
  Picture dst = Alloc(MediaFormat::RGB24, 640, 480);
  // The fakes would return -5 if asked, so a result of 0 together with a zero count shows that
  // libyuv kept the unscaled job.
  EXPECT_EQ(0, ConverterRegistry::Instance().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(0, thirdCalls.load());
}

TEST(ConverterRegistryTest, EveryBackendDecliningGivesNotHandled) {
  std::atomic<int> calls{0};
  std::vector<std::unique_ptr<IImageConvertInfo>> v;
  v.push_back(std::make_unique<FixedInfo>(MediaError::NotHandled, &calls));
  v.push_back(std::make_unique<FixedInfo>(MediaError::NotHandled, &calls));
  ConverterRegistry reg(std::move(v));
  MediaImage img;
  InitImage(&img, 4, 4, MediaFormat::RGB24);
  // The image has no buffer attached and the calls below pass null; that works because the fakes
  // never look at their arguments.
  EXPECT_EQ(MediaError::NotHandled, reg.Convert(img, img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(MediaError::NotHandled, reg.Flip(nullptr, 0, 4, 4, MediaFormat::RGB24, 1, 0));
  EXPECT_EQ(MediaError::NotHandled, reg.Rotate180(nullptr, 0, 4, 4, MediaFormat::RGB24));
  // Two backends, each asked once for Convert, Flip and Rotate180.
  EXPECT_EQ(6, calls.load());
}

// A backend that runs libyuv conversions while libyuv has handed a job back.
class NestedInfo : public IImageConvertInfo {
 public:
  MediaResult Rotate180(uint8_t*, int, int, int, MediaPixelFormat) override { return -11; }
  MediaResult Flip(uint8_t*, int, int, int, MediaPixelFormat, uint8_t, uint8_t) override { return -11; }
  MediaResult Convert(const MediaImage& src, MediaImage& dst, int, int, int, int, int,
                      MediaCodecType) override {
    // Reached while libyuv is waiting for a taker on this thread. The test expects NotHandled
    // here: a second hand-back would lead to this method again and recurse without end.
    nestedSameThread = libyuvImageConverter().Convert(src, dst, 2, 0, 0, 0, 0, 0xFF);
    // The second thread uses its own pictures and registry, so its scaled conversion must succeed
    // although the first thread is in the middle of delegating.
    std::thread other([&] {
      Picture s = MakeSource(MediaFormat::NV12, 64, 48);
      Picture d = Alloc(MediaFormat::RGB24, 32, 24);
      ConverterRegistry::ScopedOverride only(&LibyuvOnlyRegistry());
      otherThread = ConverterRegistry::Instance().Convert(s.img, d.img, 2, 0, 0, 0, 0, 0xFF);
    });
    // Joining here makes the write to otherThread visible before the test reads it and keeps the
    // captured references valid.
    other.join();
    return -11;
  }
  MediaResult nestedSameThread = 1;
  // Starts at 1 so that the expected 0 can only come from a conversion that really ran.
  MediaResult otherThread = 1;
};

TEST(ConverterRegistryTest, DelegatingFlagIsPerThread) {
  // The registry takes ownership below; this raw pointer is kept only to read the recorded results
  // and is valid as long as reg lives.
  auto* nested = new NestedInfo;
  std::vector<std::unique_ptr<IImageConvertInfo>> v;
  v.push_back(std::make_unique<ImageConvertInfo<libyuvImageConverter>>());
  v.push_back(std::unique_ptr<IImageConvertInfo>(nested));
  ConverterRegistry reg(std::move(v));
  ConverterRegistry::ScopedOverride use(&reg);
  Picture src = MakeSource(MediaFormat::NV12, 64, 48);
  Picture dst = Alloc(MediaFormat::RGB24, 32, 24);
  // Success is expected although the nested backend returned -11, so libyuv has to finish the
  // scaling on its own.
  EXPECT_EQ(0, reg.Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(MediaError::NotHandled, nested->nestedSameThread);
  EXPECT_EQ(0, nested->otherThread);
}

// ---------------------------------------------------------------------------
// Backend edge cases

TEST(ConverterEdgeTest, RectangleOutsideTheSource) {
  // The rectangle covers columns 600 to 699 of a source 640 wide. The backends report this with
  // different codes, and the test pins down each one.
  Picture src = MakeSource(MediaFormat::NV12, 640, 480);
  Picture dst = Alloc(MediaFormat::RGB24, 100, 480);
  EXPECT_EQ(MediaError::RectOutside,
            libyuvImageConverter().Convert(src.img, dst.img, 2, 600, 0, 100, 0, 0xFF));
  EXPECT_EQ(MediaError::RectOutside,
            IPPImageConverter().Convert(src.img, dst.img, 2, 600, 0, 100, 0, 0xFF));
  EXPECT_EQ(MediaError::NotReady,
            AVCodecImageConverter().Convert(src.img, dst.img, 2, 600, 0, 100, 0, 0xFF));
}

TEST(ConverterEdgeTest, IppDeclinesRgb24ToArgb) {
  Picture src = Alloc(MediaFormat::RGB24, 16, 16, 0x40);
  Picture dst = Alloc(MediaFormat::ARGB, 16, 16);
  EXPECT_EQ(MediaError::NotHandled, IPPImageConverter().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(0, libyuvImageConverter().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  // The colour byte passes through unchanged and the missing alpha is filled in as opaque.
  EXPECT_EQ(0x40, dst.img.planes[0][0]);
  EXPECT_EQ(0xFF, dst.img.planes[0][3]);
}

TEST(ConverterEdgeTest, OddDestinationHeightIsEvenedButNeverZero) {
  Picture src = MakeSource(MediaFormat::NV12, 64, 48);
  Picture dst = Alloc(MediaFormat::RGB24, 32, 241);
  {
    ConverterRegistry::ScopedOverride only(&LibyuvOnlyRegistry());
    EXPECT_EQ(0, ConverterRegistry::Instance().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  }
  // The rounded height is written back into the destination image, so callers can see that the
  // last line was not produced.
  EXPECT_EQ(240, dst.img.height);

  Picture one = Alloc(MediaFormat::RGB24, 32, 1, 0x11);
  {
    ConverterRegistry::ScopedOverride only(&LibyuvOnlyRegistry());
    EXPECT_EQ(0, ConverterRegistry::Instance().Convert(src.img, one.img, 2, 0, 0, 0, 0, 0xFF));
  }
  // Rounding 1 down to an even number would give 0 and an empty picture, so a single line is kept.
  EXPECT_EQ(1, one.img.height);
  // The line samples the middle rows: a mix of the top-left and bottom-left colours.
  const Rgb got = ReadRgb(one.img, 4, 0);
  const Rgb a = Reference(kQuad[0]), b = Reference(kQuad[2]);
  // Red {254, 0, 0} and blue {0, 0, 255} average to about 127 in both channels. The 0x11 fill, 17,
  // lies outside the tolerance of 24, so an unwritten line is noticed.
  EXPECT_NEAR(got.r, (a.r + b.r) / 2, 24) << "the single line was not written";
  EXPECT_NEAR(got.b, (a.b + b.b) / 2, 24) << "the single line was not written";
}

TEST(ConverterEdgeTest, MissingPlanesAreFailuresNotCrashes) {
  Picture src = MakeSource(MediaFormat::NV12, 64, 48);
  Picture dst = Alloc(MediaFormat::RGB24, 64, 48);
  dst.img.planes[0] = nullptr;
  // A failing libyuv call is a failure.
  EXPECT_EQ(MediaError::InvalidSize, libyuvImageConverter().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_LT(IPPImageConverter().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF), 0);
  EXPECT_EQ(MediaError::NotReady, AVCodecImageConverter().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  // A fresh, complete destination, so that the failures below can come only from the missing
  // chroma plane of the source.
  Picture ok = Alloc(MediaFormat::RGB24, 64, 48);
  src.img.planes[1] = nullptr;
  EXPECT_EQ(MediaError::NotReady, AVCodecImageConverter().Convert(src.img, ok.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_LT(IPPImageConverter().Convert(src.img, ok.img, 2, 0, 0, 0, 0, 0xFF), 0);
}

TEST(ConverterEdgeTest, UnknownFormatIsDeclinedWithDiagnostic) {
  // Has to exist before the conversion in order to catch the message it prints.
  mediatest::DebugCapture capture;
  Picture src = Alloc(5, 16, 16);
  Picture dst = Alloc(MediaFormat::RGB24, 16, 16);
  EXPECT_EQ(MediaError::NotHandled, libyuvImageConverter().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_TRUE(capture.Contains("Unknown image format 5"));
}

TEST(ConverterEdgeTest, Yv12IsI420WithChromaPlanesExchanged) {
  Picture i420 = MakeSource(MediaFormat::I420, 64, 48);
  Picture yv12 = MakeSource(MediaFormat::YV12, 64, 48);
  for (Backend b : {Backend::Libyuv, Backend::Ffmpeg, Backend::Ipp}) {
    SCOPED_TRACE(BackendName(b));
    Picture a = Alloc(MediaFormat::RGB24, 32, 24), c = Alloc(MediaFormat::RGB24, 32, 24);
    ASSERT_EQ(0, RunBackend(b, i420.img, a.img, 0, 0, 0, 0));
    ASSERT_EQ(0, RunBackend(b, yv12.img, c.img, 0, 0, 0, 0));
    // Compares whole buffers, including the spare bytes behind the picture, which match because
    // both were allocated zero-filled.
    EXPECT_EQ(a.buf, c.buf);
  }
  // And as a destination.
  Picture back = Alloc(MediaFormat::YV12, 64, 48);
  ASSERT_EQ(0, libyuvImageConverter().Convert(i420.img, back.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(kQuad[0].v, back.img.planes[1][0]);
  EXPECT_EQ(kQuad[0].u, back.img.planes[2][0]);
}

TEST(ConverterEdgeTest, ConvertImageEntryPointMakesRgb24Tile) {
  TempDir tmp;
  Picture src = MakeSource(MediaFormat::NV12, 704, 576);
  std::vector<uint8_t> tile(352 * 288 * 3, 0);
  // The chroma address is computed instead of taken from src.img, so it relies on the NV12 chroma
  // following directly after the 704 * 576 luma bytes.
  uint8_t* const planes[3] = {src.img.planes[0], src.img.planes[0] + 704 * 576, nullptr};
  const int strides[3] = {704, 704, 0};
  ConvertImage(tile.data(), 352 * 3, 352, 288, planes, strides, MediaFormat::NV12, 704, 576);
  MediaImage out;
  InitImage(&out, 352, 288, MediaFormat::RGB24);
  AttachImageBuffer(&out, tile.data(), 352);
  for (int q = 0; q < 4; ++q) {
    // Bit 0 of q selects the right half and bit 1 the bottom half, as in QuadOf; the points are
    // the quadrant centres of the 352x288 tile.
    const Rgb got = ReadRgb(out, q & 1 ? 264 : 88, q & 2 ? 216 : 72), want = Reference(kQuad[q]);
    EXPECT_NEAR(got.r, want.r, kTol8);
    EXPECT_NEAR(got.g, want.g, kTol8);
    EXPECT_NEAR(got.b, want.b, kTol8);
  }
  SavePng(out, mediatest::PngDir(tmp) + "/ConvertImage_tile.png");
}

TEST(ConverterEdgeTest, DrawImageInsetLeavesTheMargins) {
  std::vector<uint8_t> canvas(40 * 30 * 3, 0x22), picture(20 * 10 * 3, 0xC8);
  // Margins of 5 leave columns 5 to 34 and rows 5 to 24, so the 20x10 picture is enlarged to
  // 30x20. At its own size it would end at row 14, and the check at row 15 would fail.
  ASSERT_EQ(0, DrawImageInset(canvas.data(), 40, 30, 5, 5, picture.data(), 20, 10, 2));
  EXPECT_EQ(0x22, canvas[(2 * 40 + 2) * 3]);
  EXPECT_EQ(0x22, canvas[(27 * 40 + 37) * 3]);
  EXPECT_EQ(0xC8, canvas[(15 * 40 + 20) * 3]);
  EXPECT_EQ(0xC8, canvas[(5 * 40 + 5) * 3]);
  EXPECT_EQ(0x22, canvas[(4 * 40 + 5) * 3]);
}

TEST(ConverterEdgeTest, IppUsesTopFieldOrDeinterlacesInterlacedSdPictures) {
  // Top field lines carry one grey, bottom field lines another.
  const int w = 720, h = 576;
  Picture src = Alloc(MediaFormat::I420, w, h);
  for (int y = 0; y < h; ++y) std::memset(src.img.planes[0] + y * w, (y & 1) ? 200 : 60, w);
  // One call fills both chroma planes with neutral grey, which relies on plane 2 following plane 1
  // without a gap.
  std::memset(src.img.planes[1], 128, size_t(w / 2) * (h / 2) * 2);
  auto lumaAt = [](const Picture& p, int x, int y) { return p.img.planes[0][y * p.img.strides[0] + x]; };

  Picture half = Alloc(MediaFormat::I420, 352, 288);
  ASSERT_EQ(0, IPPImageConverter().Convert(src.img, half.img, 2, 0, 0, 0, 0, MediaCodec::MPEG2));
  // At half height the top field alone supplies enough lines, so the value stays at 60.
  EXPECT_NEAR(lumaAt(half, 100, 100), 60, 2);

  Picture full = Alloc(MediaFormat::I420, 704, 576);
  ASSERT_EQ(0, IPPImageConverter().Convert(src.img, full.img, 2, 0, 0, 0, 0, MediaCodec::MPEG2));
  EXPECT_NEAR(lumaAt(full, 100, 101), 60, 2);

  Picture plain = Alloc(MediaFormat::I420, 352, 288);
  ASSERT_EQ(0, IPPImageConverter().Convert(src.img, plain.img, 2, 0, 0, 0, 0, MediaCodec::None));
  EXPECT_NEAR(lumaAt(plain, 100, 100), 130, 10) << "progressive scaling mixes both fields";
}

TEST(ConverterEdgeTest, FfmpegReusesItsScalerContextOnlyForTheSameJob) {
  Picture src = MakeSource(MediaFormat::NV12, 64, 48);
  Picture a = Alloc(MediaFormat::RGB24, 32, 24), b = Alloc(MediaFormat::RGB24, 16, 12);
  // One instance is kept for the whole test because the context and its counter belong to the
  // converter; a temporary would start anew each time.
  AVCodecImageConverter conv;
  ASSERT_EQ(0, conv.Convert(src.img, a.img, 2, 0, 0, 0, 0, 0xFF));
  ASSERT_EQ(0, conv.Convert(src.img, a.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(1, conv.ContextsCreated());
  // A different destination size requires a new context, and so does the changed quality value of
  // 6 further down.
  ASSERT_EQ(0, conv.Convert(src.img, b.img, 2, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(2, conv.ContextsCreated());
  ASSERT_EQ(0, conv.Convert(src.img, b.img, 6, 0, 0, 0, 0, 0xFF));
  EXPECT_EQ(3, conv.ContextsCreated());
  EXPECT_EQ(SWS_BICUBIC, AVCodecImageConverter::ScalerFlags(6));
  EXPECT_EQ(SWS_FAST_BILINEAR, AVCodecImageConverter::ScalerFlags(2));
}

TEST(ConverterEdgeTest, FfmpegBackendDeclinesWithoutTheScalerLibrary) {
  SWScaleLibrary().Unload();
  Picture src = MakeSource(MediaFormat::NV12, 64, 48);
  Picture dst = Alloc(MediaFormat::RGB24, 32, 24);
  EXPECT_EQ(MediaError::NotHandled, AVCodecImageConverter().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
  // The library is shared by the whole process, so it must be loaded again here or later tests
  // that need the scaler would fail.
  EXPECT_TRUE(SWScaleLibrary().Load());
  EXPECT_EQ(0, AVCodecImageConverter().Convert(src.img, dst.img, 2, 0, 0, 0, 0, 0xFF));
}

// ---------------------------------------------------------------------------
// Flip and rotate

struct FlipCase {
  // horizontal exchanges the rows and vertical exchanges the columns: {1, 0} expects source pixel
  // (0, 1) at the origin, {0, 1} expects (3, 0).
  uint8_t horizontal, vertical;
  // Expected source pixel (column, row) at destination (0,0) of a 4x2 image.
  int col, row;
};

// The last tuple element picks the backend: 0 is libyuv, 1 is IPP.
class FlipTest : public ::testing::TestWithParam<std::tuple<FlipCase, MediaPixelFormat, int>> {};

TEST_P(FlipTest, BackendsFlipAlike) {
  const auto [fc, format, backend] = GetParam();
  const int w = 4, h = 2;
  Picture p = Alloc(format, w, h);
  const int bpp = format == MediaFormat::ARGB ? 4 : format == MediaFormat::RGB24 ? 3 : 1;
  // Gives 16 to 40 in the first row and 56 to 80 in the second. The eight values are at least 8
  // apart, so a tolerance of 2 cannot confuse two pixels.
  auto value = [&](int x, int y) { return uint8_t(16 + 40 * y + 8 * x); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < bpp; ++c) p.img.planes[0][y * p.img.strides[0] + x * bpp + c] = value(x, y);
  if (format == MediaFormat::I420) {
    std::memset(p.img.planes[1], 128, 2);
    std::memset(p.img.planes[2], 128, 2);
  }
  // The flip works in place on p.buf, so the check below reads the result from the same picture.
  const MediaResult r = backend == 0
                            ? libyuvImageConverter::Flip(p.buf.data(), p.img.strides[0], w, h, format, fc.horizontal, fc.vertical)
                            : IPPImageConverter::Flip(p.buf.data(), p.img.strides[0], w, h, format, fc.horizontal, fc.vertical);
  ASSERT_EQ(0, r);
  EXPECT_NEAR(p.img.planes[0][0], value(fc.col, fc.row), format == MediaFormat::I420 ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Flips, FlipTest,
    ::testing::Combine(::testing::Values(FlipCase{0, 0, 0, 0}, FlipCase{1, 0, 0, 1},
                                         FlipCase{0, 1, 3, 0}, FlipCase{1, 1, 3, 1}),
                       ::testing::Values(MediaFormat::ARGB, MediaFormat::RGB24, MediaFormat::I420),
                       ::testing::Values(0, 1)));

TEST(FlipEdgeTest, IppCannotMirrorNv12) {
  mediatest::DebugCapture capture;
  std::vector<uint8_t> buf(64 * 48 * 2);
  EXPECT_EQ(MediaError::NotHandled, IPPImageConverter::Flip(buf.data(), 64, 64, 48, MediaFormat::NV12, 1, 1));
  EXPECT_TRUE(capture.Contains("Unable to rotate image of format 22"));
  // The registry finds libyuv first, which can.
  EXPECT_EQ(0, RotateImageBuffer180(buf.data(), 64, 64, 48, MediaFormat::NV12));
}

}  // namespace
