// The steps both capture-encode-display chains share.
#include "multich_vcap_venc_vdis_priv.h"

#include "link_api/captureLink.h"
#include "link_api/displayLink.h"
#include "link_api/dupLink.h"
#include "link_api/nsfLink.h"
#include "link_api/sclrLink.h"
#include "link_api/system_linkApi.h"

#include "mfw_vcap.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"
#include "multich_common.h"

#include <cstring>

using namespace vcap_venc_vdis;

namespace {

// Holds the steps that capture-encode-display builders call in turn around their own links. The
// start step reads the system settings into a VcapVencVdisChain and publishes link ids in the
// module contexts; the init steps then fill the chain's records, and the create steps hand those
// records to the link layer. Frames run from the encode merge, optionally through the DSP, to the
// encoder and the host, while previews go to the host and come back for display. Deletion works
// from the module contexts and a list of ids given by the builder.
constexpr uint32_t kScaler = SYSTEM_LINK_ID_SCLR_0;
// The capture record is wired to these two ids, so a builder has to create its duplicators under
// the same ones.
constexpr uint32_t kDup[2] = {SYSTEM_LINK_ID_DUP_0, SYSTEM_LINK_ID_DUP_1};
constexpr uint32_t kFramesInHost = SYSTEM_LINK_ID_IPC_FRAMES_IN_HOST_0;
constexpr uint32_t kFramesOutHost = SYSTEM_LINK_ID_IPC_FRAMES_OUT_HOST_0;
constexpr uint32_t kAlg = SYSTEM_LINK_ID_ALG_0;
constexpr uint32_t kBitsOutDsp = SYSTEM_LINK_ID_IPC_BITS_OUT_DSP_0;
// SCD results occupy the first host bits-in link, which is why the encoder moves to the second
// when SCD is on.
constexpr uint32_t kScdBitsInHost = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
constexpr uint32_t kIpcOutVpss = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
constexpr uint32_t kIpcInVideo = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
constexpr uint32_t kEnc = SYSTEM_LINK_ID_VENC_0;
constexpr uint32_t kBitsOutVideo = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;

}  // namespace

// Must precede the other steps: they read the flags set here, and MultiCh_initVcapVencVdisPreview
// writes into the framesOutHost record allocated here.
void MultiCh_startVcapVencVdis(uint32_t useCase, VcapVencVdisChain* chain)
{
    Vsys_Params sys;
    Vsys_getParams(&sys);
    // OSD and SCD count as on for a nonzero setting, whereas the secondary stream and MJPEG need
    // exactly 1; a value of 2 would turn SCD on but leave MJPEG off.
    chain->osd = sys.osdEnable != 0;
    chain->scd = sys.scdEnable != 0;
    chain->dsp = chain->osd || chain->scd;
    chain->secondary = sys.secondaryStreamEnable == 1;
    chain->mjpeg = sys.mjpegEnable == 1;
    chain->encBitsInHostId = chain->scd ? SYSTEM_LINK_ID_IPC_BITS_IN_HOST_1 : SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;
    chain->framesOutHost = std::make_unique<System_IpcFramesOutHostCreateParams>();
    std::memset(chain->framesOutHost.get(), 0, sizeof *chain->framesOutHost);

    MultiCh_detectBoard();
    MultiCh_resetVideoDevices();
    MultiCh_sendCodecEngineMap(useCase);
    System_vpssCmd9009();

    // These contexts are how the modules find their links, at deletion too, so an id added here
    // needs its reset in MultiCh_deleteVcapVencVdisLinks.
    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kCapture;
    vcap.slotId[VCAP_SLOT_DEI_0] = kDei[0];
    vcap.slotId[VCAP_SLOT_DEI_0 + 1] = kDei[1];
    vcap.slotId[VCAP_SLOT_VPSS_0] = kNsf;
    vcap.slotId[VCAP_SLOT_SCLR_0] = kScaler;
    vcap.slotId[VCAP_SLOT_LINK_17] = kFramesOutHostward;
    vcap.slotId[VCAP_SLOT_IPC_FRAMES_IN_HOST] = kFramesInHost;
    if (chain->dsp)
        vcap.slotId[VCAP_SLOT_ALG_OTHER] = kAlg;
    if (chain->scd)
        vcap.slotId[VCAP_SLOT_IPC_BITS_IN_HOST] = kScdBitsInHost;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = kEnc;
    venc.ipcBitsOutId = kBitsOutVideo;
    venc.ipcBitsInHostId = chain->encBitsInHostId;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.displayId[0] = kHdmi;
    vdis.ipcFramesOutHostId = kFramesOutHost;
    vdis.ipcFramesInVpssFromHostId = kFramesInFromHost;
}

uint32_t MultiCh_getVcapVencVdisEncodeNext(const VcapVencVdisChain& chain)
{
    // Has to make the same choice as the ipcOutVpss record in MultiCh_initVcapVencVdisEncode, or
    // the merge and its consumer would name different neighbours.
    return chain.dsp ? kFramesOutDsp : kIpcOutVpss;
}

void MultiCh_initVcapVencVdisCapture(CaptureLink_CreateParams* prm, uint32_t standard, uint32_t scWidth,
                                     uint32_t scHeight, const uint32_t (&tailWord)[8])
{
    prm->numVipInst = 4;
    prm->outQueParams[0].nextLink = kDup[0];
    prm->outQueParams[1].nextLink = kDup[1];
    // The parameter is a reference to an array, so sizeof gives the full 32 bytes and not the size
    // of a pointer.
    std::memcpy(prm->tailWord, tailWord, sizeof tailWord);
    for (uint32_t k = 0; k < 4; k++)
        MultiCh_setCapturePort(prm, k, k, 0x400, standard, 1, 0, scWidth, scHeight, k < 2 ? 0u : 1u);
}

// Sets up two outputs; a builder wanting a third adds it after this call.
void MultiCh_initVcapVencVdisDei(DeiLink_CreateParams* prm, uint32_t dupId, uint32_t previewMerge,
                                 uint32_t encodeMerge)
{
    MultiCh_initDei(prm, dupId, 0);
    MultiCh_setDeiOut(prm, 0, previewMerge, 1);
    MultiCh_setDeiOut(prm, 1, encodeMerge, 1);
}

// Fills the records whether or not the branch is enabled; MultiCh_createVcapVencVdisDsp decides
// later which are used. The chip setup is a side effect that a chain without DSP relies on as
// well, so the call cannot be skipped.
void MultiCh_initVcapVencVdisDsp(VcapVencVdisChain* chain, uint32_t encodeMerge, const Vcap_DeviceCreatePrm* chips,
                                 uint32_t numChips, uint32_t scdChannels)
{
    // Every encoded frame visits the algorithm link.
    MultiCh_initIpcLink(&chain->framesOutDsp, encodeMerge, 0, {kIpcOutVpss}, 1, 1, 0);
    // Frames leave for the DSP through kFramesInDsp as the process link, while the ordinary next
    // link stays kIpcOutVpss, where they continue towards the encoder.
    MultiCh_setIpcProcessLink(&chain->framesOutDsp, kFramesInDsp);
    MultiCh_initIpcLink(&chain->framesInDsp, kFramesOutDsp, 0, {kAlg}, 1, 1, 0);
    // The chips are set up first: the SCD frame follows the standard they
    // detect, not what a previous chain left behind.
    Vcap_configVideoDecoder(chips, numChips);
    const bool pal = Vcap_isPalMode() != 0;
    chain->alg = std::make_unique<AlgLink_CreateParams>();
    AlgLink_CreateParams& alg = *chain->alg;
    AlgLink_CreateParams_Init(&alg, pal);
    alg.enableOSDAlg = chain->osd ? 1 : 0;
    alg.enableSCDAlg = chain->scd ? 1 : 0;
    alg.inQueParams = {kFramesInDsp, 0};
    // With OSD alone the algorithm link gets no next link here, matching the creation step, which
    // then leaves out both bits links.
    if (chain->scd) {
        alg.outQueParams.nextLink = kBitsOutDsp;
        alg.scdCreateParams.processWidth = 352;
        // The analysed frame is 352x288 for PAL and 352x240 otherwise, and its grid columns times
        // rows give the block count shared by the channels.
        const uint32_t blocks = AlgLink_scdGridColumns(352) * AlgLink_scdGridRows(pal ? 288 : 240);
        for (uint32_t k = 0; k < scdChannels; k++)
            MultiCh_setScdChannel(&alg, k, 1, blocks, 2);
        alg.half52744 = 0;
        alg.half52746 = 0;
        alg.numValidChForSCD = scdChannels;
    }
    MultiCh_initIpcLink(&chain->bitsOutDsp, kAlg, 0, {kScdBitsInHost}, 1, 1, 0);
    System_IpcBitsInHostCreateParams& scdBitsIn = chain->scdBitsIn;
    std::memset(&scdBitsIn, 0, sizeof scdBitsIn);
    MultiCh_initIpcLink(&scdBitsIn.baseCreateParams, kBitsOutDsp, 0, {}, 0, 0, 0);
    MultiCh_initIpcFramesInHostPrm(&scdBitsIn);
    // Written after the helper so that these two values are the ones that stand.
    scdBitsIn.baseCreateParams.notifyPrevLink = 1;
    scdBitsIn.baseCreateParams.noNotifyMode = 0;
}

bool MultiCh_initVcapVencVdisEncode(VcapVencVdisChain* chain, uint32_t encodeMerge)
{
    // The source is the DSP frames-out link when the branch exists, otherwise the encode merge
    // itself.
    MultiCh_initIpcLink(&chain->ipcOutVpss, chain->dsp ? kFramesOutDsp : encodeMerge, 0, {kIpcInVideo}, 0, 1, 1);
    MultiCh_initIpcLink(&chain->ipcInVideo, kIpcOutVpss, 0, {kEnc}, 1, 0, 1);
    // The host end depends on SCD: bits-in 1 when it is on, bits-in 0 when it is off.
    MultiCh_initIpcLink(&chain->bitsOutVideo, kEnc, 0, {chain->encBitsInHostId}, 0, 0, 0);
    MultiCh_initIpcInLinkPrm(&chain->bitsOutVideo, 1);
    std::memset(&chain->encBitsIn, 0, sizeof chain->encBitsIn);
    MultiCh_initIpcLink(&chain->encBitsIn.baseCreateParams, kBitsOutVideo, 0, {}, 0, 0, 0);
    MultiCh_initIpcBitsInHostPrm(&chain->encBitsIn);

    chain->enc = std::make_unique<EncLink_CreateParams>();
    EncLink_CreateParams& enc = *chain->enc;
    // Channel entries not filled below therefore stay zero, as do those past numEnc when MJPEG is
    // off.
    std::memset(&enc, 0, sizeof enc);
    enc.inQueParams = {kIpcInVideo, 0};
    enc.outQueParams.nextLink = kBitsOutVideo;
    uint32_t numEnc = 0;
    // A false result does not stop the work: the record is still filled for the reduced count, and
    // the caller decides what to do with the returned flag.
    const bool fits = MultiCh_getEncChannelCount(chain->secondary, &numEnc);
    for (uint32_t c = 0; c < numEnc; c++)
        MultiCh_fillEncChannel(&enc.chCreateParams[c], c, VENC_CODEC_H264);
    // MJPEG channels follow the H.264 ones. With numEnc at 32, H.264 takes 0 to 31 and MJPEG runs
    // from 32 up to VENC_CHN_MAX - 1.
    if (chain->mjpeg)
        for (uint32_t c = numEnc; c < VENC_CHN_MAX; c++)
            MultiCh_fillEncChannel(&enc.chCreateParams[c], c, VENC_CODEC_MJPEG);
    return fits;
}

void MultiCh_initVcapVencVdisPreview(VcapVencVdisChain* chain, uint32_t previewSource, uint32_t displayNext)
{
    MultiCh_initIpcLink(&chain->framesOutHostward, previewSource, 0, {kFramesInHost}, 0, 1, 1);
    System_IpcFramesInHostCreateParams& framesInHost = chain->framesInHost;
    std::memset(&framesInHost, 0, sizeof framesInHost);
    MultiCh_initIpcLink(&framesInHost.baseCreateParams, kFramesOutHostward, 0, {}, 0, 0, 1);
    // The application is its consumer: one output queue, as the IPC record
    // defaults give, so the link has a queue to describe.
    framesInHost.baseCreateParams.numOutQue = 1;
    framesInHost.cbFxn = Vcap_ipcFramesInCbFxn;
    // The callback context is a global, so it stays valid for as long as the link can call back.
    framesInHost.cbCtx = &gVcapModuleContext;
    MultiCh_initIpcLink(&chain->framesOutHost->baseCreateParams, kFramesInHost, 0, {kFramesInFromHost}, 0, 0, 1);
    MultiCh_initIpcLink(&chain->framesInFromHost, kFramesOutHost, 0, {displayNext}, 1, 0, 1);
}

int32_t MultiCh_createVcapVencVdisDsp(VcapVencVdisChain* chain)
{
    // A chain without the branch reports success, so callers need no check of their own.
    if (!chain->dsp)
        return 0;
    MULTICH_CREATE_LINK(kFramesOutDsp, &chain->framesOutDsp, sizeof chain->framesOutDsp);
    MULTICH_CREATE_LINK(kFramesInDsp, &chain->framesInDsp, sizeof chain->framesInDsp);
    // The record lives behind a unique_ptr, so its size is taken from the pointee.
    MULTICH_CREATE_LINK(kAlg, chain->alg.get(), sizeof *chain->alg);
    if (chain->scd) {
        MULTICH_CREATE_LINK(kBitsOutDsp, &chain->bitsOutDsp, sizeof chain->bitsOutDsp);
        MULTICH_CREATE_LINK(kScdBitsInHost, &chain->scdBitsIn, sizeof chain->scdBitsIn);
    }
    return 0;
}

int32_t MultiCh_createVcapVencVdisToHost(VcapVencVdisChain* chain)
{
    MULTICH_CREATE_LINK(kIpcOutVpss, &chain->ipcOutVpss, sizeof chain->ipcOutVpss);
    MULTICH_CREATE_LINK(kIpcInVideo, &chain->ipcInVideo, sizeof chain->ipcInVideo);
    MULTICH_CREATE_LINK(kEnc, chain->enc.get(), sizeof *chain->enc);
    MULTICH_CREATE_LINK(kBitsOutVideo, &chain->bitsOutVideo, sizeof chain->bitsOutVideo);
    MULTICH_CREATE_LINK(chain->encBitsInHostId, &chain->encBitsIn, sizeof chain->encBitsIn);
    MULTICH_CREATE_LINK(kFramesOutHostward, &chain->framesOutHostward, sizeof chain->framesOutHostward);
    MULTICH_CREATE_LINK(kFramesInHost, &chain->framesInHost, sizeof chain->framesInHost);
    return 0;
}

// Needs kFramesInHost to exist already and must run before kFramesOutHost is created. The input
// description is stored even when the result is false.
bool MultiCh_takeVcapVencVdisFramesProducer(VcapVencVdisChain* chain)
{
    auto producer = std::make_unique<System_LinkInfo>();
    std::memset(producer.get(), 0, sizeof *producer);
    System_linkGetInfo(kFramesInHost, producer.get());
    // Capped before it is passed on, so that the frames-out record does not describe more channels
    // than a queue can have.
    if (producer->queInfo[0].numCh > SYSTEM_MAX_CH_PER_OUT_QUE)
        producer->queInfo[0].numCh = SYSTEM_MAX_CH_PER_OUT_QUE;
    MultiCh_setIpcLinkInQueInfo(chain->framesOutHost.get(), &producer->queInfo[0]);
    return producer->numQue == 1;
}

int32_t MultiCh_createVcapVencVdisFromHost(VcapVencVdisChain* chain)
{
    MULTICH_CREATE_LINK(kFramesOutHost, chain->framesOutHost.get(), sizeof *chain->framesOutHost);
    MULTICH_CREATE_LINK(kFramesInFromHost, &chain->framesInFromHost, sizeof chain->framesInFromHost);
    return 0;
}

void MultiCh_deleteVcapVencVdisLinks(std::initializer_list<uint32_t> ownLinks, bool scd)
{
    // The module deletions come first, while the contexts still hold the ids; those are cleared
    // further down.
    Vcap_delete();
    Venc_delete();
    Vdis_delete();
    for (uint32_t id : ownLinks)
        if (id != kInvalid)
            System_linkDelete(id);
    // This link is in neither the module contexts nor the builder's list, so the flag from
    // creation decides whether it is deleted.
    if (scd)
        System_linkDelete(kBitsOutDsp);
    MultiCh_setCoreStatistics(0, 1, 0);
    System_vpssCmd900A();

    VcapModuleContext& vcap = gVcapModuleContext;
    vcap.captureId = kInvalid;
    // Clears the whole table, which also covers slots a builder filled itself, such as the DSP
    // frame links.
    for (uint32_t& id : vcap.slotId)
        id = kInvalid;
    VencModuleContext& venc = gVencModuleContext;
    venc.encId = venc.ipcBitsOutId = venc.ipcBitsInHostId = kInvalid;
    VdisModuleContext& vdis = gVdisModuleContext;
    vdis.displayId[0] = kInvalid;
    vdis.ipcFramesOutHostId = vdis.ipcFramesInVpssFromHostId = kInvalid;
}
