// A board restarted under a streaming application, through the exported C API against kcapsim
// with the real board programs: the streams stall and the application is told; Close and Init
// bring the board back, and the streams it enables again flow (decoded with libavcodec, each
// picture's stamp naming its channel), with no thread, lock or stale reply left behind.
#include "kcap_sdk.h"
#include "kcapsim_harness.h"
#include "stamp/stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kInitWaitMs = 60000;  // generous: a loaded machine boots the board slowly
constexpr auto kWait = std::chrono::seconds(60);
constexpr uint32_t kChannels[] = {0, 3};
constexpr size_t kPicturesWanted = 4;
constexpr uint32_t kPicturesPerSecond = 5;
constexpr uint32_t kInputs = 8;  // of an 0x8008, every one with a picture

struct Frame {
    uint32_t channel, stream, codec, frameType;
    std::vector<uint8_t> data;
};

struct Event {
    int32_t type;
    kCAPEventInfo_t info;
};

class Received {
public:
    void add(const kCAPCallbackInfo_t& info)
    {
        std::lock_guard<std::mutex> g(m_);
        if (info.type == kCAPCallback_ENC_STREAM) {
            const auto* v = static_cast<const kCAPVideoFrameInfo_t*>(info.payload);
            frames_.push_back(Frame{v->channel, v->stream, v->codec, v->frameType,
                                    std::vector<uint8_t>(v->data, v->data + v->dataSize)});
        } else if (info.payloadSize == sizeof(kCAPEventInfo_t)) {
            Event e{info.type, {}};
            std::memcpy(&e.info, info.payload, sizeof e.info);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    bool await(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kWait, done);
    }
    // VIDEOLOSS notifications of each channel, in arrival order: their states.
    std::map<uint32_t, std::vector<uint32_t>> videoLossStates()
    {
        std::lock_guard<std::mutex> g(m_);
        return videoLossStatesLocked();
    }
    // Under the lock, for await's predicates.
    std::map<uint32_t, std::vector<uint32_t>> videoLossStatesLocked() const
    {
        std::map<uint32_t, std::vector<uint32_t>> out;
        for (const auto& e : events_)
            if (e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_VIDEOLOSS)
                out[e.info.channel].push_back(e.info.state);
        return out;
    }
    // Under the lock, for await's predicates.
    size_t framesOf(uint32_t channel) const
    {
        return static_cast<size_t>(std::count_if(frames_.begin(), frames_.end(), [&](const Frame& f) {
            return f.channel == channel && f.stream == 0;
        }));
    }
    bool hasEvent(const std::function<bool(const Event&)>& match) const
    {
        return std::any_of(events_.begin(), events_.end(), match);
    }
    std::vector<Frame> frames(uint32_t channel)
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Frame> out;
        for (const auto& f : frames_)
            if (f.channel == channel && f.stream == 0)
                out.push_back(f);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_);
        frames_.clear();
        events_.clear();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Frame> frames_;
    std::vector<Event> events_;
};

Received g_received;

void onNotify(kCAPCallbackInfo_t* info)
{
    if (info != nullptr)
        g_received.add(*info);
}

// The stamps of the pictures libavcodec decodes from a channel's H.264 frames.
std::vector<stamp::Stamp> decodedStamps(const std::vector<Frame>& frames, size_t* pictures)
{
    std::vector<stamp::Stamp> out;
    *pictures = 0;
    const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (c == nullptr)
        return out;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->thread_count = 1;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    if (avcodec_open2(ctx, c, nullptr) == 0) {
        auto receive = [&] {
            while (avcodec_receive_frame(ctx, picture) == 0) {
                ++*pictures;
                stamp::Stamp s;
                if (stamp::read(picture->data[0], picture->linesize[0], picture->width, picture->height, &s))
                    out.push_back(s);
                av_frame_unref(picture);
            }
        };
        for (const Frame& f : frames) {
            if (f.codec != kCAPVideoCodec_H264 || av_new_packet(pkt, static_cast<int>(f.data.size())) < 0)
                continue;
            std::memcpy(pkt->data, f.data.data(), f.data.size());
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            receive();
        }
        avcodec_send_packet(ctx, nullptr);
        receive();
    }
    av_frame_free(&picture);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

size_t threadCount()
{
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class RestartUnderStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        // Small pictures at a few a second: enough to decode and stall on, light on the machine.
        ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=0.2", 1);  // kPicturesPerSecond
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        sim_.reset(new kcap::test::Kcapsim(root_.path()));
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", "8008"})) << sim_->output();
    }
    void TearDown() override
    {
        kCAP_System_Close();
        if (HasFailure())
            std::fprintf(stderr, "%s\n", kcap::test::sdkLogs().c_str());
        sim_.reset();
    }

    static kCAPSystemParams_t params()
    {
        kCAPSystemParams_t p{};
        p.videoInStd = kCAPVideoInStandard_AUTO;
        p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
        p.temperatureThreshold = 70;
        p.logLevel = kCAPDebugLevel_NORMAL;
        std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "restart");
        std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
        return p;
    }

    // Init, then the main stream of each channel as CIF H.264, until each delivered some frames.
    void openAndStream(const char* what)
    {
        SCOPED_TRACE(what);
        const kCAPSystemParams_t p = params();
        // What Init itself brings (the board's status reports) is kept; nothing comes while closed.
        g_received.clear();
        // Close forgets the callback: it is set again for every open.
        ASSERT_EQ(kCAP_System_SetCallback(&onNotify, nullptr), 0u);
        ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
        ASSERT_EQ(kCAP_Board_GetInitStatus(0), 0u);
        for (uint32_t ch : kChannels) {
            const kCAPStreamId_t id{ch, 0};
            VideoEncoderParams_t e{};
            ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, id, &e), 0u);
            e.codec = kCAPVideoCodec_H264;
            e.resolution = kCAPVideoResolution_CIF;
            e.frameRate = kPicturesPerSecond;
            e.gopSize = kPicturesPerSecond;
            ASSERT_EQ(kCAP_VideoEncoder_SetChannelParams(0, id, &e), 0u);
            ASSERT_EQ(kCAP_VideoEncoder_Start(0, id, true), 0u);
        }
        ASSERT_TRUE(g_received.await([] {
            for (uint32_t ch : kChannels)
                if (g_received.framesOf(ch) < 2 * kPicturesWanted)
                    return false;
            return true;
        })) << "streams do not flow";
        for (uint32_t ch : kChannels) {
            size_t pictures = 0;
            const auto stamps = decodedStamps(g_received.frames(ch), &pictures);
            EXPECT_GE(pictures, kPicturesWanted) << "channel " << ch;
            EXPECT_GE(stamps.size(), kPicturesWanted) << "channel " << ch;
            for (const auto& s : stamps)
                EXPECT_EQ(s.source, ch) << "a picture of channel " << ch << " carries the stamp of " << s.source;
        }
    }

    // Ends the board program and starts a fresh one under the open library; the streams of the
    // restarted board stall, and the application is told so. What came before is forgotten.
    void restartBoard()
    {
        g_received.clear();
        std::string answer;
        ASSERT_TRUE(sim_->control("stop 0", &answer)) << answer;
        ASSERT_TRUE(sim_->control("start 0", &answer)) << answer;
        EXPECT_TRUE(g_received.await([] {
            for (uint32_t ch : kChannels) {
                const bool told = g_received.hasEvent([ch](const Event& e) {
                    return e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_VIDEOSTALL &&
                           e.info.channel == ch && e.info.state == kCAPEventState_ASSERTED;
                });
                if (!told)
                    return false;
            }
            return true;
        })) << "no stall notification for the enabled streams";
    }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

TEST_F(RestartUnderStream, StallIsToldAndCloseThenInitBringsTheStreamsBack)
{
    openAndStream("before the restart");
    if (HasFatalFailure())
        return;
    const size_t threadsWhileStreaming = threadCount();

    restartBoard();
    if (HasFatalFailure())
        return;

    const auto closeStart = std::chrono::steady_clock::now();
    EXPECT_EQ(kCAP_System_Close(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - closeStart, std::chrono::seconds(30)) << "Close hung";

    openAndStream("after Close and Init");
    if (HasFatalFailure())
        return;
    // The board answers requests with their own replies.
    kCAPBoardStatus_t status{};
    EXPECT_EQ(kCAP_Board_GetStatus(0, &status, 0), 0u);
    EXPECT_EQ(status.processorCount, 1u);
    EXPECT_EQ(threadCount(), threadsWhileStreaming) << "threads left behind or missing";

    ASSERT_EQ(kCAP_System_Close(), 0u);
    const std::string logs = kcap::test::sdkLogs();
    EXPECT_EQ(countOf(logs, "LOCKED"), 0u);
    EXPECT_EQ(countOf(logs, "does not match requestId"), 0u) << "a reply of another request came";
}

// The signal of each input (VIDEOLOSS, NORMAL while it has a picture) is reported once by the
// restarted board to the application that is still open, and once more by Init after Close. The
// board restarts with the standard it used before, so nothing restarts its capture a second time.
TEST_F(RestartUnderStream, EachInputIsReportedOnceAfterTheRestartAndAfterCloseAndInit)
{
    auto expectOneReportEach = [](const char* what) {
        SCOPED_TRACE(what);
        // A report's events leave the board one after another, before the frames or the stall
        // the test waited for; the await only covers the notification thread's lag.
        EXPECT_TRUE(g_received.await([] {
            size_t reported = 0;
            for (const auto& c : g_received.videoLossStatesLocked())
                reported += c.first < kInputs && !c.second.empty();
            return reported == kInputs;
        })) << "not every input was reported";
        const auto states = g_received.videoLossStates();
        for (uint32_t ch = 0; ch < kInputs; ++ch) {
            const auto it = states.find(ch);
            const std::vector<uint32_t> seen = it == states.end() ? std::vector<uint32_t>{} : it->second;
            EXPECT_EQ(seen, std::vector<uint32_t>{kCAPEventState_NORMAL}) << "VIDEOLOSS states of channel " << ch;
        }
        EXPECT_EQ(states.size(), size_t{kInputs}) << "VIDEOLOSS of a channel the board does not have";
    };

    openAndStream("before the restart");
    if (HasFatalFailure())
        return;
    restartBoard();
    if (HasFatalFailure())
        return;
    expectOneReportEach("the restarted board, to the open application");

    EXPECT_EQ(kCAP_System_Close(), 0u);
    openAndStream("after Close and Init");
    if (HasFatalFailure())
        return;
    expectOneReportEach("after Close and Init");
}

}  // namespace
