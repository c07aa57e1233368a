#pragma once

#include <QFont>
#include <QImage>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/device_context.h"
#include "platform/surface_widget.h"

class QPushButton;

namespace astreval {

class TickClock;
struct ProgramState;

// The distribution of the star's column (X) and row (Y) offsets from the reference since
// tracking was switched on or "Reset" was pressed, as two bar graphs with the elapsed time
// underneath. A pop-up owned by the main window, standing against its right edge, shown
// only while tracking.
//
// Size: the picture, the paint rectangle and the bands copied to the window are laid out
// on 100 x 486 pixels, so that is the client area here; the window manager's caption and
// frame come outside it. Positions are those of the whole window (frame included), as for
// the main window it stands against.
class EnergyWindow : public SurfaceWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 100;  // client area and off-screen picture
  static constexpr int kHeight = 486;
  static constexpr int kMaxOffset = 25;  // pixels either side of the reference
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

 protected:
  void Paint(DeviceContext& dc) override;

 private:
  void count(Bins& bins, int offset);
  void drawBars(const Bins& bins, int baseline);

  ProgramState& state_;
  TickClock& clock_;
  std::optional<QFont> font_;  // nothing: the default font
  QImage bitmap_;
  DeviceContext memoryDc_;
  QPushButton* resetButton_;  // a child; Qt deletes it with the window
  Bins xBins_{};
  Bins yBins_{};
  std::uint32_t startTick_ = 0;  // ms, clock reading at the last reset
};

}  // namespace astreval
