// Select link (VPSS-M3): routes input channels to output queues and output
// channels, by a table per output queue that can be read and rewritten.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SELECT_LINK_MAX_OUT_QUE 6
#define SELECT_LINK_CH_NOT_MAPPED 0xffffffffu

#define SYSTEM_LINK_ID_SELECT_0 0x2000001cu
#define SYSTEM_LINK_ID_SELECT_1 0x2000001du

#define SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO 0xb000u  // SelectLink_OutQueChInfo
#define SELECT_LINK_CMD_GET_OUT_QUE_CH_INFO 0xb001u  // SelectLink_OutQueChInfo, outQueId in, rest out

// The channels of one output queue: output channel k carries input channel
// inChNum[k]. An input channel that does not exist blocks the output channel.
typedef struct __attribute__((packed)) {
    uint32_t outQueId;
    uint32_t numOutCh;
    uint32_t inChNum[SYSTEM_MAX_CH_PER_OUT_QUE];
} SelectLink_OutQueChInfo;

// Create record, 1620 bytes.
typedef struct __attribute__((packed)) {
    uint32_t numOutQue;
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams[SELECT_LINK_MAX_OUT_QUE];
    SelectLink_OutQueChInfo outQueChInfo[SELECT_LINK_MAX_OUT_QUE];
} SelectLink_CreateParams;

static_assert(sizeof(SelectLink_OutQueChInfo) == 264, "SelectLink_OutQueChInfo layout");
static_assert(offsetof(SelectLink_CreateParams, inQueParams) == 4, "SelectLink_CreateParams layout");
static_assert(offsetof(SelectLink_CreateParams, outQueParams) == 12, "SelectLink_CreateParams layout");
static_assert(offsetof(SelectLink_CreateParams, outQueChInfo) == 36, "SelectLink_CreateParams layout");
static_assert(sizeof(SelectLink_CreateParams) == 1620, "SelectLink_CreateParams layout");
