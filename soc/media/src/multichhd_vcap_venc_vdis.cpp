// Capture-encode-display chain of four inputs encoded at two sizes: the
// de-interlaced preview goes to DVO2 directly and, after a visit to the
// host, to HDMI; an optional DSP branch for OSD and SCD.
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
constexpr uint32_t kScaler[2] = {0x20000034u, 0x20000035u};
constexpr uint32_t kFramesOutHostward = 0x20000014u;
constexpr uint32_t kFramesInHost = 0x30000016u;
constexpr uint32_t kFramesOutHost = 0x30000013u;
constexpr uint32_t kFramesInFromHost = 0x20000016u;
constexpr uint32_t kAlg = 0x21u;
constexpr uint32_t kBitsOutDsp = 0x18u;
constexpr uint32_t kScdBitsInHost = 0x3000001au;
constexpr uint32_t kEnc = 0x10000021u;
constexpr uint32_t kBitsOutVideo = 0x10000018u;
constexpr uint32_t kHdmi = 0x2000002au;
constexpr uint32_t kDvo2 = 0x2000002bu;
// Channels of the capture (one per port), all analysed when SCD is on.
constexpr uint32_t kNumCh = 4;

struct MultiChHdContext {
    uint32_t mergeId[5] = {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid};  // 0x2000000e .. 0x20000012
    uint32_t dupId[3] = {kInvalid, kInvalid, kInvalid};                        // 0x2000000a .. 0x2000000c
    uint32_t ipcOutVpssId = kInvalid;
    uint32_t ipcInVideoId = kInvalid;
    uint32_t framesOutDspId = kInvalid;
    uint32_t framesInDspId = kInvalid;
    bool dsp = false;
    bool scd = false;
};

MultiChHdContext gMultiChHdContext;

}  // namespace

void MultiChHd_createVcapVencVdis()
{
    Vsys_Params sys;
    Vsys_getParams(&sys);
    MultiChHdContext& ctx = gMultiChHdContext;
    ctx.scd = sys.scdEnable != 0;
    ctx.dsp = sys.osdEnable != 0 || ctx.scd;
    const bool secondary = sys.secondaryStreamEnable == 1;
    const bool mjpeg = sys.mjpegEnable == 1;
    const uint32_t encBitsInHost = ctx.scd ? 0x3000001bu : 0x3000001au;

    auto framesOutHost = std::make_unique<System_IpcFramesOutHostCreateParams>();
    std::memset(framesOutHost.get(), 0, sizeof *framesOutHost);

    MultiCh_detectBoard();
    resetVideoDevices();
    {
        const EngineChannels map[3] = {{{0, 2}, {}}, {{1, 3}, {}}, {series(4, 1, 8), {}}};
        sendCodecEngineMap(map);
    }
    System_vpssCmd9009();

    for (uint32_t i = 0; i < 5; i++)
        ctx.mergeId[i] = 0x2000000eu + i;
    for (uint32_t i = 0; i < 3; i++)
        ctx.dupId[i] = 0x2000000au + i;
    ctx.ipcOutVpssId = 0x20000000u;
    ctx.ipcInVideoId = 0x10000002u;
    if (ctx.dsp) {
        ctx.framesOutDspId = 0x20000013u;
        ctx.framesInDspId = 0x16u;
    }
    const uint32_t mergeE = ctx.mergeId[0], mergeF = ctx.mergeId[1], merge10 = ctx.mergeId[2];
    const uint32_t merge11 = ctx.mergeId[3], merge12 = ctx.mergeId[4];
    const uint32_t framesOutDsp = 0x20000013u, framesInDsp = 0x16u;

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

    Record capture = captureRecord(4, {ctx.dupId[0], ctx.dupId[1]}, {0, 1, 0, 0, 0, 0, 4, 0});
    for (uint32_t k = 0; k < 4; k++)
        capturePort(capture, k, {k, 0x400, 6, 6, 1, 1, 704, 240, k < 2 ? 0u : 1u});
    Vcap_DeviceCreatePrm chips[4];
    for (uint32_t k = 0; k < 4; k++)
        chips[k] = {k, 1024, 1, {0, 6, 6, 0, 2, 0xffffffffu, 0}};

    Record dup[2] = {dupRecord(kCapture, 0, {kDei[0], mergeE, mergeF}),
                     dupRecord(kCapture, 1, {kDei[1], mergeE, mergeF})};
    Record mergeScale[2] = {mergeRecord({{ctx.dupId[0], 1}, {ctx.dupId[1], 1}}, kScaler[0]),
                            mergeRecord({{ctx.dupId[0], 2}, {ctx.dupId[1], 2}}, kScaler[1])};
    Record scaler[2] = {Record(kScalerSize), Record(kScalerSize)};
    for (uint32_t i = 0; i < 2; i++)
        scaler[i].words(0, {ctx.mergeId[i], 0, merge10, 0, 0, 704, 480, 0, 0, 0, 0, 3, 30, 30, 1});
    Record merge10Rec = mergeRecord({{kScaler[0], 0}, {kScaler[1], 0}}, kNsf);
    Record nsf(kNsfSize);
    nsf.words(0, {merge10, 0, 1, merge12, 0, 1, 0, 4, 30, 30});

    Record dei[2] = {deiRecord(ctx.dupId[0], 0), deiRecord(ctx.dupId[1], 0)};
    for (Record& r : dei) {
        deiOut(r, 0, merge11, 1);
        deiOut(r, 1, merge12, 1);
    }
    Record merge11Rec = mergeRecord({{kDei[0], 0}, {kDei[1], 0}}, ctx.dupId[2]);
    const uint32_t encodeIn = ctx.dsp ? framesOutDsp : ctx.ipcOutVpssId;
    Record merge12Rec = mergeRecord({{kDei[0], 1}, {kDei[1], 1}, {kNsf, 0}}, encodeIn);
    // The direct preview goes to DVO2, the host-returned one to HDMI.
    Record dupPreview = dupRecord(merge11, 0, {kFramesOutHostward, kDvo2});

    System_IpcLinkCreateParams framesOutDspRec, framesInDspRec, bitsOutDsp;
    ipcRecord(framesOutDspRec, merge12, 0, {ctx.ipcOutVpssId}, {1, 1, 0});
    ipcProcessLink(framesOutDspRec, framesInDsp);
    ipcRecord(framesInDspRec, framesOutDsp, 0, {kAlg}, {1, 1, 0});
    // The chips are set up first: the SCD frame follows the standard they
    // detect, not what a previous chain left behind.
    Vcap_configVideoDecoder(chips, 4);
    const bool pal = Vcap_isPalMode() != 0;
    Record alg = algRecord(framesInDsp, 0, sys.osdEnable != 0, ctx.scd, pal);
    if (ctx.scd) {
        alg.w32(16, kBitsOutDsp);
        alg.w32(kAlgScd + 8, 352);
        algScdChannels(alg, kNumCh, 1, 352, pal ? 288 : 240);
        alg.w16(52744, 0);
        alg.w16(52746, 0);
        alg.w32(52748, kNumCh);
    }
    ipcRecord(bitsOutDsp, kAlg, 0, {kScdBitsInHost}, {1, 1, 0});
    System_IpcBitsInHostCreateParams scdBitsIn;
    std::memset(&scdBitsIn, 0, sizeof scdBitsIn);
    ipcRecord(scdBitsIn.baseCreateParams, kBitsOutDsp, 0, {}, {0, 0, 0});
    MultiCh_initIpcFramesInHostPrm(&scdBitsIn);
    scdBitsIn.baseCreateParams.notifyPrevLink = 1;
    scdBitsIn.baseCreateParams.noNotifyMode = 0;

    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, bitsOutVideo;
    ipcRecord(ipcOutVpss, ctx.dsp ? framesOutDsp : merge12, 0, {ctx.ipcInVideoId}, {0, 1, 1});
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
    enc.words(5644, {3, 3, 3, 3});

    System_IpcLinkCreateParams framesOutHostward, framesInFromHost;
    ipcRecord(framesOutHostward, ctx.dupId[2], 0, {kFramesInHost}, {0, 1, 1});
    System_IpcFramesInHostCreateParams framesInHost;
    std::memset(&framesInHost, 0, sizeof framesInHost);
    ipcRecord(framesInHost.baseCreateParams, kFramesOutHostward, 0, {}, {0, 0, 1});
    // The application is its consumer: one output queue, as the IPC record
    // defaults give, so the link has a queue to describe.
    framesInHost.baseCreateParams.numOutQue = 1;
    framesInHost.cbFxn = Vcap_ipcFramesInCbFxn;
    framesInHost.cbCtx = &gVcapModuleContext;
    ipcRecord(framesOutHost->baseCreateParams, kFramesInHost, 0, {kFramesInFromHost}, {0, 0, 1});
    ipcRecord(framesInFromHost, kFramesOutHost, 0, {kHdmi}, {1, 0, 1});
    Record hdmi = displayRecord(kFramesInFromHost, 0, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_HDMI)));
    Record dvo2 = displayRecord(ctx.dupId[2], 1, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_DVO2)));

    capture.w16(0, static_cast<uint16_t>(Vcap_isPalMode()));
    create(kCapture, capture);
    create(ctx.dupId[0], dup[0]);
    create(ctx.dupId[1], dup[1]);
    create(mergeE, mergeScale[0]);
    create(mergeF, mergeScale[1]);
    create(kDei[0], dei[0]);
    create(kDei[1], dei[1]);
    create(kScaler[0], scaler[0]);
    create(kScaler[1], scaler[1]);
    create(merge10, merge10Rec);
    create(kNsf, nsf);
    create(merge11, merge11Rec);
    create(merge12, merge12Rec);
    if (ctx.dsp) {
        createIpc(framesOutDsp, framesOutDspRec);
        createIpc(framesInDsp, framesInDspRec);
        create(kAlg, alg);
        if (ctx.scd) {
            createIpc(kBitsOutDsp, bitsOutDsp);
            System_linkCreate(kScdBitsInHost, &scdBitsIn, sizeof scdBitsIn);
        }
    }
    create(ctx.dupId[2], dupPreview);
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

    System_linkCreate(kFramesOutHost, framesOutHost.get(), sizeof *framesOutHost);
    createIpc(kFramesInFromHost, framesInFromHost);
    create(kHdmi, hdmi);
    create(kDvo2, dvo2);
    MultiCh_enableCoreStatistics();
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
