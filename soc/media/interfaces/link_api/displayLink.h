// Display link (VPSS-M3): shows the frames of its input queue on a video output.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_DISPLAY_0 0x2000002au
#define SYSTEM_LINK_ID_DISPLAY_1 0x2000002bu
#define SYSTEM_LINK_ID_DISPLAY_2 0x2000002cu
#define SYSTEM_LINK_ID_DISPLAY_3 0x2000002du
#define SYSTEM_LINK_ID_DISPLAY_4 0x2000002eu

#define DISPLAY_LINK_CMD_4000 0x4000u
#define DISPLAY_LINK_CMD_PRINT_STATISTICS 0x4001u
#define DISPLAY_LINK_CMD_4002 0x4002u
#define DISPLAY_LINK_CMD_CHANGE_RESOLUTION 0x4003u  // {resolution id}
#define DISPLAY_LINK_CMD_4004 0x4004u
#define DISPLAY_LINK_CMD_4005 0x4005u
#define DISPLAY_LINK_CMD_PRINT_BUFFER_STATISTICS 0x4007u

// Create record, 44 bytes.
#define DISPLAY_LINK_MAX_IN_QUE 2

typedef struct __attribute__((packed)) {
    uint32_t numInputQue;  // 1, or 2
    uint32_t word4;        // 0
    System_LinkInQueParams inQueParams[DISPLAY_LINK_MAX_IN_QUE];  // the second {0, 0} when unused
    uint32_t displayRes;  // display standard (resolution) id
    uint32_t word28;      // 0
    uint32_t word32;      // 5
    uint32_t word36;
    uint32_t word40;
} DisplayLink_CreateParams;

static_assert(offsetof(DisplayLink_CreateParams, inQueParams) == 8, "DisplayLink_CreateParams layout");
static_assert(offsetof(DisplayLink_CreateParams, displayRes) == 24, "DisplayLink_CreateParams layout");
static_assert(offsetof(DisplayLink_CreateParams, word32) == 32, "DisplayLink_CreateParams layout");
static_assert(sizeof(DisplayLink_CreateParams) == 44, "DisplayLink_CreateParams layout");
