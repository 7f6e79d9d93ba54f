// Decoder input through the C API alone: kcapsim with an 0x8008 board, its
// board program and the emulated cores. 720 x 576 H.264 (GOP 25, no
// B-frames, 4 Mbit/s) and MJPEG made by the ffmpeg command line from a moving
// test picture with noise are sent to decoder 0 as fast as
// kCAP_VideoDecoder_SendFrame takes them, with a window of output 0 showing
// the decoder; the time runs from the first send until the decoder is done
// with every frame. Only pictures handed on to the mosaic count (the "out"
// count of the decoder's status file, "var/run/decoder/status" in the board
// root): one decoded but dropped for want of an output buffer does not. The
// same frames are decoded alone by libavcodec in this process (one thread,
// as the emulated decoder does) just before and just after each run through
// the board, so that both sides see the same machine.
//
// Reported per codec and run: pictures a second through the board, alone,
// and their ratio; then the median of the runs with their spread. Run
// with --help for the options. Exit status 0 when every frame of every run
// reached the mosaic (and the median ratios reach --min-ratio), 1 when not, 2 when
// the options are wrong or the board cannot be set up.
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

#include "bench/busy_load.h"
#include "bench/sim_root.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kWidth = 720, kHeight = 576;
constexpr uint32_t kInitWaitMs = 60000;
constexpr int kDrainTimeoutMs = 120000;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

using Frame = std::vector<uint8_t>;

// The frames of a stream file: Annex B access units (one picture each,
// parameter sets kept with the picture they precede), or JPEG pictures.
std::vector<Frame> splitH264(const std::string& s)
{
    std::vector<Frame> out;
    Frame cur;
    bool hasSlice = false;
    size_t i = 0;
    auto next = [&](size_t from) {
        for (size_t k = from; k + 3 < s.size(); ++k)
            if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1)
                return k;
        return s.size();
    };
    i = next(0);
    while (i < s.size()) {
        const size_t j = next(i + 3);
        const size_t begin = i > 0 && s[i - 1] == 0 ? i - 1 : i;
        const size_t end = j < s.size() && j > 0 && s[j - 1] == 0 ? j - 1 : j;
        const uint8_t type = uint8_t(s[i + 3]) & 0x1F;
        const bool slice = type == 1 || type == 5;
        if (hasSlice && (!slice || (uint8_t(s[i + 4]) & 0x80))) {
            out.push_back(cur);
            cur.clear();
            hasSlice = false;
        }
        cur.insert(cur.end(), s.begin() + long(begin), s.begin() + long(end));
        hasSlice |= slice;
        i = j;
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

std::vector<Frame> splitJpeg(const std::string& s)
{
    std::vector<Frame> out;
    size_t at = s.find("\xFF\xD8\xFF");
    while (at != std::string::npos) {
        const size_t eoi = s.find("\xFF\xD9", at + 2);
        if (eoi == std::string::npos)
            break;
        out.emplace_back(s.begin() + long(at), s.begin() + long(eoi + 2));
        at = s.find("\xFF\xD8\xFF", eoi + 2);
    }
    return out;
}

bool makeStream(const std::string& dir, bool h264, int frames, std::vector<Frame>* out)
{
    const std::string file = dir + (h264 ? "/bench.h264" : "/bench.mjpeg");
    // A moving test picture with camera-like noise, at the bit rates of the
    // board's own 4CIF streams (a flat test card decodes unrealistically fast).
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=720x576:rate=25", "-vf", "noise=alls=12:allf=t",
                                     "-frames:v", std::to_string(frames)};
    if (h264)
        for (const char* a : {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-bf", "0",
                              "-g", "25", "-x264-params", "keyint=25:min-keyint=25:scenecut=0", "-f", "h264"})
            argv.push_back(a);
    else
        for (const char* a : {"-pix_fmt", "yuvj420p", "-q:v", "5", "-f", "mjpeg"})
            argv.push_back(a);
    argv.push_back(file);
    const kcap::test::RunResult r = kcap::test::run(argv, 300000, dir);
    if (!r.exitedWith(0)) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
        return false;
    }
    const std::string bytes = slurp(file);
    *out = h264 ? splitH264(bytes) : splitJpeg(bytes);
    return int(out->size()) == frames;
}

// libavcodec alone over the frames: pictures a second.
double decodeAlone(bool h264, const std::vector<Frame>& frames)
{
    const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        return 0;
    AVFrame* pic = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    std::vector<uint8_t> padded;
    int pictures = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Frame& f : frames) {
        padded.assign(f.begin(), f.end());
        padded.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        pkt->data = padded.data();
        pkt->size = int(f.size());
        if (avcodec_send_packet(ctx, pkt) < 0)
            continue;
        while (avcodec_receive_frame(ctx, pic) == 0)
            ++pictures;
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, pic) == 0)
        ++pictures;
    const double t = seconds(std::chrono::steady_clock::now() - t0);
    av_packet_free(&pkt);
    av_frame_free(&pic);
    avcodec_free_context(&ctx);
    return pictures == int(frames.size()) && t > 0 ? pictures / t : 0;
}

// The counters of a decoder channel in the decoder's status file.
struct Counts {
    uint64_t received = 0, decoded = 0, out = 0, skipped = 0, oversized = 0, broken = 0, noBuffer = 0;
    // Frames the decoder is done with: handed on or dropped.
    uint64_t settled() const { return out + skipped + oversized + broken + noBuffer; }
};

Counts counts(const std::string& boardRoot, uint32_t ch)
{
    std::istringstream in(slurp(boardRoot + "/var/run/decoder/status"));
    for (std::string line; std::getline(in, line);) {
        unsigned c = 0;
        unsigned long long v[7] = {};
        const size_t at = line.find(" received ");
        if (std::sscanf(line.c_str(), "channel %u ", &c) == 1 && c == ch && at != std::string::npos &&
            std::sscanf(line.c_str() + at,
                        " received %llu decoded %llu out %llu skipped %llu oversized %llu broken %llu nobuffer %llu",
                        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) == 7)
            return Counts{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    }
    return Counts{};
}

struct Through {
    double fps = 0;
    uint64_t out = 0;       // pictures handed on to the mosaic
    uint64_t decoded = 0;   // pictures out of libavcodec, handed on or not
    uint64_t noBuffer = 0;  // decoded but dropped: no free output buffer
    uint32_t refused = 0;
};

// Sends every frame to decoder 0 as fast as the library takes them (a frame
// the library cannot hand on at once is sent again) and waits for the last
// one to be handed on to the mosaic or dropped.
Through throughBoard(const std::string& boardRoot, bool h264, const std::vector<Frame>& frames)
{
    Through t;
    const kCAPVideoDecoderParams_t p{h264 ? uint32_t(kCAPVideoCodec_H264) : uint32_t(kCAPVideoCodec_MJPEG), kWidth,
                                     kHeight, 0};
    if (kCAP_VideoDecoder_SetChannelParams(0, 0, &p) != 0 || kCAP_VideoDecoder_Start(0, 0, true) != 0) {
        std::fprintf(stderr, "decoder 0 did not start\n");
        return t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Counts base = counts(boardRoot, 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        kCAPDecoderFrame_t f{};
        f.channel = 0;
        f.sequence = uint32_t(i + 1);
        f.codec = p.codec;
        f.frameType = !h264 || i % 25 == 0 ? kCAPFrameType_Iframe : kCAPFrameType_Pframe;
        f.width = kWidth;
        f.height = kHeight;
        f.timeStamp = kCAP_Utility_GetCurrentTime(true);
        f.dataSize = uint32_t(frames[i].size());
        f.data = const_cast<uint8_t*>(frames[i].data());
        kCAPStatus_t s;
        while ((s = kCAP_VideoDecoder_SendFrame(0, 0, &f)) == 15 || s == 8)
            ++t.refused;
        if (s != 0) {
            std::fprintf(stderr, "frame %zu: status %u\n", i, unsigned(s));
            return t;
        }
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
    Counts n = counts(boardRoot, 0);
    while (n.settled() - base.settled() < frames.size() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        n = counts(boardRoot, 0);
    }
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    t.out = n.out - base.out;
    t.decoded = n.decoded - base.decoded;
    t.noBuffer = n.noBuffer - base.noBuffer;
    t.fps = s > 0 ? double(t.out) / s : 0;
    kCAP_VideoDecoder_Start(0, 0, false);
    return t;
}

void ignore(kCAPCallbackInfo_t*) {}

struct Options {
    int frames = 1000;
    int runs = 3;
    unsigned busy = 0;
    double minRatio = 0;
};

const char kUsage[] =
    "usage: kcap_decode_bench [--frames N] [--runs N] [--busy N] [--min-ratio R]\n"
    "\n"
    "Sends 720 x 576 H.264 and MJPEG frames to decoder 0 of a simulated 0x8008\n"
    "board as fast as kCAP_VideoDecoder_SendFrame takes them and measures the\n"
    "pictures a second that reach the mosaic against libavcodec decoding the\n"
    "same frames alone in this process, interleaved, run after run.\n"
    "\n"
    "  --frames N     frames per codec and run (default 1000, at least 25)\n"
    "  --runs N       runs per codec; the median and spread are reported (default 3)\n"
    "  --busy N       N threads spinning on other work while measuring (default 0)\n"
    "  --min-ratio R  exit 1 when a codec's median ratio is below R (default 0: report only)\n"
    "  --help         this text\n"
    "\n"
    "Exit status: 0 all frames reached the mosaic in every run (and ratios at\n"
    "least R), 1 frames missing or a ratio below R, 2 bad options or no board.\n";

// A number from lo to hi, written whole (a whole number when integral).
bool parseNumber(const char* text, double lo, double hi, bool integral, double* out)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= lo && v <= hi) || (integral && v != std::floor(v)))
        return false;
    *out = v;
    return true;
}

// 0: run; 1: help printed; 2: bad options (reported).
int parseOptions(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        }
        const bool known = a == "--frames" || a == "--runs" || a == "--busy" || a == "--min-ratio";
        if (!known) {
            std::fprintf(stderr, "kcap_decode_bench: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "kcap_decode_bench: %s needs a value\n", a.c_str());
            return 2;
        }
        const char* v = argv[++i];
        double d = 0;
        bool ok = false;
        if (a == "--frames" && (ok = parseNumber(v, 25, 100000, true, &d)))
            o->frames = int(d);
        else if (a == "--runs" && (ok = parseNumber(v, 1, 100, true, &d)))
            o->runs = int(d);
        else if (a == "--busy" && (ok = parseNumber(v, 0, 256, true, &d)))
            o->busy = unsigned(d);
        else if (a == "--min-ratio" && (ok = parseNumber(v, 0, 100, false, &d)))
            o->minRatio = d;
        if (!ok) {
            std::fprintf(stderr, "kcap_decode_bench: bad value '%s' for %s\n", v, a.c_str());
            return 2;
        }
    }
    return 0;
}

struct Spread {
    double median = 0, lo = 0, hi = 0;
};

Spread spreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    const int parsed = parseOptions(argc, argv, &opt);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    kcap::bench::SimRoot root;
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    // Pictures once a second at capture; the decoder's counters written as
    // often as its link polls.
    ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=0.04 dec_status_ms=1", 1);
    ::setenv("console_level", "0", 1);
    if (::chdir(root.path().c_str()) != 0)
        return 2;
    std::vector<Frame> streams[2];
    for (int c = 0; c < 2; ++c)
        if (!makeStream(root.path(), c == 0, opt.frames, &streams[c])) {
            std::fprintf(stderr, "could not make the %s frames\n", c == 0 ? "H.264" : "MJPEG");
            return 2;
        }
    kcap::test::Kcapsim sim(root.path());
    if (!sim.start({"--board-programs", "--board", "8008"})) {
        std::fprintf(stderr, "kcapsim did not start\n%s", sim.output().c_str());
        return 2;
    }
    kCAPSystemParams_t p{};
    p.videoInStd = kCAPVideoInStandard_PAL;
    p.audioSampleRate = kCAPAudioSamplingRate_8KHz;
    p.temperatureThreshold = 70;
    p.logLevel = kCAPDebugLevel_ERROR;
    std::snprintf(p.configFile, sizeof p.configFile, "%s", "/nonexistent/kcap.conf");
    if (kCAP_System_Init(&p, kInitWaitMs) != 0 || kCAP_System_SetCallback(&ignore, nullptr) != 0) {
        std::fprintf(stderr, "kCAP_System_Init failed\n");
        return 2;
    }
    kCAPVideoOutLayout_t layout{};
    layout.numWindows = 1;
    layout.windows[0] = {0, 0, kWidth, kHeight, 0, kCAPOutputChannel_VideoDecoder, 0, {}};
    if (kCAP_VideoOut_SetLayout(0, 0, &layout) != 0) {
        std::fprintf(stderr, "layout refused\n");
        kCAP_System_Close();
        return 2;
    }
    const std::string boardRoot = root.path() + "/boards/kcap0.0";
    std::printf("%d frames of 720 x 576 per codec and run, %d runs, %u busy threads; load average %s (1 min)\n",
                opt.frames, opt.runs, opt.busy, kcap::bench::loadAverage().c_str());
    bool ok = true;
    std::vector<double> board[2], alone[2], ratio[2];
    {
        kcap::bench::BusyLoad busy(opt.busy);
        for (int run = 1; run <= opt.runs; ++run) {
            for (int c = 0; c < 2; ++c) {
                const bool h264 = c == 0;
                const double aloneBefore = decodeAlone(h264, streams[c]);
                const Through t = throughBoard(boardRoot, h264, streams[c]);
                const double a = (aloneBefore + decodeAlone(h264, streams[c])) / 2;
                const double r = a > 0 ? t.fps / a : 0;
                std::printf("%-6s run %d: SendFrame to mosaic %8.1f fps (%llu of %d to the mosaic, %llu decoded, "
                            "%llu without buffer, %u sends retried) | libavcodec alone %8.1f fps | ratio %.2f\n",
                            h264 ? "H.264" : "MJPEG", run, t.fps, static_cast<unsigned long long>(t.out), opt.frames,
                            static_cast<unsigned long long>(t.decoded), static_cast<unsigned long long>(t.noBuffer),
                            t.refused, a, r);
                ok = ok && t.out == uint64_t(opt.frames) && a > 0;
                board[c].push_back(t.fps);
                alone[c].push_back(a);
                ratio[c].push_back(r);
            }
        }
    }
    for (int c = 0; c < 2; ++c) {
        const Spread b = spreadOf(board[c]), a = spreadOf(alone[c]), r = spreadOf(ratio[c]);
        std::printf("%-6s median of %d: SendFrame to mosaic %8.1f fps [%.1f .. %.1f] | libavcodec alone %8.1f fps "
                    "[%.1f .. %.1f] | ratio %.2f [%.2f .. %.2f]\n",
                    c == 0 ? "H.264" : "MJPEG", opt.runs, b.median, b.lo, b.hi, a.median, a.lo, a.hi, r.median, r.lo,
                    r.hi);
        if (r.median < opt.minRatio) {
            std::printf("%-6s ratio %.2f below %.2f\n", c == 0 ? "H.264" : "MJPEG", r.median, opt.minRatio);
            ok = false;
        }
    }
    std::printf("load average %s (1 min) at the end\n", kcap::bench::loadAverage().c_str());
    kCAP_System_Close();
    sim.stop();
    if (!ok)
        std::printf("FAILED: frames missing or a ratio below --min-ratio\n");
    return ok ? 0 : 1;
}
