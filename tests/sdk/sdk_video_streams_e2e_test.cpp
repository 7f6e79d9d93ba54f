// Live video through the exported C API against kcapsim with the real board programs and
// the emulated cores: streams of a few channels, their counters and statistics, parameter
// round trips, the statuses of refused calls, an unplugged input and register overrides.
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kInitWaitMs = 60000;  // generous: boards boot slowly on a loaded machine
constexpr auto kWait = std::chrono::seconds(30);

// Whether every thread of a process is stopped: a stop signal takes effect
// some time after kill() returns, each thread stopping when it next runs.
bool allThreadsStopped(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d)
        return false;
    bool stopped = true, any = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(base + "/" + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size())
            continue;  // the thread has gone
        any = true;
        const char state = stat[close + 2];
        stopped = stopped && (state == 'T' || state == 't');
    }
    ::closedir(d);
    return any && stopped;
}

struct Frame {
    uint32_t channel, stream, sequence, loss, drops, codec, frameType, width, height, stride, dataSize;
    uint32_t motion, tamper;
    uint8_t grid[72];
    uint64_t order = 0;  // arrival among frames and events
    std::chrono::steady_clock::time_point at{};
    int64_t timeMs = 0;  // the frame's capture time
};

struct Event {
    int32_t type;
    kCAPEventInfo_t info;
    uint64_t order = 0;
    std::chrono::steady_clock::time_point at{};
};

class Received {
public:
    void add(const kCAPCallbackInfo_t& info)
    {
        std::lock_guard<std::mutex> g(m_);
        if (info.type == kCAPCallback_ENC_STREAM) {
            const auto* v = static_cast<const kCAPVideoFrameInfo_t*>(info.payload);
            Frame f{v->channel, v->stream, v->sequence, v->loss, v->drops, v->codec, v->frameType, v->width,
                    v->height, v->stride, v->dataSize, v->motion, v->tamper, {}};
            std::memcpy(f.grid, v->motionGrid, sizeof f.grid);
            f.order = ++arrivals_;
            f.at = std::chrono::steady_clock::now();
            f.timeMs = v->timeStamp.seconds * 1000 + v->timeStamp.milliseconds;
            frames_.push_back(f);
        } else if (info.payloadSize == sizeof(kCAPEventInfo_t)) {
            Event e{info.type, {}};
            std::memcpy(&e.info, info.payload, sizeof e.info);
            e.order = ++arrivals_;
            e.at = std::chrono::steady_clock::now();
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    std::vector<Frame> frames(uint32_t channel, uint32_t stream)
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Frame> out;
        for (const auto& f : frames_)
            if (f.channel == channel && f.stream == stream)
                out.push_back(f);
        return out;
    }
    // The first event that matches (waiting for it), or nothing.
    bool firstEvent(const std::function<bool(const Event&)>& match, Event* out)
    {
        std::unique_lock<std::mutex> g(m_);
        std::vector<Event>::const_iterator it;
        const bool got = cv_.wait_for(g, kWait, [&] {
            it = std::find_if(events_.cbegin(), events_.cend(), match);
            return it != events_.cend();
        });
        if (got)
            *out = *it;
        return got;
    }
    bool awaitEvent(const std::function<bool(const Event&)>& match)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kWait, [&] {
            return std::any_of(events_.begin(), events_.end(), match);
        });
    }
    bool awaitFrame(const std::function<bool(const Frame&)>& match)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kWait, [&] {
            return std::any_of(frames_.begin(), frames_.end(), match);
        });
    }
    size_t events(const std::function<bool(const Event&)>& match)
    {
        std::lock_guard<std::mutex> g(m_);
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), match));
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
    uint64_t arrivals_ = 0;
};

Received g_received;

void onNotify(kCAPCallbackInfo_t* info)
{
    if (info != nullptr)
        g_received.add(*info);
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

kCAPStreamId_t sid(uint32_t channel, uint32_t stream) { return kCAPStreamId_t{channel, stream}; }

// The frames of one stream: sequence numbers rise, and the frames missing
// between two of them are reported as drops: by the frame after the gap, or,
// when a failed send made the board skip to the next key frame, by a later
// frame once the stream's one-second drop window closes. Every gap is thus
// covered by the drops carried up to kDropReportMs (capture time) after the
// frame that ends it, give or take one per place (the window's drops are an
// estimate from the frame rate); gaps nearer the end of the list are not
// checked, their drops may still be on the way.
constexpr int64_t kDropReportMs = 2000;

void expectOrderedStream(const std::vector<Frame>& frames, const std::string& what)
{
    SCOPED_TRACE(what);
    // Running sums: frames missing, places they are missing in, drops reported.
    std::vector<uint64_t> gaps(frames.size(), 0), places(frames.size(), 0), drops(frames.size(), 0);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) {
            ASSERT_GT(frames[i].sequence, frames[i - 1].sequence) << "frame " << i;
            const uint32_t gap = frames[i].sequence - frames[i - 1].sequence - 1;
            gaps[i] = gaps[i - 1] + gap;
            places[i] = places[i - 1] + (gap != 0 ? 1 : 0);
            drops[i] = drops[i - 1];
        }
        drops[i] += frames[i].drops;
    }
    size_t last = 0;  // the last frame within kDropReportMs of frame i
    for (size_t i = 1; i < frames.size(); ++i) {
        if (gaps[i] == gaps[i - 1])
            continue;
        if (frames.back().timeMs < frames[i].timeMs + kDropReportMs)
            break;
        last = std::max(last, i);
        while (last + 1 < frames.size() && frames[last + 1].timeMs <= frames[i].timeMs + kDropReportMs)
            ++last;
        EXPECT_GE(drops[last] + places[i], gaps[i]) << "frame " << i << " (sequence " << frames[i].sequence << ")";
    }
}

// What a channel delivered so far, for failure messages.
std::string delivered(uint32_t channel)
{
    const auto frames = g_received.frames(channel, 0);
    std::ostringstream os;
    os << "channel " << channel << ": " << frames.size() << " frames";
    if (!frames.empty())
        os << ", last seq " << frames.back().sequence << " motion " << frames.back().motion << " tamper "
           << frames.back().tamper;
    os << "; " << g_received.events([](const Event&) { return true; }) << " events";
    return os.str();
}

class VideoOnKcapsim : public ::testing::Test {
protected:
    // boards: kcapsim board models; config: text of the library's configuration file ("" none).
    void start(const std::vector<std::string>& boards, const std::string& config = "")
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1", 1);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        std::vector<std::string> args{"--board-programs"};
        for (const auto& b : boards) {
            args.push_back("--board");
            args.push_back(b);
        }
        sim_.reset(new kcap::test::Kcapsim(root_.path()));
        ASSERT_TRUE(sim_->start(args)) << sim_->output();
        g_received.clear();
        kCAPSystemParams_t p{};
        p.videoInStd = kCAPVideoInStandard_AUTO;
        p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
        p.temperatureThreshold = 70;
        p.logLevel = kCAPDebugLevel_NORMAL;
        std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "video");
        std::string conf = "/nonexistent/kcap.conf";
        if (!config.empty()) {
            conf = root_.path() + "/kcap.conf";
            std::ofstream(conf) << config;
        }
        std::snprintf(p.configFile, sizeof p.configFile, "%s", conf.c_str());
        ASSERT_EQ(kCAP_System_SetCallback(&onNotify, nullptr), 0u);
        ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
        if (const uint32_t status = kCAP_Board_GetInitStatus(0); status != 0) {
            kCAP_System_Close();  // writes the log out
            FAIL() << "board start-up status " << status << "\n" << kcap::test::sdkLogs();
        }
    }
    void TearDown() override
    {
        kCAP_System_Close();
        if (sim_)
            sim_->stop();
        ::unsetenv("KCAP_CORES_SETTINGS");
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    // Sets a stream's codec and resolution on top of what the board holds.
    void setStream(uint32_t channel, uint32_t stream, uint32_t codec, uint32_t resolution)
    {
        VideoEncoderParams_t p{};
        ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, sid(channel, stream), &p), 0u);
        p.codec = codec;
        p.resolution = resolution;
        ASSERT_EQ(kCAP_VideoEncoder_SetChannelParams(0, sid(channel, stream), &p), 0u);
    }
    std::string inputsFile() const { return root_.path() + "/boards/kcap0.0/etc/inputs.conf"; }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

}  // namespace

// Channels 0 and 7 of an 0x8008: main H.264 4CIF, second stream MJPEG CIF on channel 0 and
// raw CIF preview on channel 7; the counters follow what the callback got.
TEST_F(VideoOnKcapsim, StreamsOfTwoChannelsArriveWithTheirKindsAndCounters)
{
    start({"8008"});
    setStream(0, 0, kCAPVideoCodec_H264, kCAPVideoResolution_4CIF);
    setStream(0, 1, kCAPVideoCodec_MJPEG, kCAPVideoResolution_CIF);
    setStream(7, 0, kCAPVideoCodec_H264, kCAPVideoResolution_4CIF);
    setStream(7, 1, kCAPVideoCodec_RAW, kCAPVideoResolution_CIF);
    for (uint32_t ch : {0u, 7u})
        for (uint32_t s : {0u, 1u}) {
            ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(ch, s), true), 0u);
            VideoEncoderParams_t p{};
            ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, sid(ch, s), &p), 0u);
            EXPECT_TRUE(p.enabled);
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));

    struct Kind {
        uint32_t channel, stream, codec, width, height;
    };
    const Kind kinds[] = {
        {0, 0, kCAPVideoCodec_H264, 704, 576},
        {0, 1, kCAPVideoCodec_MJPEG, 352, 288},
        {7, 0, kCAPVideoCodec_H264, 704, 576},
        {7, 1, kCAPVideoCodec_RAW, 352, 288},
    };
    for (const auto& k : kinds) {
        const std::string what = "channel " + std::to_string(k.channel) + " stream " + std::to_string(k.stream);
        SCOPED_TRACE(what);
        const auto frames = g_received.frames(k.channel, k.stream);
        ASSERT_GE(frames.size(), 8u);  // the second streams run at 5 fps
        for (const auto& f : frames) {
            EXPECT_EQ(f.codec, k.codec);
            EXPECT_EQ(f.width, k.width);
            EXPECT_EQ(f.height, k.height);
            EXPECT_GT(f.dataSize, 0u);
            if (k.codec == kCAPVideoCodec_RAW) {
                EXPECT_EQ(f.stride, 352u);
                EXPECT_EQ(f.dataSize, 152064u);
            }
        }
        if (k.codec == kCAPVideoCodec_H264) {
            EXPECT_EQ(frames.front().frameType, static_cast<uint32_t>(kCAPFrameType_Iframe));
        }
        expectOrderedStream(frames, what);
    }
    EXPECT_TRUE(g_received.frames(3, 0).empty()) << "a channel never enabled";

    // Counters: word 0 rises one a second, words 1-4 match what the callback received.
    kCAPCounter_t c{};
    ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(7, 0), false), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // frames already on their way
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 7, 0, &c), 0u);
    const auto frames70 = g_received.frames(7, 0);
    EXPECT_EQ(c.keyFrames + c.otherFrames, frames70.size());
    uint64_t keyBytes = 0, otherBytes = 0;
    for (const auto& f : frames70)
        (f.frameType == kCAPFrameType_Iframe ? keyBytes : otherBytes) += f.dataSize;
    EXPECT_EQ(c.keyBytes, keyBytes);
    EXPECT_EQ(c.otherBytes, otherBytes);
    EXPECT_GE(c.enabledSeconds, 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    kCAPCounter_t frozen{};
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 7, 0, &frozen), 0u);
    EXPECT_EQ(std::memcmp(&c, &frozen, sizeof c), 0) << "a disabled stream's counters stay frozen";

    kCAPCounter_t a{}, b{};
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 0, 0, &a), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 0, 0, &b), 0u);
    EXPECT_GE(b.enabledSeconds - a.enabledSeconds, 1u);
    EXPECT_LE(b.enabledSeconds - a.enabledSeconds, 2u);
    EXPECT_GT(b.keyFrames + b.otherFrames, a.keyFrames + a.otherFrames);

    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 3, 1, &c), 0u);
    EXPECT_EQ(c.enabledSeconds, 0u) << "a stream never enabled";

    ASSERT_EQ(kCAP_Utility_LogStatistics(), 0u);

    // A running stream's new resolution and codec show in its frames.
    setStream(0, 0, kCAPVideoCodec_MJPEG, kCAPVideoResolution_CIF);
    EXPECT_TRUE(g_received.awaitFrame([](const Frame& f) {
        return f.channel == 0 && f.stream == 0 && f.codec == kCAPVideoCodec_MJPEG && f.width == 352;
    }));
    ASSERT_EQ(kCAP_System_Close(), 0u);
    const std::string log = kcap::test::sdkLogs();
    EXPECT_EQ(countOf(log, "STATISTICS::ENC_STREAM ChE."), 16u);
    EXPECT_NE(log.find("STATISTICS::ENC_STREAM ChE.00(0)  : dps="), std::string::npos);
    EXPECT_NE(log.find("ChE.07 video streamId(0) DISABLE"), std::string::npos);
}

// A running stream follows new bit rate, frame rate and GOP; what it delivers is measured on
// the frames' own capture times.
TEST_F(VideoOnKcapsim, RunningStreamFollowsBitRateFrameRateAndGop)
{
    start({"8008"});
    setStream(2, 0, kCAPVideoCodec_H264, kCAPVideoResolution_4CIF);
    ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(2, 0), true), 0u);

    struct Window {
        size_t frames = 0;
        double fps = 0, bitsPerSecond = 0;
        std::vector<uint32_t> keyGaps;  // frames from one key frame to the next
    };
    // The frames received between 1 s after a change (the encoder takes it up) and 4 s after it.
    auto measure = [](const std::function<void()>& change) {
        change();
        const size_t skip = g_received.frames(2, 0).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const size_t from = std::max(skip, g_received.frames(2, 0).size());
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        const auto all = g_received.frames(2, 0);
        Window w;
        if (all.size() < from + 2)
            return w;
        const std::vector<Frame> f(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        w.frames = f.size();
        // Rates from the frames' sequence numbers, so frames a loaded machine drops on the way
        // count as what the encoder was asked for.
        const double seconds = static_cast<double>(f.back().timeMs - f.front().timeMs) / 1000.0;
        uint64_t bytes = 0;
        for (const auto& x : f)
            bytes += x.dataSize;
        w.fps = static_cast<double>(f.back().sequence - f.front().sequence) / seconds;
        w.bitsPerSecond = static_cast<double>(bytes) * 8.0 / static_cast<double>(f.size()) * w.fps;
        int last = -1;
        for (size_t i = 0; i < f.size(); ++i)
            if (f[i].frameType == kCAPFrameType_Iframe) {
                if (last >= 0)
                    w.keyGaps.push_back(f[i].sequence - f[last].sequence);
                last = static_cast<int>(i);
            }
        return w;
    };
    auto with = [](const std::function<void(VideoEncoderParams_t&)>& edit) {
        return [edit] {
            VideoEncoderParams_t p{};
            ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, sid(2, 0), &p), 0u);
            edit(p);
            ASSERT_EQ(kCAP_VideoEncoder_SetChannelParams(0, sid(2, 0), &p), 0u);
        };
    };

    const Window first = measure([] {});
    ASSERT_GE(first.frames, 10u) << delivered(2);
    // 25 fps (PAL); a heavily loaded machine's emulated capture makes fewer.
    EXPECT_GT(first.fps, 10.0);
    EXPECT_LT(first.fps, 26.0);

    const Window slow = measure(with([](VideoEncoderParams_t& p) {
        p.rateControl = kCAPRateControl_CBR;
        p.bitrate = 100000;
    }));
    ASSERT_GE(slow.frames, 10u) << delivered(2);
    EXPECT_LT(slow.bitsPerSecond, 200000.0);
    EXPECT_LT(slow.bitsPerSecond, first.bitsPerSecond / 2) << "before " << first.bitsPerSecond;

    const Window five = measure(with([](VideoEncoderParams_t& p) { p.frameRate = 5; }));
    ASSERT_GE(five.frames, 4u) << delivered(2);
    EXPECT_LT(five.fps, 6.5);
    EXPECT_LT(five.fps, first.fps / 2.5) << "before " << first.fps;
    EXPECT_GT(five.fps, 1.5);

    const Window gop = measure(with([](VideoEncoderParams_t& p) {
        p.frameRate = 25;
        p.gopSize = 5;
    }));
    ASSERT_GE(gop.keyGaps.size(), 4u) << delivered(2);
    for (uint32_t g : gop.keyGaps)
        EXPECT_EQ(g, 5u);
    std::printf("channel 2: %.2f fps %.0f bit/s; CBR 100 kbit/s: %.0f bit/s; frame rate 5: %.2f fps; "
                "GOP 5: %zu key frames 5 apart\n",
                first.fps, first.bitsPerSecond, slow.bitsPerSecond, five.fps, gop.keyGaps.size());
}

// Statuses of the calls the library or the board refuses.
TEST_F(VideoOnKcapsim, RefusedCallsReturnTheirStatus)
{
    start({"8008"});
    VideoEncoderParams_t enc{};
    ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, sid(1, 0), &enc), 0u);
    kCAPVideoInParams_t in{};
    ASSERT_EQ(kCAP_VideoIn_GetChannelParams(0, 1, &in), 0u);
    kCAPAnalyticsParams_t an{};
    ASSERT_EQ(kCAP_VideoIn_GetAnalyticsParams(0, 1, &an), 0u);
    kCAPVideoEncoderCaps_t caps{};
    kCAPCounter_t counter{};
    uint32_t value = 0;

    auto encWith = [&](std::function<void(VideoEncoderParams_t&)> change) {
        VideoEncoderParams_t p = enc;
        change(p);
        return kCAP_VideoEncoder_SetChannelParams(0, sid(1, 0), &p);
    };
    auto inWith = [&](std::function<void(kCAPVideoInParams_t&)> change) {
        kCAPVideoInParams_t p = in;
        change(p);
        return kCAP_VideoIn_SetChannelParams(0, 1, &p);
    };
    auto anWith = [&](std::function<void(kCAPAnalyticsParams_t&)> change) {
        kCAPAnalyticsParams_t p = an;
        change(p);
        return kCAP_VideoIn_SetAnalyticsParams(0, 1, &p);
    };
    struct Call {
        const char* what;
        std::function<kCAPStatus_t()> call;
        uint32_t status;
    };
    const std::vector<Call> calls = {
        {"board index", [&] { return kCAP_VideoEncoder_Start(1, sid(0, 0), true); }, 6},
        {"channel 8", [&] { return kCAP_VideoEncoder_Start(0, sid(8, 0), true); }, 5},
        {"stream 2", [&] { return kCAP_VideoEncoder_Start(0, sid(0, 2), true); }, 5},
        {"caps stream 2", [&] { return kCAP_VideoEncoder_GetChannelCaps(0, sid(0, 2), &caps); }, 5},
        {"video-in channel 8", [&] { return kCAP_VideoIn_GetChannelParams(0, 8, &in); }, 5},
        {"register channel 8", [&] { return kCAP_VideoHw_RawRegisterRead(0, 8, 0, 1, &value); }, 5},
        {"counter stream 2", [&] { return kCAP_Utility_GetVideoCounter(0, 0, 2, &counter); }, 5},
        {"null caps", [&] { return kCAP_VideoEncoder_GetChannelCaps(0, sid(0, 0), nullptr); }, 4},
        {"null encoder", [&] { return kCAP_VideoEncoder_SetChannelParams(0, sid(0, 0), nullptr); }, 4},
        {"null video-in", [&] { return kCAP_VideoIn_GetChannelParams(0, 0, nullptr); }, 4},
        {"null analytics", [&] { return kCAP_VideoIn_SetAnalyticsParams(0, 0, nullptr); }, 4},
        {"null register", [&] { return kCAP_VideoHw_RawRegisterRead(0, 0, 0, 1, nullptr); }, 4},
        {"null counter", [&] { return kCAP_Utility_GetVideoCounter(0, 0, 0, nullptr); }, 4},
        {"bitrate 29999", [&] { return encWith([](VideoEncoderParams_t& p) { p.bitrate = 29999; }); }, 11},
        {"resolution 6", [&] { return encWith([](VideoEncoderParams_t& p) { p.resolution = 6; }); }, 11},
        {"codec 8", [&] { return encWith([](VideoEncoderParams_t& p) { p.codec = 8; }); }, 11},
        {"quality 0", [&] { return encWith([](VideoEncoderParams_t& p) { p.quality = 0; }); }, 11},
        {"gain 101", [&] { return inWith([](kCAPVideoInParams_t& p) { p.gain = 101; }); }, 11},
        {"register page 2", [&] { return kCAP_VideoHw_RawRegisterRead(0, 0, 2, 1, &value); }, 11},
        {"register page 256", [&] { return kCAP_VideoHw_RawRegisterWrite(0, 0, 256, 1, 0); }, 11},
        {"motionSens 11", [&] { return anWith([](kCAPAnalyticsParams_t& p) { p.motionSens = 11; }); }, 11},
        {"smoothing 2001", [&] { return anWith([](kCAPAnalyticsParams_t& p) { p.motionSmoothEnd = 2001; }); }, 11},
        {"valid encoder", [&] { return encWith([](VideoEncoderParams_t&) {}); }, 0},
    };
    for (const auto& c : calls)
        EXPECT_EQ(static_cast<uint32_t>(c.call()), c.status) << c.what;

    // Round trips: what was set reads back.
    VideoEncoderParams_t p = enc;
    p.frameRate = 12;
    p.gopSize = 24;
    p.bitrate = 1000000;
    p.quality = 5;
    ASSERT_EQ(kCAP_VideoEncoder_SetChannelParams(0, sid(1, 0), &p), 0u);
    VideoEncoderParams_t q{};
    ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, sid(1, 0), &q), 0u);
    EXPECT_FALSE(q.enabled);
    EXPECT_EQ(q.frameRate, 12u);
    EXPECT_EQ(q.gopSize, 24u);
    EXPECT_EQ(q.bitrate, 1000000u);
    EXPECT_EQ(q.quality, 5u);
    EXPECT_EQ(q.codec, p.codec);

    kCAPVideoInParams_t vin = in;
    vin.brightness = 61;
    vin.gain = 40;
    vin.masks[0] = kCAPRect_t{8, 8, 64, 32};
    ASSERT_EQ(kCAP_VideoIn_SetChannelParams(0, 1, &vin), 0u);
    kCAPVideoInParams_t vback{};
    ASSERT_EQ(kCAP_VideoIn_GetChannelParams(0, 1, &vback), 0u);
    EXPECT_EQ(vback.brightness, 61u);
    EXPECT_EQ(vback.gain, 40u);
    EXPECT_EQ(vback.masks[0].width, 64u);

    kCAPAnalyticsParams_t a{};
    a.motionSens = 8;
    a.motionSmoothBegin = 250;
    a.motionSmoothEnd = 500;
    a.tamperSens = 4;
    a.motionMask[0] = 0xF0;
    a.motionMask[30] = 0x0F;
    ASSERT_EQ(kCAP_VideoIn_SetAnalyticsParams(0, 1, &a), 0u);
    kCAPAnalyticsParams_t aback{};
    ASSERT_EQ(kCAP_VideoIn_GetAnalyticsParams(0, 1, &aback), 0u);
    EXPECT_EQ(std::memcmp(aback.motionMask, a.motionMask, sizeof a.motionMask), 0);
    EXPECT_EQ(aback.motionSens, 8u);
    EXPECT_EQ(aback.motionSmoothBegin, 250u);
    EXPECT_EQ(aback.motionSmoothEnd, 500u);
    EXPECT_EQ(aback.tamperSens, 4u);

    ASSERT_EQ(kCAP_VideoEncoder_GetChannelCaps(0, sid(1, 1), &caps), 0u);
    EXPECT_NE(caps.codecs & kCAPVideoCodec_H264, 0u);
    EXPECT_NE(caps.resolutions & kCAPVideoResolution_4CIF, 0u);
    EXPECT_GE(caps.framerate, 25u);

    // A board that stopped answering: 8 within the IPC time-out (2000 ms by default).
    pid_t board = 0;
    for (const auto& p : kcap::test::processesBelow(root_.path() + "/boards"))
        if (p.second.find("kcapapp") != std::string::npos)
            board = p.first;
    ASSERT_GT(board, 0);
    ASSERT_EQ(::kill(board, SIGSTOP), 0);
    const auto stopBy = std::chrono::steady_clock::now() + kWait;
    while (!allThreadsStopped(board) && std::chrono::steady_clock::now() < stopBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(allThreadsStopped(board)) << "the board program did not stop";
    const auto t0 = std::chrono::steady_clock::now();
    const kCAPStatus_t silent = kCAP_VideoEncoder_GetChannelCaps(0, sid(1, 0), &caps);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ::kill(board, SIGCONT);
    EXPECT_EQ(static_cast<uint32_t>(silent), 8u);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 6000);

    ASSERT_EQ(kCAP_System_Close(), 0u);
    EXPECT_EQ(kCAP_VideoEncoder_Start(0, sid(0, 0), true), 1u) << "SDK closed";
    const std::string log = kcap::test::sdkLogs();
    EXPECT_NE(log.find("ChE.01 motion sensitivity 11 exceeds max (10)"), std::string::npos);
    EXPECT_NE(log.find("ChE.01 motion_smooth_end_ms 2001 exceeds max (2000)"), std::string::npos);
}

// Register overrides of the configuration reach the video chip at open; an unplugged input
// reports its loss and comes back.
TEST_F(VideoOnKcapsim, RegisterOverridesAndAnUnpluggedInput)
{
    start({"8008"},
          "<kcapsdk><boards><kcap0><videoHw>"
          "<regWrite chan=\"5\" page=\"1\" reg=\"3c\" value=\"5a\"/>"
          "<regRead chan=\"5\" page=\"1\" reg=\"3c\"/>"
          "</videoHw></kcap0></boards></kcapsdk>");
    uint32_t value = 0;
    ASSERT_EQ(kCAP_VideoHw_RawRegisterRead(0, 5, 1, 0x3c, &value), 0u);
    EXPECT_EQ(value, 0x5Au);
    ASSERT_EQ(kCAP_VideoHw_RawRegisterWrite(0, 2, 0, 0x3c, 0x21), 0u);
    ASSERT_EQ(kCAP_VideoHw_RawRegisterRead(0, 2, 0, 0x3c, &value), 0u);
    EXPECT_EQ(value, 0x21u);

    for (uint32_t ch : {1u, 3u})
        ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(ch, 0), true), 0u);
    ASSERT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 3; }));
    {
        std::ofstream(inputsFile()) << "3 absent\n";
    }
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) {
        return e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_VIDEOLOSS && e.info.channel == 3 &&
               e.info.state == kCAPEventState_ASSERTED;
    }));
    EXPECT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 3 && f.loss == 1; }));
    kCAPBoardStatus_t st{};
    bool clear = false;
    for (int i = 0; i < 100 && !clear; ++i) {
        ASSERT_EQ(kCAP_Board_GetStatus(0, &st, 0), 0u);
        clear = (st.vidDetect & (1u << 3)) == 0;
        if (!clear)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(clear) << std::hex << st.vidDetect;
    EXPECT_NE(st.vidDetect & (1u << 1), 0u);
    EXPECT_EQ(g_received.events([](const Event& e) {
        return e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_VIDEOLOSS && e.info.channel != 3 &&
               e.info.state == kCAPEventState_ASSERTED;
    }), 0u) << "other channels undisturbed";

    g_received.clear();
    {
        std::ofstream(inputsFile()) << "3 present\n";
    }
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) {
        return e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_VIDEOLOSS && e.info.channel == 3 &&
               e.info.state == kCAPEventState_NORMAL;
    }));
    EXPECT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 3 && f.loss == 0; }));
    EXPECT_GT(g_received.frames(1, 0).size(), 0u);
    expectOrderedStream(g_received.frames(1, 0), "channel 1");
    ASSERT_EQ(kCAP_System_Close(), 0u);
    const std::string log = kcap::test::sdkLogs();
    EXPECT_NE(log.find("ChE.05 Write videoHw [dev=0 page=1 reg=0x3C value=0x5A]"), std::string::npos);
    EXPECT_NE(log.find("ChE.05 Read videoHw [dev=0 page=1 reg=0x3C] : value=0x5A"), std::string::npos);
}

namespace {

// Writes words to a core's inject file and waits until the core took them.
::testing::AssertionResult inject(const std::string& boardRoot, const char* core, const std::string& words)
{
    const std::string dir = boardRoot + "/sys/cores/" + core;
    {
        std::ofstream(dir + "/.w") << words << "\n";
    }
    if (::rename((dir + "/.w").c_str(), (dir + "/inject").c_str()) != 0)
        return ::testing::AssertionFailure() << "no inject file in " << dir;
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (::access((dir + "/inject").c_str(), F_OK) == 0 || ::access((dir + "/.inject.taken").c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() > end)
            return ::testing::AssertionFailure() << "inject file of " << core << " not taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionSuccess();
}

constexpr const char* kEncoderLink = "0x10000021";

bool isEvent(const Event& e, uint32_t integrity, uint32_t channel, uint32_t state)
{
    return e.type == kCAPCallback_INTEGRITY && e.info.integrity == integrity && e.info.channel == channel &&
           e.info.state == state;
}

}  // namespace

// A stalled encoder channel reports VIDEOSTALL about 5 s later and recovers; frames dropped at
// the encoder arrive as VIDEODROP events and in the drop counter.
TEST_F(VideoOnKcapsim, StalledAndDroppingEncoderChannel)
{
    start({"8008"});
    const std::string board = root_.path() + "/boards/kcap0.0";
    for (uint32_t ch : {2u, 6u})
        ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(ch, 0), true), 0u);
    ASSERT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 2; }));
    ASSERT_TRUE(inject(board, "video", std::string("link_stall=") + kEncoderLink + ":2"));
    const auto stalledAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) {
        return isEvent(e, kCAPIntegrity_VIDEOSTALL, 2, kCAPEventState_ASSERTED);
    }));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stalledAt).count() /
        1000.0;
    EXPECT_GE(seconds, 4.0);
    EXPECT_LE(seconds, 8.0);
    EXPECT_EQ(g_received.events([](const Event& e) {
        return e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_VIDEOSTALL;
    }), 1u) << "only the stalled channel";
    EXPECT_EQ(g_received.events([](const Event& e) {
        return isEvent(e, kCAPIntegrity_VIDEOSTALL, 2, kCAPEventState_ASSERTED) && e.info.value == 0;
    }), 1u) << "stream number";
    ASSERT_TRUE(inject(board, "video", std::string("link_resume=") + kEncoderLink + ":2"));
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) {
        return isEvent(e, kCAPIntegrity_VIDEOSTALL, 2, kCAPEventState_NORMAL);
    }));

    // Ten frames dropped at the encoder.
    kCAPCounter_t before{}, after{};
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 6, 0, &before), 0u);
    const auto dropSum = [] {
        int64_t sum = 0;
        g_received.events([&](const Event& e) {
            if (e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_VIDEODROP && e.info.channel == 6)
                sum += e.info.value;
            return false;
        });
        return sum;
    };
    const int64_t sumBefore = dropSum();
    ASSERT_TRUE(inject(board, "video", std::string("enc_drop=") + kEncoderLink + ":6:10"));
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (dropSum() - sumBefore < 10 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 6, 0, &after), 0u);
    const int64_t dropped = dropSum() - sumBefore;
    EXPECT_GE(dropped, 10);  // a loaded machine's capture may drop more
    EXPECT_EQ(static_cast<int64_t>(after.droppedFrames - before.droppedFrames), dropped);
}

namespace {
std::atomic<bool> g_closed{false};
std::atomic<int> g_afterClose{0};

// Records like onNotify, and counts what comes once Close has returned.
void closingNotify(kCAPCallbackInfo_t* info)
{
    if (info == nullptr)
        return;
    if (g_closed.load())
        ++g_afterClose;
    g_received.add(*info);
}
}  // namespace

// Two stalled streams whose stall ends just before Close, each in its own way: channel 6's
// frames come back, the application disables channel 2. Close comes well within the monitor's
// period, yet both NORMAL notifications reach the callback before Close returns, and nothing
// comes after.
TEST_F(VideoOnKcapsim, StallEndingJustBeforeCloseIsToldBeforeCloseReturns)
{
    start({"8008"});
    ASSERT_EQ(kCAP_System_SetCallback(&closingNotify, nullptr), 0u);
    g_closed = false;
    g_afterClose = 0;
    const std::string board = root_.path() + "/boards/kcap0.0";
    for (uint32_t ch : {2u, 6u})
        ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(ch, 0), true), 0u);
    ASSERT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 2; }));
    ASSERT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 6; }));
    ASSERT_TRUE(inject(board, "video",
                       std::string("link_stall=") + kEncoderLink + ":2," + kEncoderLink + ":6"));
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) {
        return isEvent(e, kCAPIntegrity_VIDEOSTALL, 2, kCAPEventState_ASSERTED);
    }));
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) {
        return isEvent(e, kCAPIntegrity_VIDEOSTALL, 6, kCAPEventState_ASSERTED);
    }));

    const uint32_t last = g_received.frames(6, 0).back().sequence;
    ASSERT_TRUE(inject(board, "video", std::string("link_resume=") + kEncoderLink + ":6"));
    ASSERT_TRUE(g_received.awaitFrame([last](const Frame& f) { return f.channel == 6 && f.sequence > last; }));
    ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(2, 0), false), 0u);
    ASSERT_EQ(kCAP_System_Close(), 0u);
    g_closed = true;

    struct Case {
        uint32_t channel;
        const char* how;
    };
    const Case cases[] = {{2, "stream disabled"}, {6, "frames back"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const uint32_t ch = c.channel;
        EXPECT_EQ(g_received.events([ch](const Event& e) {
            return isEvent(e, kCAPIntegrity_VIDEOSTALL, ch, kCAPEventState_ASSERTED);
        }), 1u);
        EXPECT_EQ(g_received.events([ch](const Event& e) {
            return isEvent(e, kCAPIntegrity_VIDEOSTALL, ch, kCAPEventState_NORMAL);
        }), 1u) << "the stall ended before Close";
    }
    EXPECT_EQ(g_afterClose.load(), 0) << "callbacks after Close returned";
}

// An enable that fails on the board after the board opened the encoder channel: channel 4's
// main stream in MJPEG is re-created on enable, and that step fails once; the video core answers
// every command late meanwhile, so the channel codes pictures while the request is answered.
// None of them reaches the application, the board does not leave the channel running, and the
// same enable goes through once the step works.
TEST_F(VideoOnKcapsim, AFailedEnableDeliversNoFrameOfItsStream)
{
    start({"8008"});
    const std::string board = root_.path() + "/boards/kcap0.0";
    setStream(4, 0, kCAPVideoCodec_MJPEG, kCAPVideoResolution_4CIF);
    ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(2, 0), true), 0u);
    ASSERT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 2; }));
    ASSERT_TRUE(inject(board, "video", std::string("link_fail_cmd=") + kEncoderLink + ":0x5013:1 delay_ack_ms=400"));
    // (the board's failure, or on a loaded machine the library's time-out)
    EXPECT_NE(kCAP_VideoEncoder_Start(0, sid(4, 0), true), static_cast<uint32_t>(kCAP_STATUS_SUCCESS));
    ASSERT_TRUE(inject(board, "video", "delay_ack_ms=0"));
    // A second of channel 2's frames after the call: what the board coded meanwhile has come.
    const uint32_t last = g_received.frames(2, 0).back().sequence;
    ASSERT_TRUE(g_received.awaitFrame([last](const Frame& f) { return f.channel == 2 && f.sequence > last + 25; }));
    EXPECT_TRUE(g_received.frames(4, 0).empty()) << g_received.frames(4, 0).size() << " frames of a stream whose enable failed";
    VideoEncoderParams_t p{};
    ASSERT_EQ(kCAP_VideoEncoder_GetChannelParams(0, sid(4, 0), &p), 0u);
    EXPECT_FALSE(p.enabled);

    ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(4, 0), true), 0u);
    ASSERT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 4 && f.stream == 0; }));
    EXPECT_EQ(g_received.frames(4, 0).front().codec, static_cast<uint32_t>(kCAPVideoCodec_MJPEG));
    EXPECT_EQ(g_received.frames(4, 0).front().frameType, static_cast<uint32_t>(kCAPFrameType_Iframe));
}

namespace {
std::atomic<bool> g_hold{false};
std::atomic<int> g_held{0};

// Holds the callback 3 s on the first event that comes while g_hold is set.
void holdingNotify(kCAPCallbackInfo_t* info)
{
    if (info == nullptr)
        return;
    g_received.add(*info);
    if (info->type != kCAPCallback_ENC_STREAM && g_hold.exchange(false)) {
        ++g_held;
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
}
}  // namespace

// A callback held 3 s on the notifier thread: the video thread's frames wait 2000 ms and are
// discarded; the stream then delivers nothing until a key frame and counts the discarded
// P-frames as drops.
TEST_F(VideoOnKcapsim, HeldCallbackMakesTheStreamWaitForAKeyFrame)
{
    start({"8008"});
    ASSERT_EQ(kCAP_System_SetCallback(&holdingNotify, nullptr), 0u);
    ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(2, 0), true), 0u);
    ASSERT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == 2 && f.sequence > 30; }));
    const auto boardDrops = [] {
        int64_t sum = 0;
        g_received.events([&](const Event& e) {
            if (e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_VIDEODROP && e.info.channel == 2)
                sum += e.info.value;
            return false;
        });
        return sum;
    };
    kCAPCounter_t before{};
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 2, 0, &before), 0u);
    const int64_t boardBefore = boardDrops();
    const size_t framesBefore = g_received.frames(2, 0).size();
    g_hold = true;
    {
        std::ofstream(inputsFile()) << "5 absent\n";  // an event on the notifier thread
    }
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (g_held.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(g_held.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    kCAPCounter_t after{};
    ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, 2, 0, &after), 0u);
    const int64_t boardAfter = boardDrops();
    ASSERT_EQ(kCAP_System_Close(), 0u);

    const auto frames = g_received.frames(2, 0);
    ASSERT_GT(frames.size(), framesBefore + 5);
    // After the gap the first frame delivered is a key frame.
    size_t gapAt = 0;
    for (size_t i = framesBefore; i < frames.size(); ++i)
        if (frames[i].sequence > frames[i - 1].sequence + 1) {
            gapAt = i;
            break;
        }
    ASSERT_GT(gapAt, 0u) << "frames were discarded";
    EXPECT_EQ(frames[gapAt].frameType, static_cast<uint32_t>(kCAPFrameType_Iframe));
    // The P-frames discarded while waiting for the key frame count as drops, beside what the
    // board reported (its events may still be on their way when the counter is read); the
    // frame that timed out is not among them.
    const uint64_t missing = frames[gapAt].sequence - frames[gapAt - 1].sequence - 1;
    EXPECT_GE(missing, 1u);
    EXPECT_LE(static_cast<int64_t>(after.droppedFrames - before.droppedFrames),
              static_cast<int64_t>(missing) + (boardAfter - boardBefore) + 50);
    const std::string log = kcap::test::sdkLogs();
    EXPECT_NE(log.find("Failed to acquire callback lock after 2000 ms"), std::string::npos);
}

// Channels 0, 17 and 29 of an 0x8032: processor 1's input c is board channel 16 + c.
TEST_F(VideoOnKcapsim, TwoChipBoardMapsItsChannels)
{
    start({"8032"});
    kCAPBoardCaps_t caps{};
    caps.size = sizeof caps;
    ASSERT_EQ(kCAP_Board_GetCapabilities(0, &caps), 0u);
    ASSERT_EQ(caps.videoInputs, 32u);
    for (uint32_t ch : {0u, 17u, 31u})
        ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(ch, 0), true), 0u) << ch;
    EXPECT_EQ(kCAP_VideoEncoder_Start(0, sid(32, 0), true), static_cast<kCAPStatus_t>(5));
    for (uint32_t ch : {0u, 17u, 31u})
        ASSERT_TRUE(g_received.awaitFrame([ch](const Frame& f) { return f.channel == ch && f.sequence > 10; }))
            << ch << " frames " << g_received.frames(ch, 0).size() << " " << g_received.frames(ch, 1).size();
    for (uint32_t ch : {0u, 17u, 31u}) {
        const auto frames = g_received.frames(ch, 0);
        for (const auto& f : frames) {
            EXPECT_EQ(f.codec, static_cast<uint32_t>(kCAPVideoCodec_H264));
            EXPECT_EQ(f.width, 704u);
        }
        expectOrderedStream(frames, "channel " + std::to_string(ch));
        kCAPCounter_t c{};
        ASSERT_EQ(kCAP_Utility_GetVideoCounter(0, ch, 0, &c), 0u);
        EXPECT_GE(c.keyFrames + c.otherFrames, frames.size());
    }
    EXPECT_TRUE(g_received.frames(16, 0).empty());
    EXPECT_TRUE(g_received.frames(1, 0).empty());
    // Registers of processor 1's second chip.
    ASSERT_EQ(kCAP_VideoHw_RawRegisterWrite(0, 25, 0, 0x3c, 0x33), 0u);
    uint32_t value = 0;
    ASSERT_EQ(kCAP_VideoHw_RawRegisterRead(0, 25, 0, 0x3c, &value), 0u);
    EXPECT_EQ(value, 0x33u);
}

namespace {

constexpr uint32_t kGridCols = 22, kGridRows = 24;

bool cellSet(const uint8_t* packed, uint32_t row, uint32_t col)
{
    return (packed[3 * row + col / 8] >> (7 - col % 8)) & 1;
}

void setCell(uint8_t* packed, uint32_t row, uint32_t col)
{
    packed[3 * row + col / 8] |= static_cast<uint8_t>(1u << (7 - col % 8));
}

long long msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool isMotion(const Event& e, uint32_t channel, uint32_t state)
{
    return e.type == kCAPCallback_MOTION && e.info.channel == channel && e.info.state == state;
}

}  // namespace

// Motion smoothed into MOTION events and the frames' motion flag, over a mask of every second
// column of the grid (the box's path crosses them all, and the cells between them): the input
// file starts and stops the box. Then sensitivity 0 (no MOTION event) and a covered input
// (TAMPER). Times are taken on arrival here and bounded loosely: the smoothing sets their
// lower bounds, a loaded machine only makes them later.
TEST_F(VideoOnKcapsim, MotionOfAnInput)
{
    constexpr uint32_t kCh = 4;
    start({"8008"});
    const auto writeInputs = [&](const std::string& text) {
        const std::string tmp = inputsFile() + ".tmp";
        std::ofstream(tmp) << text;
        return ::rename(tmp.c_str(), inputsFile().c_str()) == 0 ? std::chrono::steady_clock::now()
                                                                : std::chrono::steady_clock::time_point{};
    };
    ASSERT_NE(writeInputs("4 still\n").time_since_epoch().count(), 0);

    kCAPAnalyticsParams_t a{};
    a.motionSens = 8;
    a.motionSmoothBegin = 250;
    a.motionSmoothEnd = 500;
    a.tamperSens = 5;
    for (uint32_t r = 0; r < kGridRows; ++r)
        for (uint32_t c = 0; c < kGridCols; c += 2)
            setCell(a.motionMask, r, c);
    ASSERT_EQ(kCAP_VideoIn_SetAnalyticsParams(0, kCh, &a), 0u);
    kCAPAnalyticsParams_t back{};
    ASSERT_EQ(kCAP_VideoIn_GetAnalyticsParams(0, kCh, &back), 0u);
    EXPECT_EQ(std::memcmp(back.motionMask, a.motionMask, sizeof a.motionMask), 0) << "the mask last set";
    EXPECT_EQ(back.motionSens, 8u);
    EXPECT_EQ(back.tamperSens, 5u);
    EXPECT_EQ(back.motionSmoothBegin, 250u);
    EXPECT_EQ(back.motionSmoothEnd, 500u);

    ASSERT_EQ(kCAP_VideoEncoder_Start(0, sid(kCh, 0), true), 0u);
    ASSERT_TRUE(g_received.awaitFrame([](const Frame& f) { return f.channel == kCh && f.sequence > 10; }))
        << delivered(kCh);
    EXPECT_EQ(g_received.events([](const Event& e) { return e.type == kCAPCallback_MOTION; }), 0u) << "a still box";

    // The box moves: state 2 once motion lasted 250 ms.
    const auto movedAt = writeInputs("4 motion\n");
    Event on{};
    ASSERT_TRUE(g_received.firstEvent([](const Event& e) { return isMotion(e, kCh, kCAPEventState_ASSERTED); }, &on))
        << delivered(kCh);
    // Frames keep their smoothed flag for a while before the box stops.
    ASSERT_TRUE(g_received.awaitFrame([&](const Frame& f) { return f.channel == kCh && f.order > on.order + 25; }))
        << delivered(kCh);
    const auto stoppedAt = writeInputs("4 still\n");
    Event off{};
    ASSERT_TRUE(g_received.firstEvent([](const Event& e) { return isMotion(e, kCh, kCAPEventState_NORMAL); }, &off))
        << delivered(kCh);
    const long long onMs = msBetween(movedAt, on.at), offMs = msBetween(stoppedAt, off.at);
    std::printf("MOTION state 2 %lld ms after the box started, state 1 %lld ms after it stopped\n", onMs, offMs);
    EXPECT_GE(onMs, 200) << "smoothing begin 250 ms (less a frame)";
    EXPECT_LT(onMs, 15000);
    EXPECT_GE(offMs, 450) << "smoothing end 500 ms (less a frame)";
    EXPECT_LT(offMs, 15000);
    EXPECT_LT(on.order, off.order);
    EXPECT_EQ(g_received.events([](const Event& e) { return e.type == kCAPCallback_MOTION; }), 2u)
        << "one start and one end while the box moved";

    // The frames: flagged from the state-2 event to the state-1 event and only then; the
    // board's grid never outside the mask, and inside it while the box moved.
    uint32_t flagged = 0, inside = 0, outside = 0;
    std::vector<bool> seenInside(kGridRows * kGridCols, false);
    for (const Frame& f : g_received.frames(kCh, 0)) {
        const bool between = f.order > on.order && f.order < off.order;
        EXPECT_EQ(f.motion, between ? 1u : 0u) << "frame " << f.sequence;
        flagged += f.motion;
        for (uint32_t r = 0; r < kGridRows; ++r)
            for (uint32_t c = 0; c < kGridCols; ++c)
                if (cellSet(f.grid, r, c)) {
                    if (cellSet(a.motionMask, r, c)) {
                        ++inside;
                        seenInside[r * kGridCols + c] = true;
                    } else {
                        ++outside;
                    }
                }
    }
    const auto cellsInside = std::count(seenInside.begin(), seenInside.end(), true);
    std::printf("%u frames flagged; grid cells set: %u inside the mask (%ld distinct of 264), %u outside\n", flagged,
                inside, static_cast<long>(cellsInside), outside);
    EXPECT_GT(flagged, 20u);
    EXPECT_GT(inside, 0u);
    EXPECT_EQ(outside, 0u);

    // Sensitivity 0: the box moves again, no MOTION event.
    a.motionSens = 0;
    ASSERT_EQ(kCAP_VideoIn_SetAnalyticsParams(0, kCh, &a), 0u);
    ASSERT_EQ(kCAP_VideoIn_GetAnalyticsParams(0, kCh, &back), 0u);
    EXPECT_EQ(back.motionSens, 0u);
    EXPECT_EQ(back.tamperSens, 5u);
    EXPECT_EQ(back.motionSmoothBegin, 250u);
    EXPECT_EQ(back.motionSmoothEnd, 500u);
    writeInputs("4 motion\n");
    const uint64_t before = g_received.frames(kCh, 0).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_GT(g_received.frames(kCh, 0).size(), before + 10) << delivered(kCh);
    EXPECT_EQ(g_received.events([](const Event& e) { return e.type == kCAPCallback_MOTION; }), 2u);

    // Covering the input: TAMPER state 2; uncovering: state 1.
    const auto coveredAt = writeInputs("4 still covered\n");
    Event tamper{};
    ASSERT_TRUE(g_received.firstEvent([](const Event& e) {
        return e.type == kCAPCallback_TAMPER && e.info.channel == kCh && e.info.state == kCAPEventState_ASSERTED;
    }, &tamper)) << delivered(kCh);
    const auto openedAt = writeInputs("4 still open\n");
    Event untampered{};
    ASSERT_TRUE(g_received.firstEvent([](const Event& e) {
        return e.type == kCAPCallback_TAMPER && e.info.channel == kCh && e.info.state == kCAPEventState_NORMAL;
    }, &untampered)) << delivered(kCh);
    EXPECT_LT(tamper.order, untampered.order);
    std::printf("TAMPER state 2 %lld ms after covering, state 1 %lld ms after uncovering\n",
                msBetween(coveredAt, tamper.at), msBetween(openedAt, untampered.at));
    EXPECT_EQ(g_received.events([](const Event& e) { return e.type == kCAPCallback_TAMPER && e.info.channel != kCh; }),
              0u);
}
