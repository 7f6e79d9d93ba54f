// The recorder sample (kcaprecord, an application of the C API alone) against kcapsim with
// the real board programs and the emulated cores. Its output is judged on its own: the
// frames it reports (kind, size, stride, sequence, drops) and events it prints, its H.264
// files through ffprobe and libavcodec, its JPEG pictures and its last raw pictures; the
// stamp that capture drew into every picture names the board channel it was asked for.
#include "kcapsim_harness.h"
#include "media_probe.h"
#include "stamp/stamp.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kRunTimeoutMs = 180000;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

// One "frame ..." line of the sample (-v).
struct FrameLine {
    uint32_t board = 0, channel = 0, stream = 0, seq = 0, drops = 0, loss = 0, type = 0;
    uint32_t width = 0, height = 0, stride = 0, bytes = 0;
    double time = 0;
    std::string codec;
};

struct Printed {
    std::vector<FrameLine> frames;
    std::map<uint32_t, int64_t> videoDrops;  // VIDEODROP event values by board channel
    std::string odd;                         // "odd record" lines
};

Printed parse(const std::string& text)
{
    Printed p;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        FrameLine f;
        char codec[16] = {};
        unsigned channel = 0, state = 0;
        int value = 0;
        if (std::sscanf(line.c_str(),
                        "frame board=%u channel=%u stream=%u seq=%u drops=%u loss=%u codec=%15s type=%u size=%ux%u "
                        "stride=%u bytes=%u time=%lf",
                        &f.board, &f.channel, &f.stream, &f.seq, &f.drops, &f.loss, codec, &f.type, &f.width,
                        &f.height, &f.stride, &f.bytes, &f.time) == 13) {
            f.codec = codec;
            p.frames.push_back(f);
        } else if (std::sscanf(line.c_str(), "event board=0 INTEGRITY VIDEODROP channel=%u state=%u value=%d", &channel,
                               &state, &value) == 3) {
            p.videoDrops[channel] += value;
        } else if (line.rfind("odd record", 0) == 0) {
            p.odd += line + "\n";
        }
    }
    return p;
}

std::vector<FrameLine> framesOf(const Printed& p, uint32_t channel, uint32_t stream)
{
    std::vector<FrameLine> out;
    for (const auto& f : p.frames)
        if (f.channel == channel && f.stream == stream)
            out.push_back(f);
    return out;
}

struct Picture {
    int width = 0, height = 0;
    bool stamped = false;
    stamp::Stamp st;
};

// Decodes packets of one stream (H.264 or MJPEG) with libavcodec.
class Decoder {
public:
    explicit Decoder(AVCodecID id)
    {
        const AVCodec* c = avcodec_find_decoder(id);
        if (c == nullptr)
            return;
        ctx_ = avcodec_alloc_context3(c);
        ctx_->thread_count = 1;
        if (avcodec_open2(ctx_, c, nullptr) < 0)
            avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        pkt_ = av_packet_alloc();
    }
    ~Decoder()
    {
        avcodec_free_context(&ctx_);
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // False when the decoder refused the packet.
    bool decode(const uint8_t* data, size_t size)
    {
        if (ctx_ == nullptr || av_new_packet(pkt_, static_cast<int>(size)) < 0)
            return false;
        std::memcpy(pkt_->data, data, size);
        const int r = avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        if (r < 0)
            return false;
        receive();
        return true;
    }
    void flush()
    {
        if (ctx_ == nullptr)
            return;
        avcodec_send_packet(ctx_, nullptr);
        receive();
    }
    // The frame rate the stream's headers declare, 0 when none.
    double fps() const { return ctx_ && ctx_->framerate.den > 0 ? av_q2d(ctx_->framerate) : 0; }
    const std::vector<Picture>& pictures() const { return pictures_; }

private:
    void receive()
    {
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            Picture p;
            p.width = frame_->width;
            p.height = frame_->height;
            p.stamped = stamp::read(frame_->data[0], frame_->linesize[0], frame_->width, frame_->height, &p.st);
            pictures_.push_back(p);
            av_frame_unref(frame_);
        }
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    std::vector<Picture> pictures_;
};

// The luma of a binary PPM picture (the sample's raw preview), its stamp read back.
Picture readPpm(const std::string& path)
{
    Picture p;
    const std::string s = slurp(path);
    int w = 0, h = 0, max = 0, used = 0;
    if (std::sscanf(s.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255 || w <= 0 || h <= 0)
        return p;
    const size_t at = static_cast<size_t>(used) + 1;
    if (s.size() < at + static_cast<size_t>(w) * h * 3)
        return p;
    p.width = w;
    p.height = h;
    std::vector<uint8_t> y(static_cast<size_t>(w) * h);
    const auto* rgb = reinterpret_cast<const uint8_t*>(s.data() + at);
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = static_cast<uint8_t>((66 * rgb[3 * i] + 129 * rgb[3 * i + 1] + 25 * rgb[3 * i + 2] + 128) / 256 + 16);
    p.stamped = stamp::read(y.data(), w, w, h, &p.st);
    return p;
}

// Frame numbers rise; every gap is covered by the drops the next frame carries or, beyond
// them, by the channel's VIDEODROP events.
void expectGapsCovered(const std::vector<FrameLine>& frames, int64_t videoDrops, const std::string& what)
{
    SCOPED_TRACE(what);
    int64_t gaps = 0, uncovered = 0, drops = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        drops += frames[i].drops;
        if (i == 0)
            continue;
        ASSERT_GT(frames[i].seq, frames[i - 1].seq) << "frame " << i;
        const int64_t gap = static_cast<int64_t>(frames[i].seq) - frames[i - 1].seq - 1;
        gaps += gap;
        if (gap > frames[i].drops)
            uncovered += gap - frames[i].drops;
    }
    std::printf("%s: %zu frames, seq %u..%u, %lld missing, frames' drops %lld, VIDEODROP %lld\n", what.c_str(),
                frames.size(), frames.empty() ? 0 : frames.front().seq, frames.empty() ? 0 : frames.back().seq,
                static_cast<long long>(gaps), static_cast<long long>(drops), static_cast<long long>(videoDrops));
    EXPECT_LE(uncovered, videoDrops) << gaps << " missing, " << drops << " in the frames' drops";
}

struct Case {
    const char* model;
    std::string channels;             // the sample's -c
    std::vector<uint32_t> expected;   // the board channels it names
    std::map<unsigned, std::string> inputs;  // etc/inputs.conf by processor
    std::vector<uint32_t> absent;     // channels that must not deliver
};

std::string allInputs(unsigned count, const std::string& words)
{
    std::string s;
    for (unsigned i = 0; i < count; ++i)
        s += std::to_string(i) + " " + words + "\n";
    return s;
}

class RecorderOnKcapsim : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ::setenv("KCAP_SIM_ROOT", root_.path().c_str(), 1);
        ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=1", 1);
        ::unsetenv("WINDIR");
    }
    void TearDown() override
    {
        if (sim_)
            sim_->stop();
        ::unsetenv("KCAP_CORES_SETTINGS");
    }
    kcap::test::TempRoot root_;
    std::unique_ptr<kcap::test::Kcapsim> sim_;
};

}  // namespace

TEST_P(RecorderOnKcapsim, EveryKindArrivesDecodesAndNamesItsBoardChannel)
{
    const Case& k = GetParam();
    for (const auto& [processor, text] : k.inputs) {
        const std::string etc = root_.path() + "/boards/kcap0." + std::to_string(processor) + "/etc";
        std::filesystem::create_directories(etc);
        std::ofstream(etc + "/inputs.conf") << text;
    }
    sim_.reset(new kcap::test::Kcapsim(root_.path()));
    ASSERT_TRUE(sim_->start({"--board-programs", "--board", k.model})) << sim_->output();

    const std::string out = root_.path() + "/recorded";
    const kcap::test::RunResult r =
        kcap::test::run({KCAPRECORD, "-o", out, "-s", "5", "-c", k.channels, "-v"}, kRunTimeoutMs, root_.path());
    ASSERT_TRUE(r.exitedWith(0)) << r.status << "\n" << r.out << r.err;
    const Printed printed = parse(r.out);
    EXPECT_EQ(printed.odd, "");
    EXPECT_NE(r.out.find(" events, 0 odd records"), std::string::npos);
    EXPECT_NE(r.out.find("event board=0 BOARDINIT channel=0 state=1 value=0"), std::string::npos) << "events printed";
    for (uint32_t ch : k.absent)
        EXPECT_TRUE(framesOf(printed, ch, 0).empty() && framesOf(printed, ch, 1).empty()) << "channel " << ch;

    for (uint32_t ch : k.expected) {
        // Processor 1 of the board sees NTSC cameras where the case says so.
        const unsigned processor = ch / 16;
        const auto in = k.inputs.find(processor);
        const bool ntsc = in != k.inputs.end() && in->second.find("ntsc") != std::string::npos;
        const int height = ntsc ? 480 : 576;
        const double fps = ntsc ? 30 : 25;
        char name[64];
        std::snprintf(name, sizeof name, "b0_ch%02u", ch);
        const std::string what = std::string(k.model) + " channel " + std::to_string(ch);
        SCOPED_TRACE(what);

        // Main stream: H.264 4CIF, key frame first, its file split by the frame sizes printed.
        const auto main = framesOf(printed, ch, 0);
        ASSERT_GE(main.size(), static_cast<size_t>(2 * fps)) << "5 s of frames at " << fps << " fps";
        EXPECT_EQ(main.front().type, 1u) << "a key frame first";
        size_t total = 0;
        for (const auto& f : main) {
            EXPECT_EQ(f.codec, "H264");
            EXPECT_TRUE(f.type == 1 || f.type == 2) << f.type;
            EXPECT_EQ(f.width, 704u);
            EXPECT_EQ(f.height, static_cast<uint32_t>(height));
            EXPECT_EQ(f.loss, 0u);
            total += f.bytes;
        }
        expectGapsCovered(main, printed.videoDrops.count(ch) ? printed.videoDrops.at(ch) : 0, what + " main");
        const std::string h264 = out + "/" + name + "_main.h264";
        const std::string bytes = slurp(h264);
        ASSERT_EQ(bytes.size(), total) << h264;
        Decoder dec(AV_CODEC_ID_H264);
        size_t at = 0, refused = 0;
        for (const auto& f : main) {
            refused += dec.decode(reinterpret_cast<const uint8_t*>(bytes.data()) + at, f.bytes) ? 0 : 1;
            at += f.bytes;
        }
        dec.flush();
        EXPECT_EQ(refused, 0u);
        ASSERT_EQ(dec.pictures().size(), main.size());
        EXPECT_DOUBLE_EQ(dec.fps(), fps);
        size_t stamped = 0;
        for (size_t i = 0; i < dec.pictures().size(); ++i) {
            const Picture& p = dec.pictures()[i];
            EXPECT_EQ(p.width, 704);
            EXPECT_EQ(p.height, height);
            EXPECT_TRUE(p.stamped) << "picture " << i;
            EXPECT_EQ(p.st.source, ch) << "picture " << i;
            if (i > 0) {
                EXPECT_GT(p.st.frame, dec.pictures()[i - 1].st.frame) << "picture " << i;
            }
            stamped += p.stamped && p.st.source == ch;
        }
        // Pictures missing between the stamps are dropped frames. The board counts them in
        // one-second windows against the stream's rate, from the first frame after the enable
        // on, and reports them with the frame that closes a window; the window still open when
        // the stream stops is reported by a VIDEODROP event alone. An estimate may be one off
        // per place. Gaps up to the last second must be covered by the frames' drops, and all
        // of them by the channel's VIDEODROP events (each reported drop travels in one).
        int64_t missing = 0, settled = 0, places = 0, settledPlaces = 0, mainDrops = 0;
        std::string where;
        const double t1 = main.back().time;
        for (size_t i = 1; i < dec.pictures().size(); ++i) {
            const uint32_t a = dec.pictures()[i - 1].st.frame, b = dec.pictures()[i].st.frame;
            if (b <= a + 1)
                continue;
            missing += b - a - 1;
            ++places;
            where += " " + std::to_string(a + 1) + "+" + std::to_string(b - a - 1);
            if (main[i].time <= t1 - 1.2) {
                settled += b - a - 1;
                ++settledPlaces;
            }
        }
        for (const auto& f : main)
            mainDrops += f.drops;
        const int64_t events = printed.videoDrops.count(ch) ? printed.videoDrops.at(ch) : 0;
        std::printf("%s main: stamps %u..%u, %lld missing (at%s), %lld of them before the last second; %lld "
                    "reported in the frames' drops, %lld in the channel's VIDEODROP events\n",
                    what.c_str(), dec.pictures().front().st.frame, dec.pictures().back().st.frame,
                    static_cast<long long>(missing), where.c_str(), static_cast<long long>(settled),
                    static_cast<long long>(mainDrops), static_cast<long long>(events));
        EXPECT_LE(settled, mainDrops + settledPlaces) << "missing pictures not reported:" << where;
        EXPECT_LE(missing, events + places) << "missing pictures without a VIDEODROP event:" << where;
        const kcap::test::Probe probe = kcap::test::ffprobe(h264, "h264", root_.path());
        std::printf("%s main: ffprobe %s %dx%d %.2f fps %ld frames; libavcodec %zu pictures (%.2f fps declared), "
                    "%zu stamped %u, stamp frames %u..%u\n",
                    what.c_str(), probe.codec.c_str(), probe.width, probe.height, probe.fps, probe.frames,
                    dec.pictures().size(), dec.fps(), stamped, ch, dec.pictures().front().st.frame,
                    dec.pictures().back().st.frame);
        EXPECT_EQ(probe.codec, "h264") << probe.text;
        EXPECT_EQ(probe.width, 704);
        EXPECT_EQ(probe.height, height);
        EXPECT_DOUBLE_EQ(probe.fps, fps);
        EXPECT_EQ(probe.frames, static_cast<long>(main.size()));

        // Second stream: MJPEG CIF on even channels, one numbered JPEG a frame; raw CIF
        // preview (NV12, stride 352) on odd ones, the last picture kept.
        const auto sub = framesOf(printed, ch, 1);
        ASSERT_GE(sub.size(), 5u);
        expectGapsCovered(sub, printed.videoDrops.count(ch) ? printed.videoDrops.at(ch) : 0, what + " second");
        for (const auto& f : sub) {
            EXPECT_EQ(f.codec, ch % 2 == 0 ? "MJPEG" : "RAW");
            EXPECT_EQ(f.type, 1u);
            EXPECT_EQ(f.width, 352u);
            EXPECT_EQ(f.height, static_cast<uint32_t>(height / 2));
            if (ch % 2 == 1) {
                EXPECT_EQ(f.stride, 352u);
                EXPECT_EQ(f.bytes, 352u * height / 2 * 3 / 2);
            }
        }
        if (ch % 2 == 0) {
            size_t n = 0;
            uint32_t last = 0;
            for (; n < sub.size(); ++n) {
                char file[96];
                std::snprintf(file, sizeof file, "/%s_sub_%06zu.jpg", name, n + 1);
                const std::string jpeg = slurp(out + file);
                ASSERT_EQ(jpeg.size(), sub[n].bytes) << file;
                Decoder mj(AV_CODEC_ID_MJPEG);
                ASSERT_TRUE(mj.decode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size())) << file;
                mj.flush();
                ASSERT_EQ(mj.pictures().size(), 1u) << file;
                const Picture& p = mj.pictures().front();
                EXPECT_EQ(p.width, 352);
                EXPECT_EQ(p.height, height / 2);
                EXPECT_TRUE(p.stamped) << file;
                EXPECT_EQ(p.st.source, ch) << file;
                if (n > 0) {
                    EXPECT_GT(p.st.frame, last) << file;
                }
                last = p.st.frame;
            }
            char extra[96];
            std::snprintf(extra, sizeof extra, "/%s_sub_%06zu.jpg", name, n + 1);
            EXPECT_FALSE(fileExists(out + extra)) << "one picture a frame";
            std::printf("%s second: %zu MJPEG pictures %dx%d decoded, each stamped %u\n", what.c_str(), n, 352,
                        height / 2, ch);
        } else {
            const Picture p = readPpm(out + "/" + name + "_preview.ppm");
            EXPECT_EQ(p.width, 352);
            EXPECT_EQ(p.height, height / 2);
            EXPECT_TRUE(p.stamped);
            EXPECT_EQ(p.st.source, ch);
            std::printf("%s second: %zu raw pictures %ux%u stride %u %u bytes; last kept %dx%d, stamped %u frame %u\n",
                        what.c_str(), sub.size(), sub.back().width, sub.back().height, sub.back().stride,
                        sub.back().bytes, p.width, p.height, p.st.source, p.st.frame);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, RecorderOnKcapsim,
    ::testing::Values(
        // An 0x8008: channels 0 and 7 (PAL cameras).
        Case{"8008", "0,7", {0, 7}, {}, {1, 6}},
        // An 0x8032: processor 1's input c is board channel 16 + c; its cameras are NTSC.
        Case{"8032", "0,17,31", {0, 17, 31}, {{1, allInputs(16, "present ntsc motion")}}, {1, 16, 15}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string("Model") + i.param.model; });

// Bad options: usage and status 2, before the library is touched.
TEST(RecorderOptions, BadOptionsAreRefused)
{
    kcap::test::TempRoot root;
    const std::vector<std::vector<std::string>> bad = {
        {"-c", "32"}, {"-c", "3-1"}, {"-c", "0,"}, {"-c", "a"}, {"-s", "0"}, {"-s", "2x"}, {"-x"}, {"-o"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv = {KCAPRECORD};
        argv.insert(argv.end(), args.begin(), args.end());
        const kcap::test::RunResult r = kcap::test::run(argv, 30000, root.path());
        EXPECT_TRUE(r.exitedWith(2)) << args.front() << " " << (args.size() > 1 ? args[1] : "") << ": " << r.out
                                     << r.err;
    }
    const kcap::test::RunResult help = kcap::test::run({KCAPRECORD, "-h"}, 30000, root.path());
    EXPECT_TRUE(help.exitedWith(0));
    EXPECT_NE(help.out.find("_preview.ppm"), std::string::npos) << help.out;
}
