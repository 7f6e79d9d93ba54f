// Scaler link (VPSS-M3): one input queue scaled by ratios or to an explicit
// size into one output queue.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_SCLR_0 0x20000034u
#define SYSTEM_LINK_ID_SCLR_1 0x20000035u

// Commands, per channel. The statistics prints are the framework's.
#define SCLR_LINK_CMD_ENABLE_CHANNEL 0x7001u       // {channel, stream}
#define SCLR_LINK_CMD_DISABLE_CHANNEL 0x7002u      // {channel, stream}
#define SCLR_LINK_CMD_SET_FRAME_RATE 0x7003u       // {channel, input rate, output rate}
#define SCLR_LINK_CMD_PRINT_STATISTICS 0x7004u
#define SCLR_LINK_CMD_SET_OUTPUTRESOLUTION 0x7005u // {channel, width, height, three pitch words}
#define SCLR_LINK_CMD_GET_OUTPUTRESOLUTION 0x7006u // the same, channel in
#define SCLR_LINK_CMD_7007 0x7007u                 // {channel, value}

// Create record, 60 bytes; defaults {-1, 0, -1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 30, 30, 1}.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams;
    uint32_t word12;
    uint32_t word16;
    uint32_t scaleWord[6];  // two ratio pairs, or an output width and height
    uint32_t scaleMode;
    uint32_t inputFrameRate;
    uint32_t outputFrameRate;
    uint32_t word56;
} SclrLink_CreateParams;

inline void SclrLink_CreateParams_Init(SclrLink_CreateParams* p)
{
    *p = SclrLink_CreateParams{};
    p->inQueParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    p->outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    for (uint32_t i = 0; i < 5; ++i)
        p->scaleWord[i] = 1;
    p->inputFrameRate = 30;
    p->outputFrameRate = 30;
    p->word56 = 1;
}

static_assert(offsetof(SclrLink_CreateParams, scaleWord) == 20, "SclrLink_CreateParams layout");
static_assert(offsetof(SclrLink_CreateParams, scaleMode) == 44, "SclrLink_CreateParams layout");
static_assert(offsetof(SclrLink_CreateParams, inputFrameRate) == 48, "SclrLink_CreateParams layout");
static_assert(sizeof(SclrLink_CreateParams) == 60, "SclrLink_CreateParams layout");
