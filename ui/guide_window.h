// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QString>
#include <cstdint>
#include <optional>

#include "guiding/guide_corrections.h"
#include "ui/surface_widget.h"

namespace astreval {

// The small black window over the lower-left corner of the camera view: the star's offsets
// from the reference in pixels, and each correction as a share of the largest one. It
// draws what it is given; the guider computes and sends.
class GuideWindow : public SurfaceWidget {
  Q_OBJECT

 public:
  static constexpr int kLeft = 2;  // in the parent's client area
  static constexpr int kTop = 382;
  static constexpr int kWidth = 105;  // outer size, the thin border included
  static constexpr int kHeight = 80;
  static constexpr int kBorder = 1;

  explicit GuideWindow(QWidget* parent);

  // Clears the window; with a correction (a tracked frame's), shows its offsets and
  // percentages.
  virtual void showCorrection(const GuideCorrection* correction);

  double resolution() const { return resolution_; }  // arcseconds per pixel, last shown
  const std::optional<QFont>& font() const { return font_; }

  // A number right-aligned in `width` characters, cut to its first `maxLength`.
  static QString fieldText(int value, int width, int maxLength);

 protected:
  void Paint(DeviceContext& dc) override;

 private:
  std::optional<QFont> font_;  // "MS Sans Serif"; the default font when missing
  double resolution_ = 0.0;
};

}  // namespace astreval
