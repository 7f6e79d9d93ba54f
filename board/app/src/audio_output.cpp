/*
 * Turns audio frame messages from the host into samples on an ALSA device. Control calls check
 * their channel numbers, then store parameters and, when a codec changes, replace the one decoder
 * shared by the outputs. Meanwhile run takes a message from the audio stream channel and hands it
 * to play, which checks it, decodes or copies it block by block and writes the blocks through
 * AlsaPlayback. The decoder pointer is shared between both sides and guarded by decoderMutex_.
 * init opens the device that play writes to, so it belongs before start.
 */
#include "audio_output.h"

#include "board_context.h"
#include "message_text.h"

#include "kcap/IpcStatus.h"
#include "kcap/Message.h"
#include "kcap/StreamFrames.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mfw {

namespace {

// Codec numbers are single bits, so a capability mask can hold several: the mask 11 that
// buildBoardCaps sets is 1 + 2 + 8.
constexpr uint32_t kCodecG711u = 1;
constexpr uint32_t kCodecG711a = 2;
constexpr uint32_t kCodecG726 = 4;
constexpr uint32_t kCodecPcm = 8;
constexpr uint32_t kDecoderOther = 4;

const kcap::BoardCapabilities& caps() { return kcap::BoardContext::instance().capabilities(); }

uint32_t decoderType(uint32_t codec)
{
    return codec == kCodecG711a ? kAudioDecG711a : codec == kCodecG711u ? kAudioDecG711u : kDecoderOther;
}

}  // namespace

// AlsaPlayback -----------------------------------------------------------------

int AlsaPlayback::open(uint32_t rate)
{
    // A second open must first let go of the handle held in pcm_, which would otherwise be
    // overwritten below and lost.
    close();
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return kcap::IPC_COMMAND_FAILED;
    snd_pcm_hw_params_t* hw = nullptr;
    unsigned int r = rate;
    // The chain stops at the first call that fails, so hw may still be null afterwards.
    // Non-interleaved access is required by snd_pcm_writen in write, which passes one buffer per
    // channel. The rate is a request for the nearest one the device offers.
    const bool ok = snd_pcm_hw_params_malloc(&hw) >= 0 && snd_pcm_hw_params_any(pcm, hw) >= 0 &&
                    snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED) >= 0 &&
                    snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
                    snd_pcm_hw_params_set_channels(pcm, hw, 2) >= 0 &&
                    snd_pcm_hw_params_set_rate_near(pcm, hw, &r, nullptr) >= 0 && snd_pcm_hw_params(pcm, hw) >= 0 &&
                    snd_pcm_prepare(pcm) >= 0;
    if (hw != nullptr)
        snd_pcm_hw_params_free(hw);
    if (!ok) {
        snd_pcm_close(pcm);
        return kcap::IPC_COMMAND_FAILED;
    }
    // The member is set only once the device is fully prepared, so after a failed open isOpen
    // stays false and write refuses.
    pcm_ = pcm;
    return 0;
}

int AlsaPlayback::close()
{
    if (pcm_ != nullptr) {
        // snd_pcm_drop discards samples still queued, so closing does not wait for them to play
        // out.
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }
    return 0;
}

int AlsaPlayback::write(const int16_t* samples, uint32_t frames)
{
    // Counted before the check for an open device, so refused calls are in the number as well.
    ++writes_;
    if (pcm_ == nullptr)
        return kcap::IPC_COMMAND_FAILED;
    // The mono signal on both channels.
    void* bufs[2] = {const_cast<int16_t*>(samples), const_cast<int16_t*>(samples)};
    snd_pcm_sframes_t n = snd_pcm_writen(pcm_, bufs, frames);
    // -EPIPE reports an underrun, after which ALSA accepts no samples until the stream is prepared
    // again. If the repeated write fails too, its negative result falls through to the failure
    // return below.
    if (n == -EPIPE) {
        snd_pcm_prepare(pcm_);
        n = snd_pcm_writen(pcm_, bufs, frames);
    } else if (n == -EAGAIN) {
        return 0;
    }
    if (n < 0)
        return kcap::IPC_COMMAND_FAILED;
    // May be fewer than asked for; play advances by this count and offers the rest again.
    return static_cast<int>(n);
}

// AudioOutput ------------------------------------------------------------------

AudioOutput::AudioOutput(const std::string& device)
    : kcap::task("Audio Out"),
      playback_(device),
      channel_(kcap::BoardContext::instance().audioStream()),
      message_(new uint8_t[kMessageSize]()),
      output_(new int16_t[kOutputSamples]())
{
    setDefaults();
}

AudioOutput::~AudioOutput()
{
    // The task comes to its end before the decoder is deleted, since play decodes with decoder_ on
    // that task.
    kcap::task::stop();
    std::lock_guard<std::mutex> lock(decoderMutex_);
    if (decoder_ != nullptr)
        media().audioDeleteDecoder(decoder_);
    decoder_ = nullptr;
}

int AudioOutput::checkOutput(uint32_t channel, uint32_t subChannel) const
{
    // The kMaxOutputs bound keeps the channel within the per-output arrays whatever the
    // capabilities say. With the one output set by buildBoardCaps, just channel 0 with subchannel
    // 0 passes.
    if (channel >= std::min(caps().board.audioOutCount, kMaxOutputs) || subChannel != 0)
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int AudioOutput::checkDecoder(uint32_t channel, uint32_t subChannel) const
{
    // The decoder records are kept per audio output: the task looks a frame's
    // codec up by its output channel.
    return checkOutput(channel, subChannel);
}

// A failing step does not end the sequence: the remaining defaults are still applied and the last
// error is returned.
int AudioOutput::setDefaults()
{
    SubSystem::setDefaults();
    int r = 0;
    for (uint32_t c = 0; c < std::min(caps().board.audioOutCount, kMaxOutputs); ++c) {
        const int x = setOutputParams(c, 0, MsgAudioOutParams_t{50});
        if (x < 0)
            r = x;
    }
    for (uint32_t c = 0; c < std::min(caps().board.audioDecoderCount, kMaxOutputs); ++c) {
        // Forced, so that a repeated call makes a fresh decoder even when the codec is already
        // G.711. The bitrate of 32 is not checked for this codec.
        int x = setDecoderParams(c, 0, MsgAudioDecoderParams_t{kCodecG711u, 32}, true);
        if (x < 0)
            r = x;
        x = setDecoderEnable(c, 0, MsgEnableChannel_t{0});
        if (x < 0)
            r = x;
    }
    return r;
}

int AudioOutput::setOutputParams(uint32_t channel, uint32_t subChannel, const MsgAudioOutParams_t& p)
{
    if (checkOutput(channel, subChannel) < 0 || p.volume > 100)
        return kcap::IPC_INVALID_ARGUMENT;
    int r = 0;
    if (started()) {
        // Scales percent to 0..255 in integers: 50 gives 12750 / 100 = 127, and 100 gives 255.
        AudioVolumeAccess a{0, 1, p.volume * 255 / 100};
        if (media().capDeviceControl(channel, kDevAudioVolume, &a) < 0)
            r = kcap::IPC_COMMAND_FAILED;
    }
    // Stored even when the device control failed, so getOutputParams reports the volume last asked
    // for.
    volume_[channel] = p.volume;
    return r;
}

int AudioOutput::getOutputParams(uint32_t channel, uint32_t subChannel, MsgAudioOutParams_t& out)
{
    if (checkOutput(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out.volume = volume_[channel];
    return 0;
}

int AudioOutput::checkDecoderParams(uint32_t channel, uint32_t subChannel, const MsgAudioDecoderParams_t& p) const
{
    const auto& c = caps().audioDecoder;
    if (checkDecoder(channel, subChannel) < 0 || !kcap::isSingleSupportedFlag(p.codec, c.codecs))
        return kcap::IPC_INVALID_ARGUMENT;
    // The bitrate matters for G.726 alone; for the other codecs it is accepted and stored
    // unchecked.
    if (p.codec == kCodecG726 && !kcap::isSingleSupportedFlag(p.bitrate, c.bitRates))
        return kcap::IPC_INVALID_ARGUMENT;
    return 0;
}

int AudioOutput::setDecoderParams(uint32_t channel, uint32_t subChannel, const MsgAudioDecoderParams_t& p, bool force)
{
    const int c = checkDecoderParams(channel, subChannel, p);
    if (c < 0)
        return c;
    int r = 0;
    // A change of bitrate alone keeps the existing decoder. There is a single decoder_ for all
    // outputs, so a codec change on one channel replaces it for the others as well.
    if (p.codec != decoderParams_[channel].codec || force) {
        // play holds the same mutex while decoding, so the decoder is never deleted in the middle
        // of a block.
        std::lock_guard<std::mutex> lock(decoderMutex_);
        if (decoder_ != nullptr)
            media().audioDeleteDecoder(decoder_);
        decoder_ = nullptr;
        // PCM needs no decoder and leaves decoder_ null; play copies such frames without looking
        // at it.
        if (p.codec != kCodecPcm) {
            decoder_ = media().audioCreateDecoder(decoderType(p.codec));
            // The parameters are recorded below all the same; until a later call succeeds, play
            // finds no decoder and drops encoded frames.
            if (decoder_ == nullptr)
                r = kcap::IPC_COMMAND_FAILED;
        }
    }
    decoderParams_[channel] = p;
    return r;
}

int AudioOutput::getDecoderParams(uint32_t channel, uint32_t subChannel, MsgAudioDecoderParams_t& out)
{
    if (checkDecoder(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out = decoderParams_[channel];
    return 0;
}

int AudioOutput::getDecoderCaps(uint32_t channel, uint32_t subChannel, MsgAudioDecoderCaps_t& out)
{
    if (checkDecoder(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out = caps().audioDecoder;
    return 0;
}

int AudioOutput::setDecoderEnable(uint32_t channel, uint32_t subChannel, const MsgEnableChannel_t& e)
{
    if (checkDecoder(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    enable_[channel] = e.enable;
    return 0;
}

int AudioOutput::getDecoderEnable(uint32_t channel, uint32_t subChannel, MsgEnableChannel_t& out)
{
    if (checkDecoder(channel, subChannel) < 0)
        return kcap::IPC_INVALID_ARGUMENT;
    out.enable = enable_[channel];
    return 0;
}

int AudioOutput::init()
{
    const int b = SubSystem::init();
    if (b < 0)
        return b;
    // 8000 Hz is the sampling rate of G.711; the device keeps this setup for PCM frames too, as
    // play never reopens it.
    return playback_.open(8000);
}

int AudioOutput::deinit()
{
    const int b = SubSystem::deinit();
    if (b < 0)
        return b;
    return playback_.close();
}

int AudioOutput::start()
{
    const int b = SubSystem::start();
    if (b < 0)
        return b;
    return kcap::task::start();
}

int AudioOutput::postStartup() { return SubSystem::postStartup(); }

int AudioOutput::stop()
{
    const int b = SubSystem::stop();
    if (b < 0)
        return b;
    const int r = kcap::task::stop();
    // A task that reports itself as stopped is the wanted outcome here, so that code becomes 0 and
    // other results pass through.
    return r == kcap::IPC_TASK_STOPPED ? 0 : r;
}

int AudioOutput::run()
{
    // The wait is limited to 100 ms, so run returns regularly even when the host sends nothing. A
    // timeout, a receive error and a dropped frame all yield 0 and do not count as a failure of
    // the task.
    const int n = channel_.receive(message_.get(), kMessageSize, kReceiveTimeoutMs);
    if (n > 0)
        play(message_.get(), n);
    return 0;
}

bool AudioOutput::play(const uint8_t* message, int n)
{
    using namespace kcap::message;
    // Checked before anything is copied out, because the header and descriptor can only be read
    // from a message that holds a whole frame head.
    if (n < static_cast<int>(kAudioFrameHeadSize) || n > static_cast<int>(kMessageSize))
        return false;
    MessageHeader_t h;
    AudioFrameDescriptor_t d;
    // Copied rather than cast, so the message needs no particular alignment.
    std::memcpy(&h, message, sizeof h);
    std::memcpy(&d, message + sizeof h, sizeof d);
    // The channel bound also protects decoderParams_[channel] below. Header and descriptor both
    // carry a channel, and a message where they differ is dropped.
    if (h.type != PT_AUDIO_FRAME || h.channel >= std::min(caps().board.audioOutCount, kMaxOutputs) ||
        d.channel != h.channel || h.size > kMessageSize)
        return false;
    // The data must be what arrived: a length beyond the message would read
    // past the buffer.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (audioFrameData(message, n, &data, &length) != 0 || length > kMaxData)
        return false;
    const uint32_t channel = h.channel;
    uint32_t offset = 0;  // samples played so far
    // Each pass prepares one block starting at offset and moves offset by what the device took, so
    // a short write is followed by the remainder. A write of 0 repeats the same block. 3000 bytes
    // of PCM are 1500 samples: blocks of 1024 and 476, then a count of 0 ends the frame. Stopping
    // the task ends the loop early, with true.
    while (!isStopped()) {
        const int16_t* samples = nullptr;
        int count;
        if (d.codec == kCodecPcm) {
            const uint32_t total = length / 2;
            count = offset >= total ? 0 : static_cast<int>(std::min(total - offset, kMaxBlockFrames));
            if (count > 0) {
                // The copy gives ALSA properly aligned 16-bit samples, which a position inside the
                // message does not guarantee. A block of at most 1024 samples fits the 4096 of
                // output_.
                std::memcpy(output_.get(), data + 2 * offset, static_cast<size_t>(count) * 2);
                samples = output_.get();
            }
        } else {
            // Held for one block's decoding and released before the write, so a parameter change
            // does not wait for playback. The codec is therefore compared again on each pass: a
            // change in mid-frame drops the rest of it.
            std::lock_guard<std::mutex> lock(decoderMutex_);
            if (decoderParams_[channel].codec != d.codec || decoder_ == nullptr) {
                count = kcap::IPC_INVALID_ARGUMENT;
            } else if (offset >= length) {
                count = 0;
            } else {
                uint32_t produced = 0;
                // offset counts samples but is used here as a byte position, which matches G.711,
                // where one byte is one sample.
                const int r = media().audioDecode(decoder_, data + offset, std::min(length - offset, kMaxData),
                                                  output_.get(), kOutputSamples * 2, produced);
                // produced is in bytes, two per sample: 640 bytes are 320 samples. The cap keeps
                // the count within output_.
                count = r < 0 ? kcap::IPC_COMMAND_FAILED : static_cast<int>(std::min(produced / 2, kOutputSamples));
                samples = output_.get();
            }
        }
        // Zero means the frame is used up and counts as played; a negative count means it was
        // dropped.
        if (count <= 0)
            return count == 0;
        const int w = playback_.write(samples, static_cast<uint32_t>(count));
        if (w < 0)
            return false;
        offset += static_cast<uint32_t>(w);
    }
    return true;
}

}  // namespace mfw
