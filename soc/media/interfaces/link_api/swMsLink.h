// Software mosaic link (VPSS-M3): composes the channels of its input queue
// into one picture by a window layout.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_SW_MS_MAX_WIN 44

#define SYSTEM_LINK_ID_SW_MS_0 0x20000030u
#define SYSTEM_LINK_ID_SW_MS_1 0x20000031u
#define SYSTEM_LINK_ID_SW_MS_2 0x20000032u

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
#define SYSTEM_SW_MS_OUT_RES_DEFAULT 0xffffu  // output size: that of maxOutRes

typedef struct __attribute__((packed)) {
    uint32_t word0;
    uint32_t word4;
    uint32_t word8;
    uint32_t word12;
    uint32_t word16;
    uint32_t word20;
    uint32_t word24;
    uint32_t word28;
    uint32_t word32;
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams;  // the display
    SwMsLink_LayoutPrm layoutPrm;          // MultiCh_setSwMsDefaultLayout
    uint32_t maxOutRes;  // resolution id the default layout is sized for
    uint32_t outRes;     // display standard id of the output (SYSTEM_SW_MS_OUT_RES_DEFAULT)
    uint32_t word1476;
    uint32_t word1480;
    uint32_t word1484;
    uint32_t word1488;
    uint32_t word1492;
    uint32_t word1496;
    uint32_t word1500;
    uint32_t word1504;
} SwMsLink_CreateParams;

// Everything 0 but the output resolution (SYSTEM_SW_MS_OUT_RES_DEFAULT) and word1500 (1).
inline void SwMsLink_CreateParams_Init(SwMsLink_CreateParams* p)
{
    *p = SwMsLink_CreateParams{};
    p->outRes = SYSTEM_SW_MS_OUT_RES_DEFAULT;
    p->word1500 = 1;
}

static_assert(sizeof(SwMsLink_LayoutWinInfo) == 32, "SwMsLink_LayoutWinInfo layout");
static_assert(offsetof(SwMsLink_LayoutPrm, winInfo) == 8, "SwMsLink_LayoutPrm layout");
static_assert(offsetof(SwMsLink_LayoutPrm, outputFPS) == 1416, "SwMsLink_LayoutPrm layout");
static_assert(sizeof(SwMsLink_LayoutPrm) == 1420, "SwMsLink_LayoutPrm layout");
static_assert(offsetof(SwMsLink_CreateParams, word20) == 20, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, inQueParams) == 36, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, outQueParams) == 44, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, layoutPrm) == 48, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, maxOutRes) == 1468, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, outRes) == 1472, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, word1476) == 1476, "SwMsLink_CreateParams layout");
static_assert(offsetof(SwMsLink_CreateParams, word1504) == 1504, "SwMsLink_CreateParams layout");
static_assert(sizeof(SwMsLink_CreateParams) == 1508, "SwMsLink_CreateParams layout");
