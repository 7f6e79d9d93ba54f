// The "Stream Out" task: feeds the board's video decoders with the pictures
// the host sends as video frame messages, after checking each against its
// decoder channel, and keeps every enabled channel fed with a built-in key
// frame while its stream is away.
#pragma once

#include "task.h"

#include "kcap/Channel.h"
#include "kcap/Payloads.h"
#include "kcap/StreamFrames.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace kcap {

class StreamOutTask : public task {
public:
    static constexpr uint32_t kRecords = 17;
    static constexpr uint32_t kMessageSize = message::kMaxMessageSize;
    static constexpr uint32_t kFrameHead = message::kVideoFrameHeadSize;
    static constexpr uint32_t kMaxData = message::kMaxVideoFrameData;
    static constexpr uint32_t kReceiveTimeoutMs = 100;

    // Periods of the stream supervision; tests shorten them.
    struct Timing {
        int64_t inactiveMs = 1200;  // a stream silent longer than this is inactive
        int64_t checkMs = 1000;     // period of the activity check
        int64_t bufferWaitMs = 33;  // pause between two asks for an empty buffer
        int bufferTries = 31;       // empty answers before a frame is given up
    };

    struct Record {
        uint32_t fixedRate = 0;    // 0: time stamps from the frames
        uint64_t lastStamp = 0;    // ms, fixed-rate mode
        uint64_t lastArrival = 0;  // monotonic ms; 0: inactive
        uint32_t codec = 0;
        uint8_t enabled = 0;
        uint32_t maxWidth = 0;
        uint32_t maxHeight = 0;
    };

    explicit StreamOutTask(Channel& video);
    StreamOutTask(Channel& video, Timing timing);
    ~StreamOutTask() override;

    // A decoder channel's settings (index 0..16; larger ones are ignored).
    int setChannel(uint32_t index, uint32_t subChannel, const uint32_t* enable, const message::MsgVideoDecoderParams_t& p);
    Record record(uint32_t index) const;
    uint32_t channels() const { return channels_; }

    // The steps of one iteration, callable on their own.
    int receiveFrame();
    // A received message of n bytes in buffer.
    int handleFrame(uint8_t* message, uint32_t n);
    int checkFrame(message::VideoFrameDescriptor_t& d, const uint8_t* data, uint32_t received);
    // Takes width and height from the JPEG frame header of an MJPEG frame.
    static int checkJpeg(message::VideoFrameDescriptor_t& d, const uint8_t* data);
    int feedDecoder(uint32_t channel, const uint8_t* data, uint32_t length, uint64_t ts, uint32_t frameType,
                    uint32_t first);
    int checkActivity(bool force);

protected:
    int run() override;
    int onStart() override;
    int onStop() override;
    int onSettings() override;

private:
    Channel& video_;
    Timing timing_;
    uint32_t channels_;
    mutable std::mutex mutex_;
    Record records_[kRecords];
    std::unique_ptr<uint8_t[]> message_;
    int64_t activityDeadline_;
};

}  // namespace kcap
