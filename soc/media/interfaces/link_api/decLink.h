// Decoder link (VIDEO-M3): decodes the bitstream channels of its input queue.
#pragma once

#include "link_api/system.h"

#include <cstddef>
#include <cstdint>

#define SYSTEM_LINK_ID_VDEC_0 0x10000022u

#define DEC_LINK_MAX_CH 64

// Format codes of a channel create entry. 24 is the code the board sends for
// its MJPEG channels (codec letter 77); the decoder takes 24 and 6 as MJPEG.
#define DEC_LINK_FORMAT_MJPEG 6u
#define DEC_LINK_FORMAT_H264 9u
#define DEC_LINK_FORMAT_MJPEG_BOARD 24u
// Former name of 24, kept for the chain builder; it decodes as MJPEG.
#define DEC_LINK_FORMAT_MPEG4 DEC_LINK_FORMAT_MJPEG_BOARD

#define DEC_LINK_CMD_PRINT_STATISTICS 0x2001u
#define DEC_LINK_CMD_ENABLE_CHANNEL 0x2002u   // DecLink_ChannelInfo
#define DEC_LINK_CMD_DISABLE_CHANNEL 0x2003u  // DecLink_ChannelInfo
#define DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS 0x2004u
#define DEC_LINK_CMD_SET_TRICKPLAYCONFIG 0x2005u  // DecLink_TPlayConfig
#define DEC_LINK_CMD_CREATE_CHANNEL 0x2007u       // DecLink_ChOpenParams
#define DEC_LINK_CMD_DELETE_CHANNEL 0x2008u       // DecLink_ChannelInfo
#define DEC_LINK_CMD_GET_BUFFER_STATISTICS 0x2009u  // DecLink_BufferStats
#define DEC_LINK_CMD_200A 0x200au

typedef struct __attribute__((packed)) {
    uint32_t chId;
} DecLink_ChannelInfo;

// One channel, 56 bytes.
typedef struct __attribute__((packed)) {
    uint32_t format;  // DEC_LINK_FORMAT_*
    uint32_t profile;
    uint32_t targetMaxWidth;
    uint32_t targetMaxHeight;
    uint32_t word16;
    uint32_t defaultFrameRate;
    uint32_t defaultBitRate;
    uint32_t word28;  // 1
    uint32_t word32;
    uint32_t word36;  // -1
    uint32_t word40;  // 1
    uint32_t word44;
    uint32_t word48;
    uint32_t word52;
} DecLink_ChCreateParams;

// Create record, 3596 bytes.
typedef struct __attribute__((packed)) {
    System_LinkInQueParams inQueParams;
    System_LinkOutQueParams outQueParams;
    DecLink_ChCreateParams chCreateParams[DEC_LINK_MAX_CH];
} DecLink_CreateParams;

// The record's defaults: every channel entry +28 1, +36 none, +40 1.
inline void DecLink_CreateParams_Init(DecLink_CreateParams* p)
{
    *p = DecLink_CreateParams{};
    for (DecLink_ChCreateParams& e : p->chCreateParams) {
        e.word28 = 1;
        e.word36 = SYSTEM_LINK_ID_INVALID;
        e.word40 = 1;
    }
}

// 0x2007, 108 bytes: a channel opened at run time; createPrm at +52.
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t word4[6];
    uint32_t width;   // +28
    uint32_t height;  // +32
    uint32_t word36[3];
    uint32_t word48;
    DecLink_ChCreateParams createPrm;
} DecLink_ChOpenParams;

// 0x200a.
typedef struct __attribute__((packed)) {
    uint16_t value16;
    uint16_t pad;
    uint32_t value32;
} DecLink_Cmd200A;

typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t speed;  // x 30
    uint32_t base;   // 30
} DecLink_TPlayConfig;

typedef struct __attribute__((packed)) {
    uint32_t numCh;
    uint32_t chId[DEC_LINK_MAX_CH];
    struct __attribute__((packed)) {
        uint32_t numInBufQueCount;
        uint32_t numOutBufQueCount;
    } stats[DEC_LINK_MAX_CH];
} DecLink_BufferStats;

static_assert(sizeof(DecLink_ChCreateParams) == 56, "DecLink_ChCreateParams layout");
static_assert(offsetof(DecLink_CreateParams, chCreateParams) == 12, "DecLink_CreateParams layout");
static_assert(sizeof(DecLink_CreateParams) == 3596, "DecLink_CreateParams layout");
static_assert(offsetof(DecLink_ChOpenParams, width) == 28, "DecLink_ChOpenParams layout");
static_assert(offsetof(DecLink_ChOpenParams, word48) == 48, "DecLink_ChOpenParams layout");
static_assert(offsetof(DecLink_ChOpenParams, createPrm) == 52, "DecLink_ChOpenParams layout");
static_assert(sizeof(DecLink_ChOpenParams) == 108, "DecLink_ChOpenParams layout");
static_assert(sizeof(DecLink_Cmd200A) == 8, "DecLink_Cmd200A layout");
static_assert(sizeof(DecLink_TPlayConfig) == 12, "DecLink_TPlayConfig layout");
static_assert(sizeof(DecLink_BufferStats) == 772, "DecLink_BufferStats layout");
