// The display module: parameters, link ids, channel-to-window maps, mosaic
// layouts of the SWMS links and the per-display AV-sync store.
#include "mfw_vdis.h"

#include "link_api/displayLink.h"
#include "link_api/system_linkApi.h"
#include "osa.h"

#include <cstring>

VdisModuleContext gVdisModuleContext;
VdisChnMapInfo gVdisChnMapInfo[VDIS_DEV_MAX];

namespace {

void setLinkIdsInvalid()
{
    for (uint32_t& id : gVdisModuleContext.swMsId)
        id = SYSTEM_LINK_ID_INVALID;
    for (uint32_t& id : gVdisModuleContext.displayId)
        id = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.ipcFramesOutHostId = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.ipcFramesInVpssFromHostId = SYSTEM_LINK_ID_INVALID;
}

void setChnMaps()
{
    for (uint32_t d = 0; d < VDIS_DEV_MAX; d++) {
        for (uint32_t c = 0; c < VDIS_CHN_MAX; c++) {
            if (d == 0)
                gVdisChnMapInfo[d].ch2WinMap[c] = c < 16 ? c : SYSTEM_SW_MS_INVALID_ID;
            else
                gVdisChnMapInfo[d].ch2WinMap[c] = c < 16 ? SYSTEM_SW_MS_INVALID_ID : c - 16;
            gVdisChnMapInfo[d].isEnable[c] = 1;
        }
    }
}

}  // namespace

int32_t MultiCh_getStdResolution(uint32_t resolution, uint32_t* width, uint32_t* height)
{
    uint32_t w = 1920, h = 1080;
    switch (resolution) {
    case 0:
    case 2:
        w = 720;
        h = 480;
        break;
    case 1:
    case 3:
        w = 720;
        h = 576;
        break;
    case 9:
        w = 1280;
        h = 720;
        break;
    case 21:
        w = 800;
        h = 600;
        break;
    case 25:
        w = 1024;
        h = 768;
        break;
    case 32:
        w = 1280;
        h = 1024;
        break;
    case 48:
        w = 1920;
        h = 1200;
        break;
    default:
        break;
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    return OSA_SOK;
}

int32_t Vdis_paramsInit(Vdis_Params* prm)
{
    if (!prm)
        return OSA_EFAIL;
    std::memset(prm, 0, sizeof *prm);
    prm->tiedDevicesMask = 6;
    prm->enableThsFilters = 1;
    prm->enableConfigExtVideoEncoder = 0;
    prm->word16 = 1;
    static const uint32_t word28[4] = {2, 2, 1, 3};
    static const uint32_t word32[4] = {0, 2, 0, 0};
    static const uint32_t word36[4] = {0x1007, 10, 4, 0x1007};
    for (uint32_t d = 0; d < VDIS_DEV_MAX; d++) {
        Vdis_DeviceParams& dev = prm->deviceParams[d];
        dev.enable = 1;
        dev.word12 = d == 0 ? 1 : 0;
        dev.resolution = d < 3 ? VSYS_STD_1080P_60 : VSYS_STD_NTSC;
        dev.deviceBit = 1u << d;
        dev.word28 = word28[d];
        dev.word32 = word32[d];
        dev.word36 = word36[d];
        prm->deviceResolution[d] = dev.resolution;

        Vdis_MosaicParams& m = prm->mosaicParams[d];
        uint32_t w = 0, h = 0;
        MultiCh_getStdResolution(dev.resolution, &w, &h);
        m.displayWindow = {0, 0, w, h};
        m.numberOfWindows = 1;
        m.winList[0] = {0, 0, w, h};
        m.chnMap[0] = 0;
        m.outputFPS = 30;
        m.userSetDefaultLayout = 1;
    }
    prm->enableHdmiCtrl = 1;
    return OSA_SOK;
}

int32_t Vdis_init(const Vdis_Params* prm)
{
    setLinkIdsInvalid();
    setChnMaps();
    if (!prm) {
        Vdis_paramsInit(&gVdisModuleContext.vdisConfig);
        return OSA_SOK;
    }
    gVdisModuleContext.vdisConfig = *prm;
    for (uint32_t d = 0; d < VDIS_DEV_MAX; d++) {
        AvsyncLink_SynchConfigParams& cfg = gVdisModuleContext.avsyncCfg[d];
        std::memset(&cfg, 0, sizeof cfg);
        cfg.syncMasterLinkId = d < 2 ? 0x20000030u : d == 2 ? 0x20000031u : 0x20000032u;
        cfg.displayLinkId = SYSTEM_LINK_ID_DISPLAY_0 + d;
        cfg.numCh = 0xffffffffu;
        cfg.word16 = 0xffffffffu;
        for (AvsyncLink_ChPrm& ch : cfg.chPrm) {
            ch.audioPresent = 0xffffffffu;
            ch.clkAdjustPolicy = 180;
            ch.word20 = 750;
            ch.playerTimerMode = 2;
            ch.maxLeadMs = 3000;
            ch.maxLagMs = 3000;
            ch.waitForVideo = 1;
        }
    }
    gVdisModuleContext.mpSclrId = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.initDone = 1;
    return OSA_SOK;
}

uint32_t Vdis_getDisplayId(uint32_t device)
{
    switch (device) {
    case 2:
        return 1;
    case 3:
        return 2;
    default:
        return 0;
    }
}

uint32_t Vdis_getDevIndex(uint32_t device) { return device > 3 ? 4 : Vdis_getDisplayId(device); }

uint32_t Vdis_getDisplayLinkId(uint32_t device)
{
    if (device > 3)
        return 0;
    return gVdisModuleContext.displayId[Vdis_getDisplayId(device)];
}

uint32_t Vdis_getSwMsLinkId(uint32_t device)
{
    if (device > 3)
        return SYSTEM_LINK_ID_INVALID;
    return gVdisModuleContext.swMsId[Vdis_getDisplayId(device)];
}

int32_t Vdis_setChn2WinMap(uint32_t device, uint32_t chId, uint32_t window)
{
    OSA_assertText(device < VDIS_DEV_MAX, "vdDevId < VDIS_DEV_MAX");
    OSA_assertText(chId < VDIS_CHN_MAX, "chId < OSA_ARRAYSIZE(gVdisChnMapInfo[vdDevId].ch2WinMap)");
    if (device >= VDIS_DEV_MAX || chId >= VDIS_CHN_MAX)
        return OSA_EFAIL;
    gVdisChnMapInfo[device].ch2WinMap[chId] = window;
    return OSA_SOK;
}

int32_t Vdis_isChnEnabled(uint32_t device, uint32_t chId)
{
    if (device >= VDIS_DEV_MAX || chId >= VDIS_CHN_MAX)
        return 0;
    return gVdisChnMapInfo[device].isEnable[chId];
}

int32_t Vdis_getMosaicParams(uint32_t device, Vdis_MosaicParams* out)
{
    if (!out)
        return OSA_EFAIL;
    out->outputFPS = 30;
    out->numberOfWindows = 0;
    const uint32_t swMsId = Vdis_getSwMsLinkId(device);
    if (swMsId == SYSTEM_LINK_ID_INVALID)
        return OSA_EFAIL;
    SwMsLink_LayoutPrm layout;
    std::memset(&layout, 0, sizeof layout);
    const int32_t status =
        System_linkControl(swMsId, SYSTEM_SW_MS_LINK_CMD_GET_LAYOUT_PARAMS, &layout, sizeof layout, 1);
    if (status != 0)
        return status;
    out->displayWindow = {0, 0, 0, 0};
    out->onlyChnMapChanged = static_cast<uint16_t>(layout.onlyCh2WinMapChanged);
    out->outputFPS = layout.outputFPS;
    const uint32_t n = layout.numWin < VDIS_MOSAIC_WIN_MAX ? layout.numWin : VDIS_MOSAIC_WIN_MAX;
    out->numberOfWindows = n;
    for (uint32_t w = 0; w < n; w++) {
        const SwMsLink_LayoutWinInfo& win = layout.winInfo[w];
        out->winList[w] = {win.startX, win.startY, win.width, win.height};
        out->chnMap[w] = win.channelNum;
        out->useLowCostScaling[w] = static_cast<uint16_t>(win.bypass);
    }
    return OSA_SOK;
}

int32_t Vdis_setMosaicParams(uint32_t device, const Vdis_MosaicParams* mosaic)
{
    OSA_assertText(gVdisModuleContext.setMosaicFxn != NULL, "gVdisModuleContext.setMosaicFxn != NULL");
    if (!gVdisModuleContext.setMosaicFxn)
        return OSA_EFAIL;
    return gVdisModuleContext.setMosaicFxn(device, mosaic);
}

int32_t Vdis_setAvsyncConfig(uint32_t display, const AvsyncLink_SynchConfigParams* cfg)
{
    if (display >= VDIS_DEV_MAX || !cfg)
        return OSA_EFAIL;
    gVdisModuleContext.avsyncCfg[display] = *cfg;
    return OSA_SOK;
}

int32_t Vdis_getAvsyncConfig(uint32_t display, AvsyncLink_SynchConfigParams* out)
{
    gVdisModuleContext.initDone = 1;
    if (display >= VDIS_DEV_MAX || !out)
        return OSA_EFAIL;
    *out = gVdisModuleContext.avsyncCfg[display];
    return OSA_SOK;
}

int32_t MultiCh_setSwMsDefaultLayout(uint32_t device, SwMsLink_CreateParams* prm, uint32_t lowCostScaling)
{
    if (!prm)
        return OSA_EFAIL;
    uint32_t w = 768, h = 540;
    switch (prm->maxOutRes) {
    case 0:
    case 2:
        w = 288;
        h = 240;
        break;
    case 1:
    case 3:
        w = 288;
        h = 288;
        break;
    case 9:
        w = 512;
        h = 360;
        break;
    case 21:
        w = 320;
        h = 300;
        break;
    case 25:
        w = 408;
        h = 384;
        break;
    case 32:
        w = 512;
        h = 512;
        break;
    case 48:
        w = 768;
        h = 600;
        break;
    default:
        break;
    }
    SwMsLink_LayoutPrm& layout = prm->layoutPrm;
    std::memset(&layout, 0, sizeof layout);
    const Vdis_Params& cfg = gVdisModuleContext.vdisConfig;
    const Vdis_MosaicParams& m = cfg.mosaicParams[device > 3 ? 0 : device];
    if (m.userSetDefaultLayout == 1) {
        layout.onlyCh2WinMapChanged = m.onlyChnMapChanged;
        layout.outputFPS = m.outputFPS;
        const uint32_t n = m.numberOfWindows < VDIS_MOSAIC_WIN_MAX ? m.numberOfWindows : VDIS_MOSAIC_WIN_MAX;
        layout.numWin = n;
        for (uint32_t i = 0; i < n; i++) {
            SwMsLink_LayoutWinInfo& win = layout.winInfo[i];
            win.channelNum = m.chnMap[i];
            win.startX = m.winList[i].startX;
            win.startY = m.winList[i].startY;
            win.width = m.winList[i].width;
            win.height = m.winList[i].height;
            win.bypass = m.useLowCostScaling[i];
        }
        return OSA_SOK;
    }
    layout.onlyCh2WinMapChanged = 0;
    layout.outputFPS = m.outputFPS;
    layout.numWin = 8;
    const uint32_t base = device > 3 ? 0 : (cfg.numChannels / 2) * device;
    const uint32_t gridX[4] = {0, w, 0, w}, gridY[4] = {0, 0, h, h};
    for (uint32_t i = 0; i < 4; i++)
        layout.winInfo[i] = {base + i, 0, 0, gridX[i], gridY[i], w, h, lowCostScaling};
    const uint32_t colY[4] = {0, h / 2, h & ~1u, 3 * (h / 2)};
    for (uint32_t i = 0; i < 4; i++)
        layout.winInfo[4 + i] = {base + 4 + i, 0, 0, 2 * w, colY[i], w / 2, h / 2, lowCostScaling};
    return OSA_SOK;
}
