// Custom chain: an optional decode chain and capture chain merged into the
// encode chain, with a one-window SD output. With two capture ports the
// second stream is composed into a 2 x 2 mosaic before it is encoded.
#include "multich_chain_util.h"
#include "multich_usecases_b.h"

#include "mfw_avsync.h"
#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_vdec.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <memory>

using namespace multich;

namespace {

constexpr uint32_t kCapture = 0x20000021u;
constexpr uint32_t kDei[2] = {0x20000028u, 0x20000029u};
constexpr uint32_t kNsf = 0x20000022u;
constexpr uint32_t kCaptureSwMs = 0x20000031u;
constexpr uint32_t kSdSwMs = 0x20000030u;
constexpr uint32_t kSdDisplay = 0x2000002cu;
constexpr uint32_t kIpcOutVpss = 0x20000000u;

struct CustomContext {
    uint32_t dupId[2] = {kInvalid, kInvalid};
    uint32_t mergeEncodeId = kInvalid;
    uint32_t mergeDisplayId = kInvalid;
    uint32_t selectId = kInvalid;
    bool mergeDisplayCreated = false;
};

CustomContext gCustomContext;

void setCustomAvsyncPrm()
{
    AvsyncLink_SynchConfigParams cfg;
    Vdis_getAvsyncConfig(VDIS_DEV_SD, &cfg);
    cfg.displayLinkId = Vdis_getDisplayLinkId(VDIS_DEV_SD);
    cfg.syncMasterLinkId = kCaptureSwMs;
    auto info = std::make_unique<System_LinkInfo>();
    std::memset(info.get(), 0, sizeof *info);
    System_linkGetInfo(gCustomContext.dupId[1], info.get());
    const uint32_t prevLinkQueId = 0;
    OSA_assertText(info->numQue > prevLinkQueId, "swmsInLinkInfo.numQue > prevLinkQueId");
    uint32_t numCh = info->numQue > prevLinkQueId ? info->queInfo[prevLinkQueId].numCh : 0;
    OSA_assertText(numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY, "numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY");
    if (numCh > AVSYNC_MAX_CHANNELS_PER_DISPLAY)
        numCh = AVSYNC_MAX_CHANNELS_PER_DISPLAY;
    cfg.numCh = numCh;
    cfg.word16 = 0;
    for (uint32_t k = 0; k < numCh; k++) {
        AvsyncLink_ChPrm& ch = cfg.chPrm[k];
        avsyncChWord(ch, 0, 0);
        avsyncChWord(ch, 1, k);
        avsyncChWord(ch, 2, 0);
        avsyncChWord(ch, 7, 1);
        avsyncChWord(ch, 8, 120);
        avsyncChWord(ch, 9, 120);
        avsyncChWord(ch, 11, 0);
        avsyncChWord(ch, 13, 0);
    }
    Vdis_setAvsyncConfig(VDIS_DEV_SD, &cfg);
    const int32_t status = Avsync_configSyncConfigInfo(&cfg);
    OSA_assertText(status == 0, "status == 0");
}

}  // namespace

// The capture chain: capture, select, one DEI and duplicator per port and,
// with two ports, the capture-side mosaic and its noise filter.
void MultiCh_createCustomVcap(const System_LinkInQueParams* decodeOut, System_LinkInQueParams* encodeIn,
                              System_LinkInQueParams* displayIn, uint32_t portCount, uint32_t deiWord)
{
    CustomContext& ctx = gCustomContext;
    const uint32_t n = portCount < 2 ? portCount : 2;
    Vsys_Params sys;
    Vsys_getParams(&sys);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    for (uint32_t i = 0; i < n; i++)
        vcap.slotId[VCAP_SLOT_DEI_0 + i] = kDei[i];
    if (n == 2) {
        vcap.slotId[VCAP_SLOT_VPSS_0] = kNsf;
        vcap.slotId[VCAP_SLOT_LINK_20] = kCaptureSwMs;
    }
    ctx.dupId[0] = 0x2000000au;
    ctx.dupId[1] = 0x2000000bu;
    ctx.mergeEncodeId = 0x2000000eu;
    ctx.selectId = 0x2000001cu;
    *encodeIn = {ctx.mergeEncodeId, 0};
    *displayIn = {ctx.mergeDisplayId, 0};

    Record capture = n == 2 ? captureRecord(2, {ctx.selectId, kDei[1]}, {0, 0, 0, 1, 8, 0, 0, 0})
                            : captureRecord(static_cast<uint16_t>(n), {ctx.selectId}, {0, 0, 0, 1, 8, 0, 0, 0});
    for (uint32_t i = 0; i < n; i++)
        capturePort(capture, i, {i, 0x400, 6, 0x203, 1, 0, 0, 0, i});

    Record select(kSelectSize);
    select.words(0, {1, kCapture, 0, kDei[0]});
    if (n == 2)
        select.words(36, {0, 1, 0});
    else
        select.words(36, {0, 2, 0, 1});

    Record dei[2] = {deiRecord(ctx.selectId, 0), deiRecord(kCapture, 1)};
    for (uint32_t i = 0; i < 2; i++) {
        deiOut(dei[i], 1, ctx.dupId[i], 1);
        dei[i].w32(52, deiWord);
    }
    Record dup[2] = {dupRecord(kDei[0], 1, {ctx.mergeEncodeId, ctx.mergeDisplayId}),
                     dupRecord(kDei[1], 1, {kCaptureSwMs, ctx.mergeDisplayId})};

    const Vcap_DeviceCreatePrm chips[2] = {{0, 1024, 4, {0, 6, 515, 2, 2, 0xffffffffu, 0}},
                                           {1, 1024, 4, {0, 6, 515, 2, 2, 0xffffffffu, 0}}};
    Vcap_configVideoDecoder(chips, 2);

    Record swMs = swMsRecord();
    swMs.words(0, {1, 5});
    swMs.words(kSwMsPrev, {ctx.dupId[1], 0, kNsf});
    swMs.w32(kSwMsResId, 1);
    swMs.w32(kSwMsOutRes, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_SD)));
    SwMsLink_LayoutPrm layout;
    std::memset(&layout, 0, sizeof layout);
    layout.numWin = 4;
    for (uint32_t r = 0; r < 2; r++)
        for (uint32_t col = 0; col < 2; col++) {
            SwMsLink_LayoutWinInfo& w = layout.winInfo[2 * r + col];
            w.channelNum = 2 * r + col;
            w.startX = 360 * col;
            w.startY = 288 * r;
            w.width = 360;
            w.height = 288;
        }
    layout.outputFPS = 30;
    swMs.put(kSwMsLayout, &layout, sizeof layout);

    Record nsf(kNsfSize);
    nsf.words(0, {kCaptureSwMs, 0, 1, ctx.mergeEncodeId, 0, 1, 0, 0, 30, 30});

    Record mergeEncode = n == 2 ? mergeRecord({{ctx.dupId[0], 0}, {kNsf, 0}}, kIpcOutVpss)
                                : mergeRecord({{ctx.dupId[0], 0}}, kIpcOutVpss);
    std::vector<QueRef> displayIns = {{ctx.dupId[0], 1}};
    if (n == 2)
        displayIns.push_back({ctx.dupId[1], 1});
    if (sys.decodeEnable && decodeOut && decodeOut->prevLinkId != kInvalid)
        displayIns.push_back({decodeOut->prevLinkId, decodeOut->prevLinkQueId});
    Record mergeDisplay(kMergeSize);
    mergeDisplay.w32(0, static_cast<uint32_t>(displayIns.size()));
    for (uint32_t i = 0; i < displayIns.size(); i++)
        mergeDisplay.words(4 + 8 * i, {displayIns[i].link, displayIns[i].que});
    mergeDisplay.words(52, {kSdSwMs, 1});

    capture.w16(0, static_cast<uint16_t>(Vcap_isPalMode()));
    create(kCapture, capture);
    create(ctx.selectId, select);
    for (uint32_t i = 0; i < n; i++) {
            create(kDei[i], dei[i]);
        create(ctx.dupId[i], dup[i]);
    }
    if (n == 2) {
        setCustomAvsyncPrm();
        create(kCaptureSwMs, swMs);
        create(kNsf, nsf);
    }
    if (n < 2)
        ctx.dupId[1] = kInvalid;
    create(ctx.mergeEncodeId, mergeEncode);
    create(ctx.mergeDisplayId, mergeDisplay);
    ctx.mergeDisplayCreated = true;
}

// The SD output: one mosaic window on the SD display, fed by in.
void MultiCh_createCustomSdDisplay(const System_LinkInQueParams* in)
{
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.swMsId[2] = kSdSwMs;
    vdis.displayId[2] = kSdDisplay;
    const uint32_t sd = static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_SD));
    Record swMs = swMsRecord();
    swMs.words(0, {1, 5});
    swMs.words(kSwMsPrev, {in->prevLinkId, in->prevLinkQueId, kSdDisplay});
    swMs.w32(kSwMsResId, 1);
    swMs.w32(kSwMsOutRes, sd);
    swMs.w32(0x5c4, 0);
    swMs.w32(0x5c8, displayModuleWord());
    swMs.w32(0x5cc, 255);
    swMs.w32(0x5d4, 0);
    swMs.w32(0x5d8, 0);
    swMs.w32(0x5dc, 1);
    swMs.w32(0x5e0, 0);
    swMsDefaultLayout(VDIS_DEV_SD, swMs, 0);
    Record display = displayRecord(kSdSwMs, 0, sd);
    create(kSdSwMs, swMs);
    create(kSdDisplay, display);
}

void MultiCh_createCustomVcapVencVdecVdis()
{
    CustomContext& ctx = gCustomContext;
    ctx = CustomContext();
    gVcapModuleContext.slotId[VCAP_SLOT_LINK_20] = kInvalid;
    ctx.mergeDisplayId = 0x2000000fu;
    // The SD output's ids first: the capture chain's AV sync names its display.
    gVdisModuleContext.swMsId[2] = kSdSwMs;
    gVdisModuleContext.displayId[2] = kSdDisplay;
    System_LinkInQueParams decodeOut{kInvalid, 0}, encodeIn{kInvalid, 0}, displayIn{kInvalid, 0};

    {
        const EngineChannels map[3] = {{series(0, 1, 8), series(0, 1, 8)}, {}, {}};
        sendCodecEngineMap(map);
    }
    Vsys_Params sys;
    Vsys_getParams(&sys);
    // Without decoding the capture chain is always built.
    const bool decode = sys.decodeEnable != 0;
    const bool captureOn = !decode || sys.captureEnable != 0;

    if (decode) {
        Vdec_create(&decodeOut, captureOn ? ctx.mergeDisplayId : kSdSwMs, 0, 5);
        if (!captureOn)
            MultiCh_createCustomSdDisplay(&decodeOut);
    }
    if (captureOn) {
        MultiCh_createCustomVcap(&decodeOut, &encodeIn, &displayIn, sys.secondaryStreamEnable ? 2 : 1, 0);
        MultiCh_createCustomSdDisplay(&displayIn);
        Venc_create(&encodeIn);
    }
    MultiCh_enableCoreStatistics();
    if (decode)
        MultiCh_setDec2DispMap(3, gVdecModuleContext.vdecConfig.numChn, 0, 0);
}

void MultiCh_deleteCustomVcapVencVdecVdis()
{
    CustomContext& ctx = gCustomContext;
    Vcap_delete();
    Vdec_delete();
    Venc_delete();
    Vdis_delete();
    if (ctx.mergeEncodeId != kInvalid)
        System_linkDelete(ctx.mergeEncodeId);
    // The display-side merge id is set from the start; it exists only when
    // the capture chain was built.
    if (ctx.mergeDisplayId != kInvalid && ctx.mergeDisplayCreated)
        System_linkDelete(ctx.mergeDisplayId);
    for (uint32_t id : ctx.dupId)
        if (id != kInvalid)
            System_linkDelete(id);
    if (ctx.selectId != kInvalid)
        System_linkDelete(ctx.selectId);
    MultiCh_setCoreStatistics(0, 1, 0);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kInvalid;
    for (uint32_t& id : vcap.slotId)
        id = kInvalid;
    VdecModuleContext& vdec = gVdecModuleContext;
    vdec.decId = vdec.ipcBitsInRTOSId = vdec.ipcBitsOutHLOSId = kInvalid;
    vdec.ipcFramesOutVideoId = vdec.ipcFramesInVpssId = kInvalid;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = venc.ipcBitsOutId = venc.ipcBitsInHostId = venc.ipcFramesInId = venc.ipcFramesOutVpssId = kInvalid;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.swMsId[2] = vdis.displayId[2] = kInvalid;
    ctx = CustomContext();
}
