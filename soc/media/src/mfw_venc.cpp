// The encoder module: encoder parameters, the encode-side link ids, channel
// commands to the encoder link and the encoded buffers of the host link.
#include "mfw_venc.h"

#include "link_api/ipcLink.h"
#include "link_api/system_linkApi.h"
#include "multich_common.h"
#include "osa.h"

#include "ipc/abi_addr.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>

// Holds the encoder configuration, the bitstream callback and the ids of a five-link chain that
// carries frames to the encoder and encoded data back to the host. Venc_init must come first: it
// sets the configuration and marks the link ids invalid. Venc_create then assigns the ids and
// builds the chain from the stored configuration, after which Venc_start, Venc_stop and
// Venc_delete walk it. Channel functions pack their arguments into a command block and send it to
// the encoder link through encCmd. Encoded buffers are fetched from the host link and must be
// handed back to it after use. The context has no lock of its own.
VencModuleContext gVencModuleContext;

namespace {

bool isSet(uint32_t linkId) { return linkId != SYSTEM_LINK_ID_INVALID; }

// Refuses with OSA_EFAIL while no encoder id is set, that is between Venc_init and Venc_create.
// The block in prm lives on the caller's stack, and the last argument asks the link call to wait.
int32_t encCmd(uint32_t cmd, void* prm, uint32_t size)
{
    if (!isSet(gVencModuleContext.encId))
        return OSA_EFAIL;
    return System_linkControl(gVencModuleContext.encId, cmd, prm, size, 1);
}

void chnDefaults(Venc_ChnParams* ch, uint32_t channel)
{
    // Fields not set below stay 0, among them curCodec, which Venc_enableChn compares with the
    // requested codec.
    std::memset(ch, 0, sizeof *ch);
    ch->encWord4 = 3;
    ch->encWord5 = -1;
    ch->encWord8 = 1;
    ch->frameRate = 30;
    // The rate depends on the channel's index range: channel 5 gets 2000000, channel 20 gets
    // 500000 and channel 50 gets 125000.
    ch->bitRate = channel < 16 ? 2000000 : channel < 48 ? 500000 : 125000;
    ch->gopLength = 30;
    ch->inputFrameRate = 30;
    ch->qpMin = 10;
    ch->qpMax = 40;
    ch->qpInit = -1;
    ch->encWord17 = 8;
}

// The 92-byte record of an IPC link between two links.
void ipcRecord(System_IpcLinkCreateParams* prm, uint32_t prev, uint32_t prevQue, uint32_t next)
{
    // Clears the whole record, so settings made by other helpers must come after this call.
    std::memset(prm, 0, sizeof *prm);
    prm->prevLinkId = prev;
    prm->prevLinkQueId = prevQue;
    // Unused outputs must read as invalid; the 0 left by the clearing would otherwise stand as a
    // link id.
    for (int i = 0; i < SYSTEM_MAX_OUT_QUE; i++)
        prm->nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    prm->nextLinkId[0] = next;
    prm->numOutQue = 1;
}

}  // namespace

// Turns a stored channel record into the encoder link's creation record. Venc_create uses it for
// the initial channels and Venc_enableChn for a single one, so a new field has to be mapped here
// to reach both.
void Venc_fillChnCreatePrm(const Venc_ChnParams* chn, uint32_t codec, uint32_t profile, EncLink_ChCreateParams* out)
{
    std::memset(out, 0, sizeof *out);
    const bool mjpeg = codec == VENC_CODEC_MJPEG;
    // Every codec other than MJPEG gets the H.264 format, but the profile is passed on only for
    // exactly VENC_CODEC_H264.
    out->format = mjpeg ? ENC_LINK_FORMAT_MJPEG : ENC_LINK_FORMAT_H264;
    out->profile = codec == VENC_CODEC_H264 ? profile : 0;
    out->dataLayout = 1;
    out->fieldMergeEncode = 0;
    out->encWord2 = chn->encWord2;
    out->encWord3 = chn->encWord3;
    // The cast keeps the bit pattern, so the default -1 goes out as 0xFFFFFFFF; the same holds for
    // qpInit below.
    out->encWord5 = static_cast<uint32_t>(chn->encWord5);
    out->encWord4 = chn->encWord4;
    out->encWord7 = chn->encWord7;
    out->half0 = 0;
    out->encHalf12 = chn->encHalf12;
    out->encWord8 = chn->encWord8;
    out->intraFrameInterval = chn->gopLength;
    out->targetBitRate = chn->bitRate;
    out->modeWord0 = mjpeg ? 0 : 1;
    out->modeWord1 = mjpeg ? 0 : 2;
    out->inputFrameRate = chn->inputFrameRate;
    out->rateControl = chn->encWord13;
    out->qpMin = static_cast<uint32_t>(chn->qpMin);
    out->qpMax = static_cast<uint32_t>(chn->qpMax);
    out->qpInit = static_cast<uint32_t>(chn->qpInit);
    out->encWord17 = chn->encWord17;
    out->encWord18 = chn->encWord18;
}

// Gives each channel its defaults but leaves the stream counts at 0. A caller has to set
// mainStreamChannels, or Venc_create will fill in no channel.
int32_t Venc_paramsInit(Venc_Params* params)
{
    if (!params)
        return OSA_EFAIL;
    std::memset(params, 0, sizeof *params);
    for (uint32_t c = 0; c < VENC_CHN_MAX; c++) {
        chnDefaults(&params->encChParams[c], c);
        params->profile[c] = 100;
    }
    return OSA_SOK;
}

int32_t Venc_init(const Venc_Params* params)
{
    // Resets the context without stopping or deleting links, so an existing chain has to be
    // deleted before this forgets its ids. It also drops the bitstream callback, which therefore
    // has to be registered afterwards.
    VencModuleContext& ctx = gVencModuleContext;
    ctx.bitsCbFxn = nullptr;
    ctx.bitsCbArg = nullptr;
    ctx.encId = ctx.ipcBitsInHostId = ctx.ipcBitsOutId = SYSTEM_LINK_ID_INVALID;
    ctx.ipcFramesInId = ctx.ipcFramesOutVpssId = SYSTEM_LINK_ID_INVALID;
    // The configuration is copied, so later changes to the caller's structure have no effect here.
    if (params)
        ctx.vencConfig = *params;
    else
        Venc_paramsInit(&ctx.vencConfig);
    return OSA_SOK;
}

// Touches no state; taking the chain down is left to Venc_stop and Venc_delete.
int32_t Venc_exit(int32_t value) { return value; }

int32_t Venc_getParams(Venc_Params* params)
{
    if (params)
        *params = gVencModuleContext.vencConfig;
    return OSA_SOK;
}

uint32_t Venc_getMainStreamChannels() { return gVencModuleContext.vencConfig.mainStreamChannels; }
uint32_t Venc_getSecondStreamChannels() { return gVencModuleContext.vencConfig.secondStreamChannels; }
uint32_t Venc_getExtraCount() { return gVencModuleContext.vencConfig.extraCount; }

int32_t Venc_registerBitsCallback(const Venc_Callbacks* callbacks, void* context)
{
    // A null callbacks pointer removes the callback, though the context pointer is still stored.
    gVencModuleContext.bitsCbFxn = callbacks ? callbacks->newDataCb : nullptr;
    gVencModuleContext.bitsCbArg = context;
    return OSA_SOK;
}

// Either pointer may be null if the caller wants only the other value.
void Venc_getBitsCallback(System_IpcCbFxn* fxn, void** context)
{
    if (fxn)
        *fxn = gVencModuleContext.bitsCbFxn;
    if (context)
        *context = gVencModuleContext.bitsCbArg;
}

int32_t Venc_enableChn(const Venc_ChnParams* params, uint32_t codec, uint32_t profile, uint32_t channel)
{
    if (!params || channel >= VENC_CHN_MAX)
        return OSA_EFAIL;
    Venc_ChnParams& stored = gVencModuleContext.vencConfig.encChParams[channel];
    // A request for the codec already recorded ends here without a command, so changed params or
    // profile are not sent in that case.
    if (codec == stored.curCodec)
        return OSA_SOK;
    EncLink_ChCreateCmdParams cmd;
    cmd.enable = 1;
    cmd.chId = channel;
    Venc_fillChnCreatePrm(params, codec, profile, &cmd.encCreate);
    std::printf("\r\nEnable Channel: %u", channel);
    // The text does not end in a newline, so a line-buffered stdout would hold it back without the
    // flush.
    std::fflush(stdout);
    const int32_t status = encCmd(ENC_LINK_CMD_CREATE_CHANNEL, &cmd, sizeof cmd);
    // The channel has the new codec only once the link took it.
    if (status == 0)
        stored.curCodec = codec;
    return status;
}

// The command's status is dropped here and in the similar one-channel calls below, so OSA_SOK does
// not prove that the link accepted the command.
int32_t Venc_disableChn(uint32_t channel)
{
    EncLink_ChannelInfo block{channel};
    encCmd(ENC_LINK_CMD_DISABLE_CHANNEL, &block, sizeof block);
    return OSA_SOK;
}

int32_t Venc_sendChnCmd500F(uint32_t channel)
{
    EncLink_ChannelInfo block{channel};
    encCmd(ENC_LINK_CMD_ENABLE_CHANNEL, &block, sizeof block);
    return OSA_SOK;
}

int32_t Venc_sendChnCmd5007(uint32_t channel, uint32_t unused)
{
    (void)unused;
    EncLink_ChannelInfo block{channel};
    encCmd(ENC_LINK_CMD_SET_CODEC_FORCEI, &block, sizeof block);
    return OSA_SOK;
}

int32_t Venc_snapshot(uint32_t channel)
{
    std::printf("\r\nTake a snapshot of Channel: %u", channel);
    std::fflush(stdout);
    EncLink_ChannelInfo block{channel};
    encCmd(ENC_LINK_CMD_SET_CODEC_SNAPSHOT, &block, sizeof block);
    return OSA_SOK;
}

int32_t Venc_setInputFrameRate(uint32_t channel, uint32_t value)
{
    if (channel >= VENC_CHN_MAX)
        return OSA_EFAIL;
    // Stored before sending, so the value is kept for a later Venc_create even if no encoder link
    // exists yet.
    gVencModuleContext.vencConfig.encChParams[channel].inputFrameRate = value;
    EncLink_ChInputFpsParam block{channel, value};
    encCmd(ENC_LINK_CMD_SET_CODEC_INPUT_FPS, &block, sizeof block);
    return OSA_SOK;
}

// Sends values from the caller's record straight to the encoder; the stored configuration is not
// changed. A type without a case sends nothing and still returns OSA_SOK.
int32_t Venc_setDynamicParam(uint32_t channel, uint32_t unused, const uint32_t* prm, uint32_t type)
{
    (void)unused;
    if (!prm || channel >= VENC_CHN_MAX)
        return OSA_EFAIL;
    // prm points at the frameRate field of a channel record.
    const auto field = [prm](size_t offset) {
        // Converts a field's position in Venc_ChnParams into an index from frameRate: a field 8
        // bytes after it is prm[2]. It works only for 32-bit fields at or after frameRate, and the
        // caller's memory must reach as far as the field the chosen type reads.
        return prm[(offset - offsetof(Venc_ChnParams, frameRate)) / sizeof(uint32_t)];
    };
    switch (type) {
    case VENC_BITRATE: {
        EncLink_ChBitRateParams b{channel, field(offsetof(Venc_ChnParams, bitRate))};
        encCmd(ENC_LINK_CMD_SET_CODEC_BITRATE, &b, sizeof b);
        break;
    }
    case VENC_FRAMERATE: {
        // The link takes the rate in thousandths, so 30 is sent as 30000. The bit rate goes along
        // in the same block, so the caller must fill it in for this type too.
        EncLink_ChFpsParams b{channel, field(offsetof(Venc_ChnParams, frameRate)) * 1000u,
                              field(offsetof(Venc_ChnParams, bitRate))};
        encCmd(ENC_LINK_CMD_SET_CODEC_FPS, &b, sizeof b);
        break;
    }
    case VENC_IPRATIO: {
        EncLink_ChIntraFrIntParams b{channel, field(offsetof(Venc_ChnParams, gopLength))};
        encCmd(ENC_LINK_CMD_SET_CODEC_INTRAI, &b, sizeof b);
        break;
    }
    case VENC_RCALG: {
        EncLink_ChRcAlgParams b{channel, field(offsetof(Venc_ChnParams, encWord13))};
        encCmd(ENC_LINK_CMD_SET_CODEC_RCALGO, &b, sizeof b);
        break;
    }
    case VENC_QPVAL_I:
    case VENC_QPVAL_P: {
        EncLink_ChQPParams b{channel, field(offsetof(Venc_ChnParams, qpMin)), field(offsetof(Venc_ChnParams, qpMax)),
                             field(offsetof(Venc_ChnParams, qpInit))};
        encCmd(type == VENC_QPVAL_I ? ENC_LINK_CMD_SET_CODEC_QP_I : ENC_LINK_CMD_SET_CODEC_QP_P, &b, sizeof b);
        break;
    }
    case VENC_PARAM_7:
    case VENC_PARAM_8: {
        EncLink_ChWordParams b{channel, field(type == VENC_PARAM_7 ? offsetof(Venc_ChnParams, encWord17)
                                                                  : offsetof(Venc_ChnParams, encWord18))};
        encCmd(type == VENC_PARAM_7 ? ENC_LINK_CMD_SET_CODEC_500C : ENC_LINK_CMD_SET_CODEC_500D, &b, sizeof b);
        break;
    }
    case VENC_ROI: {
        EncLink_ChROIParams b;
        std::memset(&b, 0, sizeof b);
        b.chId = channel;
        const uint32_t count = field(offsetof(Venc_ChnParams, roiCount));
        b.numOfRegion = count;
        // At most four regions: the record has four per attribute.
        const uint32_t n = count < ENC_LINK_MAX_ROI ? count : ENC_LINK_MAX_ROI;
        for (uint32_t a = 0; a < 6; a++)
            for (uint32_t k = 0; k < n; k++)
                b.roiPrm[a][k] = field(offsetof(Venc_ChnParams, roiPrm) + sizeof(uint32_t) * (4 * a + k));
        encCmd(ENC_LINK_CMD_SET_CODEC_ROI, &b, sizeof b);
        break;
    }
    case VENC_ALL:
        std::printf("\r\n Not Supported");
        std::fflush(stdout);
        break;
    default:
        break;
    }
    return OSA_SOK;
}

// Asks the encoder for its current values, writes them to out and refreshes the stored record. The
// positions in out are fixed whatever the type: 0 frame rate, 1 bit rate, 2 GOP length, so
// VENC_ALL needs room for three words.
int32_t Venc_getDynamicParams(uint32_t channel, uint32_t unused, uint32_t* out, uint32_t type)
{
    (void)unused;
    if (!out || channel >= VENC_CHN_MAX)
        return OSA_EFAIL;
    std::printf("\r\nGet Dynamic params of Channel: %u", channel);
    std::fflush(stdout);
    EncLink_GetDynParams b;
    std::memset(&b, 0, sizeof b);
    b.chId = channel;
    // If the command fails, out and the stored record keep their old contents.
    if (encCmd(ENC_LINK_CMD_GET_CODEC_PARAMS, &b, sizeof b) != 0)
        return OSA_SOK;
    Venc_ChnParams& stored = gVencModuleContext.vencConfig.encChParams[channel];
    if (type == VENC_BITRATE || type == VENC_ALL)
        out[1] = stored.bitRate = b.targetBitRate;
    if (type == VENC_FRAMERATE || type == VENC_ALL)
        out[0] = stored.frameRate = b.targetFps / 1000;
    if (type == VENC_IPRATIO || type == VENC_ALL)
        out[2] = stored.gopLength = b.intraFrameInterval;
    // The input size goes only into the stored record, not into out.
    if (type == VENC_ALL) {
        stored.dynWord0 = b.inputWidth;
        stored.dynWord1 = b.inputHeight;
    }
    return OSA_SOK;
}

// Does not wait: the timeout is ignored and the list may come back empty. Each buffer received has
// to be returned through Venc_putEmptyVideoBitStreamBufs.
int32_t Venc_getFullVideoBitStreamBufs(Vcodec_BitsBufList* bufList, uint32_t timeout)
{
    (void)timeout;
    if (!bufList)
        return OSA_EFAIL;
    bufList->numBufs = 0;
    System_BitBufList list;
    // Set to 0 beforehand so that the list counts as empty if the call does not fill it.
    list.numBufs = 0;
    IpcBitsInLink_getFullVideoBitStreamBufs(gVencModuleContext.ipcBitsInHostId, &list);
    const uint32_t n = list.numBufs <= VIDBITSTREAM_MAX_BITSTREAM_BUFS ? list.numBufs : VIDBITSTREAM_MAX_BITSTREAM_BUFS;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t addr = 0;
        // The buffer's address in 32-bit form, for records that hold 32-bit handles; the put
        // function makes the reverse conversion with fromU32.
        coreipc::toU32(list.bufs[i], &addr);
        Vcodec_fillBitsBuf(&bufList->bufs[i], reinterpret_cast<const System_IpcBitsListElem*>(list.bufs[i]), addr);
    }
    // Written last, so the count covers only entries that have been filled.
    bufList->numBufs = n;
    return OSA_SOK;
}

// A null or empty list counts as nothing to do. A list that is too long is refused as a whole
// before any buffer is returned.
int32_t Venc_putEmptyVideoBitStreamBufs(const Vcodec_BitsBufList* bufList)
{
    if (!bufList || bufList->numBufs == 0)
        return OSA_SOK;
    if (bufList->numBufs > VIDBITSTREAM_MAX_BITSTREAM_BUFS)
        return OSA_EFAIL;
    System_BitBufList list;
    list.numBufs = bufList->numBufs;
    // Only the handle is used to find the buffer, so the caller must leave it as it was received.
    for (uint32_t i = 0; i < list.numBufs; i++)
        list.bufs[i] = static_cast<System_BitBuf*>(coreipc::fromU32(bufList->bufs[i].handle));
    IpcBitsInLink_putEmptyVideoBitStreamBufs(gVencModuleContext.ipcBitsInHostId, &list);
    return OSA_SOK;
}

// Starts from the host end back to the source, so each link's receiver is started before the link
// that feeds it.
int32_t Venc_start()
{
    const VencModuleContext& c = gVencModuleContext;
    for (uint32_t id : {c.ipcBitsInHostId, c.ipcBitsOutId, c.encId, c.ipcFramesInId, c.ipcFramesOutVpssId})
        if (isSet(id))
            System_linkStart(id);
    return OSA_SOK;
}

// The reverse of the start order: the source stops first, so no new frames enter while the later
// links are being stopped.
int32_t Venc_stop()
{
    const VencModuleContext& c = gVencModuleContext;
    for (uint32_t id : {c.ipcFramesOutVpssId, c.ipcFramesInId, c.encId, c.ipcBitsOutId, c.ipcBitsInHostId})
        if (isSet(id))
            System_linkStop(id);
    return OSA_SOK;
}

// Leaves the ids set, so they still name the links after deletion until Venc_init or Venc_create
// sets them again.
int32_t Venc_delete()
{
    const VencModuleContext& c = gVencModuleContext;
    for (uint32_t id : {c.ipcFramesOutVpssId, c.ipcFramesInId, c.encId, c.ipcBitsOutId, c.ipcBitsInHostId})
        if (isSet(id))
            System_linkDelete(id);
    return OSA_SOK;
}

// Builds the chain: frames out, frames in, encoder, bits out, bits in on the host. All ids are
// assigned first because each record names its neighbours, including links not created yet. inQue
// names the link and queue that supply the frames.
int32_t Venc_create(const System_LinkInQueParams* inQue)
{
    if (!inQue)
        return OSA_EFAIL;
    VencModuleContext& c = gVencModuleContext;
    c.ipcFramesOutVpssId = SYSTEM_LINK_ID_IPC_OUT_VPSS_0;
    c.ipcFramesInId = SYSTEM_LINK_ID_IPC_IN_VIDEO_0;
    c.encId = SYSTEM_LINK_ID_VENC_0;
    c.ipcBitsOutId = SYSTEM_LINK_ID_IPC_BITS_OUT_VIDEO_0;
    c.ipcBitsInHostId = SYSTEM_LINK_ID_IPC_BITS_IN_HOST_0;

    System_IpcLinkCreateParams framesOut, framesIn, bitsOut;
    ipcRecord(&framesOut, inQue->prevLinkId, inQue->prevLinkQueId, c.ipcFramesInId);
    ipcRecord(&framesIn, c.ipcFramesOutVpssId, 0, c.encId);

    // On the heap because the record has an entry for each of the encoder's channels.
    auto enc = std::make_unique<EncLink_CreateParams>();
    std::memset(enc.get(), 0, sizeof *enc);
    enc->inQueParams = {c.ipcFramesInId, inQue->prevLinkQueId};
    enc->outQueParams.nextLink = c.ipcBitsOutId;
    const Venc_Params& cfg = c.vencConfig;
    // Limited to the encoder's table size. Entries from n upwards stay zeroed, and channels below
    // n start as H.264 with their stored profile.
    const uint32_t n = cfg.mainStreamChannels < ENC_LINK_MAX_CH ? cfg.mainStreamChannels : ENC_LINK_MAX_CH;
    for (uint32_t ch = 0; ch < n; ch++)
        Venc_fillChnCreatePrm(&cfg.encChParams[ch], VENC_CODEC_H264, cfg.profile[ch], &enc->chCreateParams[ch]);

    ipcRecord(&bitsOut, c.encId, 0, c.ipcBitsInHostId);
    // Has to follow ipcRecord, whose clearing would wipe out what this sets.
    MultiCh_initIpcInLinkPrm(&bitsOut, 1);

    System_IpcBitsInHostCreateParams bitsIn;
    std::memset(&bitsIn, 0, sizeof bitsIn);
    // The host end is the last link of the chain, so it has no next link.
    ipcRecord(&bitsIn.baseCreateParams, c.ipcBitsOutId, 0, SYSTEM_LINK_ID_INVALID);
    bitsIn.baseCreateParams.numOutQue = 1;
    MultiCh_initIpcBitsInHostPrm(&bitsIn);

    // The first creation that fails ends the chain with its status.
    int32_t status = System_linkCreate(c.ipcFramesOutVpssId, &framesOut, sizeof framesOut);
    if (status >= 0)
        status = System_linkCreate(c.ipcFramesInId, &framesIn, sizeof framesIn);
    if (status >= 0)
        status = System_linkCreate(c.encId, enc.get(), sizeof *enc);
    if (status >= 0)
        status = System_linkCreate(c.ipcBitsOutId, &bitsOut, sizeof bitsOut);
    if (status >= 0)
        status = System_linkCreate(c.ipcBitsInHostId, &bitsIn, sizeof bitsIn);
    // Zero or a positive status counts as success throughout the chain and is reported as OSA_SOK.
    return status < 0 ? status : OSA_SOK;
}
