// The idle video path: decoders behind the facade decode FFmpeg-made H.264
// and MJPEG clips; the facade's and registry's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "VideoClips.h"
#include "media/ImageConverter.h"
#include "media/LibWrapper.h"
#include "media/VideoDecoder.h"

namespace {

using namespace mediatest;

// Per-channel tolerance of decoded quadrant colours (lossy coding + conversion).
constexpr int kVideoTol = 12;

// Converts the held picture to RGB24 and checks the quadrant centres.
void ExpectQuadrants(CDecompressor& dec, const std::string& pngPath = {}) {
  std::vector<uint8_t> rgb(size_t(kClipW) * kClipH * 3);
  MediaImage dst;
  InitImage(&dst, kClipW, kClipH, MediaFormat::RGB24);
  // The last argument counts pixels, so RGB24 rows come out as 960 bytes.
  AttachImageBuffer(&dst, rgb.data(), kClipW);
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(0, dec.ConvertPicture(&dst));
  for (int q = 0; q < 4; ++q) {
    // Bit 0 of q picks the right half and bit 1 the lower one: q = 2 gives (80, 180). The centres
    // lie far from the edges, where coding and chroma scaling blend the colours.
    const int x = (q & 1) ? kClipW * 3 / 4 : kClipW / 4, y = (q & 2) ? kClipH * 3 / 4 : kClipH / 4;
    int r, g, b;
    Bt601(kClipQuad[q], &r, &g, &b);
    const uint8_t* p = &rgb[(size_t(y) * kClipW + x) * 3];
    EXPECT_NEAR(p[0], r, kVideoTol) << "quadrant " << q;
    EXPECT_NEAR(p[1], g, kVideoTol) << "quadrant " << q;
    EXPECT_NEAR(p[2], b, kVideoTol) << "quadrant " << q;
  }
  // WritePngRgb takes its stride in bytes, hence the factor of three. The file is only for looking
  // at, so its result isn't checked.
  if (!pngPath.empty()) WritePngRgb(pngPath, rgb.data(), kClipW, kClipH, kClipW * 3);
}

// Feeds every packet, then drains; gives the number of pictures.
int DecodeClip(CDecompressor& dec, std::vector<std::vector<uint8_t>>& packets,
               const std::string& pngPath = {}) {
  int pictures = 0;
  for (auto& p : packets) {
    int got = 0;
    // A successful call needn't deliver a picture, so the result and got are looked at separately.
    const int rc = dec.Decompress(&got, p.data(), int(p.size()));
    EXPECT_GE(rc, 0);
    if (got) {
      ++pictures;
      // Only the first picture is saved; the others pass an empty path.
      ExpectQuadrants(dec, pictures == 1 ? pngPath : std::string());
    }
  }
  // Null data with size 0 asks for pictures the decoder still holds. The guard ends the loop after
  // 64 rounds, and the pending check below then reports what is left.
  for (int guard = 0; dec.GetPendingFrames() > 0 && guard < 64; ++guard) {
    int got = 0;
    dec.Decompress(&got, nullptr, 0);
    if (got) {
      ++pictures;
      ExpectQuadrants(dec);
    }
  }
  EXPECT_EQ(0, dec.GetPendingFrames());
  return pictures;
}

// The framework makes a new fixture for each test, so clips of different tests never share a
// directory.
class VideoDecodeTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(VideoDecodeTest, H264ThroughFfmpegBackend) {
  ASSERT_TRUE(AVCodecLibrary().IsLoadedAndUsable());
  auto packets = MakeH264Packets(tmp);
  ASSERT_EQ(size_t(kClipFrames), packets.size());
  // The same packets have to give the same count at each setting. Threads may delay pictures,
  // which the drain in DecodeClip collects.
  for (int threads : {1, 0, 2}) {
    SCOPED_TRACE(threads);
    CDecompressor dec;
    ASSERT_TRUE(dec.Init(MediaCodec::H264, kClipW, kClipH, threads));
    // The cast yields null for any other type, so it shows which backend the facade chose.
    EXPECT_NE(nullptr, dynamic_cast<AVCodecVideoDecoder*>(dec.Backend()));
    EXPECT_FALSE(dec.HasFailed());
    EXPECT_EQ(kClipFrames, DecodeClip(dec, packets, PngDir(tmp) + "/h264_ffmpeg.png"));
    EXPECT_EQ(kClipW, dec.GetWidth());
    // Starting at -1 shows that both values are really written, not just left alone.
    int num = -1, den = -1;
    dec.GetSampleAspectRatio(&num, &den);
    EXPECT_EQ(0, num) << "1:1 is reported as unknown";
    EXPECT_EQ(0, den);
    EXPECT_FALSE(dec.HasHwPicture()) << "no plug-in here";
    EXPECT_EQ(MediaError::NotReady, dec.GetHwValue());
  }
}

TEST_F(VideoDecodeTest, H264ThroughIppBackendWhenTheCodecLibraryIsAbsent) {
  auto packets = MakeH264Packets(tmp);
  ASSERT_EQ(size_t(kClipFrames), packets.size());
  // With the shared codec library gone, Init has to turn to the IPP backend. The packets come from
  // the external tool and don't depend on this library.
  AVCodecLibrary().Unload();
  {
    // The inner block ends both decoders before the library is loaded again.
    CDecompressor dec;
    ASSERT_TRUE(dec.Init(MediaCodec::H264, kClipW, kClipH, 2));
    auto* ipp = dynamic_cast<IPPVideoDecoder*>(dec.Backend());
    ASSERT_NE(nullptr, ipp);
    EXPECT_EQ(kClipFrames, DecodeClip(dec, packets, PngDir(tmp) + "/h264_ipp.png"));

    CDecompressor h265;
    // No backend takes H.265 in this state. The facade stays callable after the failed Init and
    // answers with an error code.
    EXPECT_FALSE(h265.Init(MediaCodec::H265, kClipW, kClipH, 1));
    EXPECT_TRUE(h265.HasFailed());
    int got = 0;
    uint8_t byte = 0;
    EXPECT_EQ(MediaError::NotHandled, h265.Decompress(&got, &byte, 1));
  }
  // Other tests count on the shared library being loaded.
  EXPECT_TRUE(AVCodecLibrary().Load());
}

TEST_F(VideoDecodeTest, MjpegThroughIppBackendAndJpegSnapshot) {
  auto packets = MakeMjpegPackets(tmp);
  ASSERT_EQ(size_t(kClipFrames), packets.size());
  CDecompressor dec;
  ASSERT_TRUE(dec.Init(MediaCodec::MJPEG, kClipW, kClipH, 1));
  ASSERT_NE(nullptr, dynamic_cast<IPPVideoDecoder*>(dec.Backend()));
  int got = 0;
  for (auto& p : packets) {
    // The result is the number of bytes used, which for MJPEG has to be the whole packet; the
    // H.264 tests only ask for a value that isn't negative.
    ASSERT_EQ(int(p.size()), dec.Decompress(&got, p.data(), int(p.size())));
    ASSERT_EQ(1, got) << "each JPEG is a picture";
    ExpectQuadrants(dec);
  }
  EXPECT_EQ(0, dec.GetPendingFrames());

  // Snapshot: the picture centred in a 320x180 area of a 320x240 JPEG.
  std::vector<uint8_t> jpeg(256 * 1024);
  // 240 lines are scaled to 180, which leaves (240 - 180) / 2 = 30 black lines above and below.
  const int n = dec.ConvertPictureTo(jpeg.data(), int(jpeg.size()), 90, kClipW, kClipH, 0, 0,
                                     kClipW, kClipH, kClipW, 180, nullptr);
  ASSERT_GT(n, 0);
  WriteFile(PngDir(tmp) + "/snapshot.jpg", jpeg.data(), size_t(n));
  CDecompressor check;
  ASSERT_TRUE(check.Init(MediaCodec::MJPEG, kClipW, kClipH, 1));
  // Decoding the snapshot again proves that the JPEG is complete and that n is its exact length.
  ASSERT_EQ(n, check.Decompress(&got, jpeg.data(), n));
  ASSERT_EQ(1, got);
  MediaImage pic;
  ASSERT_EQ(0, check.GetPicture(&pic));
  ASSERT_EQ(kClipW, pic.width);
  ASSERT_EQ(kClipH, pic.height);
  // Reads luma straight from the first plane, so no colour conversion adds to the error.
  auto lumaAt = [&](int x, int y) { return int(pic.planes[0][y * pic.strides[0] + x]); };
  EXPECT_NEAR(16, lumaAt(160, 10), 3) << "black band above";
  EXPECT_NEAR(16, lumaAt(160, 232), 3) << "black band below";
  EXPECT_NEAR(kClipQuad[0].y, lumaAt(40, 80), 6) << "picture starts 30 lines down";
  EXPECT_NEAR(kClipQuad[3].y, lumaAt(280, 190), 6);
}

TEST(VideoFacadeTest, DecompressChecks) {
  CDecompressor mpeg4;
  ASSERT_TRUE(mpeg4.Init(MediaCodec::MPEG4, 176, 144, 1));
  // A non-zero start shows that the failing call sets it to 0.
  int got = 5;
  // The start code has one zero too many: the check wants 00 00 01 at the very first byte, and the
  // third byte here is 0.
  uint8_t data[8] = {0, 0, 0, 1, 0xB0, 0, 0, 0};
  DebugCapture capture;
  // Before the first frame there is nothing to drain, so null data is an error here, unlike at the
  // end of a clip.
  EXPECT_EQ(MediaError::NullPlane, mpeg4.Decompress(&got, nullptr, 0));
  EXPECT_EQ(0, got);
  EXPECT_EQ(MediaError::InvalidSize, mpeg4.Decompress(&got, data, 8));
  // The same data now gives another code, so the pointer and the size are checked before the start
  // code.
  EXPECT_EQ(MediaError::NullPointer, mpeg4.Decompress(nullptr, data, 8));
  EXPECT_EQ(MediaError::NullPointer, mpeg4.Decompress(&got, data, -1));
  EXPECT_TRUE(capture.Contains("first frame and buffer pointer is NULL!"));
  EXPECT_TRUE(capture.Contains("decompress buffer does not start with 0x000001!"));
  EXPECT_TRUE(capture.Contains("got picture pointer is NULL or buffer size is negative!"));

  MediaImage img;
  InitImage(&img, 16, 16, MediaFormat::RGB24);
  // The record has a format but no buffer yet. Only with one attached does the call get as far as
  // asking for a decoded picture.
  EXPECT_EQ(MediaError::NullPlane, mpeg4.ConvertPicture(&img));
  EXPECT_EQ(MediaError::NullPointer, mpeg4.ConvertPicture(nullptr));
  std::vector<uint8_t> buf(16 * 16 * 3);
  AttachImageBuffer(&img, buf.data(), 16);
  EXPECT_EQ(MediaError::NotReady, mpeg4.ConvertPicture(&img)) << "no picture yet";
  uint8_t out[16];
  // An image width of 0 is refused, and so is an area 65 wide in an image of 64. No picture has
  // been decoded, so sizes are checked before that.
  EXPECT_EQ(MediaError::InvalidSize, mpeg4.ConvertPictureTo(out, 16, 80, 0, 10, 0, 0, 1, 1, 1, 1, nullptr));
  EXPECT_EQ(MediaError::InvalidSize, mpeg4.ConvertPictureTo(out, 16, 80, 64, 48, 0, 0, 1, 1, 65, 48, nullptr));
  EXPECT_TRUE(capture.Contains("destination width or height is larger than destination image"));
}

TEST(VideoFacadeTest, CodecConfiguration) {
  CDecompressor dec;
  EXPECT_EQ(MediaError::NoCodecConfig, dec.ApplyCodecConfig(0, 0));
  const uint8_t block[16] = {1, 2, 3};
  // The block is stored before a backend exists and survives Init: the answer changes from
  // NoCodecConfig to NotHandled.
  EXPECT_EQ(0, dec.SetCodecConfig(1, 2, block));
  ASSERT_TRUE(dec.Init(MediaCodec::H264, 320, 240, 1));
  EXPECT_EQ(MediaError::NotHandled, dec.ApplyCodecConfig(0, 0));
  ASSERT_TRUE(dec.Init(MediaCodec::MPEG4, 176, 144, 1));
  EXPECT_EQ(MediaError::NotHandled, dec.ApplyCodecConfig(0, 0)) << "the IPP backend has none";
}

TEST(VideoFacadeTest, IppH264ThreadCount) {
  // ProcessorCount returns a reference to a shared value. It is fixed at 8 so the results don't
  // depend on the machine, and put back at the end.
  const int saved = IPPVideoDecoder::ProcessorCount();
  IPPVideoDecoder::ProcessorCount() = 8;
  struct {
    // Counts from 1 to 8 are kept; 0, negative values and anything above the processor count
    // become 8.
    int requested, used;
  } cases[] = {{2, 2}, {0, 8}, {8, 8}, {9, 8}, {-1, 8}, {1, 1}};
  for (const auto& c : cases) {
    IPPVideoDecoder d;
    ASSERT_TRUE(d.Open(MediaCodec::H264, 320, 240, c.requested));
    EXPECT_EQ(c.used, d.DecoderThreads()) << c.requested;
  }
  IPPVideoDecoder d;
  EXPECT_FALSE(d.Open(MediaCodec::H265, 320, 240, 1));
  IPPVideoDecoder::ProcessorCount() = saved;
}

TEST(VideoFacadeTest, RegistryAndNullDecoder) {
  NullVideoDecoder& null = SharedNullVideoDecoder();
  int num = 0, den = 0;
  // The null decoder reports 1:1, where the FFmpeg backend gives 0:0 for square pixels.
  null.GetSampleAspectRatio(&num, &den);
  EXPECT_EQ(1, num);
  EXPECT_EQ(1, den);
  EXPECT_TRUE(null.HasFailed());
  EXPECT_TRUE(DecoderRegistry::Instance().SupportsCodec(MediaCodec::MJPEG));
  EXPECT_FALSE(DecoderRegistry::Instance().SupportsCodec(0x90));
  EXPECT_TRUE(DecoderAccepts(1, 2));
  EXPECT_EQ(nullptr, DecoderQueryHandle());
  CDecompressor dec;
  // Index 0 of the registry is MJPEG, as the codec check below confirms.
  EXPECT_TRUE(InitDecoderByIndex(&dec, 0, 64, 48, 1));
  EXPECT_EQ(MediaCodec::MJPEG, dec.GetCodec());
  dec.ReleaseBackend();
  // After release the facade points to the shared null decoder, not to null, so calls through it
  // still have an object.
  EXPECT_EQ(&SharedNullVideoDecoder(), dec.Backend());
}

TEST(VideoFacadeTest, DisplayAspect) {
  // The test is not exact: 704x576 is 1.22 and 1280x1024 is 1.25, yet both count as 4:3.
  EXPECT_TRUE(IsFourByThreeSize(704, 576));
  EXPECT_TRUE(IsFourByThreeSize(1280, 1024));
  EXPECT_TRUE(IsFourByThreeSize(800, 600));
  EXPECT_FALSE(IsFourByThreeSize(1920, 1080));
  int w = 1920, h = 1080;
  // The width is kept and the height grows to 1920 * 3 / 4 = 1440.
  FitToFourByThree(&w, &h);
  EXPECT_EQ(1920, w);
  EXPECT_EQ(1440, h);
  w = 100;
  h = 300;
  // Too narrow this time, so the width grows to 300 * 4 / 3 = 400.
  FitToFourByThree(&w, &h);
  EXPECT_EQ(400, w);
  EXPECT_TRUE(IsWiderThanFourByThree(1920, 1080));
  EXPECT_TRUE(IsNarrowerThanFourByThree(480, 640));
  // 720x480 is 1.5 and 352x240 about 1.47, but neither counts as another aspect; 1920x1080 at 1.78
  // does.
  EXPECT_FALSE(IsOtherAspect(720, 480));
  EXPECT_FALSE(IsOtherAspect(352, 240));
  EXPECT_TRUE(IsOtherAspect(1920, 1080));
}

}  // namespace
