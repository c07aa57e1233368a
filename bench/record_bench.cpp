// SPDX-License-Identifier: GPL-3.0-or-later
// What the guide log and the frame recorder add to a guided frame on the guiding thread:
// one log row written to its file, and the frame copied to the recorder's writer thread,
// which writes the FITS file beside its name and renames it over it. On the system's
// temporary folder.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "guiding/guide_corrections.h"
#include "record/frame_recorder.h"
#include "record/guide_log.h"

namespace astreval {
namespace {

struct Night {
  FrameBuffer frame;
  CameraSettings camera;
  GuideParams params;
  GuideCorrection correction = computeCorrection(3, -5, params, false, false);
  std::array<std::int16_t, 64> histogram{};  // of the tracking window
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("astreval-bench-" + std::to_string(::getpid()));

  Night() {
    for (int r = 0; r < FrameBuffer::kRows; ++r)
      for (int c = 0; c < FrameBuffer::kColumns; ++c) {
        const double d2 = (c - 160.3) * (c - 160.3) + (r - 120.6) * (r - 120.6);
        frame.at(r, c) = static_cast<std::uint8_t>(std::min(63.0, 8 + 55 * std::exp(-d2 / 8)));
      }
    for (int r = 70; r < 170; ++r)
      for (int c = 110; c < 210; ++c) ++histogram[frame.at(r, c)];
    std::filesystem::create_directories(dir);
  }
  ~Night() { std::filesystem::remove_all(dir); }

  ShownFrame shown(std::uint32_t tick) const {
    return ShownFrame{frame,     tick,  50.0,  camera, params, 110,   70,
                      50,        50,    163,   115,    40,     32,    63,
                      histogram, false, false, false,  true,   false, &correction};
  }
};

void BM_LogRow(benchmark::State& state) {
  Night night;
  GuideLog log((night.dir / "log.txt").string(), "astreval", "bench", ErrorReport());
  log.trackingStarted(night.shown(0));
  std::uint32_t tick = 0;
  for (auto _ : state) log.frameShown(night.shown(tick += 68));
}
BENCHMARK(BM_LogRow)->Unit(benchmark::kMicrosecond);

void BM_RecordFrame(benchmark::State& state) {
  Night night;
  FrameRecorder recorder((night.dir / "frames").string(), "astreval bench", ErrorReport());
  std::uint32_t tick = 0;
  for (auto _ : state) {
    recorder.frameShown(night.shown(tick += 68));
    // The writer thread writes the file while guiding waits for the next exposure; here
    // it is given that time outside the measurement, so that no frame is left out.
    state.PauseTiming();
    recorder.finish();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecordFrame)->Unit(benchmark::kMicrosecond);

// Both, as a guided frame with --record pays them. Goal: under 50 us together.
void BM_LogAndRecordFrame(benchmark::State& state) {
  Night night;
  GuideLog log((night.dir / "log.txt").string(), "astreval", "bench", ErrorReport());
  FrameRecorder recorder((night.dir / "frames").string(), "astreval bench", ErrorReport());
  log.trackingStarted(night.shown(0));
  std::uint32_t tick = 0;
  for (auto _ : state) {
    const ShownFrame shown = night.shown(tick += 68);
    log.frameShown(shown);
    recorder.frameShown(shown);
    state.PauseTiming();
    recorder.finish();
    state.ResumeTiming();
  }
}

// The writer thread's own work for one frame (cfitsio, the file, the rename), for the
// record: it runs beside guiding, not in it.
void BM_RecordFrameWriterSide(benchmark::State& state) {
  Night night;
  FrameRecorder recorder((night.dir / "frames").string(), "astreval bench", ErrorReport());
  std::uint32_t tick = 0;
  for (auto _ : state) {
    recorder.frameShown(night.shown(tick += 68));
    recorder.finish();
  }
}
BENCHMARK(BM_RecordFrameWriterSide)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogAndRecordFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace astreval
