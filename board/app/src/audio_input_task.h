// The "Audio Input" task: every 10 ms takes the next captured buffer of each
// audio input from the media framework, sends it to the host as an audio
// frame message and reports lost buffers as "Audio Frames dropped" events.
#pragma once

#include "media_api.h"
#include "task.h"

#include "kcap/Channel.h"
#include "kcap/StreamFrames.h"

#include <atomic>
#include <cstdint>

namespace kcap {

class AudioInputTask : public task {
public:
    static constexpr uint32_t kRecords = 16;
    static constexpr uint32_t kMaxData = message::kMaxAudioFrameData;
    static constexpr uint32_t kFrameHead = message::kAudioFrameHeadSize;
    // Buffers per second a drop window expects.
    static constexpr uint32_t kRate = 7;
    static constexpr int kPeriodMs = 10;

    struct Record {
        uint64_t windowStart = 0;
        uint32_t rate = 0;
        uint32_t seq = 0;
        uint32_t windowFrames = 0;
        uint32_t drops = 0;
        uint8_t failed = 0;
        uint8_t restart = 0;
    };

    AudioInputTask(Channel& audio, Channel& notifier);
    ~AudioInputTask() override;

    // Sends one captured buffer of a channel: 1 when sent, 0 when there was
    // nothing to send, negative when it was lost.
    int sendAudioFrame(uint32_t channel, const mfw::AudioCaptured& data);
    // Takes and gives back buffers until every channel's queue is empty.
    void flushAudio();
    // One pass over the channels without the pause.
    int iterate();
    // A channel's capture was enabled now: what the framework captured before (a buffer left
    // in its queue since the channel was last disabled, of another run perhaps) is given back
    // unsent, and the drop window starts again with the first buffer captured since.
    void channelEnabled(uint32_t channel);

    uint32_t channels() const { return channels_; }
    const Record& record(uint32_t channel) const { return records_[channel < kRecords ? channel : kRecords - 1]; }

protected:
    int run() override;
    int onSettings() override;

private:
    static void resetRecord(Record& r, bool setRate);
    void dropAccounting(Record& r, uint64_t t);
    void sendEvent(uint32_t channel, uint32_t type, bool faulted, int32_t value);

    Channel& audio_;
    Channel& notifier_;
    uint32_t channels_ = 0;
    Record records_[kRecords];
    // Per channel, set by channelEnabled on the control task's thread: the monotonic ms from
    // which captured buffers are sent, and whether the record is to start again.
    std::atomic<uint64_t> acceptFrom_[kRecords] = {};
    std::atomic<bool> restartRecord_[kRecords] = {};
    alignas(8) uint8_t message_[kFrameHead] = {};
};

}  // namespace kcap
