// Message header, payload types, command ids and the protocol tables shared by
// the host library and the board application. All records are packed and
// little-endian: they are the bytes that travel through the rings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace kcap {
namespace message {

#pragma pack(push, 1)

struct MessageHeader_t {
  uint32_t type;        // PayloadType_t
  uint32_t size;        // total message size, header included
  uint32_t id;          // request id, echoed in the reply
  uint32_t command;     // CommandId_t; 0 in a reply
  int32_t status;       // IpcStatus_t of a reply
  uint64_t time;        // ms since 1970-01-01 00:00:00 UTC
  uint32_t board;       // the host's board number
  uint32_t cpu;         // system-on-chip index (0 or 1) of the sender
  uint32_t channel;     // processor-local channel, 0 where unused
  uint32_t subChannel;  // stream of an encoder channel, 0 where unused
  uint8_t reserved[32];
};

#pragma pack(pop)

static_assert(sizeof(MessageHeader_t) == 76, "message header is 76 bytes");
static_assert(offsetof(MessageHeader_t, status) == 16, "header status offset");
static_assert(offsetof(MessageHeader_t, time) == 20, "header time offset");
static_assert(offsetof(MessageHeader_t, board) == 28, "header board offset");
static_assert(offsetof(MessageHeader_t, cpu) == 32, "header cpu offset");
static_assert(offsetof(MessageHeader_t, channel) == 36, "header channel offset");
static_assert(offsetof(MessageHeader_t, subChannel) == 40, "header sub channel offset");
static_assert(offsetof(MessageHeader_t, reserved) == 44, "header reserved offset");

constexpr uint32_t kHeaderSize = sizeof(MessageHeader_t);
// Largest message of the protocol: a video frame with 608256 data bytes.
constexpr uint32_t kMaxMessageSize = 608956;
// Largest control message: a video output layout.
constexpr uint32_t kMaxControlMessageSize = 21044;
// Longest log-line text and system-command text.
constexpr uint32_t kMaxLogText = 4096;

#pragma pack(push, 1)
// A buffer that can receive any message.
struct Message_t {
  MessageHeader_t header;
  uint8_t payload[kMaxMessageSize - sizeof(MessageHeader_t)];
};
#pragma pack(pop)
static_assert(sizeof(Message_t) == kMaxMessageSize, "message buffer size");

enum PayloadType_t : uint32_t {
  PT_NULL = 0,
  PT_DATE_TIME = 1,
  PT_BOARD_PARAMS = 2,
  PT_BOARD_CAPS = 3,
  PT_ANALYTICS_CAPS = 4,
  PT_AUDIO_ENCODER_CAPS = 5,
  PT_VIDEO_ENCODER_CAPS = 6,
  PT_VIDEO_OUT_CAPS = 7,
  PT_VIDEO_DECODER_CAPS = 8,
  PT_AUDIO_DECODER_CAPS = 9,
  PT_WATCHDOG = 10,
  PT_VIDEO_IN_PARAMS = 11,
  PT_ANALYTICS_PARAMS = 12,
  PT_AUDIO_IN_PARAMS = 13,
  PT_VIDEO_ENCODER_PARAMS = 14,
  PT_AUDIO_ENCODER_PARAMS = 15,
  PT_AUDIO_OUT_PARAMS = 16,
  PT_VIDEO_OUT_PARAMS = 17,
  PT_VIDEO_OUT_LAYOUT = 18,
  PT_VIDEO_DECODER_PARAMS = 19,
  PT_AUDIO_DECODER_PARAMS = 20,
  PT_SYSTEM_STATUS = 21,
  PT_TW2868_REGISTER = 22,
  PT_ENABLE_CHANNEL = 23,
  PT_LOG_MESSAGE = 24,
  PT_EEPROM = 28,
  PT_VIDEO_FRAME = 29,
  PT_AUDIO_FRAME = 30,
  PT_EVENT = 31,
  PT_SYSTEM_COMMAND = 32,
  PT_SYSTEM_DEBUG = 33,
  PT_BOOTLOAD_UPDATE = 34,
};
constexpr uint32_t kPayloadTypeCount = 35;  // 0..34

// Payload size of a payload type with a fixed record; for the variable records
// (log message, video frame, audio frame) the size of the fixed part. 0 for an
// unused or unknown type.
uint32_t payloadSize(uint32_t type) noexcept;
// True for the three payload types whose record is followed by data bytes.
bool isVariablePayload(uint32_t type) noexcept;
// Title the board prints for a payload type; "Unknown" for others.
const char* payloadTypeName(uint32_t type) noexcept;

enum CommandId_t : uint32_t {
  CMD_RESPONSE = 0,
  CMD_SYSTEM_START = 1,
  CMD_SYSTEM_STOP = 2,
  CMD_SYSTEM_INITIALIZE = 3,
  CMD_SYSTEM_DEINITIALIZE = 4,
  CMD_REPORT_SYSTEM_STATUS = 5,
  CMD_SYSTEM_COMMAND = 6,
  CMD_SET_DATE_TIME = 0x10000,
  CMD_GET_DATE_TIME = 0x10001,
  CMD_GET_SYSTEM_STATUS = 0x10002,
  CMD_SET_WATCHDOG = 0x10003,
  CMD_GET_WATCHDOG = 0x10004,
  CMD_SET_LED = 0x10005,
  CMD_GET_LED = 0x10006,
  CMD_SET_TW2868_REG = 0x10007,
  CMD_GET_TW2868_REG = 0x10008,
  CMD_SET_EEPROM = 0x10009,
  CMD_GET_EEPROM = 0x1000A,
  CMD_GET_HEAP_INFO = 0x1000B,  // no printed name; returns the shared-heap figures
  CMD_UPDATE_BOOTLOAD = 0x1000C,
  CMD_GET_BOOTLOAD_UPDATE = 0x1000D,
  CMD_SET_BOARD_PARAMS = 0x20000,
  CMD_GET_BOARD_PARAMS = 0x20001,
  CMD_GET_BOARD_CAPS = 0x20002,
  CMD_SET_VIDEO_IN_PARAMS = 0x30000,
  CMD_GET_VIDEO_IN_PARAMS = 0x30001,
  CMD_SET_VIDEO_OUT_PARAMS = 0x40000,
  CMD_GET_VIDEO_OUT_PARAMS = 0x40001,
  CMD_GET_VIDEO_OUT_CAPS = 0x40002,
  CMD_SET_VIDEO_OUT_LAYOUT = 0x40003,
  CMD_GET_VIDEO_OUT_LAYOUT = 0x40004,
  CMD_SET_VIDEO_ENCODER_PARAMS = 0x50000,
  CMD_GET_VIDEO_ENCODER_PARAMS = 0x50001,
  CMD_GET_VIDEO_ENCODER_CAPS = 0x50002,
  CMD_SET_VIDEO_ENCODER_ENABLE = 0x50003,
  CMD_GET_VIDEO_ENCODER_ENABLE = 0x50004,
  CMD_SET_VIDEO_DECODER_PARAMS = 0x60000,
  CMD_GET_VIDEO_DECODER_PARAMS = 0x60001,
  CMD_SET_VIDEO_DECODER_ENABLE = 0x60002,
  CMD_GET_VIDEO_DECODER_ENABLE = 0x60003,
  CMD_GET_VIDEO_DECODER_CAPS = 0x60004,
  CMD_SET_ANALYTICS_PARAMS = 0x70000,
  CMD_GET_ANALYTICS_PARAMS = 0x70001,
  CMD_GET_ANALYTICS_CAPS = 0x70002,
  CMD_SET_AUDIO_IN_PARAMS = 0x80000,
  CMD_GET_AUDIO_IN_PARAMS = 0x80001,
  CMD_SET_AUDIO_OUT_PARAMS = 0x90000,
  CMD_GET_AUDIO_OUT_PARAMS = 0x90001,
  CMD_SET_AUDIO_ENCODER_PARAMS = 0xA0000,
  CMD_GET_AUDIO_ENCODER_PARAMS = 0xA0001,
  CMD_GET_AUDIO_ENCODER_CAPS = 0xA0002,
  CMD_SET_AUDIO_ENCODER_ENABLE = 0xA0003,
  CMD_GET_AUDIO_ENCODER_ENABLE = 0xA0004,
  CMD_SET_AUDIO_DECODER_PARAMS = 0xB0000,
  CMD_GET_AUDIO_DECODER_PARAMS = 0xB0001,
  CMD_GET_AUDIO_DECODER_CAPS = 0xB0002,
  CMD_SET_AUDIO_DECODER_ENABLE = 0xB0003,
  CMD_GET_AUDIO_DECODER_ENABLE = 0xB0004,
  CMD_VIDEO_FRAME = 0xC0000,
  CMD_AUDIO_FRAME = 0xC0001,
};

// Group of a command id (high 16 bits).
constexpr uint32_t commandGroup(uint32_t command) { return command >> 16; }

// One row of the protocol's command list.
struct CommandInfo {
  uint32_t id;
  const char* name;      // text the board prints; "Unknown" where the id has none
  uint32_t requestType;  // payload type of the request
  uint32_t replyType;    // payload type of a successful reply
  bool hasReply;         // false for the frame commands
  bool hostSends;        // one of the commands the host library may send
  bool channelZero;      // the handler requires channel 0 and sub channel 0
};

// The row of a command id, or nullptr for an id the protocol does not know.
const CommandInfo* findCommand(uint32_t command) noexcept;
// All rows in ascending id order; count in *count.
const CommandInfo* commandList(size_t* count) noexcept;
// Text the board prints for a command id; "Unknown" for others.
const char* commandName(uint32_t command) noexcept;

// What the host sends for one command: request payload type and total size.
struct RequestInfo {
  uint32_t type;
  uint32_t size;
};
using CommandTable = std::map<uint32_t, RequestInfo>;
// The commands the host library may send (built once, read-only).
const CommandTable& kCAPCommandTable();

enum EventType_t : uint32_t {
  EV_NONE = 0,
  EV_VIDEO_LOSS = 1,
  EV_VIDEO_FRAMES_DROPPED = 2,
  EV_AUDIO_LOSS = 3,
  EV_AUDIO_FRAMES_DROPPED = 4,
  EV_TEMPERATURE = 5,
  EV_FAN_RPM = 6,
  EV_BUTTON = 7,
  EV_MOTION = 8,
  EV_TAMPER = 9,
  EV_WATCHDOG_WARNING = 10,
  EV_VOLTAGE = 11,
  EV_LAST_RESET = 12,
};
enum EventState_t : uint32_t {
  EVS_NORMAL = 1,    // printed "OK"
  EVS_ASSERTED = 2,  // printed "Faulted"
};
const char* eventTypeName(uint32_t type) noexcept;
const char* eventStateName(uint32_t state) noexcept;

// The API's callback type flags (kCAPCallbackType_t) that board events map to.
enum EventCallback_t : uint32_t {
  EVCB_TEMPERATURE = 0x4,
  EVCB_FAN_SPEED = 0x8,
  EVCB_VOLTAGE = 0x10,
  EVCB_BUTTON = 0x20,
  EVCB_WATCHDOG = 0x40,
  EVCB_TAMPER = 0x100,
  EVCB_MOTION = 0x200,
  EVCB_INTEGRITY = 0x400,
};
// Board event type -> the API's callback type flag (no entry for 0 and unknown).
using EventTypeMap = std::map<uint32_t, uint32_t>;
const EventTypeMap& kCAPEventTypeMap();

enum CpuId_t : uint32_t {
  CPU_UNKNOWN = 0,
  CPU_DSP = 1,
  CPU_VPSS = 2,
  CPU_VIDEO = 3,
  CPU_HOST = 4,
  CPU_KCAP = 5,
  CPU_DRIVER = 6,
  CPU_MESSAGING = 7,
};
const char* cpuIdName(uint32_t source) noexcept;

// Checks a received record before any field beyond the header is used: at
// least a header, and exactly as long as the header's size says. 0 or
// IPC_PROTOCOL_ERROR.
int checkReceived(const void* record, int length) noexcept;

}  // namespace message
}  // namespace kcap
