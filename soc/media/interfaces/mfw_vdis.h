// Display module of the media framework for the board application: display
// parameters, the display-side link ids, channel-to-window maps, mosaic
// layouts of the SWMS links and the per-display AV-sync configuration.
#pragma once

#include "link_api/avsyncLink.h"
#include "link_api/ipcLink.h"
#include "link_api/swMsLink.h"
#include "mfw_vcap.h"

#include <cstddef>
#include <cstdint>

#define VDIS_DEV_MAX 4
#define VDIS_DEV_HDMI 0
#define VDIS_DEV_HDCOMP 1
#define VDIS_DEV_DVO2 2
#define VDIS_DEV_SD 3

#define VDIS_CHN_MAX 32
#define VDIS_MOSAIC_WIN_MAX 36

// Resolution ids.
#define VSYS_STD_NTSC 0u
#define VSYS_STD_PAL 1u
#define VSYS_STD_720P_60 9u
#define VSYS_STD_1080P_60 13u
#define VSYS_STD_XGA_60 25u
#define VSYS_STD_SXGA_60 32u

typedef struct __attribute__((packed)) {
    uint32_t startX;
    uint32_t startY;
    uint32_t width;
    uint32_t height;
} Vdis_Rect;

typedef struct __attribute__((packed)) {
    Vdis_Rect displayWindow;
    uint32_t numberOfWindows;  // at most VDIS_MOSAIC_WIN_MAX
    Vdis_Rect winList[VDIS_MOSAIC_WIN_MAX];
    uint16_t useLowCostScaling[VDIS_MOSAIC_WIN_MAX];
    uint32_t chnMap[VDIS_MOSAIC_WIN_MAX];  // SYSTEM_SW_MS_INVALID_ID: blank
    uint16_t onlyChnMapChanged;
    uint16_t pad0;
    uint32_t outputFPS;
    uint16_t userSetDefaultLayout;
    uint16_t pad1;
} Vdis_MosaicParams;

// One display device, 56 bytes.
typedef struct __attribute__((packed)) {
    uint32_t enable;  // 1
    uint32_t word4;
    uint32_t word8;
    uint32_t word12;
    uint32_t word16;
    uint32_t resolution;  // resolution id
    uint32_t deviceBit;
    uint32_t word28;
    uint32_t word32;
    uint32_t word36;
    uint32_t word40;
    uint32_t shiftWord44;
    uint32_t shiftWord48;
    uint32_t word52;
} Vdis_DeviceParams;

// 3568 bytes: also the payload of the VPSS configure-display commands.
typedef struct __attribute__((packed)) {
    uint32_t word0;
    uint32_t tiedDevicesMask;
    uint32_t enableThsFilters;
    uint32_t enableConfigExtVideoEncoder;
    uint32_t word16;
    uint32_t word20;
    Vdis_DeviceParams deviceParams[VDIS_DEV_MAX];
    Vdis_MosaicParams mosaicParams[VDIS_DEV_MAX];
    uint32_t numChannels;
    uint32_t deviceResolution[VDIS_DEV_MAX];
    uint16_t enableHdmiCtrl;
    uint16_t pad;
} Vdis_Params;

static_assert(sizeof(Vdis_Rect) == 16, "Vdis_Rect layout");
static_assert(offsetof(Vdis_MosaicParams, numberOfWindows) == 16, "Vdis_MosaicParams layout");
static_assert(offsetof(Vdis_MosaicParams, winList) == 20, "Vdis_MosaicParams layout");
static_assert(offsetof(Vdis_MosaicParams, useLowCostScaling) == 596, "Vdis_MosaicParams layout");
static_assert(offsetof(Vdis_MosaicParams, chnMap) == 668, "Vdis_MosaicParams layout");
static_assert(offsetof(Vdis_MosaicParams, onlyChnMapChanged) == 812, "Vdis_MosaicParams layout");
static_assert(offsetof(Vdis_MosaicParams, outputFPS) == 816, "Vdis_MosaicParams layout");
static_assert(offsetof(Vdis_MosaicParams, userSetDefaultLayout) == 820, "Vdis_MosaicParams layout");
static_assert(sizeof(Vdis_MosaicParams) == 824, "Vdis_MosaicParams layout");
static_assert(sizeof(Vdis_DeviceParams) == 56, "Vdis_DeviceParams layout");
static_assert(offsetof(Vdis_Params, deviceParams) == 24, "Vdis_Params layout");
static_assert(offsetof(Vdis_Params, deviceParams[0].resolution) == 44, "Vdis_Params layout");
static_assert(offsetof(Vdis_Params, mosaicParams) == 248, "Vdis_Params layout");
static_assert(offsetof(Vdis_Params, numChannels) == 3544, "Vdis_Params layout");
static_assert(offsetof(Vdis_Params, deviceResolution) == 3548, "Vdis_Params layout");
static_assert(offsetof(Vdis_Params, enableHdmiCtrl) == 3564, "Vdis_Params layout");
static_assert(sizeof(Vdis_Params) == 3568, "Vdis_Params layout");

// The function that applies a mosaic to a device.
typedef int32_t (*Vdis_SetMosaicFxn)(uint32_t device, const Vdis_MosaicParams* mosaic);

typedef struct {
    uint16_t initDone;
    uint32_t displayConfigured;  // written and read by the system module only
    uint32_t swMsId[4];
    uint32_t displayId[8];
    uint32_t ipcFramesOutHostId;
    uint32_t ipcFramesInVpssFromHostId;
    Vdis_Params vdisConfig;
    void* hdmiTxHandle;
    AvsyncLink_SynchConfigParams avsyncCfg[VDIS_DEV_MAX];
    uint32_t mpSclrId;
    Vdis_SetMosaicFxn setMosaicFxn;
} VdisModuleContext;

typedef struct {
    uint32_t ch2WinMap[VDIS_CHN_MAX];  // 255: no window
    uint16_t isEnable[VDIS_CHN_MAX];
} VdisChnMapInfo;

// The chain builder writes the link ids it creates and its set-mosaic function here.
extern VdisModuleContext gVdisModuleContext;
extern VdisChnMapInfo gVdisChnMapInfo[VDIS_DEV_MAX];

int32_t Vdis_paramsInit(Vdis_Params* params);
// Link ids invalid and the channel maps set; with null the defaults.
int32_t Vdis_init(const Vdis_Params* params);

// Device to display / SWMS index and link id.
uint32_t Vdis_getDisplayId(uint32_t device);
uint32_t Vdis_getDevIndex(uint32_t device);
uint32_t Vdis_getDisplayLinkId(uint32_t device);
uint32_t Vdis_getSwMsLinkId(uint32_t device);

// Channel-to-window map: -1 for a device or channel outside the table.
int32_t Vdis_setChn2WinMap(uint32_t device, uint32_t chId, uint32_t window);
// 0 for a device or channel outside the table.
int32_t Vdis_isChnEnabled(uint32_t device, uint32_t chId);

// The SWMS layout of a device as a mosaic record (-1 without an SWMS link).
int32_t Vdis_getMosaicParams(uint32_t device, Vdis_MosaicParams* out);
// The installed set-mosaic function's result (-1 when none is installed).
int32_t Vdis_setMosaicParams(uint32_t device, const Vdis_MosaicParams* mosaic);

// AV-sync configuration of display 0..3; -1 otherwise.
int32_t Vdis_setAvsyncConfig(uint32_t display, const AvsyncLink_SynchConfigParams* cfg);
int32_t Vdis_getAvsyncConfig(uint32_t display, AvsyncLink_SynchConfigParams* out);

// Size of a resolution id.
int32_t MultiCh_getStdResolution(uint32_t resolution, uint32_t* width, uint32_t* height);
// The layout part of an SWMS create record: the device's stored mosaic, or
// the default grid for the record's output resolution.
int32_t MultiCh_setSwMsDefaultLayout(uint32_t device, SwMsLink_CreateParams* prm, uint32_t lowCostScaling);

// Set-up and link control. Vdis_init with parameters also sets up the
// external display devices and, when enableHdmiCtrl is 1, the HDMI control
// thread; Vdis_start / Vdis_stop drive the display-side links in order.
int32_t Vdis_start();
int32_t Vdis_stop();
int32_t Vdis_delete();
int32_t Vdis_exit();

int32_t Vdis_getResolution(uint32_t device);
int32_t Vdis_getResolutionCopy(uint32_t device);
int32_t Vdis_isDisplayLinkValid();

// The default set-mosaic function: the mosaic as an SWMS layout (0x8000).
int32_t Vdis_applyMosaic(uint32_t device, const Vdis_MosaicParams* mosaic);
// Returns device unchanged.
uint32_t Vdis_adjustMosaicParams(uint32_t device, Vdis_MosaicParams* mosaic);
// Read-modify-write of the device's current layout through setMosaicFxn.
int32_t Vdis_enableChn(uint32_t device, uint32_t chId);
int32_t Vdis_disableChn(uint32_t device, uint32_t chId);
int32_t Vdis_disableAllChn(uint32_t device);
void Vdis_enableAllChn(uint32_t device);
int32_t Vdis_setMosaicChnMap(uint32_t device, const uint32_t chList[VDIS_MOSAIC_WIN_MAX]);

// Other link commands of the SWMS and display links.
int32_t Vdis_swMsCmd8006(uint32_t device, uint32_t a, uint32_t b);
int32_t Vdis_swMsCmd8004(uint32_t device, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
int32_t Vdis_swMsCmd8003(uint32_t device, uint32_t a, uint32_t out[4]);
int32_t Vdis_MpsclrSetFwdCrop(uint32_t device, uint32_t ch, const uint32_t crop[4], uint32_t enable);
int32_t Vdis_displayCmd4000(uint32_t device, uint32_t a);
int32_t Vdis_sdDisplayCmd4002(uint32_t device, uint32_t a);
int32_t Vdis_displayCmd4005(uint32_t device);
int32_t Vdis_displayCmd4004(uint32_t device);
int32_t Vdis_sdCaptureDisplayCmd(uint32_t device, uint32_t a);
int32_t Vdis_DisplayShiftAdjust(uint32_t device);
int32_t Vdis_getDisplayShift(uint32_t device, Vdis_DeviceParams* out);
int32_t Vdis_setDisplayShift(uint32_t device, const Vdis_DeviceParams* in);

// Frames the host fills for the display, through the host frames-out link.
// The application's frame record is the capture module's: a frame taken
// from the capture side can be put here as it is. Word 96 travels as the
// frame's selfRef and comes back with it; bytes 52, 84 and 100 are never
// read or written.
typedef Vcap_FrameBuf Vdis_FrameBuf;
typedef Vcap_FrameBufList Vdis_FrameBufList;

static_assert(sizeof(Vdis_FrameBuf) == 104, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, addr) == 0, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, phyAddr) == 24, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, channelNum) == 48, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, reserved0) == 52, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word16) == 56, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word17) == 60, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word18) == 64, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word19) == 68, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word20) == 72, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word21) == 76, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word22) == 80, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, reserved1) == 84, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word25) == 88, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, word26) == 92, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, handle) == 96, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBuf, reserved2) == 100, "Vdis_FrameBuf layout");
static_assert(offsetof(Vdis_FrameBufList, numFrames) == 0, "Vdis_FrameBufList layout");
static_assert(offsetof(Vdis_FrameBufList, frames) == 8, "Vdis_FrameBufList layout");
static_assert(sizeof(Vdis_FrameBufList) == 8 + VIDFRAME_MAX_FRAME_BUFS * 104, "Vdis_FrameBufList layout");

// Frames the display gave back (numFrames 0 when none): -1 without a host
// frames-out link, else the link's status.
int32_t Vdis_getEmptyVideoFrames(Vdis_FrameBufList* frameList);
// Filled frames to the display: -1 without a host frames-out link, else the
// link's status (a refused put sends none of the frames).
int32_t Vdis_putFullVideoFrames(const Vdis_FrameBufList* frameList);

// The channels of the host frames-out link's input queue.
typedef struct __attribute__((packed)) {
    uint32_t numCh;
    struct __attribute__((packed)) {
        uint32_t width;
        uint32_t height;
    } chInfo[SYSTEM_MAX_CH_PER_OUT_QUE];
} Vdis_ChannelInfoList;

static_assert(sizeof(Vdis_ChannelInfoList) == 4 + 8 * SYSTEM_MAX_CH_PER_OUT_QUE, "Vdis_ChannelInfoList layout");

// The link's status on failure (numCh 0 then).
int32_t Vdis_copyChannelInfo(Vdis_ChannelInfoList* out);
// The AV-sync layer's statistics on standard output; 0.
int32_t Vdis_printAvsyncStatistics();

// Display controllers through the VPSS driver's sysfs files.
#define VDIS_SYSFS_ROOT "/sys/devices/platform/vpss/"
// argc 2: (pathFormat, const char* value); argc 3: (pathFormat, int, const char* value).
// The value is written with its terminating NUL in one write. Returns 0.
int32_t Vdis_sysfsWrite(int argc, const char* pathFormat, ...);
int32_t Vdis_setResolution(uint32_t device, uint32_t resolution);
// kind 1 contrast, 2 saturation, 3 hue, any other brightness.
int32_t Vdis_setColorControl(uint32_t device, uint32_t kind, int32_t value);
int32_t Vdis_switchGrpxOutput(uint32_t fromDevice, uint32_t toDevice, Vdis_Params* prm);
// One byte of "graphics<plane>/enabled" into buf (terminated); *status 0 or -1.
int32_t Vdis_getGrpxEnabled(uint32_t plane, char* buf, int32_t* status);

// HDMI control thread over "/dev/SOC_HDMI".
#define VDIS_HDMI_CTRL_RUNNING 17u
#define VDIS_HDMI_CTRL_STOPPED 255u
#define VDIS_HDMI_RES_NONE 48u
typedef struct {
    uint32_t sinkDetected;
    uint32_t streaming;
    uint32_t curResolution;
    uint32_t isHdmi;
    uint32_t prefRes[3];
    uint32_t lpcmSupported;
    uint32_t lpcmRateFlags;
    uint32_t numVideoCodes;
    uint32_t numAudioDescs;
} Vdis_HdmiCtrlStatus;

int32_t Vdis_hdmiCtrlInit(uint32_t resolution);
int32_t Vdis_hdmiCtrlStart(uint32_t resolution);
int32_t Vdis_hdmiCtrlStop();
int32_t Vdis_hdmiCtrlExit();
int32_t Vdis_hdmiCtrlGetStatus(void* reserved, Vdis_HdmiCtrlStatus* out);
int32_t Vdis_hdmiCtrlPrintStatus();
int32_t Vdis_hdmiCtrlPrintTimings(void* reserved);
// Pass interval of the control thread in ms (default 1000; tests shorten it).
void Vdis_hdmiCtrlSetPassMsecs(uint32_t ms);

// Playback controls of a device's display link through the AV-sync link;
// -1 without a display link. Channel 0x41 in the AllChn forms.
int32_t Vdis_scanAllChn(uint32_t device, uint32_t a, uint32_t b);
int32_t Vdis_scanChn(uint32_t device, uint32_t ch, uint32_t a, uint32_t b);
int32_t Vdis_playAllChn(uint32_t device, uint32_t a);
int32_t Vdis_playChn(uint32_t device, uint32_t ch, uint32_t a);
int32_t Vdis_resetPlayerTimerAllChn(uint32_t device);
int32_t Vdis_resetPlayerTimerChn(uint32_t device, uint32_t ch);
int32_t Vdis_setFirstAudPts(uint32_t device, uint32_t ch, uint32_t low, uint32_t high);
int32_t Vdis_setFirstVidPts(uint32_t device, uint32_t ch, uint32_t low, uint32_t high);
int32_t Vdis_seekPlayback(uint32_t device, const uint32_t words[6]);
int32_t Vdis_setVideoBackEndDelay(uint32_t device, uint32_t ms);
int32_t Vdis_resetPlaybackSpeedAllChn(uint32_t device);
int32_t Vdis_resetPlaybackSpeedChn(uint32_t device, uint32_t ch);
int32_t Vdis_setPlaybackSpeedAllChn(uint32_t device, uint32_t a, uint32_t b);
int32_t Vdis_setPlaybackSpeedChn(uint32_t device, uint32_t ch, uint32_t a, uint32_t b);
int32_t Vdis_stepFwdChn(uint32_t device, uint32_t ch);
int32_t Vdis_stepFwdAllChn(uint32_t device);
int32_t Vdis_unPauseChn(uint32_t device, uint32_t ch);
int32_t Vdis_unPauseAllChn(uint32_t device);
int32_t Vdis_pauseChn(uint32_t device, uint32_t ch);
int32_t Vdis_pauseAllChn(uint32_t device);
