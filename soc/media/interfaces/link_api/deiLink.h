// De-interlacer and scaler link (VPSS-M3): one input queue, up to five
// scaled output queues, per channel and queue a size and a frame rate.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define DEI_LINK_MAX_OUT_QUE 5
#define DEI_LINK_MAX_CH 8  // scale factors per output queue

#define SYSTEM_LINK_ID_DEI_0 0x20000026u
#define SYSTEM_LINK_ID_DEI_1 0x20000027u
#define SYSTEM_LINK_ID_DEI_2 0x20000028u
#define SYSTEM_LINK_ID_DEI_3 0x20000029u

// Output queues in the board's own chain.
#define DEI_LINK_OUT_QUE_PREVIEW 0u
#define DEI_LINK_OUT_QUE_MAIN 1u
#define DEI_LINK_OUT_QUE_SUB 2u
#define DEI_LINK_OUT_QUE_ANALYTICS 3u

#define DEI_LINK_CMD_ENABLE_CHANNEL 0x3001u       // DeiLink_ChannelInfo
#define DEI_LINK_CMD_DISABLE_CHANNEL 0x3002u      // DeiLink_ChannelInfo
#define DEI_LINK_CMD_SET_FRAME_RATE 0x3003u       // DeiLink_ChFpsParams
#define DEI_LINK_CMD_PRINT_STATISTICS 0x3004u
#define DEI_LINK_CMD_SET_OUTPUTRESOLUTION 0x3005u // DeiLink_chDynamicSetOutRes
#define DEI_LINK_CMD_GET_OUTPUTRESOLUTION 0x3006u // DeiLink_chDynamicSetOutRes, queId and chId in
#define DEI_LINK_CMD_PRINT_BUFFER_STATISTICS 0x3007u

// Scale modes of a channel's output on one queue.
#define DEI_SCALE_MODE_ABSOLUTE 0u  // an explicit output size
#define DEI_SCALE_MODE_RATIO 1u     // width and height as ratios of the input

typedef struct __attribute__((packed)) {
    uint32_t outWidth;
    uint32_t outHeight;
    uint32_t word3;  // 1
    uint32_t word4;  // 1
} DeiLink_ScaleSize;

typedef struct __attribute__((packed)) {
    uint32_t widthNumerator;
    uint32_t widthDenominator;
    uint32_t heightNumerator;
    uint32_t heightDenominator;
} DeiLink_ScaleRatio;

// Output size of one channel on one queue: {1, 1, 1, 1, 1} full size,
// {1, 1, 2, 1, 2} half size, {0, 352, 288, 1, 1} CIF.
typedef struct __attribute__((packed)) {
    uint32_t scaleMode;  // DEI_SCALE_MODE_*
    union {
        DeiLink_ScaleSize absolute;
        DeiLink_ScaleRatio ratio;
    };
} DeiLink_OutScaleFactor;

// Create record, 988 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams[DEI_LINK_MAX_OUT_QUE];  // default -1
    uint32_t enableOut[DEI_LINK_MAX_OUT_QUE];
    uint32_t queWord[DEI_LINK_MAX_OUT_QUE];  // one word per output queue (0)
    uint32_t word68;
    uint32_t word72;
    DeiLink_OutScaleFactor outScaleFactor[DEI_LINK_MAX_OUT_QUE][DEI_LINK_MAX_CH];
    uint32_t word876[3];
    uint32_t inputFrameRate;  // field rate of the input (60)
    // Output frame-rate words: 30 at indexes 0, 1, 4, 5, 6, 9, 10, else 0.
    uint32_t outputFrameRate[11];
    uint32_t queBufWord[DEI_LINK_MAX_OUT_QUE];  // one word per output queue (7)
    uint32_t word956[5];
    uint32_t word976;
    uint32_t word980;
    uint32_t word984;
} DeiLink_CreateParams;

// Output size of one channel on one queue; pitch as in System_LinkChInfo.
typedef struct __attribute__((packed)) {
    uint32_t queId;
    uint32_t chId;
    uint32_t width;
    uint32_t height;
    uint32_t pitch[3];
} DeiLink_chDynamicSetOutRes;

// Frame rate of one channel on one queue: outputFrameRate of every
// inputFrameRate frames; 0 stops the channel's output on that queue.
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t streamId;  // output queue
    uint32_t inputFrameRate;
    uint32_t outputFrameRate;
} DeiLink_ChFpsParams;

typedef struct __attribute__((packed)) {
    uint32_t channelId;
    uint32_t streamId;  // output queue
    uint32_t enable;
} DeiLink_ChannelInfo;

// The defaults every chain writes before filling a record: everything 0,
// no consumers, full size, input rate 60, output-rate words 30 / 0, queue words 7.
inline void DeiLink_CreateParams_Init(DeiLink_CreateParams* p)
{
    *p = DeiLink_CreateParams{};
    for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
        p->outQueParams[q].nextLink = SYSTEM_LINK_ID_INVALID;
        p->queBufWord[q] = 7;
        for (uint32_t c = 0; c < DEI_LINK_MAX_CH; ++c) {
            p->outScaleFactor[q][c].scaleMode = DEI_SCALE_MODE_RATIO;
            p->outScaleFactor[q][c].ratio = DeiLink_ScaleRatio{1, 1, 1, 1};
        }
    }
    p->inputFrameRate = 60;
    static const uint32_t rates[11] = {30, 30, 0, 0, 30, 30, 30, 0, 0, 30, 30};
    for (uint32_t i = 0; i < 11; ++i)
        p->outputFrameRate[i] = rates[i];
}

static_assert(sizeof(DeiLink_OutScaleFactor) == 20, "DeiLink_OutScaleFactor layout");
static_assert(offsetof(DeiLink_CreateParams, outQueParams) == 8, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, enableOut) == 28, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, queWord) == 48, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, word68) == 68, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, outScaleFactor) == 76, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, outScaleFactor[1][0]) == 236, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, word876) == 876, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, inputFrameRate) == 888, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, outputFrameRate) == 892, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, queBufWord) == 936, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, word956) == 956, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, word976) == 976, "DeiLink_CreateParams layout");
static_assert(sizeof(DeiLink_CreateParams) == 988, "DeiLink_CreateParams layout");
static_assert(sizeof(DeiLink_chDynamicSetOutRes) == 28, "DeiLink_chDynamicSetOutRes layout");
static_assert(sizeof(DeiLink_ChFpsParams) == 16, "DeiLink_ChFpsParams layout");
static_assert(sizeof(DeiLink_ChannelInfo) == 12, "DeiLink_ChannelInfo layout");
