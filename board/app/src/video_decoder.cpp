// The Video Decoder subsystem: parameters and enable state of every decoder
// channel, the framework's decoder channels opened to match them, and the
// stream-out task that feeds them.
#include "media_subsystems.h"

#include "board_context.h"
#include "message_text.h"
#include "stream_out_task.h"

#include "kcap/IpcStatus.h"

#include <algorithm>

namespace mfw {

namespace {

// Keeps the requested parameters and enable flag of each decoder channel and brings the
// framework's channels in line with them. Setters check their input and go through applyChannel,
// which touches the framework only while the subsystem is started, then records the request and
// passes it to the stream-out task. Requests made earlier are therefore only stored until
// postStartup applies them with force. One channel past the host's range, at index count(), is
// kept for internal use.
const kcap::BoardCapabilities& caps() { return kcap::BoardContext::instance().capabilities(); }

uint32_t boardFrameRate() { return kcap::BoardContext::instance().getVideoStandardUsed() == 1 ? 25 : 30; }

}  // namespace

VideoDecoder::VideoDecoder()
    : streamOut_(std::make_unique<kcap::StreamOutTask>(kcap::BoardContext::instance().videoStream()))
{
    setDefaults();
}

VideoDecoder::~VideoDecoder() { streamOut_->stop(); }

// Capped one below the array size, so that the internal channel at index count() still fits the
// arrays.
uint32_t VideoDecoder::count() { return std::min<uint32_t>(caps().board.videoDecoderCount, kIndices - 1); }

int VideoDecoder::checkIndex(uint32_t index, uint32_t subChannel, bool internal) const
{
    if (index >= kIndices || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    // With a count of 4, the host reaches 0 to 3, and index 4 passes only with internal set.
    if (!internal && index >= count())
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int VideoDecoder::checkParams(const MsgVideoDecoderParams_t& p) const
{
    const MsgVideoDecoderCaps_t& c = caps().videoDecoder;
    if (!kcap::isSingleSupportedFlag(p.codec, c.codecs))
        return kcap::IPC_INVALID_ARGUMENT;
    // Only upper limits are checked; a size below the decoder's minimum is accepted here and
    // raised when the channel is created.
    if (p.maxWidth > c.maxWidth || p.maxHeight > c.maxHeight || p.fps > 30)
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int VideoDecoder::applyChannel(uint32_t index, uint32_t subChannel, uint32_t enable, const MsgVideoDecoderParams_t& p,
                               bool force)
{
    int result = 0;
    bool stored = false;
    if (started()) {
        const MsgVideoDecoderParams_t& old = params_[index];
        // The frame rate is left out, so a change of fps alone reaches the record and the
        // stream-out task without reopening the decoder. The comparison has to come before the
        // store below, because old refers to the stored entry.
        const bool same = enable == enable_[index] && p.codec == old.codec && p.maxWidth == old.maxWidth &&
                          p.maxHeight == old.maxHeight;
        if (!same || force) {
            // A changed channel is replaced, not altered in place: the open one is deleted before
            // the same index is created again.
            if (opened_[index]) {
                media().decDeleteChn(index);
                opened_[index] = 0;
            }
            if (enable != 0) {
                const DecChannelEntry& e = config_.decChannelParams[index];
                // The minimum size applies to the framework's channel only, and params_ keeps what
                // was asked for. The rate is the board's 25 or 30, not p.fps.
                DecChannelCreate c{index,
                                   1,
                                   p.codec == VCODEC_MJPEG ? VDEC_CODEC_M : VDEC_CODEC_H264,
                                   0,
                                   std::max(p.maxWidth, kMinWidth),
                                   std::max(p.maxHeight, kMinHeight),
                                   boardFrameRate(),
                                   2000000,
                                   e.decPrmB,
                                   e.decPrmA,
                                   6,
                                   0,
                                   1};
                if (media().decCreateChn(c) < 0) {
                    // Left disabled, so that a later enable tries again.
                    result = kcap::IPC_COMMAND_FAILED;
                    params_[index] = p;
                    enable_[index] = 0;
                    stored = true;
                } else {
                    opened_[index] = 1;
                }
            }
        }
    }
    if (!stored) {
        params_[index] = p;
        enable_[index] = enable;
    }
    // Passes the stored flag, not the requested one, so after a failed create the task is told the
    // channel is disabled. An error from the task takes precedence over the create failure.
    const int r = streamOut_->setChannel(index, subChannel, &enable_[index], params_[index]);
    return r < 0 ? r : result;
}

int VideoDecoder::setParams(uint32_t channel, uint32_t subChannel, const MsgVideoDecoderParams_t& p, bool force,
                            bool internal)
{
    if (int r = checkIndex(channel, subChannel, internal))
        return r;
    if (int r = checkParams(p))
        return r;
    return applyChannel(channel, subChannel, enable_[channel], p, force);
}

int VideoDecoder::getParams(uint32_t channel, uint32_t subChannel, MsgVideoDecoderParams_t& out)
{
    if (int r = checkIndex(channel, subChannel, false))
        return r;
    out = params_[channel];
    return 0;
}

int VideoDecoder::setEnable(uint32_t channel, uint32_t subChannel, const MsgEnableChannel_t& e, bool force,
                            bool internal)
{
    if (int r = checkIndex(channel, subChannel, internal))
        return r;
    const MsgVideoDecoderParams_t p = params_[channel];
    return applyChannel(channel, subChannel, e.enable, p, force);
}

int VideoDecoder::getEnable(uint32_t channel, uint32_t subChannel, MsgEnableChannel_t& out)
{
    if (int r = checkIndex(channel, subChannel, false))
        return r;
    // Reads 0 after an enable whose decoder could not be created.
    out.enable = enable_[channel];
    return 0;
}

int VideoDecoder::getCaps(uint32_t channel, uint32_t subChannel, MsgVideoDecoderCaps_t& out)
{
    if (int r = checkIndex(channel, subChannel, false))
        return r;
    out = caps().videoDecoder;
    return 0;
}

int VideoDecoder::setDefaults()
{
    SubSystem::setDefaults();
    media().decParamsInit(config_);
    const uint32_t m = count();
    // The extra one is the internal channel at index m.
    config_.numChn = m + 1;
    config_.decChnParamsOverride = 1;
    config_.pad = 0;
    for (DecChannelEntry& e : config_.decChannelParams) {
        e.maxWidth = 720;
        e.maxHeight = 576;
        e.decPrmA = 6;
        e.decPrmB = 0;
        e.codec = VDEC_CODEC_H264;
    }
    int last = 0;
    for (uint32_t i = 0; i < m; ++i) {
        // A failure does not end the loop; the remaining channels still get their defaults, and
        // the last error is kept.
        if (int r = applyChannel(i, 0, 0, MsgVideoDecoderParams_t{VCODEC_H264, 720, 576, 0}, false); r < 0)
            last = r;
    }
    // The internal channel is enabled by default, with MJPEG, unlike the host's channels.
    const int extra = applyChannel(m, 0, 1, MsgVideoDecoderParams_t{VCODEC_MJPEG, 720, 576, 0}, true);
    const int settings = streamOut_->settingsChanged();
    if (settings < 0)
        return settings;
    if (extra < 0)
        return extra;
    return last;
}

int VideoDecoder::init()
{
    if (int b = SubSystem::init(); b < 0)
        return b;
    const int r = media().decInit(config_);
    // Every channel counts as open, so that the first application after
    // start-up closes each once before it opens the enabled ones.
    std::fill(std::begin(opened_), std::end(opened_), uint8_t{1});
    return r < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int VideoDecoder::start()
{
    if (int b = SubSystem::start(); b < 0)
        return b;
    return media().decStart() < 0 ? kcap::IPC_COMMAND_FAILED : 0;
}

int VideoDecoder::postStartup()
{
    SubSystem::postStartup();
    // The bound is inclusive to take in the internal channel. Results are not passed on; a channel
    // that fails to open is left disabled.
    for (uint32_t i = 0; i <= count(); ++i) {
        const MsgVideoDecoderParams_t p = params_[i];
        applyChannel(i, 0, enable_[i], p, true);
    }
    // Started last, once the channels have been opened and their settings handed over.
    return streamOut_->start();
}

int VideoDecoder::stop()
{
    if (int b = SubSystem::stop(); b < 0)
        return b;
    // The feeding task ends before the decoders stop. Its error is held back so that decStop still
    // runs, and is returned only if decStop succeeds.
    const int t = streamOut_->stop();
    if (media().decStop() < 0)
        return kcap::IPC_COMMAND_FAILED;
    return t < 0 ? t : 0;
}

int VideoDecoder::deinit()
{
    if (int b = SubSystem::deinit(); b < 0)
        return b;
    media().decExit();
    return 0;
}

}  // namespace mfw
