// Host streams decoded on the board and shown in the mosaic, through the exported C API
// against kcapsim with the real board programs and the emulated cores: stamped H.264 and
// MJPEG streams made with the ffmpeg program, sent in real time to the board's decoders; the
// decoder's channel counters ("var/run/decoder/status") and the SD display's picture
// ("var/run/display/display2.ppm") read back in the board root.
#include "kcap_sdk.h"
#include "display_snapshot.h"
#include "kcapsim_harness.h"
#include "stamp/stamp.h"
#include "stamped_stream.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using kcap::test::CodedFrame;
using kcap::test::StreamCodec;

constexpr uint32_t kInitWaitMs = 60000;  // generous: boards boot slowly on a loaded machine
constexpr auto kWait = std::chrono::seconds(30);
constexpr int kFps = 25;
// Stamp sources no input uses (inputs carry their board channel, below 32).
constexpr uint32_t kSourceDec0 = 200;
constexpr uint32_t kSourceDec1 = 201;
constexpr uint32_t kSourceDec1Again = 202;
// Output 0 is the SD output, display 2 in the board root.
constexpr const char* kSdSnapshot = "/var/run/display/display2.ppm";
// The emulated cores: captured pictures once a second (the mosaic's capture window needs few),
// display snapshots and decoder counters often.
constexpr const char* kCoresSettings = "capture_time_scale=0.04 display_snapshot_ms=100 dec_status_ms=100";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()>& done, Clock::duration limit = kWait)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// One channel's line of the decoder's counter file.
struct ChannelCounts {
    bool present = false;
    bool open = false, enabled = false;
    uint64_t received = 0, decoded = 0, skipped = 0, broken = 0, oversized = 0;
};

std::map<uint32_t, ChannelCounts> decoderCounts(const std::string& boardRoot)
{
    std::map<uint32_t, ChannelCounts> out;
    std::istringstream in(slurp(boardRoot + "/var/run/decoder/status"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word, codec, open, enabled, size;
        uint32_t ch = 0;
        if (!(words >> word >> ch >> codec >> open >> enabled >> size) || word != "channel")
            continue;
        ChannelCounts c;
        c.present = true;
        c.open = open == "open";
        c.enabled = enabled == "enabled";
        std::string key;
        uint64_t value = 0;
        while (words >> key >> value) {
            if (key == "received")
                c.received = value;
            else if (key == "decoded")
                c.decoded = value;
            else if (key == "skipped")
                c.skipped = value;
            else if (key == "broken")
                c.broken = value;
            else if (key == "oversized")
                c.oversized = value;
        }
        out[ch] = c;
    }
    return out;
}

using Snapshot = kcap::test::DisplaySnapshot;
const auto readSnapshot = kcap::test::readDisplaySnapshot;

struct Rect {
    int x, y, w, h;
};

bool stampIn(const Snapshot& s, const Rect& r, stamp::Stamp* out)
{
    if (!s.ok() || r.x + r.w > s.width || r.y + r.h > s.height)
        return false;
    return stamp::read(s.luma.data(), s.width, stamp::Rect{r.x, r.y, r.w, r.h}, out);
}

// Mean luma of a window and the mean spread along its rows: a test picture (a diagonal ramp)
// varies along every row, the built-in picture is flat along them.
void lumaStats(const Snapshot& s, const Rect& r, double* mean, double* spread)
{
    double all = 0, spreads = 0;
    int rows = 0;
    for (int y = r.y + 2; y < r.y + r.h - 2; ++y) {
        double sum = 0, sq = 0;
        int n = 0;
        for (int x = r.x + 2; x < r.x + r.w - 2; ++x) {
            const double v = s.luma[size_t(y) * s.width + x];
            sum += v;
            sq += v * v;
            ++n;
        }
        const double m = sum / n;
        all += m;
        spreads += std::sqrt(std::max(0.0, sq / n - m * m));
        ++rows;
    }
    *mean = rows ? all / rows : 0;
    *spread = rows ? spreads / rows : 0;
}

// Sends coded frames to decoder channels in real time, each channel's stream from its own
// list; a paused channel sends nothing and resumes at its next key frame.
class Sender {
public:
    ~Sender() { stop(); }

    void set(uint32_t ch, uint32_t codec, std::vector<CodedFrame> frames)
    {
        std::lock_guard<std::mutex> g(m_);
        Track& t = tracks_[ch];
        t.codec = codec;
        t.frames = std::move(frames);
        t.next = 0;
        t.paused = false;
        t.sent = 0;
    }
    void pause(uint32_t ch, bool paused)
    {
        std::lock_guard<std::mutex> g(m_);
        Track& t = tracks_[ch];
        if (t.paused && !paused) {
            while (t.next < t.frames.size() && !t.frames[t.next].key)
                ++t.next;
        }
        t.paused = paused;
    }
    // When the channel last sent a frame, and how many it sent.
    Clock::time_point lastSent(uint32_t ch)
    {
        std::lock_guard<std::mutex> g(m_);
        return tracks_[ch].lastAt;
    }
    uint64_t sent(uint32_t ch)
    {
        std::lock_guard<std::mutex> g(m_);
        return tracks_[ch].sent;
    }
    uint64_t failures()
    {
        std::lock_guard<std::mutex> g(m_);
        return failures_;
    }
    std::string lastFailure()
    {
        std::lock_guard<std::mutex> g(m_);
        return lastFailure_;
    }
    // True when every unpaused channel has frames left.
    bool running()
    {
        std::lock_guard<std::mutex> g(m_);
        for (auto& [ch, t] : tracks_)
            if (!t.paused && t.next >= t.frames.size())
                return false;
        return true;
    }

    void start()
    {
        stop_ = false;
        thread_ = std::thread([this] { loop(); });
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    struct Track {
        uint32_t codec = 0;
        std::vector<CodedFrame> frames;
        size_t next = 0;
        bool paused = false;
        uint64_t sent = 0;
        Clock::time_point lastAt{};
    };

    void loop()
    {
        auto due = Clock::now();
        uint32_t sequence = 0;
        while (!stop_) {
            {
                std::lock_guard<std::mutex> g(m_);
                ++sequence;
                for (auto& [ch, t] : tracks_) {
                    if (t.paused || t.next >= t.frames.size())
                        continue;
                    const CodedFrame& c = t.frames[t.next++];
                    kCAPDecoderFrame_t f{};
                    f.channel = ch;
                    f.sequence = sequence;
                    f.codec = t.codec;
                    f.frameType = c.key ? kCAPFrameType_Iframe : kCAPFrameType_Pframe;
                    f.width = 352;
                    f.height = 288;
                    f.dataSize = static_cast<uint32_t>(c.data.size());
                    f.data = const_cast<uint8_t*>(c.data.data());
                    const kCAPStatus_t r = kCAP_VideoDecoder_SendFrame(0, ch, &f);
                    if (r != 0) {
                        ++failures_;
                        lastFailure_ = "channel " + std::to_string(ch) + " frame " + std::to_string(c.number) +
                                       ": status " + std::to_string(r);
                    }
                    ++t.sent;
                    t.lastAt = Clock::now();
                }
            }
            due += std::chrono::milliseconds(1000 / kFps);
            std::this_thread::sleep_until(due);
        }
    }

    std::mutex m_;
    std::map<uint32_t, Track> tracks_;
    uint64_t failures_ = 0;
    std::string lastFailure_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<CodedFrame> stampedStream(StreamCodec codec, uint32_t source, int count, const std::string& scratch)
{
    kcap::test::StampedStreamSpec spec;
    spec.codec = codec;
    spec.source = source;
    spec.firstFrame = 1;
    spec.count = count;
    spec.width = 352;
    spec.height = 288;
    spec.fps = kFps;
    spec.gop = 25;
    kcap::test::StampedStream s = kcap::test::makeStampedStream(spec, scratch);
    EXPECT_TRUE(s.error.empty()) << s.error;
    return std::move(s.frames);
}

class DecodeE2E : public ::testing::Test {
protected:
    void start(uint32_t videoStd)
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::setenv("KCAP_CORES_SETTINGS", kCoresSettings, 1);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", "8008"})) << sim_->output();
        kCAPSystemParams_t p{};
        p.videoInStd = videoStd;
        p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
        p.temperatureThreshold = 70;
        p.logLevel = kCAPDebugLevel_NORMAL;
        std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "decode");
        std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
        p.ipcTimeoutMs = 20000;  // generous: a 2-core machine runs other boards besides
        ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
        ASSERT_EQ(kCAP_Board_GetInitStatus(0), 0u);
        kCAPBoardCaps_t caps{};
        caps.size = sizeof caps;
        ASSERT_EQ(kCAP_Board_GetCapabilities(0, &caps), 0u);
        decoders_ = caps.videoDecoders;
        ASSERT_GE(decoders_, 2u);
    }
    void TearDown() override
    {
        sender_.stop();
        if (HasFailure()) {
            const std::string log = boardLog();
            const std::string tail = log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
            std::printf("--- board log (last 6000 bytes) ---\n%s\n", tail.c_str());
        }
        kCAP_System_Close();
        if (sim_)
            sim_->stop();
        ::unsetenv("KCAP_CORES_SETTINGS");
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    // The library's log (the board's lines at the host's level included), complete once the
    // library closed.
    std::string closeAndReadSdkLog()
    {
        sender_.stop();
        EXPECT_EQ(kCAP_System_Close(), 0u);
        std::string all;
        if (DIR* d = ::opendir((root_.path() + "/kcapsdk_logs").c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    all += slurp(root_.path() + "/kcapsdk_logs/" + e->d_name);
            ::closedir(d);
        }
        return all;
    }
    std::string boardRoot() const { return root_.path() + "/boards/kcap0.0"; }
    std::string boardLog() const { return slurp(root_.path() + "/kcapapp.0.0.log"); }
    ChannelCounts counts(uint32_t ch) { return decoderCounts(boardRoot())[ch]; }
    Snapshot snapshot() const { return readSnapshot(boardRoot() + kSdSnapshot); }
    // The next snapshot written after the current one.
    Snapshot freshSnapshot()
    {
        const uint64_t seen = snapshot().sequence;
        Snapshot s;
        waitFor([&] {
            s = snapshot();
            return s.ok() && s.sequence > seen;
        });
        return s;
    }
    void openDecoder(uint32_t ch, uint32_t codec)
    {
        const kCAPVideoDecoderParams_t p{codec, 720, 576, kFps};
        ASSERT_EQ(kCAP_VideoDecoder_SetChannelParams(0, ch, &p), 0u) << "decoder " << ch;
        ASSERT_EQ(kCAP_VideoDecoder_Start(0, ch, true), 0u) << "decoder " << ch;
    }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
    uint32_t decoders_ = 0;
    Sender sender_;
};

}  // namespace

// Frames sent through the C API reach the board's decoder link and are decoded there, for
// both codecs; a channel the host never started receives nothing.
TEST_F(DecodeE2E, FramesSentThroughTheApiReachTheDecoder)
{
    const auto h264 = stampedStream(StreamCodec::H264, kSourceDec0, 2 * kFps, root_.path());
    const auto mjpeg = stampedStream(StreamCodec::Mjpeg, kSourceDec1, 2 * kFps, root_.path());
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(mjpeg.empty());
    ASSERT_TRUE(h264.front().key);
    ASSERT_EQ(std::count_if(h264.begin(), h264.end(), [](const CodedFrame& f) { return f.key; }), 2);
    ASSERT_NO_FATAL_FAILURE(start(kCAPVideoInStandard_PAL));
    ASSERT_TRUE(waitFor([&] { return counts(0).present; })) << "no decoder counters";
    const ChannelCounts before0 = counts(0), before1 = counts(1), before2 = counts(2);
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, kCAPVideoCodec_H264));
    ASSERT_NO_FATAL_FAILURE(openDecoder(1, kCAPVideoCodec_MJPEG));
    sender_.set(0, kCAPVideoCodec_H264, h264);
    sender_.set(1, kCAPVideoCodec_MJPEG, mjpeg);
    sender_.start();
    ASSERT_TRUE(waitFor([&] { return !sender_.running(); }));
    sender_.stop();
    EXPECT_EQ(sender_.failures(), 0u) << sender_.lastFailure();
    const struct {
        uint32_t ch;
        const ChannelCounts& before;
        size_t sent;
    } rows[] = {{0, before0, h264.size()}, {1, before1, mjpeg.size()}};
    for (const auto& r : rows) {
        SCOPED_TRACE("decoder " + std::to_string(r.ch));
        EXPECT_TRUE(waitFor([&] { return counts(r.ch).decoded >= r.before.decoded + r.sent; }))
            << "received " << counts(r.ch).received << ", decoded " << counts(r.ch).decoded;
        const ChannelCounts now = counts(r.ch);
        EXPECT_TRUE(now.open);
        EXPECT_GE(now.received, r.before.received + r.sent);
        EXPECT_EQ(now.broken, r.before.broken);
        EXPECT_EQ(now.oversized, r.before.oversized);
    }
    EXPECT_EQ(counts(2).received, before2.received) << "a channel not started";
    // Every buffer went back to its pool: closing the channels finds them all.
    for (uint32_t ch : {0u, 1u})
        EXPECT_EQ(kCAP_VideoDecoder_Start(0, ch, false), 0u) << "decoder " << ch;
    EXPECT_TRUE(waitFor([&] { return !counts(0).open && !counts(1).open; })) << "closed";
    const std::string board = boardLog();
    const size_t assertion = board.find(" ASSERT (");
    EXPECT_EQ(assertion, std::string::npos) << board.substr(assertion, 200);
    const std::string log = closeAndReadSdkLog();
    EXPECT_NE(log.find("Decoder stream[0] is active"), std::string::npos);
    EXPECT_NE(log.find("Decoder stream[1] is active"), std::string::npos);
}

namespace {

kCAPVideoOutWindow_t window(const Rect& r, uint32_t source, uint32_t channel)
{
    kCAPVideoOutWindow_t w{};
    w.x = uint32_t(r.x);
    w.y = uint32_t(r.y);
    w.width = uint32_t(r.w);
    w.height = uint32_t(r.h);
    w.channel = channel;
    w.source = source;
    return w;
}

// One window of a layout and the stamp source it must show.
struct Shown {
    Rect rect;
    uint32_t type;     // kCAPOutputChannelType_t
    uint32_t channel;  // decoder or input channel
    uint32_t source;   // the stamp's source id
};

kCAPVideoOutLayout_t layoutOf(const std::vector<Shown>& windows)
{
    kCAPVideoOutLayout_t l{};
    l.numWindows = uint32_t(windows.size());
    for (size_t i = 0; i < windows.size(); ++i)
        l.windows[i] = window(windows[i].rect, windows[i].type, windows[i].channel);
    return l;
}

// The stamps of the windows in one snapshot: true when each names its source.
bool showsAll(const Snapshot& s, const std::vector<Shown>& windows, std::vector<uint32_t>* frames, std::string* why)
{
    frames->assign(windows.size(), 0);
    for (size_t i = 0; i < windows.size(); ++i) {
        stamp::Stamp st;
        if (!stampIn(s, windows[i].rect, &st)) {
            *why = "window " + std::to_string(i) + ": no stamp";
            return false;
        }
        if (st.source != windows[i].source) {
            *why = "window " + std::to_string(i) + ": source " + std::to_string(st.source) + ", not " +
                   std::to_string(windows[i].source);
            return false;
        }
        (*frames)[i] = st.frame;
    }
    return true;
}

// Waits for a snapshot in which every window shows its source; the time it took.
bool awaitShown(const std::function<Snapshot()>& fresh, const std::vector<Shown>& windows, std::string* why,
                Clock::duration limit = kWait)
{
    std::vector<uint32_t> frames;
    return waitFor([&] { return showsAll(fresh(), windows, &frames, why); }, limit);
}

struct StdCase {
    const char* name;
    uint32_t videoStd;
    int height;  // of the SD output
};

class DecodeMosaic : public DecodeE2E, public ::testing::WithParamInterface<StdCase> {};

}  // namespace

// Decoders 0 (H.264) and 1 (MJPEG) and capture channel 2 in windows of output 0: each window's
// stamp names its stream in every snapshot, frame numbers never go back and advance; swapped
// windows show within a second; decoder 1 re-opened as H.264 shows the new stream.
TEST_P(DecodeMosaic, EachWindowShowsItsStream)
{
    const StdCase& c = GetParam();
    constexpr int kFrames = 30 * kFps;
    const auto s0 = stampedStream(StreamCodec::H264, kSourceDec0, kFrames, root_.path());
    const auto s1 = stampedStream(StreamCodec::Mjpeg, kSourceDec1, kFrames, root_.path());
    const auto s1Again = stampedStream(StreamCodec::H264, kSourceDec1Again, kFrames, root_.path());
    ASSERT_FALSE(s0.empty() || s1.empty() || s1Again.empty());
    ASSERT_NO_FATAL_FAILURE(start(c.videoStd));
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, kCAPVideoCodec_H264));
    ASSERT_NO_FATAL_FAILURE(openDecoder(1, kCAPVideoCodec_MJPEG));
    sender_.set(0, kCAPVideoCodec_H264, s0);
    sender_.set(1, kCAPVideoCodec_MJPEG, s1);
    sender_.start();

    const int h = c.height / 2;
    const Rect a{0, 0, 360, h}, b{360, 0, 360, h}, low{0, h, 360, h};
    std::vector<Shown> windows = {{a, kCAPOutputChannel_VideoDecoder, 0, kSourceDec0},
                                  {b, kCAPOutputChannel_VideoDecoder, 1, kSourceDec1},
                                  {low, kCAPOutputChannel_VideoInput, 2, 2}};
    kCAPVideoOutLayout_t layout = layoutOf(windows);
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &layout), 0u);
    const auto fresh = [&] { return freshSnapshot(); };
    std::string why;
    ASSERT_TRUE(awaitShown(fresh, windows, &why)) << why;
    {
        const Snapshot s = snapshot();
        ASSERT_EQ(s.width, 720);
        ASSERT_EQ(s.height, c.height);
    }

    // Every snapshot of the next seconds: the right sources, numbers that never go back.
    std::vector<uint32_t> first, last, frames;
    const auto end = Clock::now() + std::chrono::seconds(4);
    int snapshots = 0;
    while (Clock::now() < end) {
        const Snapshot s = freshSnapshot();
        ASSERT_TRUE(showsAll(s, windows, &frames, &why)) << "snapshot " << s.sequence << ": " << why;
        if (first.empty())
            first = frames;
        for (size_t i = 0; i < frames.size() && !last.empty(); ++i)
            EXPECT_GE(frames[i], last[i]) << "window " << i << " went back";
        last = frames;
        ++snapshots;
    }
    EXPECT_GE(snapshots, 5);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_GE(last[i], first[i] + 2 * kFps) << "decoder window " << i << " hardly advanced";
    EXPECT_GT(last[2], first[2]) << "the capture window did not advance";
    EXPECT_EQ(sender_.failures(), 0u) << sender_.lastFailure();

    // Swapped windows.
    std::swap(windows[0].rect, windows[1].rect);
    layout = layoutOf(windows);
    const auto swapped = Clock::now();
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &layout), 0u);
    ASSERT_TRUE(awaitShown(fresh, windows, &why)) << why;
    const auto swapMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - swapped).count();
    std::printf("swapped windows shown after %lld ms\n", static_cast<long long>(swapMs));
    EXPECT_LE(swapMs, 1000 + 2 * 100) << "swapped windows shown late";

    // Decoder 1 re-opened as H.264 with a new stream.
    sender_.pause(1, true);
    const kCAPVideoDecoderParams_t p{kCAPVideoCodec_H264, 720, 576, kFps};
    ASSERT_EQ(kCAP_VideoDecoder_SetChannelParams(0, 1, &p), 0u);
    sender_.set(1, kCAPVideoCodec_H264, s1Again);
    windows[1].source = kSourceDec1Again;
    ASSERT_TRUE(awaitShown(fresh, windows, &why)) << why;
    const Snapshot s = freshSnapshot();
    ASSERT_TRUE(showsAll(s, windows, &first, &why)) << why;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Snapshot later = freshSnapshot();
    ASSERT_TRUE(showsAll(later, windows, &last, &why)) << why;
    EXPECT_GT(last[1], first[1]) << "the re-opened decoder's window does not advance";
    EXPECT_EQ(sender_.failures(), 0u) << sender_.lastFailure();
}

INSTANTIATE_TEST_SUITE_P(Standards, DecodeMosaic,
                         ::testing::Values(StdCase{"PAL", kCAPVideoInStandard_PAL, 576},
                                           StdCase{"NTSC", kCAPVideoInStandard_NTSC, 480}),
                         [](const ::testing::TestParamInfo<StdCase>& i) { return std::string(i.param.name); });

// After a layout change a decoder channel that no window shows is not decoded (its count stands
// still while its frames keep arriving) until a window shows it again; the extra channel stays
// enabled throughout. A stopped stream's window shows the built-in picture 1.2 to 2.2 s after
// its last frame ("has gone inactive"); the resumed stream shows again ("is active").
TEST_F(DecodeE2E, HiddenChannelsRestAndStoppedStreamsShowTheBuiltInPicture)
{
    constexpr int kFrames = 40 * kFps;
    const auto s0 = stampedStream(StreamCodec::H264, kSourceDec0, kFrames, root_.path());
    const auto s1 = stampedStream(StreamCodec::Mjpeg, kSourceDec1, kFrames, root_.path());
    ASSERT_FALSE(s0.empty() || s1.empty());
    ASSERT_NO_FATAL_FAILURE(start(kCAPVideoInStandard_PAL));
    ASSERT_NO_FATAL_FAILURE(openDecoder(0, kCAPVideoCodec_H264));
    ASSERT_NO_FATAL_FAILURE(openDecoder(1, kCAPVideoCodec_MJPEG));
    sender_.set(0, kCAPVideoCodec_H264, s0);
    sender_.set(1, kCAPVideoCodec_MJPEG, s1);
    sender_.start();
    const auto fresh = [&] { return freshSnapshot(); };
    const Rect a{0, 0, 360, 288}, b{360, 0, 360, 288}, low{0, 288, 360, 288};
    const std::vector<Shown> both = {{a, kCAPOutputChannel_VideoDecoder, 0, kSourceDec0},
                                     {b, kCAPOutputChannel_VideoDecoder, 1, kSourceDec1},
                                     {low, kCAPOutputChannel_VideoInput, 2, 2}};
    const std::vector<Shown> only0 = {both[0], both[2]};
    kCAPVideoOutLayout_t layout = layoutOf(both);
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &layout), 0u);
    std::string why;
    ASSERT_TRUE(awaitShown(fresh, both, &why)) << why;

    // Decoder 1 hidden: its frames arrive but are not decoded; decoder 0 goes on.
    layout = layoutOf(only0);
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &layout), 0u);
    ASSERT_TRUE(waitFor([&] { return !counts(1).enabled; })) << "decoder 1 still decodes";
    const ChannelCounts hidden = counts(1), shown = counts(0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ChannelCounts hiddenLater = counts(1), shownLater = counts(0);
    EXPECT_EQ(hiddenLater.decoded, hidden.decoded) << "a hidden channel was decoded";
    EXPECT_GE(hiddenLater.received, hidden.received + kFps) << "its frames stopped arriving";
    EXPECT_GE(shownLater.decoded, shown.decoded + kFps) << "the shown channel stopped";
    const ChannelCounts extra = counts(decoders_);
    EXPECT_TRUE(extra.open && extra.enabled) << "the extra channel";

    // Shown again: decoded again.
    layout = layoutOf(both);
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &layout), 0u);
    EXPECT_TRUE(waitFor([&] { return counts(1).decoded >= hiddenLater.decoded + kFps; }))
        << "decoder 1 decoded " << counts(1).decoded << " after " << hiddenLater.decoded;
    ASSERT_TRUE(awaitShown(fresh, both, &why)) << why;
    EXPECT_TRUE(counts(decoders_).enabled) << "the extra channel";

    // Decoder 0's stream stops: its window keeps the last picture, then shows the flat built-in one.
    double mean = 0, spread = 0;
    lumaStats(snapshot(), a, &mean, &spread);
    ASSERT_GT(spread, 10.0) << "the test picture is not flat";
    sender_.pause(0, true);
    const auto stopped = sender_.lastSent(0);
    Clock::time_point builtIn{};
    ASSERT_TRUE(waitFor([&] {
        const Snapshot s = freshSnapshot();
        stamp::Stamp st;
        lumaStats(s, a, &mean, &spread);
        if (stampIn(s, a, &st) || spread > 4.0)
            return false;
        builtIn = Clock::now();
        return true;
    })) << "the built-in picture never showed (spread " << spread << ")";
    const auto shownAfter = std::chrono::duration_cast<std::chrono::milliseconds>(builtIn - stopped).count();
    std::printf("built-in picture shown %lld ms after the last frame\n", static_cast<long long>(shownAfter));
    EXPECT_GE(shownAfter, 1200);
    // 2.2 s, one snapshot period and a decode on a loaded machine.
    EXPECT_LE(shownAfter, 2200 + 800);
    ASSERT_TRUE(awaitShown(fresh, {both[1]}, &why)) << "the other window: " << why;

    // Resumed at its next key frame: shown again with later numbers.
    sender_.pause(0, false);
    ASSERT_TRUE(awaitShown(fresh, both, &why)) << why;
    const std::string log = closeAndReadSdkLog();
    const size_t inactive = log.find("Decoder stream[0] has gone inactive");
    ASSERT_NE(inactive, std::string::npos);
    EXPECT_NE(log.find("Decoder stream[0] is active", inactive), std::string::npos) << "no line for the resumed stream";
    EXPECT_LT(log.find("Decoder stream[0] is active"), inactive);
    EXPECT_EQ(log.find("Decoder stream[1] has gone inactive"), std::string::npos) << "decoder 1 never stopped";
}
