// Decode-display chain: host bitstreams decoded on VIDEO-M3, scaled on
// VPSS-M3 and shown as one mosaic per display, with AV sync per display.
#include "multich_usecase_priv.h"
#include "multich_usecases_b.h"

#include "link_api/decLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/ipcLink.h"
#include "link_api/mpSclrLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_avsync.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstring>
#include <memory>

namespace {

// Builds and removes a playback chain in which bitstreams from the host are decoded, scaled,
// duplicated and composed into up to two mosaics with a display behind each. Creation reads the
// mosaic count from the system parameters and the channels from the decoder module's
// configuration, fills one record per link, then creates the links from source to sink. It stores
// ids in the decoder and display module contexts and in a file-wide context, and deletion works
// from those, so the decoder configuration must be ready before creation and creation must precede
// deletion.
const char kMultichUnit[] = "multich_vdec_vdis.c";

constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;

constexpr uint32_t kIpcBitsOutHost = SYSTEM_LINK_ID_IPC_BITS_OUT_HOST_0;
constexpr uint32_t kIpcBitsInVideo = SYSTEM_LINK_ID_IPC_BITS_IN_VIDEO_0;
constexpr uint32_t kDec = SYSTEM_LINK_ID_VDEC_0;
constexpr uint32_t kIpcOutVideo = SYSTEM_LINK_ID_IPC_OUT_VIDEO_0;
constexpr uint32_t kIpcInVpss = SYSTEM_LINK_ID_IPC_IN_VPSS_0;
constexpr uint32_t kMpScaler = SYSTEM_LINK_ID_MP_SCLR_0;
constexpr uint32_t kDup = SYSTEM_LINK_ID_DUP_0;
// Index i pairs a mosaic with its display here and in the records below, so both arrays keep the
// same order.
constexpr uint32_t kSwMs[2] = {SYSTEM_LINK_ID_SW_MS_0, SYSTEM_LINK_ID_SW_MS_1};
constexpr uint32_t kDisplay[2] = {SYSTEM_LINK_ID_DISPLAY_0, SYSTEM_LINK_ID_DISPLAY_1};
// SWMS links this chain has ids for.
constexpr uint32_t kMaxSwMs = 2;

// Keeps ids between creation and deletion, mostly of links that the decoder and display module
// contexts do not hold.
struct VdecVdisContext {
    uint32_t dupId = kInvalid;
    uint32_t ipcOutVideoId = kInvalid;
    uint32_t ipcInVpssId = kInvalid;
    uint32_t optionalLinkId = kInvalid;
    uint16_t optionalLinkCreated = 0;
    uint32_t mpSclrId = kInvalid;
};

VdecVdisContext gVdecVdisContext;

// Maps the module's codec number to the decoder link's format. A codec without a case returns
// keep, so the caller's existing format survives.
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

// Reads the present sync configuration, overwrites the fields below, then stores it in the display
// module and passes it to the sync module. Fields not written here keep the values they were read
// with.
void setAvsyncPrm(uint32_t swMsIndex, uint32_t numCh)
{
    const uint32_t device = swMsIndex == 0 ? 0u : swMsIndex == 1 ? 2u : 0u;
    AvsyncLink_SynchConfigParams cfg;
    Vdis_getAvsyncConfig(device, &cfg);
    Vsys_Params sys;
    Vsys_getParams(&sys);
    cfg.displayLinkId = Vdis_getDisplayLinkId(device);
    // An index beyond the table falls back to the first mosaic, which keeps the lookup in bounds.
    cfg.syncMasterLinkId = kSwMs[swMsIndex < kMaxSwMs ? swMsIndex : 0];
    cfg.word16 = kInvalid;
    cfg.numCh = numCh;
    // Stops at the smaller of the channel count and the per-display maximum, so chPrm is not
    // overrun.
    for (uint32_t c = 0; c < numCh && c < AVSYNC_MAX_CHANNELS_PER_DISPLAY; c++) {
        AvsyncLink_ChPrm& ch = cfg.chPrm[c];
        ch.startWithoutVideo = 0;
        ch.audioPresent = c;
        // Reduces the system setting to 0 or 1, whatever nonzero value it holds.
        ch.avsyncEnable = sys.avsyncEnable ? 1 : 0;
        ch.clkAdjustPolicy = 180;
        ch.word16 = 0;
        ch.word20 = 750;
        ch.word24 = 0;
        ch.playerTimerMode = 2;
        // Lead and lag share one limit of 3000 ms, or three seconds.
        ch.maxLeadMs = 3000;
        ch.maxLagMs = 3000;
        ch.ignoreFirstPts = 1;
        ch.word44 = 0;
        ch.waitForVideo = 0;
    }
    Vdis_setAvsyncConfig(swMsIndex == 0 ? 0u : 3u, &cfg);
    const int32_t status = Avsync_configSyncConfigInfo(&cfg);
    MULTICH_ASSERT_TEXT(status == 0, "status == 0");
}

}  // namespace

int32_t MultiCh_createVdecVdis()
{
    auto bitsOutHost = std::make_unique<System_IpcBitsOutHostCreateParams>();
    auto dec = std::make_unique<DecLink_CreateParams>();
    std::memset(bitsOutHost.get(), 0, sizeof *bitsOutHost);
    // Supplies the decoder defaults, so it has to run before the channel loop, which overwrites
    // part of them and may keep the default format.
    DecLink_CreateParams_Init(dec.get());
    System_IpcLinkCreateParams bitsInVideo, ipcOutVideo, ipcInVpss;
    std::memset(&bitsInVideo, 0, sizeof bitsInVideo);
    std::memset(&ipcOutVideo, 0, sizeof ipcOutVideo);
    std::memset(&ipcInVpss, 0, sizeof ipcInVpss);

    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(4);
    System_vpssCmd9009();

    Vsys_Params sys;
    Vsys_getParams(&sys);
    uint32_t numSwMs = sys.numSwMs;
    MULTICH_ASSERT_TEXT(numSwMs <= kMaxSwMs, "numSwMs <= 2");
    // Backs up the assertion: a configured count of 3 becomes 2, and the loops below stay inside
    // the two-entry arrays.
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
    // Both ids are set back to invalid at deletion before Vdis_delete runs.
    vdis.displayId[3] = SYSTEM_LINK_ID_DISPLAY_3;
    vdis.displayId[4] = SYSTEM_LINK_ID_DISPLAY_4;
    VdecVdisContext& ctx = gVdecVdisContext;
    ctx.dupId = kDup;
    ctx.ipcOutVideoId = kIpcOutVideo;
    ctx.ipcInVpssId = kIpcInVpss;
    ctx.mpSclrId = kMpScaler;

    uint32_t numChn = vdec.vdecConfig.numChn;
    MULTICH_ASSERT_TEXT(numChn <= VDEC_CHN_MAX, "numChn <= VDEC_CHN_MAX");
    // Same pattern as for the mosaics: the count is cut so that the channel loops stay within the
    // configured channel table.
    if (numChn > VDEC_CHN_MAX)
        numChn = VDEC_CHN_MAX;

    // Host bitstream producer: one queue of numChn channels.
    bitsOutHost->baseCreateParams.numOutQue = 1;
    bitsOutHost->baseCreateParams.nextLinkId[0] = kIpcBitsInVideo;
    bitsOutHost->bufPoolPerCh = 1;
    // The host link is the head of the chain with no link before it to describe its input, so the
    // queue is described by hand from the decoder configuration.
    bitsOutHost->inQueInfo.numCh = numChn;
    for (uint32_t c = 0; c < numChn; c++) {
        const Vdec_ChnParams& in = vdec.vdecConfig.decChannelParams[c];
        System_LinkChInfo& ch = bitsOutHost->inQueInfo.chInfo[c];
        ch.width = in.maxWidth;
        ch.height = in.maxHeight;
        ch.word11 = 1;
        // Six buffers per channel, so 16 channels ask for 96.
        bitsOutHost->numBufPerCh[c] = 6;
    }

    dec->inQueParams = {kIpcBitsInVideo, 0};
    dec->outQueParams.nextLink = kIpcOutVideo;
    // Takes the picture limits from the queue description filled above, so this loop must come
    // second; bitstream link and decoder then agree on sizes.
    for (uint32_t c = 0; c < numChn; c++) {
        const Vdec_ChnParams& in = vdec.vdecConfig.decChannelParams[c];
        DecLink_ChCreateParams& e = dec->chCreateParams[c];
        // Passes the default format in as the fallback for a codec that decodeFormat does not
        // know.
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

    // Neighbouring records name each other: the nextLinkId of one is the link whose prevLinkId
    // points back. Inserting a link means changing both sides.
    bitsInVideo.prevLinkId = kIpcBitsOutHost;
    bitsInVideo.numOutQue = 1;
    bitsInVideo.nextLinkId[0] = kDec;
    bitsInVideo.notifyNextLink = 1;
    bitsInVideo.notifyPrevLink = 0;
    // The link towards the host runs with noNotifyMode set and no notice to its predecessor,
    // unlike the two frame links below.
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

    MpSclrLink_CreateParams mpScaler{};
    mpScaler.inQueParams = {kIpcInVpss, 0};
    mpScaler.outQueParams.nextLink = kDup;
    mpScaler.word16 = 4;

    DupLink_CreateParams dup{};
    dup.inQueParams = {kMpScaler, 0};
    // One output per mosaic. Output i goes to kSwMs[i], and the mosaic record reads queue i of
    // kDup, so the two loops must use the same index.
    dup.numOutQue = numSwMs;
    for (uint32_t i = 0; i < numSwMs; i++)
        dup.outQueParams[i].nextLink = kSwMs[i];
    dup.notifyNextLink = 1;

    // SWMS records: first words per link, then inputs, outputs and layouts.
    SwMsLink_CreateParams swMs[kMaxSwMs];
    DisplayLink_CreateParams display[kMaxSwMs]{};
    const uint32_t firstWords[kMaxSwMs][3] = {{2, 4, 7}, {2, 6, 5}};
    // Both records get defaults and first words whatever the count; the next loop connects just
    // the ones in use.
    for (uint32_t i = 0; i < kMaxSwMs; i++) {
        SwMsLink_CreateParams& r = swMs[i];
        SwMsLink_CreateParams_Init(&r);
        r.word0 = firstWords[i][0];
        r.word4 = firstWords[i][1];
        r.word8 = firstWords[i][2];
        r.word20 = 0;
        r.word24 = 4;
        r.word1496 = 1;
    }
    for (uint32_t i = 0; i < numSwMs; i++) {
        // The display device number differs from the array index: mosaic 0 uses device 0 and
        // mosaic 1 uses device 2.
        const uint32_t device = i == 1 ? 2u : 0u;
        SwMsLink_CreateParams& r = swMs[i];
        r.inQueParams = {kDup, i};
        r.outQueParams.nextLink = kDisplay[i];
        r.word1488 = 7;
        r.word1484 = 255;
        r.maxOutRes = VSYS_STD_1080P_60;
        // Taken from the device once and reused for the display record, so mosaic and display run
        // at the same resolution.
        r.outRes = static_cast<uint32_t>(Vdis_getResolution(device));
        r.word1480 = gVdisModuleContext.vdisConfig.word20;
        r.word1476 = 1;
        MultiCh_setSwMsDefaultLayout(device, &r, 0);
        MultiCh_initDisplay(&display[i], kSwMs[i], 0, r.outRes);
        // The sync settings are sent for the mosaics in use, with the clamped channel count,
        // before the links are created.
        setAvsyncPrm(i, numChn);
    }

    // Creation follows the data, so a link's source exists before the link itself.
    MULTICH_CREATE_LINK(kIpcBitsOutHost, bitsOutHost.get(), sizeof *bitsOutHost);
    MULTICH_CREATE_LINK(kIpcBitsInVideo, &bitsInVideo, sizeof bitsInVideo);
    MULTICH_CREATE_LINK(kDec, dec.get(), sizeof *dec);
    MULTICH_CREATE_LINK(kIpcOutVideo, &ipcOutVideo, sizeof ipcOutVideo);
    MULTICH_CREATE_LINK(kIpcInVpss, &ipcInVpss, sizeof ipcInVpss);
    MULTICH_CREATE_LINK(kMpScaler, &mpScaler, sizeof mpScaler);
    MULTICH_CREATE_LINK(kDup, &dup, sizeof dup);
    for (uint32_t i = 0; i < numSwMs; i++)
        MULTICH_CREATE_LINK(kSwMs[i], &swMs[i], sizeof swMs[i]);
    // A second loop, so the mosaics are in place before the first display that reads from one is
    // created.
    for (uint32_t i = 0; i < numSwMs; i++)
        MULTICH_CREATE_LINK(kDisplay[i], &display[i], sizeof display[i]);

    MultiCh_enableCoreStatistics();
    ctx.optionalLinkCreated = 0;
    // Set for displays 0 and 1 regardless of how many mosaics were built.
    MultiCh_setDec2DispMap(0, numChn, 0, 0);
    MultiCh_setDec2DispMap(1, numChn, 0, 0);
    return OSA_SOK;
}

void MultiCh_deleteVdecVdis()
{
    VdecVdisContext& ctx = gVdecVdisContext;
    // The fourth and fifth display ids name links this chain never creates.
    gVdisModuleContext.displayId[3] = gVdisModuleContext.displayId[4] = kInvalid;
    // The module deletions need the ids still stored in their contexts, so the resets to invalid
    // wait until after them.
    Vdec_delete();
    Vdis_delete();
    if (ctx.optionalLinkCreated && ctx.optionalLinkId != kInvalid)
        System_linkDelete(ctx.optionalLinkId);
    // These ids were stored by MultiCh_createVdecVdis, which must therefore have run before.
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
    // Covers both positions without needing the count used at creation; entries that were not
    // filled simply become invalid again.
    for (uint32_t i = 0; i < kMaxSwMs; i++)
        vdis.swMsId[i] = vdis.displayId[i] = kInvalid;
    vdis.displayId[3] = vdis.displayId[4] = kInvalid;
    // Back to the initial state, so the next creation starts from invalid ids.
    ctx = VdecVdisContext();
}
