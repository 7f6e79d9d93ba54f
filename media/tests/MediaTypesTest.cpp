// Image record helpers, diagnostics and the IPP start-up report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "ipp/Ipp.h"
#include "media/MediaTypes.h"

namespace {

using mediatest::DebugCapture;

// Checks the image record helpers, the debug printer and the IPP report against fixed expected
// values. A record is used in a set order: InitImage gives it size and format, AttachImageBuffer
// derives plane pointers and strides from one buffer, and CropImage then moves those pointers.
// Printed text is read back through a DebugCapture, which has to exist before the call whose
// output is wanted.
TEST(DebugPrintTest, AddsANewlineOnlyWhenMissing) {
  DebugCapture c;
  DebugPrint("x");
  DebugPrint("y\n");
  DebugPrint("value %d", 7);
  // 400 characters overrun the print buffer: what arrives is 254 z's and the newline, 255
  // characters in all.
  DebugPrint("%s", std::string(400, 'z').c_str());
  const auto lines = c.lines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("x\n", lines[0]);
  EXPECT_EQ("y\n", lines[1]);
  EXPECT_EQ("value 7\n", lines[2]);
  EXPECT_EQ(255u, lines[3].size()) << "long text is cut to the buffer, newline kept";
  EXPECT_EQ('\n', lines[3].back());
}

TEST(ImageRecordTest, PlaneCounts) {
  struct {
    MediaPixelFormat format;
    int planes;
    // True where the plane count is expected to print a message and fall back to one plane, as for
    // 5 and 17.
    bool diagnostic;
  } cases[] = {{MediaFormat::I420, 3, false}, {MediaFormat::I422, 3, false}, {MediaFormat::YV12, 3, false},
               {MediaFormat::NV12, 2, false}, {MediaFormat::RGB565, 1, false}, {MediaFormat::RGB555, 1, false},
               {MediaFormat::UYVY, 1, false}, {5, 1, true}, {17, 1, true}};
  for (const auto& c : cases) {
    // A fresh capture per case, so a message printed for one format cannot satisfy the check of
    // the next.
    DebugCapture cap;
    MediaImage img;
    InitImage(&img, 16, 16, c.format);
    EXPECT_EQ(c.planes, ImagePlaneCount(&img)) << c.format;
    EXPECT_EQ(c.diagnostic,
              cap.Contains("Unable to rotate image of format " + std::to_string(c.format)))
        << c.format;
  }
}

TEST(ImageRecordTest, AttachImageBufferLayouts) {
  // Four bytes per pixel is the largest layout used here (ARGB), so one buffer serves every
  // format.
  std::vector<uint8_t> buf(640 * 480 * 4);
  uint8_t* b = buf.data();
  MediaImage img;
  InitImage(&img, 640, 480, MediaFormat::I420);
  AttachImageBuffer(&img, b, 640);
  EXPECT_EQ(b + 640 * 480, img.planes[1]);
  // Each 4:2:0 chroma plane has 320 * 240 = 76800 bytes, a quarter of the 307200 luma bytes, so
  // the third plane starts at 384000.
  EXPECT_EQ(b + 640 * 480 * 5 / 4, img.planes[2]);
  EXPECT_EQ(640, img.strides[0]);
  EXPECT_EQ(320, img.strides[1]);
  EXPECT_EQ(320, img.strides[2]);

  InitImage(&img, 640, 480, MediaFormat::I422);
  AttachImageBuffer(&img, b, 640);
  // 4:2:2 halves the chroma width but keeps all 480 rows, so the second plane takes 153600 bytes.
  EXPECT_EQ(b + 640 * 480 + 320 * 480, img.planes[2]);

  InitImage(&img, 640, 480, MediaFormat::NV12);
  AttachImageBuffer(&img, b, 640);
  EXPECT_EQ(b + 640 * 480, img.planes[1]);
  EXPECT_EQ(nullptr, img.planes[2]);
  // NV12 interleaves both chroma samples: 320 pairs of bytes fill a 640-byte row.
  EXPECT_EQ(640, img.strides[1]);

  struct {
    MediaPixelFormat f;
    // Expected bytes per row for a width of 640 pixels: two bytes each give 1280, three 1920, four
    // 2560. The unknown format 9999 counts as one byte per pixel.
    int stride;
  } packed[] = {{MediaFormat::YUY2, 1280}, {MediaFormat::RGB565, 1280}, {MediaFormat::RGB24, 1920},
                {MediaFormat::BGR24, 1920}, {MediaFormat::ARGB, 2560}, {9999, 640}};
  for (const auto& p : packed) {
    InitImage(&img, 640, 480, p.f);
    // Stale values planted on purpose: attaching a packed buffer has to clear the planes and
    // strides it doesn't use.
    img.planes[1] = b;
    img.strides[2] = 5;
    AttachImageBuffer(&img, b, 640);
    EXPECT_EQ(p.stride, img.strides[0]) << p.f;
    EXPECT_EQ(nullptr, img.planes[1]);
    EXPECT_EQ(0, img.strides[2]);
  }
}

TEST(ImageRecordTest, CropMovesEachPlane) {
  std::vector<uint8_t> buf(640 * 480 * 4);
  uint8_t* b = buf.data();
  MediaImage img;
  InitImage(&img, 640, 480, MediaFormat::NV12);
  AttachImageBuffer(&img, b, 640);
  CropImage(&img, 10, 4, 100, 50);
  EXPECT_EQ(b + 4 * 640 + 10, img.planes[0]);
  // Chroma has half the rows, so 4 lines become 2. The 10 columns become 5 pairs of two bytes,
  // which is again 10 bytes.
  EXPECT_EQ(b + 640 * 480 + 2 * 640 + 10, img.planes[1]);
  EXPECT_EQ(100, img.width);
  EXPECT_EQ(50, img.height);

  InitImage(&img, 640, 480, MediaFormat::YV12);
  AttachImageBuffer(&img, b, 640);
  uint8_t* p2 = img.planes[2];
  CropImage(&img, 11, 5, 10, 10);
  // Odd offsets round down in the halved planes: 11 becomes 5 and 5 becomes 2.
  EXPECT_EQ(p2 + 2 * 320 + 5, img.planes[2]);

  InitImage(&img, 640, 480, MediaFormat::ARGB);
  AttachImageBuffer(&img, b, 640);
  CropImage(&img, 3, 2, 10, 10);
  EXPECT_EQ(b + 2 * 2560 + 12, img.planes[0]);
}

TEST(IppReportTest, ArchitectureNaming) {
  struct {
    // Feature bits decide the name, and the higher one wins: 0x40 alone gives y8, with 0x100 added
    // e9. For 0x10 the CPU type chooses between n8 and u8.
    uint64_t features;
    int type;
    const char* arch;
  } cases[] = {{0x100 | 0x40, 96, "e9"}, {0x40, 96, "y8"}, {0x80, 96, "y8"}, {0x400, 96, "y8"},
               {0x10, 36, "n8"},        {0x10, 33, "u8"}, {0x08, 96, "m7"}, {0x04, 96, "mx"}};
  for (const auto& c : cases) EXPECT_STREQ(c.arch, IppCpuArchName(c.features, c.type)) << c.features;
  EXPECT_STREQ("Atom", IppCpuTypeName(36));
  EXPECT_STREQ("x86-64", IppCpuTypeName(96));
  EXPECT_EQ(nullptr, IppCpuTypeName(99));
}

TEST(IppReportTest, LogIppInfoLines) {
  {
    DebugCapture c;
    // The type comes first here and the features second, the reverse of IppCpuArchName.
    ipp::OverrideCpuForTesting(36, 0x10, ipp::kStsOk);
    LogIppInfo();
    EXPECT_TRUE(c.Contains("IPP Init: "));  // the dispatch was set up at program start
    EXPECT_TRUE(c.Contains("IPP Version: "));
    EXPECT_TRUE(c.Contains("IPP CPU Type: Atom\n"));
    EXPECT_TRUE(c.Contains("IPP CPU Architecture: n8\n"));
  }
  {
    DebugCapture c;
    ipp::OverrideCpuForTesting(99, 0, ipp::kErrUnsupported);
    LogIppInfo();
    // IppCpuTypeName gives null for 99, so the report has to print the number instead.
    EXPECT_TRUE(c.Contains("IPP CPU Type: Unknown 99\n"));
    EXPECT_TRUE(c.Contains("IPP CPU Architecture: Not Supported\n"));
  }
  // Ends the override so that it doesn't reach tests that run later in the process.
  ipp::ResetCpuOverride();
}

}  // namespace
