// Capture-encode-display chain of sixteen inputs: de-interlaced and scaled
// streams encoded on VIDEO-M3; the previews visit the host before reaching
// the HDMI mosaic; an optional DSP branch for OSD and SCD.
#include "multich_chain_util.h"
#include "multich_usecases_b.h"

#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <memory>

using namespace multich;

namespace {

constexpr uint32_t kCapture = 0x20000021u;
constexpr uint32_t kDei[2] = {0x20000026u, 0x20000028u};
constexpr uint32_t kNsf = 0x20000022u;
constexpr uint32_t kScaler = 0x20000034u;
constexpr uint32_t kFramesOutHostward = 0x20000014u;
constexpr uint32_t kFramesInHost = 0x30000016u;
constexpr uint32_t kFramesOutHost = 0x30000013u;
constexpr uint32_t kFramesInFromHost = 0x20000016u;
constexpr uint32_t kAlg = 0x21u;
constexpr uint32_t kFramesOutDsp = 0x20000013u;
constexpr uint32_t kFramesInDsp = 0x16u;
constexpr uint32_t kBitsOutDsp = 0x18u;
constexpr uint32_t kScdBitsInHost = 0x3000001au;
constexpr uint32_t kEnc = 0x10000021u;
constexpr uint32_t kBitsOutVideo = 0x10000018u;
constexpr uint32_t kSwMs = 0x20000030u;
constexpr uint32_t kHdmi = 0x2000002au;

struct VcapVencVdisContext {
    uint32_t mergeEncodeId = kInvalid;  // 0x2000000e
    uint32_t mergePreviewId = kInvalid;  // 0x2000000f
    uint32_t mergeScaleId = kInvalid;   // 0x20000010
    uint32_t dupId[2] = {kInvalid, kInvalid};
    uint32_t ipcOutVpssId = kInvalid;
    uint32_t ipcInVideoId = kInvalid;
    bool dsp = false;
    bool scd = false;
};

VcapVencVdisContext gVcapVencVdisContext;

}  // namespace

void MultiCh_createVcapVencVdis()
{
    Vsys_Params sys;
    Vsys_getParams(&sys);
    VcapVencVdisContext& ctx = gVcapVencVdisContext;
    ctx.scd = sys.scdEnable != 0;
    ctx.dsp = sys.osdEnable != 0 || ctx.scd;
    const bool secondary = sys.secondaryStreamEnable == 1;
    const bool mjpeg = sys.mjpegEnable == 1;
    const uint32_t encBitsInHost = ctx.scd ? 0x3000001bu : 0x3000001au;

    Record swMs = swMsRecord();
    auto framesOutHost = std::make_unique<System_IpcFramesOutHostCreateParams>();
    std::memset(framesOutHost.get(), 0, sizeof *framesOutHost);

    MultiCh_detectBoard();
    resetVideoDevices();
    {
        const EngineChannels map[3] = {{series(0, 2, 24), {}}, {series(1, 2, 24), {}}, {}};
        sendCodecEngineMap(map);
    }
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
    ctx.mergeEncodeId = 0x2000000eu;
    ctx.mergePreviewId = 0x2000000fu;
    ctx.mergeScaleId = 0x20000010u;
    ctx.dupId[0] = 0x2000000au;
    ctx.dupId[1] = 0x2000000bu;
    ctx.ipcOutVpssId = 0x20000000u;
    ctx.ipcInVideoId = 0x10000002u;

    Record capture = captureRecord(4, {ctx.dupId[0], ctx.dupId[1]}, {0, 0, 1, 1, 0, 0, 4, 0});
    for (uint32_t k = 0; k < 4; k++)
        capturePort(capture, k, {k, 0x400, 6, 0x203, 1, 0, 0, 0, k < 2 ? 0u : 1u});
    const Vcap_DeviceCreatePrm chips[2] = {{0, 1027, 8, {0, 6, 515, 2, 2, 0xffffffffu, 0}},
                                           {2, 1027, 8, {0, 6, 515, 2, 2, 0xffffffffu, 0}}};

    Record dup[2] = {dupRecord(kCapture, 0, {kDei[0], ctx.mergeScaleId}),
                     dupRecord(kCapture, 1, {kDei[1], ctx.mergeScaleId})};
    Record mergeScale = mergeRecord({{ctx.dupId[0], 1}, {ctx.dupId[1], 1}}, kScaler);
    Record scaler(kScalerSize);
    scaler.words(0, {ctx.mergeScaleId, 0, kNsf, 0, 0, 1, 1, 2, 1, 1, 1, 0, 60, 30, 1});
    Record nsf(kNsfSize);
    nsf.words(0, {kScaler, 0, 1, ctx.mergeEncodeId, 0, 1, 0, 6, 30, 30});

    Record dei[2] = {deiRecord(ctx.dupId[0], 0), deiRecord(ctx.dupId[1], 0)};
    for (Record& r : dei) {
        deiOut(r, 0, ctx.mergePreviewId, 1);
        deiOut(r, 1, ctx.mergeEncodeId, 1);
        deiOut(r, 2, ctx.mergeEncodeId, 1);
        r.w32(0x34, 0);
        r.w32(0x394, 1);
    }
    Record mergePreview = mergeRecord({{kDei[0], 0}, {kDei[1], 0}}, kFramesOutHostward);
    const uint32_t encodeIn = ctx.dsp ? kFramesOutDsp : ctx.ipcOutVpssId;
    Record mergeEncode =
        mergeRecord({{kDei[0], 1}, {kDei[1], 1}, {kNsf, 0}, {kDei[0], 2}, {kDei[1], 2}}, encodeIn);

    // DSP branch: every encoded frame visits the algorithm link.
    System_IpcLinkCreateParams framesOutDsp, framesInDsp, bitsOutDsp;
    ipcRecord(framesOutDsp, ctx.mergeEncodeId, 0, {ctx.ipcOutVpssId}, {1, 1, 0});
    ipcProcessLink(framesOutDsp, kFramesInDsp);
    ipcRecord(framesInDsp, kFramesOutDsp, 0, {kAlg}, {1, 1, 0});
    // The chips are set up first: the SCD frame follows the standard they
    // detect, not what a previous chain left behind.
    Vcap_configVideoDecoder(chips, 2);
    const bool pal = Vcap_isPalMode() != 0;
    Record alg = algRecord(kFramesInDsp, 0, sys.osdEnable != 0, ctx.scd, pal);
    if (ctx.scd) {
        alg.w32(16, kBitsOutDsp);
        alg.w32(kAlgScd + 8, 352);
        alg.w32(kAlgScd + 24, 5);
        alg.w32(kAlgScd + 40, 2);
        algScdChannels(alg, 16, 1, 352, pal ? 288 : 240);
        alg.w16(52744, 0);
        alg.w16(52746, 0);
        alg.w32(52748, 16);
    }
    ipcRecord(bitsOutDsp, kAlg, 0, {kScdBitsInHost}, {1, 1, 0});
    System_IpcBitsInHostCreateParams scdBitsIn;
    std::memset(&scdBitsIn, 0, sizeof scdBitsIn);
    ipcRecord(scdBitsIn.baseCreateParams, kBitsOutDsp, 0, {}, {0, 0, 0});
    MultiCh_initIpcFramesInHostPrm(&scdBitsIn);
    scdBitsIn.baseCreateParams.notifyPrevLink = 1;
    scdBitsIn.baseCreateParams.noNotifyMode = 0;

    // Encode path.
    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, bitsOutVideo;
    ipcRecord(ipcOutVpss, encodeIn == kFramesOutDsp ? kFramesOutDsp : ctx.mergeEncodeId, 0, {ctx.ipcInVideoId},
              {0, 1, 1});
    ipcRecord(ipcInVideo, ctx.ipcOutVpssId, 0, {kEnc}, {1, 0, 1});
    ipcRecord(bitsOutVideo, kEnc, 0, {encBitsInHost}, {0, 0, 0});
    MultiCh_initIpcInLinkPrm(&bitsOutVideo, 1);
    System_IpcBitsInHostCreateParams encBitsIn;
    std::memset(&encBitsIn, 0, sizeof encBitsIn);
    ipcRecord(encBitsIn.baseCreateParams, kBitsOutVideo, 0, {}, {0, 0, 0});
    MultiCh_initIpcBitsInHostPrm(&encBitsIn);

    Record enc(kEncSize);
    enc.words(0, {ctx.ipcInVideoId, 0, kBitsOutVideo});
    const uint32_t numEnc = encodeChannelCount(secondary);
    for (uint32_t c = 0; c < numEnc; c++)
        encChannel(enc, c, VENC_CODEC_H264);
    if (mjpeg)
        for (uint32_t c = numEnc; c < VENC_CHN_MAX; c++)
            encChannel(enc, c, VENC_CODEC_MJPEG);
    if (mjpeg)
        enc.words(5644, {10, 8, 6, 6});
    else
        enc.words(5644, {6, 4});

    // Preview path through the host and back.
    System_IpcLinkCreateParams framesOutHostward, framesInFromHost;
    ipcRecord(framesOutHostward, ctx.mergePreviewId, 0, {kFramesInHost}, {0, 1, 1});
    System_IpcFramesInHostCreateParams framesInHost;
    std::memset(&framesInHost, 0, sizeof framesInHost);
    ipcRecord(framesInHost.baseCreateParams, kFramesOutHostward, 0, {}, {0, 0, 1});
    // The application is its consumer: one output queue, as the IPC record
    // defaults give, so the link has a queue to describe.
    framesInHost.baseCreateParams.numOutQue = 1;
    framesInHost.cbFxn = Vcap_ipcFramesInCbFxn;
    framesInHost.cbCtx = &gVcapModuleContext;
    ipcRecord(framesOutHost->baseCreateParams, kFramesInHost, 0, {kFramesInFromHost}, {0, 0, 1});
    ipcRecord(framesInFromHost, kFramesOutHost, 0, {kSwMs}, {1, 0, 1});
    swMs.words(0, {1, 5});
    swMs.words(kSwMsPrev, {kFramesInFromHost, 0, kHdmi});
    swMs.w32(kSwMsResId, VSYS_STD_1080P_60);
    swMs.w32(kSwMsOutRes, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_HDMI)));
    swMs.w32(0x5c4, 1);
    swMs.w32(0x5c8, displayModuleWord());
    swMs.w32(0x5cc, 0);
    swMs.w32(0x5d4, 1);
    swMs.w32(0x5d8, 1);
    swMsDefaultLayout(VDIS_DEV_HDMI, swMs, 0);
    Record display = displayRecord(kSwMs, 0, swMs.r32(kSwMsOutRes));

    capture.w16(0, static_cast<uint16_t>(Vcap_isPalMode()));
    create(kCapture, capture);
    create(ctx.dupId[0], dup[0]);
    create(ctx.dupId[1], dup[1]);
    create(ctx.mergeScaleId, mergeScale);
    create(kScaler, scaler);
    create(kNsf, nsf);
    create(kDei[0], dei[0]);
    create(kDei[1], dei[1]);
    create(ctx.mergePreviewId, mergePreview);
    create(ctx.mergeEncodeId, mergeEncode);
    if (ctx.dsp) {
        createIpc(kFramesOutDsp, framesOutDsp);
        createIpc(kFramesInDsp, framesInDsp);
        create(kAlg, alg);
        if (ctx.scd) {
            createIpc(kBitsOutDsp, bitsOutDsp);
            System_linkCreate(kScdBitsInHost, &scdBitsIn, sizeof scdBitsIn);
        }
    }
    createIpc(ctx.ipcOutVpssId, ipcOutVpss);
    createIpc(ctx.ipcInVideoId, ipcInVideo);
    create(kEnc, enc);
    createIpc(kBitsOutVideo, bitsOutVideo);
    System_linkCreate(encBitsInHost, &encBitsIn, sizeof encBitsIn);
    createIpc(kFramesOutHostward, framesOutHostward);
    System_linkCreate(kFramesInHost, &framesInHost, sizeof framesInHost);

    auto producer = std::make_unique<System_LinkInfo>();
    std::memset(producer.get(), 0, sizeof *producer);
    System_linkGetInfo(kFramesInHost, producer.get());
    OSA_assertText(producer->numQue == 1, "framesProducerLinkInfo.numQue == 1");
    if (producer->queInfo[0].numCh > SYSTEM_MAX_CH_PER_OUT_QUE)
        producer->queInfo[0].numCh = SYSTEM_MAX_CH_PER_OUT_QUE;
    MultiCh_setIpcLinkInQueInfo(framesOutHost.get(), &producer->queInfo[0]);
    framesOutHost->baseCreateParams.noNotifyMode = 1;

    System_linkCreate(kFramesOutHost, framesOutHost.get(), sizeof *framesOutHost);
    createIpc(kFramesInFromHost, framesInFromHost);
    create(kSwMs, swMs);
    create(kHdmi, display);
    MultiCh_enableCoreStatistics();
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
