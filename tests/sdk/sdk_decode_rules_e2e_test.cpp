// The decoder path's rules through the exported C API against kcapsim with the
// real board programs and the emulated cores: start-up closes and re-opens
// the decoder channels, frames the board refuses never reach the decoder,
// disabling a channel waits for its buffers, and the throttle sheds input
// without breaking the decoded stream. The decoder's counts come from the
// board root's "var/run/display/status"; the board's output from its log.
#include "kcap_sdk.h"
#include "display_snapshot.h"
#include "kcapsim_harness.h"
#include "stamp/stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kInitWaitMs = 60000;
constexpr int kWaitMs = 30000;
constexpr const char* kLogName = "decoderules";
// Pictures once a second from capture; the display writes its status ten
// times a second, so counts are fresh without long waits.
constexpr const char* kCoresSettings = "capture_time_scale=0.04 display_snapshot_ms=100";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

kCAPSystemParams_t params()
{
    kCAPSystemParams_t p{};
    p.videoInStd = kCAPVideoInStandard_PAL;
    p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    p.temperatureThreshold = 70;
    p.logLevel = kCAPDebugLevel_NORMAL;
    std::snprintf(p.logFileName, sizeof p.logFileName, "%s", kLogName);
    std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
    p.ipcTimeoutMs = 20000;  // generous: a 2-core machine runs other boards besides
    return p;
}

void ignore(kCAPCallbackInfo_t*) {}

// A decoder channel's counts in the status file.
struct DecoderCounts {
    uint64_t received = 0, decoded = 0;
};
struct Status {
    uint64_t sequence = 0;
    std::map<uint32_t, DecoderCounts> decoder;
};

Status readStatus(const std::string& boardRoot)
{
    Status s;
    std::istringstream in(slurp(boardRoot + "/var/run/display/status"));
    for (std::string line; std::getline(in, line);) {
        unsigned long long a = 0, b = 0;
        unsigned ch = 0;
        if (std::sscanf(line.c_str(), "# sequence %llu", &a) == 1)
            s.sequence = a;
        else if (std::sscanf(line.c_str(), "decoder %u received %llu decoded %llu", &ch, &a, &b) == 3)
            s.decoder[ch] = DecoderCounts{a, b};
    }
    return s;
}

double secondsOfDay()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    const double frac =
        double(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000) / 1e6;
    return tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + frac;
}

// The mean decoder throttle of the monitor's passes between two times of
// the day: the DECTHROTTLE lines' percentages over the seconds between.
double meanThrottle(const std::string& log, double from, double to)
{
    double sum = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        int h = 0, m = 0;
        double sec = 0, rate = 0, pct = 0;
        const size_t at = line.find("DECTHROTTLE: sysDropRate=");
        if (at == std::string::npos || std::sscanf(line.c_str(), "[%d:%d:%lf]", &h, &m, &sec) != 3 ||
            std::sscanf(line.c_str() + at, "DECTHROTTLE: sysDropRate=%lf fps, decThrottlePct=%lf", &rate, &pct) != 2)
            continue;
        const double t = h * 3600.0 + m * 60.0 + sec;
        if (t >= from && t < to)
            sum += std::floor(pct);  // the channels take whole percents
    }
    return to > from ? sum / (to - from) : 0;
}

// A decoder channel's line in the decoder's own "var/run/decoder/status".
struct DecoderErrors {
    bool found = false;
    uint64_t received = 0, decoded = 0, broken = 0;
};
DecoderErrors decoderErrors(const std::string& boardRoot, uint32_t ch)
{
    DecoderErrors e;
    std::istringstream in(slurp(boardRoot + "/var/run/decoder/status"));
    for (std::string line; std::getline(in, line);) {
        unsigned c = 0;
        if (std::sscanf(line.c_str(), "channel %u ", &c) != 1 || c != ch)
            continue;
        auto word = [&](const char* key, uint64_t* v) {
            const size_t at = line.find(std::string(" ") + key + " ");
            return at != std::string::npos && std::sscanf(line.c_str() + at + std::strlen(key) + 2, "%" SCNu64, v) == 1;
        };
        e.found = word("received", &e.received) && word("decoded", &e.decoded) && word("broken", &e.broken);
    }
    return e;
}

// Writes words to a core's inject file and waits until the core took them.
::testing::AssertionResult inject(const std::string& boardRoot, const char* core, const std::string& words)
{
    const std::string dir = boardRoot + "/sys/cores/" + core;
    {
        std::ofstream(dir + "/.w") << words << "\n";
    }
    if (::rename((dir + "/.w").c_str(), (dir + "/inject").c_str()) != 0)
        return ::testing::AssertionFailure() << "no inject file in " << dir;
    if (!waitUntil([&] {
            return ::access((dir + "/inject").c_str(), F_OK) != 0 && ::access((dir + "/.inject.taken").c_str(), F_OK) != 0;
        }))
        return ::testing::AssertionFailure() << "inject file of " << core << " not taken";
    return ::testing::AssertionSuccess();
}

// One picture or a stream made by the ffmpeg command line from its test source.
std::vector<uint8_t> ffmpeg(const std::string& scratch, const std::vector<std::string>& args, const std::string& name)
{
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = scratch + "/" + name;
    argv.push_back(out);
    const kcap::test::RunResult r = kcap::test::run(argv, 120000, scratch);
    if (!r.exitedWith(0))
        ADD_FAILURE() << "ffmpeg: " << r.err;
    const std::string bytes = slurp(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> jpeg(const std::string& scratch, int w, int h)
{
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    return ffmpeg(scratch, {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v", "1", "-pix_fmt", "yuvj420p",
                            "-f", "mjpeg"},
                  "picture" + size + ".jpg");
}

// The access units of an Annex B stream: each begins at the start code of
// its first NAL unit that is not a slice continuation (parameter sets, SEI
// and the slice of a new picture).
std::vector<std::vector<uint8_t>> accessUnits(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const size_t at = i > 0 && s[i - 1] == 0 ? i - 1 : i;
            const uint8_t type = s[i + 3] & 0x1F;
            const bool slice = type == 1 || type == 5;
            // A slice begins a picture when first_mb_in_slice is 0 (its first bit set).
            const bool newPicture = slice && i + 4 < s.size() && (s[i + 4] & 0x80);
            if (!slice || newPicture)
                starts.push_back(at);
            i += 2;
        }
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> cur;
    bool hasSlice = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t a = starts[k], b = k + 1 < starts.size() ? starts[k + 1] : s.size();
        size_t h = a;
        while (s[h] == 0)
            ++h;
        const uint8_t type = s[h + 1] & 0x1F;
        const bool slice = type == 1 || type == 5;
        if ((slice && hasSlice) || (!slice && hasSlice)) {
            units.push_back(cur);
            cur.clear();
            hasSlice = false;
        }
        cur.insert(cur.end(), s.begin() + long(a), s.begin() + long(b));
        hasSlice |= slice;
    }
    if (!cur.empty())
        units.push_back(cur);
    return units;
}

bool isIdr(const std::vector<uint8_t>& unit)
{
    for (size_t i = 0; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5)
            return true;
    return false;
}

kCAPDecoderFrame_t frameOf(uint32_t ch, uint32_t codec, uint32_t type, std::vector<uint8_t>& data, uint32_t w, uint32_t h,
                           uint32_t seq)
{
    kCAPDecoderFrame_t f{};
    f.channel = ch;
    f.sequence = seq;
    f.codec = codec;
    f.frameType = type;
    f.width = w;
    f.height = h;
    f.dataSize = static_cast<uint32_t>(data.size());
    f.data = data.data();
    return f;
}

class DecodeRules : public ::testing::Test {
protected:
    void start(const std::string& model, bool consoleSteps = false)
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        if (!std::getenv("KCAP_CORES_SETTINGS"))
            ::setenv("KCAP_CORES_SETTINGS", kCoresSettings, 1);
        // The decoder streams' states are level 2 lines of the board's
        // console, the subsystems' steps level 1.
        ::setenv("console_level", consoleSteps ? "1" : "2", 1);
        ASSERT_EQ(::chdir(root_.path().c_str()), 0);
        sim_ = std::make_unique<kcap::test::Kcapsim>(root_.path());
        ASSERT_TRUE(sim_->start({"--board-programs", "--board", model})) << sim_->output();
        const kCAPSystemParams_t p = params();
        ASSERT_EQ(kCAP_System_Init(&p, kInitWaitMs), 0u) << boardLog();
        ASSERT_EQ(kCAP_Board_GetInitStatus(0), 0u) << boardLog();
        ASSERT_EQ(kCAP_System_SetCallback(&ignore, nullptr), 0u);
    }
    void TearDown() override
    {
        kCAP_System_Close();
        if (sim_)
            sim_->stop();
        ::unsetenv("KCAP_CORES_SETTINGS");
        ::unsetenv("console_level");
        if (::chdir("/") != 0)
            ADD_FAILURE() << "chdir";
    }
    std::string boardRoot(unsigned p = 0) const { return root_.path() + "/boards/kcap0." + std::to_string(p); }
    std::string boardLog(unsigned p = 0) const { return slurp(root_.path() + "/kcapapp.0." + std::to_string(p) + ".log"); }
    // The counts of a status written after this call (two sequences on, so
    // that everything the cores had taken by now is in it).
    Status freshStatus(unsigned p = 0) const
    {
        const uint64_t from = readStatus(boardRoot(p)).sequence;
        Status s;
        EXPECT_TRUE(waitUntil([&] {
            s = readStatus(boardRoot(p));
            return s.sequence >= from + 2;
        })) << "no display status in " << boardRoot(p);
        return s;
    }
    uint64_t received(uint32_t ch, unsigned p = 0) const { return freshStatus(p).decoder[ch].received; }
    std::string scratch() const { return root_.path(); }

    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

// The log lines of the board program that carry one of the texts, in order.
std::vector<std::string> linesWith(const std::string& log, const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        for (const auto& t : texts)
            if (line.find(t) != std::string::npos) {
                out.push_back(line.substr(line.find(t)));
                break;
            }
    return out;
}

}  // namespace

// The framework's decoder channels all count as open after start-up: the
// first application closes each of the M + 1 once, then opens the enabled
// one (the extra channel); both subsystems came up and the library is open.
// The library's board parameters restart the subsystems (another standard):
// every start-up does the same.
TEST_F(DecodeRules, StartUpClosesEveryDecoderChannelOnceThenOpensTheEnabledOnes)
{
    start("8008", true);
    kCAPBoardCaps_t caps{};
    caps.size = sizeof caps;
    ASSERT_EQ(kCAP_Board_GetCapabilities(0, &caps), 0u);
    const uint32_t m = caps.videoDecoders;
    ASSERT_GE(m, 1u);
    // The lines are complete once the board program has ended.
    ASSERT_EQ(kCAP_System_Close(), 0u);
    sim_->stop();
    const std::string log = boardLog();
    const std::string decoderUp = "Video Decoder Subsystem post startup", nextUp = "Audio Input Subsystem post startup";
    const int startUps = occurrences(log, decoderUp);
    EXPECT_GE(startUps, 1) << log;
    EXPECT_EQ(occurrences(log, "Display Subsystem post startup"), startUps);
    std::vector<std::string> expected;
    for (uint32_t c = 0; c <= m; ++c) {
        expected.push_back("Close Channel: " + std::to_string(c) + " ");
        expected.push_back("IPCBITS Close Channel: " + std::to_string(c) + " ");
    }
    expected.push_back("Open Channel: " + std::to_string(m) + " ");
    for (size_t at = log.find(decoderUp); at != std::string::npos; at = log.find(decoderUp, at + 1)) {
        const size_t end = log.find(nextUp, at);
        ASSERT_NE(end, std::string::npos) << "start-up did not go on after the decoder";
        // Each close completed (the pool's delete came back) before the next began.
        EXPECT_EQ(linesWith(log.substr(at, end - at), {"IPCBITS Close Channel: ", "Close Channel: ", "Open Channel: "}),
                  expected);
    }
}

// Frames the library passes on but the board refuses are dropped before the
// decoder: its input count stands still. After each refused frame to decoder
// 0, two good frames to decoder 1 travel the same path; once they reached
// the decoder, the refused one had been handled.
TEST_F(DecodeRules, FramesTheBoardRefusesNeverReachTheDecoder)
{
    start("8008");
    kCAPBoardCaps_t caps{};
    caps.size = sizeof caps;
    ASSERT_EQ(kCAP_Board_GetCapabilities(0, &caps), 0u);
    ASSERT_GE(caps.videoDecoders, 2u);
    const kCAPVideoDecoderParams_t cif{kCAPVideoCodec_MJPEG, 352, 288, 0};
    for (uint32_t d : {0u, 1u}) {
        ASSERT_EQ(kCAP_VideoDecoder_SetChannelParams(0, d, &cif), 0u);
        ASSERT_EQ(kCAP_VideoDecoder_Start(0, d, true), 0u);
    }
    std::vector<uint8_t> good = jpeg(scratch(), 352, 288);
    std::vector<uint8_t> large = jpeg(scratch(), 720, 576);
    ASSERT_GT(good.size(), 600u);
    // The frame header (SOF0) of the good picture.
    size_t sof = 0;
    for (size_t i = 2; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    ASSERT_NE(sof, 0u);
    ASSERT_EQ(good[sof + 3], 17) << "three components";
    std::vector<uint8_t> noHeader = good;
    noHeader.erase(noHeader.begin() + long(sof), noHeader.begin() + long(sof + 2 + 17));
    std::vector<uint8_t> fourComponents = good;
    fourComponents[sof + 3] = 20;
    fourComponents[sof + 9] = 4;
    const uint8_t fourth[3] = {4, 0x11, 1};
    fourComponents.insert(fourComponents.begin() + long(sof + 2 + 17), fourth, fourth + 3);

    // Decoder 0 took one good frame; once its stream went inactive (with the
    // built-in picture fed), nothing but a frame it accepts moves its count.
    kCAPDecoderFrame_t f = frameOf(0, kCAPVideoCodec_MJPEG, kCAPFrameType_Iframe, good, 352, 288, 1);
    ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &f), 0u);
    ASSERT_TRUE(waitUntil([&] { return occurrences(boardLog(), "Decoder stream[0] has gone inactive") == 1; }))
        << boardLog();
    const uint64_t base = received(0);
    ASSERT_GE(base, 2u) << "the good frame and the built-in picture";

    uint32_t seq = 2, markerSeq = 1;
    auto marked = [&](const char* what) {
        SCOPED_TRACE(what);
        const uint64_t before = received(1);
        for (int i = 0; i < 2; ++i) {
            kCAPDecoderFrame_t m = frameOf(1, kCAPVideoCodec_MJPEG, kCAPFrameType_Iframe, good, 352, 288, markerSeq++);
            ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 1, &m), 0u);
        }
        Status s;
        ASSERT_TRUE(waitUntil([&] {
            s = freshStatus();
            return s.decoder[1].received >= before + 2;
        })) << slurp(boardRoot() + "/var/run/display/status") << boardLog().substr(boardLog().size() > 3000 ? boardLog().size() - 3000 : 0);
        EXPECT_EQ(s.decoder[0].received, base);
    };
    struct Row {
        const char* name;
        uint32_t codec;
        std::vector<uint8_t>* data;
    };
    const Row rows[] = {
        {"H.264 frame on an MJPEG channel", kCAPVideoCodec_H264, &good},
        {"JPEG without a frame header", kCAPVideoCodec_MJPEG, &noHeader},
        {"JPEG frame header of four components", kCAPVideoCodec_MJPEG, &fourComponents},
        {"JPEG larger than the channel", kCAPVideoCodec_MJPEG, &large},
    };
    for (const Row& r : rows) {
        kCAPDecoderFrame_t bad = frameOf(0, r.codec, kCAPFrameType_Iframe, *r.data, 352, 288, seq++);
        ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &bad), 0u) << r.name << ": the library passes it on";
        marked(r.name);
    }

    // A channel the board disabled while the library still sends: its
    // re-creation fails, the board keeps it disabled.
    ASSERT_TRUE(inject(boardRoot(), "video", "link_fail_cmd=0x10000022:0x2007:1"));
    const kCAPVideoDecoderParams_t smaller{kCAPVideoCodec_MJPEG, 320, 240, 0};
    EXPECT_NE(kCAP_VideoDecoder_SetChannelParams(0, 0, &smaller), 0u);
    std::vector<uint8_t> qvga = jpeg(scratch(), 320, 240);
    kCAPDecoderFrame_t off = frameOf(0, kCAPVideoCodec_MJPEG, kCAPFrameType_Iframe, qvga, 320, 240, seq++);
    ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &off), 0u) << "enabled as far as the library knows";
    marked("disabled channel");

    // Enabled again, the same frame is taken.
    ASSERT_EQ(kCAP_VideoDecoder_Start(0, 0, true), 0u);
    kCAPDecoderFrame_t on = frameOf(0, kCAPVideoCodec_MJPEG, kCAPFrameType_Iframe, qvga, 320, 240, seq++);
    ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &on), 0u);
    EXPECT_TRUE(waitUntil([&] { return freshStatus().decoder[0].received > base; }));
}

// Frames in flight when a channel is disabled: the decoder takes nothing
// (its link stalled), so they wait at its input. The disable returns once
// the channel's flush element came back, which took them back unread: the
// decoder never sees them, and the channel's pool is whole again, so the
// channel opens again and takes new frames.
TEST_F(DecodeRules, DisablingAChannelWaitsForItsFlushAndDropsWhatWasInFlight)
{
    start("8008");
    const kCAPVideoDecoderParams_t cif{kCAPVideoCodec_MJPEG, 352, 288, 0};
    ASSERT_EQ(kCAP_VideoDecoder_SetChannelParams(0, 0, &cif), 0u);
    ASSERT_EQ(kCAP_VideoDecoder_Start(0, 0, true), 0u);
    std::vector<uint8_t> good = jpeg(scratch(), 352, 288);
    uint32_t seq = 1;
    kCAPDecoderFrame_t f = frameOf(0, kCAPVideoCodec_MJPEG, kCAPFrameType_Iframe, good, 352, 288, seq++);
    ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &f), 0u);
    // Once the stream went inactive (the built-in picture fed), the next
    // frame logs "is active" as it is fed.
    ASSERT_TRUE(waitUntil([&] { return occurrences(boardLog(), "Decoder stream[0] has gone inactive") == 1; }));

    ASSERT_TRUE(inject(boardRoot(), "video", "link_stall=0x10000022"));
    const uint64_t before = received(0);
    ASSERT_GE(before, 2u);
    constexpr int kInFlight = 4;  // fewer than the channel's six buffers
    for (int i = 0; i < kInFlight; ++i) {
        f = frameOf(0, kCAPVideoCodec_MJPEG, kCAPFrameType_Iframe, good, 352, 288, seq++);
        ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &f), 0u);
    }
    ASSERT_TRUE(waitUntil([&] { return occurrences(boardLog(), "Decoder stream[0] is active") == 2; }));
    EXPECT_EQ(received(0), before) << "the stalled decoder took nothing";
    EXPECT_EQ(kCAP_VideoDecoder_Start(0, 0, false), 0u);
    ASSERT_TRUE(inject(boardRoot(), "video", "link_resume=0x10000022"));
    // Nothing of what was in flight reaches the decoder after the resume.
    EXPECT_EQ(received(0), before);

    ASSERT_EQ(kCAP_VideoDecoder_Start(0, 0, true), 0u);
    f = frameOf(0, kCAPVideoCodec_MJPEG, kCAPFrameType_Iframe, good, 352, 288, seq++);
    ASSERT_EQ(kCAP_VideoDecoder_SendFrame(0, 0, &f), 0u);
    EXPECT_TRUE(waitUntil([&] { return freshStatus().decoder[0].received > before; }));

    ASSERT_EQ(kCAP_System_Close(), 0u);
    sim_->stop();
    const std::string log = boardLog();
    const std::vector<std::string> got = linesWith(log, {"IPCBITS Close Channel: 0 ", "BitBuffer Free.PoolID:0,", "Open Channel: 0 "});
    // Start-up's close, then the open, the disable's close with its pool
    // freed by the returning flush, and the next open.
    size_t lastOpen = got.size();
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].rfind("Open Channel: 0", 0) == 0)
            lastOpen = i;
    ASSERT_TRUE(lastOpen < got.size() && lastOpen >= 4) << log;
    EXPECT_EQ(got[lastOpen - 2].rfind("IPCBITS Close Channel: 0", 0), 0u) << got[lastOpen - 2];
    EXPECT_EQ(got[lastOpen - 1].rfind("BitBuffer Free.PoolID:0,", 0), 0u) << got[lastOpen - 1];
}

// Frames the board drops at its encoder make the library shed decoder input:
// with a steady drop share on the encoder core the monitor logs DECTHROTTLE,
// the decoder's count of a real-time H.264 stream (GOP 25, no B-frames)
// falls by about the percentage logged, and every frame that reaches the
// decoder still decodes (its received and decoded counts stay equal).
TEST_F(DecodeRules, EncoderDropsThrottleTheDecodersWithoutBreakingTheStream)
{
    ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1 display_snapshot_ms=100", 1);
    start("8008");
    const std::vector<uint8_t> stream =
        ffmpeg(scratch(),
               {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-frames:v", "250", "-pix_fmt", "yuv420p", "-c:v",
                "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-x264-params", "keyint=25:min-keyint=25:scenecut=0",
                "-f", "h264"},
               "gop25.h264");
    std::vector<std::vector<uint8_t>> units = accessUnits(stream);
    ASSERT_EQ(units.size(), 250u);
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_EQ(isIdr(units[i]), i % 25 == 0) << i;

    const kCAPVideoDecoderParams_t cif{kCAPVideoCodec_H264, 352, 288, 0};
    ASSERT_EQ(kCAP_VideoDecoder_SetChannelParams(0, 0, &cif), 0u);
    ASSERT_EQ(kCAP_VideoDecoder_Start(0, 0, true), 0u);
    kCAPVideoOutLayout_t layout{};
    layout.numWindows = 1;
    layout.windows[0] = {0, 0, 352, 288, 0, kCAPOutputChannel_VideoDecoder, 0, {}};
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &layout), 0u);
    ASSERT_EQ(kCAP_VideoEncoder_Start(0, kCAPStreamId_t{2, 0}, true), 0u);

    // The stream in real time, looped, until the test ends.
    std::atomic<bool> run{true};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint32_t> failures{0};
    std::thread sender([&] {
        auto next = std::chrono::steady_clock::now();
        for (uint32_t n = 0; run; ++n) {
            std::vector<uint8_t>& u = units[n % units.size()];
            kCAPDecoderFrame_t f = frameOf(0, kCAPVideoCodec_H264, n % 25 == 0 ? kCAPFrameType_Iframe : kCAPFrameType_Pframe,
                                           u, 352, 288, n + 1);
            f.timeStamp = kCAP_Utility_GetCurrentTime(true);
            if (kCAP_VideoDecoder_SendFrame(0, 0, &f) != 0)
                ++failures;
            ++sent;
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    });
    struct Mark {
        uint64_t sent, received, decoded;
        double at;  // seconds of the day, local time (as the library's log)
    };
    // Frames sent before a fresh status had time to arrive.
    auto mark = [&] {
        const uint64_t n = sent.load();
        const Status s = freshStatus();
        auto it = s.decoder.find(0);
        return Mark{n, it == s.decoder.end() ? 0 : it->second.received,
                    it == s.decoder.end() ? 0 : it->second.decoded, secondsOfDay()};
    };
    auto wait = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

    // Without drops every frame is decoded.
    wait(2000);
    const Mark a0 = mark();
    wait(4000);
    const Mark a1 = mark();
    // Drops of a fifth of channel 2's frames; the throttle settles in a few passes.
    ASSERT_TRUE(inject(boardRoot(), "video", "enc_drop_share=0x10000021:2:20"));
    wait(8000);
    const Mark b0 = mark();
    wait(10000);
    const Mark b1 = mark();
    run = false;
    sender.join();
    // The decoder's own counters, once it has taken the last frames.
    wait(1000);
    const DecoderErrors errors = decoderErrors(boardRoot(), 0);
    ASSERT_TRUE(errors.found) << slurp(boardRoot() + "/var/run/decoder/status");
    ASSERT_EQ(kCAP_System_Close(), 0u);
    EXPECT_EQ(failures.load(), 0u);

    // The percentages the monitor logged while each share was measured
    // (a pass below 1 % logs nothing and counts as 0).
    const std::string log = kcap::test::sdkLogs();
    const double pctA = meanThrottle(log, a0.at, a1.at), pctB = meanThrottle(log, b0.at, b1.at);
    const double before = double(a1.received - a0.received) / double(a1.sent - a0.sent);
    const double during = double(b1.received - b0.received) / double(b1.sent - b0.sent);
    std::printf("throttle %.1f %% before the drops, %.1f %% with them; share reaching the decoder: %.3f before, %.3f with "
                "them (%llu of %llu frames)\n",
                pctA, pctB, before, during, static_cast<unsigned long long>(b1.received - b0.received),
                static_cast<unsigned long long>(b1.sent - b0.sent));
    ASSERT_NE(log.find("DECTHROTTLE: sysDropRate="), std::string::npos) << "no DECTHROTTLE line";
    EXPECT_GT(pctB, pctA + 5.0) << "the injected drops raise the throttle";
    EXPECT_NEAR(before, 1.0 - pctA / 100.0, 0.06);
    EXPECT_NEAR(during, 1.0 - pctB / 100.0, 0.06);
    // No decoding error in the whole run.
    EXPECT_EQ(errors.broken, 0u) << slurp(boardRoot() + "/var/run/decoder/status");
    EXPECT_GT(errors.decoded, b1.decoded - a0.decoded);
}

namespace {

using Snapshot = kcap::test::DisplaySnapshot;
const auto readSnapshot = kcap::test::readDisplaySnapshot;

}  // namespace

// On a board of two processors a window of output 0 (processor 0) showing
// board channel 20 (processor 1's input 4) is filled by processor 1: its
// internal output relayed by the library as its extra MJPEG stream, decoded
// on processor 0's extra channel behind the windows. The stamp read inside
// the window in processor 0's SD picture names board channel 20, and its
// frame numbers advance.
TEST_F(DecodeRules, AWindowOfTheOtherProcessorsChannelShowsItsPicturesThroughTheRelay)
{
    ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=0.2 display_snapshot_ms=200", 1);
    start("8032");
    kCAPVideoOutLayout_t layout{};
    layout.numWindows = 1;
    layout.windows[0] = {0, 0, 360, 288, 20, kCAPOutputChannel_VideoInput, 0, {}};
    ASSERT_EQ(kCAP_VideoOut_SetLayout(0, 0, &layout), 0u);
    const std::string sd = boardRoot(0) + "/var/run/display/display2.ppm";
    std::vector<stamp::Stamp> seen;
    uint64_t lastSequence = 0;
    const bool twoFrames = waitUntil(
        [&] {
            const Snapshot s = readSnapshot(sd);
            if (s.width < 360 || s.height < 288 || s.sequence == lastSequence)
                return false;
            lastSequence = s.sequence;
            stamp::Stamp st;
            if (stamp::read(s.luma.data(), s.width, stamp::Rect{0, 0, 360, 288}, &st) &&
                (seen.empty() || !(seen.back() == st)))
                seen.push_back(st);
            return seen.size() >= 3;
        },
        60000);
    std::ostringstream what;
    for (const auto& st : seen)
        what << " " << st.source << ":" << st.frame;
    ASSERT_TRUE(twoFrames) << "stamps read in the window:" << what.str() << "\n" << boardLog(0);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].source, 20u) << what.str();
        if (i > 0) {
            EXPECT_GT(seen[i].frame, seen[i - 1].frame) << what.str();
        }
    }
    std::printf("window of board channel 20 on processor 0's SD output, stamps (source:frame):%s\n", what.str().c_str());
}
