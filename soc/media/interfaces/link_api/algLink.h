// Analytics (algorithm) link (DSP): per channel a grid of motion blocks and
// a tamper detector; one result record per analysed frame, in bitstream
// buffers of its output queue.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#define SYSTEM_LINK_ID_ALG_0 0x00000021u
#define SYSTEM_LINK_ID_ALG_1 0x00000022u

// On-screen display: the windows of a channel, a 540-byte block.
#define ALG_LINK_OSD_CMD_SET_CHANNEL_WIN_PRM 0x6001u

#define ALG_LINK_SCD_MAX_CH 48
#define ALG_LINK_SCD_CREATE_MAX_CH 16  // channels the create record describes
#define ALG_LINK_OSD_MAX_CH 64
#define ALG_LINK_SCD_GRID_COLS 22
#define ALG_LINK_SCD_GRID_ROWS 24
#define ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME (ALG_LINK_SCD_GRID_COLS * ALG_LINK_SCD_GRID_ROWS)

// Block grid of the scene-change detection of a create record: blocks of
// 32 pixels by 10 lines, or 12 lines when the height is no multiple of 10
// (11 x 24 = 264 for 352 x 240 and 352 x 288).
inline uint32_t AlgLink_scdGridColumns(uint32_t width) { return width / 32; }
inline uint32_t AlgLink_scdGridRows(uint32_t height) { return height % 10 == 0 ? height / 10 : height / 12; }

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
    uint32_t blkNumBlksInFrame;  // blocks of blkConfig in use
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

// On-screen display of one channel, 552 bytes.
typedef struct __attribute__((packed)) {
    uint32_t winWidth;   // 320
    uint32_t winHeight;  // 64
    uint32_t word2;      // 7
    uint32_t chId;
    uint32_t word4;  // 0
    uint32_t reserved[133];
} AlgLink_OsdChParams;

// Scene-change detection settings of the link, 11 words.
typedef struct __attribute__((packed)) {
    uint32_t maxWidth;      // 352
    uint32_t maxHeight;     // 288 (PAL) or 240
    uint32_t processWidth;  // 704
    uint32_t word[8];       // 3, 1, 2, 10, 16, 8, 30, 5
} AlgLink_ScdCreateParams;

// Create record, 52752 bytes.
typedef struct __attribute__((packed)) {
    uint32_t enableOSDAlg;
    uint32_t enableSCDAlg;
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams;  // results (SCD): the DSP IpcBits-out
    uint32_t word20;                       // -1
    AlgLink_OsdChParams osdChParams[ALG_LINK_OSD_MAX_CH];
    AlgLink_ScdCreateParams scdCreateParams;
    AlgLink_ScdChParams scdChParams[ALG_LINK_SCD_CREATE_MAX_CH];
    uint32_t word52740;  // 3
    uint16_t half52744;  // 1
    uint16_t half52746;  // 1
    uint32_t numValidChForSCD;  // channels of the input queue analysed
} AlgLink_CreateParams;

// The defaults every chain writes: no consumer, OSD windows of 320 x 64,
// SCD of 352 x 288 (240 lines when pal is 0) with 264 blocks {4, 0} a channel.
inline void AlgLink_CreateParams_Init(AlgLink_CreateParams* p, bool pal)
{
    std::memset(p, 0, sizeof *p);
    p->outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    p->word20 = SYSTEM_LINK_ID_INVALID;
    for (uint32_t k = 0; k < ALG_LINK_OSD_MAX_CH; ++k) {
        AlgLink_OsdChParams& o = p->osdChParams[k];
        o.winWidth = 320;
        o.winHeight = 64;
        o.word2 = 7;
        o.chId = k;
    }
    AlgLink_ScdCreateParams& s = p->scdCreateParams;
    s.maxWidth = 352;
    s.maxHeight = pal ? 288 : 240;
    s.processWidth = 704;
    static const uint32_t words[8] = {3, 1, 2, 10, 16, 8, 30, 5};
    for (uint32_t i = 0; i < 8; ++i)
        s.word[i] = words[i];
    const uint32_t blocks = AlgLink_scdGridColumns(s.maxWidth) * AlgLink_scdGridRows(s.maxHeight);
    for (uint32_t k = 0; k < ALG_LINK_SCD_CREATE_MAX_CH; ++k) {
        AlgLink_ScdChParams& c = p->scdChParams[k];
        c.chId = k;
        c.mode = 3;
        c.frmSensitivity = 4;
        c.blkSensitivityPct = 100;
        c.blkNumBlksInFrame = blocks;
        for (uint32_t b = 0; b < blocks; ++b)
            c.blkConfig[b] = AlgLink_ScdblkConfig{4, 0};
    }
    p->word52740 = 3;
    p->half52744 = 1;
    p->half52746 = 1;
}

static_assert(sizeof(AlgLink_ScdblkConfig) == 2, "AlgLink_ScdblkConfig layout");
static_assert(offsetof(AlgLink_ScdChParams, blkConfig) == 28, "AlgLink_ScdChParams layout");
static_assert(sizeof(AlgLink_ScdChParams) == 1084, "AlgLink_ScdChParams layout");
static_assert(sizeof(AlgLink_ScdChBlkConfig) == 12, "AlgLink_ScdChBlkConfig layout");
static_assert(sizeof(AlgLink_ScdChblkUpdate) == 6344, "AlgLink_ScdChblkUpdate layout");
static_assert(sizeof(AlgLink_ScdChStatus) == 132, "AlgLink_ScdChStatus layout");
static_assert(offsetof(AlgLink_ScdResult, frmResult) == 4, "AlgLink_ScdResult layout");
static_assert(offsetof(AlgLink_ScdResult, blkResult) == 1064, "AlgLink_ScdResult layout");
static_assert(sizeof(AlgLink_ScdResult) == 5288, "AlgLink_ScdResult layout");
static_assert(sizeof(AlgLink_OsdChParams) == 552, "AlgLink_OsdChParams layout");
static_assert(sizeof(AlgLink_ScdCreateParams) == 44, "AlgLink_ScdCreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, inQueParams) == 8, "AlgLink_CreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, outQueParams) == 16, "AlgLink_CreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, osdChParams) == 24, "AlgLink_CreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, scdCreateParams) == 35352, "AlgLink_CreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, scdChParams) == 35396, "AlgLink_CreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, word52740) == 52740, "AlgLink_CreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, half52744) == 52744, "AlgLink_CreateParams layout");
static_assert(offsetof(AlgLink_CreateParams, numValidChForSCD) == 52748, "AlgLink_CreateParams layout");
static_assert(sizeof(AlgLink_CreateParams) == 52752, "AlgLink_CreateParams layout");
