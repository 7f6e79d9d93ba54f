#include "media_subsystems.h"

#include "board_context.h"
#include "clock.h"
#include "message_text.h"

#include "boardsys/sys.h"
#include "kcap/IpcStatus.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace mfw {

namespace {
const kcap::BoardCapabilities& caps() { return kcap::BoardContext::instance().capabilities(); }
}  // namespace

// System ---------------------------------------------------------------------

System::System() { setDefaults(); }

int System::setDateTime(uint32_t channel, uint32_t subChannel, const MsgDateTime_t& in)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    // The time zone must end within its first 255 bytes.
    if (::memchr(in.tz, 0, kMaxTimeZone + 1) == nullptr)
        return kcap::IPC_INVALID_ARGUMENT;
    // A time the clock cannot hold is refused before anything changes.
    if (in.time > kcap::message::kBoardClockLastMs)
        return kcap::IPC_INVALID_ARGUMENT;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(in.time / 1000);
    ts.tv_nsec = static_cast<long>((in.time % 1000) * 1000000);
    if (boardsys::clock_settime(CLOCK_REALTIME, &ts) != 0)
        return kcap::IPC_COMMAND_FAILED;
    (void)boardsys::system("hwclock -w");
    if (::setenv("TZ", in.tz, 1) != 0)
        return kcap::IPC_COMMAND_FAILED;
    ::tzset();
    return 0;
}

int System::getDateTime(uint32_t channel, uint32_t subChannel, MsgDateTime_t& out)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out.time = kcap::wallClockMs();
    std::memset(out.tz, 0, kMaxTimeZone + 1);
    if (const char* tz = std::getenv("TZ")) {
        size_t n = 0;
        while (n < kMaxTimeZone && tz[n] && !std::isspace(static_cast<unsigned char>(tz[n])))
            ++n;
        std::memcpy(out.tz, tz, n);
    }
    return 0;
}

int System::getStatus(uint32_t channel, uint32_t subChannel, MsgSystemStatus_t& inOut)
{
    if (channel != 0 || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    inOut.time = kcap::wallClockMs();
    return 0;
}

// Capture --------------------------------------------------------------------

Capture::Capture() { setDefaults(); }

int Capture::checkChannel(uint32_t channel, uint32_t subChannel) const
{
    return channel < caps().board.videoInCount && subChannel == 0 ? kcap::IPC_SUCCESS : kcap::IPC_INVALID_ARGUMENT;
}

int Capture::getAnalyticsCaps(uint32_t channel, uint32_t subChannel, MsgAnalyticsCaps_t& out)
{
    if (int r = checkChannel(channel, subChannel))
        return r;
    out = caps().analytics;
    return 0;
}

int Capture::detectStandard() { return 0; }

// VideoEncoder ---------------------------------------------------------------

VideoEncoder::VideoEncoder() { setDefaults(); }

int VideoEncoder::getCaps(uint32_t channel, uint32_t subChannel, MsgVideoEncoderCaps_t& out)
{
    const auto& b = caps().board;
    if (channel >= b.videoEncoderCount || subChannel >= b.subChannelCount)
        return kcap::IPC_INVALID_ARGUMENT;
    out = caps().videoEncoder;
    return 0;
}

// VideoDecoder ---------------------------------------------------------------

VideoDecoder::VideoDecoder() { setDefaults(); }

int VideoDecoder::getCaps(uint32_t channel, uint32_t subChannel, MsgVideoDecoderCaps_t& out)
{
    if (channel > 16 || subChannel != 0 || channel >= caps().board.videoDecoderCount)
        return kcap::IPC_INVALID_ARGUMENT;
    out = caps().videoDecoder;
    return 0;
}

// AudioInput -----------------------------------------------------------------

AudioInput::AudioInput() { setDefaults(); }

int AudioInput::getEncoderCaps(uint32_t channel, uint32_t subChannel, MsgAudioEncoderCaps_t& out)
{
    if (channel >= caps().board.audioInCount || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out = caps().audioEncoder;
    return 0;
}

int AudioInput::setBoardParams(uint32_t, uint32_t, const MsgBoardParams_t& p, bool)
{
    if (!kcap::isSingleSupportedFlag(p.audioSamplerate, caps().audioEncoder.samplingRates))
        return kcap::IPC_INVALID_ARGUMENT;
    boardParams_ = p;
    return 0;
}

}  // namespace mfw
