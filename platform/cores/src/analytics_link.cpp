// The analytics link kind of the DSP: per channel a grid of blocks (24 rows,
// as many columns as the channel's block count gives: 22 for 528 blocks, 11
// for 264) compared with the channel's previous picture (motion in the
// enabled blocks at their level) and a check for a picture that lost its
// detail (tamper). The channels analysed are those the record counts, whatever
// its SCD switch. With its OSD switch on it draws each channel's window with
// the channel's mark (stamp::writeOsdNv12) into the picture before giving it
// back, so a frame that visits it on its way (a process link) carries the mark.
// Every analysed frame gives one result record (AlgLink_ScdResult) in a
// bitstream buffer: the tamper status, and per block the number of changed
// pixels when the block shows motion (else 0) and the changed share in %.
// The stamp band at the top of a picture is left out of both checks.
#include "core.h"
#include "frame_link.h"
#include "media_records.h"

#include "coreipc/core.h"
#include "stamp/stamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>

namespace cores {

namespace {

using namespace media;

constexpr uint32_t kChannels = ALG_LINK_SCD_MAX_CH;
constexpr uint32_t kCols = ALG_LINK_SCD_GRID_COLS, kRows = ALG_LINK_SCD_GRID_ROWS;
constexpr uint32_t kBlocks = ALG_LINK_SCD_MAX_BLOCKS_IN_FRAME;
constexpr uint32_t kResultSize = sizeof(AlgLink_ScdResult);
constexpr uint32_t kResultBufs = 32;
constexpr uint32_t kPixelDelta = 24;  // a pixel that changed by more counts as changed
constexpr uint32_t kOsdChannels = ALG_LINK_OSD_MAX_CH;
constexpr uint32_t kOsdCmdSize = 540;

struct AlgChannel {
    uint32_t mode = 0;         // bit 1 motion, bit 0 tamper
    uint32_t sensitivity = 0;  // tamper sensitivity 0..8
    uint32_t cols = kCols;  // the grid: cols x kRows blocks
    uint8_t level[kBlocks] = {};
    uint8_t enable[kBlocks] = {};
    std::vector<uint8_t> prev;  // luma of the previous picture, width x height
    uint32_t prevW = 0, prevH = 0;
    uint32_t lastResult = ALG_LINK_SCD_DETECTOR_NO_CHANGE;
};

// Share (%) of changed pixels from which a block at level 0..8 shows motion.
uint32_t motionShare(uint32_t level) { return 2 + 3 * (8 - std::min<uint32_t>(level, 8)); }
// Luma deviation below which a picture counts as tampered, by sensitivity 0..8.
double detailFloor(uint32_t sensitivity) { return 2.0 + std::min<uint32_t>(sensitivity, 8); }

struct ResBuf {
    System_IpcBitsListElem elem;
    uint32_t srptr = 0;
    uint8_t* data = nullptr;
};

class AnalyticsLink : public Link {
public:
    using Link::Link;

    int32_t create(const Block& prm) override
    {
        auto rec = std::make_unique<AlgLink_CreateParams>();
        if (!readRecord(prm.data, prm.size, rec.get()))
            return kErrBlockSize;
        prev_ = rec->inQueParams.prevLinkId;
        prevQue_ = rec->inQueParams.prevLinkQueId;
        next_ = rec->outQueParams.nextLink;
        for (auto& c : channels_)
            c = AlgChannel{};
        osdOn_ = rec->enableOSDAlg != 0;
        for (auto& w : osd_)
            w = OsdWindow{};
        for (const AlgLink_OsdChParams& o : rec->osdChParams)
            if (o.chId < kOsdChannels && o.winWidth && o.winHeight)
                osd_[o.chId] = OsdWindow{std::min<uint32_t>(o.winWidth, SYSTEM_MAX_FRAME_SIDE),
                                         std::min<uint32_t>(o.winHeight, SYSTEM_MAX_FRAME_SIDE)};
        const uint32_t n = std::min<uint32_t>(rec->numValidChForSCD, ALG_LINK_SCD_CREATE_MAX_CH);
        for (uint32_t k = 0; k < n; ++k) {
            const AlgLink_ScdChParams& chp = rec->scdChParams[k];
            if (chp.chId < kChannels)
                apply(chp, &channels_[chp.chId], true, true);
        }
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(kBufRegion, &heap_) != 0)
            return kErrNoMemory;
        for (uint32_t i = 0; i < kResultBufs; ++i) {
            auto b = std::make_unique<ResBuf>();
            b->srptr = v.heapAlloc(heap_, kResultSize, 128);
            b->data = static_cast<uint8_t*>(v.ptr(b->srptr));
            if (!b->data) {
                remove();
                return kErrNoMemory;
            }
            free_.push_back(b.get());
            bufs_.push_back(std::move(b));
        }
        return kOk;
    }

    void remove() override
    {
        coreipc::CoreView& v = framework().view();
        for (auto& b : bufs_)
            if (b->data)
                v.heapFree(heap_, b->srptr, kResultSize);
        bufs_.clear();
        free_.clear();
        full_.clear();
        lent_.clear();
    }

    // No start command reaches it in the chain: it runs from creation.
    int32_t start() override { return kOk; }
    uint32_t prevLinkId() const override { return prev_; }
    int32_t getInfo(System_LinkInfo* info) override
    {
        std::memset(info, 0, sizeof *info);
        info->numQue = 1;
        info->queInfo[0].numCh = kChannels;
        return kOk;
    }

    void newData() override
    {
        Link* prev = framework().link(prev_);
        if (prev) {
            BufferList in;
            if (prev->getFullBuffers(prevQue_, &in) >= 0 && !in.elems.empty()) {
                stats().framesIn += in.elems.size();
                for (void* p : in.elems) {
                    analyse(static_cast<const System_IpcFramesListElem*>(p));
                    drawOsd(static_cast<const System_IpcFramesListElem*>(p));
                }
                prev->putEmptyBuffers(prevQue_, in);
            }
        }
        if (!full_.empty() && next_ != SYSTEM_LINK_ID_INVALID && framework().link(next_))
            framework().command(next_, SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
    }

    int32_t getFullBuffers(uint32_t queue, BufferList* out) override
    {
        out->type = BufferType::Bitstream;
        out->elems.clear();
        if (queue != 0)
            return kErrInvalidParam;
        for (ResBuf* b : full_) {
            out->elems.push_back(&b->elem);
            lent_.push_back(b);
        }
        stats().framesOut += full_.size();
        full_.clear();
        return kOk;
    }

    int32_t putEmptyBuffers(uint32_t queue, const BufferList& in) override
    {
        if (queue != 0)
            return kErrInvalidParam;
        int32_t st = kOk;
        for (void* p : in.elems) {
            auto it = std::find_if(lent_.begin(), lent_.end(), [p](ResBuf* b) { return &b->elem == p; });
            if (it == lent_.end()) {
                st = kErrInvalidParam;
                continue;
            }
            free_.push_back(*it);
            lent_.erase(it);
        }
        return st;
    }

    int32_t control(uint32_t cmd, const Block& prm) override
    {
        switch (cmd) {
        case ALG_LINK_OSD_CMD_SET_CHANNEL_WIN_PRM:
            // A channel's OSD settings: taken as they come.
            return prm.size == kOsdCmdSize ? kOk : kErrBlockSize;
        case ALG_LINK_SCD_CMD_SET_CHANNEL_MODE:
        case ALG_LINK_SCD_CMD_SET_CHANNEL_SENSITIVITY: {
            if (prm.size == 0 && cmd == ALG_LINK_SCD_CMD_SET_CHANNEL_SENSITIVITY)
                return kErrUnknownCommand;  // without a block: the statistics print of the same number
            auto p = std::make_unique<AlgLink_ScdChParams>();
            if (!readRecord(prm.data, prm.size, p.get()))
                return kErrBlockSize;
            if (p->chId >= kChannels)
                return kErrInvalidParam;
            AlgChannel& c = channels_[p->chId];
            if (cmd == ALG_LINK_SCD_CMD_SET_CHANNEL_MODE)
                c.mode = p->mode;
            else
                c.sensitivity = p->frmSensitivity;
            log(cmd, p->chId);
            return kOk;
        }
        case ALG_LINK_SCD_CMD_SET_CHANNEL_BLOCKCONFIG: {
            auto p = std::make_unique<AlgLink_ScdChblkUpdate>();
            if (!readRecord(prm.data, prm.size, p.get()))
                return kErrBlockSize;
            if (p->chId >= kChannels || p->numValidBlock > kBlocks)
                return kErrInvalidParam;
            for (uint32_t i = 0; i < p->numValidBlock; ++i)
                if (p->blkConfig[i].blockId >= kBlocks)
                    return kErrInvalidParam;  // nothing applied
            AlgChannel& c = channels_[p->chId];
            for (uint32_t i = 0; i < p->numValidBlock; ++i) {
                const AlgLink_ScdChBlkConfig& b = p->blkConfig[i];
                c.level[b.blockId] = static_cast<uint8_t>(std::min<uint32_t>(b.sensitivity, 255));
                c.enable[b.blockId] = b.monitorBlock ? 1 : 0;
            }
            log(cmd, p->chId);
            return kOk;
        }
        case ALG_LINK_SCD_CMD_GET_CHANNEL_STATUS: {
            AlgLink_ScdChStatus st;
            if (!readRecord(prm.data, prm.size, &st))
                return kErrBlockSize;
            if (st.chId >= kChannels)
                return kErrInvalidParam;
            st.frmResult = channels_[st.chId].lastResult;
            std::memcpy(prm.data, &st, sizeof st);
            return kOk;
        }
        default: return kErrUnknownCommand;
        }
    }

private:
    static void apply(const AlgLink_ScdChParams& p, AlgChannel* c, bool mode, bool sensitivity)
    {
        if (mode)
            c->mode = p.mode;
        if (sensitivity)
            c->sensitivity = p.frmSensitivity;
        const uint32_t count = std::min<uint32_t>(p.blkNumBlksInFrame, kBlocks);
        // The grid the count gives: 24 rows of count / 24 blocks.
        if (count >= kRows && count % kRows == 0)
            c->cols = count / kRows;
        for (uint32_t b = 0; b < count; ++b) {
            c->level[b] = p.blkConfig[b].sensitivity;
            c->enable[b] = p.blkConfig[b].monitored ? 1 : 0;
        }
    }

    void log(uint32_t cmd, uint32_t ch)
    {
        char line[96];
        std::snprintf(line, sizeof line, "ANALYTICS: command 0x%04x channel %u", static_cast<unsigned>(cmd), static_cast<unsigned>(ch));
        framework().log(line);
    }

    void analyse(const System_IpcFramesListElem* e)
    {
        const uint32_t ch = e->channelNum;
        if (ch >= kChannels)
            return;
        AlgChannel& c = channels_[ch];
        if (c.mode == 0)
            return;
        const FrameWords fw = FrameWords::of(e);
        const uint32_t w = fw.width, h = fw.height, pitch = fw.pitch ? fw.pitch : fw.width;
        coreipc::CoreView& v = framework().view();
        const uint8_t* y = w >= kCols && h >= kRows && w <= 4096 && h <= 4096 ? mappedPlane(v, e->addr[0][0], pitch, h, w) : nullptr;
        if (!y) {
            ++stats().framesDropped;  // a frame that does not lie in memory is not read
            return;
        }
        if (free_.empty()) {
            ++stats().framesDropped;  // results not taken back: this frame is not reported
            return;
        }
        ResBuf* b = free_.front();
        free_.pop_front();
        std::memset(b->data, 0, kResultSize);
        auto* res = reinterpret_cast<AlgLink_ScdResult*>(b->data);
        const uint32_t band = static_cast<uint32_t>(stamp::bandHeight(static_cast<int>(h)));
        const bool havePrev = c.prevW == w && c.prevH == h;
        const uint32_t cols = c.cols;
        for (uint32_t r = 0; r < kRows; ++r) {
            const uint32_t y0 = r * h / kRows, y1 = (r + 1) * h / kRows;
            for (uint32_t col = 0; col < cols; ++col) {
                const uint32_t blk = r * cols + col;
                if (!havePrev || !(c.mode & 2) || !c.enable[blk] || y0 < band)
                    continue;
                const uint32_t x0 = col * w / cols, x1 = (col + 1) * w / cols;
                uint32_t changed = 0;
                const uint32_t total = (y1 - y0) * (x1 - x0);
                for (uint32_t yy = y0; yy < y1; ++yy) {
                    const uint8_t* cur = y + static_cast<size_t>(yy) * pitch;
                    const uint8_t* old = &c.prev[static_cast<size_t>(yy) * w];
                    for (uint32_t xx = x0; xx < x1; ++xx) {
                        const uint8_t a = cur[xx], b = old[xx];
                        changed += uint8_t(a > b ? a - b : b - a) > kPixelDelta ? 1u : 0u;
                    }
                }
                const uint32_t share = total ? changed * 100 / total : 0;
                const bool motion = share >= motionShare(c.level[blk]);
                res->blkResult[blk].numPixelsChanged = motion ? changed : 0;
                res->blkResult[blk].level = share;
            }
        }
        // Detail: the luma deviation below the band.
        // Integer sums: exact.
        uint64_t sum = 0, sum2 = 0, n = 0;
        for (uint32_t yy = band; yy < h; yy += 2) {
            const uint8_t* row = y + static_cast<size_t>(yy) * pitch;
            uint32_t rs = 0, rs2 = 0;  // a row: at most 2048 samples of 255^2
            for (uint32_t xx = 0; xx < w; xx += 2) {
                rs += row[xx];
                rs2 += uint32_t(row[xx]) * row[xx];
            }
            sum += rs;
            sum2 += rs2;
            n += (w + 1) / 2;
        }
        const double mean = n ? double(sum) / double(n) : 0,
                     dev = n ? std::sqrt(std::max(0.0, double(sum2) / double(n) - mean * mean)) : 0;
        res->chId = ch;
        res->frmResult = (c.mode & 1) && dev < detailFloor(c.sensitivity) ? ALG_LINK_SCD_DETECTOR_CHANGE
                                                                          : ALG_LINK_SCD_DETECTOR_NO_CHANGE;
        c.lastResult = res->frmResult;
        // The picture is kept for the next comparison.
        c.prev.resize(static_cast<size_t>(w) * h);
        for (uint32_t yy = 0; yy < h; ++yy)
            std::memcpy(&c.prev[static_cast<size_t>(yy) * w], y + static_cast<size_t>(yy) * pitch, w);
        c.prevW = w;
        c.prevH = h;

        System_IpcBitsListElem& el = b->elem;
        std::memset(&el, 0, sizeof el);
        uint32_t phys = 0;
        v.toPhys(b->data, &phys);
        BitsWords bw;
        bw.width = w;
        bw.height = h;
        bw.captureTime = fw.captureTime;
        bw.apply(&el);
        el.bitBuf.addr = phys;
        el.bitBuf.phyAddr = phys;
        el.bitBuf.capacity = kResultSize;
        el.bitBuf.filledSize = kResultSize;
        el.bitBuf.channelNum = ch;
        full_.push_back(b);
    }

    // The channel's mark in its window of the picture (the OSD switch on).
    void drawOsd(const System_IpcFramesListElem* e)
    {
        const uint32_t ch = e->channelNum;
        if (!osdOn_ || ch >= kOsdChannels || !osd_[ch].width)
            return;
        Nv12 pic;
        if (!framePicture(framework().view(), *e, &pic))
            return;
        const stamp::Rect win = stamp::osdWindow(pic.width, pic.height, int(osd_[ch].width), int(osd_[ch].height));
        stamp::writeOsdNv12(ch, win, pic.y, pic.uv, pic.pitch);
        if (win.width)
            noteWrittenInPlace();
    }

    struct OsdWindow {
        uint32_t width = 0, height = 0;
    };
    bool osdOn_ = false;
    OsdWindow osd_[kOsdChannels];
    uint32_t prev_ = SYSTEM_LINK_ID_INVALID, prevQue_ = 0, next_ = SYSTEM_LINK_ID_INVALID;
    uint32_t heap_ = 0;
    AlgChannel channels_[kChannels];
    std::vector<std::unique_ptr<ResBuf>> bufs_;
    std::deque<ResBuf*> free_, full_;
    std::vector<ResBuf*> lent_;
};

}  // namespace

LinkFactory analyticsLinkFactory()
{
    return [](Framework& fw, const LinkEntry& e) { return std::make_unique<AnalyticsLink>(fw, e); };
}

}  // namespace cores
