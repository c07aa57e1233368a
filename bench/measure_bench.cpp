// SPDX-License-Identifier: GPL-3.0-or-later
// The star measurement once per frame, on a frame that looks like the sky: a noisy
// background, a few hot pixels, and a star in the tracking window.
//
// BM_MeasureStarSideBySide times the program's measurement and the one it replaced (the
// scalar loop the tests keep as their reference) in turns, frame by frame, so that both
// see the same load of the machine; it reports medians, 90th percentiles and their ratio
// beside the goals.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "measure/fine_measure.h"
#include "measure/measure_star.h"
#include "state/program_state.h"
#include "tests/measure/reference_measure_star.h"
#include "tests/support/measure_into_state.h"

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
    benchmark::DoNotOptimize(measureIntoState(sky.live, sky.dark, flags, sky.state, counters));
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
    benchmark::DoNotOptimize(measureIntoState(sky.live, sky.dark, flags, sky.state, counters));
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

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                   samples.end());
  return samples[k];
}

// The replaced measurement in a function of its own, so that its instructions can be
// counted apart (bench/count-instructions.sh).
[[gnu::noinline]] reference::MeasureResult replacedMeasureStar(FrameBuffer& live,
                                                               const FrameBuffer& dark,
                                                               const MeasureFlags& flags,
                                                               ProgramState& state,
                                                               MeasureCounters& counters) {
  return reference::measureStar(live, dark, flags, state, counters);
}

// Arg 0: no dark subtraction, 1: with it (each frame starts from a copy of the raw frame,
// outside the timed part). Times in microseconds per frame.
void BM_MeasureStarSideBySide(benchmark::State& bench) {
  using Clock = std::chrono::steady_clock;
  const bool useDark = bench.range(0) != 0;
  Sky sky;
  const FrameBuffer raw = sky.live;
  ProgramState referenceState = sky.state;
  MeasureFlags flags;
  flags.useDark = useDark;
  flags.tracking = true;
  flags.autoWhiteBalance = true;
  MeasureCounters counters;
  MeasureCounters referenceCounters;
  std::vector<double> program;
  std::vector<double> replaced;
  for (auto _ : bench) {
    if (useDark) std::memcpy(sky.live.data(), raw.data(), FrameBuffer::kPixels);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(measureIntoState(sky.live, sky.dark, flags, sky.state, counters));
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    if (useDark) std::memcpy(sky.live.data(), raw.data(), FrameBuffer::kPixels);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(
        replacedMeasureStar(sky.live, sky.dark, flags, referenceState, referenceCounters));
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    program.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    replaced.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    sky.state.camera.whiteBalance = 150;
    referenceState.camera.whiteBalance = 150;
  }
  if (counters.histogram != referenceCounters.histogram ||
      sky.state.starX != referenceState.starX || sky.state.starY != referenceState.starY) {
    bench.SkipWithError("the two measurements disagree");
    return;
  }
  const double median = percentile(program, 0.5);
  const double referenceMedian = percentile(replaced, 0.5);
  bench.counters["us_median"] = median;
  bench.counters["us_p90"] = percentile(program, 0.9);
  bench.counters["before_us_median"] = referenceMedian;
  bench.counters["before_us_p90"] = percentile(replaced, 0.9);
  bench.counters["ratio"] = median / referenceMedian;
  bench.SetLabel(useDark ? "goal: under 10 us with dark" : "goal: under 7 us without dark");
}
BENCHMARK(BM_MeasureStarSideBySide)->Arg(0)->Arg(1)->Iterations(20000);

// The fine measurement beside it: a 100 x 100 tracking window of a frame-like image, and
// the region of a 4000 x 3000 16-bit sensor under the tracking window (binned 13 x 13 for
// the screen: 1300 x 1300 sensor pixels), its star a guide star as the sensor sees it
// (FWHM 7 pixels). Goals: under 20 us and under 2 ms.

// background + noise + a star + a few hot pixels, width x height counts.
std::vector<std::uint16_t> skyImage(int width, int height, double starX, double starY,
                                    double sigma, double peak, double level, double noise) {
  std::mt19937 random(77);
  std::normal_distribution<double> normal(level, noise);
  std::vector<std::uint16_t> image(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double d2 = (x - starX) * (x - starX) + (y - starY) * (y - starY);
      const double v = normal(random) + peak * std::exp(-d2 / (2 * sigma * sigma));
      image[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
    }
  }
  for (int i = 0; i < 40; ++i) {
    image[random() % image.size()] = 65535;
  }
  return image;
}

void BM_FineMeasureWindow(benchmark::State& bench) {
  std::mt19937 random(5);
  std::normal_distribution<double> normal(8.0, 2.5);
  FrameBuffer frame;
  for (int r = 0; r < FrameBuffer::kRows; ++r) {
    for (int c = 0; c < FrameBuffer::kColumns; ++c) {
      const double d2 = (c - 157.3) * (c - 157.3) + (r - 122.8) * (r - 122.8);
      const double v = normal(random) + 50.0 * std::exp(-d2 / (2 * 2.2 * 2.2));
      frame.at(r, c) = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 63L));
    }
  }
  for (int i = 0; i < 12; ++i)
    frame.at(static_cast<int>(random() % 240), static_cast<int>(random() % 320)) = 63;
  FineMeasure fine;
  const PixelView view = PixelView::of(frame);
  FineMeasurement m;
  for (auto _ : bench) {
    m = fine.measure(view, PixelRect{110, 70, 100, 100});
    benchmark::DoNotOptimize(m);
  }
  bench.counters["starPixels"] = m.pixels;
  bench.SetLabel("goal: under 20 us");
}
BENCHMARK(BM_FineMeasureWindow);

void BM_FineMeasureSensorRegion(benchmark::State& bench) {
  const int k = 13;  // the 320 x 240 frame's binning of a 4000 x 3000 sensor
  const std::vector<std::uint16_t> image =
      skyImage(4000, 3000, 2043.4, 1596.8, 3.0, 12000.0, 1500.0, 40.0);
  FineMeasure fine;
  const PixelView view{nullptr, image.data(), nullptr, 4000, 3000};
  // The default tracking window (110, 70) of the frame, less the frame's centring offset
  // of the 307 x 230 binned image (6, 5), times the binning.
  const PixelRect rect{(110 - 6) * k, (70 - 5) * k, 100 * k, 100 * k};
  FineMeasurement m;
  for (auto _ : bench) {
    m = fine.measure(view, rect);
    benchmark::DoNotOptimize(m);
  }
  bench.counters["starPixels"] = m.pixels;
  bench.SetLabel("goal: under 2 ms");
}
BENCHMARK(BM_FineMeasureSensorRegion)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace astreval
