// HD-SDI DVR chain: an SD and an HD capture port whose frames all visit the
// host first, split into a de-interlaced and a scaled path, re-selected for
// encoding with per-channel codecs; five decoded channels shown one at a
// time on HDMI and DVO2. Every link created is listed and deleted from the
// list.
#include "multich_usecase_priv.h"
#include "multich_usecases_b.h"

#include "link_api/sclrLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"

#include "link_api/captureLink.h"
#include "link_api/decLink.h"
#include "link_api/deiLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mergeLink.h"
#include "link_api/selectLink.h"
#include "mfw_avsync.h"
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

const char kMultichUnit[] = "multich_hd_sdi_dvr.c";
constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;

// These names fix which system link plays each part in the chain. MultiCh_createHdSdiDVR copies
// them into the module contexts, and the create records use them to name neighbours, so a link can
// be named as a next link before it has been created.
constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kFramesOutHostward = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kFramesInHost = SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0;
constexpr uint32_t kDei28 = SYSTEM_LINK_ID_DEI_2;
constexpr uint32_t kDei29 = SYSTEM_LINK_ID_DEI_3;
constexpr uint32_t kScaler = SYSTEM_LINK_ID_SCLR_0;
constexpr uint32_t kEnc = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kBitsOutVideo = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kDec = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kBitsInVideo = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kBitsOutHost = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
// The codec numbers stored in encChannel2CodecTypeMap. The encoder setup compares against them and
// the decoder setup copies them straight into the channel format, so both ends of the chain read
// the same values.
constexpr uint32_t kCodecH264 = 9;
constexpr uint32_t kCodecMjpeg = 24;  // IVIDEO_MJPEG
// The decoder loop reads encChannel2CodecTypeMap with indices below this count. The map has five
// entries, so raising this number means extending the map as well.
constexpr uint32_t kNumDecCh = 5;
// The displays of this chain: VDIS devices 0 (HDMI) and 2 (DVO2).
constexpr uint32_t kDevices[2] = {VDIS_DEV_HDMI, VDIS_DEV_DVO2};
// Parallel to kDevices: entry i belongs to device kDevices[i]. The same i is also the output queue
// of the display dup link that feeds this mosaic, so the order of the three tables and of the
// dup's next links must stay in step.
constexpr uint32_t kSwMsOfDevice[2] = {SYSTEM_LINK_ID_SW_MS_0, SYSTEM_LINK_ID_SW_MS_1};
constexpr uint32_t kDisplayOfDevice[2] = {SYSTEM_LINK_ID_DISPLAY_0, SYSTEM_LINK_ID_DISPLAY_1};

// State of the one instance of this chain, shared by creation, the runtime switches and deletion.
// Link ids hold kInvalid until MultiCh_createHdSdiDVR fills them in and go back to kInvalid in
// MultiCh_deleteHdSdiDVR; the remaining fields keep their last values after deletion.
struct HdSdiDvrContext {
    uint32_t mergeEncodeId = kInvalid;     // SYSTEM_LINK_ID_MERGE_VPSS_0
    uint32_t mergePreEncodeId = kInvalid;  // SYSTEM_LINK_ID_MERGE_VPSS_1
    uint32_t dupDisplayId = kInvalid;      // SYSTEM_LINK_ID_DUP_0
    uint32_t ipcOutVpssId = kInvalid;
    uint32_t ipcInVpssId = kInvalid;
    uint32_t ipcOutVideoId = kInvalid;
    uint32_t ipcInVideoId = kInvalid;
    uint32_t selectPreDeiId = kInvalid;     // SYSTEM_LINK_ID_SELECT_0
    uint32_t selectPreEncodeId = kInvalid;  // SYSTEM_LINK_ID_SELECT_1
    uint32_t createdLinkCount = 0;
    // Ids of the links made through createAndRegister. Its size is the limit handed to the create
    // helper, so it must have room for the whole chain.
    uint32_t createdLinks[64] = {};
    CaptureLink_CreateParams captureRecord = {};
    // Codec per channel: 0, 1 and 4 are H.264, 2 and 3 are MJPEG. The encoder and the decoder
    // setup both read it, so changing an entry changes what is encoded and what the decoder
    // expects together.
    uint32_t encChannel2CodecTypeMap[5] = {kCodecH264, kCodecH264, kCodecMjpeg, kCodecMjpeg, kCodecH264};
    // Copy of what the host bitstream input reports once the encoder side exists. It describes the
    // streams to the decode half, which therefore has to be built after the encode half.
    System_LinkInfo ipcBitsInLinkInfo = {};
    // Channel count seen when the pre-DEI select was set up. The runtime switch reuses it instead
    // of asking the link again.
    uint32_t numPreDeiSelectInputChannels = 0;
    // Start and length of the range that the pre-encode select's channels occupy in the encode
    // merge. Both are read back from the merge at the end of creation.
    uint32_t encodeSwitchStartCh = 0;
    uint32_t encodeSwitchNumCh = 0;
    // Fields per second: 50 for PAL, otherwise 60. The mosaic and DEI frame rates are half of
    // this, 25 or 30.
    uint32_t fieldRate = 60;
    // Last layout per display, indexed by Vdis_getDisplayId. Decode visibility is worked out from
    // these copies, so whatever changes a mosaic must update its entry here first.
    SwMsLink_LayoutPrm mosaicLayout[3] = {};
};

HdSdiDvrContext gHDSDIDVRUsecaseContext;

// Capacity of both the visible and the invisible channel array in
// multich_hdsdidvr_enable_visible_decode_channels.
constexpr uint32_t kMaxVisible = 64;

// Every link goes through the created-link list: one the list has no room
// for is reported and not created, so the deleter's walk deletes every link
// that exists.
int32_t createAndRegister(uint32_t linkId, void* rec, uint32_t size)
{
    // The record travels as an untyped pointer plus a size, so the caller must pair the link id
    // with the create struct that link expects. The count is passed by address because the helper
    // shares it with the list.
    HdSdiDvrContext* pContext = &gHDSDIDVRUsecaseContext;
    return MultiCh_createListedLink(pContext->createdLinks, OSA_ARRAYSIZE(pContext->createdLinks),
                                    &pContext->createdLinkCount, linkId, rec, size, kMultichUnit,
                                    "multich_hdsdidvr_register_created_link", __LINE__);
}

// A link's info; numQue 0 when it could not be read.
std::unique_ptr<System_LinkInfo> linkInfo(uint32_t linkId, int32_t* status)
{
    auto info = std::make_unique<System_LinkInfo>();
    // Zeroing first means a failed query that writes nothing yields no queues and no channels
    // instead of leftover memory.
    std::memset(info.get(), 0, sizeof *info);
    *status = System_linkGetInfo(linkId, info.get());
    // The counts come from another link and are used by callers as loop limits. Capping them here,
    // and the channel counts below, lets callers index the queue and channel arrays without
    // checking again.
    if (info->numQue > SYSTEM_MAX_OUT_QUE)
        info->numQue = SYSTEM_MAX_OUT_QUE;
    for (System_LinkQueInfo& q : info->queInfo)
        if (q.numCh > SYSTEM_MAX_CH_PER_OUT_QUE)
            q.numCh = SYSTEM_MAX_CH_PER_OUT_QUE;
    return info;
}

// Fills the select that splits the first frame path: queue 0 goes to the de-interlacer kDei28 and
// queue 1 to the scaler. It queries kFramesOutHostward for the channel count, so that link has to
// be created before this runs.
void multich_hdsdidvr_set_select_predei_prm(SelectLink_CreateParams* select)
{
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    int32_t status = 0;
    const auto selectPrevLinkInfo = linkInfo(kFramesOutHostward, &status);
    const uint32_t prevLinkQueId = 0;
    MULTICH_ASSERT_TEXT(status == OSA_SOK, "status == OSA_SOK");
    MULTICH_ASSERT_TEXT(selectPrevLinkInfo->numQue > prevLinkQueId, "selectPrevLinkInfo.numQue > prevLinkQueId");
    // With no readable queue the count falls to 0, and both output queues are then described as
    // empty.
    const uint32_t n = selectPrevLinkInfo->numQue > prevLinkQueId ? selectPrevLinkInfo->queInfo[0].numCh : 0;
    ctx.numPreDeiSelectInputChannels = n;
    select->numOutQue = 2;
    select->inQueParams = {kFramesOutHostward, 0};
    select->outQueParams[0].nextLink = kDei28;
    select->outQueParams[1].nextLink = kScaler;
    // Both queues get the same identity map, so with n = 4 the de-interlacer and the scaler are
    // each described with channels 0 to 3. multich_hdsdidvr_select_all_progressive_encode later
    // empties queue 1.
    for (uint32_t q = 0; q < 2; q++) {
        SelectLink_OutQueChInfo& info = select->outQueChInfo[q];
        info.outQueId = q;
        info.numOutCh = n;
        for (uint32_t c = 0; c < n; c++)
            info.inChNum[c] = c;
    }
}

// Fills the select that picks which version of the pictures is encoded. Its input merge carries
// the de-interlaced and the scaled copy of the same channels, so half of them are passed on. The
// merge must already exist, because its channel count is read here.
void multich_hdsdidvr_set_select_preencode_prm(SelectLink_CreateParams* select)
{
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    int32_t status = 0;
    const auto selectPrevLinkInfo = linkInfo(ctx.mergePreEncodeId, &status);
    MULTICH_ASSERT_TEXT(status == OSA_SOK, "status == OSA_SOK");
    MULTICH_ASSERT_TEXT(selectPrevLinkInfo->numQue == 1, "selectPrevLinkInfo.numQue == 1");
    const uint32_t b = selectPrevLinkInfo->queInfo[0].numCh;
    select->numOutQue = 1;
    select->inQueParams = {ctx.mergePreEncodeId, 0};
    select->outQueParams[0].nextLink = ctx.mergeEncodeId;
    select->outQueChInfo[0].outQueId = 0;
    // The merge lists kDei28 before the scaler, so the first half is the de-interlaced copy. With
    // 4 source channels b is 8, and channels 0 to 3 are chosen.
    select->outQueChInfo[0].numOutCh = b / 2;
    for (uint32_t c = 0; c < b / 2; c++)
        select->outQueChInfo[0].inChNum[c] = c;
}

// Sets up one encoder channel per main and second stream, taking the codec from
// encChannel2CodecTypeMap. The stream counts come from the encoder module's configuration, which
// must be in place before the chain is created.
void multich_hdsdidvr_set_enclink_prm(EncLink_CreateParams* enc)
{
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    const Venc_Params& p = gVencModuleContext.vencConfig;
    // Added in 64 bits so that two large counts cannot wrap round to a small total and slip past
    // the table check in the loop.
    const uint64_t total = uint64_t(p.mainStreamChannels) + p.secondStreamChannels;
    for (uint64_t i = 0; i < total; i++) {
        MULTICH_ASSERT_TEXT(i < OSA_ARRAYSIZE(gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap),
                       "i < OSA_ARRAYSIZE(gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap)");
        // Repeats the asserted condition so that the table lookup stays in range even where the
        // assertion lets execution go on. Streams from index 5 upward are left as the caller
        // zeroed them.
        if (i >= OSA_ARRAYSIZE(ctx.encChannel2CodecTypeMap))
            break;
        const uint32_t c = static_cast<uint32_t>(i);
        if (ctx.encChannel2CodecTypeMap[c] == kCodecH264) {
            MultiCh_fillEncChannel(&enc->chCreateParams[c], c, VENC_CODEC_H264);
            continue;
        }
        MULTICH_ASSERT_TEXT(kCodecMjpeg == gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap[c],
                       "IVIDEO_MJPEG == gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap[i]");
        MultiCh_fillEncChannel(&enc->chCreateParams[c], c, VENC_CODEC_MJPEG);
        // Has to come after MultiCh_fillEncChannel, since this value is meant to replace whatever
        // bit rate the helper put in the record for an MJPEG channel.
        enc->chCreateParams[c].targetBitRate = 3000000;
    }
    enc->numBufPerClass[0] = 5;
}

// Reads the stored synchronisation settings of one display, completes them for this chain, then
// both stores them back and hands them to the avsync module. The channel count is taken from the
// display dup link, so this must run after that link is created.
void mulich_hdsdidvr_set_avsync_prm(uint32_t device, uint32_t swMsLink, uint32_t prevLinkQueId)
{
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    AvsyncLink_SynchConfigParams cfg;
    Vdis_getAvsyncConfig(device, &cfg);
    Vsys_Params sys;
    Vsys_getParams(&sys);
    cfg.displayLinkId = Vdis_getDisplayLinkId(device);
    cfg.syncMasterLinkId = swMsLink;
    int32_t status = 0;
    const auto swmsInLinkInfo = linkInfo(ctx.dupDisplayId, &status);
    MULTICH_ASSERT_TEXT(swmsInLinkInfo->numQue > prevLinkQueId, "swmsInLinkInfo.numQue > prevLinkQueId");
    uint32_t numCh = swmsInLinkInfo->queInfo[0].numCh;
    // numCh is the limit for writing cfg.chPrm, so it is cut to the number of channels a display
    // can hold.
    if (numCh > AVSYNC_MAX_CHANNELS_PER_DISPLAY)
        numCh = AVSYNC_MAX_CHANNELS_PER_DISPLAY;
    cfg.numCh = numCh;
    cfg.word16 = kInvalid;
    for (uint32_t i = 0; i < numCh; i++) {
        AvsyncLink_ChPrm& ch = cfg.chPrm[i];
        ch.audioPresent = i;
        ch.avsyncEnable = sys.avsyncEnable ? 1 : 0;
        ch.clkAdjustPolicy = 200;
        ch.word44 = 0;
    }
    Vdis_setAvsyncConfig(device, &cfg);
    status = Avsync_configSyncConfigInfo(&cfg);
    MULTICH_ASSERT_TEXT(status == 0, "status == 0");
}

// Channel number of a window of a stored layout, or 255.
bool layoutShows(const SwMsLink_LayoutPrm& layout, uint32_t swMsCh)
{
    // Entries past numWin are not part of the layout and must not count as a match. The cap bounds
    // the scan when the stored count is larger than a layout can have.
    const uint32_t n = layout.numWin < SYSTEM_SW_MS_MAX_WIN ? layout.numWin : SYSTEM_SW_MS_MAX_WIN;
    for (uint32_t w = 0; w < n; w++)
        if (layout.winInfo[w].channelNum == swMsCh)
            return true;
    return false;
}

// A decode channel is visible when its mosaic channel has a window on the
// HDMI or the DVO2 layout.
void multich_hdsdidvr_get_decode_visibility_channels_list(uint32_t* visibleCh, uint32_t* numVisibleCh,
                                                          uint32_t maxVisibleCh, uint32_t* invisibleCh,
                                                          uint32_t* numInvisibleCh, uint32_t maxInvisibleCh)
{
    // Sorts the configured decode channels into two lists, writing the counts through the
    // pointers. A channel goes into exactly one list, and into the visible one as soon as either
    // display shows it.
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    *numVisibleCh = 0;
    *numInvisibleCh = 0;
    uint32_t numChn = gVdecModuleContext.vdecConfig.numChn;
    if (numChn > VDEC_CHN_MAX)
        numChn = VDEC_CHN_MAX;
    for (uint32_t c = 0; c < numChn; c++) {
        uint32_t swmsChNumHDMI = SYSTEM_SW_MS_INVALID_ID, swmsChNumDVO2 = SYSTEM_SW_MS_INVALID_ID;
        MultiCh_getDec2DispMap(0, c, &swmsChNumHDMI);
        MultiCh_getDec2DispMap(2, c, &swmsChNumDVO2);
        // The lookups below use the HDMI number for both layouts, which works because the two
        // displays map decode channels alike. Giving the displays different maps would require the
        // DVO2 number in the second test.
        MULTICH_ASSERT_TEXT(swmsChNumHDMI == swmsChNumDVO2, "swmsChNumHDMI == swmsChNumDVO2");
        const bool visible = layoutShows(ctx.mosaicLayout[Vdis_getDisplayId(VDIS_DEV_HDMI)], swmsChNumHDMI) ||
                             layoutShows(ctx.mosaicLayout[Vdis_getDisplayId(VDIS_DEV_DVO2)], swmsChNumHDMI);
        if (visible) {
            MULTICH_ASSERT_TEXT(*numVisibleCh < maxVisibleCh, "*numVisibleCh < maxVisibleCh");
            // The bound is tested again after the assertion so that the write stays inside the
            // caller's array if execution continues; a channel that does not fit is left out of
            // the list.
            if (*numVisibleCh < maxVisibleCh)
                visibleCh[(*numVisibleCh)++] = c;
        } else {
            MULTICH_ASSERT_TEXT(*numInvisibleCh < maxInvisibleCh, "*numInvisibleCh < maxInvisibleCh");
            if (*numInvisibleCh < maxInvisibleCh)
                invisibleCh[(*numInvisibleCh)++] = c;
        }
    }
}

// Tells the decoder to run the channels some display shows and to stop the others. It works from
// the stored layouts and the decode-to-display maps, so both must be up to date before the call.
void multich_hdsdidvr_enable_visible_decode_channels()
{
    uint32_t visible[kMaxVisible], invisible[kMaxVisible];
    uint32_t numVisible = 0, numInvisible = 0;
    multich_hdsdidvr_get_decode_visibility_channels_list(visible, &numVisible, kMaxVisible, invisible,
                                                         &numInvisible, kMaxVisible);
    const uint32_t decId = gVdecModuleContext.decId;
    for (uint32_t i = 0; i < numVisible; i++) {
        std::printf("MULTICH_HDSDI_DVR:Decode enable visible channel.DEC_LINKID[0x%X],CHNUM[%d]\n", decId,
                    static_cast<int>(visible[i]));
        DecLink_ChannelInfo ch{visible[i]};
        const int32_t status = System_linkControl(decId, DEC_LINK_CMD_ENABLE_CHANNEL, &ch, sizeof ch, 1);
        MULTICH_ASSERT_TEXT(status == 0, "status == 0");
    }
    // Runs after the enabling loop, so during a layout change newly shown channels are started
    // before hidden ones are stopped.
    for (uint32_t i = 0; i < numInvisible; i++) {
        std::printf("MULTICH_HDSDI_DVR:Decode disable invisible channel.DEC_LINKID[0x%X],CHNUM[%d]\n", decId,
                    static_cast<int>(invisible[i]));
        DecLink_ChannelInfo ch{invisible[i]};
        const int32_t status = System_linkControl(decId, DEC_LINK_CMD_DISABLE_CHANNEL, &ch, sizeof ch, 1);
        MULTICH_ASSERT_TEXT(status == 0, "status == 0");
    }
    std::fflush(stdout);
}

void multich_hdsdidvr_set_enc_ch_params(uint32_t chNum)
{
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    MULTICH_ASSERT_TEXT(chNum < OSA_ARRAYSIZE(gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap),
                   "chNum < OSA_ARRAYSIZE(gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap)");
    // Keeps the table lookup below in range when the assertion does not stop execution: with five
    // entries, channel 4 passes and channel 5 returns here.
    if (chNum >= OSA_ARRAYSIZE(ctx.encChannel2CodecTypeMap))
        return;
    if (ctx.encChannel2CodecTypeMap[chNum] != kCodecH264)
        MULTICH_ASSERT_TEXT(kCodecMjpeg == gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap[chNum],
                       "IVIDEO_MJPEG == gHDSDIDVRUsecaseContext.encChannel2CodecTypeMap[chNum]");
}

// Replaces the channel list of one output queue on an existing select link with channels 0 to
// numCh - 1. A count of 0 leaves the queue with no channels, which is how a path is switched off.
int32_t selectSet(uint32_t linkId, uint32_t que, uint32_t numCh)
{
    SelectLink_OutQueChInfo info;
    std::memset(&info, 0, sizeof info);
    info.outQueId = que;
    // The loop below writes one map entry per channel, so the count is limited to the size of a
    // queue's channel table.
    info.numOutCh = numCh < SYSTEM_MAX_CH_PER_OUT_QUE ? numCh : SYSTEM_MAX_CH_PER_OUT_QUE;
    for (uint32_t c = 0; c < info.numOutCh; c++)
        info.inChNum[c] = c;
    return System_linkControl(linkId, SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO, &info, sizeof info, 1);
}

}  // namespace

// Routes every input channel through the de-interlacer to the encoder.
void multich_hdsdidvr_select_all_progressive_encode()
{
    // Relies on three counts that creation records: the pre-DEI channel count and the encode
    // merge's start and number. It can therefore run only after the select and merge links exist
    // and those values have been read.
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    const uint32_t n = ctx.numPreDeiSelectInputChannels;
    // The scaler queue is emptied before the de-interlacer queue is filled, so the order of these
    // two calls takes the channels off one path before putting them on the other.
    int32_t status = selectSet(ctx.selectPreDeiId, 1, 0);
    MULTICH_ASSERT_TEXT(status == OSA_SOK, "status == OSA_SOK");
    status = selectSet(ctx.selectPreDeiId, 0, n);
    MULTICH_ASSERT_TEXT(status == OSA_SOK, "status == OSA_SOK");
    // Channels 0 to n - 1 of the pre-encode merge are the de-interlaced ones, because kDei28 is
    // its first input. Reordering that merge's inputs would make this pick the scaled pictures.
    status = selectSet(ctx.selectPreEncodeId, 0, n);
    MULTICH_ASSERT_TEXT(status == OSA_SOK, "status == OSA_SOK");
    // The range the encode merge assigns to the pre-encode select must hold as many channels as
    // were selected above; otherwise the channel numbers in the loop below would not match the
    // selected pictures.
    MULTICH_ASSERT_TEXT(gHDSDIDVRUsecaseContext.encodeSwitchNumCh == gHDSDIDVRUsecaseContext.numPreDeiSelectInputChannels,
                   "gHDSDIDVRUsecaseContext.encodeSwitchNumCh == gHDSDIDVRUsecaseContext.numPreDeiSelectInputChannels");
    const uint32_t num = ctx.encodeSwitchNumCh < VENC_CHN_MAX ? ctx.encodeSwitchNumCh : VENC_CHN_MAX;
    for (uint32_t i = 0; i < num; i++)
        multich_hdsdidvr_set_enc_ch_params(ctx.encodeSwitchStartCh + i);
}

// Turns the display module's mosaic description into a mosaic link layout, stores it, sends it and
// then brings the decoder into line with it. Returns -1 when the display has no mosaic link, as
// after deletion, or when mosaic is null; otherwise returns 0.
int32_t multich_hdsdidvr_set_mosaic(uint32_t vdisDevId, const Vdis_MosaicParams* mosaic)
{
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    const uint32_t idx = Vdis_getDisplayId(vdisDevId);
    const uint32_t swMsId = gVdisModuleContext.swMsId[idx];
    if (swMsId == kInvalid || !mosaic)
        return -1;
    SwMsLink_LayoutPrm& layout = ctx.mosaicLayout[idx];
    // Clears the previous layout, so windows from an earlier and larger mosaic do not linger
    // beyond the new count.
    std::memset(&layout, 0, sizeof layout);
    layout.onlyCh2WinMapChanged = mosaic->onlyChnMapChanged;
    // Windows beyond VDIS_MOSAIC_WIN_MAX are dropped, which bounds the reads from chnMap and
    // winList.
    const uint32_t numWin = mosaic->numberOfWindows < VDIS_MOSAIC_WIN_MAX ? mosaic->numberOfWindows
                                                                          : VDIS_MOSAIC_WIN_MAX;
    layout.numWin = numWin;
    layout.outputFPS = mosaic->outputFPS;
    for (uint32_t w = 0; w < numWin; w++) {
        SwMsLink_LayoutWinInfo& win = layout.winInfo[w];
        win.channelNum = mosaic->chnMap[w];
        win.word1 = kInvalid;
        win.word2 = kInvalid;
        win.startX = mosaic->winList[w].startX;
        win.startY = mosaic->winList[w].startY;
        win.width = mosaic->winList[w].width;
        win.height = mosaic->winList[w].height;
        win.bypass = 0;
    }
    for (uint32_t w = 0; w < numWin; w++) {
        const uint32_t c = layout.winInfo[w].channelNum;
        // Channel numbers at or above the configured count, such as markers for an empty window,
        // are passed through unchanged and get no entry in the channel-to-window map.
        if (c < gVdisModuleContext.vdisConfig.numChannels) {
            Vdis_setChn2WinMap(vdisDevId, c, w);
            // A disabled channel keeps its place in the map but its window is given the invalid
            // id. Since the change is made in the stored layout, the decode visibility test no
            // longer finds that channel in this window.
            if (!Vdis_isChnEnabled(vdisDevId, c))
                layout.winInfo[w].channelNum = SYSTEM_SW_MS_INVALID_ID;
        }
    }
    Vdis_MosaicParams adjusted = *mosaic;
    Vdis_adjustMosaicParams(vdisDevId, &adjusted);
    // The link gets a copy: the stored layout stays as sent.
    SwMsLink_LayoutPrm sent = layout;
    System_linkControl(swMsId, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, &sent, sizeof sent, 1);
    // Must follow the update of the stored layout, which is what the visibility lists are built
    // from. With no decode channels configured there is nothing to switch.
    if (gVdecModuleContext.vdecConfig.numChn > 0)
        multich_hdsdidvr_enable_visible_decode_channels();
    return 0;
}

// Builds the chain from the source towards the displays. Ids are published first because the
// records refer to links further on; the links are then created upstream first, because several
// setup steps ask an existing link how many channels it delivers. The final steps set rates, maps
// and mosaics and choose the encode path.
int32_t MultiCh_createHdSdiDVR()
{
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;

    ctx.mergeEncodeId = SYSTEM_LINK_ID_MERGE_VPSS_0;
    ctx.mergePreEncodeId = SYSTEM_LINK_ID_MERGE_VPSS_1;
    ctx.dupDisplayId = SYSTEM_LINK_ID_DUP_0;
    ctx.ipcOutVpssId = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    ctx.ipcInVpssId = SYSTEM_LINK_ID_IPC_IN_VPSS_0;
    ctx.ipcOutVideoId = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0;
    ctx.ipcInVideoId = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
    ctx.selectPreDeiId = SYSTEM_LINK_ID_SELECT_0;
    ctx.selectPreEncodeId = SYSTEM_LINK_ID_SELECT_1;
    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    vcap.slotId[VCAP_SLOT_LINK_14] = kFramesOutHostward;
    vcap.slotId[VCAP_SLOT_IPC_FRAMES_IN_HOST] = kFramesInHost;
    vcap.slotId[VCAP_SLOT_DEI_0] = kDei28;
    vcap.slotId[VCAP_SLOT_DEI_0 + 1] = kDei29;
    vcap.slotId[VCAP_SLOT_SCLR_0] = kScaler;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = kEnc;
    venc.ipcBitsOutId = kBitsOutVideo;
    venc.ipcBitsInHostId = kBitsInHost;
    VdecModuleContext& vdec = gVdecModuleContext;
    vdec.decId = kDec;
    vdec.ipcBitsInRTOSId = kBitsInVideo;
    vdec.ipcBitsOutHLOSId = kBitsOutHost;
    VdisModuleContext& vdis = gVdisModuleContext;
    for (uint32_t i = 0; i < 2; i++) {
        // The module tables are indexed by Vdis_getDisplayId and not by i, so the ids are placed
        // through that call. The same index is used later for mosaicLayout.
        vdis.swMsId[Vdis_getDisplayId(kDevices[i])] = kSwMsOfDevice[i];
        vdis.displayId[Vdis_getDisplayId(kDevices[i])] = kDisplayOfDevice[i];
    }
    // Registered with the display module so mosaic changes can reach this chain; deletion sets it
    // back to null.
    vdis.setMosaicFxn = multich_hdsdidvr_set_mosaic;

    std::puts("\n********* Entered usecase HDSDIDVR <816x> Cap/Enc/Dec/Dis \n");
    std::fflush(stdout);
    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(15);

    const Vcap_DeviceCreatePrm chips[2] = {{0, 1028, 4, {0, 6, 515, 2, 2, 0xffffffffu, 0}},
                                           {1, 1028, 1, {1, 6, 13, 4, 2, 0xffffffffu, 0}}};
    Vcap_configVideoDecoder(chips, 2);
    Vcap_VideoSourceStatus sourceStatus;
    // The status is cleared before it is read, so fields the query does not write hand zeros to
    // the setter that follows.
    std::memset(&sourceStatus, 0, sizeof sourceStatus);
    Vcap_getVideoSourceStatus(&sourceStatus);
    Vcap_setVideoSourceStatus(&sourceStatus);

    // Capture: every frame goes to the host first.
    CaptureLink_CreateParams capture{};
    capture.numVipInst = 2;
    capture.outQueParams[0].nextLink = kFramesOutHostward;
    capture.tailWord[4] = 8;
    MultiCh_setCapturePort(&capture, 0, 0, 0x400, CAPTURE_STD_MUX_4CH_D1, 1, 0, 0, 0, 0);
    MultiCh_setCapturePort(&capture, 1, 2, 0x402, 13, 7, 0, 0, 0, 0);
    capture.isPalMode = static_cast<uint16_t>(Vcap_isPalMode());
    ctx.captureRecord = capture;
    MULTICH_CHECK(createAndRegister(kCapture, &capture, sizeof capture));
    // Chosen once here and used for the rest of creation, so the IPC, mosaic and DEI rates agree.
    // PAL gives 50, anything else 60.
    ctx.fieldRate = Vcap_isPalMode() ? 50 : 60;
    const uint32_t rate = ctx.fieldRate;

    System_IpcLinkCreateParams framesOut;
    // The next links are in queue order: queue 0 feeds the pre-DEI select and queue 1 feeds
    // kDei29. The consumers name these queue numbers in their own records, so both sides must
    // change together.
    MultiCh_initIpcLink(&framesOut, kCapture, 0, {ctx.selectPreDeiId, kDei29}, 1, 1, 0);
    // Adds the host's frame input as the process link, the side trip to the application, in
    // addition to the two next links given above.
    MultiCh_setIpcProcessLink(&framesOut, kFramesInHost);
    framesOut.inputFrameRate = rate;
    framesOut.outputFrameRate = rate;
    framesOut.word16 = 4;
    framesOut.word17 = 1;
    System_IpcFramesInHostCreateParams framesIn;
    std::memset(&framesIn, 0, sizeof framesIn);
    MultiCh_initIpcLink(&framesIn.baseCreateParams, kFramesOutHostward, 0, {}, 0, 1, 0);
    // The application is its consumer: one output queue, as the IPC record
    // defaults give, so the link has a queue to describe.
    framesIn.baseCreateParams.numOutQue = 1;
    framesIn.baseCreateParams.inputFrameRate = rate;
    framesIn.baseCreateParams.outputFrameRate = rate;
    framesIn.cbFxn = Vcap_ipcFramesInCbFxn;
    framesIn.cbCtx = &gVcapModuleContext;
    framesIn.exportOnlyPhyAddr = 1;
    MULTICH_CHECK(createAndRegister(kFramesOutHostward, &framesOut, sizeof framesOut));
    MULTICH_CHECK(createAndRegister(kFramesInHost, &framesIn, sizeof framesIn));

    DeiLink_CreateParams dei29;
    // Takes queue 1 of the frames-out link directly. This path skips both selects, so the runtime
    // encode switch does not affect it.
    MultiCh_initDei(&dei29, kFramesOutHostward, 1);
    // The output number 1 has to match the {kDei29, 1} entry among the inputs of mergeEncode.
    MultiCh_setDeiOut(&dei29, 1, ctx.mergeEncodeId, 1);
    dei29.word876[0] = 1;
    dei29.queBufWord[1] = 6;
    MULTICH_CHECK(createAndRegister(kDei29, &dei29, sizeof dei29));

    auto selectPreDei = std::make_unique<SelectLink_CreateParams>();
    std::memset(selectPreDei.get(), 0, sizeof *selectPreDei);
    // Needs kFramesOutHostward to exist, since the record is sized from that link's channel count.
    multich_hdsdidvr_set_select_predei_prm(selectPreDei.get());
    MULTICH_CHECK(createAndRegister(ctx.selectPreDeiId, selectPreDei.get(), sizeof *selectPreDei));

    DeiLink_CreateParams dei28;
    MultiCh_initDei(&dei28, ctx.selectPreDeiId, 0);
    MultiCh_setDeiOut(&dei28, 1, ctx.mergePreEncodeId, 1);
    dei28.queBufWord[1] = 6;
    SclrLink_CreateParams scaler{};
    // Queue 1 of the pre-DEI select, the counterpart of queue 0 taken by kDei28. Both results meet
    // again in the pre-encode merge.
    scaler.inQueParams = {ctx.selectPreDeiId, 1};
    scaler.outQueParams.nextLink = ctx.mergePreEncodeId;
    for (uint32_t i = 0; i < 5; i++)
        scaler.scaleWord[i] = 1;
    scaler.scaleMode = 3;
    scaler.inputFrameRate = 30;
    scaler.outputFrameRate = 30;
    scaler.word56 = 7;
    MergeLink_CreateParams mergePreEncode;
    // The input order matters: the de-interlacer comes first so that the pre-encode select finds
    // its channels at the low numbers.
    MultiCh_initMerge(&mergePreEncode, {{kDei28, 1}, {kScaler, 0}}, ctx.selectPreEncodeId);
    MULTICH_CHECK(createAndRegister(kDei28, &dei28, sizeof dei28));
    MULTICH_CHECK(createAndRegister(kScaler, &scaler, sizeof scaler));
    MULTICH_CHECK(createAndRegister(ctx.mergePreEncodeId, &mergePreEncode, sizeof mergePreEncode));

    auto selectPreEncode = std::make_unique<SelectLink_CreateParams>();
    std::memset(selectPreEncode.get(), 0, sizeof *selectPreEncode);
    // Runs after the pre-encode merge is created, because half of that merge's channel count
    // becomes the select's output count.
    multich_hdsdidvr_set_select_preencode_prm(selectPreEncode.get());
    MULTICH_CHECK(createAndRegister(ctx.selectPreEncodeId, selectPreEncode.get(), sizeof *selectPreEncode));

    MergeLink_CreateParams mergeEncode;
    // The select's channels are listed before those of kDei29, and this order decides the channel
    // numbers the encoder sees and so which codec entry applies to which picture.
    MultiCh_initMerge(&mergeEncode, {{ctx.selectPreEncodeId, 0}, {kDei29, 1}}, ctx.ipcOutVpssId);
    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo;
    // The two ends of the processor crossing name each other: the out link's next link is
    // ipcInVideoId, and that link's source is ipcOutVpssId.
    MultiCh_initIpcLink(&ipcOutVpss, ctx.mergeEncodeId, 0, {ctx.ipcInVideoId}, 0, 1, 1);
    MultiCh_initIpcLink(&ipcInVideo, ctx.ipcOutVpssId, 0, {kEnc}, 1, 0, 1);
    MULTICH_CHECK(createAndRegister(ctx.mergeEncodeId, &mergeEncode, sizeof mergeEncode));
    MULTICH_CHECK(createAndRegister(ctx.ipcOutVpssId, &ipcOutVpss, sizeof ipcOutVpss));
    MULTICH_CHECK(createAndRegister(ctx.ipcInVideoId, &ipcInVideo, sizeof ipcInVideo));

    auto enc = std::make_unique<EncLink_CreateParams>();
    std::memset(enc.get(), 0, sizeof *enc);
    enc->inQueParams = {ctx.ipcInVideoId, 0};
    enc->outQueParams.nextLink = kBitsOutVideo;
    multich_hdsdidvr_set_enclink_prm(enc.get());
    System_IpcLinkCreateParams bitsOutVideo;
    MultiCh_initIpcLink(&bitsOutVideo, kEnc, 0, {kBitsInHost}, 0, 0, 0);
    MultiCh_initIpcInLinkPrm(&bitsOutVideo, 1);
    System_IpcBitsInHostCreateParams bitsInHost;
    std::memset(&bitsInHost, 0, sizeof bitsInHost);
    MultiCh_initIpcLink(&bitsInHost.baseCreateParams, kBitsOutVideo, 0, {}, 0, 0, 0);
    MultiCh_initIpcBitsInHostPrm(&bitsInHost);
    MULTICH_CHECK(createAndRegister(kEnc, enc.get(), sizeof *enc));
    MULTICH_CHECK(createAndRegister(kBitsOutVideo, &bitsOutVideo, sizeof bitsOutVideo));
    MULTICH_CHECK(createAndRegister(kBitsInHost, &bitsInHost, sizeof bitsInHost));

    // Host bitstream producer described by what the encoder produces.
    {
        int32_t status = 0;
        const auto info = linkInfo(kBitsInHost, &status);
        // Copied into the context because info is destroyed at the end of this block, while the
        // reference taken below is still read when the decoder is set up.
        ctx.ipcBitsInLinkInfo = *info;
        MULTICH_ASSERT_TEXT(status == OSA_SOK, "status == OSA_SOK");
        MULTICH_ASSERT_TEXT(gHDSDIDVRUsecaseContext.ipcBitsInLinkInfo.numQue == 1,
                       "gHDSDIDVRUsecaseContext.ipcBitsInLinkInfo.numQue == 1");
    }
    auto bitsOutHost = std::make_unique<System_IpcBitsOutHostCreateParams>();
    std::memset(bitsOutHost.get(), 0, sizeof *bitsOutHost);
    // The host producer has no link in front of it, so its source is kInvalid. With nothing to ask
    // for stream properties, the input queue description must be filled in by hand from what the
    // encode side reported.
    MultiCh_initIpcLink(&bitsOutHost->baseCreateParams, kInvalid, 0, {kBitsInVideo}, 0, 0, 0);
    const System_LinkQueInfo& produced = ctx.ipcBitsInLinkInfo.queInfo[0];
    bitsOutHost->inQueInfo.numCh = produced.numCh;
    // The channel count was capped when the link info was read, so this loop stays within the
    // source queue's channel table.
    for (uint32_t c = 0; c < produced.numCh; c++) {
        bitsOutHost->inQueInfo.chInfo[c].width = produced.chInfo[c].width;
        bitsOutHost->inQueInfo.chInfo[c].height = produced.chInfo[c].height;
        bitsOutHost->inQueInfo.chInfo[c].word11 = produced.chInfo[c].word11;
    }
    bitsOutHost->numBufPerCh[0] = 5;
    bitsOutHost->numBufPerCh[1] = 4;
    MULTICH_CHECK(createAndRegister(kBitsOutHost, bitsOutHost.get(), sizeof *bitsOutHost));
    System_IpcLinkCreateParams bitsInVideo;
    MultiCh_initIpcLink(&bitsInVideo, kBitsOutHost, 0, {kDec}, 0, 0, 0);
    MultiCh_initIpcOutLinkPrm(&bitsInVideo, 1);
    MULTICH_CHECK(createAndRegister(kBitsInVideo, &bitsInVideo, sizeof bitsInVideo));

    // Decoder: five channels, four SD and one HD.
    vdec.vdecConfig.numChn = kNumDecCh;
    auto dec = std::make_unique<DecLink_CreateParams>();
    DecLink_CreateParams_Init(dec.get());
    dec->inQueParams = {kBitsInVideo, 0};
    dec->outQueParams.nextLink = ctx.ipcOutVideoId;
    MULTICH_ASSERT_TEXT(gHDSDIDVRUsecaseContext.ipcBitsInLinkInfo.numQue == 1,
                   "gHDSDIDVRUsecaseContext.ipcBitsInLinkInfo.numQue == 1");
    // Channels 0 to 3 are limited to 720x576 and channel 4 to 1920x1080. The per-channel rates
    // come from the decoder configuration, which must therefore hold five channels by now.
    for (uint32_t c = 0; c < kNumDecCh; c++) {
        DecLink_ChCreateParams& e = dec->chCreateParams[c];
        const Vdec_ChnParams& p = vdec.vdecConfig.decChannelParams[c];
        const bool sd = c < 4;
        e.format = ctx.encChannel2CodecTypeMap[c];
        e.profile = 3;
        e.targetMaxWidth = sd ? 720 : 1920;
        e.targetMaxHeight = sd ? 576 : 1080;
        e.defaultFrameRate = p.targetFrameRate;
        e.defaultBitRate = p.targetBitRate;
        // Reduces the producer's value to 0 or 1, so a nonzero word11 of whatever size sets the
        // flag.
        e.word28 = produced.chInfo[c].word11 != 0 ? 1 : 0;
        e.word32 = sd ? 6 : 4;
        e.word44 = sd ? 1 : 0;
    }
    System_IpcLinkCreateParams ipcOutVideo, ipcInVpss;
    MultiCh_initIpcLink(&ipcOutVideo, kDec, 0, {ctx.ipcInVpssId}, 0, 1, 1);
    MultiCh_initIpcLink(&ipcInVpss, ctx.ipcOutVideoId, 0, {ctx.dupDisplayId}, 1, 0, 1);
    DupLink_CreateParams dupDisplay;
    // One output queue per display, in kDevices order, so both mosaics receive the same decoded
    // channels. The mosaic loop below takes queue i for device i.
    MultiCh_initDup(&dupDisplay, ctx.ipcInVpssId, 0, {kSwMsOfDevice[0], kSwMsOfDevice[1]});
    MULTICH_CHECK(createAndRegister(kDec, dec.get(), sizeof *dec));
    MULTICH_CHECK(createAndRegister(ctx.ipcOutVideoId, &ipcOutVideo, sizeof ipcOutVideo));
    MULTICH_CHECK(createAndRegister(ctx.ipcInVpssId, &ipcInVpss, sizeof ipcInVpss));
    MULTICH_CHECK(createAndRegister(ctx.dupDisplayId, &dupDisplay, sizeof dupDisplay));

    // One mosaic per display, one window of the display's size.
    for (uint32_t i = 0; i < 2; i++) {
        const uint32_t dev = kDevices[i];
        // Done before the mosaic link itself is created, but after the dup link, whose queues it
        // queries.
        mulich_hdsdidvr_set_avsync_prm(dev, kSwMsOfDevice[i], i);
        const uint32_t res = static_cast<uint32_t>(Vdis_getResolution(dev));
        SwMsLink_CreateParams swMs;
        SwMsLink_CreateParams_Init(&swMs);
        swMs.word0 = 1;
        swMs.word4 = 6;
        swMs.inQueParams = {ctx.dupDisplayId, i};
        swMs.outQueParams.nextLink = Vdis_getDisplayLinkId(dev);
        swMs.maxOutRes = VSYS_STD_1080P_60;
        swMs.outRes = res;
        swMs.word1476 = 0;
        swMs.word1480 = gVdisModuleContext.vdisConfig.word20;
        swMs.word1484 = 6;
        swMs.word1488 = 4;
        swMs.word1492 = 1;
        swMs.word1496 = 1;
        swMs.word1500 = 1;
        uint32_t w = 0, h = 0;
        MultiCh_getStdResolution(res, &w, &h);
        SwMsLink_LayoutPrm& layout = ctx.mosaicLayout[Vdis_getDisplayId(dev)];
        std::memset(&layout, 0, sizeof layout);
        layout.numWin = 1;
        // One window with a zero channel number, so channel 0 fills the display at first. The mask
        // rounds the width down to a multiple of 8: 1366 becomes 1360, while 1920 stays as it is.
        layout.winInfo[0] = {0, 0, 0, 0, 0, w & ~7u, h, 0};
        // Two fields make a frame, so 60 gives 30 and 50 gives 25.
        layout.outputFPS = rate / 2;
        // The link starts from the same layout that is kept in the context, so visibility worked
        // out from the stored copy matches what is on screen.
        swMs.layoutPrm = layout;
        MULTICH_CHECK(createAndRegister(kSwMsOfDevice[i], &swMs, sizeof swMs));
    }
    // A separate loop, so both mosaics exist before a display link that takes its input from one
    // of them is created.
    for (uint32_t i = 0; i < 2; i++) {
        const uint32_t dev = kDevices[i];
        DisplayLink_CreateParams display;
        MultiCh_initDisplay(&display, kSwMsOfDevice[i], 0, static_cast<uint32_t>(Vdis_getResolution(dev)));
        MULTICH_CHECK(createAndRegister(Vdis_getDisplayLinkId(dev), &display, sizeof display));
    }

    const uint32_t numCapCh = Vcap_getNumChannels();
    for (uint32_t c = 0; c < numCapCh; c++) {
        // Half the field rate is given twice, 30 and 30 for a field rate of 60 or 25 and 25 for
        // 50.
        DeiLink_ChFpsParams fps{c, 1, rate / 2, rate / 2};
        System_linkControl(kDei28, DEI_LINK_CMD_SET_FRAME_RATE, &fps, sizeof fps, 1);
    }

    // Both displays get identical maps, which the visibility routine asserts. They are set before
    // the mosaics are applied below, since working out visible channels looks them up.
    MultiCh_setDec2DispMap(0, vdec.vdecConfig.numChn, 0, 0);
    MultiCh_setDec2DispMap(2, vdec.vdecConfig.numChn, 0, 0);
    for (uint32_t dev : kDevices) {
        auto mosaic = std::make_unique<Vdis_MosaicParams>();
        std::memset(mosaic.get(), 0, sizeof *mosaic);
        // Reads the mosaic settings the display module holds and sets them again unchanged, now
        // that the mosaic links exist to receive them.
        Vdis_getMosaicParams(dev, mosaic.get());
        Vdis_setMosaicParams(dev, mosaic.get());
    }

    // Asks the encode merge where the pre-encode select's channels ended up. The link id
    // identifies the input; the start and count are read from the same structure after the call.
    MergeLink_InLinkChInfo inCh{ctx.selectPreEncodeId, 0, 0};
    System_linkControl(ctx.mergeEncodeId, MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &inCh, sizeof inCh, 1);
    ctx.encodeSwitchNumCh = inCh.numCh;
    ctx.encodeSwitchStartCh = inCh.startChNum;
    // Has to come last, because it checks the count just read and sends commands to both selects.
    // Until this point the scaler queue still carries the channels it was created with.
    multich_hdsdidvr_select_all_progressive_encode();
    return OSA_SOK;
}

void MultiCh_deleteHdSdiDVR()
{
    HdSdiDvrContext& ctx = gHDSDIDVRUsecaseContext;
    // The links go first, while the ids in the contexts still hold; those ids are cleared
    // afterwards.
    MultiCh_deleteListedLinks(ctx.createdLinks, &ctx.createdLinkCount);
    ctx.mergeEncodeId = ctx.mergePreEncodeId = ctx.dupDisplayId = kInvalid;
    ctx.ipcOutVpssId = ctx.ipcInVpssId = ctx.ipcOutVideoId = ctx.ipcInVideoId = kInvalid;
    ctx.selectPreDeiId = ctx.selectPreEncodeId = kInvalid;
    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kInvalid;
    for (uint32_t slot : {VCAP_SLOT_LINK_14, VCAP_SLOT_IPC_FRAMES_IN_HOST, VCAP_SLOT_DEI_0, VCAP_SLOT_DEI_0 + 1,
                          VCAP_SLOT_SCLR_0})
        vcap.slotId[slot] = kInvalid;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = venc.ipcBitsOutId = venc.ipcBitsInHostId = kInvalid;
    VdecModuleContext& vdec = gVdecModuleContext;
    vdec.decId = vdec.ipcBitsInRTOSId = vdec.ipcBitsOutHLOSId = kInvalid;
    VdisModuleContext& vdis = gVdisModuleContext;
    // With the mosaic id invalid, a later multich_hdsdidvr_set_mosaic call for these displays
    // returns -1 and does not send a command to a deleted link.
    for (uint32_t dev : kDevices)
        vdis.swMsId[Vdis_getDisplayId(dev)] = vdis.displayId[Vdis_getDisplayId(dev)] = kInvalid;
    vdis.setMosaicFxn = nullptr;
    // Runs after the capture link has been deleted with the others, so the video decoder is not
    // taken away from under a link still using it.
    Vcap_deleteVideoDecoder();
    MultiCh_setCoreStatistics(0, 1, 0);
}
