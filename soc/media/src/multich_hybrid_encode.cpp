// Hybrid encode chain (use case 14): 12 channels from three 4-input chips,
// each encoded at half, quarter, third and fifth size from two DEI links;
// half-size previews to a DSP scene-change branch and, with one decoded
// channel, to an HDMI mosaic.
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
#include "link_api/nsfLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_avsync.h"
#include "mfw_vcap.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

// Builds and tears down one fixed chain of media links, with a single static context holding the
// create records, the link ids and the list of links made. Creation clears the context, fills in
// default records, publishes the ids to the capture, encode, decode and display modules, then
// creates the links from source to sink, so a link comes after those it reads from. Neighbouring
// links name each other in their records, so a change of route has to touch both ends. Once the
// links exist, frame rates are set and the decoded channel is mapped to the display. Deletion
// walks the list and then marks the ids invalid.
const char kMultichUnit[] = "multich_hybrid_encode.c";

constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kOsdAlg = SYSTEM_LINK_ID_ALG_0;
constexpr uint32_t kScdAlg = SYSTEM_LINK_ID_ALG_1;
constexpr uint32_t kNsf = SYSTEM_LINK_ID_NSF_0;
// Index i here is also the capture queue that DEI link i reads, and the index of its record in the
// context's dei array.
constexpr uint32_t kDei[2] = {SYSTEM_LINK_ID_DEI_0, SYSTEM_LINK_ID_DEI_2};
constexpr uint32_t kFramesOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kFramesIn = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
// The host has two separate bits-in links: this one receives the scene-change results, and
// kEncBitsInHost receives the encoded streams.
constexpr uint32_t kScdBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kEnc = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kEncBitsOut = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kEncBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1;
constexpr uint32_t kDec = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kDecBitsIn = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kDecBitsOutHost = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
constexpr uint32_t kSwms = SYSTEM_LINK_ID_SW_MS_0;
constexpr uint32_t kHdmiDisplay = SYSTEM_LINK_ID_DISPLAY_0;
constexpr uint32_t kSdDisplay = SYSTEM_LINK_ID_DISPLAY_2;

// MultiCh_createHybridEnc clears this struct with memset, so it has to stay plain data: a member
// with a constructor or virtual functions would be overwritten. Some arrays are longer than the
// chain needs; the spare records get defaults or stay zero and no link is created from them.
struct HybridEncContext {
    uint32_t dspBitsOutId;  // SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0
    uint32_t mergeId[4];    // SYSTEM_LINK_ID_MERGE_VPSS_0 .. _3
    uint32_t dupId[2];      // SYSTEM_LINK_ID_DUP_0 (never created), SYSTEM_LINK_ID_DUP_1
    uint32_t ipcOutVpssId;  // SYSTEM_LINK_ID_IPC_OUT_VPSS_0
    uint32_t ipcInVpssId;   // SYSTEM_LINK_ID_IPC_IN_VPSS_0
    uint32_t ipcOutVideoId; // SYSTEM_LINK_ID_IPC_OUT_VIDEO_0
    uint32_t ipcInVideoId;  // SYSTEM_LINK_ID_IPC_IN_VIDEO_0
    // Number of entries of createdLinks in use. It must start at 0 and is passed by address to
    // both the create and the delete helper, which share the list.
    uint32_t createdLinkCount;
    uint32_t createdLinks[64];

    CaptureLink_CreateParams capture;
    NsfLink_CreateParams nsf;
    DeiLink_CreateParams dei[4];
    // Same index as mergeId, but not creation order: 2 joins the previews, 0 the inputs of the
    // noise filter, 1 everything for the encoder, and 3 the mosaic. They are created as 2, 0, 1,
    // 3.
    MergeLink_CreateParams merge[4];
    DupLink_CreateParams dup[2];
    SwMsLink_CreateParams swms[4];
    DisplayLink_CreateParams display[4];
    EncLink_CreateParams enc;
    DecLink_CreateParams dec;
    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, ipcOutVideo, ipcInVpss, framesOut, framesIn;
    System_IpcLinkCreateParams encBitsOut, decBitsIn, dspBitsOut;
    System_IpcBitsInHostCreateParams encBitsInHost, scdBitsInHost;
    System_IpcBitsOutHostCreateParams decBitsOutHost;
    // Entry 1 is the scene-change record, used with kScdAlg; entry 0 receives defaults but no link
    // is created from it.
    AlgLink_CreateParams alg[2];
    AvsyncLink_SynchConfigParams avsync[2];
    Vcap_DeviceCreatePrm devices[3];

    // Fields per second, 50 for PAL and 60 otherwise. It is set while the links are created; half
    // of it, 25 or 30, is the frame rate used along the chain.
    uint32_t fieldRate;
};

HybridEncContext gHybridEncUsecaseContext;

// Every link goes through the created-link list: one the list has no room
// for is reported and not created, so the deleter's walk deletes every link
// that exists.
int32_t create(uint32_t linkId, void* prm, uint32_t size)
{
    auto* pContext = &gHybridEncUsecaseContext;
    // The chain registers 26 links in a list of 64, so there is room to add more. The records
    // passed as prm live in the static context, and size must be that of the exact record type,
    // since the void pointer carries none.
    return MultiCh_createListedLink(pContext->createdLinks, OSA_ARRAYSIZE(pContext->createdLinks),
                                    &pContext->createdLinkCount, linkId, prm, size, kMultichUnit,
                                    "multich_hybridenc_register_created_link", __LINE__);
}

void multich_hybridenc_init_ipc_prm(System_IpcLinkCreateParams& prm) { MultiCh_initIpcLinkDefaults(&prm); }

// The bits links poll and notify nobody downstream; the host ones have no output.
void bitsRecord(System_IpcLinkCreateParams& prm, bool host)
{
    prm.noNotifyMode = 1;
    prm.notifyNextLink = 0;
    if (host) {
        prm.notifyPrevLink = 0;
        prm.numOutQue = 0;
        prm.nextLinkId[0] = SYSTEM_LINK_ID_INVALID;
    }
}

// Writes the defaults that differ from zero and relies on the context having just been cleared for
// the rest. The link creation code later overrides single fields, so a default changed here
// reaches each link that does not set the field itself.
void initRecords()
{
    HybridEncContext& x = gHybridEncUsecaseContext;
    for (System_IpcLinkCreateParams* p : {&x.ipcOutVpss, &x.ipcInVideo, &x.ipcOutVideo, &x.ipcInVpss, &x.framesOut,
                                          &x.framesIn, &x.encBitsOut, &x.decBitsIn, &x.dspBitsOut,
                                          &x.encBitsInHost.baseCreateParams, &x.scdBitsInHost.baseCreateParams})
        multich_hybridenc_init_ipc_prm(*p);
    // The bits settings are exceptions to the common IPC defaults, so they have to follow the loop
    // above; in the other order the defaults could overwrite them.
    for (System_IpcLinkCreateParams* p : {&x.encBitsOut, &x.decBitsIn, &x.dspBitsOut})
        bitsRecord(*p, false);
    for (System_IpcLinkCreateParams* p : {&x.encBitsInHost.baseCreateParams, &x.scdBitsInHost.baseCreateParams})
        bitsRecord(*p, true);

    System_IpcBitsOutHostCreateParams& bo = x.decBitsOutHost;
    multich_hybridenc_init_ipc_prm(bo.baseCreateParams);
    // This link is the head of the decode path and is fed by the host, so it has no previous link.
    bo.baseCreateParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    bo.baseCreateParams.numOutQue = 1;
    MultiCh_setIpcNotify(&bo.baseCreateParams, 0, 0, 1);
    bo.inQueInfo.numCh = 0;
    bo.bufPoolPerCh = 0;

    x.dec.inQueParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    x.dec.outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    for (DecLink_ChCreateParams& ch : x.dec.chCreateParams) {
        ch.word28 = 1;
        ch.word36 = SYSTEM_LINK_ID_INVALID;
        ch.word40 = 1;
    }
    x.enc.inQueParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    x.enc.outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    NsfLink_CreateParams_Init(&x.nsf);

    for (CaptureLink_VipInstParams& port : x.capture.vipInst) {
        port.word15 = 0;
        port.word16 = 1;
    }
    // Link creation writes these eight words again, with 6 instead of 0 in the fifth, so a change
    // to the others has to be made in both places.
    const uint32_t tail[8] = {0, 0, 1, 1, 0, 0, 0, 0};
    std::memcpy(x.capture.tailWord, tail, sizeof tail);
    for (DisplayLink_CreateParams& d : x.display) {
        d.numInputQue = 1;
        d.word32 = 5;
    }
    for (AlgLink_CreateParams& a : x.alg)
        AlgLink_CreateParams_Init(&a, Vcap_isPalMode() != 0);
    for (SwMsLink_CreateParams& s : x.swms)
        SwMsLink_CreateParams_Init(&s);
    for (DeiLink_CreateParams& d : x.dei)
        DeiLink_CreateParams_Init(&d);
    // An unset id is marked with SYSTEM_LINK_ID_INVALID, because zero could be read as a link.
    // numCh gets the same mark; the channel count proper is written to word0 later.
    for (AvsyncLink_SynchConfigParams& a : x.avsync) {
        a.word0 = 0;
        a.syncMasterLinkId = a.displayLinkId = a.numCh = a.word16 = SYSTEM_LINK_ID_INVALID;
        for (AvsyncLink_ChPrm& ch : a.chPrm) {
            ch.audioPresent = SYSTEM_LINK_ID_INVALID;
            ch.clkAdjustPolicy = 180;
            ch.word20 = 750;
            ch.playerTimerMode = 2;
            ch.maxLeadMs = 3000;
            ch.maxLagMs = 3000;
            ch.waitForVideo = 1;
        }
    }
}

// Has to run after the context is cleared and before any link is created: the creation code reads
// the merge, duplicator and IPC ids back from the context, and the avsync setup reads the mosaic
// id from gVdisModuleContext. The ids are published before their links exist, so a filled slot
// does not prove that a link was created.
void storeLinkIds()
{
    HybridEncContext& x = gHybridEncUsecaseContext;
    x.dspBitsOutId = SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0;
    x.mergeId[0] = SYSTEM_LINK_ID_MERGE_VPSS_0;
    x.mergeId[1] = SYSTEM_LINK_ID_MERGE_VPSS_1;
    x.mergeId[2] = SYSTEM_LINK_ID_MERGE_VPSS_2;
    x.mergeId[3] = SYSTEM_LINK_ID_MERGE_VPSS_3;
    x.dupId[0] = SYSTEM_LINK_ID_DUP_0;
    x.dupId[1] = SYSTEM_LINK_ID_DUP_1;
    x.ipcOutVpssId = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    x.ipcInVpssId = SYSTEM_LINK_ID_IPC_IN_VPSS_0;
    x.ipcOutVideoId = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0;
    x.ipcInVideoId = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;

    // The slot numbers used here are repeated in the list that MultiCh_deleteHybridEnc resets; a
    // slot added here must be added there, or it keeps naming a deleted link.
    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    vcap.slotId[0] = kOsdAlg;
    vcap.slotId[1] = kScdAlg;
    vcap.slotId[2] = kNsf;
    vcap.slotId[8] = kDei[0];
    vcap.slotId[9] = kDei[1];
    vcap.slotId[12] = kFramesIn;
    vcap.slotId[14] = kFramesOut;
    vcap.slotId[19] = kScdBitsInHost;
    gVencModuleContext.encId = kEnc;
    gVencModuleContext.ipcBitsOutId = kEncBitsOut;
    gVencModuleContext.ipcBitsInHostId = kEncBitsInHost;
    gVdecModuleContext.decId = kDec;
    gVdecModuleContext.ipcBitsInRTOSId = kDecBitsIn;
    gVdecModuleContext.ipcBitsOutHLOSId = kDecBitsOutHost;
    gVdisModuleContext.swMsId[0] = kSwms;
    gVdisModuleContext.displayId[Vdis_getDisplayId(VDIS_DEV_HDMI)] = kHdmiDisplay;
    gVdisModuleContext.displayId[Vdis_getDisplayId(VDIS_DEV_SD)] = kSdDisplay;
}

// Sizes the scene-change record from what the frames-in link actually delivers, so that link must
// already be created when this is called. The picture size is fixed at 352 x 288 for PAL and 352 x
// 240 otherwise.
void multich_hybridenc_set_scd_prm(AlgLink_CreateParams& alg, uint32_t framesInLinkId)
{
    auto info = std::make_unique<System_LinkInfo>();
    std::memset(info.get(), 0, sizeof *info);
    System_linkGetInfo(framesInLinkId, info.get());
    MULTICH_ASSERT_TEXT(info->numQue == 1, "ipcFramesInLinkInfo.numQue == 1");
    const uint32_t width = 352;
    const uint32_t height = Vcap_isPalMode() ? 288 : 240;
    alg.enableOSDAlg = 0;
    alg.enableSCDAlg = 0;
    AlgLink_ScdCreateParams& scd = alg.scdCreateParams;
    scd.maxWidth = width;
    scd.maxHeight = height;
    scd.processWidth = 352;
    scd.word[0] = 3;
    scd.word[1] = 1;
    scd.word[6] = 2;
    scd.word[7] = 2;
    // The previews of both DEI links arrive on one queue, 4 channels from the first and 8 from the
    // second, so 12 is the expected count here.
    uint32_t numCh = info->queInfo[0].numCh;
    // The record holds 16 channels of analytics.
    MULTICH_ASSERT_TEXT(numCh <= ALG_LINK_SCD_CREATE_MAX_CH, "numCh <= ALG_LINK_SCD_MAX_CH");
    // Clamping as well as asserting keeps the loop below inside the record even if execution goes
    // on after the assert.
    if (numCh > ALG_LINK_SCD_CREATE_MAX_CH)
        numCh = ALG_LINK_SCD_CREATE_MAX_CH;
    alg.numValidChForSCD = numCh;
    const uint32_t columns = width / 32;
    // Both standards end up with the same block count: 352 / 32 gives 11 columns, PAL gives 288 /
    // 12 = 24 rows, and 240 lines are assigned 24 rows directly, so each channel is given 11 * 24
    // = 264.
    const uint32_t rows = height == 240 ? 24 : height / 12;
    for (uint32_t k = 0; k < numCh; k++)
        MultiCh_setScdChannel(&alg, k, 6, columns * rows, 2);
}

// Starts from the stored SD configuration, changes it for the channels found on the given queue,
// stores it back and then hands it to Avsync. The previous link must exist by now, because its
// channel count is queried, and storeLinkIds must have filled swMsId[0].
void mulich_hybridenc_set_avsync_prm(AvsyncLink_SynchConfigParams* cfg, uint32_t prevLinkId, uint32_t prevLinkQueId)
{
    Vdis_getAvsyncConfig(VDIS_DEV_SD, cfg);
    cfg->displayLinkId = Vdis_getDisplayLinkId(VDIS_DEV_SD);
    cfg->syncMasterLinkId = gVdisModuleContext.swMsId[0];
    auto info = std::make_unique<System_LinkInfo>();
    std::memset(info.get(), 0, sizeof *info);
    System_linkGetInfo(prevLinkId, info.get());
    MULTICH_ASSERT_TEXT(info->numQue > prevLinkQueId, "swmsInLinkInfo.numQue > prevLinkQueId");
    uint32_t numCh = 0;
    // Tests the queue index against both the reported number of queues and the array size before
    // using it. For a missing queue numCh stays 0, and the channel loop is skipped.
    if (info->numQue > prevLinkQueId && prevLinkQueId < SYSTEM_MAX_OUT_QUE)
        numCh = info->queInfo[prevLinkQueId].numCh;
    MULTICH_ASSERT_TEXT(numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY,
                   "numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY");
    if (numCh > AVSYNC_MAX_CHANNELS_PER_DISPLAY)
        numCh = AVSYNC_MAX_CHANNELS_PER_DISPLAY;
    cfg->word0 = numCh;  // channel count
    cfg->word16 = SYSTEM_LINK_ID_INVALID;
    for (uint32_t c = 0; c < numCh; c++) {
        AvsyncLink_ChPrm& ch = cfg->chPrm[c];
        ch.startWithoutVideo = 0;
        // Holds the channel's own index here, while initRecords fills it with
        // SYSTEM_LINK_ID_INVALID, so it is not used as a plain yes/no flag.
        ch.audioPresent = c;
        ch.avsyncEnable = 0;
        ch.clkAdjustPolicy = 200;
        ch.playerTimerMode = 2;
        ch.maxLeadMs = 3000;
        ch.maxLagMs = 3000;
        ch.ignoreFirstPts = 1;
        ch.word44 = 0;
        ch.waitTimeMs = 0;
    }
    Vdis_setAvsyncConfig(VDIS_DEV_SD, cfg);
    const int32_t status = Avsync_configSyncConfigInfo(cfg);
    MULTICH_ASSERT_TEXT(status == 0, "status == 0");
}

// Encoder channels: primary streams from their own parameters, secondary
// ones from parameter entries 16 on, MJPEG for every further channel.
void fillEncoderChannels()
{
    // The counter c runs through all three loops and numbers the encoder channels without gaps.
    // With 12 primary and 12 secondary streams, channels 0 to 11 are primary, 12 to 23 secondary,
    // and MJPEG starts at 24.
    HybridEncContext& x = gHybridEncUsecaseContext;
    const Venc_Params& p = gVencModuleContext.vencConfig;
    uint32_t numPrimary = p.mainStreamChannels;
    uint32_t numSecondary = p.secondStreamChannels;
    // Each count is checked alone before the sum, because unsigned addition wraps: a count of
    // 0xFFFFFFFF plus 2 would give 1 and pass a test of the sum only. The secondary limit is 16
    // lower because their parameters are read from entry 16 on.
    const bool fits = numPrimary <= ENC_LINK_MAX_CH && numSecondary <= ENC_LINK_MAX_CH - 16 &&
                      numPrimary + numSecondary <= ENC_LINK_MAX_CH;
    MULTICH_ASSERT_TEXT(fits, "numEncCh <= ENC_LINK_MAX_CH");
    if (numPrimary > ENC_LINK_MAX_CH)
        numPrimary = ENC_LINK_MAX_CH;
    if (numSecondary > ENC_LINK_MAX_CH - 16)
        numSecondary = ENC_LINK_MAX_CH - 16;
    // Both counts are bounded by now, so the sum cannot wrap. When the two together are too many,
    // the secondary streams are cut and the primary ones kept.
    if (numPrimary + numSecondary > ENC_LINK_MAX_CH)
        numSecondary = ENC_LINK_MAX_CH - numPrimary;
    uint32_t c = 0;
    for (uint32_t i = 0; i < numPrimary; i++, c++) {
        Venc_fillChnCreatePrm(&p.encChParams[c], VENC_CODEC_H264, p.profile[c], &x.enc.chCreateParams[c]);
        x.enc.chCreateParams[c].half0 = 0;
    }
    for (uint32_t i = 0; i < numSecondary; i++, c++) {
        // The parameter entry and the profile use different indexes: with 12 primary streams, the
        // first secondary one is channel 12 and reads encChParams[16] but profile[12].
        Venc_fillChnCreatePrm(&p.encChParams[16 + i], VENC_CODEC_H264, p.profile[c], &x.enc.chCreateParams[c]);
        // half0 tells the two groups apart: 0 for primary and 1 for secondary channels.
        x.enc.chCreateParams[c].half0 = 1;
    }
    // Fills the rest of the array up to ENC_LINK_MAX_CH, whatever number of streams the merge
    // delivers, so no channel record is left without a codec setup.
    for (; c < ENC_LINK_MAX_CH; c++)
        MultiCh_fillMjpegEncChannel(&x.enc.chCreateParams[c], p.encChParams[c].inputFrameRate);
}

// Creates each branch in the direction of the data, because a few steps query links made earlier:
// the scene-change setup asks the frames-in link, and the avsync setup asks the mosaic merge.
// Moving such a step before its source would leave it without a channel count.
int32_t multich_hybridenc_create_links(uint16_t /* scdEnable: not read */)
{
    HybridEncContext& x = gHybridEncUsecaseContext;

    // 4 three 4-input TVP5158.
    const Device_VideoModePrm mode{0, 6, 515, 2, 2, static_cast<uint32_t>(-1), 0};
    for (uint32_t i = 0; i < 3; i++)
        x.devices[i] = {i, 1024, 4, mode};
    Vcap_configVideoDecoder(x.devices, 3);

    // 5 capture: port 0 to queue 0, ports 1 and 2 to queue 1.
    CaptureLink_CreateParams& cap = x.capture;
    cap.isPalMode = static_cast<uint16_t>(Vcap_isPalMode() ? 1 : 0);
    cap.numVipInst = 3;
    for (uint32_t k = 0; k < 3; k++) {
        CaptureLink_VipInstParams& port = cap.vipInst[k];
        port.vipInstId = k;
        // The same value as the 1024 given to each decoder device above.
        port.videoDecoderId = 0x400;
        port.inDataFormat = 6;
        port.standard = CAPTURE_STD_MUX_4CH_D1;
        port.numOutput = 1;
        port.outParams[0] = {1, 0, 0, 0, k == 0 ? 0u : 1u};
    }
    cap.vipInst[2].word15 = 1;
    // With the ports routed as above, the first DEI link gets 4 channels and the second gets 8.
    cap.outQueParams[0].nextLink = kDei[0];
    cap.outQueParams[1].nextLink = kDei[1];
    const uint32_t tail[8] = {0, 0, 1, 1, 6, 0, 0, 0};
    std::memcpy(cap.tailWord, tail, sizeof tail);
    MULTICH_CHECK(create(kCapture, &cap, sizeof cap));
    // Has to be set before the DSP and noise filter records below, which divide it by two, and
    // MultiCh_createHybridEnc reads it again afterwards.
    x.fieldRate = Vcap_isPalMode() ? 50 : 60;

    // 6 two DEI links with five scaled outputs each.
    const uint32_t next[5] = {x.mergeId[2], x.mergeId[1], x.mergeId[1], x.mergeId[0], x.mergeId[0]};
    const uint32_t ratio[5] = {2, 2, 4, 3, 5};
    const uint32_t queWord[5] = {4, 4, 3, 3, 3};
    for (uint32_t i = 0; i < 2; i++) {
        DeiLink_CreateParams& d = x.dei[i];
        d.inQueParams = {kCapture, i};
        for (uint32_t q = 0; q < 5; q++) {
            d.outQueParams[q].nextLink = next[q];
            d.enableOut[q] = 1;
            // Sets the ratio for every channel the link can hold, so the same code fits the DEI
            // link with 4 channels and the one with 8.
            for (uint32_t c = 0; c < DEI_LINK_MAX_CH; c++) {
                d.outScaleFactor[q][c].scaleMode = DEI_SCALE_MODE_RATIO;
                d.outScaleFactor[q][c].ratio = DeiLink_ScaleRatio{1, ratio[q], 1, ratio[q]};
            }
            d.queBufWord[q] = queWord[q];
        }
        d.queWord[1] = 1;
        d.queWord[2] = 1;
        MULTICH_CHECK(create(kDei[i], &d, sizeof d));
    }

    // 7 half-size previews: merge, duplicator, DSP scene-change branch.
    MergeLink_CreateParams& m10 = x.merge[2];
    m10.numInQue = 2;
    m10.inQueParams[0] = {kDei[0], 0};
    m10.inQueParams[1] = {kDei[1], 0};
    m10.outQueParams.nextLink = x.dupId[1];
    m10.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[2], &m10, sizeof m10));

    DupLink_CreateParams& dup = x.dup[1];
    dup.inQueParams = {x.mergeId[2], 0};
    // Two readers need the same previews: output 0 goes to the DSP branch and output 1 to the
    // mosaic merge. Both readers name these output numbers in their own records.
    dup.numOutQue = 2;
    dup.outQueParams[0].nextLink = kFramesOut;
    dup.outQueParams[1].nextLink = x.mergeId[3];
    dup.notifyNextLink = 1;
    MULTICH_CHECK(create(x.dupId[1], &dup, sizeof dup));

    MultiCh_connectIpc(&x.framesOut, x.dupId[1], 0, kFramesIn);
    x.framesOut.processLinkId = SYSTEM_LINK_ID_INVALID;
    x.framesOut.word10 = 0;
    MultiCh_setIpcNotify(&x.framesOut, 1, 1, 0);
    // Declares 25 or 30 frames coming in and 2 going out, so the DSP sees only a small part of the
    // previews. The input figure has to agree with the rate set on the DEI outputs after creation.
    x.framesOut.inputFrameRate = x.fieldRate / 2;
    x.framesOut.outputFrameRate = 2;
    MULTICH_CHECK(create(kFramesOut, &x.framesOut, sizeof x.framesOut));

    MultiCh_connectIpc(&x.framesIn, kFramesOut, 0, kScdAlg);
    MultiCh_setIpcNotify(&x.framesIn, 1, 1, 0);
    MULTICH_CHECK(create(kFramesIn, &x.framesIn, sizeof x.framesIn));

    AlgLink_CreateParams& alg = x.alg[1];
    // Must come after the frames-in link is created, since it queries that link for its channel
    // count.
    multich_hybridenc_set_scd_prm(alg, kFramesIn);
    alg.inQueParams = {kFramesIn, 0};
    alg.outQueParams.nextLink = x.dspBitsOutId;
    MULTICH_CHECK(create(kScdAlg, &alg, sizeof alg));

    MultiCh_connectIpc(&x.dspBitsOut, kScdAlg, 0, kScdBitsInHost);
    MultiCh_initIpcInLinkPrm(&x.dspBitsOut, 1);
    MULTICH_CHECK(create(x.dspBitsOutId, &x.dspBitsOut, sizeof x.dspBitsOut));

    System_IpcLinkCreateParams& scdHost = x.scdBitsInHost.baseCreateParams;
    scdHost.prevLinkId = x.dspBitsOutId;
    scdHost.prevLinkQueId = 0;
    scdHost.nextLinkId[0] = SYSTEM_LINK_ID_INVALID;
    scdHost.numOutQue = 1;
    MultiCh_initIpcFramesInHostPrm(&x.scdBitsInHost);
    MULTICH_CHECK(create(kScdBitsInHost, &x.scdBitsInHost, sizeof x.scdBitsInHost));

    // 8 encode inputs: thirds and fifths through the noise filter.
    MergeLink_CreateParams& me = x.merge[0];
    me.numInQue = 4;
    me.inQueParams[0] = {kDei[0], 3};
    me.inQueParams[1] = {kDei[0], 4};
    me.inQueParams[2] = {kDei[1], 3};
    me.inQueParams[3] = {kDei[1], 4};
    me.outQueParams.nextLink = kNsf;
    me.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[0], &me, sizeof me));

    x.nsf.inQueParams = {x.mergeId[0], 0};
    x.nsf.numOutQue = 1;
    x.nsf.outQueParams[0].nextLink = x.mergeId[1];
    x.nsf.word20 = 1;
    x.nsf.word24 = 1;
    x.nsf.word28 = 4;
    // Equal input and output rates, so the noise filter is not asked to drop frames.
    x.nsf.inputFrameRate = x.fieldRate / 2;
    x.nsf.outputFrameRate = x.fieldRate / 2;
    MULTICH_CHECK(create(kNsf, &x.nsf, sizeof x.nsf));

    // Brings all encode sizes onto one queue: 12 channels at four sizes make 48 streams for a
    // single encoder link.
    MergeLink_CreateParams& mf = x.merge[1];
    mf.numInQue = 5;
    mf.inQueParams[0] = {kDei[0], 1};
    mf.inQueParams[1] = {kDei[0], 2};
    mf.inQueParams[2] = {kDei[1], 1};
    mf.inQueParams[3] = {kDei[1], 2};
    mf.inQueParams[4] = {kNsf, 0};
    mf.outQueParams.nextLink = x.ipcOutVpssId;
    mf.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[1], &mf, sizeof mf));

    // 9 encode path to the host.
    MultiCh_connectIpc(&x.ipcOutVpss, x.mergeId[1], 0, x.ipcInVideoId);
    MultiCh_setIpcNotify(&x.ipcOutVpss, 0, 1, 1);
    MULTICH_CHECK(create(x.ipcOutVpssId, &x.ipcOutVpss, sizeof x.ipcOutVpss));
    MultiCh_connectIpc(&x.ipcInVideo, x.ipcOutVpssId, 0, kEnc);
    MultiCh_setIpcNotify(&x.ipcInVideo, 1, 0, 1);
    MULTICH_CHECK(create(x.ipcInVideoId, &x.ipcInVideo, sizeof x.ipcInVideo));

    x.enc.inQueParams = {x.ipcInVideoId, 0};
    x.enc.outQueParams.nextLink = kEncBitsOut;
    fillEncoderChannels();
    x.enc.numBufPerClass[0] = 3;
    x.enc.numBufPerClass[1] = 4;
    MULTICH_CHECK(create(kEnc, &x.enc, sizeof x.enc));

    MultiCh_connectIpc(&x.encBitsOut, kEnc, 0, kEncBitsInHost);
    MultiCh_initIpcInLinkPrm(&x.encBitsOut, 1);
    MULTICH_CHECK(create(kEncBitsOut, &x.encBitsOut, sizeof x.encBitsOut));
    x.encBitsInHost.baseCreateParams.prevLinkId = kEncBitsOut;
    x.encBitsInHost.baseCreateParams.prevLinkQueId = 0;
    MultiCh_initIpcBitsInHostPrm(&x.encBitsInHost);
    MULTICH_CHECK(create(kEncBitsInHost, &x.encBitsInHost, sizeof x.encBitsInHost));

    // 10 one 720 x 576 channel decoded from the host.
    System_IpcBitsOutHostCreateParams& bo = x.decBitsOutHost;
    bo.baseCreateParams.nextLinkId[0] = kDecBitsIn;
    bo.baseCreateParams.numOutQue = 1;
    MultiCh_setIpcNotify(&bo.baseCreateParams, 1, 0, 0);
    bo.inQueInfo.numCh = 1;
    std::memset(&bo.inQueInfo.chInfo[0], 0, sizeof bo.inQueInfo.chInfo[0]);
    bo.inQueInfo.chInfo[0].width = 720;
    bo.inQueInfo.chInfo[0].height = 576;
    bo.inQueInfo.chInfo[0].word11 = 1;
    bo.bufPoolPerCh = 0;
    bo.numBufPerCh[0] = 4;
    bo.numBufPerCh[1] = 3;
    MULTICH_CHECK(create(kDecBitsOutHost, &bo, sizeof bo));

    MultiCh_connectIpc(&x.decBitsIn, kDecBitsOutHost, 0, kDec);
    MultiCh_initIpcOutLinkPrm(&x.decBitsIn, 1);
    MULTICH_CHECK(create(kDecBitsIn, &x.decBitsIn, sizeof x.decBitsIn));

    Vdec_Params& vdec = gVdecModuleContext.vdecConfig;
    // Written to the shared decode configuration, not just used locally:
    // multich_hybridenc_set_dec2disp_chmap later compares it with the channel count the merge
    // reports.
    vdec.numChn = 1;
    x.dec.inQueParams = {kDecBitsIn, 0};
    x.dec.outQueParams.nextLink = x.ipcOutVideoId;
    DecLink_ChCreateParams& ch = x.dec.chCreateParams[0];
    ch.format = 9;
    ch.profile = 3;
    ch.targetMaxWidth = 720;
    ch.targetMaxHeight = 576;
    // Frame rate and bit rate come from the caller's decode configuration, while picture size and
    // format are fixed here and match the 720 x 576 announced by the host link.
    ch.defaultFrameRate = vdec.decChannelParams[0].targetFrameRate;
    ch.defaultBitRate = vdec.decChannelParams[0].targetBitRate;
    ch.word28 = 1;
    ch.word32 = 4;
    ch.word44 = 0;
    MULTICH_CHECK(create(kDec, &x.dec, sizeof x.dec));

    MultiCh_connectIpc(&x.ipcOutVideo, kDec, 0, x.ipcInVpssId);
    MultiCh_setIpcNotify(&x.ipcOutVideo, 0, 1, 1);
    MULTICH_CHECK(create(x.ipcOutVideoId, &x.ipcOutVideo, sizeof x.ipcOutVideo));
    MultiCh_connectIpc(&x.ipcInVpss, x.ipcOutVideoId, 0, x.mergeId[3]);
    MultiCh_setIpcNotify(&x.ipcInVpss, 1, 0, 1);
    MULTICH_CHECK(create(x.ipcInVpssId, &x.ipcInVpss, sizeof x.ipcInVpss));

    // 11 the HDMI mosaic: previews and the decoded channel.
    MergeLink_CreateParams& m11 = x.merge[3];
    m11.numInQue = 2;
    // Reads duplicator output 1; output 0 already belongs to the DSP branch.
    m11.inQueParams[0] = {x.dupId[1], 1};
    m11.inQueParams[1] = {x.ipcInVpssId, 0};
    m11.outQueParams.nextLink = kSwms;
    m11.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[3], &m11, sizeof m11));
    // Placed here because it asks the merge just created how many channels its queue 0 carries.
    mulich_hybridenc_set_avsync_prm(&x.avsync[0], x.mergeId[3], 0);

    const Vdis_Params& vdis = gVdisModuleContext.vdisConfig;
    SwMsLink_CreateParams& sw = x.swms[0];
    sw.word0 = 1;
    sw.word4 = 5;
    sw.inQueParams = {x.mergeId[3], 0};
    sw.outQueParams.nextLink = Vdis_getDisplayLinkId(VDIS_DEV_HDMI);
    sw.maxOutRes = VSYS_STD_1080P_60;
    sw.outRes = vdis.deviceParams[VDIS_DEV_HDMI].resolution;
    sw.word1476 = 0;
    sw.word1480 = vdis.word20;
    sw.word1484 = 6;
    sw.word1488 = 4;
    sw.word1500 = 1;
    MultiCh_setSwMsDefaultLayout(VDIS_DEV_HDMI, &sw, 0);
    // Read after the layout helper, which receives the whole record, so the display below is
    // opened at the resolution the mosaic is created with.
    const uint32_t swmsRes = sw.outRes;
    MULTICH_CHECK(create(kSwms, &sw, sizeof sw));

    DisplayLink_CreateParams& disp = x.display[0];
    disp.numInputQue = 1;
    disp.inQueParams[0] = {kSwms, 0};
    disp.displayRes = swmsRes;
    MULTICH_CHECK(create(Vdis_getDisplayLinkId(VDIS_DEV_HDMI), &disp, sizeof disp));
    return OSA_SOK;
}

// Connects the decoded channel to its place on the HDMI display. The decoded channel shares the
// merge output with the previews, so its first channel number is asked from the merge rather than
// assumed; the mosaic merge must therefore exist.
void multich_hybridenc_set_dec2disp_chmap()
{
    HybridEncContext& x = gHybridEncUsecaseContext;
    // The first field selects the merge input by the id of the link feeding it; the zeros are
    // filled in by the command below.
    MergeLink_InLinkChInfo info{x.ipcInVpssId, 0, 0};
    System_linkControl(x.mergeId[3], MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &info, sizeof info, 1);
    MULTICH_ASSERT_TEXT(info.numCh == gVdecModuleContext.vdecConfig.numChn,
                   "inChInfo.numCh == gVdecModuleContext.vdecConfig.numChn");
    MultiCh_setDec2DispMap(VDIS_DEV_HDMI, info.numCh, 0, info.startChNum);
}

}  // namespace

// Expects that the chain does not exist yet. Clearing the context also clears the list of created
// links, so a second call without MultiCh_deleteHybridEnc in between would lose track of the first
// set.
int32_t MultiCh_createHybridEnc()
{
    HybridEncContext& x = gHybridEncUsecaseContext;
    std::memset(&x, 0, sizeof x);
    initRecords();
    storeLinkIds();
    std::puts("\n********* Entered usecase HybridDVR <816x> Cap/Enc/Dec/Dis \n");
    std::fflush(stdout);
    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(14);

    Vsys_Params sys;
    Vsys_getParams(&sys);
    MULTICH_CHECK(multich_hybridenc_create_links(sys.scdEnable));

    // Every output of both DEI links at half the field rate.
    const uint32_t half = x.fieldRate / 2;
    for (uint32_t c = 0; c < gVcapModuleContext.vcapConfig.numChn; c++)
        for (uint32_t q = 0; q < 5; q++)
            for (uint32_t dei : kDei) {
                // Channel, output queue, then the two rates. With 12 capture channels this sends
                // 12 * 5 * 2 = 120 commands.
                uint32_t prm[4] = {c, q, half, half};
                System_linkControl(dei, DEI_LINK_CMD_SET_FRAME_RATE, prm, sizeof prm, 1);
            }
    multich_hybridenc_set_dec2disp_chmap();
    return OSA_SOK;
}

// Undoes MultiCh_createHybridEnc. The links are deleted from the recorded list, not from the ids,
// so a chain that was built only in part is covered too. The create records keep their old
// contents until the next creation clears them.
void MultiCh_deleteHybridEnc()
{
    HybridEncContext& x = gHybridEncUsecaseContext;
    MultiCh_deleteListedLinks(x.createdLinks, &x.createdLinkCount);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = SYSTEM_LINK_ID_INVALID;
    // The same slots that storeLinkIds fills; the two lists have to stay equal.
    for (uint32_t slot : {0u, 1u, 2u, 8u, 9u, 12u, 14u, 19u})
        vcap.slotId[slot] = SYSTEM_LINK_ID_INVALID;
    x.dspBitsOutId = SYSTEM_LINK_ID_INVALID;
    for (uint32_t& id : x.mergeId)
        id = SYSTEM_LINK_ID_INVALID;
    for (uint32_t& id : x.dupId)
        id = SYSTEM_LINK_ID_INVALID;
    x.ipcOutVpssId = x.ipcInVpssId = x.ipcOutVideoId = x.ipcInVideoId = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.encId = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.ipcBitsInHostId = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.ipcBitsOutId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.decId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.ipcBitsInRTOSId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.ipcBitsOutHLOSId = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.swMsId[0] = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.displayId[Vdis_getDisplayId(VDIS_DEV_HDMI)] = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.displayId[Vdis_getDisplayId(VDIS_DEV_SD)] = SYSTEM_LINK_ID_INVALID;
    MultiCh_setCoreStatistics(0, 1, 0);
}
