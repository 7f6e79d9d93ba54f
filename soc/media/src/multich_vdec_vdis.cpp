// Decode-display chain: host bitstreams decoded on VIDEO-M3, scaled on
// VPSS-M3 and shown as one mosaic per display, with AV sync per display.
#include "multich_chain_util.h"
#include "multich_usecases_b.h"

#include "link_api/decLink.h"
#include "link_api/ipcLink.h"
#include "mfw_avsync.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <memory>

using namespace multich;

namespace {

constexpr uint32_t kIpcBitsOutHost = 0x30000018u;
constexpr uint32_t kIpcBitsInVideo = 0x1000001au;
constexpr uint32_t kDec = 0x10000022u;
constexpr uint32_t kIpcOutVideo = 0x10000000u;
constexpr uint32_t kIpcInVpss = 0x20000002u;
constexpr uint32_t kMpScaler = 0x20000037u;
constexpr uint32_t kDup = 0x2000000au;
constexpr uint32_t kSwMs[2] = {0x20000030u, 0x20000031u};
constexpr uint32_t kDisplay[2] = {0x2000002au, 0x2000002bu};
// SWMS links this chain has ids for.
constexpr uint32_t kMaxSwMs = 2;

struct VdecVdisContext {
    uint32_t dupId = kInvalid;
    uint32_t ipcOutVideoId = kInvalid;
    uint32_t ipcInVpssId = kInvalid;
    uint32_t optionalLinkId = kInvalid;
    uint16_t optionalLinkCreated = 0;
    uint32_t mpSclrId = kInvalid;
};

VdecVdisContext gVdecVdisContext;

uint32_t decodeFormat(uint32_t codec, uint32_t keep)
{
    switch (codec) {
    case VDEC_CODEC_H264:
        return DEC_LINK_FORMAT_H264;
    case VDEC_CODEC_MJPEG:
        return DEC_LINK_FORMAT_MJPEG;
    case VDEC_CODEC_M:
        return DEC_LINK_FORMAT_MJPEG_BOARD;
    default:
        return keep;
    }
}

void setAvsyncPrm(uint32_t swMsIndex, uint32_t numCh)
{
    const uint32_t device = swMsIndex == 0 ? 0u : swMsIndex == 1 ? 2u : 0u;
    AvsyncLink_SynchConfigParams cfg;
    Vdis_getAvsyncConfig(device, &cfg);
    Vsys_Params sys;
    Vsys_getParams(&sys);
    cfg.displayLinkId = Vdis_getDisplayLinkId(device);
    cfg.syncMasterLinkId = kSwMs[swMsIndex < kMaxSwMs ? swMsIndex : 0];
    cfg.word16 = kInvalid;
    cfg.numCh = numCh;
    for (uint32_t c = 0; c < numCh && c < AVSYNC_MAX_CHANNELS_PER_DISPLAY; c++) {
        AvsyncLink_ChPrm& ch = cfg.chPrm[c];
        avsyncChWord(ch, 0, 0);
        avsyncChWord(ch, 1, c);
        avsyncChWord(ch, 2, sys.avsyncEnable ? 1 : 0);
        const uint32_t rest[] = {180, 0, 750, 0, 2, 3000, 3000, 1, 0, 0};
        for (uint32_t k = 0; k < OSA_ARRAYSIZE(rest); k++)
            avsyncChWord(ch, 3 + k, rest[k]);
    }
    Vdis_setAvsyncConfig(swMsIndex == 0 ? 0u : 3u, &cfg);
    const int32_t status = Avsync_configSyncConfigInfo(&cfg);
    OSA_assertText(status == 0, "status == 0");
}

}  // namespace

void MultiCh_createVdecVdis()
{
    auto bitsOutHost = std::make_unique<System_IpcBitsOutHostCreateParams>();
    auto dec = std::make_unique<DecLink_CreateParams>();
    std::memset(bitsOutHost.get(), 0, sizeof *bitsOutHost);
    std::memset(dec.get(), 0, sizeof *dec);
    System_IpcLinkCreateParams bitsInVideo, ipcOutVideo, ipcInVpss;
    std::memset(&bitsInVideo, 0, sizeof bitsInVideo);
    std::memset(&ipcOutVideo, 0, sizeof ipcOutVideo);
    std::memset(&ipcInVpss, 0, sizeof ipcInVpss);

    MultiCh_detectBoard();
    resetVideoDevices();
    {
        const EngineChannels map[3] = {{{}, series(0, 3, 17)}, {{}, series(1, 3, 17)}, {{}, series(2, 3, 16)}};
        sendCodecEngineMap(map);
    }
    System_vpssCmd9009();

    Vsys_Params sys;
    Vsys_getParams(&sys);
    uint32_t numSwMs = sys.numSwMs;
    OSA_assertText(numSwMs <= kMaxSwMs, "numSwMs <= 2");
    if (numSwMs > kMaxSwMs)
        numSwMs = kMaxSwMs;

    VdecModuleContext& vdec = gVdecModuleContext;
    vdec.ipcBitsOutHLOSId = kIpcBitsOutHost;
    vdec.ipcBitsInRTOSId = kIpcBitsInVideo;
    vdec.decId = kDec;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.mpSclrId = kMpScaler;
    // Only the mosaics built: the display module deletes what it holds.
    for (uint32_t i = 0; i < numSwMs; i++) {
        vdis.swMsId[i] = kSwMs[i];
        vdis.displayId[i] = kDisplay[i];
    }
    vdis.displayId[3] = 0x2000002du;
    vdis.displayId[4] = 0x2000002eu;
    VdecVdisContext& ctx = gVdecVdisContext;
    ctx.dupId = kDup;
    ctx.ipcOutVideoId = kIpcOutVideo;
    ctx.ipcInVpssId = kIpcInVpss;
    ctx.mpSclrId = kMpScaler;

    uint32_t numChn = vdec.vdecConfig.numChn;
    OSA_assertText(numChn <= VDEC_CHN_MAX, "numChn <= VDEC_CHN_MAX");
    if (numChn > VDEC_CHN_MAX)
        numChn = VDEC_CHN_MAX;

    // Host bitstream producer: one queue of numChn channels.
    bitsOutHost->baseCreateParams.numOutQue = 1;
    bitsOutHost->baseCreateParams.nextLinkId[0] = kIpcBitsInVideo;
    bitsOutHost->bufPoolPerCh = 1;
    bitsOutHost->inQueInfo.numCh = numChn;
    for (uint32_t c = 0; c < numChn; c++) {
        const Vdec_ChnParams& in = vdec.vdecConfig.decChannelParams[c];
        System_LinkChInfo& ch = bitsOutHost->inQueInfo.chInfo[c];
        ch.width = in.maxWidth;
        ch.height = in.maxHeight;
        ch.word11 = 1;
        bitsOutHost->numBufPerCh[c] = 6;
    }

    dec->inQueParams = {kIpcBitsInVideo, 0};
    dec->outQueParams.nextLink = kIpcOutVideo;
    for (uint32_t c = 0; c < numChn; c++) {
        const Vdec_ChnParams& in = vdec.vdecConfig.decChannelParams[c];
        DecLink_ChCreateParams& e = dec->chCreateParams[c];
        e.format = decodeFormat(in.codec, e.format);
        e.profile = 3;
        e.targetMaxWidth = bitsOutHost->inQueInfo.chInfo[c].width;
        e.targetMaxHeight = bitsOutHost->inQueInfo.chInfo[c].height;
        e.word16 = in.decPrmB;
        e.defaultFrameRate = in.targetFrameRate;
        e.defaultBitRate = in.targetBitRate;
        e.word28 = 1;
        e.word32 = in.decPrmA;
        e.word36 = kInvalid;
        e.word44 = 0;
    }

    bitsInVideo.prevLinkId = kIpcBitsOutHost;
    bitsInVideo.numOutQue = 1;
    bitsInVideo.nextLinkId[0] = kDec;
    bitsInVideo.notifyNextLink = 1;
    bitsInVideo.notifyPrevLink = 0;
    bitsInVideo.noNotifyMode = 1;

    ipcOutVideo.prevLinkId = kDec;
    ipcOutVideo.numOutQue = 1;
    ipcOutVideo.nextLinkId[0] = kIpcInVpss;
    ipcOutVideo.notifyNextLink = 1;
    ipcOutVideo.notifyPrevLink = 1;
    ipcOutVideo.noNotifyMode = 0;

    ipcInVpss.prevLinkId = kIpcOutVideo;
    ipcInVpss.numOutQue = 1;
    ipcInVpss.nextLinkId[0] = kMpScaler;
    ipcInVpss.notifyNextLink = 1;
    ipcInVpss.notifyPrevLink = 1;
    ipcInVpss.noNotifyMode = 0;

    Record mpScaler(kMpScalerSize);
    mpScaler.words(0, {kIpcInVpss, 0, kDup, 0, 4, 0});

    Record dup(kDupSize);
    dup.words(0, {kMpScaler, 0, numSwMs});
    for (uint32_t i = 0; i < numSwMs; i++)
        dup.w32(12 + 4 * i, kSwMs[i]);
    dup.w32(32, 1);

    // SWMS records: first words per link, then inputs, outputs and layouts.
    Record swMs[kMaxSwMs] = {swMsRecord(), swMsRecord()};
    swMs[0].words(0, {2, 4, 7});
    swMs[1].words(0, {2, 6, 5});
    Record display[kMaxSwMs] = {Record(kDisplaySize), Record(kDisplaySize)};
    for (uint32_t i = 0; i < kMaxSwMs; i++) {
        swMs[i].words(20, {0, 4});
        swMs[i].w32(0x5d8, 1);
    }
    for (uint32_t i = 0; i < numSwMs; i++) {
        const uint32_t device = i == 1 ? 2u : 0u;
        Record& r = swMs[i];
        r.words(kSwMsPrev, {kDup, i, kDisplay[i]});
        r.w32(0x5d0, 7);
        r.w32(0x5cc, 255);
        r.w32(kSwMsResId, VSYS_STD_1080P_60);
        r.w32(kSwMsOutRes, static_cast<uint32_t>(Vdis_getResolution(device)));
        r.w32(0x5c8, displayModuleWord());
        r.w32(0x5c4, 1);
        swMsDefaultLayout(device, r, 0);
        display[i] = displayRecord(kSwMs[i], 0, r.r32(kSwMsOutRes));
        setAvsyncPrm(i, numChn);
    }

    System_linkCreate(kIpcBitsOutHost, bitsOutHost.get(), sizeof *bitsOutHost);
    System_linkCreate(kIpcBitsInVideo, &bitsInVideo, sizeof bitsInVideo);
    System_linkCreate(kDec, dec.get(), sizeof *dec);
    System_linkCreate(kIpcOutVideo, &ipcOutVideo, sizeof ipcOutVideo);
    System_linkCreate(kIpcInVpss, &ipcInVpss, sizeof ipcInVpss);
    create(kMpScaler, mpScaler);
    create(kDup, dup);
    for (uint32_t i = 0; i < numSwMs; i++)
        create(kSwMs[i], swMs[i]);
    for (uint32_t i = 0; i < numSwMs; i++)
        create(kDisplay[i], display[i]);

    MultiCh_enableCoreStatistics();
    ctx.optionalLinkCreated = 0;
    MultiCh_setDec2DispMap(0, numChn, 0, 0);
    MultiCh_setDec2DispMap(1, numChn, 0, 0);
}

void MultiCh_deleteVdecVdis()
{
    VdecVdisContext& ctx = gVdecVdisContext;
    // The fourth and fifth display ids name links this chain never creates.
    gVdisModuleContext.displayId[3] = gVdisModuleContext.displayId[4] = kInvalid;
    Vdec_delete();
    Vdis_delete();
    if (ctx.optionalLinkCreated && ctx.optionalLinkId != kInvalid)
        System_linkDelete(ctx.optionalLinkId);
    System_linkDelete(ctx.mpSclrId);
    System_linkDelete(ctx.dupId);
    System_linkDelete(ctx.ipcOutVideoId);
    System_linkDelete(ctx.ipcInVpssId);
    MultiCh_setCoreStatistics(0, 1, 0);
    System_vpssCmd900A();

    VdecModuleContext& vdec = gVdecModuleContext;
    vdec.ipcBitsOutHLOSId = vdec.ipcBitsInRTOSId = vdec.decId = kInvalid;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.mpSclrId = kInvalid;
    for (uint32_t i = 0; i < kMaxSwMs; i++)
        vdis.swMsId[i] = vdis.displayId[i] = kInvalid;
    vdis.displayId[3] = vdis.displayId[4] = kInvalid;
    ctx = VdecVdisContext();
}
