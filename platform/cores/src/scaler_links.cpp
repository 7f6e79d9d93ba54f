// The VPSS scaler kinds and the null source: the scaler (one input queue,
// one output queue, a size by ratio or explicit per channel, a frame-rate
// ratio), the multi-pass scaler (frames pass unchanged) and the null source
// (blank frames of the channels its record describes).
#include "core.h"
#include "frame_link.h"
#include "link_table.h"
#include "work_pool.h"

#include "coreipc/core.h"
#include "link_api/mpSclrLink.h"
#include "link_api/nullSrcLink.h"
#include "link_api/sclrLink.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>

namespace cores {

namespace {

// The copy works at any alignment of the block. Nothing here checks the offset, so callers compare
// b.size with the command's size first.
uint32_t word(const Block& b, uint32_t off)
{
    uint32_t w;
    std::memcpy(&w, b.data + off, 4);
    return w;
}

// A side below this keeps the input's.
constexpr uint32_t kMinSide = 16;
constexpr uint32_t kScalerBufsPerCh = 4;

// Passes out of every in frames (in 0 or out >= in: every frame).
struct RateGate {
    // acc carries the part of a pass left over from earlier frames. It stays below in, because out
    // < in whenever it is used.
    uint32_t in = 0, out = 0, acc = 0;
    bool pass()
    {
        if (in == 0 || out >= in)
            return true;
        // With in 30 and out 12, acc runs 12, 24, 36: the third frame passes and leaves 6. Then 18
        // and 30 let the fifth pass and leave 0, so 2 frames of 5 pass, evenly spread. With out 0
        // no frame passes.
        acc += out;
        if (acc >= in) {
            acc -= in;
            return true;
        }
        return false;
    }
};

// ---- scaler ------------------------------------------------------------------------------------
// Record: SclrLink_CreateParams. Mode 3: the output is scaling word 1 wide and
// word 2 high; any other mode scales by ratios: width by words 1 / 2, height
// by words 3 / 4.
// Commands (per channel, SCLR_LINK_CMD_*): enable / disable a stream, the
// frame rates, set / read the output size, and 7007 {channel, value}; the
// statistics prints (enable without a block, and print) are the
// framework's.
class ScalerLink : public FrameLink {
public:
    ScalerLink(Framework& fw, const LinkEntry& e) : FrameLink(fw, e), pools_(fw) {}

    static constexpr uint32_t kModeSize = 3;

    // Copies the record, refuses unusable ratios, then sets up the queue, the channels and the
    // buffers. A channel starts enabled, with the record's frame rates and no size of its own, so
    // sizes set by command do not outlive a new create.
    int32_t create(const Block& prm) override
    {
        SclrLink_CreateParams p;
        std::memcpy(&p, prm.data, sizeof p);
        prev_ = p.inQueParams.prevLinkId;
        prevQue_ = p.inQueParams.prevLinkQueId;
        mode_ = p.scaleMode;
        std::memcpy(scaling_, p.scaleWord, sizeof scaling_);
        // outSize divides by words 2 and 4, so a zero must be stopped here. In mode 3 they are no
        // divisors, and word 4 is not used.
        if (mode_ != kModeSize && (scaling_[2] == 0 || scaling_[4] == 0))
            return kErrInvalidParam;  // a ratio over 0
        // A ratio may enlarge a side at most 16 times: 16 / 1 is accepted, 17 / 1 refused.
        if (mode_ != kModeSize && (scaling_[1] > 16 * scaling_[2] || scaling_[3] > 16 * scaling_[4]))
            return kErrInvalidParam;
        setQueues({p.outQueParams.nextLink}, 1);
        // Derived from 3, one less than the 4 buffers a channel gets from the pool.
        queues_[0].perCh = queueFramesPerCh(kScalerBufsPerCh - 1);
        for (Channel& c : ch_) {
            c = Channel{};
            c.rate.in = p.inputFrameRate;
            c.rate.out = p.outputFrameRate;
        }
        // The input may have no channels yet. The loop below then reserves nothing, and newData
        // asks the pools for buffers by the size of the frames that arrive.
        refreshInput();
        // The buffers of the sizes the input describes now.
        for (uint32_t c = 0; c < numCh_; ++c) {
            uint32_t w, h;
            outSize(c, in_.chInfo[c].width, in_.chInfo[c].height, &w, &h);
            if (queues_[0].next != SYSTEM_LINK_ID_INVALID && !pools_.reserve(nv12Bytes(w, h), kScalerBufsPerCh)) {
                pools_.freeAll();
                trace("no memory for its frame buffers");
                return kErrNoMemory;
            }
        }
        return kOk;
    }

    void remove() override
    {
        // Queued frames are buffers of the pools, so the queues are emptied while that memory
        // still exists.
        dropQueues();
        pools_.freeAll();
    }

    uint32_t prevLinkId() const override { return prev_; }

    // Passes on the input's channel descriptions with the size replaced by the output's. The size
    // of the last frame received counts before the described one, which serves until a first frame
    // has come.
    int32_t getInfo(System_LinkInfo* info) override
    {
        refreshInput();
        info->numQue = 1;
        info->queInfo[0].numCh = numCh_;
        for (uint32_t c = 0; c < numCh_; ++c) {
            uint32_t w, h;
            outSize(c, lastW_[c] ? lastW_[c] : in_.chInfo[c].width, lastH_[c] ? lastH_[c] : in_.chInfo[c].height, &w, &h);
            info->queInfo[0].chInfo[c] = in_.chInfo[c];
            describe(&info->queInfo[0].chInfo[c], w, h, w);
        }
        return kOk;
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        switch (cmd) {
        case SCLR_LINK_CMD_ENABLE_CHANNEL:
        case SCLR_LINK_CMD_DISABLE_CHANNEL: {
            // An empty block must be told apart before the size check, which would answer
            // kErrBlockSize and hide the print from the framework.
            if (cmd == SCLR_LINK_CMD_ENABLE_CHANNEL && b.size == 0)
                return kErrUnknownCommand;  // the statistics print of the same number
            if (b.size != 8)
                return kErrBlockSize;
            const uint32_t c = word(b, 0);
            if (c >= SYSTEM_MAX_CH_PER_OUT_QUE)
                return kErrInvalidParam;
            ch_[c].enabled = cmd == SCLR_LINK_CMD_ENABLE_CHANNEL;
            return kOk;
        }
        case SCLR_LINK_CMD_SET_FRAME_RATE: {
            if (b.size != 12)
                return kErrBlockSize;
            const uint32_t c = word(b, 0), in = word(b, 4), out = word(b, 8);
            if (c >= SYSTEM_MAX_CH_PER_OUT_QUE)
                return kErrInvalidParam;
            // Replaces the whole gate, so the count starts again at 0 and nothing is carried over
            // from the old ratio. An in of 0 lets every frame pass.
            ch_[c].rate = RateGate{in, out, 0};
            return kOk;
        }
        case SCLR_LINK_CMD_SET_OUTPUTRESOLUTION:
        case SCLR_LINK_CMD_GET_OUTPUTRESOLUTION: {
            // Both commands carry six words. Setting reads the first three, while reading needs
            // room for the full reply, which overwrites the request in the same block.
            if (b.size != 24)
                return kErrBlockSize;
            const uint32_t c = word(b, 0);
            if (c >= SYSTEM_MAX_CH_PER_OUT_QUE)
                return kErrInvalidParam;
            if (cmd == SCLR_LINK_CMD_SET_OUTPUTRESOLUTION) {
                const uint32_t w = word(b, 4), h = word(b, 8);
                if (w > SYSTEM_MAX_FRAME_SIDE || h > SYSTEM_MAX_FRAME_SIDE)
                    return kErrInvalidParam;
                // Takes effect with the channel's next frame, since newData works out the size for
                // each frame. 0 x 0 returns to the record's size; with only one side set, outSize
                // falls back to the input's size.
                ch_[c].width = w;
                ch_[c].height = h;
                return kOk;
            }
            refreshInput();
            // A channel the input does not have is answered with 0 x 0 and kOk, not with an error.
            uint32_t w = 0, h = 0;
            if (c < numCh_)
                outSize(c, lastW_[c] ? lastW_[c] : in_.chInfo[c].width, lastH_[c] ? lastH_[c] : in_.chInfo[c].height, &w, &h);
            const uint32_t reply[6] = {c, w, h, w, w, 0};
            std::memcpy(b.data, reply, sizeof reply);
            return kOk;
        }
        case SCLR_LINK_CMD_7007:
            if (b.size != 8)
                return kErrBlockSize;
            return word(b, 0) < SYSTEM_MAX_CH_PER_OUT_QUE ? kOk : kErrInvalidParam;
        default:
            return kErrUnknownCommand;
        }
    }

    // Works in three passes over one batch: choose the frames and get their buffers, scale them
    // all in parallel, then queue them in order of arrival. While the link is stalled it returns
    // before fetching, so the frames stay with the previous link.
    void newData() override
    {
        if (stalled())
            return;
        Link* prev = framework().link(prev_);
        if (!prev)
            return;
        BufferList in;
        if (prev->getFullBuffers(prevQue_, &in) < 0 || in.elems.empty())
            return;
        coreipc::CoreView& v = framework().view();
        struct Job {
            Nv12 src, dst;
            Frame* f;
            uint32_t ch;
        };
        std::vector<Job> jobs;
        for (void* e : in.elems) {
            const auto* src = static_cast<const System_IpcFramesListElem*>(e);
            ++stats().framesIn;
            const uint32_t c = src->channelNum;
            Nv12 pic;
            // The channel number comes from the frame and indexes the arrays below, so its range
            // is tested first. A dropped frame still goes back with the rest of the batch.
            if (c >= SYSTEM_MAX_CH_PER_OUT_QUE || channelStalled(c) || !framePicture(v, *src, &pic)) {
                ++stats().framesDropped;
                continue;
            }
            // Noted before the gates below, so getInfo and the size query follow the input even
            // while the channel is disabled or its frames are held back by the rate.
            lastW_[c] = uint32_t(pic.width);
            lastH_[c] = uint32_t(pic.height);
            // The order matters: a disabled channel does not advance its rate gate, but one
            // without a consumer does. Frames left out here are intended and not counted as
            // dropped.
            if (!ch_[c].enabled || !ch_[c].rate.pass() || !hasConsumer(0))
                continue;
            uint32_t w, h;
            outSize(c, uint32_t(pic.width), uint32_t(pic.height), &w, &h);
            Frame* f = pools_.get(c, nv12Bytes(w, h), kScalerBufsPerCh);
            // Every buffer of the channel is in use. The frame is given up rather than waited for,
            // and counted for both the queue and the link.
            if (!f) {
                ++queues_[0].dropped;
                ++stats().framesDropped;
                continue;
            }
            layOut(v, f, w, h, w, h);
            f->elem.channelNum = c;
            f->elem.captureTimeLow = src->captureTimeLow;
            f->elem.captureTimeHigh = src->captureTimeHigh;
            jobs.push_back(Job{pic, pictureOf(v, f, w, h, w), f, c});
        }
        // Each job writes only its own output buffer, so the jobs need no lock. The steps after it
        // rely on all scaling being finished when parallelFor returns.
        parallelFor(jobs.size(), [&](size_t i) { scale(jobs[i].src, jobs[i].dst); });
        for (const Job& j : jobs)
            emit(0, j.ch, j.f);
        // Returns the whole batch, skipped and dropped frames included. It must come after the
        // scaling, because the jobs read straight from the input frames' memory.
        prev->putEmptyBuffers(prevQue_, in);
        notifyNext();
    }

protected:
    void release(Frame* f) override { pools_.put(f); }

private:
    struct Channel {
        bool enabled = true;
        uint32_t width = 0, height = 0;  // set by SCLR_LINK_CMD_SET_OUTPUTRESOLUTION; 0: the record's size
        RateGate rate;
    };

    // The input's description, asked again until it has channels.
    void refreshInput()
    {
        // Once channels are known the description is kept. Later changes of the picture size are
        // followed through lastW_ and lastH_ instead.
        if (numCh_)
            return;
        std::memset(&in_, 0, sizeof in_);
        numCh_ = channelsOf(framework(), prev_, prevQue_, &in_);
    }

    // The output size of channel c for an input picture of inW x inH: even
    // sides; a side too small keeps the input's.
    void outSize(uint32_t c, uint32_t inW, uint32_t inH, uint32_t* w, uint32_t* h) const
    {
        // 64 bits, so that side times ratio word cannot wrap before the division.
        uint64_t ow, oh;
        // A size set by command goes before the record, in either mode. One nonzero side is enough
        // to choose this branch.
        if (ch_[c].width || ch_[c].height) {
            ow = ch_[c].width;
            oh = ch_[c].height;
        } else if (mode_ == kModeSize) {
            ow = scaling_[1];
            oh = scaling_[2];
        } else {
            // With words 1 / 2 for both sides, a 704 x 576 input gives 352 x 288. The division
            // rounds down.
            ow = uint64_t(inW) * scaling_[1] / scaling_[2];
            oh = uint64_t(inH) * scaling_[3] / scaling_[4];
        }
        // One side below 16 sends both back to the input's, so the output does not mix a scaled
        // side with an unscaled one. The sides are then limited to the largest frame side and made
        // even, as NV12 keeps one chroma pair for 2 x 2 pixels: 353 becomes 352.
        if (ow < kMinSide || oh < kMinSide) {
            ow = inW;
            oh = inH;
        }
        *w = std::min<uint32_t>(uint32_t(ow), SYSTEM_MAX_FRAME_SIDE) & ~1u;
        *h = std::min<uint32_t>(uint32_t(oh), SYSTEM_MAX_FRAME_SIDE) & ~1u;
    }

    BufferPools pools_;
    uint32_t prev_ = SYSTEM_LINK_ID_INVALID, prevQue_ = 0;
    uint32_t mode_ = 0;
    uint32_t scaling_[6] = {};
    uint32_t numCh_ = 0;
    System_LinkQueInfo in_{};
    Channel ch_[SYSTEM_MAX_CH_PER_OUT_QUE];
    uint32_t lastW_[SYSTEM_MAX_CH_PER_OUT_QUE] = {}, lastH_[SYSTEM_MAX_CH_PER_OUT_QUE] = {};
};

// ---- multi-pass scaler ---------------------------------------------------------------------------
// Record: MpSclrLink_CreateParams. Frames pass unchanged; MP_SCLR_LINK_CMD_SET_FWD_CROP {enable, channel} switches
// the forwarded crop, which a pass-through leaves as it is; MP_SCLR_LINK_CMD_PRINT_STATISTICS is the statistics print.
class MpScalerLink : public ForwardLink {
public:
    using ForwardLink::ForwardLink;

    // Sets up one input and one output queue. The link has no frame pool of its own, since it
    // hands on the frames it receives.
    int32_t create(const Block& prm) override
    {
        MpSclrLink_CreateParams p;
        std::memcpy(&p, prm.data, sizeof p);
        inputs_ = {Input{p.inQueParams.prevLinkId, p.inQueParams.prevLinkQueId}};
        setQueues({p.outQueParams.nextLink}, queueFramesPerCh(2));
        return kOk;
    }

    // The input list is empty until create has run, hence the invalid id.
    uint32_t prevLinkId() const override { return inputs_.empty() ? SYSTEM_LINK_ID_INVALID : inputs_[0].link; }

    // Asks the previous link anew at each call and returns its description as it is, because size
    // and format do not change on the way. The zeroed copy stands for no channels if nothing is
    // filled in.
    int32_t getInfo(System_LinkInfo* info) override
    {
        System_LinkQueInfo in;
        std::memset(&in, 0, sizeof in);
        channelsOf(framework(), inputs_[0].link, inputs_[0].queue, &in);
        info->numQue = 1;
        info->queInfo[0] = in;
        return kOk;
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        if (cmd != MP_SCLR_LINK_CMD_SET_FWD_CROP)
            return kErrUnknownCommand;
        if (b.size != 8)
            return kErrBlockSize;
        // The channel is the second word here, after the enable flag, unlike the scaler's
        // commands.
        return word(b, 4) < SYSTEM_MAX_CH_PER_OUT_QUE ? kOk : kErrInvalidParam;
    }

protected:
    // Each frame goes to output queue 0 under the channel number it came with.
    void route(uint32_t, uint32_t channel, std::vector<Route>* out) override { out->push_back(Route{0, channel}); }
};

// ---- null source -------------------------------------------------------------------------------
// Record: NullSrcLink_CreateParams, its word at +3080 the frame interval in
// ms. While started it
// puts a blank frame of each channel's size into its queue every interval.
class NullSourceLink : public FrameLink {
public:
    NullSourceLink(Framework& fw, const LinkEntry& e) : FrameLink(fw, e), pools_(fw) {}

    static constexpr uint32_t kBufsPerCh = 2;

    int32_t create(const Block& prm) override
    {
        // The record is more than 3 KB long, as its interval word lies at +3080, so it is kept on
        // the heap instead of the stack.
        auto p = std::make_unique<NullSrcLink_CreateParams>();
        std::memcpy(p.get(), prm.data, sizeof *p);
        numCh_ = p->numCh;
        intervalMs_ = p->word3080;
        // The count is checked before it bounds the loop over chInfo. An interval of 0 would make
        // newData due at every call.
        if (numCh_ > NULL_SRC_LINK_MAX_CH || intervalMs_ == 0)
            return kErrInvalidParam;
        std::memset(&info_, 0, sizeof info_);
        info_.numCh = numCh_;
        for (uint32_t c = 0; c < numCh_; ++c) {
            const System_LinkChInfo& d = info_.chInfo[c] = p->chInfo[c];
            // A side may be 0, which means the channel makes no frames. A side of 1 is refused,
            // because rounding to even would turn it into 0.
            if (d.width > SYSTEM_MAX_FRAME_SIDE || d.height > SYSTEM_MAX_FRAME_SIDE || (d.width && d.width < 2) ||
                (d.height && d.height < 2))
                return kErrInvalidParam;
        }
        setQueues({p->outQueParams.nextLink}, queueFramesPerCh(kBufsPerCh));
        // A second loop, as it needs the queue made by setQueues and should reserve nothing until
        // all the channels have been accepted.
        for (uint32_t c = 0; c < numCh_; ++c) {
            const System_LinkChInfo& d = info_.chInfo[c];
            if (d.width && d.height && queues_[0].next != SYSTEM_LINK_ID_INVALID &&
                !pools_.reserve(nv12Bytes(pitchOf(d), d.height & ~1u), kBufsPerCh)) {
                pools_.freeAll();
                trace("no memory for its frame buffers");
                return kErrNoMemory;
            }
        }
        return kOk;
    }

    // The first round is due at once. The wake leads to newData, which from then on arranges each
    // next call itself through wakeAt.
    int32_t start() override
    {
        next_ = std::chrono::steady_clock::now();
        running_ = true;
        framework().wake(linkId());
        return kOk;
    }

    // The next newData returns before wakeAt, which ends the cycle. Frames already queued stay
    // there.
    int32_t stop() override
    {
        running_ = false;
        return kOk;
    }

    void remove() override
    {
        running_ = false;
        dropQueues();
        pools_.freeAll();
        // The set knows buffers by address. Memory reserved later could reuse an address, and an
        // entry left over would let it go out without being drawn.
        blank_.clear();
    }

    uint32_t prevLinkId() const override { return SYSTEM_LINK_ID_INVALID; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 1;
        info->queInfo[0] = info_;
        return kOk;
    }

    // Acts when the round is due, and otherwise only asks to be woken again.
    void newData() override
    {
        if (!running_)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_ && !stalled()) {
            coreipc::CoreView& v = framework().view();
            // Read once, so that the frames of one round carry the same time on all channels.
            const uint64_t t = boardTimeMs();
            for (uint32_t c = 0; c < numCh_; ++c) {
                const System_LinkChInfo& d = info_.chInfo[c];
                if (!d.width || !d.height || !hasConsumer(0) || channelStalled(c))
                    continue;
                const uint32_t pitch = pitchOf(d), height = d.height & ~1u;
                Frame* f = pools_.get(c, nv12Bytes(pitch, height), kBufsPerCh);
                // Both buffers are still in use downstream. The channel misses this round, while
                // the others and the schedule go on.
                if (!f) {
                    ++stats().framesDropped;
                    continue;
                }
                layOut(v, f, d.width & ~1u, height, pitch, height);
                // The picture does not change, so a buffer is drawn on its first use only; later
                // rounds renew just its layout, channel and time.
                if (!blank_.count(f)) {
                    const Nv12 p = pictureOf(v, f, d.width & ~1u, height, pitch);
                    // Fills whole lines, padding included, with video black: luma 16, chroma 128.
                    // At pitch 704 and height 576 that is 405504 bytes of luma and half as many of
                    // chroma.
                    std::memset(p.y, 16, size_t(pitch) * height);
                    std::memset(p.uv, 128, size_t(pitch) * height / 2);
                    blank_.insert(f);
                }
                f->elem.channelNum = c;
                f->elem.captureTimeLow = static_cast<uint32_t>(t);
                f->elem.captureTimeHigh = static_cast<uint32_t>(t >> 32);
                emit(0, c, f);
            }
            notifyNext();
            // Counted from the planned time, not from now, so small delays do not add up. With 40
            // ms, a round due at 1000 and run at 1010 is followed by 1040; run at 1100, 1040 is
            // already past and the next is 1140.
            next_ += std::chrono::milliseconds(intervalMs_);
            if (next_ < now)
                next_ = now + std::chrono::milliseconds(intervalMs_);  // fell behind: no burst
        }
        framework().wakeAt(linkId(), next_);
    }

protected:
    void release(Frame* f) override { pools_.put(f); }

private:
    // Lines of the described pitch when it holds the width, else of the width.
    static uint32_t pitchOf(const System_LinkChInfo& d)
    {
        const uint32_t w = d.width & ~1u;
        // For a width of 703, made 702, a described pitch of 720 is used, while a pitch of 0 gives
        // 702. The upper limit keeps an absurd pitch from inflating the buffer size.
        return d.lineStride[0] >= w && d.lineStride[0] <= 2 * SYSTEM_MAX_FRAME_SIDE ? d.lineStride[0] : w;
    }

    BufferPools pools_;
    uint32_t numCh_ = 0, intervalMs_ = 0;
    System_LinkQueInfo info_{};
    bool running_ = false;
    std::chrono::steady_clock::time_point next_;
    std::set<Frame*> blank_;  // buffers drawn blank already
};

}  // namespace

// The classes above are local to this file, so these factories are the way to make them. Each kind
// name selects the link created for a table entry.
std::vector<std::pair<std::string, LinkFactory>> scalerLinkKinds()
{
    return {
        {kind::kScaler, [](Framework& fw, const LinkEntry& e) { return std::make_unique<ScalerLink>(fw, e); }},
        {kind::kMpScaler, [](Framework& fw, const LinkEntry& e) { return std::make_unique<MpScalerLink>(fw, e); }},
        {kind::kNullSource, [](Framework& fw, const LinkEntry& e) { return std::make_unique<NullSourceLink>(fw, e); }},
    };
}

}  // namespace cores
