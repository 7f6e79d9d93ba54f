// Display module of the media framework for the board application: display
// parameters, the display-side link ids, channel-to-window maps, mosaic
// layouts of the SWMS links and the per-display AV-sync configuration.
#pragma once

#include "link_api/avsyncLink.h"
#include "link_api/swMsLink.h"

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
