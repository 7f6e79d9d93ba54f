// Live audio through the exported C API against kcapsim with the real board programs, the
// emulated cores and the board root's ALSA source: channels of each codec carry their slot's
// tone (decoded with libavcodec), sequence numbers and time stamps hold, the counters match,
// stops, codec and rate changes restart capture cleanly, the source's faults show as
// stalls, drops and recoveries, the gain reaches the chip, and bad input is refused.
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kInitWaitMs = 60000;  // generous: boards boot slowly under the sanitizers
constexpr auto kWait = std::chrono::seconds(40);

struct AudioFrame {
    uint32_t channel, sequence, drops, codec;
    int64_t timeMs;     // capture time
    int64_t arrivalMs;  // wall clock when the callback had it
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
        if (info.type == kCAPCallback_AUD_STREAM) {
            const auto* a = static_cast<const kCAPAudioFrameInfo_t*>(info.payload);
            AudioFrame f{a->channel, a->sequence, a->drops, a->codec,
                         a->timeStamp.seconds * 1000 + a->timeStamp.milliseconds,
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count(),
                         std::vector<uint8_t>(a->data, a->data + a->dataSize)};
            frames_.push_back(std::move(f));
        } else if (info.payloadSize == sizeof(kCAPEventInfo_t)) {
            Event e{info.type, {}};
            std::memcpy(&e.info, info.payload, sizeof e.info);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    std::vector<AudioFrame> frames(uint32_t channel)
    {
        std::lock_guard<std::mutex> g(m_);
        std::vector<AudioFrame> out;
        for (const auto& f : frames_)
            if (f.channel == channel)
                out.push_back(f);
        return out;
    }
    std::set<uint32_t> channels()
    {
        std::lock_guard<std::mutex> g(m_);
        std::set<uint32_t> out;
        for (const auto& f : frames_)
            out.insert(f.channel);
        return out;
    }
    bool awaitFrames(uint32_t channel, size_t n)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kWait, [&] {
            return static_cast<size_t>(std::count_if(frames_.begin(), frames_.end(),
                                                     [&](const AudioFrame& f) { return f.channel == channel; })) >= n;
        });
    }
    bool awaitEvent(const std::function<bool(const Event&)>& match)
    {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kWait, [&] { return std::any_of(events_.begin(), events_.end(), match); });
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
    std::vector<AudioFrame> frames_;
    std::vector<Event> events_;
};

Received g_received;

void onNotify(kCAPCallbackInfo_t* info)
{
    if (info != nullptr)
        g_received.add(*info);
}

bool waitFor(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

bool isStall(const Event& e, uint32_t channel, uint32_t state)
{
    return e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_AUDIOSTALL &&
           e.info.channel == channel && e.info.state == state;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- decoding and analysis --------------------------------------------------------------

// The samples of a channel's frames, decoded by libavcodec from the codec the frames name.
std::vector<int16_t> decode(uint32_t codec, const std::vector<AudioFrame>& frames, uint32_t rate)
{
    const AVCodecID id = codec == kCAPAudioCodec_G711u   ? AV_CODEC_ID_PCM_MULAW
                         : codec == kCAPAudioCodec_G711a ? AV_CODEC_ID_PCM_ALAW
                                                         : AV_CODEC_ID_PCM_S16LE;
    std::vector<int16_t> out;
    const AVCodec* c = avcodec_find_decoder(id);
    if (c == nullptr)
        return out;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->sample_rate = static_cast<int>(rate);
    av_channel_layout_default(&ctx->ch_layout, 1);
    if (avcodec_open2(ctx, c, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& f : frames) {
        if (av_new_packet(pkt, static_cast<int>(f.data.size())) < 0)
            break;
        std::memcpy(pkt->data, f.data.data(), f.data.size());
        if (avcodec_send_packet(ctx, pkt) >= 0) {
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                const auto* s = reinterpret_cast<const int16_t*>(frame->data[0]);
                out.insert(out.end(), s, s + frame->nb_samples);
            }
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// The frequency of the largest DFT bin of samples (bin width rate / size).
double peakHz(const std::vector<int16_t>& s, uint32_t rate)
{
    const size_t n = s.size();
    double best = 0;
    size_t bestK = 0;
    for (size_t k = 1; k < n / 2; ++k) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * static_cast<double>(k) / static_cast<double>(n);
        for (size_t i = 0; i < n; ++i) {
            re += s[i] * std::cos(w * static_cast<double>(i));
            im -= s[i] * std::sin(w * static_cast<double>(i));
        }
        const double p = re * re + im * im;
        if (p > best) {
            best = p;
            bestK = k;
        }
    }
    return static_cast<double>(bestK) * rate / static_cast<double>(n);
}

// Signal to error of the best sine at hz (with an offset) through samples, in dB.
double toneSnrDb(const std::vector<int16_t>& s, double hz, uint32_t rate)
{
    // Least squares over {cos, sin, 1}.
    double a[3][3] = {}, b[3] = {};
    const double w = 2 * M_PI * hz / rate;
    for (size_t i = 0; i < s.size(); ++i) {
        const double v[3] = {std::cos(w * static_cast<double>(i)), std::sin(w * static_cast<double>(i)), 1.0};
        for (int r = 0; r < 3; ++r) {
            b[r] += v[r] * s[i];
            for (int c = 0; c < 3; ++c)
                a[r][c] += v[r] * v[c];
        }
    }
    // Gaussian elimination.
    for (int p = 0; p < 3; ++p)
        for (int r = p + 1; r < 3; ++r) {
            const double f = a[r][p] / a[p][p];
            for (int c = p; c < 3; ++c)
                a[r][c] -= f * a[p][c];
            b[r] -= f * b[p];
        }
    double x[3];
    for (int r = 2; r >= 0; --r) {
        double v = b[r];
        for (int c = r + 1; c < 3; ++c)
            v -= a[r][c] * x[c];
        x[r] = v / a[r][r];
    }
    double sig = 0, err = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const double fit = x[0] * std::cos(w * static_cast<double>(i)) + x[1] * std::sin(w * static_cast<double>(i));
        sig += fit * fit;
        const double e = s[i] - fit - x[2];
        err += e * e;
    }
    return 10 * std::log10(sig / std::max(err, 1e-9));
}

// The ALSA slot a channel's samples come from (16 interleaved slots, channel c of a
// processor takes slot c + 1, its channel 15 slot 0), and that slot's default tone.
double toneOf(uint32_t boardChannel)
{
    const uint32_t slot = (boardChannel % 16 + 1) % 16;
    return 250.0 + 187.5 * slot;
}

// kcapapp processes whose board root lies in root: their thread counts.
std::vector<int> boardThreads(const std::string& root)
{
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        const std::string cmd = slurp(dir + "/cmdline");
        if (cmd.find("kcapapp") == std::string::npos)
            continue;
        const std::string env = slurp(dir + "/environ");
        if (env.find("KCAP_BOARD_ROOT=" + root) == std::string::npos)
            continue;
        std::istringstream st(slurp(dir + "/status"));
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("Threads:", 0) == 0)
                out.push_back(std::atoi(line.c_str() + 8));
    }
    ::closedir(d);
    return out;
}

class AudioOnKcapsim : public ::testing::Test {
protected:
    // audioConf: the board's etc/audio.conf from its start, when not empty.
    void start(const std::string& board, uint32_t rateFlag = kCAPAudioSamplingRate_8KHz,
               const std::string& audioConf = "")
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        if (!audioConf.empty()) {
            std::filesystem::create_directories(boardRoot() + "/etc");
            std::ofstream(boardRoot() + "/etc/audio.conf") << audioConf;
        }
        sim_.reset(new kcap::test::Kcapsim(root_.path()));
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", board})) << sim_->output();
        g_received.clear();
        kCAPSystemParams_t p{};
        p.videoInStd = kCAPVideoInStandard_AUTO;
        p.audioSampleRate = rateFlag;
        p.temperatureThreshold = 70;
        p.logLevel = kCAPDebugLevel_NORMAL;
        std::snprintf(p.logFileName, sizeof p.logFileName, "%s", "audio");
        std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
        p.ipcTimeoutMs = 20000;  // generous: a 2-core machine runs other boards besides
        ASSERT_EQ(kCAP_System_SetCallback(&onNotify, nullptr), 0u);
        ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u);
        ASSERT_EQ(kCAP_Board_GetInitStatus(0), 0u);
    }
    void TearDown() override
    {
        if (HasFailure()) {
            const std::string log = boardLog();
            std::fprintf(stderr, "---- board program's log (end) ----\n%s\n",
                         log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
            if (sim_) {
                const std::string out = sim_->output();
                std::fprintf(stderr, "---- kcapsim (end) ----\n%s\n",
                             out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
            }
        }
        kCAP_System_Close();
        if (sim_)
            sim_->stop();
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    void setCodec(uint32_t channel, uint32_t codec)
    {
        const kCAPAudioEncoderParams_t p{codec, 1024, kCAPAudioBitRate_64Kbps};
        ASSERT_EQ(kCAP_AudioEncoder_SetChannelParams(0, channel, &p), 0u) << "channel " << channel;
    }
    std::string boardRoot(unsigned processor = 0) const
    {
        return root_.path() + "/boards/kcap0." + std::to_string(processor);
    }
    std::string boardLog(unsigned processor = 0) const
    {
        return slurp(root_.path() + "/kcapapp.0." + std::to_string(processor) + ".log");
    }
    // A fault switch for the board's ALSA source.
    void fault(const std::string& line, unsigned processor = 0)
    {
        std::ofstream(boardRoot(processor) + "/etc/audio.conf", std::ios::app) << line << "\n";
    }
    // A channel's frames: in order without gaps or drops, a buffer's duration apart, each
    // at most 500 ms old on arrival; the codec asked for; the slot's tone.
    void expectStream(uint32_t channel, uint32_t codec, uint32_t rate, size_t atLeast)
    {
        SCOPED_TRACE("channel " + std::to_string(channel));
        auto frames = g_received.frames(channel);
        ASSERT_GE(frames.size(), atLeast);
        const double bufferMs = 1024.0 * 1000 / rate;
        for (size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            EXPECT_EQ(f.codec, codec) << i;
            EXPECT_EQ(f.drops, 0u) << i;
            EXPECT_EQ(f.data.size(), codec == kCAPAudioCodec_PCM ? 2048u : 1024u) << i;
            // The stamp dates the buffer's first sample: never after its arrival, and never
            // stale (a loaded machine may hold single frames back, see below).
            EXPECT_LE(f.arrivalMs - f.timeMs, 2000) << i;
            EXPECT_GE(f.arrivalMs - f.timeMs, -50) << i;
            if (i > 0) {
                EXPECT_EQ(f.sequence, frames[i - 1].sequence + 1) << i;
                EXPECT_NEAR(static_cast<double>(f.timeMs - frames[i - 1].timeMs), bufferMs, 40.0) << i;
            }
        }
        // At most 500 ms from capture to the application, frames held back by a loaded
        // machine's scheduler aside.
        const auto late = std::count_if(frames.begin(), frames.end(),
                                        [](const AudioFrame& f) { return f.arrivalMs - f.timeMs > 500; });
        EXPECT_LE(static_cast<size_t>(late) * 10, frames.size()) << late << " frames older than 500 ms on arrival";
        const double span = static_cast<double>(frames.back().timeMs - frames.front().timeMs);
        EXPECT_NEAR(span / static_cast<double>(frames.size() - 1), bufferMs, 3.0);

        const auto samples = decode(codec, frames, rate);
        ASSERT_EQ(samples.size(), 1024 * frames.size());
        const double want = toneOf(channel);
        // Four buffers give bins of rate / 4096 Hz.
        const std::vector<int16_t> block(samples.end() - 4096, samples.end());
        EXPECT_NEAR(peakHz(block, rate), want, static_cast<double>(rate) / 4096);
        // Each buffer alone is the tone with little error.
        for (size_t i = 0; i + 1024 <= samples.size(); i += 1024) {
            const std::vector<int16_t> one(samples.begin() + static_cast<long>(i),
                                           samples.begin() + static_cast<long>(i + 1024));
            EXPECT_GE(toneSnrDb(one, want, rate), codec == kCAPAudioCodec_PCM ? 60.0 : 30.0) << "buffer " << i / 1024;
        }
    }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

}  // namespace

// An 0x8008: G.711 mu-law, A-law and PCM channels carry their slots' tones; only the started
// channels deliver; the counters equal what the callback saw; a stopped channel goes quiet.
TEST_F(AudioOnKcapsim, CodecsCarryTheirSlotsTonesAndCountersMatch)
{
    start("8008");
    struct Chan {
        uint32_t channel, codec;
    };
    const Chan chans[] = {{0, kCAPAudioCodec_G711u}, {3, kCAPAudioCodec_G711a}, {6, kCAPAudioCodec_PCM}};
    for (const auto& c : chans) {
        setCodec(c.channel, c.codec);
        kCAPAudioEncoderParams_t back{};
        ASSERT_EQ(kCAP_AudioEncoder_GetChannelParams(0, c.channel, &back), 0u);
        EXPECT_EQ(back.codec, c.codec);
        EXPECT_EQ(back.samplesPerBuffer, 1024u);
    }
    for (const auto& c : chans)
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, c.channel, true), 0u);
    for (const auto& c : chans)
        ASSERT_TRUE(g_received.awaitFrames(c.channel, 20)) << c.channel;
    for (const auto& c : chans)
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, c.channel, false), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // frames already on their way
    EXPECT_EQ(g_received.channels(), (std::set<uint32_t>{0, 3, 6}));
    for (const auto& c : chans) {
        expectStream(c.channel, c.codec, 8000, 20);
        kCAPCounter_t n{};
        ASSERT_EQ(kCAP_Utility_GetAudioCounter(0, c.channel, &n), 0u);
        const auto frames = g_received.frames(c.channel);
        uint64_t bytes = 0;
        for (const auto& f : frames)
            bytes += f.data.size();
        EXPECT_EQ(n.keyFrames + n.otherFrames, frames.size()) << c.channel;
        EXPECT_EQ(n.keyBytes + n.otherBytes, bytes) << c.channel;
        EXPECT_EQ(n.droppedFrames, 0u);
        EXPECT_GE(n.enabledSeconds, 2u);
    }
    // Stopped: nothing more arrives.
    const size_t before = g_received.frames(0).size() + g_received.frames(3).size() + g_received.frames(6).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(g_received.frames(0).size() + g_received.frames(3).size() + g_received.frames(6).size(), before);
    ASSERT_EQ(kCAP_Utility_LogStatistics(), 0u);
}

// The gain reaches the decoder chip's audio register; refused calls change nothing.
TEST_F(AudioOnKcapsim, GainReachesTheChipAndBadInputIsRefused)
{
    start("8008");
    const kCAPAudioInParams_t gain{100};
    ASSERT_EQ(kCAP_AudioIn_SetChannelParams(0, 3, &gain), 0u);
    kCAPAudioInParams_t back{};
    ASSERT_EQ(kCAP_AudioIn_GetChannelParams(0, 3, &back), 0u);
    EXPECT_EQ(back.gain, 100);
    uint32_t reg = 0;
    ASSERT_EQ(kCAP_VideoHw_RawRegisterRead(0, 3, 0, 0xD1, &reg), 0u);
    EXPECT_EQ(reg >> 4, 0xFu) << std::hex << reg;

    kCAPAudioEncoderParams_t enc{};
    kCAPAudioInParams_t in{};
    kCAPCounter_t counter{};
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t status;
    };
    const std::vector<Case> table = {
        {"G726 not offered", [] { kCAPAudioEncoderParams_t p{kCAPAudioCodec_G726, 1024, kCAPAudioBitRate_32Kbps};
                                  return kCAP_AudioEncoder_SetChannelParams(0, 1, &p); }, 13},
        {"codec 3", [] { kCAPAudioEncoderParams_t p{3, 1024, kCAPAudioBitRate_64Kbps};
                         return kCAP_AudioEncoder_SetChannelParams(0, 1, &p); }, 11},
        {"samplesPerBuffer 512", [] { kCAPAudioEncoderParams_t p{kCAPAudioCodec_PCM, 512, kCAPAudioBitRate_64Kbps};
                                      return kCAP_AudioEncoder_SetChannelParams(0, 1, &p); }, 11},
        {"gain 101", [] { kCAPAudioInParams_t p{101}; return kCAP_AudioIn_SetChannelParams(0, 1, &p); }, 11},
        {"encoder channel 8", [&] { return kCAP_AudioEncoder_GetChannelParams(0, 8, &enc); }, 5},
        {"input channel 8", [&] { return kCAP_AudioIn_GetChannelParams(0, 8, &in); }, 5},
        {"start channel 8", [] { return kCAP_AudioEncoder_Start(0, 8, true); }, 5},
        {"counter channel 8", [&] { return kCAP_Utility_GetAudioCounter(0, 8, &counter); }, 5},
        {"null encoder record", [] { return kCAP_AudioEncoder_SetChannelParams(0, 1, nullptr); }, 4},
        {"null input record", [] { return kCAP_AudioIn_GetChannelParams(0, 1, nullptr); }, 4},
        {"null counter", [] { return kCAP_Utility_GetAudioCounter(0, 1, nullptr); }, 4},
        {"board 1", [&] { return kCAP_AudioIn_GetChannelParams(1, 0, &in); }, 6},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.status);
        kCAPAudioEncoderParams_t e{};
        ASSERT_EQ(kCAP_AudioEncoder_GetChannelParams(0, 1, &e), 0u);
        EXPECT_EQ(e.codec, static_cast<uint32_t>(kCAPAudioCodec_G711u));
        EXPECT_EQ(e.samplesPerBuffer, 1024u);
        kCAPAudioInParams_t i{};
        ASSERT_EQ(kCAP_AudioIn_GetChannelParams(0, 1, &i), 0u);
        EXPECT_EQ(i.gain, 50);
    }
    EXPECT_TRUE(g_received.channels().empty()) << "nothing was started";
}

// A WAV slot that names a folder (/opt of the board root) plays that slot's default tone and
// the board's log names its line, once; every other slot plays what audio.conf gives it.
TEST_F(AudioOnKcapsim, ASlotWhoseFileCannotBePlayedKeepsItsDefaultToneAndSilencesNoOther)
{
    start("8008", kCAPAudioSamplingRate_8KHz, "slot 1 tone 1000\nslot 3 wav /opt\nslot 4 tone 1500\n");
    const double want[] = {1000, 625, 812.5, 1500};  // channel c hears slot c + 1
    for (uint32_t ch = 0; ch < 4; ++ch)
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, ch, true), 0u);
    for (uint32_t ch = 0; ch < 4; ++ch)
        ASSERT_TRUE(g_received.awaitFrames(ch, 8)) << ch;
    for (uint32_t ch = 0; ch < 4; ++ch)
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, ch, false), 0u);
    for (uint32_t ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const auto samples = decode(kCAPAudioCodec_G711u, g_received.frames(ch), 8000);
        ASSERT_GE(samples.size(), 4096u);
        const std::vector<int16_t> block(samples.end() - 4096, samples.end());
        EXPECT_NEAR(peakHz(block, 8000), want[ch], 8000.0 / 4096);
        EXPECT_GE(toneSnrDb(std::vector<int16_t>(samples.end() - 1024, samples.end()), want[ch], 8000), 30.0);
    }
    const std::string line = "audio.conf:2: slot 3: /opt is a folder, not a WAV file; playing the default tone";
    EXPECT_TRUE(waitFor([&] { return occurrences(boardLog(), line) > 0; })) << "the board's log does not say: " << line;
    EXPECT_EQ(occurrences(boardLog(), line), 1) << "reported at every capture start";
}

// Board channels 2 and 20 of an 0x8032 are channel 2 of each processor: both carry slot 3.
TEST_F(AudioOnKcapsim, EachProcessorServesItsSixteenChannels)
{
    start("8032");
    for (uint32_t ch : {2u, 20u}) {
        setCodec(ch, kCAPAudioCodec_PCM);
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, ch, true), 0u);
    }
    for (uint32_t ch : {2u, 20u})
        ASSERT_TRUE(g_received.awaitFrames(ch, 12)) << ch;
    for (uint32_t ch : {2u, 20u})
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, ch, false), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(g_received.channels(), (std::set<uint32_t>{2, 20}));
    for (uint32_t ch : {2u, 20u})
        expectStream(ch, kCAPAudioCodec_PCM, 8000, 12);
    kCAPCounter_t n{};
    ASSERT_EQ(kCAP_Utility_GetAudioCounter(0, 20, &n), 0u);
    EXPECT_EQ(n.keyFrames, g_received.frames(20).size());
    ASSERT_EQ(kCAP_Utility_GetAudioCounter(0, 31, &n), 0u);
    EXPECT_EQ(kCAP_Utility_GetAudioCounter(0, 32, &n), 5u);
}

// 16 kHz as the system's sample rate: the same tones, buffers 64 ms apart.
TEST_F(AudioOnKcapsim, SixteenKilohertzCapture)
{
    start("8008", kCAPAudioSamplingRate_16KHz);
    setCodec(5, kCAPAudioCodec_PCM);
    for (uint32_t ch : {1u, 5u})
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, ch, true), 0u);
    for (uint32_t ch : {1u, 5u})
        ASSERT_TRUE(g_received.awaitFrames(ch, 24)) << ch;
    for (uint32_t ch : {1u, 5u})
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, ch, false), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expectStream(1, kCAPAudioCodec_G711u, 16000, 24);
    expectStream(5, kCAPAudioCodec_PCM, 16000, 24);
}

// Sixteen codec changes in a row on a running board: each restarts capture; the started
// channels deliver again, the board program has the threads it had, and a stopped channel
// stays quiet without a stall report.
TEST_F(AudioOnKcapsim, CodecChangesRestartCaptureCleanly)
{
    start("8008");
    for (uint32_t ch : {1u, 2u, 4u})
        ASSERT_EQ(kCAP_AudioEncoder_Start(0, ch, true), 0u);
    for (uint32_t ch : {1u, 2u, 4u})
        ASSERT_TRUE(g_received.awaitFrames(ch, 3)) << ch;
    ASSERT_EQ(kCAP_AudioEncoder_Start(0, 4, false), 0u);
    const auto stoppedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto threads = boardThreads(boardRoot());
    ASSERT_EQ(threads.size(), 1u);
    const size_t quiet = g_received.frames(4).size();

    const uint32_t codecs[] = {kCAPAudioCodec_PCM, kCAPAudioCodec_G711a, kCAPAudioCodec_G711u};
    for (int i = 0; i < 16; ++i)
        setCodec(1, codecs[i % 3]);  // ends with PCM
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_received.frames(4).size(), quiet);
    g_received.clear();
    for (uint32_t ch : {1u, 2u})
        ASSERT_TRUE(g_received.awaitFrames(ch, 12)) << ch;
    expectStream(1, kCAPAudioCodec_PCM, 8000, 12);
    expectStream(2, kCAPAudioCodec_G711u, 8000, 12);
    EXPECT_TRUE(g_received.frames(4).empty());
    EXPECT_EQ(boardThreads(boardRoot()), threads);
    // More than the stall time has passed since channel 4 stopped: no stall for it.
    std::this_thread::sleep_until(stoppedAt + std::chrono::seconds(7));
    EXPECT_EQ(g_received.events([](const Event& e) {
        return e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_AUDIOSTALL && e.info.channel == 4;
    }), 0u);
}

// The ALSA source's faults: a stall of 8 s is reported and recovers, and the lost buffers
// come as drops; an overrun is recovered without a stop; a refused open leaves the board
// serving and the started channels stalled.
TEST_F(AudioOnKcapsim, SourceFaultsShowAsStallsDropsAndRecoveries)
{
    start("8008");
    ASSERT_EQ(kCAP_AudioEncoder_Start(0, 2, true), 0u);
    ASSERT_TRUE(g_received.awaitFrames(2, 3));

    const auto endings = [&] { return occurrences(boardLog(), "ENDING AUDIO CAPTURE"); };
    const int ended = endings();
    fault("overrun");
    EXPECT_TRUE(waitFor([&] { return boardLog().find("Calling recover") != std::string::npos; }));
    const size_t had = g_received.frames(2).size();
    ASSERT_TRUE(g_received.awaitFrames(2, had + 5));
    EXPECT_EQ(endings(), ended) << "recovered without a stop";

    fault("stall 8000");
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) { return isStall(e, 2, kCAPEventState_ASSERTED); }));
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) { return isStall(e, 2, kCAPEventState_NORMAL); }));
    ASSERT_TRUE(g_received.awaitEvent([](const Event& e) {
        return e.type == kCAPCallback_INTEGRITY && e.info.integrity == kCAPIntegrity_AUDIODROP && e.info.channel == 2 &&
               e.info.value > 0;
    }));
    const auto frames = g_received.frames(2);
    const auto withDrops = std::find_if(frames.begin(), frames.end(), [](const AudioFrame& f) { return f.drops > 0; });
    ASSERT_NE(withDrops, frames.end());
    EXPECT_GT(withDrops->timeMs - (withDrops - 1)->timeMs, 7000);
    kCAPCounter_t n{};
    ASSERT_EQ(kCAP_Utility_GetAudioCounter(0, 2, &n), 0u);
    EXPECT_GE(n.droppedFrames, withDrops->drops);

    // The next capture start finds the device refused.
    const size_t stalls = g_received.events([](const Event& e) { return isStall(e, 2, kCAPEventState_ASSERTED); });
    fault("refuse_open capture");
    setCodec(5, kCAPAudioCodec_PCM);
    EXPECT_TRUE(waitFor([&] { return boardLog().find("device init failed") != std::string::npos; }));
    kCAPAudioEncoderParams_t p{};
    EXPECT_EQ(kCAP_AudioEncoder_GetChannelParams(0, 5, &p), 0u);
    EXPECT_EQ(p.codec, static_cast<uint32_t>(kCAPAudioCodec_PCM));
    EXPECT_TRUE(waitFor([&] {
        return g_received.events([](const Event& e) { return isStall(e, 2, kCAPEventState_ASSERTED); }) > stalls;
    }));
}
