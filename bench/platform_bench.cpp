// SPDX-License-Identifier: GPL-3.0-or-later
// The drawing layer's cost per shown frame, piece by piece and together: the 240 grey rows
// of the image through the palette, the 2x zoom of the 100 x 100 tracking window, the two
// blits to the window (image and zoom), and the black fill of a monitor window.
#include <benchmark/benchmark.h>

#include <QImage>
#include <cstdint>
#include <vector>

#include "ui/device_context.h"

namespace astreval {
namespace {

constexpr int kColumns = 320;  // a frame
constexpr int kRows = 240;
constexpr int kViewWidth = 320;  // the camera view and its off-screen picture
constexpr int kViewHeight = 460;
constexpr int kWindow = 100;  // the tracking window, zoomed twice
constexpr int kZoomLeft = 100;
constexpr int kZoomTop = 250;
// The histogram window, cleared at every frame before its bars are drawn.
constexpr int kMonitorWidth = 210;
constexpr int kMonitorHeight = 242;

// A frame of grey levels 0..63 with some structure, as a camera gives: a sky gradient and
// noise from a fixed generator.
std::vector<std::uint8_t> makeFrame() {
  std::vector<std::uint8_t> frame(kColumns * kRows);
  std::uint32_t seed = 2024;
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kColumns; ++x) {
      seed = seed * 1664525u + 1013904223u;
      frame[static_cast<std::size_t>(y * kColumns + x)] =
          static_cast<std::uint8_t>((x / 20 + y / 30 + (seed >> 29)) & 63);
    }
  }
  return frame;
}

struct Surfaces {
  std::vector<std::uint8_t> frame = makeFrame();
  QImage picture{kViewWidth, kViewHeight, QImage::Format_RGB32};  // off-screen
  QImage window{kViewWidth, kViewHeight, QImage::Format_RGB32};   // what the view shows
  QImage monitor{kMonitorWidth, kMonitorHeight, QImage::Format_RGB32};
  Surfaces() {
    picture.fill(0);
    window.fill(0);
    monitor.fill(0xffffffff);
  }
};

void greyRows(DeviceContext& dc, const std::vector<std::uint8_t>& frame) {
  for (int y = 0; y < kRows; ++y) dc.SetDIBitsToDevice(0, y, kColumns, &frame[y * kColumns]);
}
void zoom(DeviceContext& dc, const QImage& picture) {
  dc.StretchBlt(kZoomLeft, kZoomTop, 2 * kWindow, 2 * kWindow, picture, 110, 70, kWindow, kWindow);
}
void blits(DeviceContext& dc, const QImage& picture) {
  dc.BitBlt(0, 0, kColumns, kRows, picture, 0, 0);
  dc.BitBlt(111, 251, 2 * kWindow, 2 * kWindow, picture, kZoomLeft, kZoomTop);
}

void BM_GreyRows(benchmark::State& state) {
  Surfaces s;
  DeviceContext dc(s.picture);
  for (auto _ : state) {
    greyRows(dc, s.frame);
    benchmark::DoNotOptimize(s.picture.constBits());
  }
  state.SetItemsProcessed(state.iterations() * kColumns * kRows);
}

void BM_Zoom(benchmark::State& state) {
  Surfaces s;
  DeviceContext dc(s.picture);
  greyRows(dc, s.frame);
  for (auto _ : state) {
    zoom(dc, s.picture);
    benchmark::DoNotOptimize(s.picture.constBits());
  }
  state.SetItemsProcessed(state.iterations() * 4 * kWindow * kWindow);
}

void BM_TwoBlits(benchmark::State& state) {
  Surfaces s;
  DeviceContext memory(s.picture);
  greyRows(memory, s.frame);
  zoom(memory, s.picture);
  DeviceContext dc(s.window);
  for (auto _ : state) {
    blits(dc, s.picture);
    benchmark::DoNotOptimize(s.window.constBits());
  }
  state.SetItemsProcessed(state.iterations() * (kColumns * kRows + 4 * kWindow * kWindow));
}

void BM_MonitorClear(benchmark::State& state) {
  Surfaces s;
  DeviceContext dc(s.monitor);
  for (auto _ : state) {
    dc.PatBlt(0, 0, kMonitorWidth, kMonitorHeight);
    benchmark::DoNotOptimize(s.monitor.constBits());
  }
  state.SetItemsProcessed(state.iterations() * kMonitorWidth * kMonitorHeight);
}

// All of the above, once each, as one frame draws them.
void BM_FrameDrawing(benchmark::State& state) {
  Surfaces s;
  DeviceContext memory(s.picture);
  DeviceContext dc(s.window);
  DeviceContext monitor(s.monitor);
  for (auto _ : state) {
    greyRows(memory, s.frame);
    zoom(memory, s.picture);
    blits(dc, s.picture);
    monitor.PatBlt(0, 0, kMonitorWidth, kMonitorHeight);
    benchmark::DoNotOptimize(s.window.constBits());
    benchmark::DoNotOptimize(s.monitor.constBits());
  }
  // A check that the pieces drew what they should: the last grey row shows through the
  // palette, the zoom doubles its source pixel, the monitor is black.
  const int last = s.frame[(kRows - 1) * kColumns];
  if (s.window.pixel(0, kRows - 1) != greyLevel(last) ||
      s.window.pixel(111, 251) != s.picture.pixel(110, 70) ||
      s.monitor.pixel(kMonitorWidth - 1, kMonitorHeight - 1) != RGB(0, 0, 0)) {
    state.SkipWithError("the drawing is not what the frame holds");
  }
}

BENCHMARK(BM_GreyRows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Zoom)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TwoBlits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorClear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameDrawing)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace astreval
