// The star measurement once per frame, on a frame that looks like the sky: a noisy
// background, a few hot pixels, and a star in the tracking window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "measure/measure_star.h"
#include "state/program_state.h"

namespace astreval {
namespace {

struct Sky {
  FrameBuffer live;
  FrameBuffer dark;
  ProgramState state;

  Sky() {
    std::mt19937 random(1234);
    std::normal_distribution<double> background(8.0, 2.5);
    std::normal_distribution<double> thermal(3.0, 1.5);
    const double starX = 110 + 47.3;  // frame column, inside the default window
    const double starY = 70 + 52.8;
    const double sigma = 2.2;  // pixels; bright enough to saturate its core
    for (int r = 0; r < FrameBuffer::kRows; ++r) {
      for (int c = 0; c < FrameBuffer::kColumns; ++c) {
        const double d2 = (c - starX) * (c - starX) + (r - starY) * (r - starY);
        const double hotDark = thermal(random);
        const double level =
            background(random) + hotDark + 110.0 * std::exp(-d2 / (2 * sigma * sigma));
        live.at(r, c) = static_cast<std::uint8_t>(std::clamp(std::lround(level), 0L, 63L));
        dark.at(r, c) = static_cast<std::uint8_t>(std::clamp(std::lround(hotDark), 0L, 63L));
      }
    }
    for (int i = 0; i < 12; ++i) {  // hot pixels, in both frames
      const int r = static_cast<int>(random() % FrameBuffer::kRows);
      const int c = static_cast<int>(random() % FrameBuffer::kColumns);
      live.at(r, c) = 63;
      dark.at(r, c) = 55;
    }
    state.maxLevel = 60;  // as left by the previous frame
  }
};

void BM_MeasureStar(benchmark::State& bench) {
  Sky sky;
  MeasureFlags flags;
  flags.tracking = true;
  flags.autoWhiteBalance = true;
  MeasureCounters counters;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(measureStar(sky.live, sky.dark, flags, sky.state, counters));
    benchmark::DoNotOptimize(counters);
    sky.state.camera.whiteBalance = 150;
  }
  bench.counters["starPixels"] = sky.state.starPixels;
}
BENCHMARK(BM_MeasureStar);

// The subtraction rewrites the frame, so each iteration starts from a fresh copy of the
// raw frame; BM_FrameCopy is that copy alone.
void BM_MeasureStarWithDark(benchmark::State& bench) {
  Sky sky;
  const FrameBuffer raw = sky.live;
  MeasureFlags flags;
  flags.useDark = true;
  flags.tracking = true;
  flags.autoWhiteBalance = true;
  MeasureCounters counters;
  for (auto _ : bench) {
    std::memcpy(sky.live.data(), raw.data(), FrameBuffer::kPixels);
    benchmark::DoNotOptimize(measureStar(sky.live, sky.dark, flags, sky.state, counters));
    benchmark::DoNotOptimize(counters);
    sky.state.camera.whiteBalance = 150;
  }
  bench.counters["starPixels"] = sky.state.starPixels;
}
BENCHMARK(BM_MeasureStarWithDark);

void BM_FrameCopy(benchmark::State& bench) {
  Sky sky;
  const FrameBuffer raw = sky.live;
  for (auto _ : bench) {
    std::memcpy(sky.live.data(), raw.data(), FrameBuffer::kPixels);
    benchmark::DoNotOptimize(sky.live.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameCopy);

}  // namespace
}  // namespace astreval
