// Custom chain: an optional decode chain and capture chain merged into the
// encode chain, with a one-window SD output. With two capture ports the
// second stream is composed into a 2 x 2 mosaic before it is encoded.
#include "multich_usecase_priv.h"
#include "multich_usecases_b.h"

#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/nsfLink.h"
#include "link_api/selectLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"

#include "mfw_avsync.h"
#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_vdec.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

const char kMultichUnit[] = "multich_custom_vcap_venc_vdec_vdis.c";

constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;

constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
// Entry i serves capture port i. Entry 0 is fed through the select link, entry 1 directly from
// capture queue 1.
constexpr uint32_t kDei[2] = {SYSTEM_LINK_ID_DEI_2, SYSTEM_LINK_ID_DEI_3};
constexpr uint32_t kNsf = SYSTEM_LINK_ID_NSF_0;
constexpr uint32_t kCaptureSwMs = SYSTEM_LINK_ID_SW_MS_1;
constexpr uint32_t kSdSwMs = SYSTEM_LINK_ID_SW_MS_0;
constexpr uint32_t kSdDisplay = SYSTEM_LINK_ID_DISPLAY_2;
constexpr uint32_t kIpcOutVpss = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;

// Ids of the links that this chain deletes itself. They have to survive from create to delete, and
// kInvalid marks a link that delete must skip.
struct CustomContext {
    uint32_t dupId[2] = {kInvalid, kInvalid};
    uint32_t mergeEncodeId = kInvalid;
    uint32_t mergeDisplayId = kInvalid;
    uint32_t selectId = kInvalid;
    bool mergeDisplayCreated = false;
};

CustomContext gCustomContext;

// Reads the SD device's AV-sync configuration, overwrites the link ids, channel count and channel
// entries, then stores it back and applies it. Duplicator 1 must already exist, because its link
// info supplies the channel count, and the SD display id must already be set in the display
// module.
void setCustomAvsyncPrm()
{
    AvsyncLink_SynchConfigParams cfg;
    Vdis_getAvsyncConfig(VDIS_DEV_SD, &cfg);
    cfg.displayLinkId = Vdis_getDisplayLinkId(VDIS_DEV_SD);
    cfg.syncMasterLinkId = kCaptureSwMs;
    auto info = std::make_unique<System_LinkInfo>();
    // Zero-filled so that a query that writes nothing reads as no queues, which gives a channel
    // count of 0 below.
    std::memset(info.get(), 0, sizeof *info);
    System_linkGetInfo(gCustomContext.dupId[1], info.get());
    // Queue 0 of duplicator 1 is the one that feeds the capture-side mosaic, so its channels are
    // the ones to synchronise.
    const uint32_t prevLinkQueId = 0;
    MULTICH_ASSERT_TEXT(info->numQue > prevLinkQueId, "swmsInLinkInfo.numQue > prevLinkQueId");
    uint32_t numCh = info->numQue > prevLinkQueId ? info->queInfo[prevLinkQueId].numCh : 0;
    MULTICH_ASSERT_TEXT(numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY, "numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY");
    // Repeats the asserted limit as a clamp, so the loop below stays within that many entries even
    // if execution continues after the assert.
    if (numCh > AVSYNC_MAX_CHANNELS_PER_DISPLAY)
        numCh = AVSYNC_MAX_CHANNELS_PER_DISPLAY;
    cfg.numCh = numCh;
    cfg.word16 = 0;
    for (uint32_t k = 0; k < numCh; k++) {
        AvsyncLink_ChPrm& ch = cfg.chPrm[k];
        ch.startWithoutVideo = 0;
        ch.audioPresent = k;
        ch.avsyncEnable = 0;
        ch.playerTimerMode = 1;
        ch.maxLeadMs = 120;
        ch.maxLagMs = 120;
        ch.word44 = 0;
        ch.waitTimeMs = 0;
    }
    Vdis_setAvsyncConfig(VDIS_DEV_SD, &cfg);
    const int32_t status = Avsync_configSyncConfigInfo(&cfg);
    MULTICH_ASSERT_TEXT(status == 0, "status == 0");
}

}  // namespace

// The capture chain: capture, select, one DEI and duplicator per port and,
// with two ports, the capture-side mosaic and its noise filter.
int32_t MultiCh_createCustomVcap(const System_LinkInQueParams* decodeOut, System_LinkInQueParams* encodeIn,
                              System_LinkInQueParams* displayIn, uint32_t portCount, uint32_t deiWord)
{
    // ctx.mergeDisplayId must be set by the caller before this point: it goes into displayIn and
    // into both duplicator records. The other ids of the context are assigned here.
    CustomContext& ctx = gCustomContext;
    // More than two ports are treated as two, the length of the kDei, dei and dup arrays.
    const uint32_t n = portCount < 2 ? portCount : 2;
    Vsys_Params sys;
    Vsys_getParams(&sys);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    for (uint32_t i = 0; i < n; i++)
        vcap.slotId[VCAP_SLOT_DEI_0 + i] = kDei[i];
    // The mosaic and its noise filter exist only with two ports, so their ids are published only
    // then.
    if (n == 2) {
        vcap.slotId[VCAP_SLOT_VPSS_0] = kNsf;
        vcap.slotId[VCAP_SLOT_LINK_20] = kCaptureSwMs;
    }
    // Both duplicator ids are set even for one port because the records below are filled for both.
    // The unused second id is taken back after the links are created.
    ctx.dupId[0] = SYSTEM_LINK_ID_DUP_0;
    ctx.dupId[1] = SYSTEM_LINK_ID_DUP_1;
    ctx.mergeEncodeId = SYSTEM_LINK_ID_MERGE_VPSS_0;
    ctx.selectId = SYSTEM_LINK_ID_SELECT_0;
    *encodeIn = {ctx.mergeEncodeId, 0};
    *displayIn = {ctx.mergeDisplayId, 0};

    CaptureLink_CreateParams capture{};
    capture.numVipInst = static_cast<uint16_t>(n);
    // Queue 0 goes through the select link, while queue 1, used only with two ports, goes straight
    // to the second DEI.
    capture.outQueParams[0].nextLink = ctx.selectId;
    if (n == 2)
        capture.outQueParams[1].nextLink = kDei[1];
    capture.tailWord[3] = 1;
    capture.tailWord[4] = 8;
    for (uint32_t i = 0; i < n; i++)
        MultiCh_setCapturePort(&capture, i, i, 0x400, CAPTURE_STD_MUX_4CH_D1, 1, 0, 0, 0, i);

    auto select = std::make_unique<SelectLink_CreateParams>();
    std::memset(select.get(), 0, sizeof *select);
    select->numOutQue = 1;
    select->inQueParams = {kCapture, 0};
    select->outQueParams[0].nextLink = kDei[0];
    select->outQueChInfo[0].outQueId = 0;
    // With two ports the select link passes channel 0 only. With one port it passes two channels,
    // 0 and 1. In the two-port case inChNum[1] lies beyond numOutCh.
    select->outQueChInfo[0].numOutCh = n == 2 ? 1 : 2;
    select->outQueChInfo[0].inChNum[0] = 0;
    select->outQueChInfo[0].inChNum[1] = n == 2 ? 0 : 1;

    DeiLink_CreateParams dei[2];
    MultiCh_initDei(&dei[0], ctx.selectId, 0);
    MultiCh_initDei(&dei[1], kCapture, 1);
    // Both records are filled whatever n is; only the first n are used to create links. The
    // duplicators read from DEI queue 1, so the queue number here and in the MultiCh_initDup calls
    // must stay the same.
    for (uint32_t i = 0; i < 2; i++) {
        MultiCh_setDeiOut(&dei[i], 1, ctx.dupId[i], 1);
        dei[i].queWord[1] = deiWord;
    }
    DupLink_CreateParams dup[2];
    // The order of the outputs fixes the queue numbers that the merges refer to. Queue 1 of either
    // duplicator goes to the display merge; queue 0 goes to the encode merge for port 0 and to the
    // mosaic for port 1.
    MultiCh_initDup(&dup[0], kDei[0], 1, {ctx.mergeEncodeId, ctx.mergeDisplayId});
    MultiCh_initDup(&dup[1], kDei[1], 1, {kCaptureSwMs, ctx.mergeDisplayId});

    const Vcap_DeviceCreatePrm chips[2] = {{0, 1024, 4, {0, 6, 515, 2, 2, 0xffffffffu, 0}},
                                           {1, 1024, 4, {0, 6, 515, 2, 2, 0xffffffffu, 0}}};
    // Both decoder entries are passed even when only one port is captured.
    Vcap_configVideoDecoder(chips, 2);

    SwMsLink_CreateParams swMs;
    SwMsLink_CreateParams_Init(&swMs);
    swMs.word0 = 1;
    swMs.word4 = 5;
    swMs.inQueParams = {ctx.dupId[1], 0};
    swMs.outQueParams.nextLink = kNsf;
    swMs.maxOutRes = 1;
    swMs.outRes = static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_SD));
    SwMsLink_LayoutPrm& layout = swMs.layoutPrm;
    // Discards whatever layout the initialiser left, so only the four windows set below remain.
    std::memset(&layout, 0, sizeof layout);
    layout.numWin = 4;
    for (uint32_t r = 0; r < 2; r++)
        for (uint32_t col = 0; col < 2; col++) {
            // Windows run row by row and window i shows channel i. For r = 1 and col = 0 this is
            // window 2 with channel 2 at (0, 288); the four 360 x 288 windows together cover 720 x
            // 576.
            SwMsLink_LayoutWinInfo& w = layout.winInfo[2 * r + col];
            w.channelNum = 2 * r + col;
            w.startX = 360 * col;
            w.startY = 288 * r;
            w.width = 360;
            w.height = 288;
        }
    layout.outputFPS = 30;

    NsfLink_CreateParams nsf;
    NsfLink_CreateParams_Init(&nsf);
    // The filter sits between the mosaic and the encode merge, so the merge names kNsf, not the
    // mosaic, as its second input.
    nsf.inQueParams = {kCaptureSwMs, 0};
    nsf.numOutQue = 1;
    nsf.outQueParams[0].nextLink = ctx.mergeEncodeId;

    MergeLink_CreateParams mergeEncode;
    if (n == 2)
        MultiCh_initMerge(&mergeEncode, {{ctx.dupId[0], 0}, {kNsf, 0}}, kIpcOutVpss);
    else
        MultiCh_initMerge(&mergeEncode, {{ctx.dupId[0], 0}}, kIpcOutVpss);
    // Inputs are appended in a fixed order: port 0, port 1 if present, then the decoder. With two
    // ports and decoding there are three inputs and the decoder is input 2; with one port it is
    // input 1.
    std::vector<System_LinkInQueParams> displayIns = {{ctx.dupId[0], 1}};
    if (n == 2)
        displayIns.push_back({ctx.dupId[1], 1});
    // The decoder joins only when decoding is enabled and Vdec_create's result names a link;
    // otherwise the merge carries capture alone.
    if (sys.decodeEnable && decodeOut && decodeOut->prevLinkId != kInvalid)
        displayIns.push_back(*decodeOut);
    MergeLink_CreateParams mergeDisplay{};
    mergeDisplay.numInQue = static_cast<uint32_t>(displayIns.size());
    for (uint32_t i = 0; i < displayIns.size(); i++)
        mergeDisplay.inQueParams[i] = displayIns[i];
    mergeDisplay.outQueParams.nextLink = kSdSwMs;
    mergeDisplay.notifyNextLink = 1;

    capture.isPalMode = static_cast<uint16_t>(Vcap_isPalMode());
    // Links are created from source to sink, each after the links that feed it.
    MULTICH_CREATE_LINK(kCapture, &capture, sizeof capture);
    MULTICH_CREATE_LINK(ctx.selectId, select.get(), sizeof *select);
    for (uint32_t i = 0; i < n; i++) {
        MULTICH_CREATE_LINK(kDei[i], &dei[i], sizeof dei[i]);
        MULTICH_CREATE_LINK(ctx.dupId[i], &dup[i], sizeof dup[i]);
    }
    if (n == 2) {
        // Has to follow the creation of duplicator 1, whose link info it queries.
        setCustomAvsyncPrm();
        MULTICH_CREATE_LINK(kCaptureSwMs, &swMs, sizeof swMs);
        MULTICH_CREATE_LINK(kNsf, &nsf, sizeof nsf);
    }
    // Duplicator 1 was not created for one port; clearing its id keeps the delete function from
    // deleting it.
    if (n < 2)
        ctx.dupId[1] = kInvalid;
    MULTICH_CREATE_LINK(ctx.mergeEncodeId, &mergeEncode, sizeof mergeEncode);
    MULTICH_CREATE_LINK(ctx.mergeDisplayId, &mergeDisplay, sizeof mergeDisplay);
    ctx.mergeDisplayCreated = true;
    return OSA_SOK;
}

// The SD output: one mosaic window on the SD display, fed by in.
int32_t MultiCh_createCustomSdDisplay(const System_LinkInQueParams* in)
{
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.swMsId[2] = kSdSwMs;
    vdis.displayId[2] = kSdDisplay;
    // One resolution id is used for both the mosaic output and the display, so the two agree.
    const uint32_t sd = static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_SD));
    SwMsLink_CreateParams swMs;
    SwMsLink_CreateParams_Init(&swMs);
    swMs.word0 = 1;
    swMs.word4 = 5;
    swMs.inQueParams = *in;
    swMs.outQueParams.nextLink = kSdDisplay;
    swMs.maxOutRes = 1;
    swMs.outRes = sd;
    swMs.word1476 = 0;
    swMs.word1480 = gVdisModuleContext.vdisConfig.word20;
    swMs.word1484 = 255;
    swMs.word1492 = 0;
    swMs.word1496 = 0;
    swMs.word1500 = 1;
    swMs.word1504 = 0;
    // Called after maxOutRes is filled in, the same order as swMsDefaultLayout in
    // multich_chain_util.h.
    MultiCh_setSwMsDefaultLayout(VDIS_DEV_SD, &swMs, 0);
    DisplayLink_CreateParams display;
    MultiCh_initDisplay(&display, kSdSwMs, 0, sd);
    MULTICH_CREATE_LINK(kSdSwMs, &swMs, sizeof swMs);
    MULTICH_CREATE_LINK(kSdDisplay, &display, sizeof display);
    return OSA_SOK;
}

// Builds the decode chain first, because its output queue is an input of the capture chain's
// display merge. The capture chain then supplies the inputs of the SD output and the encoder. With
// decoding on and capture off, the decoder feeds the SD mosaic directly and neither merge nor
// encoder is created.
int32_t MultiCh_createCustomVcapVencVdecVdis()
{
    CustomContext& ctx = gCustomContext;
    ctx = CustomContext();
    // The capture chain sets this slot only for two ports, so a value from an earlier run has to
    // be cleared here.
    gVcapModuleContext.slotId[VCAP_SLOT_LINK_20] = kInvalid;
    // Needed before the merge itself exists: Vdec_create is given this id as its next link.
    ctx.mergeDisplayId = SYSTEM_LINK_ID_MERGE_VPSS_1;
    // The SD output's ids first: the capture chain's AV sync names its display.
    gVdisModuleContext.swMsId[2] = kSdSwMs;
    gVdisModuleContext.displayId[2] = kSdDisplay;
    System_LinkInQueParams decodeOut{kInvalid, 0}, encodeIn{kInvalid, 0}, displayIn{kInvalid, 0};

    MultiCh_sendCodecEngineMap(8);
    Vsys_Params sys;
    Vsys_getParams(&sys);
    // Without decoding the capture chain is always built.
    const bool decode = sys.decodeEnable != 0;
    const bool captureOn = !decode || sys.captureEnable != 0;

    if (decode) {
        MULTICH_CHECK(Vdec_create(&decodeOut, captureOn ? ctx.mergeDisplayId : kSdSwMs, 0, 5));
        if (!captureOn)
            MULTICH_CHECK(MultiCh_createCustomSdDisplay(&decodeOut));
    }
    if (captureOn) {
        // The secondary stream setting decides the port count: two ports when it is on, otherwise
        // one.
        MULTICH_CHECK(
            MultiCh_createCustomVcap(&decodeOut, &encodeIn, &displayIn, sys.secondaryStreamEnable ? 2 : 1, 0));
        MULTICH_CHECK(MultiCh_createCustomSdDisplay(&displayIn));
        MULTICH_CHECK(Venc_create(&encodeIn));
    }
    MultiCh_enableCoreStatistics();
    if (decode)
        MultiCh_setDec2DispMap(3, gVdecModuleContext.vdecConfig.numChn, 0, 0);
    return OSA_SOK;
}

// Tears down the four modules first, then the links this chain tracks itself, and clears the
// stored ids only after all deletes have run.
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
    // Skips the second duplicator after a one-port run, and both when no capture chain was built.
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
    // Only entry 2 is cleared because it is the only display entry this chain sets.
    vdis.swMsId[2] = vdis.displayId[2] = kInvalid;
    // Back to invalid ids and a false created flag, so a repeated delete skips the merges,
    // duplicators and select link.
    ctx = CustomContext();
}
