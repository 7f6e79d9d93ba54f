// The "Stream In" task: moves encoded streams, raw preview pictures and
// analytics results from the media framework to the host as video frame
// messages, and reports video loss, dropped frames and tampering as events.
#pragma once

#include "devices.h"
#include "media_api.h"
#include "task.h"

#include "kcap/Channel.h"
#include "kcap/IpcRing.h"
#include "kcap/Payloads.h"
#include "kcap/StreamFrames.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kcap {

class StreamInTask : public task {
public:
    static constexpr uint32_t kRecords = 33;
    static constexpr uint32_t kMessageSize = message::kMaxMessageSize;
    static constexpr uint32_t kMaxData = message::kMaxVideoFrameData;
    static constexpr uint32_t kFrameHead = message::kVideoFrameHeadSize;
    // One header piece and a whole padded 4:2:0 picture of up to 576 lines.
    static constexpr uint32_t kMaxLines = 576;
    static constexpr uint32_t kGatherPieces = 1 + kMaxLines + kMaxLines / 2;

    struct Record {
        uint64_t windowStart = 0;
        uint64_t lastTime = 0;  // time stamp of the last frame taken
        uint32_t rate = 0;
        uint32_t seq = 0;
        uint32_t windowFrames = 0;
        uint32_t drops = 0;
        uint8_t failed = 0;
        uint8_t restart = 0;
    };

    StreamInTask(Channel& video, Channel& notifier);
    ~StreamInTask() override;

    int setChannelParams(uint32_t index, const message::MsgVideoEncoderParams_t& p);
    int setChannelEnable(uint32_t index, const uint32_t* enable);

    // Bit n set while input channel n has a video signal.
    uint32_t videoPresent() const { return videoPresent_.load(std::memory_order_relaxed); }
    void streamChannel(uint32_t index, uint32_t& channel, uint32_t& subChannel) const;
    uint32_t channels() const { return channels_; }
    uint32_t streams() const { return streams_; }
    Record record(uint32_t index);

    // The steps of one iteration, callable on their own.
    int checkVideoStatus();
    int updateVideoStatus();
    int processFrames();
    int processBitstreams();
    int pollAnalytics();
    int sendFrames(const std::vector<mfw::RawFrame>& frames);
    int sendBitstreams(const std::vector<mfw::EncodedBuffer>& bufs);
    void flushBuffers();

protected:
    int run() override;
    int onSettings() override;
    int onStop() override;

private:
    void resetRecord(Record& r);
    void closeWindow(uint32_t index);
    void dropAccounting(Record& r, uint64_t t);
    void afterSend(Record& r, int result, uint32_t channel, uint32_t subChannel);
    void fillCommon(message::VideoFrameDescriptor_t& d, uint32_t channel, uint32_t subChannel, uint64_t stampMs);
    void fillHeader(uint32_t channel, uint32_t subChannel, uint32_t length);
    void logOversize(uint32_t length);
    void sendEvent(uint32_t channel, uint32_t subChannel, uint32_t type, bool faulted, int32_t value);
    // The inputs' signals into videoPresent_; with reportChanges, a video loss event for each
    // input whose signal changed.
    int refreshVideoStatus(bool reportChanges);

    Channel& video_;
    Channel& notifier_;
    uint32_t channels_;
    uint32_t streams_;
    Record records_[kRecords];
    std::unique_ptr<uint8_t[]> message_;
    std::unique_ptr<IpcPiece[]> pieces_;
    uint8_t analytics_[mfw::kMaxChannels][540];
    std::atomic<uint32_t> videoPresent_{0};
    int64_t statusDeadline_ = 0;
    Gpio gpioA_;
    Gpio gpioB_;
    std::mutex mutex_;
    std::vector<mfw::EncodedBuffer> encoded_;
    std::vector<mfw::RawFrame> frames_;
    std::vector<mfw::AnalyticsBuffer> results_;
};

}  // namespace kcap
