// SPDX-License-Identifier: GPL-3.0-or-later
#include "monitors/histogram_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "measure/measure_star.h"
#include "state/program_state.h"
#include "ui/fonts.h"

namespace astreval {

namespace {

constexpr std::uint32_t kMarkerColor = RGB(240, 240, 0);
constexpr double kBarHeight = 90.0;  // pixels of the tallest bar or profile line

// The measurement keeps its counters in signed words; they count pixels, so they are
// read as unsigned.
template <std::size_t N>
std::uint16_t largest(const std::array<std::int16_t, N>& counts) {
  std::uint16_t m = 1;
  for (std::int16_t c : counts) m = std::max(m, static_cast<std::uint16_t>(c));
  return m;
}

int scaled(double value, double scale) {
  return static_cast<int>(std::lround(value * scale));  // halves away from zero
}

}  // namespace

HistogramWindow::HistogramWindow(QWidget* parent, ProgramState& state,
                                 const MeasureCounters& counters)
    : HistogramWindow(parent, state, counters, LoadNamedFont(6, QStringLiteral("MS Sans Serif"))) {}

HistogramWindow::HistogramWindow(QWidget* parent, ProgramState& state,
                                 const MeasureCounters& counters, std::optional<QFont> font)
    : SurfaceWidget(parent, kWidth, kHeight, kBorder),
      state_(state),
      counters_(counters),
      font_(std::move(font)),
      bitmap_(kWidth, kHeight, QImage::Format_RGB32),
      memoryDc_(bitmap_) {
  setWindowTitle(QStringLiteral("Histogramme"));  // not shown: the window has no caption
  setGeometry(kLeft, kTop, kWidth, kHeight);
  bitmap_.fill(kBlack);
}

HistogramWindow::~HistogramWindow() = default;

void HistogramWindow::Plot() {
  DeviceContext dc = GetDC();
  compose();
  showOn(dc);
}

void HistogramWindow::Paint(DeviceContext& dc) {
  compose();
  showOn(dc);
}

void HistogramWindow::compose() {
  const int marker =
      state_.manualThresholdOn ? int{state_.manualThreshold} : int{state_.maxLevel} - 5;  // -5..58
  DeviceContext& dc = memoryDc_;
  dc.PatBlt(0, 0, kWidth, kHeight);

  dc.SetBkColor(kBlack);
  dc.SetTextColor(kMonitorColor);
  dc.SelectFont(font_ ? &*font_ : nullptr);
  // Each number stands in its place unless its label, drawn after it on an opaque
  // background, is wider than the room left for it there: then the number starts 2 pixels
  // after the label's end, the gap "MS Sans Serif" leaves before 42 and 150. A wider
  // fallback face would otherwise cover the tens of "max : 19".
  constexpr int kGap = 2;  // pixels between a label and its number
  const QString maxLabel = QStringLiteral("max :");
  const QString pixelsLabel = QStringLiteral("Polpulation :");
  dc.TextOut(std::max(42, 15 + dc.GetTextExtent(maxLabel).width() + kGap), 3,
             QString::number(state_.maxLevel));
  dc.TextOut(std::max(150, 90 + dc.GetTextExtent(pixelsLabel).width() + kGap), 3,
             QString::number(state_.starPixels));
  dc.TextOut(15, 3, maxLabel);
  dc.TextOut(90, 3, pixelsLabel);

  // Under the bar of the threshold level; below level 0 it leaves the window to the left.
  dc.SetTextColor(kMarkerColor);
  dc.TextOut(3 * marker + 7, 121, QStringLiteral("^"));

  // Grey levels on a square-root scale, so that the few star pixels still show beside the
  // sky background.
  dc.SetROP2(Rop2::CopyPen);
  dc.SelectPen(&state_.pens.orangePen);
  const double histogramScale =
      kBarHeight / std::sqrt(static_cast<double>(largest(counters_.histogram)));
  for (int i = 0; i < 64; ++i) {
    const auto count = static_cast<std::uint16_t>(counters_.histogram[i]);
    dc.MoveTo(3 * i + 10, 120);
    dc.LineTo(3 * i + 10, 120 - scaled(std::sqrt(static_cast<double>(count)), histogramScale));
  }

  dc.SelectPen(&state_.pens.lightGreyPen);
  dc.MoveTo(105, 232);
  dc.LineTo(205, 232);
  dc.MoveTo(4, 131);
  dc.LineTo(4, 231);

  dc.SelectPen(&state_.pens.redPen);
  const double columnScale = kBarHeight / static_cast<double>(largest(counters_.columnProfile));
  for (int i = 0; i <= 100; ++i) {
    const auto count = static_cast<std::uint16_t>(counters_.columnProfile[i]);
    dc.MoveTo(105 + i, 231);
    dc.LineTo(105 + i, 231 - scaled(count, columnScale));
  }
  const double rowScale = kBarHeight / static_cast<double>(largest(counters_.rowProfile));
  for (int i = 0; i <= 100; ++i) {
    const auto count = static_cast<std::uint16_t>(counters_.rowProfile[i]);
    dc.MoveTo(5, 131 + i);
    dc.LineTo(5 + scaled(count, rowScale), 131 + i);
  }
}

void HistogramWindow::showOn(DeviceContext& windowDc) {
  // The client area is smaller than the picture by the frame: its last two columns and
  // rows, which hold nothing, are cut off.
  windowDc.BitBlt(0, 0, kWidth, kHeight, bitmap_, 0, 0);
}

}  // namespace astreval
