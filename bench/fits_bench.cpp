// SPDX-License-Identifier: GPL-3.0-or-later
// An INDI camera's frame on its way to the measurement: a 1280 x 1024 16-bit FITS file in
// memory (BZERO 32768, as INDI drivers send it) decoded by cfitsio, binned 4 x 4, centred
// and mapped to the 64 levels of a 320 x 240 frame. Goal: under 3 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "camera/fits_image.h"
#include "camera/frame_fit.h"
#include "tests/support/fits_maker.h"

namespace astreval {
namespace {

std::vector<std::uint8_t> skyFile(int bitpix) {
  std::uint32_t noise = 12345;
  const auto star = testing::starOn(0.0, 20000.0, 641.0, 513.0, 3.0);
  return testing::makeFits(bitpix, {1280, 1024}, [&](long x, long y) {
    noise = noise * 1664525u + 1013904223u;
    return 1000.0 + static_cast<double>(noise >> 26) + star(x, y);
  });
}

void decodeBinMap(benchmark::State& state, int bitpix) {
  const std::vector<std::uint8_t> file = skyFile(bitpix);
  SensorImage image;
  FrameFitter fitter;
  FrameBuffer frame;
  for (auto _ : state) {
    const FitsDecode decoded = decodeFits(file.data(), file.size(), image);
    if (!decoded.ok) state.SkipWithError(decoded.error.c_str());
    fitter.fit(image, 200, 150, frame);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}

void BM_Fits16BitDecodeBinMap(benchmark::State& state) {
  decodeBinMap(state, USHORT_IMG);
}
BENCHMARK(BM_Fits16BitDecodeBinMap)->Unit(benchmark::kMillisecond);

// The same frame as 32-bit floats: the slower, general path.
void BM_FitsFloatDecodeBinMap(benchmark::State& state) {
  decodeBinMap(state, FLOAT_IMG);
}
BENCHMARK(BM_FitsFloatDecodeBinMap)->Unit(benchmark::kMillisecond);

// The parts of the 16-bit case alone.
void BM_Fits16BitDecodeOnly(benchmark::State& state) {
  const std::vector<std::uint8_t> file = skyFile(USHORT_IMG);
  SensorImage image;
  for (auto _ : state) {
    decodeFits(file.data(), file.size(), image);
    benchmark::DoNotOptimize(image.counts.data());
  }
}
BENCHMARK(BM_Fits16BitDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_Fits16BitBinMapOnly(benchmark::State& state) {
  const std::vector<std::uint8_t> file = skyFile(USHORT_IMG);
  SensorImage image;
  decodeFits(file.data(), file.size(), image);
  FrameFitter fitter;
  FrameBuffer frame;
  for (auto _ : state) {
    fitter.fit(image, 200, 150, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_Fits16BitBinMapOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace astreval
