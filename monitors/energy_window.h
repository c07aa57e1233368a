// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QImage>
#include <array>
#include <cstdint>
#include <optional>

#include "ui/device_context.h"
#include "ui/surface_widget.h"

class QPushButton;

namespace astreval {

class TickClock;
struct ProgramState;

// The distribution of the star's column (X) and row (Y) offsets from the reference since
// tracking was switched on or "Reset" was pressed, as two bar graphs with the elapsed time
// underneath. A pop-up owned by the main window, standing against its right edge, shown
// only while tracking.
//
// Size: the whole window, caption and frame included, is 100 x 486 pixels, and so are the
// off-screen picture and the surface the window's drawing lands on, laid out on the client
// coordinates; the client area inside the frame is smaller and shows the surface's
// top-left 98 x 466 pixels. The window draws its own caption bar and thin frame: a window
// manager's title bar would fill a 100-pixel width with its buttons and hide the caption,
// and its frame would add to the size. Positions are those of the whole window, as for the
// main window it stands against.
class EnergyWindow : public SurfaceWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 100;  // the whole window, and the off-screen picture
  static constexpr int kHeight = 486;
  static constexpr int kFrame = 1;           // pixels of thin frame on every side
  static constexpr int kCaptionHeight = 18;  // the caption bar under the top frame line
  static constexpr int kMaxOffset = 25;      // pixels either side of the reference
  static constexpr int kBins = 2 * kMaxOffset + 1;
  static constexpr int kResetButtonId = 700;
  using Bins = std::array<std::uint16_t, kBins>;  // index = offset + kMaxOffset

  // owner: the main window; the state and the clock outlive the window. Hidden until
  // shown by whoever switches tracking on.
  EnergyWindow(QWidget* owner, ProgramState& state, TickClock& clock);
  ~EnergyWindow() override;

  // Clears the counts (the centre bars start at 1) and restarts the clock; draws nothing.
  void ResetPlot();
  // Counts the current offsets and redraws both graphs and the time.
  void PlotStep();
  // Writes the time since the last reset into the off-screen picture.
  void DrawTime();

  // Keeps the window against the main window's right edge when that one moves.
  void attachTo(int mainLeft, int mainTop);

  const Bins& xBins() const { return xBins_; }
  const Bins& yBins() const { return yBins_; }
  const QImage& bitmap() const { return bitmap_; }
  QPushButton* resetButton() const { return resetButton_; }
  // The caption bar, in window coordinates.
  static QRect captionRect() { return QRect(kFrame, kFrame, kWidth - 2 * kFrame, kCaptionHeight); }

 protected:
  void Paint(DeviceContext& dc) override;
  void paintFrame(QPainter& painter) override;
  // A close request from the window manager is refused while the window shows, that is
  // while tracking: the user has no way to close it, as it has no system menu.
  void closeEvent(QCloseEvent* event) override;
  // Dragging the caption moves the window, as a title bar would.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void count(Bins& bins, int offset);
  void drawBars(const Bins& bins, int baseline);

  ProgramState& state_;
  TickClock& clock_;
  std::optional<QFont> font_;  // nothing: the default font
  QImage bitmap_;
  DeviceContext memoryDc_;
  QWidget* client_;           // the client area, parent of the controls
  QPushButton* resetButton_;  // a child; Qt deletes it with the window
  Bins xBins_{};
  Bins yBins_{};
  std::uint32_t startTick_ = 0;  // ms, clock reading at the last reset
};

}  // namespace astreval
