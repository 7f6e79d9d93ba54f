/*
 * Moves raw frames, encoded bitstreams and analytics results from the media layer to the video
 * channel, and reports signal loss, tampering and dropped frames as events on the notifier
 * channel. run() makes one round of status, raw frames, bitstreams and analytics. Every stream has
 * a record, guarded by mutex_, with a sequence number and a counting window of about a second:
 * dropAccounting() judges the window against the nominal rate before a send, and afterSend() books
 * the result. The setters change the same records from another thread, while the message buffer
 * belongs to the loop.
 */
#include "stream_in_task.h"

#include "board_context.h"
#include "clock.h"
#include "log.h"
#include "message_text.h"

#include "kcap/Message.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>

namespace kcap {

using namespace message;

namespace {

// Size of one channel's block as pollAnalytics() writes it: motion cell count in bytes 0 to 3,
// tamper flag in bytes 4 to 7, one byte per grid cell from byte 12. fillCommon() copies it in one
// piece over the descriptor fields from motionCount on, so both layouts must agree.
constexpr uint32_t kAnalyticsBlock = 540;
constexpr uint32_t kEventSize = sizeof(MessageHeader_t) + sizeof(MsgEvent_t);
static_assert(kEventSize == 96, "event message is 96 bytes");
static_assert(offsetof(VideoFrameDescriptor_t, motionCount) == 40 &&
                  offsetof(VideoFrameDescriptor_t, stride) == 40 + kAnalyticsBlock,
              "analytics block lies at descriptor bytes 40..579");

uint64_t monotonicMs() { return static_cast<uint64_t>(monotonicNs() / 1000000); }

// Sleeps until the system time plus ms.
void sleepOnSystemClock(int ms)
{
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // One carry is enough for ms up to 1000: 999500000 ns plus 1 ms is 1000500000, which becomes
    // one more second and 500000 ns.
    ts.tv_nsec += static_cast<long>(ms) * 1000000;
    if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
    }
    ::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
}

}  // namespace

StreamInTask::StreamInTask(Channel& video, Channel& notifier)
    : task("Stream In"),
      video_(video),
      notifier_(notifier),
      message_(new uint8_t[kMessageSize]()),
      pieces_(new IpcPiece[kGatherPieces]()),
      gpioA_("/sys/class/gpio/gpio8"),
      gpioB_("/sys/class/gpio/gpio53")
{
    const auto& b = BoardContext::instance().capabilities().board;
    // At least 1, because streamChannel() divides by it.
    channels_ = std::max<uint32_t>(std::min(b.videoInCount, mfw::kMaxChannels), 1);
    // One stream per encoder and sub-channel, plus an extra one at the last index: 4 encoders with
    // 2 sub-channels give 9 streams, 0 to 8.
    streams_ = std::min(b.videoEncoderCount * b.subChannelCount + 1, kRecords);
    for (Record& r : records_)
        resetRecord(r);
    std::memset(analytics_, 0, sizeof analytics_);
    encoded_.reserve(64);
    frames_.reserve(16);
    results_.reserve(64);
}

StreamInTask::~StreamInTask() { stop(); }

// A window counts the frames delivered since it opened: it starts empty, so
// frames missing in the first second after an enable are reported too.
void StreamInTask::resetRecord(Record& r)
{
    // rate and seq are kept, so the numbering runs on across a reset. failed = 1 holds back
    // encoded frames until one of source type 0 arrives, and restart = 1 lets the next frame open
    // the window.
    r.windowFrames = 0;
    r.drops = 0;
    r.windowStart = 0;
    r.failed = 1;
    r.restart = 1;
}

// Reports what the open window of a stream still owes (the drops no frame
// carried yet and the frames missing up to its last one) as a "Video Frames
// dropped" event, since no later frame will carry them, and closes it.
// Called under the mutex before a record is reset and when a stream ends.
void StreamInTask::closeWindow(uint32_t index)
{
    Record& r = records_[index];
    // With restart set no window is open, so a second call reports nothing.
    if (r.restart)
        return;
    // At rate 30 with the last frame 500 ms after the start, (15000 + 500) / 1000 + 1 = 16 frames
    // are expected, the one at the start included. If 14 were delivered, 2 are added to the drops
    // still unreported.
    uint64_t owed = r.drops;
    // dropAccounting() keeps the window open for a stamp 1 ms before its start, where d is 0;
    // without the time test the unsigned difference would wrap.
    if (r.rate != 0 && r.lastTime >= r.windowStart) {
        // Frames of the window up to and including the last one.
        const uint64_t expected = (static_cast<uint64_t>(r.rate) * (r.lastTime - r.windowStart) + 500) / 1000 + 1;
        if (expected > r.windowFrames)
            owed += expected - r.windowFrames;
    }
    r.restart = 1;
    r.windowStart = 0;
    r.windowFrames = 0;
    r.drops = 0;
    if (owed == 0)
        return;
    uint32_t channel, sub;
    streamChannel(index, channel, sub);
    sendEvent(channel, sub, EV_VIDEO_FRAMES_DROPPED, true, static_cast<int32_t>(std::min<uint64_t>(owed, INT32_MAX)));
}

StreamInTask::Record StreamInTask::record(uint32_t index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_[std::min(index, kRecords - 1)];
}

void StreamInTask::streamChannel(uint32_t index, uint32_t& channel, uint32_t& subChannel) const
{
    // The extra stream is tested first, since the division would give it an ordinary sub-channel.
    // With 4 channels and 9 streams, index 5 is channel 1, sub-channel 1, and index 8 is the extra
    // stream on channel 0.
    if (index == streams_ - 1) {
        channel = 0;
        subChannel = kExtraStreamSubChannel;
    } else {
        channel = index % channels_;
        subChannel = index / channels_;
    }
}

int StreamInTask::setChannelParams(uint32_t index, const MsgVideoEncoderParams_t& p)
{
    if (index >= streams_)
        return IPC_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the new rate is stored, because the old window is judged by the old rate.
    closeWindow(index);
    records_[index].rate = p.frameRate;
    resetRecord(records_[index]);
    return 0;
}

int StreamInTask::setChannelEnable(uint32_t index, const uint32_t* enable)
{
    if (index >= streams_)
        return IPC_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(mutex_);
    // A stream that stops reports its last window.
    closeWindow(index);
    // A null pointer counts as off. Enabling also sets failed, so the stream starts with a frame
    // of source type 0.
    if (enable && *enable != 0)
        resetRecord(records_[index]);
    return 0;
}

// Loop -------------------------------------------------------------------------

int StreamInTask::run()
{
    // All four steps run even if an earlier one fails. Analytics come last, so frames carry the
    // motion data of an earlier round.
    const int r1 = checkVideoStatus();
    const int r2 = processFrames();
    const int r3 = processBitstreams();
    const int r4 = pollAnalytics();
    if (r4 < 0 || r1 < 0 || r2 < 0 || r3 < 0)
        return 0;
    sleepOnSystemClock(1);
    return 0;
}

int StreamInTask::checkVideoStatus()
{
    const int64_t now = monotonicNs();
    // A zero on either line causes a refresh at once; otherwise the status is read about once a
    // second. The deadline moves before the query, so a failed query also waits for it unless a
    // line reads 0.
    if (gpioA_.read() != 0 && gpioB_.read() != 0 && now <= statusDeadline_)
        return 0;
    statusDeadline_ = now + 1000000000;
    return updateVideoStatus();
}

int StreamInTask::updateVideoStatus() { return refreshVideoStatus(true); }

int StreamInTask::refreshVideoStatus(bool reportChanges)
{
    mfw::SourceStatus st{};
    if (mfw::media().capGetVideoSourceStatus(st) < 0)
        return IPC_COMMAND_FAILED;
    // Bit n stands for input n. With old mask 3 and new mask 1, only input 1 is reported, as a
    // loss with value 0. A failed query has returned by now and leaves the mask unchanged.
    const uint32_t old = videoPresent_.load();
    uint32_t mask = 0;
    for (uint32_t n = 0; n < channels_; ++n) {
        const bool present = st.chStatus[n].isVideoDetect != 0;
        if (present)
            mask |= 1u << n;
        if (reportChanges && present != (((old >> n) & 1) != 0))
            sendEvent(n, 0, EV_VIDEO_LOSS, !present, present ? 1 : 0);
    }
    videoPresent_.store(mask);
    return 0;
}

// Frames -----------------------------------------------------------------------

void StreamInTask::dropAccounting(Record& r, uint64_t t)
{
    // Counted before the send and also for frames that are then held back or refused, so the
    // receiver sees a gap in seq.
    ++r.seq;
    r.lastTime = t;
    if (r.restart) {
        r.windowStart = t;
        r.restart = 0;
    }
    // The difference turns negative when time steps back: start 5000 and t 4000 give -999. Such a
    // window, or one of about 1000 s and more, is abandoned without counting drops, and the next
    // frame opens a new one.
    const int64_t d = static_cast<int64_t>(t - r.windowStart) + 1;
    if (d < 0 || d >= 1000000) {
        r.windowStart = 0;
        r.windowFrames = 0;
        r.drops = 0;
        r.restart = 1;
        r.failed = 0;
    } else if (d >= 1000) {
        // The current frame is not in windowFrames yet. At rate 30, a frame 1000 ms after the
        // start gives d = 1001 and 30 expected; if 27 were delivered, 3 are added to drops. The
        // current frame then counts for the new window.
        const uint64_t expected = static_cast<uint64_t>(r.rate) * static_cast<uint64_t>(d) / 1000;
        if (expected > r.windowFrames)
            r.drops += static_cast<uint32_t>(expected - r.windowFrames);
        r.windowStart = t;
        r.windowFrames = 0;
    }
}

void StreamInTask::afterSend(Record& r, int result, uint32_t channel, uint32_t subChannel)
{
    // An input without a signal owes no frames, so its window is discarded instead of being
    // reported as drops.
    if (((videoPresent_.load() >> channel) & 1) == 0) {
        r.restart = 1;
        r.failed = 0;
        r.windowStart = 0;
        r.windowFrames = 0;
        r.drops = 0;
        return;
    }
    r.failed = result < 0 ? 1 : 0;
    // After a failed send the drops stay in the record until a later frame is delivered. The
    // failed frame itself is not counted, so it shows as missing when the window is judged.
    if (!r.restart && result >= 0) {
        const uint32_t d = r.drops;
        r.drops = 0;
        ++r.windowFrames;
        if (d != 0)
            sendEvent(channel, subChannel, EV_VIDEO_FRAMES_DROPPED, true, static_cast<int32_t>(d));
    }
}

void StreamInTask::fillCommon(VideoFrameDescriptor_t& d, uint32_t channel, uint32_t subChannel, uint64_t stampMs)
{
    d.channel = channel;
    d.subChannel = subChannel;
    // Adding the difference of the two clocks turns the monotonic stamp into wall time: a stamp 40
    // ms old becomes the current wall time less 40 ms.
    d.time = stampMs + wallClockMs() - monotonicMs();
    d.loss = ((videoPresent_.load() >> channel) & 1) == 0 ? 1 : 0;
    const uint32_t n = std::min(channel, mfw::kMaxChannels - 1);
    std::memcpy(&d.motionCount, analytics_[n], kAnalyticsBlock);
}

void StreamInTask::fillHeader(uint32_t channel, uint32_t subChannel, uint32_t length)
{
    auto* h = reinterpret_cast<MessageHeader_t*>(message_.get());
    std::memset(h, 0, sizeof *h);
    h->type = PT_VIDEO_FRAME;
    h->size = kFrameHead + length;
    h->command = CMD_VIDEO_FRAME;
    h->time = wallClockMs();
    h->cpu = BoardContext::instance().cpuId();
    h->channel = channel;
    h->subChannel = subChannel;
}

void StreamInTask::logOversize(uint32_t length)
{
    std::ostringstream s;
    s << "Video frame dropped because its size (" << length << "b) was to large";
    logStream(s, 4, 5);
}

int StreamInTask::processFrames()
{
    frames_.clear();
    mfw::media().takeRawFrames(frames_);
    const int r = sendFrames(frames_);
    // The pieces sent point into these frames, so they go back only after sendFrames() is done,
    // whatever its result.
    mfw::media().giveBackRawFrames();
    return r;
}

int StreamInTask::sendFrames(const std::vector<mfw::RawFrame>& frames)
{
    if (frames.empty())
        return 0;
    auto* d = reinterpret_cast<VideoFrameDescriptor_t*>(message_.get() + sizeof(MessageHeader_t));
    auto* h = reinterpret_cast<MessageHeader_t*>(message_.get());
    for (const mfw::RawFrame& f : frames) {
        if (f.channel >= streams_)
            continue;
        // Held across the send, so a setter cannot reset the record between its accounting and its
        // result.
        std::lock_guard<std::mutex> lock(mutex_);
        Record& rec = records_[f.channel];
        uint32_t channel, sub;
        streamChannel(f.channel, channel, sub);
        const uint64_t plane = static_cast<uint64_t>(f.pitch) * f.height;
        const uint64_t length64 = plane + plane / 2;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(length64, 0xFFFFFFFFu));
        fillHeader(channel, sub, length);
        d->stride = f.pitch;
        d->width = f.width;
        d->height = f.height;
        d->length = length;
        d->codec = VCODEC_RAW;
        d->frameType = 1;
        fillCommon(*d, channel, sub, f.timeMs);
        dropAccounting(rec, f.timeMs);
        d->seq = rec.seq;
        d->drops = rec.drops;
        // A padded picture travels without its padding: what must fit the
        // message is what is sent.
        const bool padded = f.pitch > f.width && f.height != 0;
        // A 1920 x 1080 picture with pitch 2048 takes 3317760 bytes in memory, but 3110400 are
        // sent.
        const uint64_t sent = padded ? static_cast<uint64_t>(f.width) * f.height * 3 / 2 : length64;
        int r;
        if (sent > kMaxData) {
            logOversize(padded ? static_cast<uint32_t>(sent) : length);
            r = IPC_INVALID_ARGUMENT;
        } else if (f.height == 0) {
            pieces_[0] = IpcPiece{message_.get(), kFrameHead};
            r = video_.send(pieces_.get(), 1, 0);
        } else if (padded) {
            // Line by line: the padding stays on the board. A picture of more
            // lines than the list holds cannot be gathered and is refused.
            if (f.height > kMaxLines) {
                logOversize(static_cast<uint32_t>(sent));
                r = IPC_INVALID_ARGUMENT;
            } else {
                // One piece for the head and one for each line: 1080 lines need 1 + 1080 + 540 =
                // 1621 pieces.
                uint32_t n = 0;
                pieces_[n++] = IpcPiece{message_.get(), kFrameHead};
                for (uint32_t y = 0; y < f.height; ++y)
                    pieces_[n++] = IpcPiece{f.luma + static_cast<size_t>(y) * f.pitch, f.width};
                for (uint32_t y = 0; y < f.height / 2; ++y)
                    pieces_[n++] = IpcPiece{f.chroma + static_cast<size_t>(y) * f.pitch, f.width};
                // The header and descriptor still hold the padded size. The first piece points at
                // them, so they must be corrected before the send.
                d->length = f.height * f.width * 3 / 2;
                d->stride = f.width;
                h->size = kFrameHead + d->length;
                r = video_.send(pieces_.get(), n, 0);
            }
        } else {
            pieces_[0] = IpcPiece{message_.get(), kFrameHead};
            pieces_[1] = IpcPiece{f.luma, static_cast<uint32_t>(plane)};
            pieces_[2] = IpcPiece{f.chroma, static_cast<uint32_t>(plane / 2)};
            r = video_.send(pieces_.get(), 3, 0);
        }
        afterSend(rec, r, channel, sub);
    }
    // The results of single sends end up in the records; the caller gets only that of the one
    // notify after the batch.
    return video_.notify();
}

int StreamInTask::processBitstreams()
{
    encoded_.clear();
    mfw::media().takeEncoded(encoded_);
    const int r = sendBitstreams(encoded_);
    mfw::media().giveBackEncoded();
    return r;
}

int StreamInTask::sendBitstreams(const std::vector<mfw::EncodedBuffer>& bufs)
{
    if (bufs.empty())
        return 0;
    auto* d = reinterpret_cast<VideoFrameDescriptor_t*>(message_.get() + sizeof(MessageHeader_t));
    for (const mfw::EncodedBuffer& b : bufs) {
        if (b.channel >= streams_)
            continue;
        uint32_t channel, sub;
        streamChannel(b.channel, channel, sub);
        const uint32_t length = b.filled;
        d->frameType = b.frameType == 0 ? 1 : b.frameType == 1 ? 2 : b.frameType == 2 ? 3 : 4;
        d->codec = b.codecType == 0 ? 2 : b.codecType == 2 ? 1 : 0;
        d->width = b.width;
        d->height = b.height;
        d->stride = 0;
        d->length = length;
        fillHeader(channel, sub, length);
        std::lock_guard<std::mutex> lock(mutex_);
        Record& rec = records_[b.channel];
        fillCommon(*d, channel, sub, b.timeMs);
        dropAccounting(rec, b.timeMs);
        d->seq = rec.seq;
        d->drops = rec.drops;
        // After a failed send or a reset, frames of other source types are skipped until failed is
        // cleared, as a delivered type 0 frame does. They were accounted above, so seq moves on
        // and they count as missing.
        if (b.frameType != 0 && rec.failed)
            continue;
        int r;
        if (length > kMaxData) {
            logOversize(length);
            r = IPC_INVALID_ARGUMENT;
        } else {
            pieces_[0] = IpcPiece{message_.get(), kFrameHead};
            pieces_[1] = IpcPiece{b.data, length};
            r = video_.send(pieces_.get(), 2, 0);
        }
        afterSend(rec, r, channel, sub);
    }
    return video_.notify();
}

// Analytics and events ------------------------------------------------------------

int StreamInTask::pollAnalytics()
{
    results_.clear();
    mfw::media().takeAnalytics(results_);
    for (const mfw::AnalyticsBuffer& a : results_) {
        // A record too short for the loops below is skipped, and the channel keeps its previous
        // block.
        if (a.channel >= channels_ || !a.record ||
            a.size < mfw::kAnalyticsCellsOffset + mfw::kAnalyticsBlocks * 8)
            continue;
        uint8_t* block = analytics_[a.channel];
        uint32_t count = 0;
        uint8_t* grid = block + 12;
        for (uint32_t r = 0; r < kMotionGridRows; ++r) {
            for (uint32_t c = 0; c < kMotionGridColumns; ++c) {
                uint32_t word;
                std::memcpy(&word, a.record + mfw::kAnalyticsCellsOffset + (r * kMotionGridColumns + c) * 8, 4);
                // Source cells lie row by row, 8 bytes each with the first 4 read, but the block
                // is ordered by column: row 2 of column 3 goes to index kMotionGridRows * 3 + 2.
                grid[kMotionGridRows * c + r] = word != 0 ? 1 : 0;
                count += word != 0 ? 1 : 0;
            }
        }
        std::memcpy(block, &count, 4);
        uint32_t status;
        std::memcpy(&status, a.record + 4, 4);
        const uint32_t tamper = status == 2 ? 1 : 0;
        uint32_t stored;
        std::memcpy(&stored, block + 4, 4);
        // Only a change is reported: starting from 0, the statuses 2, 2, 0 send two events, one
        // set and one cleared.
        if (tamper != stored) {
            std::memcpy(block + 4, &tamper, 4);
            sendEvent(a.channel, 0, EV_TAMPER, tamper != 0, static_cast<int32_t>(tamper));
        }
    }
    const int n = static_cast<int>(results_.size());
    mfw::media().giveBackAnalytics();
    return n;
}

void StreamInTask::sendEvent(uint32_t channel, uint32_t subChannel, uint32_t type, bool faulted, int32_t value)
{
    if (subChannel == kExtraStreamSubChannel)
        return;
    // Built in its own buffer: the setters report from the control task's
    // thread while this task may be building a frame in the message buffer.
    alignas(8) uint8_t buffer[kEventSize] = {};
    auto* h = reinterpret_cast<MessageHeader_t*>(buffer);
    h->type = PT_EVENT;
    h->size = kEventSize;
    h->command = 0;
    h->channel = channel;
    h->subChannel = subChannel;
    h->time = wallClockMs();
    h->cpu = BoardContext::instance().cpuId();
    auto* e = reinterpret_cast<MsgEvent_t*>(buffer + sizeof(MessageHeader_t));
    e->type = type;
    e->value = value;
    e->state = faulted ? 2 : 1;
    e->time = h->time;
    if (logEnabled(1)) {
        std::ostringstream s;
        s << "sent\n";
        printMessage(s, *reinterpret_cast<const Message_t*>(buffer));
        logStream(s, 1, 5);
    }
    notifier_.send(buffer, kEventSize, 10);
}

void StreamInTask::flushBuffers()
{
    // Each batch, the empty last one included, is given back before the next is taken.
    for (;;) {
        encoded_.clear();
        mfw::media().takeEncoded(encoded_);
        const bool empty = encoded_.empty();
        mfw::media().giveBackEncoded();
        if (empty)
            break;
    }
    for (;;) {
        frames_.clear();
        mfw::media().takeRawFrames(frames_);
        const bool empty = frames_.empty();
        mfw::media().giveBackRawFrames();
        if (empty)
            break;
    }
    for (;;) {
        results_.clear();
        mfw::media().takeAnalytics(results_);
        const bool empty = results_.empty();
        mfw::media().giveBackAnalytics();
        if (empty)
            break;
    }
    // This forgets the tamper flags too, so a channel that is still tampered with is reported
    // again.
    std::memset(analytics_, 0, sizeof analytics_);
}

int StreamInTask::onSettings()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Indexes from streams_ on belong to no stream that could report drops, so those records
        // are only reset.
        for (uint32_t i = 0; i < kRecords; ++i) {
            if (i < streams_)
                closeWindow(i);
            resetRecord(records_[i]);
        }
    }
    flushBuffers();
    // The full report below tells every input's state, so the refresh only learns the inputs:
    // reporting its changes too would tell each changed input twice, and every input with a
    // signal twice at the task's first start, when no input is known yet.
    refreshVideoStatus(false);
    // If the query failed, this is the mask known before, and it is still reported for every
    // input.
    const uint32_t mask = videoPresent_.load();
    for (uint32_t n = 0; n < channels_; ++n) {
        const bool present = ((mask >> n) & 1) != 0;
        sendEvent(n, 0, EV_VIDEO_LOSS, !present, present ? 1 : 0);
    }
    return 0;
}

int StreamInTask::onStop()
{
    {
        // Closing leaves restart set, so a later onSettings() does not report the same drops
        // again.
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint32_t i = 0; i < streams_; ++i)
            closeWindow(i);
    }
    return task::onStop();
}

}  // namespace kcap
