// Null source link (VPSS-M3): blank frames of the channels it describes.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define NULL_SRC_LINK_MAX_CH 64

#define SYSTEM_LINK_ID_NULL_SRC_0 0x20000007u
// The consumer named by an output queue that is switched off; no core
// creates a link there.
#define SYSTEM_LINK_ID_NULL_0 0x20000004u

// Create record, 3088 bytes.
typedef struct __attribute__((packed)) {
    System_LinkOutQueParams outQueParams;
    uint32_t numCh;
    System_LinkChInfo chInfo[NULL_SRC_LINK_MAX_CH];
    uint32_t word3080;  // 33
    uint32_t word3084;
} NullSrcLink_CreateParams;

static_assert(offsetof(NullSrcLink_CreateParams, chInfo) == 8, "NullSrcLink_CreateParams layout");
static_assert(offsetof(NullSrcLink_CreateParams, word3080) == 3080, "NullSrcLink_CreateParams layout");
static_assert(sizeof(NullSrcLink_CreateParams) == 3088, "NullSrcLink_CreateParams layout");
