// Capture link (VPSS-M3): the video decoder chips' inputs through the
// capture ports, one channel per analogue input.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_CAPTURE 0x20000021u

#define CAPTURE_LINK_MAX_VIP_INST 4
#define CAPTURE_LINK_MAX_OUTPUT_PER_INST 2
#define CAPTURE_LINK_MAX_OUT_QUE 4
#define CAPTURE_LINK_MAX_BLIND_AREA_PER_CHNL 16

// Commands.
#define CAPTURE_LINK_CMD_DETECT_VIDEO 0x1000u
#define CAPTURE_LINK_CMD_PRINT_ADV_STATISTICS 0x1002u
#define CAPTURE_LINK_CMD_PRINT_BUFFER_STATISTICS 0x100bu
#define CAPTURE_LINK_CMD_SET_EXTRA_FRAMES_CH 0x100cu  // CaptureLink_Cmd100CParams
#define CAPTURE_LINK_CMD_CONFIGURE_BLIND_INFO 0x100du  // CaptureLink_BlindInfo
#define CAPTURE_LINK_CMD_SET_CAPTURE_PARAMS 0x100fu   // CaptureLink_Cmd100FParams

// Video standard code of a port: four multiplexed D1 inputs.
#define CAPTURE_STD_MUX_4CH_D1 0x203u
// Video decoder ids.
#define CAPTURE_VIDEO_DECODER_TVP5158 1024u
#define CAPTURE_VIDEO_DECODER_TW2868 1027u
#define CAPTURE_VIDEO_DECODER_TW2968 1028u

typedef struct __attribute__((packed)) {
    uint32_t dataFormat;  // SYSTEM_DF_*; 1 for NV12
    uint32_t scEnable;    // port scaling
    uint32_t scOutWidth;  // scaled size (scEnable)
    uint32_t scOutHeight;
    uint32_t outQueId;  // output queue of the port's channels
} CaptureLink_OutParams;

// One capture port, 18 words.
typedef struct __attribute__((packed)) {
    uint32_t vipInstId;       // capture port
    uint32_t videoDecoderId;  // CAPTURE_VIDEO_DECODER_TVP5158 in the chains
    uint32_t inDataFormat;    // 6
    uint32_t standard;        // CAPTURE_STD_*
    uint32_t numOutput;       // 1
    CaptureLink_OutParams outParams[CAPTURE_LINK_MAX_OUTPUT_PER_INST];
    uint32_t word15;  // 0
    uint32_t word16;  // 1
    uint32_t word17;  // 0
} CaptureLink_VipInstParams;

// Create record, 340 bytes. The channels of the ports follow port after
// port, each port giving the channels its standard multiplexes.
typedef struct __attribute__((packed)) {
    uint16_t isPalMode;  // 1: 720x576 at 25 fps, 0: 720x480 at 30 fps
    uint16_t numVipInst;  // at most CAPTURE_LINK_MAX_VIP_INST
    CaptureLink_VipInstParams vipInst[CAPTURE_LINK_MAX_VIP_INST];
    System_LinkOutQueParams outQueParams[CAPTURE_LINK_MAX_OUT_QUE];
    uint32_t tailWord[8];  // tail words 1 to 8, per chain
} CaptureLink_CreateParams;

// One masking window; colour is a YUYV word.
typedef struct __attribute__((packed)) {
    uint32_t startX;
    uint32_t startY;
    uint32_t width;
    uint32_t height;
    uint32_t fillColorYUYV;
    uint32_t enableWin;
} CaptureLink_BlindWin;

// CAPTURE_LINK_CMD_CONFIGURE_BLIND_INFO, 396 bytes: the masks of a channel.
typedef struct __attribute__((packed)) {
    uint32_t channelId;
    uint32_t enableConfig;  // written 0 by the board
    uint32_t numBlindArea;
    CaptureLink_BlindWin win[CAPTURE_LINK_MAX_BLIND_AREA_PER_CHNL];
} CaptureLink_BlindInfo;

typedef struct __attribute__((packed)) {
    uint32_t word0;  // 0
    uint32_t value;
} CaptureLink_Cmd100CParams;

typedef struct __attribute__((packed)) {
    uint32_t word0;  // 0
    uint32_t prm1;
    uint32_t prm2;
    uint32_t prm3;
} CaptureLink_Cmd100FParams;

static_assert(sizeof(CaptureLink_OutParams) == 20, "CaptureLink_OutParams layout");
static_assert(offsetof(CaptureLink_VipInstParams, outParams) == 20, "CaptureLink_VipInstParams layout");
static_assert(offsetof(CaptureLink_VipInstParams, word15) == 60, "CaptureLink_VipInstParams layout");
static_assert(sizeof(CaptureLink_VipInstParams) == 72, "CaptureLink_VipInstParams layout");
static_assert(offsetof(CaptureLink_CreateParams, numVipInst) == 2, "CaptureLink_CreateParams layout");
static_assert(offsetof(CaptureLink_CreateParams, vipInst) == 4, "CaptureLink_CreateParams layout");
static_assert(offsetof(CaptureLink_CreateParams, outQueParams) == 292, "CaptureLink_CreateParams layout");
static_assert(offsetof(CaptureLink_CreateParams, tailWord) == 308, "CaptureLink_CreateParams layout");
static_assert(sizeof(CaptureLink_CreateParams) == 340, "CaptureLink_CreateParams layout");
static_assert(sizeof(CaptureLink_BlindWin) == 24, "CaptureLink_BlindWin layout");
static_assert(offsetof(CaptureLink_BlindInfo, win) == 12, "CaptureLink_BlindInfo layout");
static_assert(sizeof(CaptureLink_BlindInfo) == 396, "CaptureLink_BlindInfo layout");
static_assert(sizeof(CaptureLink_Cmd100CParams) == 8, "CaptureLink_Cmd100CParams layout");
static_assert(sizeof(CaptureLink_Cmd100FParams) == 16, "CaptureLink_Cmd100FParams layout");
