// The decoder link kind of the VIDEO-M3 against the running emulated cores,
// in a process set up as the board program is: the host side of the list
// pair "HOST_IPC_OUT_28" (made here on a host link index the framework
// leaves free, as a host IPC bits out link makes its pair) feeds H.264 and MJPEG coded with libavcodec from stamped pictures
// through the IPC bits in link 0x1000001a to the decoder 0x10000022; a
// fixture sink in place of the IPC out link 0x10000000 reads the stamps back
// from the decoder's NV12 frames.
#include "system_priv.h"

#include "cores_env.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "ipc/ListMP.h"
#include "ipc/Osal.h"
#include "ipc/SharedRegion.h"
#include "link_api/decLink.h"
#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "osa.h"
#include "stamp/stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kProcHost = 3;
constexpr uint32_t kHostBitsOut = 0x3000001cu;
constexpr uint32_t kBitsIn = 0x1000001au;
constexpr uint32_t kDecoder = 0x10000022u;
constexpr uint32_t kSink = 0x10000000u;
constexpr auto kLongWait = std::chrono::seconds(30);
constexpr uint32_t kBufBytes = 512 * 1024;

// ---- the sink ----------------------------------------------------------------------------------
struct Shown {
    uint32_t ch;
    bool stamped;
    stamp::Stamp s;
    uint32_t width, height;
    uint64_t time;
};

std::mutex gMu;
std::condition_variable gCv;
std::vector<Shown> gShown;
std::atomic<bool> gKeep{false};  // the sink keeps the frames it takes until this is cleared

// Takes the decoder's frames, reads their stamps and gives them back (while
// gKeep is set, only once it is cleared).
class SinkLink : public cores::Link {
public:
    using Link::Link;
    int32_t create(const cores::Block& prm) override
    {
        std::memcpy(&prm_, prm.data, sizeof prm_);
        return cores::kOk;
    }
    uint32_t prevLinkId() const override { return prm_.prevLinkId; }
    void newData() override
    {
        cores::Link* prev = framework().link(prm_.prevLinkId);
        if (!prev)
            return;
        if (!gKeep && !kept_.elems.empty()) {
            prev->putEmptyBuffers(prm_.prevLinkQueId, kept_);
            kept_.elems.clear();
        }
        cores::BufferList in;
        if (prev->getFullBuffers(prm_.prevLinkQueId, &in) < 0 || in.elems.empty())
            return;
        std::vector<Shown> got;
        for (void* b : in.elems) {
            const auto* e = static_cast<const System_IpcFramesListElem*>(b);
            Shown s{e->channelNum, false, {}, e->width, e->height, e->captureTimeLow | (uint64_t(e->captureTimeHigh) << 32)};
            const auto* y = static_cast<const uint8_t*>(framework().view().phys(e->addr[0][0]));
            if (y)
                s.stamped = stamp::read(y, int(e->pitch), int(e->width), int(e->height), &s.s);
            got.push_back(s);
        }
        if (gKeep) {
            kept_.type = in.type;
            kept_.elems.insert(kept_.elems.end(), in.elems.begin(), in.elems.end());
        } else {
            prev->putEmptyBuffers(prm_.prevLinkQueId, in);
        }
        std::lock_guard<std::mutex> g(gMu);
        gShown.insert(gShown.end(), got.begin(), got.end());
        gCv.notify_all();
    }

private:
    System_IpcLinkCreateParams prm_{};
    cores::BufferList kept_;
};

std::vector<Shown> shownOf(uint32_t ch)
{
    std::lock_guard<std::mutex> g(gMu);
    std::vector<Shown> r;
    for (const Shown& s : gShown)
        if (s.ch == ch)
            r.push_back(s);
    return r;
}

bool waitShown(uint32_t ch, size_t n)
{
    std::unique_lock<std::mutex> l(gMu);
    return gCv.wait_for(l, kLongWait, [&] {
        size_t k = 0;
        for (const Shown& s : gShown)
            k += s.ch == ch;
        return k >= n;
    });
}

// ---- coded pictures ----------------------------------------------------------------------------
enum class Kind { H264, Mjpeg };

// Stamped pictures {source, 0..n-1} of w x h coded with libavcodec: H.264
// Annex B with headers on every key frame, one key frame every 25, no
// B-frames; or MJPEG. One coded frame per picture.
std::vector<std::vector<uint8_t>> codeStream(Kind kind, uint32_t source, int n, int w, int h)
{
    std::vector<std::vector<uint8_t>> out;
    const AVCodec* codec = kind == Kind::H264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec)
        return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    c->width = w;
    c->height = h;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->gop_size = 25;
    c->max_b_frames = 0;
    c->pix_fmt = kind == Kind::H264 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUVJ420P;
    if (kind == Kind::H264) {
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:annexb=1:bframes=0", 0);
    } else {
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = FF_QP2LAMBDA * 4;
    }
    if (avcodec_open2(c, codec, nullptr) == 0) {
        f->format = c->pix_fmt;
        f->width = w;
        f->height = h;
        av_frame_get_buffer(f, 0);
        for (int i = 0; i < n; ++i) {
            av_frame_make_writable(f);
            for (int r = 0; r < h; ++r)
                for (int x = 0; x < w; ++x)
                    f->data[0][r * f->linesize[0] + x] = uint8_t(60 + ((x / 16 + r / 16 + i) & 1) * 80);
            for (int r = 0; r < h / 2; ++r) {
                std::memset(f->data[1] + r * f->linesize[1], 128, w / 2);
                std::memset(f->data[2] + r * f->linesize[2], 128, w / 2);
            }
            stamp::writeI420(stamp::Stamp{source, uint32_t(i)}, f->data[0], f->linesize[0], f->data[1], f->data[2],
                             f->linesize[1], w, h);
            f->pts = i;
            if (avcodec_send_frame(c, f) < 0)
                break;
            while (avcodec_receive_packet(c, p) == 0) {
                out.emplace_back(p->data, p->data + p->size);
                av_packet_unref(p);
            }
        }
    }
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&c);
    return out;
}

// ---- the host side of the bitstream path -------------------------------------------------------
struct Sent {
    uint32_t ch;
    std::vector<uint8_t> data;
    uint32_t codecWord = 0;
    uint32_t capacity = kBufBytes;  // what the element claims
    bool flush = false;
};

// The host's end of the pair: a pool of elements with buffers in region 1.
class HostBits {
public:
    bool open(uint32_t elems)
    {
        if (System_ipcListMPCreate(0, kHostBitsOut, &out_, &in_, &outGate_, &inGate_) != 0)
            return false;
        heap_ = System_ipcGetSRHeap(1);
        for (uint32_t i = 0; i < elems; ++i) {
            auto* e = static_cast<System_IpcBitsListElem*>(System_ipcListMPAllocListElemMem(0, sizeof(System_IpcBitsListElem)));
            void* b = Memory_alloc(heap_, kBufBytes, 128, nullptr);
            if (!e || !b)
                return false;
            std::memset(e, 0, sizeof *e);
            pool_.push_back(e);
            bufs_.push_back(b);
            free_.push_back(i);
        }
        return true;
    }

    void close()
    {
        if (!out_)
            return;
        System_ipcListMPReset(out_, in_);
        for (size_t i = 0; i < pool_.size(); ++i) {
            Memory_free(heap_, bufs_[i], kBufBytes);
            System_ipcListMPFreeListElemMem(0, pool_[i], sizeof(System_IpcBitsListElem));
        }
        System_ipcListMPDelete(&out_, &in_, &outGate_, &inGate_);
        out_ = nullptr;
    }

    // Puts one buffer (or a flush element) into OUT; false when no element is free.
    bool put(const Sent& s)
    {
        collect();
        if (free_.empty())
            return false;
        const uint32_t i = free_.back();
        free_.pop_back();
        System_IpcBitsListElem* e = pool_[i];
        std::memset(&e->bitBuf, 0, sizeof e->bitBuf);
        e->bitBuf.channelNum = s.ch;
        if (s.flush) {
            e->bitBuf.flushMarker = 1;
            e->bitBuf.allocPoolID = 0xFFFFFFFFu;
            e->srBufPtr = SharedRegion_INVALIDSRPTR;
        } else {
            if (!s.data.empty())
                std::memcpy(bufs_[i], s.data.data(), std::min<size_t>(s.data.size(), kBufBytes));
            e->srBufPtr = SharedRegion_getSRPtr(bufs_[i], 1);
            e->bitBuf.filledSize = static_cast<uint32_t>(s.data.size());
            e->bitBuf.capacity = s.capacity;
            e->bitBuf.codec = s.codecWord;
            e->bitBuf.stampLow = 1000 + static_cast<uint32_t>(sentCount_);
        }
        e->bufState = (kProcHost << 28) | IPC_BITBUF_STATE_OUTQUE;
        ListMP_putTail(out_, e);
        ++sentCount_;
        System_ipcSendNotify(kBitsIn);
        return true;
    }

    // Sends all, waiting for free elements as the consumer returns them.
    bool send(const std::vector<Sent>& all)
    {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        for (const Sent& s : all)
            while (!put(s)) {
                if (std::chrono::steady_clock::now() > end)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        return true;
    }

    // Elements that came back, in order: {channel, flush marker}.
    std::vector<std::pair<uint32_t, uint32_t>> collect()
    {
        std::vector<std::pair<uint32_t, uint32_t>> r;
        while (auto* e = static_cast<System_IpcBitsListElem*>(ListMP_getHead(in_))) {
            if (SYSTEM_IPC_BITS_GET_BUFSTATE(e->bufState) != IPC_BITBUF_STATE_INQUE)
                ++badState_;
            r.emplace_back(uint32_t(e->bitBuf.channelNum), uint32_t(e->bitBuf.flushMarker));
            back_.push_back(r.back());
            for (uint32_t i = 0; i < pool_.size(); ++i)
                if (pool_[i] == e)
                    free_.push_back(i);
        }
        return r;
    }

    // Waits until every element is back.
    bool allBack()
    {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (std::chrono::steady_clock::now() < end) {
            collect();
            if (free_.size() == pool_.size())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    const std::vector<std::pair<uint32_t, uint32_t>>& back() const { return back_; }
    uint32_t badState() const { return badState_; }

private:
    ListMP_Handle out_ = nullptr, in_ = nullptr;
    GateMP_Handle outGate_ = nullptr, inGate_ = nullptr;
    IHeap_Handle heap_ = nullptr;
    std::vector<System_IpcBitsListElem*> pool_;
    std::vector<void*> bufs_;
    std::vector<uint32_t> free_;
    std::vector<std::pair<uint32_t, uint32_t>> back_;
    uint64_t sentCount_ = 0;
    uint32_t badState_ = 0;
};

// ---- records -----------------------------------------------------------------------------------
std::vector<uint8_t> ipcRecord(uint32_t prev, uint32_t next, uint32_t notifyPrev)
{
    System_IpcLinkCreateParams p;
    std::memset(&p, 0, sizeof p);
    p.prevLinkId = prev;
    for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        p.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    p.nextLinkId[0] = next;
    p.numOutQue = 1;
    p.notifyNextLink = 1;
    p.notifyPrevLink = notifyPrev;
    std::vector<uint8_t> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

struct ChannelPrm {
    uint32_t format, width, height;
};

std::vector<uint8_t> decoderRecord(const std::vector<ChannelPrm>& chans)
{
    auto rec = std::make_unique<DecLink_CreateParams>();
    std::memset(rec.get(), 0, sizeof *rec);
    rec->inQueParams = {kBitsIn, 0};
    rec->outQueParams.nextLink = kSink;
    for (size_t c = 0; c < chans.size(); ++c) {
        rec->chCreateParams[c].format = chans[c].format;
        rec->chCreateParams[c].targetMaxWidth = chans[c].width;
        rec->chCreateParams[c].targetMaxHeight = chans[c].height;
    }
    std::vector<uint8_t> b(sizeof *rec);
    std::memcpy(b.data(), rec.get(), sizeof *rec);
    return b;
}

DecLink_ChOpenParams openParams(uint32_t ch, uint32_t format, uint32_t w, uint32_t h)
{
    DecLink_ChOpenParams op;
    std::memset(&op, 0, sizeof op);
    op.chId = ch;
    op.width = w;
    op.height = h;
    op.createPrm.format = format;
    op.createPrm.targetMaxWidth = w;
    op.createPrm.targetMaxHeight = h;
    return op;
}

// {channel, received, decoded, out, skipped, oversized, broken, without buffer}
struct Counts {
    uint32_t w[8] = {};
    uint32_t received() const { return w[1]; }
    uint32_t decoded() const { return w[2]; }
    uint32_t out() const { return w[3]; }
    uint32_t skipped() const { return w[4]; }
    uint32_t oversized() const { return w[5]; }
    uint32_t broken() const { return w[6]; }
    uint32_t noBuffer() const { return w[7]; }
};

Counts countsOf(uint32_t ch)
{
    Counts c;
    c.w[0] = ch;
    EXPECT_EQ(System_linkControl(kDecoder, DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS, c.w, sizeof c.w, 1), 0);
    return c;
}

// ---- the process -------------------------------------------------------------------------------
::testing::Environment* const gEnv = corestest::addCoresEnv({"dec", "poll_ms=2 dec_out_wait_ms=1000", [] {
    cores::registerKindClass<SinkLink>("ipc-out");
}});

class Decoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
        {
            std::lock_guard<std::mutex> g(gMu);
            gShown.clear();
        }
        gKeep = false;
        ASSERT_TRUE(host_.open(8));
    }
    void TearDown() override
    {
        for (uint32_t id : {kBitsIn, kDecoder, kSink})
            System_linkDelete(id);
        host_.close();
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }

    // Bits in, decoder (created from chans) and sink; started unless told otherwise.
    void makeChain(const std::vector<ChannelPrm>& chans, bool start = true)
    {
        auto in = ipcRecord(kHostBitsOut, kDecoder, 1);
        ASSERT_EQ(System_linkCreate(kBitsIn, in.data(), uint32_t(in.size())), 0);
        auto dec = decoderRecord(chans);
        ASSERT_EQ(System_linkCreate(kDecoder, dec.data(), uint32_t(dec.size())), 0);
        auto sink = ipcRecord(kDecoder, SYSTEM_LINK_ID_INVALID, 0);
        ASSERT_EQ(System_linkCreate(kSink, sink.data(), uint32_t(sink.size())), 0);
        ASSERT_EQ(System_linkStart(kBitsIn), 0);
        ASSERT_EQ(System_linkStart(kSink), 0);
        if (start) {
            ASSERT_EQ(System_linkStart(kDecoder), 0);
        }
    }

    HostBits host_;
};

// Frame numbers 0..n-1 of source, in order, each once, at the given size.
::testing::AssertionResult allInOrder(const std::vector<Shown>& shown, uint32_t source, uint32_t n, uint32_t w, uint32_t h)
{
    if (shown.size() != n)
        return ::testing::AssertionFailure() << shown.size() << " pictures, not " << n;
    for (uint32_t i = 0; i < n; ++i) {
        const Shown& s = shown[i];
        if (!s.stamped || s.s.source != source || s.s.frame != i || s.width != w || s.height != h)
            return ::testing::AssertionFailure() << "picture " << i << ": stamp " << s.stamped << " {" << s.s.source << ", "
                                                 << s.s.frame << "} " << s.width << "x" << s.height;
    }
    return ::testing::AssertionSuccess();
}

// ---- tests -------------------------------------------------------------------------------------

// Each channel decodes by its create format, whatever codec word the
// buffers carry: the record's format on channel 0, a format given by 0x2007
// on channel 1. Every picture comes out once, in order, with its stamp, as
// NV12 of the coded size, and the output describes one channel per entry
// of the record.
TEST_F(Decoder, EachChannelDecodesByItsCreateFormat)
{
    constexpr int kFrames = 30;
    struct Case {
        const char* name;
        uint32_t format0, format1;  // channel 0 by the record, channel 1 by 0x2007
        Kind kind0, kind1;
        int w, h;
    } cases[] = {
        {"H.264 then MJPEG (6)", DEC_LINK_FORMAT_H264, DEC_LINK_FORMAT_MJPEG, Kind::H264, Kind::Mjpeg, 352, 288},
        {"MJPEG (24) then H.264", DEC_LINK_FORMAT_MPEG4, DEC_LINK_FORMAT_H264, Kind::Mjpeg, Kind::H264, 720, 576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(gMu);
            gShown.clear();
        }
        makeChain({{c.format0, 720, 576}, {DEC_LINK_FORMAT_H264, 720, 576}, {DEC_LINK_FORMAT_H264, 720, 576}});
        auto info = std::make_unique<System_LinkInfo>();
        ASSERT_EQ(System_linkGetInfo(kDecoder, info.get()), 0);
        EXPECT_EQ(info->numQue, 1u);
        EXPECT_EQ(info->queInfo[0].numCh, 3u) << "one output channel per entry of the record";
        EXPECT_EQ(info->queInfo[0].chInfo[2].width, 720u);
        EXPECT_EQ(info->queInfo[0].chInfo[2].pixelFormat, uint32_t(SYSTEM_DF_YUV420SP_UV));
        DecLink_ChOpenParams op = openParams(1, c.format1, 720, 576);
        ASSERT_EQ(System_linkControl(kDecoder, DEC_LINK_CMD_CREATE_CHANNEL, &op, sizeof op, 1), 0);

        const auto s0 = codeStream(c.kind0, 40, kFrames, c.w, c.h);
        const auto s1 = codeStream(c.kind1, 41, kFrames, c.w, c.h);
        ASSERT_EQ(s0.size(), size_t(kFrames));
        ASSERT_EQ(s1.size(), size_t(kFrames));
        std::vector<Sent> all;
        for (int i = 0; i < kFrames; ++i) {
            // The codec words name the other codec: they are not read.
            all.push_back(Sent{0, s0[i], c.kind0 == Kind::H264 ? 2u : 0u});
            all.push_back(Sent{1, s1[i], c.kind1 == Kind::H264 ? 2u : 0u});
        }
        ASSERT_TRUE(host_.send(all));
        ASSERT_TRUE(waitShown(0, kFrames));
        ASSERT_TRUE(waitShown(1, kFrames));
        EXPECT_TRUE(host_.allBack());
        EXPECT_TRUE(allInOrder(shownOf(0), 40, kFrames, c.w, c.h));
        EXPECT_TRUE(allInOrder(shownOf(1), 41, kFrames, c.w, c.h));
        EXPECT_EQ(shownOf(0).back().time - shownOf(0).front().time, 2u * (kFrames - 1))
            << "the buffer's time stamp goes with its picture";
        EXPECT_EQ(countsOf(0).decoded(), uint32_t(kFrames));
        EXPECT_EQ(countsOf(1).decoded(), uint32_t(kFrames));
        EXPECT_EQ(host_.badState(), 0u);
        for (uint32_t id : {kBitsIn, kDecoder, kSink})
            ASSERT_EQ(System_linkDelete(id), 0);
    }
}

// Channel commands: formats other than H.264 and MJPEG, channels outside
// the output and blocks of the wrong size are refused; a refused open
// leaves the channel as it was.
TEST_F(Decoder, ChannelCommandsRefuseWhatTheyCannotDo)
{
    makeChain({{DEC_LINK_FORMAT_H264, 352, 288}, {DEC_LINK_FORMAT_H264, 352, 288}});
    struct Cmd {
        const char* name;
        uint32_t cmd;
        std::vector<uint8_t> block;
        int32_t status;
    };
    auto bytesOf = [](const auto& r) {
        std::vector<uint8_t> b(sizeof r);
        std::memcpy(b.data(), &r, sizeof r);
        return b;
    };
    const std::vector<Cmd> table = {
        {"open MPEG-2 (2)", DEC_LINK_CMD_CREATE_CHANNEL, bytesOf(openParams(1, 2, 352, 288)), -108},
        {"open format 10", DEC_LINK_CMD_CREATE_CHANNEL, bytesOf(openParams(1, 10, 352, 288)), -108},
        {"open past the output's channels", DEC_LINK_CMD_CREATE_CHANNEL, bytesOf(openParams(2, 9, 352, 288)), -108},
        {"open without a size", DEC_LINK_CMD_CREATE_CHANNEL, bytesOf(openParams(1, 9, 0, 0)), -108},
        {"open larger than a frame can be", DEC_LINK_CMD_CREATE_CHANNEL, bytesOf(openParams(1, 9, 8192, 288)), -108},
        {"open, short block", DEC_LINK_CMD_CREATE_CHANNEL, std::vector<uint8_t>(104), -105},
        {"enable channel 64", DEC_LINK_CMD_ENABLE_CHANNEL, bytesOf(uint32_t(64)), -108},
        {"delete, long block", DEC_LINK_CMD_DELETE_CHANNEL, std::vector<uint8_t>(8), -105},
        {"speed channel 70", DEC_LINK_CMD_SET_TRICKPLAYCONFIG, bytesOf(DecLink_TPlayConfig{70, 60, 30}), -108},
        {"speed channel 1", DEC_LINK_CMD_SET_TRICKPLAYCONFIG, bytesOf(DecLink_TPlayConfig{1, 60, 30}), 0},
        {"0x200A", DEC_LINK_CMD_200A, std::vector<uint8_t>(8), 0},
        {"0x200A, short block", DEC_LINK_CMD_200A, std::vector<uint8_t>(4), -105},
        {"statistics", DEC_LINK_CMD_PRINT_STATISTICS, {}, 0},
        {"channel statistics, odd block", DEC_LINK_CMD_PRINT_CHANNEL_STATISTICS, std::vector<uint8_t>(12), -105},
    };
    for (Cmd c : table) {
        EXPECT_EQ(System_linkControl(kDecoder, c.cmd, c.block.empty() ? nullptr : c.block.data(), uint32_t(c.block.size()), 1),
                  c.status)
            << c.name;
    }
    // Channel 1 still decodes H.264 after the refused opens.
    const auto s = codeStream(Kind::H264, 7, 5, 352, 288);
    std::vector<Sent> all;
    for (const auto& f : s)
        all.push_back(Sent{1, f});
    ASSERT_TRUE(host_.send(all));
    ASSERT_TRUE(waitShown(1, 5));
    EXPECT_TRUE(allInOrder(shownOf(1), 7, 5, 352, 288));

    // Buffer statistics: the listed channels' counts, the rest untouched.
    auto bs = std::make_unique<DecLink_BufferStats>();
    std::memset(bs.get(), 0xAB, sizeof *bs);
    bs->numCh = 2;
    bs->chId[0] = 0;
    bs->chId[1] = 1;
    ASSERT_EQ(System_linkControl(kDecoder, DEC_LINK_CMD_GET_BUFFER_STATISTICS, bs.get(), sizeof *bs, 1), 0);
    EXPECT_EQ(bs->stats[0].numInBufQueCount, 0u);
    EXPECT_LE(bs->stats[1].numOutBufQueCount, 4u);
    EXPECT_EQ(bs->stats[2].numInBufQueCount, 0xABABABABu);
    bs->numCh = 65;
    EXPECT_EQ(System_linkControl(kDecoder, DEC_LINK_CMD_GET_BUFFER_STATISTICS, bs.get(), sizeof *bs, 1), -108);
}

// Bad buffers are counted and dropped, and the channel goes on: a picture
// larger than the channel, bytes that do not decode, a buffer that claims
// more than its capacity, an empty one; a buffer of a disabled or deleted
// channel goes back unread. Every element comes back.
TEST_F(Decoder, BadBuffersAreCountedAndDropped)
{
    makeChain({{DEC_LINK_FORMAT_MJPEG, 352, 288}, {DEC_LINK_FORMAT_H264, 352, 288}});
    const auto good = codeStream(Kind::Mjpeg, 3, 4, 352, 288);
    const auto big = codeStream(Kind::Mjpeg, 9, 1, 720, 576);
    ASSERT_EQ(good.size(), 4u);
    ASSERT_EQ(big.size(), 1u);
    std::vector<uint8_t> garbage(4000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> truncated(good[1].begin(), good[1].begin() + 40);
    Sent overCapacity{0, good[2]};
    overCapacity.capacity = uint32_t(good[2].size() - 1);
    ASSERT_TRUE(host_.send({Sent{0, good[0]}, Sent{0, big[0]}, Sent{0, garbage}, Sent{0, truncated}, overCapacity,
                            Sent{0, {}}, Sent{0, good[3]}}));
    ASSERT_TRUE(waitShown(0, 2));
    ASSERT_TRUE(host_.allBack());
    std::vector<Shown> shown = shownOf(0);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].s.frame, 0u);
    EXPECT_EQ(shown[1].s.frame, 3u);
    const Counts c = countsOf(0);
    EXPECT_EQ(c.received(), 7u);
    EXPECT_EQ(c.decoded(), 2u);
    EXPECT_EQ(c.oversized(), 1u);
    EXPECT_EQ(c.broken(), 4u) << "garbage, truncated, over capacity, empty";

    // Disabled, then deleted: nothing decoded, the buffers go back.
    const auto h = codeStream(Kind::H264, 5, 3, 352, 288);
    uint32_t ch1 = 1;
    ASSERT_EQ(System_linkControl(kDecoder, DEC_LINK_CMD_DISABLE_CHANNEL, &ch1, 4, 1), 0);
    ASSERT_TRUE(host_.send({Sent{1, h[0]}}));
    ASSERT_TRUE(host_.allBack());
    ASSERT_EQ(System_linkControl(kDecoder, DEC_LINK_CMD_DELETE_CHANNEL, &ch1, 4, 1), 0);
    ASSERT_TRUE(host_.send({Sent{1, h[1]}}));
    ASSERT_TRUE(host_.allBack());
    EXPECT_EQ(countsOf(1).decoded(), 0u);
    EXPECT_EQ(countsOf(1).skipped(), 2u);
    // Re-opened, it decodes again from the next key frame.
    DecLink_ChOpenParams op = openParams(1, DEC_LINK_FORMAT_H264, 352, 288);
    ASSERT_EQ(System_linkControl(kDecoder, DEC_LINK_CMD_CREATE_CHANNEL, &op, sizeof op, 1), 0);
    ASSERT_TRUE(host_.send({Sent{1, h[0]}, Sent{1, h[1]}}));
    ASSERT_TRUE(waitShown(1, 2));
    EXPECT_TRUE(allInOrder(shownOf(1), 5, 2, 352, 288));
}

// A flush element of the host producer: the channel's buffers still queued
// at the IPC bits in link go back unread before it, the element itself goes
// back untouched, other channels' buffers stay queued and are decoded once
// the decoder runs.
TEST_F(Decoder, AFlushElementDropsItsChannelsQueuedInput)
{
    makeChain({{DEC_LINK_FORMAT_H264, 352, 288}, {DEC_LINK_FORMAT_H264, 352, 288}}, false);
    const auto a = codeStream(Kind::H264, 20, 2, 352, 288);
    const auto b = codeStream(Kind::H264, 21, 2, 352, 288);
    // The decoder is stopped: everything queues at the bits in link.
    ASSERT_TRUE(host_.send({Sent{1, b[0]}, Sent{0, a[0]}, Sent{1, b[1]}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(host_.collect().empty()) << "a stopped decoder takes nothing";
    Sent flush{1, {}};
    flush.flush = true;
    ASSERT_TRUE(host_.send({flush}));
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (host_.back().size() < 3 && std::chrono::steady_clock::now() < end) {
        host_.collect();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{1, 0}, {1, 0}, {1, 1}};
    EXPECT_EQ(host_.back(), want) << "channel 1's two buffers, then the flush element with its marker";
    EXPECT_EQ(host_.badState(), 0u);

    ASSERT_EQ(System_linkStart(kDecoder), 0);
    ASSERT_TRUE(host_.send({Sent{0, a[1]}}));
    ASSERT_TRUE(waitShown(0, 2));
    ASSERT_TRUE(host_.allBack());
    EXPECT_TRUE(allInOrder(shownOf(0), 20, 2, 352, 288));
    EXPECT_TRUE(shownOf(1).empty());
    EXPECT_EQ(countsOf(1).received(), 0u);
}

// A consumer that keeps the decoder's frames (the output has 4 buffers a
// channel): a picture without a free buffer waits for one, so a consumer
// that gives its frames back late loses none. One that keeps them past the
// wait (dec_out_wait_ms) has the pictures dropped without buffer at once
// after the first, while the input still goes back to its producer; once
// the frames come back, pictures are handed on again.
TEST_F(Decoder, PicturesWaitForTheBuffersTheirConsumerGivesBackLate)
{
    makeChain({{DEC_LINK_FORMAT_MJPEG, 64, 64}});
    const auto s = codeStream(Kind::Mjpeg, 7, 20, 64, 64);
    ASSERT_EQ(s.size(), 20u);
    auto sendRange = [&](int from, int to) {
        std::vector<Sent> all;
        for (int i = from; i < to; ++i)
            all.push_back(Sent{0, s[size_t(i)]});
        return host_.send(all);
    };
    auto waitReceived = [](uint32_t n) {
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        while (countsOf(0).received() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return countsOf(0).received() >= n;
    };

    // Late: all eight taken in while the sink keeps what it has, then given back.
    gKeep = true;
    ASSERT_TRUE(sendRange(0, 8));
    ASSERT_TRUE(waitReceived(8));
    gKeep = false;
    ASSERT_TRUE(waitShown(0, 8));
    EXPECT_TRUE(host_.allBack());
    EXPECT_TRUE(allInOrder(shownOf(0), 7, 8, 64, 64));
    EXPECT_EQ(countsOf(0).noBuffer(), 0u);

    // Kept: the first picture without a buffer waits in vain, the later
    // ones are dropped at once; every input buffer goes back.
    gKeep = true;
    ASSERT_TRUE(sendRange(8, 16));
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    Counts c = countsOf(0);
    while (c.out() + c.noBuffer() < 16 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c = countsOf(0);
    }
    EXPECT_TRUE(host_.allBack());
    EXPECT_EQ(c.decoded(), 16u);
    EXPECT_EQ(c.out() + c.noBuffer(), 16u);
    EXPECT_GT(c.noBuffer(), 0u);
    const uint32_t handedOn = c.out();

    // Given back: the next pictures are handed on again.
    gKeep = false;
    ASSERT_TRUE(sendRange(16, 20));
    ASSERT_TRUE(waitShown(0, handedOn + 4));
    const std::vector<Shown> shown = shownOf(0);
    ASSERT_EQ(shown.size(), handedOn + 4);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(shown[handedOn + i].s.frame, 16 + i);
    EXPECT_EQ(countsOf(0).noBuffer(), c.noBuffer());
}

}  // namespace
