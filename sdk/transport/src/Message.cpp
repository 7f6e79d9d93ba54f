/*
 * Describes the message protocol in constant tables and checks received records against it.
 * Payload types index one table directly, while commands are found by a binary search over
 * another; the map of host-sent requests is derived from both at load time. The name functions
 * fall back to "Unknown" for values they do not cover. For received data, checkReceived first
 * compares the header with the byte count, and the log and frame readers build on it before they
 * hand out pointers into the caller's message, without copying the data.
 */
#include "kcap/Message.h"

#include <cstring>

#include "kcap/IpcStatus.h"
#include "kcap/Payloads.h"
#include "kcap/StreamFrames.h"

namespace kcap {
namespace message {

namespace {

// The name is null for types that are shown as "Unknown". The size covers the fixed part only; log
// text and frame data come behind it.
struct PayloadInfo {
  const char* name;
  uint32_t size;
};

// Indexed by payload type.
const PayloadInfo kPayloads[kPayloadTypeCount] = {
    {"Null Message", sizeof(MsgNull_t)},
    {"DateTime", sizeof(MsgDateTime_t)},
    {"Board Params", sizeof(MsgBoardParams_t)},
    {"Board Caps", sizeof(MsgBoardCaps_t)},
    {"Analytics Caps", sizeof(MsgAnalyticsCaps_t)},
    {"Audio Encoder Caps", sizeof(MsgAudioEncoderCaps_t)},
    {"Video Encoder Caps", sizeof(MsgVideoEncoderCaps_t)},
    {"Video Out Caps", sizeof(MsgVideoOutCaps_t)},
    {"Video Decoder Caps", sizeof(MsgVideoDecoderCaps_t)},
    {"Audio Decoder Caps", sizeof(MsgAudioDecoderCaps_t)},
    {"Watchdog", sizeof(MsgWatchdog_t)},
    {"Video In Params", sizeof(MsgVideoInParams_t)},
    {"Analytics Params", sizeof(MsgAnalyticsParams_t)},
    {"Audio In Params", sizeof(MsgAudioInParams_t)},
    {"Video Encoder Params", sizeof(MsgVideoEncoderParams_t)},
    {"Audio Encoder Params", sizeof(MsgAudioEncoderParams_t)},
    {"Audio Out Params", sizeof(MsgAudioOutParams_t)},
    {"Video Out Params", sizeof(MsgVideoOutParams_t)},
    {"Video Out Layout Params", sizeof(MsgVideoOutLayout_t)},
    {"Video Decoder Params", sizeof(MsgVideoDecoderParams_t)},
    {"Audio Decoder Params", sizeof(MsgAudioDecoderParams_t)},
    {"System Status", sizeof(MsgSystemStatus_t)},
    {"TW2868 Register", sizeof(MsgTw2868Register_t)},
    {"Enable channel", sizeof(MsgEnableChannel_t)},
    {"Log Message", sizeof(MsgLogMessage_t)},
    {nullptr, 0},
    {nullptr, 0},
    {nullptr, 0},
    {"Eeprom", sizeof(MsgEeprom_t)},
    {nullptr, sizeof(VideoFrameDescriptor_t)},
    {nullptr, sizeof(AudioFrameDescriptor_t)},
    {"Event", sizeof(MsgEvent_t)},
    {"System Command", sizeof(MsgSystemCommand_t)},
    {"System Debug", sizeof(MsgSystemDebug_t)},
    {"Bootload Update", sizeof(MsgBootloadUpdate_t)},
};

// Short forms for the three flag columns of the command table. Its rows must stay in ascending
// order of id, because findCommand halves the range by comparing ids and could miss a row that is
// out of place.
constexpr bool Y = true;
constexpr bool N = false;

// id, name, request, reply, has reply, host sends, channel 0
const CommandInfo kCommands[] = {
    {CMD_RESPONSE, "Response", PT_NULL, PT_NULL, N, N, N},
    {CMD_SYSTEM_START, "System start", PT_NULL, PT_NULL, Y, N, N},
    {CMD_SYSTEM_STOP, "System stop", PT_NULL, PT_NULL, Y, N, N},
    {CMD_SYSTEM_INITIALIZE, "System Initialize", PT_NULL, PT_NULL, Y, Y, Y},
    {CMD_SYSTEM_DEINITIALIZE, "System DeInitialize", PT_NULL, PT_NULL, Y, Y, Y},
    {CMD_REPORT_SYSTEM_STATUS, "Report system status", PT_NULL, PT_NULL, Y, N, N},
    {CMD_SYSTEM_COMMAND, "System Command", PT_SYSTEM_COMMAND, PT_SYSTEM_COMMAND, Y, Y, N},
    {CMD_SET_DATE_TIME, "Set date/time", PT_DATE_TIME, PT_NULL, Y, Y, N},
    {CMD_GET_DATE_TIME, "Get date/time", PT_NULL, PT_DATE_TIME, Y, N, N},
    {CMD_GET_SYSTEM_STATUS, "Get system status", PT_NULL, PT_SYSTEM_STATUS, Y, Y, N},
    {CMD_SET_WATCHDOG, "Set watchdog", PT_WATCHDOG, PT_NULL, Y, Y, Y},
    {CMD_GET_WATCHDOG, "Get watchdog", PT_NULL, PT_WATCHDOG, Y, N, Y},
    {CMD_SET_LED, "Set LED", PT_ENABLE_CHANNEL, PT_NULL, Y, N, Y},
    {CMD_GET_LED, "Get LED", PT_NULL, PT_ENABLE_CHANNEL, Y, N, Y},
    {CMD_SET_TW2868_REG, "Set tw2868 reg", PT_TW2868_REGISTER, PT_NULL, Y, Y, N},
    {CMD_GET_TW2868_REG, "Get tw2868 reg", PT_TW2868_REGISTER, PT_TW2868_REGISTER, Y, Y, N},
    {CMD_SET_EEPROM, "Set eeprom contents", PT_EEPROM, PT_NULL, Y, Y, N},
    {CMD_GET_EEPROM, "Get eeprom contents", PT_EEPROM, PT_EEPROM, Y, Y, N},
    {CMD_GET_HEAP_INFO, "Unknown", PT_NULL, PT_SYSTEM_DEBUG, Y, N, N},
    {CMD_UPDATE_BOOTLOAD, "Update Bootload", PT_BOOTLOAD_UPDATE, PT_NULL, Y, Y, Y},
    {CMD_GET_BOOTLOAD_UPDATE, "Get Bootload Update", PT_NULL, PT_BOOTLOAD_UPDATE, Y, Y, Y},
    {CMD_SET_BOARD_PARAMS, "Set board params", PT_BOARD_PARAMS, PT_NULL, Y, Y, N},
    {CMD_GET_BOARD_PARAMS, "Get board params", PT_NULL, PT_BOARD_PARAMS, Y, Y, N},
    {CMD_GET_BOARD_CAPS, "Get board caps", PT_NULL, PT_BOARD_CAPS, Y, Y, N},
    {CMD_SET_VIDEO_IN_PARAMS, "Set video in params", PT_VIDEO_IN_PARAMS, PT_NULL, Y, Y, N},
    {CMD_GET_VIDEO_IN_PARAMS, "Get video in params", PT_NULL, PT_VIDEO_IN_PARAMS, Y, Y, N},
    {CMD_SET_VIDEO_OUT_PARAMS, "Set video output params", PT_VIDEO_OUT_PARAMS, PT_NULL, Y, Y, N},
    {CMD_GET_VIDEO_OUT_PARAMS, "Get video output params", PT_NULL, PT_VIDEO_OUT_PARAMS, Y, Y, N},
    {CMD_GET_VIDEO_OUT_CAPS, "Get video output caps", PT_NULL, PT_VIDEO_OUT_CAPS, Y, Y, N},
    {CMD_SET_VIDEO_OUT_LAYOUT, "Set video output layout", PT_VIDEO_OUT_LAYOUT, PT_NULL, Y, Y, N},
    {CMD_GET_VIDEO_OUT_LAYOUT, "Get video output layout", PT_NULL, PT_VIDEO_OUT_LAYOUT, Y, N, N},
    {CMD_SET_VIDEO_ENCODER_PARAMS, "Set video encoder params", PT_VIDEO_ENCODER_PARAMS, PT_NULL, Y, Y, N},
    {CMD_GET_VIDEO_ENCODER_PARAMS, "Get video encoder params", PT_NULL, PT_VIDEO_ENCODER_PARAMS, Y, Y, N},
    {CMD_GET_VIDEO_ENCODER_CAPS, "Get video encoder caps", PT_NULL, PT_VIDEO_ENCODER_CAPS, Y, Y, N},
    {CMD_SET_VIDEO_ENCODER_ENABLE, "Set video encoder enable", PT_ENABLE_CHANNEL, PT_NULL, Y, Y, N},
    {CMD_GET_VIDEO_ENCODER_ENABLE, "Get video encoder enable", PT_NULL, PT_ENABLE_CHANNEL, Y, N, N},
    {CMD_SET_VIDEO_DECODER_PARAMS, "Set video decoder params", PT_VIDEO_DECODER_PARAMS, PT_NULL, Y, Y, N},
    {CMD_GET_VIDEO_DECODER_PARAMS, "Get video decoder params", PT_NULL, PT_VIDEO_DECODER_PARAMS, Y, Y, N},
    {CMD_SET_VIDEO_DECODER_ENABLE, "Set video decoder enable", PT_ENABLE_CHANNEL, PT_NULL, Y, Y, N},
    {CMD_GET_VIDEO_DECODER_ENABLE, "Get video decoder enable", PT_NULL, PT_ENABLE_CHANNEL, Y, N, N},
    {CMD_GET_VIDEO_DECODER_CAPS, "Get video decoder caps", PT_NULL, PT_VIDEO_DECODER_CAPS, Y, Y, N},
    {CMD_SET_ANALYTICS_PARAMS, "Set video analytics params", PT_ANALYTICS_PARAMS, PT_NULL, Y, Y, N},
    {CMD_GET_ANALYTICS_PARAMS, "Get video analytics params", PT_NULL, PT_ANALYTICS_PARAMS, Y, Y, N},
    {CMD_GET_ANALYTICS_CAPS, "Get video analytics caps", PT_NULL, PT_ANALYTICS_CAPS, Y, Y, N},
    {CMD_SET_AUDIO_IN_PARAMS, "Set audio in params", PT_AUDIO_IN_PARAMS, PT_NULL, Y, Y, N},
    {CMD_GET_AUDIO_IN_PARAMS, "Get audio in params", PT_NULL, PT_AUDIO_IN_PARAMS, Y, Y, N},
    {CMD_SET_AUDIO_OUT_PARAMS, "Set audio output params", PT_AUDIO_OUT_PARAMS, PT_NULL, Y, N, N},
    {CMD_GET_AUDIO_OUT_PARAMS, "Get audio output params", PT_NULL, PT_AUDIO_OUT_PARAMS, Y, N, N},
    {CMD_SET_AUDIO_ENCODER_PARAMS, "Set audio encoder params", PT_AUDIO_ENCODER_PARAMS, PT_NULL, Y, Y, N},
    {CMD_GET_AUDIO_ENCODER_PARAMS, "Get audio encoder params", PT_NULL, PT_AUDIO_ENCODER_PARAMS, Y, Y, N},
    {CMD_GET_AUDIO_ENCODER_CAPS, "Get audio encoder caps", PT_NULL, PT_AUDIO_ENCODER_CAPS, Y, Y, N},
    {CMD_SET_AUDIO_ENCODER_ENABLE, "Set audio encoder enable", PT_ENABLE_CHANNEL, PT_NULL, Y, Y, N},
    {CMD_GET_AUDIO_ENCODER_ENABLE, "Get audio encoder enable", PT_NULL, PT_ENABLE_CHANNEL, Y, N, N},
    {CMD_SET_AUDIO_DECODER_PARAMS, "Set audio decoder params", PT_AUDIO_DECODER_PARAMS, PT_NULL, Y, N, N},
    {CMD_GET_AUDIO_DECODER_PARAMS, "Get audio decoder params", PT_NULL, PT_AUDIO_DECODER_PARAMS, Y, N, N},
    {CMD_GET_AUDIO_DECODER_CAPS, "Get audio decoder caps", PT_NULL, PT_AUDIO_DECODER_CAPS, Y, N, N},
    {CMD_SET_AUDIO_DECODER_ENABLE, "Set audio decoder enable", PT_ENABLE_CHANNEL, PT_NULL, Y, N, N},
    {CMD_GET_AUDIO_DECODER_ENABLE, "Get audio decoder enable", PT_NULL, PT_ENABLE_CHANNEL, Y, N, N},
    {CMD_VIDEO_FRAME, "Video frame", PT_VIDEO_FRAME, PT_NULL, N, N, N},
    {CMD_AUDIO_FRAME, "Audio frame", PT_AUDIO_FRAME, PT_NULL, N, N, N},
};
constexpr size_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

// Keeps the rows the host may send, each with its request type and the size of header plus fixed
// payload. A command with a Null request thus gets the header size plus sizeof(MsgNull_t). Rows
// with N in the host column, such as the two frame commands, stay out of this map but can still be
// found with findCommand.
CommandTable buildCommandTable() {
  CommandTable table;
  for (const CommandInfo& c : kCommands) {
    if (c.hostSends) {
      table.emplace(c.id, RequestInfo{c.requestType, kHeaderSize + payloadSize(c.requestType)});
    }
  }
  return table;
}

// Several event types share one callback type: loss and dropped frames of video and audio all go
// to EVCB_INTEGRITY, and both the watchdog warning and the last reset go to EVCB_WATCHDOG. A
// receiver that must tell them apart needs the event type as well.
EventTypeMap buildEventTypeMap() {
  return EventTypeMap{
      {EV_VIDEO_LOSS, EVCB_INTEGRITY},        {EV_VIDEO_FRAMES_DROPPED, EVCB_INTEGRITY},
      {EV_AUDIO_LOSS, EVCB_INTEGRITY},        {EV_AUDIO_FRAMES_DROPPED, EVCB_INTEGRITY},
      {EV_TEMPERATURE, EVCB_TEMPERATURE},     {EV_FAN_RPM, EVCB_FAN_SPEED},
      {EV_BUTTON, EVCB_BUTTON},               {EV_MOTION, EVCB_MOTION},
      {EV_TAMPER, EVCB_TAMPER},               {EV_WATCHDOG_WARNING, EVCB_WATCHDOG},
      {EV_VOLTAGE, EVCB_VOLTAGE},             {EV_LAST_RESET, EVCB_WATCHDOG},
  };
}

// Built at load time, read-only afterwards.
const CommandTable gCommandTable = buildCommandTable();
const EventTypeMap gEventTypeMap = buildEventTypeMap();

}  // namespace

// Returns 0 both for a type beyond the table and for the three empty rows 25 to 27, so 0 means
// that no payload is defined. For a video frame it returns 624, the descriptor without the data.
uint32_t payloadSize(uint32_t type) noexcept {
  return type < kPayloadTypeCount ? kPayloads[type].size : 0;
}

// For these types payloadSize is a lower bound, not the exact size: a video frame with 1000 data
// bytes has 1624 payload bytes. An exact comparison of sizes would reject such messages.
bool isVariablePayload(uint32_t type) noexcept {
  return type == PT_LOG_MESSAGE || type == PT_VIDEO_FRAME || type == PT_AUDIO_FRAME;
}

// The null test matters for types inside the table too: rows 25 to 27 and the frame types 29 and
// 30 have no name, and callers get a printable text instead of a null pointer.
const char* payloadTypeName(uint32_t type) noexcept {
  if (type < kPayloadTypeCount && kPayloads[type].name != nullptr) {
    return kPayloads[type].name;
  }
  return "Unknown";
}

// Finds the first row whose id is not less than the command, then checks that it is equal. The
// range lo to hi excludes hi. With the 60 rows of the table, a search for the last one probes rows
// 30, 45, 53, 57, 59 and 58 and ends with lo at 59.
const CommandInfo* findCommand(uint32_t command) noexcept {
  size_t lo = 0, hi = kCommandCount;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kCommands[mid].id < command) {
      lo = mid + 1;
    } else {
      // The row at mid may be the match, so it stays reachable: lo can still end on it.
      hi = mid;
    }
  }
  // For a command above the last id, lo ends at kCommandCount, so the bound must be tested before
  // the row is read.
  return (lo < kCommandCount && kCommands[lo].id == command) ? &kCommands[lo] : nullptr;
}

// Hands out the table itself, including commands the host does not send; count may be null if the
// caller does not need it.
const CommandInfo* commandList(size_t* count) noexcept {
  if (count != nullptr) {
    *count = kCommandCount;
  }
  return kCommands;
}

// "Unknown" does not prove that a command is missing: the row of CMD_GET_HEAP_INFO carries that
// same text as its name. Use findCommand to test for existence.
const char* commandName(uint32_t command) noexcept {
  const CommandInfo* c = findCommand(command);
  return c != nullptr ? c->name : "Unknown";
}

// The map is filled during static initialisation, so initialisers of static objects in other
// source files must not count on it being ready.
const CommandTable& kCAPCommandTable() { return gCommandTable; }

const EventTypeMap& kCAPEventTypeMap() { return gEventTypeMap; }

// The position in the list is the event type, so a new name must go at the index of its value. The
// 13 names cover 0 to 12: 8 gives "Motion" and 13 gives "Unknown".
const char* eventTypeName(uint32_t type) noexcept {
  static const char* const kNames[] = {
      "No Event",    "Video loss", "Video Frames dropped", "Audio loss",       "Audio Frames dropped",
      "Temperature", "Fan RPM",    "Button",               "Motion",           "Tamper",
      "Watchdog Warning", "Voltage", "Last Reset Event",
  };
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "Unknown";
}

const char* eventStateName(uint32_t state) noexcept {
  switch (state) {
    case EVS_NORMAL:
      return "OK";
    case EVS_ASSERTED:
      return "Faulted";
    default:
      return "Unknown";
  }
}

// Source 0 gives the lower-case "unknown" from the list, while values above 7 give "Unknown", so
// the two cases can be told apart in a log.
const char* cpuIdName(uint32_t source) noexcept {
  static const char* const kNames[] = {"unknown", "dsp", "vpss", "video", "host", "kcap", "driver", "messaging"};
  return source < sizeof(kNames) / sizeof(kNames[0]) ? kNames[source] : "Unknown";
}

// Takes the result of a receive as it is: the header size is cast to int so that the comparison is
// signed and a negative error code fails it. Compared as unsigned, -3 would become 4294967293 and
// pass as a very long record.
int checkReceived(const void* record, int length) noexcept {
  if (record == nullptr || length < static_cast<int>(kHeaderSize)) {
    return IPC_PROTOCOL_ERROR;
  }
  MessageHeader_t h;
  // Copied out because the record may lie at any address, aligned for the header or not.
  std::memcpy(&h, record, sizeof(h));
  return h.size == static_cast<uint32_t>(length) ? IPC_SUCCESS : IPC_PROTOCOL_ERROR;
}

// Yields a pointer into m, so the text lives only as long as the message does. No terminator is
// checked for or added; readers must go by textLength.
int logMessageText(const Message_t& m, int length, const char** text, uint32_t* textLength) noexcept {
  constexpr uint32_t kHead = kHeaderSize + sizeof(MsgLogMessage_t);
  // The order counts: checkReceived rules out negative lengths before length is cast to unsigned
  // here.
  if (text == nullptr || textLength == nullptr || checkReceived(&m, length) != 0 ||
      m.header.type != PT_LOG_MESSAGE || static_cast<uint32_t>(length) < kHead) {
    return IPC_PROTOCOL_ERROR;
  }
  const MsgLogMessage_t* log = payloadAs<MsgLogMessage_t>(m);
  // The length claimed by the sender is cut down twice, to kMaxLogText and then to the bytes that
  // really arrived, instead of being refused. If 50 is claimed but 40 bytes follow the head, 40 is
  // the most that is returned.
  uint32_t n = log->length > kMaxLogText ? kMaxLogText : log->length;
  const uint32_t present = static_cast<uint32_t>(length) - kHead;
  if (n > present) {
    n = present;
  }
  *text = reinterpret_cast<const char*>(m.payload + sizeof(MsgLogMessage_t));
  *textLength = n;
  return IPC_SUCCESS;
}

namespace {

// Common check for both frame kinds. Head must begin with the message header and have a member
// named frame with a length, and its size must be where the data starts. The outputs are written
// only on success, so a caller must not use them after an error.
template <typename Head>
int frameData(const void* message, int length, uint32_t type, uint32_t maxData, uint32_t minData,
              const uint8_t** data, uint32_t* dataLength) noexcept {
  // The header check alone would accept a record shorter than the descriptor; the last test makes
  // sure that the whole head can be copied.
  if (data == nullptr || dataLength == nullptr || checkReceived(message, length) != 0 ||
      static_cast<uint32_t>(length) < sizeof(Head)) {
    return IPC_PROTOCOL_ERROR;
  }
  Head head;
  std::memcpy(&head, message, sizeof(head));
  // The length must match exactly: a video message of 1700 bytes has to state 1000, as its head
  // takes 700. Testing the maximum before the sum also keeps the addition small, at most 608956
  // for video.
  if (head.header.type != type || head.frame.length > maxData || head.frame.length < minData ||
      sizeof(Head) + head.frame.length != static_cast<uint32_t>(length)) {
    return IPC_PROTOCOL_ERROR;
  }
  *data = static_cast<const uint8_t*>(message) + sizeof(Head);
  *dataLength = head.frame.length;
  return IPC_SUCCESS;
}

}  // namespace

int videoFrameData(const void* message, int length, const uint8_t** data, uint32_t* dataLength) noexcept {
  // The minimum of 0 lets a video frame without data through: for a 700 byte message dataLength is
  // 0 and data points just past the message, so it must not be read.
  return frameData<MsgVideoFrame_t>(message, length, PT_VIDEO_FRAME, kMaxVideoFrameData, 0, data, dataLength);
}

int audioFrameData(const void* message, int length, const uint8_t** data, uint32_t* dataLength) noexcept {
  // With a minimum of 1, a bare head of 140 bytes is a protocol error here, unlike for video;
  // accepted messages have 141 to 4236 bytes.
  return frameData<MsgAudioFrame_t>(message, length, PT_AUDIO_FRAME, kMaxAudioFrameData, 1, data, dataLength);
}

}  // namespace message
}  // namespace kcap
