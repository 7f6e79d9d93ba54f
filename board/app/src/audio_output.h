// The Audio Output subsystem: a task that plays the host's audio frames
// (G.711 through the media framework's decoder, PCM as it is) on the board's
// ALSA playback device, the output volume in the decoder chips' audio
// section, and the decoder parameters.
#pragma once

#include "media_api.h"
#include "subsystem.h"
#include "task.h"

#include "kcap/Channel.h"
#include "kcap/Payloads.h"
#include "kcap/StreamFrames.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct _snd_pcm;

namespace mfw {

using namespace kcap::message;

// One ALSA playback device: 16-bit mono samples played on both channels.
class AlsaPlayback {
public:
    explicit AlsaPlayback(std::string device) : device_(std::move(device)) {}
    ~AlsaPlayback() { close(); }
    AlsaPlayback(const AlsaPlayback&) = delete;
    AlsaPlayback& operator=(const AlsaPlayback&) = delete;

    // 0, or -14 (the device stays closed).
    int open(uint32_t rate);
    int close();
    // Frames written; 0 when the device asks to try again; -14 on failure.
    // An underrun is recovered once and the write repeated.
    int write(const int16_t* samples, uint32_t frames);
    bool isOpen() const { return pcm_ != nullptr; }
    // Calls of write so far.
    uint64_t writes() const { return writes_.load(); }
    const std::string& device() const { return device_; }

private:
    std::string device_;
    _snd_pcm* pcm_ = nullptr;
    std::atomic<uint64_t> writes_{0};
};

class AudioOutput : public SubSystem, public kcap::task {
public:
    static constexpr uint32_t kMessageSize = kMaxAudioMessageSize;
    static constexpr uint32_t kMaxData = kMaxAudioFrameData;
    static constexpr uint32_t kMaxBlockFrames = 1024;
    static constexpr uint32_t kOutputSamples = 4096;
    static constexpr uint32_t kMaxOutputs = 16;
    static constexpr int kReceiveTimeoutMs = 100;

    explicit AudioOutput(const std::string& device = "plughw:0,1");
    ~AudioOutput() override;
    std::string name() const override { return "Audio Output Subsystem"; }
    int start() override;
    int stop() override;
    int init() override;
    int deinit() override;
    int postStartup() override;
    int setDefaults() override;

    int setOutputParams(uint32_t channel, uint32_t subChannel, const MsgAudioOutParams_t& p);
    int getOutputParams(uint32_t channel, uint32_t subChannel, MsgAudioOutParams_t& out);
    int checkDecoderParams(uint32_t channel, uint32_t subChannel, const MsgAudioDecoderParams_t& p) const;
    int setDecoderParams(uint32_t channel, uint32_t subChannel, const MsgAudioDecoderParams_t& p, bool force);
    int getDecoderParams(uint32_t channel, uint32_t subChannel, MsgAudioDecoderParams_t& out);
    int getDecoderCaps(uint32_t channel, uint32_t subChannel, MsgAudioDecoderCaps_t& out);
    int setDecoderEnable(uint32_t channel, uint32_t subChannel, const MsgEnableChannel_t& e);
    int getDecoderEnable(uint32_t channel, uint32_t subChannel, MsgEnableChannel_t& out);

    // Plays one received message of n bytes; false when it was dropped.
    bool play(const uint8_t* message, int n);
    AlsaPlayback& playback() { return playback_; }

protected:
    int run() override;

private:
    int checkOutput(uint32_t channel, uint32_t subChannel) const;
    int checkDecoder(uint32_t channel, uint32_t subChannel) const;

    AlsaPlayback playback_;
    kcap::Channel& channel_;
    std::unique_ptr<uint8_t[]> message_;
    uint32_t volume_[kMaxOutputs]{};
    MsgAudioDecoderParams_t decoderParams_[kMaxOutputs]{};
    uint32_t enable_[kMaxOutputs]{};
    std::mutex decoderMutex_;
    void* decoder_ = nullptr;
    std::unique_ptr<int16_t[]> output_;
};

}  // namespace mfw
