// Payload records of the board, system and media commands. Each follows the
// 76-byte message header; offsets are from the start of the payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcap/Message.h"

namespace kcap {
namespace message {

#pragma pack(push, 1)

// ---- Board and system records ----------------------------------------------

struct MsgNull_t {
  // C++ gives even an empty struct a size of 1, so the byte is spelled out to be settable. A
  // message built with this record is 76 + 1 = 77 bytes long, not 76.
  uint8_t zero;
};

// Embedded twice in the board capabilities and twice in the bootload record, so a change of its 16
// bytes shifts the fields behind it in both.
struct MsgVersion_t {
  uint32_t a, b, c, d;
};

struct MsgDateTime_t {
  uint64_t time;  // ms since 1970-01-01 UTC
  // The array travels in full however short the text is, which keeps the record at 8 + 256 = 264
  // bytes. Nothing in the record itself guarantees a terminating NUL.
  char tz[256];
};

// The latest time a board's real-time clock holds (ms since 1970): the clock
// counts seconds in a signed 32-bit word. Later times are refused.
constexpr uint64_t kBoardClockLastMs = 2147483647ull * 1000 + 999;

struct MsgBoardParams_t {
  uint32_t videoStandard;
  uint32_t audioSamplerate;
  uint32_t videoStandardUsed;
  int32_t temperatureLimit;  // 0..90 degrees Celsius
  uint32_t hostLogLevel;     // 0..5
};

// 18 words fill bytes 0..71, four texts of 128 bytes reach 584, and two versions of 16 bytes end
// the record at 616. A new count among the words would move every text and both versions.
struct MsgBoardCaps_t {
  uint32_t supportedInputStandards;
  uint32_t supportedOutputFormats;
  uint32_t videoInCount;
  uint32_t videoOutCount;
  uint32_t audioInCount;
  uint32_t audioOutCount;
  uint32_t videoEncoderCount;
  uint32_t subChannelCount;
  uint32_t audioEncoderCount;
  uint32_t videoDecoderCount;
  uint32_t audioDecoderCount;
  uint32_t inOsdPerChan;
  uint32_t outOsdPerChan;
  uint32_t buttonCount;
  uint32_t fanCount;
  uint32_t tempSensorCount;
  uint32_t voltageMonitorCount;
  uint32_t supportedAnalytics;
  char serialNumber[128];
  char boardName[128];
  char revision[128];
  char assembly[128];
  MsgVersion_t firmware;
  MsgVersion_t bios;
};

struct MsgWatchdog_t {
  uint32_t timeout;  // ms
  uint32_t enable;
};

// The 64-bit fields sit at 8 and 32 in the payload, but at 84 and 108 in the message, which are
// not multiples of 8. Read them through the packed record instead of through a plain uint64_t
// pointer.
struct MsgSystemStatus_t {
  uint32_t temp;
  uint32_t fanRpm;
  uint64_t time;
  uint32_t load;
  uint32_t memFree;
  uint32_t memTotal;
  uint32_t watchdogRemaining;
  uint64_t resetTime;
  int32_t resetError;
  uint32_t button;
  uint32_t ribbon;
  uint32_t videoPresent;
  uint32_t voltageMeasured;
  uint32_t voltageNominal;
  uint32_t reserved[4];
};

struct MsgTw2868Register_t {
  uint32_t page;
  uint32_t reg;
  uint32_t val;
};

struct MsgEnableChannel_t {
  uint32_t enable;
};

struct MsgLogMessage_t {
  uint32_t level;
  uint32_t source;  // CpuId_t
  // Not covered by sizeof, which is only the 12-byte fixed part. A message with 100 text bytes is
  // 76 + 12 + 100 = 188 bytes long, and the longest one is 4184.
  uint32_t length;  // text bytes that follow, at most 4096
  // followed by the text, without a terminating NUL
};

struct MsgEeprom_t {
  uint32_t offset;
  // Says how many bytes of data are meaningful. The record keeps its full 264 bytes even for a
  // smaller size.
  uint32_t size;  // at most 256
  uint8_t data[256];
};

struct MsgEvent_t {
  uint32_t type;  // EventType_t
  int32_t value;
  uint32_t state;  // EventState_t
  // Packing puts this at offset 12. With natural 8-byte alignment it would move to 16 and the
  // record would grow from 20 to 24 bytes.
  uint64_t time;
};

// Unlike the log message, the text is part of the record, so the payload is 4100 bytes even for a
// short command.
struct MsgSystemCommand_t {
  uint32_t length;  // meaningful bytes of text, at most 4096
  // A text of the full 4096 bytes leaves no room for a NUL, so the end has to be taken from length
  // and not from a string search.
  char text[4096];
};

struct MsgHeapInfo_t {
  uint32_t size;
  uint32_t free;
  uint32_t largest;
};

struct MsgSystemDebug_t {
  MsgHeapInfo_t heap[3];
};

struct MsgBootloadUpdate_t {
  uint32_t force;
  MsgVersion_t bootload;
  MsgVersion_t update;
  uint32_t valid;
};

// ---- Media records ----------------------------------------------------------

// Codec ids of the parameter records, capabilities and frame descriptors (the
// API's kCAPVideoCodecType_t and kCAPAudioCodecType_t values).
enum VideoCodec_t : uint32_t {
  VCODEC_NONE = 0,
  VCODEC_MJPEG = 1,
  VCODEC_H264 = 2,
  // The ids are single bits, which is why 3 is skipped: one word can name several codecs, for
  // example H264 and RAW as 2 | 4 = 6.
  VCODEC_RAW = 4,
};
enum AudioCodec_t : uint32_t {
  ACODEC_NONE = 0,
  ACODEC_G711U = 1,
  ACODEC_G711A = 2,
  ACODEC_G726 = 4,
  // Single bits here as well. Audio and video ids overlap (2 is G711A here and H264 there), so a
  // value has meaning only together with its record type.
  ACODEC_PCM = 8,
};

struct MsgAnalyticsCaps_t {
  uint32_t supportedAnalytics;
  uint32_t gridColumns;
  uint32_t gridRows;
};

// One layout serves both directions. The two aliases below name the same type, so overloads or
// template specialisations cannot tell encoder from decoder capabilities; only the payload type in
// the header does.
struct MsgAudioCodecCaps_t {
  uint32_t codecs;
  uint32_t samplingRates;
  uint32_t bitRates;
};
using MsgAudioEncoderCaps_t = MsgAudioCodecCaps_t;
using MsgAudioDecoderCaps_t = MsgAudioCodecCaps_t;

struct MsgVideoEncoderCaps_t {
  uint32_t codecs;
  uint32_t resolutions;
  uint32_t framerate;
  uint32_t profiles;
};

// The numbers in the field names are byte offsets. The unused bytes at 6..7 and 13..15 are written
// out because packing inserts none, and they keep word8 at 8 and the size at 16.
struct MsgVideoOutCaps_t {
  uint32_t formats;
  uint8_t byte4;
  uint8_t byte5;
  uint8_t unused6[2];
  uint32_t word8;
  uint8_t byte12;
  uint8_t unused13[3];
};

struct MsgVideoDecoderCaps_t {
  uint32_t codecs;
  uint32_t maxWidth;
  uint32_t maxHeight;
};

struct MsgRect_t {
  uint32_t x, y, width, height;
};

struct MsgOsdItem_t {
  uint32_t x;
  uint32_t y;
  uint32_t fontSize;
  // As a little-endian word the bytes travel blue first: 0x112233 is sent as 33 22 11 00.
  uint32_t color;  // 0xRRGGBB
  char text[128];
  uint32_t alignment;
  uint8_t enable;
  // Rounds the item up to 152 bytes, so the words of the next item in an array stay on a multiple
  // of 4.
  uint8_t unused[3];
};

struct MsgOsd_t {
  // Must be checked against 4 before it bounds a loop over items. All four items travel whatever
  // the count is: 4 + 4 * 152 = 612 bytes.
  uint32_t numberOsd;  // at most 4
  MsgOsdItem_t items[4];
};

struct MsgVideoInParams_t {
  uint32_t hue;
  uint32_t saturation;
  uint32_t brightness;
  uint32_t contrast;
  uint32_t sharpness;
  uint32_t gain;
  uint8_t agc;
  // Explicit filler after the single agc byte: masks then start at 28, and their 4 * 16 bytes put
  // osd at 92.
  uint8_t unused[3];
  MsgRect_t masks[4];
  MsgOsd_t osd;
};

constexpr uint32_t kMotionGridColumns = 22;
constexpr uint32_t kMotionGridRows = 24;
// 22 * 24 = 528 cells of one byte each. This is the length of an array on the wire, so changing
// either grid dimension changes the record size and the offset of tamperSensitivity.
constexpr uint32_t kMotionGridCells = kMotionGridColumns * kMotionGridRows;

struct MsgAnalyticsParams_t {
  // Cell (2, 5) is at 2 * 24 + 5 = 53 and the last one, (21, 23), at 527. Filling the mask row by
  // row would put (2, 5) at 5 * 22 + 2 = 112, which is a different cell.
  uint8_t motionMask[kMotionGridCells];  // column by column: cell (c, r) at c * 24 + r
  uint32_t tamperSensitivity;
};

struct MsgAudioInParams_t {
  uint32_t volume;
};

struct MsgVideoEncoderParams_t {
  uint32_t codec;
  uint32_t frameRate;
  uint32_t resolution;
  uint32_t rateControl;
  uint32_t quality;
  uint32_t gopSize;
  uint32_t bitrate;
  uint32_t h264Profile;
  uint32_t mode;
};

struct MsgAudioEncoderParams_t {
  uint32_t codec;
  uint32_t bufferSize;
  uint32_t bitrate;
};

struct MsgAudioOutParams_t {
  uint32_t volume;
};

struct MsgVideoOutParams_t {
  uint32_t vstd;
  uint32_t width;
  uint32_t height;
  uint8_t colorbars;
  uint8_t unused[3];
};

// Six words and a complete OSD block, 24 + 612 = 636 bytes, so each window carries its own texts.
struct MsgWindow_t {
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
  uint32_t channel;
  uint32_t source;
  MsgOsd_t osd;
};

// Fixes the largest control message: 4 + 32 * 636 + 612 = 20968 payload bytes, 21044 with the
// header. Raising it also requires a new kMaxControlMessageSize, or the check on the layout
// message fails to compile.
constexpr uint32_t kMaxLayoutWindows = 32;

struct MsgVideoOutLayout_t {
  // A count above kMaxLayoutWindows would run past the array into globalOsd, so it has to be
  // bounded before it is used as an index limit.
  uint32_t numWindows;
  MsgWindow_t windows[kMaxLayoutWindows];
  // Follows the full array, not the last used window: it is at 4 + 32 * 636 = 20356 even for a
  // layout with one window.
  MsgOsd_t globalOsd;
};

struct MsgVideoDecoderParams_t {
  uint32_t codec;
  uint32_t maxWidth;
  uint32_t maxHeight;
  uint32_t fps;
};

struct MsgAudioDecoderParams_t {
  uint32_t codec;
  uint32_t bitrate;
};

#pragma pack(pop)

// Sizes and key offsets of the wire records.
static_assert(sizeof(MsgNull_t) == 1, "MsgNull_t");
// Both sides exchange these records as raw bytes, so an edit that changes a layout has to stop the
// build instead of shifting fields at run time.
static_assert(sizeof(MsgVersion_t) == 16, "MsgVersion_t");
static_assert(sizeof(MsgDateTime_t) == 264, "MsgDateTime_t");
// The size alone would not notice time and tz changing places, since the sum stays 264. The offset
// checks catch such swaps.
static_assert(offsetof(MsgDateTime_t, tz) == 8, "MsgDateTime_t.tz");
static_assert(sizeof(MsgBoardParams_t) == 20, "MsgBoardParams_t");
static_assert(offsetof(MsgBoardParams_t, hostLogLevel) == 16, "MsgBoardParams_t.hostLogLevel");
static_assert(sizeof(MsgBoardCaps_t) == 616, "MsgBoardCaps_t");
static_assert(offsetof(MsgBoardCaps_t, supportedAnalytics) == 68, "MsgBoardCaps_t.supportedAnalytics");
static_assert(offsetof(MsgBoardCaps_t, serialNumber) == 72, "MsgBoardCaps_t.serialNumber");
static_assert(offsetof(MsgBoardCaps_t, boardName) == 200, "MsgBoardCaps_t.boardName");
static_assert(offsetof(MsgBoardCaps_t, revision) == 328, "MsgBoardCaps_t.revision");
static_assert(offsetof(MsgBoardCaps_t, assembly) == 456, "MsgBoardCaps_t.assembly");
static_assert(offsetof(MsgBoardCaps_t, firmware) == 584, "MsgBoardCaps_t.firmware");
static_assert(offsetof(MsgBoardCaps_t, bios) == 600, "MsgBoardCaps_t.bios");
static_assert(sizeof(MsgWatchdog_t) == 8, "MsgWatchdog_t");
static_assert(sizeof(MsgSystemStatus_t) == 80, "MsgSystemStatus_t");
static_assert(offsetof(MsgSystemStatus_t, time) == 8, "MsgSystemStatus_t.time");
static_assert(offsetof(MsgSystemStatus_t, watchdogRemaining) == 28, "MsgSystemStatus_t.watchdogRemaining");
static_assert(offsetof(MsgSystemStatus_t, resetTime) == 32, "MsgSystemStatus_t.resetTime");
static_assert(offsetof(MsgSystemStatus_t, resetError) == 40, "MsgSystemStatus_t.resetError");
static_assert(offsetof(MsgSystemStatus_t, voltageNominal) == 60, "MsgSystemStatus_t.voltageNominal");
static_assert(offsetof(MsgSystemStatus_t, reserved) == 64, "MsgSystemStatus_t.reserved");
static_assert(sizeof(MsgTw2868Register_t) == 12, "MsgTw2868Register_t");
static_assert(sizeof(MsgEnableChannel_t) == 4, "MsgEnableChannel_t");
static_assert(sizeof(MsgLogMessage_t) == 12, "MsgLogMessage_t");
static_assert(offsetof(MsgLogMessage_t, length) == 8, "MsgLogMessage_t.length");
static_assert(sizeof(MsgEeprom_t) == 264, "MsgEeprom_t");
static_assert(offsetof(MsgEeprom_t, data) == 8, "MsgEeprom_t.data");
static_assert(sizeof(MsgEvent_t) == 20, "MsgEvent_t");
static_assert(offsetof(MsgEvent_t, time) == 12, "MsgEvent_t.time");
static_assert(sizeof(MsgSystemCommand_t) == 4100, "MsgSystemCommand_t");
static_assert(sizeof(MsgHeapInfo_t) == 12, "MsgHeapInfo_t");
static_assert(sizeof(MsgSystemDebug_t) == 36, "MsgSystemDebug_t");
static_assert(sizeof(MsgBootloadUpdate_t) == 40, "MsgBootloadUpdate_t");
static_assert(offsetof(MsgBootloadUpdate_t, bootload) == 4, "MsgBootloadUpdate_t.bootload");
static_assert(offsetof(MsgBootloadUpdate_t, update) == 20, "MsgBootloadUpdate_t.update");
static_assert(offsetof(MsgBootloadUpdate_t, valid) == 36, "MsgBootloadUpdate_t.valid");

static_assert(sizeof(MsgAnalyticsCaps_t) == 12, "MsgAnalyticsCaps_t");
static_assert(sizeof(MsgAudioCodecCaps_t) == 12, "MsgAudioCodecCaps_t");
static_assert(sizeof(MsgVideoEncoderCaps_t) == 16, "MsgVideoEncoderCaps_t");
static_assert(sizeof(MsgVideoOutCaps_t) == 16, "MsgVideoOutCaps_t");
static_assert(offsetof(MsgVideoOutCaps_t, byte5) == 5, "MsgVideoOutCaps_t.byte5");
static_assert(offsetof(MsgVideoOutCaps_t, word8) == 8, "MsgVideoOutCaps_t.word8");
static_assert(offsetof(MsgVideoOutCaps_t, byte12) == 12, "MsgVideoOutCaps_t.byte12");
static_assert(sizeof(MsgVideoDecoderCaps_t) == 12, "MsgVideoDecoderCaps_t");
static_assert(sizeof(MsgRect_t) == 16, "MsgRect_t");
static_assert(sizeof(MsgOsdItem_t) == 152, "MsgOsdItem_t");
static_assert(offsetof(MsgOsdItem_t, text) == 16, "MsgOsdItem_t.text");
static_assert(offsetof(MsgOsdItem_t, alignment) == 144, "MsgOsdItem_t.alignment");
static_assert(offsetof(MsgOsdItem_t, enable) == 148, "MsgOsdItem_t.enable");
static_assert(sizeof(MsgOsd_t) == 612, "MsgOsd_t");
static_assert(sizeof(MsgVideoInParams_t) == 704, "MsgVideoInParams_t");
static_assert(offsetof(MsgVideoInParams_t, agc) == 24, "MsgVideoInParams_t.agc");
static_assert(offsetof(MsgVideoInParams_t, masks) == 28, "MsgVideoInParams_t.masks");
static_assert(offsetof(MsgVideoInParams_t, osd) == 92, "MsgVideoInParams_t.osd");
static_assert(sizeof(MsgAnalyticsParams_t) == 532, "MsgAnalyticsParams_t");
static_assert(offsetof(MsgAnalyticsParams_t, tamperSensitivity) == 528, "MsgAnalyticsParams_t.tamper");
static_assert(sizeof(MsgAudioInParams_t) == 4, "MsgAudioInParams_t");
static_assert(sizeof(MsgVideoEncoderParams_t) == 36, "MsgVideoEncoderParams_t");
static_assert(offsetof(MsgVideoEncoderParams_t, h264Profile) == 28, "MsgVideoEncoderParams_t.profile");
static_assert(offsetof(MsgVideoEncoderParams_t, mode) == 32, "MsgVideoEncoderParams_t.mode");
static_assert(sizeof(MsgAudioEncoderParams_t) == 12, "MsgAudioEncoderParams_t");
static_assert(sizeof(MsgAudioOutParams_t) == 4, "MsgAudioOutParams_t");
static_assert(sizeof(MsgVideoOutParams_t) == 16, "MsgVideoOutParams_t");
static_assert(offsetof(MsgVideoOutParams_t, colorbars) == 12, "MsgVideoOutParams_t.colorbars");
static_assert(sizeof(MsgWindow_t) == 636, "MsgWindow_t");
static_assert(offsetof(MsgWindow_t, source) == 20, "MsgWindow_t.source");
static_assert(offsetof(MsgWindow_t, osd) == 24, "MsgWindow_t.osd");
static_assert(sizeof(MsgVideoOutLayout_t) == 20968, "MsgVideoOutLayout_t");
static_assert(offsetof(MsgVideoOutLayout_t, windows) == 4, "MsgVideoOutLayout_t.windows");
static_assert(offsetof(MsgVideoOutLayout_t, globalOsd) == 20356, "MsgVideoOutLayout_t.globalOsd");
static_assert(sizeof(MsgVideoDecoderParams_t) == 16, "MsgVideoDecoderParams_t");
static_assert(sizeof(MsgAudioDecoderParams_t) == 8, "MsgAudioDecoderParams_t");

// A header followed by one payload record of type P.
#pragma pack(push, 1)
template <typename P>
struct MessageOf {
  // Packing keeps the payload directly behind the header; a P aligned to 8 would otherwise start
  // at 80. For a fixed record sizeof(MessageOf<P>) is the value header.size needs, for example 84
  // for MsgWatchdog_t. Variable records add their data bytes to it.
  MessageHeader_t header;
  P payload;
};
#pragma pack(pop)
// Ties the constant in Message.h, written there as a plain number, to the real record: 76 + 20968
// = 21044.
static_assert(sizeof(MessageOf<MsgVideoOutLayout_t>) == kMaxControlMessageSize, "layout message");
static_assert(offsetof(MessageOf<MsgNull_t>, payload) == 76, "payload offset");

// Payload of a message held in a receive buffer, as a typed record.
template <typename P>
inline P* payloadAs(Message_t& m) {
  // Proves only that P fits the 608880 payload bytes of the buffer, not that so many bytes were
  // received. The received length has to be checked separately.
  static_assert(sizeof(P) <= sizeof(m.payload), "record fits the buffer");
  // Returns a view into m without a copy, valid only as long as m is. header.type is not
  // consulted, so the caller must have matched it to P first.
  return reinterpret_cast<P*>(m.payload);
}
template <typename P>
inline const P* payloadAs(const Message_t& m) {
  static_assert(sizeof(P) <= sizeof(m.payload), "record fits the buffer");
  // Chosen for a const message; the result is const too, so a receive buffer passed for reading
  // cannot be changed through it.
  return reinterpret_cast<const P*>(m.payload);
}

// Text of a received "Log Message": checks the record against the bytes that
// were actually received (length = result of the receive) and cuts the text to
// 4096 bytes and to what is there. Returns 0 and sets text/textLength, or
// IPC_PROTOCOL_ERROR when the record is not a complete log message.
int logMessageText(const Message_t& m, int length, const char** text, uint32_t* textLength) noexcept;

}  // namespace message
}  // namespace kcap
