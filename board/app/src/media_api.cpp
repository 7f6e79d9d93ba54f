/*
 * Gives the program one process-wide MediaApi. media() reads an atomic pointer on each call and
 * returns the object last passed to setMedia() or, while that pointer is null, a built-in fallback
 * that needs no framework. The fallback keeps no state between calls, so it imposes no order on
 * them. Its parameter-init and status calls still write a fresh record, so callers read defined
 * values.
 */
#include "media_api.h"

#include <atomic>
#include <cstdlib>

namespace mfw {

namespace {

// Without a framework client every call does nothing and succeeds, and
// nothing arrives (no decoder buffer is ever free): the board answers its
// commands without a media path.
class NoFramework : public MediaApi {
public:
    int sysParamsInit(Vsys_Params& p) override
    {
        p = Vsys_Params{};
        p.systemUseCase = VSYS_USECASE_DEFAULT;
        return 0;
    }
    int sysInit(const Vsys_Params&) override { return 0; }
    int sysSetWallTimeBase(uint64_t) override { return 0; }
    int sysConfigureDisplay() override { return 0; }
    int sysCreate() override { return 0; }
    int sysDelete() override { return 0; }
    int sysExit() override { return 0; }
    int sysPrintStatistics() override { return 0; }
    // Fails instead of reporting a heap of size zero. The output record is left untouched, so read
    // it only after a non-negative result.
    int heapStats(uint32_t, kcap::message::MsgHeapInfo_t&) override { return -1; }
    int chainCreate() override { return 0; }
    int chainDelete() override { return 0; }
    int chainSelectRawStream(uint32_t, bool) override { return 0; }
    int chainSetFrameRate(uint32_t, uint32_t) override { return 0; }
    int capInit(const CaptureConfig&) override { return 0; }
    int capStart() override { return 0; }
    int capStop() override { return 0; }
    int capExit() override { return 0; }
    int capDeleteVideoDecoder() override { return 0; }
    int capConfigVideoDecoder(const DecoderDesc*, uint32_t) override { return 0; }
    int capDeviceGetVideoStatus(SourceStatus& s) override
    {
        s = SourceStatus{};
        return 0;
    }
    int capGetVideoSourceStatus(SourceStatus& s) override
    {
        s = SourceStatus{};
        return 0;
    }
    int capDeviceControl(uint32_t, uint32_t, void*) override { return 0; }
    int capSetChnParam(uint32_t, const ChannelDynamic&, int) override { return 0; }
    int encInit(const EncoderConfig&) override { return 0; }
    int encStart() override { return 0; }
    int encStop() override { return 0; }
    int encExit() override { return 0; }
    int encCmd500F(uint32_t) override { return 0; }
    int encCmd5007(uint32_t) override { return 0; }
    int encEnableChn(const EncChannel&, uint32_t, uint32_t, uint32_t) override { return 0; }
    int encDisableChn(uint32_t) override { return 0; }
    int encSetDynamicParam(uint32_t, const EncChannel&, int) override { return 0; }
    // The list is left as the caller passed it, neither filled nor cleared, so there is nothing
    // for the matching give-back to return.
    int takeEncoded(std::vector<EncodedBuffer>&) override { return 0; }
    int giveBackEncoded() override { return 0; }
    int takeRawFrames(std::vector<RawFrame>&) override { return 0; }
    int giveBackRawFrames() override { return 0; }
    int takeAnalytics(std::vector<AnalyticsBuffer>&) override { return 0; }
    int giveBackAnalytics() override { return 0; }
    int decParamsInit(DecoderConfig& c) override
    {
        c = DecoderConfig{};
        return 0;
    }
    int decInit(const DecoderConfig&) override { return 0; }
    int decStart() override { return 0; }
    int decStop() override { return 0; }
    int decExit() override { return 0; }
    int decCreateChn(const DecChannelCreate&) override { return 0; }
    int decDeleteChn(uint32_t) override { return 0; }
    // Negative means that no buffer can be given, whereas 0 would mean that none is free just now.
    // The output is not written.
    int decGetEmpty(uint32_t, DecoderBuffer&) override { return -1; }
    int decPutFull(const DecoderBuffer&) override { return 0; }
    int disParamsInit(DisplayConfig& c) override
    {
        c = DisplayConfig{};
        return 0;
    }
    int disInit(const DisplayConfig&) override { return 0; }
    int disStart() override { return 0; }
    int disStop() override { return 0; }
    int disExit() override { return 0; }
    int disSwitchGrpxOutput(DisplayConfig&) override { return 0; }
    int disSetMosaic(uint32_t, const MosaicRecord&) override { return 0; }
    int audioCaptureParamsInit(AudioCaptureConfig& c) override
    {
        c = AudioCaptureConfig{};
        // Usable figures rather than zeros, because the caller sizes its buffers from them: 8192
        // samples of 16 bits make a capture area of 16384 bytes, the same as bufferCount x
        // captureSamples = 2 x 8192.
        c.numChannels = kMaxChannels;
        c.volume = 7;
        c.sampleRate = 16000;
        c.bufferCount = 2;
        for (AudioCaptureChannel& e : c.channel) {
            e.captureSamples = 8192;
            e.encOutBufSize = 1024;
        }
        return 0;
    }
    int audioSetCaptureParams(const AudioCaptureConfig&) override { return 0; }
    int audioSystemProcInit() override { return 0; }
    int audioSystemProcDeInit() override { return 0; }
    int audioStart() override { return 0; }
    int audioStop() override { return 0; }
    int audioDeInit() override { return 0; }
    int audioSetSampleRate(uint32_t) override { return 0; }
    int audioSetVolume(uint32_t, uint32_t) override { return 0; }
    int audioEnableCapChannel(uint32_t) override { return 0; }
    int audioDisableCapChannel(uint32_t) override { return 0; }
    // Returns real, zeroed memory even without a framework, because callers write into it. It is
    // null when the allocation fails, and must be released through audioFreeSRBuf() of this same
    // object.
    void* audioAllocSRBuf(uint32_t size) override { return std::calloc(1, size); }
    int audioFreeSRBuf(void* buf, uint32_t) override
    {
        std::free(buf);
        return 0;
    }
    int audioGetCapturedData(uint32_t, AudioCaptured& out) override
    {
        out = AudioCaptured{};
        return 0;
    }
    int audioReleaseCapturedData(uint32_t, const AudioCaptured&) override { return 0; }
    // Null means no decoder, which agrees with audioDecode() below failing for whatever handle it
    // is given.
    void* audioCreateDecoder(uint32_t) override { return nullptr; }
    int audioDeleteDecoder(void*) override { return 0; }
    int audioDecode(void*, const uint8_t*, uint32_t, int16_t*, uint32_t, uint32_t& outBytes) override
    {
        // Zeroed before failing, so a caller that looks only at the byte count finds no samples to
        // play.
        outBytes = 0;
        return -1;
    }
};

NoFramework gNone;
// Not owned: an installed object has to outlive its use through media(). Null selects the
// fallback.
std::atomic<MediaApi*> gInstalled{nullptr};

}  // namespace

MediaApi& media()
{
    // Loaded once into a local, so the null test and the dereference see the same pointer even if
    // setMedia() runs in between.
    MediaApi* m = gInstalled.load();
    return m ? *m : gNone;
}

// Neither deletes nor stops the previous object. References that media() returned earlier still
// point at it, so callers that keep one do not see the change.
void setMedia(MediaApi* api) { gInstalled.store(api); }

}  // namespace mfw
