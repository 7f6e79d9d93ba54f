// Software mosaic link (VPSS-M3): composes the channels of its input queue
// into one picture by a window layout.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_SW_MS_MAX_WIN 44
#define SYSTEM_SW_MS_INVALID_ID 255u  // window channel: blank

#define SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT 0x8000u      // SwMsLink_LayoutPrm
#define SYSTEM_SW_MS_LINK_CMD_GET_LAYOUT_PARAMS 0x8001u  // SwMsLink_LayoutPrm out
#define SYSTEM_SW_MS_LINK_CMD_PRINT_STATISTICS 0x8002u
#define SYSTEM_SW_MS_LINK_CMD_8003 0x8003u
#define SYSTEM_SW_MS_LINK_CMD_8004 0x8004u
#define SYSTEM_SW_MS_LINK_CMD_PRINT_BUFFER_STATISTICS 0x8005u
#define SYSTEM_SW_MS_LINK_CMD_8006 0x8006u
#define SYSTEM_SW_MS_LINK_CMD_SET_CROP_PARAM 0x8008u

typedef struct __attribute__((packed)) {
    uint32_t channelNum;  // SYSTEM_SW_MS_INVALID_ID: blank
    uint32_t word1;       // -1
    uint32_t word2;       // -1
    uint32_t startX;
    uint32_t startY;
    uint32_t width;
    uint32_t height;
    uint32_t bypass;  // low-cost scaling
} SwMsLink_LayoutWinInfo;

// Layout, 1420 bytes: the payload of 0x8000 / 0x8001 and part of the create record.
typedef struct __attribute__((packed)) {
    uint32_t onlyCh2WinMapChanged;
    uint32_t numWin;
    SwMsLink_LayoutWinInfo winInfo[SYSTEM_SW_MS_MAX_WIN];
    uint32_t outputFPS;
} SwMsLink_LayoutPrm;

// Create record, 1508 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams;
    uint32_t maxOutRes;  // resolution id of the output
    uint32_t lineSkipMode;
    SwMsLink_LayoutPrm layoutPrm;
    uint32_t maxInputQueLen;
    uint32_t numSwMsInst;
    uint32_t enableLayoutGridDraw;
    uint32_t enableOuputDup;
    uint32_t enableProcessTieWithDisplay;
    uint32_t outDataFormat;
    uint32_t outWidth;  // output size; 0 x 0: the size of maxOutRes
    uint32_t outHeight;
    uint32_t reserved[9];
} SwMsLink_CreateParams;

static_assert(sizeof(SwMsLink_LayoutWinInfo) == 32, "SwMsLink_LayoutWinInfo layout");
static_assert(offsetof(SwMsLink_LayoutPrm, winInfo) == 8, "SwMsLink_LayoutPrm layout");
static_assert(offsetof(SwMsLink_LayoutPrm, outputFPS) == 1416, "SwMsLink_LayoutPrm layout");
static_assert(sizeof(SwMsLink_LayoutPrm) == 1420, "SwMsLink_LayoutPrm layout");
static_assert(offsetof(SwMsLink_CreateParams, maxOutRes) == 12, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, layoutPrm) == 20, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, maxInputQueLen) == 1440, "SwMsLink_CreateParams layout");
static_assert(sizeof(SwMsLink_CreateParams) == 1508, "SwMsLink_CreateParams layout");
