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
#include <unordered_map>

namespace cores {

namespace {

constexpr uint32_t kDefaultBufsPerCh = 4;
constexpr uint32_t kCaptureWidth = 720;
constexpr uint32_t kPalHeight = 576, kNtscHeight = 480;
constexpr uint32_t k960HWidth = 960, kHdWidth = 1920, kHdHeight = 1080, kMinSide = 32;
// Port words: the HD-SDI receiver's decoder code, and the standards the
// ports take besides four multiplexed D1 inputs.
constexpr uint32_t kHdSdiDecoder = 0x402;
constexpr uint32_t kStdD1 = 6, kStdMux4Ch960H = 0x208, kStdHd1080 = 13;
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

// ---- capture -----------------------------------------------------------------------------------
// Settings: capture_time_scale=N makes N times as many pictures a second
// (tests; below 1 fewer, down to 1/100), capture_bufs_per_ch the buffers of
// a channel when the record leaves it open, capture_phases the number of
// frame phases the inputs are spread over (cameras are not in step: channel
// ch starts (ch % phases) / phases of a PAL frame late; 1 puts all in step).
class CaptureLink : public FrameLink {
public:
    CaptureLink(Framework& fw, const LinkEntry& e) : FrameLink(fw, e), pools_(fw) {}

    int32_t create(const Block& prm) override
    {
        if (!readRecord(prm, &prm_))
            return kErrBlockSize;
        if (prm_.numVipInst == 0 || prm_.numVipInst > CAPTURE_LINK_MAX_VIP_INST)
            return kErrInvalidParam;
        // The ports' channels one after the other, each port's into the
        // queue its output names, numbered from 0 in each queue; the queues
        // up to the highest a port names.
        ch_.clear();
        ports_.clear();
        uint32_t numQue = 1;
        uint32_t perQueue[CAPTURE_LINK_MAX_OUT_QUE] = {};
        for (uint32_t k = 0; k < prm_.numVipInst; ++k) {
            const CaptureLink_VipInstParams& port = prm_.vipInst[k];
            PortKind pk;
            if (!portKind(port, &pk))
                return kErrInvalidParam;
            const CaptureLink_OutParams& out = port.outParams[0];
            if (out.outQueId >= CAPTURE_LINK_MAX_OUT_QUE)
                return kErrInvalidParam;
            // Port scaling: the output size the port's words give. The height
            // of an interlaced input is in lines of one field, at most a PAL
            // field's; its picture holds both fields, twice as many lines.
            const bool scaled = out.scOutWidth && out.scOutHeight;
            const uint32_t maxScaledHeight = pk.hd ? kHdHeight : kPalHeight / 2;
            if (scaled && (out.scOutWidth < kMinSide || out.scOutHeight < kMinSide || out.scOutWidth > pk.width ||
                           out.scOutHeight > maxScaledHeight))
                return kErrInvalidParam;
            if (ch_.size() + pk.channels > SYSTEM_MAX_CH_PER_OUT_QUE)
                return kErrInvalidParam;
            numQue = std::max(numQue, out.outQueId + 1);
            for (uint32_t i = 0; i < pk.channels; ++i) {
                Channel c;
                c.queue = out.outQueId;
                c.outCh = perQueue[out.outQueId]++;
                c.fixedHeight = pk.hd ? kHdHeight : 0;
                c.width = scaled ? out.scOutWidth & ~1u : pk.width;
                c.scaledHeight = !scaled ? 0 : pk.hd ? out.scOutHeight & ~1u : 2 * out.scOutHeight;
                c.pitch = (c.width + 15) & ~15u;
                ch_.push_back(c);
            }
            ports_.push_back(pk.channels);
        }
        numCh_ = static_cast<uint32_t>(ch_.size());
        std::vector<uint32_t> next;
        for (uint32_t q = 0; q < numQue; ++q)
            next.push_back(prm_.outQueParams[q].nextLink);
        bufsPerCh_ = static_cast<uint32_t>(std::strtoul(framework().setting("capture_bufs_per_ch", "4").c_str(), nullptr, 0));
        bufsPerCh_ = std::max<uint32_t>(2, bufsPerCh_);
        setQueues(next, queueFramesPerCh(bufsPerCh_ - 1));
        firstBoardChannel_ = firstBoardChannel();
        scale_ = std::strtod(framework().setting("capture_time_scale", "1").c_str(), nullptr);
        phases_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::strtoul(framework().setting("capture_phases", "4").c_str(), nullptr, 0)));
        if (!(scale_ >= kMinTimeScale))
            scale_ = scale_ > 0 ? kMinTimeScale : 1.0;
        for (const Channel& c : ch_) {
            if (!pools_.reserve(bufferBytes(c), bufsPerCh_)) {
                pools_.freeAll();
                held_.clear();
                trace("no memory for its frame buffers");
                return kErrNoMemory;
            }
        }
        return kOk;
    }

    int32_t start() override
    {
        const uint64_t now = boardTimeMs();
        const double palFrameMs = 1000.0 / (25.0 * scale_);
        for (uint32_t ch = 0; ch < ch_.size(); ++ch) {
            ch_[ch].t0 = now + static_cast<uint64_t>(palFrameMs * (ch % phases_) / phases_);
            ch_[ch].made = 0;
            ch_[ch].fps = 0;
        }
        running_ = true;
        framework().setPolling(linkId(), true);
        return kOk;
    }

    // A wake-up set for the next picture may still come: it makes nothing.
    int32_t stop() override
    {
        running_ = false;
        framework().setPolling(linkId(), false);
        return kOk;
    }

    void remove() override
    {
        running_ = false;
        framework().setPolling(linkId(), false);
        dropQueues();
        pools_.freeAll();
        held_.clear();
    }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = static_cast<uint32_t>(queues_.size());
        for (uint32_t q = 0; q < queues_.size(); ++q)
            info->queInfo[q].numCh = 0;
        for (const Channel& c : ch_) {
            describe(&info->queInfo[c.queue].chInfo[c.outCh], c.width, heightOf(c, prm_.isPalMode != 0), c.pitch);
            info->queInfo[c.queue].numCh = std::max(info->queInfo[c.queue].numCh, c.outCh + 1);
        }
        return kOk;
    }

    uint32_t prevLinkId() const override { return SYSTEM_LINK_ID_INVALID; }

    // The channels of each port, port after port.
    const std::vector<uint32_t>& ports() const { return ports_; }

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
            ++ch_[bi.channelId].masksGen;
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
        if (!running_ || stalled())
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
            if (c.fps != fps[ch]) {
                // A camera that changes its standard goes on from its last
                // picture at its new rate: its frame clock starts again there.
                if (c.fps > 0) {
                    c.t0 += static_cast<uint64_t>(double(c.made) * 1000.0 / c.fps + 0.5);
                    c.made = 0;
                }
                c.fps = fps[ch];
            }
            due[ch] = now > c.t0 ? static_cast<uint64_t>(double(now - c.t0) * fps[ch] / 1000.0) : 0;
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
                emit(ch_[d.ch].queue, ch_[d.ch].outCh, d.f);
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
        uint32_t queue = 0, outCh = 0;   // output queue and its channel number there
        uint32_t fixedHeight = 0;        // HD: 1080 whatever the standard; 0: by PAL / NTSC
        uint32_t width = kCaptureWidth;  // the picture made (the port's scaled size, if any)
        uint32_t scaledHeight = 0;       // the scaled picture's lines; 0: not scaled
        uint32_t pitch = kCaptureWidth;
        uint64_t t0 = 0, made = 0;
        double fps = 0;      // the rate t0 and made count at; 0 until the first poll
        uint64_t frame = 0;  // pictures of the input so far: the stamp's frame number
        std::vector<MaskWindow> masks;
        uint64_t masksGen = 0;            // moves with each change of masks
        std::vector<uint8_t> background;  // NV12 at the capture pitch
        uint64_t bgGen = 0;               // moves with each new background
        uint32_t bgHeight = 0;
        bool bgCovered = false;
        ColourControls bgColour;
    };

    // What a port's decoder code and standard deliver: channels and their width.
    struct PortKind {
        uint32_t channels = 0, width = kCaptureWidth;
        bool hd = false;
    };
    static bool portKind(const CaptureLink_VipInstParams& port, PortKind* pk)
    {
        if (port.videoDecoderId == kHdSdiDecoder || port.standard == kStdHd1080) {
            *pk = PortKind{1, kHdWidth, true};
            return true;
        }
        switch (port.standard) {
        case CAPTURE_STD_MUX_4CH_D1: *pk = PortKind{4, kCaptureWidth, false}; return true;
        case kStdMux4Ch960H: *pk = PortKind{4, k960HWidth, false}; return true;
        case kStdD1: *pk = PortKind{1, kCaptureWidth, false}; return true;
        default: return false;
        }
    }
    static uint32_t heightOf(const Channel& c, bool pal)
    {
        if (c.scaledHeight)
            return c.scaledHeight;
        return c.fixedHeight ? c.fixedHeight : pal ? kPalHeight : kNtscHeight;
    }
    static uint32_t maxHeightOf(const Channel& c)
    {
        return c.scaledHeight ? c.scaledHeight : c.fixedHeight ? c.fixedHeight : kPalHeight;
    }
    static uint32_t bufferBytes(const Channel& c) { return nv12Bytes(c.pitch, maxHeightOf(c)); }

    // One picture of a round: its frame laid out and stamped with its time, the
    // picture still to be drawn.
    struct Drawing {
        Frame* f = nullptr;
        uint32_t ch = 0;
        uint64_t time = 0;
        Nv12 pic;
        Scene scene;
        uint8_t boxLuma = kBoxLuma;
        bool keep = false;  // the buffer holds the channel's last picture: oldBox and the stamp are redrawn
        Area oldBox;
    };

    // What a buffer's pixels were last drawn as: the channel's background,
    // masks, box and stamp. A picture for the same channel, layout,
    // background and masks needs only the old box put back, the new box,
    // the masks and the stamp drawn; the stamp band is rewritten whole.
    struct Held {
        uint32_t ch = 0, width = 0, height = 0, pitch = 0;
        uint8_t* y = nullptr;
        uint64_t bgGen = 0, masksGen = 0, inPlace = 0;
        Area box;
    };
    std::unordered_map<const Frame*, Held> held_;

    bool preparePicture(coreipc::CoreView& v, uint32_t ch, const boardmodels::InputState& in, uint64_t time, Drawing* d)
    {
        Channel& c = ch_[ch];
        const uint32_t height = heightOf(c, in.pal), width = c.width, pitch = c.pitch;
        const uint64_t frame = c.frame++;
        Frame* f = pools_.get(ch, bufferBytes(c), bufsPerCh_);
        if (!f) {
            ++stats().framesDropped;
            return false;
        }
        layOut(v, f, width, height, pitch, maxHeightOf(c));
        d->f = f;
        d->ch = ch;
        d->time = time;
        d->pic = pictureOf(v, f, width, height, pitch);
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
                c.background.assign(nv12Bytes(pitch, height), 0);
                Scene bg = s;
                bg.box = false;
                const Nv12 b{c.background.data(), c.background.data() + size_t(pitch) * height, int(width), int(height),
                             int(pitch)};
                drawScene(b, bg);
                applyColour(b, cc);
                ++c.bgGen;
                c.bgHeight = height;
                c.bgCovered = in.covered;
                c.bgColour = cc;
            }
            d->boxLuma = cc.luma(kBoxLuma);
        }
        // Whether the buffer still shows this channel's last picture.
        Held now;
        now.ch = ch;
        now.width = width;
        now.height = height;
        now.pitch = pitch;
        now.y = d->pic.y;
        now.bgGen = c.bgGen;
        now.masksGen = c.masksGen;
        now.inPlace = writtenInPlace();
        if (in.present && !in.covered)
            now.box = boxArea(d->pic, s);
        auto h = held_.find(f);
        if (h != held_.end() && in.present) {
            const Held& was = h->second;
            d->keep = was.ch == now.ch && was.width == now.width && was.height == now.height && was.pitch == now.pitch &&
                      was.y == now.y && was.bgGen == now.bgGen && was.masksGen == now.masksGen &&
                      was.inPlace == now.inPlace;
            d->oldBox = was.box;
        }
        if (in.present)
            held_[f] = now;
        else if (h != held_.end())
            held_.erase(h);  // flat blank: drawn whole each time
        f->elem.channelNum = c.outCh;
        f->elem.captureTimeLow = static_cast<uint32_t>(time);
        f->elem.captureTimeHigh = static_cast<uint32_t>(time >> 32);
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
        const size_t lumaBytes = size_t(pic.pitch) * size_t(pic.height);
        if (d.keep) {
            const Nv12 bg{const_cast<uint8_t*>(c.background.data()), nullptr, pic.width, pic.height, pic.pitch};
            copyLuma(bg, pic, d.oldBox);
        } else {
            std::memcpy(pic.y, c.background.data(), lumaBytes);
            std::memcpy(pic.uv, c.background.data() + lumaBytes, size_t(pic.pitch) * size_t(pic.height / 2));
        }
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
    bool running_ = false;  // between start and stop
    BufferPools pools_;
    std::vector<Channel> ch_;
    std::vector<uint32_t> ports_;
    uint32_t bufsPerCh_ = kDefaultBufsPerCh;
    double scale_ = 1.0;
    uint32_t phases_ = 4;
    uint32_t firstBoardChannel_ = 0;  // the stamp names the board channel: this + input
    static constexpr double kMinTimeScale = 0.01;
};

// ---- DEI ---------------------------------------------------------------------------------------
// Per channel up to five scaled outputs, each queue enabled by the record
// and sized per channel by its scale factor (a ratio of the input or an
// explicit size). A queue's buffers are laid out for the input's picture
// (or the queue's largest, when larger); a smaller picture keeps that layout. Rates: the
// record's input field rate against each queue's output frame rate (word
// 4 + q of the output-rate words; 0 passes every frame), then per channel
// and queue by DEI_LINK_CMD_SET_FRAME_RATE (output of every input frames).
class DeiLink : public FrameLink {
public:
    DeiLink(Framework& fw, const LinkEntry& e) : FrameLink(fw, e), pools_(fw) {}

    // Buffers a channel of a queue: the record's queue word, within these bounds.
    static constexpr uint32_t kMinBufsPerCh = 2, kMaxBufsPerCh = 3;

    int32_t create(const Block& prm) override
    {
        if (!readRecord(prm, &prm_))
            return kErrBlockSize;
        System_LinkInfo* info = &info_;
        std::memset(info, 0, sizeof *info);
        numCh_ = 0;
        const uint32_t inQ = prm_.inQueParams.prevLinkQueId;
        if (framework().linkInfo(prm_.inQueParams.prevLinkId, info) >= 0 && inQ < info->numQue && inQ < SYSTEM_MAX_OUT_QUE)
            numCh_ = std::min<uint32_t>(info->queInfo[inQ].numCh, SYSTEM_MAX_CH_PER_OUT_QUE);
        // The input's largest picture; the capture's PAL size when it describes none.
        inWidth_ = inHeight_ = 0;
        for (uint32_t c = 0; c < numCh_; ++c) {
            const System_LinkChInfo& ci = info->queInfo[inQ].chInfo[c];
            inW_[c] = ci.width >= 16 && ci.width <= SYSTEM_MAX_FRAME_SIDE ? ci.width & ~1u : kCaptureWidth;
            inH_[c] = ci.height >= 16 && ci.height <= SYSTEM_MAX_FRAME_SIDE ? ci.height & ~1u : kPalHeight;
            inWidth_ = std::max(inWidth_, inW_[c]);
            inHeight_ = std::max(inHeight_, inH_[c]);
        }
        if (inWidth_ == 0) {
            inWidth_ = kCaptureWidth;
            inHeight_ = kPalHeight;
        }
        // The record's rates: the input's field rate, each queue's frame rate
        // (0: every frame).
        const uint32_t frameRateIn = prm_.inputFrameRate / 2;
        // A DEI without channels (a board with fewer inputs) is made all the same.
        std::vector<uint32_t> next;
        for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
            next.push_back(prm_.enableOut[q] ? prm_.outQueParams[q].nextLink : SYSTEM_LINK_ID_INVALID);
            bufs_[q] = std::min(kMaxBufsPerCh, std::max(kMinBufsPerCh, prm_.queBufWord[q]));
        }
        setQueues(next, 1);
        for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
            queues_[q].perCh = queueFramesPerCh(bufs_[q] - 1);
            const uint32_t rateOut = prm_.outputFrameRate[kRateWord[q]];
            maxW_[q] = maxH_[q] = 0;
            for (uint32_t c = 0; c < numCh_; ++c) {
                Out& o = out_[q][c];
                o = Out{};
                // Channels past the record's eight take the eighth's scale factor.
                o.scale = prm_.outScaleFactor[q][std::min<uint32_t>(c, DEI_LINK_MAX_CH - 1)];
                if (next[q] != SYSTEM_LINK_ID_INVALID && !validScale(o.scale))
                    return kErrInvalidParam;
                if (frameRateIn && rateOut) {
                    o.rateIn = frameRateIn;
                    o.rateOut = rateOut;
                }
                uint32_t w, h;
                sizeOf(q, c, inW_[c], inH_[c], &w, &h);
                maxW_[q] = std::max(maxW_[q], w);
                maxH_[q] = std::max(maxH_[q], h);
            }
            if (maxW_[q] == 0) {
                maxW_[q] = inWidth_;
                maxH_[q] = inHeight_;
            }
            // Buffers laid out for the input's picture (at least): a consumer
            // that knows a channel by an earlier description of the input's
            // size finds the chroma plane where that size puts it.
            pitch_[q] = std::max(inWidth_, maxW_[q]);
            rows_[q] = std::max(inHeight_, maxH_[q]);
            if (next[q] != SYSTEM_LINK_ID_INVALID && !pools_.reserve(nv12Bytes(pitch_[q], rows_[q]), numCh_ * bufs_[q])) {
                pools_.freeAll();
                trace("no memory for its frame buffers");
                return kErrNoMemory;
            }
        }
        return kOk;
    }

    ~DeiLink() override { forgetUnmade(); }

    void remove() override
    {
        dropQueues();
        forgetUnmade();
        pools_.freeAll();
    }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = DEI_LINK_MAX_OUT_QUE;
        for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q) {
            info->queInfo[q].numCh = numCh_;
            for (uint32_t c = 0; c < numCh_; ++c) {
                uint32_t w, h;
                sizeOf(q, c, inW_[c], inH_[c], &w, &h);
                describe(&info->queInfo[q].chInfo[c], w, h, pitch_[q]);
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
            // Output of every input frames; output 0 stops the channel on that queue.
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
            sizeOf(r.queId, r.chId, inW_[r.chId], inH_[r.chId], &w, &h);
            r.width = w;
            r.height = h;
            r.pitch[0] = r.pitch[1] = pitch_[r.queId];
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
            inW_[ch] = uint32_t(pic.width) & ~1u;
            inH_[ch] = uint32_t(pic.height) & ~1u;
            for (uint32_t q = 0; q < DEI_LINK_MAX_OUT_QUE; ++q)
                prepare(v, q, ch, *src, pic, &jobs);
        }
        // An input picture's outputs of one size are scaled once and copied
        // (the queues often share a size); the input pictures side by side.
        std::vector<std::vector<size_t>> bySource;
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (bySource.empty() || jobs[bySource.back().front()].src.y != jobs[i].src.y)
                bySource.emplace_back();
            bySource.back().push_back(i);
        }
        // A picture no consumer looks at is left unmade. The larger pictures
        // first: one of exactly half the size of a picture made is averaged
        // from it (two by two), much cheaper than from the input.
        parallelFor(bySource.size(), [&](size_t k) {
            std::vector<size_t> mine;
            for (size_t i : bySource[k])
                if (jobs[i].wanted)
                    mine.push_back(i);
            std::stable_sort(mine.begin(), mine.end(), [&](size_t a, size_t b) {
                return int64_t(jobs[a].dst.width) * jobs[a].dst.height > int64_t(jobs[b].dst.width) * jobs[b].dst.height;
            });
            for (size_t a = 0; a < mine.size(); ++a) {
                const Nv12& dst = jobs[mine[a]].dst;
                const Nv12* same = nullptr;
                const Nv12* twice = nullptr;
                for (size_t b = 0; b < a && !same; ++b) {
                    const Nv12& made = jobs[mine[b]].dst;
                    if (made.width == dst.width && made.height == dst.height)
                        same = &made;
                    else if (!twice && made.width == 2 * dst.width && made.height == 2 * dst.height)
                        twice = &made;
                }
                if (same)
                    copyPicture(*same, dst);
                else
                    scale(twice ? *twice : jobs[mine[a]].src, dst);
            }
        });
        for (const Scaling& j : jobs) {
            unmade(j.f, !j.wanted);
            emit(j.q, j.ch, j.f);
            if (latency::on() && j.q == DEI_LINK_OUT_QUE_MAIN)
                latency::record("VPSS-M3 DEI scaled",
                                j.f->elem.captureTimeLow |
                                    (uint64_t(j.f->elem.captureTimeHigh) << 32));
        }
        prev->putEmptyBuffers(prm_.inQueParams.prevLinkQueId, in);
        notifyNext();
    }

protected:
    void release(Frame* f) override { pools_.put(f); }

private:
    // The output frame-rate word of each queue.
    static constexpr uint32_t kRateWord[DEI_LINK_MAX_OUT_QUE] = {4, 5, 6, 7, 8};

    struct Out {
        bool enabled = true;
        uint32_t width = 0, height = 0;  // set by command; 0: by the scale factor
        DeiLink_OutScaleFactor scale{};
        uint32_t rateIn = 0, rateOut = 0, acc = 0;
    };

    static bool validScale(const DeiLink_OutScaleFactor& s)
    {
        if (s.scaleMode == DEI_SCALE_MODE_ABSOLUTE)
            return s.absolute.outWidth <= SYSTEM_MAX_FRAME_SIDE && s.absolute.outHeight <= SYSTEM_MAX_FRAME_SIDE;
        if (s.scaleMode == DEI_SCALE_MODE_RATIO)
            return s.ratio.widthDenominator && s.ratio.heightDenominator && s.ratio.widthNumerator <= s.ratio.widthDenominator &&
                   s.ratio.heightNumerator <= s.ratio.heightDenominator;
        return false;
    }

    // The output size of a channel for an input picture of inW x inH: the
    // command's size, else the scale factor's: a ratio of the input, or an
    // explicit size (none: the queue's default, 704 wide at full height on
    // the main queue, CIF on the others); even sides, at least 16.
    void sizeOf(uint32_t q, uint32_t ch, uint32_t inW, uint32_t inH, uint32_t* w, uint32_t* h) const
    {
        const Out& o = out_[q][ch];
        uint64_t ow, oh;
        if (o.width) {
            ow = o.width;
            oh = o.height;
        } else if (o.scale.scaleMode == DEI_SCALE_MODE_RATIO && o.scale.ratio.widthDenominator && o.scale.ratio.heightDenominator) {
            ow = uint64_t(inW) * o.scale.ratio.widthNumerator / o.scale.ratio.widthDenominator;
            oh = uint64_t(inH) * o.scale.ratio.heightNumerator / o.scale.ratio.heightDenominator;
        } else if (o.scale.scaleMode == DEI_SCALE_MODE_ABSOLUTE && o.scale.absolute.outWidth && o.scale.absolute.outHeight) {
            ow = o.scale.absolute.outWidth;
            oh = o.scale.absolute.outHeight;
        } else {
            ow = q == DEI_LINK_OUT_QUE_MAIN ? 704 : 352;
            oh = q == DEI_LINK_OUT_QUE_MAIN ? inH : inH / 2;
        }
        *w = std::max<uint32_t>(16, std::min<uint32_t>(uint32_t(ow), SYSTEM_MAX_FRAME_SIDE)) & ~1u;
        *h = std::max<uint32_t>(16, std::min<uint32_t>(uint32_t(oh), SYSTEM_MAX_FRAME_SIDE)) & ~1u;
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

    // One output picture to make: from the input picture into a frame of
    // queue q; one that no consumer looks at is not made.
    struct Scaling {
        Nv12 src, dst;
        Frame* f;
        uint32_t q, ch;
        bool wanted;
    };

    // Marks (or clears) a frame's buffer as holding no picture of its own.
    void unmade(const Frame* f, bool on)
    {
        const uint32_t phys = f->elem.addr[0][0];
        if (on == (unmade_.count(phys) != 0))
            return;
        markUnmade(chip_, phys, on);
        if (on)
            unmade_.insert(phys);
        else
            unmade_.erase(phys);
    }
    void forgetUnmade()
    {
        for (uint32_t phys : unmade_)
            markUnmade(chip_, phys, false);
        unmade_.clear();
    }

    // The frame of queue q for the channel's input picture, when the queue
    // takes this one: laid out and stamped, its picture still to be made.
    void prepare(coreipc::CoreView& v, uint32_t q, uint32_t ch, const System_IpcFramesListElem& src, const Nv12& pic,
                 std::vector<Scaling>* jobs)
    {
        if (!hasConsumer(q))
            return;
        Out& o = out_[q][ch];
        if (!o.enabled || !ratePass(o))
            return;
        uint32_t w, h;
        sizeOf(q, ch, uint32_t(pic.width), uint32_t(pic.height), &w, &h);
        w = std::min(w, maxW_[q]);
        h = std::min(h, maxH_[q]);
        Frame* f = pools_.get(q * SYSTEM_MAX_CH_PER_OUT_QUE + ch, nv12Bytes(pitch_[q], rows_[q]), bufs_[q]);
        if (!f) {
            ++queues_[q].dropped;  // the consumer keeps this queue's buffers
            ++stats().framesDropped;
            return;
        }
        layOut(v, f, w, h, pitch_[q], rows_[q]);
        f->elem.channelNum = ch;
        f->elem.captureTimeLow = src.captureTimeLow;
        f->elem.captureTimeHigh = src.captureTimeHigh;
        jobs->push_back(Scaling{pic, pictureOf(v, f, w, h, pitch_[q]), f, q, ch, picturesWanted(q, ch)});
    }

    DeiLink_CreateParams prm_{};
    System_LinkInfo info_{};
    BufferPools pools_;
    uint32_t numCh_ = 0;
    uint32_t inWidth_ = kCaptureWidth, inHeight_ = kPalHeight;
    uint32_t bufs_[DEI_LINK_MAX_OUT_QUE] = {};
    uint32_t maxW_[DEI_LINK_MAX_OUT_QUE] = {}, maxH_[DEI_LINK_MAX_OUT_QUE] = {};     // the largest picture of a queue
    uint32_t pitch_[DEI_LINK_MAX_OUT_QUE] = {}, rows_[DEI_LINK_MAX_OUT_QUE] = {};  // its buffers' layout
    Out out_[DEI_LINK_MAX_OUT_QUE][SYSTEM_MAX_CH_PER_OUT_QUE];
    uint32_t inW_[SYSTEM_MAX_CH_PER_OUT_QUE] = {}, inH_[SYSTEM_MAX_CH_PER_OUT_QUE] = {};  // each channel's input size
    const void* chip_ = framework().view().chip();
    std::set<uint32_t> unmade_;  // buffers left without a picture
};

// ---- forwarding kinds --------------------------------------------------------------------------
// Frames of a channel a forwarding queue holds: fewer than the producers
// keep per channel, so a consumer that keeps its frames cannot use up the
// producer's buffers of a channel that other queues carry.
constexpr uint32_t kForwardPerCh = 2;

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

// NSF: the frames pass unfiltered (the pictures are NV12 already). With
// one output queue every channel goes there; with two the channels are split
// over them by whole capture ports, each queue numbering its channels from 0.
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
        split_.clear();
        return kOk;
    }

    uint32_t prevLinkId() const override { return prm_.inQueParams.prevLinkId; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        System_LinkQueInfo in;
        std::memset(&in, 0, sizeof in);
        const uint32_t n = channelsOf(framework(), prm_.inQueParams.prevLinkId, prm_.inQueParams.prevLinkQueId, &in);
        info->numQue = static_cast<uint32_t>(queues_.size());
        if (queues_.size() == 1) {
            info->queInfo[0] = in;
            return kOk;
        }
        const std::vector<QueueChannel> split = splitByPorts(capturePortChannels(framework()), n, info->numQue);
        for (uint32_t q = 0; q < info->numQue; ++q)
            info->queInfo[q].numCh = 0;
        for (uint32_t c = 0; c < n; ++c) {
            System_LinkQueInfo& out = info->queInfo[split[c].queue];
            out.chInfo[split[c].channel] = in.chInfo[c];
            out.numCh = std::max(out.numCh, split[c].channel + 1);
        }
        return kOk;
    }

protected:
    void route(uint32_t, uint32_t channel, std::vector<Route>* out) override
    {
        if (queues_.size() == 1) {
            out->push_back(Route{0, channel});
            return;
        }
        if (split_.empty()) {
            const uint32_t n = channelsOf(framework(), prm_.inQueParams.prevLinkId, prm_.inQueParams.prevLinkQueId);
            split_ = splitByPorts(capturePortChannels(framework()), n, static_cast<uint32_t>(queues_.size()));
        }
        if (channel < split_.size())
            out->push_back(Route{split_[channel].queue, split_[channel].channel});
    }

private:
    NsfLink_CreateParams prm_{};
    std::vector<QueueChannel> split_;  // by input channel, made at the first frame
};

}  // namespace

std::vector<uint32_t> capturePortChannels(Framework& fw)
{
    auto* c = dynamic_cast<CaptureLink*>(fw.link(SYSTEM_LINK_ID_CAPTURE));
    return c ? c->ports() : std::vector<uint32_t>{};
}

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
