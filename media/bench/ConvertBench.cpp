// Preview conversion speed: NV12 704x576 to RGB24 352x288 per backend,
// reported as frames per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "media/ImageConverter.h"

namespace {

// Times the same NV12 to RGB24 reduction, half size in both directions, along four routes: three
// chosen backends and the registry entry point. Each benchmark builds its own Frames before the
// loop, so allocation and filling stay out of the measured time. Each pass then converts the same
// source into the same destination, and Report turns the pass count into a rate.
constexpr int kSrcW = 704, kSrcH = 576, kDstW = 352, kDstH = 288;

struct Frames {
  std::vector<uint8_t> src, dst;
  // These point into src and dst, so a copied Frames would still refer to the original's vectors.
  MediaImage s, d;
  // NV12 takes 3/2 bytes per pixel (608256 in all), RGB24 takes 3 (304128).
  Frames() : src(size_t(kSrcW) * kSrcH * 3 / 2), dst(size_t(kDstW) * kDstH * 3) {
    // A fixed pattern gives every backend and every run identical input that is not flat.
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t((i * 7) ^ (i >> 9));
    InitImage(&s, kSrcW, kSrcH, MediaFormat::NV12);
    AttachImageBuffer(&s, src.data(), kSrcW);
    InitImage(&d, kDstW, kDstH, MediaFormat::RGB24);
    AttachImageBuffer(&d, dst.data(), kDstW);
  }
};

void Report(benchmark::State& state) {
  // One iteration is one picture, so kIsRate divides pictures by measured time: 1000 passes in
  // half a second read as 2000.
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// libyuv doing the scaling itself (no other backend to hand the job to).
void BM_Nv12ToRgb24_libyuv(benchmark::State& state) {
  std::vector<std::unique_ptr<IImageConvertInfo>> infos;
  infos.push_back(std::make_unique<ImageConvertInfo<libyuvImageConverter>>());
  ConverterRegistry only(std::move(infos));
  // Declared after the registry so that it is destroyed first, ending the override while the
  // registry still exists.
  ConverterRegistry::ScopedOverride use(&only);
  Frames f;
  for (auto _ : state) {
    if (only.Convert(f.s, f.d, 2, 0, 0, 0, 0, MediaCodec::None) != 0) state.SkipWithError("failed");
    benchmark::DoNotOptimize(f.dst.data());
  }
  Report(state);
}

void BM_Nv12ToRgb24_ipp(benchmark::State& state) {
  Frames f;
  ImageConvertInfo<IPPImageConverter> ipp;
  for (auto _ : state) {
    if (ipp.Convert(f.s, f.d, 2, 0, 0, 0, 0, MediaCodec::None) != 0) state.SkipWithError("failed");
    benchmark::DoNotOptimize(f.dst.data());
  }
  Report(state);
}

void BM_Nv12ToRgb24_ffmpeg(benchmark::State& state) {
  Frames f;
  // The info builds a new converter per call, so no scaler context survives from one pass to the
  // next.
  ImageConvertInfo<AVCodecImageConverter> ff;
  for (auto _ : state) {
    if (ff.Convert(f.s, f.d, 2, 0, 0, 0, 0, MediaCodec::None) != 0) state.SkipWithError("failed");
    benchmark::DoNotOptimize(f.dst.data());
  }
  Report(state);
}

// What the control centre gets: the registry's choice (libyuv hands the
// scaled NV12 picture to the next backend).
void BM_Nv12ToRgb24_registry(benchmark::State& state) {
  Frames f;
  uint8_t* const planes[3] = {f.s.planes[0], f.s.planes[1], nullptr};
  // A chroma row holds 352 two-byte pairs, hence the same 704 bytes as a luma row.
  const int strides[3] = {kSrcW, kSrcW, 0};
  for (auto _ : state) {
    // The destination stride is in bytes: 352 * 3 = 1056.
    ConvertImage(f.dst.data(), kDstW * 3, kDstW, kDstH, planes, strides, MediaFormat::NV12, kSrcW, kSrcH);
    benchmark::DoNotOptimize(f.dst.data());
  }
  Report(state);
}

BENCHMARK(BM_Nv12ToRgb24_libyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12ToRgb24_ipp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12ToRgb24_ffmpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12ToRgb24_registry)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
