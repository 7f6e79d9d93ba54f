/*
 * Implements MediaApi on the framework's C calls: board records are translated into framework
 * records on the way down, and filled buffers into board records on the way up. Many methods only
 * forward; the others rely on state kept between paired calls. That state is the last list taken
 * of encoded data, raw frames and analytics, the decoder buffers handed out but not yet put, and
 * the audio parameter record. A take is therefore followed by its give-back before the next take,
 * and audioCaptureParamsInit() comes before audioSetCaptureParams(). Capture and encoder settings
 * also go to the use-case code behind the chain calls.
 */
#include "media_api_mfw.h"

#include "usecase.h"

#include "ipc/Osal.h"
#include "ipc/abi_addr.h"
#include "link_api/system_ipc.h"
#include "mfw_audio.h"
#include "mfw_vcap.h"
#include "mfw_vcap_device.h"
#include "mfw_vcodec.h"
#include "mfw_vdec.h"
#include "mfw_vdis.h"
#include "mfw_venc.h"
#include "mfw_vsys.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace mfw {

namespace {

// Translates a whole channel record, whichever part the caller means to change. The channel
// argument reaches only the analytics block; the change list and the masks carry channel numbers
// of their own in d. Fields not named here keep what v already held, so v must come in zeroed or
// filled with defaults.
void toVcap(uint32_t channel, const ChannelDynamic& d, Vcap_ChnDynamicParams& v)
{
    v.contrast = static_cast<int32_t>(d.picture[0]);
    v.saturation = static_cast<int32_t>(d.picture[1]);
    v.brightness = static_cast<int32_t>(d.picture[2]);
    v.hue = static_cast<int32_t>(d.picture[3]);
    v.sharpness = static_cast<int32_t>(d.picture[4]);
    AlgLink_ScdChParams& a = v.scdBlockPrm;
    a.chId = channel;
    a.mode = d.analyticsMode;
    a.frmIgnoreLmtForTamperDetect = d.frmIgnoreLmtForTamperDetect;
    a.frmEdgeThreshold = d.frmEdgeThreshold;
    a.frmSensitivity = d.sensitivity;
    a.blkSensitivityPct = d.blkSensitivityPct;
    a.blkNumBlksInFrame = d.numBlocks;
    // Copies the full table whatever numBlocks says; the count travels separately in
    // blkNumBlksInFrame.
    for (uint32_t b = 0; b < kAnalyticsBlocks; ++b)
        a.blkConfig[b] = AlgLink_ScdblkConfig{d.blocks[b].level, d.blocks[b].enable};
    AlgLink_ScdChblkUpdate& u = v.scdChPrm;
    u.chId = d.changeChannel;
    u.numValidBlock = d.changeCount;
    for (uint32_t i = 0; i < d.changeCount && i < kAnalyticsBlocks; ++i)
        u.blkConfig[i] = AlgLink_ScdChBlkConfig{d.changes[i].block, d.changes[i].level, d.changes[i].enable};
    CaptureLink_BlindInfo& m = v.captureChPrm;
    m.channelId = d.maskChannel;
    m.enableConfig = d.maskEnableConfig;
    m.numBlindArea = d.maskCount;
    // All four windows go across even when maskCount is smaller, each with its own enable word, so
    // unused ones overwrite whatever defaults v held.
    for (uint32_t i = 0; i < 4; ++i)
        m.win[i] = CaptureLink_BlindWin{d.masks[i].left, d.masks[i].top, d.masks[i].width, d.masks[i].height,
                                        d.masks[i].colour, d.masks[i].enable};
    v.scaleMode = d.streamSelector;
    v.outWidth = d.width;
    v.outHeight = d.height;
}

// Leaves codec and profile alone, because they travel by other routes: encInit() sets them in the
// module's parameter record and encEnableChn() passes them as arguments. The three qp entries are,
// in order, minimum, maximum and initial value.
void toVenc(const EncChannel& c, Venc_ChnParams& v)
{
    v.encWord4 = c.encWord4;
    v.encWord5 = c.encWord5;
    v.frameRate = c.targetFrameRate;
    v.bitRate = c.bitrate;
    v.gopLength = c.gop;
    v.inputFrameRate = c.inputFrameRate;
    v.encWord13 = c.cbr;
    v.qpMin = static_cast<int32_t>(c.qp[0]);
    v.qpMax = static_cast<int32_t>(c.qp[1]);
    v.qpInit = static_cast<int32_t>(c.qp[2]);
}

// Framework records carry buffer addresses as 32-bit numbers; this turns one into a pointer this
// process can use.
const void* addressOf(uint32_t a) { return coreipc::fromU32(a); }

class Client : public MediaApi {
public:
    int sysParamsInit(Vsys_Params& p) override { return Vsys_paramsInit(&p); }
    int sysInit(const Vsys_Params& p) override { return Vsys_init(&p); }
    int sysSetWallTimeBase(uint64_t ms) override
    {
        // The framework takes the time as two 32-bit halves, low half first: 0x100000005 ms is
        // passed as 5, then 1.
        return Vsys_setWallTimeBase(static_cast<uint32_t>(ms), static_cast<uint32_t>(ms >> 32));
    }
    int sysConfigureDisplay() override { return Vsys_configureDisplay(); }
    int sysCreate() override { return Vsys_create(); }
    int sysDelete() override { return Vsys_delete(); }
    int sysExit() override { return Vsys_exit(); }
    int sysPrintStatistics() override { return Vsys_printStatistics(); }
    int heapStats(uint32_t region, kcap::message::MsgHeapInfo_t& out) override
    {
        // Only the low 16 bits of the region number are used. A region without a heap gives a null
        // handle, and out then stays unwritten.
        IHeap_Handle h = System_ipcGetSRHeap(static_cast<uint16_t>(region));
        if (!h)
            return -1;
        Memory_Stats s{};
        Memory_getStats(h, &s);
        out = kcap::message::MsgHeapInfo_t{s.totalSize, s.totalFreeSize, s.largestFreeSize};
        return 0;
    }
    int chainCreate() override { return kcap_usecase_create(); }
    int chainDelete() override
    {
        // The outcome of the delete is not passed on: callers see 0 in every case.
        kcap_usecase_delete();
        return 0;
    }
    int chainSelectRawStream(uint32_t index, bool raw) override { return kcap_usecase_select_raw_stream(index, raw); }
    int chainSetFrameRate(uint32_t index, uint32_t rate) override { return kcap_usecase_set_frame_rate(index, rate); }

    int capInit(const CaptureConfig& c) override
    {
        // The use-case code gets the same settings as the capture module. It is told first, so it
        // holds them even if Vcap_init() fails.
        kcap_usecase_set_capture_config(c);
        auto p = std::make_unique<Vcap_Params>();
        // Defaults go in first and the board's values over them; the other way round, the defaults
        // could wipe out the settings.
        Vcap_paramsInit(p.get());
        p->numChn = c.numChannels;
        p->tailWord = c.numDevices;
        // deviceStandard has four entries, so VCAP_DEVICE_PARAMS_MAX must not exceed four.
        for (uint32_t k = 0; k < VCAP_DEVICE_PARAMS_MAX; ++k)
            p->deviceParams[k].devWord3 = c.deviceStandard[k];
        // Channels from numChannels upwards keep the framework's defaults. The second bound stops
        // a count above 16 from reading past the channel array.
        for (uint32_t ch = 0; ch < c.numChannels && ch < kMaxChannels; ++ch)
            toVcap(ch, c.channel[ch], p->channelParams[ch].dynamicParams);
        return Vcap_init(p.get());
    }
    int capStart() override { return Vcap_start(); }
    int capStop() override { return Vcap_stop(); }
    int capExit() override { return Vcap_exit(0); }
    int capDeleteVideoDecoder() override { return Vcap_deleteVideoDecoder(); }
    int capConfigVideoDecoder(const DecoderDesc* descs, uint32_t count) override
    {
        Vcap_VideoDecoderDesc d[4]{};
        // At most four descriptors are passed on. With count 6, the first four are copied and the
        // call below is told 4, so the count matches the array.
        for (uint32_t k = 0; k < count && k < 4; ++k) {
            d[k].i2cAddrIndex = descs[k].vipInstance;
            d[k].deviceId = descs[k].deviceId;
            d[k].numChannels = descs[k].numInputs;
            const uint32_t* m = descs[k].videoMode;
            d[k].videoMode = Device_VideoModePrm{m[0], m[1], m[2], m[3], m[4], m[5], m[6]};
        }
        return Vcap_configVideoDecoder(d, count < 4 ? count : 4);
    }
    int capDeviceGetVideoStatus(SourceStatus& out) override
    {
        // Cleared first, so nothing from an earlier query remains in the record if the call fails
        // without writing.
        out = SourceStatus{};
        return Vcap_deviceGetVideoStatus(&out);
    }
    int capGetVideoSourceStatus(SourceStatus& out) override
    {
        out = SourceStatus{};
        return Vcap_getVideoSourceStatus(&out);
    }
    int capDeviceControl(uint32_t device, uint32_t command, void* args) override
    {
        // The command decides what args points to: AudioVolumeAccess here, GainAccess for kDevGain
        // and RegisterAccess for every other command. A caller that passes the wrong record has
        // its bytes read as something else.
        if (command == kDevAudioVolume) {
            auto* v = static_cast<AudioVolumeAccess*>(args);
            Device_AudioVolumePrm p{v->channel, v->isOutput, v->volume};
            return Vcap_deviceControl(device, command, &p, nullptr);
        }
        if (command == kDevGain) {
            auto* g = static_cast<GainAccess*>(args);
            Device_AudioGainPrm p{g->input, g->gain, g->agc};
            return Vcap_deviceControl(device, command, &p, nullptr);
        }
        auto* r = static_cast<RegisterAccess*>(args);
        // The parameter record points straight at the caller's addr and value arrays, so bytes a
        // register read stores there land in the caller's record. Both arrays hold two bytes, so
        // count must be at most 2.
        Device_RegRwPrm p{device, r->count, r->addr, r->value};
        return Vcap_deviceControl(device, command, &p, nullptr);
    }
    int capSetChnParam(uint32_t channel, const ChannelDynamic& d, int type) override
    {
        auto v = std::make_unique<Vcap_ChnDynamicParams>();
        // Zeroed because toVcap() does not promise to set every field. The whole channel record is
        // translated, and type tells the module which part is meant.
        std::memset(v.get(), 0, sizeof *v);
        toVcap(channel, d, *v);
        return Vcap_setChnParam(channel, v.get(), static_cast<uint32_t>(type));
    }

    int encInit(const EncoderConfig& c) override
    {
        // Passed to the use-case code before the encoder module is set up, so the chain and the
        // module work from one configuration.
        kcap_usecase_set_encoder_config(c);
        auto p = std::make_unique<Venc_Params>();
        Venc_paramsInit(p.get());
        // Runs over all 33 stream slots, not just the numMain and numSub in use. Unused slots thus
        // get the EncChannel defaults in place of those from Venc_paramsInit().
        for (uint32_t i = 0; i < kMaxStreams; ++i) {
            // Any codec type other than MJPEG, such as 4 (other), ends up as H.264 in curCodec.
            toVenc(c.channel[i], p->encChParams[i]);
            // The chain creates each channel with this codec.
            p->encChParams[i].curCodec = c.channel[i].codecType == VENC_CODEC_MJPEG ? VENC_CODEC_MJPEG : VENC_CODEC_H264;
            p->profile[i] = c.profile[i];
        }
        p->mainStreamChannels = c.numMain;
        p->secondStreamChannels = c.numSub;
        p->extraCount = c.extraCount;
        return Venc_init(p.get());
    }
    int encStart() override { return Venc_start(); }
    int encStop() override { return Venc_stop(); }
    int encExit() override { return Venc_exit(0); }
    int encCmd500F(uint32_t index) override { return Venc_sendChnCmd500F(index); }
    int encCmd5007(uint32_t index) override { return Venc_sendChnCmd5007(index, 0); }
    int encEnableChn(const EncChannel& c, uint32_t codecType, uint32_t profile, uint32_t index) override
    {
        // Zeroed, so the fields toVenc() leaves out reach the module as zero rather than as stack
        // contents.
        Venc_ChnParams v{};
        toVenc(c, v);
        return Venc_enableChn(&v, codecType, profile, index);
    }
    int encDisableChn(uint32_t index) override { return Venc_disableChn(index); }
    int encSetDynamicParam(uint32_t index, const EncChannel& c, int type) override
    {
        // The module reads the channel record from its frame-rate word on.
        Venc_ChnParams v{};
        toVenc(c, v);
        // Points into the local record at frameRate instead of at its start. The field order of
        // Venc_ChnParams from there on is therefore part of the call's contract; moving a field
        // would hand the module the wrong word.
        const auto* words = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(&v) +
                                                              offsetof(Venc_ChnParams, frameRate));
        return Venc_setDynamicParam(index, 0, words, static_cast<uint32_t>(type));
    }

    int takeEncoded(std::vector<EncodedBuffer>& out) override
    {
        // Reset before the call, so that if it fails without writing the list, the previous
        // buffers are neither handed out nor given back a second time.
        bits_.numBufs = 0;
        const int r = Venc_getFullVideoBitStreamBufs(&bits_, 0);
        for (uint32_t i = 0; i < bits_.numBufs && i < VIDBITSTREAM_MAX_BITSTREAM_BUFS; ++i) {
            // Entries are appended to out, which is not cleared here. They point into framework
            // memory and are valid only until giveBackEncoded(). The time is joined from two
            // halves: high 1 and low 5 give 4294967301 ms.
            const Vcodec_BitsBuf& b = bits_.bufs[i];
            out.push_back(EncodedBuffer{b.channel, b.codec, b.frameKind, addressOf(b.dataAddr), b.filledSize,
                                        (static_cast<uint64_t>(b.stampHigh) << 32) | b.stampLow, b.bufWord12,
                                        b.bufWord13});
        }
        return r;
    }
    // Returns the list exactly as the last take left it, and skips the call when that was empty.
    // The count is not reset here, so call it once per take.
    int giveBackEncoded() override { return bits_.numBufs ? Venc_putEmptyVideoBitStreamBufs(&bits_) : 0; }
    int takeRawFrames(std::vector<RawFrame>& out) override
    {
        frames_.numFrames = 0;
        const int r = Vcap_getFullVideoFrames(&frames_, 0);
        for (uint32_t i = 0; i < frames_.numFrames && i < VIDFRAME_MAX_FRAME_BUFS; ++i) {
            const Vcap_FrameBuf& f = frames_.frames[i];
            // The first two addresses of the frame are the luma and chroma planes. Words 20 and 19
            // are the high and low halves of the time; words 16, 17 and 18 are width, height and
            // pitch.
            out.push_back(RawFrame{f.channelNum, static_cast<const uint8_t*>(addressOf(f.addr[0][0])),
                                   static_cast<const uint8_t*>(addressOf(f.addr[0][1])),
                                   (static_cast<uint64_t>(f.word20) << 32) | f.word19, f.word16, f.word17, f.word18});
        }
        return r;
    }
    int giveBackRawFrames() override { return frames_.numFrames ? Vcap_putEmptyVideoFrames(&frames_) : 0; }
    int takeAnalytics(std::vector<AnalyticsBuffer>& out) override
    {
        results_->numBufs = 0;
        // Analytics results come from the capture module as bitstream buffers, not from the
        // encoder, and have a list of their own, so they can be outstanding at the same time as
        // encoded data.
        const int r = Vcap_getFullVideoBitStreamBufs(results_.get(), 0);
        for (uint32_t i = 0; i < results_->numBufs && i < VIDBITSTREAM_MAX_BITSTREAM_BUFS; ++i) {
            const Vcap_BitsBuf& b = results_->bufs[i];
            out.push_back(AnalyticsBuffer{b.channel, static_cast<const uint8_t*>(addressOf(b.dataAddr)), b.filledSize});
        }
        return r;
    }
    int giveBackAnalytics() override { return results_->numBufs ? Vcap_putEmptyVideoBitStreamBufs(results_.get()) : 0; }

    int decParamsInit(DecoderConfig& c) override
    {
        c = DecoderConfig{};
        return Vdec_paramsInit(&c);
    }
    int decInit(const DecoderConfig& c) override { return Vdec_init(&c); }
    int decStart() override { return Vdec_start(); }
    int decStop() override { return Vdec_stop(); }
    int decExit() override { return Vdec_exit(); }
    int decCreateChn(const DecChannelCreate& c) override
    {
        return Vdec_createChn(&c);
    }
    int decDeleteChn(uint32_t channel) override { return Vdec_deleteChn(channel); }
    // Asks for one buffer of the channel, keeps a copy of the framework's element under its
    // handle, and gives the caller a reduced view to fill. decPutFull() later finds the element
    // again by that handle.
    int decGetEmpty(uint32_t channel, DecoderBuffer& out) override
    {
        std::lock_guard<std::mutex> lock(decMutex_);
        Vdec_BufRequest req{};
        req.numBufs = 1;
        req.reqType = IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID;
        req.value[0] = channel;
        // Reset so that a successful call which delivers nothing reads as 0, none free, instead of
        // finding the buffer of an earlier call.
        decList_->numBufs = 0;
        if (Vdec_getEmptyVideoBitStreamBufs(&req, decList_.get()) < 0)
            return -1;
        if (decList_->numBufs == 0)
            return 0;
        const Vcodec_BitsBuf& b = decList_->bufs[0];
        auto* data = static_cast<uint8_t*>(const_cast<void*>(addressOf(b.dataAddr)));
        if (!data) {
            // Not one of ours to fill: handed straight back empty.
            Vcodec_BitsBufList& back = *decList_;
            back.bufs[0].filledSize = 0;
            back.numBufs = 1;
            Vdec_putFullVideoBitStreamBufs(&back);
            return -1;
        }
        // Kept as a full copy, because decList_ is reused by the next get or put on any channel,
        // and because DecoderBuffer does not carry every field that has to go back.
        held_[b.handle] = b;
        out = DecoderBuffer{};
        // The handle is a 32-bit number carried in a pointer-sized field. It serves only as the
        // lookup key for decPutFull() and must not be dereferenced.
        out.handle = reinterpret_cast<void*>(static_cast<uintptr_t>(b.handle));
        out.channel = b.channel;
        out.size = b.capacity;
        out.data = data;
        out.codecType = b.codec;
        out.frameType = b.frameKind;
        out.stamp = b.stamp;
        out.stampHigh = b.stampHigh;
        out.stampLow = b.stampLow;
        out.first = b.bufWord16;
        return 1;
    }
    // Rebuilds the framework element from the kept copy plus the fields the caller may change,
    // then submits it. Address and capacity come from the copy, so changes to data or size in d
    // have no effect.
    int decPutFull(const DecoderBuffer& d) override
    {
        std::lock_guard<std::mutex> lock(decMutex_);
        // A handle that was not handed out, or was already put, is not found and gives -1, so one
        // buffer cannot be submitted twice.
        const auto it = held_.find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d.handle)));
        if (it == held_.end())
            return -1;
        // Copied before the erase, which invalidates the iterator. The entry is gone before the
        // submit, so after a failed put the same handle cannot be tried again.
        Vcodec_BitsBuf b = it->second;
        held_.erase(it);
        b.channel = d.channel;
        b.codec = d.codecType;
        b.frameKind = d.frameType;
        // A fill size beyond the buffer's capacity becomes 0 instead of being cut to fit: with
        // capacity 1000, a claim of 1200 is sent as empty. The buffer still returns to the
        // framework.
        b.filledSize = d.filled > b.capacity ? 0 : d.filled;
        b.stamp = d.stamp;
        b.stampHigh = d.stampHigh;
        b.stampLow = d.stampLow;
        // The two spare words and the first-frame flag travel in the
        // element's words 22, 23 and 24.
        b.bufPad1 = d.word[0];
        b.bufWord23 = d.word[1];
        // The first-frame flag is written twice; bufWord16 is also the word decGetEmpty() reads it
        // from.
        b.bufWord16 = d.first;
        b.bufWord24 = d.first;
        decList_->numBufs = 1;
        decList_->bufs[0] = b;
        return Vdec_putFullVideoBitStreamBufs(decList_.get());
    }

    int disParamsInit(DisplayConfig& c) override
    {
        c = DisplayConfig{};
        return Vdis_paramsInit(&c);
    }
    int disInit(const DisplayConfig& c) override { return Vdis_init(&c); }
    int disStart() override { return Vdis_start(); }
    int disStop() override { return Vdis_stop(); }
    int disExit() override { return Vdis_exit(); }
    int disSwitchGrpxOutput(DisplayConfig& c) override { return Vdis_switchGrpxOutput(0, 1, &c); }
    int disSetMosaic(uint32_t device, const MosaicRecord& m) override { return Vdis_setMosaicParams(device, &m); }
    int audioCaptureParamsInit(AudioCaptureConfig& c) override
    {
        // The framework's full record stays in audio_, because AudioCaptureConfig mirrors only
        // part of it and audioSetCaptureParams() needs the rest later.
        std::memset(&audio_, 0, sizeof audio_);
        const int r = Audio_captureParamsInit(&audio_);
        c = AudioCaptureConfig{};
        c.numChannels = audio_.numChannels;
        c.volume = audio_.volume;
        c.sampleRate = audio_.sampleRate;
        c.bufferCount = audio_.prmA;
        for (uint32_t i = 0; i < kMaxChannels; ++i) {
            const Audio_CaptureChPrm& f = audio_.chPrm[i];
            AudioCaptureChannel& v = c.channel[i];
            v.captureBuf = Audio_bufPtr(f.captureBuf);
            v.captureSamples = f.captureSamples;
            v.encodeEnable = f.encodeEnable;
            v.codecType = f.encPrm.codecType;
            v.bitRate = f.encPrm.bitRate;
            v.sampleRate = f.encPrm.sampleRate;
            v.encOutBuf = Audio_bufPtr(f.encOutBuf);
            v.encOutBufSize = f.encOutBufSize;
        }
        return r;
    }
    // Writes back only the fields set below. Changes the caller makes to numChannels, bufferCount,
    // captureSamples or encOutBufSize are not forwarded; audio_ keeps the values from
    // audioCaptureParamsInit(), which therefore has to run first.
    int audioSetCaptureParams(const AudioCaptureConfig& c) override
    {
        audio_.volume = c.volume;
        audio_.sampleRate = c.sampleRate;
        for (uint32_t i = 0; i < kMaxChannels; ++i) {
            Audio_CaptureChPrm& f = audio_.chPrm[i];
            const AudioCaptureChannel& v = c.channel[i];
            f.captureBuf = Audio_bufAddr(v.captureBuf);
            f.encodeEnable = static_cast<uint16_t>(v.encodeEnable);
            f.encPrm.codecType = v.codecType;
            f.encPrm.bitRate = v.bitRate;
            f.encPrm.sampleRate = v.sampleRate;
            f.encOutBuf = Audio_bufAddr(v.encOutBuf);
        }
        return Audio_setCaptureParams(&audio_);
    }
    int audioSystemProcInit() override { return Audio_systemProcInit(); }
    int audioSystemProcDeInit() override { return Audio_systemProcDeInit(); }
    int audioStart() override { return Audio_start(); }
    int audioStop() override { return Audio_stop(); }
    int audioDeInit() override { return Audio_deInit(); }
    int audioSetSampleRate(uint32_t hz) override { return Audio_setSampleRate(0, hz); }
    int audioSetVolume(uint32_t channel, uint32_t volume) override { return Audio_setVolume(channel, volume); }
    int audioEnableCapChannel(uint32_t channel) override { return Audio_enableCapChannel(channel); }
    int audioDisableCapChannel(uint32_t channel) override { return Audio_disableCapChannel(channel); }
    void* audioAllocSRBuf(uint32_t size) override { return Audio_allocSRBuf(size); }
    int audioFreeSRBuf(void* buf, uint32_t size) override { return Audio_freeSRBuf(buf, size); }
    int audioGetCapturedData(uint32_t channel, AudioCaptured& out) override
    {
        // A fresh record per call: nothing of another channel's buffer is left in it.
        Audio_CapChData d{};
        const int r = Audio_getCapturedData(channel, &d);
        out = AudioCaptured{};
        // Without samples out stays empty, its element included, whatever the result code. Callers
        // should test pcmSamples and not just the return value.
        if (d.pcmAddr == nullptr || d.pcmSamples == 0)
            return r;
        out.pcm = d.pcmAddr;
        out.pcmSamples = d.pcmSamples;
        // Pointer and size are kept in step: if either is missing, enc is null and encBytes is 0,
        // so a caller may test just one of them.
        out.enc = d.encBytes != 0 ? d.encAddr : nullptr;
        out.encBytes = d.encAddr != nullptr ? d.encBytes : 0;
        out.codecType = d.codecType;
        out.timeMs = d.bufElem != nullptr ? Audio_bufElemTime(d.bufElem) : 0;
        out.element = d.bufElem;
        return r;
    }
    int audioReleaseCapturedData(uint32_t channel, const AudioCaptured& in) override
    {
        // Only the samples and the element are restored; the encoded fields stay empty. Pass back
        // the record from audioGetCapturedData() unchanged, since element identifies the captured
        // buffer.
        Audio_CapChData d{};
        d.pcmAddr = const_cast<int16_t*>(in.pcm);
        d.pcmSamples = in.pcmSamples;
        d.bufElem = static_cast<Audio_BufElem*>(in.element);
        return Audio_releaseCapturedData(channel, &d);
    }
    void* audioCreateDecoder(uint32_t type) override
    {
        Audio_DecCreatePrm p{type, 1, 0, 0};
        return Audio_createDecoder(&p);
    }
    int audioDeleteDecoder(void* decoder) override { return Audio_deleteDecoder(decoder); }
    int audioDecode(void* decoder, const uint8_t* in, uint32_t inBytes, int16_t* out, uint32_t outCapacity,
                    uint32_t& outBytes) override
    {
        Audio_DecProcessPrm d{};
        d.inBuf = const_cast<uint8_t*>(in);
        d.inBytes = inBytes;
        d.outBuf = out;
        // This field works both ways: it carries the capacity of out in bytes into the call and
        // the number of bytes written back out.
        d.outBytes = outCapacity;
        const int r = Audio_decode(decoder, &d);
        // On failure the field may still hold the capacity, which would look like a full buffer of
        // samples, so 0 is reported instead.
        outBytes = r < 0 ? 0 : d.outBytes;
        return r;
    }

private:
    Audio_CaptureParams audio_{};
    // Decoder buffers between their get and their put, by handle.
    std::mutex decMutex_;
    // Scratch list shared by decGetEmpty() and decPutFull(). Its contents count only while
    // decMutex_ is held.
    std::unique_ptr<Vcodec_BitsBufList> decList_ = std::make_unique<Vcodec_BitsBufList>();
    // An entry is added when a buffer is handed out and leaves only through decPutFull().
    std::map<uint32_t, Vcodec_BitsBuf> held_;
    // The last lists taken, kept for their give-backs. decMutex_ does not cover them, so a take
    // and its give-back must not overlap with another pair of the same kind on a second thread.
    Vcodec_BitsBufList bits_{};
    Vcap_FrameBufList frames_{};
    std::unique_ptr<Vcap_BitsBufList> results_ = std::make_unique<Vcap_BitsBufList>();
};

}  // namespace

// The client is built on the first call, which C++ makes once even with several threads calling,
// and lives until program exit. It can therefore be installed with setMedia(), which does not take
// ownership.
MediaApi& frameworkClient()
{
    static Client c;
    return c;
}

}  // namespace mfw
