// The board's media subsystems: System, Capture, Video Encoder, Video
// Decoder and Audio Input; the Display and Audio Output subsystems have
// their own headers (display.h, audio_output.h).
#pragma once

#include "media_api.h"
#include "subsystem.h"

#include "kcap/Payloads.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kcap {
// Forward declarations are enough because the subsystems hold these tasks through unique_ptr. That
// pointer can only delete a complete type, so the destructors of the three owning classes are
// declared here and have to be defined where the task type is known. Defaulting one of them in
// this header would break the files that include it without the task's own header.
class StreamInTask;
class StreamOutTask;
class AudioInputTask;
}

namespace mfw {

using namespace kcap::message;

// Its own state is a single Vsys_Params, not an array per channel, although the message calls take
// a channel and a sub-channel as in the other subsystems.
class System : public SubSystem {
public:
    // Longest time-zone text: the field holds 255 bytes with its terminator.
    static constexpr size_t kMaxTimeZone = 254;
    static constexpr uint32_t kUseCase = VSYS_USECASE_APPLICATION_CHAIN;

    System();
    ~System() override;
    std::string name() const override { return "System Subsystem"; }
    int start() override;
    int stop() override;
    int init() override;
    int deinit() override;
    int setDefaults() override;

    int setDateTime(uint32_t channel, uint32_t subChannel, const MsgDateTime_t& in);
    int getDateTime(uint32_t channel, uint32_t subChannel, MsgDateTime_t& out);
    // The record is passed by mutable reference, so one object can carry the request in and the
    // status out. A caller that still needs the original contents has to copy them first.
    int getStatus(uint32_t channel, uint32_t subChannel, MsgSystemStatus_t& inOut);
    int reportStatus(uint32_t channel, uint32_t subChannel);
    int getDebugInfo(uint32_t channel, uint32_t subChannel, MsgSystemDebug_t& out);

    // Returns a view of the live member, not a snapshot: later changes show through it, and it
    // must not outlive this object.
    const Vsys_Params& params() const { return params_; }

private:
    Vsys_Params params_{};
};

// Keeps one video input record and one analytics record per channel, beside a CaptureConfig on the
// heap that this object owns.
class Capture : public SubSystem {
public:
    Capture();
    ~Capture() override;
    std::string name() const override { return "Capture Subsystem"; }
    int start() override;
    int stop() override;
    int init() override;
    int deinit() override;
    int setDefaults() override;

    // Const, so it can judge a record without touching the stored one, and public, so a caller can
    // test a record before handing it to setVideoInParams.
    int checkVideoInParams(uint32_t channel, uint32_t subChannel, const MsgVideoInParams_t& p) const;
    int setVideoInParams(uint32_t channel, uint32_t subChannel, const MsgVideoInParams_t& p);
    int getVideoInParams(uint32_t channel, uint32_t subChannel, MsgVideoInParams_t& out);
    int setAnalyticsParams(uint32_t channel, uint32_t subChannel, const MsgAnalyticsParams_t& p, bool force);
    int getAnalyticsParams(uint32_t channel, uint32_t subChannel, MsgAnalyticsParams_t& out);
    int getAnalyticsCaps(uint32_t channel, uint32_t subChannel, MsgAnalyticsCaps_t& out);
    // One record carries page, reg and val. It is mutable here so that the value read can come
    // back beside the register it belongs to; the write call takes the same record as const.
    int readDecoderReg(uint32_t channel, uint32_t subChannel, MsgTw2868Register_t& inOut);
    int writeDecoderReg(uint32_t channel, uint32_t subChannel, const MsgTw2868Register_t& in);
    // The standard the video decoders see by the inputs' vote: 1 PAL, 2 NTSC,
    // or 0 when no camera answers. Nothing is recorded.
    int seenStandard();
    // seenStandard, recorded in the board context as the standard in use
    // when it is not 0: only while no chain runs, or as one is made.
    int detectStandard();

    // Static and returned by value, so a caller can take the defaults without a Capture object and
    // edit its own copy.
    static MsgVideoInParams_t defaultVideoIn();
    // Dereferences config_ without a null test, so the configuration has to exist before this is
    // called.
    const CaptureConfig& config() const { return *config_; }

private:
    int checkChannel(uint32_t channel, uint32_t subChannel) const;
    int checkRegister(uint32_t chip, uint32_t subChannel, const MsgTw2868Register_t& r) const;
    int configureDecoders();

    std::unique_ptr<CaptureConfig> config_;
    // Both arrays start as zeros, which is not the same as holding the values of defaultVideoIn.
    // An index has to be below kMaxChannels before it is used here.
    MsgVideoInParams_t videoIn_[kMaxChannels]{};
    MsgAnalyticsParams_t analytics_[kMaxChannels]{};
};

// Parameters and the enable state are set by separate calls and stored apart, but applyChannel
// takes both, so a change to one has to be passed on together with the current value of the other.
class VideoEncoder : public SubSystem {
public:
    VideoEncoder();
    ~VideoEncoder() override;
    std::string name() const override { return "Video Encoder Subsystem"; }
    int start() override;
    int stop() override;
    int init() override;
    int deinit() override;
    int postStartup() override;
    int setDefaults() override;

    int setParams(uint32_t channel, uint32_t subChannel, const MsgVideoEncoderParams_t& p, bool force);
    int getParams(uint32_t channel, uint32_t subChannel, MsgVideoEncoderParams_t& out);
    int setEnable(uint32_t channel, uint32_t subChannel, const MsgEnableChannel_t& e, bool force);
    int getEnable(uint32_t channel, uint32_t subChannel, MsgEnableChannel_t& out);
    int getCaps(uint32_t channel, uint32_t subChannel, MsgVideoEncoderCaps_t& out);

    int checkParams(const MsgVideoEncoderParams_t& p) const;
    static uint32_t profileNumber(uint32_t profileBit);
    // Picture size of a resolution bit under a standard (1 PAL, 2 NTSC).
    static void pictureSize(uint32_t resolution, int standard, uint32_t& width, uint32_t& height);

    // Lends out the task while the encoder keeps ownership. There is no null test, so call it only
    // while the task exists, and do not keep the reference after the task is gone.
    kcap::StreamInTask& streamIn() { return *streamIn_; }
    const EncoderConfig& config() const { return *config_; }

private:
    int checkStream(uint32_t channel, uint32_t subChannel) const;
    int applyAll();
    // Works on one flat index, whereas the public calls name a stream by channel and sub-channel.
    // That pair has to be turned into an index below kMaxStreams first.
    int applyChannel(uint32_t index, uint32_t enable, const MsgVideoEncoderParams_t& p, bool force);

    std::unique_ptr<EncoderConfig> config_;
    // params_ and enable_ are parallel arrays: the same index means the same stream in both.
    MsgVideoEncoderParams_t params_[kMaxStreams]{};
    uint32_t enable_[kMaxStreams]{};
    std::unique_ptr<kcap::StreamInTask> streamIn_;
};

class VideoDecoder : public SubSystem {
public:
    // Decoder indices: the host's channels 0..M-1 and the extra channel M.
    static constexpr uint32_t kIndices = 17;
    static constexpr uint32_t kMinWidth = 176;
    static constexpr uint32_t kMinHeight = 120;

    VideoDecoder();
    ~VideoDecoder() override;
    std::string name() const override { return "Video Decoder Subsystem"; }
    int start() override;
    int stop() override;
    int init() override;
    int deinit() override;
    int postStartup() override;
    int setDefaults() override;

    // internal defaults to false, so a caller has to ask for internal treatment explicitly.
    // checkIndex takes a flag of the same name, so the two have to be kept in step.
    int setParams(uint32_t channel, uint32_t subChannel, const MsgVideoDecoderParams_t& p, bool force,
                  bool internal = false);
    int getParams(uint32_t channel, uint32_t subChannel, MsgVideoDecoderParams_t& out);
    int setEnable(uint32_t channel, uint32_t subChannel, const MsgEnableChannel_t& e, bool force, bool internal = false);
    int getEnable(uint32_t channel, uint32_t subChannel, MsgEnableChannel_t& out);
    int getCaps(uint32_t channel, uint32_t subChannel, MsgVideoDecoderCaps_t& out);

    // M, the host's decoder channels.
    static uint32_t count();
    // The configuration is a plain member here, unlike the encoder's, so this reference is valid
    // for as long as the decoder object lives.
    const DecoderConfig& config() const { return config_; }
    kcap::StreamOutTask& streamOut() { return *streamOut_; }

private:
    int checkIndex(uint32_t index, uint32_t subChannel, bool internal) const;
    int checkParams(const MsgVideoDecoderParams_t& p) const;
    int applyChannel(uint32_t index, uint32_t subChannel, uint32_t enable, const MsgVideoDecoderParams_t& p, bool force);

    DecoderConfig config_{};
    // The three arrays share one index and have 17 slots. With M = 16 the host uses slots 0 to 15
    // and the extra channel takes slot 16, the last one, so a larger M would need a larger
    // kIndices.
    MsgVideoDecoderParams_t params_[kIndices]{};
    uint32_t enable_[kIndices]{};
    // Kept apart from enable_, so that opened and enabled are two separate states of an index.
    uint8_t opened_[kIndices]{};
    std::unique_ptr<kcap::StreamOutTask> streamOut_;
};

// Volume, enable state and encoder parameters are kept per channel, while the capture
// configuration and the board parameters exist once for all channels. A new sample rate therefore
// affects the whole subsystem and not a single channel.
class AudioInput : public SubSystem {
public:
    AudioInput();
    ~AudioInput() override;
    std::string name() const override { return "Audio Input Subsystem"; }
    int start() override;
    int stop() override;
    int init() override;
    int deinit() override;
    int postStartup() override;
    int setDefaults() override;

    int setInParams(uint32_t channel, uint32_t subChannel, const MsgAudioInParams_t& p);
    int getInParams(uint32_t channel, uint32_t subChannel, MsgAudioInParams_t& out);
    int setEncoderParams(uint32_t channel, uint32_t subChannel, const MsgAudioEncoderParams_t& p, bool force);
    int getEncoderParams(uint32_t channel, uint32_t subChannel, MsgAudioEncoderParams_t& out);
    int getEncoderCaps(uint32_t channel, uint32_t subChannel, MsgAudioEncoderCaps_t& out);
    int setEncoderEnable(uint32_t channel, uint32_t subChannel, const MsgEnableChannel_t& e, bool force);
    int getEncoderEnable(uint32_t channel, uint32_t subChannel, MsgEnableChannel_t& out);
    // Applies the board parameters' sample rate; a new rate while running
    // restarts capture, so that it runs at the rate the host decodes with.
    int setBoardParams(uint32_t channel, uint32_t subChannel, const MsgBoardParams_t& p, bool force);
    const MsgBoardParams_t& boardParams() const { return boardParams_; }

    const AudioCaptureConfig& captureParams() const { return capture_; }
    kcap::AudioInputTask& audioIn() { return *audioIn_; }

private:
    int checkChannel(uint32_t channel, uint32_t subChannel) const;
    int allocateBuffers();
    void freeBuffers();
    // stop, deinit, init, start, postStartup: the first failure ends it.
    int restart();

    AudioCaptureConfig capture_{};
    // These arrays are parallel, indexed by channel below kMaxChannels, and zero until something
    // fills them.
    uint32_t volume_[kMaxChannels]{};
    uint32_t enable_[kMaxChannels]{};
    MsgAudioEncoderParams_t encoder_[kMaxChannels]{};
    MsgBoardParams_t boardParams_{};
    std::unique_ptr<kcap::AudioInputTask> audioIn_;
};

}  // namespace mfw
