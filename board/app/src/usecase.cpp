/*
 * Builds, steers and deletes the video chain. Captured inputs pass a select into two DEIs; their
 * previews join the decoded channels in three mosaics, while their main and sub pictures join the
 * first mosaic on the way to the encoder and the raw preview output. kcap_usecase_create() works
 * from the configurations stored beforehand, fills all link records, creates the links and reads
 * back the channel numbering. The mosaic functions then use that numbering and the last layouts,
 * kept in one shared state, to scale or stop previews and to switch decoder channels on or off.
 */
#include "usecase.h"

#include "board_context.h"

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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace chain;

namespace {

// A failed condition is reported and the operation goes on (no console to
// wait on).
void report(const char* func, int line, const char* cond)
{
    std::fprintf(stderr, " ASSERT (%s|%s|%d) :: %s \r\n", "MfwKcapUsecase", func, line, cond);
}
// The do-while wrapper makes the macro a single statement, so it also works in an unbraced if.
// Because control goes on after a failure, a bound that must hold is tested again in plain code
// after the macro, as the functions that fill channel lists do.
#define UC_ASSERT(cond)                          \
    do {                                         \
        if (!(cond))                             \
            report(__func__, __LINE__, #cond);   \
    } while (0)

constexpr uint32_t kInvalid = SYSTEM_LINK_ID_INVALID;
// The order matters: kcap_usecase_create() pairs entry k with mosaic k, display k and queue k of
// the preview dup. HDMI therefore belongs to mosaic 0, the one that feeds the encode path.
constexpr uint32_t kDevices[3] = {VDIS_DEV_HDMI, VDIS_DEV_DVO2, VDIS_DEV_SD};

// State that outlives a single call. analytics and bitsInHost record what kcap_usecase_create()
// chose, and kcap_usecase_delete() needs the same values to delete the matching links. The DEI
// ranges are valid only after the chain exists; until then their counts are 0 and no channel falls
// inside them.
struct UsecaseState {
    mfw::EncoderConfig enc;
    std::unique_ptr<mfw::CaptureConfig> cap = std::make_unique<mfw::CaptureConfig>();
    bool analytics = true;
    uint32_t captureChannels = 16;
    // Per display slot, the last layout sent.
    SwMsLink_LayoutPrm layout[3]{};
    // Per DEI, where its previews start in the preview merge and how many.
    uint32_t deiStart[2]{};
    uint32_t deiCount[2]{};
    System_LinkInfo deiInfo[2]{};
    uint32_t bitsInHost = kIpcBitsInHost1;
};

// The static is built on the first call, which the language makes thread-safe. Later access to the
// fields takes no lock here, so callers must not change the state from two threads at once.
UsecaseState& st()
{
    static UsecaseState s;
    return s;
}

uint32_t deiOf(uint32_t i) { return i == 0 ? kDei0 : kDei1; }

// Channels the first and the second DEI take: blocks of eight inputs.
uint32_t deiChannels(uint32_t dei, uint32_t inputs)
{
    // The min keeps the subtraction below from wrapping: 12 inputs split into 8 and 4, while 5
    // inputs split into 5 and 0.
    const uint32_t first = std::min(inputs, kDeiBlock);
    return dei == 0 ? first : inputs - first;
}

// The size sent with the record comes from its type, so pass the record itself, never a pointer to
// it; a pointer would send only the pointer's own bytes.
template <typename T>
int32_t create(uint32_t id, T& record)
{
    return System_linkCreate(id, &record, sizeof record);
}

// The framework's default IPC record, wired: one input and the first output queue.
void initIpc(System_IpcLinkCreateParams& p, uint32_t prev, uint32_t prevQue, uint32_t next)
{
    // The defaults are loaded first because they would otherwise overwrite the wiring. For the
    // same reason, any further change to a record has to come after initIpc().
    MultiCh_initIpcLinkDefaults(&p);
    p.prevLinkId = prev;
    p.prevLinkQueId = prevQue;
    p.nextLinkId[0] = next;
}

// Reads the device's current sync record into cfg, changes it in place, stores it back and then
// submits it. It depends on st().captureChannels and on the decoder configuration, so both must be
// set before it is called.
void setAvsync(AvsyncLink_SynchConfigParams* cfg, uint32_t k, uint32_t device)
{
    Vdis_getAvsyncConfig(device, cfg);
    cfg->displayLinkId = Vdis_getDisplayLinkId(device);
    cfg->syncMasterLinkId = k == 0 ? kSwMs0 : k == 1 ? kSwMs1 : kSwMs2;
    // Limits the loop below to the number of channels the record can describe per display, even
    // when more decoder channels are configured.
    const uint32_t n = std::min<uint32_t>(gVdecModuleContext.vdecConfig.numChn, AVSYNC_MAX_CHANNELS_PER_DISPLAY);
    cfg->numCh = n;
    cfg->word16 = 0xFFFFFFFFu;
    Vsys_Params vp{};
    Vsys_getParams(&vp);
    for (uint32_t i = 0; i < n; ++i) {
        AvsyncLink_ChPrm& c = cfg->chPrm[i];
        std::memset(&c, 0, sizeof c);
        // Decoded channels are numbered after the captured ones, as in the preview merge, where
        // the DEIs are the first inputs. With 16 capture channels, decoder channel 2 becomes 18.
        c.startWithoutVideo = st().captureChannels + i;
        c.avsyncEnable = vp.avsyncEnable != 0 ? 1 : 0;
        c.clkAdjustPolicy = 0x410;
        c.word16 = 2;
    }
    Vdis_setAvsyncConfig(device, cfg);
    const int32_t status = Avsync_configSyncConfigInfo(cfg);
    UC_ASSERT(status == 0);
}

}  // namespace

// This setter and the next only store a copy. kcap_usecase_create() reads the copies, so a change
// made later has no effect on a running chain until it is created again.
void kcap_usecase_set_encoder_config(const mfw::EncoderConfig& config) { st().enc = config; }
void kcap_usecase_set_capture_config(const mfw::CaptureConfig& config) { *st().cap = config; }
bool kcap_usecase_analytics() { return st().analytics; }

// Uses the same test as the picture sizes in kcap_usecase_create(), so rate and height agree: 25
// frames go with 288 or 576 lines, 30 frames with 240 or 480.
int32_t kcap_usecase_get_frame_rate() { return kcap::BoardContext::instance().getVideoStandardUsed() == 1 ? 25 : 30; }

namespace {

// The input number a raw preview output selects while no stream routes it: none of the
// select's inputs (two per capture channel), so the output carries nothing.
uint32_t blockedRawInput(uint32_t captureChannels) { return (captureChannels + 1) * 2; }

}  // namespace

// Fills every record before step 14 creates the first link, because later steps still change
// earlier records: step 13, for example, adds the mosaic to mergeEnc. Steps 16 and 17 query the
// running links, so they can only follow creation.
int32_t kcap_usecase_create()
{
    UsecaseState& s = st();
    Vsys_Params vp{};
    Vsys_getParams(&vp);
    s.analytics = vp.scdEnable != 0;
    // The max lifts a count of 0 to 1 and the min cuts it to 16. Everything sized from C, such as
    // the port count and the 2 * C raw outputs, relies on this range.
    const uint32_t C = std::min<uint32_t>(std::max<uint32_t>(Vcap_getNumChannels(), 1), 16);
    s.captureChannels = C;
    const bool pal = kcap::BoardContext::instance().getVideoStandardUsed() == 1;

    // Records; the host-crossing IPC links poll.
    auto capture = std::make_unique<CaptureLink_CreateParams>();
    auto selCap = std::make_unique<SelectLink_CreateParams>();
    auto dei = std::make_unique<DeiLink_CreateParams[]>(2);
    auto mergeEnc = std::make_unique<MergeLink_CreateParams>();
    auto mergePrev = std::make_unique<MergeLink_CreateParams>();
    auto mergeAlg = std::make_unique<MergeLink_CreateParams>();
    auto dupEnc = std::make_unique<DupLink_CreateParams>();
    auto dupPrev = std::make_unique<DupLink_CreateParams>();
    auto nsfAlg = std::make_unique<NsfLink_CreateParams>();
    auto nsfMosaic = std::make_unique<NsfLink_CreateParams>();
    auto swms = std::make_unique<SwMsLink_CreateParams[]>(3);
    auto display = std::make_unique<DisplayLink_CreateParams[]>(3);
    auto selRaw = std::make_unique<SelectLink_CreateParams>();
    auto enc = std::make_unique<EncLink_CreateParams>();
    auto dec = std::make_unique<DecLink_CreateParams>();
    auto alg = std::make_unique<AlgLink_CreateParams>();
    std::memset(capture.get(), 0, sizeof *capture);
    std::memset(selCap.get(), 0, sizeof *selCap);
    std::memset(dei.get(), 0, 2 * sizeof dei[0]);
    std::memset(mergeEnc.get(), 0, sizeof *mergeEnc);
    std::memset(mergePrev.get(), 0, sizeof *mergePrev);
    std::memset(mergeAlg.get(), 0, sizeof *mergeAlg);
    std::memset(dupEnc.get(), 0, sizeof *dupEnc);
    std::memset(dupPrev.get(), 0, sizeof *dupPrev);
    std::memset(nsfAlg.get(), 0, sizeof *nsfAlg);
    std::memset(nsfMosaic.get(), 0, sizeof *nsfMosaic);
    std::memset(swms.get(), 0, 3 * sizeof swms[0]);
    std::memset(display.get(), 0, 3 * sizeof display[0]);
    std::memset(selRaw.get(), 0, sizeof *selRaw);
    std::memset(enc.get(), 0, sizeof *enc);
    std::memset(dec.get(), 0, sizeof *dec);
    std::memset(alg.get(), 0, sizeof *alg);

    // These records start with no values, and initIpc() fills each one before it is used.
    // ipcOutAlg, ipcInDsp and ipcBitsOutDsp are filled only with analytics on, under the same
    // condition as their create() calls.
    System_IpcLinkCreateParams ipcOutVpss, ipcInVideo, ipcBitsOutVideo, ipcBitsInVideo, ipcOutVideo, ipcInVpss,
        ipcOutAlg, ipcInDsp, ipcBitsOutDsp, ipcFramesOutRaw;
    System_IpcBitsInHostCreateParams bitsInEnc{}, bitsInAlg{};
    System_IpcFramesInHostCreateParams framesInRaw{};
    auto bitsOutHost = std::make_unique<System_IpcBitsOutHostCreateParams>();
    std::memset(bitsOutHost.get(), 0, sizeof *bitsOutHost);

    // With analytics on, kIpcBitsInHost0 carries the analytics results, so the encoder's
    // bitstreams move to kIpcBitsInHost1. The choice is stored because kcap_usecase_delete() has
    // to delete the same link.
    s.bitsInHost = s.analytics ? kIpcBitsInHost1 : kIpcBitsInHost0;

    // 2: board detection, device reset, codec map.
    MultiCh_detectBoard();
    System_linkControl(kVpssSystem, SYSTEM_M3VPSS_CMD_RESET_VIDEO_DEVICES, nullptr, 0, 1);
    {
        // The trailing () zeroes the buffer, so the map is sent as all zeros. Its size appears
        // again in the call below, and the two must stay equal.
        std::unique_ptr<uint8_t[]> codecMap(new uint8_t[1180]());
        System_linkControl(kVideoSystem, SYSTEM_M3VIDEO_CMD_SET_CODEC_ENGINE_MAP, codecMap.get(), 1180, 1);
    }
    if (System_vpssQuery900B() == 0)
        System_vpssCmd9009();

    // 3: module contexts.
    for (auto& id : gVcapModuleContext.slotId)
        id = kInvalid;
    gVcapModuleContext.captureId = kCapture;
    // With analytics off these slots keep the kInvalid set by the loop above, so nothing refers to
    // links that are not created.
    if (s.analytics) {
        gVcapModuleContext.slotId[VCAP_SLOT_ALG] = kAnalytics;
        gVcapModuleContext.slotId[VCAP_SLOT_VPSS_0] = kNsfAnalytics;
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_12] = kIpcInDsp;
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_14] = kIpcOutAnalytics;
        gVcapModuleContext.slotId[VCAP_SLOT_IPC_BITS_IN_HOST] = kIpcBitsInHost0;
    }
    gVcapModuleContext.slotId[VCAP_SLOT_VPSS_0 + 1] = kNsfMosaic;
    gVcapModuleContext.slotId[VCAP_SLOT_DEI_0] = kDei0;
    gVcapModuleContext.slotId[VCAP_SLOT_DEI_0 + 1] = kDei1;
    gVcapModuleContext.slotId[VCAP_SLOT_LINK_17] = kIpcFramesOutRaw;
    gVcapModuleContext.slotId[VCAP_SLOT_IPC_FRAMES_IN_HOST] = kIpcFramesInHost;
    gVencModuleContext.encId = kEncoder;
    gVencModuleContext.ipcBitsOutId = kIpcBitsOutVideo;
    gVencModuleContext.ipcBitsInHostId = s.bitsInHost;
    gVdecModuleContext.decId = kDecoder;
    gVdecModuleContext.ipcBitsInRTOSId = kIpcBitsInVideo;
    gVdecModuleContext.ipcBitsOutHLOSId = kIpcBitsOutHost;
    gVdecModuleContext.ipcFramesOutVideoId = kIpcOutVideo;
    gVdecModuleContext.ipcFramesInVpssId = kIpcInVpss;
    gVdisModuleContext.swMsId[0] = kSwMs0;
    gVdisModuleContext.swMsId[1] = kSwMs1;
    gVdisModuleContext.swMsId[2] = kSwMs2;
    gVdisModuleContext.displayId[0] = kDisplay0;
    gVdisModuleContext.displayId[1] = kDisplay1;
    gVdisModuleContext.displayId[2] = kDisplay2;

    // 4: capture and the select that splits it in blocks of eight.
    // Four channels a port: as many ports as the inputs need.
    capture->isPalMode = pal ? 1 : 0;
    // Rounds up to whole ports: 16 inputs need 4, 5 inputs need 2 and 1 input needs 1. Since C is
    // at least 1, there is always one port.
    capture->numVipInst = static_cast<uint16_t>((C + 3) / 4);
    for (uint32_t k = 0; k < capture->numVipInst; ++k) {
        CaptureLink_VipInstParams& v = capture->vipInst[k];
        v.vipInstId = k;
        v.videoDecoderId = CAPTURE_VIDEO_DECODER_TVP5158;
        v.inDataFormat = 6;
        v.standard = CAPTURE_STD_MUX_4CH_D1;
        v.numOutput = 1;
        v.outParams[0].dataFormat = 1;
        v.outParams[0].outQueId = 0;
        v.word16 = 1;
    }
    // Every queue is marked unconnected first and the one in use is linked afterwards, so the
    // unused queues lead nowhere.
    for (auto& q : capture->outQueParams)
        q.nextLink = kInvalid;
    capture->outQueParams[0].nextLink = kSelectCapture;
    selCap->inQueParams = {kCapture, 0};
    selCap->numOutQue = 2;
    for (auto& q : selCap->outQueParams)
        q.nextLink = kInvalid;
    selCap->outQueParams[0].nextLink = kDei0;
    selCap->outQueParams[1].nextLink = kDei1;
    // Queue q takes the q-th block of inputs. With 12 inputs, queue 0 carries 0 to 7 and queue 1
    // carries 8 to 11. With 8 or fewer, queue 1 has no channels, yet the second DEI is still
    // created and wired.
    for (uint32_t q = 0; q < 2; ++q) {
        SelectLink_OutQueChInfo& info = selCap->outQueChInfo[q];
        info.outQueId = q;
        info.numOutCh = deiChannels(q, C);
        for (uint32_t k = 0; k < info.numOutCh; ++k)
            info.inChNum[k] = q * kDeiBlock + k;
    }

    // 5: video decoder status.
    {
        uint32_t std625 = pal ? 1 : 0;
        Vcap_deviceControl(0, DEVICE_CMD_SET_OUTPUT_STD, &std625, nullptr);
        Vcap_VideoSourceStatus vs{};
        Vcap_getVideoSourceStatus(&vs);
    }

    // 6: DEIs.
    for (uint32_t i = 0; i < 2; ++i) {
        DeiLink_CreateParams& d = dei[i];
        // Has to come before the assignments: it loads the defaults that they replace, and the
        // output rate loop further down tests those defaults.
        DeiLink_CreateParams_Init(&d);
        d.inQueParams = {kSelectCapture, i};
        d.outQueParams[DEI_LINK_OUT_QUE_PREVIEW].nextLink = kMergePreview;
        d.outQueParams[DEI_LINK_OUT_QUE_MAIN].nextLink = kMergeEncode;
        d.outQueParams[DEI_LINK_OUT_QUE_SUB].nextLink = kMergeEncode;
        // The analytics merge is created only with analytics on. enableOut below follows the same
        // condition, so this output never runs without a link behind it.
        d.outQueParams[DEI_LINK_OUT_QUE_ANALYTICS].nextLink = s.analytics ? kMergeAnalytics : kInvalid;
        for (uint32_t q = 0; q < 3; ++q)
            d.enableOut[q] = 1;
        d.enableOut[DEI_LINK_OUT_QUE_ANALYTICS] = s.analytics ? 1 : 0;
        // Every frame passes: field rate in, frame rate out.
        const uint32_t f = static_cast<uint32_t>(kcap_usecase_get_frame_rate());
        // At 25 frames the rates are 50 in and 25 out, at 30 frames 60 and 30. The loop below
        // changes only entries that the defaults left nonzero, so an output rate the defaults set
        // to 0 stays 0.
        d.inputFrameRate = 2 * f;
        for (uint32_t r = 0; r < 11; ++r)
            d.outputFrameRate[r] = d.outputFrameRate[r] ? f : 0;
        const uint32_t cifLines = pal ? 288u : 240u;
        // One row per output queue, used as the first index below. For PAL the second row is 704 x
        // 576 and the others are 352 x 288; otherwise they are 704 x 480 and 352 x 240.
        const uint32_t sizes[4][2] = {{352, cifLines}, {704, 2 * cifLines}, {352, cifLines}, {352, cifLines}};
        for (uint32_t q = 0; q < 4; ++q)
            for (uint32_t c = 0; c < DEI_LINK_MAX_CH; ++c) {
                d.outScaleFactor[q][c].scaleMode = DEI_SCALE_MODE_ABSOLUTE;
                d.outScaleFactor[q][c].absolute = DeiLink_ScaleSize{sizes[q][0], sizes[q][1], 1, 1};
            }
    }

    // 7: the encode merge (the mosaic joins as its fifth input) and dup.
    mergeEnc->numInQue = 4;
    // The input order fixes the channel numbers the encoder and the raw select see: all main
    // pictures first, then all sub pictures. With 12 inputs the mains are 0 to 11 and the subs 12
    // to 23.
    mergeEnc->inQueParams[0] = {kDei0, DEI_LINK_OUT_QUE_MAIN};
    mergeEnc->inQueParams[1] = {kDei1, DEI_LINK_OUT_QUE_MAIN};
    mergeEnc->inQueParams[2] = {kDei0, DEI_LINK_OUT_QUE_SUB};
    mergeEnc->inQueParams[3] = {kDei1, DEI_LINK_OUT_QUE_SUB};
    mergeEnc->outQueParams.nextLink = kDupEncode;
    mergeEnc->notifyNextLink = 1;
    dupEnc->inQueParams = {kMergeEncode, 0};
    dupEnc->numOutQue = 2;
    for (auto& q : dupEnc->outQueParams)
        q.nextLink = kInvalid;
    // Both copies carry the same merged channels, so an encoder stream and the raw preview with
    // the same index show the same picture.
    dupEnc->outQueParams[0].nextLink = kIpcOutVpss;
    dupEnc->outQueParams[1].nextLink = kSelectRaw;
    dupEnc->notifyNextLink = 1;

    // 8: analytics.
    if (s.analytics) {
        // The two DEIs are merged in input order, so an analytics channel number equals the
        // capture input number. The loop over scdChParams below depends on this when it takes its
        // settings from s.cap->channel[ch].
        mergeAlg->numInQue = 2;
        mergeAlg->inQueParams[0] = {kDei0, DEI_LINK_OUT_QUE_ANALYTICS};
        mergeAlg->inQueParams[1] = {kDei1, DEI_LINK_OUT_QUE_ANALYTICS};
        mergeAlg->outQueParams.nextLink = kNsfAnalytics;
        mergeAlg->notifyNextLink = 1;
        NsfLink_CreateParams_Init(nsfAlg.get());
        nsfAlg->inQueParams = {kMergeAnalytics, 0};
        nsfAlg->numOutQue = 1;
        nsfAlg->outQueParams[0].nextLink = kIpcOutAnalytics;
        nsfAlg->outQueParams[1].nextLink = kInvalid;
        initIpc(ipcOutAlg, kNsfAnalytics, 0, kIpcInDsp);
        initIpc(ipcInDsp, kIpcOutAnalytics, 0, kAnalytics);
        // Pictures of 352 x 288 (240), 22 x 24 blocks of 16 pixels a channel.
        AlgLink_CreateParams_Init(alg.get(), pal);
        alg->inQueParams = {kIpcInDsp, 0};
        alg->outQueParams.nextLink = kIpcBitsOutDsp;
        alg->enableSCDAlg = 1;
        alg->numValidChForSCD = std::min<uint32_t>(C, ALG_LINK_SCD_CREATE_MAX_CH);
        for (uint32_t ch = 0; ch < alg->numValidChForSCD; ++ch) {
            // The settings are read once, here. Storing a new capture configuration later does not
            // reach this link by itself.
            const mfw::ChannelDynamic& d = s.cap->channel[ch];
            AlgLink_ScdChParams& c = alg->scdChParams[ch];
            c.chId = ch;
            c.mode = d.analyticsMode;
            c.frmIgnoreLmtForTamperDetect = d.frmIgnoreLmtForTamperDetect;
            c.frmEdgeThreshold = d.frmEdgeThreshold;
            c.frmSensitivity = d.sensitivity;
            c.blkSensitivityPct = 100;
            c.blkNumBlksInFrame = ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME;
            for (uint32_t b = 0; b < ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME; ++b)
                c.blkConfig[b] = AlgLink_ScdblkConfig{d.blocks[b].level, d.blocks[b].enable};
        }
        initIpc(ipcBitsOutDsp, kAnalytics, 0, kIpcBitsInHost0);
        // Follows initIpc() on purpose, as that call loads the defaults this one adjusts.
        MultiCh_initIpcInLinkPrm(&ipcBitsOutDsp, 1);
        initIpc(bitsInAlg.baseCreateParams, kIpcBitsOutDsp, 0, kInvalid);
        // The path ends on the host, so the link has neither a next link nor an output queue. This
        // too must come after initIpc(), which sets the defaults.
        bitsInAlg.baseCreateParams.numOutQue = 0;
        MultiCh_initIpcFramesInHostPrm(&bitsInAlg);
    }

    // 9: the raw preview select: every output blocked until a stream routes it.
    selRaw->inQueParams = {kDupEncode, 1};
    selRaw->numOutQue = 1;
    for (auto& q : selRaw->outQueParams)
        q.nextLink = kInvalid;
    selRaw->outQueParams[0].nextLink = kIpcFramesOutRaw;
    selRaw->outQueChInfo[0].outQueId = 0;
    // One output for each main and each sub input, 32 for 16 capture channels. Output k carries
    // input k once kcap_usecase_select_raw_stream() routes it, so the stream index is also the
    // output number.
    selRaw->outQueChInfo[0].numOutCh = 2 * C;
    for (uint32_t k = 0; k < 2 * C; ++k)
        selRaw->outQueChInfo[0].inChNum[k] = 0;  // the links after it take their picture sizes from input 0
    initIpc(ipcFramesOutRaw, kSelectRaw, 0, kIpcFramesInHost);
    initIpc(framesInRaw.baseCreateParams, kIpcFramesOutRaw, 0, kInvalid);  // one output queue: every stream index
    // The callback gets the global capture context, which exists for the whole life of the
    // program, so the pointer stays valid however long the link runs.
    framesInRaw.cbFxn = Vcap_ipcFramesInCbFxn;
    framesInRaw.cbCtx = &gVcapModuleContext;

    // 10: encoder.
    initIpc(ipcOutVpss, kDupEncode, 0, kIpcInVideo);
    initIpc(ipcInVideo, kIpcOutVpss, 0, kEncoder);
    enc->inQueParams = {kIpcInVideo, 0};
    enc->outQueParams.nextLink = kIpcBitsOutVideo;
    // The extra stream is the mosaic, which the merge numbers after the mains and subs: 16 + 16 +
    // 1 gives 33. The cap bounds the loop that indexes the configuration and creation arrays.
    const uint32_t streams = std::min<uint32_t>(s.enc.numMain + s.enc.numSub + 1, mfw::kMaxStreams);
    Venc_Params venc{};
    Venc_getParams(&venc);
    for (uint32_t k = 0; k < streams; ++k) {
        const uint32_t codec = s.enc.channel[k].codecType;
        EncLink_ChCreateParams& c = enc->chCreateParams[k];
        // Fills the record from the encoder module's parameters first; the assignments after it
        // then take precedence. Codec 2 selects MJPEG and every other value H.264, here and in the
        // branch below.
        Venc_fillChnCreatePrm(&venc.encChParams[k], codec == 2 ? VENC_CODEC_MJPEG : VENC_CODEC_H264, s.enc.profile[k], &c);
        if (codec == 2) {
            c.format = ENC_LINK_FORMAT_MJPEG;
            c.profile = 0;
            c.modeWord0 = 0;
            c.modeWord1 = 0;
        } else {
            c.format = ENC_LINK_FORMAT_H264;
            c.profile = s.enc.profile[k];
            c.modeWord0 = 1;
            c.modeWord1 = 2;
        }
        c.dataLayout = 1;
        c.fieldMergeEncode = 0;
    }
    initIpc(ipcBitsOutVideo, kEncoder, 0, s.bitsInHost);
    MultiCh_initIpcInLinkPrm(&ipcBitsOutVideo, 1);
    initIpc(bitsInEnc.baseCreateParams, kIpcBitsOutVideo, 0, kInvalid);
    // As with the analytics bitstreams, the host is the end of this path, so the default output
    // queue is removed.
    bitsInEnc.baseCreateParams.numOutQue = 0;
    MultiCh_initIpcBitsInHostPrm(&bitsInEnc);

    // 11: decoder side.
    const uint32_t decChannels = std::min<uint32_t>(gVdecModuleContext.vdecConfig.numChn, DEC_LINK_MAX_CH);
    // The decode path starts on the host, so this link has no previous link; the host supplies the
    // bitstreams itself.
    initIpc(bitsOutHost->baseCreateParams, kInvalid, 0, kIpcBitsInVideo);
    bitsOutHost->inQueInfo.numCh = decChannels;
    // One pool per channel: the decoder subsystem closes and opens channels
    // while the chain runs, which the link allows for per-channel pools only.
    bitsOutHost->bufPoolPerCh = 1;
    for (uint32_t i = 0; i < decChannels; ++i) {
        bitsOutHost->numBufPerCh[i] = 6;
        // Without the override the picture sizes stay at the 0 left by the memset above.
        if (gVdecModuleContext.vdecConfig.decChnParamsOverride) {
            bitsOutHost->inQueInfo.chInfo[i].width = gVdecModuleContext.vdecConfig.decChannelParams[i].maxWidth;
            bitsOutHost->inQueInfo.chInfo[i].height = gVdecModuleContext.vdecConfig.decChannelParams[i].maxHeight;
        }
    }
    initIpc(ipcBitsInVideo, kIpcBitsOutHost, 0, kDecoder);
    MultiCh_initIpcOutLinkPrm(&ipcBitsInVideo, 1);
    dec->inQueParams = {kIpcBitsInVideo, 0};
    dec->outQueParams.nextLink = kIpcOutVideo;
    for (uint32_t i = 0; i < decChannels; ++i) {
        const Vdec_ChnParams& v = gVdecModuleContext.vdecConfig.decChannelParams[i];
        DecLink_ChCreateParams& c = dec->chCreateParams[i];
        // Only codec 77 selects MPEG-4; every other value is handled as H.264.
        c.format = v.codec == 77 ? DEC_LINK_FORMAT_MPEG4 : DEC_LINK_FORMAT_H264;
        c.targetMaxWidth = v.maxWidth;
        c.targetMaxHeight = v.maxHeight;
        c.defaultFrameRate = v.decPrmA;
        c.defaultBitRate = v.decPrmB;
    }
    initIpc(ipcOutVideo, kDecoder, 0, kIpcInVpss);
    initIpc(ipcInVpss, kIpcOutVideo, 0, kMergePreview);

    // 12: preview merge and dup.
    mergePrev->numInQue = 3;
    // This order defines the channel numbers used in the mosaics: the first DEI, the second DEI,
    // then the decoder. With 16 capture channels these are 0 to 7, 8 to 15, and 16 upwards.
    mergePrev->inQueParams[0] = {kDei0, DEI_LINK_OUT_QUE_PREVIEW};
    mergePrev->inQueParams[1] = {kDei1, DEI_LINK_OUT_QUE_PREVIEW};
    mergePrev->inQueParams[2] = {kIpcInVpss, 0};
    mergePrev->outQueParams.nextLink = kDupPreview;
    mergePrev->notifyNextLink = 1;
    dupPrev->inQueParams = {kMergePreview, 0};
    dupPrev->numOutQue = 3;
    for (auto& q : dupPrev->outQueParams)
        q.nextLink = kInvalid;
    // Each mosaic gets its own copy of all preview channels, so every display can show any
    // captured or decoded channel in its own layout.
    dupPrev->outQueParams[0].nextLink = kSwMs0;
    dupPrev->outQueParams[1].nextLink = kSwMs1;
    dupPrev->outQueParams[2].nextLink = kSwMs2;
    dupPrev->notifyNextLink = 1;

    // 13: mosaics and displays; the first mosaic feeds the encode path.
    for (uint32_t k = 0; k < 3; ++k) {
        SwMsLink_CreateParams& m = swms[k];
        SwMsLink_CreateParams_Init(&m);
        m.inQueParams = {kDupPreview, k};
        m.outQueParams.nextLink = kDisplay0 + k;
        const uint32_t device = kDevices[k];
        m.maxOutRes = gVdisModuleContext.vdisConfig.deviceParams[device].resolution;
        MultiCh_setSwMsDefaultLayout(device, &m, 0);
        m.outRes = m.maxOutRes;
        setAvsync(&gVdisModuleContext.avsyncCfg[device], k, device);
        display[k].numInputQue = 1;
        display[k].inQueParams[0] = {kSwMs0 + k, 0};
        display[k].displayRes = m.outRes;
        display[k].word32 = 5;
    }
    // Replaces the wiring the loop gave mosaic 0: it goes through kNsfMosaic into the encode merge
    // instead of to a display. display[0] is therefore disconnected below, and no kDisplay0 link
    // is created or deleted.
    swms[0].outQueParams.nextLink = kNsfMosaic;
    NsfLink_CreateParams_Init(nsfMosaic.get());
    nsfMosaic->inQueParams = {kSwMs0, 0};
    nsfMosaic->numOutQue = 1;
    nsfMosaic->outQueParams[0].nextLink = kMergeEncode;
    nsfMosaic->outQueParams[1].nextLink = kInvalid;
    // Appended as the last input so that the numbers of the main and sub channels do not shift.
    // With 16 capture channels they keep 0 to 31 and the mosaic becomes channel 32.
    mergeEnc->inQueParams[4] = {kNsfMosaic, 0};
    mergeEnc->numInQue = 5;
    display[0].inQueParams[0] = {kInvalid, 0};

    // 14: creation in order; results are not checked.
    create(kCapture, *capture);
    // Each link is created after the links it reads from, because it asks them for their channel
    // information during its own creation. The decode path therefore precedes kMergePreview, and
    // the mosaics precede kMergeEncode, which takes the output of kNsfMosaic.
    create(kSelectCapture, *selCap);
    create(kDei0, dei[0]);
    create(kDei1, dei[1]);
    create(kIpcBitsOutHost, *bitsOutHost);
    create(kIpcBitsInVideo, ipcBitsInVideo);
    create(kDecoder, *dec);
    create(kIpcOutVideo, ipcOutVideo);
    create(kIpcInVpss, ipcInVpss);
    create(kMergePreview, *mergePrev);
    create(kDupPreview, *dupPrev);
    create(kSwMs0, swms[0]);
    create(kSwMs1, swms[1]);
    create(kSwMs2, swms[2]);
    create(kNsfMosaic, *nsfMosaic);
    create(kDisplay1, display[1]);
    create(kDisplay2, display[2]);
    create(kMergeEncode, *mergeEnc);
    create(kDupEncode, *dupEnc);
    if (s.analytics) {
        create(kMergeAnalytics, *mergeAlg);
        create(kNsfAnalytics, *nsfAlg);
        create(kIpcOutAnalytics, ipcOutAlg);
        create(kIpcInDsp, ipcInDsp);
        create(kAnalytics, *alg);
        create(kIpcBitsOutDsp, ipcBitsOutDsp);
        create(kIpcBitsInHost0, bitsInAlg);
    }
    create(kSelectRaw, *selRaw);
    create(kIpcFramesOutRaw, ipcFramesOutRaw);
    create(kIpcFramesInHost, framesInRaw);
    create(kIpcOutVpss, ipcOutVpss);
    create(kIpcInVideo, ipcInVideo);
    create(kEncoder, *enc);
    create(kIpcBitsOutVideo, ipcBitsOutVideo);
    create(s.bitsInHost, bitsInEnc);
    // Every raw preview output blocked before anything starts: until a stream routes its
    // output, no picture leaves the board under that stream's number.
    {
        SelectLink_OutQueChInfo blocked{};
        blocked.outQueId = 0;
        blocked.numOutCh = 2 * C;
        // With 16 capture channels each of the 32 outputs is set to input 34. That lies past the
        // main and sub inputs, 0 to 31, and also past the mosaic at 32.
        for (uint32_t k = 0; k < 2 * C; ++k)
            blocked.inChNum[k] = blockedRawInput(C);
        System_linkControl(kSelectRaw, SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO, &blocked, sizeof blocked, 1);
    }

    // 15
    {
        auto info = std::make_unique<System_LinkInfo>();
        std::memset(info.get(), 0, sizeof *info);
        System_linkGetInfo(s.bitsInHost, info.get());
        uint32_t n = info->numQue > 0 ? info->queInfo[0].numCh : 0;
        n = std::min(n, Venc_getMainStreamChannels());
        std::printf("Reducing bitsProducerLinkInfo.numCh to %d\n", static_cast<int>(n));
    }

    // 16, 17
    kcap_usecase_set_dec2disp_chmap(kIpcInVpss, kMergePreview);
    // Has to run before the mosaics are applied below: kcap_usecase_map_swms2deiprms() ignores a
    // channel that lies outside the DEI ranges stored here.
    kcap_usecase_get_dei_preview_info(kMergePreview);
    gVdisModuleContext.setMosaicFxn = kcap_usecase_set_mosaic;
    for (uint32_t device : kDevices) {
        Vdis_MosaicParams m{};
        // The parameters are written back just as they were read. The pass changes no setting; it
        // applies each device's current mosaic to the newly created chain.
        Vdis_getMosaicParams(device, &m);
        Vdis_setMosaicParams(device, &m);
    }
    return 0;
}

// Deletes what kcap_usecase_create() built, choosing the optional links by the stored analytics
// flag and host link, so neither may change between the two calls. Capture goes first, which ends
// the supply of new pictures. A link added to the creation list needs an entry here under the same
// condition.
void kcap_usecase_delete()
{
    const bool a = st().analytics;
    gVdecModuleContext.ipcBitsInRTOSId = kIpcBitsInVideo;
    gVdecModuleContext.ipcBitsOutHLOSId = kIpcBitsOutHost;
    gVcapModuleContext.slotId[VCAP_SLOT_LINK_17] = kIpcFramesOutRaw;
    gVcapModuleContext.slotId[VCAP_SLOT_IPC_FRAMES_IN_HOST] = kIpcFramesInHost;
    System_linkDelete(kCapture);
    System_linkDelete(kSelectCapture);
    if (a) {
        System_linkDelete(kNsfAnalytics);
        System_linkDelete(kIpcOutAnalytics);
        System_linkDelete(kIpcInDsp);
        System_linkDelete(kAnalytics);
        System_linkDelete(kIpcBitsOutDsp);
        System_linkDelete(kIpcBitsInHost0);
    }
    System_linkDelete(kDei0);
    System_linkDelete(kDei1);
    System_linkDelete(kIpcOutVpss);
    System_linkDelete(kIpcInVideo);
    System_linkDelete(kEncoder);
    System_linkDelete(kIpcBitsOutVideo);
    System_linkDelete(st().bitsInHost);
    System_linkDelete(kIpcBitsOutHost);
    System_linkDelete(kIpcBitsInVideo);
    System_linkDelete(kDecoder);
    System_linkDelete(kIpcOutVideo);
    System_linkDelete(kIpcInVpss);
    System_linkDelete(kSwMs0);
    System_linkDelete(kSwMs1);
    System_linkDelete(kSwMs2);
    System_linkDelete(kNsfMosaic);
    System_linkDelete(kDisplay1);
    System_linkDelete(kDisplay2);
    System_linkDelete(kDupPreview);
    System_linkDelete(kDupEncode);
    System_linkDelete(kMergeEncode);
    System_linkDelete(kMergePreview);
    // Deleted only after both DEIs that feed it are gone, like the preview and encode merges
    // above.
    if (a)
        System_linkDelete(kMergeAnalytics);
    System_linkDelete(kSelectRaw);
    System_linkDelete(kIpcFramesOutRaw);
    System_linkDelete(kIpcFramesInHost);
    MultiCh_setCoreStatistics(0, 1, 0);
    Vcap_deleteVideoDecoder();
    gVdisModuleContext.displayConfigured = 0;
}

// Routes raw output index to the input of the same number, or blocks it. With 16 capture channels,
// index 5 becomes input 5 when raw is nonzero and input 34 when it is 0. The whole channel map is
// read, changed in one entry and written back, so two calls must not overlap. It returns -1 for an
// index of 64 or more, otherwise the link's status.
int32_t kcap_usecase_select_raw_stream(uint32_t index, uint32_t raw)
{
    if (index >= 64)
        return -1;
    const uint32_t value = raw ? index : blockedRawInput(st().captureChannels);
    SelectLink_OutQueChInfo info{};
    info.outQueId = 0;
    int32_t r = System_linkControl(kSelectRaw, SELECT_LINK_CMD_GET_OUT_QUE_CH_INFO, &info, sizeof info, 1);
    if (r != 0)
        return r;
    // The output already has the wanted input, so the map is not sent again.
    if (info.inChNum[index] == value)
        return 0;
    info.inChNum[index] = value;
    return System_linkControl(kSelectRaw, SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO, &info, sizeof info, 1);
}

// Sets the rate of one raw stream on its way to the host. The input rate is the frame rate, not
// the field rate, because the DEIs have already produced frames: asking for 5 on a 25 frame chain
// sends 25 and 5. Encoding is not affected, since its path splits off earlier, at kDupEncode.
int32_t kcap_usecase_set_frame_rate(uint32_t index, uint32_t frameRate)
{
    IpcFramesOutLink_ChFpsParams p{index, static_cast<uint32_t>(kcap_usecase_get_frame_rate()), frameRate};
    return System_linkControl(kIpcFramesOutRaw, IPC_FRAMES_OUT_LINK_CMD_SET_FRAME_RATE, &p, sizeof p, 1);
}

// Mosaic and preview control ----------------------------------------------------------

namespace {

uint32_t slotOf(uint32_t device) { return Vdis_getDisplayId(device); }

}  // namespace

// Asks the merge where the decoder's channels begin and maps the n decoder channels from that
// number on, alike for all three devices. With 16 capture channels, decoder channel 0 becomes
// mosaic channel 16. The returned status is that of the last device.
int32_t kcap_usecase_set_dec2disp_chmap(uint32_t ipcInLinkId, uint32_t mergeLinkId)
{
    MergeLink_InLinkChInfo info{ipcInLinkId, 0, 0};
    System_linkControl(mergeLinkId, MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &info, sizeof info, 1);
    const uint32_t n = gVdecModuleContext.vdecConfig.numChn;
    UC_ASSERT(info.numCh == n);
    int32_t r = 0;
    for (uint32_t device : kDevices)
        r = MultiCh_setDec2DispMap(device, n, 0, info.startChNum);
    return r;
}

// Stores for each DEI the first number and the count of its previews in the merged numbering, plus
// its link information. With 12 inputs this gives start 0 and count 8, then start 8 and count 4.
// The mosaic functions rely on these copies, so call it again whenever the chain is rebuilt.
void kcap_usecase_get_dei_preview_info(uint32_t mergeLinkId)
{
    for (uint32_t d = 0; d < 2; ++d) {
        MergeLink_InLinkChInfo info{deiOf(d), 0, 0};
        System_linkControl(mergeLinkId, MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO, &info, sizeof info, 1);
        st().deiCount[d] = info.numCh;
        st().deiStart[d] = info.startChNum;
        System_linkGetInfo(deiOf(d), &st().deiInfo[d]);
    }
}

uint32_t kcap_usecase_get_swms_window_num(uint32_t device, uint32_t channel)
{
    // Empty windows hold this same value, so without the early return the search would report the
    // first empty window as a match.
    if (channel == SYSTEM_SW_MS_INVALID_ID)
        return SYSTEM_SW_MS_INVALID_ID;
    // The clamp keeps the index inside the three stored layouts.
    const SwMsLink_LayoutPrm& l = st().layout[std::min<uint32_t>(slotOf(device), 2)];
    for (uint32_t i = 0; i < std::min<uint32_t>(l.numWin, SYSTEM_SW_MS_MAX_WIN); ++i)
        if (l.winInfo[i].channelNum == channel)
            return i;
    return SYSTEM_SW_MS_INVALID_ID;
}

// Looks in the stored layout, which kcap_usecase_set_mosaic() fills window by window. During that
// call only the windows filled so far count as showing a channel.
bool kcap_usecase_is_channel_hidden(uint32_t device, uint32_t channel)
{
    const SwMsLink_LayoutPrm& l = st().layout[std::min<uint32_t>(slotOf(device), 2)];
    for (uint32_t i = 0; i < std::min<uint32_t>(l.numWin, SYSTEM_SW_MS_MAX_WIN); ++i)
        if (l.winInfo[i].channelNum == channel)
            return false;
    return true;
}

bool kcap_usecase_is_channel_on_several_displays(uint32_t channel)
{
    int shown = 0;
    for (uint32_t device : kDevices)
        shown += kcap_usecase_is_channel_hidden(device, channel) ? 0 : 1;
    return shown >= 2;
}

// Gives the size of the first window that shows the channel. Both results are set to 0 at the
// start, so a hidden channel yields 0 x 0, and the caller must be ready for that.
void kcap_usecase_get_swms_channel_out_resolution(uint32_t device, uint32_t channel, uint32_t* width, uint32_t* height)
{
    *width = *height = 0;
    if (kcap_usecase_is_channel_hidden(device, channel))
        return;
    const uint32_t win = kcap_usecase_get_swms_window_num(device, channel);
    UC_ASSERT(win != SYSTEM_SW_MS_INVALID_ID);
    if (win == SYSTEM_SW_MS_INVALID_ID)
        return;
    const SwMsLink_LayoutWinInfo& w = st().layout[std::min<uint32_t>(slotOf(device), 2)].winInfo[win];
    *width = w.width;
    *height = w.height;
}

// Sorts the decoder channels into shown and hidden ones. Each channel is first translated into its
// mosaic number for every display, and one window on any display is enough to make it visible.
// Both lists hold decoder numbers, not mosaic numbers, and entries beyond the given maximum are
// reported and dropped.
void kcap_usecase_get_decode_visibility_channels_list(uint32_t* invisible, uint32_t* numInvisible, uint32_t maxInvisible,
                                                      uint32_t* visible, uint32_t* numVisible, uint32_t maxVisible)
{
    *numInvisible = 0;
    *numVisible = 0;
    const uint32_t n = std::min<uint32_t>(gVdecModuleContext.vdecConfig.numChn, VDEC_CHN_MAX);
    const uint32_t extra = kcap::BoardContext::instance().capabilities().board.videoDecoderCount;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t disp[3] = {};
        for (uint32_t k = 0; k < 3; ++k)
            MultiCh_getDec2DispMap(kDevices[k], i, &disp[k]);
        const uint32_t swmsChNumHdmi = disp[0], swmsChNumDVO2 = disp[1], swmsChNumSD = disp[2];
        UC_ASSERT((swmsChNumHdmi == swmsChNumDVO2) && (swmsChNumDVO2 == swmsChNumSD));
        // The channel whose number equals the board's decoder count is visible whether or not a
        // window shows it. With a count of 4 this is channel 4, the fifth one.
        bool shown = i == extra;
        for (uint32_t k = 0; k < 3; ++k)
            shown = shown || !kcap_usecase_is_channel_hidden(kDevices[k], disp[k]);
        if (shown) {
            UC_ASSERT(*numVisible < maxVisible);
            if (*numVisible < maxVisible)
                visible[(*numVisible)++] = i;
        } else {
            UC_ASSERT(*numInvisible < maxInvisible);
            if (*numInvisible < maxInvisible)
                invisible[(*numInvisible)++] = i;
        }
    }
}

// Matches the decoder to the stored layouts, so the layouts must be up to date before the call.
// Every channel gets its command each time, even when its state has not changed, and a failed
// command does not keep the others from being sent.
void kcap_usecase_enable_visible_decode_channels()
{
    uint32_t invisible[64], visible[64], ni = 0, nv = 0;
    kcap_usecase_get_decode_visibility_channels_list(invisible, &ni, 64, visible, &nv, 64);
    for (uint32_t i = 0; i < nv; ++i) {
        DecLink_ChannelInfo c{visible[i]};
        const int32_t status = System_linkControl(kDecoder, DEC_LINK_CMD_ENABLE_CHANNEL, &c, sizeof c, 1);
        UC_ASSERT(status == 0);
    }
    for (uint32_t i = 0; i < ni; ++i) {
        DecLink_ChannelInfo c{invisible[i]};
        const int32_t status = System_linkControl(kDecoder, DEC_LINK_CMD_DISABLE_CHANNEL, &c, sizeof c, 1);
        UC_ASSERT(status == 0);
    }
}

// Tests visibility with the merged number but returns the number within the DEI, which is what the
// DEI commands take. If the second DEI starts at 8, its channel 3 is looked up as 11 and listed as
// 3. A channel counts as invisible only when no display shows it.
void kcap_usecase_get_invisible_deipreview_channels_list(uint32_t dei, uint32_t* list, uint32_t* count, uint32_t maxCh)
{
    *count = 0;
    const uint32_t d = std::min<uint32_t>(dei, 1);
    for (uint32_t u = 0; u < st().deiCount[d]; ++u) {
        const uint32_t m = st().deiStart[d] + u;
        bool hidden = true;
        for (uint32_t device : kDevices)
            hidden = hidden && kcap_usecase_is_channel_hidden(device, m);
        if (!hidden)
            continue;
        UC_ASSERT(*count < maxCh);
        if (*count < maxCh)
            list[(*count)++] = u;
    }
}

void kcap_usecase_disable_invisible_deipreview_channels()
{
    const uint32_t f = static_cast<uint32_t>(kcap_usecase_get_frame_rate());
    for (uint32_t d = 0; d < 2; ++d) {
        uint32_t list[SYSTEM_MAX_CH_PER_OUT_QUE], n = 0;
        kcap_usecase_get_invisible_deipreview_channels_list(d, list, &n, SYSTEM_MAX_CH_PER_OUT_QUE);
        for (uint32_t i = 0; i < n; ++i) {
            // An output rate of 0 stops the preview of a channel nobody sees; the DEI's other
            // outputs keep their rates. kcap_usecase_map_swms2deiprms() sets the rate back when a
            // window shows the channel again.
            DeiLink_ChFpsParams p{list[i], DEI_LINK_OUT_QUE_PREVIEW, 2 * f, 0};
            const int32_t status = System_linkControl(deiOf(d), DEI_LINK_CMD_SET_FRAME_RATE, &p, sizeof p, 1);
            UC_ASSERT(status == 0);
        }
    }
}

// Fits the preview a DEI produces for merged channel m to the window that shows it, and sets the
// preview running at full rate. The window must already be in the stored layout, because its size
// is read from there. Decoded channels and empty windows lie outside both DEI ranges and are left
// alone.
void kcap_usecase_map_swms2deiprms(uint32_t device, uint32_t m)
{
    UsecaseState& s = st();
    // The value 2 stands for no DEI found; it also ends the search at the first match.
    uint32_t d = 2;
    for (uint32_t k = 0; k < 2 && d == 2; ++k)
        if (m >= s.deiStart[k] && m < s.deiStart[k] + s.deiCount[k])
            d = k;
    if (d == 2)
        return;
    const uint32_t c = m - s.deiStart[d];
    if (c >= SYSTEM_MAX_CH_PER_OUT_QUE)
        return;
    uint32_t w = 0, h = 0;
    kcap_usecase_get_swms_channel_out_resolution(device, m, &w, &h);
    const uint32_t swmsChannelOutWidth = w, swmsChannelOutHeight = h;
    UC_ASSERT((swmsChannelOutWidth != 0) && (swmsChannelOutHeight != 0));
    const System_LinkChInfo& ci = s.deiInfo[d].queInfo[DEI_LINK_OUT_QUE_PREVIEW].chInfo[c];
    const uint32_t W = ci.width, H = ci.height;
    uint32_t outW = W, outH = H;
    // The preview is only ever scaled down, and only when the window is smaller in both
    // directions. For a 352 x 288 picture, a 176 x 144 window gives 176 x 144, while a 480 x 200
    // window leaves the full size.
    if (w < W && h < H) {
        if (kcap_usecase_is_channel_on_several_displays(m)) {
            // One preview serves all displays, so it has to be large enough for the larger window.
            // The second size comes from DVO2 when device is SD and from SD otherwise; if the
            // channel is hidden there, it is 0 x 0 and the max keeps w and h.
            uint32_t w2 = 0, h2 = 0;
            kcap_usecase_get_swms_channel_out_resolution(device == VDIS_DEV_SD ? VDIS_DEV_DVO2 : VDIS_DEV_SD, m, &w2, &h2);
            // Limits the other window to the picture's own size. With 176 x 144 here and 400 x 300
            // there, the result is 352 x 288 for a picture of that size, not 400 x 300.
            w2 = std::min(w2, W);
            h2 = std::min(h2, H);
            outW = std::max(w, w2);
            outH = std::max(h, h2);
        } else {
            outW = w;
            outH = h;
        }
    }
    // The line strides stay those reported when the chain was created, so only the picture size
    // changes and not the line layout of the buffers.
    DeiLink_chDynamicSetOutRes res{0, c, outW, outH, {ci.lineStride[0], ci.lineStride[1], ci.lineStride[2]}};
    const int32_t status = System_linkControl(deiOf(d), DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &res, sizeof res, 1);
    UC_ASSERT(status == 0);
    const uint32_t f = static_cast<uint32_t>(kcap_usecase_get_frame_rate());
    // Undoes the rate of 0 that an earlier layout may have set for this channel while it was
    // hidden.
    DeiLink_ChFpsParams p{c, DEI_LINK_OUT_QUE_PREVIEW, 2 * f, f};
    System_linkControl(deiOf(d), DEI_LINK_CMD_SET_FRAME_RATE, &p, sizeof p, 1);
}

// Builds the layout directly in the stored state, because the helpers called on the way read
// window sizes and visibility from there. It returns -1, with nothing changed, when the device has
// no slot from 0 to 2 or its mosaic link is not set.
int32_t kcap_usecase_set_mosaic(uint32_t device, const Vdis_MosaicParams* mosaic)
{
    const uint32_t slot = Vdis_getDisplayId(device);
    if (slot > 2)
        return -1;
    const uint32_t swmsId = gVdisModuleContext.swMsId[slot];
    if (swmsId == kInvalid)
        return -1;
    SwMsLink_LayoutPrm& l = st().layout[slot];
    std::memset(&l, 0, sizeof l);
    l.onlyCh2WinMapChanged = mosaic->onlyChnMapChanged;
    // The cap bounds both loops below, which index the window arrays of the layout and of the
    // caller's parameters.
    l.numWin = std::min<uint32_t>(mosaic->numberOfWindows, VDIS_MOSAIC_WIN_MAX);
    l.outputFPS = mosaic->outputFPS;
    // Windows not yet filled show nothing while the earlier ones are sized.
    for (uint32_t i = 0; i < l.numWin; ++i)
        l.winInfo[i].channelNum = SYSTEM_SW_MS_INVALID_ID;
    for (uint32_t i = 0; i < l.numWin; ++i) {
        SwMsLink_LayoutWinInfo& w = l.winInfo[i];
        w.channelNum = mosaic->chnMap[i];
        w.word1 = 0xFFFFFFFFu;
        w.word2 = 0xFFFFFFFFu;
        w.startX = mosaic->winList[i].startX;
        w.startY = mosaic->winList[i].startY;
        w.width = mosaic->winList[i].width;
        w.height = mosaic->winList[i].height;
        w.bypass = 0;
        // Only real channels enter the channel-to-window map. It is updated before the enable
        // test, so a disabled channel keeps its window in the map while the window itself is shown
        // empty.
        if (w.channelNum < VDIS_CHN_MAX) {
            Vdis_setChn2WinMap(device, w.channelNum, i);
            if (Vdis_isChnEnabled(device, w.channelNum) == 0)
                w.channelNum = SYSTEM_SW_MS_INVALID_ID;
        }
        // Runs after the window's size and channel are set, as it looks both up in the stored
        // layout. If a channel fills two windows, the lookup finds the first one, so that window's
        // size decides the preview both times.
        kcap_usecase_map_swms2deiprms(device, w.channelNum);
    }
    // The switch comes before the clean-up: previews that leave the screen are stopped only after
    // the new layout was sent. Visibility is then judged over all three displays, so a channel
    // dropped here keeps running while another display shows it.
    System_linkControl(swmsId, SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT, &l, sizeof l, 1);
    kcap_usecase_disable_invisible_deipreview_channels();
    kcap_usecase_enable_visible_decode_channels();
    return 0;
}
