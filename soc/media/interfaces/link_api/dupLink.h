// Dup link (VPSS-M3): every input frame to each output queue; a frame goes
// back to the producer when every consumer has given it back.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define DUP_LINK_MAX_OUT_QUE 5

#define SYSTEM_LINK_ID_DUP_0 0x2000000au
#define SYSTEM_LINK_ID_DUP_1 0x2000000bu
#define SYSTEM_LINK_ID_DUP_2 0x2000000cu
#define SYSTEM_LINK_ID_DUP_3 0x2000000du

// Create record, 36 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    uint32_t numOutQue;
    System_LinkOutQueParams outQueParams[DUP_LINK_MAX_OUT_QUE];
    uint32_t notifyNextLink;
} DupLink_CreateParams;

static_assert(offsetof(DupLink_CreateParams, numOutQue) == 8, "DupLink_CreateParams layout");
static_assert(offsetof(DupLink_CreateParams, outQueParams) == 12, "DupLink_CreateParams layout");
static_assert(sizeof(DupLink_CreateParams) == 36, "DupLink_CreateParams layout");
