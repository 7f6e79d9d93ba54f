// The encoder (VIDEO-M3) and analytics (DSP) link kinds against the running
// emulated cores, in a process set up as the board program is: a fixture
// source on the same core feeds stamped NV12 pictures; coded frames leave
// through the IPC bits out link and are read on the host side of its list
// pair, decoded with libavcodec and their stamps read back.
#include "system_priv.h"

#include "cores_env.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "ipc/ListMP.h"
#include "ipc/SharedRegion.h"
#include "ipc/abi_addr.h"
#include "link_api/algLink.h"
#include "link_api/encLink.h"
#include "link_api/ipcLink.h"
#include "link_api/system_ipc.h"
#include "link_api/system_linkApi.h"
#include "mfw_venc.h"
#include "multich_common.h"
#include "osa.h"
#include "stamp/stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kProcHost = 3;
constexpr uint32_t kSource = 0x10000022u;    // fixture source on the VIDEO-M3
constexpr uint32_t kEncoder = 0x10000021u;
constexpr uint32_t kBitsOut = 0x10000018u;
constexpr uint32_t kDspSource = 0x00000016u;  // fixture source on the DSP
constexpr uint32_t kAnalytics = 0x00000022u;
constexpr uint32_t kDspBitsOut = 0x00000018u;
constexpr auto kLongWait = std::chrono::seconds(60);
constexpr uint32_t kFrameMs = 40;             // capture time step of the source

// ---- picture content ---------------------------------------------------------------------------
// What the fixture source draws, set by the tests.
std::atomic<bool> gMotion{true};    // the box moves with the frame number
std::atomic<bool> gUniform{false};  // a flat grey picture without stamp
std::atomic<bool> gNoise{false};    // a texture that changes every frame (costly to code)
std::atomic<bool> gHalf{false};     // pictures of half the width and height, same pitch
std::atomic<uint32_t> gDrawn{0};    // the last frame number drawn
std::atomic<uint32_t> gBadWords{0};  // 1: luma address outside memory, 2: pitch that runs past it, 3: odd width

constexpr int kBox = 48;
// The box's top-left corner in frame n of a w x h picture (below the stamp band).
void boxAt(uint32_t n, int w, int h, int* x, int* y)
{
    const int band = stamp::bandHeight(h);
    const uint32_t step = gMotion ? n : 0;
    *x = static_cast<int>((step * 8) % static_cast<uint32_t>(w - kBox));
    *y = band + 16 + static_cast<int>((step * 4) % static_cast<uint32_t>(h - band - kBox - 16));
}

void drawPicture(uint8_t* y, uint8_t* uv, int w, int h, int pitch, uint32_t source, uint32_t n)
{
    struct Mark {
        uint32_t n;
        ~Mark() { gDrawn = n; }
    } mark{n};
    if (gUniform) {
        for (int r = 0; r < h; ++r)
            std::memset(y + r * pitch, 100, w);
        for (int r = 0; r < h / 2; ++r)
            std::memset(uv + r * pitch, 128, w);
        return;
    }
    uint32_t seed = n * 2654435761u;
    for (int r = 0; r < h; ++r) {
        uint8_t* row = y + r * pitch;
        for (int x = 0; x < w; ++x) {
            uint8_t v = static_cast<uint8_t>(60 + ((x / 32 + r / 32) & 1) * 60);  // a still chequer
            if (gNoise) {
                seed = seed * 1664525u + 1013904223u;
                v = static_cast<uint8_t>(v + (seed >> 27));
            }
            row[x] = v;
        }
    }
    for (int r = 0; r < h / 2; ++r)
        std::memset(uv + r * pitch, 128, w);
    int bx, by;
    boxAt(n, w, h, &bx, &by);
    for (int r = by; r < by + kBox; ++r)
        std::memset(y + r * pitch + bx, 235, kBox);
    stamp::writeNv12(stamp::Stamp{source, n}, y, pitch, uv, pitch, w, h);
}

// ---- fixture source ----------------------------------------------------------------------------
// Record words: channels, width, height, period (ms), next link, pitch.
// Every period one picture per channel, frame numbers from 0, capture time
// frame x kFrameMs; pictures in region 1, four per channel.
class SourceLink : public cores::Link {
public:
    using Link::Link;
    static constexpr uint32_t kPool = 4;

    int32_t create(const cores::Block& prm) override
    {
        std::memcpy(w_, prm.data, sizeof w_);
        const uint32_t channels = w_[0], width = w_[1], height = w_[2], pitch = w_[5] ? w_[5] : w_[1];
        if (channels == 0 || channels > 16)
            return cores::kErrInvalidParam;
        coreipc::CoreView& v = framework().view();
        if (v.regionHeap(1, &heap_) != 0)
            return cores::kErrNoMemory;
        size_ = pitch * height * 3 / 2;
        for (uint32_t i = 0; i < kPool * channels; ++i) {
            const uint32_t sp = v.heapAlloc(heap_, size_, 128);
            if (!v.ptr(sp))
                return cores::kErrNoMemory;
            bufs_.push_back(sp);
        }
        elems_.resize(kPool * channels);
        for (uint32_t i = 0; i < elems_.size(); ++i)
            free_.push_back(i);
        next_.assign(channels, 0);
        (void)width;
        return cores::kOk;
    }
    int32_t start() override
    {
        last_ = std::chrono::steady_clock::now() - std::chrono::hours(1);
        framework().setPolling(linkId(), true);
        return cores::kOk;
    }
    int32_t stop() override
    {
        framework().setPolling(linkId(), false);
        return cores::kOk;
    }
    void remove() override
    {
        for (uint32_t sp : bufs_)
            framework().view().heapFree(heap_, sp, size_);
    }
    uint32_t prevLinkId() const override { return SYSTEM_LINK_ID_INVALID; }
    int32_t getInfo(System_LinkInfo* info) override
    {
        std::memset(info, 0, sizeof *info);
        info->numQue = 1;
        info->queInfo[0].numCh = w_[0];
        return cores::kOk;
    }
    void newData() override
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(w_[3]))
            return;
        last_ = now;
        coreipc::CoreView& v = framework().view();
        const uint32_t pitch = w_[5] ? w_[5] : w_[1];
        bool any = false;
        for (uint32_t ch = 0; ch < w_[0] && !free_.empty(); ++ch) {
            const uint32_t i = free_.back();
            free_.pop_back();
            auto* y = static_cast<uint8_t*>(v.ptr(bufs_[i]));
            uint8_t* uv = y + pitch * w_[2];
            const uint32_t n = next_[ch]++;
            const uint32_t pw = gHalf ? w_[1] / 2 : w_[1], ph = gHalf ? w_[2] / 2 : w_[2];
            drawPicture(y, uv, static_cast<int>(pw), static_cast<int>(ph), static_cast<int>(pitch), ch, n);
            System_IpcFramesListElem& e = elems_[i];
            std::memset(&e, 0, sizeof e);
            uint32_t py = 0, puv = 0;
            CORES_CHECK(v.toPhys(y, &py) && v.toPhys(uv, &puv));
            e.addr[0][0] = e.phyAddr[0][0] = py;
            e.addr[0][1] = e.phyAddr[0][1] = puv;
            e.channelNum = ch;
            e.width = pw;
            e.height = ph;
            e.pitch = pitch;
            if (gBadWords == 1)
                e.addr[0][0] = 0xFFFFFF00u;
            else if (gBadWords == 2)
                e.pitch = 0x00F00000u;
            else if (gBadWords == 3)
                e.width = pw - 1;
            const uint64_t t = 1000000ull + uint64_t(n) * kFrameMs;
            e.captureTimeLow = static_cast<uint32_t>(t);
            e.captureTimeHigh = static_cast<uint32_t>(t >> 32);
            full_.push_back(i);
            any = true;
        }
        if (any)
            framework().command(w_[4], SYSTEM_CMD_NEW_DATA, nullptr, 0, false);
    }
    int32_t getFullBuffers(uint32_t, cores::BufferList* out) override
    {
        out->type = cores::BufferType::Frame;
        out->elems.clear();
        for (uint32_t i : full_)
            out->elems.push_back(&elems_[i]);
        full_.clear();
        return cores::kOk;
    }
    int32_t putEmptyBuffers(uint32_t, const cores::BufferList& in) override
    {
        for (void* b : in.elems) {
            const auto* p = static_cast<System_IpcFramesListElem*>(b);
            CORES_CHECK(p >= elems_.data() && p < elems_.data() + elems_.size());
            free_.push_back(static_cast<uint32_t>(p - elems_.data()));
        }
        return cores::kOk;
    }

private:
    uint32_t w_[6] = {};
    uint32_t heap_ = 0, size_ = 0;
    std::vector<uint32_t> bufs_, free_, full_, next_;
    std::vector<System_IpcFramesListElem> elems_;
    std::chrono::steady_clock::time_point last_;
};

// ---- records -----------------------------------------------------------------------------------
std::vector<uint8_t> ipcRecord(uint32_t prev, uint32_t next)
{
    System_IpcLinkCreateParams p;
    std::memset(&p, 0, sizeof p);
    p.prevLinkId = prev;
    for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        p.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    p.nextLinkId[0] = next;
    p.numOutQue = 1;
    p.noNotifyMode = 1;  // the host polls, the producer polls its previous link
    std::vector<uint8_t> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

std::vector<uint8_t> sourceRecord(uint32_t size, uint32_t channels, uint32_t w, uint32_t h, uint32_t periodMs,
                                  uint32_t next, uint32_t pitch = 0)
{
    std::vector<uint8_t> b(size, 0);
    const uint32_t words[6] = {channels, w, h, periodMs, next, pitch};
    std::memcpy(b.data(), words, sizeof words);
    return b;
}

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }

struct ChannelPrm {
    bool mjpeg = false;
    uint32_t profile = 100;
    uint32_t gop = 25;
    uint32_t bitRate = 2000000;
    uint32_t inputFps = 25;
    uint32_t cbr = 0;
    int32_t qpMin = 10, qpMax = 40, qpInit = -1;
};

// The 88-byte channel entry as the encoder module builds it.
std::vector<uint8_t> channelEntry(const ChannelPrm& p)
{
    std::vector<uint8_t> e(88, 0);
    put32(e, 0, p.mjpeg ? 24 : 9);
    put32(e, 4, p.mjpeg ? 0 : p.profile);
    put32(e, 8, 1);
    put32(e, 24, 0xFFFFFFFFu);
    put32(e, 28, 3);
    put32(e, 40, 1);
    put32(e, 44, p.gop);
    put32(e, 48, p.bitRate);
    put32(e, 52, p.mjpeg ? 0 : 1);
    put32(e, 56, p.mjpeg ? 0 : 2);
    put32(e, 60, p.inputFps);
    put32(e, 64, p.cbr);
    put32(e, 68, static_cast<uint32_t>(p.qpMin));
    put32(e, 72, static_cast<uint32_t>(p.qpMax));
    put32(e, 76, static_cast<uint32_t>(p.qpInit));
    put32(e, 80, 8);
    return e;
}

std::vector<uint8_t> encoderRecord(const std::vector<ChannelPrm>& chans)
{
    std::vector<uint8_t> b(sizeof(EncLink_CreateParams), 0);
    put32(b, offsetof(EncLink_CreateParams, inQueParams), kSource);
    put32(b, offsetof(EncLink_CreateParams, outQueParams), kBitsOut);
    for (size_t ch = 0; ch < chans.size(); ++ch) {
        const auto e = channelEntry(chans[ch]);
        std::memcpy(&b[offsetof(EncLink_CreateParams, chCreateParams) + 88 * ch], e.data(), e.size());
    }
    return b;
}

// ---- host reader of a bits-out pair ------------------------------------------------------------
struct Packet {
    uint32_t ch = 0, codec = 0, width = 0, height = 0, first = 0;
    bool key = false;
    uint64_t time = 0;
    std::vector<uint8_t> data;
};

class BitsReader {
public:
    explicit BitsReader(uint32_t producer) : producer_(producer) {}
    ~BitsReader() { stop(); }

    bool start()
    {
        if (System_ipcListMPOpen(producer_, &out_, &in_) != 0)
            return false;
        run_ = true;
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    void stop()
    {
        run_ = false;
        if (thread_.joinable())
            thread_.join();
        if (out_)
            System_ipcListMPClose(&out_, &in_);
        out_ = in_ = nullptr;
    }
    // Stops handing buffers back (the host stops reading) / goes on.
    void hold(bool on) { hold_ = on; }

    // Waits until pred holds for the packets so far.
    bool waitFor(const std::function<bool(const std::vector<Packet>&)>& pred)
    {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, kLongWait, [&] { return pred(got_); });
    }
    std::vector<Packet> packets()
    {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu_);
        return got_.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        got_.clear();
    }

private:
    void loop()
    {
        while (run_) {
            bool any = false;
            while (!hold_) {
                auto* e = static_cast<System_IpcBitsListElem*>(ListMP_getHead(out_));
                if (!e)
                    break;
                Packet p;
                p.ch = e->bitBuf.channelNum;
                p.codec = e->bitBuf.codec;
                p.width = e->bitBuf.width;
                p.height = e->bitBuf.height;
                p.first = e->bitBuf.firstFrame;
                p.key = e->bitBuf.keyFrame != 0;
                p.time = (uint64_t(e->bitBuf.stampHigh) << 32) | e->bitBuf.stampLow;
                const auto* d = static_cast<const uint8_t*>(SharedRegion_getPtr(e->srBufPtr));
                if (d)
                    p.data = std::vector<uint8_t>(d, d + e->bitBuf.filledSize);
                e->bufState = SYSTEM_IPC_BITS_SET_BUFOWNERPROCID(IPC_BITBUF_STATE_RECEIVED, kProcHost);
                e->bufState = SYSTEM_IPC_BITS_SET_BUFSTATE(e->bufState, IPC_BITBUF_STATE_INQUE);
                ListMP_putTail(in_, e);
                {
                    std::lock_guard<std::mutex> g(mu_);
                    got_.push_back(std::move(p));
                }
                any = true;
            }
            if (any)
                cv_.notify_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    const uint32_t producer_;
    ListMP_Handle out_ = nullptr, in_ = nullptr;
    std::atomic<bool> run_{false}, hold_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Packet> got_;
};

// ---- decoding ----------------------------------------------------------------------------------
struct Decoded {
    int width = 0, height = 0;
    bool stamped = false;
    stamp::Stamp st;
    int pictType = 0;
};

class Decoder {
public:
    explicit Decoder(AVCodecID id)
    {
        const AVCodec* c = avcodec_find_decoder(id);
        ctx_ = avcodec_alloc_context3(c);
        ctx_->thread_count = 1;
        avcodec_open2(ctx_, c, nullptr);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
    }
    ~Decoder()
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }
    // False when the decoder refused the packet.
    bool decode(const std::vector<uint8_t>& data, std::vector<Decoded>* out)
    {
        if (av_new_packet(pkt_, static_cast<int>(data.size())) < 0)
            return false;
        std::memcpy(pkt_->data, data.data(), data.size());
        const int r = avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        if (r < 0)
            return false;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            Decoded d;
            d.width = frame_->width;
            d.height = frame_->height;
            d.pictType = frame_->pict_type;
            d.stamped = stamp::read(frame_->data[0], frame_->linesize[0], frame_->width, frame_->height, &d.st);
            out->push_back(d);
            av_frame_unref(frame_);
        }
        return true;
    }
    AVCodecContext* ctx() { return ctx_; }

private:
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
};

// NAL unit types of an Annex B packet; empty when it does not start with a start code.
std::vector<int> nalTypes(const std::vector<uint8_t>& d)
{
    std::vector<int> t;
    if (d.size() < 4 || !(d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1))))
        return t;
    for (size_t i = 0; i + 3 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            t.push_back(d[i + 3] & 0x1F);
            i += 2;
        }
    return t;
}
bool has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The profile_idc of the first SPS of a packet (0 when none).
int spsProfile(const std::vector<uint8_t>& d)
{
    for (size_t i = 0; i + 4 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && (d[i + 3] & 0x1F) == 7)
            return d[i + 4];
    return 0;
}

// The source's frame number of a coded frame, from its capture time.
uint32_t frameOf(const Packet& p) { return static_cast<uint32_t>((p.time - 1000000u) / kFrameMs); }

std::vector<Packet> ofChannel(const std::vector<Packet>& all, uint32_t ch)
{
    std::vector<Packet> v;
    for (const Packet& p : all)
        if (p.ch == ch)
            v.push_back(p);
    return v;
}

size_t countOf(const std::vector<Packet>& all, uint32_t ch)
{
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [ch](const Packet& p) { return p.ch == ch; }));
}

// ---- process and fixture -----------------------------------------------------------------------
::testing::Environment* const gEnv = corestest::addCoresEnv({"enc", "poll_ms=2 enc_workers=2", [] {
    cores::registerKindClass<SourceLink>("decoder");  // 0x10000022 on the VIDEO-M3
    cores::registerKindClass<SourceLink>("ipc-in");   // 0x00000016 on the DSP (and the others' IPC in)
}, [](coreipc::KernelOptions& opt) {
    opt.regions[0].cacheEnable = false;  // list elements lie in a region without cache
}});

int32_t control(uint32_t link, uint32_t cmd, std::vector<uint32_t> words)
{
    return System_linkControl(link, cmd, words.data(), static_cast<uint32_t>(words.size() * 4), 1);
}

class EncoderLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
        gMotion = true;
        gUniform = false;
        gNoise = false;
        gHalf = false;
        gBadWords = 0;
    }
    void TearDown() override
    {
        reader_.stop();
        for (uint32_t id : {kSource, kEncoder, kBitsOut})
            System_linkStop(id);
        for (uint32_t id : {kSource, kEncoder, kBitsOut})
            System_linkDelete(id);
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }

    // Source (channels x w x h every period) -> encoder -> IPC bits out -> host reader.
    void startChain(const std::vector<ChannelPrm>& chans, uint32_t w, uint32_t h, uint32_t periodMs = 20, uint32_t pitch = 0)
    {
        auto src = sourceRecord(3596, static_cast<uint32_t>(chans.size()), w, h, periodMs, kEncoder, pitch);
        ASSERT_EQ(System_linkCreate(kSource, src.data(), static_cast<uint32_t>(src.size())), 0);
        auto enc = encoderRecord(chans);
        ASSERT_EQ(System_linkCreate(kEncoder, enc.data(), static_cast<uint32_t>(enc.size())), 0);
        auto out = ipcRecord(kEncoder, 0x3000001bu);
        ASSERT_EQ(System_linkCreate(kBitsOut, out.data(), static_cast<uint32_t>(out.size())), 0);
        ASSERT_TRUE(reader_.start());
        ASSERT_EQ(System_linkStart(kBitsOut), 0);
        ASSERT_EQ(System_linkStart(kEncoder), 0);
        ASSERT_EQ(System_linkStart(kSource), 0);
    }

    bool waitCount(uint32_t ch, size_t n)
    {
        return reader_.waitFor([&](const std::vector<Packet>& v) { return countOf(v, ch) >= n; });
    }

    // Stops the source and waits until the encoder has nothing in hand and
    // the host's packets stopped coming; the encoder's counts then.
    cores::LinkCounts settledCounts()
    {
        EXPECT_EQ(System_linkStop(kSource), 0);
        auto cores = cores::installedCores();
        cores::LinkCounts n;
        if (!cores)
            return n;
        size_t seen = 0;
        bool idle = false;
        for (const auto end = std::chrono::steady_clock::now() + kLongWait; !idle && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const size_t now = reader_.count();
            idle = now == seen && cores->linkCounts(kEncoder, &n) && n.framesHeld == 0;
            seen = now;
        }
        EXPECT_TRUE(idle) << "still in hand: " << n.framesHeld;
        return n;
    }

    // Waits for n coded frames of the channel from frame number first on (a
    // picture drawn after a command was acknowledged is coded under it);
    // returns the index, among the channel's packets, of the first of them.
    size_t waitFrames(uint32_t ch, uint32_t first, size_t n)
    {
        size_t at = 0;
        EXPECT_TRUE(reader_.waitFor([&](const std::vector<Packet>& v) {
            size_t got = 0, idx = 0;
            for (const Packet& p : v) {
                if (p.ch != ch)
                    continue;
                if (frameOf(p) >= first && got++ == 0)
                    at = idx;
                ++idx;
            }
            return got >= n;
        }));
        return at;
    }

    // {width, height, bit rate, frame rate x 1000, gop} of a channel.
    std::vector<uint32_t> dynamic(uint32_t ch)
    {
        std::vector<uint32_t> w{ch, 0, 0, 0, 0, 0};
        EXPECT_EQ(System_linkControl(kEncoder, 0x5002, w.data(), 24, 1), 0);
        return {w[1], w[2], w[3], w[4], w[5]};
    }
    // {coded, skipped, dropped by faults, dropped behind, dropped without buffer}.
    std::vector<uint32_t> counters(uint32_t ch)
    {
        std::vector<uint32_t> w{ch, 0, 0, 0, 0, 0};
        EXPECT_EQ(System_linkControl(kEncoder, 0x5011, w.data(), 24, 1), 0);
        return {w[1], w[2], w[3], w[4], w[5]};
    }
    uint32_t dropped(uint32_t ch)
    {
        const auto c = counters(ch);
        return c[2] + c[3] + c[4];
    }

    BitsReader reader_{kBitsOut};
};

// Decodes a channel's packets; checks stamps name the channel and frame numbers rise.
::testing::AssertionResult decodesInOrder(const std::vector<Packet>& pk, AVCodecID id, int w, int h, uint32_t ch,
                                          std::vector<uint32_t>* frames = nullptr)
{
    Decoder dec(id);
    std::vector<Decoded> out;
    for (const Packet& p : pk)
        if (!dec.decode(p.data, &out))
            return ::testing::AssertionFailure() << "packet refused by the decoder";
    if (out.size() != pk.size())
        return ::testing::AssertionFailure() << out.size() << " pictures from " << pk.size() << " packets";
    int64_t last = -1;
    for (const Decoded& d : out) {
        if (d.width != w || d.height != h)
            return ::testing::AssertionFailure() << "picture " << d.width << "x" << d.height;
        if (!d.stamped || d.st.source != ch)
            return ::testing::AssertionFailure() << "stamp " << d.stamped << " source " << d.st.source;
        if (int64_t(d.st.frame) <= last)
            return ::testing::AssertionFailure() << "frame " << d.st.frame << " after " << last;
        if (d.pictType == AV_PICTURE_TYPE_B)
            return ::testing::AssertionFailure() << "a B picture";
        last = d.st.frame;
        if (frames)
            frames->push_back(d.st.frame);
    }
    return ::testing::AssertionSuccess();
}

// ---- tests -------------------------------------------------------------------------------------

// H.264 at 4CIF and CIF (CIF from a wider pitch): Annex B, SPS and PPS with
// every IDR and only there, the profile asked for, timing information in
// the SPS, no B pictures, stamps of the own channel with rising frame
// numbers, capture time and size carried to the coded frame, first frame marked.
TEST_F(EncoderLinkTest, H264ChannelsDecodeWithTheirStamps)
{
    struct Row {
        uint32_t w, h, pitch, profile;
        int wantProfile;
    };
    const Row rows[] = {{704, 576, 0, 100, 100}, {352, 288, 384, 66, 66}};
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h);
        ChannelPrm p;
        p.profile = r.profile;
        p.gop = 10;
        startChain({p, p}, r.w, r.h, 20, r.pitch);
        ASSERT_TRUE(waitCount(0, 25) && waitCount(1, 25));
        const auto all = reader_.packets();
        for (uint32_t ch = 0; ch < 2; ++ch) {
            const auto pk = ofChannel(all, ch);
            ASSERT_FALSE(pk.empty());
            EXPECT_EQ(pk[0].first, 1u) << "first frame after creation";
            EXPECT_TRUE(pk[0].key);
            for (size_t i = 0; i < pk.size(); ++i) {
                const auto t = nalTypes(pk[i].data);
                ASSERT_FALSE(t.empty()) << "Annex B start code";
                EXPECT_EQ(pk[i].codec, 0u);
                EXPECT_EQ(pk[i].width, r.w);
                EXPECT_EQ(pk[i].height, r.h);
                if (i > 0) {
                    EXPECT_EQ(pk[i].first, 0u);
                }
                EXPECT_EQ(pk[i].key, has(t, 5)) << "packet " << i;
                EXPECT_EQ(has(t, 7) && has(t, 8), pk[i].key) << "SPS/PPS with each IDR, packet " << i;
                if (pk[i].key) {
                    EXPECT_EQ(spsProfile(pk[i].data), r.wantProfile);
                }
            }
            std::vector<uint32_t> frames;
            Decoder probe(AV_CODEC_ID_H264);
            EXPECT_TRUE(decodesInOrder(pk, AV_CODEC_ID_H264, static_cast<int>(r.w), static_cast<int>(r.h), ch, &frames));
            ASSERT_EQ(frames.size(), pk.size());
            for (size_t i = 0; i < pk.size(); ++i)
                EXPECT_EQ(pk[i].time, 1000000ull + uint64_t(frames[i]) * kFrameMs) << "capture time carried";
            std::vector<Decoded> d;
            probe.decode(pk[0].data, &d);
            EXPECT_EQ(probe.ctx()->framerate.num * 1, 25 * probe.ctx()->framerate.den) << "timing information";
            EXPECT_EQ(probe.ctx()->has_b_frames, 0);
        }
        TearDown();
        SetUp();
        reader_.clear();
    }
}

// What the link has in hand (pictures queued or being coded, coded frames
// not yet taken) is counted: none once its input stopped and the host took
// everything; then every frame taken was put out or dropped.
TEST_F(EncoderLinkTest, FramesInHandAreCountedUntilHandedOn)
{
    ChannelPrm p;
    startChain({p, p}, 704, 576, 10);
    ASSERT_TRUE(waitCount(0, 10) && waitCount(1, 10));
    const cores::LinkCounts n = settledCounts();
    EXPECT_EQ(n.framesIn, n.framesOut + n.framesDropped);
    EXPECT_EQ(n.framesOut, reader_.count());
}

// The codec-engine map (0x9008) only spreads channels over the engines: a
// channel it does not list encodes as well (the HD-SDI chain lists encode
// channels 0..3 and 5, not its HD channel 4).
TEST_F(EncoderLinkTest, AChannelTheEngineMapLeavesOutStillEncodes)
{
    std::vector<uint32_t> map(1180 / 4, 0);
    map[0] = 1;
    map[1] = 4;  // engine 0: encode channels 0..3
    for (uint32_t c = 0; c < 4; ++c)
        map[2 + c] = c;
    map[1 + 98] = 1;  // engine 1: encode channel 5
    map[2 + 98] = 5;
    ASSERT_EQ(System_linkControl(0x1000003fu, 0x9008, map.data(), 1180, 1), 0);
    ChannelPrm p;
    p.gop = 10;
    startChain({p, p, p, p, p, p}, 352, 288);
    for (uint32_t ch : {4u, 5u})
        ASSERT_TRUE(waitCount(ch, 5)) << "channel " << ch;
    EXPECT_TRUE(decodesInOrder(ofChannel(reader_.packets(), 4), AV_CODEC_ID_H264, 352, 288, 4));
}

// GOP spacing from creation, then changed on the fly (0x5006); 0x5007 makes
// the next frame an IDR.
TEST_F(EncoderLinkTest, GopSpacingChangesAndForcedIdr)
{
    ChannelPrm p;
    p.gop = 8;
    startChain({p}, 352, 288, 10);
    ASSERT_TRUE(waitCount(0, 20));
    auto keysAt = [](const std::vector<Packet>& pk) {
        std::vector<size_t> k;
        for (size_t i = 0; i < pk.size(); ++i)
            if (pk[i].key)
                k.push_back(i);
        return k;
    };
    auto pk = ofChannel(reader_.packets(), 0);
    auto k = keysAt(pk);
    ASSERT_GE(k.size(), 3u);
    for (size_t i = 0; i < k.size(); ++i)
        EXPECT_EQ(k[i], 8 * i) << "key frames every 8";

    EXPECT_EQ(control(kEncoder, 0x5006, {0, 3}), 0);
    const size_t mark = waitFrames(0, gDrawn + 1, 20);
    pk = ofChannel(reader_.packets(), 0);
    k = keysAt(pk);
    // After the change: spacing 3.
    std::vector<size_t> after;
    for (size_t i : k)
        if (i >= mark)
            after.push_back(i);
    ASSERT_GE(after.size(), 3u);
    for (size_t i = 1; i < after.size(); ++i)
        EXPECT_EQ(after[i] - after[i - 1], 3u);
    EXPECT_EQ(dynamic(0)[4], 3u);

    EXPECT_EQ(control(kEncoder, 0x5006, {0, 1000}), 0);
    waitFrames(0, gDrawn + 1, 3);
    const size_t before = reader_.count();
    EXPECT_EQ(control(kEncoder, 0x5007, {0, 0}), 0);
    waitFrames(0, gDrawn + 1, 10);
    pk = ofChannel(reader_.packets(), 0);
    size_t forced = 0;
    for (size_t i = before; i < pk.size(); ++i)
        forced += pk[i].key ? 1 : 0;
    EXPECT_EQ(forced, 1u) << "one IDR on request, none from the long GOP";
    EXPECT_TRUE(decodesInOrder(pk, AV_CODEC_ID_H264, 352, 288, 0));
}

// 0x5010 stops a channel, 0x500F resumes it; 0x5013 re-creates it with
// another codec: a key frame first, marked first, of the new codec; back to
// H.264 likewise. The other channel goes on throughout.
TEST_F(EncoderLinkTest, StopResumeAndRecreateWithAnotherCodec)
{
    ChannelPrm p;
    startChain({p, p}, 352, 288, 10);
    ASSERT_TRUE(waitCount(1, 5));
    EXPECT_EQ(control(kEncoder, 0x5010, {1}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // frames already coded may still arrive
    const size_t stopped = countOf(reader_.packets(), 1);
    const size_t other = countOf(reader_.packets(), 0);
    ASSERT_TRUE(waitCount(0, other + 15));
    EXPECT_EQ(countOf(reader_.packets(), 1), stopped) << "a stopped channel codes nothing";

    // Re-enable as the encoder module does: 0x500F, 0x5007, 0x5013 with MJPEG.
    ChannelPrm m;
    m.mjpeg = true;
    m.qpMin = 60;
    m.qpMax = 70;
    m.qpInit = 65;
    EXPECT_EQ(control(kEncoder, 0x500F, {1}), 0);
    EXPECT_EQ(control(kEncoder, 0x5007, {1, 0}), 0);
    std::vector<uint8_t> en(96, 0);
    put32(en, 0, 1);
    put32(en, 4, 1);
    auto entry = channelEntry(m);
    std::memcpy(&en[8], entry.data(), 88);
    EXPECT_EQ(System_linkControl(kEncoder, 0x5013, en.data(), 96, 1), 0);
    ASSERT_TRUE(reader_.waitFor([](const std::vector<Packet>& v) {
        return std::count_if(v.begin(), v.end(), [](const Packet& x) { return x.ch == 1 && x.codec == 2; }) >= 5;
    }));
    auto pk = ofChannel(reader_.packets(), 1);
    std::vector<Packet> mj;
    for (const Packet& x : pk)
        if (x.codec == 2)
            mj.push_back(x);
    EXPECT_EQ(mj[0].first, 1u);
    EXPECT_TRUE(mj[0].key);
    for (const Packet& x : mj)
        EXPECT_TRUE(x.key) << "every MJPEG frame is a key frame";
    EXPECT_TRUE(decodesInOrder(mj, AV_CODEC_ID_MJPEG, 352, 288, 1));

    // Back to H.264: the first frame of the new codec is an IDR.
    entry = channelEntry(p);
    std::memcpy(&en[8], entry.data(), 88);
    EXPECT_EQ(System_linkControl(kEncoder, 0x5013, en.data(), 96, 1), 0);
    // Five H.264 frames of the channel after its MJPEG ones.
    ASSERT_TRUE(reader_.waitFor([](const std::vector<Packet>& v) {
        bool mjpegSeen = false;
        int after = 0;
        for (const Packet& x : v)
            if (x.ch == 1) {
                mjpegSeen = mjpegSeen || x.codec == 2;
                after += mjpegSeen && x.codec == 0 ? 1 : 0;
            }
        return after >= 5;
    }));
    pk = ofChannel(reader_.packets(), 1);
    std::vector<Packet> h264;
    bool seenMjpeg = false;
    for (const Packet& x : pk) {
        seenMjpeg = seenMjpeg || x.codec == 2;
        if (seenMjpeg && x.codec == 0)
            h264.push_back(x);
    }
    ASSERT_FALSE(h264.empty());
    EXPECT_TRUE(h264[0].key);
    EXPECT_EQ(h264[0].first, 1u);
    EXPECT_TRUE(decodesInOrder(h264, AV_CODEC_ID_H264, 352, 288, 1));
    EXPECT_TRUE(decodesInOrder(ofChannel(reader_.packets(), 0), AV_CODEC_ID_H264, 352, 288, 0));
}

// Frame rate 25 -> 5 (0x5004): four of every five input frames skipped.
TEST_F(EncoderLinkTest, FrameRateChangeSkipsFramesAboveTheTarget)
{
    ChannelPrm p;
    p.gop = 5;
    startChain({p}, 352, 288, 10);
    ASSERT_TRUE(waitCount(0, 10));
    EXPECT_EQ(control(kEncoder, 0x5004, {0, 5000, 1000000}), 0);
    const uint32_t first = gDrawn + 1;
    waitFrames(0, first, 12);
    const auto pk = ofChannel(reader_.packets(), 0);
    std::vector<uint32_t> frames;
    ASSERT_TRUE(decodesInOrder(pk, AV_CODEC_ID_H264, 352, 288, 0, &frames));
    std::vector<uint32_t> after;
    for (uint32_t f : frames)
        if (f >= first)
            after.push_back(f);
    ASSERT_GE(after.size(), 12u);
    for (size_t i = 1; i < after.size(); ++i)
        EXPECT_EQ((after[i] - after[i - 1]) % 5, 0u) << "frame " << after[i];
    const auto dyn = dynamic(0);
    EXPECT_EQ(dyn[3], 5000u);
    EXPECT_EQ(dyn[2], 1000000u);
    EXPECT_EQ(dyn[0], 352u);
    EXPECT_EQ(dyn[1], 288u);
    const auto cnt = counters(0);
    EXPECT_GE(cnt[1], 4 * 11u) << "skipped, four of every five after the change";
    EXPECT_EQ(cnt[2], 0u) << "skipped frames are not counted as drops";

    // Bit rate 0: the frame rate changes, the bit rate stays.
    EXPECT_EQ(control(kEncoder, 0x5004, {0, 10000, 0}), 0);
    const auto kept = dynamic(0);
    EXPECT_EQ(kept[3], 10000u);
    EXPECT_EQ(kept[2], 1000000u);
}

// Bit rate 3 Mbit/s -> 500 kbit/s (0x5003) measured over spans of frames
// (capture time), on a picture that needs the bits.
TEST_F(EncoderLinkTest, BitRateChangeShowsInTheStream)
{
    gNoise = true;
    ChannelPrm p;
    p.bitRate = 3000000;
    p.qpMin = 5;
    p.qpMax = 51;
    p.gop = 25;
    startChain({p}, 352, 288, 15);
    auto rate = [&](size_t from, size_t n) {
        const auto pk = ofChannel(reader_.packets(), 0);
        size_t bytes = 0;
        for (size_t i = from; i < from + n; ++i)
            bytes += pk[i].data.size();
        return double(bytes) * 8 * 25 / double(n);  // 25 pictures a second
    };
    ASSERT_TRUE(waitCount(0, 100));
    const double high = rate(25, 75);
    EXPECT_EQ(control(kEncoder, 0x5003, {0, 500000}), 0);
    const size_t mark = waitFrames(0, gDrawn + 1 + 25, 100);  // the rate control is given a second
    const double low = rate(mark, 100);
    EXPECT_GT(high, 2.0e6) << "3 Mbit/s";
    EXPECT_LT(high, 4.5e6);
    EXPECT_GT(low, 250e3) << "500 kbit/s";
    EXPECT_LT(low, 800e3);
    EXPECT_EQ(dynamic(0)[2], 500000u);
}

// MJPEG quality from the QP triple (0x5009): better quality, larger frames;
// both decode with their stamps.
TEST_F(EncoderLinkTest, MjpegQualityFollowsTheQpTriple)
{
    gNoise = true;
    ChannelPrm m;
    m.mjpeg = true;
    m.qpMin = 10;
    m.qpMax = 20;
    m.qpInit = 15;  // quality 3
    startChain({m}, 352, 288, 15);
    ASSERT_TRUE(waitCount(0, 10));
    EXPECT_EQ(control(kEncoder, 0x5009, {0, 80, 91, 85}), 0);  // quality 10
    const size_t mark = waitFrames(0, gDrawn + 1, 10);
    const auto pk = ofChannel(reader_.packets(), 0);
    EXPECT_TRUE(decodesInOrder(pk, AV_CODEC_ID_MJPEG, 352, 288, 0));
    size_t lowBytes = 0, highBytes = 0;
    for (size_t i = 0; i < 8; ++i)
        lowBytes += pk[i].data.size();
    for (size_t i = mark; i < mark + 8; ++i)
        highBytes += pk[i].data.size();
    EXPECT_GT(highBytes, lowBytes * 2) << "quality 10 against quality 3";
}

// The pictures shrink from 4CIF to CIF mid-stream (the scaler changed): the
// first CIF frame is an IDR with new parameter sets and the stream decodes
// through the change.
TEST_F(EncoderLinkTest, PictureSizeChangeStartsWithAKeyFrame)
{
    ChannelPrm p;
    p.gop = 1000;
    startChain({p}, 704, 576, 15);
    ASSERT_TRUE(waitCount(0, 8));
    gHalf = true;
    ASSERT_TRUE(reader_.waitFor([](const std::vector<Packet>& v) {
        return std::count_if(v.begin(), v.end(), [](const Packet& x) { return x.width == 352; }) >= 8;
    }));
    const auto pk = ofChannel(reader_.packets(), 0);
    size_t firstSmall = pk.size();
    for (size_t i = 0; i < pk.size(); ++i)
        if (pk[i].width == 352 && firstSmall == pk.size())
            firstSmall = i;
    ASSERT_LT(firstSmall, pk.size());
    EXPECT_TRUE(pk[firstSmall].key);
    EXPECT_TRUE(has(nalTypes(pk[firstSmall].data), 7));
    EXPECT_EQ(pk[firstSmall].first, 0u) << "not a re-creation";
    for (size_t i = firstSmall; i < pk.size(); ++i)
        EXPECT_EQ(pk[i].height, 288u);
    Decoder dec(AV_CODEC_ID_H264);
    std::vector<Decoded> out;
    for (const Packet& x : pk)
        ASSERT_TRUE(dec.decode(x.data, &out));
    ASSERT_EQ(out.size(), pk.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].width, static_cast<int>(pk[i].width));
        EXPECT_TRUE(out[i].stamped && out[i].st.source == 0) << "picture " << i;
    }
    EXPECT_EQ(dynamic(0)[0], 352u);
}

// Frames whose words do not describe a picture in memory are counted and
// given back, never read; the channel goes on with the next good frame.
TEST_F(EncoderLinkTest, FramesOutsideMemoryAreNotRead)
{
    ChannelPrm p;
    startChain({p}, 352, 288, 10);
    ASSERT_TRUE(waitCount(0, 3));
    for (uint32_t bad : {1u, 2u, 3u}) {
        gBadWords = bad;
        const uint32_t from = gDrawn + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        gBadWords = 0;
        const uint32_t upTo = gDrawn;
        waitFrames(0, gDrawn + 2, 3);
        for (const Packet& x : ofChannel(reader_.packets(), 0))
            EXPECT_FALSE(frameOf(x) > from && frameOf(x) < upTo) << "frame " << frameOf(x) << " with bad words " << bad;
    }
    EXPECT_EQ(cores::installedCores()->state(SYSTEM_PROC_M3VIDEO), "running");
    EXPECT_TRUE(decodesInOrder(ofChannel(reader_.packets(), 0), AV_CODEC_ID_H264, 352, 288, 0));
    const cores::LinkCounts n = settledCounts();
    EXPECT_EQ(n.framesIn, n.framesOut + n.framesDropped) << "a frame not read counts as dropped";
}

// Refused commands change nothing: a table of bad blocks.
TEST_F(EncoderLinkTest, BadCommandsAreRefused)
{
    ChannelPrm p;
    startChain({p}, 352, 288, 20);
    ASSERT_TRUE(waitCount(0, 2));
    struct Row {
        const char* what;
        uint32_t cmd;
        std::vector<uint32_t> words;
    };
    const Row rows[] = {
        {"channel 64", 0x5003, {64, 1000000}},
        {"channel not configured", 0x5003, {5, 1000000}},
        {"bit rate 0", 0x5003, {0, 0}},
        {"frame rate 0", 0x5004, {0, 0, 1000000}},
        {"gop 0", 0x5006, {0, 0}},
        {"rate control 2", 0x5008, {0, 2}},
        {"short block", 0x5009, {0, 10, 20}},
        {"short block", 0x5004, {0, 5000}},
        {"unknown command", 0x5099, {0}},
        {"empty block", 0x5007, {}},
        {"get with a short block", 0x5002, {0, 0, 0}},
        {"statistics of channel 64", 0x5011, {64, 0, 0, 0, 0, 0}},
        {"input frame rate 0", 0x5005, {0, 0}},
    };
    for (const Row& r : rows)
        EXPECT_LT(control(kEncoder, r.cmd, r.words), 0) << r.what;
    std::vector<uint8_t> en(96, 0);
    put32(en, 0, 1);
    put32(en, 4, 0);
    put32(en, 8, 7);  // no codec of this encoder
    EXPECT_LT(System_linkControl(kEncoder, 0x5013, en.data(), 96, 1), 0) << "unknown codec code";
    EXPECT_LT(System_linkControl(kEncoder, 0x5013, en.data(), 92, 1), 0) << "short record";
    put32(en, 4, 64);
    put32(en, 8, 9);
    EXPECT_LT(System_linkControl(kEncoder, 0x5013, en.data(), 96, 1), 0) << "channel 64";
    const auto dyn = dynamic(0);
    EXPECT_EQ(dyn[2], 2000000u);
    EXPECT_EQ(dyn[3], 25000u);
    EXPECT_EQ(dyn[4], 25u);
    const size_t n = reader_.count();
    ASSERT_TRUE(waitCount(0, n + 5)) << "the channel goes on";
    auto rec = encoderRecord({p});
    EXPECT_LT(System_linkCreate(kEncoder, rec.data(), 5000), 0) << "create record of the wrong size";
}

// Fault words: the next 10 frames of a channel dropped (counted, gaps in the
// frame numbers total 10); a share of 50 % drops every other frame; another
// channel is untouched; malformed words change nothing; a channel stalled.
TEST_F(EncoderLinkTest, FaultWordsDropFramesAndCountThem)
{
    ChannelPrm p;
    p.gop = 1000;
    startChain({p, p}, 352, 288, 20);
    ASSERT_TRUE(waitCount(0, 5));
    auto cores = cores::installedCores();
    ASSERT_NE(cores, nullptr);
    cores->inject(SYSTEM_PROC_M3VIDEO, "enc_drop=0x10000021:0:10 enc_drop=0x10000021:x:3 enc_drop=0x10000021:64:5 enc_drop_share=0x10000021:1:101");
    const size_t mark = countOf(reader_.packets(), 0);
    ASSERT_TRUE(waitCount(0, mark + 30));
    std::vector<uint32_t> f0, f1;
    ASSERT_TRUE(decodesInOrder(ofChannel(reader_.packets(), 0), AV_CODEC_ID_H264, 352, 288, 0, &f0));
    ASSERT_TRUE(decodesInOrder(ofChannel(reader_.packets(), 1), AV_CODEC_ID_H264, 352, 288, 1, &f1));
    uint32_t gaps0 = f0.back() + 1 - static_cast<uint32_t>(f0.size()) - f0.front();
    uint32_t gaps1 = f1.back() + 1 - static_cast<uint32_t>(f1.size()) - f1.front();
    const auto c0 = counters(0), c1 = counters(1);
    EXPECT_EQ(c0[2], 10u) << "dropped by the fault";
    EXPECT_EQ(gaps0, dropped(0)) << "every missing frame counted";
    EXPECT_EQ(c1[2], 0u) << "the other channel and the malformed words drop nothing";
    EXPECT_EQ(gaps1, dropped(1));

    cores->inject(SYSTEM_PROC_M3VIDEO, "enc_drop_share=0x10000021:0:50");
    const auto before = counters(0);
    waitFrames(0, gDrawn + 1, 20);
    cores->inject(SYSTEM_PROC_M3VIDEO, "enc_drop_share=0x10000021:0:0");
    const auto after = counters(0);
    const uint32_t byShare = after[2] - before[2], coded = after[0] - before[0];
    EXPECT_GE(byShare, 10u);
    EXPECT_NEAR(double(byShare) / double(byShare + coded), 0.5, 0.15) << "one of every two frames";

    // A stalled channel codes nothing while the other goes on; resumed, its
    // stream goes on and decodes.
    cores->inject(SYSTEM_PROC_M3VIDEO, "link_stall=0x10000021:1");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t held = countOf(reader_.packets(), 1);
    ASSERT_TRUE(waitCount(0, countOf(reader_.packets(), 0) + 15));
    EXPECT_LE(countOf(reader_.packets(), 1), held + 1) << "stalled channel";
    cores->inject(SYSTEM_PROC_M3VIDEO, "link_resume=0x10000021:1");
    ASSERT_TRUE(waitCount(1, held + 10));
    EXPECT_TRUE(decodesInOrder(ofChannel(reader_.packets(), 1), AV_CODEC_ID_H264, 352, 288, 1));
}

// A host that keeps its buffers: the encoder drops and counts what it
// cannot place, the stream starts again with a key frame, nothing stalls.
TEST_F(EncoderLinkTest, HostThatKeepsBuffersMakesCountedDrops)
{
    ChannelPrm p;
    p.gop = 1000;
    startChain({p}, 352, 288, 10);
    ASSERT_TRUE(waitCount(0, 5));
    reader_.hold(true);
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (counters(0)[4] == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(counters(0)[4], 0u) << "dropped while no buffer was free";
    const size_t mark = reader_.count();
    reader_.hold(false);
    ASSERT_TRUE(waitCount(0, mark + 40));
    const auto pk = ofChannel(reader_.packets(), 0);
    // The frames after the buffered ones start with a key frame.
    bool keyAfterGap = false;
    for (size_t i = mark; i < pk.size(); ++i)
        keyAfterGap = keyAfterGap || pk[i].key;
    EXPECT_TRUE(keyAfterGap);
    std::vector<uint32_t> frames;
    EXPECT_TRUE(decodesInOrder(pk, AV_CODEC_ID_H264, 352, 288, 0, &frames));
}

// The encoder module of the board's media framework client drives the link
// across the real boundary: coded frames reach Venc_getFullVideoBitStreamBufs
// through the host bits-in link with their codec, frame kind, size, first
// flag and capture time; dynamic parameters set with Venc_setDynamicParam
// read back with Venc_getDynamicParams; Venc_enableChn switches the codec.
TEST_F(EncoderLinkTest, TheEncoderModuleDrivesTheLink)
{
    constexpr uint32_t kHostBitsIn = 0x3000001bu;
    ChannelPrm p;
    p.gop = 5;
    auto src = sourceRecord(3596, 1, 352, 288, 15, kEncoder);
    ASSERT_EQ(System_linkCreate(kSource, src.data(), static_cast<uint32_t>(src.size())), 0);
    auto enc = encoderRecord({p});
    ASSERT_EQ(System_linkCreate(kEncoder, enc.data(), static_cast<uint32_t>(enc.size())), 0);
    auto out = ipcRecord(kEncoder, kHostBitsIn);
    ASSERT_EQ(System_linkCreate(kBitsOut, out.data(), static_cast<uint32_t>(out.size())), 0);
    System_IpcBitsInHostCreateParams in;
    std::memset(&in, 0, sizeof in);
    in.baseCreateParams.prevLinkId = kBitsOut;
    in.baseCreateParams.numOutQue = 1;
    for (size_t i = 0; i < SYSTEM_MAX_OUT_QUE; ++i)
        in.baseCreateParams.nextLinkId[i] = SYSTEM_LINK_ID_INVALID;
    MultiCh_initIpcBitsInHostPrm(&in);
    ASSERT_EQ(System_linkCreate(kHostBitsIn, &in, sizeof in), 0);
    ASSERT_EQ(Venc_init(nullptr), 0);
    gVencModuleContext.encId = kEncoder;
    gVencModuleContext.ipcBitsOutId = kBitsOut;
    gVencModuleContext.ipcBitsInHostId = kHostBitsIn;
    ASSERT_EQ(Venc_start(), 0);
    ASSERT_EQ(System_linkStart(kSource), 0);

    // Takes buffers until pred says enough; returns what was taken.
    auto take = [](size_t n, uint32_t codec) {
        std::vector<Packet> got;
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        auto list = std::make_unique<Vcodec_BitsBufList>();
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            EXPECT_EQ(Venc_getFullVideoBitStreamBufs(list.get(), 0), 0);
            for (uint32_t i = 0; i < list->numBufs; ++i) {
                const Vcodec_BitsBuf& b = list->bufs[i];
                Packet x;
                x.ch = b.channel;
                x.codec = b.codec;
                x.key = b.frameKind == 0;
                x.width = b.bufWord12;
                x.height = b.bufWord13;
                x.first = b.bufWord16;
                x.time = (uint64_t(b.stampHigh) << 32) | b.stampLow;
                const auto* d = static_cast<const uint8_t*>(coreipc::fromU32(b.dataAddr));
                if (d)
                    x.data = std::vector<uint8_t>(d, d + b.filledSize);
                if (x.codec == codec)
                    got.push_back(std::move(x));
            }
            EXPECT_EQ(Venc_putEmptyVideoBitStreamBufs(list.get()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    };
    auto h264 = take(12, VENC_CODEC_H264);
    ASSERT_GE(h264.size(), 12u);
    EXPECT_TRUE(h264[0].key);
    EXPECT_EQ(h264[0].first, 1u);
    for (const Packet& x : h264) {
        EXPECT_EQ(x.width, 352u);
        EXPECT_EQ(x.height, 288u);
        EXPECT_EQ((x.time - 1000000u) % kFrameMs, 0u) << "capture time";
    }
    std::vector<uint32_t> frames;
    EXPECT_TRUE(decodesInOrder(h264, AV_CODEC_ID_H264, 352, 288, 0, &frames));
    for (size_t i = 0; i < h264.size(); ++i)
        EXPECT_EQ(h264[i].time, 1000000ull + uint64_t(frames[i]) * kFrameMs);

    Venc_ChnParams chn;
    std::memset(&chn, 0, sizeof chn);
    // The module takes the record from its frame-rate field on.
    const auto* dyn = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(&chn) + offsetof(Venc_ChnParams, frameRate));
    chn.frameRate = 5;
    chn.bitRate = 700000;
    chn.gopLength = 7;
    ASSERT_EQ(Venc_setDynamicParam(0, 0, dyn, VENC_FRAMERATE), 0);
    ASSERT_EQ(Venc_setDynamicParam(0, 0, dyn, VENC_IPRATIO), 0);
    uint32_t got[3] = {};
    ASSERT_EQ(Venc_getDynamicParams(0, 0, got, VENC_ALL), 0);
    EXPECT_EQ(got[0], 5u) << "frame rate";
    EXPECT_EQ(got[1], 700000u) << "bit rate";
    EXPECT_EQ(got[2], 7u) << "GOP";

    chn.frameRate = 25;
    chn.inputFrameRate = 25;
    chn.qpMin = 60;
    chn.qpMax = 70;
    chn.qpInit = 65;
    chn.curCodec = VENC_CODEC_H264;
    ASSERT_EQ(Venc_setDynamicParam(0, 0, dyn, VENC_FRAMERATE), 0);
    ASSERT_EQ(Venc_sendChnCmd500F(0), 0);
    ASSERT_EQ(Venc_sendChnCmd5007(0, 0), 0);
    ASSERT_EQ(Venc_enableChn(&chn, VENC_CODEC_MJPEG, 0, 0), 0);
    const auto mjpeg = take(6, VENC_CODEC_MJPEG);
    ASSERT_GE(mjpeg.size(), 6u);
    EXPECT_EQ(mjpeg[0].first, 1u);
    for (const Packet& x : mjpeg)
        EXPECT_TRUE(x.key);
    EXPECT_TRUE(decodesInOrder(mjpeg, AV_CODEC_ID_MJPEG, 352, 288, 0));

    System_linkStop(kSource);
    Venc_stop();
    System_linkDelete(kHostBitsIn);
}

// ---- analytics -----------------------------------------------------------------------------------
constexpr uint32_t kCols = 22, kRows = 24;

// The analytics create record: per channel {channel, mode, 0, 0,
// sensitivity, 100, 528, 528 x {level, enable}}.
std::vector<uint8_t> analyticsRecord(uint32_t channels, uint32_t mode, uint32_t level, bool enable)
{
    std::vector<uint8_t> b(sizeof(AlgLink_CreateParams), 0);
    put32(b, offsetof(AlgLink_CreateParams, inQueParams), kDspSource);
    put32(b, offsetof(AlgLink_CreateParams, outQueParams), kDspBitsOut);
    put32(b, offsetof(AlgLink_CreateParams, numValidChForSCD), channels);
    for (uint32_t k = 0; k < channels; ++k) {
        const size_t o = offsetof(AlgLink_CreateParams, scdChParams) + sizeof(AlgLink_ScdChParams) * k;
        put32(b, o, k);
        put32(b, o + 4, mode);
        put32(b, o + 16, 0);
        put32(b, o + 20, 100);
        put32(b, o + 24, kCols * kRows);
        for (uint32_t i = 0; i < kCols * kRows; ++i) {
            b[o + 28 + 2 * i] = static_cast<uint8_t>(level);
            b[o + 29 + 2 * i] = enable ? 1 : 0;
        }
    }
    return b;
}

struct Result {
    uint32_t ch, tamper, count;
    std::vector<bool> motion;  // 528, row after row
};

Result parseResult(const Packet& p)
{
    Result r{};
    auto w = [&](size_t off) {
        uint32_t v = 0;
        if (off + 4 <= p.data.size())
            std::memcpy(&v, &p.data[off], 4);
        return v;
    };
    r.ch = w(0);
    r.tamper = w(4);
    for (uint32_t i = 0; i < kCols * kRows; ++i) {
        r.motion.push_back(w(1064 + 8 * i) != 0);
        r.count += r.motion.back() ? 1 : 0;
    }
    return r;
}

class AnalyticsLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OSA_resetAssertCount();
        ASSERT_EQ(System_init(), 0);
        gMotion = true;
        gUniform = false;
        gNoise = false;
    }
    void TearDown() override
    {
        reader_.stop();
        for (uint32_t id : {kDspSource, kAnalytics, kDspBitsOut})
            System_linkStop(id);
        for (uint32_t id : {kDspSource, kAnalytics, kDspBitsOut})
            System_linkDelete(id);
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }
    // asTheChain: the output record as the board's chain builds it (the
    // host link returns results without a notification, nobody starts the
    // producer), else notified by the analytics link.
    void startChain(uint32_t channels, uint32_t mode, bool asTheChain = false)
    {
        auto src = sourceRecord(92, channels, 352, 288, 20, kAnalytics);
        ASSERT_EQ(System_linkCreate(kDspSource, src.data(), 92), 0);
        auto alg = analyticsRecord(channels, mode, 8, true);
        ASSERT_EQ(System_linkCreate(kAnalytics, alg.data(), 52752), 0);
        auto out = ipcRecord(kAnalytics, 0x3000001au);
        if (asTheChain) {
            System_IpcLinkCreateParams p;
            std::memcpy(&p, out.data(), sizeof p);
            ASSERT_EQ(MultiCh_initIpcInLinkPrm(&p, 1), 0);
            std::memcpy(out.data(), &p, sizeof p);
        } else {
            out[52] = 0;  // notified by the analytics link, no start needed
            out[53] = 0;
        }
        ASSERT_EQ(System_linkCreate(kDspBitsOut, out.data(), static_cast<uint32_t>(out.size())), 0);
        ASSERT_TRUE(reader_.start());
        ASSERT_EQ(System_linkStart(kDspSource), 0);  // the fixture source; the others run from creation
    }
    // Results of a channel's frames from frame number first on (the frame
    // from the result's capture time), waiting for count of them.
    std::vector<Result> resultsFrom(uint32_t ch, uint32_t first, size_t count)
    {
        auto of = [&](const std::vector<Packet>& v) {
            std::vector<Result> r;
            for (const Packet& p : v)
                if (p.ch == ch && (p.time - 1000000u) / kFrameMs >= first)
                    r.push_back(parseResult(p));
            return r;
        };
        EXPECT_TRUE(reader_.waitFor([&](const std::vector<Packet>& v) { return of(v).size() >= count; }));
        return of(reader_.packets());
    }
    BitsReader reader_{kDspBitsOut};
};

// The cells of the box in frame n (the grid of a 352 x 288 picture: 16 x 12 blocks).
std::vector<bool> boxCells(uint32_t n0, uint32_t n1)
{
    std::vector<bool> cells(kCols * kRows, false);
    for (uint32_t n : {n0, n1}) {
        int x, y;
        boxAt(n, 352, 288, &x, &y);
        for (int r = y / 12; r <= (y + kBox - 1) / 12; ++r)
            for (int c = x / 16; c <= (x + kBox - 1) / 16; ++c)
                cells[r * kCols + c] = true;
    }
    return cells;
}

// A moving box shows motion in the cells it crosses and nowhere else; a
// still picture shows none; blocks switched off (0x7006) show none.
TEST_F(AnalyticsLinkTest, MotionWhereTheBoxMovesOnly)
{
    startChain(2, 2);
    const auto res = resultsFrom(1, 3, 10);
    ASSERT_GE(res.size(), 10u);
    uint32_t withMotion = 0;
    for (const Result& r : res) {
        EXPECT_EQ(r.ch, 1u);
        EXPECT_EQ(r.tamper, 0u) << "tamper not asked for (mode 2)";
        withMotion += r.count ? 1 : 0;
    }
    EXPECT_EQ(withMotion, res.size()) << "every picture of a moving box";
    // Cells outside any box position of the run never show motion.
    std::vector<bool> any(kCols * kRows, false);
    for (uint32_t n = 0; n < 400; ++n) {
        const auto c = boxCells(n, n);
        for (size_t i = 0; i < c.size(); ++i)
            any[i] = any[i] || c[i];
    }
    for (const Result& r : res)
        for (size_t i = 0; i < r.motion.size(); ++i)
            if (r.motion[i]) {
                EXPECT_TRUE(any[i]) << "cell " << i;
            }
    // The stamp band's rows never.
    for (const Result& r : res)
        for (uint32_t c = 0; c < kCols; ++c)
            EXPECT_FALSE(r.motion[c]) << "row 0 lies in the stamp band";

    gMotion = false;
    // The jump of the box to its resting place still shows motion.
    for (const Result& r : resultsFrom(0, gDrawn + 2, 8))
        EXPECT_EQ(r.count, 0u) << "still picture";

    // Blocks off: the box moves again, but no block is enabled.
    std::vector<uint8_t> change(6344, 0);
    put32(change, 0, 0);
    put32(change, 4, kCols * kRows);
    for (uint32_t b = 0; b < kCols * kRows; ++b) {
        put32(change, 8 + 12 * b, b);
        put32(change, 12 + 12 * b, 8);
        put32(change, 16 + 12 * b, 0);
    }
    ASSERT_EQ(System_linkControl(kAnalytics, 0x7006, change.data(), 6344, 1), 0);
    gMotion = true;
    for (const Result& r : resultsFrom(0, gDrawn + 1, 8))
        EXPECT_EQ(r.count, 0u) << "blocks switched off";
    for (const Result& r : resultsFrom(1, gDrawn + 1, 3))
        EXPECT_GT(r.count, 0u) << "the other channel keeps its blocks";

    // A mask: only the left half of the grid enabled. Motion shows there
    // while the box crosses it, never in the right half.
    for (uint32_t b = 0; b < kCols * kRows; ++b)
        put32(change, 16 + 12 * b, b % kCols < kCols / 2 ? 1 : 0);
    ASSERT_EQ(System_linkControl(kAnalytics, 0x7006, change.data(), 6344, 1), 0);
    uint32_t inside = 0;
    for (const Result& r : resultsFrom(0, gDrawn + 1, 40))
        for (uint32_t b = 0; b < kCols * kRows; ++b)
            if (r.motion[b]) {
                EXPECT_LT(b % kCols, kCols / 2) << "cell " << b << " outside the mask";
                ++inside;
            }
    EXPECT_GT(inside, 0u) << "the box crossed the enabled half";
}

// A host that stops reading until the analytics link ran out of result
// buffers, then reads on: the results of later frames still come (the
// producer takes back what the host returned without a notification).
TEST_F(AnalyticsLinkTest, ResultsGoOnAfterTheHostHeldThemAll)
{
    reader_.hold(true);
    startChain(2, 2, true);
    // Two channels at 50 pictures a second: far more results than the link's buffers.
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (gDrawn < 60 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(gDrawn.load(), 60u);
    reader_.hold(false);
    const uint32_t from = gDrawn + 1;
    const auto res = resultsFrom(0, from, 20);
    EXPECT_GE(res.size(), 20u) << "results of frames drawn after the host read on";
    for (const Result& r : res)
        EXPECT_GT(r.count, 0u) << "the box moves";
}

// Tamper (mode 3): a uniform picture reports 2, a normal one 0; 0x7003
// switches the check on; 0x7007 gives the last status.
TEST_F(AnalyticsLinkTest, TamperOnAUniformPicture)
{
    startChain(1, 2);
    std::vector<uint8_t> blk(1084, 0);
    put32(blk, 0, 0);
    put32(blk, 4, 3);
    ASSERT_EQ(System_linkControl(kAnalytics, 0x7003, blk.data(), 1084, 1), 0);
    put32(blk, 16, 4);
    ASSERT_EQ(System_linkControl(kAnalytics, 0x7004, blk.data(), 1084, 1), 0);
    for (const Result& r : resultsFrom(0, gDrawn + 1, 5))
        EXPECT_EQ(r.tamper, 0u) << "a picture with detail";
    gUniform = true;
    // The picture being drawn may still be the old one, and the first uniform
    // one moves against it: from the second uniform picture on nothing moves.
    for (const Result& r : resultsFrom(0, gDrawn + 3, 5)) {
        EXPECT_EQ(r.tamper, 2u) << "uniform picture";
        EXPECT_EQ(r.count, 0u);
    }
    std::vector<uint32_t> status(33, 0);
    ASSERT_EQ(System_linkControl(kAnalytics, 0x7007, status.data(), 132, 1), 0);
    EXPECT_EQ(status[1], 2u);
    gUniform = false;
    const auto back = resultsFrom(0, gDrawn + 2, 5);
    EXPECT_EQ(back.back().tamper, 0u);

    struct Row {
        const char* what;
        uint32_t cmd;
        uint32_t size;
        uint32_t word0, word1;
    };
    const Row bad[] = {
        {"channel 48", 0x7003, 1084, 48, 0},
        {"short block", 0x7004, 1080, 0, 0},
        {"change list of 529", 0x7006, 6344, 0, 529},
        {"change list channel 48", 0x7006, 6344, 48, 1},
        {"status of channel 48", 0x7007, 132, 48, 0},
        {"unknown command", 0x70FF, 1084, 0, 0},
    };
    for (const Row& r : bad) {
        std::vector<uint8_t> b(r.size, 0);
        put32(b, 0, r.word0);
        put32(b, 4, r.word1);
        EXPECT_LT(System_linkControl(kAnalytics, r.cmd, b.data(), r.size, 1), 0) << r.what;
    }
    std::vector<uint8_t> change(6344, 0);
    put32(change, 4, 1);
    put32(change, 8, 528);
    EXPECT_LT(System_linkControl(kAnalytics, 0x7006, change.data(), 6344, 1), 0) << "block 528";
}

}  // namespace
