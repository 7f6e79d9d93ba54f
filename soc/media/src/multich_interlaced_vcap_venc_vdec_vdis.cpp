// Interlaced chain: sixteen inputs encoded field-based through a noise
// filter (and a half-size scaler for secondary streams), merged with the
// host's decoded streams and shown on up to three mosaics.
#include "multich_usecase_priv.h"
#include "multich_usecases_b.h"

#include "link_api/algLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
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
#include "mfw_vdec.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kMultichUnit[] = "multich_interlaced_vcap_venc_vdec_vdis.c";

constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;

constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kNsf = SYSTEM_LINK_ID_NSF_0;
constexpr uint32_t kScaler = SYSTEM_LINK_ID_SCLR_0;
constexpr uint32_t kAlg = SYSTEM_LINK_ID_ALG_0;
constexpr uint32_t kFramesOutDsp = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kFramesInDsp = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
constexpr uint32_t kEnc = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kBitsOutVideo = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kDec = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kBitsInVideo = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kBitsOutHost = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
constexpr uint32_t kDupCapture = SYSTEM_LINK_ID_DUP_0;
constexpr uint32_t kDupDisplay = SYSTEM_LINK_ID_DUP_1;
constexpr uint32_t kMergeEncode = SYSTEM_LINK_ID_MERGE_VPSS_0;
constexpr uint32_t kMergeDisplay = SYSTEM_LINK_ID_MERGE_VPSS_1;
constexpr uint32_t kIpcOutVpss = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
constexpr uint32_t kIpcInVideo = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
constexpr uint32_t kIpcOutVideo = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0;
constexpr uint32_t kIpcInVpss = SYSTEM_LINK_ID_IPC_IN_VPSS_0;
// Mosaic outputs this chain has links for; SWMS 2 is the SD output.
constexpr uint32_t kMaxSwMs = 3;
// Parallel tables: entry k of kSwMs, kDisplay and kDisplayDevice belong to the same output, so a
// new output needs an entry in all three and a larger kMaxSwMs.
constexpr uint32_t kSwMs[kMaxSwMs] = {SYSTEM_LINK_ID_SW_MS_0, SYSTEM_LINK_ID_SW_MS_1, SYSTEM_LINK_ID_SW_MS_2};
constexpr uint32_t kDisplay[kMaxSwMs] = {SYSTEM_LINK_ID_DISPLAY_0, SYSTEM_LINK_ID_DISPLAY_1, SYSTEM_LINK_ID_DISPLAY_2};
// VDIS device of display k.
constexpr uint32_t kDisplayDevice[kMaxSwMs] = {VDIS_DEV_HDMI, VDIS_DEV_DVO2, VDIS_DEV_SD};

// Choices made at create time. Delete reads them instead of asking Vsys again, so it removes
// exactly the optional links that were built even if the system parameters have changed since.
struct InterlacedState {
    uint32_t numSwMs = 0;
    bool secondary = false;
    bool osd = false;
};

InterlacedState gInterlaced;

}  // namespace

// Builds the chain in two halves. Capture goes through the duplicator, noise filter and merge to
// the encoder and on to the host. The host's bitstream then goes to the decoder, is merged with
// the raw capture and reaches the mosaics. The first half must exist before the second is
// described, because the decoder input is modelled on the encoder's output. Parameter records are
// filled for optional links too, but those links are created only when their flag is set.
int32_t MultiCh_createInterlacedVcapVencVdecVdis()
{
    Vsys_Params sys;
    Vsys_getParams(&sys);
    InterlacedState& st = gInterlaced;
    st.secondary = sys.secondaryStreamEnable == 1;
    st.osd = sys.osdEnable != 0;
    st.numSwMs = sys.numSwMs;
    MULTICH_ASSERT_TEXT(st.numSwMs <= kMaxSwMs, "numSwMs <= 3");
    // Clamps as well as asserting, because the count indexes the three-entry link and parameter
    // tables below. A request for 4 mosaics would continue as 3 if the assertion lets execution go
    // on.
    if (st.numSwMs > kMaxSwMs)
        st.numSwMs = kMaxSwMs;
    const uint32_t numSwMs = st.numSwMs;

    std::puts("\n\nMFW Interlaced demo\n");
    std::fflush(stdout);
    auto bitsOutHost = std::make_unique<System_IpcBitsOutHostCreateParams>();
    auto dec = std::make_unique<DecLink_CreateParams>();
    std::memset(bitsOutHost.get(), 0, sizeof *bitsOutHost);
    DecLink_CreateParams_Init(dec.get());
    SwMsLink_CreateParams swMs[kMaxSwMs];
    // Initialises all three records, not just numSwMs of them, so a record is never left with
    // indeterminate contents.
    for (SwMsLink_CreateParams& r : swMs)
        SwMsLink_CreateParams_Init(&r);

    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(1);

    // Publishes the link ids in the module contexts. The OSD slots are filled only when those
    // links will be created; delete sets every slot used here back to the invalid id.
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
    const uint32_t swMsFirstWord[kMaxSwMs] = {1, 2, 5};
    for (uint32_t k = 0; k < kMaxSwMs; k++) {
        swMs[k].word0 = 1;
        swMs[k].word4 = swMsFirstWord[k];
    }

    CaptureLink_CreateParams capture{};
    // Four ports, each carrying four multiplexed D1 inputs, give the sixteen channels: 4 x 4 = 16.
    // All of them leave on output queue 0 towards the capture duplicator.
    capture.numVipInst = 4;
    capture.outQueParams[0].nextLink = kDupCapture;
    const uint32_t tail[8] = {0, 0, 1, 1, 12, 0, 0, 0};
    std::memcpy(capture.tailWord, tail, sizeof tail);
    for (uint32_t k = 0; k < 4; k++)
        MultiCh_setCapturePort(&capture, k, k, 0x400, CAPTURE_STD_MUX_4CH_D1, 1, 0, 0, 0, 0);
    // One entry per decoder chip with four channels each, so the four chips cover the same sixteen
    // inputs as the four capture ports.
    Vcap_DeviceCreatePrm chips[4];
    for (uint32_t k = 0; k < 4; k++)
        chips[k] = {k, 1024, 4, {0, 6, 515, 2, 2, 0xffffffffu, 0}};

    DupLink_CreateParams dupCapture;
    // The position in the list is the output queue number: 0 is raw capture for display, 1 the
    // noise filter, 2 the scaler. The filter and scaler records below name queues 1 and 2
    // literally, so reordering this list would cross the streams.
    if (st.secondary)
        MultiCh_initDup(&dupCapture, kCapture, 0, {kMergeDisplay, kNsf, kScaler});
    else
        MultiCh_initDup(&dupCapture, kCapture, 0, {kMergeDisplay, kNsf});
    NsfLink_CreateParams nsf;
    NsfLink_CreateParams_Init(&nsf);
    nsf.inQueParams = {kDupCapture, 1};
    nsf.numOutQue = 1;
    nsf.outQueParams[0].nextLink = kMergeEncode;
    // Filled even when there are no secondary streams, but the link is created only if
    // st.secondary is set.
    SclrLink_CreateParams scaler{};
    scaler.inQueParams = {kDupCapture, 2};
    scaler.outQueParams.nextLink = kMergeEncode;
    scaler.word12 = 1;
    // Words 1 to 4 are two fractions, 1/2 for the width and 1/2 for the height, so a 704x240 field
    // would come out as 352x120.
    const uint32_t half[6] = {1, 1, 2, 1, 2, 0};
    std::memcpy(scaler.scaleWord, half, sizeof half);
    // Passes half of the pictures: 30 in and 15 out means one of every two goes on to the
    // secondary encoder channels.
    scaler.inputFrameRate = 30;
    scaler.outputFrameRate = 15;
    scaler.word56 = 7;

    // The link that follows the encode merge. With OSD it is the frames-out link to the DSP,
    // otherwise the IPC link to the video processor. The previous link of ipcOutVpss below is
    // chosen by the same value, so both ends of the connection agree.
    const uint32_t encodeIn = st.osd ? kFramesOutDsp : kIpcOutVpss;
    MergeLink_CreateParams mergeEncode;
    // Primary streams come first and secondary ones second. This order decides which encoder
    // channel numbers each group gets, so it has to match the way the channel records are filled
    // further down.
    if (st.secondary)
        MultiCh_initMerge(&mergeEncode, {{kNsf, 0}, {kScaler, 0}}, encodeIn);
    else
        MultiCh_initMerge(&mergeEncode, {{kNsf, 0}}, encodeIn);

    System_IpcLinkCreateParams framesOutDsp, framesInDsp;
    MultiCh_initIpcLink(&framesOutDsp, kMergeEncode, 0, {kIpcOutVpss}, 1, 1, 0);
    // The DSP branch hangs off the frames-out link as a processing step: frames visit kFramesInDsp
    // and the algorithm link, while kIpcOutVpss stays the next link of the main path.
    MultiCh_setIpcProcessLink(&framesOutDsp, kFramesInDsp);
    MultiCh_initIpcLink(&framesInDsp, kFramesOutDsp, 0, {kAlg}, 1, 1, 0);
    auto alg = std::make_unique<AlgLink_CreateParams>();
    AlgLink_CreateParams_Init(alg.get(), Vcap_isPalMode() != 0);
    // The algorithm link only draws the OSD in this chain; scene change detection stays off, so
    // its link needs no onward output here.
    alg->enableOSDAlg = 1;
    alg->enableSCDAlg = 0;
    alg->inQueParams = {kFramesInDsp, 0};

    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, bitsOutVideo;
    MultiCh_initIpcLink(&ipcOutVpss, encodeIn == kFramesOutDsp ? kFramesOutDsp : kMergeEncode, 0, {kIpcInVideo}, 0,
                        1, 1);
    MultiCh_initIpcLink(&ipcInVideo, kIpcOutVpss, 0, {kEnc}, 1, 0, 1);
    MultiCh_initIpcLink(&bitsOutVideo, kEnc, 0, {kBitsInHost}, 0, 0, 0);
    MultiCh_initIpcInLinkPrm(&bitsOutVideo, 1);
    System_IpcBitsInHostCreateParams bitsInHost;
    std::memset(&bitsInHost, 0, sizeof bitsInHost);
    // The empty list means no next link. The host takes the encoded bitstream from this link, so
    // it ends the encode half.
    MultiCh_initIpcLink(&bitsInHost.baseCreateParams, kBitsOutVideo, 0, {}, 0, 0, 0);
    MultiCh_initIpcBitsInHostPrm(&bitsInHost);

    auto enc = std::make_unique<EncLink_CreateParams>();
    std::memset(enc.get(), 0, sizeof *enc);
    enc->inQueParams = {kIpcInVideo, 0};
    enc->outQueParams.nextLink = kBitsOutVideo;
    uint32_t numEnc = 0;
    const bool encFits = MultiCh_getEncChannelCount(st.secondary, &numEnc);
    MULTICH_ASSERT_TEXT(encFits, "numCh <= ENC_LINK_MAX_CH");
    for (uint32_t c = 0; c < numEnc; c++)
        MultiCh_fillEncChannel(&enc->chCreateParams[c], c, VENC_CODEC_H264);
    enc->numBufPerClass[0] = 6;
    enc->numBufPerClass[1] = 6;

    // The chips are configured before the PAL flag is read into the capture record, and both
    // happen before the capture link is created, since it receives that record by then complete.
    Vcap_configVideoDecoder(chips, 4);
    capture.isPalMode = static_cast<uint16_t>(Vcap_isPalMode());
    // Links are created from source to sink: each one names as its input a link that already
    // exists. Keep that order when adding a link, and put the same condition on its delete.
    MULTICH_CREATE_LINK(kCapture, &capture, sizeof capture);
    MULTICH_CREATE_LINK(kDupCapture, &dupCapture, sizeof dupCapture);
    MULTICH_CREATE_LINK(kNsf, &nsf, sizeof nsf);
    if (st.secondary)
        MULTICH_CREATE_LINK(kScaler, &scaler, sizeof scaler);
    MULTICH_CREATE_LINK(kMergeEncode, &mergeEncode, sizeof mergeEncode);
    if (st.osd) {
        MULTICH_CREATE_LINK(kFramesOutDsp, &framesOutDsp, sizeof framesOutDsp);
        MULTICH_CREATE_LINK(kFramesInDsp, &framesInDsp, sizeof framesInDsp);
        MULTICH_CREATE_LINK(kAlg, alg.get(), sizeof *alg);
    }
    MULTICH_CREATE_LINK(kIpcOutVpss, &ipcOutVpss, sizeof ipcOutVpss);
    MULTICH_CREATE_LINK(kIpcInVideo, &ipcInVideo, sizeof ipcInVideo);
    MULTICH_CREATE_LINK(kEnc, enc.get(), sizeof *enc);
    MULTICH_CREATE_LINK(kBitsOutVideo, &bitsOutVideo, sizeof bitsOutVideo);
    MULTICH_CREATE_LINK(kBitsInHost, &bitsInHost, sizeof bitsInHost);

    // Decode side, sized by what the encoder produces.
    uint32_t numChn = vdec.vdecConfig.numChn;
    MULTICH_ASSERT_TEXT(numChn <= VDEC_CHN_MAX, "numChn <= VDEC_CHN_MAX");
    // numChn indexes the per-channel arrays of the host link and the decoder below, so the
    // configured count is cut to the array limit even if the assertion does not stop execution.
    if (numChn > VDEC_CHN_MAX)
        numChn = VDEC_CHN_MAX;
    auto producer = std::make_unique<System_LinkInfo>();
    std::memset(producer.get(), 0, sizeof *producer);
    // Reads the queue description of the host's bitstream input, which is possible only now that
    // the encode half has been created. It serves as the template for the streams the host will
    // send back for decoding.
    System_linkGetInfo(kBitsInHost, producer.get());
    producer->numQue = 1;
    // Limits the channel count to the size of the channel array before the description is copied
    // on.
    if (producer->queInfo[0].numCh > SYSTEM_MAX_CH_PER_OUT_QUE)
        producer->queInfo[0].numCh = SYSTEM_MAX_CH_PER_OUT_QUE;
    MultiCh_setIpcLinkInQueInfo(bitsOutHost.get(), &producer->queInfo[0]);
    // With the override set, the sizes taken from the encoder are replaced by the configured
    // maximum of each decode channel. Each entry is cleared first so nothing of the encoder's
    // description survives in it.
    if (vdec.vdecConfig.decChnParamsOverride)
        for (uint32_t c = 0; c < numChn; c++) {
            System_LinkChInfo& ch = bitsOutHost->inQueInfo.chInfo[c];
            std::memset(&ch, 0, sizeof ch);
            ch.width = vdec.vdecConfig.decChannelParams[c].maxWidth;
            ch.height = vdec.vdecConfig.decChannelParams[c].maxHeight;
            ch.word11 = 1;
        }
    // Marks every output as unconnected first, then connects only output 0, so no entry is left at
    // zero, which could be read as a link id.
    for (uint32_t q = 0; q < SYSTEM_MAX_OUT_QUE; q++)
        bitsOutHost->baseCreateParams.nextLinkId[q] = kInvalid;
    bitsOutHost->baseCreateParams.numOutQue = 1;
    bitsOutHost->baseCreateParams.nextLinkId[0] = kBitsInVideo;
    for (uint32_t k = 0; k < 5; k++)
        bitsOutHost->numBufPerCh[k] = 8;

    System_IpcLinkCreateParams bitsInVideo, ipcOutVideo, ipcInVpss;
    MultiCh_initIpcLink(&bitsInVideo, kBitsOutHost, 0, {kDec}, 0, 0, 0);
    MultiCh_initIpcOutLinkPrm(&bitsInVideo, 1);
    MultiCh_initIpcLink(&ipcOutVideo, kDec, 0, {kIpcInVpss}, 0, 1, 1);
    MultiCh_initIpcLink(&ipcInVpss, kIpcOutVideo, 0, {kMergeDisplay}, 1, 0, 1);

    dec->inQueParams = {kBitsInVideo, 0};
    dec->outQueParams.nextLink = kIpcOutVideo;
    // Takes the size limits from the host link's description, so this loop must follow the
    // override above. If the override gives channel 2 a maximum of 704x576, the decoder gets
    // 704x576 for channel 2 as well.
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
    MergeLink_CreateParams mergeDisplay;
    // Raw capture is input 0 and the decoded streams are input 1. The decoded streams therefore
    // have their own start number in the merged numbering, which is queried once the merge exists.
    MultiCh_initMerge(&mergeDisplay, {{kDupCapture, 0}, {kIpcInVpss, 0}}, mergeOut);
    DupLink_CreateParams dupDisplay{};
    dupDisplay.inQueParams = {kMergeDisplay, 0};
    dupDisplay.numOutQue = numSwMs;
    for (uint32_t k = 0; k < numSwMs; k++)
        dupDisplay.outQueParams[k].nextLink = kSwMs[k];
    dupDisplay.notifyNextLink = 1;

    DisplayLink_CreateParams display[kMaxSwMs]{};
    for (uint32_t k = 0; k < numSwMs; k++) {
        SwMsLink_CreateParams& r = swMs[k];
        if (numSwMs > 1)
            r.inQueParams = {kDupDisplay, k};
        else
            r.inQueParams = {kMergeDisplay, 0};
        r.outQueParams.nextLink = kDisplay[k];
        r.maxOutRes = k == 2 ? 1u : VSYS_STD_1080P_60;
        // The resolution comes from the device behind display k and is passed on to the display
        // record too, so the mosaic renders at the size its display expects.
        r.outRes = static_cast<uint32_t>(Vdis_getResolution(kDisplayDevice[k]));
        r.word1476 = 1;
        r.word1480 = gVdisModuleContext.vdisConfig.word20;
        r.word1484 = 0;
        MultiCh_setSwMsDefaultLayout(k, &r, 1);
        MultiCh_initDisplay(&display[k], kSwMs[k], 0, r.outRes);
    }
    // The SD display lists the raw capture as a second input, which the
    // duplicator does not feed: it stays unconnected.
    display[2].numInputQue = 2;
    display[2].inQueParams[1] = {kDupCapture, 2};

    MULTICH_CREATE_LINK(kBitsOutHost, bitsOutHost.get(), sizeof *bitsOutHost);
    MULTICH_CREATE_LINK(kBitsInVideo, &bitsInVideo, sizeof bitsInVideo);
    MULTICH_CREATE_LINK(kDec, dec.get(), sizeof *dec);
    MULTICH_CREATE_LINK(kIpcOutVideo, &ipcOutVideo, sizeof ipcOutVideo);
    MULTICH_CREATE_LINK(kIpcInVpss, &ipcInVpss, sizeof ipcInVpss);
    MULTICH_CREATE_LINK(kMergeDisplay, &mergeDisplay, sizeof mergeDisplay);
    // Has to match the choice of mergeOut: with a single mosaic nothing refers to the duplicator
    // and it is not created.
    if (numSwMs > 1)
        MULTICH_CREATE_LINK(kDupDisplay, &dupDisplay, sizeof dupDisplay);
    for (uint32_t k = 0; k < numSwMs; k++) {
        MULTICH_CREATE_LINK(kSwMs[k], &swMs[k], sizeof swMs[k]);
        MULTICH_CREATE_LINK(kDisplay[k], &display[k], sizeof display[k]);
    }

    MergeLink_InLinkChInfo inCh{kIpcInVpss, 0, 0};
    // Asks the merge which channel range the decoded input received. The query needs the created
    // link, so it cannot move up to where the records are filled.
    System_linkControl(kMergeDisplay, MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &inCh, sizeof inCh, 1);
    MULTICH_ASSERT_TEXT(inCh.numCh == vdec.vdecConfig.numChn, "inChInfo.numCh == gVdecModuleContext.vdecConfig.numChn");
    // The smaller of the merged and the configured count, so the map never covers more channels
    // than both sides have.
    const uint32_t mapped = inCh.numCh < numChn ? inCh.numCh : numChn;
    MultiCh_setDec2DispMap(0, mapped, 0, inCh.startChNum);
    MultiCh_setDec2DispMap(1, numChn, 0, inCh.startChNum);
    return OSA_SOK;
}

// Tears the chain down from the source onwards, using the choices saved at create time to skip
// optional links that were not built. Afterwards it clears the published link ids and the saved
// state.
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
    // Covers all kMaxSwMs entries rather than numSwMs, so each mosaic and display id ends up
    // invalid whatever the last configuration was.
    for (uint32_t k = 0; k < kMaxSwMs; k++)
        vdis.swMsId[k] = vdis.displayId[k] = kInvalid;
    // Must stay last: st is a reference to this object, so resetting it earlier would make the
    // conditions above see the defaults and leave optional links undeleted.
    gInterlaced = InterlacedState();
}
