// Links of the media framework: link ids, processor ids, generic link
// commands and the description of a link's output queues (the reply of
// SYSTEM_CMD_GET_INFO). The records cross the boundary to the other cores
// byte for byte: little-endian, packed.
#pragma once

#include <cstddef>
#include <cstdint>

// Processors. A link id carries its processor in bits 31..28.
#define SYSTEM_PROC_DSP 0
#define SYSTEM_PROC_M3VIDEO 1
#define SYSTEM_PROC_M3VPSS 2
#define SYSTEM_PROC_HOST 3
#define SYSTEM_PROC_MAX 4

typedef uint32_t System_LinkId;
typedef uint32_t System_LinkCmd;

#define SYSTEM_LINK_ID_INVALID 0xffffffffu
// Links per processor: a link index lies below this.
#define SYSTEM_LINK_ID_MAX 64
#define SYSTEM_LINK_ID_PROC_SHIFT 28
#define SYSTEM_LINK_ID_INDEX_MASK 0x0fffffffu
#define SYSTEM_GET_PROC_ID(linkId) ((uint32_t)(linkId) >> SYSTEM_LINK_ID_PROC_SHIFT)
#define SYSTEM_GET_LINK_INDEX(linkId) ((uint32_t)(linkId) & SYSTEM_LINK_ID_INDEX_MASK)
#define SYSTEM_MAKE_LINK_ID(procId, index) \
    (((uint32_t)(procId) << SYSTEM_LINK_ID_PROC_SHIFT) | ((uint32_t)(index) & SYSTEM_LINK_ID_INDEX_MASK))

// The system link of each processor.
#define SYSTEM_LINK_ID_DSP 0x0000003fu
#define SYSTEM_LINK_ID_M3VIDEO 0x1000003fu
#define SYSTEM_LINK_ID_M3VPSS 0x2000003fu
#define SYSTEM_LINK_ID_HOST 0x3000003fu

// Generic link commands; link-specific commands use other numbers.
#define SYSTEM_CMD_CREATE 0u
#define SYSTEM_CMD_START 1u
#define SYSTEM_CMD_STOP 2u
#define SYSTEM_CMD_DELETE 3u
#define SYSTEM_CMD_NEW_DATA 4u
#define SYSTEM_CMD_GET_INFO 5u

// Commands of the other cores' system links.
#define SYSTEM_COMMON_CMD_STATS_ENABLE 0x9000u
#define SYSTEM_COMMON_CMD_STATS_DISABLE 0x9001u
#define SYSTEM_COMMON_CMD_STATS_RESET 0x9002u
#define SYSTEM_COMMON_CMD_STATS_PRINT 0x9004u
#define SYSTEM_COMMON_CMD_CORE_STATUS 0x900fu
#define SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP 0x9008u  // 1180 bytes
#define SYSTEM_M3VIDEO_CMD_9010 0x9010u                  // 1180 bytes
#define SYSTEM_M3VIDEO_CMD_9011 0x9011u                  // 20 bytes
#define SYSTEM_M3VIDEO_CMD_9012 0x9012u                  // 12 bytes
#define SYSTEM_M3VPSS_CMD_9009 0x9009u
#define SYSTEM_M3VPSS_CMD_900A 0x900au
#define SYSTEM_M3VPSS_CMD_900B 0x900bu
#define SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES 0xa000u
#define SYSTEM_M3VPSS_CMD_GET_PLATFORM_INFO 0xa001u
#define SYSTEM_M3VPSS_CMD_CONFIGURE_DISPLAY 0xa002u    // the display record
#define SYSTEM_M3VPSS_CMD_DECONFIGURE_DISPLAY 0xa003u  // the same record
#define SYSTEM_M3VPSS_CMD_DISPLAY_SHIFT 0xa006u        // one device entry of the display record

// Output queues of one link and channels of one queue.
#define SYSTEM_MAX_OUT_QUE 6
#define SYSTEM_MAX_CH_PER_OUT_QUE 64
// Largest frame side a channel describes.
#define SYSTEM_MAX_FRAME_SIDE 4096

// memType of a channel.
#define SYSTEM_MT_NONTILEDMEM 0u
#define SYSTEM_MT_TILEDMEM 1u

// One channel of an output queue. The words named by position are the
// producing link's own; the host copies them unchanged.
typedef struct __attribute__((packed)) {
    uint32_t word0;
    uint32_t word1;
    uint32_t pixelFormat;
    uint32_t memType;
    uint32_t word4;
    uint32_t word5;
    uint32_t width;
    uint32_t height;
    uint32_t lineStride[3];
    uint32_t word11;
} System_LinkChInfo;

typedef struct __attribute__((packed)) {
    uint32_t numCh;  // at most SYSTEM_MAX_CH_PER_OUT_QUE
    System_LinkChInfo chInfo[SYSTEM_MAX_CH_PER_OUT_QUE];
} System_LinkQueInfo;

typedef struct __attribute__((packed)) {
    uint32_t numQue;  // at most SYSTEM_MAX_OUT_QUE; 0: a link without outputs
    System_LinkQueInfo queInfo[SYSTEM_MAX_OUT_QUE];
} System_LinkInfo;

static_assert(sizeof(System_LinkChInfo) == 48, "System_LinkChInfo layout");
static_assert(offsetof(System_LinkChInfo, pixelFormat) == 8, "System_LinkChInfo layout");
static_assert(offsetof(System_LinkChInfo, memType) == 12, "System_LinkChInfo layout");
static_assert(offsetof(System_LinkChInfo, width) == 24, "System_LinkChInfo layout");
static_assert(offsetof(System_LinkChInfo, height) == 28, "System_LinkChInfo layout");
static_assert(offsetof(System_LinkChInfo, lineStride) == 32, "System_LinkChInfo layout");
static_assert(offsetof(System_LinkChInfo, word11) == 44, "System_LinkChInfo layout");
static_assert(sizeof(System_LinkQueInfo) == 3076, "System_LinkQueInfo layout");
static_assert(offsetof(System_LinkQueInfo, chInfo) == 4, "System_LinkQueInfo layout");
static_assert(sizeof(System_LinkInfo) == 18460, "System_LinkInfo layout");
static_assert(offsetof(System_LinkInfo, queInfo) == 4, "System_LinkInfo layout");

// Where a link takes its input from, and where an output queue goes.
typedef struct __attribute__((packed)) {
    uint32_t prevLinkId;
    uint32_t prevLinkQueId;
} System_LinkInQueParams;

typedef struct __attribute__((packed)) {
    uint32_t nextLink;  // SYSTEM_LINK_ID_INVALID: the queue has no consumer
} System_LinkOutQueParams;

static_assert(sizeof(System_LinkInQueParams) == 8, "System_LinkInQueParams layout");
static_assert(sizeof(System_LinkOutQueParams) == 4, "System_LinkOutQueParams layout");

// Data formats of a channel (System_LinkChInfo::pixelFormat, create records).
#define SYSTEM_DF_YUV422I_UYVY 0u
#define SYSTEM_DF_YUV422I_YUYV 1u
#define SYSTEM_DF_YUV422SP_UV 4u
#define SYSTEM_DF_YUV420SP_UV 7u
#define SYSTEM_DF_BITSTREAM 0x1007u
