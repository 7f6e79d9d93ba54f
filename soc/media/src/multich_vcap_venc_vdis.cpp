// Capture-encode-display chain of sixteen inputs: de-interlaced and scaled
// streams encoded on VIDEO-M3; the previews visit the host before reaching
// the HDMI mosaic; an optional DSP branch for OSD and SCD.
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
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"

#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstring>
#include <memory>

namespace {

const char kMultichUnit[] = "multich_vcap_venc_vdis.c";

constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;

constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kDei[2] = {SYSTEM_LINK_ID_DEI_0, SYSTEM_LINK_ID_DEI_2};
constexpr uint32_t kNsf = SYSTEM_LINK_ID_NSF_0;
constexpr uint32_t kScaler = SYSTEM_LINK_ID_SCLR_0;
constexpr uint32_t kFramesOutHostward = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_1;
constexpr uint32_t kFramesInHost = SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0;
constexpr uint32_t kFramesOutHost = SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0;
constexpr uint32_t kFramesInFromHost = SYSTEM_LINK_ID_IPC_FRAMES_IN_VPSS_0;
constexpr uint32_t kAlg = SYSTEM_LINK_ID_ALG_0;
constexpr uint32_t kFramesOutDsp = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kFramesInDsp = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
constexpr uint32_t kBitsOutDsp = SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0;
constexpr uint32_t kScdBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kEnc = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kBitsOutVideo = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kSwMs = SYSTEM_LINK_ID_SW_MS_0;
constexpr uint32_t kHdmi = SYSTEM_LINK_ID_DISPLAY_0;

struct VcapVencVdisContext {
    uint32_t mergeEncodeId = kInvalid;  // SYSTEM_LINK_ID_MERGE_VPSS_0
    uint32_t mergePreviewId = kInvalid;  // SYSTEM_LINK_ID_MERGE_VPSS_1
    uint32_t mergeScaleId = kInvalid;   // SYSTEM_LINK_ID_MERGE_VPSS_2
    uint32_t dupId[2] = {kInvalid, kInvalid};
    uint32_t ipcOutVpssId = kInvalid;
    uint32_t ipcInVideoId = kInvalid;
    bool dsp = false;
    bool scd = false;
};

VcapVencVdisContext gVcapVencVdisContext;

}  // namespace

int32_t MultiCh_createVcapVencVdis()
{
    Vsys_Params sys;
    Vsys_getParams(&sys);
    VcapVencVdisContext& ctx = gVcapVencVdisContext;
    ctx.scd = sys.scdEnable != 0;
    ctx.dsp = sys.osdEnable != 0 || ctx.scd;
    const bool secondary = sys.secondaryStreamEnable == 1;
    const bool mjpeg = sys.mjpegEnable == 1;
    const uint32_t encBitsInHost = ctx.scd ? SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1 : SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;

    SwMsLink_CreateParams swMs;
    SwMsLink_CreateParams_Init(&swMs);
    auto framesOutHost = std::make_unique<System_IpcFramesOutHostCreateParams>();
    std::memset(framesOutHost.get(), 0, sizeof *framesOutHost);

    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(2);
    System_vpssCmd9009();

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    vcap.slotId[VCAP_SLOT_DEI_0] = kDei[0];
    vcap.slotId[VCAP_SLOT_DEI_0 + 1] = kDei[1];
    vcap.slotId[VCAP_SLOT_VPSS_0] = kNsf;
    vcap.slotId[VCAP_SLOT_SCLR_0] = kScaler;
    vcap.slotId[VCAP_SLOT_LINK_17] = kFramesOutHostward;
    vcap.slotId[VCAP_SLOT_IPC_FRAMES_IN_HOST] = kFramesInHost;
    if (ctx.dsp) {
        vcap.slotId[VCAP_SLOT_ALG_OTHER] = kAlg;
        vcap.slotId[VCAP_SLOT_LINK_14] = kFramesOutDsp;
        vcap.slotId[VCAP_SLOT_LINK_15] = kFramesInDsp;
    }
    if (ctx.scd)
        vcap.slotId[VCAP_SLOT_IPC_BITS_IN_HOST] = kScdBitsInHost;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = kEnc;
    venc.ipcBitsOutId = kBitsOutVideo;
    venc.ipcBitsInHostId = encBitsInHost;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.swMsId[0] = kSwMs;
    vdis.displayId[0] = kHdmi;
    vdis.ipcFramesOutHostId = kFramesOutHost;
    vdis.ipcFramesInVpssFromHostId = kFramesInFromHost;
    ctx.mergeEncodeId = SYSTEM_LINK_ID_MERGE_VPSS_0;
    ctx.mergePreviewId = SYSTEM_LINK_ID_MERGE_VPSS_1;
    ctx.mergeScaleId = SYSTEM_LINK_ID_MERGE_VPSS_2;
    ctx.dupId[0] = SYSTEM_LINK_ID_DUP_0;
    ctx.dupId[1] = SYSTEM_LINK_ID_DUP_1;
    ctx.ipcOutVpssId = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    ctx.ipcInVideoId = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;

    CaptureLink_CreateParams capture{};
    capture.numVipInst = 4;
    capture.outQueParams[0].nextLink = ctx.dupId[0];
    capture.outQueParams[1].nextLink = ctx.dupId[1];
    const uint32_t tail[8] = {0, 0, 1, 1, 0, 0, 4, 0};
    std::memcpy(capture.tailWord, tail, sizeof tail);
    for (uint32_t k = 0; k < 4; k++)
        MultiCh_setCapturePort(&capture, k, k, 0x400, CAPTURE_STD_MUX_4CH_D1, 1, 0, 0, 0, k < 2 ? 0u : 1u);
    const Vcap_DeviceCreatePrm chips[2] = {{0, 1027, 8, {0, 6, 515, 2, 2, 0xffffffffu, 0}},
                                           {2, 1027, 8, {0, 6, 515, 2, 2, 0xffffffffu, 0}}};

    DupLink_CreateParams dup[2];
    MultiCh_initDup(&dup[0], kCapture, 0, {kDei[0], ctx.mergeScaleId});
    MultiCh_initDup(&dup[1], kCapture, 1, {kDei[1], ctx.mergeScaleId});
    MergeLink_CreateParams mergeScale;
    MultiCh_initMerge(&mergeScale, {{ctx.dupId[0], 1}, {ctx.dupId[1], 1}}, kScaler);
    SclrLink_CreateParams scaler{};
    scaler.inQueParams = {ctx.mergeScaleId, 0};
    scaler.outQueParams.nextLink = kNsf;
    const uint32_t scale[6] = {1, 1, 2, 1, 1, 1};
    std::memcpy(scaler.scaleWord, scale, sizeof scale);
    scaler.inputFrameRate = 60;
    scaler.outputFrameRate = 30;
    scaler.word56 = 1;
    NsfLink_CreateParams nsf;
    NsfLink_CreateParams_Init(&nsf);
    nsf.inQueParams = {kScaler, 0};
    nsf.numOutQue = 1;
    nsf.outQueParams[0].nextLink = ctx.mergeEncodeId;
    nsf.word28 = 6;

    DeiLink_CreateParams dei[2];
    for (uint32_t i = 0; i < 2; i++) {
        DeiLink_CreateParams& r = dei[i];
        MultiCh_initDei(&r, ctx.dupId[i], 0);
        MultiCh_setDeiOut(&r, 0, ctx.mergePreviewId, 1);
        MultiCh_setDeiOut(&r, 1, ctx.mergeEncodeId, 1);
        MultiCh_setDeiOut(&r, 2, ctx.mergeEncodeId, 1);
        r.queWord[1] = 0;
        r.outputFrameRate[6] = 1;
    }
    MergeLink_CreateParams mergePreview;
    MultiCh_initMerge(&mergePreview, {{kDei[0], 0}, {kDei[1], 0}}, kFramesOutHostward);
    const uint32_t encodeIn = ctx.dsp ? kFramesOutDsp : ctx.ipcOutVpssId;
    MergeLink_CreateParams mergeEncode;
    MultiCh_initMerge(&mergeEncode, {{kDei[0], 1}, {kDei[1], 1}, {kNsf, 0}, {kDei[0], 2}, {kDei[1], 2}}, encodeIn);

    // DSP branch: every encoded frame visits the algorithm link.
    System_IpcLinkCreateParams framesOutDsp, framesInDsp, bitsOutDsp;
    MultiCh_initIpcLink(&framesOutDsp, ctx.mergeEncodeId, 0, {ctx.ipcOutVpssId}, 1, 1, 0);
    MultiCh_setIpcProcessLink(&framesOutDsp, kFramesInDsp);
    MultiCh_initIpcLink(&framesInDsp, kFramesOutDsp, 0, {kAlg}, 1, 1, 0);
    // The chips are set up first: the SCD frame follows the standard they
    // detect, not what a previous chain left behind.
    Vcap_configVideoDecoder(chips, 2);
    const bool pal = Vcap_isPalMode() != 0;
    auto alg = std::make_unique<AlgLink_CreateParams>();
    AlgLink_CreateParams_Init(alg.get(), pal);
    alg->enableOSDAlg = sys.osdEnable != 0 ? 1 : 0;
    alg->enableSCDAlg = ctx.scd ? 1 : 0;
    alg->inQueParams = {kFramesInDsp, 0};
    if (ctx.scd) {
        alg->outQueParams.nextLink = kBitsOutDsp;
        alg->scdCreateParams.processWidth = 352;
        alg->scdCreateParams.word[3] = 5;
        alg->scdCreateParams.word[7] = 2;
        const uint32_t blocks = AlgLink_scdGridColumns(352) * AlgLink_scdGridRows(pal ? 288 : 240);
        for (uint32_t k = 0; k < 16; k++)
            MultiCh_setScdChannel(alg.get(), k, 1, blocks, 2);
        alg->half52744 = 0;
        alg->half52746 = 0;
        alg->numValidChForSCD = 16;
    }
    MultiCh_initIpcLink(&bitsOutDsp, kAlg, 0, {kScdBitsInHost}, 1, 1, 0);
    System_IpcBitsInHostCreateParams scdBitsIn;
    std::memset(&scdBitsIn, 0, sizeof scdBitsIn);
    MultiCh_initIpcLink(&scdBitsIn.baseCreateParams, kBitsOutDsp, 0, {}, 0, 0, 0);
    MultiCh_initIpcFramesInHostPrm(&scdBitsIn);
    scdBitsIn.baseCreateParams.notifyPrevLink = 1;
    scdBitsIn.baseCreateParams.noNotifyMode = 0;

    // Encode path.
    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, bitsOutVideo;
    MultiCh_initIpcLink(&ipcOutVpss, encodeIn == kFramesOutDsp ? kFramesOutDsp : ctx.mergeEncodeId, 0,
                        {ctx.ipcInVideoId}, 0, 1, 1);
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
    const uint32_t bufs[2][4] = {{6, 4, 0, 0}, {10, 8, 6, 6}};
    std::memcpy(enc->numBufPerClass, bufs[mjpeg ? 1 : 0], sizeof bufs[0]);

    // Preview path through the host and back.
    System_IpcLinkCreateParams framesOutHostward, framesInFromHost;
    MultiCh_initIpcLink(&framesOutHostward, ctx.mergePreviewId, 0, {kFramesInHost}, 0, 1, 1);
    System_IpcFramesInHostCreateParams framesInHost;
    std::memset(&framesInHost, 0, sizeof framesInHost);
    MultiCh_initIpcLink(&framesInHost.baseCreateParams, kFramesOutHostward, 0, {}, 0, 0, 1);
    // The application is its consumer: one output queue, as the IPC record
    // defaults give, so the link has a queue to describe.
    framesInHost.baseCreateParams.numOutQue = 1;
    framesInHost.cbFxn = Vcap_ipcFramesInCbFxn;
    framesInHost.cbCtx = &gVcapModuleContext;
    MultiCh_initIpcLink(&framesOutHost->baseCreateParams, kFramesInHost, 0, {kFramesInFromHost}, 0, 0, 1);
    MultiCh_initIpcLink(&framesInFromHost, kFramesOutHost, 0, {kSwMs}, 1, 0, 1);
    swMs.word0 = 1;
    swMs.word4 = 5;
    swMs.inQueParams = {kFramesInFromHost, 0};
    swMs.outQueParams.nextLink = kHdmi;
    swMs.maxOutRes = VSYS_STD_1080P_60;
    swMs.outRes = static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_HDMI));
    swMs.word1476 = 1;
    swMs.word1480 = gVdisModuleContext.vdisConfig.word20;
    swMs.word1484 = 0;
    swMs.word1492 = 1;
    swMs.word1496 = 1;
    MultiCh_setSwMsDefaultLayout(VDIS_DEV_HDMI, &swMs, 0);
    DisplayLink_CreateParams display;
    MultiCh_initDisplay(&display, kSwMs, 0, swMs.outRes);

    capture.isPalMode = static_cast<uint16_t>(Vcap_isPalMode());
    MULTICH_CREATE_LINK(kCapture, &capture, sizeof capture);
    MULTICH_CREATE_LINK(ctx.dupId[0], &dup[0], sizeof dup[0]);
    MULTICH_CREATE_LINK(ctx.dupId[1], &dup[1], sizeof dup[1]);
    MULTICH_CREATE_LINK(ctx.mergeScaleId, &mergeScale, sizeof mergeScale);
    MULTICH_CREATE_LINK(kScaler, &scaler, sizeof scaler);
    MULTICH_CREATE_LINK(kNsf, &nsf, sizeof nsf);
    MULTICH_CREATE_LINK(kDei[0], &dei[0], sizeof dei[0]);
    MULTICH_CREATE_LINK(kDei[1], &dei[1], sizeof dei[1]);
    MULTICH_CREATE_LINK(ctx.mergePreviewId, &mergePreview, sizeof mergePreview);
    MULTICH_CREATE_LINK(ctx.mergeEncodeId, &mergeEncode, sizeof mergeEncode);
    if (ctx.dsp) {
        MULTICH_CREATE_LINK(kFramesOutDsp, &framesOutDsp, sizeof framesOutDsp);
        MULTICH_CREATE_LINK(kFramesInDsp, &framesInDsp, sizeof framesInDsp);
        MULTICH_CREATE_LINK(kAlg, alg.get(), sizeof *alg);
        if (ctx.scd) {
            MULTICH_CREATE_LINK(kBitsOutDsp, &bitsOutDsp, sizeof bitsOutDsp);
            MULTICH_CREATE_LINK(kScdBitsInHost, &scdBitsIn, sizeof scdBitsIn);
        }
    }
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
    framesOutHost->baseCreateParams.noNotifyMode = 1;

    MULTICH_CREATE_LINK(kFramesOutHost, framesOutHost.get(), sizeof *framesOutHost);
    MULTICH_CREATE_LINK(kFramesInFromHost, &framesInFromHost, sizeof framesInFromHost);
    MULTICH_CREATE_LINK(kSwMs, &swMs, sizeof swMs);
    MULTICH_CREATE_LINK(kHdmi, &display, sizeof display);
    MultiCh_enableCoreStatistics();
    return OSA_SOK;
}

void MultiCh_deleteVcapVencVdis()
{
    VcapVencVdisContext& ctx = gVcapVencVdisContext;
    Vcap_delete();
    Venc_delete();
    Vdis_delete();
    for (uint32_t id : {ctx.mergeEncodeId, ctx.mergePreviewId, ctx.mergeScaleId, ctx.dupId[0], ctx.dupId[1],
                        ctx.ipcOutVpssId, ctx.ipcInVideoId})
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
    vdis.swMsId[0] = vdis.displayId[0] = kInvalid;
    vdis.ipcFramesOutHostId = vdis.ipcFramesInVpssFromHostId = kInvalid;
    ctx = VcapVencVdisContext();
}
