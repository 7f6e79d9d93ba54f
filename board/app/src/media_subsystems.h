// The media subsystems as far as the board's own commands need them: the
// System subsystem's date, time and status operations, and the capability
// operations of the capture, video encoder, video decoder and audio input
// subsystems. Their media-framework work joins them with the media chain.
#pragma once

#include "subsystem.h"

#include "kcap/Payloads.h"

#include <cstdint>
#include <string>

namespace mfw {

using namespace kcap::message;

class System : public SubSystem {
public:
    // Longest time-zone text: the field holds 255 bytes with its terminator.
    static constexpr size_t kMaxTimeZone = 254;

    System();
    std::string name() const override { return "System Subsystem"; }

    int setDateTime(uint32_t channel, uint32_t subChannel, const MsgDateTime_t& in);
    int getDateTime(uint32_t channel, uint32_t subChannel, MsgDateTime_t& out);
    int getStatus(uint32_t channel, uint32_t subChannel, MsgSystemStatus_t& inOut);
};

class Capture : public SubSystem {
public:
    Capture();
    std::string name() const override { return "Capture Subsystem"; }

    int getAnalyticsCaps(uint32_t channel, uint32_t subChannel, MsgAnalyticsCaps_t& out);
    // The standard the video decoders see: 1, 2, or 0 when none is detected
    // (nothing is detected until the capture chain runs).
    int detectStandard();

private:
    int checkChannel(uint32_t channel, uint32_t subChannel) const;
};

class VideoEncoder : public SubSystem {
public:
    VideoEncoder();
    std::string name() const override { return "Video Encoder Subsystem"; }

    int getCaps(uint32_t channel, uint32_t subChannel, MsgVideoEncoderCaps_t& out);
};

class VideoDecoder : public SubSystem {
public:
    VideoDecoder();
    std::string name() const override { return "Video Decoder Subsystem"; }

    int getCaps(uint32_t channel, uint32_t subChannel, MsgVideoDecoderCaps_t& out);
};

class AudioInput : public SubSystem {
public:
    AudioInput();
    std::string name() const override { return "Audio Input Subsystem"; }

    int getEncoderCaps(uint32_t channel, uint32_t subChannel, MsgAudioEncoderCaps_t& out);
    // Checks the board parameters' sample rate and keeps the record; the
    // capture sample rate follows with the audio chain.
    int setBoardParams(uint32_t channel, uint32_t subChannel, const MsgBoardParams_t& p, bool force);
    const MsgBoardParams_t& boardParams() const { return boardParams_; }

private:
    MsgBoardParams_t boardParams_{};
};

}  // namespace mfw
