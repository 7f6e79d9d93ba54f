// Capture-encode-display chain of sixteen inputs: de-interlaced and scaled
// streams encoded on VIDEO-M3; the previews visit the host before reaching
// the HDMI mosaic; an optional DSP branch for OSD and SCD.
#include "multich_usecases_b.h"
#include "multich_vcap_venc_vdis_priv.h"

#include "link_api/captureLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/mergeLink.h"
#include "link_api/nsfLink.h"
#include "link_api/sclrLink.h"
#include "link_api/swMsLink.h"
#include "link_api/system_linkApi.h"

#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_vdis.h"
#include "multich_common.h"

#include <cstring>

using namespace vcap_venc_vdis;

namespace {

// Builds and tears down one capture, encode and display chain by filling a create record per link
// and then creating the links from source to sink. Two duplicators split the captured queues: one
// copy is de-interlaced, the other is merged, scaled and passed through kNsf, and both meet again
// in the encode merge. The de-interlacers' first queue supplies the preview. A local
// VcapVencVdisChain carries flags and records between the shared steps, while the ids needed for
// deletion stay in a file-wide context and in the module contexts.
const char kMultichUnit[] = "multich_vcap_venc_vdis.c";

constexpr uint32_t kScaler = SYSTEM_LINK_ID_SCLR_0;
constexpr uint32_t kSwMs = SYSTEM_LINK_ID_SW_MS_0;

// Outlives the local chain record: creation notes here what deletion needs, and an id left at
// kInvalid is skipped by the deletion loop.
struct VcapVencVdisContext {
    uint32_t mergeEncodeId = kInvalid;  // SYSTEM_LINK_ID_MERGE_VPSS_0
    uint32_t mergePreviewId = kInvalid;  // SYSTEM_LINK_ID_MERGE_VPSS_1
    uint32_t mergeScaleId = kInvalid;   // SYSTEM_LINK_ID_MERGE_VPSS_2
    uint32_t dupId[2] = {kInvalid, kInvalid};
    uint32_t ipcOutVpssId = kInvalid;
    uint32_t ipcInVideoId = kInvalid;
    // Remembered from creation, so deletion matches the chain that was built even if the system
    // parameters have changed since.
    bool scd = false;
};

VcapVencVdisContext gVcapVencVdisContext;

}  // namespace

int32_t MultiCh_createVcapVencVdis()
{
    VcapVencVdisContext& ctx = gVcapVencVdisContext;
    VcapVencVdisChain chain;
    // Runs first, because the dsp, scd and mjpeg flags it reads decide the links and buffer counts
    // below.
    MultiCh_startVcapVencVdis(2, &chain);
    ctx.scd = chain.scd;
    if (chain.dsp) {
        // The DSP frame links are absent from the id list in MultiCh_deleteVcapVencVdis; the
        // capture module's slots carry them instead.
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_14] = kFramesOutDsp;
        gVcapModuleContext.slotId[VCAP_SLOT_LINK_15] = kFramesInDsp;
    }
    gVdisModuleContext.swMsId[0] = kSwMs;
    ctx.mergeEncodeId = SYSTEM_LINK_ID_MERGE_VPSS_0;
    ctx.mergePreviewId = SYSTEM_LINK_ID_MERGE_VPSS_1;
    ctx.mergeScaleId = SYSTEM_LINK_ID_MERGE_VPSS_2;
    ctx.dupId[0] = SYSTEM_LINK_ID_DUP_0;
    ctx.dupId[1] = SYSTEM_LINK_ID_DUP_1;
    ctx.ipcOutVpssId = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    ctx.ipcInVideoId = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;

    CaptureLink_CreateParams capture{};
    MultiCh_initVcapVencVdisCapture(&capture, CAPTURE_STD_MUX_4CH_D1, 0, 0, {0, 0, 1, 1, 0, 0, 4, 0});
    const Vcap_DeviceCreatePrm chips[2] = {{0, 1027, 8, {0, 6, 515, 2, 2, 0xffffffffu, 0}},
                                           {2, 1027, 8, {0, 6, 515, 2, 2, 0xffffffffu, 0}}};

    DupLink_CreateParams dup[2];
    // Output 0 goes to a de-interlacer and output 1 to the scale merge, so the {dupId, 1} pairs
    // below depend on these positions.
    MultiCh_initDup(&dup[0], kCapture, 0, {kDei[0], ctx.mergeScaleId});
    MultiCh_initDup(&dup[1], kCapture, 1, {kDei[1], ctx.mergeScaleId});
    MergeLink_CreateParams mergeScale;
    MultiCh_initMerge(&mergeScale, {{ctx.dupId[0], 1}, {ctx.dupId[1], 1}}, kScaler);
    SclrLink_CreateParams scaler{};
    scaler.inQueParams = {ctx.mergeScaleId, 0};
    scaler.outQueParams.nextLink = kNsf;
    const uint32_t scale[6] = {1, 1, 2, 1, 1, 1};
    std::memcpy(scaler.scaleWord, scale, sizeof scale);
    // 60 in and 30 out asks the scaler for one frame in two.
    scaler.inputFrameRate = 60;
    scaler.outputFrameRate = 30;
    scaler.word56 = 1;
    NsfLink_CreateParams nsf;
    NsfLink_CreateParams_Init(&nsf);
    nsf.inQueParams = {kScaler, 0};
    nsf.numOutQue = 1;
    nsf.outQueParams[0].nextLink = ctx.mergeEncodeId;
    nsf.word28 = 6;

    DeiLink_CreateParams dei[2];
    for (uint32_t i = 0; i < 2; i++) {
        DeiLink_CreateParams& r = dei[i];
        MultiCh_initVcapVencVdisDei(&r, ctx.dupId[i], ctx.mergePreviewId, ctx.mergeEncodeId);
        // The shared initialiser routes queues 0 and 1; this adds queue 2, which the encode merge
        // takes as its last two inputs.
        MultiCh_setDeiOut(&r, 2, ctx.mergeEncodeId, 1);
        r.queWord[1] = 0;
        r.outputFrameRate[6] = 1;
    }
    MergeLink_CreateParams mergePreview;
    MultiCh_initMerge(&mergePreview, {{kDei[0], 0}, {kDei[1], 0}}, kFramesOutHostward);
    MergeLink_CreateParams mergeEncode;
    MultiCh_initMerge(&mergeEncode, {{kDei[0], 1}, {kDei[1], 1}, {kNsf, 0}, {kDei[0], 2}, {kDei[1], 2}},
                      MultiCh_getVcapVencVdisEncodeNext(chain));

    // Called even without OSD or SCD, since it also configures the decoder chips. The 16 comes
    // from four ports of four multiplexed channels.
    MultiCh_initVcapVencVdisDsp(&chain, ctx.mergeEncodeId, chips, 2, 16);
    if (chain.scd) {
        chain.alg->scdCreateParams.word[3] = 5;
        chain.alg->scdCreateParams.word[7] = 2;
    }
    const bool encFits = MultiCh_initVcapVencVdisEncode(&chain, ctx.mergeEncodeId);
    MULTICH_ASSERT_TEXT(encFits, "numCh <= ENC_LINK_MAX_CH");
    const uint32_t bufs[2][4] = {{6, 4, 0, 0}, {10, 8, 6, 6}};
    // Row 1 applies with MJPEG, row 0 without. The copy must follow
    // MultiCh_initVcapVencVdisEncode, which allocates and zeroes the encoder record.
    std::memcpy(chain.enc->numBufPerClass, bufs[chain.mjpeg ? 1 : 0], sizeof bufs[0]);

    MultiCh_initVcapVencVdisPreview(&chain, ctx.mergePreviewId, kSwMs);
    SwMsLink_CreateParams swMs;
    SwMsLink_CreateParams_Init(&swMs);
    swMs.word0 = 1;
    swMs.word4 = 5;
    swMs.inQueParams = {kFramesInFromHost, 0};
    swMs.outQueParams.nextLink = kHdmi;
    swMs.maxOutRes = VSYS_STD_1080P_60;
    // The same resolution goes into the display record below, so mosaic and display agree.
    swMs.outRes = static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_HDMI));
    swMs.word1476 = 1;
    swMs.word1480 = gVdisModuleContext.vdisConfig.word20;
    swMs.word1484 = 0;
    swMs.word1492 = 1;
    swMs.word1496 = 1;
    MultiCh_setSwMsDefaultLayout(VDIS_DEV_HDMI, &swMs, 0);
    DisplayLink_CreateParams display;
    MultiCh_initDisplay(&display, kSwMs, 0, swMs.outRes);

    // Filled in this late because the standard is detected when MultiCh_initVcapVencVdisDsp
    // configures the decoder chips.
    capture.isPalMode = static_cast<uint16_t>(Vcap_isPalMode());
    // From here on a link is created after those that feed it, so the order follows the data and
    // not the order of the records above.
    MULTICH_CREATE_LINK(kCapture, &capture, sizeof capture);
    MULTICH_CREATE_LINK(ctx.dupId[0], &dup[0], sizeof dup[0]);
    MULTICH_CREATE_LINK(ctx.dupId[1], &dup[1], sizeof dup[1]);
    MULTICH_CREATE_LINK(ctx.mergeScaleId, &mergeScale, sizeof mergeScale);
    MULTICH_CREATE_LINK(kScaler, &scaler, sizeof scaler);
    MULTICH_CREATE_LINK(kNsf, &nsf, sizeof nsf);
    MULTICH_CREATE_LINK(kDei[0], &dei[0], sizeof dei[0]);
    MULTICH_CREATE_LINK(kDei[1], &dei[1], sizeof dei[1]);
    MULTICH_CREATE_LINK(ctx.mergePreviewId, &mergePreview, sizeof mergePreview);
    MULTICH_CREATE_LINK(ctx.mergeEncodeId, &mergeEncode, sizeof mergeEncode);
    MULTICH_CHECK(MultiCh_createVcapVencVdisDsp(&chain));
    MULTICH_CHECK(MultiCh_createVcapVencVdisToHost(&chain));
    // Has to sit between the two host steps: it queries the host frames-in link just created and
    // completes the record of the frames-out link created next.
    const bool oneQueue = MultiCh_takeVcapVencVdisFramesProducer(&chain);
    MULTICH_ASSERT_TEXT(oneQueue, "framesProducerLinkInfo.numQue == 1");
    MULTICH_CHECK(MultiCh_createVcapVencVdisFromHost(&chain));
    MULTICH_CREATE_LINK(kSwMs, &swMs, sizeof swMs);
    MULTICH_CREATE_LINK(kHdmi, &display, sizeof display);
    MultiCh_enableCoreStatistics();
    return OSA_SOK;
}

void MultiCh_deleteVcapVencVdis()
{
    VcapVencVdisContext& ctx = gVcapVencVdisContext;
    MultiCh_deleteVcapVencVdisLinks({ctx.mergeEncodeId, ctx.mergePreviewId, ctx.mergeScaleId, ctx.dupId[0],
                                     ctx.dupId[1], ctx.ipcOutVpssId, ctx.ipcInVideoId},
                                    ctx.scd);
    // The shared deletion clears the display id but not swMsId, so the id this builder stored is
    // cleared here, once Vdis_delete has used the module context.
    gVdisModuleContext.swMsId[0] = kInvalid;
    ctx = VcapVencVdisContext();
}
