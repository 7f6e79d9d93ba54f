// Capture side of the media framework for the board application: captured
// frames and bitstream buffers as the application receives them, and the
// callback the host frames-in link calls when frames arrived.
#pragma once

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/ipcLink.h"
#include "mfw_vcap_device.h"

#include <cstddef>
#include <cstdint>

// One bitstream buffer; only the first 44 bytes are written.
typedef struct __attribute__((packed)) {
    uint32_t handle;  // the element's address
    uint32_t channel;
    uint32_t capacity;
    uint32_t filledSize;
    uint32_t dataAddr;
    uint32_t phyAddr;
    uint32_t stamp;
    uint32_t stampHigh;
    uint32_t stampLow;
    uint32_t bufWord20;
    uint32_t bufWord21;
    uint8_t reserved[4228];
} Vcap_BitsBuf;

typedef struct __attribute__((packed)) {
    uint32_t numBufs;  // at most VIDBITSTREAM_MAX_BITSTREAM_BUFS
    Vcap_BitsBuf bufs[VIDBITSTREAM_MAX_BITSTREAM_BUFS];
} Vcap_BitsBufList;

// One captured frame; the reserved words are not written.
typedef struct __attribute__((packed)) {
    uint32_t addr[2][3];
    uint32_t phyAddr[2][3];
    uint32_t channelNum;
    uint32_t reserved0;
    uint32_t word16;  // element words carried to the application
    uint32_t word17;
    uint32_t word18;
    uint32_t word19;
    uint32_t word20;
    uint32_t word21;
    uint32_t word22;
    uint32_t reserved1;
    uint32_t word25;
    uint32_t word26;
    uint32_t handle;  // the element's address
    uint32_t reserved2;
} Vcap_FrameBuf;

typedef struct __attribute__((packed)) {
    uint32_t numFrames;  // at most VIDFRAME_MAX_FRAME_BUFS
    uint32_t reserved;
    Vcap_FrameBuf frames[VIDFRAME_MAX_FRAME_BUFS];
} Vcap_FrameBufList;

static_assert(sizeof(Vcap_BitsBuf) == 4272, "Vcap_BitsBuf layout");
static_assert(offsetof(Vcap_BitsBuf, bufWord21) == 40, "Vcap_BitsBuf layout");
static_assert(offsetof(Vcap_BitsBufList, bufs) == 4, "Vcap_BitsBufList layout");
static_assert(sizeof(Vcap_FrameBuf) == 104, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, phyAddr) == 24, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, channelNum) == 48, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, word16) == 56, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, word22) == 80, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, word25) == 88, "Vcap_FrameBuf layout");
static_assert(offsetof(Vcap_FrameBuf, handle) == 96, "Vcap_FrameBuf layout");
static_assert(sizeof(Vcap_FrameBufList) == 8 + 16 * 104, "Vcap_FrameBufList layout");

// Fills the written part of buf from a received element at elemAddr.
static inline void Vcap_fillBitsBuf(Vcap_BitsBuf* buf, const System_IpcBitsListElem* elem, uint32_t elemAddr)
{
    const System_BitBuf& b = elem->bitBuf;
    buf->handle = elemAddr;
    buf->channel = b.channelNum;
    buf->capacity = b.capacity;
    buf->filledSize = b.filledSize;
    buf->dataAddr = b.addr;
    buf->phyAddr = b.phyAddr;
    buf->stamp = b.stamp;
    buf->stampHigh = b.stampHigh;
    buf->stampLow = b.stampLow;
    buf->bufWord20 = b.word20;
    buf->bufWord21 = b.word21;
}

// Fills the written part of frame from a frame copy of the element at elemAddr.
static inline void Vcap_fillFrameBuf(Vcap_FrameBuf* frame, const System_FrameBuf* elem, uint32_t elemAddr)
{
    for (int f = 0; f < 2; f++) {
        for (int p = 0; p < 3; p++) {
            frame->addr[f][p] = elem->addr[f][p];
            frame->phyAddr[f][p] = elem->phyAddr[f][p];
        }
    }
    frame->channelNum = elem->channelNum;
    frame->word16 = elem->width;
    frame->word17 = elem->height;
    frame->word18 = elem->pitch;
    frame->word19 = elem->captureTimeLow;
    frame->word20 = elem->captureTimeHigh;
    frame->word21 = elem->word21;
    frame->word22 = elem->word22;
    frame->word25 = elem->word25;
    frame->word26 = elem->word26;
    frame->handle = elemAddr;
}

// The callbacks of the capture module: the first function of the record is used.
typedef struct {
    System_IpcCbFxn newDataCb;
} Vcap_Callbacks;

// Stores the callback that the host frames-in link gets in its create record.
int32_t Vcap_registerFramesCallback(const Vcap_Callbacks* callbacks, void* context);
// The stored frames callback and its context (null when none).
void Vcap_getFramesCallback(System_IpcCbFxn* fxn, void** context);

// One decoder chip as the application describes it.
typedef Vcap_DeviceCreatePrm Vcap_VideoDecoderDesc;

// Capture parameters.
#define VCAP_DEVICE_PARAMS_MAX 4
#define VCAP_CHN_MAX 48

typedef struct __attribute__((packed)) {
    uint16_t devEnable;
    uint16_t pad;
    uint32_t devWord1;
    uint32_t devWord2;
    uint32_t devWord3;  // standard code: 1 PAL, 0 NTSC, 2 automatic (default)
} Vcap_DeviceParams;

// Parameter types of Vcap_setChnParam / Vcap_getChnDynamicParam.
#define VCAP_CONTRAST 0
#define VCAP_SATURATION 1
#define VCAP_BRIGHTNESS 2
#define VCAP_HUE 3
#define VCAP_SHARPNESS 4
#define VCAP_RESOLUTION 5
#define VCAP_OSDWINPRM 9
#define VCAP_SCDMODE 11
#define VCAP_SCDSENSITIVITY 12
#define VCAP_SCDGETALLCHFRAMESTATUS 13
#define VCAP_SCD_14 14
#define VCAP_SCD_15 15
#define VCAP_SCDBLOCKCONFIG 16
#define VCAP_BLINDINFO 17
#define VCAP_CAPTURE_PRM 18
#define VCAP_ALL 19

// One channel's dynamic parameters, as Vcap_setChnParam reads them.
typedef struct __attribute__((packed)) {
    int32_t contrast;  // 0..255
    int32_t saturation;
    int32_t brightness;
    int32_t hue;
    int32_t sharpness;
    void* osdPrm;  // 540-byte block for VCAP_OSDWINPRM
#if UINTPTR_MAX == 0xffffffffu
    uint32_t osdPrmPad;
#endif
    AlgLink_ScdChParams scdBlockPrm;   // VCAP_SCDMODE, VCAP_SCDSENSITIVITY, 14, 15
    AlgLink_ScdChblkUpdate scdChPrm;   // VCAP_SCDBLOCKCONFIG
    AlgLink_ScdChStatus scdStatus;     // VCAP_SCDGETALLCHFRAMESTATUS reply
    CaptureLink_BlindInfo captureChPrm;  // VCAP_BLINDINFO
    uint32_t scaleMode;  // VCAP_RESOLUTION: 1 main stream, 2 sub stream, 3
    uint32_t outWidth;
    uint32_t outHeight;
    uint32_t capPrm1;  // VCAP_CAPTURE_PRM
    uint32_t capPrm2;
    uint32_t capPrm3;
} Vcap_ChnDynamicParams;

// One channel of the capture parameters: stream flags, then its dynamic parameters.
typedef struct __attribute__((packed)) {
    uint32_t chnWord0;
    uint16_t streamFlag0;
    uint16_t streamFlag1;
    uint32_t chnWord2[10];
    Vcap_ChnDynamicParams dynamicParams;
} Vcap_ChnParams;

typedef struct __attribute__((packed)) {
    Vcap_DeviceParams deviceParams[VCAP_DEVICE_PARAMS_MAX];
    Vcap_ChnParams channelParams[VCAP_CHN_MAX];
    uint32_t numChn;      // capture channels
    uint32_t tailWord;    // number of decoder devices
    uint32_t enableVideoDecoderDevices;  // 1: the decoder chips are driven
} Vcap_Params;

static_assert(sizeof(Vcap_DeviceParams) == 16, "Vcap_DeviceParams layout");
static_assert(offsetof(Vcap_ChnDynamicParams, osdPrm) == 20, "Vcap_ChnDynamicParams layout");
static_assert(offsetof(Vcap_ChnDynamicParams, scdBlockPrm) == 28, "Vcap_ChnDynamicParams layout");
static_assert(offsetof(Vcap_ChnDynamicParams, scdChPrm) == 1112, "Vcap_ChnDynamicParams layout");
static_assert(offsetof(Vcap_ChnDynamicParams, scdStatus) == 7456, "Vcap_ChnDynamicParams layout");
static_assert(offsetof(Vcap_ChnDynamicParams, captureChPrm) == 7588, "Vcap_ChnDynamicParams layout");
static_assert(offsetof(Vcap_ChnDynamicParams, scaleMode) == 7984, "Vcap_ChnDynamicParams layout");
static_assert(offsetof(Vcap_ChnDynamicParams, capPrm3) == 8004, "Vcap_ChnDynamicParams layout");
static_assert(sizeof(Vcap_ChnDynamicParams) == 8008, "Vcap_ChnDynamicParams layout");
static_assert(offsetof(Vcap_ChnParams, streamFlag0) == 4, "Vcap_ChnParams layout");
static_assert(offsetof(Vcap_ChnParams, dynamicParams) == 48, "Vcap_ChnParams layout");
static_assert(sizeof(Vcap_ChnParams) == 8056, "Vcap_ChnParams layout");
static_assert(offsetof(Vcap_Params, deviceParams[1].devWord3) == 28, "Vcap_Params layout");
static_assert(offsetof(Vcap_Params, channelParams) == 64, "Vcap_Params layout");
static_assert(offsetof(Vcap_Params, channelParams[0].dynamicParams) == 112, "Vcap_Params layout");
static_assert(offsetof(Vcap_Params, numChn) == 386752, "Vcap_Params layout");
static_assert(offsetof(Vcap_Params, tailWord) == 386756, "Vcap_Params layout");
static_assert(sizeof(Vcap_Params) == 386764, "Vcap_Params layout");

// Link-id slots of the capture module (SYSTEM_LINK_ID_INVALID when not set).
#define VCAP_SLOT_ALG_OTHER 0     // algorithm link of use cases other than 0 and 16
#define VCAP_SLOT_ALG 1           // algorithm (analytics) link of use cases 0 and 16
#define VCAP_SLOT_VPSS_0 2        // 2..5: further VPSS links (the board's NSFs in 2, 3)
#define VCAP_SLOT_SCLR_0 6        // 6, 7: scaler links
#define VCAP_SLOT_SCLR_1 7
#define VCAP_SLOT_DEI_0 8         // 8..11: DEI links, one per 8 channels
#define VCAP_SLOT_LINK_12 12      // 12..17, 20: further capture-side links
#define VCAP_SLOT_LINK_13 13
#define VCAP_SLOT_LINK_14 14
#define VCAP_SLOT_LINK_15 15
#define VCAP_SLOT_LINK_16 16
#define VCAP_SLOT_LINK_17 17
#define VCAP_SLOT_IPC_FRAMES_IN_HOST 18  // host frames-in link of the frame calls
#define VCAP_SLOT_IPC_BITS_IN_HOST 19    // host bits-in link of the bitstream calls
#define VCAP_SLOT_LINK_20 20
#define VCAP_SLOT_MAX 21

typedef struct {
    uint32_t captureId;
    uint32_t slotId[VCAP_SLOT_MAX];
    uint32_t numChn;
    Vcap_Params vcapConfig;
    System_IpcCbFxn callbackFxn;  // called by Vcap_ipcFramesInCbFxn
    void* callbackArg;
    System_IpcCbFxn framesCbFxn;  // what the host frames-in create record gets
    void* framesCbArg;
    Vcap_VideoSourceStatus videoStatus;
    uint16_t palMode;
    uint16_t captureCtrlEnable;
} VcapModuleContext;

// The chain builder writes the link ids it creates here.
extern VcapModuleContext gVcapModuleContext;

int32_t Vcap_paramsInit(Vcap_Params* params);
// Link ids invalid, callbacks cleared; params copied (null: the defaults).
int32_t Vcap_init(const Vcap_Params* params);
int32_t Vcap_exit(int32_t value);
uint32_t Vcap_getNumChannels();
// Index out of range (4 devices, 48 channels) or null record: -1.
int32_t Vcap_getDeviceParams(uint32_t index, Vcap_DeviceParams* out);
int32_t Vcap_setDeviceParams(uint32_t index, const Vcap_DeviceParams* in);
int32_t Vcap_getChnParams(uint32_t channel, Vcap_ChnParams* out);
int32_t Vcap_setChnParams(uint32_t channel, const Vcap_ChnParams* in);

int32_t Vcap_registerCallback(const Vcap_Callbacks* callbacks, void* context);
// The host frames-in link's callback: calls the registered callback.
void Vcap_ipcFramesInCbFxn(void* context);

int32_t Vcap_start();
int32_t Vcap_stop();
int32_t Vcap_delete();

int32_t Vcap_configVideoDecoder(const Vcap_DeviceCreatePrm* descs, uint32_t count);
int32_t Vcap_deleteVideoDecoder();
int32_t Vcap_getVideoSourceStatus(Vcap_VideoSourceStatus* out);
int32_t Vcap_setVideoSourceStatus(const Vcap_VideoSourceStatus* status);
int32_t Vcap_detectPalMode();
int32_t Vcap_isPalMode();
int32_t Vcap_setVideoSystem(uint32_t tvSystem);
int32_t Vcap_setColor(int32_t contrast, int32_t brightness, int32_t saturation, int32_t hue, int32_t sharpness,
                      uint32_t channel);
int32_t Vcap_setAudioParams(uint32_t numChannels, uint32_t sampleRate, uint32_t volume);
int32_t Vcap_setAudioVolume(uint32_t channel, uint32_t volume);
int32_t Vcap_detectVideo();

int32_t Vcap_setChnParam(uint32_t channel, const Vcap_ChnDynamicParams* prm, uint32_t type);
int32_t Vcap_getChnDynamicParam(uint32_t channel, Vcap_ChnDynamicParams* prm, uint32_t type);
int32_t Vcap_setStreamPrm(uint32_t channel, uint32_t stream, uint32_t value1, uint32_t value2);
int32_t Vcap_setStreamEnable(uint32_t channel, uint32_t stream, uint32_t enable);
int32_t Vcap_enableChannel(uint32_t channel, uint32_t stream);
int32_t Vcap_disableChannel(uint32_t channel, uint32_t stream);
int32_t Vcap_captureCmd100C(uint32_t value);
int32_t Vcap_scalerCmd7007(uint32_t value1, uint32_t value2);

// Frames of the host frames-in link (at most 16) and their return.
int32_t Vcap_getFullVideoFrames(Vcap_FrameBufList* frameList, uint32_t timeout);
int32_t Vcap_putEmptyVideoFrames(const Vcap_FrameBufList* frameList);
// Bitstream buffers of the host bits-in link (at most 64) and their return.
int32_t Vcap_getFullVideoBitStreamBufs(Vcap_BitsBufList* bufList, uint32_t timeout);
int32_t Vcap_putEmptyVideoBitStreamBufs(const Vcap_BitsBufList* bufList);
