// The VPSS frame-path link kinds: capture, select, DEI, merge, dup and NSF.
// Each takes frames only from its own input queue(s) and acts only through
// its core's view; only the capture draws pictures and stamps.
#include "core.h"
#include "frame_link.h"
#include "latency_trace.h"
#include "work_pool.h"
#include "link_table.h"

#include "boardmodels/i2c.h"
#include "boardmodels/inputs.h"
#include "boardmodels/models.h"
#include "boardmodels/video_decoders.h"
#include "coreipc/core.h"
#include "link_api/captureLink.h"
#include "link_api/deiLink.h"
#include "link_api/dupLink.h"
#include "link_api/mergeLink.h"
#include "link_api/nsfLink.h"
#include "link_api/selectLink.h"
#include "boardsys/sys.h"
#include "stamp/stamp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace cores {

namespace {

constexpr uint32_t kDefaultBufsPerCh = 4;
constexpr uint32_t kCaptureWidth = 720;
constexpr uint32_t kPalHeight = 576, kNtscHeight = 480;
constexpr uint32_t kI2cBus = 2;

template <class T>
bool readRecord(const Block& prm, T* out)
{
    if (prm.size != sizeof(T))
        return false;
    std::memcpy(out, prm.data, sizeof(T));
    return true;
}

// The board channel of this processor's first input: 16 on the second
// processor of a board (its CPU id register, as the board program reads it),
// else 0.
constexpr uint32_t kInputsPerProcessor = 16;
uint32_t firstBoardChannel()
{
    std::ifstream mem(boardsys::path("/dev/mem"), std::ios::binary);
    char reg[2] = {};
    if (!mem.seekg(static_cast<std::streamoff>(boardmodels::kCpuIdAddress)) || !mem.read(reg, sizeof reg))
        return 0;
    return reg[1] == 2 ? kInputsPerProcessor : 0;
}

uint32_t nv12Bytes(uint32_t pitch, uint32_t height) { return pitch * height + pitch * ((height + 1) / 2); }

// Fills a channel description of an NV12 picture.
void describe(System_LinkChInfo* c, uint32_t width, uint32_t height, uint32_t pitch)
{
    std::memset(c, 0, sizeof *c);
    c->pixelFormat = SYSTEM_DF_YUV420SP_UV;
    c->memType = SYSTEM_MT_NONTILEDMEM;
    c->width = width;
    c->height = height;
    c->lineStride[0] = pitch;
    c->lineStride[1] = pitch;
}

// Points a frame's element at its buffer laid out for maxHeight lines of
// pitch bytes, describing a picture of width x height.
void layOut(coreipc::CoreView& v, Frame* f, uint32_t width, uint32_t height, uint32_t pitch, uint32_t maxHeight)
{
    uint32_t phys = 0;
    v.toPhys(v.ptr(f->srptr), &phys);
    std::memset(&f->elem, 0, sizeof f->elem);
    f->elem.addr[0][0] = f->elem.phyAddr[0][0] = phys;
    f->elem.addr[0][1] = f->elem.phyAddr[0][1] = phys + pitch * maxHeight;
    setFrameWord(f->elem, SYSTEM_FRAMEBUF_OFFSET_WIDTH, width);
    setFrameWord(f->elem, SYSTEM_FRAMEBUF_OFFSET_HEIGHT, height);
    setFrameWord(f->elem, SYSTEM_FRAMEBUF_OFFSET_PITCH, pitch);
}

Nv12 pictureOf(coreipc::CoreView& v, const Frame* f, uint32_t width, uint32_t height, uint32_t pitch)
{
    return Nv12{static_cast<uint8_t*>(v.phys(f->elem.addr[0][0])), static_cast<uint8_t*>(v.phys(f->elem.addr[0][1])),
                int(width), int(height), int(pitch)};
}

// ---- capture -----------------------------------------------------------------------------------
// Settings: capture_time_scale=N makes N times as many pictures a second
// (tests; below 1 fewer, down to 1/100), capture_bufs_per_ch the buffers of
// a channel when the record leaves it open.
class CaptureLink : public FrameLink {
public:
    CaptureLink(Framework& fw, const LinkEntry& e) : FrameLink(fw, e), pools_(fw) {}

    int32_t create(const Block& prm) override
    {
        if (!readRecord(prm, &prm_))
            return kErrBlockSize;
        if (prm_.numVipInst == 0 || prm_.numVipInst > CAPTURE_LINK_MAX_VIP_INST)
            return kErrInvalidParam;
        // The ports' channels one after the other; the queues up to the
        // highest a port's output names.
        numCh_ = 0;
        uint32_t numQue = 1;
        for (uint32_t k = 0; k < prm_.numVipInst; ++k) {
            const CaptureLink_VipInstParams& port = prm_.vipInst[k];
            numCh_ += port.standard == CAPTURE_STD_MUX_4CH_D1 ? 4 : 1;
            for (uint32_t o = 0; o < std::min<uint32_t>(port.numOutput, CAPTURE_LINK_MAX_OUTPUT_PER_INST); ++o) {
                if (port.outParams[o].outQueId >= CAPTURE_LINK_MAX_OUT_QUE)
                    return kErrInvalidParam;
                numQue = std::max(numQue, port.outParams[o].outQueId + 1);
            }
        }
        std::vector<uint32_t> next;
        for (uint32_t q = 0; q < numQue; ++q)
            next.push_back(prm_.outQueParams[q].nextLink);
        bufsPerCh_ = static_cast<uint32_t>(std::strtoul(framework().setting("capture_bufs_per_ch", "4").c_str(), nullptr, 0));
        bufsPerCh_ = std::max<uint32_t>(2, bufsPerCh_);
        setQueues(next, queueFramesPerCh(bufsPerCh_ - 1));
        ch_.assign(numCh_, Channel{});
        firstBoardChannel_ = firstBoardChannel();
        scale_ = std::strtod(framework().setting("capture_time_scale", "1").c_str(), nullptr);
        if (!(scale_ >= kMinTimeScale))
            scale_ = scale_ > 0 ? kMinTimeScale : 1.0;
        if (!pools_.reserve(nv12Bytes(kCaptureWidth, kPalHeight), numCh_ * bufsPerCh_)) {
            pools_.freeAll();
            trace("no memory for its frame buffers");
            return kErrNoMemory;
        }
        return kOk;
    }

    int32_t start() override
    {
        const uint64_t now = boardTimeMs();
        for (Channel& c : ch_) {
            c.t0 = now;
            c.made = 0;
        }
        framework().setPolling(linkId(), true);
        return kOk;
    }

    int32_t stop() override
    {
        framework().setPolling(linkId(), false);
        return kOk;
    }

    void remove() override
    {
        framework().setPolling(linkId(), false);
        dropQueues();
        pools_.freeAll();
    }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = static_cast<uint32_t>(queues_.size());
        for (uint32_t q = 0; q < queues_.size(); ++q) {
            info->queInfo[q].numCh = numCh_;
            for (uint32_t c = 0; c < numCh_; ++c)
                describe(&info->queInfo[q].chInfo[c], kCaptureWidth, prm_.isPalMode ? kPalHeight : kNtscHeight, kCaptureWidth);
        }
        return kOk;
    }

    uint32_t prevLinkId() const override { return SYSTEM_LINK_ID_INVALID; }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        switch (cmd) {
        case CAPTURE_LINK_CMD_DETECT_VIDEO:
            return b.size ? kErrBlockSize : kOk;
        case CAPTURE_LINK_CMD_CONFIGURE_BLIND_INFO: {
            CaptureLink_BlindInfo bi;
            if (!readRecord(b, &bi))
                return kErrBlockSize;
            if (bi.channelId >= numCh_ || bi.numBlindArea > CAPTURE_LINK_MAX_BLIND_AREA_PER_CHNL)
                return kErrInvalidParam;
            std::vector<MaskWindow> masks;
            for (const CaptureLink_BlindWin& w : bi.win) {
                if (!w.enableWin || w.width == 0 || w.height == 0)
                    continue;
                if (w.startX > 4 * kCaptureWidth || w.width > 4 * kCaptureWidth || w.startY > kPalHeight || w.height > kPalHeight)
                    return kErrInvalidParam;
                // Rows are in lines of one field; the colour is a YUYV word.
                MaskWindow m;
                m.x = int(w.startX);
                m.y = int(w.startY) * 2;
                m.width = int(w.width);
                m.height = int(w.height) * 2;
                m.luma = static_cast<uint8_t>(w.fillColorYUYV & 0xFF);
                m.cb = static_cast<uint8_t>((w.fillColorYUYV >> 8) & 0xFF);
                m.cr = static_cast<uint8_t>((w.fillColorYUYV >> 24) & 0xFF);
                masks.push_back(m);
            }
            ch_[bi.channelId].masks = masks;
            return kOk;
        }
        case CAPTURE_LINK_CMD_SET_EXTRA_FRAMES_CH:
            return b.size == sizeof(CaptureLink_Cmd100CParams) ? kOk : kErrBlockSize;
        case CAPTURE_LINK_CMD_SET_CAPTURE_PARAMS:
            return b.size == sizeof(CaptureLink_Cmd100FParams) ? kOk : kErrBlockSize;
        default:
            return kErrUnknownCommand;
        }
    }

    // Polled: the pictures whose time has come.
    void newData() override
    {
        if (stalled())
            return;
        const uint64_t now = boardTimeMs();
        coreipc::CoreView& v = framework().view();
        std::vector<boardmodels::InputState> in(ch_.size());
        std::vector<uint64_t> due(ch_.size());
        std::vector<double> fps(ch_.size());
        for (uint32_t ch = 0; ch < ch_.size(); ++ch) {
            Channel& c = ch_[ch];
            in[ch] = boardmodels::boardInputs().state(ch);
            fps[ch] = (in[ch].pal ? 25.0 : 30.0) * scale_;
            due[ch] = static_cast<uint64_t>(double(now - c.t0) * fps[ch] / 1000.0);
            if (due[ch] > c.made + 2) {
                // Fell behind: the missed pictures are not made; their
                // numbers are skipped, so the stamps show the gap.
                c.frame += due[ch] - 2 - c.made;
                c.made = due[ch] - 2;
            }
        }
        // A round makes at most one picture a channel, the channels' pictures
        // side by side, and hands them on.
        std::vector<Drawing> round;
        for (bool any = true; any;) {
            any = false;
            round.clear();
            for (uint32_t ch = 0; ch < ch_.size(); ++ch) {
                Channel& c = ch_[ch];
                if (c.made >= due[ch])
                    continue;
                ++c.made;
                any = true;
                if (channelStalled(ch)) {
                    ++c.frame;
                    ++stats().framesDropped;
                    continue;
                }
                // A picture carries the time of its slot, as the input's
                // frame clock gave it, however late it is made.
                Drawing d;
                if (preparePicture(v, ch, in[ch], c.t0 + static_cast<uint64_t>(double(c.made) * 1000.0 / fps[ch] + 0.5), &d))
                    round.push_back(d);
            }
            parallelFor(round.size(), [&](size_t i) { draw(round[i]); });
            for (const Drawing& d : round) {
                emit(0, d.ch, d.f);
                if (latency::on())
                    latency::record("VPSS-M3 capture made", d.time);
            }
            notifyNext();
        }
        // Woken again when the next picture of any channel is due, not at the next poll.
        double next = 0;
        for (uint32_t ch = 0; ch < ch_.size(); ++ch) {
            const double t = double(ch_[ch].t0) + std::ceil(double(ch_[ch].made + 1) * 1000.0 / fps[ch]);
            if (ch == 0 || t < next)
                next = t;
        }
        if (!ch_.empty())
            framework().wakeAt(linkId(), std::chrono::steady_clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(next))));
    }

    int32_t putEmptyBuffers(uint32_t queue, const BufferList& in) override { return FrameLink::putEmptyBuffers(queue, in); }

protected:
    void release(Frame* f) override { pools_.put(f); }

private:
    struct Channel {
        uint64_t t0 = 0, made = 0;
        uint64_t frame = 0;  // pictures of the input so far: the stamp's frame number
        std::vector<MaskWindow> masks;
        std::vector<uint8_t> background;  // NV12 at the capture pitch
        uint32_t bgHeight = 0;
        bool bgCovered = false;
        ColourControls bgColour;
    };

    // One picture of a round: its frame laid out and stamped with its time, the
    // picture still to be drawn.
    struct Drawing {
        Frame* f = nullptr;
        uint32_t ch = 0;
        uint64_t time = 0;
        Nv12 pic;
        Scene scene;
        uint8_t boxLuma = kBoxLuma;
    };

    bool preparePicture(coreipc::CoreView& v, uint32_t ch, const boardmodels::InputState& in, uint64_t time, Drawing* d)
    {
        Channel& c = ch_[ch];
        const uint32_t height = in.pal ? kPalHeight : kNtscHeight;
        const uint64_t frame = c.frame++;
        Frame* f = pools_.get(ch, nv12Bytes(kCaptureWidth, kPalHeight), bufsPerCh_);
        if (!f) {
            ++stats().framesDropped;
            return false;
        }
        layOut(v, f, kCaptureWidth, height, kCaptureWidth, kPalHeight);
        d->f = f;
        d->ch = ch;
        d->time = time;
        d->pic = pictureOf(v, f, kCaptureWidth, height, kCaptureWidth);
        Scene& s = d->scene;
        s.channel = ch;
        s.frame = frame;
        s.present = in.present;
        s.motion = in.motion;
        s.covered = in.covered;
        if (in.present) {
            // The background (pattern or uniform level, colour applied) is
            // drawn once for the input's state; each picture copies it and
            // adds the box, the masks and the stamp.
            const ColourControls cc = colourOf(ch);
            if (c.background.empty() || c.bgHeight != height || c.bgCovered != in.covered || !(c.bgColour == cc)) {
                c.background.assign(nv12Bytes(kCaptureWidth, height), 0);
                Scene bg = s;
                bg.box = false;
                const Nv12 b{c.background.data(), c.background.data() + size_t(kCaptureWidth) * height, int(kCaptureWidth),
                             int(height), int(kCaptureWidth)};
                drawScene(b, bg);
                applyColour(b, cc);
                c.bgHeight = height;
                c.bgCovered = in.covered;
                c.bgColour = cc;
            }
            d->boxLuma = cc.luma(kBoxLuma);
        }
        f->elem.channelNum = ch;
        setFrameWord(f->elem, SYSTEM_FRAMEBUF_OFFSET_CAPTURE_TIME_LOW, static_cast<uint32_t>(time));
        setFrameWord(f->elem, SYSTEM_FRAMEBUF_OFFSET_CAPTURE_TIME_HIGH, static_cast<uint32_t>(time >> 32));
        return true;
    }

    // Reads only what the round's preparation left (the channel's background and masks).
    void draw(const Drawing& d) const
    {
        const Channel& c = ch_[d.ch];
        const Nv12& pic = d.pic;
        if (!d.scene.present) {
            drawScene(pic, d.scene);
            return;
        }
        const size_t lumaBytes = size_t(kCaptureWidth) * size_t(pic.height);
        std::memcpy(pic.y, c.background.data(), lumaBytes);
        std::memcpy(pic.uv, c.background.data() + lumaBytes, size_t(kCaptureWidth) * size_t(pic.height / 2));
        if (!d.scene.covered)
            drawBox(pic, d.scene, d.boxLuma);
        for (const MaskWindow& m : c.masks)
            paintMask(pic, m);
        drawStamp(pic, firstBoardChannel_ + d.ch, d.scene.frame);
    }

    // The colour controls of the decoder chip that serves the input, as its
    // registers hold them (a register still at its reset value 0 leaves its
    // control neutral).
    static ColourControls colourOf(uint32_t input)
    {
        ColourControls cc;
        for (uint16_t addr = 0x28; addr <= 0x2f; ++addr) {
            auto dev = boardmodels::i2cDevice(kI2cBus, addr);
            auto* chip = dynamic_cast<boardmodels::Tw28xxModel*>(dev.get());
            if (!chip || input < chip->firstInput() || input >= chip->firstInput() + 8)
                continue;
            const unsigned i = input - chip->firstInput();
            const uint8_t base = static_cast<uint8_t>(16 * (i & 3));
            const uint8_t bri = chip->reg(i / 4, base + 0x01), con = chip->reg(i / 4, base + 0x02),
                          sat = chip->reg(i / 4, base + 0x04);
            cc.brightness = static_cast<int8_t>(bri);
            cc.contrast = con ? con * 128 / 100 : 128;
            cc.saturation = sat ? sat : 128;
            break;
        }
        return cc;
    }

    CaptureLink_CreateParams prm_{};
    uint32_t numCh_ = 0;
    BufferPools pools_;
    std::vector<Channel> ch_;
    uint32_t bufsPerCh_ = kDefaultBufsPerCh;
    double scale_ = 1.0;
    uint32_t firstBoardChannel_ = 0;  // the stamp names the board channel: this + input
    static constexpr double kMinTimeScale = 0.01;
};

// ---- DEI ---------------------------------------------------------------------------------------
// Per channel four scaled outputs: q0 preview, q1 main, q2 sub, q3 analytics.
// A queue's buffers are laid out for its largest picture (the capture size
// at the input's standard, CIF for analytics); a smaller picture keeps that
// pitch.
class DeiLink : public FrameLink {
public:
    DeiLink(Framework& fw, const LinkEntry& e) : FrameLink(fw, e), pools_(fw) {}

    int32_t create(const Block& prm) override
    {
        if (!readRecord(prm, &prm_))
            return kErrBlockSize;
        System_LinkInfo* info = &info_;
        std::memset(info, 0, sizeof *info);
        numCh_ = 0;
        if (framework().linkInfo(prm_.inQueParams.prevLinkId, info) >= 0 && prm_.inQueParams.prevLinkQueId < info->numQue)
            numCh_ = std::min<uint32_t>(info->queInfo[prm_.inQueParams.prevLinkQueId].numCh, SYSTEM_MAX_CH_PER_OUT_QUE);
        // The input's standard sets the largest picture: 576 or 480 lines.
        inHeight_ = 0;
        for (uint32_t c = 0; c < numCh_; ++c)
            inHeight_ = std::max(inHeight_, info->queInfo[prm_.inQueParams.prevLinkQueId].chInfo[c].height);
        if (inHeight_ == 0 || inHeight_ > kPalHeight)
            inHeight_ = kPalHeight;
        // A DEI without channels (a board with fewer inputs) is made all the same.
        std::vector<uint32_t> next;
        for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
            next.push_back(prm_.enableOut[q] ? prm_.outQueParams[q].nextLink : SYSTEM_LINK_ID_INVALID);
            bufs_[q] = std::max<uint32_t>(2, kDefaultBufsPerCh);
        }
        setQueues(next, 1);
        for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
            queues_[q].perCh = queueFramesPerCh(bufs_[q] - 1);
            maxW_[q] = q == DEI_LINK_OUT_QUE_ANALYTICS ? 352 : kCaptureWidth;
            maxH_[q] = q == DEI_LINK_OUT_QUE_ANALYTICS ? 288 : inHeight_;
            for (uint32_t c = 0; c < numCh_; ++c) {
                Out& o = out_[q][c];
                o = Out{};
                // Channels past the record's eight take the eighth's scale factor.
                const DeiLink_OutScaleFactor& sf = prm_.outScaleFactor[q][std::min<uint32_t>(c, DEI_LINK_MAX_CH - 1)];
                if (sf.scaleMode == DEI_SCALE_MODE_ABSOLUTE && sf.absolute.outWidth && sf.absolute.outHeight &&
                    sf.absolute.outWidth <= maxW_[q] && sf.absolute.outHeight <= maxH_[q]) {
                    o.width = sf.absolute.outWidth;
                    o.height = sf.absolute.outHeight;
                } else if (sf.scaleMode == DEI_SCALE_MODE_RATIO && sf.ratio.widthNumerator && sf.ratio.heightNumerator &&
                           sf.ratio.widthNumerator <= sf.ratio.widthDenominator &&
                           sf.ratio.heightNumerator <= sf.ratio.heightDenominator) {
                    o.ratio = sf.ratio;
                }
            }
            if (next[q] != SYSTEM_LINK_ID_INVALID && !pools_.reserve(nv12Bytes(maxW_[q], maxH_[q]), numCh_ * bufs_[q])) {
                pools_.freeAll();
                trace("no memory for its frame buffers");
                return kErrNoMemory;
            }
        }
        return kOk;
    }

    void remove() override
    {
        dropQueues();
        pools_.freeAll();
    }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = DEI_LINK_MAX_OUT_QUE;
        for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
            info->queInfo[q].numCh = numCh_;
            for (uint32_t c = 0; c < numCh_; ++c) {
                uint32_t w, h;
                sizeOf(q, c, inHeight_, &w, &h);
                describe(&info->queInfo[q].chInfo[c], w, h, maxW_[q]);
            }
        }
        return kOk;
    }

    uint32_t prevLinkId() const override { return prm_.inQueParams.prevLinkId; }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        switch (cmd) {
        case DEI_LINK_CMD_ENABLE_CHANNEL:
        case DEI_LINK_CMD_DISABLE_CHANNEL: {
            DeiLink_ChannelInfo ci;
            if (!readRecord(b, &ci))
                return kErrBlockSize;
            if (ci.channelId >= numCh_ || ci.streamId >= DEI_LINK_MAX_OUT_QUE)
                return kErrInvalidParam;
            out_[ci.streamId][ci.channelId].enabled = cmd == DEI_LINK_CMD_ENABLE_CHANNEL;
            return kOk;
        }
        case DEI_LINK_CMD_SET_FRAME_RATE: {
            DeiLink_ChFpsParams fp;
            if (!readRecord(b, &fp))
                return kErrBlockSize;
            if (fp.chId >= numCh_ || fp.streamId >= DEI_LINK_MAX_OUT_QUE || fp.outputFrameRate > fp.inputFrameRate)
                return kErrInvalidParam;
            Out& o = out_[fp.streamId][fp.chId];
            o.rateIn = fp.inputFrameRate;
            o.rateOut = fp.outputFrameRate;
            o.acc = 0;
            return kOk;
        }
        case DEI_LINK_CMD_SET_OUTPUTRESOLUTION:
        case DEI_LINK_CMD_GET_OUTPUTRESOLUTION: {
            DeiLink_chDynamicSetOutRes r;
            if (!readRecord(b, &r))
                return kErrBlockSize;
            if (r.chId >= numCh_ || r.queId >= DEI_LINK_MAX_OUT_QUE)
                return kErrInvalidParam;
            Out& o = out_[r.queId][r.chId];
            if (cmd == DEI_LINK_CMD_SET_OUTPUTRESOLUTION) {
                if (r.width < 16 || r.height < 16 || r.width > maxW_[r.queId] || r.height > maxH_[r.queId] || (r.width & 1) ||
                    (r.height & 1))
                    return kErrInvalidParam;
                o.width = r.width;
                o.height = r.height;
                return kOk;
            }
            uint32_t w = 0, h = 0;
            sizeOf(r.queId, r.chId, lastHeight_[r.chId] ? lastHeight_[r.chId] : inHeight_, &w, &h);
            r.width = w;
            r.height = h;
            r.pitch[0] = r.pitch[1] = maxW_[r.queId];
            r.pitch[2] = 0;
            std::memcpy(b.data, &r, sizeof r);
            return kOk;
        }
        default:
            return kErrUnknownCommand;
        }
    }

    void newData() override
    {
        if (stalled())
            return;
        Link* prev = framework().link(prm_.inQueParams.prevLinkId);
        if (!prev)
            return;
        BufferList in;
        if (prev->getFullBuffers(prm_.inQueParams.prevLinkQueId, &in) < 0 || in.elems.empty())
            return;
        coreipc::CoreView& v = framework().view();
        // The outputs of every input frame are made side by side, then put
        // into their queues in order.
        std::vector<Scaling> jobs;
        for (void* b : in.elems) {
            const auto* src = static_cast<const System_IpcFramesListElem*>(b);
            ++stats().framesIn;
            Nv12 pic;
            const uint32_t ch = src->channelNum;
            if (ch >= numCh_ || channelStalled(ch) || !framePicture(v, *src, &pic)) {
                ++stats().framesDropped;
                continue;
            }
            lastHeight_[ch] = uint32_t(pic.height);
            for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q)
                prepare(v, q, ch, *src, pic, &jobs);
        }
        parallelFor(jobs.size(), [&](size_t i) { scale(jobs[i].src, jobs[i].dst); });
        for (const Scaling& j : jobs) {
            emit(j.q, j.ch, j.f);
            if (latency::on() && j.q == DEI_LINK_OUT_QUE_MAIN)
                latency::record("VPSS-M3 DEI scaled",
                                frameWord(j.f->elem, SYSTEM_FRAMEBUF_OFFSET_CAPTURE_TIME_LOW) |
                                    (uint64_t(frameWord(j.f->elem, SYSTEM_FRAMEBUF_OFFSET_CAPTURE_TIME_HIGH)) << 32));
        }
        prev->putEmptyBuffers(prm_.inQueParams.prevLinkQueId, in);
        notifyNext();
    }

protected:
    void release(Frame* f) override { pools_.put(f); }

private:
    struct Out {
        bool enabled = true;
        uint32_t width = 0, height = 0;  // 0: by ratio, else the queue's default for the input
        DeiLink_ScaleRatio ratio{0, 0, 0, 0};
        uint32_t rateIn = 0, rateOut = 0, acc = 0;
    };

    // The queue's default size follows the input: main 704 wide at full
    // height, the others CIF.
    void sizeOf(uint32_t q, uint32_t ch, uint32_t inHeight, uint32_t* w, uint32_t* h) const
    {
        const Out& o = out_[q][ch];
        if (o.width) {
            *w = o.width;
            *h = o.height;
            return;
        }
        if (o.ratio.widthDenominator) {
            *w = std::max<uint32_t>(2, std::min(maxW_[q], kCaptureWidth * o.ratio.widthNumerator / o.ratio.widthDenominator) & ~1u);
            *h = std::max<uint32_t>(2, std::min(maxH_[q], inHeight * o.ratio.heightNumerator / o.ratio.heightDenominator) & ~1u);
            return;
        }
        *w = q == DEI_LINK_OUT_QUE_MAIN ? 704 : 352;
        *h = q == DEI_LINK_OUT_QUE_MAIN ? inHeight : inHeight / 2;
    }

    bool ratePass(Out& o)
    {
        if (o.rateIn == 0 || o.rateOut >= o.rateIn)
            return true;
        o.acc += o.rateOut;
        if (o.acc >= o.rateIn) {
            o.acc -= o.rateIn;
            return true;
        }
        return false;
    }

    // One output picture to make: from the input picture into a frame of queue q.
    struct Scaling {
        Nv12 src, dst;
        Frame* f;
        uint32_t q, ch;
    };

    // The frame of queue q for the channel's input picture, when the queue
    // takes this one: laid out and stamped, its picture still to be made.
    void prepare(coreipc::CoreView& v, uint32_t q, uint32_t ch, const System_IpcFramesListElem& src, const Nv12& pic,
                 std::vector<Scaling>* jobs)
    {
        if (queues_[q].next == SYSTEM_LINK_ID_INVALID)
            return;
        Out& o = out_[q][ch];
        if (!o.enabled || !ratePass(o))
            return;
        uint32_t w, h;
        sizeOf(q, ch, uint32_t(pic.height), &w, &h);
        w = std::min(w, maxW_[q]);
        h = std::min(h, maxH_[q]);
        Frame* f = pools_.get(q * SYSTEM_MAX_CH_PER_OUT_QUE + ch, nv12Bytes(maxW_[q], maxH_[q]), bufs_[q]);
        if (!f) {
            ++queues_[q].dropped;  // the consumer keeps this queue's buffers
            ++stats().framesDropped;
            return;
        }
        layOut(v, f, w, h, maxW_[q], maxH_[q]);
        f->elem.channelNum = ch;
        setFrameWord(f->elem, SYSTEM_FRAMEBUF_OFFSET_CAPTURE_TIME_LOW, frameWord(src, SYSTEM_FRAMEBUF_OFFSET_CAPTURE_TIME_LOW));
        setFrameWord(f->elem, SYSTEM_FRAMEBUF_OFFSET_CAPTURE_TIME_HIGH, frameWord(src, SYSTEM_FRAMEBUF_OFFSET_CAPTURE_TIME_HIGH));
        jobs->push_back(Scaling{pic, pictureOf(v, f, w, h, maxW_[q]), f, q, ch});
    }

    DeiLink_CreateParams prm_{};
    System_LinkInfo info_{};
    BufferPools pools_;
    uint32_t numCh_ = 0;
    uint32_t inHeight_ = kPalHeight;
    uint32_t bufs_[DEI_LINK_MAX_OUT_QUE] = {};
    uint32_t maxW_[DEI_LINK_MAX_OUT_QUE] = {}, maxH_[DEI_LINK_MAX_OUT_QUE] = {};
    Out out_[DEI_LINK_MAX_OUT_QUE][SYSTEM_MAX_CH_PER_OUT_QUE];
    uint32_t lastHeight_[SYSTEM_MAX_CH_PER_OUT_QUE] = {};
};

// ---- forwarding kinds --------------------------------------------------------------------------
// Frames of a channel a forwarding queue holds: fewer than the producers
// keep per channel, so a consumer that keeps its frames cannot use up the
// producer's buffers of a channel that other queues carry.
constexpr uint32_t kForwardPerCh = 2;

// The channel count of a link's output queue (0 when it has none).
uint32_t channelsOf(Framework& fw, uint32_t linkId, uint32_t queue, System_LinkQueInfo* out = nullptr)
{
    auto info = std::make_unique<System_LinkInfo>();
    std::memset(info.get(), 0, sizeof *info);
    if (fw.linkInfo(linkId, info.get()) < 0 || queue >= info->numQue || queue >= SYSTEM_MAX_OUT_QUE)
        return 0;
    if (out)
        std::memcpy(out, &info->queInfo[queue], sizeof *out);
    return std::min<uint32_t>(info->queInfo[queue].numCh, SYSTEM_MAX_CH_PER_OUT_QUE);
}

// Select: output channel k of queue q carries input channel inChNum[k].
class SelectLink : public ForwardLink {
public:
    using ForwardLink::ForwardLink;

    int32_t create(const Block& prm) override
    {
        if (!readRecord(prm, &prm_))
            return kErrBlockSize;
        if (prm_.numOutQue == 0 || prm_.numOutQue > SELECT_LINK_MAX_OUT_QUE)
            return kErrInvalidParam;
        for (uint32_t q = 0; q < prm_.numOutQue; ++q)
            if (prm_.outQueChInfo[q].numOutCh > SYSTEM_MAX_CH_PER_OUT_QUE)
                return kErrInvalidParam;
        inputs_ = {Input{prm_.inQueParams.prevLinkId, prm_.inQueParams.prevLinkQueId}};
        std::vector<uint32_t> next;
        for (uint32_t q = 0; q < prm_.numOutQue; ++q)
            next.push_back(prm_.outQueParams[q].nextLink);
        setQueues(next, queueFramesPerCh(kForwardPerCh));
        return kOk;
    }

    uint32_t prevLinkId() const override { return prm_.inQueParams.prevLinkId; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        System_LinkQueInfo in;
        std::memset(&in, 0, sizeof in);
        const uint32_t inCh = channelsOf(framework(), prm_.inQueParams.prevLinkId, prm_.inQueParams.prevLinkQueId, &in);
        info->numQue = prm_.numOutQue;
        for (uint32_t q = 0; q < prm_.numOutQue; ++q) {
            const SelectLink_OutQueChInfo& t = prm_.outQueChInfo[q];
            info->queInfo[q].numCh = t.numOutCh;
            for (uint32_t k = 0; k < t.numOutCh; ++k) {
                if (t.inChNum[k] < inCh)
                    info->queInfo[q].chInfo[k] = in.chInfo[t.inChNum[k]];
                else
                    describe(&info->queInfo[q].chInfo[k], 0, 0, 0);
            }
        }
        return kOk;
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        if (cmd != SELECT_LINK_CMD_SET_OUT_QUE_CH_INFO && cmd != SELECT_LINK_CMD_GET_OUT_QUE_CH_INFO)
            return kErrUnknownCommand;
        SelectLink_OutQueChInfo t;
        if (!readRecord(b, &t))
            return kErrBlockSize;
        if (t.outQueId >= prm_.numOutQue)
            return kErrInvalidParam;
        if (cmd == SELECT_LINK_CMD_GET_OUT_QUE_CH_INFO) {
            std::memcpy(b.data, &prm_.outQueChInfo[t.outQueId], sizeof t);
            return kOk;
        }
        if (t.numOutCh > SYSTEM_MAX_CH_PER_OUT_QUE)
            return kErrInvalidParam;
        prm_.outQueChInfo[t.outQueId] = t;
        return kOk;
    }

protected:
    void route(uint32_t, uint32_t channel, std::vector<Route>* out) override
    {
        for (uint32_t q = 0; q < prm_.numOutQue; ++q) {
            const SelectLink_OutQueChInfo& t = prm_.outQueChInfo[q];
            for (uint32_t k = 0; k < t.numOutCh; ++k)
                if (t.inChNum[k] == channel)
                    out->push_back(Route{q, k});
        }
    }

private:
    SelectLink_CreateParams prm_{};
};

// Merge: input i's channels numbered after those of inputs 0 .. i-1.
class MergeLink : public ForwardLink {
public:
    using ForwardLink::ForwardLink;

    int32_t create(const Block& prm) override
    {
        if (!readRecord(prm, &prm_))
            return kErrBlockSize;
        if (prm_.numInQue == 0 || prm_.numInQue > MERGE_LINK_MAX_IN_QUE)
            return kErrInvalidParam;
        inputs_.clear();
        for (uint32_t i = 0; i < prm_.numInQue; ++i)
            inputs_.push_back(Input{prm_.inQueParams[i].prevLinkId, prm_.inQueParams[i].prevLinkQueId});
        setQueues({prm_.outQueParams.nextLink}, queueFramesPerCh(kForwardPerCh));
        layout();
        return kOk;
    }

    uint32_t prevLinkId() const override { return prm_.numInQue ? prm_.inQueParams[0].prevLinkId : SYSTEM_LINK_ID_INVALID; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        layout();
        info->numQue = 1;
        uint32_t n = 0;
        for (uint32_t i = 0; i < prm_.numInQue; ++i) {
            System_LinkQueInfo in;
            std::memset(&in, 0, sizeof in);
            const uint32_t c = channelsOf(framework(), inputs_[i].link, inputs_[i].queue, &in);
            for (uint32_t k = 0; k < c && n < SYSTEM_MAX_CH_PER_OUT_QUE; ++k)
                info->queInfo[0].chInfo[n++] = in.chInfo[k];
        }
        info->queInfo[0].numCh = n;
        return kOk;
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        if (cmd != MERGE_LINK_CMD_GET_INPUT_LINK_CHINFO)
            return kErrUnknownCommand;
        if (b.size == 0)
            return kErrUnknownCommand;  // the statistics print of the same number
        MergeLink_InLinkChInfo ci;
        if (!readRecord(b, &ci))
            return kErrBlockSize;
        layout();
        for (uint32_t i = 0; i < prm_.numInQue; ++i) {
            if (inputs_[i].link != ci.inLinkId)
                continue;
            ci.numCh = count_[i];
            ci.startChNum = start_[i];
            std::memcpy(b.data, &ci, sizeof ci);
            return kOk;
        }
        return kErrInvalidParam;
    }

protected:
    void route(uint32_t input, uint32_t channel, std::vector<Route>* out) override
    {
        if (!laidOut_)
            layout();
        if (input < prm_.numInQue && channel < count_[input])
            out->push_back(Route{0, start_[input] + channel});
    }

private:
    // The channel numbers of each input; asked again until every input answers.
    uint32_t layout()
    {
        uint32_t n = 0;
        bool all = true;
        for (uint32_t i = 0; i < prm_.numInQue; ++i) {
            start_[i] = n;
            count_[i] = channelsOf(framework(), inputs_[i].link, inputs_[i].queue);
            if (!framework().link(inputs_[i].link) && SYSTEM_GET_PROC_ID(inputs_[i].link) == framework().procId())
                all = false;
            n += count_[i];
        }
        laidOut_ = all;
        return n;
    }

    MergeLink_CreateParams prm_{};
    uint32_t start_[MERGE_LINK_MAX_IN_QUE] = {}, count_[MERGE_LINK_MAX_IN_QUE] = {};
    bool laidOut_ = false;
};

// Dup: every input frame to each output queue.
class DupLink : public ForwardLink {
public:
    using ForwardLink::ForwardLink;

    int32_t create(const Block& prm) override
    {
        if (!readRecord(prm, &prm_))
            return kErrBlockSize;
        if (prm_.numOutQue == 0 || prm_.numOutQue > DUP_LINK_MAX_OUT_QUE)
            return kErrInvalidParam;
        inputs_ = {Input{prm_.inQueParams.prevLinkId, prm_.inQueParams.prevLinkQueId}};
        std::vector<uint32_t> next;
        for (uint32_t q = 0; q < prm_.numOutQue; ++q)
            next.push_back(prm_.outQueParams[q].nextLink);
        setQueues(next, queueFramesPerCh(kForwardPerCh));
        return kOk;
    }

    uint32_t prevLinkId() const override { return prm_.inQueParams.prevLinkId; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        System_LinkQueInfo in;
        std::memset(&in, 0, sizeof in);
        channelsOf(framework(), prm_.inQueParams.prevLinkId, prm_.inQueParams.prevLinkQueId, &in);
        info->numQue = prm_.numOutQue;
        for (uint32_t q = 0; q < prm_.numOutQue; ++q)
            info->queInfo[q] = in;
        return kOk;
    }

protected:
    void route(uint32_t, uint32_t channel, std::vector<Route>* out) override
    {
        for (uint32_t q = 0; q < prm_.numOutQue; ++q)
            out->push_back(Route{q, channel});
    }

private:
    DupLink_CreateParams prm_{};
};

// NSF: the frames pass unfiltered (the pictures are NV12 already), each
// channel to the first output queue.
class NsfLink : public ForwardLink {
public:
    using ForwardLink::ForwardLink;

    int32_t create(const Block& prm) override
    {
        if (!readRecord(prm, &prm_))
            return kErrBlockSize;
        if (prm_.numOutQue > NSF_LINK_MAX_OUT_QUE)
            return kErrInvalidParam;
        inputs_ = {Input{prm_.inQueParams.prevLinkId, prm_.inQueParams.prevLinkQueId}};
        std::vector<uint32_t> next;
        for (uint32_t q = 0; q < std::max<uint32_t>(1, prm_.numOutQue); ++q)
            next.push_back(prm_.outQueParams[q].nextLink);
        setQueues(next, queueFramesPerCh(kForwardPerCh));
        return kOk;
    }

    uint32_t prevLinkId() const override { return prm_.inQueParams.prevLinkId; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        System_LinkQueInfo in;
        std::memset(&in, 0, sizeof in);
        channelsOf(framework(), prm_.inQueParams.prevLinkId, prm_.inQueParams.prevLinkQueId, &in);
        info->numQue = static_cast<uint32_t>(queues_.size());
        for (uint32_t q = 0; q < queues_.size(); ++q)
            info->queInfo[q] = in;
        return kOk;
    }

protected:
    void route(uint32_t, uint32_t channel, std::vector<Route>* out) override { out->push_back(Route{0, channel}); }

private:
    NsfLink_CreateParams prm_{};
};

}  // namespace

std::vector<std::pair<std::string, LinkFactory>> videoLinkKinds()
{
    std::vector<std::pair<std::string, LinkFactory>> k = {
        {kind::kCapture, [](Framework& fw, const LinkEntry& e) { return std::make_unique<CaptureLink>(fw, e); }},
        {kind::kDei, [](Framework& fw, const LinkEntry& e) { return std::make_unique<DeiLink>(fw, e); }},
        {kind::kSelect, [](Framework& fw, const LinkEntry& e) { return std::make_unique<SelectLink>(fw, e); }},
        {kind::kMerge, [](Framework& fw, const LinkEntry& e) { return std::make_unique<MergeLink>(fw, e); }},
        {kind::kDup, [](Framework& fw, const LinkEntry& e) { return std::make_unique<DupLink>(fw, e); }},
        {kind::kNsf, [](Framework& fw, const LinkEntry& e) { return std::make_unique<NsfLink>(fw, e); }},
    };
    return k;
}

}  // namespace cores
