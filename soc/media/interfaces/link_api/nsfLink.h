// Noise filter link (VPSS-M3): one input queue, filtered (or bypassed)
// frames in NV12 to its output queues.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define NSF_LINK_MAX_OUT_QUE 2

// Statistics commands (no parameters).
#define NSF_LINK_CMD_PRINT_STATISTICS 0x8002u
#define NSF_LINK_CMD_PRINT_BUFFER_STATISTICS 0x8003u

// Create record, 40 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    uint32_t bypassNsf;
    uint32_t tilerEnable;
    uint32_t numOutQue;
    System_LinkOutQueParams outQueParams[NSF_LINK_MAX_OUT_QUE];
    uint32_t numBufsPerCh;  // 0: the link's default
    uint32_t inputFrameRate;
    uint32_t outputFrameRate;
} NsfLink_CreateParams;

static_assert(offsetof(NsfLink_CreateParams, numOutQue) == 16, "NsfLink_CreateParams layout");
static_assert(offsetof(NsfLink_CreateParams, outQueParams) == 20, "NsfLink_CreateParams layout");
static_assert(sizeof(NsfLink_CreateParams) == 40, "NsfLink_CreateParams layout");
