// Encoder module of the media framework for the board application: the
// encoder parameters of up to 64 channels, the encode-side links, per-channel
// commands to the encoder link and the encoded buffers of the host bits-in link.
#pragma once

#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "mfw_vcodec.h"

#include <cstddef>
#include <cstdint>

// The callbacks of the encoder module: the first function of the record is used.
typedef struct {
    System_IpcCbFxn newDataCb;
} Venc_Callbacks;

int32_t Venc_registerBitsCallback(const Venc_Callbacks* callbacks, void* context);
// The stored bits callback and its context (null when none).
void Venc_getBitsCallback(System_IpcCbFxn* fxn, void** context);

#define VENC_CHN_MAX 64

// Codec types of the module.
#define VENC_CODEC_H264 0u
#define VENC_CODEC_MJPEG 2u

// Dynamic parameter types of Venc_setDynamicParam / Venc_getDynamicParams.
#define VENC_BITRATE 0
#define VENC_FRAMERATE 1
#define VENC_IPRATIO 2
#define VENC_RCALG 3
#define VENC_QPVAL_I 4
#define VENC_QPVAL_P 5
#define VENC_PARAM_7 7
#define VENC_PARAM_8 8
#define VENC_ROI 9
#define VENC_ALL 10

// One channel, 180 bytes.
typedef struct __attribute__((packed)) {
    uint32_t dynWord0;
    uint32_t dynWord1;
    uint32_t encWord2;
    uint32_t encWord3;
    uint32_t encWord4;  // 3
    int32_t encWord5;   // -1
    uint16_t encHalf12;
    uint16_t pad;
    uint32_t encWord7;
    uint32_t encWord8;  // 1
    uint32_t frameRate;       // frames per second
    uint32_t bitRate;         // bits per second
    uint32_t gopLength;
    uint32_t inputFrameRate;
    uint32_t encWord13;       // rate control: 1 constant bit rate, 0 variable
    int32_t qpMin;
    int32_t qpMax;
    int32_t qpInit;
    uint32_t encWord17;  // 8
    uint32_t encWord18;
    uint32_t roiCount;  // at most 4
    uint32_t roiPrm[6][4];
    uint32_t curCodec;  // codec type the channel was created or last enabled with
} Venc_ChnParams;

typedef struct __attribute__((packed)) {
    Venc_ChnParams encChParams[VENC_CHN_MAX];
    uint32_t profile[VENC_CHN_MAX];  // H.264 profile number of codec 0 (default 100)
    uint32_t mainStreamChannels;
    uint32_t secondStreamChannels;
    uint32_t extraCount;
} Venc_Params;

static_assert(offsetof(Venc_ChnParams, encHalf12) == 24, "Venc_ChnParams layout");
static_assert(offsetof(Venc_ChnParams, frameRate) == 36, "Venc_ChnParams layout");
static_assert(offsetof(Venc_ChnParams, inputFrameRate) == 48, "Venc_ChnParams layout");
static_assert(offsetof(Venc_ChnParams, qpMin) == 56, "Venc_ChnParams layout");
static_assert(offsetof(Venc_ChnParams, roiCount) == 76, "Venc_ChnParams layout");
static_assert(offsetof(Venc_ChnParams, roiPrm) == 80, "Venc_ChnParams layout");
static_assert(offsetof(Venc_ChnParams, curCodec) == 176, "Venc_ChnParams layout");
static_assert(sizeof(Venc_ChnParams) == 180, "Venc_ChnParams layout");
static_assert(offsetof(Venc_Params, profile) == 11520, "Venc_Params layout");
static_assert(offsetof(Venc_Params, mainStreamChannels) == 11776, "Venc_Params layout");
static_assert(sizeof(Venc_Params) == 11788, "Venc_Params layout");

typedef struct {
    uint32_t encId;
    uint32_t ipcBitsInHostId;
    uint32_t ipcBitsOutId;
    uint32_t ipcFramesInId;
    uint32_t ipcFramesOutVpssId;
    System_IpcCbFxn bitsCbFxn;
    void* bitsCbArg;
    Venc_Params vencConfig;
} VencModuleContext;

// The chain builder writes the link ids it creates here.
extern VencModuleContext gVencModuleContext;

// The 88-byte channel create entry of a channel record for a codec type and
// H.264 profile number (the create record's entries and 0x5013).
void Venc_fillChnCreatePrm(const Venc_ChnParams* chn, uint32_t codec, uint32_t profile, EncLink_ChCreateParams* out);

int32_t Venc_paramsInit(Venc_Params* params);
int32_t Venc_init(const Venc_Params* params);
int32_t Venc_exit(int32_t value);
int32_t Venc_getParams(Venc_Params* params);
uint32_t Venc_getMainStreamChannels();
uint32_t Venc_getSecondStreamChannels();
uint32_t Venc_getExtraCount();

// Re-creates a channel with a codec (0x5013); nothing when the channel has
// that codec already. The codec is recorded only when the link took it.
int32_t Venc_enableChn(const Venc_ChnParams* params, uint32_t codec, uint32_t profile, uint32_t channel);
int32_t Venc_disableChn(uint32_t channel);
int32_t Venc_sendChnCmd500F(uint32_t channel);
int32_t Venc_sendChnCmd5007(uint32_t channel, uint32_t unused);
int32_t Venc_snapshot(uint32_t channel);
int32_t Venc_setInputFrameRate(uint32_t channel, uint32_t value);
// prm points at the frameRate field of a Venc_ChnParams. Channel 64 or
// more: -1, nothing sent.
int32_t Venc_setDynamicParam(uint32_t channel, uint32_t unused, const uint32_t* prm, uint32_t type);
int32_t Venc_getDynamicParams(uint32_t channel, uint32_t unused, uint32_t* out, uint32_t type);

int32_t Venc_getFullVideoBitStreamBufs(Vcodec_BitsBufList* bufList, uint32_t timeout);
int32_t Venc_putEmptyVideoBitStreamBufs(const Vcodec_BitsBufList* bufList);

int32_t Venc_start();
int32_t Venc_stop();
int32_t Venc_delete();
// Builds the stock encode chain from {producer link, producer queue}: 0, or
// the status of the first link creation that failed (none after it is made).
int32_t Venc_create(const System_LinkInQueParams* inQue);
