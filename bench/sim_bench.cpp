// SPDX-License-Identifier: GPL-3.0-or-later
// One simulated frame read through the camera link, rendering included, in each port mode;
// and the sky's rendering alone.
#include <benchmark/benchmark.h>

#include "camera/camera_link.h"
#include "sim/sim_camera.h"
#include "sim/sky.h"

namespace astreval {
namespace {

void readFrames(benchmark::State& state, bool bidirectional) {
  TestTickClock clock;  // the link's pauses cost nothing here: only the frame is measured
  Sky sky(SkySettings{});
  SimCamera::Settings settings;
  settings.bidirectionalPort = bidirectional;
  SimCamera camera(sky, clock, settings);
  CameraLink link(camera, clock);
  FrameBuffer live, dark;
  bool darkRequested = false;
  CameraSettings registers;
  registers.brightness = 200;
  link.uploadSettings(registers);
  for (auto _ : state) {
    const FrameRead read = bidirectional ? link.readFrameBidirectional(live, dark, darkRequested)
                                         : link.readFrameUnidirectional(live, dark, darkRequested);
    link.pulseControl();
    if (read.result != LinkResult::Ok) state.SkipWithError("camera lost");
    benchmark::DoNotOptimize(live.data());
  }
  state.SetItemsProcessed(state.iterations() * FrameBuffer::kPixels);
}

void BM_FrameBidirectional(benchmark::State& state) {
  readFrames(state, true);
}
void BM_FrameUnidirectional(benchmark::State& state) {
  readFrames(state, false);
}

void BM_SkyRender(benchmark::State& state) {
  Sky sky(SkySettings{});
  FrameBuffer frame;
  for (auto _ : state) {
    sky.render({2000.0, 200, 150}, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}

// An exposure of range(0) ms integrated in 20 ms sub-steps along a moving pointing, or
// drawn once (range(1) 0): the cost of the streaks.
void BM_SkyRenderIntegrated(benchmark::State& state) {
  SkySettings settings;
  settings.subStepMs = state.range(1) ? 20.0 : 0.0;
  Sky sky(settings);
  sky.setPointingSource([](double ms) { return Sky::Point{ms * 0.004, -ms * 0.002}; });
  FrameBuffer frame;
  const double exposureMs = static_cast<double>(state.range(0));
  for (auto _ : state) {
    sky.render({exposureMs, 200, 150}, frame);
    benchmark::DoNotOptimize(frame.data());
  }
}

BENCHMARK(BM_FrameBidirectional)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameUnidirectional)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkyRender)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkyRenderIntegrated)
    ->ArgsProduct({{500, 2000, 4000, 60000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace astreval
