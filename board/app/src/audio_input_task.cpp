/*
 * Polls the capture framework for audio and passes each accepted buffer on as one frame message on
 * the audio channel. run() calls iterate() and sleeps; iterate() takes a buffer per channel, hands
 * it to sendAudioFrame() and releases it. A Record per channel holds the sequence number and a
 * window of about one second in which sent frames are compared with the expected rate; a shortfall
 * goes out in the frame and as an event on the notifier channel. onSettings() drains old buffers
 * and sets the channel count and rate. channelEnabled() leaves its request in two atomics, which
 * the next sendAudioFrame() for that channel picks up.
 */
#include "audio_input_task.h"

#include "board_context.h"
#include "clock.h"
#include "log.h"

#include "kcap/IpcStatus.h"
#include "kcap/Message.h"
#include "kcap/StreamFrames.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace kcap {

using namespace message;

namespace {

// A buffer's capture time may precede the enable by the capture batch it came in.
constexpr uint64_t kEnableSlackMs = 100;
constexpr uint32_t kEventSize = sizeof(MessageHeader_t) + sizeof(MsgEvent_t);
static_assert(kEventSize == 96, "event message is 96 bytes");
// kFrameHead is the length of the first piece sent and part of the size in the header, so it must
// match the struct.
static_assert(sizeof(MsgAudioFrame_t) == AudioInputTask::kFrameHead, "audio frame head");

uint64_t monotonicMs() { return static_cast<uint64_t>(monotonicNs() / 1000000); }

// Capture codec code to the host's audio codec value.
uint32_t hostCodec(uint32_t code)
{
    // A code without a case, such as 1, gives ACODEC_NONE; the frame is still sent.
    switch (code) {
    case 0:
        return ACODEC_G711U;
    case 2:
        return ACODEC_G711A;
    case 3:
        return ACODEC_PCM;
    default:
        return ACODEC_NONE;
    }
}

}  // namespace

// The records are reset without a rate here; onSettings() supplies it.
AudioInputTask::AudioInputTask(Channel& audio, Channel& notifier)
    : task("Audio Input"), audio_(audio), notifier_(notifier)
{
    for (Record& r : records_)
        resetRecord(r, false);
}

// The base destructor runs after this class's members are gone, so the task has to be stopped
// here.
AudioInputTask::~AudioInputTask() { stop(); }

// Starts a new window at the next frame. windowFrames begins with a full second's credit, so a
// first window that closes at 1000 ms counts no drops at kRate. The sequence number is left alone
// and runs on across resets.
void AudioInputTask::resetRecord(Record& r, bool setRate)
{
    if (setRate)
        r.rate = kRate;
    r.windowFrames = kRate;
    r.drops = 0;
    r.windowStart = 0;
    r.failed = 1;
    r.restart = 1;
}

int AudioInputTask::onSettings()
{
    task::onSettings();
    // Runs before channels_ changes, so it drains the channels of the previous settings. The new
    // count is capped at kRecords because it bounds the index into records_.
    flushAudio();
    channels_ = std::min(BoardContext::instance().capabilities().board.audioInCount, kRecords);
    for (Record& r : records_)
        resetRecord(r, true);
    return 0;
}

void AudioInputTask::flushAudio()
{
    for (uint32_t c = 0; c < channels_; ++c) {
        // Bounded: a framework that keeps handing out buffers cannot hold the task.
        for (int n = 0; n < 64; ++n) {
            // A buffer without samples marks the end of the queue, and it is released like the
            // others.
            mfw::AudioCaptured d{};
            mfw::media().audioGetCapturedData(c, d);
            const bool empty = d.pcmSamples == 0;
            mfw::media().audioReleaseCapturedData(c, d);
            if (empty)
                break;
        }
    }
}

int AudioInputTask::iterate()
{
    int r = 0;
    for (uint32_t c = 0; c < channels_; ++c) {
        // Each channel's buffer is taken into a cleared record.
        mfw::AudioCaptured d{};
        mfw::media().audioGetCapturedData(c, d);
        // Must come before the release: d holds just pointers to the framework's samples.
        r = sendAudioFrame(c, d);
        mfw::media().audioReleaseCapturedData(c, d);
    }
    if (channels_ != 0 && r > 0)
        audio_.notify();
    return r;
}

int AudioInputTask::run()
{
    iterate();
    // The monotonic clock: a board clock set by the host neither stops nor
    // hurries the task.
    sleepMs(kPeriodMs);
    return 0;
}

// Once a window has lasted 1000 ms, the frames due in it are compared with those sent. With rate
// 25, a window of 1200 ms and 27 frames sent, 25 * 1200 / 1000 = 30 were due, so drops grows by 3.
// A surplus counts as no drops and is not carried over.
void AudioInputTask::dropAccounting(Record& r, uint64_t t)
{
    ++r.seq;
    if (r.restart) {
        r.windowStart = t;
        r.restart = 0;
    }
    const int64_t d = static_cast<int64_t>(t - r.windowStart) + 1;
    // A capture time that jumps back makes d negative, and a gap of 1000000 ms is too long to
    // judge. Either way the count is discarded and the next frame opens a new window.
    if (d < 0 || d >= 1000000) {
        r.windowStart = 0;
        r.windowFrames = 0;
        r.drops = 0;
        r.restart = 1;
        r.failed = 0;
    } else if (d >= 1000) {
        const uint64_t expected = static_cast<uint64_t>(r.rate) * static_cast<uint64_t>(d) / 1000;
        if (expected > r.windowFrames)
            r.drops += static_cast<uint32_t>(expected - r.windowFrames);
        r.windowStart = t;
        r.windowFrames = 0;
    }
}

void AudioInputTask::channelEnabled(uint32_t channel)
{
    if (channel >= kRecords)
        return;
    // The time is stored before the flag, so a task that sees the flag also sees the new time.
    // With an enable at 5000 ms and the slack of 100, a buffer from 4900 is accepted and one from
    // 4899 is not.
    acceptFrom_[channel].store(monotonicMs());
    restartRecord_[channel].store(true);
}

// Returns 1 for a frame sent, 0 for a buffer skipped and a negative status for a failure.
int AudioInputTask::sendAudioFrame(uint32_t channel, const mfw::AudioCaptured& data)
{
    if (data.pcmSamples == 0 || data.pcm == nullptr || channel >= kRecords)
        return 0;
    Record& rec = records_[channel];
    if (restartRecord_[channel].exchange(false))
        resetRecord(rec, false);
    // Captured before the channel was enabled: not of this run.
    if (data.timeMs + kEnableSlackMs < acceptFrom_[channel].load())
        return 0;
    auto* h = reinterpret_cast<MessageHeader_t*>(message_);
    auto* d = reinterpret_cast<AudioFrameDescriptor_t*>(message_ + sizeof(MessageHeader_t));
    std::memset(message_, 0, sizeof message_);
    d->channel = channel;
    h->channel = channel;
    d->codec = hostCodec(data.codecType);
    const void* bytes;
    uint64_t length;
    if (data.encBytes == 0 || data.enc == nullptr) {
        bytes = data.pcm;
        length = 2ull * data.pcmSamples;
    } else {
        bytes = data.enc;
        length = data.encBytes;
    }
    // The size check below uses the unclamped 64-bit length, so clamping here cannot let an
    // oversized buffer through.
    d->length = static_cast<uint32_t>(std::min<uint64_t>(length, 0xFFFFFFFFu));
    // Moves the capture time from the monotonic to the wall clock: captured at 5000, with the
    // clocks now at 5040 and 900040, gives 900000.
    d->time = data.timeMs + wallClockMs() - monotonicMs();
    h->time = d->time;
    // Works on the monotonic time, so setting the board clock does not disturb the window. It must
    // precede the copies of seq and drops into the frame.
    dropAccounting(rec, data.timeMs);
    d->seq = rec.seq;
    d->drops = rec.drops;
    d->zero = 0;
    h->type = PT_AUDIO_FRAME;
    h->size = kFrameHead + d->length;
    h->command = CMD_AUDIO_FRAME;
    h->cpu = BoardContext::instance().cpuId();
    h->subChannel = 0;
    int r;
    if (length <= kMaxData) {
        // Two pieces let the audio go out straight from the framework's buffer, without a copy
        // into message_.
        const IpcPiece pieces[2] = {{message_, kFrameHead}, {bytes, static_cast<uint32_t>(length)}};
        r = audio_.send(pieces, 2, 100);
    } else {
        std::ostringstream s;
        s << "Audio frame dropped because its size (" << length << "b) was to large";
        logStream(s, 4, 5);
        r = IPC_INVALID_ARGUMENT;
    }
    rec.failed = r < 0 ? 1 : 0;
    // Still set here means dropAccounting() gave up the window, so this frame is not counted.
    if (rec.restart)
        return r < 0 ? r : 1;
    // A failed frame is left out of windowFrames and so adds to the shortfall when the window
    // closes. Drops not yet reported stay in the record for the next frame that gets through.
    if (r < 0)
        return r;
    const uint32_t dropped = rec.drops;
    rec.drops = 0;
    ++rec.windowFrames;
    if (dropped != 0)
        sendEvent(channel, EV_AUDIO_FRAMES_DROPPED, true, static_cast<int32_t>(dropped));
    return 1;
}

void AudioInputTask::sendEvent(uint32_t channel, uint32_t type, bool faulted, int32_t value)
{
    // Aligned because the header and event structs are written in place through casts.
    alignas(8) uint8_t buffer[kEventSize] = {};
    auto* h = reinterpret_cast<MessageHeader_t*>(buffer);
    h->type = PT_EVENT;
    h->size = kEventSize;
    h->command = 0;
    h->channel = channel;
    h->subChannel = 0;
    h->time = wallClockMs();
    h->cpu = BoardContext::instance().cpuId();
    auto* e = reinterpret_cast<MsgEvent_t*>(buffer + sizeof(MessageHeader_t));
    e->type = type;
    e->value = value;
    e->state = faulted ? 2 : 1;
    e->time = h->time;
    notifier_.send(buffer, kEventSize, 10);
}

}  // namespace kcap
