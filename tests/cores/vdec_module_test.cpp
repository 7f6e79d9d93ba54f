// The decoder module against the running emulated cores, in a process set up
// as the board program is: Vdec_create builds the stock chain (the host's
// IpcBitsOut link, the VIDEO-M3's IpcBitsIn and decoder); a fixture sink in
// place of the VIDEO-M3's IPC out link 0x10000000 reads the stamps of the
// decoded pictures. Channels are closed and opened again with each codec
// letter, and the application's buffers carry coded stamped pictures.
#include <cstdio>
#include <sstream>
#include "system_priv.h"

#include "cores_env.h"

#include "boardsys/sys.h"
#include "coreipc/core.h"
#include "coreipc/kernel.h"
#include "cores/cores.h"
#include "cores/link.h"
#include "ipc/abi_addr.h"
#include "link_api/ipcLink.h"
#include "link_api/system_linkApi.h"
#include "mfw_vdec.h"
#include "osa.h"
#include "stamp/stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An upper bound for each wait, not a delay: the loops and waits using it end as soon as their
// condition holds.
constexpr auto kLongWait = std::chrono::seconds(30);
constexpr int kW = 352, kH = 288;
// Sizes gSeen and the letters table in the test. Raising it needs a codec letter for each added
// channel, since missing entries of that array would be zero.
constexpr uint32_t kChannels = 3;
constexpr uint32_t kFirstSource = 90;  // channel c's stamps name source 90 + c

// ---- the sink ----------------------------------------------------------------------------------
std::mutex gMu;
// Notified after gSeen may have grown; waiters check gSeen under gMu.
std::condition_variable gCv;
// Stamps in order of arrival, indexed by channel and guarded by gMu. Only the inner vectors are
// ever cleared, so an index below kChannels stays valid.
std::vector<std::vector<stamp::Stamp>> gSeen(kChannels);
// Pictures with a channel number out of range, no mapped address or no readable stamp; guarded by
// gMu.
uint32_t gUnstamped = 0;

// Takes decoded pictures from the link before it, records their stamps for the test thread and
// hands the buffers straight back. It puts nothing out itself.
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
        cores::BufferList in;
        // With an error or an empty list there is nothing to hand back, so the early return leaks
        // no buffer.
        if (prev->getFullBuffers(prm_.prevLinkQueId, &in) < 0 || in.elems.empty())
            return;
        {
            std::lock_guard<std::mutex> g(gMu);
            for (void* b : in.elems) {
                const auto* e = static_cast<const System_IpcFramesListElem*>(b);
                const auto* y = static_cast<const uint8_t*>(framework().view().phys(e->addr[0][0]));
                stamp::Stamp s;
                // The order of the tests matters: the channel is checked before it indexes gSeen,
                // and the address before stamp::read follows it.
                if (e->channelNum < kChannels && y && stamp::read(y, int(e->pitch), int(e->width), int(e->height), &s))
                    gSeen[e->channelNum].push_back(s);
                else
                    ++gUnstamped;
            }
        }
        // All buffers go back, stamped or not, and only after the last read of their pixels,
        // because the producer may refill them from here on. gMu is already released.
        prev->putEmptyBuffers(prm_.prevLinkQueId, in);
        gCv.notify_all();
    }

private:
    System_IpcLinkCreateParams prm_{};
};

::testing::Environment* const gEnv = corestest::addCoresEnv({"vdec", "poll_ms=2", [] {
    // Links of this kind are then built as SinkLink, which is why the class inherits Link's
    // constructors.
    cores::registerKindClass<SinkLink>("ipc-out");
}});

// ---- coded pictures ----------------------------------------------------------------------------
// Stamped pictures {source, 0..n-1} coded with libavcodec: H.264 Annex B with
// headers on every key frame, one every 25, no B-frames; or MJPEG.
std::vector<std::vector<uint8_t>> codeStream(bool h264, uint32_t source, int n)
{
    std::vector<std::vector<uint8_t>> out;
    const AVCodec* codec = h264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    // A missing encoder gives an empty stream, which the caller's size check reports.
    if (!codec)
        return out;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    AVFrame* f = av_frame_alloc();
    AVPacket* p = av_packet_alloc();
    c->width = kW;
    c->height = kH;
    c->time_base = AVRational{1, 25};
    c->framerate = AVRational{25, 1};
    c->gop_size = 25;
    c->max_b_frames = 0;
    c->pix_fmt = h264 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUVJ420P;
    if (h264) {
        av_opt_set(c->priv_data, "preset", "ultrafast", 0);
        // With no lookahead or frame delay each picture yields its packet at once, so the loop
        // below gets all n packets without draining the encoder at the end.
        av_opt_set(c->priv_data, "tune", "zerolatency", 0);
        // Only packet bytes leave this function, not the codec context's extradata, so the
        // parameter sets have to be in the stream itself.
        av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:annexb=1:bframes=0", 0);
    } else {
        c->flags |= AV_CODEC_FLAG_QSCALE;
        // The quality is given in lambda units: FF_QP2LAMBDA is 118, so 472 here stands for a
        // quantiser scale of 4.
        c->global_quality = FF_QP2LAMBDA * 4;
    }
    // If the encoder does not open, the loop is skipped but the frees below still run.
    if (avcodec_open2(c, codec, nullptr) == 0) {
        f->format = c->pix_fmt;
        f->width = kW;
        f->height = kH;
        av_frame_get_buffer(f, 0);
        for (int i = 0; i < n; ++i) {
            // The encoder may still hold a reference to the last picture's buffer. This copies it
            // if so, and may change the data pointers, so it comes before any drawing.
            av_frame_make_writable(f);
            // Painted row by row because linesize may exceed the width; repainting also removes
            // the previous stamp.
            for (int r = 0; r < kH; ++r)
                std::memset(f->data[0] + r * f->linesize[0], 100, kW);
            for (int r = 0; r < kH / 2; ++r) {
                std::memset(f->data[1] + r * f->linesize[1], 128, kW / 2);
                std::memset(f->data[2] + r * f->linesize[2], 128, kW / 2);
            }
            stamp::writeI420(stamp::Stamp{source, uint32_t(i)}, f->data[0], f->linesize[0], f->data[1], f->data[2],
                             f->linesize[1], kW, kH);
            f->pts = i;
            if (avcodec_send_frame(c, f) < 0)
                break;
            while (avcodec_receive_packet(c, p) == 0) {
                // The bytes are copied out before the unref gives up the packet's data.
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

// Builds and starts the whole decoder chain for each test and takes it down in reverse order.
// TearDown also runs after a failed ASSERT in the test body.
class VdecModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset first, so that the zero expected in TearDown covers this test's own set-up, body
        // and tear-down up to there.
        OSA_resetAssertCount();
        {
            std::lock_guard<std::mutex> g(gMu);
            for (auto& s : gSeen)
                s.clear();
            gUnstamped = 0;
        }
        ASSERT_EQ(System_init(), 0);
        auto prm = std::make_unique<Vdec_Params>();
        Vdec_paramsInit(prm.get());
        prm->numChn = kChannels;
        for (uint32_t c = 0; c < kChannels; ++c) {
            prm->decChannelParams[c].maxWidth = kW;
            prm->decChannelParams[c].maxHeight = kH;
            prm->decChannelParams[c].codec = VDEC_CODEC_H264;
            prm->decChannelParams[c].targetFrameRate = 25;
        }
        ASSERT_EQ(Vdec_init(prm.get()), 0);
        System_LinkInQueParams out{};
        ASSERT_EQ(Vdec_create(&out, SYSTEM_LINK_ID_INVALID, 0, 0), 0);
        ASSERT_EQ(Vdec_start(), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(Vdec_stop(), 0);
        EXPECT_EQ(Vdec_delete(), 0);
        Vdec_exit();
        System_deInit();
        EXPECT_EQ(OSA_getAssertCount(), 0u);
    }

    // Sends the coded frames of every channel in turn, one buffer each, as
    // buffers come free.
    void send(const std::vector<std::vector<std::vector<uint8_t>>>& streams)
    {
        // Per channel, the index of the next frame to send. It moves on only after a successful
        // put, so at the end it tells how far each channel got.
        std::vector<size_t> next(streams.size(), 0);
        const auto end = std::chrono::steady_clock::now() + kLongWait;
        bool more = true;
        while (more && std::chrono::steady_clock::now() < end) {
            more = false;
            for (uint32_t c = 0; c < streams.size(); ++c) {
                if (next[c] >= streams[c].size())
                    continue;
                more = true;
                auto req = std::make_unique<Vdec_BufRequest>();
                std::memset(req.get(), 0, sizeof *req);
                req->numBufs = 1;
                req->reqType = IPC_BITSOUTHLOS_BITBUFREQTYPE_CHID;
                req->value[0] = c;
                auto list = std::make_unique<Vcodec_BitsBufList>();
                std::memset(list.get(), 0, sizeof *list);
                // A failed ASSERT here returns from send() only; the calling test goes on and
                // meets the missing pictures in waitSeen.
                ASSERT_EQ(Vdec_getEmptyVideoBitStreamBufs(req.get(), list.get()), 0);
                // No buffer is free yet: the frame is kept for the next pass, 5 ms later, and the
                // other channels are served meanwhile.
                if (list->numBufs == 0)
                    continue;
                ASSERT_EQ(list->numBufs, 1u);
                Vcodec_BitsBuf& b = list->bufs[0];
                EXPECT_EQ(b.channel, c);
                const std::vector<uint8_t>& frame = streams[c][next[c]];
                ASSERT_LE(frame.size(), b.capacity);
                std::memcpy(coreipc::fromU32(b.dataAddr), frame.data(), frame.size());
                b.filledSize = uint32_t(frame.size());
                // Follows the encoder's gop_size of 25: frames 0, 25, 50 get kind 0, the others 1.
                // MJPEG channels are marked the same way.
                b.frameKind = next[c] % 25 == 0 ? 0 : 1;
                ASSERT_EQ(Vdec_putFullVideoBitStreamBufs(list.get()), 0);
                ++next[c];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (uint32_t c = 0; c < streams.size(); ++c)
            EXPECT_EQ(next[c], streams[c].size()) << "channel " << c << " got every buffer it needed";
    }
    bool waitSeen(uint32_t ch, size_t n)
    {
        std::unique_lock<std::mutex> l(gMu);
        // The wait releases gMu, so newData can append meanwhile. The result is false if fewer
        // than n stamps came in time.
        return gCv.wait_for(l, kLongWait, [&] { return gSeen[ch].size() >= n; });
    }
};

Vdec_ChnCreateParams openRecord(uint32_t ch, uint32_t codec)
{
    Vdec_ChnCreateParams p;
    std::memset(&p, 0, sizeof p);
    p.chId = ch;
    p.codec = codec;
    p.width = kW;
    p.height = kH;
    p.targetFrameRate = 25;
    p.targetBitRate = 2000000;
    p.numBufs = 4;
    p.decPrmG = 1;
    return p;
}

// Every channel closed (each close returns once its flush came back from the
// VIDEO-M3, which never notifies) and opened again with a codec letter: 66
// decodes H.264, 77 and 88 MJPEG, each channel showing its own stamps in
// order; once everything was decoded, every pool is full again.
TEST_F(VdecModule, ChannelsReopenedWithEachCodecLetterDecodeTheirStreams)
{
    const uint32_t letters[kChannels] = {VDEC_CODEC_H264, VDEC_CODEC_M, VDEC_CODEC_MJPEG};
    for (uint32_t c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(Vdec_deleteChn(c), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kLongWait);
        const Vdec_ChnCreateParams p = openRecord(c, letters[c]);
        ASSERT_EQ(Vdec_createChn(&p), 0);
    }
    Vdec_ChannelInfoList info{};
    ASSERT_EQ(Vdec_copyChannelInfo(&info), 0);
    // Reopened channels replace the closed ones in the list: three, not six.
    EXPECT_EQ(info.numCh, kChannels);

    // Below the key frame interval of 25, so send() marks only the first frame of each stream with
    // kind 0.
    constexpr int kFrames = 12;
    std::vector<std::vector<std::vector<uint8_t>>> streams;
    for (uint32_t c = 0; c < kChannels; ++c) {
        streams.push_back(codeStream(letters[c] == VDEC_CODEC_H264, kFirstSource + c, kFrames));
        ASSERT_EQ(streams.back().size(), size_t(kFrames)) << "the coder made every frame";
    }
    send(streams);
    for (uint32_t c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        ASSERT_TRUE(waitSeen(c, kFrames));
        // Taken after waitSeen, which locks the same non-recursive mutex; holding it across that
        // call would deadlock.
        std::lock_guard<std::mutex> g(gMu);
        // Goes over everything seen, not just kFrames entries, so repeats fail too: frames 0, 1, 1
        // break at index 2.
        for (size_t i = 0; i < gSeen[c].size(); ++i) {
            EXPECT_EQ(gSeen[c][i].source, kFirstSource + c);
            EXPECT_EQ(gSeen[c][i].frame, i) << "in order, none lost";
        }
    }
    EXPECT_EQ(gUnstamped, 0u);

    uint32_t allFree = 0;
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    // Polled, because seeing the last picture does not prove that its coded buffer is already back
    // in the pool.
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(Vdec_checkAllBufsFree(&allFree), 0);
        if (allFree)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(allFree, 1u);

    // An unknown letter opens nothing: the channel stays closed.
    ASSERT_EQ(Vdec_deleteChn(2), 0);
    const Vdec_ChnCreateParams bad = openRecord(2, 9);
    EXPECT_EQ(Vdec_createChn(&bad), -1);
    const Vdec_ChnCreateParams again = openRecord(2, VDEC_CODEC_MJPEG);
    // Succeeds only if the refused create left channel 2 closed, and brings the number of open
    // channels back to kChannels for the pool count below.
    EXPECT_EQ(Vdec_createChn(&again), 0);

    // Stopped after decoding, every pool is full: the statistics list each pool's
    // buffers all free, and the check answers 1.
    ASSERT_EQ(Vdec_stop(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(System_linkControl(SYSTEM_LINK_ID_IPC_BITS_OUT_HOST, IPC_BITS_OUT_LINK_CMD_PRINT_BUFFER_STATISTICS,
                                 nullptr, 0, 1),
              0);
    const std::string stats = testing::internal::GetCapturedStdout();
    // If the header is missing, find gives npos; the min turns that into an empty string where
    // substr would throw, and the pool count then fails with the printed text.
    std::istringstream rows(stats.substr(std::min(stats.size(), stats.find("AppAllocCount"))));
    std::string row;
    // Drops the rest of the header row.
    std::getline(rows, row);
    uint32_t pools = 0;
    while (std::getline(rows, row, '\n')) {
        unsigned pool = 0, total = 0, freeCount = 0, size = 0, app = 0;
        // Rows without five numbers are skipped. A row " 0|4|3|65536|0" would give total 4 and
        // freeCount 3, and fail below. Blanks may stand before a number but not between a number
        // and its bar.
        if (std::sscanf(row.c_str(), " %u|%u|%u|%u|%u", &pool, &total, &freeCount, &size, &app) != 5)
            continue;
        ++pools;
        EXPECT_EQ(freeCount, total) << row;
    }
    // Without this count, output with no readable rows would pass the loop unnoticed.
    EXPECT_EQ(pools, kChannels) << stats;
    // Cleared so that the 1 from the earlier poll cannot satisfy the check.
    allFree = 0;
    ASSERT_EQ(Vdec_checkAllBufsFree(&allFree), 0);
    EXPECT_EQ(allFree, 1u);
    // Started again to pair with the Vdec_stop in TearDown.
    ASSERT_EQ(Vdec_start(), 0);
}

}  // namespace
