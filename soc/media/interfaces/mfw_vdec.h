// Decoder module of the media framework for the board application: decoder
// parameters, the decode-side link ids and the decoder-to-display channel maps.
#pragma once

#include "link_api/decLink.h"
#include "link_api/ipcLink.h"
#include "mfw_vcodec.h"

#include <cstddef>
#include <cstdint>

#define VDEC_CHN_MAX 64
#define VDEC_DISPLAY_MAX 4

// Codec letters of a channel: 66 H.264 (format 9); 77, which the board uses
// for MJPEG (format 24); 88 MJPEG (format 6).
#define VDEC_CODEC_H264 66u
#define VDEC_CODEC_M 77u
#define VDEC_CODEC_MJPEG 88u

typedef struct __attribute__((packed)) {
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t decPrmA;
    uint32_t decPrmB;
    uint32_t codec;  // VDEC_CODEC_*
    uint32_t targetFrameRate;
    uint32_t targetBitRate;
} Vdec_ChnParams;

typedef struct __attribute__((packed)) {
    uint32_t numChn;
    uint16_t decChnParamsOverride;
    uint16_t pad;
    Vdec_ChnParams decChannelParams[VDEC_CHN_MAX];
} Vdec_Params;

static_assert(sizeof(Vdec_ChnParams) == 28, "Vdec_ChnParams layout");
static_assert(offsetof(Vdec_Params, decChannelParams) == 8, "Vdec_Params layout");
static_assert(sizeof(Vdec_Params) == 1800, "Vdec_Params layout");

typedef struct {
    uint32_t decId;
    uint32_t ipcBitsInRTOSId;
    uint32_t ipcBitsOutHLOSId;
    uint32_t ipcFramesOutVideoId;
    uint32_t ipcFramesInVpssId;
    Vdec_Params vdecConfig;
    int32_t dec2DispMap[VDEC_DISPLAY_MAX][VDEC_CHN_MAX];  // -1: none
} VdecModuleContext;

// The chain builder writes the link ids it creates here.
extern VdecModuleContext gVdecModuleContext;

// Defaults; returns 30.
int32_t Vdec_paramsInit(Vdec_Params* params);
int32_t Vdec_init(const Vdec_Params* params);
int32_t Vdec_exit();

typedef struct {
    uint32_t decCh;
    uint32_t dispCh;
} Vdec_Dec2DispPair;

int32_t Vdec_setDec2DispMap(uint32_t displayId, uint32_t numPairs, const Vdec_Dec2DispPair* pairs);
int32_t MultiCh_setDec2DispMap(uint32_t displayId, uint32_t numChn, uint32_t decChStart, uint32_t dispChStart);
int32_t MultiCh_getDec2DispMap(uint32_t displayId, uint32_t decCh, uint32_t* dispCh);

// One channel opened at run time (Vdec_createChn).
typedef struct __attribute__((packed)) {
    uint32_t chId;
    uint32_t decPrmC;
    uint32_t codec;  // VDEC_CODEC_*
    uint32_t word3;
    uint32_t width;
    uint32_t height;
    uint32_t targetFrameRate;
    uint32_t targetBitRate;
    uint32_t decPrmD;
    uint32_t decPrmE;
    uint32_t numBufs;  // bitstream buffers of the channel's pool
    uint32_t decPrmF;
    uint32_t decPrmG;
} Vdec_ChnCreateParams;
static_assert(sizeof(Vdec_ChnCreateParams) == 52, "Vdec_ChnCreateParams layout");

// The whole decode chain for the stock custom use case; outQue receives
// where the decoded pictures leave it. 0, or the status of the first link
// creation that failed (none after it is made).
int32_t Vdec_create(System_LinkInQueParams* outQue, uint32_t nextLinkId, uint32_t chPrm44, uint32_t chPrm32);
// Each link that exists, the host link started last and stopped first.
int32_t Vdec_start();
int32_t Vdec_stop();
int32_t Vdec_delete();

// Opening and closing a channel while the chain runs: the decoder's channel,
// then the bitstream pool of the host link. -1 for an unknown codec letter.
int32_t Vdec_createChn(const Vdec_ChnCreateParams* prm);
int32_t Vdec_deleteChn(uint32_t chId);
int32_t Vdec_enableChn(uint32_t chId);
int32_t Vdec_disableChn(uint32_t chId);
int32_t Vdec_setChnSpeed(uint32_t chId, uint32_t speed);
int32_t Vdec_decCmd200A(uint32_t value32, uint16_t value16);
// The caller fills numCh and chId[]; the decoder fills the counts.
int32_t Vdec_getBufferStatistics(DecLink_BufferStats* stats);
// *allFree = 1 when every pool of the host link holds all its buffers.
int32_t Vdec_checkAllBufsFree(uint32_t* allFree);

// The channels of the host bitstream link's input queue.
typedef struct __attribute__((packed)) {
    uint32_t numCh;
    struct __attribute__((packed)) {
        uint32_t width;
        uint32_t height;
    } chInfo[VDEC_CHN_MAX];
} Vdec_ChannelInfoList;

int32_t Vdec_copyChannelInfo(Vdec_ChannelInfoList* out);
// Empty bitstream buffers by channel or by size (at most 64: a larger
// request is clamped, in req too); bufList->numBufs may be 0.
int32_t Vdec_getEmptyVideoBitStreamBufs(Vdec_BufRequest* req, Vcodec_BitsBufList* bufList);
// Filled buffers to the decoder.
int32_t Vdec_putFullVideoBitStreamBufs(Vcodec_BitsBufList* bufList);
