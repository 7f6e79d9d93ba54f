// Display link (VPSS-M3): shows the frames of its input queue on a video output.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_DISPLAY_0 0x2000002au
#define SYSTEM_LINK_ID_DISPLAY_1 0x2000002bu
#define SYSTEM_LINK_ID_DISPLAY_2 0x2000002cu

#define DISPLAY_LINK_CMD_4000 0x4000u
#define DISPLAY_LINK_CMD_PRINT_STATISTICS 0x4001u
#define DISPLAY_LINK_CMD_4002 0x4002u
#define DISPLAY_LINK_CMD_CHANGE_RESOLUTION 0x4003u  // {resolution id}
#define DISPLAY_LINK_CMD_4004 0x4004u
#define DISPLAY_LINK_CMD_4005 0x4005u
#define DISPLAY_LINK_CMD_PRINT_BUFFER_STATISTICS 0x4007u

// Create record, 44 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    uint32_t displayRes;  // resolution id
    uint32_t displayId;   // display index 0..2
    uint32_t forceFieldSeparatedInputMode;
    uint32_t inputFrameRate;
    uint32_t outputFrameRate;
    uint32_t reserved[4];
} DisplayLink_CreateParams;

static_assert(sizeof(DisplayLink_CreateParams) == 44, "DisplayLink_CreateParams layout");
