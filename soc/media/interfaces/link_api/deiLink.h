// De-interlacer and scaler link (VPSS-M3): one input queue, up to four
// scaled output queues (the chain: q0 preview, q1 main stream, q2 sub
// stream, q3 analytics), per channel and queue a size and a frame rate.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define DEI_LINK_MAX_OUT_QUE 4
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

// Output size of a queue: 0 x 0 keeps the input size.
typedef struct __attribute__((packed)) {
    uint32_t scaleMode;  // 0: absolute size
    uint32_t outWidth;
    uint32_t outHeight;
    uint32_t numerator;
    uint32_t denominator;
} DeiLink_OutScaleFactor;

// Create record, 988 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams[DEI_LINK_MAX_OUT_QUE];
    uint32_t enableOut[DEI_LINK_MAX_OUT_QUE];
    uint32_t tilerEnable;
    uint32_t comprEnable;
    uint32_t setVipScYuv422Format;
    uint32_t inputFrameRate[DEI_LINK_MAX_OUT_QUE];
    uint32_t outputFrameRate[DEI_LINK_MAX_OUT_QUE];
    DeiLink_OutScaleFactor outScaleFactor[DEI_LINK_MAX_OUT_QUE];
    uint32_t numBufsPerCh[DEI_LINK_MAX_OUT_QUE];  // 0: the link's default
    uint32_t reserved[202];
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

static_assert(sizeof(DeiLink_OutScaleFactor) == 20, "DeiLink_OutScaleFactor layout");
static_assert(offsetof(DeiLink_CreateParams, enableOut) == 24, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, inputFrameRate) == 52, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, outputFrameRate) == 68, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, outScaleFactor) == 84, "DeiLink_CreateParams layout");
static_assert(offsetof(DeiLink_CreateParams, numBufsPerCh) == 164, "DeiLink_CreateParams layout");
static_assert(sizeof(DeiLink_CreateParams) == 988, "DeiLink_CreateParams layout");
static_assert(sizeof(DeiLink_chDynamicSetOutRes) == 28, "DeiLink_chDynamicSetOutRes layout");
static_assert(sizeof(DeiLink_ChFpsParams) == 16, "DeiLink_ChFpsParams layout");
static_assert(sizeof(DeiLink_ChannelInfo) == 12, "DeiLink_ChannelInfo layout");
