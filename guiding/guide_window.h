#pragma once

#include <QFont>
#include <QString>
#include <cstdint>
#include <optional>

#include "guiding/guide_corrections.h"
#include "platform/surface_widget.h"

namespace astreval {

struct ProgramState;
class SerialLink;

// The small black window over the lower-left corner of the camera view: the star's offsets
// from the reference in pixels, and each correction as a share of the largest one. While
// tracking, every update also sends the four correction bytes.
class GuideWindow : public SurfaceWidget {
  Q_OBJECT

 public:
  static constexpr int kLeft = 2;  // in the parent's client area
  static constexpr int kTop = 382;
  static constexpr int kWidth = 105;  // outer size, the thin border included
  static constexpr int kHeight = 80;
  static constexpr int kBorder = 1;

  // state and link are borrowed and outlive the window.
  GuideWindow(QWidget* parent, ProgramState& state, SerialLink& link);

  // Clears the window; while tracking, shows the offsets and percentages and sends the
  // correction.
  virtual void updateGuide(bool tracking);

  double resolution() const { return resolution_; }  // arcseconds per pixel, last update
  // The correction of the last update made while tracking; nothing before the first.
  const std::optional<GuideCorrection>& lastCorrection() const { return lastCorrection_; }
  const std::optional<QFont>& font() const { return font_; }

  // A number right-aligned in `width` characters, cut to its first `maxLength`.
  static QString fieldText(int value, int width, int maxLength);

 protected:
  void Paint(DeviceContext& dc) override;

 private:
  ProgramState& state_;
  SerialLink& link_;
  std::optional<QFont> font_;  // "MS Sans Serif"; the default font when missing
  double resolution_ = 0.0;
  std::optional<GuideCorrection> lastCorrection_;
};

}  // namespace astreval
