// The video standard under AUTO follows the cameras, through the exported C API against kcapsim
// with the real board programs: an Init after the inputs went from PAL to NTSC and back, each
// time with the standard in use reported and the stream at its size; and a stream that stays
// open while the cameras change keeps delivering pictures of the new standard's size and rate
// (decoded with libavcodec, each picture's stamp naming its channel).
#include "kcap_sdk.h"
#include "kcapsim_harness.h"
#include "stamp/stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kInitWaitMs = 60000;  // generous: a loaded machine boots the board slowly
constexpr auto kWait = std::chrono::seconds(90);
constexpr double kTimeScale = 0.2;  // pictures a second: 5 PAL, 6 NTSC
constexpr uint32_t kInputs = 8;     // of an 0x8008
constexpr uint32_t kGop = 5;

struct Standard {
    const char* name;
    uint32_t id;      // kCAPVideoInStandard_t
    uint32_t height;  // of a CIF picture
    double rate;      // of the cameras, at full time
};
constexpr Standard kPal{"PAL", kCAPVideoInStandard_PAL, 288, 25};
constexpr Standard kNtsc{"NTSC", kCAPVideoInStandard_NTSC, 240, 30};

struct Frame {
    uint32_t channel, stream, codec, frameType, width, height;
    int64_t timeMs;  // capture time
    std::vector<uint8_t> data;
};

class Received {
public:
    void add(const kCAPCallbackInfo_t& info)
    {
        if (info.type != kCAPCallback_ENC_STREAM)
            return;
        const auto* v = static_cast<const kCAPVideoFrameInfo_t*>(info.payload);
        std::lock_guard<std::mutex> g(m_);
        frames_.push_back(Frame{v->channel, v->stream, v->codec, v->frameType, v->width, v->height,
                                static_cast<int64_t>(v->timeStamp.seconds) * 1000 + v->timeStamp.milliseconds,
                                std::vector<uint8_t>(v->data, v->data + v->dataSize)});
        cv_.notify_all();
    }
    // The main-stream frames of channel from the first key frame of the given height on,
    // among those that arrived after mark; waits until there are at least n.
    bool await(uint32_t channel, uint32_t height, size_t mark, size_t n, std::vector<Frame>* out)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kWait, [&] {
            out->clear();
            for (size_t i = mark; i < frames_.size(); ++i) {
                const Frame& f = frames_[i];
                if (f.channel != channel || f.stream != 0)
                    continue;
                if (out->empty() && (f.height != height || f.frameType != kCAPFrameType_Iframe))
                    continue;
                out->push_back(f);
            }
            return out->size() >= n;
        });
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(m_);
        return frames_.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_);
        frames_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Frame> frames_;
};

Received g_received;

void onNotify(kCAPCallbackInfo_t* info)
{
    if (info != nullptr)
        g_received.add(*info);
}

struct Picture {
    int width = 0, height = 0;
    int64_t timeMs = 0;
    bool stamped = false;
    stamp::Stamp st;
};

// The pictures libavcodec decodes from H.264 frames, each with its frame's capture time.
std::vector<Picture> decode(const std::vector<Frame>& frames)
{
    std::vector<Picture> out;
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (c == nullptr)
        return out;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* pic = av_frame_alloc();
    if (avcodec_open2(ctx, c, nullptr) == 0) {
        auto receive = [&] {
            while (avcodec_receive_frame(ctx, pic) == 0) {
                Picture p;
                p.width = pic->width;
                p.height = pic->height;
                p.timeMs = pic->pts;
                p.stamped = stamp::read(pic->data[0], pic->linesize[0], pic->width, pic->height, &p.st);
                out.push_back(p);
                av_frame_unref(pic);
            }
        };
        for (const Frame& f : frames) {
            if (f.codec != kCAPVideoCodec_H264 || av_new_packet(pkt, static_cast<int>(f.data.size())) < 0)
                continue;
            std::memcpy(pkt->data, f.data.data(), f.data.size());
            pkt->pts = f.timeMs;
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            receive();
        }
        avcodec_send_packet(ctx, nullptr);
        receive();
    }
    av_frame_free(&pic);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

class StandardChange : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=0.2", 1);  // kTimeScale
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        sim_.reset(new kcap::test::Kcapsim(root_.path()));
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", "8008"})) << sim_->output();
    }
    void TearDown() override
    {
        kCAP_System_Close();
        if (HasFailure()) {
            std::fprintf(stderr, "%s\n", kcap::test::sdkLogs().c_str());
            std::ifstream in(root_.path() + "/kcapapp.0.0.log");
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "---- board program's log (end) ----\n%s\n",
                         log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
        }
        sim_.reset();
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }

    // Every input shows the standard: NTSC by a line each in etc/inputs.conf, PAL by the
    // file's absence (its default).
    void cameras(const Standard& s)
    {
        const fs::path file = fs::path(root_.path()) / "boards" / "kcap0.0" / "etc" / "inputs.conf";
        if (s.id == kCAPVideoInStandard_PAL) {
            fs::remove(file);
            return;
        }
        const fs::path tmp = file.string() + ".tmp";
        {
            std::ofstream out(tmp);
            for (uint32_t i = 0; i < kInputs; ++i)
                out << i << " ntsc\n";
        }
        fs::rename(tmp, file);
    }

    void open()
    {
        kCAPSystemParams_t p{};
        p.videoInStd = kCAPVideoInStandard_AUTO;
        p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
        p.temperatureThreshold = 70;
        p.logLevel = kCAPDebugLevel_NORMAL;
        std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "standard");
        std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
        // Close forgets the callback: it is set for every open.
        ASSERT_EQ(kCAP_System_SetCallback(&onNotify, nullptr), 0u);
        ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
        ASSERT_EQ(kCAP_Board_GetInitStatus(0), 0u);
    }

    // The main stream of channel as CIF H.264 with a key frame every kGop pictures.
    static void stream(uint32_t channel)
    {
        const kCAPStreamId_t id{channel, 0};
        VideoEncoderParams_t e{};
        ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, id, &e), 0u);
        e.codec = kCAPVideoCodec_H264;
        e.resolution = kCAPVideoResolution_CIF;
        e.gopSize = kGop;
        ASSERT_EQ(kCAP_VideoEncoder_SetChannelParams(0, id, &e), 0u);
        ASSERT_EQ(kCAP_VideoEncoder_Start(0, id, true), 0u);
    }

    // Pictures of channel that arrived after mark, from a key frame of the standard on: their
    // size, their stamps (the channel's own), and the cameras' rate they count.
    static void expectPictures(uint32_t channel, const Standard& s, size_t mark, size_t n)
    {
        SCOPED_TRACE("channel " + std::to_string(channel));
        std::vector<Frame> frames;
        ASSERT_TRUE(g_received.await(channel, s.height, mark, n, &frames))
            << "no " << n << " pictures of " << s.name << " size (352x" << s.height << ")";
        for (const Frame& f : frames) {
            EXPECT_EQ(f.width, 352u);
            EXPECT_EQ(f.height, s.height);
        }
        const std::vector<Picture> pics = decode(frames);
        ASSERT_GE(pics.size(), n);
        std::vector<Picture> stamped;
        for (const Picture& p : pics) {
            EXPECT_EQ(p.width, 352);
            EXPECT_EQ(p.height, static_cast<int>(s.height));
            if (p.stamped) {
                EXPECT_EQ(p.st.source, channel) << "a picture of channel " << channel << " carries the stamp of "
                                                << p.st.source;
                stamped.push_back(p);
            }
        }
        ASSERT_GE(stamped.size(), n - 1) << "pictures without a readable stamp";
        // The stamps number the cameras' pictures; the capture times date them.
        const Picture& first = stamped.front();
        const Picture& last = stamped.back();
        ASSERT_GT(last.timeMs, first.timeMs);
        const double rate = double(last.st.frame - first.st.frame) * 1000 / double(last.timeMs - first.timeMs);
        EXPECT_NEAR(rate, s.rate * kTimeScale, 0.3) << "pictures a second";
    }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// PAL, NTSC, back to PAL, NTSC again, with Close and Init between: every Init brings the board
// up with the standard the cameras show in use, and its stream at that standard's size.
TEST_F(StandardChange, EachInitFollowsTheCameras)
{
    for (const Standard& s : {kPal, kNtsc, kPal, kNtsc}) {
        SCOPED_TRACE(s.name);
        cameras(s);
        g_received.clear();
        open();
        if (HasFatalFailure())
            return;
        kCAPBoardParams_t p{};
        ASSERT_EQ(kCAP_Board_GetParams(0, &p), 0u);
        EXPECT_EQ(p.videoStd, uint32_t{kCAPVideoInStandard_AUTO});
        EXPECT_EQ(p.videoStdInUse, s.id);
        stream(0);
        expectPictures(0, s, 0, 3);
        ASSERT_EQ(kCAP_System_Close(), 0u);
        if (HasFatalFailure())
            return;
    }
}

// The application stays open with two streams running while the cameras go to NTSC, back to
// PAL and to NTSC again: each time the streams go on with pictures of the new standard.
TEST_F(StandardChange, RunningStreamsFollowTheCameras)
{
    constexpr uint32_t kChannels[] = {0, 3};
    open();
    if (HasFatalFailure())
        return;
    for (uint32_t ch : kChannels)
        stream(ch);
    for (uint32_t ch : kChannels)
        expectPictures(ch, kPal, 0, 6);
    for (const Standard& s : {kNtsc, kPal, kNtsc}) {
        if (HasFatalFailure())
            return;
        SCOPED_TRACE(std::string("cameras to ") + s.name);
        const size_t mark = g_received.size();
        cameras(s);
        for (uint32_t ch : kChannels)
            expectPictures(ch, s, mark, 6);
    }
}

}  // namespace
