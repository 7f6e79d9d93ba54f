/*
 * Passes host video frames to the decoders: receiveFrame() takes one message, checkFrame() holds
 * it against its channel's record, handleFrame() gives it a time stamp and feedDecoder() copies it
 * into a decoder buffer. After each receive, run() lets checkActivity() look for streams that fell
 * silent and feed those a built-in picture. The records are shared under mutex_, which is released
 * before feedDecoder() because that call can sleep. A lastArrival of 0 links both paths: it marks
 * the channel inactive, so its next frame is fed as a first one.
 */
#include "stream_out_task.h"

#include "board_context.h"
#include "builtin_frames.h"
#include "clock.h"
#include "log.h"
#include "media_api.h"

#include "kcap/IpcStatus.h"
#include "kcap/Message.h"

#include <algorithm>
#include <cstring>
#include <sched.h>
#include <sstream>

namespace kcap {

using namespace message;

namespace {

uint64_t monotonicMs() { return static_cast<uint64_t>(monotonicNs() / 1000000); }

void logStreamState(uint32_t channel, const char* state)
{
    std::ostringstream s;
    s << "Decoder stream[" << channel << "] " << state << "\n";
    logStream(s, 2, 5);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

StreamOutTask::StreamOutTask(Channel& video) : StreamOutTask(video, Timing{}) {}

// The last channel is the extra stream's, on top of the board's decoders: 4 decoders give
// channels_ = 5 with the extra stream at index 4. The cap of kRecords - 1 keeps that index inside
// records_.
StreamOutTask::StreamOutTask(Channel& video, Timing timing)
    : task("Stream Out"),
      video_(video),
      timing_(timing),
      channels_(std::min<uint32_t>(BoardContext::instance().capabilities().board.videoDecoderCount, kRecords - 1) + 1),
      message_(new uint8_t[kMessageSize]),
      activityDeadline_(monotonicNs())
{
}

StreamOutTask::~StreamOutTask() { stop(); }

// A null enable pointer disables the channel just as a zero does. Clearing lastArrival makes the
// next frame count as the first under the new settings, while lastStamp is kept so that fixed-rate
// stamps carry on upwards.
int StreamOutTask::setChannel(uint32_t index, uint32_t, const uint32_t* enable, const MsgVideoDecoderParams_t& p)
{
    if (index >= kRecords)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    Record& r = records_[index];
    r.fixedRate = p.fps;
    r.maxWidth = p.maxWidth;
    r.maxHeight = p.maxHeight;
    r.lastArrival = 0;
    r.enabled = enable && *enable != 0 ? 1 : 0;
    r.codec = p.codec;
    return 0;
}

StreamOutTask::Record StreamOutTask::record(uint32_t index) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return index < kRecords ? records_[index] : Record{};
}

int StreamOutTask::run()
{
    receiveFrame();
    checkActivity(false);
    ::sched_yield();
    return 0;
}

int StreamOutTask::onStart()
{
    task::onStart();
    return 0;
}

int StreamOutTask::onStop()
{
    task::onStop();
    return 0;
}

int StreamOutTask::onSettings()
{
    video_.reset();
    checkActivity(true);
    return 0;
}

int StreamOutTask::receiveFrame()
{
    const int n = video_.receive(message_.get(), kMessageSize, kReceiveTimeoutMs);
    if (n <= 0)
        return n;
    return handleFrame(message_.get(), static_cast<uint32_t>(n));
}

// The length test comes before the cast so that the header and descriptor read below lie within
// the received bytes. checkFrame() may rewrite channel, time, width and height in the message
// itself, and the code after it relies on the new values.
int StreamOutTask::handleFrame(uint8_t* message, uint32_t n)
{
    if (n < kFrameHead)
        return IPC_INVALID_ARGUMENT;
    auto* m = reinterpret_cast<MsgVideoFrame_t*>(message);
    if (m->header.type != PT_VIDEO_FRAME)
        return IPC_INVALID_ARGUMENT;
    if (m->header.size > kMessageSize)
        return IPC_INVALID_ARGUMENT;
    VideoFrameDescriptor_t& d = m->frame;
    const uint8_t* data = message + kFrameHead;
    if (checkFrame(d, data, n) < 0)
        return IPC_INVALID_ARGUMENT;

    const uint64_t now = monotonicMs();
    uint64_t ts;
    bool wasInactive;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Record& r = records_[d.channel];
        if (r.fixedRate == 0) {
            // The sender's wall-clock time on the monotonic clock; a relayed
            // frame (time 0) or one from before the clock's start is dated by
            // its arrival.
            const int64_t shifted = static_cast<int64_t>(d.time) - static_cast<int64_t>(wallClockMs()) +
                                    static_cast<int64_t>(now);
            // A frame sent at wall time 10000, handled at wall time 10050 and monotonic time 500,
            // is stamped 450.
            ts = d.time == 0 || shifted < 0 ? now : static_cast<uint64_t>(shifted);
        } else {
            // Whole milliseconds are added per frame, whatever its arrival time: 25 frames a
            // second step by 40, and 30 step by 33.
            ts = r.lastStamp + 1000 / r.fixedRate;
            r.lastStamp = ts;
        }
        wasInactive = r.lastArrival == 0;
    }
    if (wasInactive)
        logStreamState(d.channel, "is active");
    const int fed = feedDecoder(d.channel, data, d.length, ts, d.frameType, wasInactive ? 1 : 0);
    {
        // The arrival counts even if feeding failed, so a busy decoder does not make a live stream
        // look silent. The floor of 1 keeps the value apart from 0, which means inactive.
        std::lock_guard<std::mutex> lock(mutex_);
        records_[d.channel].lastArrival = std::max<uint64_t>(monotonicMs(), 1);
    }
    return fed < 0 ? fed : 0;
}

int StreamOutTask::checkFrame(VideoFrameDescriptor_t& d, const uint8_t* data, uint32_t received)
{
    const uint32_t extra = channels_ - 1;
    // The remapping must precede the range check and the record lookup, as both use the new
    // channel. Time 0 makes handleFrame() date the frame by its arrival unless the channel has a
    // fixed rate.
    if (d.channel == 0 && d.subChannel == kExtraStreamSubChannel) {
        d.channel = extra;
        d.subChannel = 0;
        d.time = 0;
    }
    if (d.channel >= channels_ || d.length > kMaxData)
        return IPC_INVALID_ARGUMENT;
    // A descriptor that claims more data than arrived would feed stale bytes.
    if (received < kFrameHead || received - kFrameHead < d.length)
        return IPC_INVALID_ARGUMENT;
    Record r;
    {
        // The checks work on a copy, so a concurrent setChannel() cannot change the limits between
        // two of them.
        std::lock_guard<std::mutex> lock(mutex_);
        r = records_[d.channel];
    }
    if (!r.enabled || d.codec != r.codec)
        return IPC_INVALID_ARGUMENT;
    // This runs before the size limits because for MJPEG it replaces the sender's width and height
    // with those in the picture.
    if (checkJpeg(d, data) < 0)
        return IPC_INVALID_ARGUMENT;
    if (d.height > r.maxHeight || d.width > r.maxWidth)
        return IPC_INVALID_ARGUMENT;
    return 0;
}

// Walks the marker segments from the one after the start of image up to the frame header. Each
// step moves on by at least two bytes and is checked against the length, so the walk ends on
// damaged data too.
int StreamOutTask::checkJpeg(VideoFrameDescriptor_t& d, const uint8_t* data)
{
    if (d.codec != VCODEC_MJPEG)
        return 0;
    const uint32_t n = d.length;
    if (n <= 6 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        return IPC_INVALID_ARGUMENT;
    uint32_t pos = 2;  // the FF of the current marker
    for (;;) {
        if (pos + 3 >= n)
            return IPC_INVALID_ARGUMENT;
        const uint8_t m = data[pos + 1];
        // C4 and CC lie in the frame header range but carry Huffman tables and arithmetic
        // conditioning.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xCC) {
            // The marker byte and 17 more: a three-component frame header.
            if (pos + 1 + 17 >= n || be16(data + pos + 2) != 17)
                return IPC_INVALID_ARGUMENT;
            d.height = be16(data + pos + 5);
            d.width = be16(data + pos + 7);
            return 0;
        }
        // A scan or an end of image before a frame header leaves the size unknown, so the frame is
        // refused.
        if (m == 0xD8 || m == 0xD9 || m == 0xDA)
            return IPC_INVALID_ARGUMENT;
        // The segment length counts its own two bytes but not the marker: at pos 2 with length 16,
        // the next marker is at 20.
        const uint32_t next = pos + 2 + be16(data + pos + 2);
        if (next + 2 >= n || data[next] != 0xFF)
            return IPC_INVALID_ARGUMENT;
        pos = next;
    }
}

int StreamOutTask::feedDecoder(uint32_t channel, const uint8_t* data, uint32_t length, uint64_t ts, uint32_t frameType,
                               uint32_t first)
{
    mfw::DecoderBuffer b;
    int got = 0;
    for (int tries = 0;;) {
        got = mfw::media().decGetEmpty(channel, b);
        if (got != 0 || isStopped())
            break;
        // With the default timing, 31 empty answers and the 30 pauses of 33 ms between them take
        // about 990 ms.
        if (++tries >= timing_.bufferTries)
            break;
        sleepMs(timing_.bufferWaitMs);
    }
    // A buffer taken is always handed on: the pool must not lose it.
    if (got <= 0)
        return IPC_NO_SPACE;
    b.channel = channel;
    // A frame larger than the buffer is not cut short: the buffer goes on with a fill of 0.
    b.filled = length > b.size ? 0 : length;
    b.codecType = 0;
    b.frameType = frameType == 1 ? 0 : frameType == 3 ? 2 : 1;
    b.stamp = static_cast<uint32_t>(ts);
    b.stampHigh = static_cast<uint32_t>(ts >> 32);
    b.stampLow = static_cast<uint32_t>(ts);
    b.word[0] = 0;
    b.word[1] = 0;
    b.first = first;
    if (b.filled)
        std::memcpy(b.data, data, b.filled);
    return mfw::media().decPutFull(b) < 0 ? IPC_COMMAND_FAILED : 0;
}

int StreamOutTask::checkActivity(bool force)
{
    const int64_t nowNs = monotonicNs();
    if (!force && nowNs < activityDeadline_)
        return 0;
    activityDeadline_ = nowNs + timing_.checkMs * 1000000;
    const uint64_t now = monotonicMs();
    for (uint32_t ch = 0; ch < channels_; ++ch) {
        uint32_t codec;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Record& r = records_[ch];
            if (!r.enabled)
                continue;
            // Channels already marked inactive are skipped, so a silence gets one built-in
            // picture, not one per check. At the default limit, 1200 ms of silence still counts as
            // active and 1201 ms does not.
            if (!force && (r.lastArrival == 0 || now - r.lastArrival <= static_cast<uint64_t>(timing_.inactiveMs)))
                continue;
            r.lastArrival = 0;
            codec = r.codec;
        }
        if (codec == VCODEC_MJPEG)
            feedDecoder(ch, kBuiltinJpeg, sizeof kBuiltinJpeg, now, 1, 1);
        else
            feedDecoder(ch, kBuiltinH264, sizeof kBuiltinH264, now, 1, 1);
        if (!force)
            logStreamState(ch, "has gone inactive");
    }
    return 0;
}

}  // namespace kcap
