#include "media_api.h"

#include <atomic>

namespace mfw {

namespace {

class Unavailable : public MediaApi {
public:
    int sysParamsInit(SysParams&) override { return -1; }
    int sysInit(const SysParams&) override { return -1; }
    int sysSetWallTimeBase(uint64_t) override { return -1; }
    int sysConfigureDisplay() override { return -1; }
    int sysCreate() override { return -1; }
    int sysDelete() override { return -1; }
    int sysExit() override { return -1; }
    int sysPrintStatistics() override { return -1; }
    int heapStats(uint32_t, kcap::message::MsgHeapInfo_t&) override { return -1; }
    int chainCreate() override { return -1; }
    int chainDelete() override { return -1; }
    int chainSelectRawStream(uint32_t, bool) override { return -1; }
    int chainSetFrameRate(uint32_t, uint32_t) override { return -1; }
    int capInit(const CaptureConfig&) override { return -1; }
    int capStart() override { return -1; }
    int capStop() override { return -1; }
    int capExit() override { return -1; }
    int capDeleteVideoDecoder() override { return -1; }
    int capConfigVideoDecoder(const DecoderDesc*, uint32_t) override { return -1; }
    int capDeviceGetVideoStatus(SourceStatus&) override { return -1; }
    int capGetVideoSourceStatus(SourceStatus&) override { return -1; }
    int capDeviceControl(uint32_t, uint32_t, void*) override { return -1; }
    int capSetChnParam(uint32_t, const ChannelDynamic&, int) override { return -1; }
    int encInit(const EncoderConfig&) override { return -1; }
    int encStart() override { return -1; }
    int encStop() override { return -1; }
    int encExit() override { return -1; }
    int encCmd500F(uint32_t) override { return -1; }
    int encCmd5007(uint32_t) override { return -1; }
    int encEnableChn(const EncChannel&, uint32_t, uint32_t, uint32_t) override { return -1; }
    int encDisableChn(uint32_t) override { return -1; }
    int encSetDynamicParam(uint32_t, const EncChannel&, int) override { return -1; }
    int takeEncoded(std::vector<EncodedBuffer>&) override { return 0; }
    int giveBackEncoded() override { return 0; }
    int takeRawFrames(std::vector<RawFrame>&) override { return 0; }
    int giveBackRawFrames() override { return 0; }
    int takeAnalytics(std::vector<AnalyticsBuffer>&) override { return 0; }
    int giveBackAnalytics() override { return 0; }
};

Unavailable gUnavailable;
std::atomic<MediaApi*> gInstalled{nullptr};

}  // namespace

MediaApi& media()
{
    MediaApi* m = gInstalled.load();
    return m ? *m : gUnavailable;
}

void setMedia(MediaApi* api) { gInstalled.store(api); }

}  // namespace mfw
