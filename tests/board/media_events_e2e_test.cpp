// Changes while the board streams, across the real boundary: kcapsim with
// its board program and emulated cores on an 0x8008, a host client that
// sends requests, reads frame records and collects events. Encoder changes
// on the fly, video-in parameters in the decoder chip and in the pictures,
// an input unplugged and plugged back, motion and tamper analytics, and
// frames dropped at the encoder or by a host that stops reading.
#include "media_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

using namespace mediatest;

namespace {

constexpr uint32_t kInputs = 8;
constexpr uint32_t kKeyFrame = 1;  // descriptor frame type of an intra picture

// A started 0x8008 with PAL cameras that move; console_level 1 puts the
// cores' log lines (the commands each link took) into the board program's log.
class MediaEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("console_level", "1", 1);
        SimOptions o;
        o.model = "8008";
        o.inputs = allInputs(kInputs, "present pal motion open");
        sim_ = std::make_unique<MediaSim>(o);
        const std::string r = sim_->start();
        ASSERT_EQ(r, "");
        c_ = &sim_->client();
        // As a host opening the board does: the defaults, now for the
        // standard the cameras have.
        ASSERT_EQ(c_->systemInitialize(), 0);
    }
    void TearDown() override
    {
        if (sim_)
            sim_->stop();
    }

    MediaClient& c() { return *c_; }
    std::string root() const { return sim_->boardRootOf(0); }
    bool inputs(const std::string& text) { return writeInputs(root(), text); }
    // All inputs present, PAL, moving and open, except the one given.
    std::string inputsWith(uint32_t input, const std::string& words) const
    {
        std::string s;
        for (uint32_t i = 0; i < kInputs; ++i)
            s += std::to_string(i) + (i == input ? " " + words : std::string(" present pal motion open")) + "\n";
        return s;
    }

    // The encoder link's log lines about one of its channels, in order.
    std::vector<std::string> encoderLines(uint32_t encChannel) const
    {
        char link[16];
        std::snprintf(link, sizeof link, "0x%08x", kEncoderLink);
        // "ENCODE: link <link> command 0x<cmd> channel <n>..." or "... channel <n> re-created"
        const std::string head = std::string("ENCODE: link ") + link + " ";
        const std::string channel = "channel " + std::to_string(encChannel);
        auto endsNumber = [](const std::string& t, size_t at) { return at >= t.size() || !std::isdigit(uint8_t(t[at])); };
        std::vector<std::string> out;
        std::istringstream in(sim_->log(0));
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find(head);
            if (at == std::string::npos)
                continue;
            const std::string rest = line.substr(at + head.size());
            const std::string code = rest.size() >= 14 ? rest.substr(10, 4) : std::string();
            if (rest.compare(0, 10, "command 0x") == 0 && code.find_first_not_of("0123456789abcdef") == std::string::npos &&
                rest.compare(14, channel.size() + 1, " " + channel) == 0 && endsNumber(rest, 15 + channel.size()))
                out.push_back("0x" + code);
            else if (rest.compare(0, channel.size(), channel) == 0 && endsNumber(rest, channel.size()) &&
                     rest.compare(channel.size(), 11, " re-created") == 0)
                out.push_back("re-created");
        }
        return out;
    }
    // The lines added since an earlier count.
    std::vector<std::string> encoderLinesAfter(uint32_t encChannel, size_t before) const
    {
        auto all = encoderLines(encChannel);
        return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(std::min(before, all.size())), all.end());
    }

    MsgVideoEncoderParams_t params(uint32_t ch, uint32_t sub)
    {
        MsgVideoEncoderParams_t p{};
        EXPECT_EQ(c().getEncoderParams(ch, sub, p), 0);
        return p;
    }

    std::unique_ptr<MediaSim> sim_;
    MediaClient* c_ = nullptr;
};

// ---- measures on frame records ----------------------------------------------------------

// Frames per second from the capture times of the records (board ms): the
// median interval, so that a frame a loaded machine loses does not count.
double frameRate(const std::vector<FrameRecord>& r)
{
    std::vector<uint64_t> d;
    for (size_t i = 1; i < r.size(); ++i)
        d.push_back(r[i].d.time - r[i - 1].d.time);
    if (d.empty())
        return 0;
    std::nth_element(d.begin(), d.begin() + static_cast<ptrdiff_t>(d.size() / 2), d.end());
    const uint64_t median = d[d.size() / 2];
    return median ? 1000.0 / double(median) : 0;
}

// Bits per second of the coded data over the records' time span.
double bitRate(const std::vector<FrameRecord>& r)
{
    if (r.size() < 2 || r.back().d.time <= r.front().d.time)
        return 0;
    uint64_t bytes = 0;
    for (size_t i = 1; i < r.size(); ++i)
        bytes += r[i].d.length;
    return double(bytes) * 8.0 * 1000.0 / double(r.back().d.time - r.front().d.time);
}

// The records of a stream from index `from` on.
std::vector<FrameRecord> tail(std::vector<FrameRecord> r, size_t from)
{
    r.erase(r.begin(), r.begin() + static_cast<ptrdiff_t>(std::min(from, r.size())));
    return r;
}

// NAL unit types of an Annex B H.264 access unit.
std::set<int> nalTypes(const FrameRecord& r)
{
    std::set<int> t;
    if (!r.data)
        return t;
    const auto& d = *r.data;
    for (size_t i = 0; i + 3 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            t.insert(d[i + 3] & 0x1F);
            i += 2;
        }
    return t;
}

bool isIdr(const FrameRecord& r)
{
    const auto t = nalTypes(r);
    return r.d.frameType == kKeyFrame && t.count(5) && t.count(7) && t.count(8);
}

// Distances (in frame numbers) between consecutive key frames.
std::vector<uint32_t> keySpacing(const std::vector<FrameRecord>& r)
{
    std::vector<uint32_t> s;
    bool have = false;
    uint32_t last = 0;
    for (const FrameRecord& f : r) {
        if (f.d.frameType != kKeyFrame)
            continue;
        if (have)
            s.push_back(f.d.seq - last);
        last = f.d.seq;
        have = true;
    }
    return s;
}

// One picture per MJPEG record, decoded alone (luma kept).
std::vector<Picture> decodeEach(const std::vector<FrameRecord>& r)
{
    std::vector<Picture> out;
    for (const FrameRecord& f : r) {
        std::vector<Picture> p;
        if (f.data && f.d.codec == kCodecMjpeg) {
            Decoder d(kCodecMjpeg, true);
            d.decode(f.data->data(), f.data->size(), &p);
            d.flush(&p);
        }
        out.push_back(p.empty() ? Picture{} : std::move(p.front()));
    }
    return out;
}

struct LumaStats {
    double mean = 0, dev = 0;
};

// Luma statistics of a rectangle of a decoded picture.
LumaStats lumaStats(const Picture& p, int x0, int y0, int x1, int y1)
{
    double sum = 0, sum2 = 0;
    double n = 0;
    for (int y = std::max(0, y0); y < std::min(p.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(p.width, x1); ++x) {
            const double v = p.y[static_cast<size_t>(y) * p.width + x];
            sum += v;
            sum2 += v * v;
            n += 1;
        }
    LumaStats s;
    if (n > 0) {
        s.mean = sum / n;
        s.dev = std::sqrt(std::max(0.0, sum2 / n - s.mean * s.mean));
    }
    return s;
}

// Statistics averaged over the pictures (all must be decoded).
LumaStats meanStats(const std::vector<Picture>& pics, int x0, int y0, int x1, int y1)
{
    LumaStats s;
    for (const Picture& p : pics) {
        const LumaStats t = lumaStats(p, x0, y0, x1, y1);
        s.mean += t.mean / double(pics.size());
        s.dev += t.dev / double(pics.size());
    }
    return s;
}

// ---- on the fly ------------------------------------------------------------------------

// Main stream of channel 0 (H.264 4CIF, 25 fps, 3 Mbit/s, GOP 25): each
// change takes effect in the stream and reaches the encoder as its own
// command; the sub stream changes codec through a re-created channel that
// starts with a key frame; re-sending an unchanged enable sends nothing.
TEST_F(MediaEvents, EncoderChangesOnTheFly)
{
    FrameReader& f = c().frames();
    const uint32_t mainEnc = encoderChannel(0, 0, kInputs), subEnc = encoderChannel(0, 1, kInputs);
    MsgVideoEncoderParams_t p = params(0, 0);
    ASSERT_EQ(p.codec, kCodecH264);
    ASSERT_EQ(p.frameRate, 25u);
    ASSERT_EQ(p.gopSize, 25u);
    ASSERT_EQ(p.bitrate, 3000000u);
    ASSERT_EQ(c().setEncoderEnable(0, 0, true), 0);
    // The enable resumed the channel (0x500f), made its next frame an IDR
    // (0x5007) and sent every dynamic parameter; its codec is the one the
    // chain created it with, so it is not re-created.
    const std::vector<std::string> created = {"0x500f", "0x5007", "0x5004", "0x5006",
                                              "0x5008", "0x5003", "0x5009", "0x500a"};
    auto last = [](const std::vector<std::string>& v, size_t n) {
        return std::vector<std::string>(v.end() - static_cast<ptrdiff_t>(std::min(n, v.size())), v.end());
    };
    ASSERT_TRUE(waitUntil([&] { return last(encoderLines(mainEnc), created.size()) == created; }, kFramesMs))
        << ::testing::PrintToString(encoderLines(mainEnc));
    const size_t mark = encoderLines(mainEnc).size();
    // Frames coded once every parameter was in place: 76 hold at least three
    // key frames 25 apart wherever the first one falls, so two gaps.
    f.clear();
    ASSERT_TRUE(f.waitFrames(0, 0, 76));
    double naturalBps = 0;
    {
        const auto r = f.stream(0, 0);
        naturalBps = bitRate(r);
        const double fps = frameRate(r);
        std::printf("main at 25 fps: %.2f fps, %.0f bit/s, key spacing", fps, bitRate(r));
        for (uint32_t s : keySpacing(r))
            std::printf(" %u", s);
        std::printf("\n");
        EXPECT_NEAR(fps, 25.0, 1.0);
        const auto gaps = keySpacing(r);
        ASSERT_GE(gaps.size(), 2u);
        for (uint32_t s : gaps)
            EXPECT_EQ(s, 25u);
    }

    // Bit rate 3 Mbit/s -> 500 kbit/s, measured over 10 s.
    p.bitrate = 500000;
    ASSERT_EQ(c().setEncoderParams(0, 0, p), 0);
    f.clear();
    ASSERT_TRUE(f.waitFrames(0, 0, 10 + 10 * 25 + 1));
    {
        const auto r = tail(f.stream(0, 0), 10);
        const double bps = bitRate(std::vector<FrameRecord>(r.begin(), r.begin() + 251));
        std::printf("main at 500 kbit/s: %.0f bit/s over 10 s\n", bps);
        EXPECT_LE(bps, 500000 * 1.25);
    }
    // These pictures take less than 3 Mbit/s; a target below what they take
    // shows the rate control at work.
    p.bitrate = 100000;
    ASSERT_EQ(c().setEncoderParams(0, 0, p), 0);
    f.clear();
    ASSERT_TRUE(f.waitFrames(0, 0, 10 + 4 * 25 + 1));
    {
        const auto r = tail(f.stream(0, 0), 10);
        const double bps = bitRate(std::vector<FrameRecord>(r.begin(), r.begin() + 101));
        std::printf("main at 100 kbit/s: %.0f bit/s over 4 s\n", bps);
        EXPECT_LE(bps, 100000 * 1.3);
        EXPECT_LT(bps, naturalBps / 2);
    }
    p.bitrate = 500000;
    ASSERT_EQ(c().setEncoderParams(0, 0, p), 0);

    // Frame rate 25 -> 5.
    p.frameRate = 5;
    ASSERT_EQ(c().setEncoderParams(0, 0, p), 0);
    f.clear();
    ASSERT_TRUE(f.waitFrames(0, 0, 3 + 15));
    {
        const double fps = frameRate(tail(f.stream(0, 0), 3));
        std::printf("main at 5 fps: %.2f fps\n", fps);
        EXPECT_NEAR(fps, 5.0, 0.2);
    }

    // GOP 25 -> 5 (at 25 fps again): a key frame every fifth frame.
    p.frameRate = 25;
    p.gopSize = 5;
    ASSERT_EQ(c().setEncoderParams(0, 0, p), 0);
    f.clear();
    ASSERT_TRUE(f.waitFrames(0, 0, 40));
    {
        const auto r = tail(f.stream(0, 0), 10);
        const auto gaps = keySpacing(r);
        std::printf("main with GOP 5: key spacing");
        for (uint32_t s : gaps)
            std::printf(" %u", s);
        std::printf("\n");
        ASSERT_GE(gaps.size(), 3u);
        for (uint32_t s : gaps)
            EXPECT_EQ(s, 5u);
    }

    // 4CIF -> CIF: the main stream's pictures shrink, still stamped with channel 0.
    p.resolution = kResCif;
    ASSERT_EQ(c().setEncoderParams(0, 0, p), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto r = f.stream(0, 0);
            return std::count_if(r.begin(), r.end(), [](const FrameRecord& x) { return x.d.width == 352; }) >= 10;
        },
        kFramesMs));
    {
        std::vector<FrameRecord> cif;
        for (const FrameRecord& x : f.stream(0, 0))
            if (x.d.width == 352)
                cif.push_back(x);
        // From the first key frame of the new size on.
        auto k = std::find_if(cif.begin(), cif.end(), [](const FrameRecord& x) { return isIdr(x); });
        ASSERT_NE(k, cif.end());
        const auto d = decodeRecords(std::vector<FrameRecord>(k, cif.end()));
        EXPECT_EQ(d.refused, 0u);
        ASSERT_FALSE(d.pictures.empty());
        for (const Picture& pic : d.pictures) {
            EXPECT_EQ(pic.width, 352);
            EXPECT_EQ(pic.height, 288);
            EXPECT_TRUE(pic.stamped);
            EXPECT_EQ(pic.st.source, 0u);
        }
    }

    // Re-enabling the enabled stream with its codec: no encoder command.
    ASSERT_EQ(c().setEncoderEnable(0, 0, true), 0);
    // A quality change sends its two quantiser commands only.
    p.quality = 5;
    ASSERT_EQ(c().setEncoderParams(0, 0, p), 0);
    // The encoder took one command per changed value, in the order of the
    // changes: bit rate (three times), frame rate, frame rate and GOP, nothing
    // for the size and the repeated enable, the two quantisers.
    const std::vector<std::string> changes = {"0x5003", "0x5003", "0x5003", "0x5004",
                                              "0x5004", "0x5006", "0x5009", "0x500a"};
    EXPECT_TRUE(waitUntil([&] { return encoderLinesAfter(mainEnc, mark).size() >= changes.size(); }, kFramesMs));
    EXPECT_EQ(encoderLinesAfter(mainEnc, mark), changes);

    // Sub stream MJPEG -> H.264 through a re-created channel; the first
    // H.264 record is an IDR with its parameter sets.
    ASSERT_EQ(c().setEncoderEnable(0, 1, true), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto r = f.stream(0, 1);
            return std::count_if(r.begin(), r.end(), [](const FrameRecord& x) { return x.d.codec == kCodecMjpeg; }) >= 3;
        },
        kFramesMs));
    ASSERT_TRUE(waitUntil([&] { return last(encoderLines(subEnc), created.size()) == created; }, kFramesMs));
    const size_t subMark = encoderLines(subEnc).size();
    MsgVideoEncoderParams_t s = params(0, 1);
    ASSERT_EQ(s.codec, kCodecMjpeg);
    s.codec = kCodecH264;
    ASSERT_EQ(c().setEncoderParams(0, 1, s), 0);
    // Resumed (0x500f), its next frame made an IDR (0x5007), re-created
    // with the new codec (0x5013), then every dynamic parameter.
    const std::vector<std::string> recreated = {"0x500f", "0x5007", "re-created", "0x5004", "0x5006",
                                                "0x5008", "0x5003", "0x5009", "0x500a"};
    ASSERT_TRUE(waitUntil([&] { return encoderLinesAfter(subEnc, subMark).size() >= recreated.size(); }, kFramesMs));
    EXPECT_EQ(encoderLinesAfter(subEnc, subMark), recreated);
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto r = f.stream(0, 1);
            return std::count_if(r.begin(), r.end(), [](const FrameRecord& x) { return x.d.codec == kCodecH264; }) >= 5;
        },
        kFramesMs));
    {
        std::vector<FrameRecord> h264;
        for (const FrameRecord& x : f.stream(0, 1))
            if (x.d.codec == kCodecH264)
                h264.push_back(x);
        EXPECT_TRUE(isIdr(h264.front()));
        const auto d = decodeRecords(h264);
        EXPECT_EQ(d.refused, 0u);
        ASSERT_GE(d.pictures.size(), 5u);
        EXPECT_TRUE(d.pictures.front().key);
        for (const Picture& pic : d.pictures) {
            EXPECT_EQ(pic.width, 352);
            EXPECT_EQ(pic.height, 288);
            EXPECT_TRUE(pic.stamped);
            EXPECT_EQ(pic.st.source, 0u);
        }
    }
}


// ---- video-in parameters ---------------------------------------------------------------

// Input 1's controls land in the first chip's registers (page 0, input
// block 0x10) and input 5's in page 1 as the chip driver writes them; the
// other inputs keep theirs. In the decoded sub streams brightness, contrast
// and a mask change channel 1's pictures and leave channel 0's alone.
TEST_F(MediaEvents, VideoInParametersReachTheChipAndThatChannelsPictures)
{
    MsgVideoInParams_t v{};
    ASSERT_EQ(c().getVideoIn(1, v), 0);
    const MsgVideoInParams_t defaults = v;
    EXPECT_EQ(defaults.brightness, 44u);
    EXPECT_EQ(defaults.contrast, 42u);

    MsgVideoInParams_t one = defaults;
    one.brightness = 80;  // 204 -> 0x4C
    one.contrast = 70;    // 178 -> 0xB2
    one.saturation = 60;  // 153 -> 0x99 (two registers)
    one.hue = 30;         // 76 -> 0xCC
    one.sharpness = 50;   // 127 -> 0x07
    one.gain = 100;       // 511: bit 8 in 0xAA, low byte in 0xAB + input
    one.agc = 0;          // AGC off: bit 4 + input in 0xAA
    ASSERT_EQ(c().setVideoIn(1, one), 0);
    MsgVideoInParams_t five = defaults;
    five.hue = 1;  // 2: the chip's smallest hue word 0x84
    five.brightness = 0;
    ASSERT_EQ(c().setVideoIn(5, five), 0);
    MsgVideoInParams_t back{};
    ASSERT_EQ(c().getVideoIn(1, back), 0);
    EXPECT_EQ(std::memcmp(&back, &one, sizeof back), 0);

    struct Row {
        const char* what;
        uint32_t page, reg, value, mask;
    };
    const Row table[] = {
        {"input 1 brightness", 0, 0x11, 0x4C, 0xFF},
        {"input 1 contrast", 0, 0x12, 0xB2, 0xFF},
        {"input 1 sharpness", 0, 0x13, 0x07, 0xFF},
        {"input 1 saturation U", 0, 0x14, 0x99, 0xFF},
        {"input 1 saturation V", 0, 0x15, 0x99, 0xFF},
        {"input 1 hue", 0, 0x16, 0xCC, 0xFF},
        {"input 1 gain low byte", 0, 0xAC, 0xFF, 0xFF},
        {"input 1 gain bit 8 and AGC off", 0, 0xAA, 0x22, 0x22},
        {"input 0 brightness stays", 0, 0x01, 0xF0, 0xFF},
        {"input 0 contrast stays", 0, 0x02, 0x6B, 0xFF},
        {"input 5 hue at its floor", 1, 0x16, 0x84, 0xFF},
        {"input 5 brightness 0", 1, 0x11, 0x80, 0xFF},
        {"input 5 contrast stays", 1, 0x12, 0x6B, 0xFF},
        {"input 4 brightness stays", 1, 0x01, 0xF0, 0xFF},
    };
    for (const Row& r : table) {
        uint32_t val = 0xFFFFFFFF;
        ASSERT_EQ(c().getRegister(0, r.page, r.reg, val), 0) << r.what;
        EXPECT_EQ(val & r.mask, r.value) << r.what << std::hex << " read 0x" << val;
    }

    // Pictures: the sub streams of channels 0 and 1 (MJPEG CIF) with every
    // control back at its default, then one change at a time on channel 1.
    ASSERT_EQ(c().setVideoIn(1, defaults), 0);
    ASSERT_EQ(c().setVideoIn(5, defaults), 0);
    ASSERT_EQ(c().setEncoderEnable(0, 1, true), 0);
    ASSERT_EQ(c().setEncoderEnable(1, 1, true), 0);
    FrameReader& f = c().frames();
    // Three pictures of each channel taken after the pictures in flight.
    auto sample = [&](uint32_t ch) {
        EXPECT_TRUE(f.waitFrames(ch, 1, 7));
        auto pics = decodeEach(tail(f.stream(ch, 1), 4));
        pics.resize(std::min<size_t>(pics.size(), 3));
        for (const Picture& p : pics) {
            EXPECT_EQ(p.width, 352);
            EXPECT_TRUE(p.stamped);
            EXPECT_EQ(p.st.source, ch);
        }
        return pics;
    };
    auto settle = [&] { f.clear(); };
    settle();
    const int band = stamp::bandHeight(288);
    const auto base0 = meanStats(sample(0), 0, band, 352, 288), base1 = meanStats(sample(1), 0, band, 352, 288);
    std::printf("defaults: channel 0 mean %.1f dev %.1f, channel 1 mean %.1f dev %.1f\n", base0.mean, base0.dev,
                base1.mean, base1.dev);

    MsgVideoInParams_t bright = defaults;
    bright.brightness = 100;
    ASSERT_EQ(c().setVideoIn(1, bright), 0);
    settle();
    {
        const auto s0 = meanStats(sample(0), 0, band, 352, 288), s1 = meanStats(sample(1), 0, band, 352, 288);
        std::printf("brightness 100 on 1: channel 0 mean %.1f, channel 1 mean %.1f\n", s0.mean, s1.mean);
        EXPECT_GT(s1.mean, base1.mean + 40);
        EXPECT_NEAR(s0.mean, base0.mean, 4);
    }

    MsgVideoInParams_t contrast = defaults;
    contrast.contrast = 100;
    ASSERT_EQ(c().setVideoIn(1, contrast), 0);
    settle();
    {
        const auto s0 = meanStats(sample(0), 0, band, 352, 288), s1 = meanStats(sample(1), 0, band, 352, 288);
        std::printf("contrast 100 on 1: channel 0 dev %.1f, channel 1 dev %.1f\n", s0.dev, s1.dev);
        EXPECT_GT(s1.dev, base1.dev * 1.3);
        EXPECT_NEAR(s0.dev, base0.dev, 3);
    }

    // A mask of 160 x 120 at (200, 300) of the input: black in channel 1's
    // pictures (scaled to CIF: about x 102..180, y 150..210).
    MsgVideoInParams_t masked = defaults;
    masked.masks[0] = MsgRect_t{200, 300, 160, 120};
    ASSERT_EQ(c().setVideoIn(1, masked), 0);
    settle();
    {
        const auto s0 = meanStats(sample(0), 108, 156, 174, 204), s1 = meanStats(sample(1), 108, 156, 174, 204);
        std::printf("mask on 1: channel 0 mean %.1f dev %.1f, channel 1 mean %.1f dev %.1f\n", s0.mean, s0.dev,
                    s1.mean, s1.dev);
        EXPECT_LT(s1.mean, 30);
        EXPECT_LT(s1.dev, 6);
        EXPECT_GT(s0.dev, 15);
    }
}

// ---- an input unplugged ----------------------------------------------------------------

// Input 3 loses its signal: one "Video loss" event for channel 3 (faulted,
// value 0), its frames flagged with loss and without a stamp, its bit clear
// in the system status; plugged back: the event clears and stamped pictures
// of channel 3 come again.
TEST_F(MediaEvents, UnpluggingInputThree)
{
    FrameReader& f = c().frames();
    EventCollector& e = c().events();
    ASSERT_EQ(c().setEncoderEnable(3, 1, true), 0);
    ASSERT_TRUE(f.waitFrames(3, 1, 3));
    auto present = [&] {
        MsgSystemStatus_t s{};
        return c().getSystemStatus(s) == 0 ? s.videoPresent : ~0u;
    };
    ASSERT_TRUE(waitUntil([&] { return present() == 0xFFu; }, kFramesMs)) << std::hex << present();
    for (const Picture& p : decodeEach(f.stream(3, 1))) {
        EXPECT_TRUE(p.stamped);
        EXPECT_EQ(p.st.source, 3u);
    }
    for (const FrameRecord& r : f.stream(3, 1))
        EXPECT_EQ(r.d.loss, 0);

    e.clear();
    ASSERT_TRUE(inputs(inputsWith(3, "absent pal motion open")));
    ASSERT_TRUE(e.waitFor([](const EventRecord& x) {
        return x.type == EV_VIDEO_LOSS && x.channel == 3 && x.state == EVS_ASSERTED && x.value == 0;
    })) << e.events().size() << " events";
    ASSERT_TRUE(waitUntil([&] { return present() == 0xF7u; }, kFramesMs)) << std::hex << present();
    f.clear();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto r = f.stream(3, 1);
            return std::count_if(r.begin(), r.end(), [](const FrameRecord& x) { return x.d.loss == 1; }) >= 3;
        },
        kFramesMs));
    {
        const auto r = f.stream(3, 1);
        const auto pics = decodeEach(r);
        for (size_t i = 0; i < r.size(); ++i)
            if (r[i].d.loss == 1) {
                EXPECT_EQ(r[i].d.channel, 3u);
                EXPECT_EQ(pics[i].width, 352) << "a lost input's pictures still decode";
                EXPECT_FALSE(pics[i].stamped) << "a blank picture carries no stamp";
            }
    }
    for (const EventRecord& x : e.of(EV_VIDEO_LOSS))
        EXPECT_EQ(x.channel, 3u) << "only input 3 changed";

    e.clear();
    ASSERT_TRUE(inputs(allInputs(kInputs, "present pal motion open")));
    ASSERT_TRUE(e.waitFor([](const EventRecord& x) {
        return x.type == EV_VIDEO_LOSS && x.channel == 3 && x.state == EVS_NORMAL && x.value == 1;
    }));
    ASSERT_TRUE(waitUntil([&] { return present() == 0xFFu; }, kFramesMs)) << std::hex << present();
    f.clear();
    ASSERT_TRUE(f.waitFrames(3, 1, 6));
    const auto r = tail(f.stream(3, 1), 2);
    const auto pics = decodeEach(r);
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].d.loss, 0);
        EXPECT_TRUE(pics[i].stamped);
        EXPECT_EQ(pics[i].st.source, 3u);
    }
    for (const EventRecord& x : e.of(EV_VIDEO_LOSS))
        EXPECT_EQ(x.channel, 3u);
}

// ---- analytics -------------------------------------------------------------------------

// The box of the emulated camera: where input `channel` draws it in picture
// `frame` (PAL, 720 x 576), as grid cells (22 columns, 24 rows) rounded out.
struct CellRect {
    int c0, r0, c1, r1;  // inclusive
};
CellRect boxCells(uint32_t channel, uint32_t frame)
{
    const int w = 720, h = 576, band = stamp::bandHeight(h);
    const int bw = (w / 10) & ~1, bh = (h / 8) & ~1;
    const int spanX = w - bw, spanY = h - band - bh;
    const uint64_t t = uint64_t(frame) * 8;
    auto bounce = [](uint64_t p, int span) {
        const uint64_t q = p % (2 * uint64_t(span));
        return int(q < uint64_t(span) ? q : 2 * uint64_t(span) - q);
    };
    const int bx = bounce(t + channel * 40, spanX) & ~1;
    const int by = (band + bounce(t / 2 + channel * 20, spanY)) & ~1;
    return CellRect{bx * 22 / w, by * 24 / h, (bx + bw - 1) * 22 / w, (by + bh - 1) * 24 / h};
}

// Motion enabled in the left half below row 5 of channel 2: cells show
// motion only there and only near the box; a camera that stops moving shows
// none. Covering the lens raises a Tamper event, uncovering clears it.
TEST_F(MediaEvents, MotionInsideTheMaskAndTamper)
{
    constexpr uint32_t ch = 2;
    constexpr int kMaskCols = 11, kMaskRow0 = 6, kNear = 1;
    MsgAnalyticsParams_t a{};
    for (int col = 0; col < kMaskCols; ++col)
        for (int row = kMaskRow0; row < 24; ++row)
            a.motionMask[col * 24 + row] = 9;
    a.tamperSensitivity = 5;
    ASSERT_EQ(c().setAnalytics(ch, a), 0);
    MsgVideoEncoderParams_t s = params(ch, 1);
    s.frameRate = 25;
    ASSERT_EQ(c().setEncoderParams(ch, 1, s), 0);
    ASSERT_EQ(c().setEncoderEnable(ch, 1, true), 0);
    FrameReader& f = c().frames();

    // Until the box went through the mask and out again, every record's cells
    // are checked against the box of its picture.
    size_t checked = 0, withMotion = 0, boxOutside = 0;
    int farthest = 0;  // cells between a moving cell and its picture's box
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFramesMs);
    while ((withMotion < 10 || boxOutside < 10) && std::chrono::steady_clock::now() < end) {
        const auto r = f.stream(ch, 1);
        if (r.size() <= checked) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const auto part = std::vector<FrameRecord>(r.begin() + static_cast<ptrdiff_t>(checked), r.end());
        const auto pics = decodeEach(part);
        for (size_t i = 0; i < part.size(); ++i) {
            const VideoFrameDescriptor_t& d = part[i].d;
            if (checked + i < 5 || !pics[i].stamped)
                continue;  // the first results compare against pictures from before the mask
            // The result a record carries may come from a picture up to a
            // second older (a busy machine): the box's path over that second.
            CellRect box = boxCells(ch, pics[i].st.frame);
            for (uint32_t k = 1; k <= 25 && k <= pics[i].st.frame; ++k) {
                const CellRect b = boxCells(ch, pics[i].st.frame - k);
                box = CellRect{std::min(box.c0, b.c0), std::min(box.r0, b.r0), std::max(box.c1, b.c1),
                               std::max(box.r1, b.r1)};
            }
            const CellRect now = boxCells(ch, pics[i].st.frame);
            if (now.c0 >= kMaskCols + kNear || now.r1 < kMaskRow0 - kNear)
                ++boxOutside;
            uint32_t cells = 0;
            for (int col = 0; col < 22; ++col)
                for (int row = 0; row < 24; ++row) {
                    if (!d.motionGrid[col * 24 + row])
                        continue;
                    ++cells;
                    farthest = std::max({farthest, box.c0 - col, col - box.c1, box.r0 - row, row - box.r1});
                    EXPECT_TRUE(col < kMaskCols && row >= kMaskRow0) << "cell " << col << "," << row << " outside the mask";
                    EXPECT_TRUE(col >= box.c0 - kNear && col <= box.c1 + kNear && row >= box.r0 - kNear &&
                                row <= box.r1 + kNear)
                        << "cell " << col << "," << row << " far from the box's path " << box.c0 << ".." << box.c1
                        << "," << box.r0 << ".." << box.r1 << " up to frame " << pics[i].st.frame;
                }
            EXPECT_EQ(d.motionCount, cells);
            withMotion += cells ? 1 : 0;
        }
        checked = r.size();
    }
    std::printf("motion: %zu records, %zu with motion cells, %zu with the box away from the mask, farthest cell %d "
                "from the box\n",
                checked, withMotion, boxOutside, farthest);
    EXPECT_GE(withMotion, 10u);
    EXPECT_GE(boxOutside, 10u);

    // A still camera: after the pictures in flight, no cell moves.
    ASSERT_TRUE(inputs(inputsWith(ch, "present pal still open")));
    f.clear();
    ASSERT_TRUE(f.waitFrames(ch, 1, 50));
    {
        const auto r = tail(f.stream(ch, 1), 25);
        for (const FrameRecord& x : r) {
            EXPECT_EQ(x.d.motionCount, 0u);
            EXPECT_EQ(std::count(std::begin(x.d.motionGrid), std::end(x.d.motionGrid), 0), 528);
        }
    }

    // Covered and uncovered: the tamper state of channel 2 only.
    EventCollector& e = c().events();
    e.clear();
    ASSERT_TRUE(inputs(inputsWith(ch, "present pal motion covered")));
    ASSERT_TRUE(waitUntil([&] {
        const auto r = f.stream(ch, 1);
        return !r.empty() && r.back().d.tamper == 1;
    }, kFramesMs)) << "the frames of the covered input carry the tamper flag";
    ASSERT_TRUE(e.waitFor([](const EventRecord& x) { return x.type == EV_TAMPER && x.state == EVS_ASSERTED; }));
    ASSERT_TRUE(inputs(allInputs(kInputs, "present pal motion open")));
    ASSERT_TRUE(e.waitFor([](const EventRecord& x) { return x.type == EV_TAMPER && x.state == EVS_NORMAL; }));
    const auto t = e.of(EV_TAMPER);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].channel, ch);
    EXPECT_EQ(t[0].state, EVS_ASSERTED);
    EXPECT_EQ(t[0].value, 1);
    EXPECT_EQ(t[1].channel, ch);
    EXPECT_EQ(t[1].state, EVS_NORMAL);
    EXPECT_EQ(t[1].value, 0);
}

// ---- dropped frames --------------------------------------------------------------------

// Ten frames of channel 0's main stream dropped at the encoder: the
// descriptors' drops and the "Video Frames dropped" events each add up to 10.
// Then the host stops reading while a RAW 4CIF stream fills the ring: a
// stream whose send failed leaves out its P-frames until a key frame.
TEST_F(MediaEvents, FramesDroppedAtTheEncoderAndByAStalledHost)
{
    FrameReader& f = c().frames();
    EventCollector& e = c().events();
    // The sub stream of channel 0 (MJPEG CIF, every picture decodes alone)
    // at 25 fps, and the main stream (H.264) for the stalled host below.
    MsgVideoEncoderParams_t sub = params(0, 1);
    sub.frameRate = 25;
    ASSERT_EQ(c().startStream(0, 1, sub), 0);
    ASSERT_EQ(c().setEncoderEnable(0, 0, true), 0);
    ASSERT_TRUE(f.waitFrames(0, 1, 50));
    e.clear();
    // From the last record before the fault on.
    const size_t first = f.count(0, 1) - 1;
    ASSERT_TRUE(injectCore(root(), "video", linkWord("enc_drop", kEncoderLink, {encoderChannel(0, 1, kInputs), 10})));
    auto eventDrops = [&] {
        int32_t n = 0;
        for (const EventRecord& x : e.of(EV_VIDEO_FRAMES_DROPPED, 0))
            n += x.subChannel == 1 ? x.value : 0;
        return n;
    };
    auto recordDrops = [&] {
        uint64_t n = 0;
        for (const FrameRecord& r : tail(f.stream(0, 1), first))
            n += r.d.drops;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return eventDrops() >= 10; }, kFramesMs)) << eventDrops();
    // Two more seconds of frames: a later report would show.
    ASSERT_TRUE(f.waitFrames(0, 1, f.count(0, 1) + 50));
    const auto r = tail(f.stream(0, 1), first);
    const auto pics = decodeEach(r);
    // Frames missing in the stream, by capture time (whatever left them
    // out) and by the stamps' frame numbers (runs left out after capture).
    uint32_t byTime = 0;
    std::vector<uint32_t> runs;
    std::ostringstream trail;  // the records around each loss, for a failure
    for (size_t i = 1; i < r.size(); ++i) {
        if (r[i].d.drops || r[i].d.time - r[i - 1].d.time != 40 || pics[i].st.frame != pics[i - 1].st.frame + 1)
            trail << "\n  seq " << r[i].d.seq << " frame " << pics[i].st.frame << " +" << r[i].d.time - r[i - 1].d.time
                  << " ms drops " << r[i].d.drops;
        const long frames = std::lround(double(int64_t(r[i].d.time - r[i - 1].d.time)) / 40.0);
        byTime += frames > 1 ? uint32_t(frames - 1) : 0;
        ASSERT_TRUE(pics[i].stamped && pics[i - 1].stamped);
        EXPECT_EQ(pics[i].st.source, 0u);
        if (pics[i].st.frame != pics[i - 1].st.frame + 1)
            runs.push_back(pics[i].st.frame - pics[i - 1].st.frame - 1);
    }
    std::printf("drops: events %d, descriptors %llu; missing by capture time %u; runs of frame numbers left out:",
                eventDrops(), static_cast<unsigned long long>(recordDrops()), byTime);
    for (uint32_t n : runs)
        std::printf(" %u", n);
    std::printf("\n");
    EXPECT_EQ(uint64_t(eventDrops()), recordDrops());
    if (byTime == 10) {
        // Nothing else was lost: the ten frames the encoder dropped, and
        // exactly these, are reported.
        EXPECT_EQ(runs, std::vector<uint32_t>{10}) << trail.str();
        EXPECT_EQ(eventDrops(), 10) << trail.str();
    } else {
        // A loaded machine lost further pictures on the way (the capture
        // falling behind, the encoder's pool, a host reading late): real
        // drops, reported as their one-second windows close.
        std::printf("further frames lost under load: %d\n", int(byTime) - 10);
        ASSERT_FALSE(runs.empty());
        EXPECT_GE(*std::max_element(runs.begin(), runs.end()), 10u) << trail.str();
        EXPECT_GE(eventDrops(), 10);
        // (losses just before the first record read fall into a window that
        // closes after it: at most one window's pictures)
        EXPECT_LE(uint32_t(eventDrops()), byTime + 25) << trail.str();
    }
    for (const EventRecord& x : e.of(EV_VIDEO_FRAMES_DROPPED)) {
        EXPECT_EQ(x.channel, 0u);
        EXPECT_EQ(x.state, EVS_ASSERTED);
    }

    // The host stops reading; RAW CIF pictures of channels 1 to 4 fill the
    // ring up to less than one of them, channel 0's coded frames the rest.
    // A machine too busy to fill it in time gets a longer stall.
    auto gapsIn = [](const std::vector<FrameRecord>& r) {
        size_t n = 0;
        for (size_t i = 1; i < r.size(); ++i)
            n += r[i].d.seq != r[i - 1].d.seq + 1 ? 1 : 0;
        return n;
    };
    for (int stallSeconds = 6; stallSeconds <= 24; stallSeconds *= 2) {
        f.pause(true);
        for (uint32_t ch = 1; ch <= 4; ++ch) {
            MsgVideoEncoderParams_t raw = params(ch, 1);
            raw.codec = kCodecRaw;
            raw.frameRate = 25;
            ASSERT_EQ(c().startStream(ch, 1, raw), 0);
        }
        std::this_thread::sleep_for(std::chrono::seconds(stallSeconds));
        for (uint32_t ch = 1; ch <= 4; ++ch)
            ASSERT_EQ(c().setEncoderEnable(ch, 1, false), 0);
        f.clear();
        f.pause(false);
        // Reading again: wait for three key frames of channel 0 after the stall.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto r = f.stream(0, 0);
                return std::count_if(r.begin(), r.end(), [](const FrameRecord& x) { return x.d.frameType == kKeyFrame; }) >= 3;
            },
            kFramesMs));
        if (gapsIn(f.stream(0, 0)) != 0)
            break;
        std::printf("no send failed in a stall of %d s\n", stallSeconds);
    }
    const auto m = f.stream(0, 0);
    size_t gaps = 0;
    uint32_t skipped = 0;
    for (size_t i = 1; i < m.size(); ++i) {
        if (m[i].d.seq == m[i - 1].d.seq + 1)
            continue;
        ++gaps;
        skipped += m[i].d.seq - m[i - 1].d.seq - 1;
        EXPECT_EQ(m[i].d.frameType, kKeyFrame) << "frame " << m[i].d.seq << " after a gap from " << m[i - 1].d.seq;
        EXPECT_TRUE(isIdr(m[i]));
    }
    std::printf("stalled host: %zu gaps, %u frames left out; %zu RAW pictures of channel 1 read after the stall\n", gaps,
                skipped, f.count(1, 1));
    EXPECT_GE(gaps, 1u) << "the ring never filled";
    EXPECT_GE(skipped, 2u);
    // What arrived after the stall decodes from its first key frame on.
    const auto k = std::find_if(m.begin(), m.end(), [](const FrameRecord& x) { return isIdr(x); });
    ASSERT_NE(k, m.end());
    const auto d = decodeRecords(std::vector<FrameRecord>(k, m.end()));
    EXPECT_EQ(d.refused, 0u);
    for (const Picture& p : d.pictures) {
        EXPECT_TRUE(p.stamped);
        EXPECT_EQ(p.st.source, 0u);
    }
}

}  // namespace
