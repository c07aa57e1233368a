// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QImage>
#include <optional>

#include "ui/device_context.h"
#include "ui/surface_widget.h"

namespace astreval {

struct MeasureCounters;
struct ProgramState;

// The grey-level histogram of the tracking window with the threshold marker, the column
// and row profiles, the brightest level and the star pixel count. A child of the main
// window in its bottom-right corner, redrawn after every measurement.
//
// The window is 210 x 242 pixels outside with a one-pixel black frame, so its client area
// (the surface) is 208 x 240. The picture is composed off screen at the outer size and
// copied to the client area from its top-left corner.
class HistogramWindow : public SurfaceWidget {
  Q_OBJECT

 public:
  static constexpr int kLeft = 325;  // in the main window's client area
  static constexpr int kTop = 220;
  static constexpr int kWidth = 210;  // outer size, also the off-screen picture's
  static constexpr int kHeight = 242;
  static constexpr int kBorder = 1;  // frame, pixels on every side

  // Both outlive the window; the counters belong to the camera view. The window draws in
  // "MS Sans Serif" where it is installed, else in the device context's default font.
  HistogramWindow(QWidget* parent, ProgramState& state, const MeasureCounters& counters);
  // The same in the font given; nothing: the device context's default font.
  HistogramWindow(QWidget* parent, ProgramState& state, const MeasureCounters& counters,
                  std::optional<QFont> font);
  ~HistogramWindow() override;

  // Redraws everything from the counters and the state, then copies it to the window.
  void Plot();

  // The composed picture as it stood after the last Plot.
  const QImage& bitmap() const { return bitmap_; }

 protected:
  void Paint(DeviceContext& dc) override;

 private:
  void compose();
  void showOn(DeviceContext& windowDc);

  ProgramState& state_;
  const MeasureCounters& counters_;
  std::optional<QFont> font_;  // nothing: the default font
  QImage bitmap_;
  DeviceContext memoryDc_;
};

}  // namespace astreval
