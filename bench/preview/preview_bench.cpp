// 32 CIF NV12 pictures per iteration to RGB24 at the tile size of the 1000 x 850
// window's 32-input layout: through ConvertImage as the preview handler calls it,
// and through the libyuv backend alone. The ratio of the two is the figure to watch.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "media/ImageConverter.h"

namespace {

constexpr int kTiles = 32;
constexpr int kSrcW = 352, kSrcH = 288;  // CIF
// A picture panel of the 32-input layout in the 1000 x 850 window.
constexpr int kTileW = 120, kTileH = 90;

struct Tiles {
  std::vector<std::vector<uint8_t>> src, dst;
  Tiles() {
    for (int t = 0; t < kTiles; ++t) {
      std::vector<uint8_t> s(size_t(kSrcW) * kSrcH * 3 / 2);
      for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t((i * 7 + t * 31) ^ (i >> 9));
      src.push_back(std::move(s));
      dst.emplace_back(size_t(kTileW) * kTileH * 3);
    }
  }
};

void Report(benchmark::State& state) {
  state.counters["tiles/s"] =
      benchmark::Counter(double(state.iterations()) * kTiles, benchmark::Counter::kIsRate);
}

// What the preview handler does for each picture.
void BM_PreviewTiles_ConvertImage(benchmark::State& state) {
  Tiles tiles;
  const int strides[3] = {kSrcW, kSrcW, 0};
  for (auto _ : state) {
    for (int t = 0; t < kTiles; ++t) {
      uint8_t* data = tiles.src[t].data();
      uint8_t* const planes[3] = {data, data + size_t(kSrcW) * kSrcH, nullptr};
      ConvertImage(tiles.dst[t].data(), kTileW * 3, kTileW, kTileH, planes, strides, MediaFormat::NV12, kSrcW,
                   kSrcH);
    }
    benchmark::ClobberMemory();
  }
  Report(state);
}

// The libyuv backend doing the same work alone.
void BM_PreviewTiles_LibyuvAlone(benchmark::State& state) {
  std::vector<std::unique_ptr<IImageConvertInfo>> infos;
  infos.push_back(std::make_unique<ImageConvertInfo<libyuvImageConverter>>());
  ConverterRegistry only(std::move(infos));
  Tiles tiles;
  for (auto _ : state) {
    for (int t = 0; t < kTiles; ++t) {
      MediaImage s, d;
      InitImage(&s, kSrcW, kSrcH, MediaFormat::NV12);
      AttachImageBuffer(&s, tiles.src[t].data(), kSrcW);
      InitImage(&d, kTileW, kTileH, MediaFormat::RGB24);
      AttachImageBuffer(&d, tiles.dst[t].data(), kTileW);
      if (only.Convert(s, d, 2, 0, 0, 0, 0, MediaCodec::None) != 0) state.SkipWithError("libyuv failed");
    }
    benchmark::ClobberMemory();
  }
  Report(state);
}

}  // namespace

BENCHMARK(BM_PreviewTiles_ConvertImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewTiles_LibyuvAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
