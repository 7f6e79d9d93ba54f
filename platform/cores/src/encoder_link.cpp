// The encoder link kind of the VIDEO-M3: takes NV12 frames from its previous
// link, codes each configured channel as H.264 or MJPEG on a pool of worker
// threads and hands the coded frames to its next link as bitstream buffers.
//
// Pictures are copied out of the input frames at once (the frames go back to
// the producer in the same step); a channel whose queue of pictures is full
// drops the new picture and counts it. Frames above a channel's target rate
// are skipped before they are copied.
//
// Fault words (in the cores' settings or injected):
//   enc_drop=<link>:<channel>:<n>        the channel's next n frames are dropped
//   enc_drop=<link>:<n>                  the link's next n frames, whatever their channel
//   enc_drop_share=<link>:<channel>:<p>  p of every 100 frames of the channel (0 ends it)
//   enc_drop_share=<link>:<p>            the same for every channel
// Dropped frames are counted with the channel's drops.
#include "core.h"
#include "frame_link.h"
#include "latency_trace.h"
#include "link_faults.h"
#include "media_records.h"
#include "video_codec.h"

#include "coreipc/core.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace cores {

namespace {

using namespace media;

constexpr uint32_t kMaxEncChannels = ENC_LINK_MAX_CH;
constexpr uint32_t kStatsReplyWords = 6;  // ENC_LINK_CMD_PRINT_CHANNEL_STATISTICS: {channel, coded, skipped, dropped by faults, behind, no buffer}

// A picture's bytes: NV12, luma then chroma, pitch = width. Buffers go back
// to the link's spares once coded, so a picture costs no allocation and no
// clearing, only its copy.
struct PictureBytes {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
};

struct Picture {
    PictureBytes bytes;
    uint32_t width = 0, height = 0;
    uint64_t time = 0;
    const uint8_t* data() const { return bytes.data.get(); }
};

// One channel: its parameters (set by the core's thread) and its codec (used
// by one worker at a time).
struct Channel {
    // Guarded by the link's mutex.
    bool configured = false;
    bool running = false;
    CodecConfig cfg;            // what the next picture is coded with (size from the picture)
    uint32_t inputFps = 30;
    uint32_t gop = 30;
    uint32_t rateAcc = 0;       // frame-rate reduction: out of inputFps x 1000, fpsMilli pass
    bool idrNext = true;
    bool firstNext = true;
    uint32_t sinceKey = 0;
    std::deque<Picture> queue;
    bool busy = false;          // a worker codes it
    uint64_t generation = 0;    // re-creations: a picture of an older one is not coded
    // Counters.
    uint32_t lastWidth = 0, lastHeight = 0;  // of the last picture taken
    uint64_t faultDrops = 0;                 // frames still to drop
    uint32_t faultShare = 0, faultAcc = 0;   // share (%) to drop
    uint64_t coded = 0, skipped = 0, droppedBehind = 0, droppedFault = 0, droppedNoBuffer = 0, failed = 0;

    // The worker's own.
    CodecChannel codec;
};

struct OutBuf {
    System_IpcBitsListElem elem;
    uint32_t srptr = 0;
    uint8_t* data = nullptr;
};

class EncoderLink : public Link {
public:
    using Link::Link;
    ~EncoderLink() override
    {
        withdrawChannels();
        shutdown();
    }

    int32_t create(const Block& prm) override
    {
        auto rec = std::make_unique<EncLink_CreateParams>();
        if (!readRecord(prm.data, prm.size, rec.get()))
            return kErrBlockSize;
        prev_ = rec->inQueParams.prevLinkId;
        prevQue_ = rec->inQueParams.prevLinkQueId;
        next_ = rec->outQueParams.nextLink;
        // An entry of no known format leaves its channel out.
        for (uint32_t ch = 0; ch < kMaxEncChannels; ++ch)
            if (!configure(ch, rec->chCreateParams[ch]))
                channels_[ch].configured = false;
        preset_ = framework().setting("enc_preset", "superfast");
        queueDepth_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::strtoul(framework().setting("enc_queue", "2").c_str(), nullptr, 0)));
        // Output buffers in flight: two per configured channel (at least 12), so a full-rate
        // channel set is not held back by the consumer's poll round trip.
        const std::string bufsDefault = std::to_string(std::max<uint32_t>(12, 2 * static_cast<uint32_t>(configuredCount())));
        const uint32_t nbufs =
            std::max<uint32_t>(2, static_cast<uint32_t>(std::strtoul(framework().setting("enc_bufs", bufsDefault).c_str(), nullptr, 0)));
        bufSize_ = 1024 * std::max<uint32_t>(16, static_cast<uint32_t>(std::strtoul(framework().setting("enc_buf_kb", "320").c_str(), nullptr, 0)));
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(kBufRegion, &heap_) != 0)
            return kErrNoMemory;
        for (uint32_t i = 0; i < nbufs; ++i) {
            auto b = std::make_unique<OutBuf>();
            b->srptr = v.heapAlloc(heap_, bufSize_, 128);
            b->data = static_cast<uint8_t*>(v.ptr(b->srptr));
            if (!b->data) {
                freeBuffers();
                return kErrNoMemory;
            }
            std::memset(&b->elem, 0, sizeof b->elem);
            free_.push_back(b.get());
            bufs_.push_back(std::move(b));
        }
        uint32_t workers = static_cast<uint32_t>(std::strtoul(framework().setting("enc_workers", "0").c_str(), nullptr, 0));
        if (workers == 0)
            workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        quit_ = false;
        for (uint32_t i = 0; i < workers; ++i)
            workers_.emplace_back([this] { workerLoop(); });
        char line[128];
        std::snprintf(line, sizeof line, "ENCODE: link 0x%08x created, %u channels, %u workers", static_cast<unsigned>(linkId()),
                      static_cast<unsigned>(configuredCount()), static_cast<unsigned>(workers));
        framework().log(line);
        publishChannels();
        return kOk;
    }

    int32_t start() override
    {
        framework().setPolling(linkId(), true);
        std::lock_guard<std::mutex> g(mu_);
        started_ = true;
        return kOk;
    }

    int32_t stop() override
    {
        framework().setPolling(linkId(), false);
        std::lock_guard<std::mutex> g(mu_);
        started_ = false;
        return kOk;
    }

    void remove() override
    {
        withdrawChannels();
        shutdown();
        freeBuffers();
    }

    uint32_t prevLinkId() const override { return prev_; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        std::memset(info, 0, sizeof *info);
        info->numQue = 1;
        std::lock_guard<std::mutex> g(mu_);
        uint32_t n = 0;
        for (uint32_t ch = 0; ch < kMaxEncChannels; ++ch)
            if (channels_[ch].configured)
                n = ch + 1;
        info->queInfo[0].numCh = n;
        for (uint32_t ch = 0; ch < n; ++ch) {
            info->queInfo[0].chInfo[ch].pixelFormat = SYSTEM_DF_BITSTREAM;
            info->queInfo[0].chInfo[ch].width = channels_[ch].lastWidth;
            info->queInfo[0].chInfo[ch].height = channels_[ch].lastHeight;
        }
        return kOk;
    }

    // Polled while started, and woken by a worker that coded a frame: frames
    // in, coded frames announced.
    void newData() override
    {
        takeFrames();
        bool any = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            any = !full_.empty();
            stats().framesDropped += workerDrops_;  // the link's statistics belong to the core's thread
            workerDrops_ = 0;
        }
        if (any && next_ != SYSTEM_LINK_ID_INVALID && framework().link(next_))
            framework().command(next_, SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
    }

    int32_t getFullBuffers(uint32_t queue, BufferList* out) override
    {
        out->type = BufferType::Bitstream;
        out->elems.clear();
        if (queue != 0)
            return kErrInvalidParam;
        std::lock_guard<std::mutex> g(mu_);
        for (OutBuf* b : full_) {
            out->elems.push_back(&b->elem);
            lent_.push_back(b);
            if (latency::on())
                latency::record(codecLabel(b->elem.bitBuf.codec == kBitsCodecH264 ? VideoCodec::H264 : VideoCodec::Mjpeg,
                                           "handed on"),
                                b->elem.bitBuf.stampLow | (uint64_t(b->elem.bitBuf.stampHigh) << 32));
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
        std::lock_guard<std::mutex> g(mu_);
        for (void* p : in.elems) {
            auto it = std::find_if(lent_.begin(), lent_.end(), [p](OutBuf* b) { return &b->elem == p; });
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
        const int32_t st = channelControl(cmd, prm);
        if (cmd == ENC_LINK_CMD_CREATE_CHANNEL || cmd == ENC_LINK_CMD_ENABLE_CHANNEL || cmd == ENC_LINK_CMD_DISABLE_CHANNEL)
            publishChannels();
        return st;
    }

    int32_t channelControl(uint32_t cmd, const Block& prm)
    {
        switch (cmd) {
        case ENC_LINK_CMD_CREATE_CHANNEL: return recreate(prm);
        case ENC_LINK_CMD_GET_CODEC_PARAMS: return getDynamic(prm);
        case ENC_LINK_CMD_PRINT_CHANNEL_STATISTICS: return channelStatistics(prm);
        default: break;
        }
        const uint32_t want = cmd == ENC_LINK_CMD_SET_CODEC_FPS ? sizeof(EncLink_ChFpsParams)
                              : (cmd == ENC_LINK_CMD_SET_CODEC_QP_I || cmd == ENC_LINK_CMD_SET_CODEC_QP_P) ? sizeof(EncLink_ChQPParams)
                              : (cmd == ENC_LINK_CMD_SET_CODEC_FORCEI || cmd == ENC_LINK_CMD_ENABLE_CHANNEL ||
                                 cmd == ENC_LINK_CMD_DISABLE_CHANNEL) ? sizeof(EncLink_ChannelInfo)
                              : (cmd == ENC_LINK_CMD_SET_CODEC_BITRATE || cmd == ENC_LINK_CMD_SET_CODEC_INTRAI ||
                                 cmd == ENC_LINK_CMD_SET_CODEC_RCALGO || cmd == ENC_LINK_CMD_SET_CODEC_INPUT_FPS) ? 8 : 0;
        if (want == 0)
            return kErrUnknownCommand;
        // The encoder module sends ENC_LINK_CMD_SET_CODEC_FORCEI with a second word: the words past the command's are not read.
        if (prm.size < want)
            return kErrBlockSize;
        uint32_t w[4] = {};
        std::memcpy(w, prm.data, want);
        if (w[0] >= kMaxEncChannels)
            return kErrInvalidParam;
        std::lock_guard<std::mutex> g(mu_);
        Channel& c = channels_[w[0]];
        if (!c.configured)
            return kErrInvalidParam;
        switch (cmd) {
        case ENC_LINK_CMD_SET_CODEC_BITRATE:
            if (w[1] == 0)
                return kErrInvalidParam;
            c.cfg.bitRate = w[1];
            break;
        case ENC_LINK_CMD_SET_CODEC_FPS:
            // A bit rate of 0 changes the frame rate only.
            if (w[1] == 0)
                return kErrInvalidParam;
            if (c.cfg.fpsMilli != w[1])
                c.rateAcc = 0;
            c.cfg.fpsMilli = w[1];
            if (w[2] != 0)
                c.cfg.bitRate = w[2];
            break;
        case ENC_LINK_CMD_SET_CODEC_INTRAI:
            if (w[1] == 0)
                return kErrInvalidParam;
            c.gop = w[1];
            break;
        case ENC_LINK_CMD_SET_CODEC_RCALGO:
            if (w[1] > 1)
                return kErrInvalidParam;
            c.cfg.cbr = w[1] == 1;
            break;
        case ENC_LINK_CMD_SET_CODEC_QP_I:
        case ENC_LINK_CMD_SET_CODEC_QP_P:
            c.cfg.qpMin = static_cast<int32_t>(w[1]);
            c.cfg.qpMax = static_cast<int32_t>(w[2]);
            c.cfg.qpInit = static_cast<int32_t>(w[3]);
            break;
        case ENC_LINK_CMD_SET_CODEC_INPUT_FPS:
            if (w[1] == 0)
                return kErrInvalidParam;
            c.inputFps = w[1];
            c.rateAcc = 0;
            break;
        case ENC_LINK_CMD_SET_CODEC_FORCEI: c.idrNext = true; break;
        case ENC_LINK_CMD_ENABLE_CHANNEL: c.running = true; break;
        case ENC_LINK_CMD_DISABLE_CHANNEL:
            c.running = false;
            dropQueue(c);
            break;
        }
        char line[128];
        std::snprintf(line, sizeof line, "ENCODE: link 0x%08x command 0x%04x channel %u", static_cast<unsigned>(linkId()),
                      static_cast<unsigned>(cmd), static_cast<unsigned>(w[0]));
        framework().log(line);
        return kOk;
    }

    // Pictures waiting or being coded, and coded frames not yet handed on.
    uint64_t framesHeld() const override
    {
        std::lock_guard<std::mutex> g(mu_);
        uint64_t n = full_.size();
        for (const Channel& c : channels_)
            n += c.queue.size() + (c.busy ? 1 : 0);
        return n;
    }

private:
    std::string codecLabel(VideoCodec codec, const char* what)
    {
        char name[96];
        std::snprintf(name, sizeof name, "%s 0x%08x %s %s", framework().procName(), static_cast<unsigned>(linkId()),
                      codec == VideoCodec::H264 ? "H.264" : "MJPEG", what);
        return name;
    }

    uint32_t configuredCount() const
    {
        uint32_t n = 0;
        for (const Channel& c : channels_)
            n += c.configured ? 1 : 0;
        return n;
    }

    // A channel from its create entry; false for an entry that configures none.
    bool configure(uint32_t ch, const EncLink_ChCreateParams& e)
    {
        Channel& c = channels_[ch];
        CodecConfig cfg;
        if (e.format == ENC_LINK_FORMAT_H264)
            cfg.codec = VideoCodec::H264;
        else if (e.format == ENC_LINK_FORMAT_MJPEG)
            cfg.codec = VideoCodec::Mjpeg;
        else
            return false;
        cfg.profile = e.profile;
        cfg.bitRate = e.targetBitRate ? e.targetBitRate : 2000000;
        cfg.cbr = e.rateControl == 1;
        cfg.qpMin = static_cast<int32_t>(e.qpMin);
        cfg.qpMax = static_cast<int32_t>(e.qpMax);
        cfg.qpInit = static_cast<int32_t>(e.qpInit);
        c.inputFps = e.inputFrameRate && e.inputFrameRate <= 240 ? e.inputFrameRate : 30;
        cfg.fpsMilli = c.inputFps * 1000;
        c.gop = e.intraFrameInterval ? e.intraFrameInterval : 30;
        c.cfg = cfg;
        c.configured = true;
        c.running = true;
        c.idrNext = true;
        c.firstNext = true;
        c.rateAcc = 0;
        c.sinceKey = 0;
        dropQueue(c);
        ++c.generation;
        return true;
    }

    int32_t recreate(const Block& prm)
    {
        EncLink_ChCreateCmdParams p;
        if (!readRecord(prm.data, prm.size, &p))
            return kErrBlockSize;
        const uint32_t ch = p.chId;
        if (ch >= kMaxEncChannels)
            return kErrInvalidParam;
        std::lock_guard<std::mutex> g(mu_);
        if (p.encCreate.format != ENC_LINK_FORMAT_H264 && p.encCreate.format != ENC_LINK_FORMAT_MJPEG)
            return kErrInvalidParam;
        configure(ch, p.encCreate);
        channels_[ch].running = p.enable != 0;
        char line[128];
        std::snprintf(line, sizeof line, "ENCODE: link 0x%08x channel %u re-created, codec %u", static_cast<unsigned>(linkId()),
                      static_cast<unsigned>(ch), static_cast<unsigned>(p.encCreate.format));
        framework().log(line);
        return kOk;
    }

    // The channel's current settings over the block.
    int32_t getDynamic(const Block& prm)
    {
        EncLink_GetDynParams p;
        if (!readRecord(prm.data, prm.size, &p))
            return kErrBlockSize;
        if (p.chId >= kMaxEncChannels)
            return kErrInvalidParam;
        std::lock_guard<std::mutex> g(mu_);
        const Channel& c = channels_[p.chId];
        if (!c.configured)
            return kErrInvalidParam;
        p.inputWidth = c.lastWidth;
        p.inputHeight = c.lastHeight;
        p.targetBitRate = c.cfg.bitRate;
        p.targetFps = c.cfg.fpsMilli;
        p.intraFrameInterval = c.gop;
        std::memcpy(prm.data, &p, sizeof p);
        return kOk;
    }

    // A line per channel in the core's log; with a block {channel, ...} of
    // kStatsReplyWords words, that channel's counters written over it.
    int32_t channelStatistics(const Block& prm)
    {
        if (prm.size != 0 && prm.size != kStatsReplyWords * 4)
            return kErrBlockSize;
        uint32_t only = kMaxEncChannels;
        if (prm.size) {
            only = rd32(prm.data, 0);
            if (only >= kMaxEncChannels)
                return kErrInvalidParam;
        }
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (uint32_t ch = 0; ch < kMaxEncChannels; ++ch) {
                const Channel& c = channels_[ch];
                if (!c.configured || (only < kMaxEncChannels && ch != only))
                    continue;
                char line[192];
                std::snprintf(line, sizeof line,
                              "ENCODE: channel %u %s %ux%u: %llu coded, %llu skipped, %llu dropped (%llu by fault, %llu behind, "
                              "%llu without buffer), %llu failed",
                              static_cast<unsigned>(ch), c.cfg.codec == VideoCodec::H264 ? "H.264" : "MJPEG",
                              static_cast<unsigned>(c.lastWidth), static_cast<unsigned>(c.lastHeight),
                              static_cast<unsigned long long>(c.coded), static_cast<unsigned long long>(c.skipped),
                              static_cast<unsigned long long>(c.droppedFault + c.droppedBehind + c.droppedNoBuffer),
                              static_cast<unsigned long long>(c.droppedFault), static_cast<unsigned long long>(c.droppedBehind),
                              static_cast<unsigned long long>(c.droppedNoBuffer), static_cast<unsigned long long>(c.failed));
                lines.push_back(line);
            }
            if (only < kMaxEncChannels) {
                const Channel& c = channels_[only];
                const uint32_t w[kStatsReplyWords] = {only,
                                                      static_cast<uint32_t>(c.coded),
                                                      static_cast<uint32_t>(c.skipped),
                                                      static_cast<uint32_t>(c.droppedFault),
                                                      static_cast<uint32_t>(c.droppedBehind),
                                                      static_cast<uint32_t>(c.droppedNoBuffer)};
                std::memcpy(prm.data, w, sizeof w);
            }
        }
        for (const std::string& l : lines)
            framework().log(l);
        return kOk;
    }

    // A picture buffer of at least n bytes: a spare one when there is one
    // (under mu_). Spares stay as many as pictures were ever in hand.
    PictureBytes spareBytes(size_t n)
    {
        while (!spares_.empty()) {
            PictureBytes b = std::move(spares_.back());
            spares_.pop_back();
            if (b.capacity >= n)
                return b;
        }
        PictureBytes b;
        b.data.reset(new uint8_t[n]);  // not cleared: the copy fills what is coded
        b.capacity = n;
        return b;
    }

    // The channel's waiting pictures go (under mu_).
    void dropQueue(Channel& c)
    {
        for (Picture& p : c.queue)
            spares_.push_back(std::move(p.bytes));
        c.queue.clear();
    }

    // Frames of the previous link: skipped, dropped or copied for a worker;
    // all go back at once.
    // Fault words for this link, taken from the core's faults.
    void takeFaults()
    {
        LinkFaults& f = linkFaults(framework().procId());
        auto refused = [&](const char* key) { framework().log(std::string("ENCODE: fault word ") + key + " refused"); };
        for (const auto& a : f.take("enc_drop", linkId())) {
            std::lock_guard<std::mutex> g(mu_);
            if (a.size() == 1)
                linkDrops_ = a[0];
            else if (a.size() == 2 && a[0] < kMaxEncChannels)
                channels_[a[0]].faultDrops = a[1];
            else
                refused("enc_drop");
        }
        for (const auto& a : f.take("enc_drop_share", linkId())) {
            std::lock_guard<std::mutex> g(mu_);
            const uint64_t pct = a.empty() ? 101 : a.back();
            if (pct > 100 || a.size() > 2 || (a.size() == 2 && a[0] >= kMaxEncChannels)) {
                refused("enc_drop_share");
                continue;
            }
            for (uint32_t ch = 0; ch < kMaxEncChannels; ++ch)
                if (a.size() == 1 || ch == a[0]) {
                    channels_[ch].faultShare = static_cast<uint32_t>(pct);
                    channels_[ch].faultAcc = 0;
                }
        }
    }

    // Whether a fault drops the channel's frame (under mu_).
    bool faultDrop(Channel& c)
    {
        if (linkDrops_) {
            --linkDrops_;
            return true;
        }
        if (c.faultDrops) {
            --c.faultDrops;
            return true;
        }
        if (c.faultShare) {
            c.faultAcc += c.faultShare;
            if (c.faultAcc >= 100) {
                c.faultAcc -= 100;
                return true;
            }
        }
        return false;
    }

    void takeFrames()
    {
        takeFaults();
        const LinkFaults& faults = linkFaults(framework().procId());
        if (faults.stalled(linkId()))
            return;  // stalled: frames stay with the previous link
        Link* prev = framework().link(prev_);
        if (!prev)
            return;
        BufferList in;
        if (prev->getFullBuffers(prevQue_, &in) < 0 || in.elems.empty())
            return;
        coreipc::CoreView& v = framework().view();
        size_t queued = 0;
        stats().framesIn += in.elems.size();
        {
            std::lock_guard<std::mutex> g(mu_);
            for (void* p : in.elems) {
                const auto* e = static_cast<const System_IpcFramesListElem*>(p);
                const FrameWords fw = FrameWords::of(e);
                const uint32_t ch = e->channelNum;
                if (!started_ || ch >= kMaxEncChannels || !channels_[ch].configured || !channels_[ch].running)
                    continue;
                Channel& c = channels_[ch];
                if (faults.channelStalled(linkId(), ch))
                    continue;  // a stalled channel codes nothing; its frames go back
                // Target rate: out of every inputFps x 1000 frames, fpsMilli pass.
                const uint32_t inMilli = c.inputFps * 1000;
                if (c.cfg.fpsMilli < inMilli) {
                    c.rateAcc += c.cfg.fpsMilli;
                    if (c.rateAcc < inMilli) {
                        ++c.skipped;
                        continue;
                    }
                    c.rateAcc -= inMilli;
                }
                if (faultDrop(c)) {
                    ++c.droppedFault;
                    ++stats().framesDropped;
                    continue;
                }
                if (c.queue.size() >= queueDepth_) {
                    ++c.droppedBehind;
                    ++stats().framesDropped;
                    continue;
                }
                const uint32_t w = fw.width, h = fw.height, pitch = fw.pitch ? fw.pitch : fw.width;
                const bool sizeOk = w && h && !(w & 1) && !(h & 1) && w <= 4096 && h <= 4096;
                const uint8_t* y = sizeOk ? mappedPlane(v, e->addr[0][0], pitch, h, w) : nullptr;
                const uint8_t* uv = sizeOk ? mappedPlane(v, e->addr[0][1], pitch, h / 2, w) : nullptr;
                if (!y || !uv || isUnmade(chip_, e->addr[0][0])) {
                    ++c.failed;
                    ++stats().framesDropped;
                    continue;
                }
                c.lastWidth = w;
                c.lastHeight = h;
                Picture pic;
                pic.width = w;
                pic.height = h;
                pic.time = fw.captureTime;
                pic.bytes = spareBytes(static_cast<size_t>(w) * h * 3 / 2);
                uint8_t* dst = pic.bytes.data.get();
                libyuv::CopyPlane(y, static_cast<int>(pitch), dst, static_cast<int>(w), static_cast<int>(w), static_cast<int>(h));
                libyuv::CopyPlane(uv, static_cast<int>(pitch), dst + static_cast<size_t>(w) * h, static_cast<int>(w),
                                  static_cast<int>(w), static_cast<int>(h / 2));
                if (latency::on())
                    latency::record(codecLabel(c.cfg.codec, "queued"), pic.time);
                c.queue.push_back(std::move(pic));
                ++queued;
            }
        }
        prev->putEmptyBuffers(prevQue_, in);
        // A worker for each picture, not every worker for any.
        for (size_t i = 0; i < queued && i < workers_.size(); ++i)
            cv_.notify_one();
    }

    void workerLoop()
    {
        pthread_setname_np(pthread_self(), kEncoderWorkerThreadName);  // for per-thread CPU figures
        std::vector<uint8_t> coded;
        std::unique_lock<std::mutex> l(mu_);
        uint32_t cursor = 0;
        for (;;) {
            Channel* c = nullptr;
            uint32_t ch = 0;
            // The oldest picture waiting in a channel no other worker codes;
            // among pictures of one capture time, the channels in turn.
            cv_.wait(l, [&] {
                if (quit_)
                    return true;
                for (uint32_t i = 0; i < kMaxEncChannels; ++i) {
                    const uint32_t n = (cursor + i) % kMaxEncChannels;
                    if (!channels_[n].busy && !channels_[n].queue.empty() &&
                        (!c || channels_[n].queue.front().time < c->queue.front().time)) {
                        c = &channels_[n];
                        ch = n;
                    }
                }
                return c != nullptr;
            });
            if (quit_)
                return;
            cursor = (ch + 1) % kMaxEncChannels;
            Picture pic = std::move(c->queue.front());
            c->queue.pop_front();
            c->busy = true;
            CodecConfig cfg = c->cfg;
            cfg.width = pic.width;
            cfg.height = pic.height;
            cfg.preset = preset_;
            const uint64_t generation = c->generation;
            bool key = c->idrNext || c->sinceKey == 0 || c->sinceKey >= c->gop;
            const bool first = c->firstNext;
            l.unlock();
            if (latency::on())
                latency::record(codecLabel(cfg.codec, "coding"), pic.time);

            // Codec work outside the lock.
            bool ok = true;
            std::string err;
            const Reconfig rc = c->codec.isOpen() ? reconfigNeeded(c->codec.config(), cfg) : Reconfig::Reopen;
            if (rc == Reconfig::Reopen || first) {
                ok = c->codec.open(cfg);
                key = true;
                if (!ok)
                    err = c->codec.error();
            } else if (rc == Reconfig::Live) {
                if (cfg.codec == VideoCodec::Mjpeg) {
                    ok = c->codec.open(cfg);
                } else {
                    c->codec.setBitRate(cfg.bitRate);
                }
            }
            bool isKey = false;
            if (ok) {
                const uint8_t* y = pic.data();
                ok = c->codec.encode(y, static_cast<int>(pic.width), y + static_cast<size_t>(pic.width) * pic.height,
                                     static_cast<int>(pic.width), key, &coded, &isKey);
                if (!ok)
                    err = c->codec.error();
            }

            l.lock();
            spares_.push_back(std::move(pic.bytes));
            c->busy = false;
            if (generation != c->generation) {
                cv_.notify_one();
                continue;  // re-created meanwhile: the new channel starts afresh
            }
            if (!c->running) {
                // Disabled while it was coded: nothing of the channel goes
                // out after its disable, as with the pictures still queued.
                c->idrNext = true;
                cv_.notify_one();
                continue;
            }
            if (!ok || coded.empty()) {
                ++c->failed;
                ++workerDrops_;
                c->idrNext = true;
                if (!err.empty()) {
                    l.unlock();
                    framework().log("ENCODE: channel " + std::to_string(ch) + ": " + err);
                    l.lock();
                }
                cv_.notify_one();
                continue;
            }
            if (free_.empty() || coded.size() > bufSize_) {
                ++c->droppedNoBuffer;
                ++workerDrops_;
                c->idrNext = true;  // the next frame must not refer to this one
                cv_.notify_one();
                continue;
            }
            OutBuf* b = free_.front();
            free_.pop_front();
            std::memcpy(b->data, coded.data(), coded.size());
            fillElem(b, ch, cfg, pic, coded.size(), isKey, first);
            full_.push_back(b);
            if (latency::on())
                latency::record(codecLabel(cfg.codec, "coded"), pic.time);
            framework().wake(linkId());  // handed on now, not at the next poll
            ++c->coded;
            if (isKey) {
                c->sinceKey = 1;
                c->idrNext = false;
            } else {
                ++c->sinceKey;
            }
            c->firstNext = false;
            cv_.notify_one();  // the channel is free again: one worker may take its next picture
        }
    }

    void fillElem(OutBuf* b, uint32_t ch, const CodecConfig& cfg, const Picture& pic, size_t size, bool key, bool first)
    {
        System_IpcBitsListElem& e = b->elem;
        std::memset(&e, 0, sizeof e);
        uint32_t phys = 0;
        framework().view().toPhys(b->data, &phys);
        BitsWords bw;
        bw.width = cfg.width;
        bw.height = cfg.height;
        bw.firstFrame = first ? 1 : 0;
        bw.captureTime = pic.time;
        bw.apply(&e);
        e.bitBuf.addr = phys;
        e.bitBuf.phyAddr = phys;
        e.bitBuf.capacity = bufSize_;
        e.bitBuf.filledSize = static_cast<uint32_t>(size);
        e.bitBuf.channelNum = ch;
        e.bitBuf.codec = cfg.codec == VideoCodec::H264 ? kBitsCodecH264 : kBitsCodecMjpeg;
        e.bitBuf.keyFrame = key ? 1 : 0;
        e.bitBuf.allocPoolID = 0;
    }

    // The channels it codes, for the producers that feed its input link from
    // another core: pictures of the others are not made.
    void publishChannels()
    {
        ChannelSet taken;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (uint32_t ch = 0; ch < kMaxEncChannels && ch < taken.size(); ++ch)
                taken.set(ch, channels_[ch].configured && channels_[ch].running);
        }
        publishTaken(chip_, prev_, &taken);
        published_ = true;
    }
    void withdrawChannels()
    {
        if (published_)
            publishTaken(chip_, prev_, nullptr);
        published_ = false;
    }

    void shutdown()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers_)
            if (t.joinable())
                t.join();
        workers_.clear();
    }

    void freeBuffers()
    {
        coreipc::CoreView& v = framework().view();
        for (auto& b : bufs_)
            if (b->data)
                v.heapFree(heap_, b->srptr, bufSize_);
        bufs_.clear();
        free_.clear();
        full_.clear();
        lent_.clear();
    }

    uint32_t prev_ = SYSTEM_LINK_ID_INVALID, prevQue_ = 0, next_ = SYSTEM_LINK_ID_INVALID;
    const void* chip_ = framework().view().chip();
    bool published_ = false;  // its channels are published for prev_
    std::string preset_;
    uint32_t queueDepth_ = 2;
    uint32_t bufSize_ = 0;
    uint32_t heap_ = 0;

    mutable std::mutex mu_;
    uint64_t linkDrops_ = 0;
    uint64_t workerDrops_ = 0;  // not yet in the link's statistics
    std::condition_variable cv_;
    bool quit_ = false;
    bool started_ = false;
    Channel channels_[kMaxEncChannels];
    std::vector<std::unique_ptr<OutBuf>> bufs_;
    std::deque<OutBuf*> free_, full_;
    std::vector<OutBuf*> lent_;
    std::vector<PictureBytes> spares_;
    std::vector<std::thread> workers_;
};

}  // namespace

LinkFactory encoderLinkFactory()
{
    return [](Framework& fw, const LinkEntry& e) { return std::make_unique<EncoderLink>(fw, e); };
}

}  // namespace cores
