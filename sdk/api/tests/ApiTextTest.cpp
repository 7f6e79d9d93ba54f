// Status texts, colour names, current time and the stream-output operators.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sstream>

#include "kcap_sdk.h"

// Pins the library's text and time helpers to literal expected results, calling them directly
// without opening the SDK first. The tests share no state and may run in any order. Most operator
// checks go through a helper that prints into a fresh stream, while those that care what an
// operator leaves behind keep their own stream and write 255 after it. The function declared here
// is defined in a C source, so it needs C linkage to link.
extern "C" int kcap_header_is_c(void);

// 1304 is sizeof(kCAPBoardCaps_t) as the C compiler sees it, so a change to that struct's size
// must change this number too.
TEST(Header, LayoutsMatchInCAndCxx) { EXPECT_EQ(kcap_header_is_c(), 1304); }

TEST(StatusText, EveryCodeHasItsText) {
  const char* const want[] = {"The operation completed successfully.",
                              "KCAP SDK not yet opened",
                              "KCAP SDK/board Pending open",
                              "No KCAP boards were detected",
                              "Invalid structure or data pointer",
                              "Audio/video channel number out of range",
                              "Board index out of range",
                              "SDK Method or function not yet implemented",
                              "Operation timed out",
                              "SDK function general failure",
                              "Vout index out of range",
                              "Invalid function parameter",
                              "IPC Message transaction fault",
                              "Operation not supported",
                              "Index out of range",
                              "Not enough buffer space for requested operation"};
  // The array position is the status code, so the order of the texts matters.
  for (uint32_t c = 0; c < 16; ++c) EXPECT_STREQ(kCAP_Utility_StatusAsString(c), want[c]) << c;
  // 16 is the first code past the table, and the next check takes the largest uint32_t.
  EXPECT_STREQ(kCAP_Utility_StatusAsString(16), "Unknown KCAP status code");
  EXPECT_STREQ(kCAP_Utility_StatusAsString(0xFFFFFFFFu), "Unknown KCAP status code");
}

TEST(ColorLookup, NamesCaseAndMisses) {
  uint32_t rgb = 0;
  EXPECT_EQ(kCAP_Utility_RGBColorLookup("navy", &rgb), 0u);
  EXPECT_EQ(rgb, 0x000080u);
  // Matching ignores case, and black yields 0x010101 rather than zero.
  EXPECT_EQ(kCAP_Utility_RGBColorLookup("Black", &rgb), 0u);
  EXPECT_EQ(rgb, 0x010101u);
  EXPECT_EQ(kCAP_Utility_RGBColorLookup("LIME", &rgb), 0u);
  EXPECT_EQ(rgb, 0xBFFF00u);
  // A marker value, to show that a failed lookup leaves the output untouched.
  rgb = 5;
  // The trailing space is not trimmed, so this is a miss: 11, "Invalid function parameter" in the
  // table above.
  EXPECT_EQ(kCAP_Utility_RGBColorLookup("navy ", &rgb), 11u);
  EXPECT_EQ(rgb, 5u);
  EXPECT_EQ(kCAP_Utility_RGBColorLookup("navy", nullptr), 4u);
  // A null name counts as a miss (11), unlike a null output pointer (4).
  EXPECT_EQ(kCAP_Utility_RGBColorLookup(nullptr, &rgb), 11u);
}

TEST(CurrentTime, UtcAndLocal) {
  // Bracketed by the clock the library reads: time() trails it by up to a tick.
  const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  const std::time_t before = now();
  const kCAPTime_t u = kCAP_Utility_GetCurrentTime(true);
  const kCAPTime_t l = kCAP_Utility_GetCurrentTime(false);
  const std::time_t after = now();
  EXPECT_GE(u.seconds, before);
  EXPECT_LE(u.seconds, after);
  EXPECT_GE(u.milliseconds, 0);
  EXPECT_LT(u.milliseconds, 1000);
  std::tm lt{};
  localtime_r(&before, &lt);
  // Local seconds are UTC seconds plus the zone offset: at UTC+2 they run 7200 ahead, and
  // subtracting tm_gmtoff brings them back inside the bracket.
  EXPECT_GE(l.seconds - lt.tm_gmtoff, before);
  EXPECT_LE(l.seconds - lt.tm_gmtoff, after);
}

namespace {
template <class T>
std::string Print(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}
// Takes a plain integer so that cases can combine bits or use values that have no enumerator.
template <class E>
std::string PrintE(uint32_t v) {
  return Print(static_cast<E>(v));
}
}  // namespace

TEST(StreamOperators, BitSetsAndValues) {
  struct Case {
    std::string got, want;
  };
  // Bit sets print a name and a space per known bit, and unknown bits print nothing: video output
  // 0x82 gives only "720i-60 " because 2 alone gives "". Zero is "NONE " for some types and empty
  // for others. Frame types and debug levels are single values without the trailing space.
  const Case cases[] = {
      {PrintE<kCAPVideoInStandard_t>(0), "NONE "},
      {PrintE<kCAPVideoInStandard_t>(5), "PAL AUTO "},
      {PrintE<kCAPVideoInStandard_t>(7), "PAL NTSC AUTO "},
      {PrintE<kCAPAudioSamplingRate_t>(0x18), "8KHz 16KHz "},
      {PrintE<kCAPAudioCodecType_t>(0xF), "G711u G711a G726 PCM "},
      {PrintE<kCAPAudioBitRate_t>(0x21), "12Kbps 64Kbps "},
      {PrintE<kCAPVideoCodecType_t>(6), "H264 RAW "},
      {PrintE<kCAPVideoResolution_t>(1), ""},
      {PrintE<kCAPVideoResolution_t>(0x1E), "2CIF 4CIF CIF QCIF "},
      {PrintE<kCAPRateControl_t>(0), "NONE "},
      {PrintE<kCAPRateControl_t>(3), "VBR CBR "},
      {PrintE<kCAPVideoOutFormat_t>(2), ""},
      {PrintE<kCAPVideoOutFormat_t>(0x82), "720i-60 "},
      {PrintE<kCAPVideoOutFormat_t>(0x13D), "Analog 1080p-60 1080p-50 1080i-60 1080i-50 EDID "},
      {PrintE<kCAPOutputChannelType_t>(3), "Video Input Video Decoder "},
      {PrintE<kCAPAnalyticsType_t>(0), "NONE "},
      {PrintE<kCAPAnalyticsType_t>(2), "TamperDetect "},
      {PrintE<kCAPCallbackType_t>(0), ""},
      {PrintE<kCAPCallbackType_t>(0x401), "ENC_STREAM INTEGRITY "},
      {PrintE<kCAPCallbackType_t>(0x800), "BOARDINIT "},
      {PrintE<kCAPEventState_t>(0), ""},
      {PrintE<kCAPEventState_t>(2), "ASSERTED "},
      {PrintE<kCAPIntegrity_t>(0x24), "VIDEOSTALL AUDIOSTALL "},
      {PrintE<kCAPFrameType_t>(2), "Pframe"},
      {PrintE<kCAPFrameType_t>(4), "Unknown"},
      {PrintE<kCAPDebugLevel_t>(3), "WARNING"},
      {PrintE<kCAPDebugLevel_t>(6), "6"},
      {Print(static_cast<kCAPDebugLevel_t>(-1)), "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StreamOperators, DriverAndFirmwareVersions) {
  kCAPDriverInfo_t d{};
  d.major = 1;
  d.minor = 2;
  d.build = 3;
  d.revision = 4;
  std::ostringstream os;
  // The digits 1 to 4 look alike in hex and decimal, so the 255 written next is what reveals the
  // base.
  os << std::hex << d;
  EXPECT_EQ(os.str(), "1.2.3.4");
  os << 255;
  EXPECT_EQ(os.str(), "1.2.3.4255");  // the stream stays decimal
  d.date.seconds = 1521813683;  // 2018-03-23 UTC
  const std::string dated = Print(d);
  // Only the start is compared, up to the first digit of the day, because a time zone can move the
  // 23rd to the 24th.
  EXPECT_EQ(dated.rfind("1.2.3.4 (2018-Mar-2", 0), 0u) << dated;
  kCAPFirmwareInfo_t f{};
  f.version[0] = 10;
  f.version[3] = 7;
  EXPECT_EQ(Print(f), "10.0.0.7");
}

TEST(StreamOperators, MotionGrids) {
  uint8_t packed[72] = {};
  const std::string zeros = Print(packed);
  std::string line = "  ";
  for (int i = 0; i < 24; ++i) line += "0 ";
  std::string want;
  for (int i = 0; i < 24; ++i) want += line + "\n";
  EXPECT_EQ(zeros, want);
  // Three bytes make a row of 24 cells, highest bit first. Byte 71 holds columns 16 to 23 of the
  // last row, so bit 2 lands in column 21.
  packed[71] = 0x04;
  const std::string one = Print(packed);
  // A row is 51 characters: two spaces, 24 cells of two, and the newline.
  EXPECT_EQ(one.substr(one.size() - 51), "  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 0 \n");

  uint8_t grid[22][24] = {};
  grid[21][23] = 0xAB;
  std::ostringstream os;
  os << grid << 255;
  const std::string s = os.str();
  // The first index runs across and the second down, so grid[21][23] ends the last of 24 lines,
  // each 22 cells wide.
  EXPECT_NE(s.find("  0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ab \n"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 3), "255");  // number base restored
  size_t lines = 0;
  for (char c : s) lines += c == '\n';
  EXPECT_EQ(lines, 24u);
}
