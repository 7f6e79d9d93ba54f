// Noise filter link (VPSS-M3): one input queue, filtered (or bypassed)
// frames in NV12 to its output queues.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define NSF_LINK_MAX_OUT_QUE 2

#define SYSTEM_LINK_ID_NSF_0 0x20000022u
#define SYSTEM_LINK_ID_NSF_1 0x20000023u
#define SYSTEM_LINK_ID_NSF_2 0x20000024u

#define NSF_LINK_CMD_SET_FRAME_RATE 0x8001u  // {channel, input rate, output rate}
// Statistics commands (no parameters).
#define NSF_LINK_CMD_PRINT_STATISTICS 0x8002u
#define NSF_LINK_CMD_PRINT_BUFFER_STATISTICS 0x8003u

// Create record, 40 bytes; defaults {0, 0, 0, 0, 0, 1, 0, 0, 30, 30}.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    uint32_t numOutQue;
    System_LinkOutQueParams outQueParams[NSF_LINK_MAX_OUT_QUE];
    uint32_t word20;  // 1
    uint32_t word24;
    uint32_t word28;
    uint32_t inputFrameRate;
    uint32_t outputFrameRate;
} NsfLink_CreateParams;

inline void NsfLink_CreateParams_Init(NsfLink_CreateParams* p)
{
    *p = NsfLink_CreateParams{};
    p->word20 = 1;
    p->inputFrameRate = 30;
    p->outputFrameRate = 30;
}

static_assert(offsetof(NsfLink_CreateParams, numOutQue) == 8, "NsfLink_CreateParams layout");
static_assert(offsetof(NsfLink_CreateParams, outQueParams) == 12, "NsfLink_CreateParams layout");
static_assert(offsetof(NsfLink_CreateParams, word20) == 20, "NsfLink_CreateParams layout");
static_assert(offsetof(NsfLink_CreateParams, inputFrameRate) == 32, "NsfLink_CreateParams layout");
static_assert(sizeof(NsfLink_CreateParams) == 40, "NsfLink_CreateParams layout");
