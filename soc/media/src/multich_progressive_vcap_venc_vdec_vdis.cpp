// Use case 0: sixteen inputs captured, de-interlaced, encoded (primary,
// optional secondary and MJPEG streams) and shown with the host's decoded
// streams on the HDMI and DVO2 mosaics; the raw capture on the SD output.
#include "multich_usecase_priv.h"

#include "link_api/algLink.h"
#include "link_api/avsyncLink.h"
#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/nsfLink.h"
#include "link_api/nullSrcLink.h"
#include "link_api/sclrLink.h"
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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kMultichUnit[] = "multich_progressive_vcap_venc_vdec_vdis.c";

constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;

constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
// The two DEIs share the sixteen inputs, eight each. Index 0 or 1 is also the index of deiChRange
// and deiLinkInfo, so the pair must keep this order.
constexpr uint32_t kDei[2] = {SYSTEM_LINK_ID_DEI_0, SYSTEM_LINK_ID_DEI_2};
constexpr uint32_t kDupEnc = SYSTEM_LINK_ID_DUP_0;
constexpr uint32_t kDupDisp = SYSTEM_LINK_ID_DUP_1;
constexpr uint32_t kDupSec = SYSTEM_LINK_ID_DUP_2;
constexpr uint32_t kDupCap = SYSTEM_LINK_ID_DUP_3;
constexpr uint32_t kMergeEnc = SYSTEM_LINK_ID_MERGE_VPSS_0;
constexpr uint32_t kMergeDisp = SYSTEM_LINK_ID_MERGE_VPSS_1;
constexpr uint32_t kMergeSec = SYSTEM_LINK_ID_MERGE_VPSS_2;
constexpr uint32_t kMergeAll = SYSTEM_LINK_ID_MERGE_VPSS_3;
constexpr uint32_t kSelect = SYSTEM_LINK_ID_SELECT_0;
constexpr uint32_t kNullLink = SYSTEM_LINK_ID_NULL_0;  // a disabled queue's consumer
constexpr uint32_t kIpcOutVpss = SYSTEM_LINK_ID_IPC_OUT_VPSS_0, kIpcInVideo = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
constexpr uint32_t kIpcOutVideo = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0, kIpcInVpss = SYSTEM_LINK_ID_IPC_IN_VPSS_0;
constexpr uint32_t kOsdFramesOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kOsdFramesIn = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
constexpr uint32_t kOsdAlg = SYSTEM_LINK_ID_ALG_0;
constexpr uint32_t kScdScaler = SYSTEM_LINK_ID_SCLR_0;
constexpr uint32_t kScdNsf = SYSTEM_LINK_ID_NSF_0;
constexpr uint32_t kScdFramesOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_1;
constexpr uint32_t kScdFramesIn = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_1;
constexpr uint32_t kScdAlg = SYSTEM_LINK_ID_ALG_1;
constexpr uint32_t kDspBitsOut = SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0;
constexpr uint32_t kScdBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kEncoder = SYSTEM_LINK_ID_VENC_0, kBitsOutVideo = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kDecoder = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kBitsInVideo = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kBitsOutHost = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
// Entry i of kSwMs belongs to device kSwMsDevice[i] and feeds kDisplay[i]. The third display has
// no mosaic; it takes the raw capture directly.
constexpr uint32_t kSwMs[2] = {SYSTEM_LINK_ID_SW_MS_0, SYSTEM_LINK_ID_SW_MS_1};
constexpr uint32_t kDisplay[3] = {SYSTEM_LINK_ID_DISPLAY_0, SYSTEM_LINK_ID_DISPLAY_1, SYSTEM_LINK_ID_DISPLAY_2};
constexpr uint32_t kSwMsDevice[2] = {VDIS_DEV_HDMI, VDIS_DEV_DVO2};

constexpr uint32_t kDeiChannels = 8;
constexpr uint32_t kMaxDecodeChannels = 64;

// The channels of one DEI in the display merge's numbering: the half-open range from startChNum to
// startChNum + numCh. Subtracting startChNum turns a merged channel into the DEI's own channel.
struct DeiChRange {
    uint32_t linkId, numCh, startChNum;
};

// What the set-mosaic function needs of the chain, and what delete undoes.
struct Progressive {
    // osd means that an OSD link is present in either position; osdBeforeDei tells which one. scd
    // is set only together with secondary.
    bool osd = false, osdBeforeDei = false, scd = false, secondary = false, mjpeg = false;
    // The host link for the encoder's bitstream. It varies with scd, so delete has to use this
    // saved value.
    uint32_t encBitsInHost = kInvalid;
    // The defaults describe empty ranges, so no channel matches a DEI until the display merge has
    // been queried.
    DeiChRange deiChRange[2] = {{kInvalid, 0, 0}, {kInvalid, 0, 0}};
    System_LinkInfo deiLinkInfo[2] = {};
    // Last layout requested per display, indexed by display id. A display that has had no layout
    // yet has zero windows, so lookups in it find nothing.
    SwMsLink_LayoutPrm mosaicLayout[3] = {};
    uint32_t deiFieldRate = 60;
    // Overwritten at create with 50 or 60, depending on the PAL flag; it is the input rate in each
    // DEI frame-rate command.
    uint32_t visibleDecCh[kMaxDecodeChannels] = {};
    uint32_t invisibleDecCh[kMaxDecodeChannels] = {};
    SwMsLink_CreateParams swMsPrm[4] = {};
};

// The single state object shared by create, delete and the mosaic functions. It is allocated on
// first use and kept for the rest of the process; delete resets its contents, not the object, so
// references stay valid.
Progressive& ctx()
{
    static Progressive* p = new Progressive();
    return *p;
}

// No input, no outputs, notify {0, 0, 1}.
void initIpc(System_IpcLinkCreateParams* p) { MultiCh_initIpcLink(p, kInvalid, 0, {}, 0, 0, 1); }

void setIn(System_LinkInQueParams* in, uint32_t prev, uint32_t que)
{
    in->prevLinkId = prev;
    in->prevLinkQueId = que;
}

// Outputs past numOutQue stay 0.
void initDup(DupLink_CreateParams* d)
{
    std::memset(d, 0, sizeof *d);
    d->notifyNextLink = 1;
}

// Clears the record and marks the output as unconnected. numInQue stays 0, so the caller must set
// it along with the inputs.
void initMerge(MergeLink_CreateParams* m)
{
    std::memset(m, 0, sizeof *m);
    m->outQueParams.nextLink = kInvalid;
    m->notifyNextLink = 1;
}

// Limits the display id to 2 so that it can index the three entries of mosaicLayout. Ids above 2
// share the last entry.
uint32_t displayIndex(uint32_t device) { return std::min<uint32_t>(Vdis_getDisplayId(device), 2); }

// Only opens and closes I2C instance 2 and asserts that both succeed. It returns no device id; the
// chip type is fixed in the create function.
void multich_progressive_get_videodecoder_device_id()
{
    OSA_I2cHndl i2c;
    int status = OSA_i2cOpen(&i2c, 2);
    MULTICH_ASSERT_TEXT(status == 0, "status==0");
    status = OSA_i2cClose(&i2c);
    MULTICH_ASSERT_TEXT(status == 0, "status==0");
}

// Fills the AV sync record of one device in the shared display context, then stores it through
// Vdis and hands it to Avsync. Create calls it for each mosaic before the mosaic links exist, so
// it works from link ids and the configured decode count alone.
void mulich_progressive_set_avsync_prm(uint32_t swMsIndex, uint32_t device)
{
    AvsyncLink_SynchConfigParams* cfg = &gVdisModuleContext.avsyncCfg[device];
    Vdis_getAvsyncConfig(device, cfg);
    cfg->syncMasterLinkId = kSwMs[swMsIndex];
    cfg->displayLinkId = Vdis_getDisplayLinkId(device);
    cfg->word16 = 0xffffffffu;
    const uint32_t n = gVdecModuleContext.vdecConfig.numChn;
    MULTICH_ASSERT(n <= AVSYNC_MAX_CHANNELS_PER_DISPLAY);
    // The count bounds the loop over chPrm, so it is cut to the array size as well as being
    // asserted.
    cfg->numCh = std::min<uint32_t>(n, AVSYNC_MAX_CHANNELS_PER_DISPLAY);
    Vsys_Params vp{};
    Vsys_getParams(&vp);
    for (uint32_t c = 0; c < cfg->numCh; ++c) {
        AvsyncLink_ChPrm& e = cfg->chPrm[c];
        std::memset(&e, 0, sizeof e);
        e.audioPresent = 16 + c;
        e.avsyncEnable = vp.avsyncEnable != 0 ? 1 : 0;
        e.word16 = 2;
    }
    Vdis_setAvsyncConfig(device, cfg);
    const int32_t status = Avsync_configSyncConfigInfo(cfg);
    MULTICH_ASSERT(status == 0);
}

// Tells both mosaics where the decoded streams start in the merged channel numbering. The start
// number is queried from the display merge, so that link must exist. Both devices get the same
// start, which the decode visibility check later asserts.
void multich_progressive_set_dec2disp_chmap()
{
    MergeLink_InLinkChInfo inChInfo{kIpcInVpss, 0, 0};
    System_linkControl(kMergeDisp, MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &inChInfo, sizeof inChInfo, 1);
    MULTICH_ASSERT(inChInfo.numCh == gVdecModuleContext.vdecConfig.numChn);
    MultiCh_setDec2DispMap(VDIS_DEV_HDMI, inChInfo.numCh, 0, inChInfo.startChNum);
    MultiCh_setDec2DispMap(VDIS_DEV_DVO2, gVdecModuleContext.vdecConfig.numChn, 0, inChInfo.startChNum);
}

// Records, for each DEI, its channel range in the display merge and its own output description.
// The first lets a window's channel be traced back to a DEI; the second supplies the full preview
// size used as an upper limit. Both need the links to be created.
void multich_progressive_get_dei_preview_info()
{
    Progressive& s = ctx();
    for (uint32_t k = 0; k < 2; ++k) {
        MergeLink_InLinkChInfo info{kDei[k], 0, 0};
        System_linkControl(kMergeDisp, MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &info, sizeof info, 1);
        s.deiChRange[k] = {kDei[k], info.numCh, info.startChNum};
        System_linkGetInfo(kDei[k], &s.deiLinkInfo[k]);
    }
}

int32_t multich_progressive_set_mosaic(uint32_t vdisDevId, const Vdis_MosaicParams* mosaic);

}  // namespace

// Sets up the whole chain: settle the options, fill every record, create the capture and encode
// side, derive the decode input from it, create the decode and display side, and finally apply the
// mosaics. The state kept in ctx() is what later mosaic changes and delete rely on.
int32_t MultiCh_createProgressiveVcapVencVdecVdis()
{
    Progressive& s = ctx();
    Vsys_Params vp{};
    Vsys_getParams(&vp);
    s.osd = vp.osdEnable != 0;
    s.osdBeforeDei = s.osd && vp.osdBeforeDei != 0;
    s.secondary = vp.secondaryStreamEnable == 1;
    s.mjpeg = vp.mjpegEnable == 1;
    // Scene change detection is dropped without secondary streams, and its links are created
    // inside the secondary branch below.
    s.scd = vp.scdEnable != 0 && s.secondary;
    // OSD has two possible places: ahead of the DEIs, or behind the merge of all encode streams.
    // The second needs secondary streams, because that merge is created only with them.
    const bool osdAfterMerge = s.osd && !s.osdBeforeDei && s.secondary;
    // From here osd means that the OSD links will really be created. With osdEnable set,
    // osdBeforeDei clear and no secondary streams it becomes false, and the chain runs without
    // OSD.
    s.osd = s.osdBeforeDei || osdAfterMerge;

    // 1: every record with its defaults.
    auto capture = std::make_unique<CaptureLink_CreateParams>();
    // The larger records live on the heap and are freed when the function returns, keeping them
    // off the caller's stack.
    auto dei = std::make_unique<DeiLink_CreateParams[]>(2);
    auto select = std::make_unique<SelectLink_CreateParams>();
    auto enc = std::make_unique<EncLink_CreateParams>();
    auto dec = std::make_unique<DecLink_CreateParams>();
    auto osdAlg = std::make_unique<AlgLink_CreateParams>();
    auto scdAlg = std::make_unique<AlgLink_CreateParams>();
    auto bitsOutHost = std::make_unique<System_IpcBitsOutHostCreateParams>();
    DupLink_CreateParams dupCap, dupEnc, dupSec, dupDisp;
    MergeLink_CreateParams mergeEnc, mergeSec, mergeAll, mergeDisp;
    SclrLink_CreateParams scaler;
    NsfLink_CreateParams nsf;
    DisplayLink_CreateParams display[4];
    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, ipcOutVideo, ipcInVpss, bitsOutVideo, bitsInVideo, osdFramesOut,
        osdFramesIn, scdFramesOut, scdFramesIn, dspBitsOut;
    System_IpcBitsInHostCreateParams encBitsIn, scdBitsIn;
    std::memset(capture.get(), 0, sizeof *capture);
    std::memset(select.get(), 0, sizeof *select);
    std::memset(enc.get(), 0, sizeof *enc);
    std::memset(bitsOutHost.get(), 0, sizeof *bitsOutHost);
    for (uint32_t i = 0; i < 2; ++i)
        DeiLink_CreateParams_Init(&dei[i]);
    std::memset(dec.get(), 0, sizeof *dec);
    // Defaults for every channel the record can hold. Step 17 overwrites only the first numDec
    // entries, so the others go to the decoder as set here.
    for (uint32_t c = 0; c < DEC_LINK_MAX_CH; ++c) {
        dec->chCreateParams[c].word28 = 1;
        dec->chCreateParams[c].word36 = 0xffffffffu;
        dec->chCreateParams[c].word40 = 1;
    }
    AlgLink_CreateParams_Init(osdAlg.get(), false);
    for (DupLink_CreateParams* d : {&dupCap, &dupEnc, &dupSec, &dupDisp})
        initDup(d);
    for (MergeLink_CreateParams* m : {&mergeEnc, &mergeSec, &mergeAll, &mergeDisp})
        initMerge(m);
    SclrLink_CreateParams_Init(&scaler);
    NsfLink_CreateParams_Init(&nsf);
    std::memset(display, 0, sizeof display);
    // These records sit in the shared state rather than on the stack, so the values each mosaic
    // was created with outlive this function.
    for (uint32_t i = 0; i < 4; ++i)
        SwMsLink_CreateParams_Init(&s.swMsPrm[i]);
    // Every IPC record starts with no input and no outputs. The steps below connect only what the
    // options call for.
    for (System_IpcLinkCreateParams* p : {&ipcOutVpss, &ipcInVideo, &ipcOutVideo, &ipcInVpss, &bitsOutVideo, &bitsInVideo,
                                          &osdFramesOut, &osdFramesIn, &scdFramesOut, &scdFramesIn, &dspBitsOut})
        initIpc(p);
    std::memset(&encBitsIn, 0, sizeof encBitsIn);
    std::memset(&scdBitsIn, 0, sizeof scdBitsIn);
    initIpc(&encBitsIn.baseCreateParams);
    initIpc(&scdBitsIn.baseCreateParams);
    initIpc(&bitsOutHost->baseCreateParams);

    // 2: banner, board, device reset, codec-engine map.
    std::puts("\n********* Entered usecase 16CH Progressive <816x> Cap/Enc/Dec/Dis \n");
    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(0);

    // 3: link ids in the module contexts.
    s.encBitsInHost = s.scd ? SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1 : SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
    gVcapModuleContext.captureId = kCapture;
    gVcapModuleContext.slotId[VCAP_SLOT_DEI_0] = kDei[0];
    gVcapModuleContext.slotId[VCAP_SLOT_DEI_0 + 1] = kDei[1];
    // Slots of optional links are filled only when the links will exist, so users of the context
    // do not get the id of a link that was not built.
    if (s.osd) {
        gVcapModuleContext.slotId[VCAP_SLOT_ALG_OTHER] = kOsdAlg;
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_14] = kOsdFramesOut;
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_12] = kOsdFramesIn;
    }
    if (s.scd) {
        gVcapModuleContext.slotId[VCAP_SLOT_VPSS_0] = kScdNsf;
        gVcapModuleContext.slotId[VCAP_SLOT_SCLR_0] = kScdScaler;
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_15] = kScdFramesOut;
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_13] = kScdFramesIn;
        gVcapModuleContext.slotId[VCAP_SLOT_ALG] = kScdAlg;
        gVcapModuleContext.slotId[VCAP_SLOT_IPC_BITS_IN_HOST] = kScdBitsInHost;
    }
    gVencModuleContext.encId = kEncoder;
    gVencModuleContext.ipcBitsOutId = kBitsOutVideo;
    gVencModuleContext.ipcBitsInHostId = s.encBitsInHost;
    gVdecModuleContext.decId = kDecoder;
    gVdecModuleContext.ipcBitsInRTOSId = kBitsInVideo;
    gVdecModuleContext.ipcBitsOutHLOSId = kBitsOutHost;
    gVdisModuleContext.swMsId[0] = kSwMs[0];
    gVdisModuleContext.swMsId[1] = kSwMs[1];
    for (uint32_t i = 0; i < 3; ++i)
        gVdisModuleContext.displayId[i] = kDisplay[i];

    // 4: capture, four ports of four multiplexed inputs.
    capture->numVipInst = 4;
    // Four ports of four multiplexed inputs make sixteen channels, all sent to output queue 0 and
    // from there to the capture duplicator.
    for (uint32_t k = 0; k < 4; ++k) {
        CaptureLink_VipInstParams& v = capture->vipInst[k];
        v.vipInstId = k;
        v.videoDecoderId = CAPTURE_VIDEO_DECODER_TVP5158;
        v.inDataFormat = 6;
        v.standard = CAPTURE_STD_MUX_4CH_D1;
        v.numOutput = 1;
        v.outParams[0].dataFormat = 1;
        v.outParams[0].scEnable = 0;
        v.outParams[0].outQueId = 0;
        v.word15 = 0;
        v.word16 = 1;
    }
    capture->outQueParams[0].nextLink = kDupCap;  // the queues no port uses stay 0
    const uint32_t tail[8] = {0, 0, 1, 1, 10, 6, 4, 0};
    for (uint32_t i = 0; i < 8; ++i)
        capture->tailWord[i] = tail[i];

    // 5: the decoder chips, two TW2868 of eight inputs.
    multich_progressive_get_videodecoder_device_id();
    Vcap_DeviceCreatePrm chips[2];
    // Two chips of eight inputs cover the same sixteen channels as the four ports. i2cAddrIndex
    // becomes 0 for the first chip and 2 for the second.
    for (uint32_t i = 0; i < 2; ++i) {
        chips[i] = Vcap_DeviceCreatePrm{};
        chips[i].i2cAddrIndex = 2 * i;
        chips[i].deviceId = CAPTURE_VIDEO_DECODER_TW2868;
        chips[i].numChannels = 8;
        chips[i].videoMode = Device_VideoModePrm{0, 6, 515, 2, 2, 0xffffffffu, 0};
    }
    Vcap_configVideoDecoder(chips, 2);
    {
        auto status = std::make_unique<Vcap_VideoSourceStatus>();
        std::memset(status.get(), 0, sizeof *status);
        // Reads the source status once the chips are configured and hands the same record back
        // unchanged.
        Vcap_getVideoSourceStatus(status.get());
        Vcap_setVideoSourceStatus(status.get());
    }

    // 6: DEIs.
    for (uint32_t i = 0; i < 2; ++i) {
        DeiLink_CreateParams& d = dei[i];
        // With OSD ahead of the DEIs, the frames-out link feeds DEI i from its own queue i, and
        // the select link is neither connected nor created. Otherwise the select link does the
        // feeding.
        if (s.osdBeforeDei)
            setIn(&d.inQueParams, kOsdFramesOut, i);
        else
            setIn(&d.inQueParams, kSelect, i);
        // Output queues of each DEI: 0 is the preview for the display merge, 1 the primary encode
        // stream, 2 the secondary stream. The merges below name these queue numbers literally.
        d.outQueParams[0].nextLink = kMergeDisp;
        d.outQueParams[1].nextLink = kMergeEnc;
        // Without secondary streams queue 2 is disabled, yet it still gets the null link as its
        // consumer instead of a zero entry.
        d.outQueParams[2].nextLink = s.secondary ? kMergeSec : kNullLink;
        d.enableOut[0] = 1;
        d.enableOut[1] = 1;
        d.enableOut[2] = s.secondary ? 1 : 0;
        d.queWord[1] = 1;
        // Sets queue 2 to half the width and half the height on every channel, so a 704x480
        // picture becomes 352x240.
        for (uint32_t c = 0; c < DEI_LINK_MAX_CH; ++c) {
            d.outScaleFactor[2][c].scaleMode = DEI_SCALE_MODE_RATIO;
            d.outScaleFactor[2][c].ratio = DeiLink_ScaleRatio{1, 2, 1, 2};
        }
    }

    // 7: encode merges.
    mergeEnc.numInQue = 2;
    // DEI 0 comes before DEI 1 in every merge. Inputs 0 to 7 therefore stay ahead of 8 to 15, in
    // the order in which the channels were split between the DEIs.
    setIn(&mergeEnc.inQueParams[0], kDei[0], 1);
    setIn(&mergeEnc.inQueParams[1], kDei[1], 1);
    mergeEnc.outQueParams.nextLink = kDupEnc;
    mergeSec.numInQue = 2;
    setIn(&mergeSec.inQueParams[0], kDei[0], 2);
    setIn(&mergeSec.inQueParams[1], kDei[1], 2);
    mergeSec.outQueParams.nextLink = kDupSec;

    // 8: the capture duplicator.
    setIn(&dupCap.inQueParams, kCapture, 0);
    // Queue 0 goes to the DEIs through the select or OSD link, 1 to the SD display and 2, only
    // with SCD, to the detection scaler. The consumers refer to these numbers directly, so a new
    // output belongs at the end.
    dupCap.numOutQue = s.scd ? 3 : 2;
    dupCap.outQueParams[0].nextLink = s.osdBeforeDei ? kOsdFramesOut : kSelect;
    dupCap.outQueParams[1].nextLink = kDisplay[2];
    if (s.scd)
        dupCap.outQueParams[2].nextLink = kScdScaler;

    // 9: select: channels 0..7 to DEI 0, 8..15 to DEI 1.
    select->numOutQue = 2;
    setIn(&select->inQueParams, kDupCap, 0);
    // Gives each DEI a block of eight channels: inChNum = q * 8 + j. For q = 1 and j = 3 this is
    // 11, so input 11 is channel 3 of DEI 1.
    for (uint32_t q = 0; q < 2; ++q) {
        select->outQueParams[q].nextLink = kDei[q];
        select->outQueChInfo[q].outQueId = q;
        select->outQueChInfo[q].numOutCh = kDeiChannels;
        for (uint32_t j = 0; j < kDeiChannels; ++j)
            select->outQueChInfo[q].inChNum[j] = q * kDeiChannels + j;
    }

    // 10, 11: encode duplicator, secondary duplicator and the merge of all streams.
    setIn(&dupEnc.inQueParams, kMergeEnc, 0);
    dupEnc.numOutQue = s.mjpeg ? 2 : 1;
    // With secondary streams the primary ones pass through the merge of all streams; without them
    // they go straight to the IPC link. encInput in step 14 makes the matching choice for the
    // other end.
    dupEnc.outQueParams[0].nextLink = s.secondary ? kMergeAll : kIpcOutVpss;
    if (s.mjpeg)
        dupEnc.outQueParams[1].nextLink = kMergeAll;
    setIn(&dupSec.inQueParams, kMergeSec, 0);
    dupSec.numOutQue = 1;
    dupSec.outQueParams[0].nextLink = kMergeAll;
    mergeAll.numInQue = s.mjpeg ? 3 : 2;
    // Primary first, secondary second, and the primary pictures a second time for MJPEG. The
    // encoder's channel records in step 14 are filled in the same order, so change both together.
    setIn(&mergeAll.inQueParams[0], kDupEnc, 0);
    setIn(&mergeAll.inQueParams[1], kDupSec, 0);
    if (s.mjpeg)
        setIn(&mergeAll.inQueParams[2], kDupEnc, 1);
    mergeAll.outQueParams.nextLink = osdAfterMerge ? kOsdFramesOut : kIpcOutVpss;

    // 12: OSD branch.
    if (s.osd) {
        // The same links serve either position. Ahead of the DEIs the frames-out link takes
        // duplicator queue 0 and has two outputs; behind the merge it takes the merged streams and
        // has one.
        if (s.osdBeforeDei) {
            MultiCh_connectIpc(&osdFramesOut, kDupCap, 0, kDei[0]);
            // MultiCh_connectIpc takes a single next link, so the output for the second DEI and
            // the count of two are set by hand.
            osdFramesOut.nextLinkId[1] = kDei[1];
            osdFramesOut.numOutQue = 2;
        } else {
            MultiCh_connectIpc(&osdFramesOut, kMergeAll, 0, kIpcOutVpss);
        }
        // Makes the DSP a processing step of this link: frames visit the OSD algorithm through
        // kOsdFramesIn, while the next links set above carry the main path.
        osdFramesOut.processLinkId = kOsdFramesIn;
        osdFramesOut.word10 = 1;
        MultiCh_setIpcNotify(&osdFramesOut, 1, 1, 0);
        MultiCh_connectIpc(&osdFramesIn, kOsdFramesOut, 0, kOsdAlg);
        MultiCh_setIpcNotify(&osdFramesIn, 1, 1, 0);
        setIn(&osdAlg->inQueParams, kOsdFramesIn, 0);
        osdAlg->enableOSDAlg = 1;
        osdAlg->enableSCDAlg = 0;
    }

    // 13: SCD branch.
    const bool pal = Vcap_isPalMode() != 0;
    // Runs before the SCD branch because the loop there reads blkNumBlksInFrame, which is not
    // assigned in this function and has to come from these defaults.
    AlgLink_CreateParams_Init(scdAlg.get(), pal);
    if (s.scd) {
        // The detection path runs from the raw capture through the half-size scaler and noise
        // filter to the DSP, and its results go from there to the host. It does not touch the
        // encoded pictures.
        setIn(&scaler.inQueParams, kDupCap, 2);
        scaler.outQueParams.nextLink = kScdNsf;
        // Half size both ways: width 1/2 at +24, height 1/2 at +32.
        scaler.scaleWord[1] = 1;
        scaler.scaleWord[2] = 2;
        scaler.scaleWord[3] = 1;
        scaler.scaleWord[4] = 2;
        setIn(&nsf.inQueParams, kScdScaler, 0);
        nsf.numOutQue = 1;
        nsf.outQueParams[0].nextLink = kScdFramesOut;
        MultiCh_connectIpc(&scdFramesOut, kScdNsf, 0, kScdFramesIn);
        MultiCh_connectIpc(&scdFramesIn, kScdFramesOut, 0, kScdAlg);
        setIn(&scdAlg->inQueParams, kScdFramesIn, 0);
        scdAlg->outQueParams.nextLink = kDspBitsOut;
        scdAlg->enableOSDAlg = 0;
        scdAlg->enableSCDAlg = 1;
        // Matches the scaler in front of it: a 704-pixel line halved is 352 pixels. Changing the
        // scale ratio means changing this width too.
        scdAlg->scdCreateParams.processWidth = 352;
        scdAlg->scdCreateParams.word[6] = 2;
        scdAlg->scdCreateParams.word[7] = 2;
        for (uint32_t k = 0; k < ALG_LINK_SCD_CREATE_MAX_CH; ++k) {
            AlgLink_ScdChParams& c = scdAlg->scdChParams[k];
            c.frmSensitivity = 6;
            // Stops at the frame's own block count or at the array size, whichever is smaller, so
            // blkConfig cannot be overrun.
            for (uint32_t b = 0; b < c.blkNumBlksInFrame && b < ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME; ++b)
                c.blkConfig[b] = AlgLink_ScdblkConfig{2, 0};
        }
        scdAlg->word52740 = 2;
        scdAlg->half52744 = 0;
        scdAlg->half52746 = 0;
        // All sixteen captured inputs are analysed: four ports of four.
        scdAlg->numValidChForSCD = 16;
        MultiCh_connectIpc(&dspBitsOut, kScdAlg, 0, kScdBitsInHost);
        MultiCh_setIpcNotify(&dspBitsOut, 1, 1, 0);
        MultiCh_connectIpc(&scdBitsIn.baseCreateParams, kDspBitsOut, 0, kInvalid);
        // The host reads the results from this link, so it ends the branch and has no output
        // queue.
        scdBitsIn.baseCreateParams.numOutQue = 0;
        MultiCh_initIpcFramesInHostPrm(&scdBitsIn);
        // Passes the link's current notifyNextLink back in, so that flag keeps the value the calls
        // above left and only the other two are changed.
        MultiCh_setIpcNotify(&scdBitsIn.baseCreateParams, scdBitsIn.baseCreateParams.notifyNextLink, 1, 0);
    }

    // 14: encode path.
    const uint32_t encInput = osdAfterMerge ? kOsdFramesOut : s.secondary ? kMergeAll : kDupEnc;
    MultiCh_connectIpc(&ipcOutVpss, encInput, 0, kIpcInVideo);
    // The two ends of the hop carry mirrored flags: the sending link has notify-next 0, the
    // receiving one 1. The decoder's way back in step 17 uses the same pairing.
    MultiCh_setIpcNotify(&ipcOutVpss, 0, 1, 1);
    MultiCh_connectIpc(&ipcInVideo, kIpcOutVpss, 0, kEncoder);
    MultiCh_setIpcNotify(&ipcInVideo, 1, 0, 1);
    setIn(&enc->inQueParams, kIpcInVideo, 0);
    enc->outQueParams.nextLink = kBitsOutVideo;
    const uint32_t primary = std::min<uint32_t>(Venc_getMainStreamChannels(), ENC_LINK_MAX_CH);
    // Each entry is the channel's ENC_LINK_CMD_CREATE_CHANNEL record (the module's parameters).
    uint32_t ch = 0;
    // ch runs on through all three groups, so channel numbers are consecutive. With 16 primary and
    // 16 secondary streams, primary takes 0 to 15, secondary 16 to 31, and MJPEG starts at 32.
    for (uint32_t i = 0; i < primary; ++i, ++ch)
        MultiCh_fillEncChannel(&enc->chCreateParams[ch], ch, VENC_CODEC_H264);
    if (s.secondary) {
        // Only the entries left after the primary streams are available, so the two groups
        // together cannot exceed ENC_LINK_MAX_CH.
        const uint32_t secondary = std::min<uint32_t>(Venc_getSecondStreamChannels(), ENC_LINK_MAX_CH - ch);
        for (uint32_t i = 0; i < secondary; ++i, ++ch)
            MultiCh_fillEncChannel(&enc->chCreateParams[ch], ch, VENC_CODEC_H264);
    }
    // MJPEG takes every remaining entry up to ENC_LINK_MAX_CH, rather than a configured count.
    if (s.mjpeg)
        for (; ch < ENC_LINK_MAX_CH; ++ch)
            MultiCh_fillEncChannel(&enc->chCreateParams[ch], ch, VENC_CODEC_MJPEG);
    enc->numBufPerClass[0] = 6;
    enc->numBufPerClass[1] = 6;
    if (s.mjpeg) {
        enc->numBufPerClass[2] = 6;
        enc->numBufPerClass[3] = 6;
    }
    MultiCh_connectIpc(&bitsOutVideo, kEncoder, 0, s.encBitsInHost);
    MultiCh_initIpcInLinkPrm(&bitsOutVideo, 1);
    MultiCh_connectIpc(&encBitsIn.baseCreateParams, kBitsOutVideo, 0, kInvalid);
    // The host collects the bitstream here, so the encode side ends with this link.
    encBitsIn.baseCreateParams.numOutQue = 0;
    MultiCh_initIpcBitsInHostPrm(&encBitsIn);

    // 15: create the capture and encode side.
    capture->isPalMode = static_cast<uint16_t>(Vcap_isPalMode() ? 1 : 0);
    // Each link is created after the one it names as input. The conditions repeat those used when
    // connecting the records; a link created under a different condition would leave its
    // neighbours pointing at an id that does not exist.
    MULTICH_CREATE_LINK(kCapture, capture.get(), sizeof *capture);
    s.deiFieldRate = Vcap_isPalMode() ? 50 : 60;
    MULTICH_CREATE_LINK(kDupCap, &dupCap, sizeof dupCap);
    if (s.osdBeforeDei) {
        MULTICH_CREATE_LINK(kOsdFramesOut, &osdFramesOut, sizeof osdFramesOut);
        MULTICH_CREATE_LINK(kOsdFramesIn, &osdFramesIn, sizeof osdFramesIn);
        MULTICH_CREATE_LINK(kOsdAlg, osdAlg.get(), sizeof *osdAlg);
    } else {
        MULTICH_CREATE_LINK(kSelect, select.get(), sizeof *select);
    }
    MULTICH_CREATE_LINK(kDei[0], &dei[0], sizeof dei[0]);
    MULTICH_CREATE_LINK(kDei[1], &dei[1], sizeof dei[1]);
    MULTICH_CREATE_LINK(kMergeEnc, &mergeEnc, sizeof mergeEnc);
    MULTICH_CREATE_LINK(kDupEnc, &dupEnc, sizeof dupEnc);
    if (s.secondary) {
        MULTICH_CREATE_LINK(kMergeSec, &mergeSec, sizeof mergeSec);
        MULTICH_CREATE_LINK(kDupSec, &dupSec, sizeof dupSec);
        MULTICH_CREATE_LINK(kMergeAll, &mergeAll, sizeof mergeAll);
        if (osdAfterMerge) {
            MULTICH_CREATE_LINK(kOsdFramesOut, &osdFramesOut, sizeof osdFramesOut);
            MULTICH_CREATE_LINK(kOsdFramesIn, &osdFramesIn, sizeof osdFramesIn);
            MULTICH_CREATE_LINK(kOsdAlg, osdAlg.get(), sizeof *osdAlg);
        }
        if (s.scd) {
            MULTICH_CREATE_LINK(kScdScaler, &scaler, sizeof scaler);
            MULTICH_CREATE_LINK(kScdNsf, &nsf, sizeof nsf);
            MULTICH_CREATE_LINK(kScdFramesOut, &scdFramesOut, sizeof scdFramesOut);
            MULTICH_CREATE_LINK(kScdFramesIn, &scdFramesIn, sizeof scdFramesIn);
            MULTICH_CREATE_LINK(kScdAlg, scdAlg.get(), sizeof *scdAlg);
            MULTICH_CREATE_LINK(kDspBitsOut, &dspBitsOut, sizeof dspBitsOut);
            MULTICH_CREATE_LINK(kScdBitsInHost, &scdBitsIn, sizeof scdBitsIn);
        }
    }
    MULTICH_CREATE_LINK(kIpcOutVpss, &ipcOutVpss, sizeof ipcOutVpss);
    MULTICH_CREATE_LINK(kIpcInVideo, &ipcInVideo, sizeof ipcInVideo);
    MULTICH_CREATE_LINK(kEncoder, enc.get(), sizeof *enc);
    MULTICH_CREATE_LINK(kBitsOutVideo, &bitsOutVideo, sizeof bitsOutVideo);
    MULTICH_CREATE_LINK(s.encBitsInHost, &encBitsIn, sizeof encBitsIn);

    // 16: the decode input described as the encoder's streams.
    {
        auto info = std::make_unique<System_LinkInfo>();
        std::memset(info.get(), 0, sizeof *info);
        // Works only after step 15, because it queries the created host link. This is why the
        // decode side is built after the encode side.
        System_linkGetInfo(s.encBitsInHost, info.get());
        info->numQue = 1;
        // The host link lists all the encoder's channels, but only the primary ones serve as the
        // model for decoding. With 16 primary and 16 secondary streams, a count of 32 is cut to
        // 16.
        if (info->queInfo[0].numCh > primary)
            info->queInfo[0].numCh = primary;
        std::printf("Reducing bitsProducerLinkInfo.numCh to %d\n", static_cast<int>(info->queInfo[0].numCh));
        MultiCh_setIpcLinkInQueInfo(bitsOutHost.get(), &info->queInfo[0]);
    }
    for (uint32_t i = 0; i < 5; ++i)
        bitsOutHost->numBufPerCh[i] = 8;
    const uint32_t decChannels = gVdecModuleContext.vdecConfig.numChn;
    MULTICH_ASSERT(decChannels <= DEC_LINK_MAX_CH);
    // Bounds each loop over decode channel arrays below, whatever count is configured.
    const uint32_t numDec = std::min<uint32_t>(decChannels, DEC_LINK_MAX_CH);
    // Replaces the sizes copied from the encoder by the configured maxima. It must run before step
    // 17, which takes the decoder's size limits from these same entries.
    if (gVdecModuleContext.vdecConfig.decChnParamsOverride) {
        for (uint32_t c = 0; c < numDec; ++c) {
            System_LinkChInfo& ci = bitsOutHost->inQueInfo.chInfo[c];
            std::memset(&ci, 0, sizeof ci);
            ci.width = gVdecModuleContext.vdecConfig.decChannelParams[c].maxWidth;
            ci.height = gVdecModuleContext.vdecConfig.decChannelParams[c].maxHeight;
            ci.word11 = 1;
        }
    }
    // There is no previous link: the host supplies the bitstream for this one itself.
    MultiCh_connectIpc(&bitsOutHost->baseCreateParams, kInvalid, 0, kBitsInVideo);
    MultiCh_connectIpc(&bitsInVideo, kBitsOutHost, 0, kDecoder);
    MultiCh_initIpcOutLinkPrm(&bitsInVideo, 1);

    // 17: decoder and its way back to the VPSS.
    setIn(&dec->inQueParams, kBitsInVideo, 0);
    dec->outQueParams.nextLink = kIpcOutVideo;
    // The size limits come from the host link's description, while rate and bit rate come from the
    // channel's configuration. If the description says 704x576, the decoder is set up for pictures
    // up to 704x576.
    for (uint32_t c = 0; c < numDec; ++c) {
        DecLink_ChCreateParams& e = dec->chCreateParams[c];
        const Vdec_ChnParams& v = gVdecModuleContext.vdecConfig.decChannelParams[c];
        e.format = 9;
        e.profile = 3;
        e.targetMaxWidth = bitsOutHost->inQueInfo.chInfo[c].width;
        e.targetMaxHeight = bitsOutHost->inQueInfo.chInfo[c].height;
        e.defaultFrameRate = v.targetFrameRate;
        e.defaultBitRate = v.targetBitRate;
        e.word28 = 1;
        e.word44 = 1;
    }
    MultiCh_connectIpc(&ipcOutVideo, kDecoder, 0, kIpcInVpss);
    MultiCh_setIpcNotify(&ipcOutVideo, 0, 1, 1);
    MultiCh_connectIpc(&ipcInVpss, kIpcOutVideo, 0, kMergeDisp);
    MultiCh_setIpcNotify(&ipcInVpss, 1, 0, 1);

    // 18: display merge and duplicator.
    mergeDisp.numInQue = 3;
    // Previews of DEI 0 and DEI 1 come first and the decoded streams last. Steps 22 and 23 query
    // the start number each input received instead of assuming it.
    setIn(&mergeDisp.inQueParams[0], kDei[0], 0);
    setIn(&mergeDisp.inQueParams[1], kDei[1], 0);
    setIn(&mergeDisp.inQueParams[2], kIpcInVpss, 0);
    mergeDisp.outQueParams.nextLink = kDupDisp;
    setIn(&dupDisp.inQueParams, kMergeDisp, 0);
    dupDisp.numOutQue = 2;
    // Both mosaics receive the complete merged set; each layout picks its own channels from it.
    dupDisp.outQueParams[0].nextLink = kSwMs[0];
    dupDisp.outQueParams[1].nextLink = kSwMs[1];

    // 19, 20: mosaics, AV sync and displays.
    const Vdis_Params& vdis = gVdisModuleContext.vdisConfig;
    for (uint32_t i = 0; i < 2; ++i) {
        SwMsLink_CreateParams& m = s.swMsPrm[i];
        m.word0 = 1;
        m.word4 = 5;
        setIn(&m.inQueParams, kDupDisp, i);
        m.outQueParams.nextLink = kDisplay[i];
        m.maxOutRes = 13;
        // The mosaic and its display are given the same resolution, the one configured for the
        // device, so the rendered picture fits the output.
        m.outRes = vdis.deviceParams[kSwMsDevice[i]].resolution;
        m.word1476 = 0;
        m.word1480 = vdis.word20;
        m.word1484 = 4;
        m.word1492 = 1;
        m.word1496 = 1;
        MultiCh_setSwMsDefaultLayout(i, &m, 0);
        mulich_progressive_set_avsync_prm(i, kSwMsDevice[i]);
        display[i].numInputQue = 1;
        setIn(&display[i].inQueParams[0], kSwMs[i], 0);
        display[i].displayRes = m.outRes;
        display[i].word32 = 5;
    }
    // This display bypasses the mosaics and takes the raw capture from duplicator queue 1.
    display[2].numInputQue = 1;
    setIn(&display[2].inQueParams[0], kDupCap, 1);
    display[2].displayRes = vdis.deviceParams[VDIS_DEV_SD].resolution;
    display[2].word32 = 5;

    // 21: create the decode and display side.
    MULTICH_CREATE_LINK(kBitsOutHost, bitsOutHost.get(), sizeof *bitsOutHost);
    MULTICH_CREATE_LINK(kBitsInVideo, &bitsInVideo, sizeof bitsInVideo);
    MULTICH_CREATE_LINK(kDecoder, dec.get(), sizeof *dec);
    MULTICH_CREATE_LINK(kIpcOutVideo, &ipcOutVideo, sizeof ipcOutVideo);
    MULTICH_CREATE_LINK(kIpcInVpss, &ipcInVpss, sizeof ipcInVpss);
    MULTICH_CREATE_LINK(kMergeDisp, &mergeDisp, sizeof mergeDisp);
    MULTICH_CREATE_LINK(kDupDisp, &dupDisp, sizeof dupDisp);
    MULTICH_CREATE_LINK(kSwMs[0], &s.swMsPrm[0], sizeof s.swMsPrm[0]);
    MULTICH_CREATE_LINK(kSwMs[1], &s.swMsPrm[1], sizeof s.swMsPrm[1]);
    for (uint32_t i = 0; i < 3; ++i)
        MULTICH_CREATE_LINK(kDisplay[i], &display[i], sizeof display[i]);

    // 22 - 24: channel maps, the DEI previews' ranges and the mosaics.
    multich_progressive_set_dec2disp_chmap();
    multich_progressive_get_dei_preview_info();
    // Published only now, when the links and ranges the function works with exist. Delete sets the
    // pointer back to null.
    gVdisModuleContext.setMosaicFxn = multich_progressive_set_mosaic;
    for (uint32_t dev : {uint32_t(VDIS_DEV_HDMI), uint32_t(VDIS_DEV_DVO2)}) {
        auto m = std::make_unique<Vdis_MosaicParams>();
        // Reads each device's current mosaic and sets it again unchanged, so that the stored
        // setting is applied to the newly created chain.
        Vdis_getMosaicParams(dev, m.get());
        Vdis_setMosaicParams(dev, m.get());
    }
    return OSA_SOK;
}

// Deletes the links beginning with the capture source, testing the same saved flags as create. It
// then withdraws the mosaic function and returns the shared state to its defaults.
void MultiCh_deleteProgressiveVcapVencVdecVdis()
{
    Progressive& s = ctx();
    gVdecModuleContext.ipcBitsInRTOSId = kBitsInVideo;
    gVdecModuleContext.ipcBitsOutHLOSId = kBitsOutHost;

    System_linkDelete(kCapture);
    // True for either OSD position, because create reduced this flag to whether the links are
    // really built. The same three links are used in both cases.
    if (s.osd) {
        System_linkDelete(kOsdFramesOut);
        System_linkDelete(kOsdFramesIn);
        System_linkDelete(kOsdAlg);
    }
    // The select link exists only if OSD does not sit ahead of the DEIs.
    if (!s.osdBeforeDei)
        System_linkDelete(kSelect);
    if (s.scd)
        for (uint32_t id : {kScdScaler, kScdNsf, kScdFramesOut, kScdFramesIn, kScdAlg, kDspBitsOut, kScdBitsInHost})
            System_linkDelete(id);
    for (uint32_t id : {kDei[0], kDei[1], kIpcOutVpss, kIpcInVideo, kEncoder, kBitsOutVideo, s.encBitsInHost, kBitsOutHost,
                        kBitsInVideo, kDecoder, kIpcOutVideo, kIpcInVpss, kSwMs[0], kSwMs[1], kDisplay[0], kDisplay[1],
                        kDisplay[2], kDupEnc, kDupDisp})
        System_linkDelete(id);
    if (s.secondary)
        System_linkDelete(kDupSec);
    System_linkDelete(kDupCap);
    System_linkDelete(kMergeEnc);
    if (s.secondary) {
        System_linkDelete(kMergeSec);
        System_linkDelete(kMergeAll);
    }
    System_linkDelete(kMergeDisp);

    MultiCh_setCoreStatistics(0, 1, 0);
    Vcap_deleteVideoDecoder();
    // Cleared so that a later mosaic request cannot reach a chain whose links are gone.
    gVdisModuleContext.setMosaicFxn = nullptr;
    // Comes last because s.encBitsInHost and the flags above decide which links are deleted. It
    // also empties the layouts and DEI ranges, so the next create starts from nothing.
    s = Progressive();
}

namespace {

// Searches the stored layout for the first window showing a channel of the merged numbering. It
// returns the invalid id if there is none, which the callers take to mean that the channel is not
// visible on that display. If a channel fills several windows, only the first counts.
uint32_t multich_progressive_get_swms_window_num(uint32_t display, uint32_t channel)
{
    const SwMsLink_LayoutPrm& l = ctx().mosaicLayout[std::min<uint32_t>(display, 2)];
    const uint32_t n = std::min<uint32_t>(l.numWin, SYSTEM_SW_MS_MAX_WIN);
    for (uint32_t w = 0; w < n; ++w)
        if (l.winInfo[w].channelNum == channel)
            return w;
    return SYSTEM_SW_MS_INVALID_ID;
}

// Returns the size of the first window showing the channel. The outputs are zeroed beforehand, so
// a channel without a window gives 0 x 0.
void multich_progressive_get_swms_channel_out_resolution(uint32_t display, uint32_t channel, uint32_t* width,
                                                         uint32_t* height)
{
    *width = 0;
    *height = 0;
    const uint32_t winNum = multich_progressive_get_swms_window_num(display, channel);
    MULTICH_ASSERT(winNum != SYSTEM_SW_MS_INVALID_ID);
    if (winNum == SYSTEM_SW_MS_INVALID_ID)
        return;
    const SwMsLink_LayoutWinInfo& w = ctx().mosaicLayout[std::min<uint32_t>(display, 2)].winInfo[winNum];
    *width = w.width;
    *height = w.height;
}

// Collects the channels of DEI k that neither mosaic shows. Windows are searched by merged number,
// but the list holds the DEI's own numbers, as its commands expect. With startChNum 8 and i = 3
// the search is for channel 11 and the entry is 3.
void multich_progressive_get_invisible_deipreview_channels_list(uint32_t k, uint32_t* list, uint32_t* numInvisibleCh,
                                                                uint32_t maxCh)
{
    const Progressive& s = ctx();
    *numInvisibleCh = 0;
    const uint32_t hdmi = displayIndex(VDIS_DEV_HDMI), dvo2 = displayIndex(VDIS_DEV_DVO2);
    for (uint32_t i = 0; i < s.deiChRange[k].numCh; ++i) {
        const uint32_t c = s.deiChRange[k].startChNum + i;
        if (multich_progressive_get_swms_window_num(hdmi, c) != SYSTEM_SW_MS_INVALID_ID ||
            multich_progressive_get_swms_window_num(dvo2, c) != SYSTEM_SW_MS_INVALID_ID)
            continue;
        MULTICH_ASSERT(*numInvisibleCh < maxCh);
        // The list has room for maxCh entries. The check repeats the assertion so that a surplus
        // channel ends the search instead of being written past the end.
        if (*numInvisibleCh >= maxCh)
            return;
        list[(*numInvisibleCh)++] = i;
    }
}

// Sets the preview size of merged channel c on DEI k to suit the windows that show it, then its
// frame rate. The layout being applied must already be stored, since the window sizes are read
// from there. As one DEI output serves both mosaics, the size has to satisfy the larger of the two
// windows.
void multich_progressive_map_swms2deiprms(uint32_t dev, uint32_t k, uint32_t c)
{
    Progressive& s = ctx();
    const uint32_t display = displayIndex(dev);
    uint32_t width = 0, height = 0;
    multich_progressive_get_swms_channel_out_resolution(display, c, &width, &height);
    MULTICH_ASSERT((width != 0) && (height != 0));
    // From merged to DEI numbering: with startChNum 8, channel 11 becomes 3. The check that
    // follows protects the chInfo array.
    const uint32_t deiCh = c - s.deiChRange[k].startChNum;
    if (deiCh >= SYSTEM_MAX_CH_PER_OUT_QUE)
        return;
    const System_LinkChInfo& full = s.deiLinkInfo[k].queInfo[0].chInfo[deiCh];
    // Reduces only if the window is smaller than the full preview in both directions. With a full
    // size of 704x480, a window of 352x240 passes, while 800x240 fails and the full 704x480 is
    // kept.
    if (width < full.width && height < full.height) {
        const uint32_t other = displayIndex(dev == VDIS_DEV_HDMI ? VDIS_DEV_DVO2 : VDIS_DEV_HDMI);
        if (multich_progressive_get_swms_window_num(display, c) != SYSTEM_SW_MS_INVALID_ID &&
            multich_progressive_get_swms_window_num(other, c) != SYSTEM_SW_MS_INVALID_ID) {
            uint32_t otherWidth = 0, otherHeight = 0;
            multich_progressive_get_swms_channel_out_resolution(other, c, &otherWidth, &otherHeight);
            MULTICH_ASSERT((otherWidth != 0) && (otherHeight != 0));
            // Limits the other window to the full preview size before the comparison, so that a
            // large window there cannot demand upscaling: 960x540 counts as 704x480.
            if (otherWidth > full.width || otherHeight > full.height) {
                otherWidth = std::min(otherWidth, full.width);
                otherHeight = std::min(otherHeight, full.height);
            }
            // Width and height are maximised separately. Windows of 352x240 here and 640x200 there
            // give 640x240, which covers both.
            width = std::max(width, otherWidth);
            height = std::max(height, otherHeight);
        }
    } else {
        width = full.width;
        height = full.height;
    }
    std::printf("MULTICH_PROGRESSIVE_DVR:DEI Preview Output resolution matching SwMs window.DEI_LINKID[0x%X],CHNUM[%d],"
                "Width[%d]:Height[%d]\n",
                static_cast<unsigned>(s.deiChRange[k].linkId), static_cast<int>(deiCh), static_cast<int>(width),
                static_cast<int>(height));
    // The strides remain those of the full-size output, so a smaller picture is still written with
    // the original line spacing.
    DeiLink_chDynamicSetOutRes res{0, deiCh, width, height, {full.lineStride[0], full.lineStride[1], full.lineStride[2]}};
    int32_t status = System_linkControl(s.deiChRange[k].linkId, DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &res, sizeof res, 1);
    MULTICH_ASSERT(status == 0);
    // Requests 30 pictures per second from the field rate of 50 or 60. This also restarts a
    // channel that an earlier layout had stopped with an output rate of 0.
    DeiLink_ChFpsParams fps{deiCh, 0, s.deiFieldRate, 30};
    status = System_linkControl(s.deiChRange[k].linkId, DEI_LINK_CMD_SET_FRAME_RATE, &fps, sizeof fps, 1);
    MULTICH_ASSERT(status == 0);
}

// Stops the preview of channels shown on neither mosaic by setting their output rate to 0. The
// other DEI outputs keep running, as the command names output queue 0. A channel that reappears in
// a layout is started again by multich_progressive_map_swms2deiprms.
void multich_progressive_disable_invisible_deipreview_channels()
{
    Progressive& s = ctx();
    for (uint32_t k = 0; k < 2; ++k) {
        // One DEI handles at most eight channels here, so eight entries are enough; the size is
        // passed along as the limit.
        uint32_t list[kDeiChannels];
        uint32_t count = 0;
        multich_progressive_get_invisible_deipreview_channels_list(k, list, &count, kDeiChannels);
        for (uint32_t i = 0; i < count; ++i) {
            std::printf("MULTICH_PROGRESSIVE_DVR:DEI Preview Output disable invisible channel.DEI_LINKID[0x%X],CHNUM[%d]\n",
                        static_cast<unsigned>(s.deiChRange[k].linkId), static_cast<int>(list[i]));
            DeiLink_ChFpsParams fps{list[i], 0, s.deiFieldRate, 0};
            System_linkControl(s.deiChRange[k].linkId, DEI_LINK_CMD_SET_FRAME_RATE, &fps, sizeof fps, 1);
        }
    }
}

// Sorts the configured decode channels into the visible and invisible lists of the shared state.
// Only the counts are returned, and they say how many entries are current; anything beyond them
// may be from an earlier layout.
void multich_progressive_get_decode_visibility_channels_list(uint32_t* numVisibleCh, uint32_t* numInvisibleCh)
{
    Progressive& s = ctx();
    const uint32_t maxVisibleCh = kMaxDecodeChannels, maxInvisibleCh = kMaxDecodeChannels;
    *numVisibleCh = 0;
    *numInvisibleCh = 0;
    const uint32_t hdmi = displayIndex(VDIS_DEV_HDMI), dvo2 = displayIndex(VDIS_DEV_DVO2);
    const uint32_t n = std::min<uint32_t>(gVdecModuleContext.vdecConfig.numChn, VDEC_CHN_MAX);
    for (uint32_t c = 0; c < n; ++c) {
        // Windows use merged channel numbers, so each decode channel is translated first. If the
        // decoded streams start at 16, decode channel 3 is looked up as 19. Both devices must
        // agree on the number, since one lookup value serves both mosaics.
        uint32_t swmsChNum = 0, swmsChNumSD = 0;
        MultiCh_getDec2DispMap(VDIS_DEV_HDMI, c, &swmsChNum);
        MultiCh_getDec2DispMap(VDIS_DEV_DVO2, c, &swmsChNumSD);
        MULTICH_ASSERT(swmsChNum == swmsChNumSD);
        // Being shown on either mosaic is enough. The decoder feeds both, so a channel may stop
        // only when neither layout contains it.
        const bool visible = multich_progressive_get_swms_window_num(hdmi, swmsChNum) != SYSTEM_SW_MS_INVALID_ID ||
                             multich_progressive_get_swms_window_num(dvo2, swmsChNum) != SYSTEM_SW_MS_INVALID_ID;
        if (visible) {
            MULTICH_ASSERT(*numVisibleCh < maxVisibleCh);
            if (*numVisibleCh < maxVisibleCh)
                s.visibleDecCh[(*numVisibleCh)++] = c;
        } else {
            MULTICH_ASSERT(*numInvisibleCh < maxInvisibleCh);
            if (*numInvisibleCh < maxInvisibleCh)
                s.invisibleDecCh[(*numInvisibleCh)++] = c;
        }
    }
}

// Carries out the lists left by multich_progressive_get_decode_visibility_channels_list, so it
// must run directly after it with the counts it returned. Channels are enabled before others are
// disabled, and the commands are sent for the whole list, even for channels already in the right
// state.
void multich_progressive_enable_visible_decode_channels(uint32_t numVisible, uint32_t numInvisible)
{
    Progressive& s = ctx();
    for (uint32_t i = 0; i < numVisible; ++i) {
        std::printf("MULTICH_PROGRESSIVE_DVR:Decode enable visible channel.DEC_LINKID[0x%X],CHNUM[%d]\n",
                    static_cast<unsigned>(kDecoder), static_cast<int>(s.visibleDecCh[i]));
        DecLink_ChannelInfo ci{s.visibleDecCh[i]};
        const int32_t status = System_linkControl(kDecoder, DEC_LINK_CMD_ENABLE_CHANNEL, &ci, sizeof ci, 1);
        MULTICH_ASSERT(status == 0);
    }
    for (uint32_t i = 0; i < numInvisible; ++i) {
        std::printf("MULTICH_PROGRESSIVE_DVR:Decode disable invisible channel.DEC_LINKID[0x%X],CHNUM[%d]\n",
                    static_cast<unsigned>(kDecoder), static_cast<int>(s.invisibleDecCh[i]));
        DecLink_ChannelInfo ci{s.invisibleDecCh[i]};
        const int32_t status = System_linkControl(kDecoder, DEC_LINK_CMD_DISABLE_CHANNEL, &ci, sizeof ci, 1);
        MULTICH_ASSERT(status == 0);
    }
}

// Applies a layout to one display: stores it, fits the DEI previews to the windows, switches the
// mosaic, then stops the DEI and decoder channels nobody sees. The steps in between find windows
// through the stored layout, so it must be filled first. Returns -1, with the stored layout
// untouched, for an unknown display, a null layout or a display without a mosaic link.
int32_t multich_progressive_set_mosaic(uint32_t vdisDevId, const Vdis_MosaicParams* mosaic)
{
    Progressive& s = ctx();
    const uint32_t idx = Vdis_getDisplayId(vdisDevId);
    if (idx >= 3 || !mosaic || gVdisModuleContext.swMsId[std::min<uint32_t>(idx, 3)] == kInvalid)
        return -1;
    const uint32_t swMsId = gVdisModuleContext.swMsId[idx];
    SwMsLink_LayoutPrm& layout = s.mosaicLayout[idx];
    // Windows beyond numWin and fields not set below are zero, so nothing of the previous layout
    // is carried over.
    std::memset(&layout, 0, sizeof layout);
    layout.onlyCh2WinMapChanged = mosaic->onlyChnMapChanged;
    // Cuts the count to the size of the window arrays before anything is indexed with it.
    const uint32_t numWin = std::min<uint32_t>(mosaic->numberOfWindows, VDIS_MOSAIC_WIN_MAX);
    MULTICH_ASSERT(mosaic->numberOfWindows <= VDIS_MOSAIC_WIN_MAX);
    layout.numWin = numWin;
    layout.outputFPS = mosaic->outputFPS;
    for (uint32_t w = 0; w < numWin; ++w) {
        SwMsLink_LayoutWinInfo& win = layout.winInfo[w];
        win.channelNum = mosaic->chnMap[w];
        win.word1 = 0xffffffffu;
        win.word2 = 0xffffffffu;
        win.startX = mosaic->winList[w].startX;
        win.startY = mosaic->winList[w].startY;
        win.width = mosaic->winList[w].width;
        win.height = mosaic->winList[w].height;
        win.bypass = 0;
    }
    for (uint32_t w = 0; w < numWin; ++w) {
        const uint32_t c = layout.winInfo[w].channelNum;
        // Channel numbers outside the display configuration are not passed to the Vdis calls; such
        // a window keeps the number it was given.
        if (c < gVdisModuleContext.vdisConfig.numChannels) {
            Vdis_setChn2WinMap(vdisDevId, c, w);
            // The window keeps its place and size but no longer names a channel, so the lookups do
            // not count it as showing one.
            if (!Vdis_isChnEnabled(vdisDevId, c))
                layout.winInfo[w].channelNum = SYSTEM_SW_MS_INVALID_ID;
        }
        // Looks for the DEI whose preview range contains the channel. A decoded stream lies
        // outside both ranges and is left alone here; its visibility is handled after the layout
        // switch.
        for (uint32_t k = 0; k < 2; ++k) {
            const DeiChRange& r = s.deiChRange[k];
            if (c >= r.startChNum && c < r.startChNum + r.numCh && r.linkId != kInvalid) {
                multich_progressive_map_swms2deiprms(vdisDevId, k, c);
                break;
            }
        }
    }
    auto adjusted = std::make_unique<Vdis_MosaicParams>(*mosaic);
    Vdis_adjustMosaicParams(vdisDevId, adjusted.get());
    // The link may answer in the block: the stored layout stays as sent.
    auto sent = std::make_unique<SwMsLink_LayoutPrm>(layout);
    System_linkControl(swMsId, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, sent.get(), sizeof *sent, 1);
    // Comes after the switch, so that channels shown only by the previous layout are still running
    // until the mosaic has stopped using them.
    multich_progressive_disable_invisible_deipreview_channels();
    // Without decode channels there is nothing to sort or to command.
    if (gVdecModuleContext.vdecConfig.numChn > 0) {
        uint32_t numVisible = 0, numInvisible = 0;
        multich_progressive_get_decode_visibility_channels_list(&numVisible, &numInvisible);
        multich_progressive_enable_visible_decode_channels(numVisible, numInvisible);
    }
    return 0;
}

}  // namespace
