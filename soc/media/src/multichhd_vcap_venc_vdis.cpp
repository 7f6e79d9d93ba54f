// Capture-encode-display chain of four inputs encoded at two sizes: the
// de-interlaced preview goes to DVO2 directly and, after a visit to the
// host, to HDMI; an optional DSP branch for OSD and SCD.
#include "multich_usecases_b.h"
#include "multich_vcap_venc_vdis_priv.h"

#include "link_api/captureLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/mergeLink.h"
#include "link_api/nsfLink.h"
#include "link_api/sclrLink.h"
#include "link_api/system_linkApi.h"

#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_vdis.h"
#include "multich_common.h"

using namespace vcap_venc_vdis;

namespace {

// Builds the capture, encode and display graph out of links and takes it down again. Create first
// fills the parameter records, then creates the links so that a source exists before the link
// reading it. Both captured queues are duplicated three ways: one copy is de-interlaced, while the
// other two pass through the scalers and the NSF link and rejoin the de-interlaced frames at the
// merge ahead of the encoder. Link ids are kept in a file-level context, from which delete takes
// the list of what to remove.
const char kMultichUnit[] = "multichhd_vcap_venc_vdis.c";

constexpr uint32_t kScaler[2] = {SYSTEM_LINK_ID_SCLR_0, SYSTEM_LINK_ID_SCLR_1};
constexpr uint32_t kDvo2 = SYSTEM_LINK_ID_DISPLAY_1;
// Channels of the capture (one per port), all analysed when SCD is on.
constexpr uint32_t kNumCh = 4;

// An id starts as kInvalid and delete puts that value back. The two DSP ids keep it when the chain
// has no DSP branch.
struct MultiChHdContext {
    uint32_t mergeId[5] = {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid};  // SYSTEM_LINK_ID_MERGE_VPSS_0 .. _4
    uint32_t dupId[3] = {kInvalid, kInvalid, kInvalid};                        // SYSTEM_LINK_ID_DUP_0 .. _2
    uint32_t ipcOutVpssId = kInvalid;
    uint32_t ipcInVideoId = kInvalid;
    uint32_t framesOutDspId = kInvalid;
    uint32_t framesInDspId = kInvalid;
    // Kept here because the chain record is local to create, while delete needs the flag as well.
    bool scd = false;
};

MultiChHdContext gMultiChHdContext;

}  // namespace

int32_t MultiChHd_createVcapVencVdis()
{
    MultiChHdContext& ctx = gMultiChHdContext;
    // Carries the helpers' records from their init calls to the matching create calls, so the
    // order start, init, create has to be kept.
    VcapVencVdisChain chain;
    MultiCh_startVcapVencVdis(3, &chain);
    ctx.scd = chain.scd;
    gVcapModuleContext.slotId[VCAP_SLOT_SCLR_1] = kScaler[1];
    gVdisModuleContext.displayId[1] = kDvo2;
    for (uint32_t i = 0; i < 5; i++)
        ctx.mergeId[i] = SYSTEM_LINK_ID_MERGE_VPSS_0 + i;
    for (uint32_t i = 0; i < 3; i++)
        ctx.dupId[i] = SYSTEM_LINK_ID_DUP_0 + i;
    ctx.ipcOutVpssId = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    ctx.ipcInVideoId = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
    if (chain.dsp) {
        ctx.framesOutDspId = kFramesOutDsp;
        ctx.framesInDspId = kFramesInDsp;
    }
    // mergeE and mergeF feed the scalers, merge10 joins the scaler outputs ahead of NSF, merge11
    // collects the preview and merge12 the encoder input.
    const uint32_t mergeE = ctx.mergeId[0], mergeF = ctx.mergeId[1], merge10 = ctx.mergeId[2];
    const uint32_t merge11 = ctx.mergeId[3], merge12 = ctx.mergeId[4];

    CaptureLink_CreateParams capture{};
    MultiCh_initVcapVencVdisCapture(&capture, 6, 704, 240, {0, 1, 0, 0, 0, 0, 4, 0});
    Vcap_DeviceCreatePrm chips[4];
    for (uint32_t k = 0; k < 4; k++)
        chips[k] = {k, 1024, 1, {0, 6, 6, 0, 2, 0xffffffffu, 0}};

    DupLink_CreateParams dup[2];
    // The position of a next link in the list is the queue its reader must name: kDei is queue 0,
    // mergeE queue 1 and mergeF queue 2. Reordering the list means changing the merge inputs below
    // too.
    MultiCh_initDup(&dup[0], kCapture, 0, {kDei[0], mergeE, mergeF});
    MultiCh_initDup(&dup[1], kCapture, 1, {kDei[1], mergeE, mergeF});
    MergeLink_CreateParams mergeScale[2];
    MultiCh_initMerge(&mergeScale[0], {{ctx.dupId[0], 1}, {ctx.dupId[1], 1}}, kScaler[0]);
    MultiCh_initMerge(&mergeScale[1], {{ctx.dupId[0], 2}, {ctx.dupId[1], 2}}, kScaler[1]);
    SclrLink_CreateParams scaler[2];
    // Index i picks both the scaler and its source, which works because mergeE and mergeF are
    // mergeId[0] and mergeId[1].
    for (uint32_t i = 0; i < 2; i++) {
        SclrLink_CreateParams_Init(&scaler[i]);
        scaler[i].inQueParams = {ctx.mergeId[i], 0};
        scaler[i].outQueParams.nextLink = merge10;
        scaler[i].scaleWord[0] = 704;
        scaler[i].scaleWord[1] = 480;
        scaler[i].scaleMode = 3;
        scaler[i].inputFrameRate = 30;
        scaler[i].outputFrameRate = 30;
        scaler[i].word56 = 1;
    }
    MergeLink_CreateParams merge10Rec;
    MultiCh_initMerge(&merge10Rec, {{kScaler[0], 0}, {kScaler[1], 0}}, kNsf);
    NsfLink_CreateParams nsf;
    NsfLink_CreateParams_Init(&nsf);
    nsf.inQueParams = {merge10, 0};
    nsf.numOutQue = 1;
    nsf.outQueParams[0].nextLink = merge12;
    nsf.word28 = 4;

    DeiLink_CreateParams dei[2];
    // Each DEI output is read as queue 0 by merge11 and as queue 1 by merge12, so the two target
    // arguments must not be swapped.
    for (uint32_t i = 0; i < 2; i++)
        MultiCh_initVcapVencVdisDei(&dei[i], ctx.dupId[i], merge11, merge12);
    MergeLink_CreateParams merge11Rec;
    MultiCh_initMerge(&merge11Rec, {{kDei[0], 0}, {kDei[1], 0}}, ctx.dupId[2]);
    MergeLink_CreateParams merge12Rec;
    // Joins the second output of both DEIs with the NSF output, so both encode sizes leave through
    // one merge. What follows it depends on the chain's options.
    MultiCh_initMerge(&merge12Rec, {{kDei[0], 1}, {kDei[1], 1}, {kNsf, 0}}, MultiCh_getVcapVencVdisEncodeNext(chain));
    // The direct preview goes to DVO2, the host-returned one to HDMI.
    DupLink_CreateParams dupPreview;
    MultiCh_initDup(&dupPreview, merge11, 0, {kFramesOutHostward, kDvo2});

    MultiCh_initVcapVencVdisDsp(&chain, merge12, chips, 4, kNumCh);
    const bool encFits = MultiCh_initVcapVencVdisEncode(&chain, merge12);
    MULTICH_ASSERT_TEXT(encFits, "numCh <= ENC_LINK_MAX_CH");
    // Set after the encode helper has run, so that its own values cannot replace these.
    for (uint32_t k = 0; k < 4; k++)
        chain.enc->numBufPerClass[k] = 3;

    MultiCh_initVcapVencVdisPreview(&chain, ctx.dupId[2], kHdmi);
    DisplayLink_CreateParams hdmi, dvo2;
    // Resolutions are read while the chain is being built, so they must be chosen before create is
    // called.
    MultiCh_initDisplay(&hdmi, kFramesInFromHost, 0, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_HDMI)));
    // Queue 1 is the second entry of the preview duplicate's list; queue 0 leaves for the host.
    MultiCh_initDisplay(&dvo2, ctx.dupId[2], 1, static_cast<uint32_t>(Vdis_getResolution(VDIS_DEV_DVO2)));

    capture.isPalMode = static_cast<uint16_t>(Vcap_isPalMode());
    MULTICH_CREATE_LINK(kCapture, &capture, sizeof capture);
    MULTICH_CREATE_LINK(ctx.dupId[0], &dup[0], sizeof dup[0]);
    MULTICH_CREATE_LINK(ctx.dupId[1], &dup[1], sizeof dup[1]);
    MULTICH_CREATE_LINK(mergeE, &mergeScale[0], sizeof mergeScale[0]);
    MULTICH_CREATE_LINK(mergeF, &mergeScale[1], sizeof mergeScale[1]);
    MULTICH_CREATE_LINK(kDei[0], &dei[0], sizeof dei[0]);
    MULTICH_CREATE_LINK(kDei[1], &dei[1], sizeof dei[1]);
    MULTICH_CREATE_LINK(kScaler[0], &scaler[0], sizeof scaler[0]);
    MULTICH_CREATE_LINK(kScaler[1], &scaler[1], sizeof scaler[1]);
    MULTICH_CREATE_LINK(merge10, &merge10Rec, sizeof merge10Rec);
    MULTICH_CREATE_LINK(kNsf, &nsf, sizeof nsf);
    MULTICH_CREATE_LINK(merge11, &merge11Rec, sizeof merge11Rec);
    MULTICH_CREATE_LINK(merge12, &merge12Rec, sizeof merge12Rec);
    // The DSP branch takes its input from merge12, so it is created after that merge.
    MULTICH_CHECK(MultiCh_createVcapVencVdisDsp(&chain));
    MULTICH_CREATE_LINK(ctx.dupId[2], &dupPreview, sizeof dupPreview);
    MULTICH_CHECK(MultiCh_createVcapVencVdisToHost(&chain));
    // Taken between the two halves of the host round trip: the producer must exist by now, and the
    // links bringing frames back are created next. A single producer queue is expected.
    const bool oneQueue = MultiCh_takeVcapVencVdisFramesProducer(&chain);
    MULTICH_ASSERT_TEXT(oneQueue, "framesProducerLinkInfo.numQue == 1");
    MULTICH_CHECK(MultiCh_createVcapVencVdisFromHost(&chain));
    MULTICH_CREATE_LINK(kHdmi, &hdmi, sizeof hdmi);
    MULTICH_CREATE_LINK(kDvo2, &dvo2, sizeof dvo2);
    MultiCh_enableCoreStatistics();
    return OSA_SOK;
}

void MultiChHd_deleteVcapVencVdis()
{
    MultiChHdContext& ctx = gMultiChHdContext;
    MultiCh_deleteVcapVencVdisLinks({ctx.mergeId[0], ctx.mergeId[1], ctx.mergeId[2], ctx.mergeId[3], ctx.mergeId[4],
                                     ctx.dupId[0], ctx.dupId[1], ctx.dupId[2], ctx.ipcOutVpssId, ctx.ipcInVideoId,
                                     ctx.framesOutDspId, ctx.framesInDspId},
                                    ctx.scd);
    gVdisModuleContext.displayId[1] = kInvalid;
    // Back to kInvalid throughout, so that a later chain without a DSP branch does not inherit the
    // DSP ids of this one.
    ctx = MultiChHdContext();
}
