// Decoder input through the C API alone: kcapsim with an 0x8008 board, its
// board program and the emulated cores. 720 x 576 H.264 (GOP 25, no
// B-frames, 4 Mbit/s) and MJPEG made by the ffmpeg command line from a moving
// test picture with noise are sent to decoder 0
// as fast as kCAP_VideoDecoder_SendFrame takes them, with a window of output
// 0 showing the decoder; the time runs from the first send until the
// decoder has handed every frame on to the mosaic (the decoded count of the
// decoder's status file, "var/run/decoder/status" in the board root). The same frames are then decoded alone by
// libavcodec in this process (one thread, as the emulated decoder does).
//
// Reported per codec: pictures a second through the board, alone, and their
// ratio. Options: --frames N (default 1000), --min-ratio R (default 0.5): exit
// status 1 when a ratio falls below R or frames went missing.
#include "kcap_sdk.h"
#include "kcapsim_harness.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// The decoded count of a decoder channel in the decoder's status file.
uint64_t decoded(const std::string& boardRoot, uint32_t ch)
{
    std::istringstream in(slurp(boardRoot + "/var/run/decoder/status"));
    for (std::string line; std::getline(in, line);) {
        unsigned c = 0;
        unsigned long long d = 0;
        const size_t at = line.find(" decoded ");
        if (std::sscanf(line.c_str(), "channel %u ", &c) == 1 && c == ch && at != std::string::npos &&
            std::sscanf(line.c_str() + at, " decoded %llu", &d) == 1)
            return d;
    }
    return 0;
}

struct Through {
    double fps = 0;
    uint64_t decoded = 0;
    uint32_t refused = 0;
};

// Sends every frame to decoder 0 as fast as the library takes them (a frame
// the library cannot hand on at once is sent again) and waits for the last
// one to be decoded.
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
    const uint64_t base = decoded(boardRoot, 0);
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
    uint64_t d = 0;
    while ((d = decoded(boardRoot, 0) - base) < frames.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double s = seconds(std::chrono::steady_clock::now() - t0);
    t.decoded = d;
    t.fps = s > 0 ? double(d) / s : 0;
    kCAP_VideoDecoder_Start(0, 0, false);
    return t;
}

void ignore(kCAPCallbackInfo_t*) {}

}  // namespace

int main(int argc, char** argv)
{
    int frames = 1000;
    double minRatio = 0.5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::max(25, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--min-ratio"))
            minRatio = std::atof(argv[i + 1]);
    }
    kcap::test::TempRoot root;
    ::setenv("KCAP_SIM_ROOT", root.path().c_str(), 1);
    // Pictures once a second at capture; the decoder's counters written as
    // often as its link polls.
    ::setenv("KCAP_CORES_SETTINGS", "capture_time_scale=0.04 dec_status_ms=1", 1);
    ::setenv("console_level", "0", 1);
    if (::chdir(root.path().c_str()) != 0)
        return 2;
    std::vector<Frame> streams[2];
    for (int c = 0; c < 2; ++c)
        if (!makeStream(root.path(), c == 0, frames, &streams[c])) {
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
        return 2;
    }
    const std::string boardRoot = root.path() + "/boards/kcap0.0";
    bool ok = true;
    std::printf("%d frames of 720 x 576 each\n", frames);
    for (int c = 0; c < 2; ++c) {
        const bool h264 = c == 0;
        // libavcodec alone before and after the run through the board, so
        // that a change of the machine's load weighs on both sides alike.
        const double aloneBefore = decodeAlone(h264, streams[c]);
        const Through t = throughBoard(boardRoot, h264, streams[c]);
        const double alone = (aloneBefore + decodeAlone(h264, streams[c])) / 2;
        const double ratio = alone > 0 ? t.fps / alone : 0;
        std::printf("%-6s SendFrame to mosaic: %8.1f fps (%llu decoded, %u sends retried) | libavcodec alone: %8.1f fps | "
                    "ratio %.2f\n",
                    h264 ? "H.264" : "MJPEG", t.fps, static_cast<unsigned long long>(t.decoded), t.refused, alone, ratio);
        ok = ok && t.decoded == uint64_t(frames) && ratio >= minRatio;
    }
    kCAP_System_Close();
    sim.stop();
    return ok ? 0 : 1;
}
