// CPU per coded frame of one encoder channel, the way the encoder link codes
// it (one thread, its default preset): the encoders' share of the board's
// CPU next to the Stream In thread's. Pictures are NV12 like the capture's:
// a still chequer, a moving box and the stamp band.
#include "video_codec.h"

#include "stamp/stamp.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

struct Pictures {
    int w, h;
    std::vector<std::vector<uint8_t>> frames;  // NV12, pitch = width
    Pictures(int width, int height, int count) : w(width), h(height)
    {
        for (int n = 0; n < count; ++n) {
            std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 / 2, 128);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    f[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(60 + ((x / 32 + y / 32) & 1) * 60);
            const int band = stamp::bandHeight(h), box = w / 12;
            const int bx = (n * 8) % (w - box), by = band + (n * 4) % (h - band - box);
            for (int y = by; y < by + box; ++y)
                std::memset(&f[static_cast<size_t>(y) * w + bx], 235, box);
            stamp::writeNv12(stamp::Stamp{1, static_cast<uint32_t>(n)}, f.data(), w, f.data() + w * h, w, w, h);
            frames.push_back(std::move(f));
        }
    }
};

void encode(benchmark::State& state, cores::VideoCodec codec, int w, int h, uint32_t bitRate, int qpMin, int qpMax,
            int qpInit)
{
    const Pictures pics(w, h, 50);
    cores::CodecConfig cfg;
    cfg.codec = codec;
    cfg.width = static_cast<uint32_t>(w);
    cfg.height = static_cast<uint32_t>(h);
    cfg.fpsMilli = 25000;
    cfg.bitRate = bitRate;
    cfg.qpMin = qpMin;
    cfg.qpMax = qpMax;
    cfg.qpInit = qpInit;
    cores::CodecChannel ch;
    if (!ch.open(cfg)) {
        state.SkipWithError(ch.error().c_str());
        return;
    }
    std::vector<uint8_t> out;
    size_t n = 0, bytes = 0;
    for (auto _ : state) {
        const auto& f = pics.frames[n % pics.frames.size()];
        bool key = false;
        if (!ch.encode(f.data(), w, f.data() + w * h, w, n % 25 == 0, &out, &key)) {
            state.SkipWithError(ch.error().c_str());
            return;
        }
        bytes += out.size();
        ++n;
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = n ? static_cast<double>(bytes) / static_cast<double>(n) : 0;
}

// The main stream's defaults: 4CIF H.264, 3 Mbit/s VBR, quality 8.
void BM_H264_4CIF(benchmark::State& s) { encode(s, cores::VideoCodec::H264, 704, 576, 3000000, 21, 50, 21); }
void BM_H264_CIF(benchmark::State& s) { encode(s, cores::VideoCodec::H264, 352, 288, 500000, 21, 50, 21); }
// The sub stream's defaults: CIF MJPEG, quality 6.
void BM_MJPEG_CIF(benchmark::State& s) { encode(s, cores::VideoCodec::Mjpeg, 352, 288, 0, 40, 50, 45); }

BENCHMARK(BM_H264_4CIF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264_CIF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MJPEG_CIF)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
