// Video and audio frame messages: header, fixed descriptor, then the data bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcap/Message.h"

namespace kcap {
namespace message {

#pragma pack(push, 1)

struct VideoFrameDescriptor_t {
  uint32_t channel;
  uint32_t subChannel;  // 0 main, 1 sub stream or raw preview, 100 extra stream
  uint32_t seq;
  uint32_t length;      // data bytes behind the descriptor
  uint8_t loss;
  uint8_t padding[3];   // any value; ignored by readers
  uint32_t drops;
  uint32_t codec;       // kCAPVideoCodecType_t
  uint32_t frameType;   // kCAPFrameType_t
  uint64_t time;        // ms since 1970-01-01 UTC
  uint32_t motionCount;
  uint32_t tamper;
  uint32_t motion;
  uint8_t motionGrid[528];  // cell (row r, column c) at 24 * c + r
  uint32_t stride;
  uint32_t width;
  uint32_t height;
  uint8_t reserved[32];
};

struct MsgVideoFrame_t {
  MessageHeader_t header;
  VideoFrameDescriptor_t frame;
  // followed by frame.length data bytes
};

struct AudioFrameDescriptor_t {
  uint32_t channel;
  uint32_t seq;
  uint32_t length;  // data bytes behind the descriptor, 1..4096
  uint64_t time;    // capture time, ms since 1970-01-01 UTC
  uint32_t codec;   // kCAPAudioCodecType_t
  uint32_t drops;
  uint32_t zero;
  uint8_t reserved[32];
};

struct MsgAudioFrame_t {
  MessageHeader_t header;
  AudioFrameDescriptor_t frame;
  // followed by frame.length data bytes
};

#pragma pack(pop)

static_assert(sizeof(VideoFrameDescriptor_t) == 624, "video descriptor");
static_assert(offsetof(VideoFrameDescriptor_t, length) == 12, "video length");
static_assert(offsetof(VideoFrameDescriptor_t, loss) == 16, "video loss");
static_assert(offsetof(VideoFrameDescriptor_t, drops) == 20, "video drops");
static_assert(offsetof(VideoFrameDescriptor_t, frameType) == 28, "video frame type");
static_assert(offsetof(VideoFrameDescriptor_t, time) == 32, "video time");
static_assert(offsetof(VideoFrameDescriptor_t, motion) == 48, "video motion");
static_assert(offsetof(VideoFrameDescriptor_t, motionGrid) == 52, "video motion grid");
static_assert(offsetof(VideoFrameDescriptor_t, stride) == 580, "video stride");
static_assert(offsetof(VideoFrameDescriptor_t, width) == 584, "video width");
static_assert(offsetof(VideoFrameDescriptor_t, height) == 588, "video height");
static_assert(offsetof(VideoFrameDescriptor_t, reserved) == 592, "video reserved");
static_assert(sizeof(MsgVideoFrame_t) == 700, "video frame message head");
static_assert(sizeof(AudioFrameDescriptor_t) == 64, "audio descriptor");
static_assert(offsetof(AudioFrameDescriptor_t, time) == 12, "audio time");
static_assert(offsetof(AudioFrameDescriptor_t, codec) == 20, "audio codec");
static_assert(offsetof(AudioFrameDescriptor_t, drops) == 24, "audio drops");
static_assert(offsetof(AudioFrameDescriptor_t, reserved) == 32, "audio reserved");
static_assert(sizeof(MsgAudioFrame_t) == 140, "audio frame message head");

constexpr uint32_t kVideoFrameHeadSize = sizeof(MsgVideoFrame_t);  // 700
constexpr uint32_t kAudioFrameHeadSize = sizeof(MsgAudioFrame_t);  // 140
constexpr uint32_t kMaxVideoFrameData = 608256;                    // 0x94800
constexpr uint32_t kMaxAudioFrameData = 4096;
constexpr uint32_t kMaxAudioMessageSize = kAudioFrameHeadSize + kMaxAudioFrameData;  // 4236
constexpr uint32_t kExtraStreamSubChannel = 100;
static_assert(kVideoFrameHeadSize + kMaxVideoFrameData == kMaxMessageSize, "largest message");

// Checks a received video frame against the bytes actually received (length
// = result of the receive): type 29, header size equal to length, descriptor
// complete, and descriptor length equal to the data bytes behind it (at most
// 608256). Returns 0 and sets data/dataLength, or IPC_PROTOCOL_ERROR.
int videoFrameData(const void* message, int length, const uint8_t** data, uint32_t* dataLength) noexcept;
// The same for an audio frame (type 30, data 1..4096 bytes).
int audioFrameData(const void* message, int length, const uint8_t** data, uint32_t* dataLength) noexcept;

}  // namespace message
}  // namespace kcap
