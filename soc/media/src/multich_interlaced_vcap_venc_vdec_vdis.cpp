// Interlaced chain: sixteen inputs encoded field-based through a noise
// filter (and a half-size scaler for secondary streams), merged with the
// host's decoded streams and shown on up to three mosaics.
#include "multich_chain_util.h"
#include "multich_usecases_b.h"

#include "link_api/decLink.h"
#include "link_api/mergeLink.h"
#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_vdec.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstdio>
#include <memory>

using namespace multich;

namespace {

constexpr uint32_t kCapture = 0x20000021u;
constexpr uint32_t kNsf = 0x20000022u;
constexpr uint32_t kScaler = 0x20000034u;
constexpr uint32_t kAlg = 0x21u;
constexpr uint32_t kFramesOutDsp = 0x20000013u;
constexpr uint32_t kFramesInDsp = 0x16u;
constexpr uint32_t kEnc = 0x10000021u;
constexpr uint32_t kBitsOutVideo = 0x10000018u;
constexpr uint32_t kBitsInHost = 0x3000001au;
constexpr uint32_t kDec = 0x10000022u;
constexpr uint32_t kBitsInVideo = 0x1000001au;
constexpr uint32_t kBitsOutHost = 0x30000018u;
constexpr uint32_t kDupCapture = 0x2000000au;
constexpr uint32_t kDupDisplay = 0x2000000bu;
constexpr uint32_t kMergeEncode = 0x2000000eu;
constexpr uint32_t kMergeDisplay = 0x2000000fu;
constexpr uint32_t kIpcOutVpss = 0x20000000u;
constexpr uint32_t kIpcInVideo = 0x10000002u;
constexpr uint32_t kIpcOutVideo = 0x10000000u;
constexpr uint32_t kIpcInVpss = 0x20000002u;
// Mosaic outputs this chain has links for; SWMS 2 is the SD output.
constexpr uint32_t kMaxSwMs = 3;
constexpr uint32_t kSwMs[kMaxSwMs] = {0x20000030u, 0x20000031u, 0x20000032u};
constexpr uint32_t kDisplay[kMaxSwMs] = {0x2000002au, 0x2000002bu, 0x2000002cu};
// VDIS device of display k.
constexpr uint32_t kDisplayDevice[kMaxSwMs] = {VDIS_DEV_HDMI, VDIS_DEV_DVO2, VDIS_DEV_SD};

struct InterlacedState {
    uint32_t numSwMs = 0;
    bool secondary = false;
    bool osd = false;
};

InterlacedState gInterlaced;

}  // namespace

void MultiCh_createInterlacedVcapVencVdecVdis()
{
    Vsys_Params sys;
    Vsys_getParams(&sys);
    InterlacedState& st = gInterlaced;
    st.secondary = sys.secondaryStreamEnable == 1;
    st.osd = sys.osdEnable != 0;
    st.numSwMs = sys.numSwMs;
    OSA_assertText(st.numSwMs <= kMaxSwMs, "numSwMs <= 3");
    if (st.numSwMs > kMaxSwMs)
        st.numSwMs = kMaxSwMs;
    const uint32_t numSwMs = st.numSwMs;

    std::puts("\n\nMFW Interlaced demo\n");
    std::fflush(stdout);
    auto bitsOutHost = std::make_unique<System_IpcBitsOutHostCreateParams>();
    auto dec = std::make_unique<DecLink_CreateParams>();
    std::memset(bitsOutHost.get(), 0, sizeof *bitsOutHost);
    std::memset(dec.get(), 0, sizeof *dec);
    Record swMs[kMaxSwMs] = {swMsRecord(), swMsRecord(), swMsRecord()};

    MultiCh_detectBoard();
    resetVideoDevices();
    {
        const EngineChannels map[3] = {
            {series(0, 1, 10), {}}, {series(16, 1, 16), series(0, 1, 12)}, {series(10, 1, 6), series(12, 1, 4)}};
        sendCodecEngineMap(map);
    }

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    vcap.slotId[VCAP_SLOT_VPSS_0] = kNsf;
    vcap.slotId[VCAP_SLOT_SCLR_0] = kScaler;
    if (st.osd) {
        vcap.slotId[VCAP_SLOT_ALG_OTHER] = kAlg;
        vcap.slotId[VCAP_SLOT_LINK_14] = kFramesOutDsp;
        vcap.slotId[VCAP_SLOT_LINK_15] = kFramesInDsp;
    }
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = kEnc;
    venc.ipcBitsOutId = kBitsOutVideo;
    venc.ipcBitsInHostId = kBitsInHost;
    VdecModuleContext& vdec = gVdecModuleContext;
    vdec.decId = kDec;
    vdec.ipcBitsInRTOSId = kBitsInVideo;
    vdec.ipcBitsOutHLOSId = kBitsOutHost;
    VdisModuleContext& vdis = gVdisModuleContext;
    for (uint32_t k = 0; k < numSwMs; k++) {
        vdis.swMsId[k] = kSwMs[k];
        vdis.displayId[k] = kDisplay[k];
    }
    swMs[0].words(0, {1, 1});
    swMs[1].words(0, {1, 2});
    swMs[2].words(0, {1, 5});

    Record capture = captureRecord(4, {kDupCapture}, {0, 0, 1, 1, 12, 0, 0, 0});
    for (uint32_t k = 0; k < 4; k++)
        capturePort(capture, k, {k, 0x400, 6, 0x203, 1, 0, 0, 0, 0});
    Vcap_DeviceCreatePrm chips[4];
    for (uint32_t k = 0; k < 4; k++)
        chips[k] = {k, 1024, 4, {0, 6, 515, 2, 2, 0xffffffffu, 0}};

    Record dupCapture = st.secondary ? dupRecord(kCapture, 0, {kMergeDisplay, kNsf, kScaler})
                                     : dupRecord(kCapture, 0, {kMergeDisplay, kNsf});
    Record nsf(kNsfSize);
    nsf.words(0, {kDupCapture, 1, 1, kMergeEncode, 0, 1, 0, 0, 30, 30});
    Record scaler(kScalerSize);
    scaler.words(0, {kDupCapture, 2, kMergeEncode, 1, 0, 1, 1, 2, 1, 2, 0, 0, 30, 15, 7});

    const uint32_t encodeIn = st.osd ? kFramesOutDsp : kIpcOutVpss;
    Record mergeEncode = st.secondary ? mergeRecord({{kNsf, 0}, {kScaler, 0}}, encodeIn)
                                      : mergeRecord({{kNsf, 0}}, encodeIn);

    System_IpcLinkCreateParams framesOutDsp, framesInDsp;
    ipcRecord(framesOutDsp, kMergeEncode, 0, {kIpcOutVpss}, {1, 1, 0});
    ipcProcessLink(framesOutDsp, kFramesInDsp);
    ipcRecord(framesInDsp, kFramesOutDsp, 0, {kAlg}, {1, 1, 0});
    Record alg = algRecord(kFramesInDsp, 0, true, false, Vcap_isPalMode() != 0);

    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, bitsOutVideo;
    ipcRecord(ipcOutVpss, encodeIn == kFramesOutDsp ? kFramesOutDsp : kMergeEncode, 0, {kIpcInVideo}, {0, 1, 1});
    ipcRecord(ipcInVideo, kIpcOutVpss, 0, {kEnc}, {1, 0, 1});
    ipcRecord(bitsOutVideo, kEnc, 0, {kBitsInHost}, {0, 0, 0});
    MultiCh_initIpcInLinkPrm(&bitsOutVideo, 1);
    System_IpcBitsInHostCreateParams bitsInHost;
    std::memset(&bitsInHost, 0, sizeof bitsInHost);
    ipcRecord(bitsInHost.baseCreateParams, kBitsOutVideo, 0, {}, {0, 0, 0});
    MultiCh_initIpcBitsInHostPrm(&bitsInHost);

    Record enc(kEncSize);
    enc.words(0, {kIpcInVideo, 0, kBitsOutVideo});
    const uint32_t numEnc = encodeChannelCount(st.secondary);
    for (uint32_t c = 0; c < numEnc; c++)
        encChannel(enc, c, VENC_CODEC_H264);
    enc.words(5644, {6, 6});

    Vcap_configVideoDecoder(chips, 4);
    capture.w16(0, static_cast<uint16_t>(Vcap_isPalMode()));
    create(kCapture, capture);
    create(kDupCapture, dupCapture);
    create(kNsf, nsf);
    if (st.secondary)
        create(kScaler, scaler);
    create(kMergeEncode, mergeEncode);
    if (st.osd) {
        createIpc(kFramesOutDsp, framesOutDsp);
        createIpc(kFramesInDsp, framesInDsp);
        create(kAlg, alg);
    }
    createIpc(kIpcOutVpss, ipcOutVpss);
    createIpc(kIpcInVideo, ipcInVideo);
    create(kEnc, enc);
    createIpc(kBitsOutVideo, bitsOutVideo);
    System_linkCreate(kBitsInHost, &bitsInHost, sizeof bitsInHost);

    // Decode side, sized by what the encoder produces.
    uint32_t numChn = vdec.vdecConfig.numChn;
    OSA_assertText(numChn <= VDEC_CHN_MAX, "numChn <= VDEC_CHN_MAX");
    if (numChn > VDEC_CHN_MAX)
        numChn = VDEC_CHN_MAX;
    auto producer = std::make_unique<System_LinkInfo>();
    std::memset(producer.get(), 0, sizeof *producer);
    System_linkGetInfo(kBitsInHost, producer.get());
    producer->numQue = 1;
    if (producer->queInfo[0].numCh > SYSTEM_MAX_CH_PER_OUT_QUE)
        producer->queInfo[0].numCh = SYSTEM_MAX_CH_PER_OUT_QUE;
    MultiCh_setIpcLinkInQueInfo(bitsOutHost.get(), &producer->queInfo[0]);
    if (vdec.vdecConfig.decChnParamsOverride)
        for (uint32_t c = 0; c < numChn; c++) {
            System_LinkChInfo& ch = bitsOutHost->inQueInfo.chInfo[c];
            std::memset(&ch, 0, sizeof ch);
            ch.width = vdec.vdecConfig.decChannelParams[c].maxWidth;
            ch.height = vdec.vdecConfig.decChannelParams[c].maxHeight;
            ch.word11 = 1;
        }
    for (uint32_t q = 0; q < SYSTEM_MAX_OUT_QUE; q++)
        bitsOutHost->baseCreateParams.nextLinkId[q] = kInvalid;
    bitsOutHost->baseCreateParams.numOutQue = 1;
    bitsOutHost->baseCreateParams.nextLinkId[0] = kBitsInVideo;
    for (uint32_t k = 0; k < 5; k++)
        bitsOutHost->numBufPerCh[k] = 8;

    System_IpcLinkCreateParams bitsInVideo, ipcOutVideo, ipcInVpss;
    ipcRecord(bitsInVideo, kBitsOutHost, 0, {kDec}, {0, 0, 0});
    MultiCh_initIpcOutLinkPrm(&bitsInVideo, 1);
    ipcRecord(ipcOutVideo, kDec, 0, {kIpcInVpss}, {0, 1, 1});
    ipcRecord(ipcInVpss, kIpcOutVideo, 0, {kMergeDisplay}, {1, 0, 1});

    dec->inQueParams = {kBitsInVideo, 0};
    dec->outQueParams.nextLink = kIpcOutVideo;
    for (uint32_t c = 0; c < numChn; c++) {
        DecLink_ChCreateParams& e = dec->chCreateParams[c];
        e.format = DEC_LINK_FORMAT_H264;
        e.profile = 3;
        e.targetMaxWidth = bitsOutHost->inQueInfo.chInfo[c].width;
        e.targetMaxHeight = bitsOutHost->inQueInfo.chInfo[c].height;
        e.defaultFrameRate = 30;
        e.defaultBitRate = 2000000;
        e.word28 = 0;
        e.word44 = 1;
    }

    // Display side: raw capture and decoded streams, one or more mosaics.
    const uint32_t mergeOut = numSwMs > 1 ? kDupDisplay : kSwMs[0];
    Record mergeDisplay = mergeRecord({{kDupCapture, 0}, {kIpcInVpss, 0}}, mergeOut);
    Record dupDisplay(kDupSize);
    dupDisplay.words(0, {kMergeDisplay, 0, numSwMs});
    for (uint32_t k = 0; k < numSwMs; k++)
        dupDisplay.w32(12 + 4 * k, kSwMs[k]);
    dupDisplay.w32(32, 1);

    Record display[kMaxSwMs] = {Record(kDisplaySize), Record(kDisplaySize), Record(kDisplaySize)};
    for (uint32_t k = 0; k < numSwMs; k++) {
        Record& r = swMs[k];
        if (numSwMs > 1)
            r.words(kSwMsPrev, {kDupDisplay, k});
        else
            r.words(kSwMsPrev, {kMergeDisplay, 0});
        r.w32(kSwMsNext, kDisplay[k]);
        r.w32(kSwMsResId, k == 2 ? 1u : VSYS_STD_1080P_60);
        r.w32(kSwMsOutRes, static_cast<uint32_t>(Vdis_getResolution(kDisplayDevice[k])));
        r.w32(0x5c4, 1);
        r.w32(0x5c8, displayModuleWord());
        r.w32(0x5cc, 0);
        swMsDefaultLayout(k, r, 1);
        display[k] = displayRecord(kSwMs[k], 0, r.r32(kSwMsOutRes));
    }
    // The SD display lists the raw capture as a second input, which the
    // duplicator does not feed: it stays unconnected.
    display[2].w32(0, 2);
    display[2].words(16, {kDupCapture, 2});

    System_linkCreate(kBitsOutHost, bitsOutHost.get(), sizeof *bitsOutHost);
    createIpc(kBitsInVideo, bitsInVideo);
    System_linkCreate(kDec, dec.get(), sizeof *dec);
    createIpc(kIpcOutVideo, ipcOutVideo);
    createIpc(kIpcInVpss, ipcInVpss);
    create(kMergeDisplay, mergeDisplay);
    if (numSwMs > 1)
        create(kDupDisplay, dupDisplay);
    for (uint32_t k = 0; k < numSwMs; k++) {
        create(kSwMs[k], swMs[k]);
        create(kDisplay[k], display[k]);
    }

    MergeLink_InLinkChInfo inCh{kIpcInVpss, 0, 0};
    System_linkControl(kMergeDisplay, 0x7001u, &inCh, sizeof inCh, 1);
    OSA_assertText(inCh.numCh == vdec.vdecConfig.numChn, "inChInfo.numCh == gVdecModuleContext.vdecConfig.numChn");
    const uint32_t mapped = inCh.numCh < numChn ? inCh.numCh : numChn;
    MultiCh_setDec2DispMap(0, mapped, 0, inCh.startChNum);
    MultiCh_setDec2DispMap(1, numChn, 0, inCh.startChNum);
}

void MultiCh_deleteInterlacedVcapVencVdecVdis()
{
    const InterlacedState& st = gInterlaced;
    System_linkDelete(kCapture);
    System_linkDelete(kDupCapture);
    System_linkDelete(kNsf);
    if (st.secondary)
        System_linkDelete(kScaler);
    System_linkDelete(kMergeEncode);
    System_linkDelete(kIpcOutVpss);
    if (st.osd) {
        System_linkDelete(kFramesOutDsp);
        System_linkDelete(kFramesInDsp);
        System_linkDelete(kAlg);
    }
    for (uint32_t id : {kIpcInVideo, kEnc, kBitsOutVideo, kBitsInHost, kBitsOutHost, kBitsInVideo, kDec,
                        kIpcOutVideo, kIpcInVpss, kMergeDisplay})
        System_linkDelete(id);
    if (st.numSwMs > 1)
        System_linkDelete(kDupDisplay);
    for (uint32_t k = 0; k < st.numSwMs; k++) {
        System_linkDelete(kSwMs[k]);
        System_linkDelete(kDisplay[k]);
    }
    MultiCh_setCoreStatistics(0, 1, 0);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kInvalid;
    for (uint32_t slot : {VCAP_SLOT_VPSS_0, VCAP_SLOT_SCLR_0, VCAP_SLOT_ALG_OTHER, VCAP_SLOT_LINK_14,
                          VCAP_SLOT_LINK_15})
        vcap.slotId[slot] = kInvalid;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = venc.ipcBitsOutId = venc.ipcBitsInHostId = kInvalid;
    VdecModuleContext& vdec = gVdecModuleContext;
    vdec.decId = vdec.ipcBitsInRTOSId = vdec.ipcBitsOutHLOSId = kInvalid;
    VdisModuleContext& vdis = gVdisModuleContext;
    for (uint32_t k = 0; k < kMaxSwMs; k++)
        vdis.swMsId[k] = vdis.displayId[k] = kInvalid;
    gInterlaced = InterlacedState();
}
