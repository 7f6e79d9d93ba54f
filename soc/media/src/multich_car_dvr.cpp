// Car DVR chain (use cases 12 and 17): two capture ports, port 1 tiled into
// a 2 x 2 mosaic and encoded with port 0's channels (twice), and the SD
// picture composed of port 0, port 1 and the host's decoded streams, drawn
// on by the DSP and encoded as well.
#include "multich_usecase_priv.h"

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/selectLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_avsync.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"
#include "osa_i2c.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

const char kMultichUnit[] = "multich_car_dvr.c";

// Ids that stay fixed. The merge, duplicator and inter-core link ids are kept in the context
// instead, where storeLinkIds sets them and the deleter invalidates them.
constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kOsdAlg = SYSTEM_LINK_ID_ALG_0;
constexpr uint32_t kDei0 = SYSTEM_LINK_ID_DEI_0;
constexpr uint32_t kDei1 = SYSTEM_LINK_ID_DEI_1;
constexpr uint32_t kOsdFramesIn = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
constexpr uint32_t kOsdFramesOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kEnc = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kEncBitsOut = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kEncBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kDec = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kDecBitsIn = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kDecBitsOutHost = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
constexpr uint32_t kSwms[3] = {SYSTEM_LINK_ID_SW_MS_0, SYSTEM_LINK_ID_SW_MS_1, SYSTEM_LINK_ID_SW_MS_2};
constexpr uint32_t kSdDisplay = SYSTEM_LINK_ID_DISPLAY_2;

[[maybe_unused]] constexpr uint32_t kDeviceTvp5158 = 1024u;
constexpr uint32_t kDeviceTw2968 = 1028u;

// Everything the chain keeps between create and delete: link ids, the list of created links and
// one parameter record per link. The records live here and not on the stack, and initRecords
// resets them at the start of each build.
struct CarDvrContext {
    uint32_t mergeId[4];  // SYSTEM_LINK_ID_MERGE_VPSS_0 .. _2, SYSTEM_LINK_ID_MERGE_VIDEO_0
    uint32_t dupId[2];    // SYSTEM_LINK_ID_DUP_0, SYSTEM_LINK_ID_DUP_1
    uint32_t ipcOutVpssId[2];    // SYSTEM_LINK_ID_IPC_OUT_VPSS_0, SYSTEM_LINK_ID_IPC_OUT_VPSS_1
    uint32_t ipcInVideoId[2];    // SYSTEM_LINK_ID_IPC_IN_VIDEO_0, SYSTEM_LINK_ID_IPC_IN_VIDEO_1
    uint32_t ipcOutVideoId;      // SYSTEM_LINK_ID_IPC_OUT_VIDEO_0
    uint32_t ipcInVpssId;        // SYSTEM_LINK_ID_IPC_IN_VPSS_0
    uint32_t selectId;           // SYSTEM_LINK_ID_SELECT_0, never created
    uint32_t createdLinkCount;
    // In creation order. A complete build adds 27 entries, so 64 leaves ample room.
    uint32_t createdLinks[64];
    // 50 for PAL, else 60; set right after the capture link is created. The mosaic rates, the DEI
    // rates and the encoder rates are all derived from it, so it must be set before any of them.
    uint32_t deiFieldRate;
    Vcap_DeviceCreatePrm devices[4];

    CaptureLink_CreateParams capture;
    DeiLink_CreateParams dei[2];
    SwMsLink_CreateParams swms[4];
    DisplayLink_CreateParams display[4];
    AlgLink_CreateParams alg;
    MergeLink_CreateParams merge[4];
    DupLink_CreateParams dup[2];
    System_IpcLinkCreateParams ipcOutVpss[2], ipcInVideo[2], ipcOutVideo, ipcInVpss;
    System_IpcLinkCreateParams ipcFramesOut, ipcFramesIn, bitsOutVideo, bitsInVideo;
    System_IpcBitsInHostCreateParams bitsInHost;
    System_IpcBitsOutHostCreateParams bitsOutHost;
    EncLink_CreateParams enc;
    DecLink_CreateParams dec;
    AvsyncLink_SynchConfigParams avsync;
};

CarDvrContext gCarDvrContext;

// Every link goes through the created-link list: one the list has no room
// for is reported and not created, so the deleter's walk deletes every link
// that exists.
int32_t create(uint32_t linkId, void* prm, uint32_t size)
{
    auto* pContext = &gCarDvrContext;
    return MultiCh_createListedLink(pContext->createdLinks, OSA_ARRAYSIZE(pContext->createdLinks),
                                    &pContext->createdLinkCount, linkId, prm, size, kMultichUnit,
                                    "multich_cardvr_register_created_link", 267);
}

// Which chips are fitted: a TW2968 answering id 30, else a TVP5158
// answering 0x5158, else none (~0).
uint32_t multich_cardvr_get_videodecoder_device_id()
{
    return MultiCh_probeVideoDecoderChip(kMultichUnit, __func__, {369, 412, 414});
}

// The result is more than a flag: multich_cardvr_set_swms_prm also passes it as the output
// resolution and as the id for MultiCh_getStdResolution, so it must stay 0 or 1.
uint32_t palFlag() { return Vcap_isPalMode() ? 1u : 0u; }

// 2 x 2 grid: two columns (the left one a multiple of 8 wide), two rows.
void multich_cardvr_set_swms_quad_layout(SwMsLink_LayoutPrm* layout, uint32_t resolutionId)
{
    uint32_t w = 0, h = 0;
    MultiCh_getStdResolution(resolutionId, &w, &h);
    std::memset(layout, 0, sizeof *layout);
    layout->onlyCh2WinMapChanged = 0;
    layout->numWin = 4;
    // Half the field rate, 30 for 60 fields. When multich_cardvr_set_swms_prm is the caller, it
    // replaces this with its own lower rate.
    layout->outputFPS = gCarDvrContext.deiFieldRate / 2;
    // Rounds the half width down to a multiple of 8 and leaves the rest to the right column. A
    // width of 720 gives 360 and 360; a width of 360 gives 176 and 184.
    const uint32_t left = (w / 16) * 8;
    const uint32_t x[4] = {0, left, 0, left};
    const uint32_t y[4] = {0, 0, h / 2, h / 2};
    const uint32_t width[4] = {left, w - left, left, w - left};
    // Window i takes entry i of the tables, left to right and then down. With 576 lines both rows
    // are 288 high and the lower one starts at 288.
    for (uint32_t i = 0; i < 4; i++)
        layout->winInfo[i] = {i, 0, 0, x[i], y[i], width[i], h / 2, 0};
}

// Fills in all of a mosaic's parameters but its queues, which the caller sets. Indexes 0 and 1 get
// the 2 x 2 grid, higher ones a single window over the whole picture.
void multich_cardvr_set_swms_prm(SwMsLink_CreateParams* rec, uint32_t swmsIndex)
{
    const uint32_t pal = palFlag();
    rec->word0 = 1;
    rec->word4 = 8;
    rec->maxOutRes = 1;
    rec->outRes = pal;
    rec->word1476 = 0;
    rec->word1480 = 0;
    rec->word1484 = 3;
    rec->word1488 = 8;
    rec->word1492 = 0;
    rec->word1500 = 7;
    uint32_t w = 0, h = 0;
    MultiCh_getStdResolution(pal, &w, &h);
    SwMsLink_LayoutPrm& layout = rec->layoutPrm;
    if (swmsIndex < 2) {
        multich_cardvr_set_swms_quad_layout(&layout, pal);
        rec->word1496 = 0;
    } else {
        // The quad helper clears the layout itself; this branch does not call it and so has to do
        // the same before filling one window.
        std::memset(&layout, 0, sizeof layout);
        layout.onlyCh2WinMapChanged = 0;
        layout.numWin = 1;
        // The width is cut down to a multiple of 8: 720 stays 720, while 724 would become 720.
        layout.winInfo[0] = {0, 0, 0, 0, 0, w & ~7u, h, 0};
        rec->word1496 = 1;
        rec->word1504 = 1;
    }
    const uint32_t rate = gCarDvrContext.deiFieldRate;
    // Comes after both branches, so it overrides the rate from the quad helper. In whole numbers,
    // 60 fields give 30 - 48/16 = 27 and 50 fields give 25 - 40/16 = 23.
    layout.outputFPS = rate / 2 - (rate * 4 / 5) / 16;
}

// Adapts the SD display's sync configuration to one mosaic, stores it back and hands it to the AV
// sync module. The previous link must already exist, because its channel count is asked for here.
void mulich_cardvr_set_avsync_prm(AvsyncLink_SynchConfigParams* cfg, uint32_t prevLinkId, uint32_t prevLinkQueId,
                                  uint32_t swmsIndex)
{
    Vdis_getAvsyncConfig(VDIS_DEV_SD, cfg);
    // Only the full-screen mosaic, index 2, is tied to the SD display; the quad mosaics get no
    // display link.
    cfg->displayLinkId = swmsIndex < 2 ? SYSTEM_LINK_ID_INVALID : Vdis_getDisplayLinkId(VDIS_DEV_SD);
    cfg->syncMasterLinkId = gVdisModuleContext.swMsId[swmsIndex];
    auto info = std::make_unique<System_LinkInfo>();
    std::memset(info.get(), 0, sizeof *info);
    // The channel count is read from the running link and not worked out from the configuration,
    // so it matches what the merge really delivers.
    System_linkGetInfo(prevLinkId, info.get());
    MULTICH_ASSERT_AT(336, info->numQue > prevLinkQueId, "swmsInLinkInfo.numQue > prevLinkQueId");
    uint32_t numCh = 0;
    // Both limits matter: the queue must exist on the link and lie inside the queInfo array.
    // Otherwise the count stays 0 and no channel is set up.
    if (info->numQue > prevLinkQueId && prevLinkQueId < SYSTEM_MAX_OUT_QUE)
        numCh = info->queInfo[prevLinkQueId].numCh;
    MULTICH_ASSERT_AT(338, numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY,
                   "numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY");
    // Keeps the loop below inside chPrm when the link carries more channels than one display can
    // sync.
    if (numCh > AVSYNC_MAX_CHANNELS_PER_DISPLAY)
        numCh = AVSYNC_MAX_CHANNELS_PER_DISPLAY;
    cfg->word0 = numCh;  // channel count
    cfg->word16 = 0;
    Vsys_Params sys;
    Vsys_getParams(&sys);
    for (uint32_t c = 0; c < numCh; c++) {
        AvsyncLink_ChPrm& ch = cfg->chPrm[c];
        ch.startWithoutVideo = 0;
        ch.audioPresent = c;
        // Sync is enabled for channel 0 of the full-screen mosaic alone, and only if the system
        // parameters ask for it. The other channels still get the same limits and timer settings.
        ch.avsyncEnable = (c == 0 && sys.avsyncEnable != 0 && swmsIndex >= 2) ? 1 : 0;
        ch.clkAdjustPolicy = 200;
        ch.playerTimerMode = 2;
        ch.maxLeadMs = 3000;
        ch.maxLagMs = 3000;
        ch.ignoreFirstPts = 1;
        ch.word44 = 0;
        ch.waitTimeMs = 0;
    }
    // Stored first, so the display module's copy holds the same settings that are then given to
    // the AV sync module.
    Vdis_setAvsyncConfig(VDIS_DEV_SD, cfg);
    const int32_t status = Avsync_configSyncConfigInfo(cfg);
    MULTICH_ASSERT_AT(351, status == 0, "status == 0");
}

// Brings the parameter records to a known state, so a second build does not inherit queues or
// channel entries from the first. The created-link list is left alone, and links already recorded
// on it stay there.
void initRecords()
{
    CarDvrContext& x = gCarDvrContext;
    for (System_IpcLinkCreateParams* p : {&x.ipcOutVpss[0], &x.ipcOutVpss[1], &x.ipcInVideo[0], &x.ipcInVideo[1],
                                          &x.ipcOutVideo, &x.ipcInVpss, &x.ipcFramesOut, &x.ipcFramesIn,
                                          &x.bitsOutVideo, &x.bitsInVideo})
        MultiCh_initIpcLinkDefaults(p);
    std::memset(&x.bitsInHost, 0, sizeof x.bitsInHost);
    // Must follow the memset, which would wipe the defaults. The bitsOutHost record below needs
    // the same order.
    MultiCh_initIpcLinkDefaults(&x.bitsInHost.baseCreateParams);
    std::memset(&x.bitsOutHost, 0, sizeof x.bitsOutHost);
    MultiCh_initIpcLinkDefaults(&x.bitsOutHost.baseCreateParams);
    MultiCh_setIpcNotify(&x.bitsOutHost.baseCreateParams, 0, 0, 1);
    x.bitsOutHost.bufPoolPerCh = 0;
    for (DeiLink_CreateParams& d : x.dei)
        DeiLink_CreateParams_Init(&d);
    AlgLink_CreateParams_Init(&x.alg, palFlag() != 0);
    for (SwMsLink_CreateParams& s : x.swms)
        SwMsLink_CreateParams_Init(&s);
    for (DisplayLink_CreateParams& d : x.display) {
        std::memset(&d, 0, sizeof d);
        d.numInputQue = 1;
        d.word32 = 5;
    }
    std::memset(&x.enc, 0, sizeof x.enc);
    x.enc.inQueParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    x.enc.outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    std::memset(&x.dec, 0, sizeof x.dec);
    x.dec.inQueParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    x.dec.outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    // Covers the whole array and not just the configured channels. The create step does not write
    // word36, so the invalid id set here is what the decoder link receives.
    for (DecLink_ChCreateParams& ch : x.dec.chCreateParams) {
        ch.word28 = 1;
        ch.word36 = SYSTEM_LINK_ID_INVALID;
        ch.word40 = 1;
    }
    std::memset(&x.capture, 0, sizeof x.capture);
    for (CaptureLink_VipInstParams& port : x.capture.vipInst)
        port.word16 = 1;
    // Starting values only: multich_cardvr_create_links writes another set over these eight words
    // before the capture link is created.
    const uint32_t tail[8] = {0, 0, 1, 1, 0, 0, 0, 0};
    std::memcpy(x.capture.tailWord, tail, sizeof tail);
    for (MergeLink_CreateParams& m : x.merge)
        std::memset(&m, 0, sizeof m);
    for (DupLink_CreateParams& d : x.dup)
        std::memset(&d, 0, sizeof d);
}

// Enters the chain's ids in the module contexts, where the statistics functions and others look
// them up. It must run before the links are created, since multich_cardvr_create_links and the AV
// sync setup read these ids.
void storeLinkIds()
{
    CarDvrContext& x = gCarDvrContext;
    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    // The slot number decides which command a link gets: Vsys_printStatistics treats slots 0 and 1
    // as ALG, 8 to 11 as DEI, and 14 and 15 as frames-out links. An id in the wrong slot would get
    // another link type's command.
    vcap.slotId[0] = kOsdAlg;
    vcap.slotId[8] = kDei0;
    vcap.slotId[9] = kDei1;
    vcap.slotId[12] = kOsdFramesIn;
    vcap.slotId[14] = kOsdFramesOut;
    gVencModuleContext.encId = kEnc;
    gVencModuleContext.ipcBitsOutId = kEncBitsOut;
    gVencModuleContext.ipcBitsInHostId = kEncBitsInHost;
    gVdecModuleContext.decId = kDec;
    gVdecModuleContext.ipcBitsInRTOSId = kDecBitsIn;
    gVdecModuleContext.ipcBitsOutHLOSId = kDecBitsOutHost;
    for (uint32_t i = 0; i < 3; i++)
        gVdisModuleContext.swMsId[i] = kSwms[i];
    // The display index is looked up and not written as a constant; the deleter uses the same
    // lookup, so both reach the same entry.
    gVdisModuleContext.displayId[Vdis_getDisplayId(VDIS_DEV_SD)] = kSdDisplay;
    // Entry 0 joins the mosaic with port 0, 1 gathers the SD picture's sources, 2 joins the
    // duplicated streams and 3, on the video core, collects the encoder's input.
    x.mergeId[0] = SYSTEM_LINK_ID_MERGE_VPSS_0;
    x.mergeId[1] = SYSTEM_LINK_ID_MERGE_VPSS_1;
    x.mergeId[2] = SYSTEM_LINK_ID_MERGE_VPSS_2;
    x.mergeId[3] = SYSTEM_LINK_ID_MERGE_VIDEO_0;
    x.dupId[0] = SYSTEM_LINK_ID_DUP_0;
    x.dupId[1] = SYSTEM_LINK_ID_DUP_1;
    x.ipcOutVpssId[0] = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    x.ipcOutVpssId[1] = SYSTEM_LINK_ID_IPC_OUT_VPSS_1;
    x.ipcInVideoId[0] = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
    x.ipcInVideoId[1] = SYSTEM_LINK_ID_IPC_IN_VIDEO_1;
    x.ipcOutVideoId = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0;
    x.ipcInVpssId = SYSTEM_LINK_ID_IPC_IN_VPSS_0;
    x.selectId = SYSTEM_LINK_ID_SELECT_0;
}

// The input index sets the order in which a merge takes its sources, and with it their channel
// numbers downstream. The caller sets numInQue, and i must stay below it.
void setMergeIn(MergeLink_CreateParams& m, uint32_t i, uint32_t prev, uint32_t prevQue)
{
    m.inQueParams[i].prevLinkId = prev;
    m.inQueParams[i].prevLinkQueId = prevQue;
}

// Encoder channel entries: every configured channel as H.264 from its own
// parameters, at most the link's 64.
void fillEncoderChannels()
{
    EncLink_CreateParams& enc = gCarDvrContext.enc;
    const Venc_Params& p = gVencModuleContext.vencConfig;
    // Main and second stream channels form one run of indexes: with 5 main channels the second
    // stream begins at index 5. The chain's merge order has to fit this numbering.
    uint32_t n = p.mainStreamChannels + p.secondStreamChannels;
    MULTICH_ASSERT_AT(1254, n <= ENC_LINK_MAX_CH, "numEncCh <= ENC_LINK_MAX_CH");
    if (n > ENC_LINK_MAX_CH)
        n = ENC_LINK_MAX_CH;
    for (uint32_t k = 0; k < n; k++) {
        EncLink_ChCreateParams& e = enc.chCreateParams[k];
        Venc_fillChnCreatePrm(&p.encChParams[k], VENC_CODEC_H264, p.profile[k], &e);
        // Written after Venc_fillChnCreatePrm, so this value holds whatever the helper put there.
        e.encWord3 = 0;
    }
}

// Works from the sources downwards: each link is created after the links it reads from, while its
// next link is named by id before it exists. Keep that order when adding a link. A failed creation
// ends the function and leaves the links made so far on the created-link list.
int32_t multich_cardvr_create_links()
{
    CarDvrContext& x = gCarDvrContext;

    // Decoder chips: a TW2968 pair or four TVP5158.
    const uint32_t deviceId = multich_cardvr_get_videodecoder_device_id();
    const Device_VideoModePrm mode{0, 6, 515, 2, 2, static_cast<uint32_t>(-1), 0};
    uint32_t numDevices = 0;
    if (deviceId == kDeviceTw2968) {
        // Devices 0 and 2 are listed for the TW2968 and 0 to 3 otherwise, so at most the four
        // entries of devices are used. If no chip answered, the four entries carry the id ~0.
        for (uint32_t index : {0u, 2u})
            x.devices[numDevices++] = {index, kDeviceTw2968, 8, mode};
    } else {
        for (uint32_t index = 0; index < 4; index++)
            x.devices[numDevices++] = {index, deviceId, 4, mode};
    }
    Vcap_configVideoDecoder(x.devices, numDevices);

    // 1 capture: port 0 -> DEI 0, port 1 -> DEI 1.
    CaptureLink_CreateParams& cap = x.capture;
    cap.isPalMode = static_cast<uint16_t>(palFlag());
    cap.numVipInst = 2;
    for (uint32_t k = 0; k < 2; k++) {
        CaptureLink_VipInstParams& port = cap.vipInst[k];
        port.vipInstId = k;
        port.videoDecoderId = 0x400;
        port.inDataFormat = 6;
        port.standard = CAPTURE_STD_MUX_4CH_D1;
        port.numOutput = 1;
        // The last value is the output queue: port 1 delivers on queue 1, which leads to DEI 1.
        // The DEI loop below relies on this by reading capture queue i for DEI i.
        port.outParams[0] = {1, 0, 0, 0, k};
        port.word15 = k == 0 ? 1 : 0;
        port.word16 = 1;
        port.word17 = 0;
    }
    cap.outQueParams[0].nextLink = kDei0;
    cap.outQueParams[1].nextLink = kDei1;
    const uint32_t tail[8] = {0, 0, 0, 1, 8, 0, 0, 0};
    // Replaces the starting values from initRecords and so has to come before the create call.
    std::memcpy(cap.tailWord, tail, sizeof tail);
    MULTICH_CHECK(create(kCapture, &cap, sizeof cap));
    // Must be set before the first multich_cardvr_set_swms_prm call below, which derives the
    // mosaic's output rate from it.
    x.deiFieldRate = Vcap_isPalMode() ? 50 : 60;

    // 2, 3 DEI 0 and DEI 1: queues 1 and 2 at full size.
    const uint32_t deiNext[2][2] = {{x.mergeId[0], x.mergeId[1]}, {kSwms[0], x.mergeId[1]}};
    const uint32_t deiId[2] = {kDei0, kDei1};
    for (uint32_t i = 0; i < 2; i++) {
        DeiLink_CreateParams& d = x.dei[i];
        d.inQueParams = {kCapture, i};
        // Queue 1 feeds the encoding path, directly to merge 0 for port 0 and through the mosaic
        // for port 1. Queue 2 of both DEIs goes to the SD picture's merge. Queue 0 keeps what
        // DeiLink_CreateParams_Init gave it.
        d.outQueParams[1].nextLink = deiNext[i][0];
        d.outQueParams[2].nextLink = deiNext[i][1];
        d.enableOut[1] = 1;
        d.enableOut[2] = 1;
        MULTICH_CHECK(create(deiId[i], &d, sizeof d));
    }

    // 4 SWMS 0: the 2 x 2 mosaic of port 1.
    x.swms[0].inQueParams = {kDei1, 1};
    x.swms[0].outQueParams.nextLink = x.mergeId[0];
    // Index 0 picks the 2 x 2 grid, and the call leaves the queue settings above as they are.
    multich_cardvr_set_swms_prm(&x.swms[0], 0);
    MULTICH_CHECK(create(kSwms[0], &x.swms[0], sizeof x.swms[0]));

    // 5 merge: mosaic, then port 0's channels.
    MergeLink_CreateParams& m0 = x.merge[0];
    // Input 0 is the mosaic, so its channel comes ahead of port 0's. Swapping the inputs would
    // shift the encoder channels that MultiCh_createCarDVR addresses by number.
    m0.numInQue = 2;
    setMergeIn(m0, 0, kSwms[0], 0);
    setMergeIn(m0, 1, kDei0, 1);
    m0.outQueParams.nextLink = x.dupId[0];
    m0.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[0], &m0, sizeof m0));

    // 6 duplicator: both copies to the next merge.
    DupLink_CreateParams& d0 = x.dup[0];
    d0.inQueParams = {x.mergeId[0], 0};
    d0.numOutQue = 2;
    // Both copies go to the same merge, which tells them apart by queue number, 0 and 1. That
    // gives the encoder two sets of the same pictures, to be coded with different settings.
    d0.outQueParams[0].nextLink = x.mergeId[2];
    d0.outQueParams[1].nextLink = x.mergeId[2];
    d0.notifyNextLink = 1;
    MULTICH_CHECK(create(x.dupId[0], &d0, sizeof d0));

    // 7 merge of the two copies.
    MergeLink_CreateParams& m2 = x.merge[2];
    m2.numInQue = 2;
    setMergeIn(m2, 0, x.dupId[0], 0);
    setMergeIn(m2, 1, x.dupId[0], 1);
    m2.outQueParams.nextLink = x.ipcOutVpssId[0];
    m2.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[2], &m2, sizeof m2));

    // 8, 9 to the video core.
    MultiCh_connectIpc(&x.ipcOutVpss[0], x.mergeId[2], 0, x.ipcInVideoId[0]);
    x.ipcOutVpss[0].word10 = 0;
    MultiCh_setIpcNotify(&x.ipcOutVpss[0], 1, 1, 0);
    MULTICH_CHECK(create(x.ipcOutVpssId[0], &x.ipcOutVpss[0], sizeof x.ipcOutVpss[0]));
    MultiCh_connectIpc(&x.ipcInVideo[0], x.ipcOutVpssId[0], 0, x.mergeId[3]);
    MultiCh_setIpcNotify(&x.ipcInVideo[0], 1, 1, 0);
    MULTICH_CHECK(create(x.ipcInVideoId[0], &x.ipcInVideo[0], sizeof x.ipcInVideo[0]));

    // 10 host bitstreams for the decoder.
    Vdec_Params& vdec = gVdecModuleContext.vdecConfig;
    System_IpcBitsOutHostCreateParams& bo = x.bitsOutHost;
    // This link has no link in front of it, as the host supplies the bitstreams. Its input
    // channels are therefore described by hand below and not taken from a previous link.
    bo.baseCreateParams.numOutQue = 1;
    bo.baseCreateParams.nextLinkId[0] = kDecBitsIn;
    MultiCh_setIpcNotify(&bo.baseCreateParams, 1, 0, 0);
    bo.bufPoolPerCh = 0;
    bo.numBufPerCh[0] = 6;
    uint32_t numDecCh = vdec.numChn;
    MULTICH_ASSERT_AT(1120, numDecCh <= VDEC_CHN_MAX, "numChn <= VDEC_CHN_MAX");
    // Holds the count to VDEC_CHN_MAX. The decoder further down uses the same limited number, so
    // both links agree on their channels.
    if (numDecCh > VDEC_CHN_MAX)
        numDecCh = VDEC_CHN_MAX;
    bo.inQueInfo.numCh = numDecCh;
    for (uint32_t c = 0; c < numDecCh; c++) {
        System_LinkChInfo& ch = bo.inQueInfo.chInfo[c];
        // Cleared for each channel, so the fields not set below do not keep values from an earlier
        // build.
        std::memset(&ch, 0, sizeof ch);
        // The configured maximum size, not that of the current stream; the decoder's
        // targetMaxWidth and targetMaxHeight below come from the same fields and must match.
        ch.width = vdec.decChannelParams[c].maxWidth;
        ch.height = vdec.decChannelParams[c].maxHeight;
        ch.word11 = 1;
    }
    MULTICH_CHECK(create(kDecBitsOutHost, &bo, sizeof bo));

    // 11 IpcBits-in.
    MultiCh_connectIpc(&x.bitsInVideo, kDecBitsOutHost, 0, kDec);
    MultiCh_initIpcOutLinkPrm(&x.bitsInVideo, 1);
    MULTICH_CHECK(create(kDecBitsIn, &x.bitsInVideo, sizeof x.bitsInVideo));

    // 12 decoder.
    DecLink_CreateParams& dec = x.dec;
    dec.inQueParams = {kDecBitsIn, 0};
    dec.outQueParams.nextLink = x.ipcOutVideoId;
    // With no decode channels configured the loop does nothing, but the decoder and its IPC links
    // are still created, so the merge of the SD picture keeps its input 0.
    for (uint32_t c = 0; c < numDecCh; c++) {
        DecLink_ChCreateParams& ch = dec.chCreateParams[c];
        ch.format = 9;
        ch.profile = 3;
        ch.targetMaxWidth = vdec.decChannelParams[c].maxWidth;
        ch.targetMaxHeight = vdec.decChannelParams[c].maxHeight;
        ch.word16 = 2;
        ch.defaultFrameRate = vdec.decChannelParams[c].targetFrameRate;
        ch.defaultBitRate = vdec.decChannelParams[c].targetBitRate;
        ch.word28 = 1;
        ch.word32 = 6;
        ch.word44 = 0;
    }
    MULTICH_CHECK(create(kDec, &dec, sizeof dec));

    // 13, 14 decoded pictures to the VPSS core.
    MultiCh_connectIpc(&x.ipcOutVideo, kDec, 0, x.ipcInVpssId);
    MultiCh_setIpcNotify(&x.ipcOutVideo, 1, 1, 0);
    MULTICH_CHECK(create(x.ipcOutVideoId, &x.ipcOutVideo, sizeof x.ipcOutVideo));
    // Brings the decoded pictures back to the VPSS core, where they become input 0 of the SD
    // picture's merge.
    MultiCh_connectIpc(&x.ipcInVpss, x.ipcOutVideoId, 0, x.mergeId[1]);
    MultiCh_setIpcNotify(&x.ipcInVpss, 1, 1, 0);
    MULTICH_CHECK(create(x.ipcInVpssId, &x.ipcInVpss, sizeof x.ipcInVpss));

    // 15 merge of the SD picture: decoded channels, port 0, port 1.
    MergeLink_CreateParams& m1 = x.merge[1];
    // The position of the decoded channels here matters later: multich_cardvr_set_dec2disp_chmap
    // asks this merge where they start and maps them to the SD display accordingly.
    m1.numInQue = 3;
    setMergeIn(m1, 0, x.ipcInVpssId, 0);
    setMergeIn(m1, 1, kDei0, 2);
    setMergeIn(m1, 2, kDei1, 2);
    m1.outQueParams.nextLink = kSwms[2];
    m1.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[1], &m1, sizeof m1));

    // 16 AV sync of the SD picture (no link of its own).
    x.swms[2].inQueParams = {x.mergeId[1], 0};
    // Has to run after merge 1 exists, because it asks that link for the channels on queue 0, and
    // it runs before SWMS 2, whose stream it configures, is created.
    mulich_cardvr_set_avsync_prm(&x.avsync, x.mergeId[1], 0, 2);

    // 17 SWMS 2: one full-screen window.
    x.swms[2].outQueParams.nextLink = kOsdFramesOut;
    // Index 2 picks the single full-screen window, so the SD display shows one channel of the
    // merge at a time.
    multich_cardvr_set_swms_prm(&x.swms[2], 2);
    MULTICH_CHECK(create(kSwms[2], &x.swms[2], sizeof x.swms[2]));

    // 18-20 the DSP draws on the SD picture.
    MultiCh_connectIpc(&x.ipcFramesOut, kSwms[2], 0, x.dupId[1]);
    // Frames make a detour: they go to the DSP through the process link and come back to this one,
    // which then passes them on to duplicator 1, its next link.
    x.ipcFramesOut.processLinkId = kOsdFramesIn;
    x.ipcFramesOut.word10 = 1;
    MultiCh_setIpcNotify(&x.ipcFramesOut, 1, 1, 0);
    MULTICH_CHECK(create(kOsdFramesOut, &x.ipcFramesOut, sizeof x.ipcFramesOut));
    MultiCh_connectIpc(&x.ipcFramesIn, kOsdFramesOut, 0, kOsdAlg);
    MultiCh_setIpcNotify(&x.ipcFramesIn, 1, 1, 0);
    MULTICH_CHECK(create(kOsdFramesIn, &x.ipcFramesIn, sizeof x.ipcFramesIn));
    // Drawing is switched on and the SCD part off. No output queue is set for this link, because
    // the drawn frames return by way of the frames-out link.
    x.alg.enableOSDAlg = 1;
    x.alg.enableSCDAlg = 0;
    x.alg.inQueParams = {kOsdFramesIn, 0};
    MULTICH_CHECK(create(kOsdAlg, &x.alg, sizeof x.alg));

    // 21 the drawn picture to the SD display and to the encoder.
    DupLink_CreateParams& d1 = x.dup[1];
    // Reads from the frames-out link and not from the ALG link, since that is where the pictures
    // come out once the DSP has finished.
    d1.inQueParams = {kOsdFramesOut, 0};
    d1.numOutQue = 2;
    // Queue 0 goes to the display and queue 1 to the encoder. The display's input and the IPC link
    // below name these queue numbers, so they must change together.
    d1.outQueParams[0].nextLink = Vdis_getDisplayLinkId(VDIS_DEV_SD);
    d1.outQueParams[1].nextLink = x.ipcOutVpssId[1];
    d1.notifyNextLink = 1;
    MULTICH_CHECK(create(x.dupId[1], &d1, sizeof d1));

    // 22, 23 to the video core.
    MultiCh_connectIpc(&x.ipcOutVpss[1], x.dupId[1], 1, x.ipcInVideoId[1]);
    MultiCh_setIpcNotify(&x.ipcOutVpss[1], 1, 1, 0);
    MULTICH_CHECK(create(x.ipcOutVpssId[1], &x.ipcOutVpss[1], sizeof x.ipcOutVpss[1]));
    MultiCh_connectIpc(&x.ipcInVideo[1], x.ipcOutVpssId[1], 0, x.mergeId[3]);
    MultiCh_setIpcNotify(&x.ipcInVideo[1], 1, 1, 0);
    MULTICH_CHECK(create(x.ipcInVideoId[1], &x.ipcInVideo[1], sizeof x.ipcInVideo[1]));

    // 24 merge of the encoder's input.
    MergeLink_CreateParams& m3 = x.merge[3];
    m3.numInQue = 2;
    // The mosaic and port 0 channels come first and the SD picture after them, so its encoder
    // channel number follows both copies.
    setMergeIn(m3, 0, x.ipcInVideoId[0], 0);
    setMergeIn(m3, 1, x.ipcInVideoId[1], 0);
    m3.outQueParams.nextLink = kEnc;
    m3.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[3], &m3, sizeof m3));

    // 25-27 encoder and its bitstreams to the host.
    x.enc.inQueParams = {x.mergeId[3], 0};
    x.enc.outQueParams.nextLink = kEncBitsOut;
    // Needs the venc configuration to be complete and must come before the create call, as the
    // link gets its channel entries from this record.
    fillEncoderChannels();
    x.enc.numBufPerClass[0] = 6;
    x.enc.numBufPerClass[1] = 6;
    MULTICH_CHECK(create(kEnc, &x.enc, sizeof x.enc));
    MultiCh_connectIpc(&x.bitsOutVideo, kEnc, 0, kEncBitsInHost);
    MultiCh_initIpcInLinkPrm(&x.bitsOutVideo, 1);
    MULTICH_CHECK(create(kEncBitsOut, &x.bitsOutVideo, sizeof x.bitsOutVideo));
    // Only the previous link is set by hand: the host is the end of the chain, so there is no next
    // link to name.
    x.bitsInHost.baseCreateParams.prevLinkId = kEncBitsOut;
    x.bitsInHost.baseCreateParams.prevLinkQueId = 0;
    MultiCh_initIpcBitsInHostPrm(&x.bitsInHost);
    MULTICH_CHECK(create(kEncBitsInHost, &x.bitsInHost, sizeof x.bitsInHost));

    MultiCh_switchSdToPal(false);

    // 28 SD display.
    DisplayLink_CreateParams& disp = x.display[0];
    disp.numInputQue = 1;
    disp.inQueParams[0] = {x.dupId[1], 0};
    // Taken from the display module's configuration at build time; a resolution changed there
    // afterwards does not reach this record.
    disp.displayRes = gVdisModuleContext.vdisConfig.deviceParams[VDIS_DEV_SD].resolution;
    disp.word32 = 5;
    disp.word36 = 3;
    disp.word40 = 1;
    MULTICH_CHECK(create(Vdis_getDisplayLinkId(VDIS_DEV_SD), &disp, sizeof disp));
    return OSA_SOK;
}

// Tells the display module which merged channels hold decoded pictures. It works only once merge 1
// exists, so it runs after all links are created.
void multich_cardvr_set_dec2disp_chmap()
{
    // The first two fields name the input asked about, queue 0 of the link that brings in the
    // decoded pictures. The merge answers in the same structure with the first channel number and
    // the count.
    MergeLink_InLinkChInfo info{gCarDvrContext.ipcInVpssId, 0, 0};
    System_linkControl(gCarDvrContext.mergeId[1], MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &info, sizeof info, 1);
    MULTICH_ASSERT_AT(1398, info.numCh == gVdecModuleContext.vdecConfig.numChn,
                   "inChInfo.numCh == gVdecModuleContext.vdecConfig.numChn");
    MultiCh_setDec2DispMap(VDIS_DEV_SD, info.numCh, 0, info.startChNum);
}

}  // namespace

// Builds the chain in a fixed order: reset the records, enter the link ids, create the links, then
// send the rate commands, which need running links. If a link creation fails it returns before the
// commands, and MultiCh_deleteCarDVR can clear what was made.
int32_t MultiCh_createCarDVR()
{
    CarDvrContext& x = gCarDvrContext;
    std::puts("\n********* Entered usecase D1 + 4 CIF CarDVR usecase \n");
    std::fflush(stdout);
    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(12);

    // Both steps come before link creation, which reads the reset records and the stored ids.
    initRecords();
    storeLinkIds();
    MULTICH_CHECK(multich_cardvr_create_links());

    // DEI output rates of every capture channel.
    const uint32_t rate = x.deiFieldRate;
    for (uint32_t k = 0; k < gVcapModuleContext.vcapConfig.numChn; k++) {
        // Each row holds the channel, the output and two rates. At 60 fields output 0 gets 60 and
        // 30, outputs 1 and 2 get 30 and 30; at 50 fields the figures are 50 and 25, then 25 and
        // 25.
        const uint32_t fps[3][4] = {{k, 0, rate, rate / 2}, {k, 1, rate / 2, rate / 2}, {k, 2, rate / 2, rate / 2}};
        for (const auto& f : fps) {
            // Both DEIs get every row, so one capture channel costs 3 x 2 = 6 commands.
            for (uint32_t dei : {kDei0, kDei1}) {
                // A fresh copy for each command, so the table stays intact for the second DEI even
                // if a link writes into its parameter block.
                uint32_t prm[4] = {f[0], f[1], f[2], f[3]};
                System_linkControl(dei, DEI_LINK_CMD_SET_FRAME_RATE, prm, sizeof prm, 1);
            }
        }
    }

    // Encoder channels: 0, 1 and 4 at half the field rate, 3 at 5 fps, the rest off.
    const Venc_Params& venc = gVencModuleContext.vencConfig;
    // The second limit mirrors the one in fillEncoderChannels: no command goes to a channel the
    // encoder was not created with.
    for (uint32_t k = 0; k < venc.mainStreamChannels + venc.secondStreamChannels && k < ENC_LINK_MAX_CH; k++) {
        uint32_t fps = 0;
        // Rates are in thousandths of a frame: 60 fields give 30 x 1000 = 30000, 50 fields give
        // 25000, and the 5000 below means 5 fps. A value left at 0 selects the disable command
        // instead.
        if (k == 0 || k == 1 || k == 4)
            fps = (rate / 2) * 1000;
        else if (k == 3)
            fps = 5000;
        if (fps != 0) {
            uint32_t prm[3] = {k, fps, 0};
            System_linkControl(kEnc, ENC_LINK_CMD_SET_CODEC_FPS, prm, sizeof prm, 1);
        } else {
            uint32_t prm[1] = {k};
            System_linkControl(kEnc, ENC_LINK_CMD_DISABLE_CHANNEL, prm, sizeof prm, 1);
        }
    }

    // Queries merge 1, so it can only follow a successful multich_cardvr_create_links.
    multich_cardvr_set_dec2disp_chmap();
    return OSA_SOK;
}

// Deletes the listed links and then resets the ids. Vsys_create also calls it after a failed
// build, so it has to cope with a chain that is only partly there; the created-link list makes
// that possible.
void MultiCh_deleteCarDVR()
{
    CarDvrContext& x = gCarDvrContext;
    // Links go first and the ids afterwards. The count is passed by address because the list is
    // emptied together with the links.
    MultiCh_deleteListedLinks(x.createdLinks, &x.createdLinkCount);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = SYSTEM_LINK_ID_INVALID;
    // The same five slots that storeLinkIds fills. A slot added there must be added here too, or
    // the statistics functions would go on sending commands to a deleted link.
    for (uint32_t slot : {0u, 8u, 9u, 12u, 14u})
        vcap.slotId[slot] = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.encId = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.ipcBitsOutId = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.ipcBitsInHostId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.decId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.ipcBitsInRTOSId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.ipcBitsOutHLOSId = SYSTEM_LINK_ID_INVALID;
    for (uint32_t i = 0; i < 3; i++)
        gVdisModuleContext.swMsId[i] = SYSTEM_LINK_ID_INVALID;
    // Resets the entry that storeLinkIds set; other displays' entries are not touched.
    gVdisModuleContext.displayId[Vdis_getDisplayId(VDIS_DEV_SD)] = SYSTEM_LINK_ID_INVALID;
    for (uint32_t& id : x.mergeId)
        id = SYSTEM_LINK_ID_INVALID;
    for (uint32_t& id : x.dupId)
        id = SYSTEM_LINK_ID_INVALID;
    x.ipcOutVpssId[0] = x.ipcOutVpssId[1] = SYSTEM_LINK_ID_INVALID;
    x.ipcInVideoId[0] = x.ipcInVideoId[1] = SYSTEM_LINK_ID_INVALID;
    // After this the context names no links. The next build must go through storeLinkIds before it
    // creates any.
    x.ipcOutVideoId = x.ipcInVpssId = x.selectId = SYSTEM_LINK_ID_INVALID;
    MultiCh_setCoreStatistics(0, 1, 0);
}
