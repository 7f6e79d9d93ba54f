// MP scaler link (VPSS-M3): one input queue to one output queue.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_MP_SCLR_0 0x20000037u

#define MP_SCLR_LINK_CMD_PRINT_STATISTICS 0x7000u
#define MP_SCLR_LINK_CMD_SET_FWD_CROP 0x7003u  // {enable, channel}: forward the crop of the channel

// Create record, 24 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams;
    uint32_t word12;
    uint32_t word16;
    uint32_t word20;
} MpSclrLink_CreateParams;

static_assert(offsetof(MpSclrLink_CreateParams, outQueParams) == 8, "MpSclrLink_CreateParams layout");
static_assert(sizeof(MpSclrLink_CreateParams) == 24, "MpSclrLink_CreateParams layout");
