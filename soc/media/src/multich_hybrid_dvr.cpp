// Hybrid DVR chain (use case 11): 16 inputs on four capture ports, split
// over two DEI links with five outputs each; 64 encode channels through the
// DSP's on-screen display, a scaled copy to scene-change detection, four
// decoded 960 x 576 channels shown with the previews on an HDMI mosaic (two
// 960 x 720 windows) and an SD mosaic. Its set-mosaic function follows the
// mosaics with the DEI preview sizes and the decoder's channel enables.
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
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

// Builds, controls and tears down a chain of 36 links around one static context. Creation presets
// the parameter records, publishes the link ids, creates each link after those it reads from, then
// sets frame rates, channel maps and both mosaics. Captured frames split into a scene-change
// branch and two DEI links, whose outputs feed the encoder and, merged with decoded channels, the
// mosaics. A mosaic change stores its layout in the context first, because preview sizes, stopped
// previews and decoder enables are worked out from that stored copy. Deletion walks the
// created-link list and then invalidates the published ids.
const char kMultichUnit[] = "multich_hybrid_dvr.c";

// Link ids are compile-time constants, so a link can name its next link before that one has been
// created.
constexpr uint32_t kCapture = SYSTEM_LINK_ID_CAPTURE;
constexpr uint32_t kOsdAlg = SYSTEM_LINK_ID_ALG_0;
constexpr uint32_t kOsdFramesIn = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_0;
constexpr uint32_t kOsdFramesOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_0;
constexpr uint32_t kScdAlg = SYSTEM_LINK_ID_ALG_1;
constexpr uint32_t kScdFramesIn = SYSTEM_LINK_ID_IPC_FRAMES_IN_DSP_1;
constexpr uint32_t kScdFramesOut = SYSTEM_LINK_ID_IPC_FRAMES_OUT_VPSS_1;
constexpr uint32_t kScdBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kDspBitsOut = SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0;
// Entry 0 sits in the scene-change branch; entries 1 and 2 filter the full-size and QCIF encode
// streams.
constexpr uint32_t kNsf[3] = {SYSTEM_LINK_ID_NSF_0, SYSTEM_LINK_ID_NSF_1, SYSTEM_LINK_ID_NSF_2};
constexpr uint32_t kScaler = SYSTEM_LINK_ID_SCLR_0;
// The position in this array is the k used for deiChRange, deiLinkInfo and vcap.slotId[8 + k]. The
// second id is DEI_2, so take ids from here and don't compute them from k.
constexpr uint32_t kDei[2] = {SYSTEM_LINK_ID_DEI_0, SYSTEM_LINK_ID_DEI_2};
constexpr uint32_t kEnc = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kEncBitsOut = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
constexpr uint32_t kEncBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1;
constexpr uint32_t kDec = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kDecBitsIn = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kDecBitsOutHost = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
constexpr uint32_t kSwmsHdmi = SYSTEM_LINK_ID_SW_MS_0, kSwmsSd = SYSTEM_LINK_ID_SW_MS_1;
constexpr uint32_t kHdmiDisplay = SYSTEM_LINK_ID_DISPLAY_0, kSdDisplay = SYSTEM_LINK_ID_DISPLAY_2;

[[maybe_unused]] constexpr uint32_t kDeviceTvp5158 = 1024u;
constexpr uint32_t kDeviceTw2968 = 1028u;
// Plays two parts: it is the answer when a channel has no window, and the channelNum written into
// a window that is blanked.
constexpr uint32_t kNoWindow = SYSTEM_SW_MS_INVALID_ID;
// Matches the eight channels the select link sends to each DEI link, and sizes the list of
// previews to stop.
constexpr uint32_t kMaxDeiCh = 8;
constexpr uint32_t kMaxDecCh = 64;

// Where one DEI link's previews sit in the merged display stream: mosaic channels startChNum up to
// startChNum + numCh - 1. Subtracting startChNum turns a mosaic channel into the channel number
// the DEI link itself expects.
struct DeiChRange {
    uint32_t linkId;
    uint32_t numCh;
    uint32_t startChNum;
};

// Member order matters here. Creation zeroes the struct from capture to the end, so the members
// above it keep their values across that clear, while the parameter records below it start from
// zero each time. A field that has to outlive the clear must stand above capture.
struct HybridDvrContext {
    uint32_t mergeId[4];  // SYSTEM_LINK_ID_MERGE_VPSS_0 .. _3
    uint32_t dupId[2];    // SYSTEM_LINK_ID_DUP_0, SYSTEM_LINK_ID_DUP_1
    uint32_t selectId;
    uint32_t ipcOutVpssId, ipcInVideoId, ipcOutVideoId, ipcInVpssId;
    uint32_t spareDisplayId[2];  // SYSTEM_LINK_ID_DISPLAY_3, SYSTEM_LINK_ID_DISPLAY_4: never created
    uint32_t dspBitsOutId;
    // Number of valid entries at the front of createdLinks. The create helper and the deleter both
    // work through this pair, and creation does not clear it.
    uint32_t createdLinkCount;
    uint32_t createdLinks[64];
    // Fields per second, 50 for PAL and 60 for NTSC. Halving it gives the frame rate used for the
    // HDMI mosaic and the DEI outputs.
    uint32_t deiFieldRate;
    DeiChRange deiChRange[2];
    // Snapshot of each DEI link's output sizes taken right after creation. It isn't refreshed when
    // a preview is resized, so it stays the upper limit and lets a shrunken preview grow back.
    System_LinkInfo deiLinkInfo[2];
    // Last layout requested for each display, indexed by Vdis_getDisplayId, not by device number.
    // Visibility tests read this copy and do not ask the mosaic link.
    SwMsLink_LayoutPrm mosaicLayout[3];
    // Scratch lists of decoder channel numbers, filled by the visibility pass and consumed by the
    // enable pass. Their lengths aren't stored here; they travel between the two functions as
    // counts.
    uint32_t visibleDecCh[kMaxDecCh];
    uint32_t invisibleDecCh[kMaxDecCh];

    Vcap_DeviceCreatePrm devices[4];
    CaptureLink_CreateParams capture;
    NsfLink_CreateParams nsf[3];
    SclrLink_CreateParams scaler;
    DeiLink_CreateParams dei[4];
    AlgLink_CreateParams alg[2];
    SwMsLink_CreateParams swms[4];
    DisplayLink_CreateParams display[4];
    MergeLink_CreateParams merge[4];
    DupLink_CreateParams dup[2];
    SelectLink_CreateParams select;
    EncLink_CreateParams enc;
    DecLink_CreateParams dec;
    System_IpcLinkCreateParams osdFramesOut, osdFramesIn, scdFramesOut, scdFramesIn;
    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, ipcOutVideo, ipcInVpss, encBitsOut, decBitsIn, dspBitsOut;
    System_IpcBitsInHostCreateParams encBitsInHost, scdBitsInHost;
    System_IpcBitsOutHostCreateParams decBitsOutHost;
    AvsyncLink_SynchConfigParams avsync[2];
};

HybridDvrContext gHybridDvrContext;

// Every link goes through the created-link list: one the list has no room
// for is reported and not created, so the deleter's walk deletes every link
// that exists.
int32_t create(uint32_t linkId, void* prm, uint32_t size)
{
    auto* pContext = &gHybridDvrContext;
    return MultiCh_createListedLink(pContext->createdLinks, OSA_ARRAYSIZE(pContext->createdLinks),
                                    &pContext->createdLinkCount, linkId, prm, size, kMultichUnit,
                                    "multich_hybriddvr_register_created_link", 336);
}

bool isPal() { return Vcap_isPalMode() != 0; }

uint32_t multich_hybriddvr_get_videodecoder_device_id()
{
    return MultiCh_probeVideoDecoderChip(kMultichUnit, __func__, {466, 509, 511});
}

// Sets up the five outputs alike for both DEI links. Queues 0, 1 and 3 keep the input size through
// a 1:1 ratio, while queue 2 is forced to CIF and queue 4 to QCIF in absolute pixels. The queue
// numbers must agree with the next-link table in the link creation, which decides where each size
// goes.
void multich_hybriddvr_set_dei_prm(DeiLink_CreateParams* d)
{
    const bool pal = isPal();
    for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; q++)
        d->enableOut[q] = 1;
    d->queWord[1] = 1;
    d->word68 = 0;
    d->word72 = 0;
    d->word980 = 1;
    // Every channel the link can have is filled, not just the eight in use, so the number of
    // channels routed here can change without touching the scaling.
    for (uint32_t c = 0; c < DEI_LINK_MAX_CH; c++) {
        for (uint32_t q : {0u, 1u, 3u}) {
            d->outScaleFactor[q][c].scaleMode = DEI_SCALE_MODE_RATIO;
            d->outScaleFactor[q][c].ratio = DeiLink_ScaleRatio{1, 1, 1, 1};
        }
        d->outScaleFactor[2][c].scaleMode = DEI_SCALE_MODE_ABSOLUTE;
        // The line count follows the video standard: 352 x 288 for PAL, 352 x 240 for NTSC. Queue
        // 4 halves both dimensions.
        d->outScaleFactor[2][c].absolute = DeiLink_ScaleSize{352, pal ? 288u : 240u, 1, 1};
        d->outScaleFactor[4][c].scaleMode = DEI_SCALE_MODE_ABSOLUTE;
        d->outScaleFactor[4][c].absolute = DeiLink_ScaleSize{176, pal ? 144u : 120u, 1, 1};
    }
    const uint32_t queBufWord[5] = {6, 6, 6, 2, 3};
    for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; q++)
        d->queBufWord[q] = queBufWord[q];
}

// Reads the display's stored sync settings, fills them in for the channels that reach its mosaic,
// then stores and applies them. The link before the mosaic has to exist already, since its channel
// count is queried, and the mosaic and display ids must have been published.
void mulich_hybriddvr_set_avsync_prm(AvsyncLink_SynchConfigParams* cfg, uint32_t isSd, uint32_t prevLinkId,
                                     uint32_t prevLinkQueId)
{
    const uint32_t d = isSd ? VDIS_DEV_SD : VDIS_DEV_HDMI;
    Vdis_getAvsyncConfig(d, cfg);
    cfg->displayLinkId = Vdis_getDisplayLinkId(d);
    cfg->syncMasterLinkId = gVdisModuleContext.swMsId[Vdis_getDisplayId(d)];
    auto info = std::make_unique<System_LinkInfo>();
    // Cleared first because the query's result isn't checked: if nothing gets written, numQue is 0
    // and the channel count stays 0.
    std::memset(info.get(), 0, sizeof *info);
    System_linkGetInfo(prevLinkId, info.get());
    MULTICH_ASSERT_AT(969, info->numQue > prevLinkQueId, "swmsInLinkInfo.numQue > prevLinkQueId");
    uint32_t numCh = 0;
    // Repeats the asserted condition, so that an out-of-range queue yields zero channels and not a
    // read past queInfo.
    if (info->numQue > prevLinkQueId && prevLinkQueId < SYSTEM_MAX_OUT_QUE)
        numCh = info->queInfo[prevLinkQueId].numCh;
    MULTICH_ASSERT_AT(972, numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY,
                   "numCh <= AVSYNC_MAX_CHANNELS_PER_DISPLAY");
    // Keeps the loop below inside chPrm even if execution continues after the assertion.
    numCh = std::min<uint32_t>(numCh, AVSYNC_MAX_CHANNELS_PER_DISPLAY);
    cfg->word16 = SYSTEM_LINK_ID_INVALID;
    cfg->word0 = numCh;  // channel count
    Vsys_Params sys;
    Vsys_getParams(&sys);
    const uint32_t capCh = gVcapModuleContext.vcapConfig.numChn;
    const uint32_t decCh = gVdecModuleContext.vdecConfig.numChn;
    for (uint32_t i = 0; i < numCh; i++) {
        AvsyncLink_ChPrm& ch = cfg->chPrm[i];
        ch.startWithoutVideo = 0;
        ch.audioPresent = i;
        // Synchronisation is switched on for decoded channels alone. They follow the live previews
        // in the merged stream, so with 16 capture and 4 decode channels this selects i = 16 to
        // 19. It depends on the input order of the display merge and on vdecConfig.numChn being
        // set before this runs.
        ch.avsyncEnable = (sys.avsyncEnable != 0 && i >= capCh && i < capCh + decCh) ? 1 : 0;
        ch.clkAdjustPolicy = 200;
        ch.playerTimerMode = 2;
        ch.maxLeadMs = 3000;
        ch.maxLagMs = 3000;
        ch.ignoreFirstPts = 1;
        ch.word44 = 0;
        ch.waitTimeMs = 0;
    }
    // The edited settings are written back as well as applied, so a later read of this device's
    // configuration starts from them.
    Vdis_setAvsyncConfig(d, cfg);
    const int32_t status = Avsync_configSyncConfigInfo(cfg);
    MULTICH_ASSERT_AT(990, status == 0, "status == 0");
}

// Two 960 x 720 windows side by side on the 1080-line HDMI output.
void multich_hybriddvr_set_swms_960Hwin_layoutprm(SwMsLink_CreateParams* rec)
{
    uint32_t w = 0, h = 0;
    MultiCh_getStdResolution(rec->outRes, &w, &h);
    MULTICH_ASSERT_AT(833, (w == 1920) && (h == 1080), "(outWidth == 1920) && (outHeight == 1080)");
    SwMsLink_LayoutPrm& layout = rec->layoutPrm;
    std::memset(&layout, 0, sizeof layout);
    layout.onlyCh2WinMapChanged = 0;
    layout.numWin = 2;
    // The layout counts frames, not fields, hence half the field rate: 25 for PAL, 30 for NTSC.
    layout.outputFPS = gHybridDvrContext.deiFieldRate / 2;
    // An output smaller than the windows keeps them on it.
    const uint32_t y = h > 720 ? (h - 720) / 2 : 0;
    const uint32_t right = w > 960 ? w - 960 : 0;
    // Window 0 shows mosaic channel 0 and window 1 shows channel 1, both live previews because
    // those come first in the merge. The fourth and fifth values are the left and top edges.
    layout.winInfo[0] = {0, 0, 0, 0, y, 960, 720, 0};
    layout.winInfo[1] = {1, 0, 0, 960, y, right, 720, 0};
}

// Encoder channel entries: D1 and CIF from their own parameters, MJPEG
// copies of the D1 channels, and the extra channels from one entry.
void fillEncoderChannels()
{
    EncLink_CreateParams& enc = gHybridDvrContext.enc;
    const Venc_Params& p = gVencModuleContext.vencConfig;
    Vsys_Params sys;
    Vsys_getParams(&sys);
    uint32_t M = p.mainStreamChannels, S = p.secondStreamChannels, E = p.extraCount;
    // The single limits are tested along with the sum because the arithmetic is unsigned: with
    // each count bounded, the sum can't wrap round to a small value and pass. The limit on S also
    // keeps the entry index 16 + S below ENC_LINK_MAX_CH.
    const bool fits = M <= ENC_LINK_MAX_CH && S < ENC_LINK_MAX_CH - 16 && E <= ENC_LINK_MAX_CH &&
                      2 * M + S + E <= ENC_LINK_MAX_CH;
    MULTICH_ASSERT_AT(1287, fits, "numEncCh <= ENC_LINK_MAX_CH");
    // Fallback if the assertion returns. The clamps must run in this order, as each one subtracts
    // the counts already reduced: M at half the maximum keeps 2 * M in range, so none of the later
    // subtractions can go below zero.
    M = std::min<uint32_t>(M, ENC_LINK_MAX_CH / 2);
    S = std::min<uint32_t>(S, ENC_LINK_MAX_CH - 2 * M);
    S = std::min<uint32_t>(S, ENC_LINK_MAX_CH - 16 - 1);
    E = std::min<uint32_t>(E, ENC_LINK_MAX_CH - 2 * M - S);

    // The settings come from entry, but the profile comes from the channel number; the two differ
    // for the extra channels. The fixed words are written after the fill call so that they take
    // precedence over whatever it put there. Without ownRate, the rate control it chose is
    // replaced by 0.
    auto h264 = [&](uint32_t ch, uint32_t entry, bool ownRate) {
        EncLink_ChCreateParams& e = enc.chCreateParams[ch];
        Venc_fillChnCreatePrm(&p.encChParams[entry], VENC_CODEC_H264, p.profile[ch], &e);
        e.encWord3 = 0;
        e.half0 = 1;
        e.encWord8 = 2;
        if (!ownRate)
            e.rateControl = 0;
    };
    for (uint32_t ch = 0; ch < M; ch++)
        h264(ch, ch, true);
    // Second-stream settings start at entry 16 whatever M is. With M = 8, channel 8 still takes
    // entry 16, not entry 8.
    for (uint32_t ch = M; ch < M + S; ch++)
        h264(ch, 16 + (ch - M), false);
    // When MJPEG is off, these M channels keep their zeroed records. The extra channels still
    // start at 2 * M + S, so the numbering doesn't shift.
    if (sys.mjpegEnable == 1)
        for (uint32_t ch = M + S; ch < 2 * M + S; ch++)
            MultiCh_fillMjpegEncChannel(&enc.chCreateParams[ch], p.encChParams[ch].inputFrameRate);
    // The extra channels share the one entry that follows the second-stream entries: with S = 16
    // that is entry 32 for each of them.
    for (uint32_t ch = 2 * M + S; ch < 2 * M + S + E; ch++)
        h264(ch, 16 + S, false);
}

// Expects the records to have been zeroed just before and sets the defaults that aren't zero. Link
// creation then overwrites the fields it cares about, so calling this afterwards would undo that
// work.
void initRecords()
{
    HybridDvrContext& x = gHybridDvrContext;
    for (System_IpcLinkCreateParams* p :
         {&x.osdFramesOut, &x.osdFramesIn, &x.scdFramesOut, &x.scdFramesIn, &x.ipcOutVpss, &x.ipcInVideo,
          &x.ipcOutVideo, &x.ipcInVpss, &x.encBitsOut, &x.decBitsIn, &x.dspBitsOut,
          &x.encBitsInHost.baseCreateParams, &x.scdBitsInHost.baseCreateParams, &x.decBitsOutHost.baseCreateParams})
        MultiCh_initIpcLinkDefaults(p);
    // Must follow the loop above, which resets this record to the common defaults.
    MultiCh_setIpcNotify(&x.decBitsOutHost.baseCreateParams, 0, 0, 1);
    std::memset(&x.decBitsOutHost.inQueInfo, 0, sizeof x.decBitsOutHost.inQueInfo);
    for (NsfLink_CreateParams& n : x.nsf)
        NsfLink_CreateParams_Init(&n);
    SclrLink_CreateParams_Init(&x.scaler);
    // Invalid ids mark the links as unconnected until link creation wires them up.
    x.dec.inQueParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    x.dec.outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    for (DecLink_ChCreateParams& ch : x.dec.chCreateParams) {
        ch.word28 = 1;
        ch.word36 = SYSTEM_LINK_ID_INVALID;
        ch.word40 = 1;
    }
    x.enc.inQueParams.prevLinkId = SYSTEM_LINK_ID_INVALID;
    x.enc.outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    for (CaptureLink_VipInstParams& port : x.capture.vipInst)
        port.word16 = 1;
    const uint32_t tail[8] = {0, 0, 1, 1, 0, 0, 0, 0};
    // A starting value only; link creation replaces the whole block with its own eight words
    // before the capture link is made.
    std::memcpy(x.capture.tailWord, tail, sizeof tail);
    for (DisplayLink_CreateParams& d : x.display) {
        d.numInputQue = 1;
        d.word32 = 5;
    }
    for (AlgLink_CreateParams& a : x.alg)
        AlgLink_CreateParams_Init(&a, isPal());
    // Records beyond the two mosaics, two displays and two DEI links in use get defaults too,
    // although nothing is created from them.
    for (SwMsLink_CreateParams& sw : x.swms)
        SwMsLink_CreateParams_Init(&sw);
    for (DeiLink_CreateParams& d : x.dei)
        DeiLink_CreateParams_Init(&d);
    for (uint32_t i = 0; i < 2; i++)
        Vdis_getAvsyncConfig(i == 0 ? VDIS_DEV_HDMI : VDIS_DEV_SD, &x.avsync[i]);
}

// Publishes the ids in the shared module contexts and in this context before any link exists. Link
// creation depends on it: it reads the merge, dup, select and IPC ids from here, and the sync
// setup reads the mosaic ids. Each id stored here has to be invalidated in the deleter as well.
void storeLinkIds()
{
    HybridDvrContext& x = gHybridDvrContext;
    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    // Both DSP branches are always built, so their ids are always kept.
    vcap.slotId[0] = kOsdAlg;
    vcap.slotId[12] = kOsdFramesIn;
    vcap.slotId[14] = kOsdFramesOut;
    vcap.slotId[1] = kScdAlg;
    vcap.slotId[13] = kScdFramesIn;
    vcap.slotId[15] = kScdFramesOut;
    vcap.slotId[19] = kScdBitsInHost;
    x.dspBitsOutId = kDspBitsOut;
    for (uint32_t i = 0; i < 3; i++)
        vcap.slotId[2 + i] = kNsf[i];
    vcap.slotId[6] = kScaler;
    // Slots 8 and 9 are checked by the set-mosaic function before it resizes a preview, so they
    // must stay in the same order as kDei.
    vcap.slotId[8] = kDei[0];
    vcap.slotId[9] = kDei[1];
    gVencModuleContext.encId = kEnc;
    gVencModuleContext.ipcBitsOutId = kEncBitsOut;
    gVencModuleContext.ipcBitsInHostId = kEncBitsInHost;
    gVdecModuleContext.decId = kDec;
    gVdecModuleContext.ipcBitsInRTOSId = kDecBitsIn;
    gVdecModuleContext.ipcBitsOutHLOSId = kDecBitsOutHost;
    gVdisModuleContext.swMsId[Vdis_getDisplayId(VDIS_DEV_HDMI)] = kSwmsHdmi;
    gVdisModuleContext.swMsId[Vdis_getDisplayId(VDIS_DEV_SD)] = kSwmsSd;
    gVdisModuleContext.displayId[Vdis_getDisplayId(VDIS_DEV_HDMI)] = kHdmiDisplay;
    gVdisModuleContext.displayId[Vdis_getDisplayId(VDIS_DEV_SD)] = kSdDisplay;
    x.mergeId[0] = SYSTEM_LINK_ID_MERGE_VPSS_0;
    x.mergeId[1] = SYSTEM_LINK_ID_MERGE_VPSS_1;
    x.mergeId[2] = SYSTEM_LINK_ID_MERGE_VPSS_2;
    x.mergeId[3] = SYSTEM_LINK_ID_MERGE_VPSS_3;
    x.dupId[0] = SYSTEM_LINK_ID_DUP_0;
    x.dupId[1] = SYSTEM_LINK_ID_DUP_1;
    x.selectId = SYSTEM_LINK_ID_SELECT_0;
    x.ipcOutVpssId = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    x.ipcInVideoId = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
    x.ipcOutVideoId = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0;
    x.ipcInVpssId = SYSTEM_LINK_ID_IPC_IN_VPSS_0;
    x.spareDisplayId[0] = SYSTEM_LINK_ID_DISPLAY_3;
    x.spareDisplayId[1] = SYSTEM_LINK_ID_DISPLAY_4;
}

// Creates the links from source to sink, so the previous link of each one already exists by then.
// Keep that order when adding a link: the sync setup, for one, queries its predecessor. Ids must
// be published and records preset before the call.
int32_t multich_hybriddvr_create_links()
{
    HybridDvrContext& x = gHybridDvrContext;

    // 1 decoder chips.
    const uint32_t deviceId = multich_hybriddvr_get_videodecoder_device_id();
    const Device_VideoModePrm mode{0, 6, 515, 2, 2, static_cast<uint32_t>(-1), 0};
    uint32_t numDevices = 0;
    // One chip type is described by two entries of 8 at positions 0 and 2, the others by four
    // entries of 4. Both add up to the same 16 inputs that the routing below assumes.
    if (deviceId == kDeviceTw2968) {
        for (uint32_t index : {0u, 2u})
            x.devices[numDevices++] = {index, kDeviceTw2968, 8, mode};
    } else {
        for (uint32_t index = 0; index < 4; index++)
            x.devices[numDevices++] = {index, deviceId, 4, mode};
    }
    // The decoder chips are configured before the capture link that takes their video is created.
    Vcap_configVideoDecoder(x.devices, numDevices);
    {
        auto status = std::make_unique<Vcap_VideoSourceStatus>();
        std::memset(status.get(), 0, sizeof *status);
        Vcap_getVideoSourceStatus(status.get());
        Vcap_setVideoSourceStatus(status.get());
    }

    // 1 capture: four 960H ports into one queue.
    CaptureLink_CreateParams& cap = x.capture;
    cap.isPalMode = isPal() ? 1 : 0;
    cap.numVipInst = 4;
    for (uint32_t k = 0; k < 4; k++) {
        CaptureLink_VipInstParams& port = cap.vipInst[k];
        port.vipInstId = k;
        // Set to the same value for each port, independent of the chip the probe reported; 0x400
        // is 1024, the value of kDeviceTvp5158.
        port.videoDecoderId = 0x400;
        port.inDataFormat = 6;
        port.standard = 0x208;  // 960H
        port.numOutput = 1;
        port.outParams[0] = {1, 0, 0, 0, 0};
        port.word15 = 0;
        port.word16 = 1;
        port.word17 = 0;
    }
    cap.outQueParams[0].nextLink = x.dupId[1];
    const uint32_t tail[8] = {0, 0, 0, 0, 8, 0, 0, 0};
    std::memcpy(cap.tailWord, tail, sizeof tail);
    MULTICH_CHECK(create(kCapture, &cap, sizeof cap));
    // Has to be set before the scaler, the HDMI layout and the frame-rate setup, which all read
    // it. It lies outside the cleared part of the context, so it is refreshed on each creation.
    x.deiFieldRate = isPal() ? 50 : 60;

    // 2 capture duplicator: analytics scaler and select.
    DupLink_CreateParams& db = x.dup[1];
    // Queue 0 of this duplicator goes to the analytics scaler and queue 1 to the select link; the
    // readers below name the same queue numbers.
    db.inQueParams = {kCapture, 0};
    db.numOutQue = 2;
    db.outQueParams[0].nextLink = kScaler;
    db.outQueParams[1].nextLink = x.selectId;
    db.notifyNextLink = 1;
    MULTICH_CHECK(create(x.dupId[1], &db, sizeof db));

    // 3 select: channels 0..7 to DEI 0, 8..15 to DEI 1.
    SelectLink_CreateParams& sel = x.select;
    sel.inQueParams = {x.dupId[1], 1};
    sel.numOutQue = 2;
    for (uint32_t q = 0; q < 2; q++) {
        sel.outQueParams[q].nextLink = kDei[q];
        sel.outQueChInfo[q].outQueId = q;
        sel.outQueChInfo[q].numOutCh = 8;
        for (uint32_t j = 0; j < 8; j++)
            sel.outQueChInfo[q].inChNum[j] = 8 * q + j;
    }
    MULTICH_CHECK(create(x.selectId, &sel, sizeof sel));

    // 4, 5 DEI links.
    const uint32_t next[5] = {x.mergeId[1], x.mergeId[0], x.mergeId[0], x.mergeId[2], x.mergeId[3]};
    for (uint32_t i = 0; i < 2; i++) {
        DeiLink_CreateParams& d = x.dei[i];
        d.inQueParams = {x.selectId, i};
        for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; q++)
            d.outQueParams[q].nextLink = next[q];
        multich_hybriddvr_set_dei_prm(&d);
        MULTICH_CHECK(create(kDei[i], &d, sizeof d));
    }

    // 6-9 full size and QCIF through their noise filters.
    for (uint32_t i = 0; i < 2; i++) {
        MergeLink_CreateParams& m = x.merge[2 + i];
        m.numInQue = 2;
        m.inQueParams[0] = {kDei[0], 3 + i};
        m.inQueParams[1] = {kDei[1], 3 + i};
        m.outQueParams.nextLink = kNsf[1 + i];
        m.notifyNextLink = 1;
        MULTICH_CHECK(create(x.mergeId[2 + i], &m, sizeof m));
        NsfLink_CreateParams& n = x.nsf[1 + i];
        n.inQueParams = {x.mergeId[2 + i], 0};
        n.numOutQue = 1;
        n.outQueParams[0].nextLink = x.mergeId[0];
        n.word20 = 1;
        n.word24 = 0;
        n.word28 = 3;
        n.inputFrameRate = 30;
        n.outputFrameRate = 30;
        MULTICH_CHECK(create(kNsf[1 + i], &n, sizeof n));
    }

    // 10 the 64 encode channels: D1, CIF, full size, QCIF.
    MergeLink_CreateParams& me = x.merge[0];
    me.numInQue = 6;
    // The input order defines the encoder's channel numbers: 8 + 8 D1, 8 + 8 CIF, 16 full size, 16
    // QCIF. Swapping two inputs would pair frames with another stream's encoder settings.
    me.inQueParams[0] = {kDei[0], 1};
    me.inQueParams[1] = {kDei[1], 1};
    me.inQueParams[2] = {kDei[0], 2};
    me.inQueParams[3] = {kDei[1], 2};
    me.inQueParams[4] = {kNsf[1], 0};
    me.inQueParams[5] = {kNsf[2], 0};
    me.outQueParams.nextLink = kOsdFramesOut;
    me.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[0], &me, sizeof me));

    // 11-13 on-screen display on the DSP.
    MultiCh_connectIpc(&x.osdFramesOut, x.mergeId[0], 0, x.ipcOutVpssId);
    // This frames-out link has two partners: the next link on the encode path and, as process
    // link, the way to the DSP. That is why the on-screen display algorithm below has no next link
    // of its own, and why the encode path continues from kOsdFramesOut.
    x.osdFramesOut.processLinkId = kOsdFramesIn;
    x.osdFramesOut.word10 = 1;
    MultiCh_setIpcNotify(&x.osdFramesOut, 1, 1, 0);
    MULTICH_CHECK(create(kOsdFramesOut, &x.osdFramesOut, sizeof x.osdFramesOut));
    MultiCh_connectIpc(&x.osdFramesIn, kOsdFramesOut, 0, kOsdAlg);
    MultiCh_setIpcNotify(&x.osdFramesIn, 1, 1, 0);
    MULTICH_CHECK(create(kOsdFramesIn, &x.osdFramesIn, sizeof x.osdFramesIn));
    AlgLink_CreateParams& osd = x.alg[0];
    osd.enableOSDAlg = 1;
    osd.enableSCDAlg = 0;
    osd.inQueParams = {kOsdFramesIn, 0};
    osd.outQueParams.nextLink = SYSTEM_LINK_ID_INVALID;
    MULTICH_CHECK(create(kOsdAlg, &osd, sizeof osd));

    // 14-18 encode path to the host.
    MultiCh_connectIpc(&x.ipcOutVpss, kOsdFramesOut, 0, x.ipcInVideoId);
    MultiCh_setIpcNotify(&x.ipcOutVpss, 0, 1, 1);
    MULTICH_CHECK(create(x.ipcOutVpssId, &x.ipcOutVpss, sizeof x.ipcOutVpss));
    MultiCh_connectIpc(&x.ipcInVideo, x.ipcOutVpssId, 0, kEnc);
    MultiCh_setIpcNotify(&x.ipcInVideo, 1, 0, 1);
    MULTICH_CHECK(create(x.ipcInVideoId, &x.ipcInVideo, sizeof x.ipcInVideo));
    x.enc.inQueParams = {x.ipcInVideoId, 0};
    x.enc.outQueParams.nextLink = kEncBitsOut;
    // Fills the per-channel records before the encoder link is created from them. It uses the
    // encoder counts in vencConfig, not the 64 channels wired above.
    fillEncoderChannels();
    x.enc.numBufPerClass[0] = 3;
    x.enc.numBufPerClass[1] = 5;
    x.enc.numBufPerClass[2] = 5;
    MULTICH_CHECK(create(kEnc, &x.enc, sizeof x.enc));
    MultiCh_connectIpc(&x.encBitsOut, kEnc, 0, kEncBitsInHost);
    MultiCh_initIpcInLinkPrm(&x.encBitsOut, 1);
    MULTICH_CHECK(create(kEncBitsOut, &x.encBitsOut, sizeof x.encBitsOut));
    x.encBitsInHost.baseCreateParams.prevLinkId = kEncBitsOut;
    x.encBitsInHost.baseCreateParams.prevLinkQueId = 0;
    MultiCh_initIpcBitsInHostPrm(&x.encBitsInHost);
    MULTICH_CHECK(create(kEncBitsInHost, &x.encBitsInHost, sizeof x.encBitsInHost));

    // 19-25 scene-change detection on a CIF copy of the capture.
    const uint32_t scdHeight = isPal() ? 288 : 240;
    SclrLink_CreateParams& sc = x.scaler;
    sc.inQueParams = {x.dupId[1], 0};
    sc.outQueParams.nextLink = kNsf[0];
    sc.word12 = 0;
    sc.word16 = 0;
    const uint32_t scale[6] = {0, 352, scdHeight, 1, 1, 0};  // explicit 352 wide
    std::memcpy(sc.scaleWord, scale, sizeof scale);
    sc.scaleMode = 3;
    sc.inputFrameRate = x.deiFieldRate;
    // Thins the copy from field rate to 4 per second, as detection works on far fewer frames than
    // encoding.
    sc.outputFrameRate = 4;
    sc.word56 = 1;
    MULTICH_CHECK(create(kScaler, &sc, sizeof sc));
    NsfLink_CreateParams& n0 = x.nsf[0];
    n0.inQueParams = {kScaler, 0};
    n0.numOutQue = 1;
    n0.outQueParams[0].nextLink = kScdFramesOut;
    n0.word20 = 1;
    n0.word24 = 0;
    n0.word28 = 3;
    n0.inputFrameRate = 30;
    n0.outputFrameRate = 30;
    MULTICH_CHECK(create(kNsf[0], &n0, sizeof n0));
    MultiCh_connectIpc(&x.scdFramesOut, kNsf[0], 0, kScdFramesIn);
    // Unlike the on-screen display path, there is no process link: the frames go on to the DSP as
    // the next link and continue from there as detection results.
    x.scdFramesOut.processLinkId = SYSTEM_LINK_ID_INVALID;
    x.scdFramesOut.word10 = 0;
    MultiCh_setIpcNotify(&x.scdFramesOut, 1, 1, 0);
    x.scdFramesOut.inputFrameRate = 2;
    x.scdFramesOut.outputFrameRate = 2;
    MULTICH_CHECK(create(kScdFramesOut, &x.scdFramesOut, sizeof x.scdFramesOut));
    MultiCh_connectIpc(&x.scdFramesIn, kScdFramesOut, 0, kScdAlg);
    MultiCh_setIpcNotify(&x.scdFramesIn, 1, 1, 0);
    MULTICH_CHECK(create(kScdFramesIn, &x.scdFramesIn, sizeof x.scdFramesIn));
    AlgLink_CreateParams& scd = x.alg[1];
    scd.enableOSDAlg = 0;
    scd.enableSCDAlg = 1;
    scd.inQueParams = {kScdFramesIn, 0};
    scd.outQueParams.nextLink = kDspBitsOut;
    AlgLink_ScdCreateParams& sp = scd.scdCreateParams;
    sp.maxWidth = 352;
    sp.maxHeight = scdHeight;
    sp.processWidth = 352;
    const uint32_t words[8] = {3, 1, 2, 10, 16, 8, 2, 2};
    std::memcpy(sp.word, words, sizeof words);
    // The grid is computed once from the scaled picture size, and each channel slot gets the same
    // block count, including slots beyond the 16 in use.
    const uint32_t blocks = AlgLink_scdGridColumns(352) * AlgLink_scdGridRows(scdHeight);
    for (uint32_t k = 0; k < ALG_LINK_SCD_CREATE_MAX_CH; k++)
        MultiCh_setScdChannel(&scd, k, 6, blocks, 2);
    scd.word52740 = 2;
    scd.numValidChForSCD = 16;
    MULTICH_CHECK(create(kScdAlg, &scd, sizeof scd));
    MultiCh_connectIpc(&x.dspBitsOut, kScdAlg, 0, kScdBitsInHost);
    MultiCh_initIpcInLinkPrm(&x.dspBitsOut, 1);
    MULTICH_CHECK(create(kDspBitsOut, &x.dspBitsOut, sizeof x.dspBitsOut));
    System_IpcLinkCreateParams& scdHost = x.scdBitsInHost.baseCreateParams;
    scdHost.prevLinkId = kDspBitsOut;
    scdHost.prevLinkQueId = 0;
    scdHost.nextLinkId[0] = SYSTEM_LINK_ID_INVALID;
    MultiCh_initIpcFramesInHostPrm(&x.scdBitsInHost);
    MULTICH_CHECK(create(kScdBitsInHost, &x.scdBitsInHost, sizeof x.scdBitsInHost));

    // 26-30 four 960 x 576 channels decoded from the host.
    Vdec_Params& vdec = gVdecModuleContext.vdecConfig;
    System_IpcBitsOutHostCreateParams& bo = x.decBitsOutHost;
    bo.baseCreateParams.nextLinkId[0] = kDecBitsIn;
    bo.baseCreateParams.notifyNextLink = 1;
    bo.baseCreateParams.noNotifyMode = 0;
    bo.inQueInfo.numCh = 4;
    for (uint32_t c = 0; c < 4; c++) {
        System_LinkChInfo& ch = bo.inQueInfo.chInfo[c];
        // Clears each channel's description so that fields not set below are zero.
        std::memset(&ch, 0, sizeof ch);
        ch.width = 960;
        ch.height = 576;
        ch.word11 = 1;
    }
    bo.numBufPerCh[0] = 5;
    bo.numBufPerCh[1] = 4;
    // Overrides the configured count. It must equal inQueInfo.numCh and the loop that fills the
    // decoder channels, and it has to be set before the sync setup and the decoder-to-display map,
    // which both read it.
    vdec.numChn = 4;
    MULTICH_CHECK(create(kDecBitsOutHost, &bo, sizeof bo));
    MultiCh_connectIpc(&x.decBitsIn, kDecBitsOutHost, 0, kDec);
    MultiCh_initIpcOutLinkPrm(&x.decBitsIn, 1);
    MULTICH_CHECK(create(kDecBitsIn, &x.decBitsIn, sizeof x.decBitsIn));
    x.dec.inQueParams = {kDecBitsIn, 0};
    x.dec.outQueParams.nextLink = x.ipcOutVideoId;
    for (uint32_t c = 0; c < 4; c++) {
        DecLink_ChCreateParams& ch = x.dec.chCreateParams[c];
        ch.format = 9;
        ch.profile = 3;
        ch.targetMaxWidth = 960;
        ch.targetMaxHeight = 576;
        ch.word16 = 0;
        // Rates come from the module's decode configuration, while size and format are fixed for
        // this use case.
        ch.defaultFrameRate = vdec.decChannelParams[c].targetFrameRate;
        ch.defaultBitRate = vdec.decChannelParams[c].targetBitRate;
        ch.word28 = 1;
        ch.word32 = 6;
        ch.word44 = 1;
    }
    MULTICH_CHECK(create(kDec, &x.dec, sizeof x.dec));
    MultiCh_connectIpc(&x.ipcOutVideo, kDec, 0, x.ipcInVpssId);
    MultiCh_setIpcNotify(&x.ipcOutVideo, 0, 1, 1);
    MULTICH_CHECK(create(x.ipcOutVideoId, &x.ipcOutVideo, sizeof x.ipcOutVideo));
    MultiCh_connectIpc(&x.ipcInVpss, x.ipcOutVideoId, 0, x.mergeId[1]);
    MultiCh_setIpcNotify(&x.ipcInVpss, 1, 0, 1);
    MULTICH_CHECK(create(x.ipcInVpssId, &x.ipcInVpss, sizeof x.ipcInVpss));

    // 31, 32 previews and decoded channels to both mosaics.
    MergeLink_CreateParams& mf = x.merge[1];
    mf.numInQue = 3;
    // Gives the mosaic its channel numbers: previews 0-7 and 8-15, then decoded channels 16-19.
    // The DEI ranges, the decoder map and the sync setup all depend on live channels coming first.
    mf.inQueParams[0] = {kDei[0], 0};
    mf.inQueParams[1] = {kDei[1], 0};
    mf.inQueParams[2] = {x.ipcInVpssId, 0};
    mf.outQueParams.nextLink = x.dupId[0];
    mf.notifyNextLink = 1;
    MULTICH_CHECK(create(x.mergeId[1], &mf, sizeof mf));
    DupLink_CreateParams& da = x.dup[0];
    da.inQueParams = {x.mergeId[1], 0};
    da.numOutQue = 2;
    da.outQueParams[0].nextLink = kSwmsHdmi;
    da.outQueParams[1].nextLink = kSwmsSd;
    da.notifyNextLink = 1;
    MULTICH_CHECK(create(x.dupId[0], &da, sizeof da));

    // 33, 34 the mosaics of devices 0 and 3.
    const Vdis_Params& vdis = gVdisModuleContext.vdisConfig;
    const uint32_t dev[2] = {VDIS_DEV_HDMI, VDIS_DEV_SD};
    const uint32_t swmsId[2] = {kSwmsHdmi, kSwmsSd};
    uint32_t swmsRes[2] = {0, 0};
    for (uint32_t i = 0; i < 2; i++) {
        // i serves as both the SD flag and the queue of the duplicator: queue 0 feeds HDMI and
        // queue 1 feeds SD.
        mulich_hybriddvr_set_avsync_prm(&x.avsync[i], i, x.dupId[0], i);
        SwMsLink_CreateParams& sw = x.swms[i];
        sw.word0 = 1;
        sw.word4 = 5;
        sw.inQueParams = {x.dupId[0], i};
        sw.outQueParams.nextLink = Vdis_getDisplayLinkId(dev[i]);
        sw.maxOutRes = i == 0 ? 13u : 1u;
        // Must precede the layout calls below; the HDMI one computes its window positions from
        // this resolution.
        sw.outRes = vdis.deviceParams[dev[i]].resolution;
        sw.word1476 = 0;
        sw.word1480 = vdis.word20;
        sw.word1484 = 6;
        sw.word1488 = 4;
        sw.word1492 = i == 0 ? 1 : 0;
        sw.word1496 = 1;
        sw.word1500 = 1;
        if (i == 0)
            multich_hybriddvr_set_swms_960Hwin_layoutprm(&sw);
        else
            MultiCh_setSwMsDefaultLayout(VDIS_DEV_SD, &sw, 0);
        // Kept so that both displays have a stored layout from the start. Sizing a preview for one
        // display looks up the same channel on the other.
        x.mosaicLayout[Vdis_getDisplayId(dev[i])] = sw.layoutPrm;
        // Remembered so the display link is created with exactly the resolution its mosaic
        // produces.
        swmsRes[i] = sw.outRes;
        MULTICH_CHECK(create(swmsId[i], &sw, sizeof sw));
    }

    // 35, 36 displays.
    for (uint32_t i = 0; i < 2; i++) {
        DisplayLink_CreateParams& d = x.display[i];
        d.inQueParams[0] = {swmsId[i], 0};
        d.displayRes = swmsRes[i];
        MULTICH_CHECK(create(Vdis_getDisplayLinkId(dev[i]), &d, sizeof d));
    }
    return OSA_SOK;
}

// Sends each capture channel's frame-rate pairs to both DEI links and switches on a scaler setting
// per channel. Each command carries channel, output queue, input rate and output rate, the same
// layout used later to stop and restart previews.
void multich_hybriddvr_set_links_framerate()
{
    const uint32_t rate = gHybridDvrContext.deiFieldRate;
    for (uint32_t c = 0; c < gVcapModuleContext.vcapConfig.numChn; c++) {
        // One pair per output queue. For NTSC, rate / 2 is 30, so queue 3 gets 150 in and 10 out,
        // keeping one frame in 15, while queue 4 gets 150 for both. For PAL the pairs are 125 and
        // 10, and 125 and 125.
        const uint32_t fps[5][2] = {{30, 30}, {rate / 2, rate / 2}, {rate / 2, rate / 2}, {5 * (rate / 2), 10},
                                    {5 * (rate / 2), 5 * (rate / 2)}};
        for (uint32_t q = 0; q < 5; q++)
            for (uint32_t dei : kDei) {
                uint32_t prm[4] = {c, q, fps[q][0], fps[q][1]};
                System_linkControl(dei, DEI_LINK_CMD_SET_FRAME_RATE, prm, sizeof prm, 1);
            }
        uint32_t sc[2] = {c, 1};
        const int32_t status = System_linkControl(kScaler, SCLR_LINK_CMD_7007, sc, sizeof sc, 1);
        MULTICH_ASSERT_AT(1469, status == 0, "status == 0");
    }
}

// Asks the display merge where the decoded channels start instead of assuming it. With two DEI
// inputs of eight in front, startChNum is 16, so decoder channel 0 is mosaic channel 16. Both
// displays get the same map, which the visibility check later asserts.
void multich_hybriddvr_set_dec2disp_chmap()
{
    MergeLink_InLinkChInfo info{gHybridDvrContext.ipcInVpssId, 0, 0};
    System_linkControl(gHybridDvrContext.mergeId[1], MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &info, sizeof info, 1);
    const uint32_t numChn = gVdecModuleContext.vdecConfig.numChn;
    MULTICH_ASSERT_AT(1940, info.numCh == numChn, "inChInfo.numCh == gVdecModuleContext.vdecConfig.numChn");
    MultiCh_setDec2DispMap(VDIS_DEV_HDMI, numChn, 0, info.startChNum);
    MultiCh_setDec2DispMap(VDIS_DEV_SD, numChn, 0, info.startChNum);
}

// Set mosaic ------------------------------------------------------------------

const SwMsLink_LayoutPrm& layoutOf(uint32_t dev) { return gHybridDvrContext.mosaicLayout[Vdis_getDisplayId(dev)]; }

// Bounds any walk over winInfo, whatever window count the stored layout holds.
uint32_t numWindows(const SwMsLink_LayoutPrm& l) { return std::min<uint32_t>(l.numWin, SYSTEM_SW_MS_MAX_WIN); }

// Searches the stored layout and returns the first match, so a channel shown in several windows is
// represented by the lowest one. Blanked windows carry kNoWindow and don't match a real channel.
uint32_t multich_hybriddvr_get_swms_window_num(uint32_t dev, uint32_t channel)
{
    const SwMsLink_LayoutPrm& l = layoutOf(dev);
    for (uint32_t w = 0; w < numWindows(l); w++)
        if (l.winInfo[w].channelNum == channel)
            return w;
    return kNoWindow;
}

// Sizes are zeroed up front, so a channel without a window reports 0 x 0; callers test for that.
void multich_hybriddvr_get_swms_channel_out_resolution(uint32_t dev, uint32_t channel, uint32_t* width,
                                                        uint32_t* height)
{
    *width = 0;
    *height = 0;
    const uint32_t w = multich_hybriddvr_get_swms_window_num(dev, channel);
    MULTICH_ASSERT_AT(2111, w != kNoWindow, "winNum != SYSTEM_SW_MS_INVALID_ID");
    if (w == kNoWindow)
        return;
    *width = layoutOf(dev).winInfo[w].width;
    *height = layoutOf(dev).winInfo[w].height;
}

// Sets the size of one preview to suit the windows showing it. A window that reaches the full
// width or height gets the full picture, since the DEI output isn't enlarged beyond its created
// size. Otherwise the larger demand of the two displays wins, because both are fed from the same
// queue.
void multich_hybriddvr_map_swms2deiprms(uint32_t dev, uint32_t channel, uint32_t k)
{
    const DeiChRange& range = gHybridDvrContext.deiChRange[k];
    uint32_t w = 0, h = 0;
    multich_hybriddvr_get_swms_channel_out_resolution(dev, channel, &w, &h);
    MULTICH_ASSERT_AT(2135, (w != 0) && (h != 0), "(swmsChannelOutWidth != 0) && (swmsChannelOutHeight != 0)");
    // Converts to the link's own numbering: mosaic channel 10 in a range starting at 8 is DEI
    // channel 2. The caller has checked that the channel lies in the range, so the subtraction
    // doesn't wrap.
    const uint32_t deiCh = channel - range.startChNum;
    if (deiCh >= SYSTEM_MAX_CH_PER_OUT_QUE)
        return;
    const System_LinkChInfo& full = gHybridDvrContext.deiLinkInfo[k].queInfo[0].chInfo[deiCh];
    if (w < full.width && h < full.height) {
        const uint32_t other = dev == VDIS_DEV_HDMI ? VDIS_DEV_SD : VDIS_DEV_HDMI;
        if (multich_hybriddvr_get_swms_window_num(VDIS_DEV_HDMI, channel) != kNoWindow &&
            multich_hybriddvr_get_swms_window_num(VDIS_DEV_SD, channel) != kNoWindow) {
            uint32_t ow = 0, oh = 0;
            multich_hybriddvr_get_swms_channel_out_resolution(other, channel, &ow, &oh);
            MULTICH_ASSERT_AT(2158, (ow != 0) && (oh != 0),
                           "(otherSwMsChannelOutWidth != 0) && (otherSwMsChannelOutHeight != 0)");
            // With a 960 x 576 preview and a 480 x 360 window here, a 960 x 720 window on the
            // other display is first cut to 960 x 576, and the maximum below then gives 960 x 576.
            // With 352 x 288 over there, the result stays 480 x 360.
            if (ow > full.width || oh > full.height) {
                ow = full.width;
                oh = full.height;
            }
            w = std::max(w, ow);
            h = std::max(h, oh);
        }
    } else {
        w = full.width;
        h = full.height;
    }
    std::printf("MULTICH_HYBRID_DVR:DEI Preview Output resolution matching SwMs window.DEI_LINKID[0x%X],CHNUM[%d],"
                "Width[%d]:Height[%d]\n",
                range.linkId, static_cast<int>(deiCh), static_cast<int>(w), static_cast<int>(h));
    std::fflush(stdout);
    // Addresses queue 0, the preview output, and passes the line strides recorded at creation. The
    // picture size changes while the pitch between lines stays as it was.
    DeiLink_chDynamicSetOutRes res{0, deiCh, w, h, {full.lineStride[0], full.lineStride[1], full.lineStride[2]}};
    int32_t status = System_linkControl(range.linkId, DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &res, sizeof res, 1);
    MULTICH_ASSERT_AT(2179, status == 0, "status == 0");
    // Restores 30 in, 30 out. The channel may have been stopped with an output rate of 0 while it
    // was hidden, and resizing it is also how it comes back.
    uint32_t fps[4] = {deiCh, 0, 30, 30};
    status = System_linkControl(range.linkId, DEI_LINK_CMD_SET_FRAME_RATE, fps, sizeof fps, 1);
    MULTICH_ASSERT_AT(2188, status == 0, "status == 0");
}

// Collects the previews that neither display shows. The list holds numbers relative to the DEI
// link, not mosaic channels, because it is used directly in commands to that link.
void multich_hybriddvr_get_invisible_deipreview_channels_list(uint32_t k, uint32_t* list, uint32_t* count,
                                                              uint32_t maxCh)
{
    const DeiChRange& range = gHybridDvrContext.deiChRange[k];
    *count = 0;
    for (uint32_t i = 0; i < range.numCh; i++) {
        const uint32_t channel = range.startChNum + i;
        if (multich_hybriddvr_get_swms_window_num(VDIS_DEV_HDMI, channel) != kNoWindow ||
            multich_hybriddvr_get_swms_window_num(VDIS_DEV_SD, channel) != kNoWindow)
            continue;
        MULTICH_ASSERT_AT(2208, *count < maxCh, "*numInvisibleCh < maxCh");
        if (*count >= maxCh)
            break;
        list[(*count)++] = i;
    }
}

// Stops hidden previews by setting an output rate of 0 on queue 0. The encode outputs are separate
// queues of the same link and keep running. Must run after the new layout is stored, as that
// decides what is hidden.
void multich_hybriddvr_disable_invisible_deipreview_channels()
{
    for (uint32_t k = 0; k < 2; k++) {
        uint32_t list[kMaxDeiCh];
        uint32_t count = 0;
        multich_hybriddvr_get_invisible_deipreview_channels_list(k, list, &count, kMaxDeiCh);
        const uint32_t linkId = gHybridDvrContext.deiChRange[k].linkId;
        for (uint32_t i = 0; i < count; i++) {
            std::printf("MULTICH_HYBRID_DVR:DEI Preview Output disable invisible channel.DEI_LINKID[0x%X],CHNUM[%d]\n",
                        linkId, static_cast<int>(list[i]));
            std::fflush(stdout);
            uint32_t fps[4] = {list[i], 0, 30, 0};
            const int32_t status = System_linkControl(linkId, DEI_LINK_CMD_SET_FRAME_RATE, fps, sizeof fps, 1);
            MULTICH_ASSERT_AT(k == 0 ? 2239 : 2257, status == 0, "status == 0");
        }
    }
}

// Sorts the decoder channels into the two lists in the context. Each is translated to its mosaic
// channel first, and it counts as visible if either display has a window for it. Needs the
// decoder-to-display map to be in place.
void multich_hybriddvr_get_decode_visibility_channels_list(uint32_t* numVisible, uint32_t* numInvisible)
{
    HybridDvrContext& x = gHybridDvrContext;
    *numVisible = 0;
    *numInvisible = 0;
    const uint32_t numChn = std::min<uint32_t>(gVdecModuleContext.vdecConfig.numChn, VDEC_CHN_MAX);
    for (uint32_t k = 0; k < numChn; k++) {
        uint32_t ch = 0, chSd = 0;
        MultiCh_getDec2DispMap(VDIS_DEV_HDMI, k, &ch);
        MultiCh_getDec2DispMap(VDIS_DEV_SD, k, &chSd);
        // Both displays are mapped alike, so a single mosaic number would do; a mismatch means
        // that the maps have drifted apart.
        MULTICH_ASSERT_AT(2277, ch == chSd, "swmsChNum == swmsChNumSD");
        const bool visible = multich_hybriddvr_get_swms_window_num(VDIS_DEV_HDMI, ch) != kNoWindow ||
                             multich_hybriddvr_get_swms_window_num(VDIS_DEV_SD, ch) != kNoWindow;
        if (visible) {
            MULTICH_ASSERT_AT(2288, *numVisible < kMaxDecCh, "*numVisibleCh < maxVisibleCh");
            if (*numVisible < kMaxDecCh)
                x.visibleDecCh[(*numVisible)++] = k;
        } else {
            MULTICH_ASSERT_AT(2282, *numInvisible < kMaxDecCh, "*numInvisibleCh < maxInvisibleCh");
            if (*numInvisible < kMaxDecCh)
                x.invisibleDecCh[(*numInvisible)++] = k;
        }
    }
}

// Works on the lists left by the visibility pass, so the counts must come from the call just
// before. It keeps no record of the previous state: each mosaic change sends an enable or disable
// for every listed channel, changed or not.
void multich_hybriddvr_enable_visible_decode_channels(uint32_t numVisible, uint32_t numInvisible)
{
    HybridDvrContext& x = gHybridDvrContext;
    const uint32_t decId = gVdecModuleContext.decId;
    for (uint32_t i = 0; i < numVisible; i++) {
        std::printf("MULTICH_HYBRID_DVR:Decode enable visible channel.DEC_LINKID[0x%X],CHNUM[%d]\n", decId,
                    static_cast<int>(x.visibleDecCh[i]));
        std::fflush(stdout);
        DecLink_ChannelInfo ch{x.visibleDecCh[i]};
        const int32_t status = System_linkControl(decId, DEC_LINK_CMD_ENABLE_CHANNEL, &ch, sizeof ch, 1);
        MULTICH_ASSERT_AT(2318, status == 0, "status == 0");
    }
    for (uint32_t i = 0; i < numInvisible; i++) {
        std::printf("MULTICH_HYBRID_DVR:Decode disable invisible channel.DEC_LINKID[0x%X],CHNUM[%d]\n", decId,
                    static_cast<int>(x.invisibleDecCh[i]));
        std::fflush(stdout);
        DecLink_ChannelInfo ch{x.invisibleDecCh[i]};
        const int32_t status = System_linkControl(decId, DEC_LINK_CMD_DISABLE_CHANNEL, &ch, sizeof ch, 1);
        MULTICH_ASSERT_AT(2329, status == 0, "status == 0");
    }
}

// Translates the requested mosaic into a link layout, adapts the previews, switches the mosaic,
// then stops what is no longer seen. Returns -1 without changing anything if the display has no
// mosaic link or no parameters are given; failures of single link commands don't alter the return
// value of 0.
int32_t multich_hybriddvr_set_mosaic(uint32_t dev, const Vdis_MosaicParams* mosaic)
{
    HybridDvrContext& x = gHybridDvrContext;
    const uint32_t swmsId = gVdisModuleContext.swMsId[Vdis_getDisplayId(dev)];
    if (swmsId == SYSTEM_LINK_ID_INVALID || !mosaic)
        return -1;

    // Edited in place, so the new layout counts as current from here on, before the mosaic link
    // has switched. The window list has to be complete before the sizing loop, which looks
    // channels up in it.
    SwMsLink_LayoutPrm& layout = x.mosaicLayout[Vdis_getDisplayId(dev)];
    std::memset(&layout, 0, sizeof layout);
    uint32_t numWin = mosaic->numberOfWindows;
    MULTICH_ASSERT_AT(2095, numWin <= VDIS_MOSAIC_WIN_MAX, "numberOfWindows <= VDIS_MOSAIC_WIN_MAX");
    // Keeps the copy loop within winList and chnMap if the assertion returns.
    numWin = std::min<uint32_t>(numWin, VDIS_MOSAIC_WIN_MAX);
    layout.onlyCh2WinMapChanged = mosaic->onlyChnMapChanged;
    layout.numWin = numWin;
    layout.outputFPS = mosaic->outputFPS;
    for (uint32_t w = 0; w < numWin; w++) {
        const Vdis_Rect& r = mosaic->winList[w];
        layout.winInfo[w] = {mosaic->chnMap[w], SYSTEM_LINK_ID_INVALID, SYSTEM_LINK_ID_INVALID, r.startX, r.startY,
                             r.width,           r.height,        0};
    }
    const uint32_t numChannels = gVdisModuleContext.vdisConfig.numChannels;
    for (uint32_t w = 0; w < numWin; w++) {
        // Holds the requested channel even if the window is blanked below, so the tests that
        // follow use the original number.
        const uint32_t c = layout.winInfo[w].channelNum;
        if (c < numChannels) {
            // Recorded before the enabled test, so a disabled channel still has its window noted
            // while the window itself is blanked.
            Vdis_setChn2WinMap(dev, c, w);
            if (!Vdis_isChnEnabled(dev, c))
                layout.winInfo[w].channelNum = kNoWindow;
        }
        // A blanked window shows no preview to size.
        if (layout.winInfo[w].channelNum == kNoWindow)
            continue;
        for (uint32_t k = 0; k < 2; k++) {
            const DeiChRange& r = x.deiChRange[k];
            // The ranges are 0-7 and 8-15 here, so decoded channels from 16 on match neither and
            // are not resized.
            if (c >= r.startChNum && c < r.startChNum + r.numCh) {
                if (gVcapModuleContext.slotId[8 + k] != SYSTEM_LINK_ID_INVALID)
                    multich_hybriddvr_map_swms2deiprms(dev, c, k);
                break;
            }
        }
    }
    // The caller's parameters are const, and the adjusting call takes a pointer it may write
    // through, so it works on a copy.
    Vdis_MosaicParams adjusted = *mosaic;
    Vdis_adjustMosaicParams(dev, &adjusted);
    // The link gets a copy: what it answers in the block is not the layout shown.
    SwMsLink_LayoutPrm sent = layout;
    System_linkControl(swmsId, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, &sent, sizeof sent, 1);

    // Runs after the switch, so previews leave once the new layout has been sent, while those that
    // became visible were sized and restarted beforehand.
    multich_hybriddvr_disable_invisible_deipreview_channels();
    if (gVdecModuleContext.vdecConfig.numChn > 0) {
        uint32_t numVisible = 0, numInvisible = 0;
        multich_hybriddvr_get_decode_visibility_channels_list(&numVisible, &numInvisible);
        multich_hybriddvr_enable_visible_decode_channels(numVisible, numInvisible);
    }
    return 0;
}

}  // namespace

// Entry point for building the use case. The order is fixed by what each step reads: records and
// ids first, then the links, then the commands that address existing links, and the mosaics last,
// since they need the channel maps and DEI ranges.
int32_t MultiCh_createHybridDVR()
{
    HybridDvrContext& x = gHybridDvrContext;
    // Clears the parameter records by offset, leaving the created-link list and the other leading
    // members alone.
    std::memset(&x.capture, 0, sizeof x - offsetof(HybridDvrContext, capture));
    initRecords();
    storeLinkIds();
    // Installs the hook through which later layout changes reach this chain; the deleter takes it
    // away again.
    gVdisModuleContext.setMosaicFxn = multich_hybriddvr_set_mosaic;
    std::puts("\n********* Entered usecase HybridDVR <816x> Cap/Enc/Dec/Dis \n");
    std::fflush(stdout);
    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(11);

    MULTICH_CHECK(multich_hybriddvr_create_links());
    multich_hybriddvr_set_links_framerate();
    multich_hybriddvr_set_dec2disp_chmap();
    MultiCh_switchSdToPal(true);

    // Looks up where each DEI link landed in the display merge, normally 0-7 and 8-15, and records
    // its output sizes. This has to happen before the mosaics are set, because the set-mosaic
    // function tests channels against these ranges, and before any preview is resized, so that
    // full sizes are saved.
    for (uint32_t k = 0; k < 2; k++) {
        MergeLink_InLinkChInfo info{kDei[k], 0, 0};
        System_linkControl(x.mergeId[1], MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &info, sizeof info, 1);
        x.deiChRange[k] = {kDei[k], info.numCh, info.startChNum};
        System_linkGetInfo(kDei[k], &x.deiLinkInfo[k]);
    }

    // Both layouts are read before either is applied, so setting the first can't influence what is
    // read for the second.
    auto mosaic = std::make_unique<Vdis_MosaicParams[]>(2);
    Vdis_getMosaicParams(VDIS_DEV_HDMI, &mosaic[0]);
    Vdis_getMosaicParams(VDIS_DEV_SD, &mosaic[1]);
    Vdis_setMosaicParams(VDIS_DEV_HDMI, &mosaic[0]);
    Vdis_setMosaicParams(VDIS_DEV_SD, &mosaic[1]);
    return OSA_SOK;
}

// Undoes creation: links first, then the published ids, the mosaic hook and the video decoder
// chips. Because deletion follows the list, it also fits a chain that was only partly built.
void MultiCh_deleteHybridDVR()
{
    HybridDvrContext& x = gHybridDvrContext;
    MultiCh_deleteListedLinks(x.createdLinks, &x.createdLinkCount);

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = SYSTEM_LINK_ID_INVALID;
    // These are exactly the slots filled when the ids were stored; a slot added there must be
    // added here, or a stale id would remain visible to other code.
    for (uint32_t slot : {0u, 1u, 2u, 3u, 4u, 6u, 8u, 9u, 12u, 13u, 14u, 15u, 19u})
        vcap.slotId[slot] = SYSTEM_LINK_ID_INVALID;
    x.dspBitsOutId = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.encId = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.ipcBitsOutId = SYSTEM_LINK_ID_INVALID;
    gVencModuleContext.ipcBitsInHostId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.decId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.ipcBitsInRTOSId = SYSTEM_LINK_ID_INVALID;
    gVdecModuleContext.ipcBitsOutHLOSId = SYSTEM_LINK_ID_INVALID;
    for (uint32_t dev : {VDIS_DEV_HDMI, VDIS_DEV_SD}) {
        // With the mosaic id invalid, the set-mosaic function returns -1 and sends no commands to
        // deleted links.
        gVdisModuleContext.swMsId[Vdis_getDisplayId(dev)] = SYSTEM_LINK_ID_INVALID;
        gVdisModuleContext.displayId[Vdis_getDisplayId(dev)] = SYSTEM_LINK_ID_INVALID;
    }
    for (uint32_t& id : x.mergeId)
        id = SYSTEM_LINK_ID_INVALID;
    for (uint32_t& id : x.dupId)
        id = SYSTEM_LINK_ID_INVALID;
    x.selectId = x.ipcOutVpssId = x.ipcInVideoId = x.ipcOutVideoId = x.ipcInVpssId = SYSTEM_LINK_ID_INVALID;
    x.spareDisplayId[0] = x.spareDisplayId[1] = SYSTEM_LINK_ID_INVALID;
    gVdisModuleContext.setMosaicFxn = nullptr;
    // Done after the links are gone, so the capture link is no longer reading from the chips.
    Vcap_deleteVideoDecoder();
    MultiCh_setCoreStatistics(0, 1, 0);
}
