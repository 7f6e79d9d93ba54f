// The decoder link kind of the VIDEO-M3: takes bitstream buffers from its
// previous link (the IPC bits in link), decodes each open channel with its
// own libavcodec context and hands the pictures to its next link as NV12
// frames out of buffers in the frame region.
//
// A channel's codec follows its create format (9 H.264, 24 and 6 MJPEG),
// never the buffer's codec word. While the link runs, each buffer's
// bitstream is copied into the link's queue on the core's thread and the
// buffer goes back at once, so that its producer refills it while earlier
// pictures decode; the link's decoder thread decodes the queue in order and
// the core's thread hands the pictures on. A stopped link, or one whose
// queue is full (kMaxQueued pictures or kMaxQueuedBytes), leaves the
// buffers with its previous link. A picture larger than the channel's maximum size, a
// buffer that does not lie in memory or does not decode, is counted and
// dropped. A picture without a free output buffer (its consumer keeps them)
// waits for one up to dec_out_wait_ms, later pictures behind it, its next link
// asked every kOutputRetryMs for the buffers its consumer returned; when none
// comes back in that time it is dropped, and so are the channel's later
// pictures without a buffer at once, until one of its buffers comes back.
//
// Settings: dec_bufs_per_ch, the output buffers of a channel (4);
// dec_out_wait_ms, how long a picture waits for an output buffer (1000);
// dec_status_ms, how often the channel counters are rewritten to
// "var/run/decoder/status" in the board root while they change (200; 0: never).
// The file is replaced whole; one line per channel:
//   channel <c> <codec> <open|closed> <enabled|disabled> <w>x<h> received <n>
//   decoded <n> out <n> skipped <n> oversized <n> broken <n> nobuffer <n>
//
// DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS with a block of eight words {channel, ...} answers that channel's
// counters: received, decoded, out, skipped (closed or disabled), oversized,
// broken, without buffer.
#include "channel_status.h"
#include "core.h"
#include "frame_link.h"
#include "link_table.h"
#include "media_records.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "link_api/decLink.h"
#include "link_api/ipcLink.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace cores {

namespace {

constexpr uint32_t kMaxCh = DEC_LINK_MAX_CH;
constexpr uint32_t kDefaultBufsPerCh = 4;
constexpr uint32_t kMaxSide = SYSTEM_MAX_FRAME_SIDE;
// DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS with a block: {channel, received, decoded, out, skipped, oversized, broken, without buffer}.
constexpr uint32_t kStatsReplyWords = 8;
// The bitstream the link copies and keeps before decoding it.
constexpr size_t kMaxQueued = 32;
constexpr size_t kMaxQueuedBytes = size_t(16) << 20;
// Decoded pictures the decoder thread may have waiting for the core's thread.
constexpr size_t kMaxDone = 4;
constexpr char kDecoderThreadName[] = "cores-decoder";
constexpr uint64_t kDefaultOutputWaitMs = 1000;
constexpr uint64_t kOutputRetryMs = 1;  // while a picture waits, returned buffers are looked for this often

enum class Codec { None, H264, Mjpeg };

Codec codecOf(uint32_t format)
{
    switch (format) {
    case DEC_LINK_FORMAT_H264: return Codec::H264;
    case DEC_LINK_FORMAT_MJPEG:
    case DEC_LINK_FORMAT_MPEG4: return Codec::Mjpeg;  // 24 is the MJPEG code the board sends
    default: return Codec::None;
    }
}

const char* codecName(Codec c) { return c == Codec::H264 ? "H.264" : c == Codec::Mjpeg ? "MJPEG" : "none"; }

uint32_t nv12Bytes(uint32_t pitch, uint32_t height) { return pitch * height + pitch * ((height + 1) / 2); }

template <class T>
bool readBlock(const Block& b, T* out)
{
    if (b.size != sizeof(T))
        return false;
    std::memcpy(out, b.data, sizeof(T));
    return true;
}

// One channel's libavcodec decoder.
class Decoder {
public:
    ~Decoder() { close(); }

    bool open(Codec c)
    {
        close();
        static std::once_flag quiet;
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });  // broken input is counted, not printed
        const AVCodec* codec = avcodec_find_decoder(c == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MJPEG);
        if (!codec)
            return false;
        ctx_ = avcodec_alloc_context3(codec);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !pkt_) {
            close();
            return false;
        }
        ctx_->thread_count = 1;  // a picture out for every buffer in
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // Pictures beyond any frame's size are refused before the decoder
        // allocates for them; those beyond the channel's are dropped after.
        ctx_->max_pixels = int64_t(kMaxSide) * kMaxSide;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) {
            close();
            return false;
        }
        return true;
    }

    void close()
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }

    bool isOpen() const { return ctx_ != nullptr; }

    // Decodes one buffer (padded as libavcodec wants); the picture, when one
    // comes out, in frame(). False when the buffer does not decode.
    bool decode(uint8_t* data, size_t size, bool* got)
    {
        *got = false;
        pkt_->data = data;
        pkt_->size = static_cast<int>(size);
        if (avcodec_send_packet(ctx_, pkt_) < 0)
            return false;
        const int r = avcodec_receive_frame(ctx_, frame_);
        if (r == AVERROR(EAGAIN))
            return true;
        if (r < 0)
            return false;
        *got = true;
        return !(frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT));
    }

    AVFrame* frame() const { return frame_; }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
};

// Writes a decoded picture as NV12 of its size; false for a layout other than 4:2:0, 4:2:2 or 4:4:4.
bool toNv12(const AVFrame* f, const Nv12& dst)
{
    const int w = f->width, h = f->height;
    switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        return libyuv::I420ToNV12(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                  dst.y, dst.pitch, dst.uv, dst.pitch, w, h) == 0;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        // Every other chroma line.
        libyuv::CopyPlane(f->data[0], f->linesize[0], dst.y, dst.pitch, w, h);
        libyuv::MergeUVPlane(f->data[1], f->linesize[1] * 2, f->data[2], f->linesize[2] * 2, dst.uv, dst.pitch, (w + 1) / 2,
                             (h + 1) / 2);
        return true;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
        return libyuv::I444ToNV12(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                  dst.y, dst.pitch, dst.uv, dst.pitch, w, h) == 0;
    default:
        return false;
    }
}

struct Channel {
    bool open = false;     // created (by the link's record or DEC_LINK_CMD_CREATE_CHANNEL), not deleted
    bool enabled = false;  // decodes; a disabled channel's buffers go back unread
    Codec codec = Codec::None;
    uint32_t maxW = 0, maxH = 0;
    uint32_t speed = 30;
    Decoder dec;  // used by the decoder thread under the link's decoder lock
    bool outStuck = false;  // a picture waited in vain for an output buffer; none came back since
    // Changes whenever the channel is opened, disabled or deleted: a picture
    // queued or decoded before belongs to no channel any more.
    uint64_t generation = 0;
    // Counters.
    uint64_t received = 0, decoded = 0, out = 0, skipped = 0, oversized = 0, broken = 0, noBuffer = 0;
};

[[maybe_unused]] const bool kKeysRegistered = (registerSettingKeys({"dec_out_wait_ms"}), true);

// A copied bitstream buffer waiting to be decoded.
struct Packet {
    uint32_t channel = 0, size = 0;
    uint32_t stampLow = 0, stampHigh = 0;
    uint64_t generation = 0;
    std::vector<uint8_t> data;  // size bytes, then libavcodec's padding
};

// What the decoder thread made of a packet.
enum class Outcome { Picture, NoPicture, Broken, Skipped };
struct Result {
    uint32_t channel = 0;
    uint32_t stampLow = 0, stampHigh = 0;
    uint64_t generation = 0;
    Outcome outcome = Outcome::NoPicture;
    AVFrame* picture = nullptr;  // Outcome::Picture: the link's to free
};

class DecoderLink : public FrameLink {
public:
    DecoderLink(Framework& fw, const LinkEntry& e) : FrameLink(fw, e), pools_(fw) {}
    ~DecoderLink() override
    {
        stopWorker();
        for (Result& r : done_)
            av_frame_free(&r.picture);
    }

    int32_t create(const Block& prm) override
    {
        auto rec = std::make_unique<DecLink_CreateParams>();
        if (!readBlock(prm, rec.get()))
            return kErrBlockSize;
        in_ = rec->inQueParams;
        bufsPerCh_ = std::max<uint32_t>(
            2, static_cast<uint32_t>(std::strtoul(framework().setting("dec_bufs_per_ch", "4").c_str(), nullptr, 0)));
        if (bufsPerCh_ > 64)
            bufsPerCh_ = kDefaultBufsPerCh;
        statusMs_ = std::strtoull(framework().setting("dec_status_ms", "200").c_str(), nullptr, 0);
        outWaitMs_ = std::strtoull(
            framework().setting("dec_out_wait_ms", std::to_string(kDefaultOutputWaitMs)).c_str(), nullptr, 0);
        statusDirty_ = true;
        // The output channels: the record's entries up to the first without a size.
        numCh_ = 0;
        while (numCh_ < kMaxCh && rec->chCreateParams[numCh_].targetMaxWidth != 0)
            ++numCh_;
        for (uint32_t c = 0; c < numCh_; ++c) {
            const DecLink_ChCreateParams& p = rec->chCreateParams[c];
            Channel& ch = ch_[c];
            ch.maxW = std::min(p.targetMaxWidth, kMaxSide);
            ch.maxH = std::min(p.targetMaxHeight ? p.targetMaxHeight : p.targetMaxWidth, kMaxSide);
            if (!openChannel(c, p.format))
                trace("channel " + std::to_string(c) + ": format " + std::to_string(p.format) + " refused, channel closed");
        }
        setQueues({rec->outQueParams.nextLink}, queueFramesPerCh(bufsPerCh_ - 1));
        startWorker();
        char line[96];
        std::snprintf(line, sizeof line, "created, %u channels", static_cast<unsigned>(numCh_));
        trace(line);
        return kOk;
    }

    void remove() override
    {
        stopWorker();
        for (Result& r : done_)
            av_frame_free(&r.picture);
        done_.clear();
        queued_.clear();
        queuedBytes_ = 0;
        dropQueues();
        pools_.freeAll();
        for (Channel& c : ch_)
            c.dec.close();
    }

    int32_t start() override
    {
        running_ = true;
        statusDirty_ = true;
        if (statusMs_)
            framework().setPolling(linkId(), true);
        return kOk;
    }

    int32_t stop() override
    {
        running_ = false;
        if (statusMs_) {
            framework().setPolling(linkId(), false);
            writeStatus();
        }
        return kOk;
    }

    uint32_t prevLinkId() const override { return in_.prevLinkId; }

    int32_t getInfo(System_LinkInfo* info) override
    {
        info->numQue = 1;
        info->queInfo[0].numCh = numCh_;
        for (uint32_t c = 0; c < numCh_; ++c) {
            System_LinkChInfo& ci = info->queInfo[0].chInfo[c];
            std::memset(&ci, 0, sizeof ci);
            ci.pixelFormat = SYSTEM_DF_YUV420SP_UV;
            ci.memType = SYSTEM_MT_NONTILEDMEM;
            ci.width = ch_[c].maxW;
            ci.height = ch_[c].maxH;
            ci.lineStride[0] = ci.lineStride[1] = ch_[c].maxW;
        }
        return kOk;
    }

    void newData() override
    {
        if (statusMs_ && statusDirty_) {
            const uint64_t now = boardTimeMs();
            if (now >= nextStatus_) {
                nextStatus_ = now + statusMs_;
                writeStatus();
            }
        }
        if (!running_ || stalled())
            return;
        handOn();
        takeInput();
    }

    int32_t control(uint32_t cmd, const Block& b) override
    {
        statusDirty_ = true;
        switch (cmd) {
        case DEC_LINK_CMD_ENABLE_CHANNEL:
        case DEC_LINK_CMD_DISABLE_CHANNEL:
        case DEC_LINK_CMD_DELETE_CHANNEL: {
            DecLink_ChannelInfo ci;
            if (!readBlock(b, &ci))
                return kErrBlockSize;
            if (ci.chId >= kMaxCh)
                return kErrInvalidParam;
            Channel& c = ch_[ci.chId];
            if (cmd != DEC_LINK_CMD_ENABLE_CHANNEL)
                dropQueued(ci.chId);
            if (cmd == DEC_LINK_CMD_DELETE_CHANNEL) {
                std::lock_guard<std::mutex> g(decMu_);
                c.open = c.enabled = false;
                c.dec.close();
                trace("channel " + std::to_string(ci.chId) + " deleted");
            } else {
                c.enabled = cmd == DEC_LINK_CMD_ENABLE_CHANNEL;
            }
            return kOk;
        }
        case DEC_LINK_CMD_CREATE_CHANNEL: {
            DecLink_ChOpenParams op;
            if (!readBlock(b, &op))
                return kErrBlockSize;
            const DecLink_ChCreateParams& p = op.createPrm;
            if (op.chId >= numCh_ || codecOf(p.format) == Codec::None || p.targetMaxWidth == 0 || p.targetMaxHeight == 0 ||
                p.targetMaxWidth > kMaxSide || p.targetMaxHeight > kMaxSide)
                return kErrInvalidParam;
            Channel& c = ch_[op.chId];
            dropQueued(op.chId);
            c.maxW = p.targetMaxWidth;
            c.maxH = p.targetMaxHeight;
            if (!openChannel(op.chId, p.format))
                return kErrLinkFailed;
            char line[96];
            std::snprintf(line, sizeof line, "channel %u opened, %s %ux%u", static_cast<unsigned>(op.chId), codecName(c.codec),
                          static_cast<unsigned>(c.maxW), static_cast<unsigned>(c.maxH));
            trace(line);
            return kOk;
        }
        case DEC_LINK_CMD_SET_TRICKPLAYCONFIG: {
            DecLink_TPlayConfig tp;
            if (!readBlock(b, &tp))
                return kErrBlockSize;
            if (tp.chId >= kMaxCh)
                return kErrInvalidParam;
            ch_[tp.chId].speed = tp.speed;
            return kOk;
        }
        case DEC_LINK_CMD_GET_BUFFER_STATISTICS: return bufferStatistics(b);
        case DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS: return channelStatistics(b);
        case DEC_LINK_CMD_200A: return b.size == 8 ? kOk : kErrBlockSize;
        default: return kErrUnknownCommand;
        }
    }

protected:
    void release(Frame* f) override
    {
        const uint32_t c = f->poolKey;
        pools_.put(f);
        if (c < kMaxCh)
            ch_[c].outStuck = false;
        if (waitingOutput_) {
            waitingOutput_ = false;
            framework().wake(linkId());
        }
    }

private:
    bool openChannel(uint32_t c, uint32_t format)
    {
        Channel& ch = ch_[c];
        std::lock_guard<std::mutex> g(decMu_);
        ++ch.generation;
        ch.dec.close();
        ch.open = ch.enabled = false;
        ch.codec = codecOf(format);
        if (ch.codec == Codec::None || ch.maxW < 2 || ch.maxH < 2)
            return false;
        if (!ch.dec.open(ch.codec))
            return false;
        ch.open = ch.enabled = true;
        return true;
    }

    // The full buffers of the previous link while the queue has room: each
    // one's bitstream copied, every buffer given back at once.
    void takeInput()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (queued_.size() >= kMaxQueued || queuedBytes_ >= kMaxQueuedBytes)
                return;
        }
        Link* prev = framework().link(in_.prevLinkId);
        if (!prev)
            return;
        BufferList in;
        if (prev->getFullBuffers(in_.prevLinkQueId, &in) < 0 || in.elems.empty())
            return;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (void* b : in.elems) {
                ++stats().framesIn;
                take(*static_cast<System_IpcBitsListElem*>(b));
            }
        }
        workCv_.notify_one();
        prev->putEmptyBuffers(in_.prevLinkQueId, in);
    }

    // One bitstream buffer of the input: queued, or counted and dropped (under mu_).
    void take(const System_IpcBitsListElem& e)
    {
        const uint32_t c = e.bitBuf.channelNum;
        if (c >= numCh_) {
            ++stats().framesDropped;
            return;
        }
        Channel& ch = ch_[c];
        ++ch.received;
        ChannelStatus::received(c);
        statusDirty_ = true;
        if (!decodes(c))
            return;
        const uint32_t size = e.bitBuf.filledSize;
        const uint8_t* src = size && size <= e.bitBuf.capacity ? mapped(e.bitBuf.addr, size) : nullptr;
        if (!src) {
            ++ch.broken;
            ++stats().framesDropped;
            return;
        }
        Packet p;
        if (!spare_.empty()) {
            p.data.swap(spare_.back());
            spare_.pop_back();
        }
        // Padded as libavcodec wants.
        p.data.assign(src, src + size);
        p.data.resize(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        p.channel = c;
        p.size = size;
        p.stampLow = e.bitBuf.stampLow;
        p.stampHigh = e.bitBuf.stampHigh;
        p.generation = ch.generation;
        queuedBytes_ += p.data.size();
        queued_.push_back(std::move(p));
    }

    // Whether channel c decodes now; when not, its picture is counted as
    // skipped and dropped.
    bool decodes(uint32_t c)
    {
        Channel& ch = ch_[c];
        if (ch.open && ch.enabled && ch.dec.isOpen() && !channelStalled(c))
            return true;
        ++ch.skipped;
        ++stats().framesDropped;
        return false;
    }

    // The queued pictures of channel c go, counted as skipped; those the
    // decoder thread has taken are skipped when they come back.
    void dropQueued(uint32_t c)
    {
        {
            std::lock_guard<std::mutex> g(decMu_);
            ++ch_[c].generation;
        }
        std::lock_guard<std::mutex> g(mu_);
        for (auto it = queued_.begin(); it != queued_.end();) {
            if (it->channel != c) {
                ++it;
                continue;
            }
            ++ch_[c].skipped;
            ++stats().framesDropped;
            queuedBytes_ -= it->data.size();
            it = queued_.erase(it);
        }
    }

    void startWorker()
    {
        if (worker_.joinable())
            return;
        stopping_ = false;
        worker_ = std::thread([this] {
            pthread_setname_np(pthread_self(), kDecoderThreadName);  // for per-thread CPU figures
            work();
        });
    }

    void stopWorker()
    {
        if (!worker_.joinable())
            return;
        {
            std::lock_guard<std::mutex> g(mu_);
            stopping_ = true;
        }
        workCv_.notify_all();
        worker_.join();
    }

    // The decoder thread: the queue in order, each result left for the
    // core's thread, at most kMaxDone of them waiting.
    void work()
    {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            workCv_.wait(l, [this] { return stopping_ || (!queued_.empty() && done_.size() < kMaxDone); });
            if (stopping_)
                return;
            Packet p = std::move(queued_.front());
            queued_.pop_front();
            queuedBytes_ -= p.data.size();
            l.unlock();
            Result r = decode(p);
            l.lock();
            spare_.push_back(std::move(p.data));
            if (spare_.size() > kMaxQueued)
                spare_.pop_back();
            done_.push_back(r);
            l.unlock();
            framework().wake(linkId());
            l.lock();
        }
    }

    Result decode(Packet& p)
    {
        Result r;
        r.channel = p.channel;
        r.stampLow = p.stampLow;
        r.stampHigh = p.stampHigh;
        r.generation = p.generation;
        std::lock_guard<std::mutex> g(decMu_);
        Channel& ch = ch_[p.channel];
        if (p.generation != ch.generation || !ch.dec.isOpen()) {
            r.outcome = Outcome::Skipped;
            return r;
        }
        bool got = false;
        if (!ch.dec.decode(p.data.data(), p.size, &got)) {
            r.outcome = Outcome::Broken;
            return r;
        }
        if (!got) {
            r.outcome = ch.codec == Codec::Mjpeg ? Outcome::Broken : Outcome::NoPicture;  // every JPEG is a picture
            return r;
        }
        r.picture = av_frame_alloc();
        if (!r.picture) {
            r.outcome = Outcome::Broken;
            return r;
        }
        av_frame_move_ref(r.picture, ch.dec.frame());
        r.outcome = Outcome::Picture;
        return r;
    }

    // The decoder thread's results, on the core's thread.
    void handOn()
    {
        for (;;) {
            Result r;
            {
                std::lock_guard<std::mutex> g(mu_);
                if (done_.empty())
                    return;
                r = done_.front();
                done_.pop_front();
            }
            if (!handOn(r)) {
                std::lock_guard<std::mutex> g(mu_);
                done_.push_front(r);  // waits for an output buffer
                return;
            }
            waiting_ = false;
            av_frame_free(&r.picture);
            workCv_.notify_one();
        }
    }

    // False when the picture waits for an output buffer.
    bool handOn(const Result& r)
    {
        const uint32_t c = r.channel;
        Channel& ch = ch_[c];
        statusDirty_ = true;
        if (r.outcome == Outcome::NoPicture)
            return true;
        if (r.outcome == Outcome::Skipped || r.generation != ch.generation || !ch.open || !ch.enabled) {
            ++ch.skipped;
            ++stats().framesDropped;
            return true;
        }
        if (r.outcome == Outcome::Broken) {
            ++ch.broken;
            ++stats().framesDropped;
            return true;
        }
        const AVFrame* f = r.picture;
        if (f->width < 2 || f->height < 2 || uint32_t(f->width) > ch.maxW || uint32_t(f->height) > ch.maxH) {
            ++ch.oversized;
            ++stats().framesDropped;
            return true;
        }
        Frame* out = pools_.get(c, nv12Bytes(ch.maxW, ch.maxH), bufsPerCh_);
        if (!out && reclaimOutput())
            out = pools_.get(c, nv12Bytes(ch.maxW, ch.maxH), bufsPerCh_);
        if (!out && waitForBuffer(ch))
            return false;
        ++ch.decoded;
        ChannelStatus::decoded(c);
        if (!out) {
            ++ch.noBuffer;
            ++stats().framesDropped;
            return true;
        }
        ch.outStuck = false;
        coreipc::CoreView& v = framework().view();
        uint32_t phys = 0;
        v.toPhys(v.ptr(out->srptr), &phys);
        const uint32_t w = uint32_t(f->width) & ~1u, h = uint32_t(f->height) & ~1u, pitch = ch.maxW;
        out->elem.addr[0][0] = out->elem.phyAddr[0][0] = phys;
        out->elem.addr[0][1] = out->elem.phyAddr[0][1] = phys + pitch * ch.maxH;
        Nv12 dst{static_cast<uint8_t*>(v.phys(phys)), static_cast<uint8_t*>(v.phys(phys + pitch * ch.maxH)), int(w), int(h),
                 int(pitch)};
        if (!dst.y || !dst.uv || !toNv12(f, dst)) {
            ++ch.broken;
            ++stats().framesDropped;
            pools_.put(out);
            return true;
        }
        out->elem.channelNum = c;
        out->elem.width = w;
        out->elem.height = h;
        out->elem.pitch = pitch;
        out->elem.captureTimeLow = r.stampLow;
        out->elem.captureTimeHigh = r.stampHigh;
        ++ch.out;
        emit(0, c, out);
        notifyNext();  // each picture on its own: a later one of the channel must not replace it
        return true;
    }

    // Whether a picture of ch without an output buffer goes on waiting for one.
    bool waitForBuffer(Channel& ch)
    {
        if (ch.outStuck)
            return false;
        const uint64_t now = boardTimeMs();
        if (!waiting_) {
            waiting_ = true;
            waitSince_ = now;
        }
        if (now - waitSince_ >= outWaitMs_) {
            ch.outStuck = true;
            return false;
        }
        waitingOutput_ = true;
        framework().wakeAt(linkId(), std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputRetryMs));
        return true;
    }

    // The next link of this core takes back what its consumer returned (the
    // frames come back to release); false when there is no such link.
    bool reclaimOutput()
    {
        const uint32_t next = queues_.empty() ? SYSTEM_LINK_ID_INVALID : queues_[0].next;
        if (next == SYSTEM_LINK_ID_INVALID || SYSTEM_GET_PROC_ID(next) != framework().procId() || !framework().link(next))
            return false;
        framework().command(next, SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
        return true;
    }

    // The buffer when all of it lies in memory this core sees; else null.
    const uint8_t* mapped(uint32_t addr, uint32_t size)
    {
        if (uint64_t(addr) + size - 1 > 0xFFFFFFFFull)
            return nullptr;
        coreipc::CoreView& v = framework().view();
        const auto* first = static_cast<const uint8_t*>(v.phys(addr));
        const auto* last = static_cast<const uint8_t*>(v.phys(addr + size - 1));
        return first && last == first + (size - 1) ? first : nullptr;
    }

    // DEC_LINK_CMD_GET_BUFFER_STATISTICS: {numCh, chId[64], then per listed channel {in, out}}: buffers of
    // the channel waiting at the input, pictures of it queued or lent at the output.
    int32_t bufferStatistics(const Block& b)
    {
        auto bs = std::make_unique<DecLink_BufferStats>();
        if (!readBlock(b, bs.get()))
            return kErrBlockSize;
        if (bs->numCh > kMaxCh)
            return kErrInvalidParam;
        for (uint32_t i = 0; i < bs->numCh; ++i) {
            const uint32_t c = bs->chId[i];
            uint32_t out = 0;
            if (!queues_.empty()) {
                for (const Frame* f : queues_[0].full)
                    out += f->outCh == c;
                for (const Frame* f : queues_[0].lent)
                    out += f->outCh == c;
            }
            uint32_t in = 0;
            {
                std::lock_guard<std::mutex> g(mu_);
                for (const Packet& p : queued_)
                    in += p.channel == c;
            }
            bs->stats[i].numInBufQueCount = in;
            bs->stats[i].numOutBufQueCount = out;
        }
        std::memcpy(b.data, bs.get(), sizeof *bs);
        return kOk;
    }

    // A line per channel in the core's log; with a block {channel, ...} of
    // kStatsReplyWords words, that channel's counters written over it.
    int32_t channelStatistics(const Block& b)
    {
        if (b.size != 0 && b.size != kStatsReplyWords * 4)
            return kErrBlockSize;
        if (b.size) {
            const uint32_t c = media::rd32(b.data, 0);
            if (c >= kMaxCh)
                return kErrInvalidParam;
            const Channel& ch = ch_[c];
            const uint64_t v[kStatsReplyWords] = {c, ch.received, ch.decoded, ch.out, ch.skipped, ch.oversized, ch.broken, ch.noBuffer};
            for (uint32_t i = 0; i < kStatsReplyWords; ++i)
                media::wr32(b.data, 4 * i, static_cast<uint32_t>(v[i]));
        }
        printChannels();
        return kOk;
    }

    void printChannels()
    {
        {
            char line[160];
            std::snprintf(line, sizeof line, "STATISTICS: link 0x%08x %s (cmd 0x%04x): %llu in, %llu out, %llu dropped",
                          static_cast<unsigned>(linkId()), entry().kind, static_cast<unsigned>(DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS),
                          static_cast<unsigned long long>(stats().framesIn), static_cast<unsigned long long>(stats().framesOut),
                          static_cast<unsigned long long>(stats().framesDropped));
            framework().log(line);
        }
        for (uint32_t c = 0; c < numCh_; ++c) {
            const Channel& ch = ch_[c];
            char line[224];
            std::snprintf(line, sizeof line,
                          "DECODE: channel %u %s %s %ux%u: %llu received, %llu decoded, %llu out, %llu skipped, %llu oversized, "
                          "%llu broken, %llu without buffer",
                          static_cast<unsigned>(c), codecName(ch.codec), ch.open ? (ch.enabled ? "enabled" : "disabled") : "closed",
                          static_cast<unsigned>(ch.maxW), static_cast<unsigned>(ch.maxH),
                          static_cast<unsigned long long>(ch.received), static_cast<unsigned long long>(ch.decoded),
                          static_cast<unsigned long long>(ch.out), static_cast<unsigned long long>(ch.skipped),
                          static_cast<unsigned long long>(ch.oversized), static_cast<unsigned long long>(ch.broken),
                          static_cast<unsigned long long>(ch.noBuffer));
            framework().log(line);
        }
    }

    void writeStatus()
    {
        statusDirty_ = false;
        std::ostringstream text;
        for (uint32_t c = 0; c < numCh_; ++c) {
            const Channel& ch = ch_[c];
            text << "channel " << c << " " << codecName(ch.codec) << " " << (ch.open ? "open" : "closed") << " "
                 << (ch.enabled ? "enabled" : "disabled") << " " << ch.maxW << "x" << ch.maxH << " received "
                 << ch.received << " decoded " << ch.decoded << " out " << ch.out << " skipped " << ch.skipped << " oversized "
                 << ch.oversized << " broken " << ch.broken << " nobuffer " << ch.noBuffer << "\n";
        }
        namespace fs = std::filesystem;
        const fs::path dir = boardsys::path("/var/run/decoder");
        std::error_code ec;
        fs::create_directories(dir, ec);
        const fs::path tmp = dir / ".status.tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << text.str();
            if (!out)
                return;
        }
        fs::rename(tmp, dir / "status", ec);
    }

    System_LinkInQueParams in_{};
    BufferPools pools_;
    uint32_t numCh_ = 0;
    uint32_t bufsPerCh_ = kDefaultBufsPerCh;
    bool running_ = false;
    uint64_t statusMs_ = 200, nextStatus_ = 0;
    bool statusDirty_ = false;
    Channel ch_[kMaxCh];
    // Shared with the decoder thread. mu_: the queue, the results and the
    // spare vectors; decMu_ (taken before mu_ where both are held): each
    // channel's decoder, codec and generation while the thread decodes.
    std::mutex mu_, decMu_;
    std::condition_variable workCv_;
    bool stopping_ = false;
    std::deque<Packet> queued_;
    size_t queuedBytes_ = 0;
    std::deque<Result> done_;
    std::vector<std::vector<uint8_t>> spare_;  // the byte vectors of decoded packets, kept for reuse
    std::thread worker_;
    // The core's thread's: the oldest result waits for an output buffer since waitSince_ (board ms).
    bool waiting_ = false, waitingOutput_ = false;
    uint64_t waitSince_ = 0;
    uint64_t outWaitMs_ = kDefaultOutputWaitMs;
};

}  // namespace

LinkFactory decoderLinkFactory()
{
    return [](Framework& fw, const LinkEntry& e) { return std::make_unique<DecoderLink>(fw, e); };
}

}  // namespace cores
