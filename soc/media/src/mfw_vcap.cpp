// The capture module: capture parameters, the capture-side link ids, per
// channel parameters to the links and the decoder chips, captured frames and
// analytics buffers of the host links.
#include "mfw_vcap.h"

#include "link_api/algLink.h"
#include "link_api/deiLink.h"
#include "link_api/nsfLink.h"
#include "link_api/sclrLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_vsys.h"
#include "multich_common.h"
#include "osa.h"

#include "ipc/abi_addr.h"

#include <cstring>

// Controls video capture through one global context that holds parameters, link ids, callbacks and
// the last video status. Vcap_init marks the link ids invalid, and the ids stored afterwards
// decide which links Vcap_start, Vcap_stop and Vcap_delete touch. A request for a channel or
// stream is mapped by use case and channel number to a link slot and sent as a command that waits
// for its answer, while colour and video-standard requests go to the decoder chips. Captured
// frames and bitstream buffers are fetched from the host links, and the caller hands them back
// with the matching put call.
VcapModuleContext gVcapModuleContext;

namespace {

constexpr uint32_t kOsdBlockSize = 540;
// Upper bound of the DEI index counted from VCAP_SLOT_DEI_0. With 8 channels per DEI it admits
// channels 0 to 31, with 2 per DEI channels 0 to 7.
constexpr uint32_t kDeiSlots = 4;

bool isSet(uint32_t linkId) { return linkId != SYSTEM_LINK_ID_INVALID; }

// Asks the system module on each call instead of caching, so a changed use case counts from the
// next command on.
uint32_t useCase()
{
    Vsys_Params p;
    Vsys_getParams(&p);
    return p.systemUseCase;
}

// Gate for most chip calls. With the chips disabled, such calls succeed without doing anything or
// fall back on values stored in the context.
bool chipsEnabled() { return gVcapModuleContext.vcapConfig.enableVideoDecoderDevices != 0; }

uint32_t slot(uint32_t i) { return gVcapModuleContext.slotId[i]; }

// Use cases 0 and 16 keep the algorithm link in a slot of its own, the others in
// VCAP_SLOT_ALG_OTHER. The SCD commands find their target through here.
uint32_t algLink()
{
    const uint32_t uc = useCase();
    return slot(uc == 0 || uc == 16 ? VCAP_SLOT_ALG : VCAP_SLOT_ALG_OTHER);
}

// A command that waits for its acknowledgement; -1 for a link that is not set.
int32_t send(uint32_t linkId, uint32_t cmd, void* prm, uint32_t size)
{
    if (!isSet(linkId))
        return OSA_EFAIL;
    return System_linkControl(linkId, cmd, prm, size, 1);
}

// Rounds up to a multiple of 16: 720 stays 720, while 722 becomes 737 & ~15 = 736. Values that are
// already multiples do not grow.
uint32_t roundUp16(uint32_t v) { return (v + 15u) & ~15u; }

// The DEI's block of one channel's output size: read, then written back with
// the new size.
int32_t deiSetOutRes(uint32_t deiLink, uint32_t mode, uint32_t chInDei, uint32_t width, uint32_t height)
{
    DeiLink_chDynamicSetOutRes res;
    std::memset(&res, 0, sizeof res);
    res.queId = mode;
    res.chId = chInDei;
    // The read fills in the fields that are not changed here. If it fails, nothing is written,
    // since the block would otherwise carry zeros for them.
    const int32_t status = send(deiLink, DEI_LINK_CMD_GET_OUTPUTRESOLUTION, &res, sizeof res);
    if (status != 0)
        return status;
    res.width = width;
    res.height = height;
    return send(deiLink, DEI_LINK_CMD_SET_OUTPUTRESOLUTION, &res, sizeof res);
}

// Command block for the scaler's output size. The words after the height are not interpreted, only
// carried from the read to the write, so the layout must stay as the link expects it.
struct SclrOutRes {
    uint32_t chId;
    uint32_t width;
    uint32_t height;
    uint32_t word[3];
};

// Reads and writes back like deiSetOutRes, but the scaler is given the channel number as it comes,
// without reducing it to a number within one link.
int32_t sclrSetOutRes(uint32_t sclrLink, uint32_t channel, uint32_t width, uint32_t height)
{
    SclrOutRes res{};
    res.chId = channel;
    const int32_t status = send(sclrLink, SCLR_LINK_CMD_GET_OUTPUTRESOLUTION, &res, sizeof res);
    if (status != 0)
        return status;
    res.width = width;
    res.height = height;
    return send(sclrLink, SCLR_LINK_CMD_SET_OUTPUTRESOLUTION, &res, sizeof res);
}

// The use case and scaleMode choose between scaler and DEI, and the width is rounded up to 16
// while the height is passed unchanged. Example: use case 0, channel 10, scaleMode 1, size 722x480
// sends 736x480 to the second DEI as its channel 2, output queue 1.
int32_t setResolution(uint32_t channel, const Vcap_ChnDynamicParams* prm)
{
    const uint32_t uc = useCase();
    const uint32_t width = roundUp16(prm->outWidth);
    const uint32_t height = prm->outHeight;
    if (uc == 3) {
        if (prm->scaleMode == 2)
            return sclrSetOutRes(slot(VCAP_SLOT_SCLR_0), channel, width, height);
        if (prm->scaleMode == 3)
            return sclrSetOutRes(slot(VCAP_SLOT_SCLR_1), channel, width, height);
        const uint32_t dei = slot(channel < 2 ? VCAP_SLOT_DEI_0 : VCAP_SLOT_DEI_0 + 1);
        return deiSetOutRes(dei, prm->scaleMode == 1 ? 1 : 0, channel, width, height);
    }
    // In these two use cases output 2 comes from the scaler, so the DEI is not asked at all.
    if ((uc == 2 || uc == 10) && prm->scaleMode == 2)
        return sclrSetOutRes(slot(VCAP_SLOT_SCLR_0), channel, width, height);
    const bool low = channel < 8;
    int32_t status = deiSetOutRes(slot(low ? VCAP_SLOT_DEI_0 : VCAP_SLOT_DEI_0 + 1), prm->scaleMode,
                                  low ? channel : channel - 8, width, height);
    // Here the scaler is set in addition to the DEI, and the value returned is then the scaler's
    // status.
    if ((uc == 0 || uc == 16) && prm->scaleMode == 3)
        status = sclrSetOutRes(slot(VCAP_SLOT_SCLR_0), channel, width, height);
    return status;
}

// Divisor for turning a channel number into a DEI index and a channel within that DEI, used by
// Vcap_setStreamPrm and Vcap_setStreamEnable.
uint32_t chPerDei() { return useCase() == 3 ? 2 : 8; }

}  // namespace

// Zeroes the whole structure and then sets the defaults that are not zero. The decoder chips are
// on by default, while the channel count is left at 0 for the caller to fill.
int32_t Vcap_paramsInit(Vcap_Params* params)
{
    if (!params)
        return OSA_EFAIL;
    std::memset(params, 0, sizeof *params);
    for (Vcap_DeviceParams& d : params->deviceParams)
        d.devWord3 = 2;
    params->enableVideoDecoderDevices = 1;
    return OSA_SOK;
}

// Must run before link ids are stored, because it overwrites them. Links that still exist should
// be deleted first, or their ids are lost to Vcap_delete. Null params load the defaults of
// Vcap_paramsInit.
int32_t Vcap_init(const Vcap_Params* params)
{
    VcapModuleContext& ctx = gVcapModuleContext;
    ctx.callbackFxn = nullptr;
    ctx.callbackArg = nullptr;
    ctx.framesCbFxn = nullptr;
    ctx.framesCbArg = nullptr;
    ctx.captureId = SYSTEM_LINK_ID_INVALID;
    for (uint32_t& id : ctx.slotId)
        id = SYSTEM_LINK_ID_INVALID;
    ctx.numChn = 0;
    if (params) {
        ctx.vcapConfig = *params;
        ctx.numChn = params->numChn;
        ctx.palMode = 0;
        ctx.captureCtrlEnable = 0;
    } else {
        Vcap_paramsInit(&ctx.vcapConfig);
    }
    return OSA_SOK;
}

// Releases nothing and just returns its argument; the links are taken down by Vcap_delete.
int32_t Vcap_exit(int32_t value) { return value; }

uint32_t Vcap_getNumChannels() { return gVcapModuleContext.vcapConfig.numChn; }

int32_t Vcap_getDeviceParams(uint32_t index, Vcap_DeviceParams* out)
{
    if (index >= VCAP_DEVICE_PARAMS_MAX || !out)
        return OSA_EFAIL;
    *out = gVcapModuleContext.vcapConfig.deviceParams[index];
    return OSA_SOK;
}

// Changes the stored copy only. No link or chip is told, so the new values matter to whoever reads
// the configuration later.
int32_t Vcap_setDeviceParams(uint32_t index, const Vcap_DeviceParams* in)
{
    if (index >= VCAP_DEVICE_PARAMS_MAX || !in)
        return OSA_EFAIL;
    gVcapModuleContext.vcapConfig.deviceParams[index] = *in;
    return OSA_SOK;
}

int32_t Vcap_getChnParams(uint32_t channel, Vcap_ChnParams* out)
{
    if (channel >= VCAP_CHN_MAX || !out)
        return OSA_EFAIL;
    *out = gVcapModuleContext.vcapConfig.channelParams[channel];
    return OSA_SOK;
}

// Stores the static parameters of a channel without sending them. Settings meant for a running
// link go through Vcap_setChnParam, whose name differs by one letter.
int32_t Vcap_setChnParams(uint32_t channel, const Vcap_ChnParams* in)
{
    if (channel >= VCAP_CHN_MAX || !in)
        return OSA_EFAIL;
    gVcapModuleContext.vcapConfig.channelParams[channel] = *in;
    return OSA_SOK;
}

// Only the function pointer is copied, so the callbacks structure need not outlive the call, but
// the context must stay valid while registered. Null callbacks switch the notification off.
int32_t Vcap_registerCallback(const Vcap_Callbacks* callbacks, void* context)
{
    gVcapModuleContext.callbackFxn = callbacks ? callbacks->newDataCb : nullptr;
    gVcapModuleContext.callbackArg = context;
    return OSA_SOK;
}

// A second registration, independent of the one above. The function is not called in this module;
// it is handed out through Vcap_getFramesCallback.
int32_t Vcap_registerFramesCallback(const Vcap_Callbacks* callbacks, void* context)
{
    gVcapModuleContext.framesCbFxn = callbacks ? callbacks->newDataCb : nullptr;
    gVcapModuleContext.framesCbArg = context;
    return OSA_SOK;
}

// Either pointer may be null when the caller wants just the other value.
void Vcap_getFramesCallback(System_IpcCbFxn* fxn, void** context)
{
    if (fxn)
        *fxn = gVcapModuleContext.framesCbFxn;
    if (context)
        *context = gVcapModuleContext.framesCbArg;
}

// Expects the module context as its argument, so it must be registered with &gVcapModuleContext.
// The user's own context is then taken from the stored registration.
void Vcap_ipcFramesInCbFxn(void* context)
{
    OSA_assertText(context == &gVcapModuleContext, "cbCtx == &gVcapModuleContext");
    if (gVcapModuleContext.callbackFxn)
        gVcapModuleContext.callbackFxn(gVcapModuleContext.callbackArg);
}

// Starts the links in the slots before the capture link, so the receivers are running when the
// source begins to deliver. Slots without a valid id are skipped, which lets one list serve
// different use cases. Link results are not collected; the return value is OSA_SOK in any case.
int32_t Vcap_start()
{
    Vcap_deviceStart();
    static const int order[] = {17, 18, 19, 2, 3, 4, 5, 14, 12, 15, 13, 8, 9, 10, 11, 6, 7, 16};
    for (int i : order)
        if (isSet(slot(i)))
            System_linkStart(slot(i));
    MultiCh_setCoreStatistics(1, 0, 0);
    if (isSet(slot(20)))
        System_linkStart(slot(20));
    if (isSet(gVcapModuleContext.captureId))
        System_linkStart(gVcapModuleContext.captureId);
    return OSA_SOK;
}

// The reverse idea of Vcap_start: the source stops first, so no new frames enter while the links
// behind it are being stopped.
int32_t Vcap_stop()
{
    Vcap_deviceStop();
    if (isSet(gVcapModuleContext.captureId))
        System_linkStop(gVcapModuleContext.captureId);
    static const int order[] = {16, 20, 14, 12, 15, 13, 8, 9, 10, 11, 2, 3, 4, 5, 6, 7, 17, 18, 19};
    for (int i : order)
        if (isSet(slot(i)))
            System_linkStop(slot(i));
    return OSA_SOK;
}

int32_t Vcap_delete()
{
    if (isSet(gVcapModuleContext.captureId))
        System_linkDelete(gVcapModuleContext.captureId);
    // Includes slots 0 and 1, which the start and stop lists leave out. The numbers index slotId
    // directly, so renumbering the slots means changing the lists in these three functions too.
    static const int order[] = {20, 14, 12, 15, 13, 0, 1, 8, 9, 10, 11, 2, 3, 4, 5, 6, 7, 17, 18, 19};
    for (int i : order)
        if (isSet(slot(i)))
            System_linkDelete(slot(i));
    Vcap_deviceDelete();
    return OSA_SOK;
}

// The descriptors are used only when the chips are enabled. OSA_SOK comes back either way, so the
// result says nothing about whether the chips were created.
int32_t Vcap_configVideoDecoder(const Vcap_DeviceCreatePrm* descs, uint32_t count)
{
    std::printf("Vcap_configVideoDecoder()\n");
    std::fflush(stdout);
    if (chipsEnabled())
        Vcap_deviceCreate(descs, count);
    return OSA_SOK;
}

int32_t Vcap_deleteVideoDecoder()
{
    std::printf("Vcap_deleteVideoDecoder()\n");
    std::fflush(stdout);
    return Vcap_deviceDelete();
}

int32_t Vcap_getVideoSourceStatus(Vcap_VideoSourceStatus* out)
{
    std::printf("Vcap_getVideoSourceStatus()\n");
    std::fflush(stdout);
    int32_t status = OSA_SOK;
    // Refreshes the stored status from the chips. With the chips disabled, the caller gets what
    // was last stored, for example by Vcap_setVideoSourceStatus. A null out pointer still
    // refreshes the store.
    if (chipsEnabled())
        status = Vcap_deviceGetVideoStatus(&gVcapModuleContext.videoStatus);
    if (out)
        *out = gVcapModuleContext.videoStatus;
    return status;
}

int32_t Vcap_setVideoSourceStatus(const Vcap_VideoSourceStatus* status)
{
    if (status) {
        gVcapModuleContext.videoStatus = *status;
        // 288 lines is the height of one PAL field, half of 576. Only the first entry is looked
        // at, and any other height leaves palMode as it was.
        if (status->chStatus[0].frameHeight == 288)
            gVcapModuleContext.palMode = 1;
    }
    return OSA_SOK;
}

int32_t Vcap_detectPalMode()
{
    Vcap_VideoSourceStatus& st = gVcapModuleContext.videoStatus;
    if (chipsEnabled())
        Vcap_deviceGetVideoStatus(&st);
    // Limits the reported count to the size of the status array before it is used as a loop bound.
    const uint32_t n = st.numChannels < VCAP_MAX_VIDEO_SOURCES ? st.numChannels : VCAP_MAX_VIDEO_SOURCES;
    for (uint32_t i = 0; i < n; i++)
        if (st.chStatus[i].isVideoDetect == 1)
            return st.chStatus[i].frameHeight == 288 ? 1 : 0;
    return 0;
}

// Reports the chips' own answer when they are enabled, otherwise the flag kept by
// Vcap_setVideoSourceStatus and cleared by Vcap_init when it is given parameters.
int32_t Vcap_isPalMode() { return chipsEnabled() ? Vcap_deviceIsPalMode() : gVcapModuleContext.palMode; }

int32_t Vcap_setVideoSystem(uint32_t tvSystem) { return chipsEnabled() ? Vcap_deviceSetVideoSystem(tvSystem) : 0; }

int32_t Vcap_setColor(int32_t contrast, int32_t brightness, int32_t saturation, int32_t hue, int32_t sharpness,
                      uint32_t channel)
{
    return chipsEnabled() ? Vcap_deviceSetColor(contrast, brightness, saturation, hue, sharpness, channel) : 0;
}

// Not gated by enableVideoDecoderDevices, unlike the colour and standard calls. The audio module
// decides with its own decoderAudio flag whether to call this.
int32_t Vcap_setAudioParams(uint32_t numChannels, uint32_t sampleRate, uint32_t volume)
{
    return Vcap_deviceSetAudioParams(numChannels, sampleRate, volume);
}

int32_t Vcap_setAudioVolume(uint32_t channel, uint32_t volume) { return Vcap_deviceSetChnVolume(channel, volume); }

int32_t Vcap_detectVideo()
{
    std::printf("Vcap_detectVideo()\n");
    std::fflush(stdout);
    // Detection runs as a command on the capture link, so besides enabled chips it needs a stored
    // capture id. Without either, nothing is sent and the call still succeeds.
    if (chipsEnabled() && isSet(gVcapModuleContext.captureId))
        return System_linkControl(gVcapModuleContext.captureId, CAPTURE_LINK_CMD_DETECT_VIDEO, nullptr, 0, 1);
    return OSA_SOK;
}

// Sends one kind of setting, chosen by type, and reads just the fields of prm that belong to it. A
// valid capture link is required for every type, even those that go to the chips or to other
// links.
int32_t Vcap_setChnParam(uint32_t channel, const Vcap_ChnDynamicParams* prm, uint32_t type)
{
    const uint32_t captureId = gVcapModuleContext.captureId;
    if (!isSet(captureId) || !prm)
        return OSA_EFAIL;
    switch (type) {
    case VCAP_CONTRAST:
    case VCAP_SATURATION:
    case VCAP_BRIGHTNESS:
    case VCAP_HUE:
    case VCAP_SHARPNESS: {
        if (!chipsEnabled())
            return OSA_SOK;
        // Only the requested control carries its value, the others are passed as -1. VCAP_HUE with
        // hue 30 calls the chips with -1, -1, -1, 30, -1. Note that the call takes brightness
        // before saturation.
        const int32_t c = type == VCAP_CONTRAST ? prm->contrast : -1;
        const int32_t s = type == VCAP_SATURATION ? prm->saturation : -1;
        const int32_t b = type == VCAP_BRIGHTNESS ? prm->brightness : -1;
        const int32_t h = type == VCAP_HUE ? prm->hue : -1;
        const int32_t sh = type == VCAP_SHARPNESS ? prm->sharpness : -1;
        return Vcap_deviceSetColor(c, b, s, h, sh, channel);
    }
    case VCAP_ALL:
        if (!chipsEnabled())
            return OSA_SOK;
        return Vcap_deviceSetColor(prm->contrast, prm->brightness, prm->saturation, prm->hue, prm->sharpness,
                                   channel);
    case VCAP_OSDWINPRM: {
        if (!prm->osdPrm)
            return OSA_EFAIL;
        uint8_t block[kOsdBlockSize];
        // osdPrm must point to at least kOsdBlockSize readable bytes. The channel argument is not
        // merged in, so the block itself has to say what it applies to.
        std::memcpy(block, prm->osdPrm, sizeof block);
        return send(slot(VCAP_SLOT_ALG_OTHER), ALG_LINK_OSD_CMD_SET_CHANNEL_WIN_PRM, block, sizeof block);
    }
    case VCAP_SCDMODE:
    case VCAP_SCDSENSITIVITY:
    case VCAP_SCD_14:
    case VCAP_SCD_15: {
        // Indexed by type minus VCAP_SCDMODE, so it depends on the numbering of the types. The 0
        // fills the place of a value that does not lead to this case; a renumbering must be
        // followed here.
        static const uint32_t cmds[] = {ALG_LINK_SCD_CMD_SET_CHANNEL_MODE, ALG_LINK_SCD_CMD_SET_CHANNEL_SENSITIVITY,
                                        0, ALG_LINK_SCD_CMD_SET_CHANNEL_14, ALG_LINK_SCD_CMD_SET_CHANNEL_15};
        AlgLink_ScdChParams block = prm->scdBlockPrm;
        return send(algLink(), cmds[type - VCAP_SCDMODE], &block, sizeof block);
    }
    case VCAP_SCDBLOCKCONFIG: {
        // Copied because prm is const while the send takes a writable pointer. The stack copy
        // lives long enough, as the command is sent with waiting.
        AlgLink_ScdChblkUpdate block = prm->scdChPrm;
        return send(algLink(), ALG_LINK_SCD_CMD_SET_CHANNEL_BLOCKCONFIG, &block, sizeof block);
    }
    case VCAP_BLINDINFO: {
        CaptureLink_BlindInfo block = prm->captureChPrm;
        return send(captureId, CAPTURE_LINK_CMD_CONFIGURE_BLIND_INFO, &block, sizeof block);
    }
    case VCAP_CAPTURE_PRM: {
        CaptureLink_Cmd100FParams block{0, prm->capPrm1, prm->capPrm2, prm->capPrm3};
        return send(captureId, CAPTURE_LINK_CMD_SET_CAPTURE_PARAMS, &block, sizeof block);
    }
    case VCAP_RESOLUTION:
        return setResolution(channel, prm);
    default:
        // Types without a case are accepted silently, whereas Vcap_getChnDynamicParam answers
        // OSA_EFAIL for types it does not know.
        return OSA_SOK;
    }
}

// For a resolution query scaleMode is an input: it selects the output whose size is read. The size
// fields in prm are written only when the link answers with 0, so after a failure they hold their
// old values.
int32_t Vcap_getChnDynamicParam(uint32_t channel, Vcap_ChnDynamicParams* prm, uint32_t type)
{
    if (!isSet(gVcapModuleContext.captureId) || !prm)
        return OSA_EFAIL;
    if (type == VCAP_RESOLUTION) {
        const uint32_t uc = useCase();
        int32_t status;
        if ((uc == 2 || uc == 10) && prm->scaleMode == 2) {
            SclrOutRes res{};
            res.chId = channel;
            status = send(slot(VCAP_SLOT_SCLR_0), SCLR_LINK_CMD_GET_OUTPUTRESOLUTION, &res, sizeof res);
            if (status == 0) {
                prm->outWidth = res.width;
                prm->outHeight = res.height;
            }
            return status;
        }
        DeiLink_chDynamicSetOutRes res;
        std::memset(&res, 0, sizeof res);
        res.queId = prm->scaleMode;
        // Channels from 8 up belong to the second DEI, which counts from 0 again: channel 11 is
        // asked there as channel 3.
        res.chId = channel < 8 ? channel : channel - 8;
        status = send(slot(channel < 8 ? VCAP_SLOT_DEI_0 : VCAP_SLOT_DEI_0 + 1), DEI_LINK_CMD_GET_OUTPUTRESOLUTION,
                      &res, sizeof res);
        if (status == 0) {
            prm->outWidth = res.width;
            prm->outHeight = res.height;
        }
        return status;
    }
    if (type == VCAP_SCDGETALLCHFRAMESTATUS) {
        prm->scdStatus.chId = 0;
        // The link's reply lands directly in the caller's structure, with no copy in between.
        return send(algLink(), ALG_LINK_SCD_CMD_GET_CHANNEL_STATUS, &prm->scdStatus, sizeof prm->scdStatus);
    }
    return OSA_EFAIL;
}

// Sets the frame rate of one stream. The DEI index is the channel divided by the channels per DEI:
// channel 17 at 8 per DEI gives DEI 2, local channel 1, and channel 5 in use case 3 gives the same
// pair. The index check comes first, so it also limits requests that end up at a scaler.
int32_t Vcap_setStreamPrm(uint32_t channel, uint32_t stream, uint32_t value1, uint32_t value2)
{
    const uint32_t uc = useCase();
    const uint32_t n = chPerDei();
    const uint32_t dei = channel / n;
    if (dei >= kDeiSlots || channel > 254)
        return OSA_EFAIL;
    int32_t status;
    // Two forms of the same request: the scaler and NSF links get the full channel number, the DEI
    // gets the number within itself plus the stream.
    uint32_t sclrBlock[3] = {channel, value1, value2};
    DeiLink_ChFpsParams fps{channel % n, stream, value1, value2};
    if (uc == 3) {
        if (stream == 2 || stream == 3)
            return send(slot(stream == 2 ? VCAP_SLOT_SCLR_0 : VCAP_SLOT_SCLR_1), SCLR_LINK_CMD_SET_FRAME_RATE, sclrBlock,
                        sizeof sclrBlock);
        return send(slot(VCAP_SLOT_DEI_0 + dei), DEI_LINK_CMD_SET_FRAME_RATE, &fps, sizeof fps);
    }
    if ((uc == 2 || uc == 10) && stream == 2)
        return send(slot(VCAP_SLOT_SCLR_0), SCLR_LINK_CMD_SET_FRAME_RATE, sclrBlock, sizeof sclrBlock);
    if ((uc == 2 || uc == 10) && stream == 3)
        fps.streamId = 2;
    status = send(slot(VCAP_SLOT_DEI_0 + dei), DEI_LINK_CMD_SET_FRAME_RATE, &fps, sizeof fps);
    // In use case 1 the first two streams also pass a link behind the DEI, which gets the same
    // rate. The status returned is that of the last command sent.
    if (uc == 1 && stream == 0)
        status = send(slot(VCAP_SLOT_SCLR_0), SCLR_LINK_CMD_SET_FRAME_RATE, sclrBlock, sizeof sclrBlock);
    else if (uc == 1 && stream == 1)
        status = send(slot(VCAP_SLOT_VPSS_0), NSF_LINK_CMD_SET_FRAME_RATE, sclrBlock, sizeof sclrBlock);
    return status;
}

int32_t Vcap_setStreamEnable(uint32_t channel, uint32_t stream, uint32_t enable)
{
    int32_t status;
    // Streams 2 and 3 go to the two scalers with the full channel number, the others to the DEI
    // that serves the channel, with its local number.
    if (stream == 2 || stream == 3) {
        uint32_t block[2] = {channel, stream};
        status = send(slot(stream == 2 ? VCAP_SLOT_SCLR_0 : VCAP_SLOT_SCLR_1), enable ? SCLR_LINK_CMD_ENABLE_CHANNEL : SCLR_LINK_CMD_DISABLE_CHANNEL,
                      block, sizeof block);
    } else {
        const uint32_t n = chPerDei();
        const uint32_t dei = channel / n;
        if (dei >= kDeiSlots) {
            status = OSA_EFAIL;
        } else {
            DeiLink_ChannelInfo block{channel % n, stream, enable};
            status = send(slot(VCAP_SLOT_DEI_0 + dei), enable ? DEI_LINK_CMD_ENABLE_CHANNEL : DEI_LINK_CMD_DISABLE_CHANNEL,
                          &block, sizeof block);
        }
    }
    // Prints the state that was asked for, even if the command failed; the outcome is in the
    // return value.
    std::printf(" VCAP: CH%u STRM%u = [%s]\n", channel, stream, enable ? "ON" : "OFF ");
    std::fflush(stdout);
    return status;
}

int32_t Vcap_enableChannel(uint32_t channel, uint32_t stream) { return Vcap_setStreamEnable(channel, stream, 1); }

int32_t Vcap_disableChannel(uint32_t channel, uint32_t stream) { return Vcap_setStreamEnable(channel, stream, 0); }

int32_t Vcap_captureCmd100C(uint32_t value)
{
    CaptureLink_Cmd100CParams block{0, value};
    return send(gVcapModuleContext.captureId, CAPTURE_LINK_CMD_SET_EXTRA_FRAMES_CH, &block, sizeof block);
}

int32_t Vcap_scalerCmd7007(uint32_t value1, uint32_t value2)
{
    uint32_t block[2] = {value1, value2};
    return send(slot(VCAP_SLOT_SCLR_0), SCLR_LINK_CMD_7007, block, sizeof block);
}

// Does not wait, as the timeout is ignored; an empty result is a success with numFrames 0. The
// frames taken here have to go back through Vcap_putEmptyVideoFrames.
int32_t Vcap_getFullVideoFrames(Vcap_FrameBufList* frameList, uint32_t timeout)
{
    (void)timeout;
    if (!frameList)
        return OSA_EFAIL;
    frameList->numFrames = 0;
    System_FrameBufList list;
    list.numFrames = 0;
    IpcFramesInLink_getFullVideoFrames(slot(VCAP_SLOT_IPC_FRAMES_IN_HOST), &list);
    // Bounded by the caller's array, so the copy cannot run past it.
    const uint32_t n = list.numFrames <= VIDFRAME_MAX_FRAME_BUFS ? list.numFrames : VIDFRAME_MAX_FRAME_BUFS;
    for (uint32_t i = 0; i < n; i++)
        Vcap_fillFrameBuf(&frameList->frames[i], &list.frames[i], list.frames[i].selfRef);
    frameList->numFrames = n;
    return OSA_SOK;
}

int32_t Vcap_putEmptyVideoFrames(const Vcap_FrameBufList* frameList)
{
    // Having nothing to give back is not an error. A count above the array size is refused as a
    // whole, before anything is copied.
    if (!frameList || frameList->numFrames == 0)
        return OSA_SOK;
    if (frameList->numFrames > VIDFRAME_MAX_FRAME_BUFS)
        return OSA_EFAIL;
    System_FrameBufList list;
    // Clears the fields that the loop below does not fill, which would otherwise go to the link as
    // stack contents.
    std::memset(&list, 0, sizeof list);
    list.numFrames = frameList->numFrames;
    for (uint32_t i = 0; i < list.numFrames; i++) {
        const Vcap_FrameBuf& f = frameList->frames[i];
        System_FrameBuf& e = list.frames[i];
        for (int fld = 0; fld < 2; fld++) {
            for (int p = 0; p < 3; p++) {
                e.addr[fld][p] = f.addr[fld][p];
                e.phyAddr[fld][p] = f.phyAddr[fld][p];
            }
        }
        e.channelNum = f.channelNum;
        e.width = f.word16;
        e.height = f.word17;
        e.pitch = f.word18;
        e.captureTimeLow = f.word19;
        e.captureTimeHigh = f.word20;
        e.word21 = f.word21;
        e.word22 = f.word22;
        e.word25 = f.word25;
        e.word26 = f.word26;
        // The handle tells the link which of its frames this is, so the caller must return it
        // unchanged.
        e.selfRef = f.handle;
    }
    IpcFramesInLink_putEmptyVideoFrames(slot(VCAP_SLOT_IPC_FRAMES_IN_HOST), &list);
    return OSA_SOK;
}

int32_t Vcap_getFullVideoBitStreamBufs(Vcap_BitsBufList* bufList, uint32_t timeout)
{
    (void)timeout;
    if (!bufList)
        return OSA_EFAIL;
    bufList->numBufs = 0;
    System_BitBufList list;
    list.numBufs = 0;
    IpcBitsInLink_getFullVideoBitStreamBufs(slot(VCAP_SLOT_IPC_BITS_IN_HOST), &list);
    const uint32_t n = list.numBufs <= VIDBITSTREAM_MAX_BITSTREAM_BUFS ? list.numBufs : VIDBITSTREAM_MAX_BITSTREAM_BUFS;
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t addr = 0;
        // The caller's list holds 32-bit addresses, so a buffer whose address cannot be expressed
        // that way is left out. The separate index k keeps the result without gaps: if the second
        // of three is skipped, entries 0 and 1 are filled and numBufs is 2.
        if (!coreipc::toU32(list.bufs[i], &addr))
            continue;
        Vcap_fillBitsBuf(&bufList->bufs[k++], reinterpret_cast<const System_IpcBitsListElem*>(list.bufs[i]), addr);
    }
    bufList->numBufs = k;
    return OSA_SOK;
}

int32_t Vcap_putEmptyVideoBitStreamBufs(const Vcap_BitsBufList* bufList)
{
    if (!bufList || bufList->numBufs == 0)
        return OSA_SOK;
    if (bufList->numBufs > VIDBITSTREAM_MAX_BITSTREAM_BUFS)
        return OSA_EFAIL;
    System_BitBufList list;
    list.numBufs = bufList->numBufs;
    for (uint32_t i = 0; i < list.numBufs; i++)
        list.bufs[i] = static_cast<System_BitBuf*>(coreipc::fromU32(bufList->bufs[i].handle));
    IpcBitsInLink_putEmptyVideoBitStreamBufs(slot(VCAP_SLOT_IPC_BITS_IN_HOST), &list);
    return OSA_SOK;
}
