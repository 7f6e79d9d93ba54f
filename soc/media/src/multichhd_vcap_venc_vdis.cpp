// Capture-encode-display chain of four inputs encoded at two sizes: the
// de-interlaced preview goes to DVO2 directly and, after a visit to the
// host, to HDMI; an optional DSP branch for OSD and SCD.
#include "multich_usecase_priv.h"
#include "multich_usecases_b.h"

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/nsfLink.h"
#include "link_api/sclrLink.h"
#include "link_api/system_linkApi.h"

#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstring>
#include <memory>

namespace {

const char kMultichUnit[] = "multichhd_vcap_venc_vdis.c";

constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;

constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kDei[2] = {SYSTEM_LINK_ID_DEI_0, SYSTEM_LINK_ID_DEI_2};
constexpr uint32_t kNsf = SYSTEM_LINK_ID_NSF_0;
constexpr uint32_t kScaler[2] = {SYSTEM_LINK_ID_SCLR_0, SYSTEM_LINK_ID_SCLR_1};
constexpr uint32_t kFramesOutHostward = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_1;
constexpr uint32_t kFramesInHost = SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0;
constexpr uint32_t kFramesOutHost = SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0;
constexpr uint32_t kFramesInFromHost = SYSTEM_LINK_ID_IPC_FRAMES_IN_VPSS_0;
constexpr uint32_t kAlg = SYSTEM_LINK_ID_ALG_0;
constexpr uint32_t kBitsOutDsp = SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0;
constexpr uint32_t kScdBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kEnc = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kBitsOutVideo = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kHdmi = SYSTEM_LINK_ID_DISPLAY_0;
constexpr uint32_t kDvo2 = SYSTEM_LINK_ID_DISPLAY_1;
// Channels of the capture (one per port), all analysed when SCD is on.
constexpr uint32_t kNumCh = 4;

struct MultiChHdContext {
    uint32_t mergeId[5] = {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid};  // SYSTEM_LINK_ID_MERGE_VPSS_0 .. _4
    uint32_t dupId[3] = {kInvalid, kInvalid, kInvalid};                        // SYSTEM_LINK_ID_DUP_0 .. _2
    uint32_t ipcOutVpssId = kInvalid;
    uint32_t ipcInVideoId = kInvalid;
    uint32_t framesOutDspId = kInvalid;
    uint32_t framesInDspId = kInvalid;
    bool dsp = false;
    bool scd = false;
};

MultiChHdContext gMultiChHdContext;

}  // namespace

int32_t MultiChHd_createVcapVencVdis()
{
    Vsys_Params sys;
    Vsys_getParams(&sys);
    MultiChHdContext& ctx = gMultiChHdContext;
    ctx.scd = sys.scdEnable != 0;
    ctx.dsp = sys.osdEnable != 0 || ctx.scd;
    const bool secondary = sys.secondaryStreamEnable == 1;
    const bool mjpeg = sys.mjpegEnable == 1;
    const uint32_t encBitsInHost = ctx.scd ? SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1 : SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;

    auto framesOutHost = std::make_unique<System_IpcFramesOutHostCreateParams>();
    std::memset(framesOutHost.get(), 0, sizeof *framesOutHost);

    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(3);
    System_vpssCmd9009();

    for (uint32_t i = 0; i < 5; i++)
        ctx.mergeId[i] = SYSTEM_LINK_ID_MERGE_VPSS_0 + i;
    for (uint32_t i = 0; i < 3; i++)
        ctx.dupId[i] = SYSTEM_LINK_ID_DUP_0 + i;
    ctx.ipcOutVpssId = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    ctx.ipcInVideoId = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
    if (ctx.dsp) {
        ctx.framesOutDspId = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
        ctx.framesInDspId = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
    }
    const uint32_t mergeE = ctx.mergeId[0], mergeF = ctx.mergeId[1], merge10 = ctx.mergeId[2];
    const uint32_t merge11 = ctx.mergeId[3], merge12 = ctx.mergeId[4];
    const uint32_t framesOutDsp = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0, framesInDsp = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    vcap.slotId[VCAP_SLOT_DEI_0] = kDei[0];
    vcap.slotId[VCAP_SLOT_DEI_0 + 1] = kDei[1];
    vcap.slotId[VCAP_SLOT_VPSS_0] = kNsf;
    vcap.slotId[VCAP_SLOT_SCLR_0] = kScaler[0];
    vcap.slotId[VCAP_SLOT_SCLR_1] = kScaler[1];
    vcap.slotId[VCAP_SLOT_LINK_17] = kFramesOutHostward;
    vcap.slotId[VCAP_SLOT_IPC_FRAMES_IN_HOST] = kFramesInHost;
    if (ctx.dsp)
        vcap.slotId[VCAP_SLOT_ALG_OTHER] = kAlg;
    if (ctx.scd)
        vcap.slotId[VCAP_SLOT_IPC_BITS_IN_HOST] = kScdBitsInHost;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = kEnc;
    venc.ipcBitsOutId = kBitsOutVideo;
    venc.ipcBitsInHostId = encBitsInHost;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.displayId[0] = kHdmi;
    vdis.displayId[1] = kDvo2;
    vdis.ipcFramesOutHostId = kFramesOutHost;
    vdis.ipcFramesInVpssFromHostId = kFramesInFromHost;

    CaptureLink_CreateParams capture{};
    capture.numVipInst = 4;
    capture.outQueParams[0].nextLink = ctx.dupId[0];
    capture.outQueParams[1].nextLink = ctx.dupId[1];
    const uint32_t tail[8] = {0, 1, 0, 0, 0, 0, 4, 0};
    std::memcpy(capture.tailWord, tail, sizeof tail);
    for (uint32_t k = 0; k < 4; k++)
        MultiCh_setCapturePort(&capture, k, k, 0x400, 6, 1, 0, 704, 240, k < 2 ? 0u : 1u);
    Vcap_DeviceCreatePrm chips[4];
    for (uint32_t k = 0; k < 4; k++)
        chips[k] = {k, 1024, 1, {0, 6, 6, 0, 2, 0xffffffffu, 0}};

    DupLink_CreateParams dup[2];
    MultiCh_initDup(&dup[0], kCapture, 0, {kDei[0], mergeE, mergeF});
    MultiCh_initDup(&dup[1], kCapture, 1, {kDei[1], mergeE, mergeF});
    MergeLink_CreateParams mergeScale[2];
    MultiCh_initMerge(&mergeScale[0], {{ctx.dupId[0], 1}, {ctx.dupId[1], 1}}, kScaler[0]);
    MultiCh_initMerge(&mergeScale[1], {{ctx.dupId[0], 2}, {ctx.dupId[1], 2}}, kScaler[1]);
    SclrLink_CreateParams scaler[2];
    for (uint32_t i = 0; i < 2; i++) {
        SclrLink_CreateParams_Init(&scaler[i]);
        scaler[i].inQueParams = {ctx.mergeId[i], 0};
        scaler[i].outQueParams.nextLink = merge10;
        scaler[i].scaleWord[0] = 704;
        scaler[i].scaleWord[1] = 480;
        scaler[i].scaleMode = 3;
        scaler[i].inputFrameRate = 30;
        scaler[i].outputFrameRate = 30;
        scaler[i].word56 = 1;
    }
    MergeLink_CreateParams merge10Rec;
    MultiCh_initMerge(&merge10Rec, {{kScaler[0], 0}, {kScaler[1], 0}}, kNsf);
    NsfLink_CreateParams nsf;
    NsfLink_CreateParams_Init(&nsf);
    nsf.inQueParams = {merge10, 0};
    nsf.numOutQue = 1;
    nsf.outQueParams[0].nextLink = merge12;
    nsf.word28 = 4;

    DeiLink_CreateParams dei[2];
    for (uint32_t i = 0; i < 2; i++) {
        MultiCh_initDei(&dei[i], ctx.dupId[i], 0);
        MultiCh_setDeiOut(&dei[i], 0, merge11, 1);
        MultiCh_setDeiOut(&dei[i], 1, merge12, 1);
    }
    MergeLink_CreateParams merge11Rec;
    MultiCh_initMerge(&merge11Rec, {{kDei[0], 0}, {kDei[1], 0}}, ctx.dupId[2]);
    const uint32_t encodeIn = ctx.dsp ? framesOutDsp : ctx.ipcOutVpssId;
    MergeLink_CreateParams merge12Rec;
    MultiCh_initMerge(&merge12Rec, {{kDei[0], 1}, {kDei[1], 1}, {kNsf, 0}}, encodeIn);
    // The direct preview goes to DVO2, the host-returned one to HDMI.
    DupLink_CreateParams dupPreview;
    MultiCh_initDup(&dupPreview, merge11, 0, {kFramesOutHostward, kDvo2});

    System_IpcLinkCreateParams framesOutDspRec, framesInDspRec, bitsOutDsp;
    MultiCh_initIpcLink(&framesOutDspRec, merge12, 0, {ctx.ipcOutVpssId}, 1, 1, 0);
    MultiCh_setIpcProcessLink(&framesOutDspRec, framesInDsp);
    MultiCh_initIpcLink(&framesInDspRec, framesOutDsp, 0, {kAlg}, 1, 1, 0);
    // The chips are set up first: the SCD frame follows the standard they
    // detect, not what a previous chain left behind.
    Vcap_configVideoDecoder(chips, 4);
    const bool pal = Vcap_isPalMode() != 0;
    auto alg = std::make_unique<AlgLink_CreateParams>();
    AlgLink_CreateParams_Init(alg.get(), pal);
    alg->enableOSDAlg = sys.osdEnable != 0 ? 1 : 0;
    alg->enableSCDAlg = ctx.scd ? 1 : 0;
    alg->inQueParams = {framesInDsp, 0};
    if (ctx.scd) {
        alg->outQueParams.nextLink = kBitsOutDsp;
        alg->scdCreateParams.processWidth = 352;
        const uint32_t blocks = AlgLink_scdGridColumns(352) * AlgLink_scdGridRows(pal ? 288 : 240);
        for (uint32_t k = 0; k < kNumCh; k++)
            MultiCh_setScdChannel(alg.get(), k, 1, blocks, 2);
        alg->half52744 = 0;
        alg->half52746 = 0;
        alg->numValidChForSCD = kNumCh;
    }
    MultiCh_initIpcLink(&bitsOutDsp, kAlg, 0, {kScdBitsInHost}, 1, 1, 0);
    System_IpcBitsInHostCreateParams scdBitsIn;
    std::memset(&scdBitsIn, 0, sizeof scdBitsIn);
    MultiCh_initIpcLink(&scdBitsIn.baseCreateParams, kBitsOutDsp, 0, {}, 0, 0, 0);
    MultiCh_initIpcFramesInHostPrm(&scdBitsIn);
    scdBitsIn.baseCreateParams.notifyPrevLink = 1;
    scdBitsIn.baseCreateParams.noNotifyMode = 0;

    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, bitsOutVideo;
    MultiCh_initIpcLink(&ipcOutVpss, ctx.dsp ? framesOutDsp : merge12, 0, {ctx.ipcInVideoId}, 0, 1, 1);
    MultiCh_initIpcLink(&ipcInVideo, ctx.ipcOutVpssId, 0, {kEnc}, 1, 0, 1);
    MultiCh_initIpcLink(&bitsOutVideo, kEnc, 0, {encBitsInHost}, 0, 0, 0);
    MultiCh_initIpcInLinkPrm(&bitsOutVideo, 1);
    System_IpcBitsInHostCreateParams encBitsIn;
    std::memset(&encBitsIn, 0, sizeof encBitsIn);
    MultiCh_initIpcLink(&encBitsIn.baseCreateParams, kBitsOutVideo, 0, {}, 0, 0, 0);
    MultiCh_initIpcBitsInHostPrm(&encBitsIn);

    auto enc = std::make_unique<EncLink_CreateParams>();
    std::memset(enc.get(), 0, sizeof *enc);
    enc->inQueParams = {ctx.ipcInVideoId, 0};
    enc->outQueParams.nextLink = kBitsOutVideo;
    uint32_t numEnc = 0;
    const bool encFits = MultiCh_getEncChannelCount(secondary, &numEnc);
    MULTICH_ASSERT_TEXT(encFits, "numCh <= ENC_LINK_MAX_CH");
    for (uint32_t c = 0; c < numEnc; c++)
        MultiCh_fillEncChannel(&enc->chCreateParams[c], c, VENC_CODEC_H264);
    if (mjpeg)
        for (uint32_t c = numEnc; c < VENC_CHN_MAX; c++)
            MultiCh_fillEncChannel(&enc->chCreateParams[c], c, VENC_CODEC_MJPEG);
    for (uint32_t k = 0; k < 4; k++)
        enc->numBufPerClass[k] = 3;

    System_IpcLinkCreateParams framesOutHostward, framesInFromHost;
    MultiCh_initIpcLink(&framesOutHostward, ctx.dupId[2], 0, {kFramesInHost}, 0, 1, 1);
    System_IpcFramesInHostCreateParams framesInHost;
    std::memset(&framesInHost, 0, sizeof framesInHost);
    MultiCh_initIpcLink(&framesInHost.baseCreateParams, kFramesOutHostward, 0, {}, 0, 0, 1);
    // The application is its consumer: one output queue, as the IPC record
    // defaults give, so the link has a queue to describe.
    framesInHost.baseCreateParams.numOutQue = 1;
    framesInHost.cbFxn = Vcap_ipcFramesInCbFxn;
    framesInHost.cbCtx = &gVcapModuleContext;
    MultiCh_initIpcLink(&framesOutHost->baseCreateParams, kFramesInHost, 0, {kFramesInFromHost}, 0, 0, 1);
    MultiCh_initIpcLink(&framesInFromHost, kFramesOutHost, 0, {kHdmi}, 1, 0, 1);
    DisplayLink_CreateParams hdmi, dvo2;
    MultiCh_initDisplay(&hdmi, kFramesInFromHost, 0, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_HDMI)));
    MultiCh_initDisplay(&dvo2, ctx.dupId[2], 1, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_DVO2)));

    capture.isPalMode = static_cast<uint16_t>(Vcap_isPalMode());
    MULTICH_CREATE_LINK(kCapture, &capture, sizeof capture);
    MULTICH_CREATE_LINK(ctx.dupId[0], &dup[0], sizeof dup[0]);
    MULTICH_CREATE_LINK(ctx.dupId[1], &dup[1], sizeof dup[1]);
    MULTICH_CREATE_LINK(mergeE, &mergeScale[0], sizeof mergeScale[0]);
    MULTICH_CREATE_LINK(mergeF, &mergeScale[1], sizeof mergeScale[1]);
    MULTICH_CREATE_LINK(kDei[0], &dei[0], sizeof dei[0]);
    MULTICH_CREATE_LINK(kDei[1], &dei[1], sizeof dei[1]);
    MULTICH_CREATE_LINK(kScaler[0], &scaler[0], sizeof scaler[0]);
    MULTICH_CREATE_LINK(kScaler[1], &scaler[1], sizeof scaler[1]);
    MULTICH_CREATE_LINK(merge10, &merge10Rec, sizeof merge10Rec);
    MULTICH_CREATE_LINK(kNsf, &nsf, sizeof nsf);
    MULTICH_CREATE_LINK(merge11, &merge11Rec, sizeof merge11Rec);
    MULTICH_CREATE_LINK(merge12, &merge12Rec, sizeof merge12Rec);
    if (ctx.dsp) {
        MULTICH_CREATE_LINK(framesOutDsp, &framesOutDspRec, sizeof framesOutDspRec);
        MULTICH_CREATE_LINK(framesInDsp, &framesInDspRec, sizeof framesInDspRec);
        MULTICH_CREATE_LINK(kAlg, alg.get(), sizeof *alg);
        if (ctx.scd) {
            MULTICH_CREATE_LINK(kBitsOutDsp, &bitsOutDsp, sizeof bitsOutDsp);
            MULTICH_CREATE_LINK(kScdBitsInHost, &scdBitsIn, sizeof scdBitsIn);
        }
    }
    MULTICH_CREATE_LINK(ctx.dupId[2], &dupPreview, sizeof dupPreview);
    MULTICH_CREATE_LINK(ctx.ipcOutVpssId, &ipcOutVpss, sizeof ipcOutVpss);
    MULTICH_CREATE_LINK(ctx.ipcInVideoId, &ipcInVideo, sizeof ipcInVideo);
    MULTICH_CREATE_LINK(kEnc, enc.get(), sizeof *enc);
    MULTICH_CREATE_LINK(kBitsOutVideo, &bitsOutVideo, sizeof bitsOutVideo);
    MULTICH_CREATE_LINK(encBitsInHost, &encBitsIn, sizeof encBitsIn);
    MULTICH_CREATE_LINK(kFramesOutHostward, &framesOutHostward, sizeof framesOutHostward);
    MULTICH_CREATE_LINK(kFramesInHost, &framesInHost, sizeof framesInHost);

    auto producer = std::make_unique<System_LinkInfo>();
    std::memset(producer.get(), 0, sizeof *producer);
    System_linkGetInfo(kFramesInHost, producer.get());
    MULTICH_ASSERT_TEXT(producer->numQue == 1, "framesProducerLinkInfo.numQue == 1");
    if (producer->queInfo[0].numCh > SYSTEM_MAX_CH_PER_OUT_QUE)
        producer->queInfo[0].numCh = SYSTEM_MAX_CH_PER_OUT_QUE;
    MultiCh_setIpcLinkInQueInfo(framesOutHost.get(), &producer->queInfo[0]);

    MULTICH_CREATE_LINK(kFramesOutHost, framesOutHost.get(), sizeof *framesOutHost);
    MULTICH_CREATE_LINK(kFramesInFromHost, &framesInFromHost, sizeof framesInFromHost);
    MULTICH_CREATE_LINK(kHdmi, &hdmi, sizeof hdmi);
    MULTICH_CREATE_LINK(kDvo2, &dvo2, sizeof dvo2);
    MultiCh_enableCoreStatistics();
    return OSA_SOK;
}

void MultiChHd_deleteVcapVencVdis()
{
    MultiChHdContext& ctx = gMultiChHdContext;
    Vcap_delete();
    Venc_delete();
    Vdis_delete();
    for (uint32_t id : ctx.mergeId)
        if (id != kInvalid)
            System_linkDelete(id);
    for (uint32_t id : ctx.dupId)
        if (id != kInvalid)
            System_linkDelete(id);
    for (uint32_t id : {ctx.ipcOutVpssId, ctx.ipcInVideoId, ctx.framesOutDspId, ctx.framesInDspId})
        if (id != kInvalid)
            System_linkDelete(id);
    if (ctx.scd)
        System_linkDelete(kBitsOutDsp);
    MultiCh_setCoreStatistics(0, 1, 0);
    System_vpssCmd900A();

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kInvalid;
    for (uint32_t& id : vcap.slotId)
        id = kInvalid;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = venc.ipcBitsOutId = venc.ipcBitsInHostId = kInvalid;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.displayId[0] = vdis.displayId[1] = kInvalid;
    vdis.ipcFramesOutHostId = vdis.ipcFramesInVpssFromHostId = kInvalid;
    ctx = MultiChHdContext();
}
