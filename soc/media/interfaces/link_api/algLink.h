// Analytics (algorithm) link (DSP): per channel a grid of motion blocks and
// a tamper detector; one result record per analysed frame, in bitstream
// buffers of its output queue.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_ALG_0 0x00000022u

#define ALG_LINK_SCD_MAX_CH 48
#define ALG_LINK_SCD_GRID_COLS 22
#define ALG_LINK_SCD_GRID_ROWS 24
#define ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME (ALG_LINK_SCD_GRID_COLS * ALG_LINK_SCD_GRID_ROWS)

// Analytics modes (bit 1 motion, bit 0 tamper).
#define ALG_LINK_SCD_DETECTMODE_DISABLE 0u
#define ALG_LINK_SCD_DETECTMODE_MONITOR_FULL_FRAME 1u
#define ALG_LINK_SCD_DETECTMODE_MONITOR_BLOCKS 2u
#define ALG_LINK_SCD_DETECTMODE_MONITOR_BLOCKS_AND_FRAME 3u

// Tamper status of a result.
#define ALG_LINK_SCD_DETECTOR_NO_CHANGE 0u
#define ALG_LINK_SCD_DETECTOR_CHANGE 2u

#define ALG_LINK_SCD_CMD_SET_CHANNEL_15 0x7001u
#define ALG_LINK_SCD_CMD_SET_CHANNEL_14 0x7002u
#define ALG_LINK_SCD_CMD_SET_CHANNEL_MODE 0x7003u         // AlgLink_ScdChParams
#define ALG_LINK_SCD_CMD_SET_CHANNEL_SENSITIVITY 0x7004u  // AlgLink_ScdChParams
#define ALG_LINK_SCD_CMD_PRINT_STATISTICS 0x7005u
#define ALG_LINK_SCD_CMD_SET_CHANNEL_BLOCKCONFIG 0x7006u  // AlgLink_ScdChblkUpdate
#define ALG_LINK_SCD_CMD_GET_CHANNEL_STATUS 0x7007u       // AlgLink_ScdChStatus

typedef struct __attribute__((packed)) {
    uint8_t sensitivity;  // level 0..8
    uint8_t monitored;    // enable
} AlgLink_ScdblkConfig;

// One channel's analytics settings, 1084 bytes: the analytics block of a
// capture channel's dynamic parameters and the entries of the create
// record. The link takes the channel from chId.
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t mode;  // ALG_LINK_SCD_DETECTMODE_*
    uint32_t frmIgnoreLmtForTamperDetect;
    uint32_t frmEdgeThreshold;
    uint32_t frmSensitivity;   // tamper sensitivity 0..8
    uint32_t blkSensitivityPct;  // 100 in the create record
    uint32_t blkNumBlksInFrame;  // 528
    AlgLink_ScdblkConfig blkConfig[ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME];  // row after row
} AlgLink_ScdChParams;

typedef struct __attribute__((packed)) {
    uint32_t blockId;  // 22 x row + column
    uint32_t sensitivity;
    uint32_t monitorBlock;
} AlgLink_ScdChBlkConfig;

// Block changes of one channel, 6344 bytes.
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t numValidBlock;
    AlgLink_ScdChBlkConfig blkConfig[ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME];
} AlgLink_ScdChblkUpdate;

// 0x7007, 132 bytes.
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t frmResult;
    uint32_t reserved[31];
} AlgLink_ScdChStatus;

typedef struct __attribute__((packed)) {
    uint32_t numPixelsChanged;  // non-zero: motion in the block
    uint32_t level;
} AlgLink_ScdBlkResult;

// One result record per analysed frame, 5288 bytes.
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t frmResult;  // ALG_LINK_SCD_DETECTOR_*
    uint32_t reserved[264];
    AlgLink_ScdBlkResult blkResult[ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME];  // 24 rows of 22
} AlgLink_ScdResult;

typedef struct __attribute__((packed)) {
    uint32_t maxWidth;   // 352
    uint32_t maxHeight;  // 288 (PAL) or 240
    uint32_t maxStride;
    uint32_t numBlkPerRow;  // 22
    uint32_t numBlkPerCol;  // 24
    uint32_t blkWidth;      // 16
    uint32_t blkHeight;     // 12 (PAL) or 10
    uint32_t inputFrameRate;
    uint32_t outputFrameRate;
    uint32_t numSecs2WaitB4Init;
    uint32_t numSecs2WaitB4FrmAlert;
    uint32_t numSecs2WaitAfterFrmAlert;
    uint32_t thresold2WaitB4FrmAlert;
    uint32_t thresold2WaitAfterFrmAlert;
    uint32_t enableMotionNotify;
    uint32_t enableTamperNotify;
    uint32_t numValidChForSCD;  // channels of the input queue analysed
    AlgLink_ScdChParams chDefaultParams[ALG_LINK_SCD_MAX_CH];
} AlgLink_ScdCreateParams;

// Create record, 52752 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams;
    uint32_t enableOSDAlg;
    uint32_t enableSCDAlg;
    AlgLink_ScdCreateParams scdCreateParams;
    uint32_t reserved[158];
} AlgLink_CreateParams;

static_assert(sizeof(AlgLink_ScdblkConfig) == 2, "AlgLink_ScdblkConfig layout");
static_assert(offsetof(AlgLink_ScdChParams, blkConfig) == 28, "AlgLink_ScdChParams layout");
static_assert(sizeof(AlgLink_ScdChParams) == 1084, "AlgLink_ScdChParams layout");
static_assert(sizeof(AlgLink_ScdChBlkConfig) == 12, "AlgLink_ScdChBlkConfig layout");
static_assert(sizeof(AlgLink_ScdChblkUpdate) == 6344, "AlgLink_ScdChblkUpdate layout");
static_assert(sizeof(AlgLink_ScdChStatus) == 132, "AlgLink_ScdChStatus layout");
static_assert(offsetof(AlgLink_ScdResult, frmResult) == 4, "AlgLink_ScdResult layout");
static_assert(offsetof(AlgLink_ScdResult, blkResult) == 1064, "AlgLink_ScdResult layout");
static_assert(sizeof(AlgLink_ScdResult) == 5288, "AlgLink_ScdResult layout");
static_assert(offsetof(AlgLink_ScdCreateParams, chDefaultParams) == 68, "AlgLink_ScdCreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, scdCreateParams) == 20, "AlgLink_CreateParams layout");
static_assert(sizeof(AlgLink_CreateParams) == 52752, "AlgLink_CreateParams layout");
