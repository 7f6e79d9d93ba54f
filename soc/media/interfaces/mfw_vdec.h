// Decoder module of the media framework for the board application: decoder
// parameters, the decode-side link ids and the decoder-to-display channel maps.
#pragma once

#include "link_api/decLink.h"

#include <cstddef>
#include <cstdint>

#define VDEC_CHN_MAX 64
#define VDEC_DISPLAY_MAX 4

typedef struct __attribute__((packed)) {
    uint32_t maxWidth;
    uint32_t maxHeight;
    uint32_t decPrmA;
    uint32_t decPrmB;
    uint32_t codec;  // 66 H.264, 77 MPEG-4, 88 MJPEG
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
