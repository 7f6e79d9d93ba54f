// The software mosaic (SWMS) link kind of the VPSS-M3: keeps the newest
// frame of every channel of its input queue and, at the layout's output
// rate, composes one NV12 picture of the output's size from the layout's
// windows, each the newest picture of its channel scaled to the window.
//
// Windows are drawn in list order (a later window covers an earlier one)
// and clipped to the output; a window of channel 255, or of a channel that
// has no picture yet, is black. Time stamps do not hold pictures back: a
// window always shows its channel's newest picture. A new layout replaces
// the whole layout whatever its first word says; more than 36 windows are
// cut to 36, a count beyond the record's 44 is refused.
//
// The input frames are held until a newer frame of their channel arrives
// (one frame a channel), so a picture stays for as long as it is the newest.
#include "avsync_link.h"
#include "channel_status.h"
#include "core.h"
#include "frame_link.h"
#include "link_table.h"

#include "coreipc/core.h"
#include "link_api/swMsLink.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace cores {

namespace {

constexpr uint32_t kMaxWindows = 36;  // windows a display's mosaic record holds
constexpr uint32_t kDefaultBufs = 4;
constexpr uint32_t kDefaultFps = 30;
constexpr uint32_t kMaxCh = SYSTEM_MAX_CH_PER_OUT_QUE;
constexpr uint8_t kBlackY = 16, kBlackC = 128;

uint32_t nv12Bytes(uint32_t pitch, uint32_t height) { return pitch * height + pitch * ((height + 1) / 2); }

template <class T>
bool readBlock(const Block& b, T* out)
{
    if (b.size != sizeof(T))
        return false;
    std::memcpy(out, b.data, sizeof(T));
    return true;
}

// The part of a picture inside [x, x + w) x [y, y + h), on even lines and columns.
Nv12 sub(const Nv12& p, int x, int y, int w, int h)
{
    return Nv12{p.y + size_t(y) * p.pitch + x, p.uv + size_t(y / 2) * p.pitch + x, w, h, p.pitch};
}

void fill(const Nv12& p)
{
    for (int r = 0; r < p.height; ++r)
        std::memset(p.y + size_t(r) * p.pitch, kBlackY, size_t(p.width));
    for (int r = 0; r < (p.height + 1) / 2; ++r)
        std::memset(p.uv + size_t(r) * p.pitch, kBlackC, size_t(p.width));
}

void copy(const Nv12& src, const Nv12& dst)
{
    for (int r = 0; r < dst.height; ++r)
        std::memcpy(dst.y + size_t(r) * dst.pitch, src.y + size_t(r) * src.pitch, size_t(dst.width));
    for (int r = 0; r < (dst.height + 1) / 2; ++r)
        std::memcpy(dst.uv + size_t(r) * dst.pitch, src.uv + size_t(r) * src.pitch, size_t(dst.width));
}

class SwmsLink : public FrameLink {
public:
    SwmsLink(Framework& fw, const LinkEntry& e) : FrameLink(fw, e), pools_(fw) {}

    int32_t create(const Block& prm) override
    {
        auto rec = std::make_unique<SwMsLink_CreateParams>();
        if (!readBlock(prm, rec.get()))
            return kErrBlockSize;
        if (!setLayout(rec->layoutPrm))
            return kErrInvalidParam;
        in_ = rec->inQueParams;
        resolutionSize(rec->outRes != SYSTEM_SW_MS_OUT_RES_DEFAULT ? rec->outRes : rec->maxOutRes, &width_, &height_);
        width_ = std::min<uint32_t>(width_, SYSTEM_MAX_FRAME_SIDE) & ~1u;
        height_ = std::min<uint32_t>(height_, SYSTEM_MAX_FRAME_SIDE) & ~1u;
        if (width_ < 2 || height_ < 2)
            return kErrInvalidParam;
        setQueues({rec->outQueParams.nextLink}, queueFramesPerCh(kDefaultBufs - 1));
        if (!pools_.reserve(nv12Bytes(width_, height_), kDefaultBufs)) {
            pools_.freeAll();
            trace("no memory for its output buffers");
            return kErrNoMemory;
        }
        char line[96];
        std::snprintf(line, sizeof line, "created, %ux%u, %u windows", static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_), static_cast<unsigned>(layout_.numWin));
        trace(line);
        return kOk;
    }

    int32_t start() override
    {
        nextOut_ = 0;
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
        giveBackAll();
        dropQueues();
        pools_.freeAll();
    }

    uint32_t prevLinkId() const override { return in_.prevLinkId; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 1;
        info->queInfo[0].numCh = 1;
        System_LinkChInfo& ci = info->queInfo[0].chInfo[0];
        std::memset(&ci, 0, sizeof ci);
        ci.pixelFormat = SYSTEM_DF_YUV420SP_UV;
        ci.memType = SYSTEM_MT_NONTILEDMEM;
        ci.width = width_;
        ci.height = height_;
        ci.lineStride[0] = ci.lineStride[1] = width_;
        return kOk;
    }

    // Input frames kept; a picture out when one is due. Polled while started.
    void newData() override
    {
        takeFrames();
        const uint64_t now = boardTimeMs();
        if (now < nextOut_ || stalled())
            return;
        const uint32_t fps = layout_.outputFPS && layout_.outputFPS <= 60 ? layout_.outputFPS : kDefaultFps;
        const uint64_t period = 1000 / fps;
        nextOut_ = nextOut_ && now < nextOut_ + period ? nextOut_ + period : now + period;
        compose(now);
        notifyNext();
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        switch (cmd) {
        case SYSTEM_SW_MS_LINK_CMD_SWITCH_LAYOUT: {
            SwMsLink_LayoutPrm l;
            if (!readBlock(b, &l))
                return kErrBlockSize;
            if (!setLayout(l))
                return kErrInvalidParam;
            char line[64];
            std::snprintf(line, sizeof line, "layout of %u windows", static_cast<unsigned>(layout_.numWin));
            trace(line);
            return kOk;
        }
        case SYSTEM_SW_MS_LINK_CMD_GET_LAYOUT_PARAMS:
            if (b.size != sizeof layout_)
                return kErrBlockSize;
            std::memcpy(b.data, &layout_, sizeof layout_);
            return kOk;
        case SYSTEM_SW_MS_LINK_CMD_PRINT_STATISTICS:
            if (b.size)
                return kErrBlockSize;
            printStatistics();
            return kOk;
        case SYSTEM_SW_MS_LINK_CMD_8003:
            // {word, then four reply words}: nothing to report here.
            if (b.size < 4 || b.size > 20)
                return kErrBlockSize;
            std::memset(b.data + 4, 0, b.size - 4);
            return kOk;
        case SYSTEM_SW_MS_LINK_CMD_8004: return b.size == 20 ? kOk : kErrBlockSize;
        case SYSTEM_SW_MS_LINK_CMD_8006: return b.size == 8 ? kOk : kErrBlockSize;
        case SYSTEM_SW_MS_LINK_CMD_SET_CROP_PARAM: return b.size == 24 ? kOk : kErrBlockSize;
        default: return kErrUnknownCommand;
        }
    }

protected:
    void release(Frame* f) override { pools_.put(f); }

private:
    struct Held {
        void* elem = nullptr;  // the input frame, kept until a newer one of its channel arrives
        Nv12 pic;
        uint64_t shown = 0;    // output pictures that showed it or an older one of the channel
        bool fresh = false;    // not shown yet
        uint64_t timeMs = 0;   // its capture time
    };

    bool setLayout(const SwMsLink_LayoutPrm& l)
    {
        if (l.numWin > SYSTEM_SW_MS_MAX_WIN)
            return false;
        layout_ = l;
        if (layout_.numWin > kMaxWindows) {
            for (uint32_t w = kMaxWindows; w < SYSTEM_SW_MS_MAX_WIN; ++w)
                std::memset(&layout_.winInfo[w], 0, sizeof layout_.winInfo[w]);
            layout_.numWin = kMaxWindows;
        }
        return true;
    }

    void takeFrames()
    {
        Link* prev = framework().link(in_.prevLinkId);
        if (!prev)
            return;
        BufferList in;
        if (prev->getFullBuffers(in_.prevLinkQueId, &in) < 0 || in.elems.empty())
            return;
        coreipc::CoreView& v = framework().view();
        BufferList back;
        back.type = BufferType::Frame;
        for (void* b : in.elems) {
            ++stats().framesIn;
            const auto* e = static_cast<const System_IpcFramesListElem*>(b);
            Nv12 pic;
            const uint32_t ch = e->channelNum;
            if (ch >= kMaxCh || !framePicture(v, *e, &pic)) {
                ++stats().framesDropped;
                back.elems.push_back(b);
                continue;
            }
            Held& h = held_[ch];
            if (h.elem)
                back.elems.push_back(h.elem);  // replaced by the newer one
            h.elem = b;
            h.pic = pic;
            h.fresh = true;
            h.timeMs = e->captureTimeLow | uint64_t(e->captureTimeHigh) << 32;
        }
        if (!back.elems.empty())
            prev->putEmptyBuffers(in_.prevLinkQueId, back);
    }

    void giveBackAll()
    {
        BufferList back;
        back.type = BufferType::Frame;
        for (auto& kv : held_)
            if (kv.second.elem)
                back.elems.push_back(kv.second.elem);
        held_.clear();
        Link* prev = framework().link(in_.prevLinkId);
        if (prev && !back.elems.empty())
            prev->putEmptyBuffers(in_.prevLinkQueId, back);
    }

    void compose(uint64_t now)
    {
        Frame* f = pools_.get(0, nv12Bytes(width_, height_), kDefaultBufs);
        if (!f) {
            ++noBuffer_;
            ++stats().framesDropped;
            return;
        }
        coreipc::CoreView& v = framework().view();
        uint32_t phys = 0;
        v.toPhys(v.ptr(f->srptr), &phys);
        f->elem.addr[0][0] = f->elem.phyAddr[0][0] = phys;
        f->elem.addr[0][1] = f->elem.phyAddr[0][1] = phys + width_ * height_;
        const Nv12 out{static_cast<uint8_t*>(v.phys(phys)), static_cast<uint8_t*>(v.phys(phys + width_ * height_)), int(width_),
                       int(height_), int(width_)};
        // The background only where the windows leave some of it.
        if (!windowsTile(out))
            fill(out);
        for (uint32_t w = 0; w < layout_.numWin; ++w)
            drawWindow(out, layout_.winInfo[w]);
        f->elem.channelNum = 0;
        f->elem.width = width_;
        f->elem.height = height_;
        f->elem.pitch = width_;
        f->elem.captureTimeLow = static_cast<uint32_t>(now);
        f->elem.captureTimeHigh = static_cast<uint32_t>(now >> 32);
        ++composed_;
        emit(0, 0, f);
    }

    // A window's part of the output: on even lines and columns, then
    // clipped to the output; false when nothing of it shows.
    struct Rect {
        int x0, y0, x1, y1;
    };
    static bool visibleRect(const Nv12& out, const SwMsLink_LayoutWinInfo& win, Rect* r)
    {
        const int64_t wx = int64_t(win.startX) & ~1LL, wy = int64_t(win.startY) & ~1LL;
        const int64_t ww = int64_t(win.width) & ~1LL, wh = int64_t(win.height) & ~1LL;
        if (ww < 2 || wh < 2 || wx >= out.width || wy >= out.height)
            return false;
        *r = Rect{int(wx), int(wy), int(std::min<int64_t>(out.width, wx + ww)), int(std::min<int64_t>(out.height, wy + wh))};
        return true;
    }

    // Whether the windows cover the output exactly once: none overlaps
    // another and together they are as large as the output.
    bool windowsTile(const Nv12& out) const
    {
        std::vector<Rect> rects;
        int64_t area = 0;
        for (uint32_t w = 0; w < layout_.numWin; ++w) {
            Rect r;
            if (!visibleRect(out, layout_.winInfo[w], &r))
                continue;
            for (const Rect& o : rects)
                if (r.x0 < o.x1 && o.x0 < r.x1 && r.y0 < o.y1 && o.y0 < r.y1)
                    return false;
            rects.push_back(r);
            area += int64_t(r.x1 - r.x0) * (r.y1 - r.y0);
        }
        return area == int64_t(out.width) * out.height;
    }

    void drawWindow(const Nv12& out, const SwMsLink_LayoutWinInfo& win)
    {
        Rect r;
        if (!visibleRect(out, win, &r))
            return;
        const int64_t ww = int64_t(win.width) & ~1LL, wh = int64_t(win.height) & ~1LL;
        const int x0 = r.x0, y0 = r.y0, x1 = r.x1, y1 = r.y1;
        const Nv12 visible = sub(out, x0, y0, x1 - x0, y1 - y0);
        auto it = win.channelNum < kMaxCh ? held_.find(win.channelNum) : held_.end();
        if (it == held_.end() || !it->second.elem) {
            fill(visible);
            return;
        }
        ++it->second.shown;
        ChannelStatus::shown(win.channelNum);
        if (it->second.fresh) {
            it->second.fresh = false;
            avsyncVideoPlayed(framework(), linkId(), win.channelNum, it->second.timeMs);
        }
        const Nv12& src = it->second.pic;
        if (x1 - x0 == ww && y1 - y0 == wh) {
            scale(src, visible);
            return;
        }
        // Clipped: scaled whole into a scratch picture of the window's size, its visible part copied.
        scratch_.resize(nv12Bytes(uint32_t(ww), uint32_t(wh)));
        const Nv12 tmp{scratch_.data(), scratch_.data() + size_t(ww) * wh, int(ww), int(wh), int(ww)};
        scale(src, tmp);
        copy(sub(tmp, 0, 0, x1 - x0, y1 - y0), visible);
    }

    void printStatistics()
    {
        char line[224];
        std::snprintf(line, sizeof line,
                      "STATISTICS: link 0x%08x %s (cmd 0x%04x): %llu in, %llu out, %llu dropped; %ux%u, %u windows, %llu composed, "
                      "%llu without buffer",
                      static_cast<unsigned>(linkId()), entry().kind, static_cast<unsigned>(SYSTEM_SW_MS_LINK_CMD_PRINT_STATISTICS),
                      static_cast<unsigned long long>(stats().framesIn), static_cast<unsigned long long>(stats().framesOut),
                      static_cast<unsigned long long>(stats().framesDropped), static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_), static_cast<unsigned>(layout_.numWin),
                      static_cast<unsigned long long>(composed_), static_cast<unsigned long long>(noBuffer_));
        framework().log(line);
        for (const auto& kv : held_) {
            std::snprintf(line, sizeof line, "SWMS: channel %u shown %llu times", static_cast<unsigned>(kv.first),
                          static_cast<unsigned long long>(kv.second.shown));
            framework().log(line);
        }
    }

    System_LinkInQueParams in_{};
    SwMsLink_LayoutPrm layout_{};
    uint32_t width_ = 0, height_ = 0;
    BufferPools pools_;
    std::map<uint32_t, Held> held_;
    std::vector<uint8_t> scratch_;
    uint64_t nextOut_ = 0;
    uint64_t composed_ = 0, noBuffer_ = 0;
};

}  // namespace

LinkFactory swmsLinkFactory()
{
    return [](Framework& fw, const LinkEntry& e) { return std::make_unique<SwmsLink>(fw, e); };
}

}  // namespace cores
