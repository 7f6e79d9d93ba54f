// Merge link (VPSS-M3): several input queues into one output queue, the
// channels of input i numbered after those of inputs 0 .. i-1.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define MERGE_LINK_MAX_IN_QUE 6

// Merges of the VPSS-M3 and the one of the VIDEO-M3.
#define SYSTEM_LINK_ID_MERGE_VPSS_0 0x2000000eu
#define SYSTEM_LINK_ID_MERGE_VPSS_1 0x2000000fu
#define SYSTEM_LINK_ID_MERGE_VPSS_2 0x20000010u
#define SYSTEM_LINK_ID_MERGE_VPSS_3 0x20000011u
#define SYSTEM_LINK_ID_MERGE_VPSS_4 0x20000012u
#define SYSTEM_LINK_ID_MERGE_VIDEO_0 0x1000000eu

#define MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO 0x7001u  // MergeLink_InLinkChInfo

// Create record, 60 bytes.
typedef struct __attribute__((packed)) {
    uint32_t numInQue;
    System_LinkInQueParams inQueParams[MERGE_LINK_MAX_IN_QUE];
    System_LinkOutQueParams outQueParams;
    uint32_t notifyNextLink;
} MergeLink_CreateParams;

// Where the channels of one input link start in the output: inLinkId in,
// numCh and startChNum out.
typedef struct __attribute__((packed)) {
    uint32_t inLinkId;
    uint32_t numCh;
    uint32_t startChNum;
} MergeLink_InLinkChInfo;

static_assert(offsetof(MergeLink_CreateParams, inQueParams) == 4, "MergeLink_CreateParams layout");
static_assert(offsetof(MergeLink_CreateParams, outQueParams) == 52, "MergeLink_CreateParams layout");
static_assert(sizeof(MergeLink_CreateParams) == 60, "MergeLink_CreateParams layout");
static_assert(sizeof(MergeLink_InLinkChInfo) == 12, "MergeLink_InLinkChInfo layout");
