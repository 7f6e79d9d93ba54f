// The display module: parameters, link ids, channel-to-window maps, mosaic
// layouts of the SWMS links and the per-display AV-sync store.
#include "mfw_vdis.h"

#include "link_api/captureLink.h"
#include "link_api/displayLink.h"
#include "link_api/mpSclrLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_avsync.h"
#include "mfw_vcap.h"
#include "mfw_vdis_priv.h"
#include "mfw_vsys.h"
#include "osa.h"

#include <cstdio>
#include <cstring>
#include <memory>

// Manages the display side: which links feed which display device, how channels are laid out in
// mosaic windows, frames supplied by the host, and playback commands. Vdis_init sets defaults, and
// start, stop and delete act on the link ids held in this context. A mosaic change usually reads
// the layout back from the SWMS link, edits it and sends it through setMosaicFxn, while
// gVdisChnMapInfo remembers each channel's window and whether it is enabled. Playback calls look
// up the device's display link and hand a small record to the Avsync functions.
VdisModuleContext gVdisModuleContext;
// Per device, the window each channel belongs to and whether it may be shown. It outlives a layout
// change, which is how a disabled channel finds its window again.
VdisChnMapInfo gVdisChnMapInfo[VDIS_DEV_MAX];

namespace {

// The start, stop and delete functions skip invalid ids, so links that are never created need no
// special handling.
void setLinkIdsInvalid()
{
    for (uint32_t& id : gVdisModuleContext.swMsId)
        id = SYSTEM_LINK_ID_INVALID;
    for (uint32_t& id : gVdisModuleContext.displayId)
        id = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.ipcFramesOutHostId = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.ipcFramesInVpssFromHostId = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.mpSclrId = SYSTEM_LINK_ID_INVALID;
}

// Device 0 shows channels 0 to 15 in the windows of the same number. The other devices start at
// channel 16, so channel 20 is in window 4 there. Channels without a window are marked enabled as
// well.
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

// An unlisted code gives 1920 by 1080 and still returns OSA_SOK. Either pointer may be null when
// only one dimension is wanted.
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

// Gives a configuration in which every device is enabled and shows channel 0 in one window that
// fills its screen.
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
        // One bit per device: device 3 gets 8.
        dev.deviceBit = 1u << d;
        dev.word28 = word28[d];
        dev.word32 = word32[d];
        dev.word36 = word36[d];
        // A second copy of the code, which Vdis_getResolutionCopy reads. Code that changes one has
        // to keep the other in step.
        prm->deviceResolution[d] = dev.resolution;

        Vdis_MosaicParams& m = prm->mosaicParams[d];
        uint32_t w = 0, h = 0;
        MultiCh_getStdResolution(dev.resolution, &w, &h);
        // The display area and the single window share one size, taken from the device's
        // resolution, so they cannot disagree.
        m.displayWindow = {0, 0, w, h};
        m.numberOfWindows = 1;
        m.winList[0] = {0, 0, w, h};
        m.chnMap[0] = 0;
        m.outputFPS = 30;
        // Makes MultiCh_setSwMsDefaultLayout use this record in place of its built-in eight
        // windows.
        m.userSetDefaultLayout = 1;
    }
    prm->enableHdmiCtrl = 1;
    return OSA_SOK;
}

// With a null prm only link ids, channel maps and default parameters are set. The AV-sync records,
// the external devices and setMosaicFxn are set up only when parameters are given.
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
        // Devices 0 and 1 share the first SWMS link, and devices 2 and 3 use the next two, the
        // same grouping as in Vdis_getDisplayId.
        cfg.syncMasterLinkId = d < 2 ? SYSTEM_LINK_ID_SW_MS_0 : d == 2 ? SYSTEM_LINK_ID_SW_MS_1 : SYSTEM_LINK_ID_SW_MS_2;
        cfg.displayLinkId = SYSTEM_LINK_ID_DISPLAY_0 + d;
        cfg.numCh = 0xffffffffu;
        cfg.word16 = 0xffffffffu;
        // Every channel starts with the same sync settings; Vdis_setAvsyncConfig replaces a whole
        // display's record later.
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
    const int32_t devStatus = Vdis_extDevicesInit(gVdisModuleContext.vdisConfig);
    gVdisModuleContext.initDone = 1;
    gVdisModuleContext.mpSclrId = SYSTEM_LINK_ID_INVALID;
    // Mosaic changes go through this pointer, so another function can take over without changes to
    // the callers.
    gVdisModuleContext.setMosaicFxn = Vdis_applyMosaic;
    // With HDMI control enabled the result is that of the HDMI setup; otherwise it is the status
    // of the external devices.
    if (gVdisModuleContext.vdisConfig.enableHdmiCtrl == 1)
        return Vdis_hdmiCtrlInit(gVdisModuleContext.vdisConfig.deviceParams[0].resolution);
    return devStatus;
}

// Turns a device number into an index for swMsId and displayId. Devices 0 and 1 share index 0,
// which is also the answer for unknown numbers, so callers check the range first.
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

// Gives 4 for a number above 3, so an unknown device can be told apart from index 0.
uint32_t Vdis_getDevIndex(uint32_t device) { return device > 3 ? 4 : Vdis_getDisplayId(device); }

// Devices 0 and 1 get the same link, so a command for one of them also acts on the other.
uint32_t Vdis_getDisplayLinkId(uint32_t device)
{
    if (device > 3)
        return 0;
    return gVdisModuleContext.displayId[Vdis_getDisplayId(device)];
}

// Device 3, for example, reads swMsId[2]. The id is also invalid when that link has not been
// created.
uint32_t Vdis_getSwMsLinkId(uint32_t device)
{
    if (device > 3)
        return SYSTEM_LINK_ID_INVALID;
    return gVdisModuleContext.swMsId[Vdis_getDisplayId(device)];
}

// Only records the window; the screen does not change until a later call such as Vdis_enableChn
// applies it.
int32_t Vdis_setChn2WinMap(uint32_t device, uint32_t chId, uint32_t window)
{
    OSA_assertText(device < VDIS_DEV_MAX, "vdDevId < VDIS_DEV_MAX");
    OSA_assertText(chId < VDIS_CHN_MAX, "chId < OSA_ARRAYSIZE(gVdisChnMapInfo[vdDevId].ch2WinMap)");
    if (device >= VDIS_DEV_MAX || chId >= VDIS_CHN_MAX)
        return OSA_EFAIL;
    gVdisChnMapInfo[device].ch2WinMap[chId] = window;
    return OSA_SOK;
}

// A device or channel out of range counts as disabled.
int32_t Vdis_isChnEnabled(uint32_t device, uint32_t chId)
{
    if (device >= VDIS_DEV_MAX || chId >= VDIS_CHN_MAX)
        return 0;
    return gVdisChnMapInfo[device].isEnable[chId];
}

// Asks the SWMS link itself for its layout, so the answer reflects what was last sent to it and
// not the stored configuration.
int32_t Vdis_getMosaicParams(uint32_t device, Vdis_MosaicParams* out)
{
    if (!out)
        return OSA_EFAIL;
    // Set before the first check that can fail, so a failed call still leaves a record with no
    // windows.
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
    // The link's layout has no overall display area, so this is reported as empty.
    out->displayWindow = {0, 0, 0, 0};
    out->onlyChnMapChanged = static_cast<uint16_t>(layout.onlyCh2WinMapChanged);
    out->outputFPS = layout.outputFPS;
    // Limits the copy to the windows the mosaic record can hold.
    const uint32_t n = layout.numWin < VDIS_MOSAIC_WIN_MAX ? layout.numWin : VDIS_MOSAIC_WIN_MAX;
    out->numberOfWindows = n;
    for (uint32_t w = 0; w < n; w++) {
        const SwMsLink_LayoutWinInfo& win = layout.winInfo[w];
        out->winList[w] = {win.startX, win.startY, win.width, win.height};
        out->chnMap[w] = win.channelNum;
        // The link calls this field bypass; Vdis_applyMosaic makes the opposite conversion, and
        // the two must match.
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

// Only stores the record; nothing is sent to a link here.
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

// Fills the layout an SWMS link is created with. The device's own mosaic record is used when
// userSetDefaultLayout is 1; otherwise eight windows are built, four large ones in a square and a
// column of four small ones to their right.
int32_t MultiCh_setSwMsDefaultLayout(uint32_t device, SwMsLink_CreateParams* prm, uint32_t lowCostScaling)
{
    if (!prm)
        return OSA_EFAIL;
    // The large window is two fifths of the screen's width and half its height: 1920 by 1080 gives
    // 768 by 540. That leaves half a window's width for the column. At 1024 the exact 409.6
    // becomes 408.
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
    // Clears fields that the branches below do not set.
    std::memset(&layout, 0, sizeof layout);
    const Vdis_Params& cfg = gVdisModuleContext.vdisConfig;
    // Device numbers above 3 use the record of device 0.
    const Vdis_MosaicParams& m = cfg.mosaicParams[device > 3 ? 0 : device];
    if (m.userSetDefaultLayout == 1) {
        layout.onlyCh2WinMapChanged = m.onlyChnMapChanged;
        layout.outputFPS = m.outputFPS;
        // The count comes from the configuration, so it is limited before it indexes the window
        // arrays.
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
    // Each device starts half the channels further on: with 16 channels, device 1 begins at
    // channel 8.
    const uint32_t base = device > 3 ? 0 : (cfg.numChannels / 2) * device;
    // Corners of the two-by-two square, row by row: with 768 by 540, window 3 starts at 768, 540.
    const uint32_t gridX[4] = {0, w, 0, w}, gridY[4] = {0, 0, h, h};
    for (uint32_t i = 0; i < 4; i++)
        layout.winInfo[i] = {base + i, 0, 0, gridX[i], gridY[i], w, h, lowCostScaling};
    // Four half-height windows from top to bottom: h of 540 gives 0, 270, 540 and 810. Masking off
    // the lowest bit equals twice h / 2, so the steps stay equal for an odd h.
    const uint32_t colY[4] = {0, h / 2, h & ~1u, 3 * (h / 2)};
    // The column starts at 2 * w and is w / 2 wide: 1536 plus 384 is exactly 1920.
    for (uint32_t i = 0; i < 4; i++)
        layout.winInfo[4 + i] = {base + 4 + i, 0, 0, 2 * w, colY[i], w / 2, h / 2, lowCostScaling};
    return OSA_SOK;
}

// Link control -----------------------------------------------------------------

namespace {

bool valid(uint32_t linkId) { return linkId != SYSTEM_LINK_ID_INVALID; }

// The layout of a device's SWMS link as a mosaic record; false when the
// device has no SWMS link or the link refused the request.
bool currentMosaic(uint32_t device, Vdis_MosaicParams* m)
{
    // Cleared first, because Vdis_getMosaicParams fills only the windows in use and returns early
    // on failure.
    std::memset(m, 0, sizeof *m);
    return Vdis_getMosaicParams(device, m) == OSA_SOK;
}

int32_t applyFxn(uint32_t device, const Vdis_MosaicParams* m)
{
    OSA_assertText(gVdisModuleContext.setMosaicFxn != NULL, "gVdisModuleContext.setMosaicFxn != NULL");
    if (!gVdisModuleContext.setMosaicFxn)
        return OSA_EFAIL;
    return gVdisModuleContext.setMosaicFxn(device, m);
}

int32_t linkCmd(uint32_t linkId, uint32_t cmd, void* prm, uint32_t size)
{
    return System_linkControl(linkId, cmd, prm, size, 1);
}

// The SWMS link of a device for the plain link commands; a number above 3 is link 0.
uint32_t swMsOf(uint32_t device) { return device > 3 ? 0 : Vdis_getSwMsLinkId(device); }

}  // namespace

// Starts the receivers before their sources: displays, then SWMS links, then the two links for
// host frames. Only the external transmitter's status is returned; the results of the link starts
// are not collected.
int32_t Vdis_start()
{
    VdisModuleContext& c = gVdisModuleContext;
    int32_t status = OSA_SOK;
    if (c.vdisConfig.enableConfigExtVideoEncoder)
        status = Vdis_extTransmitterCmd(VDIS_EXT_TX_START);
    for (uint32_t i = 0; i < 4; i++)
        if (valid(c.displayId[i]))
            System_linkStart(c.displayId[i]);
    for (uint32_t i = 0; i < 4; i++)
        if (valid(c.swMsId[i]))
            System_linkStart(c.swMsId[i]);
    // The two host-frame links belong together, and the receiving one in the VPSS starts before
    // the sending one on the host.
    if (valid(c.ipcFramesInVpssFromHostId)) {
        OSA_assertText(valid(c.ipcFramesOutHostId), "gVdisModuleContext.ipcFramesOutHostId != SYSTEM_LINK_ID_INVALID");
        System_linkStart(c.ipcFramesInVpssFromHostId);
        if (valid(c.ipcFramesOutHostId))
            System_linkStart(c.ipcFramesOutHostId);
    }
    // HDMI follows the resolution of device 0 and starts only after the links have been started.
    Vdis_hdmiCtrlStart(c.vdisConfig.deviceParams[0].resolution);
    return status;
}

// Goes the opposite way to Vdis_start: the host's sending link stops first and the displays last,
// so no link is left feeding a stopped receiver.
int32_t Vdis_stop()
{
    VdisModuleContext& c = gVdisModuleContext;
    if (c.vdisConfig.enableConfigExtVideoEncoder)
        Vdis_extTransmitterCmd(VDIS_EXT_TX_STOP);
    if (valid(c.ipcFramesOutHostId)) {
        System_linkStop(c.ipcFramesOutHostId);
        OSA_assertText(valid(c.ipcFramesInVpssFromHostId),
                       "gVdisModuleContext.ipcFramesInVpssFromHostId != SYSTEM_LINK_ID_INVALID");
        if (valid(c.ipcFramesInVpssFromHostId))
            System_linkStop(c.ipcFramesInVpssFromHostId);
    }
    // The SWMS links feed the displays, so they stop first.
    for (uint32_t i = 0; i < 4; i++)
        if (valid(c.swMsId[i]))
            System_linkStop(c.swMsId[i]);
    for (uint32_t i = 0; i < 4; i++)
        if (valid(c.displayId[i]))
            System_linkStop(c.displayId[i]);
    Vdis_hdmiCtrlStop();
    return OSA_SOK;
}

// The ids stay in the context after deletion; Vdis_init is what resets them.
int32_t Vdis_delete()
{
    VdisModuleContext& c = gVdisModuleContext;
    if (valid(c.ipcFramesInVpssFromHostId)) {
        System_linkDelete(c.ipcFramesInVpssFromHostId);
        OSA_assertText(valid(c.ipcFramesOutHostId), "gVdisModuleContext.ipcFramesOutHostId != SYSTEM_LINK_ID_INVALID");
        if (valid(c.ipcFramesOutHostId))
            System_linkDelete(c.ipcFramesOutHostId);
    }
    for (uint32_t i = 0; i < 4; i++) {
        if (valid(c.swMsId[i]))
            System_linkDelete(c.swMsId[i]);
        if (valid(c.displayId[i]))
            System_linkDelete(c.displayId[i]);
    }
    return OSA_SOK;
}

// Does not stop or delete links; Vdis_stop and Vdis_delete do that.
int32_t Vdis_exit()
{
    Vdis_extDevicesExit(gVdisModuleContext.vdisConfig);
    gVdisModuleContext.initDone = 0;
    if (gVdisModuleContext.vdisConfig.enableHdmiCtrl == 1)
        return Vdis_hdmiCtrlExit();
    return OSA_SOK;
}

// Gives the configured resolution code, not a size; MultiCh_getStdResolution converts it.
int32_t Vdis_getResolution(uint32_t device)
{
    if (device >= VDIS_DEV_MAX)
        return OSA_EFAIL;
    return static_cast<int32_t>(gVdisModuleContext.vdisConfig.deviceParams[device].resolution);
}

// Reads the separate deviceResolution array, so it can differ from Vdis_getResolution once
// deviceParams has been replaced.
int32_t Vdis_getResolutionCopy(uint32_t device)
{
    if (device >= VDIS_DEV_MAX)
        return OSA_EFAIL;
    return static_cast<int32_t>(gVdisModuleContext.vdisConfig.deviceResolution[device]);
}

// Looks only at the first display link, the one devices 0 and 1 share.
int32_t Vdis_isDisplayLinkValid() { return valid(gVdisModuleContext.displayId[0]) ? 1 : 0; }

// Frames from the host ---------------------------------------------------------

namespace {

// The words a frame carries between the application's record and the link's
// frame copy; the frame's own reference is word 96 of both.
template <class To, class From>
void carryCommon(To& to, const From& from)
{
    // The size is that of the destination, so the arrays of both record types must be equally
    // long.
    std::memcpy(to.addr, from.addr, sizeof to.addr);
    std::memcpy(to.phyAddr, from.phyAddr, sizeof to.phyAddr);
    to.channelNum = from.channelNum;
    to.word21 = from.word21;
    to.word22 = from.word22;
    to.word25 = from.word25;
    to.word26 = from.word26;
}

// The application's record holds size, pitch and capture time in numbered words. The other
// overload reads the same words back, so a change to one has to be made in both.
void carryFrame(Vdis_FrameBuf& to, const System_FrameBuf& from)
{
    carryCommon(to, from);
    to.word16 = from.width;
    to.word17 = from.height;
    to.word18 = from.pitch;
    to.word19 = from.captureTimeLow;
    to.word20 = from.captureTimeHigh;
}

void carryFrame(System_FrameBuf& to, const Vdis_FrameBuf& from)
{
    carryCommon(to, from);
    to.width = from.word16;
    to.height = from.word17;
    to.pitch = from.word18;
    to.captureTimeLow = from.word19;
    to.captureTimeHigh = from.word20;
}

}  // namespace

// Gives the application empty frames to fill for display. The count is zeroed before anything can
// fail, so an error never leaves an old count behind.
int32_t Vdis_getEmptyVideoFrames(Vdis_FrameBufList* frameList)
{
    if (!frameList)
        return OSA_EFAIL;
    frameList->numFrames = 0;
    const uint32_t linkId = gVdisModuleContext.ipcFramesOutHostId;
    if (!valid(linkId))
        return OSA_EFAIL;
    // The frame list is kept on the heap, and the unique_ptr frees it on every return.
    auto list = std::make_unique<System_FrameBufList>();
    std::memset(list.get(), 0, sizeof *list);
    const int32_t status = IpcFramesOutLink_getEmptyVideoFrames(linkId, list.get());
    if (status != OSA_SOK)
        return status;
    const uint32_t n = list->numFrames < VIDFRAME_MAX_FRAME_BUFS ? list->numFrames : VIDFRAME_MAX_FRAME_BUFS;
    for (uint32_t i = 0; i < n; i++) {
        carryFrame(frameList->frames[i], list->frames[i]);
        // The handle is the link's own reference to the frame. The application must keep it
        // unchanged, since Vdis_putFullVideoFrames returns it as selfRef.
        frameList->frames[i].handle = list->frames[i].selfRef;
    }
    frameList->numFrames = n;
    return OSA_SOK;
}

// The counterpart of Vdis_getEmptyVideoFrames: converts the filled frames back and passes on the
// link's status.
int32_t Vdis_putFullVideoFrames(const Vdis_FrameBufList* frameList)
{
    if (!frameList)
        return OSA_EFAIL;
    const uint32_t linkId = gVdisModuleContext.ipcFramesOutHostId;
    if (!valid(linkId))
        return OSA_EFAIL;
    auto list = std::make_unique<System_FrameBufList>();
    std::memset(list.get(), 0, sizeof *list);
    // A count above the list's frames is the link's to refuse; only the
    // frames the list holds are read.
    list->numFrames = frameList->numFrames;
    const uint32_t n = frameList->numFrames < VIDFRAME_MAX_FRAME_BUFS ? frameList->numFrames : VIDFRAME_MAX_FRAME_BUFS;
    for (uint32_t i = 0; i < n; i++) {
        carryFrame(list->frames[i], frameList->frames[i]);
        // Tells the link which of its frames is being returned.
        list->frames[i].selfRef = frameList->frames[i].handle;
    }
    return IpcFramesOutLink_putFullVideoFrames(linkId, list.get());
}

int32_t Vdis_copyChannelInfo(Vdis_ChannelInfoList* out)
{
    if (!out)
        return OSA_EFAIL;
    // Stays 0 unless the query succeeds, so a failed call gives an empty list.
    out->numCh = 0;
    auto src = std::make_unique<System_LinkQueInfo>();
    std::memset(src.get(), 0, sizeof *src);
    const int32_t status = IpcFramesOutLink_getInQueInfo(gVdisModuleContext.ipcFramesOutHostId, src.get());
    if (status != OSA_SOK)
        return status;
    OSA_assertText(src->numCh <= SYSTEM_MAX_CH_PER_OUT_QUE, "src->numCh <= OSA_ARRAYSIZE(src->chInfo)");
    // Bounds the copy even if the assertion above returns.
    const uint32_t numCh = src->numCh <= SYSTEM_MAX_CH_PER_OUT_QUE ? src->numCh : SYSTEM_MAX_CH_PER_OUT_QUE;
    for (uint32_t c = 0; c < numCh; c++) {
        out->chInfo[c].width = src->chInfo[c].width;
        out->chInfo[c].height = src->chInfo[c].height;
    }
    out->numCh = numCh;
    return OSA_SOK;
}

int32_t Vdis_printAvsyncStatistics()
{
    Avsync_printStatistics();
    return OSA_SOK;
}

// Mosaic ---------------------------------------------------------------------

int32_t Vdis_applyMosaic(uint32_t device, const Vdis_MosaicParams* m)
{
    // Every mosaic change made with the default setMosaicFxn ends up here, where it becomes a
    // layout for the SWMS link.
    const uint32_t swMsId = Vdis_getSwMsLinkId(device);
    if (!valid(swMsId) || !m)
        return OSA_EFAIL;
    auto layout = std::make_unique<SwMsLink_LayoutPrm>();
    std::memset(layout.get(), 0, sizeof *layout);
    // A record from outside may claim more windows than it holds.
    const uint32_t n = m->numberOfWindows < VDIS_MOSAIC_WIN_MAX ? m->numberOfWindows : VDIS_MOSAIC_WIN_MAX;
    layout->onlyCh2WinMapChanged = m->onlyChnMapChanged;
    layout->numWin = n;
    layout->outputFPS = m->outputFPS;
    // Separates real channels from other numbers in chnMap, such as the invalid id that marks an
    // empty window.
    const uint32_t numChannels = gVdisModuleContext.vdisConfig.numChannels;
    for (uint32_t w = 0; w < n; w++) {
        SwMsLink_LayoutWinInfo& win = layout->winInfo[w];
        win.channelNum = m->chnMap[w];
        win.word1 = 0xffffffffu;
        win.word2 = 0xffffffffu;
        win.startX = m->winList[w].startX;
        win.startY = m->winList[w].startY;
        win.width = m->winList[w].width;
        win.height = m->winList[w].height;
        win.bypass = m->useLowCostScaling[w];
        const uint32_t ch = m->chnMap[w];
        // Records the reverse direction as well: window 2 showing channel 5 sets ch2WinMap[5] to
        // 2. Numbers that are no real channel leave the map alone, so blanking a window does not
        // erase where its channel belongs.
        if (ch < numChannels && ch < VDIS_CHN_MAX && device < VDIS_DEV_MAX) {
            gVdisChnMapInfo[device].ch2WinMap[ch] = w;
            // A disabled channel keeps its map entry while its window goes out empty, so
            // Vdis_enableChn can find that window later.
            if (gVdisChnMapInfo[device].isEnable[ch] == 0)
                win.channelNum = SYSTEM_SW_MS_INVALID_ID;
        }
    }
    // The link's answer is not passed on: OSA_SOK means the layout was sent, not that it was
    // accepted.
    linkCmd(swMsId, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, layout.get(), sizeof *layout);
    return OSA_SOK;
}

uint32_t Vdis_adjustMosaicParams(uint32_t device, Vdis_MosaicParams*) { return device; }

// Puts the channel back into the window recorded for it and sends the layout again. If that window
// is not in the current layout, only the enable flag changes and the layout goes out with its
// channels as they were.
int32_t Vdis_enableChn(uint32_t device, uint32_t chId)
{
    auto m = std::make_unique<Vdis_MosaicParams>();
    if (!currentMosaic(device, m.get()))
        return OSA_EFAIL;
    if (device < VDIS_DEV_MAX && chId < VDIS_CHN_MAX) {
        // Has to be set before the layout is applied, because Vdis_applyMosaic empties the windows
        // of disabled channels.
        gVdisChnMapInfo[device].isEnable[chId] = 1;
        const uint32_t w = gVdisChnMapInfo[device].ch2WinMap[chId];
        if (w < m->numberOfWindows) {
            m->chnMap[w] = chId;
            std::printf("Enabling Channel Number: %d Window %d Device %d\n", static_cast<int>(chId),
                        static_cast<int>(w), static_cast<int>(device));
        }
    }
    m->onlyChnMapChanged = 0;
    return applyFxn(device, m.get());
}

// Empties the window that shows the channel and clears its enable flag. ch2WinMap is not cleared,
// so Vdis_enableChn can bring the channel back.
int32_t Vdis_disableChn(uint32_t device, uint32_t chId)
{
    auto m = std::make_unique<Vdis_MosaicParams>();
    if (!currentMosaic(device, m.get()))
        return OSA_EFAIL;
    m->onlyChnMapChanged = 0;
    for (uint32_t w = 0; w < m->numberOfWindows; w++) {
        if (m->chnMap[w] == chId) {
            m->chnMap[w] = SYSTEM_SW_MS_INVALID_ID;
            std::printf("Disabling Channel Number: %d Window %d Device %d\n", static_cast<int>(chId),
                        static_cast<int>(w), static_cast<int>(device));
            // Only the first window showing the channel is emptied here.
            break;
        }
    }
    // The flag also holds for later layouts: until the channel is enabled, Vdis_applyMosaic keeps
    // it off the screen.
    if (device < VDIS_DEV_MAX && chId < VDIS_CHN_MAX)
        gVdisChnMapInfo[device].isEnable[chId] = 0;
    return applyFxn(device, m.get());
}

// Empties every window of the current layout and then forgets which channel belonged where.
int32_t Vdis_disableAllChn(uint32_t device)
{
    auto m = std::make_unique<Vdis_MosaicParams>();
    if (!currentMosaic(device, m.get()))
        return OSA_EFAIL;
    m->onlyChnMapChanged = 0;
    for (uint32_t w = 0; w < m->numberOfWindows; w++) {
        m->chnMap[w] = SYSTEM_SW_MS_INVALID_ID;
        std::printf("Disabling Channel Number: %d Window %d Device %d\n", static_cast<int>(w), static_cast<int>(w),
                    static_cast<int>(device));
        if (device < VDIS_DEV_MAX && w < VDIS_CHN_MAX)
            gVdisChnMapInfo[device].isEnable[w] = 0;
    }
    const int32_t status = applyFxn(device, m.get());
    // After this no channel has a window, so enabling needs a new assignment first, from
    // Vdis_setChn2WinMap or from a new mosaic.
    if (device < VDIS_DEV_MAX)
        for (uint32_t& win : gVdisChnMapInfo[device].ch2WinMap)
            win = SYSTEM_SW_MS_INVALID_ID;
    return status;
}

// Refills each window from ch2WinMap. It has no return value, so a missing SWMS link or a bad
// device passes silently.
void Vdis_enableAllChn(uint32_t device)
{
    auto m = std::make_unique<Vdis_MosaicParams>();
    if (!currentMosaic(device, m.get()) || device >= VDIS_DEV_MAX)
        return;
    m->onlyChnMapChanged = 0;
    for (uint32_t w = 0; w < m->numberOfWindows; w++) {
        if (w < VDIS_CHN_MAX)
            gVdisChnMapInfo[device].isEnable[w] = 1;
        uint32_t ch = 0;
        // Searches the map backwards for the lowest channel assigned to window w. With the initial
        // maps, window 0 of device 1 finds channel 16. If no channel matches, the window keeps
        // what the layout already had.
        while (ch < VDIS_CHN_MAX && gVdisChnMapInfo[device].ch2WinMap[ch] != w)
            ch++;
        OSA_assertText(ch < VDIS_CHN_MAX, "chId < VDIS_CHN_MAX");
        if (ch < VDIS_CHN_MAX)
            m->chnMap[w] = ch;
    }
    applyFxn(device, m.get());
}

// Changes which channel each window shows and leaves positions and sizes alone. chList must have
// VDIS_MOSAIC_WIN_MAX entries, since all are read however many windows are in use.
int32_t Vdis_setMosaicChnMap(uint32_t device, const uint32_t chList[VDIS_MOSAIC_WIN_MAX])
{
    auto m = std::make_unique<Vdis_MosaicParams>();
    if (!currentMosaic(device, m.get()) || !chList)
        return OSA_EFAIL;
    // Tells the link that only the channel assignment differs, unlike the enable and disable
    // calls, which send 0.
    m->onlyChnMapChanged = 1;
    const uint32_t numChannels = gVdisModuleContext.vdisConfig.numChannels;
    for (uint32_t w = 0; w < VDIS_MOSAIC_WIN_MAX; w++)
        m->chnMap[w] = chList[w] >= numChannels ? chList[w] - numChannels : chList[w];
    return applyFxn(device, m.get());
}

// Other link commands --------------------------------------------------------

int32_t Vdis_swMsCmd8006(uint32_t device, uint32_t a, uint32_t b)
{
    // The two arguments are sent as consecutive words, and the link's status is returned.
    uint32_t prm[2] = {a, b};
    return linkCmd(swMsOf(device), SYSTEM_SW_MS_LINK_CMD_8006, prm, sizeof prm);
}

int32_t Vdis_swMsCmd8004(uint32_t device, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
    // The five words go out in argument order. The link's status is dropped and OSA_SOK returned.
    uint32_t prm[5] = {a, b, c, d, e};
    linkCmd(swMsOf(device), SYSTEM_SW_MS_LINK_CMD_8004, prm, sizeof prm);
    return OSA_SOK;
}

int32_t Vdis_swMsCmd8003(uint32_t device, uint32_t a, uint32_t out[4])
{
    // Word 0 carries the request and the link's answer is read from the four words after it. They
    // start at zero, so a link that writes nothing yields zeros.
    uint32_t prm[5] = {a, 0, 0, 0, 0};
    linkCmd(swMsOf(device), SYSTEM_SW_MS_LINK_CMD_8003, prm, sizeof prm);
    if (out)
        std::memcpy(out, prm + 1, 4 * sizeof(uint32_t));
    return OSA_SOK;
}

// Two links have to agree on the crop: the SWMS link gets the flag, the channel and the rectangle,
// the scaler link only the flag and the channel. Both commands are sent even if the first fails,
// and the first error is the one returned.
int32_t Vdis_MpsclrSetFwdCrop(uint32_t device, uint32_t ch, const uint32_t crop[4], uint32_t enable)
{
    uint32_t prm[6] = {enable, ch, 0, 0, 0, 0};
    // The rectangle is copied only when enable is exactly 1; otherwise four zeros are sent.
    if (enable == 1 && crop)
        std::memcpy(prm + 2, crop, 4 * sizeof(uint32_t));
    int32_t status = linkCmd(swMsOf(device), SYSTEM_SW_MS_LINK_CMD_SET_CROP_PARAM, prm, sizeof prm);
    uint32_t fwd[2] = {enable, ch};
    const int32_t fwdStatus = linkCmd(gVdisModuleContext.mpSclrId, MP_SCLR_LINK_CMD_SET_FWD_CROP, fwd, sizeof fwd);
    if (status == 0)
        status = fwdStatus;
    if (status != 0)
        std::printf("WARNING:Vdis_MpsclrSetFwdCrop failed!!!.Error Code [%d]", static_cast<int>(status));
    return status;
}

// Has an effect only in system use case 3; in any other it sends nothing and still returns
// OSA_SOK.
int32_t Vdis_displayCmd4000(uint32_t device, uint32_t a)
{
    Vsys_Params p{};
    Vsys_getParams(&p);
    if (p.systemUseCase == 3)
        linkCmd(Vdis_getDisplayLinkId(device), DISPLAY_LINK_CMD_4000, &a, sizeof a);
    return OSA_SOK;
}

// Accepts only the SD device, and reports OSA_SOK whatever the link answers.
int32_t Vdis_sdDisplayCmd4002(uint32_t device, uint32_t a)
{
    if (device != VDIS_DEV_SD)
        return OSA_EFAIL;
    linkCmd(gVdisModuleContext.displayId[2], DISPLAY_LINK_CMD_4002, &a, sizeof a);
    return OSA_SOK;
}

int32_t Vdis_displayCmd4005(uint32_t device)
{
    return linkCmd(Vdis_getDisplayLinkId(device), DISPLAY_LINK_CMD_4005, nullptr, 0);
}

int32_t Vdis_displayCmd4004(uint32_t device)
{
    return linkCmd(Vdis_getDisplayLinkId(device), DISPLAY_LINK_CMD_4004, nullptr, 0);
}

// Gives the same value to the capture link and then to the SD display link, so the two settings
// stay equal. Neither link's status is returned.
int32_t Vdis_sdCaptureDisplayCmd(uint32_t device, uint32_t a)
{
    if (device != VDIS_DEV_SD)
        return OSA_EFAIL;
    uint32_t cap[2] = {0, a};
    linkCmd(gVcapModuleContext.captureId, CAPTURE_LINK_CMD_SET_EXTRA_FRAMES_CH, cap, sizeof cap);
    linkCmd(gVdisModuleContext.displayId[2], DISPLAY_LINK_CMD_4000, &a, sizeof a);
    return OSA_SOK;
}

// Marks both shift words in the stored parameters and sends the device's whole record. The shift
// values must therefore be stored first, with Vdis_setDisplayShift.
int32_t Vdis_DisplayShiftAdjust(uint32_t device)
{
    if (device >= VDIS_DEV_MAX)
        return OSA_EFAIL;
    Vdis_DeviceParams& dev = gVdisModuleContext.vdisConfig.deviceParams[device];
    dev.shiftWord44 = 1;
    dev.shiftWord48 = 1;
    // The link gets a copy, so nothing it writes into the record can change the stored
    // configuration.
    Vdis_DeviceParams prm = dev;
    const int32_t status = linkCmd(SYSTEM_LINK_ID_M3VPSS, SYSTEM_M3VPSS_CMD_DISPLAY_SHIFT, &prm, sizeof prm);
    OSA_assertText(status == 0, "status==0");
    return status;
}

int32_t Vdis_getDisplayShift(uint32_t device, Vdis_DeviceParams* out)
{
    if (device >= VDIS_DEV_MAX || !out)
        return OSA_EFAIL;
    *out = gVdisModuleContext.vdisConfig.deviceParams[device];
    return OSA_SOK;
}

// Replaces the device's complete record, resolution and enable flag included. To change only the
// shift, read the record with Vdis_getDisplayShift, edit it and store it back. Nothing is sent
// until Vdis_DisplayShiftAdjust.
int32_t Vdis_setDisplayShift(uint32_t device, const Vdis_DeviceParams* in)
{
    if (device >= VDIS_DEV_MAX || !in)
        return OSA_EFAIL;
    gVdisModuleContext.vdisConfig.deviceParams[device] = *in;
    return OSA_SOK;
}

// Playback controls ------------------------------------------------------------

namespace {

// Takes the place of a channel number in the calls that act on all channels of a device.
constexpr uint32_t kAll = AVSYNC_ALL_CHANNEL_ID;

// The device's display link, or invalid.
uint32_t playbackLink(uint32_t device) { return Vdis_getDisplayLinkId(device); }

// Shared path for commands that need only a channel. The display link is checked first, so an
// Avsync function is not called for a display that has not been created.
int32_t chCmd(int32_t (*fn)(const AvsyncLink_ChCmdPrm*), uint32_t device, uint32_t ch)
{
    const uint32_t link = playbackLink(device);
    if (!valid(link))
        return OSA_EFAIL;
    const AvsyncLink_ChCmdPrm prm{link, ch};
    return fn(&prm);
}

// The same path for commands with two extra values, whose meaning depends on fn: a time stamp in
// two halves or a pair of speed numbers.
int32_t valuesCmd(int32_t (*fn)(const AvsyncLink_ChValuesPrm*), uint32_t device, uint32_t ch, uint32_t v0,
                  uint32_t v1)
{
    const uint32_t link = playbackLink(device);
    if (!valid(link))
        return OSA_EFAIL;
    const AvsyncLink_ChValuesPrm prm{link, ch, v0, v1};
    return fn(&prm);
}

// Play has a record type of its own with a single value, so it cannot use the two helpers above.
int32_t playCmd(uint32_t device, uint32_t ch, uint32_t a)
{
    const uint32_t link = playbackLink(device);
    if (!valid(link))
        return OSA_EFAIL;
    const AvsyncLink_PlayPrm prm{link, ch, a};
    return Avsync_doPlay(&prm);
}

}  // namespace

int32_t Vdis_scanAllChn(uint32_t device, uint32_t a, uint32_t b) { return valuesCmd(Avsync_doScan, device, kAll, a, b); }
int32_t Vdis_scanChn(uint32_t device, uint32_t ch, uint32_t a, uint32_t b)
{
    return valuesCmd(Avsync_doScan, device, ch, a, b);
}
int32_t Vdis_playAllChn(uint32_t device, uint32_t a) { return playCmd(device, kAll, a); }
int32_t Vdis_playChn(uint32_t device, uint32_t ch, uint32_t a) { return playCmd(device, ch, a); }
int32_t Vdis_resetPlayerTimerAllChn(uint32_t device) { return chCmd(Avsync_resetPlayerTimer, device, kAll); }
int32_t Vdis_resetPlayerTimerChn(uint32_t device, uint32_t ch) { return chCmd(Avsync_resetPlayerTimer, device, ch); }
// The time stamp is passed as two 32-bit halves, the low one first.
int32_t Vdis_setFirstAudPts(uint32_t device, uint32_t ch, uint32_t low, uint32_t high)
{
    return valuesCmd(Avsync_setFirstAudPTS, device, ch, low, high);
}
int32_t Vdis_setFirstVidPts(uint32_t device, uint32_t ch, uint32_t low, uint32_t high)
{
    return valuesCmd(Avsync_setFirstVidPTS, device, ch, low, high);
}
// Copies exactly as many words as the record holds, so the caller must supply all six.
int32_t Vdis_seekPlayback(uint32_t device, const uint32_t words[6])
{
    const uint32_t link = playbackLink(device);
    if (!valid(link) || !words)
        return OSA_EFAIL;
    AvsyncLink_SeekPrm prm{};
    prm.displayLinkId = link;
    std::memcpy(prm.words, words, sizeof prm.words);
    return Avsync_seekPlayback(&prm);
}
// The delay travels in the word that other commands use for the channel, so it applies to the
// whole display link and not to one channel.
int32_t Vdis_setVideoBackEndDelay(uint32_t device, uint32_t ms) { return chCmd(Avsync_setVideoBackEndDelay, device, ms); }
// There is no separate reset command: this sets the playback speed with the fixed values 1000 and
// 0.
int32_t Vdis_resetPlaybackSpeedAllChn(uint32_t device)
{
    return valuesCmd(Avsync_setPlaybackSpeed, device, kAll, 1000, 0);
}
int32_t Vdis_resetPlaybackSpeedChn(uint32_t device, uint32_t ch)
{
    return valuesCmd(Avsync_setPlaybackSpeed, device, ch, 1000, 0);
}
int32_t Vdis_setPlaybackSpeedAllChn(uint32_t device, uint32_t a, uint32_t b)
{
    return valuesCmd(Avsync_setPlaybackSpeed, device, kAll, a, b);
}
int32_t Vdis_setPlaybackSpeedChn(uint32_t device, uint32_t ch, uint32_t a, uint32_t b)
{
    return valuesCmd(Avsync_setPlaybackSpeed, device, ch, a, b);
}
// Fails only when the device has no display link; the Avsync result is dropped. The variant for
// all channels below does return it.
int32_t Vdis_stepFwdChn(uint32_t device, uint32_t ch)
{
    if (!valid(playbackLink(device)))
        return OSA_EFAIL;
    chCmd(Avsync_stepFwd, device, ch);
    return OSA_SOK;
}
int32_t Vdis_stepFwdAllChn(uint32_t device) { return chCmd(Avsync_stepFwd, device, kAll); }
// Like Vdis_stepFwdChn, reports only whether the display link exists and not how the command went.
int32_t Vdis_unPauseChn(uint32_t device, uint32_t ch)
{
    if (!valid(playbackLink(device)))
        return OSA_EFAIL;
    chCmd(Avsync_doUnPause, device, ch);
    return OSA_SOK;
}
int32_t Vdis_unPauseAllChn(uint32_t device)
{
    if (!valid(playbackLink(device)))
        return OSA_EFAIL;
    chCmd(Avsync_doUnPause, device, kAll);
    return OSA_SOK;
}
// Unlike the unpause calls, both pause calls return the status from Avsync.
int32_t Vdis_pauseChn(uint32_t device, uint32_t ch) { return chCmd(Avsync_doPause, device, ch); }
int32_t Vdis_pauseAllChn(uint32_t device) { return chCmd(Avsync_doPause, device, kAll); }
