// Status texts and the stream-output operators of the API types.
#include <cstring>
#include <ctime>
#include <type_traits>
#include <ostream>

#include "kcap/SdkObject.h"
#include "kcap_sdk.h"

namespace kcap {

// Turns API values into readable text for messages and logs. Status codes map to fixed string
// literals, so the returned pointer stays valid for the whole run and must not be freed; a code
// outside the list gets the default text, not null. The stream operators fall into three groups:
// flag enumerations go through Raw and then PrintBits with a table of names, plain enumerations
// index a name array after a range check, and structures or grids are laid out field by field.
// Nothing is kept between calls apart from constant tables.
const char* StatusText(uint32_t code) {
  switch (code) {
    case kCAP_STATUS_SUCCESS: return "The operation completed successfully.";
    case kCAP_STATUS_SDK_NOT_OPEN: return "KCAP SDK not yet opened";
    case kCAP_STATUS_PENDING_OPEN: return "KCAP SDK/board Pending open";
    case kCAP_STATUS_NO_BOARDS: return "No KCAP boards were detected";
    case kCAP_STATUS_INVALID_POINTER: return "Invalid structure or data pointer";
    case kCAP_STATUS_CHANNEL_RANGE: return "Audio/video channel number out of range";
    case kCAP_STATUS_BOARD_RANGE: return "Board index out of range";
    case kCAP_STATUS_NOT_IMPLEMENTED: return "SDK Method or function not yet implemented";
    case kCAP_STATUS_TIMEOUT: return "Operation timed out";
    case kCAP_STATUS_GENERAL_FAILURE: return "SDK function general failure";
    case kCAP_STATUS_VOUT_RANGE: return "Vout index out of range";
    case kCAP_STATUS_INVALID_PARAM: return "Invalid function parameter";
    case kCAP_STATUS_IPC_FAULT: return "IPC Message transaction fault";
    case kCAP_STATUS_NOT_SUPPORTED: return "Operation not supported";
    case kCAP_STATUS_INDEX_RANGE: return "Index out of range";
    case kCAP_STATUS_BUFFER_SPACE: return "Not enough buffer space for requested operation";
    default: return "Unknown KCAP status code";
  }
}

namespace {
// The stored value of an enumeration as its underlying integer: a caller's or
// the board's value need not be one of the enumerators (flag sets, bad input).
template <class E>
uint32_t Raw(const E& v) {
  // Copying the bytes avoids reading the object as an enumeration value it may not validly hold.
  // The unsigned result also turns a negative value into a very large one, so callers need only an
  // upper bound check before indexing.
  std::underlying_type_t<E> r;
  std::memcpy(&r, &v, sizeof r);
  return static_cast<uint32_t>(r);
}

// One table row: a mask and the name printed when the value shares a bit with it.
struct BitName {
  uint32_t bit;
  const char* name;
};

// N is deduced from the table, so adding a row needs no separate count. Names come out in table
// order, each followed by a space, so a codec value of 5 prints "MJPEG RAW ". Bits without a row
// print nothing.
template <size_t N>
std::ostream& PrintBits(std::ostream& os, uint32_t v, const BitName (&names)[N], bool hasNone) {
  // hasNone decides how zero looks: "NONE " for settings, and no text at all for callback types,
  // event states and integrity flags, which pass false.
  if (v == 0 && hasNone) return os << "NONE ";
  for (const auto& n : names) {
    if (v & n.bit) os << n.name << ' ';
  }
  return os;
}

// Expects at least four elements at v. The date is shown in the host's local time zone, and
// seconds equal to 0 means there is no date, so the parentheses are left out.
void PrintVersionAndDate(std::ostream& os, const uint32_t* v, const kCAPTime_t& date) {
  // A caller may have left the stream in hex, which would turn 2013 into 7dd, so decimal is set
  // first.
  os << std::dec << v[0] << "." << v[1] << "." << v[2] << "." << v[3];
  if (date.seconds != 0) {
    const std::time_t t = static_cast<std::time_t>(date.seconds);
    std::tm tmv{};
    char buf[32];
    // Both steps can fail: localtime_r returns null for a time whose year does not fit, and
    // strftime returns 0 if the text does not fit the buffer. Either way the buffer must not be
    // printed, and "(?)" stands in for the date.
    if (localtime_r(&t, &tmv) && std::strftime(buf, sizeof buf, "%Y-%b-%d", &tmv) > 0) {
      os << " (" << buf << ")";
    } else {
      os << " (?)";
    }
  }
}

}  // namespace
}  // namespace kcap

using kcap::BitName;
using kcap::PrintBits;

std::ostream& operator<<(std::ostream& os, const kCAPVideoInStandard_t& v) {
  static const BitName n[] = {{1, "PAL"}, {2, "NTSC"}, {4, "AUTO"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPAudioSamplingRate_t& v) {
  static const BitName n[] = {{8, "8KHz"}, {0x10, "16KHz"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPAudioCodecType_t& v) {
  static const BitName n[] = {{1, "G711u"}, {2, "G711a"}, {4, "G726"}, {8, "PCM"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPAudioBitRate_t& v) {
  static const BitName n[] = {{1, "12Kbps"},    {2, "16Kbps"},    {4, "24Kbps"},
                              {8, "32Kbps"},    {0x10, "48Kbps"}, {0x20, "64Kbps"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPVideoCodecType_t& v) {
  static const BitName n[] = {{1, "MJPEG"}, {2, "H264"}, {4, "RAW"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPVideoResolution_t& v) {
  static const BitName n[] = {{2, "2CIF"}, {4, "4CIF"}, {8, "CIF"}, {0x10, "QCIF"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPRateControl_t& v) {
  static const BitName n[] = {{1, "VBR"}, {2, "CBR"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
// Formats are flags, so a set of them prints in one go: 0x14 gives "1080p-60 1080i-60 ".
std::ostream& operator<<(std::ostream& os, const kCAPVideoOutFormat_t& v) {
  static const BitName n[] = {{1, "Analog"},      {4, "1080p-60"},   {8, "1080p-50"},
                              {0x10, "1080i-60"}, {0x20, "1080i-50"}, {0x40, "720p-60"},
                              {0x80, "720i-60"},  {0x100, "EDID"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPOutputChannelType_t& v) {
  static const BitName n[] = {{1, "Video Input"}, {2, "Video Decoder"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPAnalyticsType_t& v) {
  static const BitName n[] = {{1, "MotionDetect"}, {2, "TamperDetect"}};
  return PrintBits(os, kcap::Raw(v), n, true);
}
std::ostream& operator<<(std::ostream& os, const kCAPCallbackType_t& v) {
  static const BitName n[] = {{0x1, "ENC_STREAM"}, {0x2, "AUD_STREAM"}, {0x4, "TEMPERATURE"},
                              {0x8, "FANSPEED"},   {0x10, "VOLTAGE"},   {0x20, "BUTTON"},
                              {0x40, "WATCHDOG"},  {0x80, "FIRMWARE"},  {0x100, "TAMPER"},
                              {0x200, "MOTION"},   {0x400, "INTEGRITY"}, {0x800, "BOARDINIT"}};
  return PrintBits(os, kcap::Raw(v), n, false);
}
std::ostream& operator<<(std::ostream& os, const kCAPEventState_t& v) {
  static const BitName n[] = {{1, "NORMAL"}, {2, "ASSERTED"}};
  return PrintBits(os, kcap::Raw(v), n, false);
}
std::ostream& operator<<(std::ostream& os, const kCAPIntegrity_t& v) {
  static const BitName n[] = {{1, "VIDEOLOSS"},    {2, "VIDEODROP"},    {4, "VIDEOSTALL"},
                              {8, "AUDIOLOSS"},    {0x10, "AUDIODROP"}, {0x20, "AUDIOSTALL"}};
  return PrintBits(os, kcap::Raw(v), n, false);
}
// Here the value is an index and not a flag set, so 0 is a real entry, "Audio", and no trailing
// space is added.
std::ostream& operator<<(std::ostream& os, const kCAPFrameType_t& v) {
  static const char* const n[] = {"Audio", "Iframe", "Pframe", "Bframe"};
  const uint32_t i = kcap::Raw(v);
  return os << (i < 4 ? n[i] : "Unknown");
}
std::ostream& operator<<(std::ostream& os, const kCAPDebugLevel_t& v) {
  static const char* const n[] = {"DISABLED", "DEBUG", "NORMAL", "WARNING", "ERROR", "ALWAYS"};
  // The array has six names, 0 to 5. Anything else is printed as a signed number, so a stored -1
  // fails this test as 0xFFFFFFFF and still reads "-1".
  const uint32_t i = kcap::Raw(v);
  if (i < 6) return os << n[i];
  return os << static_cast<int32_t>(i);
}
std::ostream& operator<<(std::ostream& os, const kCAPDriverInfo_t& v) {
  // The four separate fields are gathered in printing order because the shared helper takes an
  // array.
  const uint32_t ver[4] = {v.major, v.minor, v.build, v.revision};
  kcap::PrintVersionAndDate(os, ver, v.date);
  return os;
}
std::ostream& operator<<(std::ostream& os, const kCAPFirmwareInfo_t& v) {
  kcap::PrintVersionAndDate(os, v.version, v.buildTime);
  return os;
}
std::ostream& operator<<(std::ostream& os, const uint8_t (&grid)[72]) {
  for (int g = 0; g < 24; ++g) {
    os << "  ";
    for (int b = 0; b < 3; ++b) {
      // The highest bit comes first, so a byte of 0x81 prints as "1 0 0 0 0 0 0 1 ".
      for (int bit = 7; bit >= 0; --bit) os << (((grid[3 * g + b] >> bit) & 1) ? '1' : '0') << ' ';
    }
    os << '\n';
  }
  return os;
}
// The first index is the column and the second the row, so the array is printed transposed: 24
// lines of 22 hex values. The saved flags are put back at the end, otherwise the caller's later
// numbers would come out in hex.
std::ostream& operator<<(std::ostream& os, const uint8_t (&grid)[22][24]) {
  const std::ios_base::fmtflags saved = os.flags();
  for (int r = 0; r < 24; ++r) {
    os << "  ";
    // Without the cast a uint8_t would be written as a character. Values are not padded, so 5
    // prints as "5".
    for (int c = 0; c < 22; ++c) os << std::hex << static_cast<unsigned>(grid[c][r]) << ' ';
    os << '\n';
  }
  os.flags(saved);
  return os;
}
