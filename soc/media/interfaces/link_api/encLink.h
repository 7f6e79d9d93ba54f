// Encoder link (VIDEO-M3): encodes the channels of its input queue, one
// channel create entry each, into bitstream buffers for its output queue.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_VENC_0 0x10000021u

#define ENC_LINK_MAX_CH 64

// Format codes of a channel create entry.
#define ENC_LINK_FORMAT_H264 9u
#define ENC_LINK_FORMAT_MJPEG 24u

#define ENC_LINK_CMD_PRINT_STATISTICS 0x5001u
#define ENC_LINK_CMD_GET_CODEC_PARAMS 0x5002u      // EncLink_GetDynParams, chId in, rest out
#define ENC_LINK_CMD_SET_CODEC_BITRATE 0x5003u     // EncLink_ChBitRateParams
#define ENC_LINK_CMD_SET_CODEC_FPS 0x5004u         // EncLink_ChFpsParams
#define ENC_LINK_CMD_SET_CODEC_INPUT_FPS 0x5005u   // EncLink_ChInputFpsParam
#define ENC_LINK_CMD_SET_CODEC_INTRAI 0x5006u      // EncLink_ChIntraFrIntParams
#define ENC_LINK_CMD_SET_CODEC_FORCEI 0x5007u      // EncLink_ChannelInfo: next frame an IDR
#define ENC_LINK_CMD_SET_CODEC_RCALGO 0x5008u      // EncLink_ChRcAlgParams
#define ENC_LINK_CMD_SET_CODEC_QP_I 0x5009u        // EncLink_ChQPParams
#define ENC_LINK_CMD_SET_CODEC_QP_P 0x500au        // EncLink_ChQPParams
#define ENC_LINK_CMD_SET_CODEC_SNAPSHOT 0x500bu    // EncLink_ChannelInfo
#define ENC_LINK_CMD_SET_CODEC_500C 0x500cu        // EncLink_ChWordParams
#define ENC_LINK_CMD_SET_CODEC_500D 0x500du        // EncLink_ChWordParams
#define ENC_LINK_CMD_SET_CODEC_ROI 0x500eu         // EncLink_ChROIParams
#define ENC_LINK_CMD_ENABLE_CHANNEL 0x500fu        // EncLink_ChannelInfo: resume
#define ENC_LINK_CMD_DISABLE_CHANNEL 0x5010u       // EncLink_ChannelInfo: stop
#define ENC_LINK_CMD_PRINT_CHANNEL_STATISTICS 0x5011u
#define ENC_LINK_CMD_PRINT_BUFFER_STATISTICS 0x5012u
#define ENC_LINK_CMD_CREATE_CHANNEL 0x5013u        // EncLink_ChCreateCmdParams: re-create

// One channel, 88 bytes: part of the create record and of 0x5013. Words
// named by their source in the encoder module's channel record
// (Venc_ChnParams) are carried unchanged.
typedef struct __attribute__((packed)) {
    uint32_t format;   // ENC_LINK_FORMAT_*
    uint32_t profile;  // H.264 profile number (66, 77, 88, 100, 110, 122); 0 for MJPEG
    uint32_t dataLayout;       // 1
    uint32_t fieldMergeEncode; // 0
    uint32_t encWord2;
    uint32_t encWord3;
    uint32_t encWord5;  // -1
    uint32_t encWord4;  // 3
    uint32_t encWord7;
    uint16_t half0;
    uint16_t encHalf12;
    uint32_t encWord8;
    uint32_t intraFrameInterval;  // GOP length in frames
    uint32_t targetBitRate;       // bits per second
    uint32_t modeWord0;           // H.264: 1; MJPEG: 0
    uint32_t modeWord1;           // H.264: 2; MJPEG: 0
    uint32_t inputFrameRate;      // frames per second of the input
    uint32_t rateControl;         // 1: constant bit rate, 0: variable
    uint32_t qpMin;
    uint32_t qpMax;
    uint32_t qpInit;  // -1: the encoder's choice
    uint32_t encWord17;
    uint32_t encWord18;
} EncLink_ChCreateParams;

#define ENC_LINK_MAX_BUF_CLASSES 7

// Create record, 5672 bytes. Channel k of the input queue is encoded with
// chCreateParams[k]; an entry of format 0 leaves the channel out.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams;
    EncLink_ChCreateParams chCreateParams[ENC_LINK_MAX_CH];
    uint32_t numBufPerClass[ENC_LINK_MAX_BUF_CLASSES];  // buffer counts per stream class; 0: the link's default
} EncLink_CreateParams;

// 0x5013, 96 bytes.
typedef struct __attribute__((packed)) {
    uint32_t enable;  // 1
    uint32_t chId;
    EncLink_ChCreateParams encCreate;
} EncLink_ChCreateCmdParams;

typedef struct __attribute__((packed)) {
    uint32_t chId;
} EncLink_ChannelInfo;

typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t targetBitRate;
} EncLink_ChBitRateParams;

typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t targetFps;  // frames per second x 1000
    uint32_t targetBitRate;
} EncLink_ChFpsParams;

typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t inputFrameRate;
} EncLink_ChInputFpsParam;

typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t intraFrameInterval;
} EncLink_ChIntraFrIntParams;

typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t rcAlg;  // 1: constant bit rate, 0: variable
} EncLink_ChRcAlgParams;

typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t qpMin;
    uint32_t qpMax;
    uint32_t qpInit;
} EncLink_ChQPParams;

typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t value;
} EncLink_ChWordParams;

#define ENC_LINK_MAX_ROI 4
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t numOfRegion;
    uint32_t roiPrm[6][ENC_LINK_MAX_ROI];  // six attributes, one word per region
} EncLink_ChROIParams;

// 0x5002: chId in; the channel's current settings out.
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t inputWidth;
    uint32_t inputHeight;
    uint32_t targetBitRate;
    uint32_t targetFps;  // x 1000
    uint32_t intraFrameInterval;
} EncLink_GetDynParams;

static_assert(offsetof(EncLink_ChCreateParams, encWord2) == 16, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_ChCreateParams, half0) == 36, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_ChCreateParams, encHalf12) == 38, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_ChCreateParams, intraFrameInterval) == 44, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_ChCreateParams, targetBitRate) == 48, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_ChCreateParams, inputFrameRate) == 60, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_ChCreateParams, rateControl) == 64, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_ChCreateParams, qpMin) == 68, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_ChCreateParams, encWord18) == 84, "EncLink_ChCreateParams layout");
static_assert(sizeof(EncLink_ChCreateParams) == 88, "EncLink_ChCreateParams layout");
static_assert(offsetof(EncLink_CreateParams, chCreateParams) == 12, "EncLink_CreateParams layout");
static_assert(offsetof(EncLink_CreateParams, numBufPerClass) == 5644, "EncLink_CreateParams layout");
static_assert(sizeof(EncLink_CreateParams) == 5672, "EncLink_CreateParams layout");
static_assert(sizeof(EncLink_ChCreateCmdParams) == 96, "EncLink_ChCreateCmdParams layout");
static_assert(sizeof(EncLink_ChFpsParams) == 12, "EncLink_ChFpsParams layout");
static_assert(sizeof(EncLink_ChQPParams) == 16, "EncLink_ChQPParams layout");
static_assert(sizeof(EncLink_ChROIParams) == 104, "EncLink_ChROIParams layout");
static_assert(sizeof(EncLink_GetDynParams) == 24, "EncLink_GetDynParams layout");
